// Executing events on FSMs: one event with its chain of follow-up events on one
// FSM (fu_fsm_execute), and one message over all of its (FSM, event) pairs with
// the out flags applied, one store write and the disposal of the message
// (fu_fsm_execute_all).
#include "fsm_engine.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "fsm_path_internal.h"
#include "fsm_sup_dep.h"
#include "fu_hadro.h"
#include "fsm_tca.h"
#include "ha.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "pavo.h"

#include <cerrno>
#include <cstring>

// Trace lines of the message executor: `dbg` (level 101 wanted) is asked once
// per message or per pair, so that a message with debugging off costs no
// formatting and no level checks per line.  A level-100 line asks for itself
// when it is reached.
#define EXEC_TRACE_FSM(dbg, fsm, level, ...)                   \
    do {                                                       \
        if (dbg)                                               \
            fu_fsm_log_debug_fsm((fsm), (level), __VA_ARGS__); \
    } while (0)
#define EXEC_TRACE(dbg, level, ...)              \
    do {                                         \
        if (dbg)                                 \
            FSM_LOG_DEBUG((level), __VA_ARGS__); \
    } while (0)

namespace {

// Messages whose pairs are being executed (nested calls of fu_fsm_execute_all
// from an action count too).
u32 messages_in_progress = 0;

constexpr u32 kClearedAtExecute = 0x1ceu;
constexpr u32 kDropFlags = FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX |
                           FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN |
                           FU_FSM_CONTEXT_FLAG_DROP_SOME_OPEN_TX;

const char *state_name(const fu_fsm_state_table_t *t, u32 state)
{
    if (t != nullptr && t->state_names != nullptr && state < t->num_states &&
        t->state_names[state] != nullptr)
        return t->state_names[state];
    return "Unknown";
}

const char *event_name(const fu_fsm_state_table_t *t, u32 event)
{
    if (t != nullptr && t->event_names != nullptr && event <= t->num_events &&
        t->event_names[event] != nullptr)
        return t->event_names[event];
    return "Unknown";
}

// The message-info record of an opcode; a missing one is reported while
// debugging is on at level 101 (`dbg`) or level 100.
u32 find_msg_info(u32 opcode, fu_pavo_msg_info_t **info, bool dbg)
{
    void *data = nullptr;
    u32 r = fu_hashtable_find(&fu_global.pavo_msg_info_ht, opcode, &data);
    *info = static_cast<fu_pavo_msg_info_t *>(data);
    if (r == FU_OK && data == nullptr)
        r = FU_ERR_HT_NOT_FOUND;
    if (r != FU_OK &&
        (dbg || (!FU_DBG_KNOWN_OFF(FU_DEBUG_LEVEL_INFO) && fu_dbg_on(FU_DEBUG_LEVEL_INFO))))
        FSM_LOG_ERROR("fu_fsm_execute_all", __LINE__,
                      "fu_fsm_execute_all: (Error) %s in fu_hashtable_find for pavo_msg(%d)\n",
                      fu_syserr_text(r).text, (int)opcode);
    return r;
}

// fu_is_event_cat_pavo_gwrap, without its call for an event of another category.
inline bool is_pavo_gwrap(fu_fsm_event_t *ev)
{
    return ev->category == FU_EVENT_CAT_GWRAP && fu_is_event_cat_pavo_gwrap(ev) != 0;
}

void free_event(fu_fsm_event_t *ev)
{
    void *p = ev;
    FU_FREE(p);
}

// One event with its follow-up chain on one FSM; `dbg` says whether the FSM's
// trace lines are wanted.
u32 execute_chain(fu_fsm_t *fsm, fu_fsm_event_t *event, bool dbg)
{
    // The working event: every byte of it is copied from the caller's event
    // below (or it is freed unused), so the block is not cleared first.
    const u32 n = fu_global.gresource_id_size;
    auto *cur = static_cast<fu_fsm_event_t *>(
        FU_MALLOC_UNCLEARED(FU_MEM_fu_fsm_event_t, (u32)sizeof(fu_fsm_event_t) + n));
    if (cur == nullptr) {
        FSM_ASSERT(cur != nullptr);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_execute: (Error) malloc failure - size(%d)\n",
                      104);
        return FU_ERR_NO_MEMORY;
    }
    fsm->ctx.out_flags &= ~kClearedAtExecute;

