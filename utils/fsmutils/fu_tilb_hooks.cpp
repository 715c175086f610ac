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

// The start-up's set-up of the shared databases.  No database is declared
// before the shared databases exist, so there is nothing to install or close.
// Weak, so that the shared databases' own set-up takes its place.
extern "C" __attribute__((weak)) u32 fu_tenx_tilb_initialize(u16, fu_global_tilb_list_t *)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_standby_tilb_initialize(void)
{
    return FU_OK;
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
