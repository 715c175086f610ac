// Contexts and held transactions: initialisation, order, current transaction,
// drops, forgetting an entry, the held-message search and the clean-up.
#include <cstring>

#include "kolt_ctl.h"
#include "pavo_ctl.h"
#include "msg_env.h"

namespace {

// Messages are received on this sap and hold_msg stores the same value in the entry, so the two
// agree.
constexpr u32 kSap = 7;

// Gives the tests a fresh context in ctx and builds its list of held entries by hand. Tests may
// leave entries in either list, because TearDown frees what remains.
class Txn : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_fsm_context_init(&ctx);
    }
    // The context clean-up keeps held transactions, so the entries of both lists are freed by hand
    // first.
    void TearDown() override
    {
        free_list(ctx.open_txns.first, false);
        free_list(ctx.dropped_txns.first, true);
        fu_fsm_context_cleanup(&ctx);
        MsgEnv::TearDown();
    }

    // An entry is chained through open_link while held and through dropped_link once dropped, so
    // the caller must say which list it passes.
    static void free_list(fu_fsm_txn_entry_t *e, bool dropped)
    {
        while (e) {
            // The successor is read first because the entry's memory is gone after the free, which
            // also receives the address of e itself.
            fu_fsm_txn_entry_t *next = dropped ? e->dropped_link.next : e->open_link.next;
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&e));
            e = next;
        }
    }

    fu_fsm_txn_entry_t *new_entry()
    {
        // The block is allocated under the entry's own memory id, which lets a test count live
        // entries and lets the context free one when it is forgotten.
        auto *e = static_cast<fu_fsm_txn_entry_t *>(
            fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_fu_fsm_txn_entry_t, sizeof(fu_fsm_txn_entry_t)));
        fu_fsm_txn_entry_init(e);
        return e;
    }

    // Holds an entry the way the hold out flag does: at the tail, or at the
    // head with lifo or when nothing is held; the head is current.
    void hold(fu_fsm_txn_entry_t *e, bool lifo = false)
    {
        fu_fsm_txn_list_t &l = ctx.open_txns;
        fu_fsm_txn_link_t &k = e->open_link;
        // prev holds the address of the pointer that leads to this entry, and last the address of
        // the final next, or of first when the list is empty. After holding a then b: first is a,
        // a's next is b, b's prev is the address of a's next, and last is the address of b's next.
        if (lifo || !l.first) {
            k.next = l.first;
            if (l.first)
                l.first->open_link.prev = &k.next;
            else
                l.last = &k.next;
            l.first = e;
            // The head's prev is the address of first, so an entry can be unlinked by writing
            // through prev without a special case for the head.
            k.prev = &l.first;
        } else {
            k.next = nullptr;
            // prev takes the old value of last, so this must come before last moves on to the new
            // entry's next.
            k.prev = l.last;
            *l.last = e;
            l.last = &k.next;
        }
        l.count++;
        // The context keeps its own count beside the list's, and both must rise together.
        ctx.num_active_txns++;
        ctx.curr_txn_open = 1;
        // Taken again from the head: a tail add leaves the current transaction as it was, while a
        // lifo add replaces it.
        ctx.curr_txn = &l.first->txn;
    }

    // Returns the transaction embedded in the entry; its entry field leads back to the entry,
    // which stays owned by the list.
    fu_fsm_txn_t *hold_msg(pavo_msg_t msg, bool lifo = false)
    {
        fu_fsm_txn_entry_t *e = new_entry();
        e->txn.type = FU_EVENT_CAT_PAVO_MSG;
        e->txn.msg = msg;
        e->txn.sap = kSap;
        hold(e, lifo);
        return &e->txn;
    }

    fu_fsm_txn_t *hold_wrapper(fu_gwrap_t *w)
    {
        fu_fsm_txn_entry_t *e = new_entry();
        e->txn.type = FU_EVENT_CAT_GWRAP;
        // The msg field has another type, so the wrapper's address is copied in as bytes; sizeof w
        // is the size of the pointer, not of the wrapper.
        std::memcpy(&e->txn.msg, &w, sizeof w);
        // The hold is counted here by hand because forgetting the entry takes it back.
        w->holds++;
        hold(e);
        return &e->txn;
    }

    fu_fsm_context_t ctx;
};

