// Global sync in one process: the active's snapshot of its stores under the
// system manager's base URI, the standby's ready callback that takes the
// copies over and completes, and the failure callback, all through the
// system manager's dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "journal_file.h"
#include "platform_env.h"
#include "kelvo_client_ctl.h"
#include "kesk_api.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "standin_journal.h"
#include "standin_journal_ctl.h"

namespace {

// The application's own queue. It is also the first entry of own_saps, so the transport notices
// read "12, 2, 12 13": queue, number of saps, saps.
constexpr u32 kQueue = 12;
// A copy lives at this base followed by the store's name, so "rt" is copied to volatile:/gsync/rt.
constexpr char kBase[] = "volatile:/gsync/";
u32 own_saps[2] = {12, 13};

// What the ready hook answers. SetUp puts it back to 0, and a test sets another value to make the
// hook fail.
int ready_hook_result = 0;
std::string restored;  // what the restore hook read from the runtime store
int restore_calls = 0;
int done_cb_calls = 0;

void gsync_done_cb() { ++done_cb_calls; }
void app_syslog(u32 code) { standin_journal_record("app", "syslog", std::to_string(code).c_str(), 0); }

}  // namespace

extern "C" {

int fu_cb_gsync_ready(pavo_msg_t *, char *, u32)
{
    // This hook and the restore hook below have C linkage, because the library calls them by name.
    return ready_hook_result;
}

int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *arg)
{
    // Counted before anything can return early, so a call that finds no store still shows.
    ++restore_calls;
    void *h = nullptr;
    // Reads through the library's own lookup, so the result is what an application would see at
    // that moment. Without a usable store the text in restored is left as it was.
    if (fu_tenx_kesk_service_get(arg->tenx_id, FU_KESK_TYPE_RUNTIME, &h) != FU_OK || !h)
        return 0;
    static const std::string k = "k";
    kesk_datum_t key = kelvo_test::kesk_datum(k);
    u32 code = 0;
    kesk_datum_t *v = kesk2_fetch(static_cast<kesk_handle_t *>(h), &key, &code);
    restored = code == 0 && v ? std::string(static_cast<char *>(v->data), v->len) : "<none>";
    return 0;
}

}  // extern "C"

