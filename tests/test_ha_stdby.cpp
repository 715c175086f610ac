// The sync-to-standby notice (opcode 1522) on the active and its receipt on
// the standby, and the standby's delivery of mirrored messages.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container_probe.h"
#include "error_log.h"
#include "kolt_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

// Answer of the replaced fu_debug_pavo_rx_tx_drop below. SetUp puts it back to 0, which lets sends
// through; FU_MSG_CONSUMED makes a send fail before the transport sees it.
u32 inject_answer;
// Answer of the replaced fu_is_sync_kesk_to_standby_enabled. While it is 1, a mirrored opcode
// without FU_OPC_STORE_SYNC in its record is not delivered on the standby.
u32 store_sync_enabled;

}  // namespace

// The program's own answers replace the library's.
extern "C" u32 fu_debug_pavo_rx_tx_drop(u32, u32, u32, void *)
{
    return inject_answer;
}
extern "C" u32 fu_is_sync_kesk_to_standby_enabled(void)
{
    return store_sync_enabled;
}

namespace {

using kelvo_test::LiveBlocks;

constexpr u32 kSap = 12;
constexpr u32 kOpc = 600;

// Fixture with an empty table of held messages and two registered opcodes: the notice opcode and
// kOpc. The tests set fu_global.app_state[0] themselves to choose between active and standby
// behaviour.
class HaStdby : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
        inject_answer = 0;
        store_sync_enabled = 0;
        sync_info_.opcode = FU_SYNC_TO_STDBY_OPCODE;
        sync_info_.flags = FU_OPC_STORE_SYNC;
        // The records are registered by address and read again for later messages: tests change
        // opc_info_.flags or sync_info_.flags afterwards and the next call follows the new value.
        // The fixture members must therefore stay in place while a test runs.
        add_msg_info(&sync_info_);
        opc_info_.opcode = kOpc;
        add_msg_info(&opc_info_);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the held entries first, then the table, then the base
        // environment.
        release_stdby_ht();
        fu_hashtable_destroy(&fu_global.stdby_ht);
        MsgEnv::TearDown();
    }

    // A mirrored message as the standby receives it.
    fu_fsm_event_t mirrored(u32 opcode, u32 sync, u32 msg_type = PAVO_MSG_TYPE_REQUEST, u32 token = 0,
                            const std::vector<u8> &payload = {}, pavo_addr_t saddr = {})
    {
        pavo_ctl_msg_t m{};
        m.opcode = opcode;
        m.sync_event = sync;
        m.msg_type = msg_type;
        m.rr_token = token;
        m.saddr = saddr;
        // An empty vector becomes a null payload, not an empty buffer; the FU_ERR_BAD_ARG case for
        // a message without payload relies on this.
        m.payload = payload.empty() ? nullptr : payload.data();
        m.len = (u32)payload.size();
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSap;
        // The returned event carries a live message that the caller has to end, normally through
        // dispose(); otherwise the live-count checks at the end of the tests fail.
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &ev.msg), 0);
        return ev;
    }
    // What the engine does with a delivered or refused message afterwards.
    void dispose(fu_fsm_event_t &ev, fu_fsm_event_t &out, u32 rc)
    {
        // A held message now belongs to the table, so dropping it here would drop it a second time
        // later.
        if (rc == FU_HA_STDBY_HELD)
            return;
        // A delivered pair carries both messages, and ev.msg is one of them. Both are dropped
        // through the pair record, the record is freed, and the early return keeps ev.msg from
        // being dropped twice.
        if (rc == FU_HA_STDBY_EVENT && out.category == FU_EVENT_CAT_STDBY_PAVO_WRAP) {
            fu_stdby_pavo_wrap_t *w = static_cast<fu_stdby_pavo_wrap_t *>(fu_event_msg_ptr_get(&out));
            fu_pavo_drop(out.sap, &w->request);
            fu_pavo_drop(out.sap, &w->response);
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&w));
            return;
        }
        // In the other cases the message is still the caller's. A plain delivered event carries
        // the same message as ev, so one drop is enough.
        fu_pavo_drop(ev.sap, &ev.msg);
    }
    // Builds a notice payload: three 4-byte words in network order (flags, value, length) followed
    // by the data. extra changes the announced length but not the data, so notice(0, 1, "abc", 1)
    // announces 4 bytes and holds 3.
    static std::vector<u8> notice(u32 flags, u32 value, const char *data, int extra = 0)
    {
        u32 len = (u32)std::strlen(data);
        u32 words[3] = {htonl(flags), htonl(value), htonl(len + extra)};
        std::vector<u8> p(reinterpret_cast<u8 *>(words), reinterpret_cast<u8 *>(words) + 12);
        p.insert(p.end(), data, data + len);
        return p;
    }

    fu_pavo_msg_info_t sync_info_{};
    fu_pavo_msg_info_t opc_info_{};
};

