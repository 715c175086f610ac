// Store restore at start-up, switchover and restart: the restart decision of
// both start-ups over (active-like, stateless, upgrade service, stateful,
// upgrade) with the new and the older hook, the order of the steps as the
// hook sees it, the line-card upgrade table, the older hook's close and
// reopen, and the standby's close and destroy of its stores.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "hadro_ctl.h"
#include "fu_tilb.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"

namespace {

struct HookSeen {
    int calls = 0;
    fu_restore_kesk_data_arg_t arg{};
    u32 ha_q_len = 0;
    void *held = nullptr;
    bool runtime_open = false;
    int result = 0;
    std::string lazy_value = "<not asked>";
    int old_calls = 0;
    std::string old_uri;
    u32 old_ctx = 0;
    // The system manager's restart questions asked before the hook.
    u32 stateful_asks = 0;
    u32 upgrade_asks = 0;
    void note_asks()
    {
        stateful_asks = hadro_ctl_call_count("hadro_is_stateful_restart");
        upgrade_asks = hadro_ctl_call_count("hadro_is_upgrade_restart");
    }
};
HookSeen seen;

}  // namespace

extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *arg)
{
    seen.calls++;
    seen.note_asks();
    seen.arg = *arg;
    seen.ha_q_len = fu_global.ha_q.len;
    seen.held = fu_global.tilb_sync_msgs;
    seen.runtime_open = fu_global.kesk_runtime.service != nullptr;
    void *h = nullptr;
    if (kelvo_test::kesk_entry(1, 23) && fu_tenx_kesk_service_get(1, 23, &h) == FU_OK && h) {
        static const std::string k = "z";
        kesk_datum_t key = kelvo_test::kesk_datum(k);
        u32 code = 0;
        kesk_datum_t *v = kesk2_fetch(static_cast<kesk_handle_t *>(h), &key, &code);
        seen.lazy_value = code == 0 && v ? std::string(static_cast<char *>(v->data), v->len) : "<none>";
    }
    return seen.result;
}

namespace {

int old_hook(char *uri, u32 ctx)
{
    seen.old_calls++;
    seen.note_asks();
    seen.old_uri = uri ? uri : "<null>";
    seen.old_ctx = ctx;
    seen.runtime_open = fu_global.kesk_runtime.service != nullptr;
    return seen.result;
}

class KeskRestore : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        seen = HookSeen{};
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app20", keep[] = "keep21", nog[] = "nog22";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d[] = {
            kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt),
            kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
        };
        fu_global_kesk_service_t apps[] = {
            kelvo_test::kesk_desc(20, app, 0, 64, 64, "flash:/apps/"),
            kelvo_test::kesk_desc(21, keep, FU_KESK_FLAG_NO_DESTROY, 64, 64, "flash:/apps/"),
            kelvo_test::kesk_desc(22, nog, FU_KESK_FLAG_NO_GSYNC, 64, 64, "flash:/apps/"),
        };
        testing::internal::CaptureStdout();
        for (auto &x : d)
            ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &x), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        for (auto &x : apps)
            ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &x), FU_OK);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, FU_OK);
        ASSERT_NE(fu_global.kesk_runtime.service, nullptr);
        fu_cq_init(&fu_global.ha_q, 0);
        fu_global.app_ctx = 0xc0ffee;
        hadro_ctl_reset();
        hadro_ctl_set_cfg_uris(0, "flash:/run/", nullptr, nullptr);
        mirbo_ctl_reset();
        kelvo_test::assert_seen();
    }
    void TearDown() override
    {
        drain_ha_q();
        fu_tilb_ha_recover_restart();
        if (lc_upgrade_ht.size) {
            u32 key = 0;
            void *data = nullptr;
            while (fu_hashtable_get_first(&lc_upgrade_ht, &key, &data) == FU_OK) {
                void *gone = nullptr;
                fu_hashtable_delete(&lc_upgrade_ht, key, &gone);
                FU_FREE(data);
            }
        }
        KeskEnv::TearDown();
    }

    std::vector<u16> drain_ha_q()
    {
        std::vector<u16> out;
        void *data = nullptr;
        u32 cookie = 0;
        while (fu_cq_dequeue_head(&fu_global.ha_q, &data, &cookie) == FU_OK) {
            fu_fsm_event_t *ev = static_cast<fu_fsm_event_t *>(data);
            out.push_back(ev->event_id);
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
        }
        return out;
    }

    // A held shared-database message from the tenx, as the standby keeps one.
    pavo_msg_t hold_one(u8 tenx = 1)
    {
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = FU_KESK_SYNC_OPCODE;
        m.saddr = pavo_addr_t{(pavo_node_addr_t)(tenx << 2), 0};
        pavo_ref_list_t *n = static_cast<pavo_ref_list_t *>(FU_MALLOC(FU_MEM_pavo_ref_list_t, sizeof *n));
        n->queue = 40;
        EXPECT_EQ(pavo_ctl_make_received(40, &m, &n->msg), 0);
        n->next = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs);
        fu_global.tilb_sync_msgs = n;
        return n->msg;
    }

    void put(u32 type, const std::string &k, const std::string &v)
    {
        void *h = nullptr;
        ASSERT_EQ(fu_tenx_kesk_service_get(1, type, &h), FU_OK);
        kesk_datum_t key = kelvo_test::kesk_datum(k), val = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(static_cast<kesk_handle_t *>(h), &key, &val), 0u);
    }
    std::string get(u32 type, const std::string &k)
    {
        return kelvo_test::kesk_value(kelvo_test::kesk_entry(1, type)->uri, k);
    }
};