namespace {

// One process plays both sides: a snapshot request makes the copies as the active would, then the
// test sets the state to standby, changes the stores and sends the ready.
class Gsync : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_global.pavo_q = kQueue;
        fu_global.own_saps = own_saps;
        fu_global.own_sap_count = 2;
        // Handed back by the library as the last argument of hadro_gsync_snapshot_done, which is
        // the ", 9" the tests look for.
        fu_global.app_ctx = 9;
        fu_global.gsync_done_cb = gsync_done_cb;
        fu_global.app_syslog_fn = app_syslog;
        // The completion queues its event here, so the queue must exist before a ready is
        // dispatched.
        ASSERT_EQ(fu_cq_init(&fu_global.ha_q, 0), FU_OK);
        ready_hook_result = 0;
        restored.clear();
        restore_calls = 0;
        done_cb_calls = 0;
        // Four stores, one for each case: two of tenx 1 that take part, one of tenx 1 marked
        // NO_GSYNC, and one that belongs to tenx 2.
        rt_ = install(1, FU_KESK_TYPE_RUNTIME, "rt", 0);
        app_ = install(1, 20, "app", 0);
        nog_ = install(1, 21, "nog", FU_KESK_FLAG_NO_GSYNC);
        other_ = install(2, 20, "other", 0);
        put(rt_, "k", "new");
        put(app_, "a", "1");
        put(nog_, "n", "own");
        put(other_, "o", "2");
    }
    void TearDown() override
    {
        // A completed ready leaves an event that nobody processes here, so the queue is emptied
        // and each event freed before the base class takes the environment down.
        void *ev = nullptr;
        u32 cookie = 0;
        while (fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie) == FU_OK)
            FU_FREE(ev);
        fu_global.ha_q_pending = 0;
        KeskEnv::TearDown();
    }

    fu_kesk_entry_t *install(u16 tenx, u32 type, const char *name, u32 flags)
    {
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(type, name, flags, 16, 16, "volatile:/app/");
        // Keeps the library's output out of the test log. Each capture has to be closed before the
        // next can begin, so the text is fetched even though it is dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_kesk_entry_install(&fu_global, tenx, &d), FU_OK) << name;
        testing::internal::GetCapturedStdout();
        return kelvo_test::kesk_entry(tenx, type);
    }

    static void put(fu_kesk_entry_t *e, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        // An ASSERT in a helper ends only the helper; the calling test goes on and is marked as
        // failed.
        ASSERT_EQ(kesk2_store(static_cast<kesk_handle_t *>(e->service), &key, &value), 0u);
    }

    // A system-manager message for the tenx, dispatched; the callback's raw
    // result.
    static u32 dispatch(u32 tenx, u32 opcode, const char *base, u32 gsync_result = 0)
    {
        // This word comes back as the ", 4" at the end of the kelvo_tilb_gsync_snapshot arguments.
        u32 word = 4;
        const char *strings[] = {base};
        pavo_msg_t sent{};
        // A null base sends a message with no string at all, not an empty string.
        EXPECT_EQ(hadro_ctl_make_msg(kQueue, tenx, opcode, &word, 1, strings, base ? 1 : 0, &sent), 0);
        // The result is tied to the message id, so it can be set only after the message exists and
        // must be there before the dispatch.
        hadro_ctl_set_gsync_result(sent.msg_id, gsync_result);
        pavo_msg_t m{};
        EXPECT_EQ(pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
        testing::internal::CaptureStdout();
        hadro_dispatch(&m);
        testing::internal::GetCapturedStdout();
        pavo_drop(kQueue, &m);
        // The newest dispatch record holds what the callback itself returned. The all-ones value
        // marks a dispatch that left no record, so it cannot pass for success.
        const hadro_ctl_dispatch_t *d = hadro_ctl_dispatch_get(hadro_ctl_dispatch_count() - 1);
        return d ? d->raw : 0xffffffffu;
    }

    static std::string last_args(const char *lib, const char *fn)
    {
        // The search goes forward only, so it is repeated from the entry after each hit until the
        // last one is found.
        int last = -1;
        for (int i = standin_journal_ctl_find(lib, fn, 0); i >= 0; i = standin_journal_ctl_find(lib, fn, i + 1))
            last = i;
        return last < 0 ? "<none>" : standin_journal_ctl_get(last)->args;
    }

    static std::string copy(const char *name, const char *key)
    {
        // Reads the copy and not the live store; "<nostore>" means that no store exists at that
        // place.
        return kelvo_test::kesk_value((std::string(kBase) + name).c_str(), key);
    }

    fu_kesk_entry_t *rt_ = nullptr, *app_ = nullptr, *nog_ = nullptr, *other_ = nullptr;
};

TEST_F(Gsync, SnapshotCopiesTheStoresOfTheTenxWithoutNoGsync)
{
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    EXPECT_EQ(copy("rt", "k"), "new");
    EXPECT_EQ(copy("app", "a"), "1");
    EXPECT_EQ(copy("nog", "n"), "<nostore>");
    EXPECT_EQ(copy("other", "o"), "<nostore>");
    // The transport is told once for the whole snapshot, with the application's queue and its two
    // saps.
    EXPECT_EQ(last_args("pavo", "pavo_kesk_snapshot_done"), "12, 2, 12 13");
    EXPECT_NE(last_args("hadro", "hadro_gsync_snapshot_done").find(", 0, 9"), std::string::npos);
    // The tenx context set for the callback has to be back at 0 afterwards.
    EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);
    EXPECT_NE(last_args("kelvo_client", "kelvo_tilb_gsync_snapshot").find(", volatile:/gsync/, 4"),
              std::string::npos);
}

