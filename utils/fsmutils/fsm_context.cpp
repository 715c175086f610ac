// Contexts and their held transactions.
#include "fsm.h"
#include "fsm_internal.h"

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "fsm_path_internal.h"
#include "kesk_internal.h"

namespace {

using link_member = fu_fsm_txn_link_t fu_fsm_txn_entry_t::*;

// An entry carries two independent sets of links, so the flag must match the list being handled: 0
// for open_txns, 1 for dropped_txns. A wrong flag would splice the entry through neighbours of the
// other list.
inline link_member link_of(int dropped)
{
    return dropped ? &fu_fsm_txn_entry_t::dropped_link : &fu_fsm_txn_entry_t::open_link;
}

// The entry of ctx's open list whose handle is txn, or NULL.
fu_fsm_txn_entry_t *find_open(fu_fsm_context_t *ctx, const fu_fsm_txn_t *txn)
{
    for (fu_fsm_txn_entry_t *e = ctx->open_txns.first; e; e = e->open_link.next)
        if (&e->txn == txn)
            return e;
    return nullptr;
}

}  // namespace

namespace {

// Checks the arguments of a drop, finds txn among ctx's held transactions and
// takes its entry off the open list; NULL when it is not held there.
fu_fsm_txn_entry_t *take_held(fu_fsm_context_t *ctx, fu_fsm_txn_t *txn, bool *was_current)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return nullptr;
    }
    FSM_ASSERT(txn);
    fu_fsm_txn_entry_t *e = txn ? find_open(ctx, txn) : nullptr;
    if (!e)
        return nullptr;
    *was_current = ctx->curr_txn == txn;
    // curr_txn still names the removed transaction after this, so a caller that sees *was_current
    // set has to run fu_txn_advance_current, which picks from what is left on the list. On a
    // failed lookup *was_current is not written.
    fu_fsm_txn_list_remove(&ctx->open_txns, e, 0);
    ctx->num_active_txns--;
    return e;
}

}  // namespace

// Call this after the old entry has left the list, or it may be chosen again. With A and B held
// and A dropped, num_active_txns goes from 2 to 1 and B, now first, becomes current.
void fu_txn_advance_current(fu_fsm_context_t *ctx)
{
    if (ctx->num_active_txns != 0) {
        if (ctx->open_txns.first) {
            ctx->curr_txn = &ctx->open_txns.first->txn;
            return;
        }
        // A nonzero count with an empty list means the two disagree; falling through to the reset
        // keeps curr_txn from pointing at an entry that has gone.
        FSM_ASSERT(0);
    }
    ctx->curr_txn_open = 0;
    ctx->curr_txn = nullptr;
}

// prev holds the address of the pointer that leads to an entry: list->first for the head,
// otherwise the predecessor's next. last holds the address of the final next field. This lets
// removal rewrite *prev without treating the head apart.
void fu_fsm_txn_list_insert_head(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped)
{
    link_member l = link_of(dropped);
    if (!list->last)
        fu_fsm_txn_list_init(list);
    (e->*l).next = list->first;
    if (list->first)
        (list->first->*l).prev = &(e->*l).next;
    else
        list->last = &(e->*l).next;
    list->first = e;
    (e->*l).prev = &list->first;
    list->count++;
}

void fu_fsm_txn_list_append(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped)
{
    link_member l = link_of(dropped);
    // Needed before the write through last below, which on an empty list stores e into
    // list->first.
    if (!list->last)
        fu_fsm_txn_list_init(list);
    (e->*l).next = nullptr;
    (e->*l).prev = list->last;
    *list->last = e;
    list->last = &(e->*l).next;
    list->count++;
}

// The entry must be on this list, since prev is written through unchecked. Removing B from A, B
// moves last back to &A.next and clears A.next; B's own links end up null.
void fu_fsm_txn_list_remove(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped)
{
    link_member l = link_of(dropped);
    if ((e->*l).next)
        ((e->*l).next->*l).prev = (e->*l).prev;
    else
        list->last = (e->*l).prev;
    *(e->*l).prev = (e->*l).next;
    (e->*l).next = nullptr;
    (e->*l).prev = nullptr;
    if (list->count)
        list->count--;
}

extern "C" void fu_fsm_context_init(fu_fsm_context_t *ctx)
{
    FSM_ASSERT(ctx);
    if (!ctx)
        return;
    fu_path::context_init(ctx);
}

extern "C" u32 fu_fsm_context_cleanup(fu_fsm_context_t *ctx)
{
    if (!ctx)
        return 0;
    // Every tenx: no table value may keep pointing at this context (one
    // without responses has none to clear).
    if (ctx->out_res_list != nullptr || ctx->num_out_res != 0)
        fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(FU_TENX_ALL, ctx, 0, 0,
                                                                                  nullptr, nullptr);
    // Every pending list of every tenx, and the list table itself.
    if (!fu_kesk_context_is_clear(ctx))
        fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, ctx, FU_KESK_TYPE_ALL);
    return 0;
}

extern "C" u32 fu_fsm_context_is_curr_txn_open(fu_fsm_context_t *ctx)
{
    FSM_ASSERT(ctx);
    return ctx ? ctx->curr_txn_open : 0;
}

extern "C" fu_fsm_txn_t *fu_fsm_get_first_txn(fu_fsm_context_t *ctx)
{
    // Meant for a context whose open current transaction heads the list. Otherwise it asserts, yet
    // still hands back the head if there is one.
    if (ctx && ctx->curr_txn_open && ctx->open_txns.first && ctx->curr_txn == &ctx->open_txns.first->txn)
        return ctx->curr_txn;
    FSM_ASSERT(0);
    if (!ctx || !ctx->open_txns.first)
        return nullptr;
    return &ctx->open_txns.first->txn;
}

