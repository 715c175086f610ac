// The system manager's configuration requests through the dispatch (save,
// restore, write with the debug configuration, shrink), the runtime-database
// save walk, the sync-queue flush with the heartbeat paused, and the global
// sync setter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kesk_api.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "standin_journal_ctl.h"

namespace {

// Messages are both made and received on this queue, and SetUp enters it in fu_global as the queue
// in use.
constexpr u32 kQueue = 12;

// Chosen by a test as the result of its store's write callback; a nonzero value stands for a
// failed write.
int mem_cb_result = 0;
std::vector<std::string> mem_cb_uris;
int cfg_write_hook_calls = 0;
std::string cfg_write_hook_args;
u32 shrink_tenx = 0, shrink_threshold = 0, shrink_result = 0;

// Keeps a copy of each URI it is called with, so a test can check both how often it ran and which
// path it was given.
int app_write_mem(char *uri)
{
    mem_cb_uris.push_back(uri);
    return mem_cb_result;
}

}  // namespace

extern "C" {

// The configuration write calls this hook by its C name. Null arguments are recorded as "NULL", so
// a missing message or URI would show up in the comparison.
int fu_cb_cfg_write(pavo_msg_t *msg, const char *uri, const char *debug_uri)
{
    ++cfg_write_hook_calls;
    cfg_write_hook_args = std::string(msg ? "msg" : "NULL") + "," + (uri ? uri : "NULL") + "," +
                          (debug_uri ? debug_uri : "NULL");
    return 5;  // ignored
}

// Records what the shrink request passed on and returns the result chosen by the test, which must
// come back in the answer.
u32 fu_kesk_shrink(u16 tenx, s32 threshold)
{
    shrink_tenx = tenx;
    shrink_threshold = (u32)threshold;
    return shrink_result;
}

}  // extern "C"

namespace {

class HadroCfg : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_global.pavo_q = kQueue;
        mem_cb_result = 0;
        mem_cb_uris.clear();
        cfg_write_hook_calls = 0;
        cfg_write_hook_args.clear();
    }

    // Installs one store and returns its entry. A failed install is reported but does not stop the
    // test, so the entry may then be null.
    fu_kesk_entry_t *install(u16 tenx, u32 type, const char *name, u32 flags, fu_kesk_write_mem_cb_t cb = nullptr)
    {
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(type, name, flags, 16, 16, "volatile:/app/");
        d.write_mem_cb = cb;
        // The capture keeps whatever the install prints out of the test log. Each start needs its
        // matching get, which is why the result is checked only afterwards.
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, FU_OK) << name;
        return kelvo_test::kesk_entry(tenx, type);
    }

    // The store must be open, since the write goes through the entry's handle. A failed assertion
    // leaves only this helper; the calling test goes on.
    static void put(fu_kesk_entry_t *e, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(static_cast<kesk_handle_t *>(e->service), &key, &value), 0u);
    }

    // Sends a system-manager message for the tenx and dispatches it; the
    // answer recorded by the system manager's library ("" when none).
    static std::string dispatch(u32 tenx, u32 opcode, const std::vector<u32> &words,
                                const std::vector<const char *> &strings, const char *answer_fn)
    {
        pavo_msg_t m{};
        EXPECT_EQ(hadro_ctl_make_msg(kQueue, tenx, opcode, words.data(), (u32)words.size(), strings.data(),
                                     (u32)strings.size(), nullptr),
                  0);
        // Receiving without waiting turns a message that was not queued into a test failure
        // instead of a hang.
        EXPECT_EQ(pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
        testing::internal::CaptureStdout();
        int r = hadro_dispatch(&m);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);  // none of them keeps the message
        // A result of 0 leaves the message with the caller, so it is dropped here.
        pavo_drop(kQueue, &m);
        // The search starts at the first journal record. A test that dispatches twice with the
        // same answer function must reset the journal in between, or it reads the old answer
        // again.
        int i = standin_journal_ctl_find("hadro", answer_fn, 0);
        if (i < 0)
            return "";
        std::string args = standin_journal_ctl_get(i)->args;
        // The status is the last recorded argument, so a record ending in ", 15" gives "15".
        return args.substr(args.rfind(", ") + 2);
    }
};

