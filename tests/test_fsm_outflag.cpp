// Out flags: argument checks, holding and dropping transactions in order, the
// store and wrapper flag groups, the global context and the resource locks.
#include "fsmutils.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Fixture that drives a bare context with no FSM around it. Every event a test makes is collected
// in events_ and freed at the end, so tests can create them inline; wrappers are not collected,
// and each test frees its own.
class OutFlags : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        fu_fsm_context_init(&ctx_);
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // Release what the tests left held or dropped.
        release_all();
        for (fu_fsm_event_t *e : events_)
            FU_FREE(e);
    }
    // Empties both lists of the context. Dropping moves an entry from the open list to the dropped
    // list, so the first loop ends when the last one has moved, and the second loop can then free
    // them all in one pass.
    void release_all()
    {
        while (fu_fsm_context_is_curr_txn_open(&ctx_))
            fu_fsm_context_drop_txn_entry(&ctx_, fu_fsm_get_first_txn(&ctx_));
        fu_fsm_txn_entry_t *e = ctx_.dropped_txns.first;
        while (e != nullptr) {
            // The link is read before the entry that contains it is freed.
            fu_fsm_txn_entry_t *next = e->dropped_link.next;
            FU_FREE(e);
            e = next;
        }
        // Leaves no list head pointing at freed entries.
        fu_fsm_context_init(&ctx_);
    }
    fu_fsm_event_t *msg_event(u32 opcode, pavo_msg_t *h = nullptr)
    {
        fu_fsm_event_t *e = kelvo_test::new_pavo_event(3, opcode, 1, h);
        events_.push_back(e);
        return e;
    }
    fu_fsm_event_t *wrap_event(fu_gwrap_t *w)
    {
        fu_fsm_event_t *e = kelvo_test::make_wrap_event(w);
        events_.push_back(e);
        return e;
    }
    // A missing transaction gives 0, so an expectation fails with a readable value instead of a
    // null dereference.
    u32 held_opcode(fu_fsm_txn_t *t) { return t ? pavo_opc_get(&t->msg) : 0; }
    // Walks the open list through open_link. An entry has a separate dropped_link for the other
    // list, which dropped_order follows.
    std::vector<u32> held_order()
    {
        std::vector<u32> v;
        for (fu_fsm_txn_entry_t *e = ctx_.open_txns.first; e; e = e->open_link.next)
            v.push_back(pavo_opc_get(&e->txn.msg));
        return v;
    }
    std::vector<u32> dropped_order()
    {
        std::vector<u32> v;
        for (fu_fsm_txn_entry_t *e = ctx_.dropped_txns.first; e; e = e->dropped_link.next)
            v.push_back(pavo_opc_get(&e->txn.msg));
        return v;
    }
    fu_fsm_context_t ctx_;
    std::vector<fu_fsm_event_t *> events_;
};

TEST_F(OutFlags, AllowedCombinations)
{
    // A hold (0x1) excludes either drop flag, so 0x3 and 0x5 are refused, while the two drops may
    // go together as 0x6. 0x40 is refused beside 0x10 but accepted beside 0x8.
    struct Case {
        u32 flags;
        u32 allowed;
    } cases[] = {{0x3, 0}, {0x5, 0}, {0x50, 0}, {0x48, 1}, {0x1, 1}, {0x6, 1}, {0x18, 1}, {0, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(fu_fsm_context_set_out_allowed_flags(c.flags), c.allowed) << c.flags;
}

TEST_F(OutFlags, RefusedRequestsChangeNothing)
{
    fu_fsm_event_t *ev = msg_event(10);
    for (u32 flags : {0x3u, 0x5u, 0x50u}) {
        // Reset on each round, so that every refusal has to raise its own assertion.
        __assert_fsm_line = 0;
        EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, flags, ev), FU_ERR_BAD_ARG) << flags;
        EXPECT_NE(__assert_fsm_line, 0u);
        EXPECT_EQ(ctx_.out_flags, 0u);
        EXPECT_EQ(ctx_.num_active_txns, 0u);
    }
    EXPECT_NE(std::strstr(fsm_err_buf, "invalid args"), nullptr);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, nullptr),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx_.out_flags, 0u);

    fu_fsm_event_t *other = msg_event(11);
    // An event that is neither a message nor a wrapper cannot be held. The request then fails as a
    // whole: 0x8, which is valid alone, is not recorded either.
    other->category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1 | 0x8, other), FU_ERR_FAILURE);
    EXPECT_EQ(ctx_.out_flags, 0u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(nullptr, 0x8, nullptr), FU_ERR_BAD_ARG);
}

