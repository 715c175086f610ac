// The library's start-up, fu_global_initialize, each scenario in a process of
// its own (the start-up runs once per process, and the system manager's
// answers at load come from its script): the step texts in order, the modes,
// the reduced and the repeated start, failed steps and a retry, the hooks,
// the restart records and the SIGTERM handling that the start-up installs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "error_log.h"
#include "fsm_test_app.h"
#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

// ---- hooks and probes that the test program offers the library ----

namespace {
int pre_handshake_result = 0;
u16 pre_handshake_tenx = 0;
bool pre_handshake_fails_second_table = false;
u32 standby_tilb_calls = 0;
u32 standby_tilb_result = FU_OK;
u32 poll_start = 0;
}  // namespace

extern "C" {

// Looked up by the start-up before the handshake.
int fu_cb_pre_hadro_handshake_init(u16 tenx)
{
    pre_handshake_tenx = tenx;
    // The next allocations are the state-table registrations: the first one
    // succeeds, the second fails.
    if (pre_handshake_fails_second_table)
        kolt_ctl_fail_alloc(1, 1);
    return pre_handshake_result;
}

// The resource-id comparators of the default prefix and of prefix "svc_".
int fu_fu_cb_grid_comp(const void *, const void *) { return 1; }
int svc_fu_cb_grid_comp(const void *, const void *) { return 1; }

// Stands for the standby shared-database step, which has no effect of its own
// yet: it tells whether (and where among the step texts) it ran.
u32 fu_standby_tilb_initialize(void)
{
    ++standby_tilb_calls;
    std::printf("probe: standby shared databases\n");
    return standby_tilb_result;
}

// Stands for a conditional service that is not enabled and polls.
u32 fu_is_condnal_poll_start_not_enabled(void)
{
    return poll_start;
}

}  // extern "C"

namespace {

using kelvo_test::ChildResult;

constexpr char kCaseEnv[] = "KELVO_STARTUP_CASE";

fu_pavo_msg_info_t infos[2];

u32 app_dequeue(fu_fsm_event_t *) { return FU_ERR_CQ_EMPTY; }
u32 app_demux(fu_fsm_event_t *, fu_fsm_event_pair_t **) { return FU_OK; }
u32 app_free(fu_fsm_event_pair_t *) { return FU_OK; }

// A complete argument: two message-info records, the three callbacks, and
// the uuid and queue that the shared-database set-up needs.
fu_global_init_arg_t full_arg()
{
    fu_global_init_arg_t a;
    EXPECT_EQ(fu_global_initialize_default_arg(&a), FU_OK);
    a.uuid = 77;
    a.pavo_q = 12;
    std::memset(infos, 0, sizeof infos);
    infos[0].opcode = 400;
    infos[0].prof_calls = 5;
    infos[1].opcode = 401;
    a.pavo_msg_info = infos;
    a.pavo_msg_info_count = 2;
    a.dequeue = app_dequeue;
    a.demux = app_demux;
    a.free_demux_list = app_free;
    return a;
}

// Runs the current test again as a child with a system-manager script and a
// case number (read back with child_case()).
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

// 1 when an assertion failed since the last call.
bool asserted()
{
    bool a = __assert_fsm_line != 0;
    __assert_fsm_line = 0;
    return a;
}

// Three state tables with one state: active and standby arrays apart.
struct StateTableHolder {
    kelvo_test::StateTable a{1, 1, "A"}, b{1, 1, "B"}, c{1, 1, "C"};
};

#define EXPECT_IN_ORDER(out, ...)                                                   \
    do {                                                                            \
        std::string missing_;                                                       \
        EXPECT_TRUE(kelvo_test::has_in_order((out), {__VA_ARGS__}, &missing_))      \
            << "missing or out of order: [" << missing_ << "]\n" << (out);          \
    } while (0)

// The texts of a full start, in order.
const std::vector<std::string> kFullStartTexts = {
    "fu_global_initialize: ...start\n",
    "fu_global_base_init\n",
    "fu_global_kesk_initialize \n",
    "fu_global_tilb_initialize init arg[",
    "fu_global_lc_upgrade_init \n",
    "fu_global_sigaction_init: sigaction for setting sigterm_signal_handlerdone \n",
    "fu_global_sigaction_init  \n",
    "fu_global_pavo_init  \n",
    "fu_hadro_initialize  done .. \n",
    "fu_conditional_service_init  \n",
    "fu_is_condnal_poll_start_not_enabled  \n",
    "fsm_state_table\n",
    "fu_global_kesk_restore_n_init \n",
    "fu_restore_kesk_for_non_default_active_tenx \n",
    "fu_global_initialize successful.. \n",
};

TEST(Startup, FullStartInModeZero)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        ASSERT_TRUE(r.passed()) << r.out << r.err;
        std::string missing;
        EXPECT_TRUE(kelvo_test::has_in_order(r.out, kFullStartTexts, &missing)) << missing << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("probe: standby shared databases"));
        return;
    }
    fu_global_init_arg_t arg = full_arg();
    arg.uuid = 77;
    arg.pavo_q = 12;
    arg.app_ctx = 9;
    arg.flags = FU_GLOBAL_FLAG_CLEAR_PROFILING;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_is_lib_init_done(), 1u);
    EXPECT_EQ(fu_global.tenx_id, 1u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_ACTIVE);
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(fu_global.uuid, 77u);
    EXPECT_EQ(fu_global.pavo_q, 12u);
    EXPECT_EQ(fu_global.app_ctx, 9u);
    EXPECT_EQ(fu_global.flags, FU_GLOBAL_FLAG_CLEAR_PROFILING);
    EXPECT_EQ(fu_global.dequeue, app_dequeue);
    EXPECT_STREQ(fu_global.name_prefix, "fu_");
    EXPECT_STREQ(fu_global.kesk_debug.name, "debug");
    EXPECT_EQ(fu_global.kesk_initialized, 1u);
    EXPECT_EQ(fu_global.stdby_ht.size, 127u);
    EXPECT_EQ(fu_global.outstanding_response_ht[0].size, 47u);
    EXPECT_EQ(fu_global.pavo_msg_info_ht.size, 2u);
    EXPECT_EQ(fu_global.pavo_msg_info, infos);
    EXPECT_EQ(fu_global.pavo_msg_info_count, 2u);
    EXPECT_EQ(infos[0].prof_calls, 0u);  // zeroed by the flag
    void *data = nullptr;
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, 401, &data), FU_OK);
    EXPECT_EQ(data, &infos[1]);
    EXPECT_EQ(grid_comp_fn, fu_gresource_id_default_comp);
    EXPECT_EQ(fu_global.fsm_state_tables, nullptr);
    // An active tenx that did not restart stateless: the restart step
    // queues EV_RESTART; no EV_STATELESS_START.
    EXPECT_EQ(fu_global.ha_q.len, 1u);
    EXPECT_EQ(fu_global.ha_q_pending, 1u);
    void *head = nullptr;
    ASSERT_EQ(fu_cq_peek_head_node_data(&fu_global.ha_q, &head), FU_OK);
    EXPECT_EQ(static_cast<const fu_fsm_event_t *>(head)->event_id, EV_RESTART);
    for (u32 w : fu_global.reserved_2)
        EXPECT_EQ(w, 0u);
    for (u32 w : fu_global.reserved_3)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(fu_global.reserved_1, 0u);
    EXPECT_EQ(fu_global.reserved_4, 0u);
    EXPECT_TRUE(mirbo_ctl_inst_exists(FU_UUID, 2, 0));
    EXPECT_EQ(pre_handshake_tenx, 1u);  // the hook ran with the own tenx

    // The SIGTERM handler: no flags (so no SA_RESTART), an empty mask.
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, fu_sigterm_signal_handler);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(sigismember(&sa.sa_mask, SIGINT), 0);
}

