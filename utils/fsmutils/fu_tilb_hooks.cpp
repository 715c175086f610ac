// The shared-database hooks of the engine.  No database is installed before
// the shared-database set-up exists, so neither hook takes an event.
#include "fu_tilb.h"

#include "fu_debug_out.h"

extern "C" u32 fu_tilb_publisher_invoke_app_callback(fu_fsm_event_t *)
{
    return 0;
}

extern "C" u32 fu_tilb_handle_update(fu_fsm_event_t *)
{
    return 0;
}

extern "C" void fu_tilb_ha_recover_switchover(u16)
{
}

// Publisher information: no database is installed before the shared-database
// set-up exists, so the dump is its header line alone.
namespace {
u32 fu_tilb_dump_failed = 0;
}

extern "C" u32 fu_tilb_dump_publisher_info(int sockfd)
{
    if (!fu_tilb_dump_failed &&
        fu_debug_out_printf(sockfd, FU_DEBUG_OUT_ALWAYS_SEND, "FU Shared Database Publisher Info:\n") == -1)
        fu_tilb_dump_failed = 1;
    return FU_OK;
}
