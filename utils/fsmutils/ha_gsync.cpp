// Global sync: on the active the snapshot of a tenx's shared databases and
// stores under the system manager's base URI; on the standby the ready
// callback that takes the copies over and completes (restore, GSYNC_DONE,
// ready-done, the transport notice, writer databases, the condition or the
// conditional standby start, EV_GSYNC_DONE), and the failure callback.  The
// standby's configuration-saved callback only calls its hook.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_hadro.h"
#include "fu_mem.h"
#include "fu_tilb.h"
#include "global.h"
#include "ha.h"
#include "ha_internal.h"
#include "hadro.h"
#include "kelvo_client.h"
#include "kesk.h"
#include "kesk_api.h"
#include "kesk_internal.h"
#include "pavo.h"
#include "syserr2str.h"

namespace {

// An optional hook of the hosting program, looked up at each use: its
// result, 0 when it is missing.
template <class Fn, class... Args>
u32 call_hook(const char *caller, const char *name, const char *failure, const char *missing, Args... args)
{
    // dlsym may return NULL without leaving a text behind, so the pending error is cleared first;
    // the dlerror below then belongs to this lookup alone, and a NULL text is traced as an empty
    // string.
    dlerror();
    void *p = dlsym(RTLD_DEFAULT, name);
    if (!p) {
        const char *err = dlerror();
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, missing, name, err ? err : "");
        // A missing hook counts as success, so callers that stop on a nonzero result go on as if
        // the hook had agreed.
        return FU_OK;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling %s application callback\n", caller, name);
    // Nothing checks the symbol's real signature: Fn, spelled out by each caller, has to match the
    // function the hosting program defines. A negative int result becomes a large u32 and so still
    // counts as a failure.
    u32 r = static_cast<u32>(reinterpret_cast<Fn>(p)(args...));
    if (r != FU_OK)
        FSM_LOG_ERROR(caller, __LINE__, failure, name);
    return r;
}

// A code a callback handed a message passes on: 1 would tell the dispatcher
// that the message was taken over, so a failure of 1 becomes FU_ERR_FAILURE
// (logged with the real code).
u32 msg_result(u32 rc, const char *fn)
{
    // Everything but 1 passes unchanged, 0 included: a hook result of 0 stays 0, 5 stays 5, and 1
    // is answered as FU_ERR_FAILURE.
    if (rc != 1)
        return rc;
    FSM_LOG_ERROR(fn, __LINE__, "(Error) code 1, answered as 0x%x\n", FU_ERR_FAILURE);
    return FU_ERR_FAILURE;
}

// The tenx of the system manager's message; 0 outside 1 to 5.
u16 msg_tenx(const pavo_msg_t *msg)
{
    // The id is kept signed and wide until its range is checked. Cast to u16 first, 65537 would
    // turn into tenx 1; here it gives 0, as do a NULL message, -1 and 6.
    s32 t = msg ? pavo_src_tenx_id_get(msg) : -1;
    return t >= 1 && t <= (s32)FU_TENX_MAX ? static_cast<u16>(t) : 0;
}

// The transport queue of the tenx's notices: the main queue, or the tenx's
// own for a service of every tenx.  false (traced) when it cannot be found.
bool notice_queue(u16 tenx, u32 *queue)
{
    // Unless the service is tenx-aware, all tenxes share the main queue and the tenx argument
    // plays no part.
    if (fu_global.tenx_srv_type != GLOBAL_TENX_AWARE_SERVICE) {
        *queue = fu_global.pavo_q;
        return true;
    }
    // The transport counts tenxes from 0 here, so tenx 1 asks for index 0 and tenx 5 for index 4.
    // Callers must have ruled out tenx 0 before.
    int q = pavo_get_tenx_q(fu_global.pavo_q, static_cast<u32>(tenx - 1));
    if (q == -1) {
        // errno is saved before the trace and printf calls, either of which may overwrite it.
        int err = errno;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Error (0x%x)pavo_get_tenx_q()failure\n", "fu_get_tenx_q", err);
        printf("%s:Error (0x%x)pavo_get_tenx_q()failure\n", "fu_get_tenx_q", err);
        return false;
    }
    *queue = static_cast<u32>(q);
    return true;
}

// Step 4 of the snapshot: a copy of every store of the tenx without
// FU_KESK_FLAG_NO_GSYNC.  The status of the last failing copy, or FU_OK;
// *first gets the first-entry lookup's result.
u32 snapshot_stores(u16 tenx, const char *base, u32 *first)
{
    static const char fn[] = "kelvo_hadrocb_gsync_snapshot";
    u32 key = 0;
    void *data = nullptr;
    // A table of size 0 is not searched; it is treated like one without entries and yields
    // FU_ERR_HT_END.
    u32 rc = fu_global.kesk_entry_ht.size ? fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data)
                                          : FU_ERR_HT_END;
    *first = rc;
    // Having no first entry is a failure of the whole step: the code goes back both as the status
    // and through first, which makes the caller skip the application callback.
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return rc;
    }
    u32 status = FU_OK;
    // The walk resumes from the last key, so key must keep its value through the body. A continue
    // still runs the traverse step and moves on to the next entry.
    for (; rc == FU_OK; rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        // The upper 16 bits of the key hold the tenx: key 0x00020005 belongs to tenx 2. The table
        // mixes the stores of all tenxes, so entries of others are passed over here.
        if ((key >> 16) != tenx || !e)
            continue;
        const char *done = hadro_uri_complete(base, hadro_file_prefix_get(), e->name);
        char *uri = done ? strdup(done) : nullptr;
        // Tested before the URI and the handle are checked, so a store that stays out of global
        // sync cannot fail the snapshot by having no open handle.
        if (e->flags & FU_KESK_FLAG_NO_GSYNC) {
            free(uri);
            continue;
        }
        // A store without a URI or without an open handle is a failed copy.
        void *h = nullptr;
        if (!uri || fu_tenx_kesk_service_get(tenx, e->type, &h) != FU_OK || !h) {
            FSM_ASSERT(0);
            FSM_LOG_ERROR(fn, __LINE__, "(Error) %d for snapshot to \n", (int)FU_ERR_FAILURE);
            status = FU_ERR_FAILURE;
            free(uri);
            continue;
        }
        // The target is destroyed before the copy is written. The result is ignored on purpose of
        // the flow: whether the store's copy succeeded is decided by the snapshot call alone.
        fu_wrap_kesk_destroy(uri);
        u32 r = fu_wrap_kesk_snapshot(h, uri);
        if (r == FU_OK) {
            printf("%s: tenx %d kesk %s successful\n", fn, (int)tenx, e->name);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: tenx %d kesk %s successful\n", fn, (int)tenx, e->name);
        } else {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) %d for snapshot to \n", (int)r);
            FSM_LOG_ERROR(fn, __LINE__, "    %s\n", uri);
            // A failure does not end the walk, and a later success does not clear it. With results
            // 0, 7, 0 the status is 7; with 7, 9, 0 it is 9.
            status = r;
        }
        free(uri);
    }
    return status;
}