// Mode words, flag bits and the own application state; modes without a
// handshake keep the earlier state, and since that is not active-like the
// standby shared-database step runs.
TEST(Startup, ModesSetTheirWordsFlagsAndState)
{
    struct Case {
        u32 mode;
        u32 no_handshake, no_heartbeat, no_kesk_write, flag;
        bool keeps_state;
    } cases[] = {{FU_INIT_MODE_DEFAULT, 0, 0, 0, 0, false},
                 {FU_INIT_MODE_NO_KESK_WRITE, 0, 0, 1, 0, false},
                 {FU_INIT_MODE_NO_HANDSHAKE, 1, 0, 0, 0, true},
                 {FU_INIT_MODE_NO_HANDSHAKE_NO_KESK_WRITE, 1, 0, 1, 0, true},
                 {FU_INIT_MODE_ISSU, 0, 0, 0, FU_GLOBAL_FLAG_ISSU, false},
                 {FU_INIT_MODE_ISSU_RESTART_EV, 0, 0, 0, FU_GLOBAL_FLAG_ISSU_RESTART_EV, false},
                 {FU_INIT_MODE_NO_HANDSHAKE_NO_HEARTBEAT, 1, 1, 0, 0, true},
                 {99, 0, 0, 0, 0, false}};
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            ChildResult r = run_child("", i);
            EXPECT_TRUE(r.passed()) << "mode " << cases[i].mode << "\n" << r.out << r.err;
            bool standby_step = r.out.find("probe: standby shared databases") != std::string::npos;
            EXPECT_EQ(standby_step, cases[i].keeps_state) << "mode " << cases[i].mode;
            if (standby_step)
                EXPECT_IN_ORDER(r.out, "fu_hadro_initialize  done .. \n", "probe: standby shared databases\n",
                                "fu_conditional_service_init  \n");
            EXPECT_EQ(std::string::npos, r.out.find("This is upgrade restart")) << cases[i].mode;
        }
        return;
    }
    const Case &c = cases[child_case()];
    fu_global_init_arg_t arg = full_arg();
    arg.mode = c.mode;
    arg.flags = FU_GLOBAL_FLAG_NO_GSYNC;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_global.no_handshake, c.no_handshake);
    EXPECT_EQ(fu_global.no_heartbeat, c.no_heartbeat);
    EXPECT_EQ(fu_global.no_kesk_write, c.no_kesk_write);
    EXPECT_EQ(fu_global.flags, FU_GLOBAL_FLAG_NO_GSYNC | c.flag);
    EXPECT_EQ(fu_global.app_state[0], c.keeps_state ? 0u : FU_APP_STATE_ACTIVE);
    EXPECT_EQ(standby_tilb_calls, c.keeps_state ? 1u : 0u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_ACTIVE);
}

