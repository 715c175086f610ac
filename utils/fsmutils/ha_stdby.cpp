// The standby's side of mirrored messages: the filter the engine offers every
// event to, and the messages held in stdby_ht for a takeover.
#include "ha.h"
#include "ha_internal.h"

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fsm_path_internal.h"
#include "fsm_sup_dep.h"
#include "hashtable.h"
#include "hashtable_internal.h"
#include "kesk.h"

namespace {

bool is_own_sap(u32 sap)
{
    // Testing the pointer in the loop condition makes a NULL list count as empty, whatever the
    // count says.
    for (u32 i = 0; i < fu_global.own_sap_count && fu_global.own_saps; ++i)
        if (fu_global.own_saps[i] == sap)
            return true;
    return false;
}

}  // namespace

namespace {

const char *sync_event_name(u32 sync)
{
    switch (sync) {
    case PAVO_EVENT_ENQUEUE_BEGIN:
        return "PAVO_EVENT_ENQUEUE_BEGIN";
    case PAVO_EVENT_ENQUEUE_COMMIT:
        return "PAVO_EVENT_ENQUEUE_COMMIT";
    case PAVO_EVENT_DEQUEUE_BEGIN:
        return "PAVO_EVENT_DEQUEUE_BEGIN";
    case PAVO_EVENT_DEQUEUE_COMMIT:
        return "PAVO_EVENT_DEQUEUE_COMMIT";
    default:
        return "<not known>";
    }
}

// The message itself goes to the standby application (category 5).
u32 deliver_as_received(fu_fsm_event_t *event, fu_fsm_event_t *out, const char *function)
{
    // The copy brings the received category along, so the standby category must be set after it.
    fu_fsm_copy_event(out, event);
    out->category = FU_EVENT_CAT_STDBY_PAVO_MSG;
    if (function)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    Returned event cat FU_EVENT_CAT_STDBY_PAVO_MSG\n", function);
    return FU_HA_STDBY_EVENT;
}

void drop_held(fu_fsm_event_t *held)
{
    // The message is dropped before the record is freed, because its handle and SAP are read from
    // that record.
    fu_pavo_drop(held->sap, &held->msg);
    FU_FREE(held);
}

// Completes a pair at dequeue commit: the held half of the same token and
// this message go to the application as one event of category 6.
u32 deliver_pair(fu_fsm_event_t *event, fu_fsm_event_t *out, bool response_last, const char *function)
{
    u32 token = pavo_rr_token_get(&event->msg);
    // Room for the held half is made before the table is touched: if memory runs out here, the
    // half stays in stdby_ht.
    fu_fsm_event_t *held = fu_fsm_event_new();
    if (!held) {
        if (response_last)
            FSM_ASSERT(0);
        return FU_ERR_NO_MEMORY;
    }
    if (fu_ha_match_in_stdby_outstanding_matches(event, held) != FU_OK) {
        if (response_last)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:   (Warning) Match not found on standby  - rr token (%d)\n",
                          function, (int)token);
        else
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:   (Warning) Match not found on standby  - rr token(%d)\n",
                          function, (int)token);
        // No match was copied into this record, so there is no message to drop and freeing the
        // record is enough.
        FU_FREE(held);
        return FU_HA_STDBY_NO_MATCH;
    }
    fu_stdby_pavo_wrap_t *pair =
        static_cast<fu_stdby_pavo_wrap_t *>(FU_MALLOC(FU_MEM_fu_stdby_pavo_wrap_t, sizeof(fu_stdby_pavo_wrap_t)));
    if (!pair) {
        FSM_LOG_ERROR(function, __LINE__, "(Error) Malloc failure,size(%d)\n", 44);
        // The held half has left stdby_ht: its message is released here.
        drop_held(held);
        return FU_ERR_NO_MEMORY;
    }
    pair->response_last = response_last ? 1 : 0;
    // The half that came last is the event, the other was held. With response_last and token 7,
    // the request held under 7 becomes pair->request and the event's message pair->response;
    // without it the roles are swapped.
    const pavo_msg_t &req = response_last ? held->msg : event->msg;
    const pavo_msg_t &res = response_last ? event->msg : held->msg;
    pair->request = req;
    pair->response = res;
    out->category = FU_EVENT_CAT_STDBY_PAVO_WRAP;
    out->sap = event->sap;
    // The pair is not freed here: out carries it on to the application.
    fu_event_msg_ptr_set(out, pair);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    Returned event cat FU_EVENT_CAT_STDBY_PAVO_WRAP\n", function);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    - req %s(msg_id %d, rr token %d)\n", function,
                  fu_opc_name(pavo_opc_get(&req)), (int)pavo_msg_id_get(&req), (int)pavo_rr_token_get(&req));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    - res %s(msg_id %d, rr token %d)\n", function,
                  fu_opc_name(pavo_opc_get(&res)), (int)pavo_msg_id_get(&res), (int)pavo_rr_token_get(&res));
    // Only the record goes. Its message handle was copied into the pair and must not be dropped
    // here. The references req and res may point into this record, so the traces above have to
    // come first.
    FU_FREE(held);
    return FU_HA_STDBY_EVENT;
}

}  // namespace

