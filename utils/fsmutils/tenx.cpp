// The tenx life cycle of a service that serves every tenx from one process:
// spawn (start argument, outstanding-response table, queue duplicates,
// stores, ASCII option, handshake), handshake done, cleanup start with its
// kept message, the application's cleanup done, pre-unbind, and the restore
// of the other active tenx instances at start-up.
#include "tenx.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cqueue.h"
#include "fsm.h"
#include "fu_ascii_gen.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_plugin.h"
#include "fu_tilb.h"
#include "global.h"
#include "global_internal.h"
#include "ha_internal.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "kesk.h"
#include "priority_select.h"

extern "C" {
// Indexed by tenx - 1, so tenx 1 uses entry 0. Pre-unbind zeroes the departing tenx's entry, so a
// later spawn under the same number does not inherit it.
FU_EXPORT u32 fsm_tenx_reset_reason[5];
}

namespace {

constexpr char kInit[] = "fu_int_tenx_initialize";

// Tenx numbers start at 1 and the per-tenx arrays are indexed by tenx - 1. A tenx of 0 would give
// index -1, so the hadro callbacks test the number before they touch an array.
bool tenx_ok(u16 tenx)
{
    return tenx >= 1 && tenx <= FU_TENX_MAX;
}

bool tenx_aware()
{
    return fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE;
}

// "%s: (Error) %s in calling %s\n" as a debug line and on standard output.
void call_failed(const char *fn, u32 rc, const char *call)
{
    // The text is held in this local struct, so text.text is valid only until the function
    // returns; both outputs are made before that.
    const fu_status_buf_s text = fu_syserr_text(rc);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: (Error) %s in calling %s\n", fn, text.text, call);
    printf("%s: (Error) %s in calling %s\n", fn, text.text, call);
}

// Gives (u32)-1 when the lookup fails, so a caller that needs the queue has to compare with that
// value. error_log adds an error-log entry to the debug line and the standard output.
u32 tenx_queue(u16 tenx, bool error_log)
{
    return fu_get_tenx_q(fu_global.pavo_q, tenx, error_log ? 1 : 0);
}

// A new internal event with the tenx as its argument at the tail of ha_q:
// FU_OK, FU_ERR_NO_MEMORY (nothing made) or FU_ERR_FAILURE (not queued, freed).
u32 queue_tenx_event(u16 tenx, u16 id)
{
    fu_fsm_event_t *ev = fu_ha_internal_event(id, tenx);
    if (!ev)
        return FU_ERR_NO_MEMORY;
    if (fu_cq_enqueue_tail(&fu_global.ha_q, ev, 0) != FU_OK) {
        FU_FREE(ev);
        return FU_ERR_FAILURE;
    }
    // Raised only once the event is in ha_q, so the flag does not announce an event that failed to
    // queue.
    fu_global.ha_q_pending = 1;
    return FU_OK;
}

// Drops the tenx's kept cleanup message, if one is kept, and forgets it.
void drop_kept_cleanup_msg(u16 tenx)
{
    pavo_msg_t *kept = &fu_global.tenx_cleanup_msg[tenx - 1];
    // An entry with opcode, ref and msg_id all zero counts as empty. The memset below restores
    // that state, so calling this again for the same tenx does nothing and a message is dropped
    // once, although cleanup start, cleanup done and pre-unbind all call it.
    if (kept->opcode == 0 && kept->ref == 0 && kept->msg_id == 0)
        return;
    fu_pavo_drop(fu_global.pavo_q, kept);
    memset(kept, 0, sizeof *kept);
}

// Unlinks the tenx's outstanding responses from their contexts and frees
// them, so that no context keeps an element of a table about to go.
void free_outstanding_responses(u16 tenx)
{
    fu_hashtable_64_t *ht = &fu_global.outstanding_response_ht[tenx - 1];
    // A size of 0 stands for a table that was not made; tenx_initialize uses the same test.
    if (ht->size == 0)
        return;
    u64 key = 0;
    void *data = nullptr;
    // Asks for the first element again on each pass instead of walking on, because the body
    // removes elements and one clear call may take out several. The loop ends because the key just
    // fetched is gone after each pass, by one of the two ways below.
    while (fu_hashtable_64_get_first(ht, &key, &data) == FU_OK) {
        fu_out_res_node_t *v = static_cast<fu_out_res_node_t *>(data);
        if (v && v->ctx)
            fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(tenx, v->ctx, 0, 0, nullptr,
                                                                                      nullptr);
        // v may already have been freed by the clear call, so it is not used from here on. The key
        // is looked up again, and what the table still holds is taken from left.
        void *left = nullptr;
        if (fu_hashtable_64_find(ht, key, &left) == FU_OK) {
            // Not in its context's list (or no context): taken out here.
            fu_hashtable_64_delete(ht, key, &left);
            // Counted down with the removed element, but not below zero.
            if (debug_global[tenx - 1])
                debug_global[tenx - 1]--;
            fu_out_res_node_destroy(static_cast<fu_out_res_node_t *>(left));
        }
    }
}

}  // namespace