// On a stateful upgrade restart the ISSU modes make the tenx active at once
// and shake hands only after the store restore; any other start in mode 4 is
// a mode-0 start with the flag bit.
TEST(Startup, IssuModesDeferTheHandshakeOnAStatefulUpgradeRestart)
{
    struct Case {
        u32 mode;
        const char *restart;
        bool deferred;
    } cases[] = {{FU_INIT_MODE_ISSU, "stateful,upgrade", true},
                 {FU_INIT_MODE_ISSU_RESTART_EV, "stateful,upgrade", true},
                 {FU_INIT_MODE_ISSU, "stateful", false},
                 {FU_INIT_MODE_ISSU, "upgrade", false},
                 {FU_INIT_MODE_DEFAULT, "stateful,upgrade", false}};
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            const Case &c = cases[i];
            ChildResult r = run_child(std::string("restart.1=") + c.restart + "\n", i);
            EXPECT_TRUE(r.passed()) << i << "\n" << r.out << r.err;
            if (c.deferred) {
                EXPECT_IN_ORDER(r.out, "fu_global_pavo_init  \n", "This is upgrade restart \n",
                                "fu_global_kesk_restore_n_init \n",
                                "fu_global_initialize: system manager handshake done during ISSU... \n",
                                "fu_restore_kesk_for_non_default_active_tenx \n");
                EXPECT_EQ(std::string::npos, r.out.find("fu_hadro_initialize  done")) << i;
            } else {
                EXPECT_IN_ORDER(r.out, "fu_hadro_initialize  done .. \n", "fu_global_kesk_restore_n_init \n");
                EXPECT_EQ(std::string::npos, r.out.find("This is upgrade restart")) << i;
                EXPECT_EQ(std::string::npos, r.out.find("during ISSU")) << i;
            }
        }
        return;
    }
    const Case &c = cases[child_case()];
    fu_global_init_arg_t arg = full_arg();
    arg.mode = c.mode;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(standby_tilb_calls, 0u);
}

TEST(Startup, MissingRequiredWordStopsAfterTheHistoryInstance)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        ASSERT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("fu_global_initialize: ...start\n"));
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_base_init"));
        return;
    }
    debug_global[2] = 7;
    fu_global_init_arg_t arg = full_arg();
    arg.pavo_msg_info = nullptr;
    EXPECT_EQ(fu_global_initialize(&arg), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(debug_global[2], 0u);  // step 1 ran
    EXPECT_TRUE(mirbo_ctl_inst_exists(FU_UUID, 2, 0));  // step 3 ran
    EXPECT_EQ(fu_is_lib_init_done(), 0u);
    EXPECT_EQ(fu_global.uuid, 0u);
    EXPECT_EQ(fu_global.stdby_ht.size, 0u);
}

// What the failure table says of the steps that do not only stop: the
// history instance only logs, a failed standby step stops with the error
// block, a poll start stops without one.
TEST(Startup, StepsThatLogStopOrReturnThePollStart)
{
    enum { kHistory, kStandby, kPoll };
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child("", kHistory);
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "fu_global_initialize: ...start\n", "fu_global_initialize mirbo buffer init failed\n",
                        "fu_global_base_init\n", "fu_global_initialize successful.. \n");

        r = run_child("", kStandby);
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "probe: standby shared databases\n",
                        "error[10] [SYSERR_FU_xx: 0x10, err_num (16)] at line[");
        EXPECT_EQ(std::string::npos, r.out.find("fu_conditional_service_init"));

        r = run_child("", kPoll);
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "fu_conditional_service_init  \n");
        EXPECT_EQ(std::string::npos, r.out.find("fu_is_condnal_poll_start_not_enabled  \n"));
        EXPECT_EQ(std::string::npos, r.out.find("error["));
        EXPECT_EQ(std::string::npos, r.out.find("fsm_state_table"));
        return;
    }
    fu_global_init_arg_t arg = full_arg();
    switch (child_case()) {
    case kHistory:
        mirbo_ctl_fail_next("mirbo_hist_init_for_uuid_inst", -1, 1);
        EXPECT_EQ(fu_global_initialize(&arg), FU_OK);
        EXPECT_FALSE(asserted());
        EXPECT_EQ(fu_is_lib_init_done(), 1u);
        break;
    case kStandby:
        arg.mode = FU_INIT_MODE_NO_HANDSHAKE;
        standby_tilb_result = FU_ERR_FAILURE;
        EXPECT_EQ(fu_global_initialize(&arg), FU_ERR_FAILURE);
        EXPECT_TRUE(asserted());
        EXPECT_EQ(fu_is_lib_init_done(), 0u);
        EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_NO_INFO);
        break;
    case kPoll:
        poll_start = 1;
        EXPECT_EQ(fu_global_initialize(&arg), FU_CONDNAL_POLL_START);
        EXPECT_FALSE(asserted());
        EXPECT_EQ(fu_is_lib_init_done(), 0u);
        EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_NO_INFO);
        EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);  // set up to that step
        break;
    }
}

// The reduced start sets the identity only, installs the shared databases and
// counts as initialised: a later full call is a repeated call.
TEST(Startup, ReducedStartThenARepeatedCall)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        ASSERT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "fu_global_initialize: ...start\n", "fu_global_base_init\n",
                        "fu_global_tilb_initialize init arg[", "fu_global_initialize successful.. \n",
                        "fu_global_initialize: ...start\n", "fu_global_initialize: library already initialized\n",
                        "fu_global_initialize: ...start\n", "fu_global_initialize: library already initialized\n");
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_kesk_initialize"));
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_pavo_init"));
        return;
    }
    fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC;
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    arg.flags = FU_GLOBAL_FLAG_REDUCED_INIT;
    arg.uuid = 31;
    arg.pavo_q = 6;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_is_lib_init_done(), 1u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_ACTIVE);
    EXPECT_EQ(fu_global.tenx_id, 1u);
    EXPECT_EQ(fu_global.uuid, 31u);
    EXPECT_EQ(fu_global.pavo_q, 6u);
    EXPECT_EQ(fu_global.dequeue, nullptr);
    EXPECT_EQ(fu_global.stdby_ht.size, 0u);
    EXPECT_EQ(fu_global.pavo_msg_info_ht.size, 0u);
    EXPECT_EQ(fu_global.name_prefix, nullptr);
    EXPECT_EQ(fu_global.kesk_initialized, 0u);
    EXPECT_EQ(fu_global.flags, FU_GLOBAL_FLAG_NO_GSYNC);  // untouched
    EXPECT_EQ(fu_global.app_state[0], 0u);

    // A full argument now only repeats steps 1 and 2, with an assertion.
    fu_global_init_arg_t full = full_arg();
    full.uuid = 99;
    is_tenx_stateless_restart[3].stateless = 0;
    EXPECT_EQ(fu_global_initialize(&full), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_global.uuid, 31u);
    EXPECT_EQ(fu_global.dequeue, nullptr);
    EXPECT_EQ(is_tenx_stateless_restart[3].stateless, 1u);
    // Again with the reduced-start bit: no assertion.
    EXPECT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_FALSE(asserted());
}