TEST_F(Gsync, FailedCopyIsReportedAndTheWalkGoesOn)
{
    // Both copy functions are set to fail on their second call, so the test holds whichever of
    // them the library uses.
    kesk_ctl_fail_nth("kesk2_snapshot", 2, 23);
    kesk_ctl_fail_nth("kesk_snapshot", 2, 23);
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    // The order in which the stores are visited is not assumed: exactly one of the two copies must
    // have worked, no matter which.
    int copied = (copy("rt", "k") == "new") + (copy("app", "a") == "1");
    EXPECT_EQ(copied, 1);
    // The system manager gets the error code 23, and the transport gets no notice because the
    // snapshot is not complete.
    EXPECT_NE(last_args("hadro", "hadro_gsync_snapshot_done").find(", 23, 9"), std::string::npos);
    EXPECT_EQ(last_args("pavo", "pavo_kesk_snapshot_done"), "<none>");
}

TEST_F(Gsync, SnapshotWithoutTheTransportNoticeAndOfAClosedStore)
{
    fu_global.flags = FU_GLOBAL_FLAG_NO_PAVO_SNAPSHOT_DONE;
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    EXPECT_NE(last_args("hadro", "hadro_gsync_snapshot_done").find(", 0, 9"), std::string::npos);
    EXPECT_EQ(last_args("pavo", "pavo_kesk_snapshot_done"), "<none>");
    fu_global.flags = 0;
    // Closed and set to null, so the snapshot meets an entry without a handle. That raises an
    // assert and is reported as 16, while the other store is still copied.
    kesk2_close(static_cast<kesk_handle_t *>(app_->service));
    app_->service = nullptr;
    standin_journal_ctl_reset();
    // A new base, so that the copies of the first run cannot satisfy the check on rt.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, "volatile:/gs2/"), 0u);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_NE(last_args("hadro", "hadro_gsync_snapshot_done").find(", 16, 9"), std::string::npos);
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/gs2/rt", "k"), "new");
}

TEST_F(Gsync, ReadyReplacesTheStoresRestoresAndQueuesTheEvent)
{
    ASSERT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    // The standby's own, older state.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // The copy made above still holds "new", so finding "new" later proves that the store was
    // replaced. The NO_GSYNC store has no copy and must keep "standby".
    put(rt_, "k", "old");
    put(nog_, "n", "standby");
    standin_journal_ctl_reset();
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), 0u);
    // The hook read the new value, so it ran after the stores had been replaced and opened again.
    EXPECT_EQ(restored, "new");
    EXPECT_EQ(restore_calls, 1);
    EXPECT_EQ(kelvo_test::kesk_value(rt_->uri, "k"), "new");
    EXPECT_EQ(kelvo_test::kesk_value(nog_->uri, "n"), "standby");
    EXPECT_NE(rt_->service, nullptr);
    // The flags are kept by tenx from index 0, so tenx 1 is slot 0.
    EXPECT_TRUE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
    EXPECT_EQ(done_cb_calls, 1);
    int ready_done = standin_journal_ctl_find("hadro", "hadro_gsync_ready_done", 0);
    int notice = standin_journal_ctl_find("pavo", "pavo_gsync_done", 0);
    ASSERT_GE(ready_done, 0);
    // Compares places in the journal: the transport hears of the end only after the system manager
    // has been told.
    EXPECT_GT(notice, ready_done);
    EXPECT_EQ(last_args("pavo", "pavo_gsync_done"), "12, 2, 12 13");
    ASSERT_EQ(fu_global.ha_q.len, 1u);
    void *head = nullptr;
    // Only looks at the head; the event stays queued and TearDown frees it.
    ASSERT_EQ(fu_cq_peek_head_node_data(&fu_global.ha_q, &head), FU_OK);
    EXPECT_EQ(static_cast<fu_fsm_event_t *>(head)->event_id, EV_GSYNC_DONE);
    EXPECT_EQ(static_cast<fu_fsm_event_t *>(head)->arg, 1u);
}

