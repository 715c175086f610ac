// Global resource ids: the default comparator.
#include <string.h>

#include "global.h"

extern "C" int fu_gresource_id_default_comp(const void *a, const void *b)
{
    // Only the first 32-bit word is compared, whatever the configured length:
    // an application with longer ids gives its own comparator.
    u32 wa;
    u32 wb;
    memcpy(&wa, a, sizeof wa);
    memcpy(&wb, b, sizeof wb);
    return wa == wb ? 1 : 0;
}
