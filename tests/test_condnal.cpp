// The conditional service: the start-up decision (each row in a process of its
// own, with its own store folder), the usage counter, the cleanup request and
// the system manager's cleanup start through the dispatch, the end of the
// application's cleanup, the final stop in a child, and the feature
// registration with the heartbeats around each call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "fsm_test_app.h"
#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "journal_file.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "snmpapi_ctl.h"
#include "standin_journal.h"
#include "standin_journal_ctl.h"
#include "ulf_ctl.h"
#include "snmpapi.h"
#include "ulf.h"
#include "yoth.h"
#include "yoth_ctl.h"

namespace {

// Carries the row or case number from the parent test to its child process, where child_case reads
// it back.
constexpr char kCaseEnv[] = "KELVO_CONDNAL_CASE";
constexpr u32 kQueue = 12;

// What the hooks of the test program do.
u32 get_enable_writes = 0;
u32 get_enable_result = 0;
u32 set_enable_calls = 0;
// Starts at 99, a value no test expects, so an argument stored by the hook cannot be confused with
// the initial one.
u32 set_enable_arg = 99;
u32 init_status = 0;
u32 cleanup_status = 0;
// While this is false fu_condnal_cleanup answers 0 whatever cleanup_status holds; the tests of the
// final stop set both.
bool have_cleanup_hook = false;

// Gives 0 when the variable is absent or holds no number. As 0 is also the first row, a test has
// to check in_child before it relies on the result.
int child_case()
{
    const char *c = std::getenv(kCaseEnv);
    return c ? std::atoi(c) : 0;
}

// Reading also clears the line, so each call reports only the failures since the previous one.
// Calling it twice for the same failure gives true and then false.
bool asserted()
{
    bool a = __assert_fsm_line != 0;
    __assert_fsm_line = 0;
    return a;
}

// The code goes into the journal as its argument text, so tests compare strings: code 63 is found
// as "63".
void app_syslog(u32 code)
{
    standin_journal_record("app", "syslog", std::to_string(code).c_str(), 0);
}

u32 app_dequeue(fu_fsm_event_t *) { return FU_ERR_CQ_EMPTY; }
u32 app_demux(fu_fsm_event_t *, fu_fsm_event_pair_t **) { return FU_OK; }
u32 app_free(fu_fsm_event_pair_t *) { return FU_OK; }

// This array and the next have static storage because condnal_arg returns a structure that points
// to them; local arrays would be gone by the time it is used.
u32 own_saps[2] = {12, 13};
fu_pavo_msg_info_t infos[1];

fu_global_init_arg_t condnal_arg(u32 flags)
{
    fu_global_init_arg_t a;
    // The defaults are filled in first and the fields of this test written over them; the other
    // order would lose the settings below.
    EXPECT_EQ(fu_global_initialize_default_arg(&a), FU_OK);
    std::memset(infos, 0, sizeof infos);
    infos[0].opcode = 400;
    a.pavo_msg_info = infos;
    a.pavo_msg_info_count = 1;
    a.dequeue = app_dequeue;
    a.demux = app_demux;
    a.free_demux_list = app_free;
    a.pavo_q = kQueue;
    a.uuid = 77;
    a.own_saps = own_saps;
    a.own_sap_count = 2;
    a.app_syslog_fn = app_syslog;
    a.conditional_flags = flags;
    a.conditional_feature = 44;
    // The configuration store that keeps the enabled mark.
    fu_global_kesk_service_t cfg = kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, "cfg", 0, 8, 8);
    EXPECT_EQ(fu_init_arg_add_kesk_service(&a, &cfg), FU_OK);
    return a;
}

// Number of journal entries of lib/fn in this process.
int journal_count(const char *lib, const char *fn)
{
    // The search returns the first matching index at or after its start and a negative value when
    // there is none. Going on from i + 1 counts each entry once.
    int n = 0;
    for (int32_t i = standin_journal_ctl_find(lib, fn, 0); i >= 0; i = standin_journal_ctl_find(lib, fn, i + 1))
        ++n;
    return n;
}

// The enabled mark's record in the configuration store file.
std::string mark_on_disk()
{
    u32 key = FU_CONDNAL_ENABLE_KEY;
    return kelvo_test::kesk_value(fu_global.kesk_config.uri, std::string(reinterpret_cast<char *>(&key), 4));
}

std::string mark_bytes()
{
    u32 v = FU_CONDNAL_ENABLE_VALUE;
    return std::string(reinterpret_cast<char *>(&v), 4);
}

// Regular files under a folder (recursively).
int files_under(const std::string &dir)
{
    // A folder that cannot be opened sets the error code and counts as 0 files. A caller that
    // wants to know whether the folder was there must check that separately, as ExitsWithZero
    // does.
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            ++n;
    return n;
}

// The helper writes an empty file to obtain a path; that file is removed so that a folder can take
// its name.
std::string fresh_folder(const std::string &name)
{
    std::string p = kelvo_test::write_temp_file(name, "");
    std::filesystem::remove(p);
    std::filesystem::create_directories(p);
    return p;
}

}  // namespace

extern "C" {

void fu_cb_poll_start_not_enabled(void)
{
    // Printed as well as journalled: the parent finds the line in the child's output and takes the
    // order against the store closing from the journal.
    std::printf("probe: not enabled hook\n");
    standin_journal_record("app", "fu_cb_poll_start_not_enabled", "", 0);
}

u32 fu_condnal_kesk_get_enable(u32 *enabled)
{
    *enabled = get_enable_writes;
    return get_enable_result;
}

u32 fu_condnal_kesk_set_enable(u32 enabled)
{
    ++set_enable_calls;
    set_enable_arg = enabled;
    return 0;
}

u32 fu_condnal_init(void)
{
    return init_status;
}

u32 fu_condnal_cleanup(void)
{
    // Looked up at each use: only the tests that want it let it answer.
    standin_journal_record("app", "fu_condnal_cleanup", "", cleanup_status);
    // The journal entry above is made in either case, so the call itself can be checked even when
    // the answer is forced to 0.
    return have_cleanup_hook ? cleanup_status : 0;
}

}  // extern "C"

// ---- the start-up decision ----

