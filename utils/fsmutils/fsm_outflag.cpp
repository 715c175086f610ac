// Out flags: what an action asks the engine to do with the message it handles,
// the held transactions and the store.  Holding and dropping transactions and
// locking the event's resource happen at once; every flag is then recorded.
#include "fsm_engine.h"
#include "fsm_internal.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "lock.h"
#include "pavo.h"
#include "syserr2str.h"

#include <cstring>

extern "C" {

// Records what an action wants done with its message and carries out part of it at once.
// fu_fsm_context_set_out_flag has the flags checked here for contradictions, such as holding and
// dropping in one call, then moves entries between the context's held and dropped lists, compares
// the flags with those recorded, and locks or unlocks the resource. After that the flags are ORed
// into out_flags, which the clear and query functions work on. The lists, their two counts and
// curr_txn have to change together, since curr_txn is expected to point at the head of the held
// list.
u32 fu_fsm_context_set_out_allowed_flags(u32 flags)
{
    if ((flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG) &&
        (flags & (FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX | FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN)))
        return 0;
    if ((flags & FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO) &&
        (flags & FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM))
        return 0;
    return 1;
}

} // extern "C"

namespace {

// A call's flags from this group are checked against kWrapFlags already recorded in out_flags, and
// the other way round. Once WRITE_KESK_DATA is recorded, for example, a later call with just
// PAVO_WRAP_WRITE_FSM is refused.
constexpr u32 kStoreFlags = FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA |
                            FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO |
                            FU_FSM_CONTEXT_FLAG_DELETE_FSM;
constexpr u32 kWrapFlags =
    FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM | FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM;

// The current transaction must be the head of the held list.
bool curr_is_head(const fu_fsm_context_t *ctx)
{
    const fu_fsm_txn_entry_t *head = fu_txn_open_first(ctx);
    return ctx->curr_txn_open == 1 && head != nullptr && ctx->curr_txn == &head->txn;
}

// Moves the head of the held list to the tail of the dropped list.
fu_fsm_txn_entry_t *move_head_to_dropped(fu_fsm_context_t *ctx)
{
    // The held list must not be empty here. The entry is moved and not freed, so hold_message can
    // still take it back from the dropped list.
    fu_fsm_txn_entry_t *e = fu_txn_open_first(ctx);
    fu_txn_open_remove(ctx, e);
    fu_txn_dropped_append(ctx, e);
    ctx->num_active_txns--;
    ctx->num_dropped_txns++;
    return e;
}

// Drops the head of the held list, which should also be the current transaction, and leaves the
// choice of the next one to fu_txn_advance_current. The entry stays valid, as it has only changed
// lists, so the debug line can still read its opcode.
void drop_current(fu_fsm_context_t *ctx, u32 flags, bool dbg)
{
    FSM_ASSERT(!(flags & FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN));
    FSM_ASSERT(curr_is_head(ctx));
    if (fu_txn_open_first(ctx) == nullptr)
        return;
    fu_fsm_txn_entry_t *e = move_head_to_dropped(ctx);
    fu_txn_advance_current(ctx);
    if (dbg) {
        const u32 opc = fu_fsm_txn_entry_opc_get(e);
        fu_fsm_txn_entry_t *head = fu_txn_open_first(ctx);
        const u32 nopc = head ? fu_fsm_txn_entry_opc_get(head) : 0;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                      "%s: Drop transaction %s(%d). New curr transaction %s(%d) \n",
                      "fu_fsm_context_set_out_flag", fu_opc_name(opc), (int)opc,
                      head ? fu_opc_name(nopc) : "", (int)nopc);
    }
}

// Moves entries from the head one at a time, so they keep their order: A, B, C held become A, B, C
// at the tail of the dropped list. The current transaction is cleared once at the end and not
// advanced at each step.
void drop_all(fu_fsm_context_t *ctx, bool dbg)
{
    FSM_ASSERT(curr_is_head(ctx));
    while (fu_txn_open_first(ctx) != nullptr) {
        fu_fsm_txn_entry_t *e = move_head_to_dropped(ctx);
        if (dbg) {
            const u32 opc = fu_fsm_txn_entry_opc_get(e);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Drop transaction %s(%d).\n",
                          "fu_fsm_context_set_out_flag", fu_opc_name(opc), (int)opc);
        }
    }
    FSM_ASSERT(ctx->num_active_txns == 0);
    ctx->curr_txn_open = 0;
    ctx->curr_txn = nullptr;
}