// ---- the notice on the active ------------------------------------------------

TEST_F(HaStdby, NoticeWireFormat)
{
    LiveBlocks payloads(FU_MEM_sync_to_stdby_payload_t);
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    u8 data[] = {'a', 'b', 'c'};
    // The arguments after the sap are keep (0), flags (1), value, length, data and free_data (0).
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 0, 1, 0x11223344, 3, data, 0);
    EXPECT_EQ(ev.sync_info.set, 1u);
    EXPECT_EQ(fu_send_sync_stdby_info(&ev), 0u);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    // Flags 1, value 0x11223344 and length 3 as big-endian words, then "abc": 12 + 3 = 15 bytes,
    // with no padding.
    const u8 expect[] = {0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 3, 0x61, 0x62, 0x63};
    ASSERT_EQ(s->len, sizeof expect);
    EXPECT_EQ(std::memcmp(s->payload, expect, sizeof expect), 0);
    EXPECT_EQ(s->opcode, FU_SYNC_TO_STDBY_OPCODE);
    EXPECT_EQ(s->sap, kSap);
    EXPECT_EQ(s->dest_addr, FU_PAVO_DEFAULT_DEST);
    EXPECT_EQ(s->has_opts, 0);
    // With keep 0 the sent message is dropped within the send call, so nothing is left for the
    // caller to release.
    EXPECT_TRUE(pavo_ctl_was_dropped(s->msg.msg_id));
    EXPECT_EQ(ev.sync_info.sent, 1u);
    EXPECT_EQ(ev.sync_info.kept_msg_present, 0u);
    EXPECT_EQ(ev.sync_info.data, data);  // free_data 0: the caller's
    EXPECT_EQ(payloads.count(), 0);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);

    // Sent once; cleared, nothing is asked.
    EXPECT_EQ(fu_send_sync_stdby_info(&ev), 0u);
    // The second call still returns 0, but the sent mark stops it from reaching the transport
    // again.
    EXPECT_EQ(pavo_ctl_sent_count(), 1u);
    fu_fsm_clear_sync_to_stdby_info(&ev);
    fu_sync_to_stdby_info_t zero{};
    // Compared byte by byte, so clearing has to zero the whole record, including sent and the data
    // pointer.
    EXPECT_EQ(std::memcmp(&ev.sync_info, &zero, sizeof zero), 0);
    fu_fsm_set_sync_to_stdby_info(nullptr, 0, 0, 0, 0, 0, nullptr, 0);
    EXPECT_TRUE(asserted());
}

