// The restart step of the positional start-up before store replay exists:
// nothing to replay or restore yet.  Weak, so that the restore's own
// definition takes its place.
#include "fu_debug.h"
#include "global.h"
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_global_handle_kesk_noskip(fu_global_t *g)
{
    if (g->no_kesk_write)
        return FU_OK;
    FSM_ASSERT(g->kesk_initialized == 1);
    return FU_OK;
}
