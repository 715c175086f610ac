// The engine loop of a service: one event per iteration from the internal-event
// queue, the standby table or the application's dequeue; the library's
// pre-handlers in their fixed order; the application's demux; the global
// context's store write; the execution of the pairs; the disposal of a message
// that nothing claimed.
#include "fsm_engine.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "fsm_path_internal.h"
#include "fsm_sup_dep.h"
#include "fu_ascii_gen.h"
#include "fu_hadro.h"
#include "hadro.h"
#include "hashtable_internal.h"
#include "cqueue.h"
#include "fu_tilb.h"
#include "ha.h"
#include "kelvo_client.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "pavo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// ---------------------------------------------------------------------------
// Debug lines of the engine's units
// ---------------------------------------------------------------------------

u32 fu_dbg_known_off = 0;

extern "C" {

// mirbo_hist_event_subtype_check answers 0 when the history wants the level, hence the inverted
// test. The print check is asked only if the history does not want it.
u32 fu_dbg_on(u32 level)
{
    return (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, level) == 0 ||
            mirbo_chk_int(level, 0, 0, 1))
               ? 1u
               : 0u;
}

u32 fu_fsm_dbg_on(fu_fsm_t *fsm, u32 level)
{
    if (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, level) == 0)
        return 1;
    return fu_fsm_dbg_print_on(fsm, level);
}

u32 fu_fsm_dbg_print_on(fu_fsm_t *fsm, u32 level)
{
    return fu_path::fsm_print_on(fsm, level) ? 1u : 0u;
}

u32 fu_dbg_print_any(void)
{
    return fu_path::print_any() ? 1u : 0u;
}

u32 fu_dbg_any(void)
{
    return fu_dbg_hist_any() || fu_dbg_print_any() ? 1u : 0u;
}

u32 fu_dbg_hist_any(void)
{
    return fu_path::hist_any() ? 1u : 0u;
}

u32 fu_dbg_off_levels(void)
{
    return fu_path::off_levels();
}

u32 fu_fsm_dbg_print_any(fu_fsm_t *fsm)
{
    return fu_path::fsm_print_any(fsm) ? 1u : 0u;
}

u32 fu_fsm_dbg_any(fu_fsm_t *fsm)
{
    return fu_dbg_hist_any() || fu_fsm_dbg_print_any(fsm) ? 1u : 0u;
}

// History and print are asked separately because one may want the line without the other, and the
// text is formatted once for both. vsnprintf cuts a line longer than FU_DEBUG_TEXT_SIZE - 1
// characters and still terminates it.
void fu_fsm_log_debug_fsm(fu_fsm_t *fsm, u32 level, const char *format, ...)
{
    const bool hist = mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, level) == 0;
    const fu_path::FsmDbgIds ids = fu_path::dbg_ids(fsm);
    const bool print = mirbo_chk_int_all(level, ids.id16, ids.id32, ids.spare, ids.id8) != 0;
    if (!hist && !print)
        return;
    char text[FU_DEBUG_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (hist)
        fu_debug_trace_record(level, "%s", text); // the history has asked already
    if (print)
        loqet(1, &mirbo_dbg_modname, 0, "%s", text);
}

} // extern "C"

// ---------------------------------------------------------------------------
// The loop and its steps
// ---------------------------------------------------------------------------

namespace {

void drop_reject(fu_fsm_event_t *event, const char *function)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Dropping rejected msg %s(id %d, rr %d)\n", function,
                  fu_opc_name(pavo_opc_get(&event->msg)), (int)pavo_msg_id_get(&event->msg),
                  (int)pavo_rr_token_get(&event->msg));
    fu_pavo_drop(event->sap, &event->msg);
}

// What the system manager's pre-handler leaves the engine to do.
enum class HadroOutcome { NotHadro, Kept, Drop };