TEST_F(HadroCfg, SaveLeavesCopiesEqualToTheLiveStores)
{
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt", FU_KESK_FLAG_SAVE_TO_STARTUP);
    fu_kesk_entry_t *app = install(1, 20, "app", FU_KESK_FLAG_SAVE_TO_STARTUP);
    install(1, 21, "nosave", 0);
    put(rt, "k1", "v1");
    put(app, "k2", "v2");
    // Action word 0 asks for a save. Each copy is named by the given prefix and the store's name,
    // so "rt" lands in volatile:/saved/rt.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_CFG_ACTION, {0}, {"volatile:/saved/"}, "hadro_cfg_action_done"), "0");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/saved/rt", "k1"), "v1");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/saved/app", "k2"), "v2");
    // "<nostore>" says that no copy was made at all, not merely that the key is absent.
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/saved/nosave", "k2"), "<nostore>");

    // An injected failure of the copy is answered.
    standin_journal_ctl_reset();
    // Both copy functions are set to fail, so the test does not depend on which of them the save
    // uses.
    kesk_ctl_fail_next("kesk2_snapshot", 9);
    kesk_ctl_fail_next("kesk_snapshot", 9);
    EXPECT_NE(dispatch(1, HADRO_CTL_OPC_CFG_ACTION, {0}, {"volatile:/saved2/"}, "hadro_cfg_action_done"), "0");
}

TEST_F(HadroCfg, RestoreWritesNothingAndAnswersZero)
{
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt", FU_KESK_FLAG_SAVE_TO_STARTUP);
    put(rt, "k1", "v1");
    // Action word 1 asks for a restore. The store has data and the save flag, so a save done by
    // mistake would leave a copy and fail the next check.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_CFG_ACTION, {1}, {"volatile:/saved/"}, "hadro_cfg_action_done"), "0");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/saved/rt", "k1"), "<nostore>");
}

// Each row pairs the callback's result with a failure of the debug store. In the last row both
// fail and the answer is 7: the debug store's 16 does not replace the earlier error.
TEST_F(HadroCfg, WriteAnswersTheFirstError)
{
    struct Row {
        int mem;
        bool debug_fails;
        const char *answer;
    } rows[] = {{0, false, "0"}, {0, true, "16"}, {7, false, "7"}, {7, true, "7"}};
    install(1, 20, "app", 0, app_write_mem);
    install(1, FU_KESK_TYPE_DEBUG, "debug", 0);
    // The debug store has to be open, otherwise the rows that make it fail would test nothing.
    ASSERT_NE(fu_global.kesk_debug.service, nullptr);
    for (const Row &r : rows) {
        standin_journal_ctl_reset();
        mem_cb_result = r.mem;
        mem_cb_uris.clear();
        cfg_write_hook_calls = 0;
        // The second completion is the debug store's.
        if (r.debug_fails)
            hadro_ctl_fail_nth("hadro_uri_complete", 2, 0, 0);
        EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_CFG_WRITE, {}, {"volatile:/w/", "volatile:/d/"}, "hadro_cfg_action_done"),
                  r.answer)
            << r.mem << r.debug_fails;
        ASSERT_EQ(mem_cb_uris.size(), 1u);
        // The callback gets the prefix joined with its store's name, while the hook below gets
        // both prefixes as they came.
        EXPECT_EQ(mem_cb_uris[0], "volatile:/w/app");
        // Holds for the rows with result 7 too: a failed callback does not keep the hook from
        // being called.
        EXPECT_EQ(cfg_write_hook_calls, 1);
        EXPECT_EQ(cfg_write_hook_args, "msg,volatile:/w/,volatile:/d/");
    }
}

