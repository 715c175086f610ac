// The conditional-service request the engine offers every event.  Until the
// conditional service exists the service is not a conditional one.
#include "fu_hadro.h"

#include <stdlib.h>

#include "hadro.h"

extern "C" u32 fu_handle_condnal_msg(fu_fsm_event_t *)
{
    return 0;
}

extern "C" void fu_condnal_postcleanup_done(u32)
{
    exit(HADRO_EXITCODE_SUCCESS);
}
