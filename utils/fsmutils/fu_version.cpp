// Build identification of the library (kept internal).
#include "fu_types.h"

extern "C" const char *fu_library_build(void)
{
    return "libkelvo_ver";
}
