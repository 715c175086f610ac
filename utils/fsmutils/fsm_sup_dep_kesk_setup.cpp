// Store set-up at start-up.  Until the store layer installs and opens the
// described stores, the set-up only marks the own tenx's store layer as set
// up.  Weak, so that the store layer's own set-up takes its place.
#include "global.h"
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_global_kesk_initialize(fu_global_kesk_service_list_t *)
{
    fu_global.kesk_initialized = 1;
    return FU_OK;
}
