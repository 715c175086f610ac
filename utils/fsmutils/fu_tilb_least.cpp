// The shared-database steps of the conditional service and of global sync.
// Destroy and global sync of the shared databases come with their recovery;
// until then there is nothing to destroy or copy.  Weak, so that those forms
// take their place.
#include "fu_tilb.h"

extern "C" __attribute__((weak)) u32 fu_tenx_tilb_destroy(u16)
{
    return FU_OK;
}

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
