// Write-mem and the debug-configuration save: snapshots of the stores with a
// startup copy and the stores' own callbacks, the first failure, the hook
// fu_post_write_mem (defined here) and the saved-configuration store it fills,
// the tenx context of each completion, the debug store's targets, and the
// count of the stores with a startup copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "standin_journal_ctl.h"

namespace {

int hook_calls = 0;
int hook_result = 0;
std::vector<std::string> cb_uris;
int cb_result = 0;

int store_cb(char *uri)
{
    cb_uris.push_back(uri);
    return cb_result;
}

kesk_datum_t *owned(const std::string &s)
{
    kesk_datum_t d = kelvo_test::kesk_datum(s), *copy = nullptr;
    EXPECT_EQ(fu_kesk_datum_copy(&d, &copy), FU_OK);
    return copy;
}

}  // namespace

// Queues two adds and one delete for the saved-configuration store, or fails.
extern "C" int fu_post_write_mem(fu_fsm_context_t *ctx)
{
    ++hook_calls;
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, FU_KESK_TYPE_SAVED, owned("A"), 1, owned("1"), 1), FU_OK);
    EXPECT_EQ(fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, FU_KESK_TYPE_SAVED, owned("B"), 1, owned("2"), 1), FU_OK);
    EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, ctx, FU_KESK_TYPE_SAVED, owned("k"), 1), FU_OK);
    return hook_result;
}

namespace {

using kelvo_test::kesk_entry;
using kelvo_test::kesk_value;

class KeskWriteMem : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        hook_calls = 0;
        hook_result = 0;
        cb_uris.clear();
        cb_result = 0;
        hadro_ctl_set_cfg_uris(0, "flash:/run/", nullptr, "flash:/dbg/");
        hadro_ctl_set_file_prefix(0, "p_");
        fu_global.kesk_saved.name = strdup("startup");
    }
    fu_kesk_entry_t *install(u16 tenx, u32 type, const std::string &name, u32 flags,
                             fu_kesk_write_mem_cb_t cb = nullptr)
    {
        names_.push_back(name);
        // As the description's addition does: the config store always has a
        // startup copy.
        if (type == FU_KESK_TYPE_CONFIG)
            flags |= FU_KESK_FLAG_SAVE_TO_STARTUP;
        fu_global_kesk_service_t d =
            kelvo_test::kesk_desc(type, names_.back().data(), flags, 16, 64, type >= 20 ? "flash:/app/" : nullptr);
        d.write_mem_cb = cb;
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, FU_OK) << name;
        fu_kesk_entry_t *e = kesk_entry(tenx, type);
        if (e && e->service)
            put(e->service, "k", name);
        return e;
    }
    static void put(void *h, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(h, &key, &value), 0u);
    }
    // A store at uri holding key=v (made when missing).
    static void make_store(const std::string &uri, const std::string &v, const std::string &key = "k")
    {
        u32 code = 0;
        void *h = kesk2_open(uri.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code);
        ASSERT_NE(h, nullptr);
        put(h, key, v);
        kesk2_close(h);
    }
    static u32 write_mem(u16 tenx, const char *prefix)
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write_mem(tenx, prefix);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    static u32 write_debug(const char *prefix)
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write_debug_config(prefix);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // The completions recorded by the system manager's library, as
    // "<name>, ctxt <tenx>".
    static std::vector<std::string> completions()
    {
        std::vector<std::string> out;
        for (u32 i = 0; i < hadro_ctl_call_record_count(); ++i) {
            const standin_journal_entry_t *e = hadro_ctl_call_get(i);
            if (std::strcmp(e->fn, "hadro_uri_complete") != 0)
                continue;
            std::string a = e->args;
            size_t third = a.find(", ", a.find(", ") + 2) + 2;
            out.push_back(a.substr(third, a.find(" -> ") - third));
        }
        return out;
    }
    std::vector<std::string> names_;
};

TEST_F(KeskWriteMem, SecondOfThreeSnapshotsFailsAndEndsTheSave)
{
    for (u32 t : {20u, 21u, 22u})
        install(1, t, "s" + std::to_string(t), FU_KESK_FLAG_SAVE_TO_STARTUP);
    std::vector<fu_kesk_entry_t *> order = kelvo_test::kesk_walk_order();
    ASSERT_EQ(order.size(), 3u);
    kesk_ctl_fail_nth("kesk_snapshot", 2, 0x80480007u);
    EXPECT_EQ(write_mem(1, "flash:/save/"), 0x80480007u);
    EXPECT_TRUE(kelvo_test::assert_seen());
    auto saved = [](fu_kesk_entry_t *e) { return kesk_value(("flash:/save/p_" + std::string(e->name)).c_str(), "k"); };
    EXPECT_EQ(saved(order[0]), order[0]->name);
    EXPECT_EQ(saved(order[1]), "<nostore>");
    EXPECT_EQ(saved(order[2]), "<nostore>");
    EXPECT_EQ(hook_calls, 0);
    // The running stores stay open and as they were.
    for (fu_kesk_entry_t *e : order) {
        EXPECT_NE(e->service, nullptr);
        EXPECT_EQ(kesk_value(e->uri, "k"), e->name);
    }
}