// Only FU_HADRO_NOT_HADRO_MSG lets the other handlers see the event. Kept means someone else now
// holds the message and the engine must leave it alone; Drop leaves its release to the caller.
HadroOutcome classify_hadro_result(s32 r)
{
    if (r == FU_HADRO_NOT_HADRO_MSG)
        return HadroOutcome::NotHadro;
    if (r == FU_HADRO_MSG_KEPT)
        return HadroOutcome::Kept;
    if (r != FU_HADRO_MSG_DONE) {
        // An answer outside the contract: the message is released rather than
        // left neither processed nor dropped.
        FSM_ASSERT(r == FU_HADRO_MSG_DONE);
    }
    return HadroOutcome::Drop;
}

// An opcode missing from the table, or present without data, answers false, so the message goes on
// to the demux.
bool opcode_drops_unsynced(const fu_fsm_event_t *event)
{
    void *data = nullptr;
    if (fu_hashtable_find(&fu_global.pavo_msg_info_ht, pavo_opc_get(&event->msg), &data) != FU_OK ||
        data == nullptr)
        return false;
    return (static_cast<fu_pavo_msg_info_t *>(data)->flags & FU_OPC_STDBY_DROP_UNSYNCED) != 0;
}

void drop_logged(fu_fsm_event_t *event, pavo_msg_t *msg, const char *fail_fmt, const char *done_fmt,
                 u32 opc)
{
    // Id and opcode are taken before the drop, since msg may not be readable afterwards. Both
    // format strings must fit their arguments: errno, name, id for a failure; function, name, id
    // for the other.
    const int id = (int)pavo_msg_id_get(msg);
    if (fu_pavo_drop(event->sap, msg) == -1)
        FSM_LOG_ERROR(__func__, __LINE__, fail_fmt, errno, fu_opc_name(opc), id);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, done_fmt, "fu_fsm_engine_post_event_processing",
                  fu_opc_name(opc), id);
}

// The transport-message and application-event steps: inlined into the loop,
// and the exported steps are built on them.  Their lines and asserts carry
// the exported step's name.

// fu_fsm_engine_process_pavo_msg.
[[gnu::always_inline]] inline u32 take_transport_event(fu_fsm_event_t *event, u32 *match_msg_id,
                                                      u32 *log_already_open)
{
    const char *fn = "fu_fsm_engine_process_pavo_msg";
    if (event == nullptr) {
        FSM_ASSERT_IN(fn, event != nullptr);
        return FU_ERR_FAILURE;
    }
    // event is reused from one iteration to the next, so leftovers of the last message must go
    // before anything fills it.
    fu_path::event_init(event);
    // A held message first; the table is asked whether it holds any without a walk.
    if (fu_own_tenx_is_active_like() && !fu_hashtable_is_empty(&fu_global.stdby_ht) &&
        fu_ha_get_event_from_stdby_ht(event) == FU_OK) {
        if (match_msg_id)
            *match_msg_id = 0;
        if (log_already_open)
            *log_already_open = 0;
        return FU_OK;
    }
    u32 r = FU_ERR_FAILURE;
    currently_in_application_dequeue = 1;
    if (fu_global.dequeue != nullptr)
        r = fu_global.dequeue(event);
    else
        FSM_ASSERT_IN(fn, fu_global.dequeue != nullptr);
    currently_in_application_dequeue = 0;

    // A reject stops here unless responding to rejects is enabled. Under a hadro parent the system
    // manager's handler sees it first: not its message means drop_reject, kept means no drop, and
    // the remaining answers fall through to the drop below. In each case the caller gets
    // FU_MSG_CONSUMED and must not touch the message again.
    if (r == FU_OK && !is_fu_pavo_respond_reject_enabled() &&
        event->category == FU_EVENT_CAT_PAVO_MSG && pavo_is_reject(&event->msg)) {
        if (is_parent_hadro) {
            const s32 h = fu_fsm_handle_hadro_msg(event);
            if (h == FU_HADRO_NOT_HADRO_MSG) {
                drop_reject(event, fn);
                return FU_MSG_CONSUMED;
            }
            if (h == FU_HADRO_MSG_KEPT)
                return FU_MSG_CONSUMED;
            // The system manager's side processed it (or answered outside its
            // contract, asserted there): it is released below.
            classify_hadro_result(h);
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                      "fu_fsm_engine: Hadro msg. Msg processed and needs to be dropped.\n");
        fu_pavo_drop(event->sap, &event->msg);
        return FU_MSG_CONSUMED;
    }
    if (r != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "fu_fsm_engine: (Error) %s in dequeue\n",
                      fu_syserr_text(r).text);
        return r;
    }
    if (match_msg_id)
        *match_msg_id = 0;
    if (log_already_open)
        *log_already_open = 0;
    return FU_OK;
}