// A failed base step leaves the library uninitialised and the own tenx's
// record unchanged; the same process then starts cleanly (nothing of the
// first attempt is lost or walked again: run under ASan, leaks fail the
// child).
TEST(Startup, FailedStandbyTableThenACleanRetry)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        ASSERT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "(Error) fu_hashtable_init failure for stdby_ht                \n",
                        "error[10] [SYSERR_FU_xx: 0x10, err_num (16)] at line[",
                        "fu_global_initialize: ...start\n", "fu_global_initialize successful.. \n");
        return;
    }
    fu_global_init_arg_t arg = full_arg();
    StateTableHolder tables;
    ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, tables.a.get()), FU_OK);
    ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, tables.b.get()), FU_OK);
    fu_global_nelt_init_info_t gen{nullptr};
    ASSERT_EQ(fu_init_arg_ascii_gen_info(&arg, &gen), FU_OK);
    kolt_ctl_fail_alloc(0, 1);  // the first allocation: the buckets of stdby_ht
    EXPECT_EQ(fu_global_initialize(&arg), FU_ERR_FAILURE);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_is_lib_init_done(), 0u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_NO_INFO);
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);  // set before the table
    EXPECT_NE(arg.fsm_state_tables, nullptr);                // not consumed yet

    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_is_lib_init_done(), 1u);
    EXPECT_EQ(fu_tenx_global[0].state, FU_TENX_ACTIVE);
    EXPECT_EQ(fu_global.stdby_ht.size, 127u);
    EXPECT_STREQ(fu_global.name_prefix, "fu_");
    // Both lists of the argument are consumed and say so.
    EXPECT_EQ(arg.fsm_state_tables, nullptr);
    EXPECT_EQ(arg.ascii_gen_info, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_state_table_list_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_nelt_init_info_t), 0u);
    ASSERT_NE(fu_global.fsm_state_tables, nullptr);
    EXPECT_EQ(fu_global.fsm_state_tables->table, tables.a.get());  // the order of adding
}

// The registration of the start-up's state tables fails at the second node:
// the first table is registered, the start-up goes on (its status is not
// used) and the argument's list starts at the failing node.
TEST(Startup, FailedTableRegistrationLeavesTheRestInTheArgument)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "(Error) malloc failure - size(8)\n", "fsm_state_table\n",
                        "fu_global_initialize successful.. \n");
        return;
    }
    fu_global_init_arg_t arg = full_arg();
    StateTableHolder t;
    for (kelvo_test::StateTable *x : {&t.a, &t.b, &t.c})
        ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, x->get()), FU_OK);
    fu_fsm_state_table_list_t *b_node = arg.fsm_state_tables->next;
    pre_handshake_fails_second_table = true;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    ASSERT_NE(fu_global.fsm_state_tables, nullptr);
    EXPECT_EQ(fu_global.fsm_state_tables->table, t.c.get());
    EXPECT_EQ(fu_global.fsm_state_tables->next, nullptr);
    ASSERT_EQ(arg.fsm_state_tables, b_node);
    EXPECT_EQ(b_node->table, t.b.get());
    ASSERT_NE(b_node->next, nullptr);
    EXPECT_EQ(b_node->next->table, t.a.get());
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_state_table_list_t), 2u);
    FU_FREE(b_node->next);  // the application's now
    FU_FREE(b_node);
}

// Hooks of the hosting program: the resource-id comparator (built from the
// prefix, looked up only with a resource-id size) and the pre-handshake hook.
TEST(Startup, HooksOfTheHostingProgram)
{
    struct Case {
        u32 grid_size;
        const char *prefix;
        int (*want)(const void *, const void *);
        int hook_result;
    } cases[] = {{0, nullptr, fu_gresource_id_default_comp, 0},
                 {8, nullptr, fu_fu_cb_grid_comp, 0},
                 {8, "svc_", svc_fu_cb_grid_comp, 0},
                 {8, "none_", fu_gresource_id_default_comp, 0},
                 {0, nullptr, fu_gresource_id_default_comp, 1}};
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            ChildResult r = run_child("", i);
            EXPECT_TRUE(r.passed()) << i << "\n" << r.out << r.err;
            if (cases[i].hook_result)
                EXPECT_IN_ORDER(r.out, "fu_global_pavo_init  \n", "fu_cb_pre_hadro_handshake_init failed\n",
                                "fu_hadro_initialize  done .. \n", "fu_global_initialize successful.. \n");
            else
                EXPECT_EQ(std::string::npos, r.out.find("fu_cb_pre_hadro_handshake_init failed")) << i;
        }
        return;
    }
    const Case &c = cases[child_case()];
    fu_global_init_arg_t arg = full_arg();
    arg.gresource_id_size = c.grid_size;
    arg.name_prefix = const_cast<char *>(c.prefix);
    pre_handshake_result = c.hook_result;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(grid_comp_fn, c.want);
    EXPECT_EQ(fu_global.gresource_id_size, c.grid_size);
    EXPECT_STREQ(fu_global.name_prefix, c.prefix ? c.prefix : "fu_");
    EXPECT_EQ(reinterpret_cast<void *>(pre_hadro_handshake_init_fn),
              reinterpret_cast<void *>(fu_cb_pre_hadro_handshake_init));
}

