// Application state of each tenx and the internal HA event queue.
#include "ha.h"
#include "ha_internal.h"
#include "global_internal.h"

#include "cqueue.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "hadro.h"

extern "C" u32 fu_tenx_global_set_app_state(u16 tenx, fu_global_t *g, u32 state)
{
    // Checked before anything is read, since tenx - 1 indexes app_state: tenx 0 would reach in
    // front of the array and tenx 6 behind its five entries.
    if (!g || state >= FU_APP_STATE_MAX || tenx < 1 || tenx > FU_TENX_MAX) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // Setting the same state again is a success without effect: the state tables are not pointed
    // anew.
    if (fu_global.app_state[tenx - 1] == state)
        return FU_OK;
    fu_global.app_state[tenx - 1] = state;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: setting application state [%d]\n", __func__, (int)state);
    // This call takes no argument, so the new state must already be stored in fu_global when it
    // runs.
    fu_global_point_state_tables();
    return FU_OK;
}

extern "C" u32 fu_add_event_to_ha_q(fu_fsm_event_t *event)
{
    u32 rc = fu_cq_enqueue_tail(&fu_global.ha_q, event, 0);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_cq_enqueue_tail in ha_q failed - err(%s)\n",
                      fu_syserr_text(rc).text);
        return FU_ERR_FAILURE;
    }
    // Raised only once the event is in the queue, so a failed enqueue does not announce an event
    // that is not there.
    fu_global.ha_q_pending = 1;
    return FU_OK;
}

namespace {


// 1 when the HA flags of the tenx ask for a switchover reply not yet sent and
// the tenx is not active-like.
bool swover_reply_due(u16 tenx)
{
    u32 f = fu_global.ha_flags[tenx - 1];
    return (f & FU_HA_FLAG_SWOVER_PENDING) && !(f & FU_HA_FLAG_SWOVER_DONE_SENT) && !fu_tenx_is_active_like(tenx);
}

}  // namespace

// A new internal event of category FU_EVENT_CAT_OTHER; NULL when no memory.
fu_fsm_event_t *fu_ha_internal_event(u16 id, u32 arg)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    if (!ev)
        return nullptr;
    // Initialised before the fields are filled in; the other way round the initialisation could
    // wipe them.
    fu_fsm_event_init(ev);
    ev->event_id = id;
    ev->category = FU_EVENT_CAT_OTHER;
    ev->arg = arg;
    return ev;
}

extern "C" u32 fu_ha_switch_to_active_fsm(u16 tenx)
{
    // The tenx indexes the per-tenx arrays of the engine's and the
    // application's state.
    if (tenx < 1 || tenx > FU_TENX_MAX) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    fu_fsm_event_t *ev = fu_ha_internal_event(EV_SWITCHOVER_DONE, tenx);
    if (!ev) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_ha_switch_to_active_fsm: malloc failure - size(%d)\n", 104);
        return FU_ERR_NO_MEMORY;
    }
    if (fu_cq_enqueue_tail(&fu_global.ha_q, ev, 0) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_ha_switch_to_active_fsm: enqueue of EV_SWITCHOVER_DONE in ha_q failed\n");
        // The queue refused the event, so it still belongs to this function, the only holder of
        // the pointer.
        FU_FREE(ev);
        return FU_ERR_FAILURE;
    }
    fu_global.ha_q_pending = 1;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "fu_ha_switch_to_active_fsm: enqueued EV_SWITCHOVER_DONE in ha_q\n");
    return FU_OK;
}

extern "C" u32 fu_ha_restart(void)
{
    // Starts out as a plain restart; only the id is changed later, so both kinds share one
    // allocation and one enqueue.
    fu_fsm_event_t *ev = fu_ha_internal_event(EV_RESTART, 0);
    if (!ev) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) Malloc failure, size(%d)\n", 104);
        return FU_ERR_NO_MEMORY;
    }
    bool upgrade;
    // With this flag set, the application state of the service's own tenx decides and the system
    // manager is not asked. An own tenx outside 1 to 5 gives a plain EV_RESTART.
    if (fu_global.flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE) {
        upgrade = fu_global.tenx_id >= 1 && fu_global.tenx_id <= FU_TENX_MAX &&
                  fu_global.app_state[fu_global.tenx_id - 1] == FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE;
    } else {
        // Each question only after a 1 to the one before.
        upgrade = hadro_is_stateful_restart() == 1 && hadro_is_upgrade_restart() == 1 &&
                  (fu_global.flags & FU_GLOBAL_FLAG_ISSU_RESTART_EV);
    }
    if (upgrade)
        ev->event_id = EV_UPGRADE_RESTART;
    if (fu_cq_enqueue_tail(&fu_global.ha_q, ev, 0) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "enqueue of EV_RESTART in ha_q failed\n");
        FU_FREE(ev);
        return FU_ERR_FAILURE;
    }
    fu_global.ha_q_pending = 1;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued EV_RESTART in ha_q\n", __func__);
    return FU_OK;
}

extern "C" u32 fu_is_swover_in_progress(void)
{
    // A tenx-aware service has a reply of its own for each tenx, so one that is due among the five
    // is enough for 1. Otherwise just the service's own tenx counts.
    if (fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE) {
        for (u16 t = 1; t <= FU_TENX_MAX; ++t)
            if (swover_reply_due(t))
                return 1;
        return 0;
    }
    u16 own = fu_global.tenx_id;
    // The range test comes first because swover_reply_due indexes ha_flags with own - 1; an own
    // tenx of 0 gives 0 without a lookup.
    return own >= 1 && own <= FU_TENX_MAX && swover_reply_due(own) ? 1 : 0;
}