// Runs the notice through the application states and the keep, flags and free_data arguments, and
// checks who owns the data and the sent message afterwards.
TEST_F(HaStdby, NoticeByStateAndBlock)
{
    struct Row {
        u32 state;
        u32 keep, flags, free_data;
        // kept: the sent message stays in the event. asserts: the call asserts although it returns
        // 0. data_freed: the library freed the data and cleared its pointer.
        bool sends, kept, asserts, data_freed;
    };
    // Neither standby state sends, and the data stays with the caller even with free_data 1. In
    // the sending states keep 2 keeps the message as 1 does, but free_data 2 does not free the
    // data. Flags 2 asserts and the notice still goes out.
    const Row rows[] = {
        {FU_APP_STATE_STANDBY, 0, 0, 1, false, false, false, false},
        {FU_APP_STATE_COLD_STANDBY, 1, 0, 0, false, false, false, false},
        {FU_APP_STATE_LC_NORMAL, 0, 0, 1, true, false, false, true},
        {FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 2, 0, 2, true, true, false, false},
        {FU_APP_STATE_ACTIVE, 1, 2, 1, true, true, true, true},
    };
    for (const Row &r : rows) {
        pavo_ctl_reset();
        // The result is thrown away; the call clears an assertion left by the row before, such as
        // one from its refused second drop, so that the check below sees this row's alone.
        asserted();
        LiveBlocks data_blocks(FU_MEM_kesk_data);
        fu_global.app_state[0] = r.state;
        // The data has to be a heap block of the library's allocator, because with free_data 1 the
        // send call frees it.
        u8 *data = static_cast<u8 *>(fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_data, 4));
        std::memcpy(data, "wxyz", 4);
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        fu_fsm_set_sync_to_stdby_info(&ev, kSap, r.keep, r.flags, 9, 4, data, r.free_data);
        EXPECT_EQ(fu_send_sync_stdby_info(&ev), 0u);
        EXPECT_EQ(pavo_ctl_sent_count(), r.sends ? 1u : 0u) << r.state;
        EXPECT_EQ(ev.sync_info.sent, r.sends ? 1u : 0u);
        // The presence check follows keep: it is 0 for a notice that was sent without keep as well
        // as for one not sent.
        EXPECT_EQ(fu_is_sync_to_stdby_pavo_msg_present(&ev), r.kept ? 1u : 0u);
        EXPECT_EQ(asserted(), r.asserts);
        EXPECT_EQ(data_blocks.count(), r.data_freed ? 0 : 1);
        EXPECT_EQ(ev.sync_info.data == nullptr, r.data_freed);
        if (r.sends) {
            u32 w0;
            std::memcpy(&w0, pavo_ctl_sent_last()->payload, 4);
            EXPECT_EQ(ntohl(w0), r.flags);  // the word as given
        }
        if (r.kept) {
            // Dropped once; a second drop never reaches the transport.
            u32 drops = pavo_ctl_drop_count();
            // The first drop clears the kept mark; the second finds nothing, returns -1 and leaves
            // the transport's drop counter as it was.
            EXPECT_EQ(fu_drop_sync_to_stdby_pavo_msg(&ev), 0);
            EXPECT_EQ(pavo_ctl_drop_count(), drops + 1);
            EXPECT_EQ(fu_drop_sync_to_stdby_pavo_msg(&ev), -1);
            EXPECT_EQ(pavo_ctl_drop_count(), drops + 1);
            fu_fsm_context_t ctx;
            fu_fsm_context_init(&ctx);
            // With the kept message gone there is nothing to hold: the call succeeds and opens no
            // transaction.
            EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, &ev), 0u);
            EXPECT_EQ(fu_fsm_context_is_curr_txn_open(&ctx), 0u);
        }
        // Where the library freed the block, the local pointer is stale and must not be freed
        // again, hence the condition.
        if (!r.data_freed)
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&data));
        EXPECT_EQ(pavo_ctl_live_count(), 0u);
    }
}