TEST_F(KeskWriteMem, FailingCallbackIsReportedAndTheSaveGoesOn)
{
    cb_result = 7;
    install(1, 20, "cb20", 0, store_cb);
    install(1, FU_KESK_TYPE_CONFIG, "cfg", 0);
    install(1, 21, "plain21", 0);
    EXPECT_EQ(write_mem(1, "flash:/save/"), 7u);
    EXPECT_EQ(cb_uris, std::vector<std::string>{"flash:/save/p_cb20"});
    // The config store is saved under the saved-configuration name.
    EXPECT_EQ(kesk_value("flash:/save/p_startup", "k"), "<none>");
    EXPECT_EQ(kesk_value("flash:/save/p_plain21", "k"), "<nostore>");
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(KeskWriteMem, HookFillsTheSavedStoreAddsThenDeletesAndItIsClosed)
{
    fu_kesk_entry_t *cfg = install(1, FU_KESK_TYPE_CONFIG, "cfg", 0);
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->flags & FU_KESK_FLAG_SAVE_TO_STARTUP);
    put(cfg->service, "c", "3");
    u32 handles = kesk_ctl_open_handles();
    const u32 mark = kesk_ctl_record_count();
    EXPECT_EQ(write_mem(1, "flash:/save/"), FU_OK);
    EXPECT_EQ(hook_calls, 1);
    const char *saved = "flash:/save/p_startup";
    EXPECT_EQ(kesk_value(saved, "c"), "3");
    EXPECT_EQ(kesk_value(saved, "A"), "1");
    EXPECT_EQ(kesk_value(saved, "B"), "2");
    EXPECT_EQ(kesk_value(saved, "k"), "<none>");
    // One list of adds, then the delete, both on the saved store.
    std::vector<std::string> writes;
    kesk_ctl_call_t c;
    for (u32 i = mark; kesk_ctl_record_get(i, &c) == 0; ++i)
        if (std::string(c.uri) == saved &&
            (std::strstr(c.fn, "store") || std::strstr(c.fn, "delete")))
            writes.push_back(std::string(c.fn) + " " + std::to_string(c.items));
    EXPECT_EQ(writes, (std::vector<std::string>{"kesk2_store_list 2", "kesk_delete_list32 1"}));
    // Closed, slot and URI cleared; the running config store untouched.
    EXPECT_EQ(fu_global.kesk_saved.service, nullptr);
    EXPECT_EQ(fu_global.kesk_saved.startup_uri, nullptr);
    EXPECT_EQ(kesk_ctl_open_handles(), handles);
    EXPECT_EQ(kesk_value(cfg->uri, "A"), "<none>");
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskWriteMem, HookErrorWritesNothingAndIsReturned)
{
    install(1, FU_KESK_TYPE_CONFIG, "cfg", 0);
    hook_result = 9;
    u32 handles = kesk_ctl_open_handles();
    EXPECT_EQ(write_mem(1, "flash:/save/"), 9u);
    EXPECT_TRUE(kelvo_test::error_logged("app callback failed err[9]\n"));
    EXPECT_EQ(kesk_value("flash:/save/p_startup", "A"), "<none>");
    EXPECT_EQ(kesk_value("flash:/save/p_startup", "k"), "cfg");
    EXPECT_EQ(fu_global.kesk_saved.service, nullptr);
    EXPECT_EQ(kesk_ctl_open_handles(), handles);
    // A saved store that cannot be opened: the hook is not called.
    hook_result = 0;
    hook_calls = 0;
    EXPECT_NE(fu_kesk_write_mem_app_callback(1, const_cast<char *>("flash:/nowhere/")), FU_OK);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_TRUE(kelvo_test::error_logged("Open saved config failed. \n"));
    EXPECT_EQ(fu_global.kesk_saved.service, nullptr);
    EXPECT_EQ(fu_global.kesk_saved.startup_uri, nullptr);
}

