// The conditional service: the start-up decision with the enabled mark, the
// start announcement, the usage counter, the cleanup request and the system
// manager's cleanup start, the end of the application's cleanup with the
// pre-unbind of the transport queues, and the final stop that ends the process.
#include "fu_hadro.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_tilb.h"
#include "global.h"
#include "ha.h"
#include "ha_internal.h"
#include "hadro.h"
#include "kesk.h"
#include "kesk_api.h"
#include "pavo.h"
#include "priority_select.h"

namespace {

// Stays 0 until fu_conditional_service_init finds the service not enabled and
// FU_CONDNAL_FLAG_POLL_START set. It then becomes 1 and nothing here clears it again, so
// fu_is_condnal_poll_start_not_enabled answers 1 for the rest of the process.
u32 condnal_poll_start_flag;

// A hook of the hosting program, looked up at each use.
template <class Fn>
Fn hook(const char *name)
{
    // Clears an error left by an earlier dl call. A missing hook shows as a null pointer, which
    // the callers test before calling. The cast is unchecked, so the signature given as Fn must
    // match the program's own definition.
    dlerror();
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// The shared state of the whole life cycle: flags, state, usage counter and termination reason. It
// comes from fu_global even in functions that take a g; those use g for the queue, the store
// handle and the global flags.
fu_global_condnal_data_t &cd()
{
    return fu_global.conditional_data;
}

// The enabled mark's key and value: u32 words in host byte order.
struct Mark {
    u32 key_word = FU_CONDNAL_ENABLE_KEY;
    u32 value_word = FU_CONDNAL_ENABLE_VALUE;
    // The datums point at the two words of this same object, so a copied Mark would still refer to
    // the original's words. Each user builds its own local one and keeps it alive across the store
    // call.
    kesk_datum_t key{&key_word, sizeof key_word};
    kesk_datum_t value{&value_word, sizeof value_word};
};

kesk_handle_t *config_store()
{
    return static_cast<kesk_handle_t *>(fu_global.kesk_config.service);
}

// Whether the enabled mark says the service is enabled (step 7 of the start).
u32 condnal_enabled(void)
{
    // Starts at 0 so that a missing hook reads as not enabled.
    u32 enabled = 0;
    if (cd().flags & FU_CONDNAL_FLAG_APP_ENABLE_MARK) {
        auto get = hook<u32 (*)(u32 *)>("fu_condnal_kesk_get_enable");
        if (!get) {
            FSM_ASSERT(0);
        } else if (get(&enabled) != FU_OK) {
            FSM_ASSERT(0);
        }
        return enabled;
    }
    Mark m;
    // Preset to non-zero, so the mark counts as present only if the fetch sets the code to 0. The
    // presence of the key decides; the value stored under it is not compared.
    u32 code = 1;
    kesk2_fetch(config_store(), &m.key, &code);
    return code == 0 ? 1 : 0;
}

// The queue walk of the cleanup and of the final stop: the operation on every
// transport-queue entry of the priority select, or on the main queue alone
// when it has none.
template <class Op>
void walk_pavo_queues(Op op)
{
    if (fu_global.psel.num_pavo_qs == 0) {
        op(fu_global.pavo_q);
        return;
    }
    // The count ends the walk as well as the null link. With num_pavo_qs 2 and a list of
    // transport, other, transport, other, the operation runs on the first and third entries and
    // the fourth is not visited. The link is read after the operation, so the operation must not
    // free the entry.
    u32 seen = 0;
    for (fu_psel_q_entry_t *e = fu_global.psel.wrr_q_list; e && seen < fu_global.psel.num_pavo_qs; e = e->p_next) {
        if (e->q_cat != FU_PSEL_Q_CAT_PAVO)
            continue;
        op(e->pavo_sap);
        ++seen;
    }
}

void pre_unbind_queues(void)
{
    walk_pavo_queues([](u32 q) { pavo_pre_unbind(q); });
}

// Steps 2 to 4 of the end of the application's cleanup.
void cleanup_steps(bool trace_start)
{
    fu_tenx_tilb_destroy(static_cast<u16>(hadro_tenx_get()));
    if (trace_start)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: yothpar_update started \n", "fu_condnal_cleanup_done");
    // Has to come before the pre-unbind below: once pavo_is_pre_unbind reports the main queue, the
    // update returns without deregistering the parse tree and the SNMP feature.
    u32 rc = fu_ulf_condnal_yothpar_update(2);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: yothpar_update rcode[%x][%s]\n", "fu_condnal_cleanup_done", rc,
                  fu_syserr_text(rc).text);
    pre_unbind_queues();
}

[[noreturn]] void condnal_exit(void)
{
    fflush(stdout);
    exit(HADRO_EXITCODE_SUCCESS);
}

// The announcement of a start (active at start-up, or a standby after its
// global sync).
u32 fu_conditional_hadro_init(fu_global_t *g, u32 status)
{
    static const char fn[] = "fu_conditional_hadro_init";
    printf("%s", fn);
    // Such a service starts with one use counted on its own behalf. From 0 the counter goes to 1
    // here; an application's increment makes it 2, and it takes two decrements to reach 0 and
    // request the cleanup.
    if (cd().flags & (FU_CONDNAL_FLAG_REQ_OPCODE | FU_CONDNAL_FLAG_ALWAYS_ON)) {
        pavo_options_set(g->pavo_q, FU_CONDNAL_REQ_OPCODE, FU_CONDNAL_REQ_OPTS);
        fu_condnal_incr_ctl();
    }
    // Registers the feature's commands and SNMP part. The update does nothing by itself on a
    // standby, for a service without the feature flag, or when the handshake is already done.
    u32 rc = fu_ulf_condnal_yothpar_update(1);
    printf("%s: yothpar_update rcode[%x][%s]\n", fn, rc, fu_syserr_text(rc).text);
    // The result of the condition check is only printed; the start goes on whatever it says.
    if (hadro_conditional_srv_was_handshake_done() != 1) {
        int v = hadro_condition_verified(g->own_saps, g->own_sap_count);
        printf("%s: verified rcode[%x][%s]\n", fn, static_cast<u32>(v), fu_syserr_text(static_cast<u32>(v)).text);
    }
    hadro_notify_conditional_srv_start_status(status);
    fu_ulf_notify_feature_status(1, status);
    fu_call_app_syslog_fn(status);
    cd().state = FU_CONDNAL_ACTIVE;
    fu_setup_tilb_token_query_handler(g->pavo_q);
    return FU_OK;
}

// Reports the failure to the syslog callback, the feature manager and the system manager before
// the stores are closed and the process ends. As it never returns, the start announcement in
// fu_conditional_service_init is reached only after a successful initialisation.
[[noreturn]] void fu_condnal_init_failed(u32 status)
{
    printf("%s: exiting status[%x][%s]\n", "fu_condnal_init_failed", status, fu_syserr_text(status).text);
    fu_call_app_syslog_fn(status);
    fu_ulf_notify_feature_status(2, status);
    hadro_notify_conditional_srv_start_status(status);
    fu_global_kesk_closeout();
    condnal_exit();
}

}  // namespace

