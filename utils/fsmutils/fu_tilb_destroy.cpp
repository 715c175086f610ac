// Destroy of installed shared databases: one database under its key, in the
// current form (closed, its removal announced to the tilb service, the delete
// notification sent, the removal completed on the tenx's queue) and in the
// legacy form (closed, removed in one call, then the delete notification);
// and every database of one tenx, when the tenx is cleaned up or a
// conditional service ends.  The entry always leaves the table and is freed
// once it was found; tilb failures are traced and the destroy goes on.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include "fu_debug.h"
#include "global.h"
#include "global_internal.h"
#include "hashtable.h"
#include "tilb.h"

namespace {

void destroy_failed(const char *fn, int line, const fu_tilb_pentry_t *entry, u32 rc)
{
    if (rc != FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:[%d] tilb_destroy[%s] rcode[%x] \n", fn, line, entry->uri, rc);
}

// Both forms: the entry of key leaves the table and its database is closed;
// then the current form announces the removal, sends the delete notification
// and completes the removal on the tenx's queue, the legacy form removes the
// database in one call and returns the notification's result.
u32 destroy_entry(u32 key, bool legacy, const char *fn)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Remove tilb kesk_hash_key= %x \n", fn, key);
    void *data = nullptr;
    u32 rc = fu_hashtable_delete(&fu_global.tilb_ht, key, &data);
    if (rc != FU_OK)
        return rc;
    auto *entry = static_cast<fu_tilb_pentry_t *>(data);
    const u16 tenx = (u16)(key >> 16);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Cleanup TILB/TENX = %s/%d\n", fn, entry->uri, (int)tenx);
    const u32 closed = tilb_close(entry->uri);
    if (closed != FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:[%d] tilb_close[%s] rcode[%x] \n", fn, __LINE__, entry->uri, closed);
    const bool notify = (entry->flags & FU_TILB_FLAG_NO_CRDEL_NOTIF) == 0;
    if (legacy) {
        destroy_failed(fn, __LINE__, entry, tilb_destroy(entry->uri));
        if (notify)
            rc = fu_tilb_send_create_delete_notifn(tenx, entry->type, entry, FU_TILB_CRDEL_ACTION_DELETE);
    } else {
        destroy_failed(fn, __LINE__, entry, tilb_destroy_begin(entry->uri));
        if (notify)
            fu_tilb_send_create_delete_notifn(tenx, entry->type, entry, FU_TILB_CRDEL_ACTION_DELETE);
        // Without the tenx's queue the removal cannot be completed: the tilb
        // service is not handed the failed look-up, and the caller learns it.
        const u32 queue = fu_get_tenx_q(fu_global.pavo_q, tenx, 0);
        if (queue == (u32)-1)
            rc = FU_ERR_FAILURE;
        else
            destroy_failed(fn, __LINE__, entry, tilb_destroy_done(entry->uri, queue, entry->cr_del_opc));
    }
    fu_tilb_entry_free(entry);
    return rc;
}

}  // namespace

extern "C" u32 fu_kesk_tilb_entry_destroy_ver(u32 key)
{
    return destroy_entry(key, false, __func__);
}

extern "C" u32 fu_kesk_tilb_entry_destroy_old(u32 key)
{
    return destroy_entry(key, true, __func__);
}

extern "C" u32 fu_kesk_tilb_entry_destroy(u32 key)
{
    return fu_kesk_tilb_entry_destroy_ver(key);
}

extern "C" u32 fu_tenx_tilb_destroy(u16 tenx)
{
    const char *fn = __func__;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Destroy TILBs for TENX=%d\n", fn, tenx);
    fu_hashtable_t *ht = &fu_global.tilb_ht;
    u32 key = 0;
    void *data = nullptr;
    if (ht->size == 0 || fu_hashtable_get_first(ht, &key, &data) != FU_OK || !data)
        return FU_OK;
    for (bool more = true; more;) {
        // The successor first: the destroy takes the key out of the table.
        u32 next = 0;
        more = fu_hashtable_traverse(ht, key, &next, &data) == FU_OK;
        const u16 owner = (u16)(key >> 16);
        if (owner != tenx) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Skipped TILB/TENX miss = %d/%d\n", fn, tenx, owner);
        } else {
            const u32 rc = fu_kesk_tilb_entry_destroy(key);
            if (rc != FU_OK) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:del TILB fail for TENX = %d/0x%x\n", fn, tenx, rc);
                FSM_ASSERT(0);
            }
        }
        key = next;
    }
    return FU_OK;
}