namespace {

// One start-up situation and its expected outcome. The inputs are the flags, the script, the
// hook's answer and the failing store write; the rest is compared after fu_global_initialize
// returns.
struct StartRow {
    const char *name;
    u32 flags;
    const char *script;  // the system manager's answers
    u32 get_writes;      // what the get-enable hook writes (flag 0x40)
    bool fail_store;     // the mark write fails
    u32 rc, state, counter;
    int mark;            // 1: on disk, 0: absent, -1: not checked
    bool options, verified, asserts;
};

// The position of a row is its number in the child's environment, and SecondStartFindsTheMark runs
// row 0 as its first start, so the start on request must stay at the top. New rows can go at the
// end.
const StartRow kStartRows[] = {
    {"ReqOpcodeStartedOnRequest", 0x1, "srv_type=3\nstarted_by=1\n", 0, false, 0, 2, 1, 1, true, true, false},
    {"PollStartNotEnabled", 0x21, "srv_type=3\n", 0, false, FU_CONDNAL_POLL_START, 1, 0, 0, false, false, false},
    {"NoEnableCheck", 0x4, "srv_type=3\n", 0, false, 0, 2, 0, 0, false, true, false},
    {"AlwaysOn", 0x8, "srv_type=3\n", 0, false, 0, 2, 1, 0, true, true, false},
    {"AppMarkByHooks", 0x41, "srv_type=3\nstarted_by=1\n", 0, false, 0, 2, 1, 0, true, true, false},
    {"AppMarkEnabled", 0x41, "srv_type=3\n", 1, false, 0, 2, 1, 0, true, true, false},
    {"FlagsZero", 0, "srv_type=3\n", 0, false, 0, 0, 0, -1, false, false, true},
    {"NotConditional", 0x1, "srv_type=2\nstarted_by=1\n", 0, false, 0, 0, 0, 0, false, false, false},
    {"StandbyWaitsForGsync", 0x1, "srv_type=3\nstarted_by=1\nhandshake=2\nsupstate=2\n", 0, false, 0, 0, 0, -1,
     false, false, false},
    {"HandshakeAlreadyDone", 0x1, "srv_type=3\nstarted_by=1\ncondnal_handshake_done=1\n", 0, false, 0, 2, 1, 1,
     true, false, false},
    {"FailingMarkWrite", 0x1, "srv_type=3\nstarted_by=1\n", 0, true, 0, 2, 1, 0, true, true, false},
};

// Runs one row in a child process of its own. An empty root leaves the device folder to the
// child's own setting; a given one lets a later child see what this one stored.
kelvo_test::ChildResult run_row(int i, const std::string &root = "")
{
    kelvo_test::EnvList env{{kCaseEnv, std::to_string(i)},
                            {"KELVO_HADRO_SCRIPT", kelvo_test::write_temp_file("hadro.script", kStartRows[i].script)}};
    if (!root.empty())
        env.push_back({"KELVO_TEST_DEVICE_ROOT", root});
    return kelvo_test::run_in_child(env, "CondnalStart.Rows");
}

}  // namespace

TEST(CondnalStart, Rows)
{
    // The same test body runs on both sides. The parent starts one child per row and returns; the
    // child skips this block and carries out the single row named in its environment.
    if (!kelvo_test::in_child()) {
        for (int i = 0; i < (int)(sizeof kStartRows / sizeof kStartRows[0]); ++i) {
            kelvo_test::ChildResult r = run_row(i);
            EXPECT_TRUE(r.passed()) << kStartRows[i].name << "\n" << r.out << r.err;
        }
        return;
    }
    const StartRow &row = kStartRows[child_case()];
    SCOPED_TRACE(row.name);
    get_enable_writes = row.get_writes;
    // The failure must be armed before the initialisation, which is where the mark is written. The
    // row still expects a return code of 0, state 2 and counter 1: a lost mark does not stop the
    // start.
    if (row.fail_store)
        kesk_ctl_fail_next("kesk2_store", 9);
    fu_global_init_arg_t arg = condnal_arg(row.flags);
    u32 rc = fu_global_initialize(&arg);
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(asserted(), row.asserts);
    EXPECT_EQ(fu_global.conditional_data.state, row.state);
    EXPECT_EQ(fu_condnal_get_ctl(), (s32)row.counter);
    // The two queries are opposites here. A return of FU_CONDNAL_POLL_START leaves the library not
    // initialised and the poll query at 1; the other rows expect 1 and 0.
    EXPECT_EQ(fu_is_lib_init_done(), rc == FU_CONDNAL_POLL_START ? 0u : 1u);
    EXPECT_EQ(fu_is_condnal_poll_start_not_enabled(), rc == FU_CONDNAL_POLL_START ? 1u : 0u);
    if (row.mark >= 0) {
        EXPECT_EQ(mark_on_disk(), row.mark ? mark_bytes() : std::string("<none>"));
    }
    u32 opts = 0;
    // The lookup returns -1 when no options are set for the request opcode, so rows without them
    // expect that value and skip the comparison below.
    EXPECT_EQ(pavo_ctl_get_options(kQueue, FU_CONDNAL_REQ_OPCODE, &opts), row.options ? 0 : -1);
    if (row.options) {
        EXPECT_EQ(opts, FU_CONDNAL_REQ_OPTS);
    }
    int verified = standin_journal_ctl_find("hadro", "hadro_condition_verified", 0);
    // An index of 0 is a valid hit, which is why the test is for 0 or more and not for nonzero.
    EXPECT_EQ(verified >= 0, row.verified);
    if (verified >= 0) {
        EXPECT_STREQ(standin_journal_ctl_get(verified)->args, "12 13, 2");
    }
    // Only a start that ends in the active state is announced, once to the system manager and once
    // through the syslog callback. Rows that stay in state 0 or 1 expect no entry of either kind.
    bool announced = row.state == FU_CONDNAL_ACTIVE;
    EXPECT_EQ(journal_count("hadro", "hadro_notify_conditional_srv_start_status"), announced ? 1 : 0);
    EXPECT_EQ(journal_count("app", "syslog"), announced ? 1 : 0);
    if (row.flags & FU_CONDNAL_FLAG_APP_ENABLE_MARK) {
        // When the get hook has written 1 the service is enabled already and the set hook is not
        // called. AppMarkByHooks writes 0 and was started on request, so there the set hook runs
        // once with argument 1.
        bool by_request = row.get_writes != 1;
        EXPECT_EQ(set_enable_calls, by_request ? 1u : 0u);
        if (by_request) {
            EXPECT_EQ(set_enable_arg, 1u);
        }
    }
}

