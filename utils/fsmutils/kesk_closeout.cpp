// Close and destroy of every store of a tenx, and the closeout of the own
// tenx's stores before a conditional service exits: every installed store of
// the tenx is closed and destroyed at its URI (unless its URI is kept), its
// entry removed and freed, and the mirror of its handle in fu_global cleared.
// The lazy-write copies of the standby are not set up (weak least form).
#include "fu_debug.h"
#include "global.h"
#include "kesk.h"
#include "kesk_api.h"
#include "kesk_internal.h"

extern "C" __attribute__((weak)) u32 fu_tenx_kesk_close_and_destroy_all(u16 tenx)
{
    if (fu_global.kesk_entry_ht.size == 0)
        return FU_OK;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data);
    while (rc == FU_OK) {
        u32 next = 0;
        void *next_data = nullptr;
        u32 more = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &next, &next_data);
        fu_kesk_entry_t *entry = static_cast<fu_kesk_entry_t *>(data);
        if ((key >> 16) == tenx && entry) {
            void **slot = nullptr;
            if (fu_kesk_service_ref_get(tenx, entry->type, &slot) == FU_OK && slot && *slot) {
                kesk2_close(static_cast<kesk_handle_t *>(*slot));
                *slot = nullptr;
            }
            if (entry->uri && !(entry->flags & FU_KESK_FLAG_KEEP_URI))
                fu_wrap_kesk_destroy(entry->uri);
            fu_clear_global_kesk_serv_fields(tenx, entry);
            fu_kesk_forget_mirror_strings(entry);
            void *removed = nullptr;
            fu_hashtable_delete(&fu_global.kesk_entry_ht, key, &removed);
            fu_kesk_entry_free(entry);
        }
        rc = more;
        key = next;
        data = next_data;
    }
    return FU_OK;
}

extern "C" __attribute__((weak)) void fu_global_kesk_closeout(void)
{
    fu_tenx_kesk_close_and_destroy_all(fu_global.tenx_id);
}

extern "C" __attribute__((weak)) u32 fu_kesk_open_n_init_all_lazy_write_srv(void)
{
    return FU_OK;
}
