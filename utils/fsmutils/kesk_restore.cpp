// Restore of a tenx's stores at start-up, switchover, the end of global sync
// and restart: the restart step of both start-ups with its decision and its
// fixed order (shared-database recovery, unsaved-record replays, lazy-write
// fold, restore, restart event, standby close), the restore step proper with
// the line-card upgrade table and the application's restore hook (or the
// older hook of the positional start-up), and the close and destroy of every
// store of a tenx on a standby.
#include <dlfcn.h>
#include <stdio.h>

#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_tilb.h"
#include "global.h"
#include "ha.h"
#include "hadro.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_unsaved.h"

fu_cb_restore_kesk_data_fn_t restore_kesk_data_cb_fn;

namespace {

bool own_tenx_standby()
{
    return fu_global.app_state[fu_global.tenx_id - 1] == FU_APP_STATE_STANDBY;
}

// The unsaved-record replays in their order; the first failure is returned
// and the later ones do not run.
u32 replay_unsaved(fu_global_t *g)
{
    void *r = g->kesk_runtime.service, *c = g->kesk_config.service;
    // The records live in the runtime store: without one there are none; a
    // service without a config store has no config records to replay.
    if ((g->flags & FU_GLOBAL_FLAG_NO_UNSAVED_KEYS) || r == nullptr)
        return FU_OK;
    u32 rc = fu_restore_unsaved_config_adds(r, c);
    if (rc == FU_OK)
        rc = fu_restore_unsaved_deletes(3, 0, r, r);
    if (rc == FU_OK && c != nullptr)
        rc = fu_restore_unsaved_deletes(2, 0, r, c);
    FSM_ASSERT(rc == FU_OK);
    return rc;
}

void restore_and_restart(const char *fn)
{
    if (fu_restore_kesk_data(fu_global.tenx_id, 1) != FU_OK)
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_restore_kesk_data failure\n");
    fu_ha_restart();
}

// The line-card upgrade table of the own tenx: loaded when active-like, its
// record deleted otherwise.  Failures are logged only.
void restore_lc_upgrade(u16 tenx)
{
    const char *fn = "fu_restore_kesk_data";
    if (fu_own_tenx_is_active_like()) {
        if (fu_restore_lc_upgrade_ht(&lc_upgrade_ht, fu_global.kesk_runtime.service) != FU_OK)
            FSM_LOG_ERROR(fn, __LINE__, "error in readying lc_upgrade_ht\n");
        return;
    }
    if (fu_global.no_kesk_write)
        return;
    if (lc_upgrade_kesk_key.data == nullptr)
        fu_global_lc_upgrade_init();
    const u32 rc = fu_tenx_kesk_delete(tenx, FU_KESK_TYPE_RUNTIME, &lc_upgrade_kesk_key);
    if (rc != FU_OK && rc != SYSERR_KESK_KEY_NOT_FOUND)
        FSM_LOG_ERROR(fn, __LINE__, "(ERROR) in deleting the lc_upgrade in stdby\n");
}

u32 call_new_hook(u16 tenx)
{
    fu_restore_kesk_data_arg_t arg{};
    arg.tenx_id = tenx;
    arg.stateless = tenx >= 1 && tenx <= FU_TENX_MAX ? is_tenx_stateless_restart[tenx - 1].stateless : 0;
    dlerror();
    restore_kesk_data_cb_fn =
        reinterpret_cast<fu_cb_restore_kesk_data_fn_t>(dlsym(RTLD_DEFAULT, "fu_cb_restore_kesk_data"));
    if (!restore_kesk_data_cb_fn) {
        FSM_ASSERT(0);
        return FU_ERR_APP_HOOK_MISSING;
    }
    hadro_reset_tenx_ctxt();
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: found fu_cb_restore_kesk_data\n", "fu_restore_kesk_data");
    int rc = restore_kesk_data_cb_fn(&arg);
    hadro_reset_tenx_ctxt();
    return (u32)rc;
}

// The older hook: every store closed, the hook run on the running
// configuration, every store of the tenx opened again.
u32 call_old_hook(u16 tenx)
{
    const char *fn = "fu_restore_kesk_data";
    FSM_ASSERT(tenx == fu_global.tenx_id);
    FSM_LOG_ERROR(fn, __LINE__, "application using old callback mechanism\n");
    fu_hashtable_t *ht = &fu_global.kesk_entry_ht;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(ht, &key, &data);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return rc;
    }
    for (; rc == FU_OK; rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        void **slot = nullptr;
        const u32 r = fu_kesk_service_ref_get(fu_global.tenx_id, e->type, &slot);
        if (r != FU_OK) {
            fu_kesk_log_call_failure(fn, r, "fu_kesk_service_ref_get(fu_global.tenx_id, kesk_entry->type, &kesk_service_ref)");
            return r;
        }
        if (slot && *slot) {
            kesk2_close(static_cast<kesk_handle_t *>(*slot));
            *slot = nullptr;
            fu_clear_global_kesk_serv_fields(fu_global.tenx_id, e);
        }
    }
    const int result = fu_global.restore_kesk_data(const_cast<char *>(hadro_running_cfg_uri_get()), fu_global.app_ctx);
    FSM_LOG_ERROR(fn, __LINE__, "Restoring kesk data using  fu_global.restore_kesk_data\n");
    if (fu_kesk_reinit(tenx, 0) != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_kesk_reinit failure\n");
        FSM_ASSERT(0);
    }
    return (u32)result;
}