// After the reopen every store of the tenx that takes part in global sync
// must have a handle again.
bool stores_reopened(u16 tenx)
{
    u32 key = 0;
    void *data = nullptr;
    // With no stores registered there is nothing to reopen, which counts as success here, unlike
    // in snapshot_stores.
    if (fu_global.kesk_entry_ht.size == 0)
        return true;
    for (u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        if ((key >> 16) != tenx || !e || (e->flags & FU_KESK_FLAG_NO_GSYNC))
            continue;
        void *h = nullptr;
        // One missing handle is enough to fail the check, so the walk stops at the first.
        if (fu_tenx_kesk_service_get(tenx, e->type, &h) != FU_OK || !h)
            return false;
    }
    return true;
}

}  // namespace

extern "C" u32 fu_gsync_snapshot_callback(pavo_msg_t *msg, char *base, u32 arg)
{
    return call_hook<int (*)(pavo_msg_t *, char *, u32)>(__func__, "fu_cb_gsync_snapshot", "%s: call failed. \n",
                                                          "Application callback %sno found. Err %s\n", msg, base, arg);
}

extern "C" u32 kelvo_hadrocb_cfg_saved_standby(pavo_msg_t *msg)
{
    u32 rc = call_hook<int (*)(pavo_msg_t *)>(__func__, "fu_cb_cfg_saved_standby", "%s: call failed. \n",
                                             "Application callback %sno found. Err %s\n", msg);
    // The hook's result goes back to the dispatcher, where 1 has a meaning of its own, hence the
    // translation.
    return msg_result(rc, __func__);
}