// Rows over the terms of the decision: own state, stateless restart, upgrade
// service, and the system manager's stateful and upgrade answers.
struct DecisionRow {
    const char *what;
    u32 state;
    int stateless;
    bool upgrade_service;
    u32 kinds;
    bool restored;        // the new start-up's step
    bool restored_older;  // the positional start-up's step
};

const u32 SF = HADRO_CTL_RESTART_STATEFUL, UP = HADRO_CTL_RESTART_UPGRADE;
const DecisionRow kDecision[] = {
    {"active, stateful", FU_APP_STATE_ACTIVE, 0, false, 0, true, true},
    {"line card, stateful", FU_APP_STATE_LC_NORMAL, 0, true, 0, true, true},
    {"active stateless", FU_APP_STATE_ACTIVE, 1, false, UP, false, false},
    {"active stateless upgrade service in an upgrade", FU_APP_STATE_ACTIVE, 1, true, UP, true, false},
    {"active stateless upgrade service, no upgrade", FU_APP_STATE_ACTIVE, 1, true, 0, false, false},
    {"standby upgrade service, stateful", FU_APP_STATE_STANDBY, 0, true, 0, true, false},
    {"standby, stateful", FU_APP_STATE_STANDBY, 0, false, 0, false, false},
    {"standby stateful upgrade restart", FU_APP_STATE_STANDBY, 1, false, SF | UP, true, true},
    {"standby stateful, no upgrade", FU_APP_STATE_STANDBY, 1, false, SF, false, false},
    {"active stateless, stateful upgrade restart", FU_APP_STATE_ACTIVE, 1, false, SF | UP, true, true},
};

