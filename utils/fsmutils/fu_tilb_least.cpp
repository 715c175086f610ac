// The shared-database steps of the conditional service and of global sync.  No database is
// installed before the shared databases exist, so there is nothing to destroy
// and no token query to serve.  Weak, so that the shared databases' own forms
// take their place.
#include "fu_tilb.h"

extern "C" __attribute__((weak)) u32 fu_tenx_tilb_destroy(u16)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_setup_tilb_token_query_handler(u32)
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

extern "C" __attribute__((weak)) u32 fu_tilb_create_and_open_writer_tilb(u16)
{
    return FU_OK;
}
