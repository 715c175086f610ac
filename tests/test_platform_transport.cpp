// The transport stand-ins' control paths that the library's tests rely on.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "durno.h"
#include "durno_ctl.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace {

class Transport : public ::testing::Test {
  protected:
    // Resetting on both sides keeps queued messages, armed failures and recorded calls from
    // leaking into or out of a test.
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }
};

TEST_F(Transport, QueuesDeliverInOrderPerSap)
{
    pavo_msg_t in[3];
    ASSERT_EQ(0, pavo_ctl_inject_simple(7, 100, "a", 1, &in[0]));
    // This message for SAP 8 sits between the two for SAP 7. If the queues were shared, the second
    // receive on SAP 7 would return opcode 200 instead of 101.
    ASSERT_EQ(0, pavo_ctl_inject_simple(8, 200, "b", 1, &in[1]));
    ASSERT_EQ(0, pavo_ctl_inject_simple(7, 101, "c", 1, &in[2]));
    EXPECT_EQ(2u, pavo_ctl_queue_depth(7));

    pavo_msg_t m;
    ASSERT_EQ(0, pavo_recv(7, &m, 0));
    EXPECT_EQ(100u, pavo_opc_get(&m));
    EXPECT_EQ(in[0].msg_id, pavo_msg_id_get(&m));
    EXPECT_EQ('a', *static_cast<char *>(pavo_payload_get(&m)));
    ASSERT_EQ(0, pavo_recv(7, &m, 0));
    EXPECT_EQ(101u, pavo_opc_get(&m));
    ASSERT_EQ(0, pavo_recv(8, &m, 0));
    EXPECT_EQ(200u, pavo_opc_get(&m));

    errno = 0;
    // Both messages of SAP 7 are gone, so the receive fails at once. The error is visible in errno
    // and also per queue through pavo_errno_get.
    EXPECT_EQ(-1, pavo_recv(7, &m, 0));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(EAGAIN, pavo_errno_get(7));
    // Ids and tokens are unique.
    EXPECT_NE(in[0].msg_id, in[2].msg_id);
    EXPECT_NE(in[0].rr_token, in[2].rr_token);
}

TEST_F(Transport, InjectedFieldsReachTheAccessors)
{
    // The two recipients differ in address and in the acked flag, so the checks below can tell
    // which entry an index returned.
    const pavo_recipient_t recips[2] = {{0x01010000, 1}, {0x08, 0}};
    pavo_ctl_msg_t in{};
    in.opcode = 55;
    in.msg_id = 9;
    in.rr_token = 0x77;
    in.saddr = {0x01020000, 33};
    in.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
    in.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
    in.is_reject = 1;
    // Tenx ids are one-based when injected but zero-based when read: this 3 comes back as 2 from
    // both the raw message byte and pavo_src_tenx_id_get.
    in.tenx_id = 3;
    in.recips = recips;
    in.num_recips = 2;
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_ctl_inject(4, &in, nullptr));
    ASSERT_EQ(0, pavo_recv(4, &m, 0));
    EXPECT_EQ(9u, pavo_msg_id_get(&m));
    EXPECT_EQ(0x77u, pavo_rr_token_get(&m));
    EXPECT_EQ(2u, pavo_sync_event_get(&m));
    EXPECT_EQ(1u, pavo_msg_type_get(&m));
    EXPECT_EQ(1, pavo_is_reject(&m));
    // Reads the raw byte at offset 16 rather than using an accessor, so this check pins the layout
    // of pavo_msg_t and fails if the field moves.
    EXPECT_EQ(2, reinterpret_cast<const uint8_t *>(&m)[16]);  // receiving tenx - 1
    pavo_addr_t a;
    ASSERT_EQ(0, pavo_saddr_get(&m, &a));
    EXPECT_EQ(0x01020000u, a.node_addr);
    EXPECT_EQ(33u, a.sap);
    EXPECT_EQ(2, pavo_src_tenx_id_get(&m));
    ASSERT_EQ(2, pavo_num_recepients_get(&m));
    EXPECT_EQ(1u, pavo_msg_recepient_get(&m, 0)->acked);
    EXPECT_EQ(0x08u, pavo_msg_recepient_get(&m, 1)->node_addr);
    // Valid indexes run from 0 to the count minus one; with two recipients, index 2 yields null
    // rather than an entry past the end.
    EXPECT_EQ(nullptr, pavo_msg_recepient_get(&m, 2));
}

