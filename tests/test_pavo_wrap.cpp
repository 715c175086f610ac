// Transport wrappers: receive, send, notify, respond, drop and reject with
// their history records and error paths; receive profiling; the per-opcode
// history filter.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "durno_ctl.h"
#include "hadro_ctl.h"
#include "kolt_ctl.h"
#include "kelvo_client_ctl.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"
#include "welk_ctl.h"

namespace {

constexpr u32 kSap = 7;
constexpr u32 kOpc = 300;

class PavoWrap : public kelvo_test::MsgEnv {};

// Returns the record by value, so a caller can read a field straight from the call. The check is
// an EXPECT because gtest's ASSERT macros need a void function; a bad index therefore reports a
// failure and yields an all-zero record instead of stopping the test.
mirbo_ctl_pavo_event_t pavo_event(u32 i)
{
    mirbo_ctl_pavo_event_t ev{};
    EXPECT_EQ(mirbo_ctl_pavo_event_get(i, &ev), 0);
    return ev;
}

TEST_F(PavoWrap, ReceiveRecordsTheMessageAndTracesOnlyWhenAsked)
{
    pavo_ctl_inject_simple(kSap, kOpc, "ab", 2, nullptr);
    pavo_msg_t msg{};
    ASSERT_EQ(fu_pavo_recv(kSap, &msg, 0), 0);
    EXPECT_EQ(pavo_opc_get(&msg), kOpc);
    ASSERT_EQ(mirbo_ctl_pavo_event_count(), 1u);
    EXPECT_EQ(pavo_event(0).kind, 3u);
    EXPECT_EQ(pavo_event(0).error, 0);
    // The history record keeps the first 20 bytes of the message handle, enough to match a record
    // to its message.
    EXPECT_EQ(std::memcmp(pavo_event(0).handle, &msg, 20), 0);
    EXPECT_EQ(loqet_ctl_pavo_count(), 0u);

    fu_fsm_trace_pavo_msg(1);
    pavo_ctl_inject_simple(kSap, kOpc, "ab", 2, nullptr);
    ASSERT_EQ(fu_pavo_recv(kSap, &msg, 0), 0);
    ASSERT_EQ(loqet_ctl_pavo_count(), 1u);
    // Starts at 9, which is neither the 0 expected for a receive nor the 1 for a send, so a getter
    // that wrote nothing would fail the check.
    u32 direction = 9;
    u8 handle[20];
    loqet_ctl_pavo_get(0, &direction, handle);
    EXPECT_EQ(direction, 0u);
}

TEST_F(PavoWrap, FailedReceiveIsRecordedWithItsErrno)
{
    pavo_msg_t msg{};
    // Cleared first so that an errno left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(fu_pavo_recv(kSap, &msg, 0), -1);  // empty queue
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(mirbo_ctl_pavo_event_count(), 1u);
    EXPECT_EQ(pavo_event(0).kind, 3u);
    EXPECT_EQ(pavo_event(0).error, EAGAIN);
}

// One flagged record must silence the receive, send and notify wrappers alike. Tracing is switched
// on as well, to show that the flag wins over it.
TEST_F(PavoWrap, OpcodeWithoutHistoryIsNeitherRecordedNorTraced)
{
    fu_pavo_msg_info_t info{};
    info.opcode = kOpc;
    info.flags = FU_OPC_NO_EV_HIST;
    add_msg_info(&info);
    fu_fsm_trace_pavo_msg(1);
    pavo_ctl_inject_simple(kSap, kOpc, nullptr, 0, nullptr);
    pavo_msg_t msg{};
    ASSERT_EQ(fu_pavo_recv(kSap, &msg, 0), 0);
    pavo_msg_t sent{};
    ASSERT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, nullptr, 0, &sent, nullptr, nullptr), 0);
    ASSERT_EQ(fu_pavo_send_notify(kSap, kOpc, nullptr, 0, nullptr), 0);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
    EXPECT_EQ(loqet_ctl_pavo_count(), 0u);
}