// Three ways for a notice to fail, at the payload allocation, in the transport and by an injected
// drop, each with its own return code and state left in the event.
TEST_F(HaStdby, FailedNotices)
{
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    // A payload that cannot be allocated: 1, the data freed, not marked sent.
    u8 *data = static_cast<u8 *>(fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_data, 2));
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 1, 0, 0, 2, data, 1);
    // Armed after the data block is allocated, so that the failure hits the payload allocation
    // inside the send call.
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(fu_send_sync_stdby_info(&ev), FU_ERR_NO_MEMORY);
    // The event's ownership of the data holds on failure too: with free_data 1 the block is gone
    // and the caller must not free it.
    EXPECT_EQ(ev.sync_info.data, nullptr);
    EXPECT_EQ(ev.sync_info.sent, 0u);

    // The transport's error number; kept nothing, so nothing to hold.
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 1, 0, 0, 0, nullptr, 0);
    // Makes the next pavo_send return -1 with errno ENOSPC; the send call passes that number on as
    // its own result.
    pavo_ctl_fail_next("pavo_send", -1, ENOSPC);
    EXPECT_EQ(fu_send_sync_stdby_info(&ev), (u32)ENOSPC);
    // An attempt that reached the transport counts as sent even though it failed, unlike the
    // allocation failure above.
    EXPECT_EQ(ev.sync_info.sent, 1u);
    EXPECT_EQ(ev.sync_info.kept_msg_present, 0u);
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, &ev), 0u);
    EXPECT_EQ(fu_drop_sync_to_stdby_pavo_msg(&ev), -1);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(pavo_ctl_drop_count(), 0u);

    // An injected drop sends nothing and leaves no error number: still a failure.
    inject_answer = FU_MSG_CONSUMED;
    // Setting the notice again also clears the sent mark left by the failed attempt; with the mark
    // still on, the send would return 0 without trying.
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 0, 0, 0, 0, nullptr, 0);
    // errno would otherwise still hold ENOSPC from the step before. With 0 there is no error
    // number to pass on, and the call has to fall back to FU_ERR_FAILURE.
    errno = 0;
    EXPECT_EQ(fu_send_sync_stdby_info(&ev), FU_ERR_FAILURE);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// A kept notice moves from the event into the open transaction, and from then on the event can
// neither hold nor drop it.
TEST_F(HaStdby, KeptNoticeHeldOnce)
{
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 1, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(fu_send_sync_stdby_info(&ev), 0u);
    // Taken before the hand-over, to recognise the message in the transaction afterwards.
    const u32 id = ev.sync_info.kept_msg.msg_id;
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, &ev), 0u);
    // Still returns 0, but asserts and adds no second entry, as the check for a next transaction
    // below confirms.
    EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, &ev), 0u);  // nothing left to hold
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_drop_sync_to_stdby_pavo_msg(&ev), -1);  // the transaction's now
    fu_fsm_txn_t *t = fu_fsm_get_first_txn(&ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->msg.msg_id, id);
    EXPECT_EQ(fu_fsm_get_next_txn(t), nullptr);
    // Copied out first, because t must not be read once its entry is dropped. Dropping the entry
    // does not drop the message, so the test does that itself and the live count reaches 0.
    pavo_msg_t held = t->msg;
    fu_fsm_context_drop_txn_entry(&ctx, t);
    EXPECT_EQ(fu_pavo_drop(kSap, &held), 0);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// ---- the notice on the standby ----------------------------------------------------

