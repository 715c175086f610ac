// The standby's side of mirrored messages: the filter the engine offers every
// event to, and the messages held in stdby_ht for a takeover.
#include "ha.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "hashtable.h"
#include "hashtable_internal.h"

namespace {

bool is_own_sap(u32 sap)
{
    for (u32 i = 0; i < fu_global.own_sap_count && fu_global.own_saps; ++i)
        if (fu_global.own_saps[i] == sap)
            return true;
    return false;
}

}  // namespace

extern "C" u32 fu_ha_handle_stdby_msg(fu_fsm_event_t *event, fu_fsm_event_t *out)
{
    if (out)
        fu_fsm_event_init(out);
    if (!event || !out) {
        FSM_ASSERT(0);
        return FU_ERR_FAILURE;
    }
    if (fu_own_tenx_is_active_like() || event->category != FU_EVENT_CAT_PAVO_MSG)
        return FU_HA_NOT_STDBY_MSG;
    bool standby = fu_global.tenx_id >= 1 && fu_global.tenx_id <= FU_TENX_MAX &&
                   fu_global.app_state[fu_global.tenx_id - 1] == FU_APP_STATE_STANDBY;
    if (pavo_sync_event_get(&event->msg) == PAVO_EVENT_NONE) {
        // Only a standby notes the unmirrored message; every other state passes it quietly.
        if (standby) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Received %s(msg_id %d) with no sync flags\n", __func__,
                          fu_opc_name(pavo_opc_get(&event->msg)), (int)pavo_msg_id_get(&event->msg));
        }
        return FU_HA_NOT_STDBY_MSG;
    }
    if (!standby)
        return FU_ERR_FAILURE;
    void *info = nullptr;
    if (fu_hashtable_find(&fu_global.pavo_msg_info_ht, pavo_opc_get(&event->msg), &info) != FU_OK)
        return FU_ERR_FAILURE;
    // Delivery of mirrored messages to the standby application comes with the
    // standby life cycle; until then nothing is delivered and the engine drops
    // the message.
    return FU_OK;
}

extern "C" u32 fu_ha_get_event_from_stdby_ht(fu_fsm_event_t *out)
{
    // Nothing held, the usual case: the answer of a walk, without the walk.
    if (fu_hashtable_is_empty(&fu_global.stdby_ht))
        return fu_global.stdby_ht.buckets != nullptr ? FU_ERR_HT_END : FU_ERR_HT_NOT_INIT;
    for (;;) {
        u32 key = 0;
        void *data = nullptr;
        u32 rc = fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data);
        if (rc != FU_OK)
            return rc;
        rc = fu_hashtable_delete(&fu_global.stdby_ht, key, &data);
        if (rc != FU_OK)
            return rc;
        fu_fsm_event_t *held = static_cast<fu_fsm_event_t *>(data);
        FSM_ASSERT(held->category == FU_EVENT_CAT_PAVO_MSG);
        // A message that one of the service's own SAPs sent is not handed on.
        pavo_addr_t src{};
        if (pavo_saddr_get(&held->msg, &src) == 0 && is_own_sap(src.sap)) {
            fu_pavo_drop(held->sap, &held->msg);
            FU_FREE(held);
            continue;
        }
        fu_fsm_copy_event(out, held);
        FU_FREE(held);
        return FU_OK;
    }
}