    // An event whose application data does not have the process-wide size
    // cannot be copied; running a blank event instead would be wrong.
    if (n != 0 && event->app_data_len != n) {
        FSM_ASSERT(event->app_data_len == n);
        free_event(cur);
        return FU_ERR_BAD_ARG;
    }
    fu_path::copy_to_other_event(cur, event, n);

    u32 error = 0;
    while (cur != nullptr) {
        const u16 state = fsm->kesk_data.state;
        const u16 ev_id = cur->event_id;
        fu_fsm_transition_t *t = fu_path::current_transition(fsm, state, ev_id);
        // Counted only for a table that records its transition counts.
        if (fsm->table != nullptr && fsm->table->tca != nullptr)
            fu_fsm_tca_incr(fsm, cur);
        // Most events carry no notice for the standby: no call for those.
        const u32 sr = cur->sync_info.set == 1 ? fu_send_sync_stdby_info(cur) : 0;
        if (sr != 0) {
            free_event(cur);
            return sr;
        }
        if (dbg) {
            fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "fu_fsm_execute: (%s) \n", fsm->name);
            fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "    current state [%s]\n",
                                 state_name(fsm->table, state));
            fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "    current event [%s]\n",
                                 event_name(fsm->table, ev_id));
            if (t == nullptr)
                fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR,
                                     "    no transition found - ignore\n");
            else
                fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "    next state    [%s]\n",
                                     state_name(fsm->table, t->next_state));
        }
        // An event without a transition is logged with next state 0, a
        // transition unless it asks for no log entry.
        if (t == nullptr || !(t->flags & FU_FSM_TRANS_FLAG_NO_LOG)) {
            const u16 to = t != nullptr ? t->next_state : 0;
            const bool collapse = t != nullptr && (t->flags & FU_FSM_TRANS_FLAG_COLLAPSE_LOG);
            fu_path::add_log(fsm, state, ev_id, to, collapse ? 1u : 0u);
        }
        if (t == nullptr)
            break;
        fu_fsm_event_t *next = t->action ? t->action(cur, &fsm->ctx, &error) : nullptr;
        free_event(cur);
        cur = next;
        if (t->next_state != FU_FSM_STATE_SAME)
            fsm->kesk_data.state = t->next_state;
        if (error != 0) {
            if (dbg)
                fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR,
                                     "fu_fsm_execute: (Error) %s in action\n",
                                     fu_syserr_text(error).text);
            if (cur != nullptr)
                free_event(cur);
            return error;
        }
    }

    if (event->category == FU_EVENT_CAT_PAVO_MSG)
        fsm->kesk_data.last_msg_id = pavo_msg_id_get(&event->msg);
    else if (is_pavo_gwrap(event))
        fsm->kesk_data.last_msg_id = pavo_msg_id_get(&fu_event_gwrap(event)->msg);
    if (cur != nullptr)
        free_event(cur);
    return FU_OK;
}

} // namespace