TEST_F(HaStdby, NoticeReceipt)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    struct Row {
        u32 flags, sync;
        u32 result;
    };
    // Flags 1 delivers at enqueue begin and again at commit; flags 0 and 2 deliver at commit
    // alone. The two dequeue events deliver nothing, even with flags 1.
    const Row rows[] = {
        {1, PAVO_EVENT_ENQUEUE_BEGIN, FU_HA_STDBY_EVENT}, {1, PAVO_EVENT_ENQUEUE_COMMIT, FU_HA_STDBY_EVENT},
        {0, PAVO_EVENT_ENQUEUE_BEGIN, 0},                 {0, PAVO_EVENT_ENQUEUE_COMMIT, FU_HA_STDBY_EVENT},
        {2, PAVO_EVENT_ENQUEUE_BEGIN, 0},                 {2, PAVO_EVENT_ENQUEUE_COMMIT, FU_HA_STDBY_EVENT},
        {1, PAVO_EVENT_DEQUEUE_BEGIN, 0},                 {1, PAVO_EVENT_DEQUEUE_COMMIT, 0},
    };
    for (const Row &r : rows) {
        fu_fsm_event_t ev = mirrored(FU_SYNC_TO_STDBY_OPCODE, r.sync, PAVO_MSG_TYPE_NOTIFICATION, 0,
                                     notice(r.flags, 0xabcdef01, "hello"));
        fu_fsm_event_t out;
        u32 rc = fu_ha_handle_stdby_msg(&ev, &out);
        EXPECT_EQ(rc, r.result) << r.flags << "/" << r.sync;
        if (rc == FU_HA_STDBY_EVENT) {
            EXPECT_EQ(out.category, FU_EVENT_CAT_STDBY_PAVO_MSG);
            EXPECT_EQ(out.msg.msg_id, ev.msg.msg_id);
            EXPECT_EQ(out.sync_info.set, 1u);
            EXPECT_EQ(out.sync_info.flags, r.flags);
            EXPECT_EQ(out.sync_info.value, 0xabcdef01u);
            ASSERT_EQ(out.sync_info.length, 5u);
            // The data points into the message payload behind the 12-byte header and is no copy,
            // so it is valid only until the message is dropped; dispose() has to come after these
            // checks.
            EXPECT_EQ(out.sync_info.data, static_cast<u8 *>(pavo_payload_get(&ev.msg)) + 12);
            EXPECT_EQ(std::memcmp(out.sync_info.data, "hello", 5), 0);
        }
        dispose(ev, out, rc);
    }

    // No data: the data points just past the header.
    fu_fsm_event_t ev = mirrored(FU_SYNC_TO_STDBY_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_NOTIFICATION, 0,
                                 notice(0, 1, ""));
    fu_fsm_event_t out;
    ASSERT_EQ(fu_ha_handle_sync_to_stdby_msg(&ev, &out), FU_HA_STDBY_EVENT);
    EXPECT_EQ(out.sync_info.length, 0u);
    // Even with length 0 the pointer is not null.
    EXPECT_EQ(out.sync_info.data, static_cast<u8 *>(pavo_payload_get(&ev.msg)) + 12);
    dispose(ev, out, FU_HA_STDBY_EVENT);

    // A payload shorter than its header, or than the length it announces:
    // nothing is delivered.
    for (std::vector<u8> p : {std::vector<u8>{0, 0, 0, 0, 0, 0}, notice(0, 1, "abc", 1), notice(0, 1, "abc", -4)}) {
        // The three payloads are 6 bytes, less than the 12-byte header; 3 data bytes announced as
        // 4; and 3 announced as 3 - 4 = 0xffffffff. For the last, header plus length wraps to 11
        // in 32 bits, below the real 15 bytes, so a plain 32-bit sum would let it through.
        fu_fsm_event_t e = mirrored(FU_SYNC_TO_STDBY_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_NOTIFICATION,
                                    0, p);
        // The result is 0, not an error code, and the message remains the caller's to drop.
        EXPECT_EQ(fu_ha_handle_sync_to_stdby_msg(&e, &out), 0u);
        dispose(e, out, 0);
    }
    // No payload at all, NULL arguments.
    fu_fsm_event_t e = mirrored(FU_SYNC_TO_STDBY_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT);
    EXPECT_EQ(fu_ha_handle_sync_to_stdby_msg(&e, &out), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_ha_handle_sync_to_stdby_msg(nullptr, &out), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_ha_handle_sync_to_stdby_msg(&e, nullptr), FU_ERR_BAD_ARG);
    dispose(e, out, 0);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// ---- standby delivery -------------------------------------------------------------