TEST_F(Txn, NewContextIsEmpty)
{
    fu_fsm_context_t c;
    // Filled with a non-zero pattern so that a field the initialiser skipped would not pass as
    // zero by chance.
    std::memset(&c, 0x5a, sizeof c);
    fu_fsm_context_init(&c);
    EXPECT_EQ(c.curr_txn_open, 0u);
    EXPECT_EQ(c.curr_txn, nullptr);
    EXPECT_EQ(c.num_active_txns, 0u);
    EXPECT_EQ(c.num_dropped_txns, 0u);
    EXPECT_EQ(c.open_txns.first, nullptr);
    // An empty list's last points at its own first, so the first append through last sets the
    // head.
    EXPECT_EQ(c.open_txns.last, &c.open_txns.first);
    EXPECT_EQ(c.open_txns.count, 0u);
    EXPECT_EQ(c.dropped_txns.last, &c.dropped_txns.first);
    EXPECT_EQ(c.out_flags, 0u);
    EXPECT_EQ(c.gwrap, nullptr);
    EXPECT_EQ(c.num_out_res, 0u);
    EXPECT_EQ(c.out_res_list, nullptr);
    EXPECT_EQ(c.owner, nullptr);
    const fu_kesk_list_t zero{};
    for (const fu_kesk_list_t &l : c.kesk_lists)
        EXPECT_EQ(std::memcmp(&l, &zero, sizeof l), 0);
    EXPECT_EQ(c.kesk_list_ht.size, 0u);
    EXPECT_EQ(c.kesk_list_ht.buckets, nullptr);
    // With no buckets yet, a lookup reports an uninitialised table rather than a missing key.
    void *data = nullptr;
    EXPECT_EQ(fu_hashtable_find(&c.kesk_list_ht, 1, &data), FU_ERR_HT_NOT_INIT);

    EXPECT_EQ(fu_fsm_context_is_curr_txn_open(&c), 0u);
    EXPECT_EQ(fu_fsm_get_first_txn(&c), nullptr);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_fsm_context_cleanup(&c), 0u);
    EXPECT_EQ(c.kesk_list_ht.size, 0u);

    fu_fsm_context_init(nullptr);
    EXPECT_TRUE(asserted());
}

TEST_F(Txn, FirstInFirstOutAndDropsMoveToTheDroppedList)
{
    fu_fsm_txn_t *a = hold_msg(receive(kSap, 301));
    fu_fsm_txn_t *b = hold_msg(receive(kSap, 302));
    fu_fsm_txn_t *c = hold_msg(receive(kSap, 303));
    EXPECT_EQ(fu_fsm_context_is_curr_txn_open(&ctx), 1u);
    EXPECT_EQ(fu_fsm_get_first_txn(&ctx), a);
    EXPECT_EQ(fu_fsm_get_next_txn(a), b);
    EXPECT_EQ(fu_fsm_get_next_txn(b), c);
    EXPECT_EQ(fu_fsm_get_next_txn(c), nullptr);

    // b is in the middle: the current transaction stays a, and a must now link straight to c.
    EXPECT_EQ(fu_fsm_context_drop_txn(&ctx, b), FU_OK);
    EXPECT_EQ(ctx.curr_txn, a);
    EXPECT_EQ(fu_fsm_get_next_txn(a), c);
    EXPECT_EQ(ctx.num_active_txns, 2u);
    EXPECT_EQ(ctx.num_dropped_txns, 1u);
    EXPECT_EQ(ctx.dropped_txns.first, b->entry);
    EXPECT_NE(ctx.out_flags & FU_FSM_CONTEXT_FLAG_DROP_SOME_OPEN_TX, 0u);

    // Dropping the current transaction hands the role to the next held one, so the context stays
    // open with c.
    EXPECT_EQ(fu_fsm_context_drop_txn(&ctx, a), FU_OK);
    EXPECT_EQ(ctx.curr_txn, c);
    EXPECT_EQ(ctx.curr_txn_open, 1u);
    EXPECT_EQ(ctx.dropped_txns.first->dropped_link.next, a->entry);  // in the order dropped

    EXPECT_EQ(fu_fsm_context_drop_txn(&ctx, c), FU_OK);
    EXPECT_EQ(ctx.curr_txn_open, 0u);
    EXPECT_EQ(ctx.curr_txn, nullptr);
    EXPECT_EQ(ctx.dropped_txns.count, 3u);
    // With the last entry gone, last must point back at first, or a later append would write into
    // an entry that has left the list.
    EXPECT_EQ(ctx.open_txns.last, &ctx.open_txns.first);
    // Messages are released by the engine at the end of the message, not here.
    EXPECT_EQ(pavo_ctl_drop_count(), 0u);
}

