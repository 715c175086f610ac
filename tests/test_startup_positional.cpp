// The positional start-up fu_global_init, each scenario in a process of its
// own: the required parameters, what it sets and leaves alone, the modes and
// the deferred handshake around the restart step, the stateless event and the
// registration's status.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "container_probe.h"
#include "error_log.h"
#include "fsm_test_app.h"
#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kolt_ctl.h"

namespace {
u32 restart_step_status = FU_OK;
u32 restart_step_calls = 0;
u32 records_at_restart_step = 0;  // system-manager records seen when it ran
}  // namespace

extern "C" {

// Stands for the restart step: tells when it ran and answers as told.
u32 fu_global_handle_kesk_noskip(fu_global_t *)
{
    ++restart_step_calls;
    records_at_restart_step = hadro_ctl_rec_count();
    std::printf("probe: restart step\n");
    return restart_step_status;
}

}  // extern "C"

namespace {

using kelvo_test::ChildResult;

constexpr char kCaseEnv[] = "KELVO_POSITIONAL_CASE";

fu_pavo_msg_info_t infos[3];
u32 own_saps[2] = {12, 13};

u32 app_dequeue(fu_fsm_event_t *) { return FU_ERR_CQ_EMPTY; }
u32 app_demux(fu_fsm_event_t *, fu_fsm_event_pair_t **) { return FU_OK; }
u32 app_free(fu_fsm_event_pair_t *) { return FU_OK; }
u32 app_post(fu_fsm_event_t *) { return FU_OK; }
void app_gsync_done() {}

// The parameters of one call; a test changes what it needs.
struct Params {
    fu_global_t *g = &fu_global;
    u32 app_ctx = 9;
    fu_pavo_msg_info_t *info = infos;
    u32 count = 3;
    fu_fsm_state_table_t *table = nullptr;
    fu_dequeue_fn_t dequeue = app_dequeue;
    fu_demux_fn_t demux = app_demux;
    fu_free_demux_list_fn_t free_list = app_free;
    u32 pavo_q = 12;
    u32 mode = FU_INIT_MODE_DEFAULT;

    u32 call() const
    {
        return fu_global_init(g, app_ctx, info, count, table, dequeue, demux, free_list, app_post, nullptr, pavo_q,
                              nullptr, mode, 2, own_saps, app_gsync_done);
    }
};

ChildResult run_child(const std::string &script = "", int c = 0)
{
    kelvo_test::EnvList env{{kCaseEnv, std::to_string(c)}};
    if (!script.empty())
        env.push_back({"KELVO_HADRO_SCRIPT", kelvo_test::write_temp_file("hadro.script", script)});
    return kelvo_test::run_in_child(env);
}

int child_case()
{
    const char *c = std::getenv(kCaseEnv);
    return c ? std::atoi(c) : 0;
}

void fill_infos()
{
    for (u32 i = 0; i < 3; ++i) {
        infos[i] = fu_pavo_msg_info_t{};
        infos[i].opcode = 400 + i;
        infos[i].prof_calls = 5;
    }
}

// Index of the first record of a kind, or -1.
int first_record(u32 kind)
{
    for (u32 i = 0; i < hadro_ctl_rec_count(); ++i)
        if (hadro_ctl_rec_get(i)->kind == kind)
            return static_cast<int>(i);
    return -1;
}

TEST(PositionalStartup, EachMissingParameterAssertsOnceAndGivesBadArg)
{
    struct Row {
        bool g, info, dequeue, demux, free_list;
        int asserts;
    } rows[] = {
        {false, true, true, true, true, 1}, {true, false, true, true, true, 1},
        {true, true, false, true, true, 1}, {true, true, true, false, true, 1},
        {true, true, true, true, false, 1}, {false, false, false, false, false, 5},
        {true, false, true, false, true, 2},
    };
    fill_infos();
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.g << r.info << r.dequeue << r.demux << r.free_list);
        Params p;
        if (!r.g) p.g = nullptr;
        if (!r.info) p.info = nullptr;
        if (!r.dequeue) p.dequeue = nullptr;
        if (!r.demux) p.demux = nullptr;
        if (!r.free_list) p.free_list = nullptr;
        kelvo_test::AssertCounter asserts;
        testing::internal::CaptureStdout();
        EXPECT_EQ(p.call(), FU_ERR_BAD_ARG);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(asserts.count(), r.asserts);
        // Nothing was set.
        EXPECT_EQ(fu_global.dequeue, nullptr);
        EXPECT_EQ(fu_global.stdby_ht.size, 0u);
    }
}

