// Restore of the line-card upgrade table from its record in the own tenx's
// runtime store.
#include <arpa/inet.h>
#include <string.h>

#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "kesk.h"

namespace {

inline u32 record_word(const u8 *p)
{
    u32 v = 0;
    memcpy(&v, p, sizeof v);
    return (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) ? ntohl(v) : v;
}

}  // namespace

extern "C" u32 fu_restore_lc_upgrade_ht(void *, void *handle)
{
    if (lc_upgrade_kesk_key.data == nullptr)
        fu_global_lc_upgrade_init();
    u32 code = 0;
    kesk_datum_t *value = kesk2_fetch(static_cast<kesk_handle_t *>(handle), &lc_upgrade_kesk_key, &code);
    if (!value || code != 0)
        return FU_OK;
    // The record is exactly u32 n and n addresses, n at least 1; anything else
    // loads nothing.
    const u8 *bytes = static_cast<const u8 *>(value->data);
    const u32 n = value->len >= 4 && bytes ? record_word(bytes) : 0;
    if (n == 0 || n > (value->len - 4) / 4 || value->len != 4 + 4 * n) {
        FSM_LOG_ERROR(__func__, __LINE__, "malformed lc_upgrade_ht record of %u bytes\n", (unsigned)value->len);
        return FU_ERR_FAILURE;
    }
    if (lc_upgrade_ht.size == 0) {
        const u32 rc = fu_global_lc_upgrade_init();
        if (rc != FU_OK)
            return rc;
    }
    for (u32 i = 0; i < n; i++) {
        const u32 addr = record_word(bytes + 4 + 4 * i);
        u32 *node = static_cast<u32 *>(FU_MALLOC(FU_MEM_lc_upgrade_ht_node_t, sizeof(u32)));
        if (!node)
            return FU_ERR_NO_MEMORY;
        *node = addr;
        // A card listed already keeps one entry: its old value goes.
        void *old = nullptr;
        if (fu_hashtable_delete(&lc_upgrade_ht, addr, &old) == FU_OK)
            FU_FREE(old);
        const u32 rc = fu_hashtable_insert(&lc_upgrade_ht, addr, node);
        if (rc != FU_OK) {
            FU_FREE(node);
            return rc;
        }
    }
    FSM_LOG_DEBUG(100, "%s: Restored %d upgrade ht node\n", __func__, (int)n);
    return FU_OK;
}