class KeskRestoreDecision : public KeskRestore,
                            public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(KeskRestoreDecision, RowsRestoreAndQueueTheRestartEvent)
{
    const bool older_startup = std::get<0>(GetParam());
    const bool older_hook = std::get<1>(GetParam());
    for (const DecisionRow &r : kDecision) {
        SCOPED_TRACE(r.what);
        seen = HookSeen{};
        fu_global.restore_kesk_data = older_hook ? old_hook : nullptr;
        fu_global.app_state[0] = r.state;
        fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC | (r.upgrade_service ? FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE : 0);
        is_stateless_restart = r.stateless;
        hadro_ctl_set_restart(0, r.kinds);
        const pavo_msg_t held = hold_one();
        const u32 sf0 = hadro_ctl_call_count("hadro_is_stateful_restart");
        const u32 up0 = hadro_ctl_call_count("hadro_is_upgrade_restart");
        testing::internal::CaptureStdout();
        const u32 rc = older_startup ? fu_global_handle_kesk_noskip(&fu_global) : fu_global_kesk_restore_n_init(&fu_global);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, FU_OK);
        // The decision asks the system manager whether the restart is
        // stateful every time, and whether it is an upgrade only for an
        // active-like, stateless upgrade service (current start-up) and after
        // a stateful answer (counted up to the hook: the restart event asks
        // again to choose its kind).
        if (!seen.calls && !seen.old_calls)
            seen.note_asks();
        const bool a = fu_own_tenx_is_active_like() != 0;
        const u32 upgrade_asks = (!older_startup && a && r.stateless && r.upgrade_service ? 1u : 0u) +
                                 ((r.kinds & SF) ? 1u : 0u);
        EXPECT_EQ(seen.stateful_asks - sf0, 1u);
        EXPECT_EQ(seen.upgrade_asks - up0, upgrade_asks);
        const bool restored = older_startup ? r.restored_older : r.restored;
        EXPECT_EQ(seen.calls + seen.old_calls, restored ? 1 : 0);
        EXPECT_EQ(older_hook ? seen.calls : seen.old_calls, 0);
        const auto evs = drain_ha_q();
        EXPECT_EQ(evs.size(), restored ? 1u : 0u);
        // The shared-database recovery drops what the standby held; the
        // older start-up recovers only when active-like after a stateful
        // start.
        const bool recovered = older_startup ? (fu_own_tenx_is_active_like() && !r.stateless) : restored;
        EXPECT_EQ(pavo_ctl_msg_is_live(&held), recovered ? 0 : 1);
        if (!recovered) {
            pavo_drop(40, const_cast<pavo_msg_t *>(&held));
            FU_FREE(fu_global.tilb_sync_msgs);
        }
        // The stores stay open: NO_GSYNC keeps a standby's stores.
        EXPECT_NE(fu_global.kesk_runtime.service, nullptr);
    }
    is_stateless_restart = 0;
}

INSTANTIATE_TEST_SUITE_P(StartupsAndHooks, KeskRestoreDecision,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Positional" : "Current") +
                                    (std::get<1>(info.param) ? "OlderHook" : "NewHook");
                         });

TEST_F(KeskRestore, HookSeesRecoveryDoneAndTheRestartEventNotYetQueued)
{
    hold_one();
    seen.result = 0;
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.held, nullptr);
    EXPECT_EQ(seen.ha_q_len, 0u);
    EXPECT_TRUE(seen.runtime_open);
    EXPECT_EQ(seen.arg.tenx_id, 1u);
    EXPECT_EQ(seen.arg.stateless, 0u);
    EXPECT_EQ(drain_ha_q(), (std::vector<u16>{EV_RESTART}));

    // The hook's failure is logged; the event still goes.
    seen.result = 99;
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) fu_restore_kesk_data failure\n"));
    EXPECT_EQ(drain_ha_q().size(), 1u);
}

TEST_F(KeskRestore, RestartedStandbysReplayedCopyIsFoldedBeforeTheHook)
{
    // A standby writes its lazy-write store's replayed changes to the copy;
    // restarted active, the copy is folded into the store before the hook.
    static char lazy_name[] = "lazy23";
    fu_global_kesk_service_t d =
        kelvo_test::kesk_desc(23, lazy_name, FU_KESK_FLAG_LAZY_WRITE, 64, 64, "flash:/apps/");
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_OK);
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    ASSERT_EQ(fu_kesk_open_n_init_all_lazy_write_srv(), FU_OK);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(kelvo_test::kesk_entry(1, 23)->lz_service, nullptr);
    fu_sync_kesk_to_standby_enable(40, 1);
    std::vector<u8> b;
    for (u32 w : {0u, 1u, 1u, 1u, 23u, FU_KESK_SYNC_OP_ADD_DATA, 1u, 1u, 1u})
        for (int i = 3; i >= 0; i--)
            b.push_back((u8)(w >> (8 * i)));
    b.push_back('z');
    for (u8 x : {0, 0, 0, 1, (int)'f'})
        b.push_back(x);
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = FU_KESK_SYNC_OPCODE;
    m.payload = b.data();
    m.len = (u32)b.size();
    m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
    fu_fsm_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = 40;
    ASSERT_EQ(pavo_ctl_make_received(40, &m, &ev.msg), 0);
    EXPECT_EQ(fu_sync_kesk_to_standby_apply(&ev), FU_MSG_CONSUMED);
    fu_sync_kesk_to_standby_disable();
    EXPECT_EQ(get(23, "z"), "<none>");

    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.lazy_value, "f");
    EXPECT_EQ(kelvo_test::kesk_entry(1, 23)->lz_service, nullptr);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// The restart step of the current (or the positional) start-up, its printed