extern "C" u32 fu_conditional_data_initialize(fu_global_t *)
{
    return FU_OK;
}

extern "C" u32 fu_is_condnal_poll_start_not_enabled(void)
{
    return condnal_poll_start_flag;
}

extern "C" u32 fu_kesk_set_condnal_srv_enabled(fu_global_t *g, u32 enabled)
{
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (cd().flags & FU_CONDNAL_FLAG_APP_ENABLE_MARK) {
        auto set = hook<u32 (*)(u32)>("fu_condnal_kesk_set_enable");
        if (!set) {
            FSM_ASSERT(0);
            return FU_ERR_APP_HOOK_MISSING;
        }
        u32 rc = set(enabled);
        if (rc != FU_OK)
            FSM_ASSERT(0);
        return rc;
    }
    // The store's answer is returned (the start-up logs it and goes on).
    Mark m;
    kesk_handle_t *h = static_cast<kesk_handle_t *>(g->kesk_config.service);
    // Disabling deletes the key instead of storing another value, because condnal_enabled goes by
    // the key's presence alone.
    return enabled ? kesk2_store(h, &m.key, &m.value) : kesk2_delete(h, &m.key, 1);
}

// FU_OK also covers the cases where nothing was started, such as a standby that needs global sync
// or a service of another type. FU_CONDNAL_POLL_START means that the start is put off. A service
// that is not enabled and does not poll, or whose initialisation fails, ends the process here.
extern "C" u32 fu_conditional_service_init(fu_global_t *g, fu_global_init_arg_t *)
{
    static const char fn[] = "fu_conditional_service_init";
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (!fu_own_tenx_is_active_like() && !(g->flags & FU_GLOBAL_FLAG_NO_GSYNC)) {
        printf("%s: bailing out as sup is standby and gsync is required", fn);
        return FU_OK;
    }
    if (hadro_srv_type_get() != HADRO_SRV_TYPE_CONDITIONAL_SRV) {
        printf("%s: Not a conditional service", fn);
        return FU_OK;
    }
    // Tested after the service type, so a service of another type may leave the flags at 0, while
    // a conditional one must have at least one set before start-up.
    if (cd().flags == 0) {
        FSM_ASSERT(0);
        printf("%s: Invalid initialization", fn);
        return FU_ERR_BAD_ARG;
    }
    if (g->no_handshake) {
        printf("%s: No handshake required....bailing out", fn);
        return FU_OK;
    }
    printf("%s: conditional_data.flags = 0x%x \n", fn, cd().flags);
    cd().state = FU_CONDNAL_INIT_PROGRESS;

    if (!(cd().flags & (FU_CONDNAL_FLAG_NO_ENABLE_CHECK | FU_CONDNAL_FLAG_ALWAYS_ON))) {
        u32 enabled = condnal_enabled();
        printf("%s: is conditional srv_enabled = 0x%x \n", fn, enabled);
        // A non-zero starter overrides a missing mark: with enabled at 0 it is set to 1 and the
        // mark is written, so that a later start finds it. A failed write does not stop this
        // start, since the local value is already 1.
        if (hadro_started_by() != 0 && enabled != 1) {
            enabled = 1;
            u32 rc = fu_kesk_set_condnal_srv_enabled(g, 1);
            if (rc != FU_OK)
                FSM_LOG_ERROR(fn, __LINE__, "(Error) %x writing the enabled mark\n", rc);
            printf("%s: after fu_kesk_set_condnal_srv_enabled srv_enabled = 0x%x \n", fn, enabled);
        }
        if (enabled != 1) {
            if (cd().flags & FU_CONDNAL_FLAG_POLL_START) {
                // Returns before the fu_condnal_init hook and the announcement, so the state stays
                // at FU_CONDNAL_INIT_PROGRESS.
                condnal_poll_start_flag = 1;
                return FU_CONDNAL_POLL_START;
            }
            if (auto cb = hook<void (*)(void)>("fu_cb_poll_start_not_enabled"))
                cb();
            printf("%s: service is not enabled and going for an exit \n", fn);
            fu_global_kesk_closeout();
            condnal_exit();
        }
    }

    auto init = hook<u32 (*)(void)>("fu_condnal_init");
    printf("%s: performing conditional initialization \n", fn);
    // The hook is optional; a program without it counts as successfully initialised.
    u32 status = init ? init() : FU_OK;
    if (status != FU_OK)
        fu_condnal_init_failed(status);
    fu_conditional_hadro_init(g, 0);
    return FU_OK;
}

