// The engine's life-cycle neighbours: the system-manager pre-handler, the
// sync-to-standby notice of an event.
#include "fsm_sup_dep.h"

#include <arpa/inet.h>
#include <errno.h>

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "ha.h"
#include "hadro.h"

// Screens system-manager messages before dispatch and carries an event's notice to the standby
// side. A sender fills the event's sync_info, then fu_send_sync_stdby_info packs it as three
// network-order words plus data and sends it once. With keep set, the transport's handle stays in
// sync_info.kept_msg until it is either dropped or moved into an open transaction; both paths zero
// the handle, which is how a second attempt is recognised. On the receiving side
// fu_ha_handle_sync_to_stdby_msg unpacks the same layout into the caller's out event.
extern "C" s32 fu_fsm_handle_hadro_msg(fu_fsm_event_t *event)
{
    // The three refusals share one return value, so only the log line tells which test failed.
    // Past them the dispatcher's own result is passed on.
    if (!event || event->category != FU_EVENT_CAT_PAVO_MSG) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Not pavo event\n", __func__);
        return FU_HADRO_NOT_HADRO_MSG;
    }
    if (!is_parent_hadro) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Not started by hadro.\n", __func__);
        return FU_HADRO_NOT_HADRO_MSG;
    }
    // System-manager messages are only taken from the main transport queue.
    if (event->sap != fu_global.pavo_q) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Not hadro pavo Q.\n", __func__);
        return FU_HADRO_NOT_HADRO_MSG;
    }
    return hadro_dispatch(&event->msg);
}

// Replaces the previous notice whole, so a message kept by an earlier send must be dropped or
// moved first, or its handle is lost. The data pointer is stored, not copied: it must stay valid
// until the send, which frees it when free_data is 1.
extern "C" void fu_fsm_set_sync_to_stdby_info(fu_fsm_event_t *event, u32 sap, u32 keep, u32 flags, u32 value,
                                              u32 length, u8 *data, u32 free_data)
{
    if (!event) {
        FSM_ASSERT(0);
        return;
    }
    fu_sync_to_stdby_info_t *b = &event->sync_info;
    memset(b, 0, sizeof *b);
    b->set = 1;
    b->free_data = free_data;
    b->keep = keep;
    b->sap = sap;
    b->flags = flags;
    b->value = value;
    b->length = length;
    b->data = data;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Set sync to stdby info for rid 0x%x\n", __func__,
                  (unsigned)(uintptr_t)event->app_data);
}

// Zeroes the record without dropping a kept message or freeing the data, so both must be settled
// beforehand.
extern "C" void fu_fsm_clear_sync_to_stdby_info(fu_fsm_event_t *event)
{
    if (!event) {
        FSM_ASSERT(0);
        return;
    }
    memset(&event->sync_info, 0, sizeof event->sync_info);
}

// Tells that a send with keep succeeded, not that the handle is still held: dropping or moving the
// message leaves this flag at 1.
extern "C" u32 fu_is_sync_to_stdby_pavo_msg_present(fu_fsm_event_t *event)
{
    if (!event) {
        FSM_ASSERT(0);
        return 0;
    }
    return event->sync_info.kept_msg_present;
}

// Returns the transport's result, or -1 when there is no event or no handle to drop; errno is set
// to EINVAL in the latter case.
extern "C" int fu_drop_sync_to_stdby_pavo_msg(fu_fsm_event_t *event)
{
    if (!event) {
        FSM_ASSERT(0);
        return -1;
    }
    fu_sync_to_stdby_info_t *b = &event->sync_info;
    FSM_ASSERT(b->kept_msg_present);
    // Nothing kept, or already held or dropped: the transport is not asked
    // to release an empty handle a second time.
    if (!b->kept_msg_present || fu_pavo_handle_is_empty(&b->kept_msg)) {
        errno = EINVAL;
        return -1;
    }
    int rc = fu_pavo_drop(b->sap, &b->kept_msg);
    // The handle is cleared whatever the transport returned, so a second call ends in the EINVAL
    // branch.
    memset(&b->kept_msg, 0, sizeof b->kept_msg);
    return rc;
}

