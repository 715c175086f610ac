// The close of every open store of a tenx with the destroy of those that may
// go, which keeps their entries installed (weak least form, for the restart
// restore's own to take its place).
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

extern "C" __attribute__((weak)) u32 fu_kesk_destroy_n_close_all_open_kesk(u16 tenx, fu_global_t *g, u32 keep_no_gsync)
{
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 first = FU_OK;
    for (const auto &ke : entries_of(tenx)) {
        fu_kesk_entry_t *e = ke.second;
        const u16 t = static_cast<u16>(ke.first >> 16);
        if (keep_no_gsync == 1 && (e->flags & FU_KESK_FLAG_NO_GSYNC))
            continue;
        close_store(t, e);
        if (e->uri && !(e->flags & (FU_KESK_FLAG_NO_DESTROY | FU_KESK_FLAG_RUNNING_CFG_KEEP))) {
            u32 rc = fu_wrap_kesk_destroy(e->uri);
            if (rc != FU_OK && first == FU_OK)
                first = rc;
        }
    }
    return first;
}