extern "C" {

u32 fu_fsm_execute(fu_fsm_t *fsm, fu_fsm_event_t *event)
{
    if (fsm == nullptr || event == nullptr) {
        FSM_ASSERT(fsm != nullptr && event != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // The FSM's trace lines are asked for once.  While the debug history and
    // print are off at level 101 (known from the message, or found so here),
    // the allocation traces of the chain reuse that answer.
    fu_dbg_off_scope quiet(fu_dbg_known_off);
    bool hist = false;
    if (!FU_DBG_KNOWN_OFF(FU_DEBUG_LEVEL_ERROR)) {
        hist = mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_ERROR) == 0;
        if (!hist && !mirbo_chk_int(FU_DEBUG_LEVEL_ERROR, 0, 0, 1))
            quiet.set(fu_dbg_known_off | FU_DBG_OFF_BIT(FU_DEBUG_LEVEL_ERROR));
    }
    return execute_chain(fsm, event, hist || fu_path::fsm_print_on(fsm, FU_DEBUG_LEVEL_ERROR));
}

} // extern "C"

namespace {

// The newest num_dropped_txns entries of a context's dropped list are the
// drops that no pair has accounted for yet: count one pending drop on the
// wrapper of each, so that a wrapper dropped once is counted once.
void count_pending_drops(fu_fsm_context_t *ctx)
{
    const u32 skip = fu_txn_first_unaccounted(ctx);
    u32 index = 0;
    for (fu_fsm_txn_entry_t *e = fu_txn_dropped_first(ctx); e != nullptr;
         e = fu_txn_dropped_next(e), ++index) {
        if (index < skip)
            continue;
        if (e->txn.type == FU_EVENT_CAT_GWRAP)
            fu_pavo_wrap_drop(fu_txn_gwrap(&e->txn));
    }
    ctx->num_dropped_txns = 0;
}

// What a pair's out flags ask for once its chain has run (flags: the out flags
// it left), and the pending drops of its transactions.
[[gnu::noinline]] void apply_out_flags(fu_fsm_t *fsm, fu_fsm_event_t *ev, bool pavo_gwrap, u32 flags,
                                       fu_fsm_context_t *local, bool *local_used, u32 *result,
                                       bool dbg)
{
    fu_fsm_context_t *ctx = &fsm->ctx;
    if (flags & kDropFlags) {
        if (!(flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA))
            EXEC_TRACE_FSM(
                dbg, fsm, FU_DEBUG_LEVEL_ERROR,
                "fsm_execute_all: (Warning) FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX or \n"
                "FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TX or \nFU_FSM_CONTEXT_FLAG_DROP_SOME_OPEN_TX "
                "without \nFU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA\n");
    }
    if (ctx->num_dropped_txns != 0)
        count_pending_drops(ctx);

    if (flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG) {
        u32 id = 0;
        if (ev->category == FU_EVENT_CAT_PAVO_MSG)
            id = pavo_msg_id_get(&ev->msg);
        else if (pavo_gwrap)
            id = pavo_msg_id_get(&fu_event_gwrap(ev)->msg);
        if (id != 0)
            fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_INFO, "%s: Not dropping pavo msg(%d)\n",
                                 "fu_fsm_execute_all", (int)id);
    } else if (ev->category == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *w = fu_event_gwrap(ev);
        fu_pavo_wrap_drop(w);
        EXEC_TRACE_FSM(dbg, fsm, FU_DEBUG_LEVEL_ERROR,
                       "fsm_execute_all: dropping curr msg, called fu_pavo_wrap_drop for "
                       "gwrap with id (%d)\n",
                       (int)fu_gwrap_msg_id_get(w));
    }

    if (flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA) {
        *local_used = true;
        fu_transfer_kesk_lists(local, ctx);
        if (!(flags & FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO)) {
            const u32 kr = (flags & FU_FSM_CONTEXT_FLAG_DELETE_FSM)
                               ? fu_fsm_del_fsm_keys_from_kesk(local, fsm)
                               : fu_fsm_add_fsm_keys_to_kesk(local, fsm);
            // A failure replaces the result word; a later success never
            // hides an earlier failure of the message.
            if (kr != FU_OK)
                *result = kr;
            else if (*result == FU_OK)
                fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_INFO,
                                     "fsm_execute_all: added information to kesk lists\n");
        }
    }

    if (flags &
        (FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM | FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM)) {
        // The FSM record goes to the wrapper named by the event (deletion first).
        FSM_ASSERT(ctx->gwrap != nullptr);
        const bool del = (flags & FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM) != 0;
        const u32 wr = del ? fu_pavo_wrap_add_fsm_kesk_key_to_delete(ctx->gwrap, fsm)
                           : fu_pavo_wrap_add_fsm_kesk_data(ctx->gwrap, fsm);
        if (wr != FU_OK) {
            fu_fsm_log_debug_fsm(
                fsm, FU_DEBUG_LEVEL_INFO,
                del ? "fsm_execute_all: (Error) %s in fu_pavo_wrap_add_kesk_key_to_delete\n"
                    : "fsm_execute_all: (Error) %s in fu_pavo_wra_add_kesk_data\n",
                fu_syserr_text(wr).text);
            *result = wr;
        }
    }
    ctx->gwrap = nullptr;
    ctx->out_flags &=
        ~(FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM | FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM);
}