// With a handle to fill, the caller gets the sent message and must release it. With a null handle
// the wrapper releases it itself, after showing it to the client.
TEST_F(PavoWrap, SendHandsTheMessageOverOrReleasesIt)
{
    fu_fsm_trace_pavo_msg(1);
    pavo_msg_t sent{};
    ASSERT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, (void *)"xyz", 3, &sent, nullptr, nullptr), 0);
    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dest_addr, 0x10u);
    EXPECT_EQ(s->dest_sap, 3u);
    EXPECT_EQ(s->opcode, kOpc);
    EXPECT_EQ(std::memcmp(&s->msg, &sent, sizeof sent), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&sent), 1);
    EXPECT_EQ(pavo_event(0).kind, 4u);
    u32 direction = 9;
    u8 handle[20];
    loqet_ctl_pavo_get(0, &direction, handle);
    EXPECT_EQ(direction, 1u);

    ASSERT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // Two messages were sent, but the second had no handle to go to. The first is still held by
    // this test, which leaves one live, and the client's pre-drop count of 1 comes from the
    // second.
    EXPECT_EQ(pavo_ctl_live_count(), 1u);  // only the one handed over
    EXPECT_EQ(kelvo_client_ctl_pre_drop_count(), 1u);
}

TEST_F(PavoWrap, FailedSendReturnsMinusOneAndRecordsNothing)
{
    pavo_ctl_fail_next("pavo_send", -1, ENOBUFS);
    pavo_msg_t sent{};
    errno = 0;
    EXPECT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, nullptr, 0, &sent, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
    // Armed again for the notify, because the send above has used up the first failure.
    pavo_ctl_fail_next("pavo_send", -1, ENOBUFS);
    EXPECT_EQ(fu_pavo_send_notify(kSap, kOpc, nullptr, 0, nullptr), -1);
}

TEST_F(PavoWrap, NotifyWithoutHandleSendsThenReturnsTheReleaseResult)
{
    ASSERT_EQ(fu_pavo_send_notify(kSap, kOpc, nullptr, 0, nullptr), 0);
    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dest_addr, FU_PAVO_DEFAULT_DEST);
    EXPECT_EQ(s->dest_sap, 0u);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    EXPECT_EQ(pavo_ctl_was_dropped(s->msg.msg_id), 1);

    // Only the release is made to fail here, not the send. A -1 from a notify without a handle
    // therefore does not prove that nothing went out, and a caller that retries on it may send
    // twice.
    durno_ctl_fail_next("durno_drop", -1, EIO);
    EXPECT_EQ(fu_pavo_send_notify(kSap, kOpc, nullptr, 0, nullptr), -1);
}

TEST_F(PavoWrap, HeartbeatBeforeSendOnlyOnTheHeartbeatChassis)
{
    // 23 to 25 are the types that send a heartbeat, and 22 and 26 sit just outside that range. The
    // last case repeats 24 with a failing query: no heartbeat goes out, yet the send itself must
    // still succeed.
    struct Case {
        int32_t chassis;
        bool fail_query;
        u32 heartbeats;
    } cases[] = {{23, false, 1}, {24, false, 1}, {25, false, 1}, {26, false, 0}, {22, false, 0}, {24, true, 0}};
    for (const Case &c : cases) {
        // The resets come before the type is set, so that they cannot wipe it, and they restart
        // the heartbeat count so that each case is judged alone.
        welk_ctl_reset();
        hadro_ctl_reset();
        welk_ctl_set_chassis_type(c.chassis);
        if (c.fail_query)
            welk_ctl_fail_next("welk_get_chassis_type", -1, EIO);
        ASSERT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, nullptr, 0, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(hadro_ctl_call_count("hadro_try_sending_heartbeat"), c.heartbeats) << c.chassis;
    }
}