u32 fu_get_tenx_q(u32 queue, u16 tenx, u32 error_log)
{
    // A service that is not tenx-aware has one queue for everything, so the given queue is the
    // answer and the tenx is ignored.
    if (!tenx_aware())
        return queue;
    // The transport numbers tenx from 0: tenx 1 is passed as 0.
    const s32 q = pavo_get_tenx_q(queue, (u8)(tenx - 1));
    if (q == -1) {
        // Saved at once because the logging and printf calls below may change errno; it is put
        // back before the return so that the caller sees the lookup's own error.
        const int err = errno;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Error (0x%x)pavo_get_tenx_q()failure\n", __func__, err);
        printf("%s:Error (0x%x)pavo_get_tenx_q()failure\n", __func__, err);
        if (error_log)
            FSM_LOG_ERROR(__func__, __LINE__, "Error (0x%x)pavo_get_tenx_q()failure\n", err);
        errno = err;
    }
    // A failed lookup's -1 becomes 0xFFFFFFFF here, which callers test as (u32)-1.
    return (u32)q;
}

extern "C" u32 fu_tenx_default_initialize(u16, fu_tenx_init_arg_t *arg)
{
    if (!arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // Zero also leaves no_kesk_init and no_tilb_init clear, so with the defaults both of those
    // steps are carried out.
    memset(arg, 0, sizeof *arg);
    arg->q_name = "fsmutils sap";
    return FU_OK;
}

// The tenx's duplicate of each SAP's transport queue in the priority select,
// with the message options of every opcode on it.  Always FU_OK.
extern "C" u32 fu_tenx_pavo_queue_initialize(u16 tenx, fu_tenx_init_arg_t *arg)
{
    u32 count = 0;
    const u32 *saps = nullptr;
    switch (arg->sap_mode) {
    case FU_TENX_SAP_MODE_OWN:
        count = fu_global.own_sap_count;
        saps = fu_global.own_saps;
        break;
    case FU_TENX_SAP_MODE_LIST:
        count = arg->sap_count;
        saps = arg->saps;
        break;
    case FU_TENX_SAP_MODE_NONE:
        return FU_OK;
    default:
        FSM_ASSERT(0);
        return FU_OK;
    }
    if (arg->no_pavo_dup || !saps)
        return FU_OK;
    // The transport-queue entries come after the circular queues, so the search start is found
    // once. Each SAP is then searched from there, since the SAP list need not follow the order of
    // the entries.
    fu_psel_q_entry_t *first = fu_global.psel.wrr_q_list;
    while (first && first->q_cat != FU_PSEL_Q_CAT_PAVO)
        first = first->p_next;
    for (u32 i = 0; i < count; ++i) {
        fu_psel_q_entry_t *e = first;
        // q_cat is tested before pavo_sap because that field shares its storage with eval_fn in
        // circular-queue entries.
        while (e && e->q_cat == FU_PSEL_Q_CAT_PAVO && e->pavo_sap != saps[i])
            e = e->p_next;
        if (!e || e->q_cat != FU_PSEL_Q_CAT_PAVO) {
            FSM_ASSERT(0);  // no transport queue of that SAP
            continue;
        }
        const s32 dup = pavo_bind_dup(e->fd, (u8)(tenx - 1), 0, 0);
        // Taken before the prints can overwrite it. It is printed for successful binds too, where
        // its value carries no meaning.
        const int err = errno;
        fprintf(stderr, "Binding %d to %d for tenx %d, with errno %d \n", (int)e->fd, (int)dup, (int)tenx, err);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Binding %d to %d for tenx %d, with errno %d \n", __func__,
                      (int)e->fd, (int)dup, (int)tenx, err);
        // A SAP that cannot be duplicated is skipped and the remaining ones are still bound.
        if (dup == -1) {
            FSM_LOG_ERROR(__func__, __LINE__, "Bad qh_dup %d tenx %d/errno %d \n", -1, (int)tenx, err);
            FSM_ASSERT(0);
            continue;
        }
        fu_reg_opcode((u32)dup, fu_global.pavo_msg_info, fu_global.pavo_msg_info_count);
    }
    return FU_OK;
}

