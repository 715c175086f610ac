// Write-mem of a tenx and the debug-configuration save.  Write-mem saves the
// stores that make up the configuration under the URI prefix the system
// manager hands in: a store with a write-mem callback of its own through the
// callback, a store with a startup copy as a snapshot of its open handle; the
// debug store only through the debug-configuration save.  After the stores,
// the hook fu_post_write_mem may queue changes for the saved-configuration
// store, which is opened for them and closed again on every path.
//
// A failing store callback does not end the save: the others still run and
// the first such code is returned.  A URI the system manager cannot complete
// fails its store with FU_ERR_FAILURE.
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_walk_internal.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "global.h"
#include "hadro.h"

namespace {

typedef int (*fu_post_write_mem_fn_t)(fu_fsm_context_t *ctx);

const char *service_name()
{
    return fu_kesk_str(hadro_service_name_get());
}

// hadro_uri_complete(prefix, file prefix, name) as a heap copy, inside the
// tenx's context when one is given (0: none); NULL when the system manager
// gives nothing.
char *complete_copy(u16 tenx, const char *prefix, const char *name)
{
    if (tenx)
        hadro_set_tenx_ctxt(tenx);
    const char *uri = hadro_uri_complete(prefix, hadro_file_prefix_get(), name);
    char *copy = uri ? strdup(uri) : nullptr;
    if (tenx)
        hadro_reset_tenx_ctxt();
    return copy;
}

// Runs the store's own callback with a copy of uri, which it must not keep.
u32 run_callback(fu_kesk_entry_t *entry, const char *uri)
{
    char *copy = uri ? strdup(uri) : nullptr;
    if (!copy) {
        FSM_LOG_ERROR("fu_per_kesk_write_mem_callback", __LINE__, "(Error) no saved uri for kesk[%d]\n",
                      (int)entry->type);
        return FU_ERR_FAILURE;
    }
    int rc = entry->write_mem_cb(copy);
    if (rc != 0)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: write mem callback of kesk[%d] failed rc[%d]\n",
                      "fu_per_kesk_write_mem_callback", (int)entry->type, rc);
    free(copy);
    return (u32)rc;
}

// Snapshot of one open store with a startup copy to its saved-copy URI.
u32 snapshot_store(u16 tenx, const char *prefix, fu_kesk_entry_t *e, void *handle)
{
    char *uri = complete_copy(tenx, prefix, fu_kesk_uri_saved_get(e->type, e));
    if (!uri) {
        FSM_LOG_ERROR("fu_kesk_write_mem", __LINE__, "(Error) no saved uri for kesk[%d]\n", (int)e->type);
        FSM_ASSERT(0);
        return FU_ERR_FAILURE;
    }
    u32 rc = fu_wrap_kesk_snapshot(handle, uri);
    if (rc != FU_OK) {
        FSM_LOG_ERROR("fu_kesk_write_mem", __LINE__, "(Error) 0x%x in the snapshot of kesk[%d] to %s\n", rc,
                      (int)e->type, uri);
        FSM_ASSERT(0);
    }
    free(uri);
    return rc;
}

// The URI of the saved-configuration store while the application part runs;
// the field holds what it held before once the copy is released.
struct SavedUri {
    char *before = fu_global.kesk_saved.startup_uri;
    char *copy = nullptr;
    void set(char *uri)
    {
        copy = uri;
        fu_global.kesk_saved.startup_uri = uri;
    }
    ~SavedUri()
    {
        if (fu_global.kesk_saved.startup_uri == copy)
            fu_global.kesk_saved.startup_uri = before;
        free(copy);
    }
};

// Closes the saved-configuration store and clears its slot.
void close_saved(void **slot)
{
    if (slot && *slot) {
        kesk2_close(*slot);
        *slot = nullptr;
    }
}

}  // namespace

extern "C" u32 fu_per_kesk_write_mem_callback(char *prefix, fu_kesk_entry_t *entry)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling kesk write mem callback for service %s\n", __func__,
                  service_name());
    if (!entry || !entry->write_mem_cb) {
        FSM_ASSERT(0);
        return entry ? FU_OK : FU_ERR_BAD_ARG;
    }
    char *uri = complete_copy(0, prefix, fu_kesk_uri_saved_get(entry->type, entry));
    u32 rc = run_callback(entry, uri);
    free(uri);
    return rc;
}

extern "C" u32 fu_open_saved_kesk(char *uri, void **slot, u32)
{
    if (!slot) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 status = 0;
    *slot = fu_wrap_kesk_open(uri, &status);
    return status;
}