// Runs one pair; *local_used is set when something was moved or queued into
// the local context.  `dbg` says whether the FSM's level-101 lines are wanted.
void run_pair(fu_fsm_event_pair_t *p, fu_fsm_context_t *local, bool *local_used, bool have_id,
              u32 id_to_match, u32 *result, bool dbg)
{
    fu_fsm_t *fsm = p->fsm;
    if (fsm == nullptr) {
        // A pair without an FSM has nothing to run on.
        FSM_ASSERT(fsm != nullptr);
        return;
    }
    fu_fsm_event_t *ev = &p->event;
    const bool pavo_gwrap = is_pavo_gwrap(ev);
    if (pavo_gwrap)
        fu_pavo_wrap_open_log(fu_event_gwrap(ev));

    bool skip = false;
    if (have_id) {
        skip = fsm->kesk_data.restart_skip == 1 && fsm->kesk_data.last_msg_id == id_to_match;
        EXEC_TRACE_FSM(dbg, fsm, FU_DEBUG_LEVEL_ERROR,
                       skip ? "fu_fsm_execute_all: msg id matches, will not process this "
                              "pavo msg (restart)\n"
                            : "fu_fsm_execute_all: msg id did not match, will process "
                              "this pavo msg (restart)\n");
    }
    fsm->ctx.out_flags = 0;
    if (skip)
        return;

    fsm->prev_state = fsm->kesk_data.state;
    const u32 r = execute_chain(fsm, ev, dbg);
    if (r != FU_OK && dbg)
        EXEC_TRACE_FSM(dbg, fsm, FU_DEBUG_LEVEL_ERROR,
                       "fsm_execute_all: (Error) %s in fsm_execute\n", fu_syserr_text(r).text);

    fu_fsm_context_t *ctx = &fsm->ctx;
    const u32 flags = ctx->out_flags;
    // No out flag, no pending drop and an event other than a wrapper: there
    // is nothing to apply.
    if ((flags | ctx->num_dropped_txns) == 0 && ev->category != FU_EVENT_CAT_GWRAP) {
        ctx->gwrap = nullptr;
        return;
    }
    apply_out_flags(fsm, ev, pavo_gwrap, flags, local, local_used, result, dbg);
}

// Drops one message of a standby request/response pair; a failure is only
// logged.
void drop_stdby_half(u32 sap, pavo_msg_t *msg, const char *name, const char *fail_fmt,
                     const char *done_fmt, bool dbg)
{
    const int id = (int)pavo_msg_id_get(msg);
    if (fu_pavo_drop(sap, msg) == -1)
        FSM_LOG_ERROR("dispose_message", __LINE__, fail_fmt, std::strerror(errno), name, id);
    EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, done_fmt, "fu_fsm_execute_all", name, id);
}