// A service started on request leaves the mark; the next start finds it,
// although the system manager started it on its own.
TEST(CondnalStart, SecondStartFindsTheMark)
{
    if (!kelvo_test::in_child()) {
        // Both children get this folder as device root. It is the only thing that carries the mark
        // from the first process to the second.
        std::string root = fresh_folder("shared_root");
        kelvo_test::ChildResult first = run_row(0, root);
        ASSERT_TRUE(first.passed()) << first.out << first.err;
        // This script has no started_by line, so nothing but the stored mark can make the second
        // start active. No test name is passed, and the child comes to the part below the parent
        // block.
        kelvo_test::ChildResult second =
            kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", kelvo_test::write_temp_file("h2", "srv_type=3\n")},
                                      {"KELVO_TEST_DEVICE_ROOT", root}});
        EXPECT_TRUE(second.passed()) << second.out << second.err;
        EXPECT_NE(second.out.find("fu_conditional_service_init: is conditional srv_enabled = 0x1 \n"),
                  std::string::npos)
            << second.out;
        return;
    }
    fu_global_init_arg_t arg = condnal_arg(0x1);
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_ACTIVE);
    EXPECT_EQ(mark_on_disk(), mark_bytes());
}

// Not enabled, not started on request, no poll start: the hook, the stores
// closed and destroyed, exit 0.  A failing initialisation hook ends the same
// way after its notices.
TEST(CondnalStart, ExitsWithZero)
{
    if (!kelvo_test::in_child()) {
        // Case 0 is a service that nobody enabled or requested; case 1 is requested, but its
        // initialisation hook returns 7. Each has its own root and journal, so the leftovers of
        // one cannot show in the other.
        for (int c = 0; c < 2; ++c) {
            std::string root = fresh_folder("exit_root" + std::to_string(c));
            std::string journal = kelvo_test::write_temp_file("journal" + std::to_string(c), "");
            const char *script = c == 0 ? "srv_type=3\n" : "srv_type=3\nstarted_by=1\n";
            kelvo_test::ChildResult r = kelvo_test::run_in_child(
                {{kCaseEnv, std::to_string(c)},
                 {"KELVO_HADRO_SCRIPT", kelvo_test::write_temp_file("hs", script)},
                 {"KELVO_TEST_DEVICE_ROOT", root},
                 {"KELVO_STANDIN_JOURNAL", journal}});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            // A child that ran to its normal end would also exit with 0. The missing summary line
            // of the test framework shows that the process ended inside the start-up call.
            EXPECT_EQ(r.out.find("[  PASSED  ]"), std::string::npos);
            EXPECT_TRUE(std::filesystem::is_directory(root + "/kesk")) << c;  // the stores were there
            // The folder exists but holds no regular file, so the stores were created and their
            // files removed again before the exit.
            EXPECT_EQ(files_under(root + "/kesk"), 0) << c;
            std::vector<std::string> fns;
            for (const auto &l : kelvo_test::read_journal_file(journal))
                fns.push_back(l.lib + "." + l.fn + "(" + l.args + ")");
            std::string all;
            for (const auto &f : fns)
                all += f + "\n";
            std::string missing;
            if (c == 0) {
                EXPECT_NE(r.out.find("probe: not enabled hook\n"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("fu_conditional_service_init: service is not enabled and going for an exit \n"),
                          std::string::npos);
                // Only the relative order matters: the hook has to run before the first store is
                // closed, with other calls allowed in between.
                EXPECT_TRUE(kelvo_test::has_in_order(all, {"app.fu_cb_poll_start_not_enabled()", "kesk.kesk2_close"},
                                                     &missing))
                    << missing << "\n" << all;
                EXPECT_EQ(all.find("hadro_notify_conditional_srv_start_status"), std::string::npos);
            } else {
                EXPECT_NE(r.out.find("fu_condnal_init_failed: exiting status[7]"), std::string::npos) << r.out;
                // The hook's status 7 has to reach the syslog callback, then the system manager,
                // and only then are the stores closed.
                EXPECT_TRUE(kelvo_test::has_in_order(
                                all, {"app.syslog(7)", "hadro.hadro_notify_conditional_srv_start_status(7)", "kesk.kesk2_close"},
                                &missing))
                    << missing << "\n" << all;
            }
        }
        return;
    }
    init_status = child_case() == 1 ? 7 : 0;
    fu_global_init_arg_t arg = condnal_arg(0x1);
    fu_global_initialize(&arg);
    // Reached only when fu_global_initialize comes back, whatever it returned; the failure then
    // makes the child's exit code nonzero and the parent's check fails.
    ADD_FAILURE() << "the start-up returned";
}

// ---- counter, request, cleanup (one process, fu_global set up by hand) ----

class Condnal : public ::testing::Test {
  protected:
    // Builds by hand the state of an active service with feature 44 on queue 12, without running
    // the library's initialisation. The whole of fu_global is saved first, so a test may change
    // fields freely.
    void SetUp() override
    {
        kelvo_test::reset_platform();
        saved_ = fu_global;
        std::memset(&fu_global.conditional_data, 0, sizeof fu_global.conditional_data);
        fu_global.tenx_id = 1;
        fu_global.pavo_q = kQueue;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        fu_global.psel.num_pavo_qs = 0;
        // With an empty priority select list the cleanup works on pavo_q itself;
        // QueueWalkTakesTheTransportEntriesOfThePrioritySelect sets a list to see the other way.
        fu_global.psel.wrr_q_list = nullptr;
        fu_global.conditional_data.flags = FU_CONDNAL_FLAG_REQ_OPCODE | FU_CONDNAL_FLAG_FEATURE;
        fu_global.conditional_data.feature = 44;
        fu_global.conditional_data.state = FU_CONDNAL_ACTIVE;
        ASSERT_EQ(fu_cq_init(&fu_global.ha_q, 0), FU_OK);
        fu_global.ha_q_pending = 0;
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        void *ev = nullptr;
        u32 cookie = 0;
        // The queued events are heap blocks and must be freed before fu_global is restored below;
        // the copy would overwrite the queue and lose the pointers to them.
        while (fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie) == FU_OK)
            FU_FREE(ev);
        fu_global = saved_;
        kelvo_test::reset_platform();
    }
    fu_global_t saved_;
};