// What the system manager's script says at load reaches the start-up.
TEST(Startup, StatelessRestartOfAnActiveTenxQueuesOneEvent)
{
    // Only a stateless restart of an active tenx queues EV_STATELESS_START;
    // an active tenx that did not restart stateless gets the restart
    // step's EV_RESTART instead.
    struct Case {
        const char *script;
        u32 mode;
        u32 stateless, events;
        u16 event_id;
    } cases[] = {{"restart.1=stateless\n", FU_INIT_MODE_DEFAULT, 1, 1, EV_STATELESS_START},
                 {"restart.1=stateful\n", FU_INIT_MODE_DEFAULT, 0, 1, EV_RESTART},
                 {"restart.1=stateless\n", FU_INIT_MODE_NO_HANDSHAKE, 1, 0, 0},  // not active
                 {"restart.2=stateless\n", FU_INIT_MODE_DEFAULT, 0, 1, EV_RESTART}};  // another tenx's
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            ChildResult r = run_child(cases[i].script, i);
            EXPECT_TRUE(r.passed()) << cases[i].script << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[child_case()];
    fu_global_init_arg_t arg = full_arg();
    arg.mode = c.mode;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_is_stateless_restart(), c.stateless);
    ASSERT_EQ(fu_global.ha_q.len, c.events);
    EXPECT_EQ(fu_global.ha_q_pending, c.events);
    if (c.events) {
        void *data = nullptr;
        ASSERT_EQ(fu_cq_peek_head_node_data(&fu_global.ha_q, &data), FU_OK);
        const fu_fsm_event_t *ev = static_cast<const fu_fsm_event_t *>(data);
        EXPECT_EQ(ev->category, FU_EVENT_CAT_OTHER);
        EXPECT_EQ(ev->event_id, c.event_id);
        EXPECT_EQ(ev->arg, 0u);
    }
}

TEST(Startup, StartupConfigIsClearedOnlyWithoutItsUri)
{
    const char *scripts[] = {"tenx=1\n", "startup_cfg_uri=flash:/startup/\n"};
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < 2; ++i) {
            ChildResult r = run_child(scripts[i], i);
            EXPECT_TRUE(r.passed()) << scripts[i] << r.out << r.err;
        }
        return;
    }
    is_startup_config_present = 1;
    fu_global_init_arg_t arg = full_arg();
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_is_startup_config_present(), child_case() == 0 ? 0u : 1u);
}

// At load the own tenx's record comes from the system manager; every start-up
// call sets every stateless word back to 1.
TEST(Startup, RestartRecordsAtLoadAndAtEveryCall)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child("tenx=3\nrestart.3=stateful\n");
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        return;
    }
    for (u32 t = 0; t < 5; ++t) {
        EXPECT_EQ(is_tenx_stateless_restart[t].tenx_id, t == 2 ? 3u : 0u) << t;
        EXPECT_EQ(is_tenx_stateless_restart[t].stateless, t == 2 ? 0u : 1u) << t;
    }
    fu_global_init_arg_t arg = full_arg();
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_global.tenx_id, 3u);
    EXPECT_EQ(fu_tenx_global[2].state, FU_TENX_ACTIVE);
    EXPECT_EQ(fu_global.app_state[2], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(fu_global.outstanding_response_ht[2].size, 47u);
    EXPECT_EQ(fu_global.outstanding_response_ht[0].size, 0u);
    is_tenx_stateless_restart[2].stateless = 0;
    EXPECT_EQ(fu_global_initialize(&arg), FU_OK);  // repeated
    for (u32 t = 0; t < 5; ++t)
        EXPECT_EQ(is_tenx_stateless_restart[t].stateless, 1u) << t;
}

// An own tenx outside 1 to 5 has no entry in the per-tenx arrays: the load
// leaves the records alone and the start-up fails.
TEST(Startup, OwnTenxOutsideOneToFiveFails)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child("tenx=7\n");
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "(Error) own tenx 7 from the system manager is outside 1 to 5\n",
                        "error[10] [SYSERR_FU_xx: 0x10, err_num (16)] at line[");
        EXPECT_EQ(std::string::npos, r.out.find("fu_global_base_init\n"));
        return;
    }
    for (u32 t = 0; t < 5; ++t) {
        EXPECT_EQ(is_tenx_stateless_restart[t].tenx_id, 0u) << t;
        EXPECT_EQ(is_tenx_stateless_restart[t].stateless, 1u) << t;
    }
    for (u32 flags : {0u, FU_GLOBAL_FLAG_REDUCED_INIT}) {
        fu_global_init_arg_t arg = full_arg();
        arg.flags = flags;
        EXPECT_EQ(fu_global_initialize(&arg), FU_ERR_FAILURE) << flags;
        EXPECT_TRUE(asserted());
        EXPECT_EQ(fu_is_lib_init_done(), 0u);
        EXPECT_EQ(fu_global.tenx_id, 0u);
        for (const fu_tenx_global_t &t : fu_tenx_global)
            EXPECT_EQ(t.state, FU_TENX_NO_INFO);
    }
}

