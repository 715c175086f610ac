// Close and destroy of the stores of a tenx: of one store (its entry removed
// and freed), of every store of the tenx, the closeout of the own tenx's
// stores before a conditional service exits; the count of the stores with a
// startup copy.  The lazy-write copies of the standby are not set up (weak
// least form).
#include <stdlib.h>

#include <vector>

#include "fu_debug.h"
#include "global.h"
#include "kesk.h"
#include "kesk_api.h"
#include "kesk_internal.h"

namespace {

// The installed entries of a tenx (FU_TENX_ALL: of every tenx) as
// (key, entry) pairs, so that the caller may change the table while it goes.
std::vector<std::pair<u32, fu_kesk_entry_t *>> entries_of(u16 tenx)
{
    std::vector<std::pair<u32, fu_kesk_entry_t *>> out;
    if (fu_global.kesk_entry_ht.size == 0)
        return out;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data))
        if (data && (tenx == FU_TENX_ALL || (key >> 16) == tenx))
            out.push_back({key, static_cast<fu_kesk_entry_t *>(data)});
    return out;
}

// Closes the store's handle (the process-wide slot for the saved type) and
// clears the own tenx's mirror of it.
void close_store(u16 tenx, fu_kesk_entry_t *e)
{
    void **slot = nullptr;
    if (fu_kesk_service_ref_get(tenx, e->type, &slot) == FU_OK && slot && *slot) {
        kesk2_close(static_cast<kesk_handle_t *>(*slot));
        *slot = nullptr;
    }
    fu_clear_global_kesk_serv_fields(tenx, e);
}

}  // namespace

extern "C" __attribute__((weak)) u32 fu_tenx_kesk_close_and_destroy(u16 tenx, u32 type)
{
    fu_kesk_entry_t *e = fu_kesk_entry_find(tenx, type);
    if (!e)
        return FU_ERR_HT_NOT_FOUND;
    close_store(tenx, e);
    if (e->uri && !(e->flags & FU_KESK_FLAG_KEEP_URI))
        fu_wrap_kesk_destroy(e->uri);
    if ((e->flags & FU_KESK_FLAG_LAZY_WRITE) && type >= FU_KESK_TYPE_APP_MIN) {
        if (e->lz_service) {
            kesk2_close(static_cast<kesk_handle_t *>(e->lz_service));
            e->lz_service = nullptr;
        }
        if (char *lz = fu_kesk_lz_wr_uri_get(type, e)) {
            fu_wrap_kesk_destroy(lz);
            free(lz);
        }
    }
    void *removed = nullptr;
    fu_hashtable_delete(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &removed);
    fu_kesk_forget_mirror_strings(e);
    fu_kesk_entry_free(e);
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_tenx_kesk_close_and_destroy_all(u16 tenx)
{
    for (const auto &ke : entries_of(tenx))
        fu_tenx_kesk_close_and_destroy(tenx, ke.first & 0xffffu);
    return FU_OK;
}

extern "C" __attribute__((weak)) void fu_global_kesk_closeout(void)
{
    fu_tenx_kesk_close_and_destroy_all(fu_global.tenx_id);
}

extern "C" __attribute__((weak)) u32 fu_get_num_kesk_writemem_snapshot(u16 tenx, u32 *count)
{
    if (!count)
        return FU_OK;
    *count = 0;
    for (const auto &ke : entries_of(tenx))
        if (ke.second->flags & FU_KESK_FLAG_SAVE_TO_STARTUP)
            ++*count;
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_kesk_open_n_init_all_lazy_write_srv(void)
{
    return FU_OK;
}