TEST_F(HadroCfg, ShrinkActsForTheSourceTenx)
{
    shrink_result = 3;
    // The tenx is the message's source, 2, and the threshold is its only word, 500. The answer "3"
    // is the hook's own result.
    EXPECT_EQ(dispatch(2, HADRO_CTL_OPC_KESK_SHRINK, {500}, {}, "hadro_kesk_shrink_done"), "3");
    EXPECT_EQ(shrink_tenx, 2u);
    EXPECT_EQ(shrink_threshold, 500u);
}

TEST_F(HadroCfg, TenxOutsideOneToFiveIsABadArgument)
{
    // Cleared by hand because SetUp does not do it and the previous test leaves 2 here. Staying at
    // 0 shows that the request was refused before the shrink was called.
    shrink_tenx = 0;
    EXPECT_EQ(dispatch(6, HADRO_CTL_OPC_KESK_SHRINK, {500}, {}, "hadro_kesk_shrink_done"), "15");
    EXPECT_EQ(shrink_tenx, 0u);
    // Needed so that each answer read below belongs to its own request.
    standin_journal_ctl_reset();
    EXPECT_EQ(dispatch(7, HADRO_CTL_OPC_CFG_ACTION, {0}, {"volatile:/s/"}, "hadro_cfg_action_done"), "15");
    standin_journal_ctl_reset();
    EXPECT_EQ(dispatch(7, HADRO_CTL_OPC_CFG_WRITE, {}, {"volatile:/s/", "volatile:/d/"}, "hadro_cfg_action_done"),
              "15");
}