extern "C" u32 kelvo_hadrocb_gsync_snapshot(pavo_msg_t *msg, char *base, u32 arg)
{
    static const char fn[] = "kelvo_hadrocb_gsync_snapshot";
    u16 tenx = msg_tenx(msg);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for tenx %d\n", fn, (int)tenx);
    // Without a valid tenx no step can run, but the system manager still gets its answer through
    // hadro_gsync_snapshot_done, as on the other path out of this function.
    if (tenx == 0) {
        hadro_gsync_snapshot_done(msg, FU_ERR_BAD_ARG, fu_global.app_ctx);
        return 0;
    }
    u32 status = FU_OK;
    // The steps form a chain: the second runs only if the first succeeded, and the stores are
    // copied only after both. The first failing step sets the status and the rest is skipped.
    u32 rc = fu_tilb_gsync_snapshot(msg, base, arg);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) %d for writing TILB snapshot \n", (int)rc);
        status = rc;
    } else if ((rc = static_cast<u32>(kelvo_tilb_gsync_snapshot(msg, base, arg))) != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) %d for kelvo_tilb_gsync\n", (int)rc);
        FSM_ASSERT(0);
        status = rc;
    } else {
        // The tenx context is set before the stores are copied and the application callback runs;
        // the reset near the end covers the paths that did not set it as well.
        hadro_set_tenx_ctxt(tenx);
        // Two results come back: status tells about the copies, rc only whether the table had a
        // first entry. The callback therefore runs even after a failed copy, and its own failure
        // then replaces the status.
        status = snapshot_stores(tenx, base, &rc);
        if (rc == FU_OK) {
            rc = fu_gsync_snapshot_callback(msg, base, arg);
            if (rc != FU_OK) {
                FSM_LOG_ERROR(fn, __LINE__, "error[%x] in app callback\n", rc);
                status = rc;
            }
        }
    }
    // The transport is told of the snapshot only when all steps succeeded and the flag does not
    // suppress the notice.
    if (status == FU_OK && !(fu_global.flags & FU_GLOBAL_FLAG_NO_PAVO_SNAPSHOT_DONE)) {
        u32 q = 0;
        if (notice_queue(tenx, &q))
            pavo_kesk_snapshot_done(q, fu_global.own_sap_count, fu_global.own_saps);
        else
            status = FU_ERR_FAILURE;
    }
    // Reported after the transport notice, so that a queue that cannot be found still turns the
    // answer into FU_ERR_FAILURE.
    hadro_gsync_snapshot_done(msg, status, fu_global.app_ctx);
    hadro_reset_tenx_ctxt();
    FSM_LOG_ERROR(fn, __LINE__, "Gsync done. TENX id: %d  Return status (%d)\n", (int)tenx, (int)rc);
    return 0;
}

