// The shared-database steps of global sync.  Global sync of the shared
// databases comes later; until then there is nothing to copy.  Weak, so that
// those forms take their place.
#include "fu_tilb.h"

extern "C" __attribute__((weak)) u32 fu_tilb_gsync_snapshot(pavo_msg_t *, char *, u32)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_tilb_gsync_ready(pavo_msg_t *, char *, u32)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_tilb_post_snapshot_open(u16)
{
    return FU_OK;
}
