// Lazy-write copies: taken on a standby as at global sync, written by the
// replayed commits of the active while the main store keeps the global-sync
// content, folded back at takeover between the heartbeat's switch-off and
// switch-on, and at an active restart after a process stopped while lazy; a
// failed fold leaves the copy for a later restart.  Both store generations.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "standin_journal_ctl.h"

namespace {

using kelvo_test::kesk_entry;
using kelvo_test::kesk_value;

using Bytes = std::vector<u8>;

u32 keep_payload(void *arg, u16, const u8 *payload, u32 len)
{
    static_cast<std::vector<Bytes> *>(arg)->emplace_back(payload, payload + len);
    return FU_OK;
}

// The journal's heartbeats and store copies and destroys from `from` on, as
// "hadro_heartbeat 1", "kesk_snapshot uri=...", in call order.
std::vector<std::string> fold_calls(u32 from = 0)
{
    std::vector<std::string> out;
    for (u32 i = from; const standin_journal_entry_t *e = standin_journal_ctl_get(i); ++i) {
        std::string fn = e->fn;
        if (fn == "hadro_heartbeat" || fn.find("snapshot") != std::string::npos || fn.find("destroy") != std::string::npos)
            {
            std::string args = e->args;
            out.push_back(fn + " " + args.substr(0, args.find(" items")));
        }
    }
    return out;
}

struct Gen {
    const char *name;
    u32 flags;
};

class KeskLazy : public kelvo_test::KeskEnv, public ::testing::WithParamInterface<Gen> {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // Application stores only, no runtime store: no unsaved records.
        fu_global.flags = GetParam().flags | FU_GLOBAL_FLAG_NO_UNSAVED_KEYS;
        // Copies are named under the running-configuration URI.
        hadro_ctl_set_cfg_uris(0, "flash:/run/", nullptr, nullptr);
        lazy = install(1, 20, "lazy20", FU_KESK_FLAG_LAZY_WRITE);
        plain = install(1, 22, "plain22", 0);
        other = install(2, 20, "other20", FU_KESK_FLAG_LAZY_WRITE);
        ASSERT_TRUE(lazy && plain && other);
        lazy_uri = lazy->uri;
        lz_uri = "flash:/run/lazy20_lz";
        put(lazy, "a", "1");
        put(plain, "a", "1");
        put(other, "a", "1");
    }
    void TearDown() override
    {
        KeskEnv::TearDown();
    }
    fu_kesk_entry_t *install(u16 tenx, u32 type, const char *name, u32 flags)
    {
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(type, name, flags, 16, 64, "flash:/app/");
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, FU_OK) << name;
        return kesk_entry(tenx, type);
    }
    static void put(fu_kesk_entry_t *e, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(e->service, &key, &value), 0u);
    }
    // What the active's commit of the changes sends, replayed here.
    static void replay(const std::vector<std::pair<std::string, std::string>> &adds, const std::string &del = "")
    {
        fu_fsm_context_t ctx;
        fu_fsm_context_init(&ctx);
        for (const auto &[k, v] : adds) {
            kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
            kesk_datum_t *key = nullptr, *value = nullptr;
            ASSERT_EQ(fu_kesk_datum_copy(&kd, &key), FU_OK);
            ASSERT_EQ(fu_kesk_datum_copy(&vd, &value), FU_OK);
            ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, 20, key, 1, value, 1), FU_OK);
        }
        if (!del.empty()) {
            kesk_datum_t kd = kelvo_test::kesk_datum(del);
            ASSERT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, 20, &kd, 0), FU_OK);
        }
        std::vector<Bytes> payloads;
        ASSERT_EQ(fu_sync_kesk_build(&ctx, 1, FU_KESK_SYNC_MODE_KESK, keep_payload, &payloads), FU_OK);
        fu_fsm_context_cleanup(&ctx);
        testing::internal::CaptureStdout();
        for (const Bytes &b : payloads)
            EXPECT_EQ(fu_sync_kesk_payload_replay(b.data(), (u32)b.size(), 1), FU_OK);
        testing::internal::GetCapturedStdout();
    }
    // The commit of one write of the lazy store, as a message's end does it.
    static u32 commit_one(const std::string &k, const std::string &v, u16 tenx = 1)
    {
        fu_fsm_context_t ctx;
        fu_fsm_context_init(&ctx);
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        u32 rc = fu_tenx_add_kesk_data(tenx, &ctx, 20, &kd, 0, &vd, 0);
        testing::internal::CaptureStdout();
        if (rc == FU_OK)
            rc = fu_kesk_write(&ctx, nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        fu_fsm_context_cleanup(&ctx);
        return rc;
    }
    static u32 quiet(u32 (*fn)())
    {
        testing::internal::CaptureStdout();
        u32 rc = fn();
        testing::internal::GetCapturedStdout();
        return rc;
    }
    static u32 takeover(u16 tenx)
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_close_n_destroy_all_lazy_write_srv(tenx);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // A standby whose lazy store has its copy, written by one replayed commit.
    void go_lazy()
    {
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        ASSERT_EQ(quiet(fu_kesk_open_n_init_all_lazy_write_srv), FU_OK);
        ASSERT_NE(lazy->lz_service, nullptr);
        replay({{"a", "2"}, {"b", "3"}});
    }
    std::string main_value(const std::string &k) { return kesk_value(lazy_uri.c_str(), k); }
    std::string copy_value(const std::string &k) { return kesk_value(lz_uri.c_str(), k); }

    fu_kesk_entry_t *lazy = nullptr, *plain = nullptr, *other = nullptr;
    std::string lazy_uri, lz_uri;
};

