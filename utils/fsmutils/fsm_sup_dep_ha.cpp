// The engine's life-cycle neighbours: the system-manager pre-handler, the
// sync-to-standby notice of an event and the line-card upgrade table.
#include "fsm_sup_dep.h"

#include <arpa/inet.h>
#include <errno.h>

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"

fu_hashtable_t lc_upgrade_ht;

extern "C" s32 fu_fsm_handle_hadro_msg(fu_fsm_event_t *event)
{
    if (!event || event->category != FU_EVENT_CAT_PAVO_MSG || !is_parent_hadro ||
        event->sap != fu_global.pavo_q)
        return FU_HADRO_NOT_HADRO_MSG;
    // The system manager's own messages are dispatched by the service life
    // cycle; everything else is the application's.
    return FU_HADRO_NOT_HADRO_MSG;
}

extern "C" u32 fu_send_sync_stdby_info(fu_fsm_event_t *event)
{
    // Most events carry no notice: that test comes first.
    if (!event || event->sync_info.set != 1 || event->sync_info.sent != 0 ||
        !fu_own_tenx_is_active_like())
        return 0;
    fu_sync_to_stdby_info_t *b = &event->sync_info;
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
    int rc;
    int err = 0;
    if (b->keep) {
        rc = fu_pavo_send_notify(b->sap, FU_SYNC_TO_STDBY_OPCODE, payload, len, &b->kept_msg);
        err = errno;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Sending sync to stdby (and not drop) for rid 0x%x \n", __func__,
                      (unsigned)(uintptr_t)event->app_data);
        if (rc != -1)
            b->kept_msg_present = 1;
    } else {
        rc = fu_pavo_send_notify(b->sap, FU_SYNC_TO_STDBY_OPCODE, payload, len, nullptr);
        err = errno;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Sending sync to stdby (and drop) for rid 0x%x \n", __func__,
                      (unsigned)(uintptr_t)event->app_data);
    }
    FU_FREE(payload);
    if (b->free_data == 1 && b->data)
        FU_FREE(b->data);
    b->sent = 1;
    return rc == -1 ? (u32)err : 0;
}

extern "C" u32 fu_fsm_add_sync_to_stdby_msg_to_open_txn(fu_fsm_context_t *ctx, fu_fsm_event_t *event)
{
    if (!ctx || !event || event->sync_info.kept_msg_present != 1)
        return 0;
    fu_fsm_event_t *tmp = fu_fsm_event_new();
    if (!tmp)
        return FU_ERR_NO_MEMORY;
    tmp->category = FU_EVENT_CAT_PAVO_MSG;
    tmp->sap = event->sync_info.sap;
    tmp->msg = event->sync_info.kept_msg;
    u32 saved = ctx->out_flags;
    ctx->out_flags &= ~FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;
    u32 rc = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, tmp);
    ctx->out_flags = saved;
    FU_FREE(tmp);
    return rc;
}

extern "C" u32 fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(u32, u32 node_addr)
{
    // A table that could not get its buckets stays uninitialised, so that the
    // next add tries again.
    if (lc_upgrade_ht.size == 0 && fu_hashtable_init(&lc_upgrade_ht, 256, nullptr) != FU_OK) {
        fu_hashtable_init(&lc_upgrade_ht, 0, nullptr);
        return FU_ERR_NO_MEMORY;
    }
    void *found = nullptr;
    if (fu_hashtable_find(&lc_upgrade_ht, node_addr, &found) != FU_OK) {
        u32 *node = static_cast<u32 *>(FU_MALLOC(FU_MEM_lc_upgrade_ht_node_t, sizeof(u32)));
        if (!node)
            return FU_ERR_NO_MEMORY;
        *node = node_addr;
        u32 rc = fu_hashtable_insert(&lc_upgrade_ht, node_addr, node);
        if (rc != FU_OK) {
            FU_FREE(node);
            return rc;
        }
    }
    // The persisted copy of the table is written by the engine with the global context.
    fu_fsm_context_set_out_flag(&fu_global.global_ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return FU_OK;
}

extern "C" u32 fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(u32, u32 node_addr)
{
    void *node = nullptr;
    u32 rc = fu_hashtable_delete(&lc_upgrade_ht, node_addr, &node);
    if (rc != FU_OK)
        return rc;
    FU_FREE(node);
    fu_fsm_context_set_out_flag(&fu_global.global_ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return FU_OK;
}

extern "C" u32 fu_fsm_get_lc_upgrade_ready_node(u32 node_addr, void **entry)
{
    return fu_hashtable_find(&lc_upgrade_ht, node_addr, entry);
}