namespace {

// The set-up of a spawned tenx, stopping at the first failure: FU_OK or the
// failing step's code.
u32 tenx_initialize(u16 tenx)
{
    // Kept in the global table, not on the stack, because kelvo_hadrocb_tenx_handshake_done later
    // reads no_tilb_init from it.
    fu_tenx_init_arg_t *arg = &fu_tenx_global[tenx - 1].init_arg;
    u32 rc = FU_OK;
    // The application's callback replaces the default initialisation. The argument is not zeroed
    // before the call, so the callback has to set every field the later steps read.
    if (fu_global.tenx_init_cb) {
        rc = (u32)fu_global.tenx_init_cb(tenx, arg);
        if (rc != FU_OK) {
            call_failed(kInit, rc, "fu_global.tenx_init_cb(tenx_id, tenx_arg)");
            return rc;
        }
    } else {
        rc = fu_tenx_default_initialize(tenx, arg);
        if (rc != FU_OK) {
            call_failed(kInit, rc, "fu_tenx_default_initialize(tenx_id, tenx_arg)");
            return rc;
        }
    }
    // The own tenx keeps the table the start-up made.
    if (!(tenx == fu_global.tenx_id && fu_global.outstanding_response_ht[tenx - 1].size)) {
        rc = fu_global_fresh_outres_table(&fu_global, tenx, kInit);
        if (rc != FU_OK)
            return rc;
    }
    // The process's own tenx stops here with success: queue duplicates, kesk, ASCII option and
    // handshake are done below for the other tenx only.
    if (tenx == fu_global.tenx_id)
        return FU_OK;

    fu_tenx_pavo_queue_initialize(tenx, arg);
    if (!arg->no_kesk_init) {
        rc = fu_tenx_kesk_initialize(tenx, fu_global.kesk_service);
        if (rc != FU_OK) {
            call_failed(kInit, rc, "fu_tenx_kesk_initialize(tenx_id, fu_global.kesk_service)");
            return rc;
        }
    }
    // app_state still has its value from before this handshake, since
    // kelvo_hadrocb_tenx_handshake_done writes the new one.
    if (fu_global.app_state[tenx - 1] == FU_APP_STATE_STANDBY)
        fu_kesk_destroy_n_close_all_open_kesk(tenx, &fu_global, 1);
    const u32 q = tenx_queue(tenx, true);
    if (q == (u32)-1)
        return FU_ERR_FAILURE;  // no handshake on a queue that is not there
    rc = fu_tenx_ascii_gen_init(tenx);
    if (rc != FU_OK) {
        call_failed(kInit, rc, "fu_tenx_ascii_gen_init(tenx_id)");
        return rc;
    }
    // Last step, so that the queue duplicates, kesk and ASCII option are in place before the
    // handshake is sent. Its non-zero codes are logged but returned as FU_ERR_FAILURE.
    const int hs = hadro_tenx_handshake(q, tenx);
    if (hs != 0) {
        call_failed(kInit, (u32)hs, "hadro_tenx_handshake(q_h, tenx_id)");
        return FU_ERR_FAILURE;
    }
    return FU_OK;
}

}  // namespace