TEST_F(Transport, SendKeepsACopyOfPayloadAndScatterList)
{
    char payload[4] = {'a', 'b', 'c', 'd'};
    char tail[2] = {'x', 'y'};
    // The scatter list supplies a second piece of the body: 4 payload bytes followed by 2 tail
    // bytes are expected as one recorded block of 6.
    struct iovec iov = {tail, sizeof tail};
    pavo_send_opts_t opts{};
    opts.mode = PAVO_SEND_MODE_NOTIFY;
    opts.iov = &iov;
    opts.iov_count = 1;
    opts.iov_valid = 1;
    pavo_msg_t sent;
    ASSERT_EQ(0, pavo_send(5, PAVO_DEFAULT_DEST, 0, 300, payload, 4, &sent, nullptr, &opts));
    // Changing the caller's buffer after the send shows that the record holds its own copy: the
    // comparison below still finds 'a' in the first byte.
    payload[0] = 'z';

    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(PAVO_CTL_SENT_SEND, s->kind);
    EXPECT_EQ(300u, s->opcode);
    // The notify mode in the options is what turns the recorded message type into a notification;
    // no type is passed directly.
    EXPECT_EQ(PAVO_MSG_TYPE_NOTIFICATION, s->msg_type);
    ASSERT_EQ(6u, s->len);
    EXPECT_EQ(0, std::memcmp(s->payload, "abcdxy", 6));
    EXPECT_EQ(1, s->has_opts);
    EXPECT_EQ(1u, s->opts.iov_valid);
    // The handle given back to the sender must match the recorded one byte for byte, since later
    // calls identify the message by it.
    EXPECT_EQ(0, std::memcmp(&s->msg, &sent, sizeof sent));
    // The sender owns the sent message until it releases it.
    EXPECT_EQ(1, pavo_ctl_msg_is_live(&sent));
    EXPECT_EQ(0, durno_drop(5, &sent));
    EXPECT_EQ(0, pavo_ctl_msg_is_live(&sent));
    // Without a handle the message is not kept.
    ASSERT_EQ(0, pavo_send(5, PAVO_DEFAULT_DEST, 0, 301, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, pavo_ctl_live_count());
}

TEST_F(Transport, ResponseAndRejectAnswerTheRequest)
{
    pavo_ctl_msg_t in{};
    in.opcode = 40;
    in.saddr = {0x0c, 12};
    pavo_msg_t req, resp, rej;
    // Builds a request that counts as already received, so it can be answered without an inject
    // and a pavo_recv first.
    ASSERT_EQ(0, pavo_ctl_make_received(2, &in, &req));
    // Passing a request makes this send a response. The opcode 0 and the default destination are
    // then overridden: opcode 40, the token and the address {0x0c, 12} all come from the request.
    ASSERT_EQ(0, pavo_send(2, PAVO_DEFAULT_DEST, 0, 0, "r", 1, &resp, &req, nullptr));
    EXPECT_EQ(40u, pavo_opc_get(&resp));
    EXPECT_EQ(pavo_rr_token_get(&req), pavo_rr_token_get(&resp));
    EXPECT_EQ(1, pavo_is_response(&resp));
    pavo_addr_t d;
    ASSERT_EQ(0, pavo_daddr_get(&resp, &d));
    EXPECT_EQ(0x0cu, d.node_addr);
    EXPECT_EQ(12u, d.sap);

    // The two reasons and the flag are distinct values, so the record can show that each one
    // landed in its own field.
    ASSERT_EQ(0, pavo_respond_reject(2, 5, 6, &req, &rej, 1));
    EXPECT_EQ(1, pavo_is_reject(&rej));
    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    EXPECT_EQ(PAVO_CTL_SENT_REJECT, s->kind);
    EXPECT_EQ(5u, s->reject_arg1);
    EXPECT_EQ(6u, s->reject_arg2);
    EXPECT_EQ(1, s->reject_flag);
    EXPECT_EQ(0, std::memcmp(&s->request, &req, sizeof req));
    // The reject is recorded in the same list as the response, hence two entries.
    EXPECT_EQ(2u, pavo_ctl_sent_count());
}

TEST_F(Transport, FailNextCallSetsResultAndErrno)
{
    // An armed failure is used up by the next call of that name. The first send below fails
    // without being recorded, and the second one succeeds.
    ASSERT_EQ(0, pavo_ctl_fail_next("pavo_send", -1, ENOBUFS));
    errno = 0;
    EXPECT_EQ(-1, pavo_send(3, PAVO_DEFAULT_DEST, 0, 9, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_EQ(ENOBUFS, pavo_errno_get(3));
    EXPECT_EQ(0u, pavo_ctl_sent_count());
    EXPECT_EQ(0, pavo_send(3, PAVO_DEFAULT_DEST, 0, 9, nullptr, 0, nullptr, nullptr, nullptr));
    // Calls are counted even when they are made to fail, so this is 2 although only one send was
    // recorded.
    EXPECT_EQ(2u, pavo_ctl_call_count("pavo_send"));

    // The second of three calls fails.
    ASSERT_EQ(0, pavo_ctl_fail_nth("pavo_get_tenx_q", 2, -1, ENOENT));
    // Counting starts at the arming: the first call answers 3, the second fails and the third
    // answers 3 again. Queue 3 has no entry set here, so it answers with itself for its own tenx.
    EXPECT_EQ(3, pavo_get_tenx_q(3, 0));
    EXPECT_EQ(-1, pavo_get_tenx_q(3, 0));
    EXPECT_EQ(3, pavo_get_tenx_q(3, 0));
    EXPECT_EQ(-1, pavo_ctl_fail_next("pavo_no_such_call", -1, 1));
}

TEST_F(Transport, TenxQueueTakesTheZeroBasedIndex)
{
    pavo_ctl_set_tenx_q(3, 0, 30);  // tenx 1
    pavo_ctl_set_tenx_q(3, 4, 34);  // tenx 5
    EXPECT_EQ(30, pavo_get_tenx_q(3, 0));
    EXPECT_EQ(34, pavo_get_tenx_q(3, 4));
    EXPECT_EQ(4, pavo_get_tenx_q(4, 0));  // not set: the queue itself for its own tenx
    // The tenx is given one-based here but looked up zero-based below: queue 5 now belongs to tenx
    // 3, so index 2 is its own tenx and answers 5.
    pavo_ctl_set_q_tenx(5, 3);
    EXPECT_EQ(5, pavo_get_tenx_q(5, 2));
    errno = 0;
    EXPECT_EQ(-1, pavo_get_tenx_q(3, 2));  // another tenx without a queue
    EXPECT_EQ(ENOENT, errno);
    // Indexes 0 to 4 are valid. Anything above is a bad argument (EINVAL), unlike a valid index
    // that merely has no queue (ENOENT). 255 is the largest value the parameter can hold.
    for (uint8_t index : {5, 6, 255}) {
        errno = 0;
        EXPECT_EQ(-1, pavo_get_tenx_q(3, index)) << int(index);
        EXPECT_EQ(EINVAL, errno) << int(index);
    }
}

// A duplicate of a queue for a tenx: its own id, tenx, options, messages and
// unbind state; the tenx's injections land on it.
TEST_F(Transport, TenxDuplicatesAreQueuesOfTheirOwn)
{
    // pavo_bind_dup takes the queue's descriptor, not its number, so the descriptor has to be
    // fetched first.
    const int fd = pavo_ctl_queue_fd(3);
    ASSERT_GE(fd, 0);
    const int32_t dup = pavo_bind_dup(fd, 1, 0, 0);
    ASSERT_GE(dup, 0);
    EXPECT_NE(dup, 3);
    EXPECT_EQ(dup, pavo_bind_dup(fd, 1, 0, 0));  // a live one is answered again
    EXPECT_EQ(dup, pavo_ctl_dup_of(3, 1));
    EXPECT_EQ(dup, pavo_get_tenx_q(3, 1));
    EXPECT_EQ(2, pavo_get_q_tenx(dup));
    EXPECT_EQ(dup, pavo_get_tenx_q(dup, 1));  // its own tenx's queue
    // Setting the option only on the duplicate shows that options are not shared: the lookup on
    // queue 3 must fail while the one on the duplicate succeeds.
    EXPECT_EQ(0, pavo_options_set(dup, 7663, 17));
    uint32_t o = 0;
    EXPECT_EQ(-1, pavo_ctl_get_options(3, 7663, &o));
    EXPECT_EQ(0, pavo_ctl_get_options(dup, 7663, &o));

    pavo_ctl_msg_t m{};
    m.opcode = 10;
    // Both messages are injected into queue 3. Tenx 2 matches the duplicate made for index 1, so
    // this one lands there, while the tenx 1 message below stays on queue 3.
    m.tenx_id = 2;
    ASSERT_EQ(0, pavo_ctl_inject(3, &m, nullptr));
    m.tenx_id = 1;
    ASSERT_EQ(0, pavo_ctl_inject(3, &m, nullptr));
    EXPECT_EQ(1u, pavo_ctl_queue_depth(dup));
    EXPECT_EQ(1u, pavo_ctl_queue_depth(3));
    pavo_msg_t got{};
    ASSERT_EQ(0, pavo_recv(dup, &got, 0));
    EXPECT_EQ(0, pavo_drop(dup, &got));

    EXPECT_EQ(0, pavo_unbind(dup, 1));
    EXPECT_EQ(1, pavo_ctl_is_unbound(dup));
    EXPECT_EQ(0, pavo_ctl_is_unbound(3));
    // Queue 3 itself was not unbound, so its descriptor still works. The new duplicate gets
    // another id, and the tenx lookup must follow it rather than return the old one.
    const int32_t again = pavo_bind_dup(fd, 1, 0, 0);  // after the unbind: a new one
    EXPECT_NE(again, dup);
    EXPECT_EQ(again, pavo_get_tenx_q(3, 1));

    errno = 0;
    EXPECT_EQ(-1, pavo_bind_dup(fd, 5, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, pavo_bind_dup(fd + 1000, 1, 0, 0));
    EXPECT_EQ(EBADF, errno);
    ASSERT_EQ(0, pavo_ctl_fail_next("pavo_bind_dup", -1, ENOMEM));
    EXPECT_EQ(-1, pavo_bind_dup(fd, 2, 0, 0));
    EXPECT_EQ(ENOMEM, errno);
    // A failed bind must leave no duplicate registered for the tenx.
    EXPECT_EQ(-1, pavo_ctl_dup_of(3, 2));
}

TEST_F(Transport, TenxQueueByKindAndSapOfAQueue)
{
    pavo_ctl_set_tenx_q(3, 1, 31);
    EXPECT_EQ(31u, pavo_tenx_fd_get(PAVO_TENX_FD_QUEUE, 1, 3));
    EXPECT_EQ(3u, pavo_tenx_fd_get(PAVO_TENX_FD_QUEUE, 0, 3));
    // Each row breaks one argument only: an unknown kind, a tenx index past 4, or a queue that
    // cannot exist. The function returns an unsigned value, so its failure result of -1 reads as
    // 0xffffffff.
    struct Bad {
        uint32_t kind;
        uint8_t tenx;
        uint32_t sap;
        int err;
    };
    for (const Bad &b : {Bad{2, 0, 3, EINVAL}, Bad{PAVO_TENX_FD_QUEUE, 5, 3, EINVAL},
                         Bad{PAVO_TENX_FD_QUEUE, 0, 0xffffffffu, EBADF}}) {
        errno = 0;
        EXPECT_EQ(0xffffffffu, pavo_tenx_fd_get(b.kind, b.tenx, b.sap));
        EXPECT_EQ(b.err, errno);
    }
    ASSERT_EQ(0, pavo_ctl_fail_next("pavo_tenx_fd_get", -1, EIO));
    EXPECT_EQ(0xffffffffu, pavo_tenx_fd_get(PAVO_TENX_FD_QUEUE, 0, 3));
    // Failed calls count too: two successful lookups, three bad rows and one armed failure make 6.
    EXPECT_EQ(6u, pavo_ctl_call_count("pavo_tenx_fd_get"));

    // A known SAP is its own SAP; a queue's descriptor gives its SAP.
    EXPECT_EQ(3u, pavo_sap_get(3));
    // 4000 is neither a used queue nor a descriptor yet, so it has no SAP; the send below is what
    // makes it known.
    EXPECT_EQ(0xffffffffu, pavo_sap_get(4000));
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_send(4000, 0x104, 1, 10, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(4000u, pavo_sap_get(4000));  // a queue that sent
    ASSERT_EQ(0, pavo_ctl_inject_simple(17, 1, nullptr, 0, &m));
    const int fd = pavo_ctl_queue_fd(17);
    ASSERT_GE(fd, 0);
    // A descriptor resolves to the SAP of the queue it belongs to, so either number may be passed
    // to pavo_sap_get.
    EXPECT_EQ(17u, pavo_sap_get(fd));
    EXPECT_EQ(0xffffffffu, pavo_sap_get(-1));
}

TEST_F(Transport, DropReleasesOnceAndRecordsFailures)
{
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_ctl_inject_simple(1, 10, nullptr, 0, &m));
    errno = 0;
    // A message cannot be released while it is in a queue; it must be received first.
    EXPECT_EQ(-1, durno_drop(1, &m));  // still queued
    EXPECT_EQ(EBUSY, errno);
    ASSERT_EQ(0, pavo_recv(1, &m, 0));

    // An armed drop failure leaves the message live, so the holder can try again, as the next drop
    // does.
    ASSERT_EQ(0, durno_ctl_fail_next("durno_drop", -1, EIO));
    EXPECT_EQ(-1, durno_drop(1, &m));
    EXPECT_EQ(EIO, pavo_errno_get(1));
    EXPECT_EQ(1, pavo_ctl_msg_is_live(&m));

    EXPECT_EQ(0, durno_drop(1, &m));
    EXPECT_EQ(1, pavo_ctl_was_dropped(m.msg_id));
    // The message was released by the drop before this one, so a second release is refused with
    // EINVAL.
    EXPECT_EQ(-1, durno_drop(1, &m));
    EXPECT_EQ(EINVAL, errno);
    // Every attempt is recorded, including the refused ones: 0 is EBUSY, 1 is the armed EIO, 2 is
    // the success and 3 is EINVAL.
    ASSERT_EQ(4u, pavo_ctl_drop_count());
    EXPECT_EQ(0, pavo_ctl_drop_get(2)->result);
    EXPECT_EQ(EIO, pavo_ctl_drop_get(1)->err);
    EXPECT_EQ(10u, pavo_ctl_drop_get(2)->opcode);
}

// Taking a queue down: after the pre-unbind new messages are refused and the
// queued ones still received; the unbind releases what still waits, and the
// queue takes no further calls.  A received message stays the holder's.
TEST_F(Transport, PreUnbindRefusesNewMessagesAndUnbindReleasesTheQueued)
{
    // The first message is received before the unbind and the other two are left waiting, so the
    // test can tell a held message from queued ones.
    pavo_msg_t held, waiting[2];
    ASSERT_EQ(0, pavo_ctl_inject_simple(3, 10, nullptr, 0, &held));
    ASSERT_EQ(0, pavo_ctl_inject_simple(3, 11, nullptr, 0, &waiting[0]));
    ASSERT_EQ(0, pavo_ctl_inject_simple(3, 12, "w", 1, &waiting[1]));
    ASSERT_EQ(0, pavo_ctl_inject_simple(4, 13, nullptr, 0, nullptr));  // another queue
    ASSERT_EQ(0, pavo_pre_unbind(3));
    EXPECT_EQ(1, pavo_is_pre_unbind(3));
    errno = 0;
    EXPECT_EQ(-1, pavo_ctl_inject_simple(3, 14, nullptr, 0, nullptr));
    EXPECT_EQ(ECONNREFUSED, errno);
    // Refusals are counted per queue, and queue 4 still accepts messages because only queue 3 was
    // pre-unbound.
    EXPECT_EQ(1u, pavo_ctl_refused_count(3));
    EXPECT_EQ(0, pavo_ctl_inject_simple(4, 15, nullptr, 0, nullptr));
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_recv(3, &m, 0));
    EXPECT_EQ(held.msg_id, m.msg_id);
    EXPECT_EQ(0, pavo_options_set(3, 10, 1));  // still open

    // Taken just before the unbind so that the records it adds can be found by offset. Exactly two
    // are expected, for the two waiting messages; the held one is not among them.
    const uint32_t drops = pavo_ctl_drop_count();
    ASSERT_EQ(0, pavo_unbind(3, 1));
    EXPECT_EQ(1, pavo_ctl_is_unbound(3));
    EXPECT_EQ(0u, pavo_ctl_queue_depth(3));
    ASSERT_EQ(drops + 2, pavo_ctl_drop_count());
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(pavo_ctl_msg_is_live(&waiting[i])) << i;
        EXPECT_EQ(1, pavo_ctl_was_dropped(waiting[i].msg_id)) << i;
        // The waiting messages are released in the order they were queued.
        EXPECT_EQ(waiting[i].msg_id, pavo_ctl_drop_get(drops + i)->msg_id) << i;
        EXPECT_EQ(0, pavo_ctl_drop_get(drops + i)->result) << i;
    }
    EXPECT_EQ(1, pavo_ctl_msg_is_live(&m));
    EXPECT_EQ(2u, pavo_ctl_queue_depth(4));

    // One entry per call that must fail on an unbound queue. The lambdas capture nothing, so they
    // convert to plain function pointers, and calls that need a message get it as the argument.
    struct Call {
        const char *name;
        int (*call)(pavo_msg_t *);
    } calls[] = {
        {"recv", [](pavo_msg_t *r) { return pavo_recv(3, r, 0); }},
        {"send", [](pavo_msg_t *) { return pavo_send(3, PAVO_DEFAULT_DEST, 0, 5, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"reject", [](pavo_msg_t *r) { return pavo_respond_reject(3, 0, 0, r, nullptr, 0); }},
        {"log", [](pavo_msg_t *r) { return pavo_log(3, r); }},
        {"options", [](pavo_msg_t *) { return pavo_options_set(3, 10, 1); }},
        {"flush", [](pavo_msg_t *) { return pavo_flush_sync_queue(3, 0); }},
        {"pre_unbind", [](pavo_msg_t *) { return pavo_pre_unbind(3); }},
        {"unbind", [](pavo_msg_t *) { return pavo_unbind(3, 1); }},
        {"inject", [](pavo_msg_t *) { return pavo_ctl_inject_simple(3, 16, nullptr, 0, nullptr); }},
    };
    for (const Call &c : calls) {
        // Each call works on its own copy, so one that writes to its argument cannot spoil the
        // held message released at the end.
        pavo_msg_t arg = m;
        errno = 0;
        EXPECT_EQ(-1, c.call(&arg)) << c.name;
        // Injecting plays the sending peer and is refused as a connection; the calls made on the
        // queue itself see a closed one.
        EXPECT_EQ(std::string(c.name) == "inject" ? ECONNREFUSED : EBADF, errno) << c.name;
    }
    EXPECT_EQ(0, durno_drop(3, &m));  // the holder still releases its message
    // What remains live are the two messages of queue 4, opcodes 13 and 15, which the unbind of
    // queue 3 must not touch.
    EXPECT_EQ(2u, pavo_ctl_live_count());
}

TEST_F(Transport, QueueDescriptorIsReadableWhileMessagesWait)
{
    int fd = pavo_ctl_queue_fd(6);
    ASSERT_GE(fd, 0);
    // select changes both the set and possibly the timeout, so they are built again on each call.
    // The zero timeout makes it a poll that returns at once.
    auto readable = [fd] {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 0};
        return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
    };
    EXPECT_FALSE(readable());
    ASSERT_EQ(0, pavo_ctl_inject_simple(6, 1, nullptr, 0, nullptr));
    ASSERT_EQ(0, pavo_ctl_inject_simple(6, 2, nullptr, 0, nullptr));
    EXPECT_TRUE(readable());
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_recv(6, &m, 0));
    // One of the two messages is still queued. Readiness must follow the queue being non-empty,
    // not just signal each arrival once.
    EXPECT_TRUE(readable());
    ASSERT_EQ(0, pavo_recv(6, &m, 0));
    EXPECT_FALSE(readable());
}

TEST_F(Transport, ResetForgetsEverything)
{
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_ctl_inject_simple(1, 10, nullptr, 0, &m));
    pavo_ctl_set_opc_name(10, "OPC_TEN");
    ASSERT_EQ(0, pavo_ctl_fail_next("pavo_recv", -1, EIO));
    // Calls the transport's own reset instead of the fixture's wider one, so the checks below
    // depend on it alone. Before it there is a queued message, an opcode name and an armed failure
    // to forget.
    pavo_ctl_reset();
    EXPECT_EQ(0u, pavo_ctl_live_count());
    EXPECT_EQ(0u, pavo_ctl_queue_depth(1));
    EXPECT_EQ(nullptr, pavo_opc_name_get(10));
    EXPECT_EQ(0u, pavo_ctl_call_count("pavo_recv"));
    pavo_msg_t again;
    ASSERT_EQ(0, pavo_ctl_inject_simple(1, 10, nullptr, 0, &again));
    EXPECT_EQ(0, pavo_recv(1, &again, 0));  // the armed failure is gone
    EXPECT_EQ(m.msg_id, again.msg_id);      // ids start again
}

TEST_F(Transport, RecordingOffStillDeliversAndReleases)
{
    // With recording off, messages are still tracked as live or released, but the histories of
    // sends, drops and pre-drops stay empty.
    pavo_ctl_set_recording(0);
    kelvo_client_ctl_set_recording(0);
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_send(1, PAVO_DEFAULT_DEST, 0, 5, "p", 1, &m, nullptr, nullptr));
    EXPECT_EQ(0, kelvo_pre_pavo_drop(1, &m));
    EXPECT_EQ(0, durno_drop(1, &m));
    EXPECT_EQ(0u, pavo_ctl_live_count());
    EXPECT_EQ(0u, pavo_ctl_sent_count());
    EXPECT_EQ(0u, pavo_ctl_drop_count());
    EXPECT_EQ(0u, kelvo_client_ctl_pre_drop_count());
    // The reset also turns recording back on, which the counted send below shows.
    kelvo_test::reset_platform();
    ASSERT_EQ(0, pavo_send(1, PAVO_DEFAULT_DEST, 0, 5, "p", 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, pavo_ctl_sent_count());
}

TEST_F(Transport, KelvoClientAnswersPerOpcodeAndSeesDrops)
{
    // Sets the answer for opcode 20 only. Opcode 21 has none of its own and gets KELVO_TILB_OK.
    kelvo_client_ctl_set_process_result(20, KELVO_TILB_MSG_CONSUMED);
    pavo_msg_t a, b;
    ASSERT_EQ(0, pavo_ctl_inject_simple(1, 20, nullptr, 0, &a));
    ASSERT_EQ(0, pavo_ctl_inject_simple(1, 21, nullptr, 0, &b));
    EXPECT_EQ(KELVO_TILB_MSG_CONSUMED, kelvo_tilb_process_msg(1, &a));
    EXPECT_EQ(KELVO_TILB_OK, kelvo_tilb_process_msg(1, &b));
    // Opcode 0 sets the answer for opcodes without one of their own, so the same message with
    // opcode 21 is now reported as handled.
    kelvo_client_ctl_set_process_result(0, KELVO_TILB_MSG_HANDLED);
    EXPECT_EQ(KELVO_TILB_MSG_HANDLED, kelvo_tilb_process_msg(1, &b));
    // Three calls were made, for a, b and b again, so index 1 holds the first call with opcode 21.
    EXPECT_EQ(3u, kelvo_client_ctl_process_count());
    EXPECT_EQ(21u, kelvo_client_ctl_process_get(1)->opcode);

    // The pre-drop call is recorded by the client with a copy of the message, which ties the
    // record to a by its id.
    EXPECT_EQ(0, kelvo_pre_pavo_drop(1, &a));
    ASSERT_EQ(1u, kelvo_client_ctl_pre_drop_count());
    EXPECT_EQ(a.msg_id, kelvo_client_ctl_pre_drop_get(0)->msg.msg_id);
}

}  // namespace