// fu_fsm_engine_process_app_ev.
[[gnu::always_inline]] inline u32 offer_application_event(fu_fsm_event_t *event,
                                                         fu_fsm_event_t *aux,
                                                         fu_fsm_event_pair_t **pairs,
                                                         fu_fsm_event_t **chosen)
{
    const char *fn = "fu_fsm_engine_process_app_ev";
    if (event == nullptr || aux == nullptr || pairs == nullptr) {
        FSM_ASSERT_IN(fn, event != nullptr && aux != nullptr && pairs != nullptr);
        return FU_ERR_FAILURE;
    }
    // The handlers are asked in a fixed order, and one that consumes the event ends the step: its
    // message is then no longer the engine's to demux or drop.
    if (fu_sync_kesk_to_standby_apply(event) == FU_MSG_CONSUMED)
        return FU_MSG_CONSUMED;
    if (fu_tilb_handle_update(event) == FU_MSG_CONSUMED)
        return FU_MSG_CONSUMED;

    // aux receives the event the standby handler builds, and FU_HA_STDBY_EVENT says to go on with
    // it in place of event. The conditional-message handler is asked only when the message was not
    // a standby one.
    const u32 r = fu_ha_handle_stdby_msg(event, aux);
    fu_fsm_event_t *use = event;
    if (r == FU_HA_NOT_STDBY_MSG) {
        if (fu_handle_condnal_msg(event) == FU_MSG_CONSUMED)
            return FU_MSG_CONSUMED;
    } else if (r == FU_HA_STDBY_EVENT) {
        use = aux;
    }
    // Stored before the returns below so that the caller disposes of the right event even when the
    // demux is skipped. The FU_MSG_CONSUMED returns above leave it unset.
    if (chosen != nullptr)
        *chosen = use;
    if (r == FU_HA_STDBY_HELD)
        return FU_HA_STDBY_HELD;
    // Any other standby answer yields FU_OK with *pairs untouched. In engine_iteration pairs is
    // then still null, so the event counts as unclaimed and reaches the disposal in
    // fu_fsm_engine_post_event_processing.
    if (r != FU_HA_NOT_STDBY_MSG && r != FU_HA_STDBY_EVENT)
        return FU_OK;

    // Applies on a tenx that is not active-like, to plain messages whose opcode carries
    // FU_OPC_STDBY_DROP_UNSYNCED. Nothing is released here: returning before the demux leaves the
    // message unclaimed, and the post-processing step drops it.
    if (r == FU_HA_NOT_STDBY_MSG && event->category == FU_EVENT_CAT_PAVO_MSG &&
        !fu_own_tenx_is_active_like() && opcode_drops_unsynced(event)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Dropping %s(msg id %d) - rcvd withno sync flags\n",
                      fn, fu_opc_name(pavo_opc_get(&event->msg)),
                      (int)pavo_msg_id_get(&event->msg));
        return FU_OK;
    }
    if (fu_global.demux != nullptr) {
        // A demux error is reported but not returned, so pairs it did produce still run, and
        // without them the event is disposed of as unclaimed.
        const u32 d = fu_global.demux(use, pairs);
        if (d != FU_OK) {
            const fu_status_buf_s b = fu_syserr_text(d);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: fu_fsm_engine: (Error) %s in demux\n",
                          fn, b.text);
            std::printf("%s: fu_fsm_engine: (Error) %s in demux\n", fn, b.text);
        }
    } else {
        FSM_ASSERT_IN(fn, fu_global.demux != nullptr);
    }
    return FU_OK;
}

} // namespace

