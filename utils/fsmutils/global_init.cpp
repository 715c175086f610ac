// The positional start-up fu_global_init: the engine-facing part of the
// library from sixteen parameters, for services that start their stores with
// fu_global_kesk_init and use no start-up argument.
#include "global.h"
#include "global_internal.h"

#include <string.h>

#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_hadro.h"
#include "hadro.h"
#include "hashtable.h"
#include "kesk.h"

namespace {

constexpr u32 kStdbyBuckets = 128;

void handshake(const fu_global_t *g)
{
    fu_hadro_initialize(g->tenx_id, g->no_handshake == 0, g->no_heartbeat == 0);
}

// A fresh table in place of what an earlier call left.
u32 fresh_table(fu_hashtable_t *t, u32 buckets)
{
    if (t->size)
        fu_hashtable_destroy(t);
    return fu_hashtable_init(t, buckets, nullptr);
}

}  // namespace

extern "C" u32 fu_global_init(fu_global_t *g, u32 app_ctx, fu_pavo_msg_info_t *pavo_msg_info,
                              u32 pavo_msg_info_count, fu_fsm_state_table_t *state_table,
                              fu_dequeue_fn_t dequeue, fu_demux_fn_t demux, fu_free_demux_list_fn_t free_demux_list,
                              fu_post_action_fn_t post_action, fu_pre_switchover_fn_t pre_switchover, u32 pavo_q,
                              fu_gwrap_purge_cb_t gwrap_purge_cb, u32 mode, u32 own_sap_count, u32 *own_saps,
                              fu_gsync_done_cb_t gsync_done_cb)
{
    // One assertion for each missing parameter.
    bool missing = false;
    const bool present[] = {g != nullptr, pavo_msg_info != nullptr, dequeue != nullptr, demux != nullptr,
                            free_demux_list != nullptr};
    for (bool p : present) {
        if (!p) {
            FSM_ASSERT(p);
            missing = true;
        }
    }
    if (missing)
        return FU_ERR_BAD_ARG;

    // Every per-tenx array has five entries: an own tenx outside 1 to 5 would
    // act as another tenx or reach past them.
    u32 own = hadro_tenx_get();
    if (own < 1 || own > FU_TENX_MAX) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) own tenx %u from the system manager is outside 1 to 5\n", own);
        return FU_ERR_FAILURE;
    }
    g->tenx_id = (u16)own;
    g->gresource_id_size = 0;
    g->sigterm_pending = 0;
    g->pavo_q = pavo_q;
    g->app_ctx = app_ctx;
    g->demux = demux;
    g->free_demux_list = free_demux_list;
    g->dequeue = dequeue;
    g->post_action = post_action;
    g->pre_switchover = pre_switchover;
    g->gwrap_purge_cb = gwrap_purge_cb;
    g->handshake_done = 0;
    g->time_fn = nullptr;
    g->tilb_sync_msgs = nullptr;
    fu_fsm_context_init(&g->global_ctx);

    // Logged by the table's own set-up; the start-up goes on without it.
    fu_global_lc_upgrade_init();

    fu_global_clear_ha_rows(g, g->tenx_id);
    fu_global_apply_mode(g, mode);
    fu_conditional_data_initialize(g);
    g->own_sap_count = own_sap_count;
    g->own_saps = own_saps;
    g->gsync_done_cb = gsync_done_cb;
    if (!g->no_handshake)
        g->app_state[own - 1] = FU_APP_STATE_ACTIVE;

    if (fu_hashtable_init(&g->stdby_ht, kStdbyBuckets, nullptr) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_hashtable_init failure for stdby_ht\n");
        return FU_ERR_FAILURE;
    }

    // On a stateful upgrade restart in the ISSU modes the tenx is active at
    // once and shakes hands only after the restart step.
    bool deferred = false;
    if ((mode == FU_INIT_MODE_ISSU || mode == FU_INIT_MODE_ISSU_RESTART_EV) && hadro_is_stateful_restart() == 1 &&
        hadro_is_upgrade_restart() == 1) {
        g->app_state[own - 1] = FU_APP_STATE_ACTIVE;
        deferred = true;
    } else {
        handshake(g);
    }

    if (fu_cq_init(&g->ha_q, 0) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_cq_init failure for ha_q\n");
        return FU_ERR_FAILURE;
    }

    if (state_table == nullptr) {
        g->fsm_state_tables = nullptr;
    } else {
        u32 rc = fu_global_add_fsm_state_table(g, state_table);
        if (rc != FU_OK)
            return rc;
    }

    u32 rc = fu_global_fresh_outres_table(g, g->tenx_id, __func__);
    if (rc != FU_OK)
        return rc;
    rc = fresh_table(&g->pavo_msg_info_ht, pavo_msg_info_count);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_init for pavo_msg_info_ht\n",
                      fu_syserr_text(rc).text);
        return rc;
    }
    // The records go into the table only: pavo_msg_info and its count stay
    // as they were.
    for (u32 i = 0; i < pavo_msg_info_count; ++i) {
        rc = fu_hashtable_insert(&g->pavo_msg_info_ht, pavo_msg_info[i].opcode, &pavo_msg_info[i]);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_insert for pavo_msg_info_ht\n",
                          fu_syserr_text(rc).text);
            return rc;
        }
    }

    rc = fu_global_handle_kesk_noskip(g);
    if (rc != FU_OK)
        return rc;

    fu_global_install_sigterm_handler(__func__);

    if (deferred) {
        handshake(g);
        FSM_LOG_ERROR(__func__, __LINE__, "system manager handshake done during ISSU... \n");
    }

    return fu_global_queue_stateless_ev(g, __func__, "enqueue of EV_STATELESS_STARTin ha_q failed\n");
}