// Word 34 is taken only with the feature bit in word 33; word 21's bit 0
// without a lock-type count asserts and still stores both words.
TEST(Startup, ConditionalAndLockWords)
{
    struct Case {
        u32 cond_flags, feature, want_feature;
        u32 lock_types, lock_flags, want_types, want_flags;
        bool asserts;
    } cases[] = {{0x10, 44, 44, 0, 0, 0, 0, false},
                 {0x01, 44, 0, 0, 0, 0, 0, false},
                 {0, 0, 0, 3, 1, 3, 1, false},
                 {0, 0, 0, 3, 0, 0, 0, false},  // types without bit 0: not stored
                 {0, 0, 0, 0, 1, 0, 1, true}};
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); ++i) {
            ChildResult r = run_child("", i);
            EXPECT_TRUE(r.passed()) << i << "\n" << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[child_case()];
    fu_global_init_arg_t arg = full_arg();
    arg.conditional_flags = c.cond_flags;
    arg.conditional_feature = c.feature;
    arg.lock_types = c.lock_types;
    arg.lock_flags = c.lock_flags;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(asserted(), c.asserts);
    EXPECT_EQ(fu_global.conditional_data.flags, c.cond_flags);
    EXPECT_EQ(fu_global.conditional_data.feature, c.want_feature);
    EXPECT_EQ(fu_global.lock_types, c.want_types);
    EXPECT_EQ(fu_global.lock_flags, c.want_flags);
}

// ---- the argument's adders (no start-up involved) ----

class Adders : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        while (arg_.fsm_state_tables) {
            fu_fsm_state_table_list_t *n = arg_.fsm_state_tables;
            arg_.fsm_state_tables = n->next;
            FU_FREE(n);
        }
        if (arg_.ascii_gen_info)
            FU_FREE(arg_.ascii_gen_info);
    }
    fu_global_init_arg_t arg_{};
    StateTableHolder t_;
};

TEST_F(Adders, DefaultZeroesEveryWord)
{
    std::memset(&arg_, 0xa5, sizeof arg_);
    EXPECT_EQ(fu_global_initialize_default_arg(&arg_), FU_OK);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&arg_);
    for (size_t i = 0; i < sizeof arg_; ++i)
        ASSERT_EQ(p[i], 0u) << i;
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_global_initialize_default_arg(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

TEST_F(Adders, StateTablesStandInReverseOrderOfAdding)
{
    for (kelvo_test::StateTable *x : {&t_.a, &t_.b, &t_.c})
        ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg_, x->get()), FU_OK);
    const fu_fsm_state_table_list_t *n = arg_.fsm_state_tables;
    for (kelvo_test::StateTable *x : {&t_.c, &t_.b, &t_.a}) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->table, x->get());
        n = n->next;
    }
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_state_table_list_t), 3u);
}

TEST_F(Adders, BadArgumentsAndNoMemoryChangeNothing)
{
    fu_global_nelt_init_info_t gen{nullptr};
    EXPECT_EQ(fu_init_arg_add_fsm_state_table(&arg_, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_init_arg_add_fsm_state_table(nullptr, t_.a.get()), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_init_arg_ascii_gen_info(nullptr, &gen), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_init_arg_ascii_gen_info(&arg_, nullptr), FU_ERR_BAD_ARG);
    EXPECT_FALSE(asserted());  // no assertion for these
    kolt_ctl_fail_alloc(0, 2);
    EXPECT_EQ(fu_init_arg_add_fsm_state_table(&arg_, t_.a.get()), FU_ERR_NO_MEMORY);
    EXPECT_EQ(fu_init_arg_ascii_gen_info(&arg_, &gen), FU_ERR_NO_MEMORY);
    EXPECT_EQ(arg_.fsm_state_tables, nullptr);
    EXPECT_EQ(arg_.ascii_gen_info, nullptr);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), 0u);
}

int gen_one(fu_ascii_gen_info_t *) { return 1; }
int gen_two(fu_ascii_gen_info_t *) { return 2; }

TEST_F(Adders, SecondGeneratorReplacesAndFreesTheFirst)
{
    fu_global_nelt_init_info_t one{gen_one}, two{gen_two};
    ASSERT_EQ(fu_init_arg_ascii_gen_info(&arg_, &one), FU_OK);
    ASSERT_NE(arg_.ascii_gen_info, &one);  // a copy
    EXPECT_EQ(arg_.ascii_gen_info->gen_fn, gen_one);
    ASSERT_EQ(fu_init_arg_ascii_gen_info(&arg_, &two), FU_OK);
    EXPECT_EQ(arg_.ascii_gen_info->gen_fn, gen_two);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_nelt_init_info_t), 1u);
    // A failed replacement keeps the block there is.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_init_arg_ascii_gen_info(&arg_, &one), FU_ERR_NO_MEMORY);
    EXPECT_EQ(arg_.ascii_gen_info->gen_fn, gen_two);
}

// ---- state-table registration (no start-up involved) ----

class StateTables : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        __assert_fsm_line = 0;
        saved_tenx_ = fu_global.tenx_id;
        fu_global.tenx_id = 1;
        fu_global.app_state[0] = 0;
        fu_global.fsm_state_tables = nullptr;
    }
    void TearDown() override
    {
        forget_registered();
        fu_global.app_state[0] = 0;
        fu_global.tenx_id = saved_tenx_;
    }
    // Registered nodes are never freed by the library.
    static void forget_registered()
    {
        while (fu_global.fsm_state_tables) {
            fu_fsm_state_table_wrap_t *n = fu_global.fsm_state_tables;
            fu_global.fsm_state_tables = n->next;
            FU_FREE(n);
        }
    }
    std::vector<const fu_fsm_state_table_t *> registered() const
    {
        std::vector<const fu_fsm_state_table_t *> v;
        for (const fu_fsm_state_table_wrap_t *n = fu_global.fsm_state_tables; n; n = n->next)
            v.push_back(n->table);
        return v;
    }
    u16 saved_tenx_ = 0;
    StateTableHolder t_;
};