// The standby's way to the announcement. It runs neither the enabled check nor the fu_condnal_init
// hook, and it refuses a node that is already active.
extern "C" u32 fu_conditional_service_sby_init(fu_global_t *g)
{
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (fu_own_tenx_is_active_like()) {
        FSM_ASSERT(0);
        return FU_ERR_FAILURE;
    }
    if (hadro_srv_type_get() != HADRO_SRV_TYPE_CONDITIONAL_SRV || g->no_handshake)
        return FU_OK;
    return fu_conditional_hadro_init(g, 0);
}

extern "C" u32 fu_condnal_incr_ctl(void)
{
    ++cd().usage_count;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Conditional counter inc: %d\n", __func__,
                  static_cast<int>(cd().usage_count));
    return FU_OK;
}

extern "C" u32 fu_condnal_decr_ctl(void)
{
    // Keeps the counter from going below zero. A call at 0 still reaches the cleanup request
    // below.
    if (cd().usage_count != 0)
        --cd().usage_count;
    if (cd().usage_count == 0)
        fu_condnal_req_cleanup(0);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Conditional counter: %d\n", __func__,
                  static_cast<int>(cd().usage_count));
    return FU_OK;
}

extern "C" s32 fu_condnal_get_ctl(void)
{
    return static_cast<s32>(cd().usage_count);
}

extern "C" u32 fu_condnal_req_cleanup(u32 reason)
{
    hadro_conditional_srv_cleanup(reason);
    cd().usage_count = 0;
    u32 s = cd().state;
    // A late request must not move the state back once the cleanup has begun; from start-up or
    // active it becomes FU_CONDNAL_CLEANUP_REQ. The reason is replaced in either case.
    if (s != FU_CONDNAL_CLEANUP_STARTED && s != FU_CONDNAL_POSTCLEANUP_STARTED && s != FU_CONDNAL_POSTCLEANUP_DONE)
        cd().state = FU_CONDNAL_CLEANUP_REQ;
    cd().term_reason = reason;
    return FU_OK;
}

extern "C" u32 fu_condnal_cleanup_in_progress(void)
{
    return cd().state == FU_CONDNAL_CLEANUP_STARTED ? 1 : 0;
}

extern "C" u32 fu_condnal_postcleanup_in_progress(void)
{
    return cd().state == FU_CONDNAL_POSTCLEANUP_STARTED || cd().state == FU_CONDNAL_POSTCLEANUP_DONE ? 1 : 0;
}

extern "C" s32 fu_condnal_hadro_termination_reason_get(void)
{
    return static_cast<s32>(cd().term_reason);
}