extern "C" {

u32 fu_fsm_engine_process_haq_data(fu_fsm_event_t *event, u32 *match_msg_id, u32 *log_already_open)
{
    if (event == nullptr)
        return FU_ERR_FAILURE;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: begin\n", __func__);
    // ha_q_pending stands in for a look at the queue: the loop takes transport messages only while
    // it is 0, so whoever queues an event has to set it.
    if (!fu_global.ha_q_pending)
        return FU_ERR_CQ_EMPTY;
    void *data = nullptr;
    u32 cookie = 0;
    const u32 r = fu_cq_dequeue_head(&fu_global.ha_q, &data, &cookie);
    // An empty queue, an error and a null element all clear the pending flag, which sends the next
    // iteration to the transport. Success with null data is turned into FU_ERR_CQ_EMPTY, so FU_OK
    // means event was filled.
    if (r != FU_OK || data == nullptr) {
        if (r != FU_ERR_CQ_EMPTY) {
            FSM_LOG_ERROR(__func__, __LINE__,
                          "fu_fsm_engine: (Error) %s when dequeuing from ha_q\n",
                          fu_syserr_text(r).text);
        }
        fu_global.ha_q_pending = 0;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_engine: all messages from ha_q processed\n");
        return r != FU_OK ? r : FU_ERR_CQ_EMPTY;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_engine: got message from ha_q\n");
    if (match_msg_id)
        *match_msg_id = 0;
    if (log_already_open)
        *log_already_open = 1;
    fu_fsm_event_t *queued = static_cast<fu_fsm_event_t *>(data);
    fu_fsm_copy_event(event, queued);
    FU_FREE(queued);
    return FU_OK;
}

u32 fu_fsm_engine_process_pavo_msg(fu_fsm_event_t *event, u32 *match_msg_id, u32 *log_already_open)
{
    return take_transport_event(event, match_msg_id, log_already_open);
}

u32 fu_fsm_engine_process_app_ev(fu_fsm_event_t *event, fu_fsm_event_t *aux,
                                 fu_fsm_event_pair_t **pairs, fu_fsm_event_t **chosen)
{
    return offer_application_event(event, aux, pairs, chosen);
}

// Gives back the pairs first, then settles who releases the message. unclaimed must be nonzero
// only if no pairs came out of the demux, otherwise a message a service already took could be
// dropped again.
u32 fu_fsm_engine_post_event_processing(fu_fsm_event_pair_t *pairs, u32 unclaimed,
                                        fu_fsm_event_t *event)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", __func__);
    // Runs for a null list too, so the application's function must accept one. Its failure is
    // logged and does not stop the disposal.
    if (fu_global.free_demux_list != nullptr) {
        const u32 r = fu_global.free_demux_list(pairs);
        if (r != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_engine: (Error) %s in free_demux_list\n",
                          fu_syserr_text(r).text);
        }
    }
    if (unclaimed) {
        // FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG leaves the message with whoever set it; this
        // return also skips the FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX test at the end.
        if ((fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG) ||
            event == nullptr)
            return FU_OK;
        if (event->category == FU_EVENT_CAT_PAVO_MSG ||
            event->category == FU_EVENT_CAT_STDBY_PAVO_MSG) {
            drop_logged(event, &event->msg,
                        "(Error) %d in fu_pavo_drop for pavo msg %s(msg_id %d)\n",
                        "%s: pavo msg %s(msg_id %d) dropped\n ", pavo_opc_get(&event->msg));
        } else if (event->category == FU_EVENT_CAT_STDBY_PAVO_WRAP) {
            fu_stdby_pavo_wrap_t *sw = fu_event_stdby_wrap(event);
            if (sw != nullptr) {
                // Read once while the request is intact, because the request is gone by the time
                // the response is dropped and logged.
                const u32 opc = pavo_opc_get(&sw->request);
                drop_logged(event, &sw->request,
                            "(Error) %d in fu_pavo_drop for (req) pavo msg %s(%d)\n",
                            "%s: req pavo msg %s(msg_id %d) dropped\n", opc);
                drop_logged(event, &sw->response,
                            "(Error) %d in fu_pavo_drop for (res) pavo msg %s(msg_id %d)\n",
                            "%s: res pavo msg %s(msg_id %d) dropped\n ", opc);
                // The wrap goes last, as both messages live inside it; the event's pointer is then
                // nulled so that it does not dangle.
                FU_FREE(sw);
                fu_event_msg_ptr_set(event, nullptr);
            }
        } else if ((fu_global.flags & FU_GLOBAL_FLAG_DEFAULT_GWRAP_DROP) &&
                   fu_is_event_cat_pavo_gwrap(event)) {
            const pavo_msg_t *m = static_cast<const pavo_msg_t *>(fu_event_msg_get(event));
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                          "%s: pavo msg %s(msg_id %d) drop using default handler\n", __func__,
                          m ? fu_opc_name(pavo_opc_get(m)) : "", m ? (int)pavo_msg_id_get(m) : 0);
            fu_gwrap_t *w = fu_event_gwrap(event);
            fu_pavo_wrap_drop(w);
            fu_pavo_wrap_purge(w);
            // Leaving here keeps the wrapper from being dropped twice: with
            // FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX also set, the block below would match the same
            // event.
            return FU_OK;
        }
    }
    // Reached for claimed events as well, so the flag on the global context releases the wrapper
    // even though pairs were run for it.
    if (event != nullptr && event->category == FU_EVENT_CAT_GWRAP &&
        (fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX)) {
        fu_gwrap_t *w = fu_event_gwrap(event);
        fu_pavo_wrap_drop(w);
        fu_pavo_wrap_purge(w);
    }
    return FU_OK;
}

} // extern "C"