TEST_F(PavoWrap, ResponseOfAnUnawareServiceLeavesOnTheSap)
{
    hadro_ctl_set_tenx_srv_type(0);
    // 99 is set up as the other possible destination. A response that took it would leave on 99
    // instead of 7.
    pavo_ctl_set_tenx_q(kSap, 2, 99);
    pavo_msg_t req = receive(kSap, kOpc);
    pavo_msg_t sent{};
    ASSERT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, &sent), 0);
    EXPECT_EQ(pavo_ctl_sent_last()->sap, kSap);
    EXPECT_EQ(pavo_ctl_sent_last()->opcode_arg, 0u);
    EXPECT_EQ(pavo_ctl_sent_last()->has_request, 1);
    // Record 0 is already the send, so the receive() helper used above leaves no history record of
    // its own.
    EXPECT_EQ(pavo_event(0).kind, 4u);
}

TEST_F(PavoWrap, DropLetsTheClientSeeTheMessageAndReleasesIt)
{
    pavo_msg_t msg = receive(kSap, kOpc);
    EXPECT_EQ(fu_pavo_drop(kSap, &msg), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&msg), 0);
    ASSERT_EQ(kelvo_client_ctl_pre_drop_count(), 1u);
    EXPECT_EQ(fu_pavo_drop(kSap, &msg), -1);  // already released: the release's result
}

// ---- respond-with-reject ----

struct RejectCase {
    // Becomes the suffix of the gtest test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    u32 msg_type;
    u32 sync_event;
    u32 is_reject;
    u8 tenx;
    u32 state;
    // The expected outcome. It has to be given per case because the call returns 0 whether or not
    // a reject goes out.
    bool sent;
};

// MsgEnv already brings in the gtest Test base, so the parameter support comes from
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class Reject : public kelvo_test::MsgEnv, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Reject, SendsOnlyWhereAllowed)
{
    const RejectCase &c = GetParam();
    // The state of tenx n is kept at index n - 1, so tenx 3 sets app_state[2]. The range check
    // keeps the 0 case from writing to index -1.
    if (c.tenx >= 1 && c.tenx <= 5)
        fu_global.app_state[c.tenx - 1] = c.state;
    pavo_ctl_msg_t m{};
    m.opcode = kOpc;
    m.msg_type = c.msg_type;
    m.sync_event = c.sync_event;
    m.is_reject = c.is_reject;
    m.tenx_id = c.tenx;
    pavo_msg_t req{};
    ASSERT_EQ(pavo_ctl_make_received(kSap, &m, &req), 0);
    // Byte 16 of the handle holds the tenx less one. Case 9 stores 8, and case 0 stores 255, which
    // wraps round to 0 when one is added in eight bits. The byte is patched after the message is
    // made, and neither value may lead to a reject.
    if (c.tenx == 0 || c.tenx > 5)
        reinterpret_cast<u8 *>(&req)[16] = (u8)(c.tenx - 1);  // a handle from elsewhere
    pavo_msg_t reply{};
    // The arguments 5, 6 and 1 all differ, so that a swap between them would show in the checks
    // below.
    EXPECT_EQ(fu_pavo_respond_reject(kSap, 5, 6, &req, &reply, 1), 0);
    EXPECT_EQ(pavo_ctl_sent_count(), c.sent ? 1u : 0u);
    if (c.sent) {
        const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
        EXPECT_EQ(s->kind, (u32)PAVO_CTL_SENT_REJECT);
        EXPECT_EQ(s->reject_arg1, 5u);
        EXPECT_EQ(s->reject_arg2, 6u);
        EXPECT_EQ(s->reject_flag, 1u);
        ASSERT_EQ(mirbo_ctl_pavo_event_count(), 1u);
        EXPECT_EQ(pavo_event(0).kind, 4u);
        EXPECT_EQ(pavo_event(0).reject, 1u);
        EXPECT_EQ(pavo_ctl_msg_is_live(&reply), 1);
    }
}