TEST_F(OutFlags, StoreAndWrapperGroupsExcludeEachOther)
{
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    fu_fsm_event_t *wev = wrap_event(w);
    // Both groups in one call pass and record no wrapper.
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x48, wev), FU_OK);
    EXPECT_EQ(ctx_.out_flags, 0x48u);
    EXPECT_EQ(ctx_.gwrap, nullptr);

    // Starts the next combination from empty flags, because the check also looks at what earlier
    // calls recorded.
    fu_fsm_context_init(&ctx_);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM, wev), FU_OK);
    EXPECT_EQ(ctx_.gwrap, w);
    // The same two groups that passed together in one call are refused when they arrive in
    // separate calls, and the flag recorded first stays.
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx_.out_flags, FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM);

    fu_fsm_context_init(&ctx_);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DELETE_FSM, nullptr), FU_OK);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM, wev),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx_.gwrap, nullptr);

    // A wrapper flag with an event of another kind records no wrapper.
    fu_fsm_context_init(&ctx_);
    __assert_fsm_line = 0;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM,
                                          msg_event(12)),
              FU_OK);
    // The call still returns FU_OK, so only the assertion and the null gwrap tell the caller that
    // the event was of the wrong kind.
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_EQ(ctx_.gwrap, nullptr);
    // The context only pointed at the wrapper and took no hold on it, so the test frees it
    // directly.
    FU_FREE(w);
}

TEST_F(OutFlags, HoldOrderFifoAndLifo)
{
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, msg_event(21)), FU_OK);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, msg_event(22)), FU_OK);
    EXPECT_EQ(held_opcode(fu_fsm_get_first_txn(&ctx_)), 21u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1 | FU_FSM_CONTEXT_FLAG_PLACE_TXN_LIFO,
                                          msg_event(23)),
              FU_OK);
    // Plain holds append, giving 21, 22; the LIFO flag puts 23 in front of both.
    EXPECT_EQ(held_order(), (std::vector<u32>{23, 21, 22}));
    // The current transaction follows the head of the list, so a LIFO hold replaces it.
    EXPECT_EQ(held_opcode(ctx_.curr_txn), 23u);
    EXPECT_EQ(ctx_.num_active_txns, 3u);
    EXPECT_EQ(ctx_.curr_txn_open, 1u);
    fu_fsm_txn_t *t = fu_fsm_get_first_txn(&ctx_);
    EXPECT_EQ(t->type, FU_EVENT_CAT_PAVO_MSG);
    EXPECT_EQ(t->sap, 3u);
}

TEST_F(OutFlags, DropCurrentThenAll)
{
    for (u32 opc : {31u, 32u, 33u})
        fu_fsm_context_set_out_flag(&ctx_, 0x1, msg_event(opc));
    // 0x1 is already recorded by the holds, yet the drop is accepted: hold and drop exclude each
    // other only within one call, unlike the store and wrapper groups.
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX, nullptr),
              FU_OK);
    EXPECT_EQ(held_order(), (std::vector<u32>{32, 33}));
    EXPECT_EQ(held_opcode(ctx_.curr_txn), 32u);
    EXPECT_EQ(dropped_order(), (std::vector<u32>{31}));
    EXPECT_EQ(ctx_.num_dropped_txns, 1u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN, nullptr),
              FU_OK);
    EXPECT_EQ(held_order(), (std::vector<u32>{}));
    // Dropped entries are appended, so the order in which the messages were held is preserved
    // across both drop calls.
    EXPECT_EQ(dropped_order(), (std::vector<u32>{31, 32, 33}));
    EXPECT_EQ(ctx_.curr_txn_open, 0u);
    EXPECT_EQ(ctx_.curr_txn, nullptr);
    EXPECT_EQ(ctx_.num_dropped_txns, 3u);
    // Flags add up and are not taken back by later calls: the hold and both drop flags remain set
    // although nothing is held any more.
    EXPECT_EQ(ctx_.out_flags, 0x7u);
    // Dropping with nothing held asserts and drops nothing.
    __assert_fsm_line = 0;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX, nullptr),
              FU_OK);
    // The result is FU_OK even though there was nothing to drop; the assertion is the only sign of
    // it.
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_EQ(ctx_.num_dropped_txns, 3u);
}

