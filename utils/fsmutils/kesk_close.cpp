// The end of installed stores: the close, destroy and uninstall of one store
// of a tenx and of every store of a tenx (with the release of its store
// tokens), the closeout of the own tenx before a conditional service exits,
// the destroy of a store's startup copy, and the shrink of a tenx's stores.
//
// An uninstalled store leaves nothing behind that names it: its handle and
// its lazy-write copy's handle are closed and the own tenx's mirror records
// are cleared before the entry is freed.
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_walk_internal.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "syserr2str.h"

namespace {

void close_slot(void **slot)
{
    if (slot && *slot) {
        kesk2_close(*slot);
        *slot = nullptr;
    }
}

// Takes the entry of (tenx, type) out of the table; a failure is traced and
// asserted.  true when it is out.
bool uninstall(u16 tenx, u32 type)
{
    void *removed = nullptr;
    if (fu_hashtable_delete(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &removed) == FU_OK)
        return true;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Could not delete kesk entry for tenx [%d] type [%d]", (int)tenx, (int)type);
    FSM_ASSERT(0);
    return false;
}

// Frees an entry that is out of the table, after its handles and every
// mirror of them and of its strings.
void release_entry(u16 tenx, fu_kesk_entry_t *e)
{
    if (!e)
        return;
    close_slot(&e->service);
    close_slot(&e->lz_service);
    fu_clear_global_kesk_serv_fields(tenx, e);
    fu_kesk_forget_mirror_strings(e);
    fu_kesk_entry_free(e);
}

// The first installed entry of the tenx in table order, with its key.
bool first_of_tenx(u16 tenx, u32 *key, fu_kesk_entry_t **entry)
{
    bool found = false;
    fu_kesk_walk_entries([&](u32 k, fu_kesk_entry_t *e) {
        if ((k >> 16) != tenx)
            return true;
        *key = k;
        *entry = e;
        found = true;
        return false;
    });
    return found;
}

}  // namespace

extern "C" u32 fu_tenx_kesk_close_and_destroy(u16 tenx_id, u32 type)
{
    static const char fn[] = "fu_tenx_kesk_close_and_destroy";
    void *data = nullptr;
    u32 rc = fu_global.kesk_entry_ht.size == 0
                 ? FU_ERR_HT_NOT_FOUND
                 : fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(tenx_id, type), &data);
    if (rc != FU_OK)
        return rc;
    fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
    if (!e) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    char *uri = fu_kesk_uri_get(tenx_id, (u16)type, e);
    void **slot = nullptr;
    rc = fu_kesk_service_ref_get(tenx_id, type, &slot);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(fn, rc, "fu_kesk_service_ref_get(tenx_id, kesk_type, &kesk_service_ref)");
        return rc;
    }
    close_slot(slot);
    if (!(e->flags & FU_KESK_FLAG_KEEP_URI) && uri)
        fu_wrap_kesk_destroy(uri);
    if ((e->flags & FU_KESK_FLAG_LAZY_WRITE) && type >= FU_KESK_TYPE_APP_MIN) {
        // The copy's handle goes with the entry; the copy itself only while
        // store sync is on (without it the copy stays on disk).
        close_slot(&e->lz_service);
        if (fu_is_sync_kesk_to_standby_enabled()) {
            char *lz = fu_kesk_lz_wr_uri_get(type, e);
            if (lz)
                fu_wrap_kesk_destroy(lz);
            free(lz);
        }
    }
    uninstall(tenx_id, type);
    release_entry(tenx_id, e);
    return FU_OK;
}