TEST_F(HadroCfg, RuntimeSaveAddsUpClosesHandlesAndClearsMirrors)
{
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt", FU_KESK_FLAG_USER_DATA);
    fu_kesk_entry_t *app = install(1, 20, "app", FU_KESK_FLAG_USER_DATA);
    fu_kesk_entry_t *plain = install(1, 21, "plain", 0);
    // fu_global holds a second copy of the runtime store's handle. The save closes that handle, so
    // the copy has to be cleared with it.
    ASSERT_EQ(fu_global.kesk_runtime.service, rt->service);
    fu_kesk_save_runtime_db_ctx_t ctx{};
    ctx.save_arg = 4;
    // The walk hands its context on as a void pointer, hence the cast of the function's type.
    EXPECT_EQ(fu_kesk_walk_kesk(reinterpret_cast<u32 (*)(fu_kesk_entry_t *, void *)>(fu_kesk_save_runtime_db), &ctx),
              FU_OK);
    // Only the two stores with the user-data flag are counted; "plain" is closed but adds nothing.
    EXPECT_EQ(ctx.name_count, 2u);
    // Each URI counts with its closing NUL, so one of 16 characters adds 17 bytes.
    EXPECT_EQ(ctx.name_bytes, (u32)(std::strlen(rt->uri) + 1 + std::strlen(app->uri) + 1));
    EXPECT_EQ(rt->service, nullptr);
    EXPECT_EQ(app->service, nullptr);
    EXPECT_EQ(plain->service, nullptr);  // closed without the flag too
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
    EXPECT_EQ(ctx.save_status, 0u);
    EXPECT_EQ(fu_kesk_save_runtime_db(nullptr, &ctx), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_save_runtime_db(rt, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
}

#if defined(__i386__)
u32 save_calls = 0;
// Fails only for type 20 with argument 4, so a result of 27 proves that both the store's type and
// the context's save_arg arrived.
u32 failing_save(u32 type, u32 arg)
{
    ++save_calls;
    return type == 20 && arg == 4 ? 27u : 0u;
}

// The user word holds the save function only where a pointer fits in 32 bits.
TEST_F(HadroCfg, FailingSaveStopsTheWalkAndKeepsItsStoreOpen)
{
    fu_kesk_entry_t *app = install(1, 20, "app", FU_KESK_FLAG_USER_DATA);
    app->user_data = reinterpret_cast<u32>(&failing_save);
    fu_kesk_save_runtime_db_ctx_t ctx{};
    ctx.save_arg = 4;
    EXPECT_EQ(fu_kesk_save_runtime_db(app, &ctx), 27u);
    EXPECT_EQ(ctx.save_status, 27u);
    // A store whose save failed is not counted, and its handle stays open.
    EXPECT_EQ(ctx.name_count, 0u);
    EXPECT_NE(app->service, nullptr);
    EXPECT_EQ(save_calls, 1u);
}
#endif

TEST_F(HadroCfg, FillNamesAppendsTheUris)
{
    fu_kesk_entry_t *a = install(1, 20, "a", FU_KESK_FLAG_USER_DATA);
    fu_kesk_entry_t *b = install(1, 21, "b", FU_KESK_FLAG_USER_DATA);
    // Has no user-data flag, so its URI must not appear in the list.
    install(1, 22, "c", 0);
    auto walk = reinterpret_cast<u32 (*)(fu_kesk_entry_t *, void *)>(fu_kesk_save_runtime_db_fill_names);
    fu_kesk_save_runtime_db_ctx_t ctx{};
    EXPECT_EQ(fu_kesk_walk_kesk(walk, &ctx), FU_OK);  // no list: nothing
    EXPECT_EQ(ctx.name_count, 0u);
    ctx.name_list = 8;
    ctx.append_arg = 3;
    EXPECT_EQ(fu_kesk_walk_kesk(walk, &ctx), FU_OK);
    ASSERT_EQ(ctx.name_count, 2u);
    // Checked before the reads below, which need both strings to be there.
    ASSERT_EQ(hadro_ctl_strings_count(8), 2u);
    std::vector<std::string> got{hadro_ctl_strings_get(8, 0), hadro_ctl_strings_get(8, 1)};
    // Either order is accepted, because the test assumes none for the walk.
    EXPECT_TRUE((got == std::vector<std::string>{a->uri, b->uri}) || (got == std::vector<std::string>{b->uri, a->uri}));
    hadro_ctl_fail_next("hadro_strings_append", -1, 0);
    // A fresh context, since the counts in ctx have already been raised by the successful walk.
    fu_kesk_save_runtime_db_ctx_t ctx2{};
    ctx2.name_list = 9;
    // The failed append ends as an error of the whole walk, is noted in save_status and is not
    // counted as a name.
    EXPECT_EQ(fu_kesk_walk_kesk(walk, &ctx2), FU_ERR_FAILURE);
    EXPECT_EQ(ctx2.save_status, 1u);
    EXPECT_EQ(ctx2.name_count, 0u);
    EXPECT_EQ(fu_kesk_save_runtime_db_fill_names(a, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
}

TEST_F(HadroCfg, FlushPausesTheHeartbeatUnderFlagEight)
{
    EXPECT_EQ(fu_pavo_flush_sync_queue(kQueue, FU_PAVO_FLUSH_FLAG_PAUSE_HEARTBEAT), FU_OK);
    // Two calls, one to pause and one to resume. The journal positions below prove that the flush
    // falls between them.
    EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 2u);
    EXPECT_EQ(hadro_ctl_heartbeat_disabled(), 0);
    int off = standin_journal_ctl_find("hadro", "hadro_heartbeat", 0);
    int flush = standin_journal_ctl_find("pavo", "pavo_flush_sync_queue", 0);
    // Starts just after the first heartbeat record, so it finds the second call and not the first
    // again.
    int on = standin_journal_ctl_find("hadro", "hadro_heartbeat", off + 1);
    EXPECT_LT(off, flush);
    EXPECT_LT(flush, on);
    // Argument 1 switches the heartbeat off and 0 switches it on again.
    EXPECT_STREQ(standin_journal_ctl_get(off)->args, "1");
    EXPECT_STREQ(standin_journal_ctl_get(on)->args, "0");

    EXPECT_EQ(fu_pavo_flush_sync_queue(kQueue, 0), FU_OK);
    // Still 2: without the flag the flush leaves the heartbeat alone.
    EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 2u);

    // A failed flush answers the transport's errno; the heartbeat goes back on.
    pavo_ctl_fail_next("pavo_flush_sync_queue", -1, EAGAIN);
    EXPECT_EQ(fu_pavo_flush_sync_queue(kQueue, FU_PAVO_FLUSH_FLAG_PAUSE_HEARTBEAT), (u32)EAGAIN);
    EXPECT_EQ(hadro_ctl_heartbeat_disabled(), 0);
}

TEST_F(HadroCfg, NoGsyncSetterSetsItsFlag)
{
    fu_global_t g{};
    // A bit that is already set shows that the setter adds its flag and keeps the others.
    g.flags = 0x100;
    fu_set_no_gsync_get(&g);
    EXPECT_EQ(g.flags, 0x100u | FU_GLOBAL_FLAG_NO_GSYNC);
    fu_set_no_gsync_get(nullptr);
    EXPECT_TRUE(kelvo_test::assert_seen());
}

}  // namespace

namespace {

// The close and destroy neighbours the configuration and conditional paths use.
TEST_F(HadroCfg, CloseAndDestroyOfOneStoreAndOfAllOpenStores)
{
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt", FU_KESK_FLAG_SAVE_TO_STARTUP);
    fu_kesk_entry_t *keep = install(1, 20, "keep", FU_KESK_FLAG_NO_DESTROY);
    fu_kesk_entry_t *nog = install(1, 21, "nog", FU_KESK_FLAG_NO_GSYNC | FU_KESK_FLAG_SAVE_TO_STARTUP);
    put(rt, "k", "v");
    put(keep, "k", "v");
    put(nog, "k", "v");
    // Copied now because the entries are removed further down, while the checks still need the
    // paths.
    std::string rt_uri = rt->uri, keep_uri = keep->uri, nog_uri = nog->uri;
    // Starts at 9 so that a function that wrote nothing would be noticed.
    u32 n = 9;
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(1, &n), FU_OK);
    // Counts the stores with the save flag, rt and nog; keep does not have it. Tenx 3 has no
    // stores, which gives 0 and still FU_OK.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(fu_get_num_kesk_writemem_snapshot(3, &n), FU_OK);
    EXPECT_EQ(n, 0u);

    // Close-all keeping the NO_GSYNC store open: the others are closed, the
    // one that may not be destroyed keeps its records.
    EXPECT_EQ(fu_kesk_destroy_n_close_all_open_kesk(1, &fu_global, 1), FU_OK);
    EXPECT_EQ(rt->service, nullptr);
    EXPECT_EQ(keep->service, nullptr);
    EXPECT_NE(nog->service, nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
    // Closed and destroyed, so the store itself is gone, whereas keep below lost only its handle.
    EXPECT_EQ(kelvo_test::kesk_value(rt_uri.c_str(), "k"), "<nostore>");
    EXPECT_EQ(kelvo_test::kesk_value(keep_uri.c_str(), "k"), "v");

    // One store: closed, destroyed, its entry gone; then nothing installed.
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy(1, 21), FU_OK);
    EXPECT_EQ(kelvo_test::kesk_entry(1, 21), nullptr);
    EXPECT_EQ(kelvo_test::kesk_value(nog_uri.c_str(), "k"), "<nostore>");
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy(1, 21), FU_ERR_HT_NOT_FOUND);
    // The entries of rt and keep remain with null handles, and removing them must succeed although
    // their stores are already closed.
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy_all(1), FU_OK);
    EXPECT_EQ(kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME), nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.uri, nullptr);
    EXPECT_EQ(fu_kesk_destroy_n_close_all_open_kesk(1, nullptr, 0), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
}

}  // namespace
