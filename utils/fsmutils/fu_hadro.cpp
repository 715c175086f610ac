// The service's side of the system manager: the start-up handshake, the paced
// heartbeat and the no-parent callback.  The hand-off of the system manager's
// messages to its dispatcher is the engine's pre-handler in fsm_sup_dep_ha.cpp.
#include "fu_hadro.h"

#include <stdio.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_time.h"
#include "global.h"
#include "hadro.h"

// Connects the service to the system manager in two stages. fu_hadro_initialize turns the
// handshake result into an application state, sets up the heartbeat and asks for a global sync on
// a standby; afterwards the heartbeat functions are called repeatedly. They share this time stamp
// and the handshake_done mark in fu_global. Without a parent manager, initialization ends at once
// with FU_OK.
u64 last_heartbeat_tsc;

extern "C" void kelvo_hadrocb_no_hadro(void)
{
    is_parent_hadro = 0;
}

extern "C" u32 fu_hadro_initialize(u16 tenx, u32 do_handshake, u32 do_heartbeat)
{
    if (!is_parent_hadro) {
        printf("%s: end \n", __func__);
        return FU_OK;
    }
    // Checked again before each use as an index, because the assert does not stop execution.
    bool tenx_ok = tenx >= 1 && tenx <= FU_TENX_MAX;
    FSM_ASSERT(tenx_ok);
    if (do_handshake) {
        int rc = hadro_handshake(fu_global.pavo_q, fu_global.uuid);
        printf("%s: ret_val[%d] \n", __func__, rc);
        fu_global.card_state = (u32)rc;
        // 0 means that no known result arrived, and the stored state is then left alone.
        u32 state = 0;
        switch ((u32)rc) {
        case 0:
            state = FU_APP_STATE_ACTIVE;
            break;
        case 1:
            state = FU_APP_STATE_ACTIVE;
            FSM_LOG_ERROR(__func__, __LINE__, "Application is in active state\n");
            break;
        case 2:
            state = FU_APP_STATE_STANDBY;
            FSM_LOG_ERROR(__func__, __LINE__, "Application is in standby state.\n");
            break;
        case 3:
            state = FU_APP_STATE_COLD_STANDBY;
            FSM_LOG_ERROR(__func__, __LINE__, "Application is in  cold standby state. \n");
            break;
        default:
            // The state set before the handshake stays.
            FSM_LOG_ERROR(__func__, __LINE__, "default \n");
            FSM_ASSERT(0);
            break;
        }
        if (state && tenx_ok)
            fu_global.app_state[tenx - 1] = state;
        // Set for an unexpected result as well; from here on fu_check_n_send_hadro_heartbeat
        // really sends.
        fu_global.handshake_done = 1;
    }
    FSM_LOG_ERROR(__func__, __LINE__, "tenx id: %d state [%x] \n", (int)tenx,
                  tenx_ok ? fu_global.app_state[tenx - 1] : 0u);
    if (do_heartbeat) {
        // The argument is a disable flag: an interval of 0 switches the heartbeat off.
        int rc = hadro_heartbeat(hadro_heartbeat_timeout_get() == 0 ? 1 : 0);
        if (rc != 0) {
            printf("%s: (Error) %s hadro heartbeat unsuccessful\n", __func__, strerror(-rc));
            return FU_ERR_FAILURE;
        }
    }
    printf("%s: heartbeat \n", __func__);
    // The sync decision uses the service's own id from fu_global, not the tenx argument.
    u16 own = fu_global.tenx_id;
    if (own >= 1 && own <= FU_TENX_MAX && fu_global.app_state[own - 1] == FU_APP_STATE_STANDBY &&
        !(fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC)) {
        printf("%s: Application is in standby state. Global sync requested\n", __func__);
        hadro_gsync_get(fu_global.app_ctx);
    }
    printf("%s: end \n", __func__);
    return FU_OK;
}

extern "C" u32 fu_hadro_update_and_send_heartbeat(u32 disable)
{
    u32 interval = hadro_heartbeat_timeout_get();
    if (interval == 0)
        return 0;
    if (disable) {
        hadro_heartbeat(disable);
        return 0;
    }
    u64 now = fu_tsc_read();
    // Without a CPU speed no interval can be measured: every call sends.
    if (fu_cpu_khz != 0) {
        // Ticks divided by kHz give milliseconds: 3,000,000,000 ticks at 2,000,000 kHz are 1500
        // ms, so an interval of 2000 returns 500.
        u32 elapsed = (u32)((now - last_heartbeat_tsc) / fu_cpu_khz);
        if (elapsed < interval)
            return interval - elapsed;
    }
    hadro_heartbeat(0);
    // Moved only after a send, so early calls do not push back the due time.
    last_heartbeat_tsc = now;
    return 0;
}

// Unpaced: neither reads nor updates last_heartbeat_tsc.
extern "C" u32 fu_check_n_send_hadro_heartbeat(u32 disable)
{
    if (!fu_global.handshake_done)
        return 0;
    return (u32)hadro_heartbeat(disable);
}