extern "C" u32 fu_tenx_kesk_close_and_destroy_all(u16 tenx_id)
{
    static const char fn[] = "fu_tenx_kesk_close_and_destroy_all";
    FSM_LOG_ERROR(fn, __LINE__, "The runtime and cfg kesk services are destroyed for tenx %d.\n", (int)tenx_id);
    u32 key = 0;
    fu_kesk_entry_t *e = nullptr;
    // The table changes with each store: every round starts from its first
    // entry again.
    while (first_of_tenx(tenx_id, &key, &e)) {
        const u32 type = key & 0xffffu;
        FSM_LOG_ERROR(fn, __LINE__, "Destroying kesk tenx [%d], type [%d]", (int)tenx_id, (int)type);
        if (fu_tenx_kesk_close_and_destroy(tenx_id, type) == FU_OK)
            continue;
        void *still = nullptr;
        if (fu_hashtable_find(&fu_global.kesk_entry_ht, key, &still) != FU_OK)
            continue;
        // The store could not be closed the ordinary way: its handles and
        // entry go all the same, so that the walk does not meet it again.
        if (!uninstall(tenx_id, type))
            break;
        release_entry(tenx_id, static_cast<fu_kesk_entry_t *>(still));
    }
    kelvo_destroy_tokens_kesk(tenx_id);
    return FU_OK;
}

extern "C" u32 fu_global_kesk_closeout(void)
{
    return fu_tenx_kesk_close_and_destroy_all(fu_global.tenx_id);
}

extern "C" u32 fu_kesk_entry_init(void)
{
    return FU_OK;
}

extern "C" u32 fu_kesk_close_n_destroy_startup_copy(void **slot, u32 type)
{
    if (!slot)
        return FU_ERR_BAD_ARG;
    const char *uri = fu_kesk_uri_get(fu_global.tenx_id, (u16)type, nullptr);
    if (!uri)
        return FU_ERR_BAD_ARG;
    close_slot(slot);
    // As long as the URI: a long one is never cut into another store's name.
    std::string copy = std::string(uri) + "_strup_copy";
    fu_wrap_kesk_destroy(copy.data());
    return FU_OK;
}

extern "C" u32 fu_kesk_shrink(u16 tenx_id, s32 threshold)
{
    static const char fn[] = "fu_kesk_shrink";
    u32 result = FU_OK;
    u32 stop = FU_OK;
    fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        const u16 tenx = (u16)(key >> 16);
        if (tenx != tenx_id || !e)
            return true;
        // The entry's own slot, also for another tenx than the own one.
        void **slot = nullptr;
        u32 rc = fu_kesk_service_ref_get(tenx, e->type, &slot);
        if (rc != FU_OK) {
            fu_kesk_log_call_failure(fn, rc,
                                     "fu_kesk_service_ref_get(fu_global.tenx_id, kesk_entry->type, &kesk_service_ref)");
            stop = rc;
            return false;
        }
        if (!slot || !*slot)
            return true;
        u32 free_bytes = 0;
        if (!fu_use_kesk2()) {
            rc = kesk_free_space(*slot, &free_bytes);
            if (rc != 0) {
                FSM_LOG_ERROR(fn, __LINE__, "rcode[0x%x] in kesk_free_space\n", rc);
                fu_kesk_keep_first(&result, rc);
                return true;
            }
        }
        if ((s64)free_bytes <= (s64)threshold)
            return true;
        hadro_heartbeat(0);
        u32 code = 0;
        void *old_handle = *slot;
        void *new_handle = kesk2_shrink(old_handle, &code);
        hadro_heartbeat(0);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: kesk_shrink returned rcode %s\n", fn, syserr2str(code));
        if (code != 0 || !new_handle) {
            fu_kesk_keep_first(&result, code != 0 ? code : FU_ERR_KESK_NOT_OPEN);
            return true;
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: old_ptr[%#x] new_ptr[%#x]\n", fn, (unsigned)(uintptr_t)old_handle,
                      (unsigned)(uintptr_t)new_handle);
        *slot = new_handle;
        rc = fu_set_global_kesk_serv_fields(tenx, e);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "Error in fu_set_global_kesk_serv_fields status[%x]\n", rc);
            fu_kesk_keep_first(&result, rc);
        }
        return true;
    });
    if (stop != FU_OK)
        return stop;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: status[%x]\n", fn, result);
    return result;
}