extern "C" u32 fu_kesk_write_mem_app_callback(u16 tenx_id, char *prefix)
{
    static const char fn[] = "fu_kesk_write_mem_app_callback";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: post write mem for service %s\n", fn, service_name());
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    dlerror();
    auto hook = reinterpret_cast<fu_post_write_mem_fn_t>(dlsym(RTLD_DEFAULT, "fu_post_write_mem"));
    if (!hook) {
        dlerror();
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Post mem function not found. \n", fn);
        fu_fsm_context_cleanup(&ctx);
        return FU_OK;
    }
    SavedUri saved;
    saved.set(complete_copy(tenx_id, prefix, fu_kesk_uri_saved_get(FU_KESK_TYPE_CONFIG, nullptr)));
    void **slot = nullptr;
    u32 rc = fu_kesk_service_ref_get(tenx_id, FU_KESK_TYPE_SAVED, &slot);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(fn, rc, "fu_kesk_service_ref_get(cb_tenx_id, FU_KESK_TYPE_SAVED, &kesk_service_ref)");
        fu_fsm_context_cleanup(&ctx);
        return rc;
    }
    if (!saved.copy) {
        FSM_LOG_ERROR(fn, __LINE__, "Open saved config failed. \n");
        rc = FU_ERR_FAILURE;
    } else if ((rc = fu_open_saved_kesk(saved.copy, slot, 0)) != FU_OK || !*slot) {
        FSM_LOG_ERROR(fn, __LINE__, "Open saved config failed. \n");
        if (rc == FU_OK)
            rc = FU_ERR_KESK_NOT_OPEN;
    } else {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling post mem function. \n", fn);
        int hook_rc = hook(&ctx);
        if (hook_rc != 0) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Post writemem call failed. \n", fn);
            rc = (u32)hook_rc;
        } else {
            rc = fu_kesk_write_store_data_list(tenx_id, &ctx, FU_KESK_TYPE_SAVED, nullptr);
            if (rc == FU_OK)
                rc = fu_kesk_write_delete_key_list(tenx_id, &ctx, FU_KESK_TYPE_SAVED, nullptr);
        }
    }
    close_saved(slot);
    if (rc == FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Write mem successfully completed for service %s.\n", fn,
                      service_name());
    // Whatever the hook queued and was not written goes with the context.
    fu_tenx_clear_kesk_data(FU_TENX_ALL, &ctx, FU_KESK_TYPE_ALL);
    fu_fsm_context_cleanup(&ctx);
    return rc;
}

extern "C" u32 fu_kesk_write_mem(u16 tenx_id, const char *prefix)
{
    static const char fn[] = "fu_kesk_write_mem";
    if (!prefix) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    char *p = const_cast<char *>(prefix);
    u32 first = FU_OK;
    u32 stop = FU_OK;
    bool any = fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        if (!e || (key >> 16) != tenx_id || e->type == FU_KESK_TYPE_DEBUG)
            return true;
        if (e->write_mem_cb) {
            fu_kesk_keep_first(&first, fu_per_kesk_write_mem_callback(p, e));
            return true;
        }
        if (!(e->flags & FU_KESK_FLAG_SAVE_TO_STARTUP))
            return true;
        void **slot = nullptr;
        u32 rc = fu_kesk_service_ref_get(tenx_id, e->type, &slot);
        if (rc != FU_OK) {
            fu_kesk_log_call_failure(fn, rc, "fu_kesk_service_ref_get(tenx_id, kesk_entry->type, &kesk_service_ref)");
            stop = rc;
            return false;
        }
        if (!*slot) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: kesk_service null for type[%d]\n", fn, (int)e->type);
            return true;
        }
        stop = snapshot_store(tenx_id, p, e, *slot);
        return stop == FU_OK;
    });
    if (!any) {
        printf("%s: did not find any kesk installed\n", fn);
        return FU_OK;
    }
    if (stop != FU_OK)
        return first != FU_OK ? first : stop;
    u32 rc = fu_kesk_write_mem_app_callback(tenx_id, p);
    if (rc != FU_OK)
        FSM_LOG_ERROR(fn, __LINE__, "app callback failed err[%x]\n", rc);
    fu_kesk_keep_first(&first, rc);
    return first;
}

extern "C" u32 fu_kesk_write_debug_config(const char *prefix)
{
    static const char fn[] = "fu_kesk_write_debug_config";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Write debug config for service %s to path %s\n", fn, service_name(),
                  prefix ? prefix : "null");
    const char *name = fu_kesk_uri_saved_get(FU_KESK_TYPE_DEBUG, nullptr);
    // Without a prefix the debug-configuration URI, also while the debug
    // store is open: its running URI would be the store itself.
    char *target = complete_copy(0, prefix ? prefix : hadro_debug_cfg_uri_get(), name);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: debug config uri %s\n", fn, fu_kesk_str(target));
    fu_kesk_entry_t *e = fu_kesk_entry_find(fu_global.tenx_id, FU_KESK_TYPE_DEBUG);
    u32 rc = FU_OK;
    if (!e) {
        rc = FU_OK;
    } else if (!target) {
        FSM_ASSERT(0);
        rc = FU_ERR_FAILURE;
    } else if (e->write_mem_cb) {
        rc = run_callback(e, target);
    } else if (!e->service) {
        // Nothing to save: the saved debug configuration stays as it is.
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: kesk_service null for type[%d]\n", fn, (int)e->type);
    } else {
        fu_wrap_kesk_destroy(target);
        rc = fu_wrap_kesk_snapshot(e->service, target);
        if (rc != FU_OK)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Writing mem err %d for %s to uri %s\n", fn, (int)rc,
                          service_name(), target);
        else
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Writing snapshot of debug successful for %s to uri %s\n", fn,
                          service_name(), target);
    }
    free(target);
    return rc;
}

extern "C" u32 fu_get_num_kesk_writemem_snapshot(u16 tenx_id, u32 *count)
{
    if (!count) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *count = 0;
    fu_kesk_walk_entries([&](u32 key, fu_kesk_entry_t *e) {
        if (e && (key >> 16) == tenx_id && (e->flags & FU_KESK_FLAG_SAVE_TO_STARTUP))
            ++*count;
        return true;
    });
    return FU_OK;
}
