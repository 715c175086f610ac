// The tenx life cycle as the start-up sees it before it exists: no other tenx
// is active at start-up, so no other tenx's stores are restored.  Weak, so
// that the tenx life cycle's own definition takes its place.
#include "tenx.h"

extern "C" __attribute__((weak)) u32 fu_restore_kesk_for_non_default_active_tenx(void)
{
    return FU_OK;
}