extern "C" u32 fu_ha_add_to_stdby_outstanding_matches(fu_fsm_event_t *event)
{
    if (!event) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(event->category == FU_EVENT_CAT_PAVO_MSG);
    fu_fsm_event_t *held = fu_fsm_event_new();
    if (!held) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) Malloc failure, size(%d)\n", 104);
        return FU_ERR_NO_MEMORY;
    }
    // The table gets a record of its own, so the caller's event is not tied to the life of the
    // entry.
    fu_fsm_copy_event(held, event);
    u32 token = pavo_rr_token_get(&event->msg);
    void *old = nullptr;
    // One message is held per token. An older one under the same token is taken out and its
    // message released, so that the insert below does not meet a used key and the old message is
    // not lost without a drop.
    if (fu_hashtable_delete(&fu_global.stdby_ht, token, &old) == FU_OK && old)
        drop_held(static_cast<fu_fsm_event_t *>(old));
    u32 rc = fu_hashtable_insert(&fu_global.stdby_ht, token, held);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_insert\n", fu_syserr_text(rc).text);
        // The record is freed without dropping its message: the caller still has the event it came
        // from and learns of the failure through the code.
        FU_FREE(held);
        return rc;
    }
    return FU_OK;
}

extern "C" u32 fu_ha_match_in_stdby_outstanding_matches(fu_fsm_event_t *event, fu_fsm_event_t *out)
{
    FSM_ASSERT(event);
    FSM_ASSERT(out);
    if (!event || !out)
        return FU_ERR_BAD_ARG;
    FSM_ASSERT(event->category == FU_EVENT_CAT_PAVO_MSG);
    void *data = nullptr;
    // Deleting is also the lookup, so a held message can be matched once; a second message with
    // the same token finds nothing. When the token is unknown, the table's code goes back and out
    // stays as it was.
    u32 rc = fu_hashtable_delete(&fu_global.stdby_ht, pavo_rr_token_get(&event->msg), &data);
    if (rc != FU_OK)
        return rc;
    fu_fsm_event_t *held = static_cast<fu_fsm_event_t *>(data);
    fu_fsm_copy_event(out, held);
    // The message now lives on in out, so the table's record is freed without a drop.
    FU_FREE(held);
    return FU_OK;
}

extern "C" u32 fu_ha_handle_stdby_msg_enqueue_begin(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                     fu_pavo_msg_info_t *info)
{
    // The null function name leaves out the trace line that the other three handlers get. Without
    // the flag the result is 0: this phase neither delivers nor holds the message.
    if (info->flags & FU_OPC_STDBY_ON_ENQ_BEGIN)
        return deliver_as_received(event, out, nullptr);
    return 0;
}

extern "C" u32 fu_ha_handle_stdby_msg_dequeue_begin(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                     fu_pavo_msg_info_t *info)
{
    if (info->flags & FU_OPC_STDBY_ON_DEQ_BEGIN)
        return deliver_as_received(event, out, __func__);
    return 0;
}