// The standby's completion of a global sync of the tenx (restore 1 after a
// successful one, 0 after a non-fatal failure).
static u32 kelvo_gsync_common(pavo_msg_t *msg, u32 restore)
{
    static const char fn[] = "kelvo_gsync_common";
    u16 tenx = msg_tenx(msg);
    if (tenx == 0)
        return FU_ERR_BAD_ARG;
    // The queue of the notice is looked up first: without it the sync is not
    // reported as done.
    u32 q = 0;
    if (!notice_queue(tenx, &q))
        return FU_ERR_FAILURE;
    // A successful reinit is not enough by itself: each store taking part must have a handle again
    // before the restore below and before the sync is marked as done.
    if (fu_kesk_reinit(tenx, 1) != FU_OK || !stores_reopened(tenx)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: (Error) in kesk_reinit\n", fn);
        printf("%s: (Error) in kesk_reinit\n", fn);
        return FU_ERR_FAILURE;
    }
    // The flag is handed to fu_restore_kesk_data: 1 by default, 0 when bit 0 of the restore flag
    // is set.
    u32 hook_flag = 1;
    if (fu_sync_kesk_to_standby_restore_flag_get() & 1) {
        hook_flag = 0;
        // The lazy-write stores are opened in the pass for the service's own tenx and not repeated
        // for others. A failure is logged and the sync goes on.
        if (tenx == fu_global.tenx_id) {
            u32 lz = fu_kesk_open_n_init_all_lazy_write_srv();
            if (lz != FU_OK)
                FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in fu_kesk_open_n_init_all_lazy_write_srv\n", lz);
        }
    }
    if (restore == 1) {
        u32 r = fu_restore_kesk_data(tenx, hook_flag);
        // A missing application hook is tolerated: it is logged and the sync still completes. Any
        // other failure returns before GSYNC_DONE is set and before the system manager is told.
        if (r == FU_ERR_APP_HOOK_MISSING) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_restore_kesk_data failure\n");
        } else if (r != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_restore_kesk_data failure\n");
            FSM_ASSERT(0);
            return r;
        } else {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: fu_restore_kesk_data successful \n", fn);
            printf("%s: fu_restore_kesk_data successful\n", fn);
        }
    }
    // Set before the callback, so that the callback already finds the tenx marked. The index is
    // tenx - 1: tenx 3 uses ha_flags[2]. The ready and failure callbacks test this bit to notice a
    // sync that had completed earlier.
    fu_global.ha_flags[tenx - 1] |= FU_HA_FLAG_GSYNC_DONE;
    if (fu_global.gsync_done_cb)
        fu_global.gsync_done_cb();
    // The system manager and the transport hear of completion only after the restore. Failures
    // further down go back as this function's result, after this answer has been given.
    hadro_gsync_ready_done(msg, 0);
    pavo_gsync_done(q, fu_global.own_sap_count, fu_global.own_saps);
    if (fu_tilb_post_snapshot_open(tenx) != FU_OK)
        FSM_LOG_ERROR(fn, __LINE__, "(Error) in tilb_reinit\n");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: create new TILBs if any on standby for tenx %d\n", fn, (int)tenx);
    u32 rc = fu_tilb_create_and_open_writer_tilb(tenx);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_create_and_open returned 0x%x\n", rc);
        FSM_ASSERT(0);
        return rc;
    }
    // The service's own tenx goes through the conditional standby start; for another tenx the
    // condition is reported as verified directly.
    if (tenx != fu_global.tenx_id)
        hadro_tenx_condition_verified(tenx, 1, 0);
    else
        fu_conditional_service_sby_init(&fu_global);
    // The engine gets EV_GSYNC_DONE only after a successful sync; the completion after a non-fatal
    // failure (restore 0) ends without an event.
    if (restore == 1) {
        fu_fsm_event_t *ev = fu_ha_internal_event(EV_GSYNC_DONE, tenx);
        if (!ev) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) Malloc failure, size(%d)\n", 104);
            return FU_ERR_NO_MEMORY;
        }
        // The queue takes the event over only on success; until then it is owned here and has to
        // be freed.
        if (fu_cq_enqueue_tail(&fu_global.ha_q, ev, 0) != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "enqueue of EV_GSYNC_DONE in ha_q failed\n");
            FU_FREE(ev);
            return FU_ERR_FAILURE;
        }
        fu_global.ha_q_pending = 1;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued EV_GSYNC_DONE in ha_q\n", fn);
    }
    return FU_OK;
}