TEST_F(Gsync, ReadyEdgeCases)
{
    ASSERT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // NO_GSYNC: nothing at all.
    fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC;
    // The result is 0 although nothing was done; the untouched restore counter shows that the
    // callback left early.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), 0u);
    EXPECT_EQ(restore_calls, 0);
    fu_global.flags = 0;
    // A NULL base.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    // A failing hook: its code, no flag, no event.
    ready_hook_result = 44;
    // The hook's own code is passed on, and the completion does not start.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), 44u);
    EXPECT_FALSE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
    EXPECT_EQ(fu_global.ha_q.len, 0u);
    // A hook failing with 1 is not taken as "message kept".
    ready_hook_result = 1;
    // A result of 1 would tell the dispatcher that the callback kept the message, so it is turned
    // into FU_ERR_FAILURE.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), FU_ERR_FAILURE);
    // Back to success, so the errors that follow cannot come from the hook.
    ready_hook_result = 0;
    // A tenx outside 1 to 5.
    EXPECT_EQ(dispatch(6, HADRO_CTL_OPC_GSYNC_READY, kBase), FU_ERR_BAD_ARG);
    // A failing shared-database step.
    kelvo_client_ctl_set_gsync_results(0, 7);
    // The hook succeeds this time, so the 7 comes from the later step; it too must leave the done
    // flag clear.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), 7u);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_FALSE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
}

// A reopen that leaves a store without a handle ends the completion before
// anything is reported: no flag, no callback, no ready-done, no notice, no event.
TEST_F(Gsync, ReadyWithAFailedReopenReportsNothing)
{
    ASSERT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    standin_journal_ctl_reset();
    // The copies open their two sources; the reopen's open and the create
    // that follows it fail.
    kesk_ctl_fail_nth("kesk_open", 3, 0x80480005u);
    // The create is the fallback for a failed open. Both must fail, or the store would get a
    // handle and the completion would go on.
    kesk_ctl_fail_next("kesk_create", 0x80480005u);
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), FU_ERR_FAILURE);
    EXPECT_FALSE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
    EXPECT_EQ(done_cb_calls, 0);
    EXPECT_EQ(restore_calls, 0);
    EXPECT_EQ(last_args("hadro", "hadro_gsync_ready_done"), "<none>");
    EXPECT_EQ(last_args("pavo", "pavo_gsync_done"), "<none>");
    EXPECT_EQ(fu_global.ha_q.len, 0u);
}

// With bit 0 of the store-sync restore flag the application's restore hook
// is not called; the completion goes on and queues its event.  When the
// event cannot be had (FU_ERR_NO_MEMORY, which reads as "message kept") the
// ready answers FU_ERR_FAILURE, after the flag and the reports.
TEST_F(Gsync, ReadyWithTheRestoreFlagAndWithoutAnEvent)
{
    ASSERT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, kBase), 0u);
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    ASSERT_EQ(fu_sync_kesk_to_standby_enable(kQueue, 1), FU_OK);
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), 0u);
    // Switched off before the second part, where the restore hook is expected to run again.
    fu_sync_kesk_to_standby_disable();
    EXPECT_EQ(restore_calls, 0);
    EXPECT_TRUE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
    EXPECT_EQ(fu_global.ha_q.len, 1u);
    void *ev = nullptr;
    u32 cookie = 0;
    // Taken out and freed, so that the length of 0 checked in the second part means no new event
    // was queued.
    ASSERT_EQ(fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie), FU_OK);
    FU_FREE(ev);

    // The flag and the journal still hold the first run's results and would hide what the second
    // run does.
    fu_global.ha_flags[0] = 0;
    standin_journal_ctl_reset();
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_READY, kBase), FU_ERR_FAILURE);
    // The counter was 0 after the first run, so this one call belongs to the second, before the
    // event failed.
    EXPECT_EQ(restore_calls, 1);
    EXPECT_EQ(fu_global.ha_q.len, 0u);
    // The ready-done report had gone out before the event was asked for, so the system manager
    // sees a completed sync although the callback answers with an error.
    EXPECT_NE(last_args("hadro", "hadro_gsync_ready_done"), "<none>");
}