extern "C" u32 fu_ha_handle_stdby_msg_enqueue_commit(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                      fu_pavo_msg_info_t *info)
{
    // Immediate delivery takes precedence over waiting: an opcode with both a commit flag and a
    // wait flag is delivered here and not held.
    if (info->flags & (FU_OPC_STDBY_ON_COMMIT | FU_OPC_STDBY_ON_ENQ_COMMIT))
        return deliver_as_received(event, out, __func__);
    // Both wait flags lead to the same holding under the token; which one is set only changes the
    // trace. The direction is sorted out at dequeue commit.
    bool wait_response = info->flags & FU_OPC_STDBY_WAIT_RESPONSE;
    if (!wait_response && !(info->flags & FU_OPC_STDBY_WAIT_REQUEST))
        return 0;
    u32 rc = fu_ha_add_to_stdby_outstanding_matches(event);
    // Nothing was stored in this case, so the table's or allocator's code is returned instead of
    // FU_HA_STDBY_HELD.
    if (rc != FU_OK)
        return rc;
    if (wait_response)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    Enqueued internally to wait for response - rr token(%d)\n",
                      __func__, (int)pavo_rr_token_get(&event->msg));
    else
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:    Enqueued internally to wait for request - rr token(%d)\n",
                      __func__, (int)pavo_rr_token_get(&event->msg));
    return FU_HA_STDBY_HELD;
}

extern "C" u32 fu_ha_handle_stdby_msg_dequeue_commit(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                      fu_pavo_msg_info_t *info)
{
    // As at enqueue commit, immediate delivery is tested first, and a pair is formed only for
    // opcodes without these flags.
    if (info->flags & (FU_OPC_STDBY_ON_COMMIT | FU_OPC_STDBY_ON_DEQ_COMMIT))
        return deliver_as_received(event, out, __func__);
    // The message must be the half that the opcode waits for. With FU_OPC_STDBY_WAIT_RESPONSE, a
    // response completes the pair with the held request, while a request at this phase falls
    // through to 0 and leaves the held half where it is.
    bool response = pavo_is_response(&event->msg) != 0;
    if ((info->flags & FU_OPC_STDBY_WAIT_RESPONSE) && response)
        return deliver_pair(event, out, true, __func__);
    if ((info->flags & FU_OPC_STDBY_WAIT_REQUEST) && !response)
        return deliver_pair(event, out, false, __func__);
    return 0;
}

namespace {

// A transport message on a node that is not active-like, out of line: the
// engine offers every event, and the others return without its frame.
[[gnu::noinline]] u32 handle_on_standby(fu_fsm_event_t *event, fu_fsm_event_t *out)
{
    const char *fn = "fu_ha_handle_stdby_msg";
    // The debug checks are asked once for the lines of this message (the
    // engine's iteration may know them already).
    fu_dbg_off_scope quiet(fu_dbg_known_off ? fu_dbg_known_off : fu_dbg_off_levels());
    u32 opcode = pavo_opc_get(&event->msg);
    u32 sync = pavo_sync_event_get(&event->msg);
    // The range test guards the index tenx_id - 1. The value is false on a cold standby too, which
    // below affects a trace and an assertion but not the way the message is handled.
    bool standby = fu_global.tenx_id >= 1 && fu_global.tenx_id <= FU_TENX_MAX &&
                   fu_global.app_state[fu_global.tenx_id - 1] == FU_APP_STATE_STANDBY;
    // A message without a sync event was addressed to this node and not mirrored, so the engine is
    // told to demultiplex it in the normal way.
    if (sync == PAVO_EVENT_NONE) {
        if (standby)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Received %s(msg_id %d) with no sync flags\n", fn,
                          fu_opc_name(opcode), (int)pavo_msg_id_get(&event->msg));
        return FU_HA_NOT_STDBY_MSG;
    }
    // A mirrored message on a cold standby or a node without a state yet is
    // handled as on a standby.
    FSM_ASSERT_IN(fn, standby);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Received %s(msg_id %d, rr token %d) \n", fn, fu_opc_name(opcode),
                  (int)pavo_msg_id_get(&event->msg), (int)pavo_rr_token_get(&event->msg));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:     with %s\n", fn, sync_event_name(sync));
    void *found = nullptr;
    // The flags registered for the opcode decide at which phase a message is delivered or held. An
    // opcode that is not registered has none, so it ends in FU_ERR_FAILURE.
    if (fu_hashtable_find(&fu_global.pavo_msg_info_ht, opcode, &found) != FU_OK || !found) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: (Warning) Sync event rcvd for unexpected opcode (%s)\n", fn,
                      fu_opc_name(opcode));
        return FU_ERR_FAILURE;
    }
    fu_pavo_msg_info_t *info = static_cast<fu_pavo_msg_info_t *>(found);
    // While stores are synced to the standby, a mirrored message matters only if its opcode has
    // FU_OPC_STORE_SYNC. The others end here with 0, which is not the same as FU_HA_NOT_STDBY_MSG:
    // they are not offered for normal demultiplexing.
    if (fu_is_sync_kesk_to_standby_enabled() && !(info->flags & FU_OPC_STORE_SYNC))
        return 0;
    // Comes after the two tests above, so this opcode too must be registered and, while store sync
    // is enabled, carry FU_OPC_STORE_SYNC. It has its own handler whatever the sync phase.
    if (opcode == FU_SYNC_TO_STDBY_OPCODE)
        return fu_ha_handle_sync_to_stdby_msg(event, out);
    switch (sync) {
    case PAVO_EVENT_ENQUEUE_BEGIN:
        return fu_ha_handle_stdby_msg_enqueue_begin(event, out, info);
    case PAVO_EVENT_ENQUEUE_COMMIT:
        return fu_ha_handle_stdby_msg_enqueue_commit(event, out, info);
    case PAVO_EVENT_DEQUEUE_BEGIN:
        return fu_ha_handle_stdby_msg_dequeue_begin(event, out, info);
    case PAVO_EVENT_DEQUEUE_COMMIT:
        return fu_ha_handle_stdby_msg_dequeue_commit(event, out, info);
    default:
        FSM_ASSERT_IN(fn, 0);
        return 0;
    }
}

}  // namespace