TEST_F(Condnal, CounterSequences)
{
    // '+' increments, '-' decrements; the cleanup requests that follow.
    struct Row {
        const char *ops;
        s32 counter;
        int requests;
        u32 state;
    } rows[] = {{"+", 1, 0, FU_CONDNAL_ACTIVE},
                {"++-", 1, 0, FU_CONDNAL_ACTIVE},
                {"+-", 0, 1, FU_CONDNAL_CLEANUP_REQ},
                {"-", 0, 1, FU_CONDNAL_CLEANUP_REQ},  // at 0 it still asks
                {"--", 0, 2, FU_CONDNAL_CLEANUP_REQ},
                {"++--+", 1, 1, FU_CONDNAL_CLEANUP_REQ}};
    // In "++--+" the counter goes 1, 2, 1, 0, 1. The step to 0 sends the one request, and the last
    // increment does not take the state back from FU_CONDNAL_CLEANUP_REQ.
    for (const Row &r : rows) {
        fu_global.conditional_data.usage_count = 0;
        fu_global.conditional_data.state = FU_CONDNAL_ACTIVE;
        // Clears the call counts of the system manager, so the number of requests belongs to this
        // row alone.
        hadro_ctl_reset();
        for (const char *p = r.ops; *p; ++p)
            *p == '+' ? fu_condnal_incr_ctl() : fu_condnal_decr_ctl();
        // A decrement at 0 leaves the counter at 0 and does not go below, yet it sends a request:
        // "--" gives counter 0 and two requests.
        EXPECT_EQ(fu_condnal_get_ctl(), r.counter) << r.ops;
        EXPECT_EQ(hadro_ctl_call_count("hadro_conditional_srv_cleanup"), (u32)r.requests) << r.ops;
        EXPECT_EQ(fu_global.conditional_data.state, r.state) << r.ops;
    }
}

TEST_F(Condnal, RequestIsSentInEveryStateAndKeepsTheCleanupStates)
{
    for (u32 s : {FU_CONDNAL_CLEANUP_STARTED, FU_CONDNAL_POSTCLEANUP_STARTED, FU_CONDNAL_POSTCLEANUP_DONE}) {
        fu_global.conditional_data.state = s;
        // A nonzero count goes in so that the 0 read after the request shows that the request
        // itself clears the counter.
        fu_global.conditional_data.usage_count = 3;
        EXPECT_EQ(fu_condnal_req_cleanup(9), FU_OK);
        EXPECT_EQ(fu_global.conditional_data.state, s);
        EXPECT_EQ(fu_condnal_get_ctl(), 0);
        EXPECT_EQ(fu_condnal_hadro_termination_reason_get(), 9);
    }
    // One call for each of the three states: a cleanup already on its way does not hold back a
    // further request.
    EXPECT_EQ(hadro_ctl_call_count("hadro_conditional_srv_cleanup"), 3u);
}

TEST_F(Condnal, RequestOpcodeAsksForCleanupAndDropsTheMessage)
{
    fu_fsm_event_t ev{};
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kQueue;
    ASSERT_EQ(pavo_ctl_inject_simple(kQueue, FU_CONDNAL_REQ_OPCODE, nullptr, 0, nullptr), 0);
    // The message is received through the transport and not built by hand, so pavo_ctl_msg_is_live
    // can tell whether the handler dropped it.
    ASSERT_EQ(pavo_recv(kQueue, &ev.msg, PAVO_RECV_FLAG_NOWAIT), 0);
    EXPECT_EQ(fu_handle_condnal_msg(&ev), FU_MSG_CONSUMED);
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_CLEANUP_REQ);
    EXPECT_EQ(fu_condnal_hadro_termination_reason_get(), 0);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&ev.msg));
    const standin_journal_entry_t *e =
        standin_journal_ctl_get(standin_journal_ctl_find("hadro", "hadro_conditional_srv_cleanup", 0));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->args, "0");

    // Without the flag: an assertion, and the message goes on.
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_ALWAYS_ON;
    // A second message is needed, because the handler has dropped the first.
    ASSERT_EQ(pavo_ctl_inject_simple(kQueue, FU_CONDNAL_REQ_OPCODE, nullptr, 0, nullptr), 0);
    ASSERT_EQ(pavo_recv(kQueue, &ev.msg, PAVO_RECV_FLAG_NOWAIT), 0);
    EXPECT_EQ(fu_handle_condnal_msg(&ev), 0u);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(pavo_ctl_msg_is_live(&ev.msg));
    // A handler that returns 0 leaves the message with its caller, so the test has to drop it to
    // avoid leaving it live.
    pavo_drop(kQueue, &ev.msg);
    // Another opcode is none of its business.
    ASSERT_EQ(pavo_ctl_inject_simple(kQueue, 400, nullptr, 0, nullptr), 0);
    ASSERT_EQ(pavo_recv(kQueue, &ev.msg, PAVO_RECV_FLAG_NOWAIT), 0);
    EXPECT_EQ(fu_handle_condnal_msg(&ev), 0u);
    EXPECT_FALSE(asserted());
    pavo_drop(kQueue, &ev.msg);
}

namespace {

// A system-manager message for the own tenx received from the main queue.
pavo_msg_t sysmgr_msg(u32 opcode, u32 word)
{
    pavo_msg_t m{};
    // The word goes in as the single data word of the message. EXPECT is used because the ASSERT
    // macros can only stand in functions that return void.
    EXPECT_EQ(hadro_ctl_make_msg(kQueue, 1, opcode, &word, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
    return m;
}

}  // namespace

TEST_F(Condnal, CleanupStartQueuesTheEventAndCleanupDoneDeregistersAndPreUnbinds)
{
    // The service asks with reason 3; the system manager starts the cleanup
    // with reason 5 through the dispatch.
    ASSERT_EQ(yoth_register_parse_tree(kQueue, 44), 0);
    ASSERT_EQ(snmp_register_feature(kQueue, 44), 0);
    // From here on a cleanup request makes the system manager put its cleanup start message on
    // this queue, which is the one received a few lines below.
    hadro_ctl_cleanup_start_on_request(kQueue);
    fu_condnal_req_cleanup(3);
    // Asking is not yet cleaning: the in-progress query stays 0 until the system manager's start
    // has been handled.
    EXPECT_EQ(fu_condnal_cleanup_in_progress(), 0u);
    pavo_msg_t m{};
    ASSERT_EQ(pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
    EXPECT_EQ(pavo_opc_get(&m), HADRO_CTL_OPC_CONDNAL_CLEANUP_START);
    // The message made by the request is put aside and one with reason 5 dispatched in its place,
    // so the reason read afterwards can be told from the 3 that was asked with.
    pavo_drop(kQueue, &m);
    m = sysmgr_msg(HADRO_CTL_OPC_CONDNAL_CLEANUP_START, 5);
    EXPECT_EQ(hadro_dispatch(&m), 1);
    EXPECT_EQ(hadro_ctl_dispatch_get(0)->raw, 1u);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&m));  // taken over: dropped at once
    EXPECT_EQ(fu_condnal_cleanup_in_progress(), 1u);
    EXPECT_EQ(fu_condnal_postcleanup_in_progress(), 0u);
    EXPECT_EQ(fu_condnal_hadro_termination_reason_get(), 5);
    EXPECT_EQ(fu_global.ha_q_pending, 1u);
    ASSERT_EQ(fu_global.ha_q.len, 1u);
    void *head = nullptr;
    // Peeking leaves the event on the queue; nothing in this test serves it, and TearDown frees
    // it.
    ASSERT_EQ(fu_cq_peek_head_node_data(&fu_global.ha_q, &head), FU_OK);
    EXPECT_EQ(static_cast<fu_fsm_event_t *>(head)->event_id, EV_CONDITIONAL_CLEANUP_START);
    EXPECT_EQ(static_cast<fu_fsm_event_t *>(head)->category, FU_EVENT_CAT_OTHER);

    // The application's answer.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_condnal_cleanup_done(), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fu_condnal_cleanup_done: done\n"), std::string::npos) << out;
    // The application's answer moves the state on from FU_CONDNAL_CLEANUP_STARTED, so one query
    // falls back to 0 and the other rises to 1. The two are not set together.
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_POSTCLEANUP_STARTED);
    EXPECT_EQ(fu_condnal_cleanup_in_progress(), 0u);
    EXPECT_EQ(fu_condnal_postcleanup_in_progress(), 1u);
    EXPECT_EQ(yoth_ctl_is_registered(kQueue, 44), 0);
    EXPECT_EQ(snmpapi_ctl_is_registered(kQueue, 44), 0);
    EXPECT_EQ(pavo_is_pre_unbind(kQueue), 1);
    // Journal indexes grow with time, so the larger one is the later call: the queue is closed to
    // new messages after the feature has been deregistered.
    EXPECT_GE(standin_journal_ctl_find("pavo", "pavo_pre_unbind", 0),
              standin_journal_ctl_find("snmpapi", "snmp_deregister_feature", 0));
}

