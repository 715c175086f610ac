// The conditional service as the start-up sees it before conditional
// services exist: nothing to set up, never started, never in poll mode.
// Weak, so that the conditional service's own definitions take their place.
#include "fu_hadro.h"
#include "global.h"

extern "C" __attribute__((weak)) u32 fu_conditional_data_initialize(fu_global_t *)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_conditional_service_init(fu_global_t *, fu_global_init_arg_t *)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_is_condnal_poll_start_not_enabled(void)
{
    return 0;
}
