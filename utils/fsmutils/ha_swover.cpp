// Switchover: the system manager's switchover message (prepare, keep the
// message, empty the standby's held messages), the reply once the standby is
// idle, and the takeover at the switchover-done message.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_tilb.h"
#include "ha.h"
#include "hadro.h"
#include "hashtable.h"
#include "kesk.h"

namespace {

// Carries a tenx through switchover in steps that meet through fu_global: ha_flags and swover_msg,
// both indexed by tenx - 1. The switchover message runs the application's function, stores the
// message and marks the tenx pending. fu_ha_switchover_processed later turns that mark into one
// reply and releases the stored message, and the done message clears the flags and makes the tenx
// active. Under FU_GLOBAL_FLAG_SWOVER_AT_PRE activation happens at the first message, and the
// switch to the active FSM waits for the done message.
bool tenx_in_range(s32 tenx)
{
    return tenx >= 1 && tenx <= (s32)FU_TENX_MAX;
}

// The sender's tenx of a system-manager message; 0 (after an assertion) when
// it is outside 1 to 5, so that no per-tenx entry is touched.
u16 msg_tenx(const pavo_msg_t *msg)
{
    s32 tenx = pavo_src_tenx_id_get(msg);
    if (!tenx_in_range(tenx)) {
        FSM_ASSERT(0);
        return 0;
    }
    return (u16)tenx;
}


// Drops the standby's held messages: every one, or on a tenx-aware service
// only those received for the switching tenx.
void clear_stdby_outstanding_matches(u16 tenx)
{
    static const char fn[] = "fu_ha_clear_stdby_outstanding_matches";
    bool per_tenx = fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data);
    // An empty or uninitialised table gives a code other than FU_OK, so the loop body never runs.
    while (rc == FU_OK) {
        u32 next_key = 0;
        void *next = nullptr;
        // The successor is fetched before the delete, because traversing from an absent key skips
        // the rest of its bucket. With 16 buckets and the default hash, keys 17 and 1 share a
        // chain; looking up the successor of 17 after deleting it would miss 1.
        u32 next_rc = fu_hashtable_traverse(&fu_global.stdby_ht, key, &next_key, &next);
        fu_fsm_event_t *held = static_cast<fu_fsm_event_t *>(data);
        // tenx_idx counts from 0 and tenx from 1, so index 2 belongs to tenx 3.
        if (!per_tenx || (u32)held->msg.tenx_idx + 1 == tenx) {
            void *gone = nullptr;
            // Deleting frees just the table's node; held stays valid for the log, the drop and the
            // free below.
            fu_hashtable_delete(&fu_global.stdby_ht, key, &gone);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: (Warning) Dropping %s (msgid %d, rrtoken %d)\n", fn,
                          fu_opc_name(pavo_opc_get(&held->msg)), (int)pavo_msg_id_get(&held->msg),
                          (int)pavo_rr_token_get(&held->msg));
            // The message lives inside held, so it is dropped before held is freed.
            fu_pavo_drop(held->sap, &held->msg);
            FU_FREE(held);
        }
        key = next_key;
        data = next;
        rc = next_rc;
    }
}

// The takeover of a tenx at the switchover-done message (or at the
// switchover message under FU_GLOBAL_FLAG_SWOVER_AT_PRE).
u32 process_switchover_done(pavo_msg_t *msg)
{
    printf("%s: Processing Almost Active Message\n", "kelvo_process_switchover_done");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Processing Almost Active Message\n", "kelvo_process_switchover_done");
    u16 tenx = msg_tenx(msg);
    if (!tenx)
        return FU_OK;
    bool at_pre = fu_global.flags & FU_GLOBAL_FLAG_SWOVER_AT_PRE;
    // Under the at-pre flag the switchover message has already done the work below, so the done
    // message has just the FSM switch left. Without the flag an active tenx needs nothing.
    if (fu_tenx_is_active_like(tenx)) {
        if (at_pre)
            fu_ha_switch_to_active_fsm(tenx);
        return FU_OK;
    }
    fu_sync_kesk_to_standby_seqno_clear();
    // This wipes every flag of the tenx, including pending and done-sent, so a caller that wants a
    // flag to survive must set it afterwards.
    fu_global.ha_flags[tenx - 1] = 0;
    fu_tenx_global_set_app_state(tenx, &fu_global, FU_APP_STATE_ACTIVE);
    fu_tilb_ha_recover_switchover(tenx);
    if (fu_sync_kesk_to_standby_restore_flag_get() & 1u) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling application restore kesk data\n",
                      "kelvo_process_switchover_done");
        // A failure here is logged and the restore below still runs.
        u32 folded = fu_kesk_close_n_destroy_all_lazy_write_srv(tenx);
        if (folded != FU_OK)
            FSM_LOG_ERROR("kelvo_process_switchover_done", __LINE__,
                          "(Error) 0x%x in fu_kesk_close_n_destroy_all_lazy_write_srv\n", folded);
        if (fu_restore_kesk_data(tenx, 1) != FU_OK) {
            FSM_LOG_ERROR("kelvo_process_switchover_done", __LINE__, "(Error) fu_restore_kesk_data failure\n");
            FSM_ASSERT(0);
        }
        is_stateless_restart = 0;
    }
    if (!at_pre)
        fu_ha_switch_to_active_fsm(tenx);
    return FU_OK;
}