// The address of an event's resource id: the app_data word itself when events
// carry no application data, else the data it points to.
void *event_resource_id(fu_fsm_event_t *ev)
{
    // With a size of 0 the result points into the event itself, so it may be used only as long as
    // the event exists.
    return fu_global.gresource_id_size == 0 ? (void *)&ev->app_data : ev->app_data;
}

// Finds the entry of `ev`'s message among the dropped transactions.  *fresh
// tells whether it is one of the newest num_dropped_txns entries, whose drop
// the engine has not accounted for yet.
fu_fsm_txn_entry_t *find_dropped(fu_fsm_context_t *ctx, fu_fsm_event_t *ev, bool *fresh)
{
    // Drops are appended at the tail, so the newest stand last. If first_fresh is 3 in a list of
    // 5, the entries at index 3 and 4 are fresh and a match at index 1 is not.
    const u32 first_fresh = fu_txn_first_unaccounted(ctx);
    u32 index = 0;
    for (fu_fsm_txn_entry_t *e = fu_txn_dropped_first(ctx); e != nullptr;
         e = fu_txn_dropped_next(e), ++index) {
        if (fu_fsm_txn_entry_matches_event(e, ev)) {
            *fresh = index >= first_fresh;
            return e;
        }
    }
    return nullptr;
}

// Gives the message id for the debug line in hold_message. A wrap that is null or not of the pavo
// type has none and yields 0xFFFFFFFF.
u32 msg_id_of_entry(const fu_fsm_txn_entry_t *e)
{
    if (e->txn.type == FU_EVENT_CAT_GWRAP) {
        const fu_gwrap_t *w = fu_txn_gwrap(&e->txn);
        if (w == nullptr || w->type != FU_GWRAP_TYPE_PAVO)
            return 0xFFFFFFFFu;
        return pavo_msg_id_get(&w->msg);
    }
    return pavo_msg_id_get(&e->txn.msg);
}

// Holds the event's message as a transaction.  Returns FU_OK, or the error
// that ends the call.
u32 hold_message(fu_fsm_context_t *ctx, u32 flags, fu_fsm_event_t *ev, bool dbg)
{
    if (ev->category != FU_EVENT_CAT_PAVO_MSG && ev->category != FU_EVENT_CAT_GWRAP) {
        FSM_ASSERT(ev->category == FU_EVENT_CAT_PAVO_MSG || ev->category == FU_EVENT_CAT_GWRAP);
        FSM_LOG_ERROR(__func__, __LINE__,
                      "fu_fsm_context_set_out_flag: (Error) FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG"
                      "  with event cat not FU_EVENT_CAT_GWRAP\n");
        return FU_ERR_FAILURE;
    }
    fu_fsm_txn_entry_t *found = nullptr;
    // Looking here first keeps a repeated hold from adding a second entry or raising
    // num_active_txns and the wrap's holds again.
    if (fu_fsm_is_event_held_in_txn_list(fu_txn_open_first(ctx), ev, &found))
        return FU_OK; // already held: nothing more to hold, the other flags still apply

    bool fresh = false;
    fu_fsm_txn_entry_t *e = find_dropped(ctx, ev, &fresh);
    // A dropped entry is reused as it is, without raising the wrap's holds a second time. If its
    // drop is still unaccounted, num_dropped_txns goes down too: with 2 fresh drops, taking one
    // back leaves 1. An older entry is no longer part of that count, which then stays as it is.
    if (e != nullptr) {
        fu_txn_dropped_remove(ctx, e);
        if (fresh)
            ctx->num_dropped_txns--;
    } else {
        e = static_cast<fu_fsm_txn_entry_t *>(
            FU_MALLOC(FU_MEM_fu_fsm_txn_entry_t, sizeof(fu_fsm_txn_entry_t)));
        if (e == nullptr)
            return FU_ERR_NO_MEMORY;
        fu_fsm_txn_entry_init(e);
        if (ev->category == FU_EVENT_CAT_GWRAP) {
            fu_gwrap_t *w = fu_event_gwrap(ev);
            e->txn.type = FU_EVENT_CAT_GWRAP;
            fu_txn_set_gwrap(&e->txn, w);
            if (w != nullptr) {
                // The new entry keeps a pointer to the wrap, so it counts as one more holder.
                w->holds++;
                if (dbg)
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: WRAP HOLD(%p) refcnt:%d\n",
                              "fu_fsm_context_set_out_flag", (void *)w, (int)w->holds);
            }
        } else {
            e->txn.type = FU_EVENT_CAT_PAVO_MSG;
            e->txn.msg = ev->msg;
            e->txn.sap = ev->sap;
        }
    }
    ctx->curr_txn_open = 1;
    // num_active_txns is raised only at the end, so here it still tells whether the list was
    // empty. A first entry becomes current. A later one waits at the tail unless PLACE_TXN_LIFO
    // puts it at the head, where it must also become current. With A held, adding B gives A, B
    // with A current, or B, A with B current.
    if (ctx->num_active_txns != 0) {
        FSM_ASSERT(fu_txn_open_first(ctx) != nullptr);
        if (flags & FU_FSM_CONTEXT_FLAG_PLACE_TXN_LIFO) {
            fu_txn_open_insert_head(ctx, e);
            ctx->curr_txn = &e->txn;
        } else {
            fu_txn_open_append(ctx, e);
        }
    } else {
        FSM_ASSERT(fu_txn_open_first(ctx) == nullptr);
        fu_txn_open_insert_head(ctx, e);
        ctx->curr_txn = &e->txn;
    }
    if (dbg) {
        const u32 opc = fu_fsm_txn_entry_opc_get(e);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Hold transaction %s(%d) msg_id(%u).\n",
                      "fu_fsm_context_set_out_flag", fu_opc_name(opc), (int)opc,
                      (unsigned)msg_id_of_entry(e));
    }
    ctx->num_active_txns++;
    return FU_OK;
}