INSTANTIATE_TEST_SUITE_P(Generations, KeskLazy,
                         ::testing::Values(Gen{"First", 0}, Gen{"Second", FU_GLOBAL_FLAG_KESK2}),
                         [](const ::testing::TestParamInfo<Gen> &i) { return std::string(i.param.name); });

TEST_P(KeskLazy, StandbyWritesTheCopyAndTakeoverFoldsIt)
{
    go_lazy();
    // Copies only of the own tenx's lazy stores.
    EXPECT_EQ(plain->lz_service, nullptr);
    EXPECT_EQ(other->lz_service, nullptr);
    EXPECT_EQ(kesk_value("flash:/run/other20_lz", "a"), "<nostore>");
    EXPECT_EQ(kesk_value("flash:/run/plain22_lz", "a"), "<nostore>");
    // The replayed commit went to the copy; main keeps the global-sync content.
    EXPECT_EQ(copy_value("a"), "2");
    EXPECT_EQ(copy_value("b"), "3");
    EXPECT_EQ(main_value("a"), "1");
    EXPECT_EQ(main_value("b"), "<none>");
    replay({{"c", "4"}}, "b");
    EXPECT_EQ(copy_value("b"), "<none>");
    EXPECT_EQ(copy_value("c"), "4");
    // Another tenx's lazy store has no copy: it is written itself.
    EXPECT_EQ(commit_one("o", "1", 2), FU_OK);
    EXPECT_EQ(kesk_value(other->uri, "o"), "1");

    // Takeover of another tenx: nothing happens, not even the heartbeat.
    standin_journal_ctl_reset();
    EXPECT_EQ(takeover(2), FU_OK);
    EXPECT_TRUE(fold_calls().empty());
    EXPECT_NE(lazy->lz_service, nullptr);

    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    standin_journal_ctl_reset();
    EXPECT_EQ(takeover(1), FU_OK);
    EXPECT_EQ(main_value("a"), "2");
    EXPECT_EQ(main_value("b"), "<none>");
    EXPECT_EQ(main_value("c"), "4");
    EXPECT_EQ(copy_value("a"), "<nostore>");
    EXPECT_EQ(lazy->lz_service, nullptr);
    ASSERT_NE(lazy->service, nullptr);
    // The whole fold between the heartbeat's switch-off and switch-on.
    std::vector<std::string> calls = fold_calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "hadro_heartbeat 1");
    EXPECT_EQ(calls.back(), "hadro_heartbeat 0");
    EXPECT_EQ(hadro_ctl_heartbeat_disabled(), 0);
    bool destroyed_copy = false, copied = false;
    for (const std::string &c : calls) {
        destroyed_copy |= c.find("destroy uri=" + lz_uri) != std::string::npos;
        copied |= c.find("snapshot") != std::string::npos;
    }
    EXPECT_TRUE(destroyed_copy);
    EXPECT_TRUE(copied);
    // The reopened main store takes the active's writes again.
    put(lazy, "d", "5");
    EXPECT_EQ(main_value("d"), "5");
    // The other stores were not touched.
    EXPECT_EQ(kesk_value(plain->uri, "a"), "1");
    EXPECT_EQ(kesk_value(other->uri, "a"), "1");
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_P(KeskLazy, TakeoverWithoutOpenCopyLeavesTheStoreAndSwitchesTheHeartbeat)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    void *before = lazy->service;
    standin_journal_ctl_reset();
    EXPECT_EQ(takeover(1), FU_OK);
    EXPECT_EQ(lazy->service, before);
    EXPECT_EQ(main_value("a"), "1");
    EXPECT_EQ(fold_calls(), (std::vector<std::string>{"hadro_heartbeat 1", "hadro_heartbeat 0"}));

    // Nothing installed at all: the same switch, nothing else.
    release_store_layer();
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr), FU_OK);
    standin_journal_ctl_reset();
    EXPECT_EQ(takeover(1), FU_OK);
    EXPECT_EQ(fold_calls(), (std::vector<std::string>{"hadro_heartbeat 1", "hadro_heartbeat 0"}));
    EXPECT_EQ(quiet(fu_kesk_open_n_init_all_lazy_write_srv), FU_OK);
    EXPECT_EQ(quiet(fu_flush_all_lz_wr_srv), FU_OK);
}