// The restart decision.  Rows: active-like and not stateless; active-like,
// stateless, upgrade service during an upgrade restart; not active-like, not
// stateless, upgrade service; a stateful upgrade restart in any state.  The
// older start-up knows only the first and the last row, and recovers the
// shared databases for the first row alone, before the system manager is
// asked.  The system manager is asked only as each row needs it.
bool restore_wanted(fu_global_t *g, bool older)
{
    const bool a = fu_own_tenx_is_active_like() != 0;
    const bool s = is_stateless_restart != 0;
    const bool u = (g->flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE) != 0;
    bool restore = a && !s;
    if (restore && older)
        fu_tilb_ha_recover_restart();
    if (!older && a && s && u && hadro_is_upgrade_restart() == 1)
        restore = true;
    if (!older && !a && !s && u)
        restore = true;
    if (hadro_is_stateful_restart() == 1 && hadro_is_upgrade_restart() == 1)
        restore = true;
    return restore;
}

// The restore part of both restart steps: FU_OK, or the failed replay's code
// (the later steps then do not run).  Nothing at all without store writes.
u32 restart_restore(fu_global_t *g, bool older, const char *fn)
{
    if (g->no_kesk_write)
        return FU_OK;
    FSM_ASSERT(g->kesk_initialized == 1);
    if (!restore_wanted(g, older))
        return FU_OK;
    if (!older)
        fu_tilb_ha_recover_restart();
    const u32 rc = replay_unsaved(g);
    if (rc != FU_OK)
        return rc;
    if (!older) {
        const u32 folded = fu_flush_all_lz_wr_srv();
        if (folded != FU_OK)
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in fu_flush_all_lz_wr_srv\n", folded);
    }
    restore_and_restart(fn);
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_restore_kesk_data(u16 tenx_id, u32 call_hook)
{
    const char *fn = "fu_restore_kesk_data";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: restoring kesk data for tenx %d\n", fn, (int)tenx_id);
    printf("%s: restoring kesk data for tenx %d\n", fn, (int)tenx_id);
    if (tenx_id == fu_global.tenx_id)
        restore_lc_upgrade(tenx_id);
    if (call_hook != 1)
        return FU_OK;
    FSM_LOG_ERROR(fn, __LINE__, "Calling application callback\n");
    fu_cleanup_atomic_update_keys();
    if (fu_global.restore_kesk_data == nullptr)
        return call_new_hook(tenx_id);
    return call_old_hook(tenx_id);
}

extern "C" u32 fu_global_kesk_restore_n_init(fu_global_t *g)
{
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    const u32 rc = restart_restore(g, false, "fu_global_kesk_restore_n_init");
    if (rc != FU_OK || g->no_kesk_write)
        return rc;
    if (own_tenx_standby() && !(g->flags & FU_GLOBAL_FLAG_NO_GSYNC))
        fu_kesk_destroy_n_close_all_open_kesk(g->tenx_id, g, 1);
    return FU_OK;
}

extern "C" u32 fu_global_handle_kesk_noskip(fu_global_t *g)
{
    const char *fn = "fu_global_handle_kesk_noskip";
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    const u32 rc = restart_restore(g, true, fn);
    if (rc != FU_OK || g->no_kesk_write)
        return rc;
    if (own_tenx_standby()) {
        if (g->flags & FU_GLOBAL_FLAG_NO_GSYNC) {
            FSM_LOG_ERROR(fn, __LINE__, "Skipping kesk destroy as no_gsync flag is set");
        } else {
            fu_kesk_destroy_n_close_all_open_kesk(g->tenx_id, g, 1);
            printf("%s: The runtime and config kesk services are destroyed.\n", fn);
        }
    }
    return FU_OK;
}

extern "C" u32 fu_kesk_destroy_n_close_all_open_kesk(u16 tenx_id, fu_global_t *g, u32 keep_no_gsync)
{
    const char *fn = "fu_kesk_destroy_n_close_all_open_kesk";
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    printf("%s: The runtime and config kesk services are destroyed.\n", fn);
    fu_hashtable_t *ht = &g->kesk_entry_ht;
    u32 key = 0;
    void *data = nullptr;
    if (ht->size == 0)
        return FU_OK;
    for (u32 rc = fu_hashtable_get_first(ht, &key, &data); rc == FU_OK; rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        const u16 t = static_cast<u16>(key >> 16);
        if (!e || (tenx_id != FU_TENX_ALL && t != tenx_id))
            continue;
        // A store kept open keeps its handle mirrored in fu_global as well.
        if (keep_no_gsync && (e->flags & FU_KESK_FLAG_NO_GSYNC)) {
            printf("%s: not destroying kesk[%d] flag[%x]\n", fn, (int)e->type, (unsigned)e->flags);
            continue;
        }
        void **slot = nullptr;
        u32 r = fu_kesk_service_ref_get(t, e->type, &slot);
        if (r != FU_OK) {
            fu_kesk_log_call_failure(fn, r, "fu_kesk_service_ref_get(tenx_id, kesk_entry->type, &kesk_service_ref)");
            return r;
        }
        if (slot && *slot) {
            kesk2_close(static_cast<kesk_handle_t *>(*slot));
            *slot = nullptr;
        }
        if (!(e->flags & (FU_KESK_FLAG_NO_DESTROY | FU_KESK_FLAG_RUNNING_CFG_KEEP)) && e->uri) {
            fu_wrap_kesk_destroy(e->uri);
            printf("%s: closed and destroyed  kesk_service %s\n", fn, e->uri);
        }
        r = fu_clear_global_kesk_serv_fields(t, e);
        if (r != FU_OK) {
            fu_kesk_log_call_failure(fn, r, "fu_clear_global_kesk_serv_fields(tenx_id, kesk_entry)");
            return r;
        }
    }
    return FU_OK;
}