TEST_F(Condnal, CleanupStartOnAStandbyEndsAtOnce)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.app_syslog_fn = app_syslog;
    pavo_msg_t m = sysmgr_msg(HADRO_CTL_OPC_CONDNAL_CLEANUP_START, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kelvo_hadrocb_conditional_srv_cleanup_start(&m, 2), 1u);
    testing::internal::GetCapturedStdout();
    // A standby has no cleanup work for its application: it goes straight to the post-cleanup
    // state, puts no event on ha_q and reports code 63 through the syslog callback.
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_POSTCLEANUP_STARTED);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&m));
    EXPECT_EQ(fu_global.ha_q.len, 0u);
    int sys = standin_journal_ctl_find("app", "syslog", 0);
    ASSERT_GE(sys, 0);
    EXPECT_STREQ(standin_journal_ctl_get(sys)->args, "63");
    // A standby does not deregister.
    EXPECT_EQ(yoth_ctl_call_count("yoth_deregister_parse_tree"), 0u);
}

TEST_F(Condnal, CleanupStartWithoutAnEventFails)
{
    // Makes the next allocation fail, which is the one for the event. The state is already
    // FU_CONDNAL_CLEANUP_STARTED by then and stays so, while the queue remains empty.
    kolt_ctl_fail_alloc(0, 1);
    pavo_msg_t m = sysmgr_msg(HADRO_CTL_OPC_CONDNAL_CLEANUP_START, 2);
    EXPECT_EQ(kelvo_hadrocb_conditional_srv_cleanup_start(&m, 2), FU_ERR_FAILURE);
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_CLEANUP_STARTED);
    EXPECT_EQ(fu_global.ha_q.len, 0u);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m));  // the engine drops it
    pavo_drop(kQueue, &m);
}

TEST_F(Condnal, CleanupStatusGoesToTheSyslogCallback)
{
    fu_global.app_syslog_fn = app_syslog;
    // A null message is accepted, since the status alone is passed on to the callback; 71 arrives
    // there unchanged.
    EXPECT_EQ(kelvo_hadrocb_conditional_srv_cleanup_status(nullptr, 71), 0u);
    int sys = standin_journal_ctl_find("app", "syslog", 0);
    ASSERT_GE(sys, 0);
    EXPECT_STREQ(standin_journal_ctl_get(sys)->args, "71");
}

TEST_F(Condnal, CleanupWithoutTheSystemManagerKeepsItsReason)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_condnal_cleanup_done_wo_hadro_cleanup_rdy(8), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("done\n"), std::string::npos);
    EXPECT_EQ(fu_global.conditional_data.state, FU_CONDNAL_POSTCLEANUP_STARTED);
    // This way of ending the cleanup has had no start message to set a reason, so the argument 8
    // is what the query returns later.
    EXPECT_EQ(fu_condnal_hadro_termination_reason_get(), 8);
    EXPECT_EQ(pavo_is_pre_unbind(kQueue), 1);
}

TEST_F(Condnal, QueueWalkTakesTheTransportEntriesOfThePrioritySelect)
{
    fu_psel_q_entry_t e[3]{};
    e[0].q_cat = FU_PSEL_Q_CAT_PAVO;
    e[0].pavo_sap = 20;
    e[0].p_next = &e[1];
    // Placed between the two transport entries, so a walk that stops at another category, or
    // counts it as one of the queues, would miss queue 21.
    e[1].q_cat = 1;  // not a transport queue
    e[1].p_next = &e[2];
    e[2].q_cat = FU_PSEL_Q_CAT_PAVO;
    e[2].pavo_sap = 21;
    fu_global.psel.wrr_q_list = e;
    // Counts the transport entries only, so it is 2 although the list has three links.
    fu_global.psel.num_pavo_qs = 2;
    fu_condnal_cleanup_done_wo_hadro_cleanup_rdy(0);
    EXPECT_EQ(pavo_is_pre_unbind(20), 1);
    EXPECT_EQ(pavo_is_pre_unbind(21), 1);
    // With a list present its entries take the place of pavo_q, and queue 12 is not among them.
    EXPECT_EQ(pavo_is_pre_unbind(kQueue), 0);
}