TEST_F(StateTables, TheOwnRoleChoosesTheTransitions)
{
    struct Case {
        u32 state;
        bool active;
    } cases[] = {{0, false},
                 {FU_APP_STATE_ACTIVE, true},
                 {FU_APP_STATE_STANDBY, false},
                 {FU_APP_STATE_COLD_STANDBY, false},
                 {FU_APP_STATE_LC_NORMAL, true},
                 {FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, true}};
    for (const Case &c : cases) {
        kelvo_test::StateTable table(1, 1);
        fu_fsm_state_table_t *raw = table.get();
        raw->curr_trans = nullptr;
        fu_global.app_state[0] = c.state;
        ASSERT_EQ(fu_global_add_fsm_state_table(&fu_global, raw), FU_OK) << c.state;
        EXPECT_EQ(raw->curr_trans, c.active ? raw->active_trans : raw->standby_trans) << c.state;
        forget_registered();
    }
}

TEST_F(StateTables, NullTableAssertsOnceAndChangesNothing)
{
    EXPECT_EQ(fu_global_add_fsm_state_table(&fu_global, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_global.fsm_state_tables, nullptr);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), 0u);
    EXPECT_EQ(fu_global_add_fsm_state_table(nullptr, t_.a.get()), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_global.fsm_state_tables, nullptr);
}

TEST_F(StateTables, OneTableTwiceIsListedTwiceAndLinkedOnce)
{
    fu_fsm_state_table_t *raw = t_.a.get();
    ASSERT_EQ(fu_global_add_fsm_state_table(&fu_global, raw), FU_OK);
    fu_fsm_state_table_t *link = raw->tca_next;
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(fu_global_add_fsm_state_table(&fu_global, raw), FU_OK);
    EXPECT_EQ((std::vector<const fu_fsm_state_table_t *>{raw, raw}), registered());
    EXPECT_EQ(raw->tca_next, link);  // not linked again
}

// The registry is a circle through its sentinel (tables that live as long as
// the process, since the registry keeps them).
TEST(TransitionCounterRegistry, TablesAreLinkedOnceIntoOneCircle)
{
    static kelvo_test::StateTable *one = new kelvo_test::StateTable(1, 1, "one");
    static kelvo_test::StateTable *two = new kelvo_test::StateTable(1, 1, "two");
    fu_fsm_tca_init(one->get());
    fu_fsm_tca_init(two->get());
    fu_fsm_tca_init(one->get());
    fu_fsm_tca_init(nullptr);
    EXPECT_EQ(two->get()->tca_next, one->get());
    // From "one": the sentinel (or earlier tables), then round to "two" and back.
    size_t n = 1;
    bool met_two = false;
    for (const fu_fsm_state_table_t *t = one->get()->tca_next; t != one->get() && n < 100; t = t->tca_next, ++n)
        met_two = met_two || t == two->get();
    EXPECT_TRUE(met_two);
    EXPECT_LT(n, 100u);
}

TEST_F(StateTables, StartupListRegistersInTheOrderOfAddingAndFreesItsNodes)
{
    fu_global_init_arg_t arg{};
    for (kelvo_test::StateTable *x : {&t_.a, &t_.b, &t_.c})
        ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, x->get()), FU_OK);
    EXPECT_EQ(fu_global_fsm_state_tables_init(&fu_global, arg.fsm_state_tables), FU_OK);
    EXPECT_EQ((std::vector<const fu_fsm_state_table_t *>{t_.a.get(), t_.b.get(), t_.c.get()}), registered());
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_state_table_list_t), 0u);
    EXPECT_EQ(fu_global_fsm_state_tables_init(&fu_global, nullptr), FU_OK);
    EXPECT_EQ(registered().size(), 3u);
}

TEST_F(StateTables, FailureAtTheSecondNodeKeepsTheFirstRegistered)
{
    fu_global_init_arg_t arg{};
    for (kelvo_test::StateTable *x : {&t_.a, &t_.b, &t_.c})
        ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, x->get()), FU_OK);
    fu_fsm_state_table_list_t *rest = arg.fsm_state_tables->next;  // B, then A
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_global_fsm_state_tables_init(&fu_global, arg.fsm_state_tables), FU_ERR_NO_MEMORY);
    EXPECT_EQ((std::vector<const fu_fsm_state_table_t *>{t_.c.get()}), registered());
    // The failing node and the one after it are left; the first is freed.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_state_table_list_t), 2u);
    EXPECT_EQ(rest->table, t_.b.get());
    EXPECT_EQ(rest->next->table, t_.a.get());
    FU_FREE(rest->next);
    FU_FREE(rest);
}

// ---- single start-up steps (no start-up involved) ----

class StartupSteps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        __assert_fsm_line = 0;
        std::memset(&fu_global, 0, sizeof fu_global);
        fu_global.tenx_id = 1;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        fu_cq_init(&fu_global.ha_q, 0);
        is_stateless_restart = 1;
    }
    void TearDown() override
    {
        void *ev = nullptr;
        u32 cookie = 0;
        while (fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie) == FU_OK)
            FU_FREE(ev);
        fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
        std::memset(&fu_global, 0, sizeof fu_global);
        is_stateless_restart = 1;
    }
};

TEST_F(StartupSteps, StatelessEventThatCannotBeQueuedIsNotKept)
{
    struct Case {
        u32 skip;  // allocations that succeed first: the event, then its queue node
        u32 rc;
        const char *text;
    } cases[] = {{0, FU_ERR_NO_MEMORY, "(Error) Malloc failure, size(104)\n"},
                 {1, FU_ERR_FAILURE, "enqueue of EV_STATELESS_START in ha_q failed\n"}};
    for (const Case &c : cases) {
        kolt_ctl_fail_alloc(c.skip, 1);
        EXPECT_EQ(fu_global_gen_stateless_ev(&fu_global), c.rc) << c.skip;
        EXPECT_TRUE(kelvo_test::error_logged(c.text)) << c.skip;
        EXPECT_EQ(fu_global.ha_q.len, 0u);
        EXPECT_EQ(fu_global.ha_q_pending, 0u);
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_event_t), 0u) << c.skip;
        asserted();
    }
    // Not stateless, or not active-like: nothing to do.
    is_stateless_restart = 0;
    EXPECT_EQ(fu_global_gen_stateless_ev(&fu_global), FU_OK);
    is_stateless_restart = 1;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(fu_global_gen_stateless_ev(&fu_global), FU_OK);
    EXPECT_EQ(fu_global.ha_q.len, 0u);
}

