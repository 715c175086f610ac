// The restart restore of the own tenx's stores at start-up.  No store is
// installed before the store layer exists, so after its two checks there is
// nothing to restore.  Weak, so that the restore's own definition takes its
// place.
#include "fu_debug.h"
#include "global.h"
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_global_kesk_restore_n_init(fu_global_t *g)
{
    if (g->no_kesk_write)
        return FU_OK;
    FSM_ASSERT(g->kesk_initialized == 1);
    return FU_OK;
}
