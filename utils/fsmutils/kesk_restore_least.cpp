// What the restore step calls before the unsaved records and the immediate
// store operations exist: no unsaved record is written, so there is nothing
// to replay or purge; a delete goes straight to the store.
// Weak, so that the real forms take their place.
#include "fu_debug.h"
#include "kesk.h"
#include "kesk_internal.h"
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

extern "C" __attribute__((weak)) u32 fu_tenx_kesk_delete(u16 tenx, u32 type, kesk_datum_t *key)
{
    void *handle = nullptr;
    u32 rc = fu_tenx_kesk_service_get(tenx, type, &handle);
    if (rc != FU_OK)
        return rc;
    if (!handle)
        return FU_ERR_KESK_NOT_OPEN;
    return kesk2_delete(static_cast<kesk_handle_t *>(handle), key, 1);
}