TEST(PositionalStartup, SetsTheEngineFieldsAndLeavesTheRest)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        ASSERT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_TRUE(kelvo_test::has_in_order(
            r.out, {"fu_hadro_initialize", "probe: restart step\n",
                    "fu_global_init: sigaction for setting sigterm_signal_handlerdone \n"}))
            << r.out;
        // None of the other start-up's step texts.
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_initialize")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("during ISSU")) << r.out;
        return;
    }
    fill_infos();
    kelvo_test::StateTable table(1, 1, "T");
    debug_global[1] = 3;
    is_tenx_stateless_restart[1].stateless = 0;
    fu_global.uuid = 5;
    fu_global.gresource_id_size = 8;
    fu_global.time_fn = reinterpret_cast<fu_time_of_day_fn_t>(&app_gsync_done);
    Params p;
    p.table = table.get();
    ASSERT_EQ(p.call(), FU_OK);
    EXPECT_EQ(fu_global.tenx_id, 1u);
    EXPECT_EQ(fu_global.uuid, 5u);  // the store start-up's
    EXPECT_EQ(fu_global.app_ctx, 9u);
    EXPECT_EQ(fu_global.pavo_q, 12u);
    EXPECT_EQ(fu_global.dequeue, app_dequeue);
    EXPECT_EQ(fu_global.demux, app_demux);
    EXPECT_EQ(fu_global.free_demux_list, app_free);
    EXPECT_EQ(fu_global.post_action, app_post);
    EXPECT_EQ(fu_global.gsync_done_cb, app_gsync_done);
    EXPECT_EQ(fu_global.own_sap_count, 2u);
    EXPECT_EQ(fu_global.own_saps, own_saps);
    EXPECT_EQ(fu_global.gresource_id_size, 0u);
    EXPECT_EQ(fu_global.time_fn, nullptr);
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(fu_global.stdby_ht.size, 128u);
    EXPECT_EQ(fu_global.outstanding_response_ht[0].size, 47u);
    EXPECT_EQ(lc_upgrade_ht.size, 256u);
    // The records are in the table, not in pavo_msg_info.
    EXPECT_EQ(fu_global.pavo_msg_info, nullptr);
    EXPECT_EQ(fu_global.pavo_msg_info_count, 0u);
    EXPECT_EQ(fu_global.pavo_msg_info_ht.size, 3u);
    for (u32 i = 0; i < 3; ++i) {
        void *data = nullptr;
        EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, 400 + i, &data), FU_OK);
        EXPECT_EQ(data, &infos[i]);
    }
    EXPECT_EQ(infos[0].prof_calls, 5u);  // never cleared here
    ASSERT_NE(fu_global.fsm_state_tables, nullptr);
    EXPECT_EQ(fu_global.fsm_state_tables->table, table.get());
    EXPECT_EQ(restart_step_calls, 1u);
    // Not the other start-up's: no initialised mark, no tenx state, the
    // counters and restart records as they were, no history instance.
    EXPECT_EQ(fu_is_lib_init_done(), 0u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_NO_INFO);
    EXPECT_EQ(debug_global[1], 3u);
    EXPECT_EQ(is_tenx_stateless_restart[1].stateless, 0u);
    EXPECT_FALSE(mirbo_ctl_inst_exists(FU_UUID, 2, 0));
    EXPECT_EQ(first_record(HADRO_CTL_REC_HANDSHAKE) >= 0, true);
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, fu_sigterm_signal_handler);

    // A repeated call runs the whole sequence again, with fresh tables.
    ASSERT_EQ(p.call(), FU_OK);
    EXPECT_EQ(restart_step_calls, 2u);
    EXPECT_EQ(fu_global.stdby_ht.size, 128u);
    EXPECT_EQ(fu_global.pavo_msg_info, nullptr);
}