// lines captured.
u32 restart_step(bool older = false)
{
    testing::internal::CaptureStdout();
    const u32 rc = older ? fu_global_handle_kesk_noskip(&fu_global) : fu_global_kesk_restore_n_init(&fu_global);
    testing::internal::GetCapturedStdout();
    return rc;
}

// Config A=1 committed with its unsaved records, the store write lost as a
// kill after the records would lose it.
void commit_config_add_and_lose_it()
{
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    ASSERT_EQ(kelvo_test::kesk_queue_add(&ctx, 1, FU_KESK_TYPE_CONFIG, "A", "1"), FU_OK);
    testing::internal::CaptureStdout();
    const u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
    testing::internal::GetCapturedStdout();
    fu_fsm_context_cleanup(&ctx);
    ASSERT_EQ(rc, FU_OK);
    const std::string k = "A";
    kesk_datum_t key = kelvo_test::kesk_datum(k);
    ASSERT_EQ(kesk2_delete(static_cast<kesk_handle_t *>(fu_global.kesk_config.service), &key, 1), 0u);
}

TEST_F(KeskRestore, FailedReplayStopsTheRestartStepBeforeTheHook)
{
    commit_config_add_and_lose_it();
    ASSERT_EQ(get(FU_KESK_TYPE_CONFIG, "A"), "<none>");
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "positional" : "current");
        hold_one();
        kesk_ctl_fail_next("kesk2_store", SYSERR_KESK_IO);
        EXPECT_EQ(restart_step(older), SYSERR_KESK_IO);
        EXPECT_TRUE(kelvo_test::assert_seen());
        // The recovery ran before; no hook, no restart event.
        EXPECT_EQ(fu_global.tilb_sync_msgs, nullptr);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(drain_ha_q().empty());
        EXPECT_EQ(get(FU_KESK_TYPE_CONFIG, "A"), "<none>");
    }
    // Once the store takes it, the replay brings A back before the hook.
    EXPECT_EQ(restart_step(), FU_OK);
    EXPECT_EQ(get(FU_KESK_TYPE_CONFIG, "A"), "1");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(drain_ha_q(), (std::vector<u16>{EV_RESTART}));
}

