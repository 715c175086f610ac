// Write-mem, the debug write and the shrink, as the configuration callbacks
// use them.  Write-mem saves every store of the tenx but the debug store:
// through the store's own write-mem callback with its saved URI, or, for a
// store with a startup copy, as a snapshot to that URI.  The shrink leaves the
// stores as they are.  Weak, so that the store layer's own forms take their
// place.
#include <stdio.h>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "kesk.h"
#include "kesk_internal.h"

namespace {

// The saved URI of a store under the prefix, completed by the system manager
// for the tenx (static storage of the system manager's library).
const char *saved_uri(u16 tenx, const char *prefix, const char *name)
{
    hadro_set_tenx_ctxt(tenx);
    const char *uri = hadro_uri_complete(prefix, hadro_file_prefix_get(), name);
    hadro_reset_tenx_ctxt();
    return uri;
}

// Saves one store: FU_OK or the error.
u32 save_store(u16 tenx, fu_kesk_entry_t *e, const char *prefix)
{
    const char *name = fu_kesk_uri_saved_get(e->type, e);
    if (!e->write_mem_cb && !(e->flags & FU_KESK_FLAG_SAVE_TO_STARTUP))
        return FU_OK;
    const char *uri = name ? saved_uri(tenx, prefix, name) : nullptr;
    if (!uri)
        return FU_ERR_FAILURE;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", uri);
    if (e->write_mem_cb)
        return e->write_mem_cb(buf) == 0 ? FU_OK : FU_ERR_FAILURE;
    void *h = nullptr;
    if (fu_tenx_kesk_service_get(tenx, e->type, &h) != FU_OK || !h)
        return FU_ERR_FAILURE;
    return fu_wrap_kesk_snapshot(h, buf);
}

}  // namespace

extern "C" __attribute__((weak)) u32 fu_kesk_write_mem(u16 tenx, const char *prefix)
{
    if (!prefix) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 first = FU_OK;
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.kesk_entry_ht.size == 0)
        return FU_OK;
    for (u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        if ((key >> 16) != tenx || !e || e->type == FU_KESK_TYPE_DEBUG)
            continue;
        u32 r = save_store(tenx, e, prefix);
        if (r != FU_OK && first == FU_OK)
            first = r;
    }
    return first;
}

extern "C" __attribute__((weak)) u32 fu_kesk_write_debug_config(const char *prefix)
{
    fu_kesk_entry_t *e = fu_kesk_entry_find(fu_global.tenx_id, FU_KESK_TYPE_DEBUG);
    if (!e || !fu_global.kesk_debug.service)
        return FU_OK;
    const char *base = prefix ? prefix : hadro_debug_cfg_uri_get();
    const char *name = fu_kesk_uri_saved_get(FU_KESK_TYPE_DEBUG, e);
    const char *uri = base && name ? saved_uri(fu_global.tenx_id, base, name) : nullptr;
    if (!uri)
        return FU_ERR_FAILURE;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", uri);
    return fu_wrap_kesk_snapshot(fu_global.kesk_debug.service, buf);
}

extern "C" __attribute__((weak)) u32 fu_kesk_shrink(u16, u32)
{
    return FU_OK;
}