extern "C" u32 kelvo_hadrocb_tenx_spawn(pavo_msg_t *, u16 tenx)
{
    if (!tenx_ok(tenx))
        return FU_ERR_BAD_ARG;
    if (!tenx_aware()) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: not global aware service returning \n", __func__);
        return FU_OK;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for tenx %d \n", __func__, (int)tenx);
    // Becomes FU_TENX_ACTIVE only after a complete set-up. After a failure it stays in progress,
    // and fu_restore_kesk_for_non_default_active_tenx passes over it.
    fu_tenx_global[tenx - 1].state = FU_TENX_INIT_PROGRESS;
    const u32 setup = tenx_initialize(tenx);
    if (setup == FU_OK)
        fu_tenx_global[tenx - 1].state = FU_TENX_ACTIVE;

    // Looked up at every spawn.
    auto hook = reinterpret_cast<int (*)(u16)>(dlsym(RTLD_DEFAULT, "fu_cb_pre_hadro_handshake_init"));
    u32 rc = FU_OK;
    // The hook is optional: dlsym gives NULL when no loaded object defines it. It runs even after
    // a failed set-up, but that failure then decides the return value.
    if (hook) {
        rc = (u32)hook(tenx);
        if (rc != FU_OK)
            FSM_LOG_ERROR(__func__, __LINE__, "fu_cb_pre_hadro_handshake_init failed\n");
    }
    if (setup != FU_OK)
        return FU_ERR_FAILURE;
    // 1 would tell the system manager's library that the message was kept.
    return rc == 1 ? FU_ERR_FAILURE : rc;
}

extern "C" u32 kelvo_hadrocb_tenx_handshake_done(u16 tenx, u32 sup_state, u32 status)
{
    if (!tenx_ok(tenx))
        return FU_ERR_BAD_ARG;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for tenx %d\n", __func__, (int)tenx);
    printf("%s: for tenx %d\n", __func__, (int)tenx);
    // A failed handshake is handed back unchanged and leaves app_state as it was.
    if (status != 0) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for tenx %d, returned 0x%x\n", __func__, (int)tenx, status);
        return status;
    }
    // A failed lookup is not acted on yet: the state change, and the sync request or the created
    // event, do not need the queue. Each branch tests q just before its first use.
    const u32 q = tenx_queue(tenx, false);
    if (sup_state == HADRO_SUPSTATE_STANDBY) {
        fu_global.app_state[tenx - 1] = FU_APP_STATE_STANDBY;
        printf("sup_state is %d\n", (int)sup_state);
        printf("Completed handshake for tenx %d on standby", (int)tenx);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Completed handshake for tenx %d on standby", (int)tenx);
        // Without global sync there is nothing to wait for, so the condition is verified at once.
        // Otherwise a sync is requested and no verification is made here.
        if (fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC) {
            hadro_tenx_condition_verified(tenx, 1, 0);
        } else {
            printf("%s: Application is in standby state. Global sync requested\n", __func__);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Application is in standby state. Global sync requested\n",
                          __func__);
            // hadro_gsync_get takes no tenx argument, so the tenx is set as context around the
            // call. The reset keeps later hadro calls from running under it.
            hadro_set_tenx_ctxt(tenx);
            hadro_gsync_get(fu_global.app_ctx);
            hadro_reset_tenx_ctxt();
        }
        if (q == (u32)-1)
            return FU_ERR_FAILURE;
        fu_setup_tilb_token_query_handler(q);
        return FU_OK;
    }

    fu_global.app_state[tenx - 1] = FU_APP_STATE_ACTIVE;
    printf("sup_state is %d\n", (int)sup_state);
    hadro_tenx_condition_verified(tenx, 1, 0);
    // Queued before the tilb steps, so the event is delivered even when the application opted out
    // of tilb or one of those steps fails.
    const u32 ev = queue_tenx_event(tenx, EV_TENX_CREATED);
    if (ev == FU_ERR_NO_MEMORY) {
        FSM_LOG_ERROR(__func__, __LINE__, "malloc failure - size(%d)\n", 104);
        return FU_ERR_NO_MEMORY;
    }
    if (ev != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "enqueue of  EV_TENX_CREATED in ha_q failed \n");
        return FU_ERR_FAILURE;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued  EV_TENX_CREATED in ha_q\n", __func__);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: registering for tilb query opc\n", __func__);
    if (fu_tenx_global[tenx - 1].init_arg.no_tilb_init)
        return FU_OK;
    if (q == (u32)-1)
        return FU_ERR_FAILURE;  // no set-up on a queue that is not there
    // On a service whose supervisor state is not active and which uses global sync, this block is
    // skipped; kelvo_tenx_tilb_init below still runs.
    if (hadro_supstate_get() == HADRO_SUPSTATE_ACTIVE || (fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC)) {
        u32 rc = fu_tenx_tilb_initialize(tenx, fu_global.tilb_list);
        if (rc != FU_OK) {
            call_failed(__func__, rc, "fu_tenx_tilb_initialize(tenx, fu_global.tilb_list)");
            return rc;
        }
        fu_setup_tilb_token_query_handler(q);
        rc = fu_tilb_create_and_open_writer_tilb(tenx);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_tilb_create_and_open returned 0x%x\n", rc);
            FSM_ASSERT(0);
        }
    }
    const u32 rc = kelvo_tenx_tilb_init(tenx, q);
    if (rc != KELVO_TILB_OK) {
        call_failed(__func__, rc, "kelvo_tenx_tilb_init(tenx, pavo_q)");
        return rc;
    }
    return FU_OK;
}