TEST_F(StartupSteps, MessageInfoRecords)
{
    fu_pavo_msg_info_t recs[3]{};
    recs[0].opcode = 10;
    recs[1].opcode = 11;
    recs[2].opcode = 10;  // the same opcode again: found instead of the first
    recs[1].prof_calls = 4;
    fu_global_init_arg_t arg{};
    arg.pavo_msg_info = recs;
    arg.pavo_msg_info_count = 3;
    ASSERT_EQ(fu_hashtable_init(&fu_global.pavo_msg_info_ht, 3, nullptr), FU_OK);
    ASSERT_EQ(fu_global_pavo_init(&fu_global, &arg), FU_OK);
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, 10, &data), FU_OK);
    EXPECT_EQ(data, &recs[2]);
    EXPECT_EQ(recs[1].prof_calls, 4u);  // profiling kept without the flag
    EXPECT_EQ(fu_global.pavo_msg_info, recs);
    EXPECT_EQ(fu_global.pavo_msg_info_count, 3u);

    // An insert that fails ends the loop; the array is not taken.
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
    ASSERT_EQ(fu_hashtable_init(&fu_global.pavo_msg_info_ht, 3, nullptr), FU_OK);
    fu_global.pavo_msg_info = nullptr;
    fu_global.pavo_msg_info_count = 0;
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_NE(fu_global_pavo_init(&fu_global, &arg), FU_OK);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) SYSERR_FU_xx: 0x1, err_num (1) in fu_hashtable_insert for "
                                         "pavo_msg_info_ht\n"));
    EXPECT_EQ(fu_global.pavo_msg_info, nullptr);
    EXPECT_EQ(fu_global.pavo_msg_info_count, 0u);
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, 10, &data), FU_OK);  // the first stays
    EXPECT_EQ(data, &recs[0]);
}

// ---- SIGTERM once the start-up installed its handler ----

fu_fsm_t sig_fsm;

fu_fsm_event_t *act_raise(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    raise(SIGTERM);
    std::printf("action: done after SIGTERM\n");
    return nullptr;
}

u32 raising_dequeue(fu_fsm_event_t *)
{
    raise(SIGTERM);
    std::printf("dequeue: not reached\n");
    return FU_ERR_CQ_EMPTY;
}

u32 unexpected_dequeue(fu_fsm_event_t *)
{
    std::printf("dequeue: reached again\n");
    _exit(9);
}

u32 one_pair_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    fu_fsm_event_pair_t *block = fu_fsm_event_pair_new(1);
    fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(block, 0);
    fu_fsm_event_init(&p->event);
    fu_fsm_copy_event(&p->event, ev);
    p->event.event_id = 1;
    p->fsm = &sig_fsm;
    p->next = nullptr;
    *pairs = block;
    return FU_OK;
}

u32 free_pairs(fu_fsm_event_pair_t *pairs)
{
    if (pairs)
        FU_FREE(pairs);
    return FU_OK;
}

TEST(StartupSigterm, InDequeueEndsTheProcessAtOnce)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        EXPECT_EQ(r.exit_code, HADRO_EXITCODE_SIGTERM) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "fu_global_initialize successful.. \n",
                        "fu_sigterm_signal_handler: SIGTERM received \nDoing graceful shutdown\n");
        EXPECT_EQ(std::string::npos, r.out.find("not reached"));
        return;
    }
    fu_global_init_arg_t arg = full_arg();
    arg.dequeue = raising_dequeue;
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    is_parent_hadro = 0;
    fu_fsm_engine();
}

TEST(StartupSigterm, DuringAnActionEndsTheProcessAfterThatMessage)
{
    if (!kelvo_test::in_child()) {
        ChildResult r = run_child();
        EXPECT_EQ(r.exit_code, HADRO_EXITCODE_SIGTERM) << r.out << r.err;
        EXPECT_IN_ORDER(r.out, "fu_sigterm_signal_handler: SIGTERM received \n", "action: done after SIGTERM\n",
                        "fu_fsm_engine: Doing graceful shutdown\n");
        EXPECT_EQ(std::string::npos, r.out.find("SIGTERM received \nDoing graceful shutdown"));
        EXPECT_EQ(std::string::npos, r.out.find("reached again"));
        return;
    }
    kelvo_test::StateTable table(1, 1);
    table.set(0, {kelvo_test::trans(1, FU_FSM_STATE_SAME, act_raise)});
    fu_global_init_arg_t arg = full_arg();
    arg.dequeue = unexpected_dequeue;
    arg.demux = one_pair_demux;
    arg.free_demux_list = free_pairs;
    ASSERT_EQ(fu_init_arg_add_fsm_state_table(&arg, table.get()), FU_OK);
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    is_parent_hadro = 0;
    ASSERT_EQ(fu_fsm_init(&sig_fsm, 0, table.get(), 1, 0, nullptr, "sig"), FU_OK);
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->category = FU_EVENT_CAT_OTHER;
    ev->event_id = EV_RESTART;
    ASSERT_EQ(fu_add_event_to_ha_q(ev), FU_OK);
    fu_fsm_engine();
}


}  // namespace