TEST_F(KeskWriteMem, EmptyTableNullPrefixAndFailedCompletion)
{
    // No store installed: nothing saved, the hook not looked for.
    EXPECT_EQ(write_mem(1, "flash:/save/"), FU_OK);
    EXPECT_EQ(hook_calls, 0);
    // A tenx without stores to save still runs the application part.
    install(1, 21, "plain21", 0);
    make_store("flash:/save/p_startup", "old");
    EXPECT_EQ(write_mem(1, "flash:/save/"), FU_OK);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(kesk_value("flash:/save/p_startup", "A"), "1");
    // A NULL prefix saves nothing.
    fu_kesk_entry_t *e = install(1, 20, "s20", FU_KESK_FLAG_SAVE_TO_STARTUP);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(write_mem(1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(hook_calls, 1);
    // A completion the system manager refuses fails that store.
    hadro_ctl_fail_next("hadro_uri_complete", 0, 0);
    EXPECT_EQ(write_mem(1, "flash:/save/"), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(kesk_value("flash:/save/p_s20", "k"), "<nostore>");
    // A store that is installed but not open is passed over.
    kesk2_close(e->service);
    e->service = nullptr;
    hook_calls = 0;
    // (no saved store there for the hook: its open fails)
    EXPECT_NE(write_mem(1, "flash:/save2/"), FU_OK);
    EXPECT_TRUE(kelvo_test::error_logged("Open saved config failed. \n"));
    EXPECT_EQ(kesk_value("flash:/save2/p_s20", "k"), "<nostore>");
    EXPECT_EQ(hook_calls, 0);
}

TEST_F(KeskWriteMem, EachCompletionInTheTenxContextAndCountsPerTenx)
{
    install(2, 20, "t2a", FU_KESK_FLAG_SAVE_TO_STARTUP);
    install(2, 21, "t2b", FU_KESK_FLAG_SAVE_TO_STARTUP, store_cb);
    install(2, 22, "t2c", 0);
    install(1, 20, "t1a", FU_KESK_FLAG_SAVE_TO_STARTUP);
    make_store("flash:/save/p_startup", "old");
    hadro_ctl_reset();
    hadro_ctl_set_cfg_uris(0, "flash:/run/", nullptr, "flash:/dbg/");
    hadro_ctl_set_file_prefix(0, "p_");
    hadro_ctl_set_file_prefix(2, "p_");
    EXPECT_EQ(write_mem(2, "flash:/save/"), FU_OK);
    EXPECT_EQ(kesk_value("flash:/save/p_t2a", "k"), "t2a");
    EXPECT_EQ(kesk_value("flash:/save/p_t1a", "k"), "<nostore>");
    EXPECT_EQ(cb_uris, std::vector<std::string>{"flash:/save/p_t2b"});
    // The snapshot's and the saved store's completions in the tenx's context,
    // the callback's without one; none left set.
    std::vector<std::string> c = completions();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"startup, ctxt 2", "t2a, ctxt 2", "t2b, ctxt 0"}));
    EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);

    u32 n = 9;
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(2, &n), FU_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(1, &n), FU_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(4, &n), FU_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(1, nullptr), FU_ERR_BAD_ARG);
    kelvo_test::assert_seen();
}

TEST_F(KeskWriteMem, DebugSaveTargets)
{
    // No debug store: nothing to do.
    EXPECT_EQ(write_debug(nullptr), FU_OK);
    fu_kesk_entry_t *dbg = install(1, FU_KESK_TYPE_DEBUG, "debug", 0);
    ASSERT_NE(dbg, nullptr);
    ASSERT_NE(dbg->service, nullptr);
    const std::string running = dbg->uri;
    // With a prefix: what was there is replaced by the debug store.
    make_store("flash:/d1/p_debug", "old", "stale");
    EXPECT_EQ(write_debug("flash:/d1/"), FU_OK);
    EXPECT_EQ(kesk_value("flash:/d1/p_debug", "k"), "debug");
    EXPECT_EQ(kesk_value("flash:/d1/p_debug", "stale"), "<none>");
    // Without a prefix, open: the debug-configuration URI, never the store itself.
    EXPECT_EQ(write_debug(nullptr), FU_OK);
    EXPECT_EQ(kesk_value("flash:/dbg/p_debug", "k"), "debug");
    EXPECT_EQ(kesk_value(running.c_str(), "k"), "debug");
    EXPECT_NE(dbg->service, nullptr);
    // A failing snapshot, or a completion the system manager refuses.
    kesk_ctl_fail_next("kesk_snapshot", 0x80480007u);
    EXPECT_EQ(write_debug("flash:/d2/"), 0x80480007u);
    hadro_ctl_fail_next("hadro_uri_complete", 0, 0);
    EXPECT_EQ(write_debug("flash:/d2/"), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::assert_seen());
    // Without a prefix, closed: nothing to save, the saved copy stays.
    make_store("flash:/dbg/p_debug", "kept");
    kesk2_close(dbg->service);
    dbg->service = nullptr;
    fu_global.kesk_debug.service = nullptr;
    EXPECT_EQ(write_debug(nullptr), FU_OK);
    EXPECT_EQ(kesk_value("flash:/dbg/p_debug", "k"), "kept");
}

TEST_F(KeskWriteMem, DebugCallbackGetsTheTargetAsItIs)
{
    cb_result = 4;
    install(1, FU_KESK_TYPE_DEBUG, "debug", 0, store_cb);
    EXPECT_EQ(write_debug("flash:/d1/"), 4u);
    EXPECT_EQ(write_debug(nullptr), 4u);
    EXPECT_EQ(cb_uris, (std::vector<std::string>{"flash:/d1/p_debug", "flash:/dbg/p_debug"}));
    EXPECT_EQ(kesk_value("flash:/d1/p_debug", "k"), "<nostore>");
    // Write-mem passes the debug store over.
    make_store("flash:/save/p_startup", "old");
    EXPECT_EQ(write_mem(1, "flash:/save/"), FU_OK);
    EXPECT_EQ(cb_uris.size(), 2u);
}

}  // namespace