// Tenx 1 is answered even in cold standby, whereas tenx 3 is refused in LC_NORMAL and answered
// when active or standby. The notification, already_reject and mirrored cases use tenx 1, so their
// refusal comes from the message itself and not from the tenx.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reject,
    ::testing::Values(RejectCase{"request_tenx1", 0, 0, 0, 1, 0, true},
                      RejectCase{"tenx1_whatever_state", 0, 0, 0, 1, FU_APP_STATE_COLD_STANDBY, true},
                      RejectCase{"notification", PAVO_MSG_TYPE_NOTIFICATION, 0, 0, 1, 1, false},
                      RejectCase{"already_reject", 0, 0, 1, 1, 1, false},
                      RejectCase{"mirrored", 0, PAVO_EVENT_ENQUEUE_COMMIT, 0, 1, 1, false},
                      RejectCase{"tenx3_lc_normal", 0, 0, 0, 3, FU_APP_STATE_LC_NORMAL, false},
                      RejectCase{"tenx3_active", 0, 0, 0, 3, FU_APP_STATE_ACTIVE, true},
                      RejectCase{"tenx3_standby", 0, 0, 0, 3, FU_APP_STATE_STANDBY, true},
                      RejectCase{"tenx_above_5", 0, 0, 0, 9, 0, false},
                      RejectCase{"tenx_byte_wraps_to_0", 0, 0, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

TEST_F(PavoWrap, RejectWithoutReplyHandleReleasesTheReply)
{
    pavo_msg_t req = receive(kSap, kOpc);
    EXPECT_EQ(fu_pavo_respond_reject(kSap, 0, 0, &req, nullptr, 0), 0);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_was_dropped(pavo_ctl_sent_last()->msg.msg_id), 1);
}

// Unlike the send wrappers, which return -1 and leave the cause in errno, this one returns the
// positive errno value. A caller testing for a negative result would miss the failure.
TEST_F(PavoWrap, FailedRejectReturnsItsErrno)
{
    pavo_msg_t req = receive(kSap, kOpc);
    pavo_ctl_fail_next("pavo_respond_reject", -1, ENOMEM);
    EXPECT_EQ(fu_pavo_respond_reject(kSap, 0, 0, &req, nullptr, 0), ENOMEM);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
}

TEST_F(PavoWrap, RespondRejectSwitch)
{
    EXPECT_EQ(is_fu_pavo_respond_reject_enabled(), 0u);
    fu_pavo_respond_reject_enable();
    EXPECT_EQ(respond_reject_enabled, 1);
    EXPECT_EQ(is_fu_pavo_respond_reject_enabled(), 1u);
    // The switch is a global that outlives the fixture object, so it is put back by hand to keep
    // later tests from starting with it on.
    respond_reject_enabled = 0;
}

// ---- receive profiling ----

TEST_F(PavoWrap, ProfilingBorrowsAndCarriesSeconds)
{
    fu_pavo_msg_info_t info{};
    // Counts the call and stamps the start time. The stamp is overwritten below with a chosen one,
    // so this call has to come first.
    fu_pavo_recv_hook_before(&info);
    EXPECT_EQ(info.prof_calls, 1u);
    // Pretend the message came in 200 ms ago, across a second boundary.
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Subtracts 200000 microseconds by hand, borrowing a second when needed. A clock of 10 s and
    // 150000 us gives a start of 9 s and 950000 us; 10 s and 500000 us gives 10 s and 300000 us.
    u32 start_usec = (u32)now.tv_usec >= 200000 ? (u32)now.tv_usec - 200000 : (u32)now.tv_usec + 800000;
    u32 start_sec = (u32)now.tv_usec >= 200000 ? (u32)now.tv_sec : (u32)now.tv_sec - 1;
    info.prof_start = {start_sec, start_usec};
    // Chosen to force a carry: 5.9 s plus the 0.2 s just measured is 6.1 s, which must be stored
    // as 6 and 100000, not as 5 and 1100000. The upper bounds below allow 50 ms for the time that
    // passes between reading the clock and the hook reading it.
    info.prof_total = {5, 900000};
    fu_pavo_recv_hook_after(&info);
    EXPECT_EQ(info.prof_total.tv_sec, 6u);
    EXPECT_GE(info.prof_total.tv_usec, 100000u);
    EXPECT_LT(info.prof_total.tv_usec, 150000u);
    EXPECT_EQ(info.prof_max.tv_sec, 0u);
    EXPECT_GE(info.prof_max.tv_usec, 200000u);
    EXPECT_LT(info.prof_max.tv_usec, 250000u);

    // A shorter handling leaves the maximum as it is.
    fu_pavo_msg_info_t before = info;
    // Stamps a fresh start, so the time measured next is close to zero and far below the 200 ms
    // maximum.
    fu_pavo_recv_hook_before(&info);
    fu_pavo_recv_hook_after(&info);
    EXPECT_EQ(info.prof_calls, 2u);
    EXPECT_EQ(info.prof_max.tv_sec, before.prof_max.tv_sec);
    EXPECT_EQ(info.prof_max.tv_usec, before.prof_max.tv_usec);
}

TEST_F(PavoWrap, ProfilingReportIsBoundedAndCountsWhatItWrote)
{
    fu_pavo_msg_info_t recs[2]{};
    recs[0].opcode = 10;
    recs[0].prof_calls = 3;
    recs[0].prof_total = {1, 5};
    recs[0].prof_max = {0, 7};
    recs[1].opcode = 11;  // never called
    fu_global.pavo_msg_info = recs;
    fu_global.pavo_msg_info_count = 2;
    pavo_ctl_set_opc_name(10, "OPC_TEN");

    char buf[256];
    // Index -1 asks for the heading. The result 2 equals the number of records and is not the
    // length of the text, unlike the results for record indexes below.
    EXPECT_EQ(fu_pavo_get_prof_data(buf, sizeof buf, -1), 2);
    EXPECT_EQ(std::strncmp(buf, "pavo_info: Opcode", 17), 0);

    int n = fu_pavo_get_prof_data(buf, sizeof buf, 0);
    EXPECT_EQ(n, (int)std::strlen(buf));
    EXPECT_NE(std::strstr(buf, "OPC_TEN"), nullptr);
    EXPECT_NE(std::strstr(buf, "3 "), nullptr);

    EXPECT_EQ(fu_pavo_get_prof_data(buf, sizeof buf, 1), 0);   // no calls
    EXPECT_EQ(fu_pavo_get_prof_data(buf, sizeof buf, 2), 0);   // past the records
    EXPECT_EQ(fu_pavo_get_prof_data(buf, sizeof buf, 500), 0);

    char small[16];
    // The 16 bytes take 15 characters and the terminator. The result is what was really written,
    // not the full length that snprintf would report, so a caller can advance its buffer by it.
    EXPECT_EQ(fu_pavo_get_prof_data(small, sizeof small, 0), 15);
    EXPECT_EQ(std::strlen(small), 15u);

    // An opcode the transport cannot name prints an empty name.
    pavo_ctl_set_auto_opc_names(0);
    // Removes the name given above. Automatic names are switched off first, so that the lookup has
    // nothing to fall back on.
    pavo_ctl_set_opc_name(10, nullptr);
    n = fu_pavo_get_prof_data(buf, sizeof buf, 0);
    EXPECT_EQ(n, (int)std::strlen(buf));
    EXPECT_EQ(std::strstr(buf, "(null)"), nullptr);
    // The records live on this test's stack, so the global pointer must be cleared before the test
    // returns.
    fu_global.pavo_msg_info = nullptr;
    fu_global.pavo_msg_info_count = 0;
}

// ---- event-history filter ----

fu_ev_hist_msg_t filter(u32 opcode, u32 flag)
{
    // Both fields travel in network byte order, so opcode 300 is stored as the bytes 00 00 01 2C.
    // A zero flag turns history off for the opcode and a nonzero one turns it back on.
    return fu_ev_hist_msg_t{htonl(opcode), htonl(flag)};
}

// Where the opcode has no record, turning history off adds one, and turning it on again takes that
// record out. The receive in between shows that the added record really suppresses history.
TEST_F(PavoWrap, FilterCreatesAndRemovesItsOwnRecord)
{
    fu_ev_hist_msg_t off = filter(kOpc, 0);
    fu_add_rem_logging_from_ev_hist_msg(&off);
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_OK);
    EXPECT_EQ(static_cast<fu_pavo_msg_info_t *>(data)->flags, 0xC000u);

    pavo_ctl_inject_simple(kSap, kOpc, nullptr, 0, nullptr);
    pavo_msg_t msg{};
    ASSERT_EQ(fu_pavo_recv(kSap, &msg, 0), 0);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);

    fu_ev_hist_msg_t on = filter(kOpc, 1);
    fu_add_rem_logging_from_ev_hist_msg(&on);
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_ERR_HT_NOT_FOUND);
    fu_add_rem_logging_from_ev_hist_msg(&on);  // nothing left to change
}