TEST_F(Txn, LifoHoldBecomesCurrent)
{
    fu_fsm_txn_t *a = hold_msg(receive(kSap, 301));
    fu_fsm_txn_t *b = hold_msg(receive(kSap, 302), true);
    EXPECT_EQ(fu_fsm_get_first_txn(&ctx), b);
    EXPECT_EQ(fu_fsm_get_next_txn(b), a);
}

TEST_F(Txn, DropOfATransactionNotHeldChangesNothing)
{
    fu_fsm_txn_t *a = hold_msg(receive(kSap, 301));
    ASSERT_EQ(fu_fsm_context_drop_txn(&ctx, a), FU_OK);
    // The first drop has already set a flag, so the word is saved to show that the rejected drops
    // leave it alone.
    u32 flags = ctx.out_flags;
    EXPECT_EQ(fu_fsm_context_drop_txn(&ctx, a), FU_ERR_BAD_ARG);  // already dropped
    EXPECT_EQ(fu_fsm_context_drop_txn_entry(&ctx, a), FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx.num_dropped_txns, 1u);
    EXPECT_EQ(ctx.out_flags, flags);

    fu_fsm_context_t other;
    fu_fsm_context_init(&other);
    // b is held, but in ctx, so the drop through other must fail on membership and not on the
    // transaction itself.
    fu_fsm_txn_t *b = hold_msg(receive(kSap, 302));
    EXPECT_EQ(fu_fsm_context_drop_txn(&other, b), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_context_drop_txn(nullptr, b), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_fsm_context_drop_txn(&ctx, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

TEST_F(Txn, ForgettingAHeldWrapperFreesTheEntryAndGivesTheHoldBack)
{
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_OTHER);
    w->references = 1;
    fu_fsm_txn_t *a = hold_msg(receive(kSap, 301));
    fu_fsm_txn_t *t = hold_wrapper(w);
    EXPECT_EQ(w->holds, 1u);
    // Counted while both entries are live, so one less means that the wrapper's entry was freed
    // and a's was not.
    u32 entries = kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_txn_entry_t);
    EXPECT_EQ(fu_fsm_context_drop_txn_entry(&ctx, t), FU_OK);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_txn_entry_t), entries - 1);
    EXPECT_EQ(w->holds, 0u);
    // Unlike an ordinary drop, forgetting leaves nothing in the dropped list and, as checked
    // below, raises no out flag.
    EXPECT_EQ(ctx.dropped_txns.first, nullptr);
    EXPECT_EQ(ctx.num_active_txns, 1u);
    EXPECT_EQ(ctx.out_flags, 0u);
    EXPECT_EQ(ctx.curr_txn, a);
    // Nothing holds the wrapper any more: its last purge frees it.
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 0u);

    EXPECT_EQ(fu_fsm_context_drop_txn_entry(&ctx, a), FU_OK);
    EXPECT_EQ(ctx.curr_txn_open, 0u);
    EXPECT_EQ(ctx.curr_txn, nullptr);
}