TEST_F(Gsync, FatalFailureOnlyReachesTheSyslogCallback)
{
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_FAILED, nullptr, 5), 0u);
    // The error code reaches the application unchanged; the sync is not marked as done.
    EXPECT_EQ(last_args("app", "syslog"), "5");
    EXPECT_FALSE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
}

TEST_F(Gsync, NonFatalFailureCompletesWithoutRestore)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // With always-on set, the non-fatal failure lets the standby go on. The child test below sets
    // another flag and ends the process.
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_ALWAYS_ON;
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_FAILED, nullptr, HADRO_GSYNC_NONFATAL_ERR), 0u);
    EXPECT_EQ(restore_calls, 0);
    // Marked as done, but without an event and without a restore, since no copies were taken over.
    EXPECT_EQ(fu_global.ha_q.len, 0u);
    EXPECT_TRUE(fu_global.ha_flags[0] & FU_HA_FLAG_GSYNC_DONE);
    EXPECT_EQ(kesk_ctl_sysctl_get(1), 0x80000003u);
    fu_global.conditional_data.flags = 0;
    // A failure after a completed sync is only a warning.
    EXPECT_EQ(dispatch(1, HADRO_CTL_OPC_GSYNC_FAILED, nullptr, 5), 0u);
}

// A conditional standby ends on a non-fatal failure.
TEST(GsyncChild, NonFatalFailureEndsAConditionalStandby)
{
    // The body runs twice: the parent starts the program again for this test and judges the
    // result, and the child goes on below. The child has to end its process, which would take the
    // whole test run with it.
    if (!kelvo_test::in_child()) {
        // The child writes its journal to a file, because its memory is gone by the time the
        // parent looks.
        std::string journal = kelvo_test::write_temp_file("journal", "");
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_STANDIN_JOURNAL", journal}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // An exit code of 0 alone could also come from a test that ran to its end. Without the
        // passed line, the process must have ended inside the dispatch.
        EXPECT_EQ(r.out.find("[  PASSED  ]"), std::string::npos);
        bool syslog63 = false;
        // The entry is searched for among all lines, so other calls may be recorded before or
        // after it.
        for (const auto &l : kelvo_test::read_journal_file(journal))
            syslog63 = syslog63 || (l.lib == "app" && l.fn == "syslog" && l.args == "63");
        EXPECT_TRUE(syslog63);
        return;
    }
    // The child does not use the fixture, so it sets by hand the few globals that the failure
    // callback needs.
    kelvo_test::reset_platform();
    fu_global.tenx_id = 1;
    fu_global.pavo_q = kQueue;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.app_syslog_fn = app_syslog;
    fu_global.conditional_data.flags = FU_CONDNAL_FLAG_REQ_OPCODE;
    u32 word = 0;
    pavo_msg_t sent{};
    ASSERT_EQ(hadro_ctl_make_msg(kQueue, 1, HADRO_CTL_OPC_GSYNC_FAILED, &word, 0, nullptr, 0, &sent), 0);
    hadro_ctl_set_gsync_result(sent.msg_id, HADRO_GSYNC_NONFATAL_ERR);
    pavo_msg_t m{};
    ASSERT_EQ(pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
    hadro_dispatch(&m);
    // Reached only if the dispatch returns; the failure then gives the child a non-zero exit code,
    // which the parent sees.
    ADD_FAILURE() << "did not exit";
}

}  // namespace
