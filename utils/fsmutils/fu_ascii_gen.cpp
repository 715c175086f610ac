// ASCII configuration generation.  Without a generator the request is never
// taken; the start-up's generator record is taken out of the argument and
// freed.
#include "fu_ascii_gen.h"

#include "fu_mem.h"
#include "global.h"

extern "C" u32 fu_handle_ascii_gen_msg(fu_fsm_event_t *)
{
    return 0;
}

// Weak, so that the generator set-up's own definition takes its place.
extern "C" __attribute__((weak)) u32 fu_ascii_gen_init(fu_global_init_arg_t *arg)
{
    if (!arg || !arg->ascii_gen_info)
        return FU_OK;
    FU_FREE(arg->ascii_gen_info);  // clears the argument's word
    return FU_OK;
}
