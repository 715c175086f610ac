// The shared-database hooks of the engine.  No database is installed before
// the shared-database set-up exists, so neither hook takes an event.
#include "fu_tilb.h"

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