// When this is false, the lock and unlock flags are recorded without touching the resource.
bool lock_allowed()
{
    return (fu_global.lock_flags & 1u) && fu_own_tenx_is_active_like();
}

} // namespace

extern "C" {

// Works in the order drop, hold, lock, unlock, and records the flags last. Errors from the
// argument checks, from holding or from a clash with recorded flags return before out_flags
// changes. A failed lock or unlock is returned too, but the flags are recorded all the same.
u32 fu_fsm_context_set_out_flag(fu_fsm_context_t *ctx, u32 flags, fu_fsm_event_t *ev)
{
    if (ctx == nullptr) {
        FSM_ASSERT(ctx != nullptr);
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_context_set_out_flag: (Error) invalid args\n");
        return FU_ERR_BAD_ARG;
    }
    if (!fu_fsm_context_set_out_allowed_flags(flags)) {
        FSM_ASSERT(fu_fsm_context_set_out_allowed_flags(flags));
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_context_set_out_flag: (Error) invalid args\n");
        return FU_ERR_BAD_ARG;
    }
    // Holding takes the message from the event, so this flag needs one.
    if ((flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG) && ev == nullptr) {
        FSM_ASSERT(ev != nullptr);
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_context_set_out_flag: (Error) invalid args\n");
        return FU_ERR_BAD_ARG;
    }
    // The level is asked once for all the lines of the call.
    const bool dbg = fu_dbg_on(FU_DEBUG_LEVEL_ERROR) != 0;
    if (dbg) {
        auto txt = [flags](u32 bit, const char *s) { return (flags & bit) ? s : ""; };
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Setting Context flags: \n %s%s%s%s%s%s%s%s%s\n",
                      __func__, txt(0x1, "\tFU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG\n"),
                      txt(0x2, "\tFU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX\n"),
                      txt(0x4, "\tFU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN\n"),
                      txt(0x8, "\tFU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA\n"),
                      txt(0x20, "\tFU_FSM_CONTEXT_FLAG_DELETE_FSM\n"),
                      txt(0x10, "\tFU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO\n"),
                      txt(0x40, "\tFU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM\n"),
                      txt(0x800, "\tFU_FSM_CONTEXT_FLAG_PLACE_TXN_LIFO\n"),
                      txt(0x80, "\tFU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM\n"));
    }

    // The global context only records what it is asked.
    if (ctx == &fu_global.global_ctx) {
        // The call ends in this branch, before the lists, the check against recorded flags and the
        // resource lock. The flags named in the assertion are not expected on the global context.
        FSM_ASSERT(!(flags & (FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN |
                              FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO |
                              FU_FSM_CONTEXT_FLAG_DELETE_FSM | kWrapFlags)));
        ctx->out_flags |= flags;
        return FU_OK;
    }

    if (flags & FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX)
        drop_current(ctx, flags, dbg);
    if (flags & FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN)
        drop_all(ctx, dbg);
    // A hold never follows a drop in the same call, because fu_fsm_context_set_out_allowed_flags
    // refuses that pair.
    if (flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG) {
        const u32 r = hold_message(ctx, flags, ev, dbg);
        if (r != FU_OK)
            return r;
    }
    if (dbg)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Num txns Active: %d. Dropped: %d\n", __func__,
                      (int)ctx->num_active_txns, (int)ctx->num_dropped_txns);

    if (flags & kStoreFlags) {
        if (ctx->out_flags & kWrapFlags) {
            FSM_ASSERT(!(ctx->out_flags & kWrapFlags));
            FSM_LOG_ERROR(__func__, __LINE__,
                          "fu_fsm_context_set_out_flag: (Error) trying to set fsm kesk fpags when "
                          "pavo wrap flags are set\n");
            return FU_ERR_BAD_ARG;
        }
    } else if (flags & kWrapFlags) {
        if (ctx->out_flags & kStoreFlags) {
            FSM_ASSERT(!(ctx->out_flags & kStoreFlags));
            FSM_LOG_ERROR(__func__, __LINE__,
                          "fu_fsm_context_set_out_flag: (Error) trying to set pavo wrap flags when "
                          "fsm flags are set\n");
            return FU_ERR_BAD_ARG;
        }
        // Only the pointer is noted; holds is not raised here, unlike in hold_message.
        if (ev != nullptr && ev->category == FU_EVENT_CAT_GWRAP)
            ctx->gwrap = fu_event_gwrap(ev);
        else
            FSM_ASSERT(ev != nullptr && ev->category == FU_EVENT_CAT_GWRAP);
    }

    u32 result = FU_OK;
    if ((flags & (FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE | FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE)) &&
        lock_allowed()) {
        if (ev == nullptr) {
            FSM_ASSERT(ev != nullptr);
        } else {
            void *grid = event_resource_id(ev);
            if (flags & FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE) {
                const u32 r = fu_lock_resource(nullptr, grid);
                if (r != FU_OK) {
                    FSM_LOG_ERROR(__func__, __LINE__, "error[%s]\n", syserr2str(r));
                    result = r;
                }
            }
            if (flags & FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE) {
                // A failed unlock is the result; a failed lock followed by a
                // successful unlock stays the result.
                const u32 r = fu_unlock_resource(nullptr, grid);
                if (r != FU_OK) {
                    FSM_LOG_ERROR(__func__, __LINE__, "error[%s]\n", syserr2str(r));
                    result = r;
                }
            }
        }
    }
    ctx->out_flags |= flags;
    return result;
}