TEST_F(PavoWrap, FilterOnlyFlipsTheBitOfAnApplicationRecord)
{
    fu_pavo_msg_info_t info{};
    info.opcode = kOpc;
    info.flags = FU_OPC_PAVO_LOG;
    // The table refers to this very object, not to a copy, which is why the changed flags can be
    // read from info below.
    add_msg_info(&info);
    fu_ev_hist_msg_t off = filter(kOpc, 0);
    fu_add_rem_logging_from_ev_hist_msg(&off);
    EXPECT_EQ(info.flags, FU_OPC_PAVO_LOG | FU_OPC_NO_EV_HIST);
    // Uses 7 rather than 1 to show that any nonzero flag counts as on.
    fu_ev_hist_msg_t on = filter(kOpc, 7);
    fu_add_rem_logging_from_ev_hist_msg(&on);
    EXPECT_EQ(info.flags, FU_OPC_PAVO_LOG);
    void *data = nullptr;
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_OK);
}

TEST_F(PavoWrap, FilterIgnoresUnnamedOpcodesAndFreesARecordItCannotEnter)
{
    pavo_ctl_set_auto_opc_names(0);
    fu_ev_hist_msg_t off = filter(kOpc, 0);
    fu_add_rem_logging_from_ev_hist_msg(&off);
    void *data = nullptr;
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_ERR_HT_NOT_FOUND);

    // The opcode needs a name again, or the request would stop at the name check and never reach
    // the failing insert.
    pavo_ctl_set_auto_opc_names(1);
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);  // inserts now fail
    // Counted after the table is destroyed, so that blocks freed by the destroy do not blur the
    // comparison. An equal count afterwards means the record that could not be entered was freed.
    u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    fu_add_rem_logging_from_ev_hist_msg(&off);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
}