extern "C" u32 fu_handle_condnal_msg(fu_fsm_event_t *event)
{
    // The category is tested first, so the message is read only in an event that carries one. A
    // return of 0 leaves the event to the caller; FU_MSG_CONSUMED means that the message has been
    // dropped and must not be used again.
    if (!event || event->category != FU_EVENT_CAT_PAVO_MSG || pavo_opc_get(&event->msg) != FU_CONDNAL_REQ_OPCODE)
        return 0;
    if (!(cd().flags & FU_CONDNAL_FLAG_REQ_OPCODE)) {
        FSM_ASSERT(0);
        return 0;
    }
    fu_condnal_req_cleanup(0);
    fu_pavo_drop(event->sap, &event->msg);
    return FU_MSG_CONSUMED;
}

extern "C" u32 kelvo_hadrocb_conditional_srv_cleanup_start(pavo_msg_t *msg, u32 reason)
{
    static const char fn[] = "kelvo_hadrocb_conditional_srv_cleanup_start";
    cd().state = FU_CONDNAL_CLEANUP_STARTED;
    // Compared before the system manager's reason overwrites the one kept from the request.
    if (reason != cd().term_reason)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: hadro reason [0x%x] diff from cond [0x%x]\n", fn, reason,
                      cd().term_reason);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: hadro termination reason [0x%x]\n", fn, reason);
    cd().term_reason = reason;

    // The message is answered by nobody (the stop status tells the system
    // manager of the end), so it is dropped here and reported as taken over.
    auto drop = [msg] {
        if (msg)
            fu_pavo_drop(fu_global.pavo_q, msg);
    };
    // A standby queues no event for the application's cleanup: the end of the cleanup runs at
    // once, inside this callback.
    if (!fu_own_tenx_is_active_like()) {
        fu_condnal_cleanup_done();
        fu_ha_switchover_processed();
        fu_call_app_syslog_fn(FU_SYSLOG_CONDNAL_SBY_EXIT);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: called cleanup done on standby\n", fn);
        drop();
        return 1;
    }
    // On the active node the cleanup is handed over as an internal event on ha_q. The message is
    // dropped only after the event is queued, because on the failure returns it still belongs to
    // the engine.
    fu_fsm_event_t *ev = fu_ha_internal_event(EV_CONDITIONAL_CLEANUP_START, 0);
    if (!ev) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: malloc failure - size(%d)\n", fn, 104);
        // No cleanup is started: the engine drops the message.
        return FU_ERR_FAILURE;
    }
    if (fu_cq_enqueue_tail(&fu_global.ha_q, ev, 0) != FU_OK) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueue of  EV_CONDITIONAL_CLEANUP_START in ha_q failed\n", fn);
        // The queue did not take the event, so it is still owned here.
        FU_FREE(ev);
        return FU_ERR_FAILURE;
    }
    fu_global.ha_q_pending = 1;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued  EV_CONDITIONAL_CLEANUP_START in ha_q\n", fn);
    drop();
    return 1;
}

extern "C" u32 kelvo_hadrocb_conditional_srv_cleanup_status(pavo_msg_t *, u32 status)
{
    fu_call_app_syslog_fn(status);
    return 0;
}

extern "C" u32 fu_condnal_cleanup_done(void)
{
    // Set before the steps, so fu_condnal_postcleanup_in_progress already answers 1 while they
    // run.
    cd().state = FU_CONDNAL_POSTCLEANUP_STARTED;
    cleanup_steps(true);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: done\n", __func__);
    printf("%s: done\n", __func__);
    return FU_OK;
}

extern "C" u32 fu_condnal_cleanup_done_wo_hadro_cleanup_rdy(u32 reason)
{
    cd().state = FU_CONDNAL_POSTCLEANUP_STARTED;
    // Stored here because this route does not rely on the cleanup-start callback having recorded a
    // reason.
    cd().term_reason = reason;
    cleanup_steps(false);
    return FU_OK;
}

extern "C" void fu_condnal_postcleanup_done(u32 status)
{
    static const char fn[] = "fu_condnal_postcleanup_done";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: start\n", fn);
    printf("%s: start\n", fn);
    cd().state = FU_CONDNAL_POSTCLEANUP_DONE;
    fu_ulf_notify_feature_status(2, cd().term_reason);
    // The hook's result replaces the status passed in, and is what the system manager gets as stop
    // status; without a hook the caller's value is kept.
    if (auto cleanup = hook<u32 (*)(void)>("fu_condnal_cleanup"))
        status = cleanup();
    fu_global_kesk_closeout();
    fu_ha_switchover_processed();
    fu_call_app_syslog_fn(FU_SYSLOG_CONDNAL_STOPPED);
    // Comes after the feature status, which is given the main queue. The function does not return
    // to its caller: condnal_exit ends the process.
    walk_pavo_queues([](u32 q) { pavo_unbind(q, 1); });
    hadro_notify_conditional_srv_stop_status(status);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: done\n", fn);
    printf("%s: done\n", fn);
    condnal_exit();
}