// Accepts 0 or a single store or wrap flag, since the tests are for equality: 0x8 passes, but 0x8
// | 0x20 is refused. Flags for holding, dropping and locking are refused as well. Clearing a
// recorded store flag makes room for a wrap flag, and the other way round.
u32 fu_fsm_context_clear_out_flag(fu_fsm_context_t *ctx, u32 flag)
{
    const bool ok = ctx != nullptr && (flag == 0 || flag == FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA ||
                                       flag == FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO ||
                                       flag == FU_FSM_CONTEXT_FLAG_DELETE_FSM ||
                                       flag == FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM ||
                                       flag == FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM);
    if (!ok) {
        FSM_ASSERT(ok);
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) invalid args\n");
        return FU_ERR_BAD_ARG;
    }
    ctx->out_flags &= ~flag;
    return FU_OK;
}

// Returns the matching bits and not 1, and one match is enough: asking for 0x28 when only 0x8 is
// set gives 0x8. A caller that needs several flags at once has to compare the result with its
// mask.
u32 fu_fsm_context_is_out_flag_set(fu_fsm_context_t *ctx, u32 flags)
{
    if (ctx == nullptr) {
        FSM_ASSERT(ctx != nullptr);
        return 0;
    }
    return ctx->out_flags & flags;
}

} // extern "C"