// Returns 0 both for a successful send and when there is nothing to send. Once the transport has
// been asked, sent becomes 1 even if the send failed, so a later call does not repeat it.
extern "C" u32 fu_send_sync_stdby_info(fu_fsm_event_t *event)
{
    // Most events carry no notice: that test comes first.
    if (!event || event->sync_info.set != 1 || event->sync_info.sent != 0 ||
        !fu_own_tenx_is_active_like())
        return 0;
    fu_sync_to_stdby_info_t *b = &event->sync_info;
    // The 12 bytes are the flags, value and length words; with 8 bytes of data len is 20.
    u32 len = 12 + b->length;
    u8 *payload = static_cast<u8 *>(FU_MALLOC(FU_MEM_sync_to_stdby_payload_t, len));
    FSM_ASSERT(b->flags <= 1);
    if (!payload) {
        if (b->free_data == 1 && b->data)
            FU_FREE(b->data);
        return FU_ERR_NO_MEMORY;
    }
    u32 words[3] = {htonl(b->flags), htonl(b->value), htonl(b->length)};
    memcpy(payload, words, sizeof words);
    if (b->length && b->data)
        memcpy(payload + 12, b->data, b->length);
    b->kept_msg_present = 0;
    // Cleared so that a number found after the send cannot stem from an earlier call.
    errno = 0;
    int rc;
    if (b->keep) {
        rc = fu_pavo_send_notify(b->sap, FU_SYNC_TO_STDBY_OPCODE, payload, len, &b->kept_msg);
    } else {
        rc = fu_pavo_send_notify(b->sap, FU_SYNC_TO_STDBY_OPCODE, payload, len, nullptr);
    }
    // Taken at once, because the logging and freeing below may change errno.
    int err = errno;
    if (b->keep) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Sending sync to stdby (and not drop) for rid 0x%x \n", __func__,
                      (unsigned)(uintptr_t)event->app_data);
        if (rc != -1)
            b->kept_msg_present = 1;
    } else {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Sending sync to stdby (and drop) for rid 0x%x \n", __func__,
                      (unsigned)(uintptr_t)event->app_data);
    }
    FU_FREE(payload);
    if (b->free_data == 1 && b->data)
        FU_FREE(b->data);
    b->sent = 1;
    if (rc != -1)
        return 0;
    // A suppressed send (the diagnostics' drop injection) leaves no error
    // number; it is a failure all the same.
    return err ? (u32)err : FU_ERR_FAILURE;
}

// Moves the kept message into the context's transaction by way of the out-flag call. An event
// without a kept message is no error and yields 0.
extern "C" u32 fu_fsm_add_sync_to_stdby_msg_to_open_txn(fu_fsm_context_t *ctx, fu_fsm_event_t *event)
{
    if (!ctx || !event || event->sync_info.kept_msg_present != 1)
        return 0;
    fu_sync_to_stdby_info_t *b = &event->sync_info;
    // Held or dropped already: the message belongs to a transaction or is gone.
    if (fu_pavo_handle_is_empty(&b->kept_msg)) {
        FSM_ASSERT(0);
        return 0;
    }
    fu_fsm_event_t *tmp = fu_fsm_event_new();
    if (!tmp)
        return FU_ERR_NO_MEMORY;
    // The out-flag call takes its message from an event, so a temporary one carries the handle and
    // its queue.
    tmp->category = FU_EVENT_CAT_PAVO_MSG;
    tmp->sap = b->sap;
    tmp->msg = b->kept_msg;
    // The flag is lowered for the call only; restoring the saved word leaves out_flags as the
    // caller had it, whatever the result.
    u32 saved = ctx->out_flags;
    ctx->out_flags &= ~FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;
    u32 rc = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, tmp);
    ctx->out_flags = saved;
    FU_FREE(tmp);
    // Only success gives up the handle. After a failure it stays in kept_msg, where the caller can
    // still drop it.
    if (rc == FU_OK)
        memset(&b->kept_msg, 0, sizeof b->kept_msg);
    return rc;
}

// Returns FU_HA_STDBY_EVENT when out has been filled, and 0 when the message is to be ignored.
extern "C" u32 fu_ha_handle_sync_to_stdby_msg(fu_fsm_event_t *event, fu_fsm_event_t *out)
{
    if (!event || !out) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 sync = pavo_sync_event_get(&event->msg);
    FSM_ASSERT(sync != PAVO_EVENT_NONE);
    FSM_ASSERT(pavo_opc_get(&event->msg) == FU_SYNC_TO_STDBY_OPCODE);
    const u8 *payload = static_cast<const u8 *>(pavo_payload_get(&event->msg));
    if (!payload) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // The header and the data it announces must lie within the payload.
    u32 have = pavo_payload_len_get(&event->msg);
    u32 words[3];
    if (have < sizeof words)
        return 0;
    memcpy(words, payload, sizeof words);
    u32 flags = ntohl(words[0]);
    u32 length = ntohl(words[2]);
    // The subtraction cannot wrap, since have is at least 12 here. With have at 20, a length of 8
    // passes and 9 is ignored.
    if (length > have - sizeof words)
        return 0;
    // A message at enqueue-begin counts only if the sender set the begin flag; at commit it is
    // taken whatever the flag says.
    if (sync == PAVO_EVENT_ENQUEUE_BEGIN) {
        if (!(flags & FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN))
            return 0;
    } else if (sync != PAVO_EVENT_ENQUEUE_COMMIT) {
        return 0;
    }
    fu_fsm_copy_event(out, event);
    out->category = FU_EVENT_CAT_STDBY_PAVO_MSG;
    out->sync_info.set = 1;
    out->sync_info.flags = flags;
    out->sync_info.value = ntohl(words[1]);
    out->sync_info.length = length;
    // Points into the received payload without a copy, so out's data is usable only as long as
    // that message's payload exists.
    out->sync_info.data = const_cast<u8 *>(payload) + sizeof words;
    return FU_HA_STDBY_EVENT;
}