// The final stop in a child: the order of its steps, the hook's status, exit 0.
TEST(CondnalStop, FinalStopRunsItsStepsInOrderAndExitsWithZero)
{
    if (!kelvo_test::in_child()) {
        std::string journal = kelvo_test::write_temp_file("journal", "");
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_STANDIN_JOURNAL", journal}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(kelvo_test::has_in_order(r.out, {"fu_condnal_postcleanup_done: start\n",
                                                      "fu_condnal_postcleanup_done: done\n"}))
            << r.out;
        std::string all;
        for (const auto &l : kelvo_test::read_journal_file(journal))
            all += l.lib + "." + l.fn + "(" + l.args + ")\n";
        std::string missing;
        // The values can be traced to the set-up below: 12 is the queue, 44 the feature, 6 the
        // termination reason and 33 the status returned by the cleanup hook, which the last call
        // hands to the system manager.
        EXPECT_TRUE(kelvo_test::has_in_order(all,
                                             {"ulf.ulf_notify_feature_status(12, 44, 2, 6)", "app.fu_condnal_cleanup()",
                                              "app.syslog(64)", "pavo.pavo_unbind(12, 1)",
                                              "hadro.hadro_notify_conditional_srv_stop_status(33)"},
                                             &missing))
            << missing << "\n" << all;
        return;
    }
    // This test has no fixture, and the call at its end exits the process, so the fields are set
    // directly and nothing is restored.
    kelvo_test::reset_platform();
    fu_global.tenx_id = 1;
    fu_global.pavo_q = kQueue;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_global.app_syslog_fn = app_syslog;
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_FEATURE;
    fu_global.conditional_data.feature = 44;
    fu_global.conditional_data.term_reason = 6;
    fu_global.conditional_data.state = FU_CONDNAL_POSTCLEANUP_STARTED;
    have_cleanup_hook = true;
    cleanup_status = 33;
    fu_condnal_postcleanup_done(0);
}

// ---- the cleanup road through the engine loop (in a child) ----

namespace {

// What the engine loop's service of the child sees: the dequeue plays the
// transport and, once the cleanup is done and nothing waits, the idle call
// of the priority select (fu_condnal_postcleanup_done).
constexpr u32 kOtherQueue = 13;
fu_fsm_t cleanup_fsm;
// Lets road_dequeue add the late message once only, although the state may still be the same at
// the next call.
bool late_msg_queued = false;

// Each step goes to standard output and to the journal, so the parent can check its order against
// the library's own prints as well as against the recorded library calls.
void say(const std::string &s)
{
    std::printf("T %s\n", s.c_str());
    standin_journal_record("app", "trail", s.c_str(), 0);
}

u32 road_dequeue(fu_fsm_event_t *ev)
{
    // Seen at the first dequeue after the request has been handled. The cleanup start is already
    // waiting on the queue, so message 701 lands behind it.
    if (fu_global.conditional_data.state == FU_CONDNAL_CLEANUP_REQ && !late_msg_queued) {
        // The request was taken: a message of the application arrives behind
        // the system manager's cleanup start.
        say("state:" + std::to_string(fu_global.conditional_data.state));
        late_msg_queued = true;
        EXPECT_EQ(pavo_ctl_inject_simple(kQueue, 701, nullptr, 0, nullptr), 0);
    }
    // Waiting messages are taken before the final stop is considered, also after the pre-unbind;
    // that is how 701 still reaches demux in the post-cleanup state.
    if (pavo_ctl_queue_depth(kQueue) > 0 && pavo_recv(kQueue, &ev->msg, 0) == 0) {
        ev->category = FU_EVENT_CAT_PAVO_MSG;
        ev->sap = kQueue;
        return FU_OK;
    }
    if (fu_condnal_postcleanup_in_progress()) {
        // Cleared so that the value printed next comes from the refused injection and not from an
        // earlier call. The parent expects -1 with ECONNREFUSED.
        errno = 0;
        int refused = pavo_ctl_inject_simple(kQueue, 702, nullptr, 0, nullptr);
        say("inject-after-pre-unbind:" + std::to_string(refused) + "/" + std::to_string(errno));
        // Three numbers without a gap: "010" means no cleanup in progress, post-cleanup in
        // progress and reason 0.
        say("queries:" + std::to_string(fu_condnal_cleanup_in_progress()) +
            std::to_string(fu_condnal_postcleanup_in_progress()) +
            std::to_string(fu_condnal_hadro_termination_reason_get()));
        fu_condnal_postcleanup_done(0);
    }
    // Comes up only if the queue is empty outside the post-cleanup state or the final stop
    // returned. The parent fails when it finds this text.
    say("idle-without-stop");
    fu_global.sigterm_pending = 1;
    return FU_ERR_CQ_EMPTY;
}

u32 road_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    *pairs = nullptr;
    // Transport messages are only noted and give no pair, so the list stays null and no state
    // machine runs for them.
    if (ev->category != FU_EVENT_CAT_OTHER) {
        say("demux:msg:" + std::to_string(pavo_opc_get(&ev->msg)));
        return FU_OK;
    }
    say("demux:ev:" + std::to_string(ev->event_id));
    // The pair gets its own copy of the event and points to the one state machine of this test.
    // road_free releases it afterwards.
    fu_fsm_event_pair_t *p = fu_fsm_event_pair_new(1);
    fu_fsm_event_init(&p->event);
    fu_fsm_copy_event(&p->event, ev);
    p->fsm = &cleanup_fsm;
    *pairs = p;
    return FU_OK;
}

u32 road_free(fu_fsm_event_pair_t *pairs)
{
    // The null check is for transport messages, for which road_demux hands back no list.
    if (pairs)
        FU_FREE(pairs);
    return FU_OK;
}

fu_fsm_event_t *act_cleanup_start(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    say("action:cleanup-start state:" + std::to_string(fu_global.conditional_data.state) +
        " in-progress:" + std::to_string(fu_condnal_cleanup_in_progress()) +
        " reason:" + std::to_string(fu_condnal_hadro_termination_reason_get()));
    // Ending the cleanup inside the action moves the state from 4 to 5 while 701 is still waiting,
    // so the next dequeue runs with the queue already pre-unbound. The action returns no follow-up
    // event.
    fu_condnal_cleanup_done();
    say("after-cleanup-done state:" + std::to_string(fu_global.conditional_data.state));
    return nullptr;
}

}  // namespace