// Disposes of the message of the first pair's event by its category.
u32 dispose_message(fu_fsm_event_pair_t *first, bool dbg)
{
    fu_fsm_event_t *ev = &first->event;
    u32 result = FU_OK;
    switch (ev->category) {
    case FU_EVENT_CAT_PAVO_MSG:
    case FU_EVENT_CAT_STDBY_PAVO_MSG: {
        const u32 opc = pavo_opc_get(&ev->msg);
        const int id = (int)pavo_msg_id_get(&ev->msg);
        if (ev->category == FU_EVENT_CAT_PAVO_MSG &&
            first->fsm != nullptr &&
            (first->fsm->ctx.out_flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG)) {
            EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "%s: %s(msg_id %d) not dropped\n ",
                       "fu_fsm_execute_all", fu_opc_name(opc), id);
            break;
        }
        if (fu_pavo_drop(ev->sap, &ev->msg) == -1) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_pavo_drop for %s(msg_id %d)\n",
                          std::strerror(errno), fu_opc_name(opc), id);
            result = FU_ERR_FAILURE;
        }
        EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "%s: %s(msg_id %d) dropped\n ", "fu_fsm_execute_all",
                   fu_opc_name(opc), id);
        break;
    }
    case FU_EVENT_CAT_GWRAP: {
        fu_gwrap_t *w = fu_event_gwrap(ev);
        const bool pavo = w != nullptr && fu_is_gwrap_pavo(w);
        const u32 opc = pavo ? fu_gwrap_opc_get(w) : 0;
        const int id = pavo ? (int)fu_gwrap_msg_id_get(w) : 0;
        EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "%s: Calling fu_pavo_wrap_purge for wrap %x",
                   "fu_fsm_execute_all", (unsigned)(uintptr_t)w);
        const u32 r = fu_pavo_wrap_purge(w);
        if (r != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__,
                          "(Error) %s in fu_pavo_wrap_purge for %s(msg_id %d)\n",
                          fu_syserr_text(r).text, pavo ? fu_opc_name(opc) : "", id);
            result = FU_ERR_FAILURE;
        }
        break;
    }
    case FU_EVENT_CAT_STDBY_PAVO_WRAP: {
        auto *sw = fu_event_stdby_wrap(ev);
        if (sw == nullptr)
            break;
        const char *name = fu_opc_name(pavo_opc_get(&sw->request));
        drop_stdby_half(ev->sap, &sw->request, name,
                        "(Error) %s in fu_pavo_drop for request %s(msg_id %d)\n",
                        "%s: request %s (msg_id %d) dropped\n", dbg);
        drop_stdby_half(ev->sap, &sw->response, name,
                        "(Error) %s in fu_pavo_drop for response %s(msg_id %d)\n",
                        "%s: response %s (msg_id %d) dropped\n ", dbg);
        void *p = sw;
        FU_FREE(p);
        fu_event_msg_ptr_set(ev, nullptr);
        break;
    }
    default:
        break;
    }
    return result;
}

} // namespace

extern "C" {

// Releases one transaction entry whose message is no longer held: a message is
// dropped, a wrapper purged and its hold given back; a wrapper whose holds and
// references are both gone goes through the purge once more, which frees it.
void fu_fsm_txn_entry_release(fu_fsm_t *fsm, fu_fsm_txn_entry_t *e)
{
    const bool dbg = fsm != nullptr ? fu_fsm_dbg_any(fsm) : fu_dbg_any();
    if (e->txn.type == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *w = fu_txn_gwrap(&e->txn);
        if (w != nullptr) {
            EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "%s: Calling fu_pavo_wrap_purge for wrap %x",
                       "fu_fsm_execute_all", (unsigned)(uintptr_t)w);
            const u32 r = fu_pavo_wrap_purge(w);
            if (r != FU_OK && dbg)
                fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR,
                                     "fu_fsm_execute_all: (Error) %s in fu_pavo_wrap_purge\n",
                                     fu_syserr_text(r).text);
            if (w->holds != 0)
                w->holds--;
            EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "%s: WRAP FREE(%p) refcnt:%d\n",
                       "fu_fsm_execute_all", (void *)w, (int)w->holds);
            if (w->holds == 0 && w->references == 0)
                fu_pavo_wrap_purge(w);
        }
    } else {
        EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "fu_fsm_execute_all: Dropping pavo msg(%d) \n",
                   (int)pavo_msg_id_get(&e->txn.msg));
        if (fu_pavo_drop(e->txn.sap, &e->txn.msg) != 0 && dbg)
            fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR,
                                 "fu_fsm_execute_all: (Error) errno:%d in pavo drop\n", errno);
    }
    void *p = e;
    FU_FREE(p);
}

} // extern "C"

namespace {

// Releases every entry of an FSM's dropped list, oldest first.
void release_dropped(fu_fsm_t *fsm)
{
    fu_fsm_txn_entry_t *e = fu_txn_dropped_take_all(&fsm->ctx);
    while (e != nullptr) {
        fu_fsm_txn_entry_t *next = fu_txn_dropped_next(e);
        fu_fsm_txn_entry_release(fsm, e);
        e = next;
    }
}

} // namespace