TEST_F(KeskRestore, WithoutUnsavedRecordsNothingIsReplayedAndTheHookRuns)
{
    commit_config_add_and_lose_it();
    fu_global.flags = FU_GLOBAL_FLAG_NO_UNSAVED_KEYS;
    EXPECT_EQ(restart_step(), FU_OK);
    EXPECT_EQ(get(FU_KESK_TYPE_CONFIG, "A"), "<none>");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(drain_ha_q(), (std::vector<u16>{EV_RESTART}));
    // The left-over records were purged: with the records switched on again
    // there is nothing to replay.
    fu_global.flags = 0;
    EXPECT_EQ(restart_step(), FU_OK);
    EXPECT_EQ(get(FU_KESK_TYPE_CONFIG, "A"), "<none>");
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(KeskRestore, ServiceWithoutAConfigStoreRestarts)
{
    // No config store: its records cannot exist, so their replay is not
    // asked for (it would refuse the missing store and fail the start-up).
    void *cfg = fu_global.kesk_config.service;
    fu_global.kesk_config.service = nullptr;
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    EXPECT_EQ(fu_global_handle_kesk_noskip(&fu_global), FU_OK);
    fu_global.kesk_config.service = cfg;
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(drain_ha_q().size(), 2u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskRestore, NoStoreWritesDoesNothingAtAll)
{
    fu_global.no_kesk_write = 1;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    const pavo_msg_t held = hold_one();
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    EXPECT_EQ(fu_global_handle_kesk_noskip(&fu_global), FU_OK);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(drain_ha_q().empty());
    EXPECT_EQ(pavo_ctl_msg_is_live(&held), 1);
    EXPECT_EQ(hadro_ctl_call_count("hadro_is_stateful_restart"), 0u);
    EXPECT_NE(fu_global.kesk_runtime.service, nullptr);
    fu_global.no_kesk_write = 0;
}

TEST_F(KeskRestore, StandbyClosesAndDestroysItsStoresAfterTheRestore)
{
    // Not active-like, stateful, upgrade service: restored, then closed and
    // destroyed as the flags allow.
    put(FU_KESK_TYPE_RUNTIME, "r", "1");
    put(21, "k", "kept");
    put(22, "n", "open");
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.flags = FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE;
    void *nog = kelvo_test::kesk_entry(1, 22)->service;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(drain_ha_q(), (std::vector<u16>{EV_RESTART}));
    EXPECT_NE(out.find("fu_kesk_destroy_n_close_all_open_kesk: The runtime and config kesk services are destroyed.\n"),
              std::string::npos);
    EXPECT_NE(out.find("fu_kesk_destroy_n_close_all_open_kesk: not destroying kesk[22] flag[2]\n"), std::string::npos);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
    EXPECT_EQ(fu_global.kesk_config.service, nullptr);
    EXPECT_EQ(get(FU_KESK_TYPE_RUNTIME, "r"), "<nostore>");
    EXPECT_EQ(kelvo_test::kesk_entry(1, 21)->service, nullptr);
    EXPECT_EQ(get(21, "k"), "kept");
    EXPECT_EQ(kelvo_test::kesk_entry(1, 22)->service, nog);
    EXPECT_EQ(get(22, "n"), "open");
}

TEST_F(KeskRestore, KeptStoreKeepsItsMirror)
{
    // A NO_GSYNC runtime store left open stays mirrored in fu_global.
    fu_kesk_entry_t *rt = kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME);
    rt->flags |= FU_KESK_FLAG_NO_GSYNC;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_destroy_n_close_all_open_kesk(1, &fu_global, 1), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(rt->service, nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.service, rt->service);
    EXPECT_EQ(fu_global.kesk_config.service, nullptr);
    // Without keep_no_gsync it goes too.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_destroy_n_close_all_open_kesk(FU_TENX_ALL, &fu_global, 0), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rt->service, nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
}

TEST_F(KeskRestore, PositionalStandbyWithNoGsyncSkipsTheDestroy)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_global_handle_kesk_noskip(&fu_global), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::error_logged("Skipping kesk destroy as no_gsync flag is set"));
    EXPECT_EQ(out.find("destroyed"), std::string::npos);
    EXPECT_NE(fu_global.kesk_runtime.service, nullptr);

    fu_global.flags = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_global_handle_kesk_noskip(&fu_global), FU_OK);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fu_global_handle_kesk_noskip: The runtime and config kesk services are destroyed.\n"),
              std::string::npos);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
}

TEST_F(KeskRestore, LineCardTableLoadedWhenActiveAndItsRecordDeletedOtherwise)
{
    fu_global_lc_upgrade_init();
    u32 rec[3] = {2, 0x11, 0x22};
    const std::string value(reinterpret_cast<const char *>(rec), sizeof rec);
    const std::string key(static_cast<const char *>(lc_upgrade_kesk_key.data), lc_upgrade_kesk_key.len);
    put(FU_KESK_TYPE_RUNTIME, key, value);
    EXPECT_EQ(fu_restore_kesk_data(1, 0), FU_OK);
    void *node = nullptr;
    EXPECT_EQ(fu_hashtable_find(&lc_upgrade_ht, 0x22, &node), FU_OK);
    EXPECT_EQ(seen.calls, 0);

    // Not active-like: the record goes (a missing one is no error), no hook.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    mirbo_ctl_reset();
    EXPECT_EQ(fu_restore_kesk_data(1, 0), FU_OK);
    EXPECT_EQ(get(FU_KESK_TYPE_RUNTIME, key), "<none>");
    EXPECT_EQ(fu_restore_kesk_data(1, 0), FU_OK);
    EXPECT_FALSE(kelvo_test::error_logged("(ERROR) in deleting the lc_upgrade in stdby\n"));
    EXPECT_EQ(seen.calls, 0);

    // A malformed record is logged and the step still succeeds.
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    put(FU_KESK_TYPE_RUNTIME, key, std::string(6, 'x'));
    EXPECT_EQ(fu_restore_kesk_data(1, 1), FU_OK);
    EXPECT_TRUE(kelvo_test::error_logged("error in readying lc_upgrade_ht\n"));
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(KeskRestore, OlderHookRunsOnClosedStoresWhichAreOpenedAgain)
{
    put(20, "a", "1");
    fu_global.restore_kesk_data = old_hook;
    seen.result = 7;
    EXPECT_EQ(fu_restore_kesk_data(1, 1), 7u);
    EXPECT_EQ(seen.old_calls, 1);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_FALSE(seen.runtime_open);
    EXPECT_EQ(seen.old_uri, "flash:/run/");
    EXPECT_EQ(seen.old_ctx, 0xc0ffeeu);
    EXPECT_TRUE(kelvo_test::error_logged("application using old callback mechanism\n"));
    EXPECT_TRUE(kelvo_test::error_logged("Restoring kesk data using  fu_global.restore_kesk_data\n"));
    EXPECT_NE(fu_global.kesk_runtime.service, nullptr);
    ASSERT_NE(kelvo_test::kesk_entry(1, 20)->service, nullptr);
    EXPECT_EQ(get(20, "a"), "1");
}

TEST_F(KeskRestore, MissingHookIsReportedAndTheRestartGoesOn)
{
    // The hook of this program is found by name; an older-hook-less start
    // without it cannot be had here, so the code is checked through the
    // restore step of another tenx with no stores: the walk finds none.
    fu_global.restore_kesk_data = old_hook;
    fu_hashtable_t saved = fu_global.kesk_entry_ht;
    fu_global.kesk_entry_ht = fu_hashtable_t{};
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 3, nullptr), FU_OK);
    EXPECT_EQ(fu_restore_kesk_data(1, 1), FU_ERR_HT_END);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(seen.old_calls, 0);
    fu_hashtable_destroy(&fu_global.kesk_entry_ht);
    fu_global.kesk_entry_ht = saved;
    fu_global.restore_kesk_data = nullptr;
}

