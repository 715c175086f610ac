// The restart restore of the own tenx's stores at start-up: the decision
// whether the start is a restart to restore after, and the restart event on
// ha_q, after the fold of the lazy-write copies that a process left behind.
// Nothing is replayed or restored yet.  Weak, so that the restore's own
// definition takes its place.
#include "fu_debug.h"
#include "global.h"
#include "ha.h"
#include "hadro.h"
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_global_kesk_restore_n_init(fu_global_t *g)
{
    if (g->no_kesk_write)
        return FU_OK;
    FSM_ASSERT(g->kesk_initialized == 1);
    bool active = fu_own_tenx_is_active_like() != 0;
    bool stateless = is_stateless_restart != 0;
    bool upgrade_srv = (g->flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE) != 0;
    bool restore = active && !stateless;
    // The upgrade question for the second row only when the rest of it holds.
    if (active && stateless && upgrade_srv && hadro_is_upgrade_restart() == 1)
        restore = true;
    if (!active && !stateless && upgrade_srv)
        restore = true;
    // A stateful upgrade restart, in any state: always asked.
    if (hadro_is_stateful_restart() == 1 && hadro_is_upgrade_restart() == 1)
        restore = true;
    if (restore) {
        u32 folded = fu_flush_all_lz_wr_srv();
        if (folded != FU_OK)
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x in fu_flush_all_lz_wr_srv\n", folded);
        fu_ha_restart();
    }
    return FU_OK;
}