TEST_F(OutFlags, HoldingAgainMovesADroppedEntryBack)
{
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    w->references = 1;
    fu_fsm_event_t *wev = wrap_event(w);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, wev), FU_OK);
    EXPECT_EQ(w->holds, 1u);
    // The address is remembered to show later that the second hold reuses this entry.
    fu_fsm_txn_entry_t *entry = ctx_.open_txns.first;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX, nullptr),
              FU_OK);
    EXPECT_EQ(ctx_.num_dropped_txns, 1u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, wev), FU_OK);
    EXPECT_EQ(ctx_.open_txns.first, entry); // the same entry, not a new one
    EXPECT_EQ(ctx_.dropped_txns.first, nullptr);
    EXPECT_EQ(ctx_.num_dropped_txns, 0u);
    // The count is 1 and not 2 after hold, drop and hold again, so the round trip leaves no extra
    // hold on the wrapper.
    EXPECT_EQ(w->holds, 1u);
    // Puts the entry back on the dropped list. TearDown frees such entries without reading the
    // wrapper they refer to, so w can be freed first.
    fu_fsm_context_drop_txn_entry(&ctx_, fu_fsm_get_first_txn(&ctx_));
    FU_FREE(w);
}

TEST_F(OutFlags, AlreadyHeldMessageStillAppliesTheOtherFlags)
{
    pavo_msg_t h;
    fu_fsm_event_t *ev = msg_event(41, &h);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, ev), FU_OK);
    const u32 blocks = kelvo_test::live_blocks();
    // Cleared so that both flags found afterwards must come from the second call, even though its
    // hold had nothing to do.
    ctx_.out_flags = 0;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1 | FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, ev),
              FU_OK);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks); // nothing allocated
    EXPECT_EQ(ctx_.num_active_txns, 1u);
    EXPECT_EQ(ctx_.out_flags, 0x1u | FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA);

    // A wrapper holding the same transport message counts as already held.
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_PAVO);
    // The wrapper shares the handle of the held message, and the match is made on that message
    // rather than on the kind of event. Nothing new is held, so the wrapper's counter stays at 0.
    w->msg = h;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, wrap_event(w)), FU_OK);
    EXPECT_EQ(ctx_.num_active_txns, 1u);
    EXPECT_EQ(w->holds, 0u);
    FU_FREE(w);
}

TEST_F(OutFlags, WrappersOfOneKindCountAsTheSameTransaction)
{
    // Two distinct timer wrappers are enough to match each other. The second is therefore never
    // held, and a caller must not expect it to be kept alive by the context.
    fu_gwrap_t *a = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    fu_gwrap_t *b = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, wrap_event(a)), FU_OK);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1, wrap_event(b)), FU_OK);
    EXPECT_EQ(ctx_.num_active_txns, 1u);
    EXPECT_EQ(b->holds, 0u);
    fu_fsm_context_drop_txn_entry(&ctx_, fu_fsm_get_first_txn(&ctx_));
    FU_FREE(a);
    FU_FREE(b);
}

TEST_F(OutFlags, HoldAllocationFailureRecordsNothing)
{
    fu_fsm_event_t *ev = msg_event(51);
    // The first allocation of a hold fails, and 0x8 in the same request is then not recorded
    // either.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, 0x1 | 0x8, ev), FU_ERR_NO_MEMORY);
    EXPECT_EQ(ctx_.out_flags, 0u);
    EXPECT_EQ(ctx_.num_active_txns, 0u);
}

