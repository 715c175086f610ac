// The system-manager services the engine calls.  Until the handshake exists no
// heartbeat interval is known and the service is not a conditional one.
#include "fu_hadro.h"

extern "C" u32 fu_hadro_update_and_send_heartbeat(u32)
{
    return 0;
}

extern "C" u32 fu_handle_condnal_msg(fu_fsm_event_t *)
{
    return 0;
}

// The start-up's handshake.  Until the system-manager handshake exists there
// is nothing to shake hands with.  Weak, so that the handshake's own
// definition takes its place.
extern "C" __attribute__((weak)) u32 fu_hadro_initialize(u16, u32, u32)
{
    return FU_OK;
}