// Request 2546 through the engine: the cleanup is asked for with reason 0 and
// the message dropped without reaching demux.  The system manager's cleanup
// start (queued by the request) puts EV 5 on ha_q, served before the
// application's next message; its action ends the cleanup (deregistrations,
// a pre-unbind of each transport entry of the priority select).  Queued
// messages are still received, new ones refused.  The final stop then logs
// its steps in order and exits 0 with no transport message left live.
TEST(CondnalEngine, CleanupRoadThroughTheEngineLoop)
{
    if (!kelvo_test::in_child()) {
        std::string journal = kelvo_test::write_temp_file("journal", "");
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_STANDIN_JOURNAL", journal}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("[  PASSED  ]"), std::string::npos);
        std::string missing;
        // The states are 3 once the request is taken, 4 when the action starts and 5 after it.
        // Message 701 comes after the cleanup event although both were waiting, and the live count
        // is the last line of the process.
        EXPECT_TRUE(kelvo_test::has_in_order(
            r.out,
            {"T state:3\n", "T demux:ev:5\n", "T action:cleanup-start state:4 in-progress:1 reason:0\n",
             "fu_condnal_cleanup_done: done\n", "T after-cleanup-done state:5\n", "T demux:msg:701\n",
             "T inject-after-pre-unbind:-1/" + std::to_string(ECONNREFUSED) + "\n", "T queries:010\n",
             "fu_condnal_postcleanup_done: start\n", "fu_condnal_postcleanup_done: done\n", "T live:0\n"},
            &missing))
            << missing << "\n" << r.out;
        EXPECT_EQ(r.out.find("demux:msg:2546"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("idle-without-stop"), std::string::npos) << r.out;
        std::string all;
        for (const auto &l : kelvo_test::read_journal_file(journal))
            all += l.lib + "." + l.fn + "(" + l.args + ")\n";
        // Both queues of the priority select are pre-unbound before the stop is announced and
        // unbound near its end. Message 703 was never received and goes back with the unbind of
        // queue 13; 21 is the cleanup hook's status.
        EXPECT_TRUE(kelvo_test::has_in_order(
                        all,
                        {"hadro.hadro_conditional_srv_cleanup(0)", "app.trail(state:3)",
                         "yoth.yoth_deregister_parse_tree", "snmpapi.snmp_deregister_feature",
                         "pavo.pavo_pre_unbind(12)", "pavo.pavo_pre_unbind(13)",
                         "ulf.ulf_notify_feature_status(12, 44, 2, 0)", "app.fu_condnal_cleanup()",
                         "kesk.kesk2_close", "hadro.hadro_switchover_done", "app.syslog(64)",
                         "pavo.pavo_unbind(12, 1)", "pavo.pavo_unbind(13, 1)",
                         "pavo.pavo_unbind_release(sap=13 opcode=703",
                         "hadro.hadro_notify_conditional_srv_stop_status(21)"},
                        &missing))
            << missing << "\n" << all;
        return;
    }
    kelvo_test::reset_engine_state();
    fu_global.pavo_q = kQueue;
    fu_global.app_syslog_fn = app_syslog;
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_REQ_OPCODE | FU_CONDNAL_FLAG_FEATURE;
    fu_global.conditional_data.feature = 44;
    fu_global.conditional_data.state = FU_CONDNAL_ACTIVE;
    fu_global.dequeue = road_dequeue;
    fu_global.demux = road_demux;
    fu_global.free_demux_list = road_free;
    is_parent_hadro = 1;
    have_cleanup_hook = true;
    cleanup_status = 21;
    // Two transport entries of the priority select.
    static fu_psel_q_entry_t e[2]{};
    e[0].q_cat = FU_PSEL_Q_CAT_PAVO;
    e[0].pavo_sap = kQueue;
    e[0].p_next = &e[1];
    e[1].q_cat = FU_PSEL_Q_CAT_PAVO;
    e[1].pavo_sap = kOtherQueue;
    fu_global.psel.wrr_q_list = e;
    fu_global.psel.num_pavo_qs = 2;
    ASSERT_EQ(yoth_register_parse_tree(kQueue, 44), 0);
    ASSERT_EQ(snmp_register_feature(kQueue, 44), 0);
    // A store for the closeout.
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr), FU_OK);
    // Gives the final stop a store to close, so that the expected kesk2_close entry can appear in
    // the journal.
    fu_global_kesk_service_t d = kelvo_test::kesk_desc(20, "road", 0, 16, 16, "volatile:/road/");
    ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_OK);
    // Tenx 2 waits for its switchover reply.
    fu_global.app_state[1] = FU_APP_STATE_STANDBY;
    // Tenx numbers start at 1 and the arrays at 0, so index 1 is tenx 2. The message held for it
    // must be released during the stop, or the live count at the end would not be 0.
    fu_global.ha_flags[1] = FU_HA_FLAG_SWOVER_PENDING;
    pavo_ctl_msg_t sw{};
    sw.opcode = 9;
    ASSERT_EQ(pavo_ctl_make_received(kQueue, &sw, &fu_global.swover_msg[1]), 0);

    static kelvo_test::StateTable table(1, EV_CONDITIONAL_CLEANUP_START);
    // The table has a single state with a single transition, which runs the action and stays in
    // that state.
    table.set(0, {kelvo_test::trans(EV_CONDITIONAL_CLEANUP_START, FU_FSM_STATE_SAME, act_cleanup_start)});
    ASSERT_EQ(fu_fsm_init(&cleanup_fsm, 0, table.get(), 1, 0, nullptr, "road"), FU_OK);

    // A message left waiting on the other queue, released by its unbind.
    ASSERT_EQ(pavo_ctl_inject_simple(kOtherQueue, 703, nullptr, 0, nullptr), 0);
    // Must come before the engine runs: the request handler asks the system manager for the
    // cleanup, and only this setting makes the start message follow on the queue.
    hadro_ctl_cleanup_start_on_request(kQueue);
    ASSERT_EQ(pavo_ctl_inject_simple(kQueue, FU_CONDNAL_REQ_OPCODE, nullptr, 0, nullptr), 0);
    // Exit handlers run inside exit, after the final stop has done its work, so the number counts
    // the messages still live at the very end.
    std::atexit([] { std::printf("T live:%u\n", (unsigned)pavo_ctl_live_count()); });
    fu_fsm_engine();
    ADD_FAILURE() << "the engine returned";
}

// ---- feature registration ----