TEST_F(HaStdby, DeliveryTable)
{
    const u32 C = FU_OPC_STDBY_ON_COMMIT, EC = FU_OPC_STDBY_ON_ENQ_COMMIT, DC = FU_OPC_STDBY_ON_DEQ_COMMIT,
              WRS = FU_OPC_STDBY_WAIT_RESPONSE, WRQ = FU_OPC_STDBY_WAIT_REQUEST, EB = FU_OPC_STDBY_ON_ENQ_BEGIN,
              DB = FU_OPC_STDBY_ON_DEQ_BEGIN;
    const u32 E1 = PAVO_EVENT_ENQUEUE_BEGIN, E2 = PAVO_EVENT_ENQUEUE_COMMIT, E3 = PAVO_EVENT_DEQUEUE_BEGIN,
              E4 = PAVO_EVENT_DEQUEUE_COMMIT;
    struct Row {
        // flags go into the opcode's record, sync is the transport event of the mirrored message.
        // held_before puts the opposite half (request or response) with the same token into the
        // table first; held_after says whether the token is still there after the call.
        u32 flags, sync;
        bool response, held_before;
        u32 result, category;  // category of the delivered event (0: none)
        bool held_after;
    };
    // Category 5 is a single message and 6 a request/response pair. With WRS, a response at E4
    // pairs with the held request, while a request at E4 gives 0 and leaves the held one in place.
    // C or EC together with WRS delivers at E2 instead of holding, so a response at E4 then finds
    // no match.
    const Row rows[] = {
        {0, E1, false, false, 0, 0, false},
        {0, E2, false, false, 0, 0, false},
        {0, E4, true, false, 0, 0, false},
        {EB, E1, false, false, FU_HA_STDBY_EVENT, 5, false},
        {DB, E3, false, false, FU_HA_STDBY_EVENT, 5, false},
        {DB, E1, false, false, 0, 0, false},
        {C, E2, false, false, FU_HA_STDBY_EVENT, 5, false},
        {C, E4, true, false, FU_HA_STDBY_EVENT, 5, false},
        {EC, E2, false, false, FU_HA_STDBY_EVENT, 5, false},
        {EC, E4, false, false, 0, 0, false},
        {DC, E4, false, false, FU_HA_STDBY_EVENT, 5, false},
        {DC, E2, false, false, 0, 0, false},
        // Holds at enqueue commit, whatever the message is.
        {WRS, E2, false, false, FU_HA_STDBY_HELD, 0, true},
        {WRS, E2, true, false, FU_HA_STDBY_HELD, 0, true},
        {WRQ, E2, true, false, FU_HA_STDBY_HELD, 0, true},
        {C | WRS, E2, false, false, FU_HA_STDBY_EVENT, 5, false},
        {EC | WRS, E2, false, false, FU_HA_STDBY_EVENT, 5, false},
        // Pairs at dequeue commit.
        {WRS, E4, true, true, FU_HA_STDBY_EVENT, 6, false},
        {WRS, E4, true, false, FU_HA_STDBY_NO_MATCH, 0, false},
        {WRS, E4, false, true, 0, 0, true},
        {WRQ, E4, false, true, FU_HA_STDBY_EVENT, 6, false},
        {WRQ, E4, false, false, FU_HA_STDBY_NO_MATCH, 0, false},
        {WRQ, E4, true, true, 0, 0, true},
        {EC | WRS, E4, true, false, FU_HA_STDBY_NO_MATCH, 0, false},
        {WRS | WRQ, E4, false, true, FU_HA_STDBY_EVENT, 6, false},
    };
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    u32 token = 100;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags << " sync " << r.sync << " response "
                                        << r.response << " held " << r.held_before);
        opc_info_.flags = r.flags;
        // A fresh token for each row, so that an entry a former row left in the table cannot pair
        // with this one.
        ++token;
        pavo_msg_t first{};
        if (r.held_before) {
            // The held half is the opposite type of the message under test: a request if the row
            // sends a response, a response if it sends a request.
            fu_fsm_event_t h = mirrored(kOpc, E2, r.response ? PAVO_MSG_TYPE_REQUEST : PAVO_MSG_TYPE_RESPONSE, token);
            fu_pavo_msg_info_t hold_info{};
            // The hold goes straight to the enqueue-commit handler with a record of its own, so
            // that it does not depend on the flags the row tests.
            hold_info.flags = FU_OPC_STDBY_WAIT_RESPONSE;
            fu_fsm_event_t o;
            ASSERT_EQ(fu_ha_handle_stdby_msg_enqueue_commit(&h, &o, &hold_info), FU_HA_STDBY_HELD);
            // A copy to compare ids with; the message itself now belongs to the table.
            first = h.msg;
        }
        fu_fsm_event_t ev =
            mirrored(kOpc, r.sync, r.response ? PAVO_MSG_TYPE_RESPONSE : PAVO_MSG_TYPE_REQUEST, token);
        fu_fsm_event_t out;
        u32 rc = fu_ha_handle_stdby_msg(&ev, &out);
        EXPECT_EQ(rc, r.result);
        if (rc == FU_HA_STDBY_EVENT) {
            EXPECT_EQ(out.category, r.category);
            if (r.category == 5) {
                EXPECT_EQ(out.msg.msg_id, ev.msg.msg_id);
                EXPECT_EQ(out.sap, kSap);
            } else {
                auto *w = static_cast<fu_stdby_pavo_wrap_t *>(fu_event_msg_ptr_get(&out));
                EXPECT_EQ(out.sap, kSap);
                // response_last tells which half completed the pair: 1 when the response came
                // last, 0 when the request did. The two messages sit in their own fields
                // regardless of arrival order.
                EXPECT_EQ(w->response_last, r.response ? 1u : 0u);
                EXPECT_EQ(w->request.msg_id, r.response ? first.msg_id : ev.msg.msg_id);
                EXPECT_EQ(w->response.msg_id, r.response ? ev.msg.msg_id : first.msg_id);
            }
        }
        void *data = nullptr;
        // A delivered pair has to be out of the table, and an unmatched or refused message must
        // not have entered it.
        EXPECT_EQ(fu_hashtable_find(&fu_global.stdby_ht, token, &data) == FU_OK, r.held_after);
        dispose(ev, out, rc);
        // The half put in beforehand was not consumed, so it is removed by hand. The table stores
        // a heap copy of the event: its message is dropped first, then the block freed. A message
        // the row itself got held stays in the table until TearDown.
        if (r.held_after && rc != FU_HA_STDBY_HELD) {
            ASSERT_EQ(fu_hashtable_delete(&fu_global.stdby_ht, token, &data), FU_OK);
            fu_fsm_event_t *h = static_cast<fu_fsm_event_t *>(data);
            fu_pavo_drop(h->sap, &h->msg);
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&h));
        }
    }
}

