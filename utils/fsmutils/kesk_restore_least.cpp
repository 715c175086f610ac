// What the restore step calls before the unsaved records exist: no unsaved
// record is written, so there is nothing to replay or purge.  Weak, so that
// the real forms take their place.
#include "fu_debug.h"
#include "kesk.h"
#include "kesk_restore_internal.h"

extern "C" __attribute__((weak)) u32 fu_restore_unsaved_config_adds(void *, void *)
{
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_restore_unsaved_deletes(u16, u32, void *source, void *target)
{
    return source && target ? FU_OK : FU_ERR_BAD_ARG;
}

extern "C" __attribute__((weak)) u32 fu_cleanup_atomic_update_keys(void)
{
    return FU_OK;
}