TEST_F(Condnal, RegistrationTable)
{
    // One call of the update function, with op 1 to register and 2 to deregister. A zero flag
    // word, a standby, a pre-unbound queue or another op prevents the library calls; a finished
    // handshake prevents only the registration.
    struct Row {
        u32 flags;
        u32 app_state;
        u32 hs_done;
        bool pre_unbound;
        u32 op;
        bool calls;
    } rows[] = {
        {0x10, FU_APP_STATE_ACTIVE, 0, false, 1, true},   {0x10, FU_APP_STATE_ACTIVE, 0, false, 2, true},
        {0x00, FU_APP_STATE_ACTIVE, 0, false, 1, false},  {0x10, FU_APP_STATE_STANDBY, 0, false, 1, false},
        {0x10, FU_APP_STATE_STANDBY, 0, false, 2, false}, {0x10, FU_APP_STATE_ACTIVE, 1, false, 1, false},
        {0x10, FU_APP_STATE_ACTIVE, 1, false, 2, true},   {0x10, FU_APP_STATE_ACTIVE, 0, true, 1, false},
        {0x10, FU_APP_STATE_ACTIVE, 0, true, 2, false},   {0x10, FU_APP_STATE_ACTIVE, 0, false, 3, false},
    };
    fu_global.handshake_done = 1;
    for (const Row &r : rows) {
        kelvo_test::reset_platform();
        fu_global.conditional_data.flags = r.flags;
        fu_global.app_state[0] = r.app_state;
        hadro_ctl_set_condnal_handshake_done(0, r.hs_done);
        if (r.pre_unbound)
            pavo_pre_unbind(kQueue);
        if (r.op == 2) {
            // A deregistration needs something to remove. These calls come before the journal
            // reset below, so they do not appear among the traced ones.
            yoth_register_parse_tree(kQueue, 44);
            snmp_register_feature(kQueue, 44);
        }
        standin_journal_ctl_reset();
        // The failure is set on the SNMP call, the second of the pair, so its code shows up as the
        // return value and tells rows that made the calls from rows that did not.
        snmpapi_ctl_fail_next(r.op == 1 ? "snmp_register_feature" : "snmp_deregister_feature", -5, 5);
        testing::internal::CaptureStdout();
        u32 rc = fu_ulf_condnal_yothpar_update(r.op);
        std::string out = testing::internal::GetCapturedStdout();
        std::string trace = ::testing::PrintToString(r.flags) + "/" + std::to_string(r.app_state) + "/" +
                            std::to_string(r.hs_done) + "/" + std::to_string(r.pre_unbound) + "/" +
                            std::to_string(r.op);
        EXPECT_EQ(rc, r.calls ? static_cast<u32>(-5) : 0u) << trace;
        // The trace line depends on the flags alone: a standby or a pre-unbound queue still prints
        // it, though no library is called.
        EXPECT_EQ(out.find("register state[") != std::string::npos, r.flags != 0) << trace;
        std::string all;
        for (u32 i = 0; i < standin_journal_ctl_count(); ++i) {
            const standin_journal_entry_t *e = standin_journal_ctl_get(i);
            if (std::strcmp(e->fn, "hadro_heartbeat") == 0 || std::strcmp(e->lib, "yoth") == 0 ||
                std::strcmp(e->lib, "snmpapi") == 0)
                all += std::string(e->fn) + "(" + e->args + ")\n";
        }
        if (!r.calls) {
            EXPECT_EQ(all, "") << trace;
            continue;
        }
        const char *yoth = r.op == 1 ? "yoth_register_parse_tree" : "yoth_deregister_parse_tree";
        const char *snmp = r.op == 1 ? "snmp_register_feature" : "snmp_deregister_feature";
        // Each library call stands between two heartbeats of its own, which makes four for the
        // pair. The exact comparison also catches an extra, missing or misplaced one.
        std::string want = std::string("hadro_heartbeat(0)\n") + yoth + "(12, 44)\nhadro_heartbeat(0)\n" +
                           "hadro_heartbeat(0)\n" + snmp + "(12, 44)\nhadro_heartbeat(0)\n";
        EXPECT_EQ(all, want) << trace;
        // The yoth call was not made to fail, so its registration or removal stays in effect
        // although the function returned -5.
        EXPECT_EQ(yoth_ctl_is_registered(kQueue, 44), r.op == 1 ? 1 : 0) << trace;
    }
}

TEST_F(Condnal, FeatureNoticeOnlyFromTheActive)
{
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_FEATURE;
    EXPECT_EQ(fu_ulf_notify_feature_status(1, 0), 0u);
    u32 status = 9;
    EXPECT_EQ(ulf_ctl_feature_state(44, &status), 1u);
    EXPECT_EQ(status, 0u);
    ulf_ctl_fail_next("ulf_notify_feature_status", -3, 3);
    // The failure of the library call is not handed on: the function returns 0, and the feature
    // state read later is still 1.
    EXPECT_EQ(fu_ulf_notify_feature_status(2, 4), 0u);  // only traced
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(fu_ulf_notify_feature_status(2, 4), 0u);
    // Two calls in all, the successful one and the failed one; the standby's request did not reach
    // the library.
    EXPECT_EQ(ulf_ctl_call_count("ulf_notify_feature_status"), 2u);
    EXPECT_EQ(ulf_ctl_feature_state(44, nullptr), 1u);
    fu_global.conditional_data.flags = 0;
    // Back to active, so that the missing feature flag is the only thing left that can prevent the
    // call.
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    EXPECT_EQ(fu_ulf_notify_feature_status(2, 4), 0u);
    EXPECT_EQ(ulf_ctl_call_count("ulf_notify_feature_status"), 2u);
}

// The stand-ins keep real registrations.
TEST(FeatureStandins, DoubleRegisterAndUnknownDeregisterFail)
{
    kelvo_test::reset_platform();
    EXPECT_EQ(yoth_register_parse_tree(1, 2), 0);
    EXPECT_EQ(yoth_register_parse_tree(1, 2), -EEXIST);
    EXPECT_EQ(yoth_deregister_parse_tree(1, 2), 0);
    EXPECT_EQ(yoth_deregister_parse_tree(1, 2), -ENOENT);
    EXPECT_EQ(snmp_register_feature(1, 2), 0);
    EXPECT_EQ(snmp_register_feature(1, 2), -EEXIST);
    // A registration belongs to the pair of queue and feature: feature 2 is registered on queue 1,
    // yet the removal for queue 3 finds nothing.
    EXPECT_EQ(snmp_deregister_feature(3, 2), -ENOENT);
    EXPECT_EQ(ulf_notify_feature_status(1, 2, 7, 0), -EINVAL);
    // Failed calls are counted too, so the two registrations and two removals above make four.
    EXPECT_EQ(yoth_ctl_call_record_count(), 4u);
    EXPECT_EQ(snmpapi_ctl_fail_next("nope", 1, 1), -1);
    kelvo_test::reset_platform();
    // The pair 1 and 2 was never deregistered from SNMP, so the 0 shows that the reset above drops
    // the registrations.
    EXPECT_EQ(snmpapi_ctl_is_registered(1, 2), 0);
}