TEST_P(KeskLazy, FailedFoldKeepsTheCopyForTheRestart)
{
    go_lazy();
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    kesk_ctl_fail_next(fu_use_kesk2() ? "kesk2_snapshot" : "kesk_snapshot", 0x80480007u);
    EXPECT_EQ(takeover(1), 0x80480007u);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(hadro_ctl_heartbeat_disabled(), 0);
    // Main closed, the copy open with the replayed content.
    EXPECT_EQ(lazy->service, nullptr);
    ASSERT_NE(lazy->lz_service, nullptr);
    EXPECT_EQ(copy_value("a"), "2");
    // No write of the active reaches the closed main store.
    EXPECT_EQ(commit_one("z", "9"), FU_ERR_KESK_NOT_OPEN);
    kelvo_test::assert_seen();
    // The restart's fold finishes it.
    EXPECT_EQ(quiet(fu_flush_all_lz_wr_srv), FU_OK);
    EXPECT_EQ(main_value("a"), "2");
    EXPECT_EQ(main_value("b"), "3");
    EXPECT_EQ(copy_value("a"), "<nostore>");
    EXPECT_EQ(lazy->lz_service, nullptr);
    EXPECT_NE(lazy->service, nullptr);
}

TEST_P(KeskLazy, KilledWhileLazyThenRestartedActiveFoldsOnce)
{
    // A standby that took its copy, got a commit and was killed.
    int status = 0;
    int rc = kelvo_test::run_child(
        [&] {
            go_lazy();
            if (::testing::Test::HasFailure())
                return 1;
            raise(SIGKILL);
            return 2;
        },
        20000, &status);
    ASSERT_TRUE(kelvo_test::killed_by_sigkill(status)) << rc;
    EXPECT_EQ(copy_value("a"), "2");
    EXPECT_EQ(main_value("a"), "1");

    // On standby the restart fold does nothing.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(quiet(fu_flush_all_lz_wr_srv), FU_OK);
    EXPECT_EQ(copy_value("a"), "2");
    EXPECT_EQ(lazy->lz_service, nullptr);

    // Restarted active: the copy replaces main and is destroyed.
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    standin_journal_ctl_reset();
    EXPECT_EQ(quiet(fu_flush_all_lz_wr_srv), FU_OK);
    EXPECT_EQ(main_value("a"), "2");
    EXPECT_EQ(main_value("b"), "3");
    EXPECT_EQ(copy_value("a"), "<nostore>");
    EXPECT_EQ(lazy->lz_service, nullptr);
    ASSERT_NE(lazy->service, nullptr);
    // The restart fold leaves the heartbeat alone.
    for (const std::string &c : fold_calls())
        EXPECT_EQ(c.find("hadro_heartbeat"), std::string::npos) << c;

    // A second restart finds no copy and changes nothing.
    void *h = lazy->service;
    standin_journal_ctl_reset();
    EXPECT_EQ(quiet(fu_flush_all_lz_wr_srv), FU_OK);
    EXPECT_EQ(lazy->service, h);
    EXPECT_TRUE(fold_calls().empty());
    EXPECT_EQ(main_value("a"), "2");
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_P(KeskLazy, OpenOfOneCopy)
{
    EXPECT_EQ(fu_open_kesk_lz_wr_srv(nullptr), FU_ERR_FAILURE);
    // Made when missing, opened when there; a handle left is closed first.
    u32 handles = kesk_ctl_open_handles();
    EXPECT_EQ(fu_open_kesk_lz_wr_srv(lazy), FU_OK);
    ASSERT_NE(lazy->lz_service, nullptr);
    EXPECT_EQ(kesk_ctl_open_handles(), handles + 1);
    const std::string x = "x", y = "y";
    kesk_datum_t k = kelvo_test::kesk_datum(x), v = kelvo_test::kesk_datum(y);
    ASSERT_EQ(kesk2_store(lazy->lz_service, &k, &v), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_open_kesk_lz_wr_srv(lazy), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesk_ctl_open_handles(), handles + 1);
    EXPECT_EQ(copy_value("x"), "y");
    kelvo_test::assert_seen();
}

TEST_P(KeskLazy, FailedSnapshotAtGlobalSyncLeavesTheStoreWithoutCopy)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    ASSERT_EQ(fu_open_kesk_lz_wr_srv(lazy), FU_OK);
    kesk_ctl_fail_next(fu_use_kesk2() ? "kesk2_snapshot" : "kesk_snapshot", 0x80480007u);
    EXPECT_EQ(quiet(fu_kesk_open_n_init_all_lazy_write_srv), FU_OK);
    EXPECT_TRUE(kelvo_test::assert_seen());
    // The old copy's handle went with it: the standby's writes meet a closed copy.
    EXPECT_EQ(lazy->lz_service, nullptr);
    EXPECT_EQ(commit_one("z", "9"), FU_ERR_KESK_NOT_OPEN);
    EXPECT_EQ(main_value("z"), "<none>");
    kelvo_test::assert_seen();
}

}  // namespace