// The decisions made before the delivery flags count: application state, sync event, category,
// opcode record and store sync.
TEST_F(HaStdby, FilterOutcomes)
{
    // On a standby this flag would deliver at commit, so the refusals below come from the checks
    // under test and not from missing flags.
    opc_info_.flags = FU_OPC_STDBY_ON_COMMIT;
    fu_fsm_event_t out;
    // Active-like: every message goes on as received.
    for (u32 st : {FU_APP_STATE_ACTIVE, FU_APP_STATE_LC_NORMAL, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE}) {
        fu_global.app_state[0] = st;
        fu_fsm_event_t ev = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT);
        EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_NOT_STDBY_MSG);
        dispose(ev, out, 0);
    }
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // No sync event; not a transport message.
    fu_fsm_event_t plain = mirrored(kOpc, PAVO_EVENT_NONE);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&plain, &out), FU_HA_NOT_STDBY_MSG);
    plain.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_ha_handle_stdby_msg(&plain, &out), FU_HA_NOT_STDBY_MSG);
    dispose(plain, out, 0);
    // An opcode without a record; a sync event out of range.
    fu_fsm_event_t unknown = mirrored(kOpc + 1, PAVO_EVENT_ENQUEUE_COMMIT);
    // An opcode without a record is an error, whereas a known opcode with nothing to deliver gives
    // 0.
    EXPECT_EQ(fu_ha_handle_stdby_msg(&unknown, &out), FU_ERR_FAILURE);
    dispose(unknown, out, 0);
    fu_fsm_event_t odd = mirrored(kOpc, 9);
    // Clears earlier assertions, so that the check after the call belongs to the out-of-range sync
    // event.
    asserted();
    EXPECT_EQ(fu_ha_handle_stdby_msg(&odd, &out), 0u);
    EXPECT_TRUE(asserted());
    dispose(odd, out, 0);
    // A cold standby: asserted, then handled as a standby.
    fu_global.app_state[0] = FU_APP_STATE_COLD_STANDBY;
    fu_fsm_event_t cold = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&cold, &out), FU_HA_STDBY_EVENT);
    EXPECT_TRUE(asserted());
    dispose(cold, out, 0);
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // Store sync on: only opcodes with FU_OPC_STORE_SYNC, 1522 here has it.
    store_sync_enabled = 1;
    fu_fsm_event_t ev = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT);
    // The same message was delivered a few lines above; the missing FU_OPC_STORE_SYNC in its
    // record now holds it back.
    EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), 0u);
    dispose(ev, out, 0);
    fu_fsm_event_t n = mirrored(FU_SYNC_TO_STDBY_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_NOTIFICATION, 0,
                                notice(0, 0, "x"));
    EXPECT_EQ(fu_ha_handle_stdby_msg(&n, &out), FU_HA_STDBY_EVENT);
    dispose(n, out, 0);
    // The notice opcode gets no exception: without the flag in its record it is not delivered
    // either.
    sync_info_.flags = 0;
    fu_fsm_event_t n2 = mirrored(FU_SYNC_TO_STDBY_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_NOTIFICATION, 0,
                                 notice(0, 0, "x"));
    EXPECT_EQ(fu_ha_handle_stdby_msg(&n2, &out), 0u);
    dispose(n2, out, 0);
    EXPECT_EQ(fu_ha_handle_stdby_msg(nullptr, &out), FU_ERR_FAILURE);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// Who owns the messages and event blocks when a held message is replaced or an allocation fails.