extern "C" u32 kelvo_hadrocb_gsync_ready(pavo_msg_t *msg, char *base, u32 arg)
{
    static const char fn[] = "kelvo_hadrocb_gsync_ready";
    // With global sync switched off, the callback answers 0 before looking at the message or the
    // base URI, and no GSYNC_DONE flag is set.
    if (fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC) {
        FSM_LOG_ERROR(fn, __LINE__, "Skipping gsync_ready snapshots as no_gsync flag set");
        FSM_LOG_ERROR(fn, __LINE__, "Global sync processing done for TENX id: %d\n", 65535);
        return 0;
    }
    if (!base) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u16 tenx = msg_tenx(msg);
    if (tenx == 0)
        return FU_ERR_BAD_ARG;
    // Each step below must succeed before the next: a failure returns at once, so
    // kelvo_gsync_common is not reached and the tenx is not marked as synced.
    u32 rc = fu_tilb_gsync_ready(msg, base, arg);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return msg_result(rc, fn);
    }
    // The copies under base are taken over before kelvo_gsync_common reopens the stores and
    // restores from them.
    rc = fu_kesk_complete_kesk_snapshot(tenx, base);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return msg_result(rc, fn);
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling kelvo_tilb_gsync_ready\n", fn);
    rc = static_cast<u32>(kelvo_tilb_gsync_ready(msg, base, arg));
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return msg_result(rc, fn);
    }
    // The bit is set by kelvo_gsync_common, so finding it here means that a sync of this tenx has
    // already completed.
    if (fu_global.ha_flags[tenx - 1] & FU_HA_FLAG_GSYNC_DONE)
        FSM_ASSERT(0);
    // The application sees the message before the stores are reopened and restored, and can stop
    // the completion with a nonzero result. Without the hook the result is 0 and the sync
    // continues.
    rc = call_hook<int (*)(pavo_msg_t *, char *, u32)>(fn, "fu_cb_gsync_ready", "%s call failed. \n",
                                                        "Application callback %sno found. Err %s\n", msg, base, arg);
    if (rc != FU_OK)
        return msg_result(rc, fn);
    rc = kelvo_gsync_common(msg, 1);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "Error %s in kelvo_gsync_common", syserr2str(rc));
        return msg_result(rc, fn);
    }
    FSM_LOG_ERROR(fn, __LINE__, "Global sync processing done for TENX id: %d\n", (int)tenx);
    return 0;
}

extern "C" u32 kelvo_hadrocb_gsync_failed(pavo_msg_t *msg)
{
    static const char fn[] = "kelvo_hadrocb_gsync_failed";
    u16 tenx = msg_tenx(msg);
    if (tenx == 0)
        return FU_ERR_BAD_ARG;
    // An earlier completed sync only causes the warning; the failure is then processed like any
    // other.
    if (fu_global.ha_flags[tenx - 1] & FU_HA_FLAG_GSYNC_DONE)
        FSM_LOG_ERROR(fn, __LINE__,
                      " WARNING: hadro is notifying gsync failure even though gsync completed before for TENX: %d\n",
                      (int)tenx);
    u32 result = hadro_gsync_ready_is_success(msg);
    const bool nonfatal = result == HADRO_GSYNC_NONFATAL_ERR;
    FSM_LOG_ERROR(fn, __LINE__, "Global sync failed due to %sfatal error for TENX :%d\n", nonfatal ? "non " : "",
                  (int)tenx);
    // Any result other than HADRO_GSYNC_NONFATAL_ERR is treated as fatal: it is passed to the
    // syslog function and the callback returns 0, without reopening stores or calling the
    // application's failure hook.
    if (!nonfatal) {
        fu_call_app_syslog_fn(result);
        return 0;
    }
    const u32 cflags = fu_global.conditional_data.flags;
    // Flags of 0 mean no conditional service. A conditional standby that is not always on ends the
    // process here instead of running on without synced data.
    if (cflags != 0 && !(cflags & FU_CONDNAL_FLAG_ALWAYS_ON)) {
        fu_call_app_syslog_fn(FU_SYSLOG_CONDNAL_SBY_EXIT);
        // The exit hook runs while the stores still exist; only then are the tenx's stores closed
        // and destroyed. exit does not return, so nothing below runs for such a standby.
        if (auto exit_hook = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, "fu_cb_condnal_sby_exit")))
            exit_hook();
        fu_tenx_kesk_close_and_destroy_all(tenx);
        fflush(stdout);
        exit(HADRO_EXITCODE_SUCCESS);
    }
    u32 rc = call_hook<int (*)(pavo_msg_t *)>(fn, "fu_cb_gsync_failed", "%s call failed. \n",
                                             "Application callback %sno found. Err %s\n", msg);
    if (rc != FU_OK)
        return msg_result(rc, fn);
    kesk_sysctl_set(1, 0x80000003u);
    // With restore 0 the stores are reopened, GSYNC_DONE is set and the system manager gets its
    // ready-done, but no data is restored and no EV_GSYNC_DONE is queued.
    rc = kelvo_gsync_common(msg, 0);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "Error %s in kelvo_gsync_common", syserr2str(rc));
        return msg_result(rc, fn);
    }
    FSM_LOG_ERROR(fn, __LINE__, "Global gsync failure  processing done for tenx %d\n", (int)tenx);
    return 0;
}
