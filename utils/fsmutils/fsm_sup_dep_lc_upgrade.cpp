// Set-up of the line-card upgrade table at start-up.  Until the table's own
// set-up exists the table is created on its first use.  Weak, so that the
// table's own set-up takes its place.
#include "fsm_sup_dep.h"

extern "C" __attribute__((weak)) u32 fu_global_lc_upgrade_init(void)
{
    return FU_OK;
}
