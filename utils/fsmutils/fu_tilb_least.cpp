// The shared-database step of the conditional service and the tenx clean-up.
// Destroy of the shared databases comes with their recovery; until then there
// is nothing to destroy.  Weak, so that the real form takes its place.
#include "fu_tilb.h"

extern "C" __attribute__((weak)) u32 fu_tenx_tilb_destroy(u16)
{
    return FU_OK;
}
