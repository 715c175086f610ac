// Global resource ids: their length and the default comparator.
#include <string.h>

#include "global.h"
#include "lock.h"

extern "C" {

u32 fu_lock_grid_size(void)
{
    return fu_global.gresource_id_size != 0 ? fu_global.gresource_id_size : 4u;
}

u32 fu_get_gresource_id_sz(void)
{
    return fu_global.gresource_id_size != 0 ? fu_global.gresource_id_size + 4u : 8u;
}

int fu_gresource_id_default_comp(const void *a, const void *b)
{
    // Only the first 32-bit word is compared, whatever the configured length:
    // an application with longer ids gives its own comparator.
    u32 wa;
    u32 wb;
    memcpy(&wa, a, sizeof wa);
    memcpy(&wb, b, sizeof wb);
    return wa == wb ? 1 : 0;
}

} // extern "C"