namespace {

// One iteration of the loop, from the reset of the global context on.
void engine_iteration(fu_fsm_event_t *event, fu_fsm_event_t *aux)
{
    fu_fsm_event_pair_t *pairs = nullptr;
    fu_fsm_event_t *chosen = nullptr;
    u32 unclaimed = 1;
    u32 match_msg_id = 0;
    u32 log_already_open = 0;

    // Flags are per event: one left over, such as FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, would act
    // on the next message too.
    fu_global.global_ctx.out_flags = 0;
    if (!fu_kesk_context_is_clear(&fu_global.global_ctx))
        fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_ALL);
    // The debug checks are asked once for the lines of the iteration, when
    // its event is at hand: at once for an internal event, after the
    // application's dequeue (which may wait for a long time) for the others.
    fu_dbg_off_scope quiet(fu_global.ha_q_pending ? fu_path::off_levels() : 0);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "begin %s: line[%d]\n", "fu_fsm_engine", __LINE__);

    if (fu_global.ha_q_pending) {
        if (fu_fsm_engine_process_haq_data(event, &match_msg_id, &log_already_open) != FU_OK)
            return;
    } else {
        const u32 r = take_transport_event(event, &match_msg_id, &log_already_open);
        if (r != FU_OK) {
            if (fu_dbg_on(FU_DEBUG_LEVEL_ERROR)) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                              "fu_fsm_engine: %s processingpavo_msg skipping event\n",
                              fu_syserr_text(r).text);
            }
            return;
        }
        quiet.set(fu_path::off_levels());
    }
    // Paths that skip offer_application_event still need an event to dispose of.
    chosen = event;

    bool to_write = false; // the pre-handlers' part is over: go to the store write
    if (is_parent_hadro) {
        switch (classify_hadro_result(fu_fsm_handle_hadro_msg(event))) {
        case HadroOutcome::Kept:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                          "fu_fsm_engine: Hadro msg. Msg processed and should not be dropped.\n");
            return;
        case HadroOutcome::Drop:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                          "fu_fsm_engine: Hadro msg. Msg processed and needs to be dropped.\n");
            // Pairs stay null on this path, so jumping to the store write ends in the unclaimed
            // disposal, which performs the drop the line above announces.
            to_write = true;
            break;
        case HadroOutcome::NotHadro:
            break;
        }
    }
    if (!to_write && event->category == FU_EVENT_CAT_PAVO_MSG) {
        if (fu_tilb_publisher_invoke_app_callback(event) != 0)
            return;
        // Three ways on: KELVO_TILB_MSG_CONSUMED ends the iteration without disposal,
        // KELVO_TILB_MSG_HANDLED skips the remaining handlers but still gets the store write and
        // the disposal, and any other value passes the message to the handlers below.
        const u32 k = kelvo_tilb_process_msg(event->sap, &event->msg);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: kelvo_tilb_process_msg ret 0x%x\n",
                      "fu_fsm_engine", (unsigned)k);
        if (k == KELVO_TILB_MSG_CONSUMED)
            return;
        if (k == KELVO_TILB_MSG_HANDLED)
            to_write = true;
        else
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: kelvo_tilb_process_msg continue ret 0x%x\n",
                          "fu_fsm_engine", (unsigned)k);
    }
    if (!to_write) {
        // Held and consumed messages return without disposal because they are no longer the loop's
        // to release.
        const u32 a = fu_handle_ascii_gen_msg(event);
        if (a == FU_MSG_CONSUMED || a == FU_HA_STDBY_HELD)
            return;
        const u32 p = offer_application_event(event, aux, &pairs, &chosen);
        if (p == FU_MSG_CONSUMED || p == FU_HA_STDBY_HELD)
            return;
    }

    // Data gathered on the global context by the handlers or the demux is written before the pairs
    // run. Runtime and config data are cleared whether the write succeeded, failed or was turned
    // off by no_kesk_write, so neither is carried into the next event.
    if (fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA) {
        if (!fu_global.no_kesk_write) {
            const u32 w = fu_kesk_write(&fu_global.global_ctx, nullptr, nullptr);
            if (w != FU_OK) {
                FSM_LOG_ERROR("fu_fsm_engine", __LINE__, "(Error) %s in fu_kesk_write\n",
                              fu_syserr_text(w).text);
            }
        }
        fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
        fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_CONFIG);
    }
    // A demux that leaves pairs null has claimed nothing; then fu_fsm_execute_all gets the null
    // list and the message is up for disposal afterwards.
    if (pairs != nullptr)
        unclaimed = 0;
    const u32 x = fu_fsm_execute_all(pairs, match_msg_id, log_already_open);
    if (x != FU_OK) {
        FSM_LOG_ERROR("fu_fsm_engine", __LINE__,
                      "fu_fsm_engine: (Error) %s in fu_fsm_execute_all\n",
                      fu_syserr_text(x).text);
    }
    // chosen and not event: after FU_HA_STDBY_EVENT it is aux that carries the message to release.
    fu_fsm_engine_post_event_processing(pairs, unclaimed, chosen);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, " end of while in %s\n", "fu_fsm_engine");
}

} // namespace