TEST_F(Txn, HeldMessageSearchAcrossMessagesAndWrappers)
{
    pavo_msg_t m1 = receive(kSap, 301);
    pavo_msg_t m2 = receive(kSap, 302);
    hold_msg(m1);
    fu_gwrap_t held_timer;
    fu_gwrap_init(&held_timer, FU_GWRAP_TYPE_TIMER);
    hold_wrapper(&held_timer);

    fu_fsm_event_t ev{};
    // A dummy address that is compared but never dereferenced; the search must replace it with the
    // match, and later with null when nothing matches.
    fu_fsm_txn_entry_t *found = reinterpret_cast<fu_fsm_txn_entry_t *>(1);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.msg = m1;
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(ctx.open_txns.first, &ev, &found), 1u);
    EXPECT_EQ(found, ctx.open_txns.first);
    ev.msg = m2;
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(ctx.open_txns.first, &ev, &found), 0u);
    EXPECT_EQ(found, nullptr);

    // A wrapper holding the same transport message matches the held message.
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_PAVO);
    w.msg = m1;
    ev.category = FU_EVENT_CAT_GWRAP;
    fu_event_msg_ptr_set(&ev, &w);
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(ctx.open_txns.first, &ev, &found), 1u);
    EXPECT_EQ(found, ctx.open_txns.first);

    // Any timer wrapper matches the held timer wrapper.
    fu_gwrap_t other_timer;
    fu_gwrap_init(&other_timer, FU_GWRAP_TYPE_TIMER);
    fu_event_msg_ptr_set(&ev, &other_timer);
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(ctx.open_txns.first, &ev, &found), 1u);
    EXPECT_EQ(found, ctx.open_txns.first->open_link.next);

    ev.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(ctx.open_txns.first, &ev, &found), 0u);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_fsm_is_event_held_in_txn_list(nullptr, &ev, &found), 0u);
    // TearDown frees the entry without giving the hold back, so the count is cleared by hand
    // before this local wrapper goes out of scope.
    held_timer.holds = 0;
}

TEST_F(Txn, CleanupKeepsHeldTransactionsAndDiscardsTheRest)
{
    fu_fsm_txn_t *a = hold_msg(receive(kSap, 301));
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 1, 1, nullptr);
    fu_gwrap_t carrier;
    fu_gwrap_init(&carrier, FU_GWRAP_TYPE_OTHER);
    // The wrapper's ctx ties the key deletion added below to this context, giving the clean-up
    // something to discard.
    carrier.ctx = &ctx;
    kesk_datum_t key{const_cast<char *>("k"), 1};
    fu_pavo_wrap_add_kesk_key_to_delete(&carrier, FU_KESK_TYPE_RUNTIME, &key, 0);
    // Set by hand to show that the clean-up leaves the out flags as they are.
    ctx.out_flags = FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA;
    EXPECT_EQ(fu_fsm_context_cleanup(&ctx), 0u);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(ctx.kesk_runtime_list.delete_key_list, nullptr);
    EXPECT_EQ(fu_fsm_get_first_txn(&ctx), a);
    EXPECT_EQ(ctx.out_flags, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA);
}

TEST_F(Txn, EntryInitPointsAtItself)
{
    fu_fsm_txn_entry_t e;
    std::memset(&e, 0x77, sizeof e);
    fu_fsm_txn_entry_init(&e);
    // This back pointer lets code that was handed just the transaction reach the list links around
    // it.
    EXPECT_EQ(e.txn.entry, &e);
    EXPECT_EQ(e.txn.type, 0u);
    EXPECT_EQ(e.open_link.next, nullptr);
    fu_fsm_txn_entry_init(nullptr);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_fsm_get_next_txn(nullptr), nullptr);
    EXPECT_EQ(fu_fsm_context_is_curr_txn_open(nullptr), 0u);
}

}  // namespace