// The work of the switchover message; *kept tells whether the message is now
// the library's.
u32 pre_switchover_start(pavo_msg_t *msg, u32 a1, u32 a2, u32 a3, u32 a4, bool *kept)
{
    *kept = false;
    if (!msg || pavo_opc_get(msg) != HADRO_SWITCHOVER_OPCODE) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u16 tenx = msg_tenx(msg);
    if (!tenx)
        return FU_ERR_BAD_ARG;
    printf("%s: Processing Switchover Message\n", "kelvo_pre_switchover_start");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Processing Switchover Message\n", "kelvo_pre_switchover_start");
    u32 result = 0;
    // The application's function is optional, and result stays 0 without it. A nonzero result is
    // passed back but does not stop the switchover.
    if (fu_global.pre_switchover) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: calling application providedpre_switchover() function\n",
                      "kelvo_pre_switchover_start");
        result = (u32)fu_global.pre_switchover(msg, a1, a2, a3, a4);
    }
    // A plain struct copy: from here the slot is responsible for the message, and
    // fu_ha_switchover_processed drops it after replying.
    fu_global.swover_msg[tenx - 1] = *msg;
    *kept = true;
    if (fu_global.flags & FU_GLOBAL_FLAG_SWOVER_AT_PRE) {
        process_switchover_done(msg);
        // Set after the call, which zeroes ha_flags.
        fu_global.ha_flags[tenx - 1] |= FU_HA_FLAG_SWOVER_AT_PRE;
    } else {
        // Marks a reply as owed; fu_ha_switchover_processed skips a tenx without this flag.
        fu_global.ha_flags[tenx - 1] |= FU_HA_FLAG_SWOVER_PENDING;
        clear_stdby_outstanding_matches(tenx);
    }
    return result;
}

}  // namespace

extern "C" u32 kelvo_pre_switchover_start(pavo_msg_t *msg, u32 a1, u32 a2, u32 a3, u32 a4)
{
    bool kept;
    return pre_switchover_start(msg, a1, a2, a3, a4, &kept);
}

// Unlike kelvo_pre_switchover_start, this returns who owns the message, 1 for kept and 0 for not,
// and discards the application's result.
extern "C" u32 kelvo_hadrocb_switchover(pavo_msg_t *msg, u32 a1, u32 a2, u32 a3, u32 a4)
{
    bool kept;
    pre_switchover_start(msg, a1, a2, a3, a4, &kept);
    // A message the library did not keep is left to the engine, which drops it.
    return kept ? 1u : 0u;
}

extern "C" u32 kelvo_hadrocb_switchover_done(pavo_msg_t *msg)
{
    if (!msg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(pavo_opc_get(msg) == HADRO_SWITCHOVER_DONE_OPCODE);
    return process_switchover_done(msg);
}

extern "C" void fu_ha_switchover_processed(void)
{
    printf("\nIn fu_ha_switchover_processed");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "\nIn fu_ha_switchover_processed");
    bool at_pre = fu_global.flags & FU_GLOBAL_FLAG_SWOVER_AT_PRE;
    for (u16 tenx = 1; tenx <= FU_TENX_MAX; ++tenx) {
        // An active tenx normally owes no reply, but under the at-pre flag it became active before
        // the reply was sent, so it must still be looked at.
        if (fu_tenx_is_active_like(tenx) && !at_pre)
            continue;
        u32 &flags = fu_global.ha_flags[tenx - 1];
        if (!(flags & FU_HA_FLAG_SWOVER_PENDING) || (flags & FU_HA_FLAG_SWOVER_DONE_SENT))
            continue;
        // Set before sending, so each switchover gets one attempt and a failed send is not
        // repeated by a later call.
        flags |= FU_HA_FLAG_SWOVER_DONE_SENT;
        pavo_msg_t *kept = &fu_global.swover_msg[tenx - 1];
        // The kept message was answered and released before: nothing to send.
        if (fu_pavo_handle_is_empty(kept))
            continue;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Sending switchover done for tenx %d\n", __func__, (int)tenx);
        printf("%s: Sending switchover done for tenx %d\n", __func__, (int)tenx);
        int rc = hadro_switchover_done(kept, 0);
        if (rc != 0)
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in hadro_switchover_done\n", strerror(-rc));
        // Released whether or not the send succeeded.
        fu_pavo_drop(fu_global.pavo_q, kept);
        // Clearing the slot keeps a later pass from answering or dropping the same message twice.
        memset(kept, 0, sizeof *kept);
    }
}

extern "C" u32 kelvo_pre_switchover_done(u16 tenx)
{
    if (!tenx_in_range(tenx)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // Forces the pending mark so that the call below considers this tenx even if the at-pre path
    // never set it. If done-sent is already set, no second reply goes out.
    fu_global.ha_flags[tenx - 1] |= FU_HA_FLAG_SWOVER_PENDING;
    // Covers all tenxs, so replies owed for others are sent here too.
    fu_ha_switchover_processed();
    fu_tilb_ha_recover_switchover(tenx);
    // Clears pending and done-sent together, so the next switchover of this tenx can be answered
    // again.
    fu_global.ha_flags[tenx - 1] = 0;
    return 1;
}

extern "C" u32 kelvo_hadrocb_switchover_active_marker(pavo_msg_t *msg)
{
    static const char hook_name[] = "fu_cb_switchover_active_marker";
    // Discards any older error, so that the text read after a failed lookup belongs to this dlsym
    // call.
    dlerror();
    auto hook = reinterpret_cast<int (*)(pavo_msg_t *)>(dlsym(RTLD_DEFAULT, hook_name));
    // The callback is optional: its absence is logged and counts as success.
    if (!hook) {
        const char *err = dlerror();
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "Application callback %s no found. Err %s\n", hook_name, err ? err : "");
        return 0;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Calling %s application callback\n", __func__, hook_name);
    int rc = hook(msg);
    if (rc != 0) {
        FSM_LOG_ERROR(__func__, __LINE__, "%s: call failed. \n", hook_name);
        // A negative result wraps in the cast: -1 reaches the caller as 0xffffffff.
        return (u32)rc;
    }
    return 0;
}