extern "C" u32 fu_ha_handle_stdby_msg(fu_fsm_event_t *event, fu_fsm_event_t *out)
{
    if (!event || !out) {
        FSM_ASSERT(event);
        FSM_ASSERT(out);
        return FU_ERR_FAILURE;
    }
    // Done before the filter decides, so the caller finds a freshly initialised out even when the
    // answer is FU_HA_NOT_STDBY_MSG.
    fu_path::event_init(out);
    if (fu_own_tenx_is_active_like() || event->category != FU_EVENT_CAT_PAVO_MSG)
        return FU_HA_NOT_STDBY_MSG;
    return handle_on_standby(event, out);
}

extern "C" u32 fu_ha_get_event_from_stdby_ht(fu_fsm_event_t *out)
{
    // Nothing held, the usual case: the answer of a walk, without the walk.
    if (fu_hashtable_is_empty(&fu_global.stdby_ht))
        return fu_global.stdby_ht.buckets != nullptr ? FU_ERR_HT_END : FU_ERR_HT_NOT_INIT;
    // Each turn removes one entry, so the loop ends with a message to hand on or with the table's
    // own code once nothing is left. Held three with the first two from own SAPs, one call drops
    // two and returns the third.
    for (;;) {
        u32 key = 0;
        void *data = nullptr;
        u32 rc = fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data);
        if (rc != FU_OK)
            return rc;
        // Removed before it is looked at, so from here on the record and its message belong to
        // this function and a later call cannot meet them again.
        rc = fu_hashtable_delete(&fu_global.stdby_ht, key, &data);
        if (rc != FU_OK)
            return rc;
        fu_fsm_event_t *held = static_cast<fu_fsm_event_t *>(data);
        FSM_ASSERT(held->category == FU_EVENT_CAT_PAVO_MSG);
        // A message that one of the service's own SAPs sent is not handed on.
        pavo_addr_t src{};
        // A source address that cannot be read does not count as an own one, and the message is
        // handed on.
        if (pavo_saddr_get(&held->msg, &src) == 0 && is_own_sap(src.sap)) {
            // Nobody else will receive this message, so both it and its record are released before
            // the next turn.
            fu_pavo_drop(held->sap, &held->msg);
            FU_FREE(held);
            continue;
        }
        // The message passes to out and thus to the caller, so only the record is freed and the
        // message is not dropped.
        fu_fsm_copy_event(out, held);
        FU_FREE(held);
        return FU_OK;
    }
}