extern "C" {

// Empties an FSM's context for a fresh start without losing what it holds.
// While a message is being executed the held transactions join the dropped
// ones, which the engine releases at the end of the message in its usual
// order; otherwise everything is released at once.  A current message the
// context had asked to keep stays marked kept: it is released with the
// transactions and must not be disposed of a second time.
void fu_fsm_reinit_context(fu_fsm_t *fsm)
{
    fu_fsm_context_t *ctx = &fsm->ctx;
    const u32 keep = ctx->out_flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;
    fu_fsm_txn_entry_t *dropped = nullptr;
    u32 pending = 0;
    if (messages_in_progress != 0) {
        while (fu_txn_open_first(ctx) != nullptr) {
            fu_fsm_txn_entry_t *e = fu_txn_open_first(ctx);
            fu_txn_open_remove(ctx, e);
            fu_txn_dropped_append(ctx, e);
            ctx->num_dropped_txns++;
        }
        pending = ctx->num_dropped_txns;
        dropped = fu_txn_dropped_take_all(ctx);
    } else {
        count_pending_drops(ctx);
        release_dropped(fsm);
        fu_fsm_txn_entry_t *e = fu_txn_open_first(ctx);
        while (e != nullptr) {
            fu_fsm_txn_entry_t *next = fu_txn_open_next(e);
            fu_txn_open_remove(ctx, e);
            if (e->txn.type == FU_EVENT_CAT_GWRAP)
                fu_pavo_wrap_drop(fu_txn_gwrap(&e->txn));
            fu_fsm_txn_entry_release(fsm, e);
            e = next;
        }
    }
    fu_clear_kesk_data(ctx, FU_KESK_TYPE_ALL);
    fu_fsm_context_init(ctx);
    ctx->owner = fsm;
    ctx->out_flags = keep;
    while (dropped != nullptr) {
        fu_fsm_txn_entry_t *next = fu_txn_dropped_next(dropped);
        fu_txn_dropped_append(ctx, dropped);
        dropped = next;
    }
    ctx->num_dropped_txns = pending;
}

} // extern "C"

