// Two small store utilities for the application and the FSM records: an
// owned deep copy of a key or value datum, and a walk over every installed
// store entry of every tenx.
#include <cstring>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"
#include "kesk.h"

extern "C" u32 fu_kesk_datum_copy(const kesk_datum_t *src, kesk_datum_t **copy)
{
    // A length without bytes has nothing to copy from.
    if (!src || !copy || (src->len && !src->data))
        return FU_ERR_BAD_ARG;
    *copy = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
    if (!*copy)
        return FU_ERR_NO_MEMORY;
    if (src->len) {
        (*copy)->data = FU_MALLOC_UNCLEARED(FU_MEM_kesk_data, src->len);
        if (!(*copy)->data) {
            FU_FREE(*copy);
            return FU_ERR_NO_MEMORY;
        }
        memcpy((*copy)->data, src->data, src->len);
    }
    (*copy)->len = src->len;
    return FU_OK;
}

extern "C" u32 fu_kesk_walk_kesk(u32 (*cb)(fu_kesk_entry_t *entry, void *arg), void *arg)
{
    if (!cb)
        return FU_OK;
    fu_hashtable_t *ht = &fu_global.kesk_entry_ht;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(ht, &key, &data);
    if (rc != FU_OK)
        return rc;
    u32 status = FU_OK;
    while (rc == FU_OK) {
        status = cb(static_cast<fu_kesk_entry_t *>(data), arg);
        if (status != FU_OK)
            break;
        rc = fu_hashtable_traverse(ht, key, &key, &data);
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: status[%x]\n", __func__, status);
    return status;
}
