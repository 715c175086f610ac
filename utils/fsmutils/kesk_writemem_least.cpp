// The walk of the installed stores, as the configuration callbacks use it.
// Weak, so that the store layer's own form takes its place.
#include "global.h"
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_kesk_walk_kesk(u32 (*cb)(fu_kesk_entry_t *, void *), void *arg)
{
    if (fu_global.kesk_entry_ht.size == 0)
        return FU_ERR_HT_END;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data);
    if (rc != FU_OK)
        return FU_ERR_HT_END;
    if (!cb)
        return FU_OK;
    while (rc == FU_OK) {
        u32 r = cb(static_cast<fu_kesk_entry_t *>(data), arg);
        if (r != FU_OK)
            return r;
        rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data);
    }
    return FU_OK;
}
