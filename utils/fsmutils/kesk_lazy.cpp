// Lazy-write copies of the own tenx's application stores: the open of one
// copy, the copies taken after global sync on a standby, and the two folds of
// the copies back into their stores, at takeover (with the heartbeat switched
// off for the duration) and at an active restart (a copy left behind by a
// process that stopped while lazy).
//
// A store whose fold fails is left with its main store closed and its copy
// open: no write reaches the main store, which no longer holds the store's
// content, and a later restart finds the copy and folds it.  The folds return
// the first error.
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_walk_internal.h"

#include <stdio.h>
#include <stdlib.h>

#include "fu_debug.h"
#include "fu_time.h"
#include "global.h"
#include "hadro.h"
#include "syserr2str.h"

namespace {

// The stores that have lazy-write copies: application stores of the own tenx
// with FU_KESK_FLAG_LAZY_WRITE (the write-out uses copies for the own tenx
// only).
bool selected(u32 key, const fu_kesk_entry_t *e)
{
    return e && (key >> 16) == fu_global.tenx_id && (e->flags & FU_KESK_FLAG_LAZY_WRITE) &&
           e->type >= FU_KESK_TYPE_APP_MIN;
}

void close_slot(void **slot)
{
    if (*slot) {
        kesk2_close(*slot);
        *slot = nullptr;
    }
}

void announce(const char *function, const fu_kesk_entry_t *e)
{
    printf("%s: Retrieving information for - \n    %x \n", function, e->type);
}

void nothing_installed(const char *function)
{
    printf("%s: did not find any kesk installed\n", function);
}

// Replaces the main store of e with its open copy: main closed, the copy
// snapshotted over it, the copy closed and destroyed at lz_uri, main opened
// again.  On a failed snapshot the main store stays closed and the copy open.
u32 fold_copy(const char *function, fu_kesk_entry_t *e, char *lz_uri)
{
    const u16 own = fu_global.tenx_id;
    char *uri = fu_kesk_uri_get(own, (u16)e->type, e);
    close_slot(&e->service);
    u32 rc = fu_kesk_snapshot_service(uri, e->lz_service);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(function, __LINE__, "(Error) 0x%x folding the copy of kesk[%d] into %s\n", rc, (int)e->type,
                      fu_kesk_str(uri));
        FSM_ASSERT(0);
        return rc;
    }
    close_slot(&e->lz_service);
    fu_wrap_kesk_destroy(lz_uri);
    rc = fu_open_kesk_srv(own, e->type);
    if (rc != FU_OK)
        FSM_LOG_ERROR(function, __LINE__, "(Error) 0x%x reopening kesk[%d] after its fold\n", rc, (int)e->type);
    return rc;
}

}  // namespace

u32 fu_open_kesk_lz_wr_srv(fu_kesk_entry_t *entry)
{
    if (!entry)
        return FU_ERR_FAILURE;
    char *uri = fu_kesk_lz_wr_uri_get(entry->type, entry);
    if (!uri) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) kesk[%d] has no lazy-write uri\n", (int)entry->type);
        return FU_ERR_FAILURE;
    }
    // A copy opened by an earlier global sync is not kept open twice.
    close_slot(&entry->lz_service);
    u32 status = 0;
    entry->lz_service = fu_wrap_kesk_open(uri, &status);
    u32 rc = entry->lz_service
                 ? fu_kesk_convert_to_latest_if_reqd(fu_global.tenx_id, entry, &entry->lz_service, uri)
                 : fu_kesk_create_n_open(entry, &entry->lz_service, uri);
    if (rc != FU_OK)
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s\n", syserr2str(rc));
    free(uri);
    return rc;
}

extern "C" u32 fu_kesk_open_n_init_all_lazy_write_srv(void)
{
    static const char fn[] = "fu_kesk_open_n_init_all_lazy_write_srv";
    u32 result = FU_OK;
    bool any = fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        if (!selected(key, e))
            return true;
        announce(fn, e);
        void *handle = nullptr;
        u32 rc = fu_tenx_kesk_service_get(fu_global.tenx_id, e->type, &handle);
        if (rc != FU_OK) {
            fu_kesk_log_call_failure(fn, rc, "fu_kesk_service_get(kesk_entry->type, &kesk_service)");
            result = rc;
            return false;
        }
        // The old copy goes with the snapshot: its handle first.
        close_slot(&e->lz_service);
        char *uri = fu_kesk_lz_wr_uri_get(e->type, e);
        rc = uri ? fu_kesk_snapshot_service(uri, handle) : FU_ERR_FAILURE;
        free(uri);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in the lazy-write copy of kesk[%d]\n", rc, (int)e->type);
            FSM_ASSERT(0);
            return true;
        }
        if (fu_open_kesk_lz_wr_srv(e) != FU_OK)
            FSM_ASSERT(0);
        return true;
    });
    if (!any)
        nothing_installed(fn);
    return result;
}

extern "C" u32 fu_kesk_close_n_destroy_all_lazy_write_srv(u16 tenx_id)
{
    static const char fn[] = "fu_kesk_close_n_destroy_all_lazy_write_srv";
    if (tenx_id != fu_global.tenx_id)
        return FU_OK;
    const time_t start = fu_fsm_get_time(nullptr);
    hadro_heartbeat(1);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Disable heartbeat\n", fn);
    u32 first = FU_OK;
    bool any = fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        // A store without an open copy keeps its main store as it is.
        if (!selected(key, e) || !e->lz_service)
            return true;
        announce(fn, e);
        char *lz = fu_kesk_lz_wr_uri_get(e->type, e);
        fu_kesk_keep_first(&first, lz ? fold_copy(fn, e, lz) : FU_ERR_FAILURE);
        free(lz);
        return true;
    });
    if (!any)
        nothing_installed(fn);
    hadro_heartbeat(0);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Enable heartbeat\n", fn);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Elapsed time %d\n", fn, (int)(fu_fsm_get_time(nullptr) - start));
    return first;
}

extern "C" u32 fu_flush_all_lz_wr_srv(void)
{
    static const char fn[] = "fu_flush_all_lz_wr_srv";
    u32 first = FU_OK;
    bool any = fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        if (!fu_own_tenx_is_active_like())
            return false;
        if (!selected(key, e))
            return true;
        announce(fn, e);
        char *lz = fu_kesk_lz_wr_uri_get(e->type, e);
        if (!lz)
            return true;
        close_slot(&e->lz_service);
        u32 status = 0;
        e->lz_service = fu_wrap_kesk_open(lz, &status);
        if (status != 0 || !e->lz_service) {
            // No copy was left behind.
            close_slot(&e->lz_service);
            free(lz);
            return true;
        }
        fu_kesk_keep_first(&first, fold_copy(fn, e, lz));
        free(lz);
        return true;
    });
    if (!any)
        nothing_installed(fn);
    return first;
}
