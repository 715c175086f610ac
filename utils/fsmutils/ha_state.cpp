// Application state of each tenx and the internal HA event queue.
#include "ha.h"
#include "global_internal.h"

#include "cqueue.h"
#include "fu_debug.h"

extern "C" u32 fu_tenx_global_set_app_state(u16 tenx, fu_global_t *g, u32 state)
{
    if (!g || state >= FU_APP_STATE_MAX || tenx < 1 || tenx > FU_TENX_MAX) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (fu_global.app_state[tenx - 1] == state)
        return FU_OK;
    fu_global.app_state[tenx - 1] = state;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: setting application state [%d]\n", __func__, (int)state);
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
    fu_global.ha_q_pending = 1;
    return FU_OK;
}