extern "C" u32 kelvo_hadrocb_tenx_cleanup_start(pavo_msg_t *msg, u16 tenx)
{
    if (!tenx_ok(tenx) || !msg)
        return FU_ERR_BAD_ARG;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Got tenx exit %d \n", __func__, (int)tenx);
    // A message still kept from an earlier start is released first.
    drop_kept_cleanup_msg(tenx);
    const u32 rc = queue_tenx_event(tenx, EV_TENX_CLEANUP_START);
    if (rc == FU_ERR_NO_MEMORY) {
        FSM_LOG_ERROR(__func__, __LINE__, " malloc failure - size(%d)\n", 104);
        return FU_ERR_FAILURE;
    }
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "enqueue of  EV_TENX_CLEANUP_START in ha_q failed \n");
        return FU_ERR_FAILURE;
    }
    // Copied only after the event was queued, so the failure returns above keep no message. The
    // copy stays until fu_tenx_cleanup_done, pre-unbind or another cleanup start drops it.
    fu_global.tenx_cleanup_msg[tenx - 1] = *msg;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued  EV_TENX_CLEANUP_START in ha_q\n", __func__);
    return 1;
}

extern "C" u32 fu_tenx_cleanup_done(u16 tenx)
{
    if (!tenx_ok(tenx))
        return FU_ERR_BAD_ARG;
    // Stores are closed before they are destroyed, and the queue is only prepared for unbinding
    // here; kelvo_hadrocb_tenx_pre_unbind does the unbind itself.
    kelvo_tenx_tilb_close(tenx);
    fu_tenx_tilb_destroy(tenx);
    fu_tenx_kesk_close_and_destroy_all(tenx);
    pavo_pre_unbind(tenx_queue(tenx, false));
    drop_kept_cleanup_msg(tenx);
    fu_tenx_global[tenx - 1].state = FU_TENX_NO_INFO;
    return FU_OK;
}

extern "C" u32 kelvo_hadrocb_tenx_pre_unbind(pavo_msg_t *msg, u16 tenx)
{
    if (!tenx_ok(tenx))
        return FU_ERR_BAD_ARG;
    fsm_tenx_reset_reason[tenx - 1] = 0;
    if (msg)
        pavo_drop(fu_global.pavo_q, msg);
    pavo_unbind(tenx_queue(tenx, false), 1);
    fu_global.ha_flags[tenx - 1] = 0;
    fu_global.app_state[tenx - 1] = 0;
    memset(&fu_global.swover_msg[tenx - 1], 0, sizeof fu_global.swover_msg[tenx - 1]);
    // Does nothing when fu_tenx_cleanup_done already dropped the message; it matters when the
    // unbind comes without that call.
    drop_kept_cleanup_msg(tenx);
    // Has to precede the table's destruction, because contexts still link to its elements.
    free_outstanding_responses(tenx);
    if (fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[tenx - 1]) == FU_OK)
        debug_global[tenx - 1] = 0;
    // Reported after the queue, messages and table have been released, so the exit is not
    // announced while they are in use.
    hadro_tenx_exit_done(tenx, 0);
    // As in cleanup start, 1 marks the message as taken over; it was already dropped above.
    return 1;
}

extern "C" u32 fu_restore_kesk_for_non_default_active_tenx(void)
{
    u32 first = FU_OK;
    for (u16 tenx = 1; tenx <= FU_TENX_MAX; ++tenx) {
        if (tenx == fu_global.tenx_id || fu_tenx_global[tenx - 1].state != FU_TENX_ACTIVE)
            continue;
        const u32 rc = fu_restore_kesk_data(tenx, 1);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "KESK Restore failed for TENX: %d ret id: %d\n", (int)tenx, (int)rc);
            // The loop goes on after a failure so that one tenx does not block the others, and the
            // earliest code is kept: failures of 5 and then 7 return 5.
            if (first == FU_OK)
                first = rc;
        }
    }
    return first;
}