TEST_F(OutFlags, GlobalContextOnlyRecords)
{
    // Requests on this one context take a different path: flags are stored, but no transaction is
    // attached, so there is nothing to release afterwards.
    fu_fsm_context_t *g = &fu_global.global_ctx;
    EXPECT_EQ(fu_fsm_context_set_out_flag(g, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr), FU_OK);
    EXPECT_EQ(__assert_fsm_line, 0u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(g, FU_FSM_CONTEXT_FLAG_DELETE_FSM, nullptr), FU_OK);
    // The delete flag is recorded like the others but also raises an assertion, which the write
    // flag before it did not.
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_EQ(fu_fsm_context_set_out_flag(g, 0x1, msg_event(61)), FU_OK);
    EXPECT_EQ(g->num_active_txns, 0u); // nothing held
    // 0x8 for the write, 0x20 for the delete and 0x1 for the hold add up to 0x29.
    EXPECT_EQ(g->out_flags, 0x29u);
}

TEST_F(OutFlags, ClearAndTest)
{
    ctx_.out_flags = 0x18;
    // Both flags are set, yet clearing them together is refused; they have to be cleared one at a
    // time. A flag that is not set is refused too, while 0 is accepted and changes nothing.
    EXPECT_EQ(fu_fsm_context_clear_out_flag(&ctx_, 0x18), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_context_clear_out_flag(&ctx_, 0x1), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_context_clear_out_flag(nullptr, 0x8), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_context_clear_out_flag(&ctx_, 0), FU_OK);
    EXPECT_EQ(ctx_.out_flags, 0x18u);
    EXPECT_EQ(fu_fsm_context_clear_out_flag(&ctx_, 0x8), FU_OK);
    EXPECT_EQ(ctx_.out_flags, 0x10u);
    // The result is the matching bits and not 0 or 1: 0x10 remains set, so asking for 0x18 returns
    // 0x10. Callers should test for nonzero.
    EXPECT_EQ(fu_fsm_context_is_out_flag_set(&ctx_, 0x18), 0x10u);
    EXPECT_EQ(fu_fsm_context_is_out_flag_set(&ctx_, 0x8), 0u);
    EXPECT_EQ(fu_fsm_context_is_out_flag_set(nullptr, 0x8), 0u);
}

TEST_F(OutFlags, LockOnlyOnAnActiveNodeWithLockingOn)
{
    fu_fsm_event_t *ev = msg_event(71);
    // Locking off: nothing is locked, the flag is recorded.
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE, ev), FU_OK);
    EXPECT_EQ(ctx_.out_flags, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE);
    fu_global.lock_flags = 1;
    // Locking is now on but the node is standby. The FU_OK below shows that no lock was tried,
    // since the next test gets an error from the same request on a node left in its reset state.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    ctx_.out_flags = 0;
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE, ev), FU_OK);
}

TEST_F(OutFlags, FailedLockIsTheResultEvenWithAnUnlock)
{
    // No lock information exists for the resource, so the lock fails.
    fu_fsm_event_t *ev = msg_event(72);
    fu_global.lock_flags = 1;
    // The code is kept in a variable because the test depends only on the second call returning
    // the same error, not on which error it is.
    const u32 lock = fu_fsm_context_set_out_flag(&ctx_, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE, ev);
    EXPECT_NE(lock, FU_OK);
    EXPECT_EQ(ctx_.out_flags, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE); // recorded all the same
    ctx_.out_flags = 0;
    // The unlock in the same request must not replace the result of the failed lock, and neither
    // of them stops the hold.
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx_,
                                          FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE |
                                              FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE | 0x1,
                                          ev),
              lock);
    EXPECT_EQ(ctx_.num_active_txns, 1u); // the hold happened
    // 0x600 is the lock and unlock flags together, and 0x1 is the hold; all are recorded despite
    // the error.
    EXPECT_EQ(ctx_.out_flags, 0x601u);
}

}  // namespace
