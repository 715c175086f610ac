// The standby's side of shared-database writes: the engine's pre-handler
// that, when the active's update notification arrives mirrored, replays the
// shared-database store-sync messages held for it; and the commit of one
// replayed group into the standby's own databases, without a context set or
// a notification sent.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "kelvo_client.h"
#include "kesk.h"
#include "kesk_sync_internal.h"
#include "pavo.h"
#include "tilb.h"

namespace {

// The update handling of a transport message, out of line: the engine offers
// every event, and the others return without its frame.
[[gnu::noinline]] u32 handle_pavo_update(fu_fsm_event_t *event)
{
    const char *fn = "fu_tilb_handle_update";
    const pavo_msg_t *msg = &event->msg;
    const u32 opc = pavo_opc_get(msg);
    const u16 tenx = (u16)(pavo_src_tenx_id_get(msg) & 0xffff);
    u32 create_del = 0;
    const u32 active = fu_own_tenx_is_active_like();
    const u32 sync_on = fu_is_sync_kesk_to_standby_enabled();
    const u32 sync_event = pavo_sync_event_get(msg);
    if (active || !sync_on || sync_event != PAVO_EVENT_ENQUEUE_BEGIN ||
        fu_tilb_is_create_del_or_update_opcode(tenx, opc, &create_del) != 1) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: validation fail\n", fn);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                      "%s: validation fail,                        fu_is_state_active = %d,                        "
                      "fu_is_sync_kesk_to_standby_enabled = %d,                        pavo_sync_event_get(pavo_msg) = "
                      "%d,                             create_del) = %d\n",
                      fn, (int)active, (int)sync_on, (int)sync_event, (int)create_del);
        return FU_OK;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: create_del on standby %d\n", fn, (int)create_del);
    if (create_del) {
        // Only a payload that holds a whole create/delete message is decoded.
        const void *payload = pavo_payload_get(msg);
        const u32 len = pavo_payload_len_get(msg);
        u32 rc = FU_ERR_BAD_ARG;
        fu_tilb_crdel_msg_t m{};
        if (payload && len >= fu_tilb_create_del_msg_get_tlv_sz())
            rc = fu_tilb_create_del_msg_to_struct(&m, payload, 0, 0);
        if (rc != FU_OK)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: rcode[%x]\n", fn, (unsigned)rc);
        return FU_OK;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:Apply Standby TILB updates\n", fn);
    // The notification itself always goes on to the standby handling: a
    // failed replay is reported, never taken.
    const u32 rc = fu_sync_kesk_event_list_drain(static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs), event, opc);
    if (rc != FU_OK)
        return rc;
    fu_global.tilb_sync_msgs = nullptr;
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_tilb_handle_update(fu_fsm_event_t *event)
{
    if (!event || event->category != FU_EVENT_CAT_PAVO_MSG)
        return FU_OK;
    return handle_pavo_update(event);
}

extern "C" u32 fu_tilb_write_on_standby(u16 tenx, fu_fsm_context_t *ctx, u32 opc)
{
    const char *fn = "fu_tilb_write_on_standby";
    u32 count = 0;
    char **uris = nullptr;
    u32 rc = fu_tilb_validate_info(tenx, ctx, 1, opc, &count, &uris);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_validate_info returned 0x%x\n", rc);
        return rc;
    }
    tilb_uri_list_ops_t *ops = nullptr;
    rc = fu_tilb_fill_uri_list_ops(ctx, count, &ops);
    if (rc == FU_OK) {
        rc = tilb_write_ex(ops, (u8)count);
        if (rc != FU_OK)
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from tilb_write_ex\n", rc);
    }
    for (u32 i = 0; rc == FU_OK && i < count; i++) {
        const u32 d = tilb_write_done(uris[i]);
        if (d != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x from tilb_write_done for %s\n", d, uris[i] ? uris[i] : "");
            rc = d;
        }
    }
    if (uris)
        FU_FREE(uris);
    fu_tilb_context_cleanup(ctx);
    fu_tilb_free_uri_list_ops(ops, count);
    return rc;
}