TEST_F(KeskRestore, SwitchoverRecoveryDropsOnlyTheTenxsHeldMessages)
{
    // Head first: 3, 1, 3.
    pavo_msg_t c = hold_one(3), b = hold_one(1), a = hold_one(3);
    fu_tilb_ha_recover_switchover(3);
    EXPECT_EQ(pavo_ctl_msg_is_live(&a), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&c), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&b), 1);
    pavo_ref_list_t *h = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->next, nullptr);
    EXPECT_EQ(pavo_msg_id_get(&h->msg), pavo_msg_id_get(&b));
    // A restart recovery with no database drops every held message and gives
    // the table's code.
    EXPECT_NE(fu_tilb_ha_recover_restart(), FU_OK);
    EXPECT_EQ(fu_global.tilb_sync_msgs, nullptr);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

TEST_F(KeskRestore, RestartRecoveryRecoversEachTransportQueueWhenDatabasesExist)
{
    // Two round-robin entries, a descriptor and a transport queue, and an
    // absolute one that is not visited.
    fu_psel_q_entry_t fd_q{}, pavo_q{}, abs_q{};
    fd_q.q_cat = FU_PSEL_Q_CAT_FD;
    fd_q.fd = 7;
    pavo_q.q_cat = FU_PSEL_Q_CAT_PAVO;
    pavo_q.fd = 9;
    abs_q.q_cat = FU_PSEL_Q_CAT_PAVO;
    abs_q.fd = 11;
    fd_q.p_next = &pavo_q;
    fu_psel_t saved = fu_global.psel;
    fu_global.psel = fu_psel_t{};
    fu_global.psel.wrr_q_list = &fd_q;
    fu_global.psel.num_qs = 2;
    fu_global.psel.abs_q = &abs_q;
    tilb_ctl_reset();
    // No database installed: the table's code, no queue recovered.
    EXPECT_NE(fu_tilb_ha_recover_restart(), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_recover"), 0u);
    // One installed: the transport queue alone.
    static int db = 0;
    ASSERT_EQ(fu_hashtable_init(&fu_global.tilb_ht, 7, nullptr), FU_OK);
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 30), &db), FU_OK);
    hold_one();
    EXPECT_EQ(fu_tilb_ha_recover_restart(), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_recover"), 1u);
    EXPECT_EQ(fu_global.tilb_sync_msgs, nullptr);
    fu_hashtable_destroy(&fu_global.tilb_ht);
    fu_global.tilb_ht = fu_hashtable_t{};
    fu_global.psel = saved;
}

}  // namespace