TEST_F(PavoWrap, FilterRequestInAMessageIsLengthChecked)
{
    fu_ev_hist_msg_t off = filter(kOpc, 0);
    pavo_msg_t short_msg{}, full_msg{};
    pavo_ctl_msg_t m{};
    m.opcode = 1;
    m.payload = &off;
    // Four bytes cover the opcode but not the flag, so the request must be ignored. The same
    // payload at full length is then accepted, which leaves the length as the only difference.
    m.len = 4;
    ASSERT_EQ(pavo_ctl_make_received(kSap, &m, &short_msg), 0);
    m.len = sizeof off;
    ASSERT_EQ(pavo_ctl_make_received(kSap, &m, &full_msg), 0);
    void *data = nullptr;
    fu_add_rem_logging_from_ev_hist_pavo_msg(&short_msg);
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_ERR_HT_NOT_FOUND);
    fu_add_rem_logging_from_ev_hist_pavo_msg(&full_msg);
    EXPECT_EQ(fu_hashtable_find(&fu_global.pavo_msg_info_ht, kOpc, &data), FU_OK);
    // Takes out the record that the full message created, so that the test does not leave it in
    // the table.
    fu_ev_hist_msg_t on = filter(kOpc, 1);
    fu_add_rem_logging_from_ev_hist_msg(&on);
}

}  // namespace