extern "C" fu_fsm_txn_t *fu_fsm_get_next_txn(fu_fsm_txn_t *txn)
{
    FSM_ASSERT(txn);
    if (!txn || !txn->entry)
        return nullptr;
    // Removal nulls this link, so a walk that drops transactions must fetch the next one before
    // dropping the current one.
    fu_fsm_txn_entry_t *next = txn->entry->open_link.next;
    return next ? &next->txn : nullptr;
}

extern "C" u32 fu_fsm_context_drop_txn(fu_fsm_context_t *ctx, fu_fsm_txn_t *txn)
{
    bool was_current = false;
    fu_fsm_txn_entry_t *e = take_held(ctx, txn, &was_current);
    if (!e)
        return FU_ERR_BAD_ARG;
    fu_fsm_txn_list_append(&ctx->dropped_txns, e, 1);
    ctx->num_dropped_txns++;
    u32 opcode = fu_fsm_txn_entry_opc_get(e);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Drop transaction %s(%d)\n", __func__, fu_opc_name(opcode), (int)opcode);
    if (was_current)
        fu_txn_advance_current(ctx);
    ctx->out_flags |= FU_FSM_CONTEXT_FLAG_DROP_SOME_OPEN_TX;
    return FU_OK;
}

extern "C" u32 fu_fsm_context_drop_txn_entry(fu_fsm_context_t *ctx, fu_fsm_txn_t *txn)
{
    bool was_current = false;
    fu_fsm_txn_entry_t *e = take_held(ctx, txn, &was_current);
    if (!e)
        return FU_ERR_BAD_ARG;
    // The held wrapper is no longer held by this entry.
    if (e->txn.type == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *w = fu_txn_gwrap(&e->txn);
        if (w && w->holds > 0)
            w->holds--;
    }
    FU_FREE(e);
    ctx->num_dropped_txns++;
    // curr_txn may hold the freed address until this call, which reads the open list and does not
    // follow the old pointer.
    if (was_current)
        fu_txn_advance_current(ctx);
    return FU_OK;
}

extern "C" void fu_fsm_txn_entry_init(fu_fsm_txn_entry_t *entry)
{
    FSM_ASSERT(entry);
    if (!entry)
        return;
    // Links are wiped too, so an entry must not be on a list here. The back pointer set next is
    // what fu_fsm_get_next_txn relies on.
    memset(entry, 0, sizeof *entry);
    entry->txn.entry = entry;
}

extern "C" u32 fu_fsm_txn_entry_matches_event(fu_fsm_txn_entry_t *e, fu_fsm_event_t *ev)
{
    if (ev->category != FU_EVENT_CAT_PAVO_MSG && ev->category != FU_EVENT_CAT_GWRAP) {
        FSM_ASSERT(ev->category == FU_EVENT_CAT_PAVO_MSG || ev->category == FU_EVENT_CAT_GWRAP);
        return 0;
    }
    // Two plain messages match by message id; once a wrapper is on either side, the comparison
    // goes through the wrapper helpers, and a missing wrapper counts as no match.
    if (e->txn.type == FU_EVENT_CAT_PAVO_MSG) {
        if (ev->category == FU_EVENT_CAT_PAVO_MSG)
            return pavo_msg_id_get(&e->txn.msg) == pavo_msg_id_get(&ev->msg) ? 1u : 0u;
        fu_gwrap_t *w = fu_event_gwrap(ev);
        return w != nullptr && fu_gwrap_has_same_pavo_msg(w, &e->txn.msg) ? 1u : 0u;
    }
    if (e->txn.type == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *held = fu_txn_gwrap(&e->txn);
        if (held == nullptr)
            return 0;
        if (ev->category == FU_EVENT_CAT_PAVO_MSG)
            return fu_gwrap_has_same_pavo_msg(held, &ev->msg) ? 1u : 0u;
        fu_gwrap_t *w = fu_event_gwrap(ev);
        return w != nullptr && fu_is_gwrap_same(held, w) ? 1u : 0u;
    }
    FSM_ASSERT(e->txn.type == FU_EVENT_CAT_PAVO_MSG || e->txn.type == FU_EVENT_CAT_GWRAP);
    return 0;
}

// The search starts at first and follows open_link, so it suits entries of an open list, from the
// head or from midway. *found is null unless 1 is returned.
extern "C" u32 fu_fsm_is_event_held_in_txn_list(fu_fsm_txn_entry_t *first, fu_fsm_event_t *ev,
                                                fu_fsm_txn_entry_t **found)
{
    if (found)
        *found = nullptr;
    if (!first || !ev)
        return 0;
    if (ev->category != FU_EVENT_CAT_PAVO_MSG && ev->category != FU_EVENT_CAT_GWRAP) {
        FSM_ASSERT(0);
        return 0;
    }
    for (fu_fsm_txn_entry_t *e = first; e; e = e->open_link.next) {
        if (fu_fsm_txn_entry_matches_event(e, ev)) {
            if (found)
                *found = e;
            return 1;
        }
    }
    return 0;
}

u32 fu_fsm_txn_entry_opc_get(fu_fsm_txn_entry_t *entry)
{
    if (!entry)
        return 0;
    if (entry->txn.type == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *w = fu_txn_gwrap(&entry->txn);
        return (w && w->type == FU_GWRAP_TYPE_PAVO) ? pavo_opc_get(&w->msg) : 0;
    }
    return pavo_opc_get(&entry->txn.msg);
}