namespace {

u32 execute_message(fu_fsm_event_pair_t *pairs, u32 match_msg_id, u32 log_already_open)
{
    fu_fsm_context_t local;
    fu_path::context_init(&local);
    // Level 101, where nearly all of the message's lines are, is asked once
    // here (or known from the engine's iteration): the history, which is the
    // same for every FSM, and the print; per pair only the FSM's print filter
    // is asked.  When level 101 is off, the rest of the message's lines reuse
    // that answer.  The few level-100 lines ask for themselves when reached.
    const bool known_off = FU_DBG_KNOWN_OFF(FU_DEBUG_LEVEL_ERROR);
    const bool hist = !known_off && mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT,
                                                                   FU_DEBUG_LEVEL_ERROR) == 0;
    const bool dbg = hist || (!known_off && mirbo_chk_int(FU_DEBUG_LEVEL_ERROR, 0, 0, 1));
    fu_dbg_off_scope quiet(fu_dbg_known_off | (dbg ? 0 : FU_DBG_OFF_BIT(FU_DEBUG_LEVEL_ERROR)));
    EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR,
               "fu_fsm_execute_all: match_msg_id(%d), log_already_open(%d)\n", (int)match_msg_id,
               (int)log_already_open);
    if (pairs == nullptr) {
        EXEC_TRACE(dbg, FU_DEBUG_LEVEL_ERROR, "fu_fsm_execute_all: null fsm_event_list\n");
        return FU_OK;
    }
    fu_fsm_event_t *ev0 = &pairs->event;
    bool have_id = false;
    u32 id_to_match = 0;

    if (ev0->category == FU_EVENT_CAT_PAVO_MSG) {
        if (match_msg_id) {
            id_to_match = pavo_msg_id_get(&ev0->msg);
            have_id = true;
        }
        if (!log_already_open) {
            const u32 opc = pavo_opc_get(&ev0->msg);
            fu_pavo_msg_info_t *info = nullptr;
            const u32 st = find_msg_info(opc, &info, dbg);
            if (st != FU_OK) {
                // No pair runs on an unknown message, but it is still released.
                if (fu_pavo_drop(ev0->sap, &ev0->msg) == -1)
                    FSM_LOG_ERROR(
                        __func__, __LINE__, "(Error) %s in fu_pavo_drop for %s(msg_id %d)\n",
                        std::strerror(errno), fu_opc_name(opc), (int)pavo_msg_id_get(&ev0->msg));
                fu_fsm_context_cleanup(&local);
                return st;
            }
            if (info->flags & FU_OPC_PAVO_LOG) {
                if (pavo_log(ev0->sap, &ev0->msg) == -1)
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                                  "fu_fsm_execute_all: (Warning) %d in fu_pavo_log for "
                                  "pavo_msg(%d)\n",
                                  errno, (int)opc);
                else
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                                  "fu_fsm_execute_all: opened log for pavo_msg(%d)\n", (int)opc);
            }
        }
    } else if (is_pavo_gwrap(ev0)) {
        fu_gwrap_t *w = fu_event_gwrap(ev0);
        FSM_ASSERT(w->pending_drops == 0);
        if (match_msg_id) {
            id_to_match = pavo_msg_id_get(&w->msg);
            have_id = true;
        }
        if (log_already_open) {
            fu_pavo_msg_info_t *info = nullptr;
            if (find_msg_info(pavo_opc_get(&w->msg), &info, dbg) != FU_OK) {
                w->flags |= FU_GWRAP_FLAG_NO_LOG;
            } else if (info->flags & FU_OPC_PAVO_LOG) {
                w->flags |= FU_GWRAP_FLAG_LOG | FU_GWRAP_FLAG_LOGGED;
            } else {
                w->flags |= FU_GWRAP_FLAG_NO_LOG;
            }
        }
    }

    u32 result = FU_OK;
    // Only the pairs' store writes and the global context's lists reach the
    // local context; while neither did, it is as its set-up left it and its
    // clean-up has nothing to do.
    bool local_used = false;
    for (fu_fsm_event_pair_t *p = pairs; p != nullptr; p = p->next) {
        const bool fdbg = hist || fu_path::fsm_print_on(p->fsm, FU_DEBUG_LEVEL_ERROR);
        run_pair(p, &local, &local_used, have_id, id_to_match, &result, fdbg);
        if (p->next == nullptr && fu_global.post_action != nullptr) {
            const u32 r = fu_global.post_action(&p->event);
            if (r != FU_OK && fdbg)
                fu_fsm_log_debug_fsm(p->fsm, FU_DEBUG_LEVEL_ERROR,
                                     "%s: (Error) %s in post_action\n", "fu_fsm_execute_all",
                                     fu_syserr_text(r).text);
        }
        // The global context's lists, when it holds any change.
        if (!fu_kesk_context_is_clear(&fu_global.global_ctx)) {
            local_used = true;
            const u32 tr = fu_transfer_kesk_lists(&local, &fu_global.global_ctx);
            if (tr != FU_OK)
                FSM_LOG_ERROR(__func__, __LINE__,
                              "(Error) %d in tranfering the global context kesk lists\n", (int)tr);
        }
        if (fdbg)
            fu_fsm_log_debug_fsm(p->fsm, FU_DEBUG_LEVEL_ERROR, "%s: done processing event %s\n",
                                 "fu_fsm_execute_all",
                                 event_name(p->fsm ? p->fsm->table : nullptr, p->event.event_id));
        if (p->next != nullptr && is_parent_hadro)
            fu_hadro_update_and_send_heartbeat(0);
    }

    if (!fu_global.no_kesk_write) {
        const u32 wr = fu_kesk_write(&local, pairs->fsm, ev0);
        if (wr != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_kesk_write\n",
                          fu_syserr_text(wr).text);
            result = wr;
        }
    }

    const u32 dr = dispose_message(pairs, dbg);
    if (dr != FU_OK)
        result = dr;

    // The pairs' dropped transactions; an FSM that dropped none has nothing
    // to give back and its empty list stays as it is.
    for (fu_fsm_event_pair_t *p = pairs; p != nullptr; p = p->next) {
        if (p->fsm != nullptr && fu_txn_dropped_first(&p->fsm->ctx) != nullptr)
            release_dropped(p->fsm);
    }

    if (local_used)
        fu_fsm_context_cleanup(&local);
    return result;
}

} // namespace

extern "C" {

u32 fu_fsm_execute_all(fu_fsm_event_pair_t *pairs, u32 match_msg_id, u32 log_already_open)
{
    ++messages_in_progress;
    const u32 r = execute_message(pairs, match_msg_id, log_already_open);
    --messages_in_progress;
    return r;
}

} // extern "C"