TEST_F(HaStdby, HoldAndPairFailures)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    opc_info_.flags = FU_OPC_STDBY_WAIT_RESPONSE;
    // Counts the heap copies of events that the table holds.
    LiveBlocks events(FU_MEM_fu_fsm_event_t);
    fu_fsm_event_t out;
    // A second message of the same token replaces (and drops) the first.
    fu_fsm_event_t a = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 7);
    fu_fsm_event_t b = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 7);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&a, &out), FU_HA_STDBY_HELD);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&b, &out), FU_HA_STDBY_HELD);
    EXPECT_TRUE(pavo_ctl_was_dropped(a.msg.msg_id));
    // One block for two held messages: the replaced copy was freed along with the drop of its
    // message.
    EXPECT_EQ(events.count(), 1);

    // No memory for the held copy: its code, nothing held.
    fu_fsm_event_t c = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 8);
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(fu_ha_handle_stdby_msg(&c, &out), FU_ERR_NO_MEMORY);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) Malloc failure, size(104)\n"));
    // The failed hold left the message with the caller, who has to drop it.
    dispose(c, out, 0);

    // The pair record cannot be allocated: the held half has left the table,
    // so its message is dropped and its event freed.
    fu_fsm_event_t r = mirrored(kOpc, PAVO_EVENT_DEQUEUE_COMMIT, PAVO_MSG_TYPE_RESPONSE, 7);
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&r, &out), FU_ERR_NO_MEMORY);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) Malloc failure,size(44)\n"));
    EXPECT_TRUE(pavo_ctl_was_dropped(b.msg.msg_id));
    // The response was not taken over, in contrast to the held request, so it is dropped here.
    dispose(r, out, 0);
    EXPECT_EQ(events.count(), 0);
    kelvo_test::reset_alloc_failures();
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_stdby_pavo_wrap_t), 0u);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// After a takeover the new active takes the held messages out one by one; those that came from its
// own saps are dropped instead of returned.
TEST_F(HaStdby, DrainAfterTakeover)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    opc_info_.flags = FU_OPC_STDBY_WAIT_REQUEST;
    u32 own[] = {kSap, 3};
    // Points at a local array, which is why both fields are reset at the end of the test.
    fu_global.own_saps = own;
    fu_global.own_sap_count = 2;
    fu_fsm_event_t out;
    for (u32 t = 1; t <= 3; ++t) {
        // Source sap 3 is in the list of own saps, so these three must not come back from the
        // table.
        fu_fsm_event_t ev = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, t, {}, {0x4, 3});
        EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_STDBY_HELD);
    }
    // Sap 50 on node 0x104 is not one of the own saps; this is the one message to be processed
    // again.
    fu_fsm_event_t peer = mirrored(kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 4, {}, {0x104, 50});
    EXPECT_EQ(fu_ha_handle_stdby_msg(&peer, &out), FU_HA_STDBY_HELD);
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    ASSERT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_OK);
    EXPECT_EQ(out.msg.msg_id, peer.msg.msg_id);
    // It comes back as an ordinary received message and not as a standby event, and the caller
    // owns it.
    EXPECT_EQ(out.category, FU_EVENT_CAT_PAVO_MSG);
    fu_pavo_drop(out.sap, &out.msg);
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_END);
    // The drain returned one of the four held messages, so a count of 0 shows that the other three
    // were dropped along the way.
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    fu_global.own_saps = nullptr;
    fu_global.own_sap_count = 0;
}

}  // namespace