extern "C" {

// Returns only when an event cannot be allocated; the loop itself has no break and leaves through
// std::exit.
u32 fu_fsm_engine(void)
{
    fu_fsm_event_t *event = fu_fsm_event_new();
    fu_fsm_event_t *aux = fu_fsm_event_new();
    if (event == nullptr || aux == nullptr) {
        FSM_ASSERT(event != nullptr && aux != nullptr);
        if (event != nullptr)
            FU_FREE(event);
        if (aux != nullptr)
            FU_FREE(aux);
        return FU_ERR_NO_MEMORY;
    }
    if (mirbo_hist_init_for_uuid_inst(FU_UUID, 2, 0, 0x80000, 0, 0) != 0) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fsm engine mirbo buffer init failed\n");
        std::printf("fsm engine mirbo buffer init failed\n");
    }
    // Each step that fills one of the two events starts it afresh (the
    // internal-event step by a whole copy, the transport-message step and the
    // standby handler by fu_fsm_event_init), so the loop does not do it first.
    for (;;) {
        // Tested between iterations, so an event in hand is finished first. A signal that arrives
        // during the application's dequeue is noticed after that iteration ends.
        if (fu_global.sigterm_pending) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Doing graceful shutdown\n", __func__);
            std::printf("%s: Doing graceful shutdown\n", __func__);
            std::exit(HADRO_EXITCODE_SIGTERM);
        }
        engine_iteration(event, aux);
    }
}

} // extern "C"
