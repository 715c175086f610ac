// ASCII configuration generation.  Without a generator the request is never taken.
#include "fu_ascii_gen.h"

extern "C" u32 fu_handle_ascii_gen_msg(fu_fsm_event_t *)
{
    return 0;
}