// The modes: mode 2 still calls the handshake step, which then only sends a
// heartbeat; the ISSU modes on a stateful upgrade restart shake hands after
// the restart step and say so.
TEST(PositionalStartup, ModesAndTheDeferredHandshake)
{
    struct Case {
        u32 mode;
        const char *restart;
        bool handshake, deferred;
        u32 no_kesk_write, flag;
    } cases[] = {
        {FU_INIT_MODE_DEFAULT, "none", true, false, 0, 0},
        {FU_INIT_MODE_NO_KESK_WRITE, "none", true, false, 1, 0},
        {FU_INIT_MODE_NO_HANDSHAKE, "none", false, false, 0, 0},
        {FU_INIT_MODE_ISSU, "stateful,upgrade", true, true, 0, FU_GLOBAL_FLAG_ISSU},
        {FU_INIT_MODE_ISSU_RESTART_EV, "stateful,upgrade", true, true, 0, FU_GLOBAL_FLAG_ISSU_RESTART_EV},
        {FU_INIT_MODE_ISSU, "stateful", true, false, 0, FU_GLOBAL_FLAG_ISSU},
        {FU_INIT_MODE_DEFAULT, "stateful,upgrade", true, false, 0, 0},
    };
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            ChildResult r = run_child(std::string("restart.1=") + cases[i].restart + "\nheartbeat_ms=100\n", i);
            EXPECT_TRUE(r.passed()) << i << "\n" << r.out << r.err;
            bool issu_line = r.out.find("fu_global_init(") != std::string::npos &&
                             r.out.find("system manager handshake done during ISSU... \n") != std::string::npos;
            EXPECT_EQ(issu_line, cases[i].deferred) << i << "\n" << r.out;
            EXPECT_EQ(std::string::npos, r.out.find("This is upgrade restart")) << i;
        }
        return;
    }
    const Case &c = cases[child_case()];
    fill_infos();
    Params p;
    p.mode = c.mode;
    ASSERT_EQ(p.call(), FU_OK);
    EXPECT_EQ(fu_global.no_kesk_write, c.no_kesk_write);
    EXPECT_EQ(fu_global.flags, c.flag);
    const int handshake = first_record(HADRO_CTL_REC_HANDSHAKE);
    EXPECT_EQ(handshake >= 0, c.handshake);
    EXPECT_GE(first_record(HADRO_CTL_REC_HEARTBEAT), 0);  // every mode keeps the heartbeat
    if (c.handshake) {
        // Before or after the restart step.
        EXPECT_EQ(static_cast<u32>(handshake) >= records_at_restart_step, c.deferred);
        EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    } else {
        EXPECT_EQ(fu_global.no_handshake, 1u);
        EXPECT_EQ(fu_global.app_state[0], 0u);  // kept as it was
    }
}

// A stateless restart of an active tenx queues EV_STATELESS_START; its
// status, a failed restart step and a failed registration are returned.
TEST(PositionalStartup, StatelessEventAndReturnedStatuses)
{
    enum { kStateless, kRestartStepFails, kRegistrationFails, kNoStateless };
    if (!kelvo_test::in_child()) {
        for (int c : {kStateless, kRestartStepFails, kRegistrationFails, kNoStateless}) {
            ChildResult r = run_child(c == kNoStateless ? "" : "restart.1=stateless\n", c);
            EXPECT_TRUE(r.passed()) << c << "\n" << r.out << r.err;
        }
        return;
    }
    fill_infos();
    // The store start-up records the restart kind before this start-up runs.
    is_stateless_restart = hadro_is_stateless_restart();
    Params p;
    switch (child_case()) {
    case kStateless: {
        ASSERT_EQ(p.call(), FU_OK);
        ASSERT_EQ(fu_global.ha_q.len, 1u);
        EXPECT_EQ(fu_global.ha_q_pending, 1u);
        void *head = nullptr;
        ASSERT_EQ(fu_cq_peek_head_node_data(&fu_global.ha_q, &head), FU_OK);
        const fu_fsm_event_t *ev = static_cast<const fu_fsm_event_t *>(head);
        EXPECT_EQ(ev->event_id, EV_STATELESS_START);
        EXPECT_EQ(ev->category, FU_EVENT_CAT_OTHER);
        EXPECT_EQ(ev->arg, 0u);
        break;
    }
    case kRestartStepFails:
        restart_step_status = 0x1234;
        EXPECT_EQ(p.call(), 0x1234u);
        EXPECT_EQ(fu_global.ha_q.len, 0u);  // stopped before the event
        break;
    case kRegistrationFails: {
        kelvo_test::StateTable table(1, 1, "T");
        p.table = table.get();
        // After a clean call every further call makes the same allocations.
        // Each of them failed in turn: the first failure that the call
        // returns as its own status is the registration's (a failed stdby_ht
        // gives 16).
        ASSERT_EQ(p.call(), FU_OK);
        u32 rc = FU_OK;
        for (u32 skip = 0; skip < 40 && rc != FU_ERR_NO_MEMORY; ++skip) {
            const u64 wraps = kolt_ctl_total_allocs(FU_UUID, FU_MEM_fu_fsm_state_table_wrap_t);
            const u32 restart_steps = restart_step_calls;
            const fu_fsm_state_table_wrap_t *tables = fu_global.fsm_state_tables;
            kolt_ctl_fail_alloc(skip, 1);
            rc = p.call();
            kolt_ctl_fail_alloc(0, 0);
            if (rc == FU_ERR_NO_MEMORY) {
                EXPECT_EQ(kolt_ctl_total_allocs(FU_UUID, FU_MEM_fu_fsm_state_table_wrap_t), wraps);
                EXPECT_EQ(restart_step_calls, restart_steps);  // stopped before it
                EXPECT_EQ(fu_global.fsm_state_tables, tables);
            }
        }
        EXPECT_EQ(rc, FU_ERR_NO_MEMORY);
        break;
    }
    case kNoStateless:
        ASSERT_EQ(p.call(), FU_OK);
        EXPECT_EQ(fu_global.ha_q.len, 0u);
        break;
    }
}

}  // namespace
