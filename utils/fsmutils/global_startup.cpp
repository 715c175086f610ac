// Start-up of the library: the base fields of the global record and its
// tables, the message-info records, the state tables and the SIGTERM handler.
#include "global.h"
#include "global_internal.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cqueue.h"
#include "fsm_engine.h"
#include "fsm_tca.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "hadro.h"
#include "hashtable.h"

namespace {

constexpr u32 kOutResBuckets = 47;
constexpr u32 kStdbyBuckets = 127;

// What each start-up mode sets: no handshake, no heartbeat, no store writes,
// and a flag bit.
struct mode_effect {
    u8 no_handshake, no_heartbeat, no_kesk_write;
    u32 flag;
};
constexpr mode_effect kModes[] = {
    {0, 0, 0, 0},                               // FU_INIT_MODE_DEFAULT
    {0, 0, 1, 0},                               // FU_INIT_MODE_NO_KESK_WRITE
    {1, 0, 0, 0},                               // FU_INIT_MODE_NO_HANDSHAKE
    {1, 0, 1, 0},                               // FU_INIT_MODE_NO_HANDSHAKE_NO_KESK_WRITE
    {0, 0, 0, FU_GLOBAL_FLAG_ISSU},             // FU_INIT_MODE_ISSU
    {0, 0, 0, FU_GLOBAL_FLAG_ISSU_RESTART_EV},  // FU_INIT_MODE_ISSU_RESTART_EV
    {1, 1, 0, 0},                               // FU_INIT_MODE_NO_HANDSHAKE_NO_HEARTBEAT
};

void apply_mode(fu_global_t *g, u32 mode)
{
    const mode_effect &m = kModes[mode < sizeof kModes / sizeof kModes[0] ? mode : 0];
    g->no_handshake = m.no_handshake;
    g->no_kesk_write = m.no_kesk_write;
    if (m.no_heartbeat)
        g->no_heartbeat = 1;
    g->flags |= m.flag;
}

u32 base_init(fu_global_t *g, fu_global_init_arg_t *arg)
{
    u16 own = g->tenx_id;
    g->uuid = arg->uuid;
    g->app_ctx = arg->app_ctx;
    g->pavo_q = arg->pavo_q;
    g->dequeue = arg->dequeue;
    g->demux = arg->demux;
    g->free_demux_list = arg->free_demux_list;
    g->post_action = arg->post_action;
    g->pre_switchover = arg->pre_switchover;
    g->gwrap_purge_cb = arg->gwrap_purge_cb;
    g->gresource_id_size = arg->gresource_id_size;
    g->kesk_saved.name = arg->saved_cfg_name;
    g->flags = arg->flags;
    apply_mode(g, arg->mode);
    g->lock_flags = (arg->lock_flags & 1u) ? arg->lock_flags : 0;
    g->lock_types = (arg->lock_flags & 1u) ? arg->lock_types : 0;
    g->app_syslog_fn = arg->app_syslog_fn;
    g->tenx_srv_type = arg->tenx_srv_type;
    g->tenx_init_cb = arg->tenx_init_cb;
    g->time_fn = arg->time_fn;
    g->kesk_service = arg->kesk_service;
    g->tilb_list = arg->tilb_list;
    g->conditional_data.flags = arg->conditional_flags;
    if (arg->conditional_flags & FU_CONDNAL_FLAG_FEATURE)
        g->conditional_data.feature = arg->conditional_feature;
    // Heap strings that live as long as the process.
    g->name_prefix = strdup(arg->name_prefix ? arg->name_prefix : "fu_");
    g->kesk_debug.name = strdup("debug");

    u32 own_state = g->app_state[own - 1];
    memset(g->ha_flags, 0,
           offsetof(fu_global_t, tenx_cleanup_msg) + sizeof g->tenx_cleanup_msg - offsetof(fu_global_t, ha_flags));
    g->app_state[own - 1] = own_state;
    g->own_sap_count = arg->own_sap_count;
    g->own_saps = arg->own_saps;
    g->gsync_done_cb = arg->gsync_done_cb;

    fu_fsm_context_init(&g->global_ctx);
    u32 rc = fu_hashtable_64_init(&g->outstanding_response_ht[own - 1], kOutResBuckets, nullptr);
    if (rc == FU_OK)
        rc = fu_cq_init(&g->ha_q, 0);
    if (rc == FU_OK)
        rc = fu_hashtable_init(&g->stdby_ht, kStdbyBuckets, nullptr);
    if (rc == FU_OK)
        rc = fu_hashtable_init(&g->pavo_msg_info_ht, arg->pavo_msg_info_count, nullptr);
    return rc;
}

// Registers the start-up list of state tables and frees its nodes.
u32 state_tables_init(fu_global_t *g, fu_fsm_state_table_list_t *list)
{
    while (list) {
        u32 rc = fu_global_add_fsm_state_table(g, list->table);
        if (rc != FU_OK)
            return rc;
        fu_fsm_state_table_list_t *next = list->next;
        FU_FREE(list);
        list = next;
    }
    return FU_OK;
}

void log_failure(const char *what, int line, u32 rc)
{
    FSM_LOG_ERROR("fu_global_initialize", line, "error[%x] [%s] at line[%d]", rc,
                  fu_syserr_text(rc).text, line);
    FSM_LOG_ERROR("fu_global_initialize", line, "%s\n", what);
    FSM_ASSERT(0);
}

}  // namespace

extern "C" u32 fu_global_pavo_init(fu_global_t *g, fu_global_init_arg_t *arg)
{
    if (!g || !arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    for (u32 i = 0; i < arg->pavo_msg_info_count; ++i) {
        fu_pavo_msg_info_t *info = &arg->pavo_msg_info[i];
        if (arg->flags & FU_GLOBAL_FLAG_CLEAR_PROFILING) {
            info->prof_calls = 0;
            info->prof_total = fu_prof_time_t{0, 0};
            info->prof_max = fu_prof_time_t{0, 0};
        }
        u32 rc = fu_hashtable_insert(&g->pavo_msg_info_ht, info->opcode, info);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_insert for pavo_msg_info_ht\n",
                          fu_syserr_text(rc).text);
            return rc;
        }
    }
    g->pavo_msg_info = arg->pavo_msg_info;
    g->pavo_msg_info_count = arg->pavo_msg_info_count;
    return FU_OK;
}

extern "C" u32 fu_global_add_fsm_state_table(fu_global_t *g, fu_fsm_state_table_t *table)
{
    FSM_ASSERT(g);
    FSM_ASSERT(table);
    if (!g || !table)
        return FU_ERR_BAD_ARG;
    fu_fsm_state_table_wrap_t *node =
        static_cast<fu_fsm_state_table_wrap_t *>(FU_MALLOC(FU_MEM_fu_fsm_state_table_wrap_t, sizeof *node));
    if (!node) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n", 8);
        return FU_ERR_NO_MEMORY;
    }
    node->table = table;
    node->next = g->fsm_state_tables;
    g->fsm_state_tables = node;
    fu_global_point_state_tables();
    fu_fsm_tca_init(table);
    return FU_OK;
}

// Every registered table runs the transitions of the own tenx's role: the
// active ones while the own tenx is active-like, the standby ones otherwise.
void fu_global_point_state_tables(void)
{
    bool active = fu_own_tenx_is_active_like() != 0;
    for (fu_fsm_state_table_wrap_t *n = fu_global.fsm_state_tables; n; n = n->next)
        if (n->table)
            n->table->curr_trans = active ? n->table->active_trans : n->table->standby_trans;
}

extern "C" u32 fu_global_initialize(fu_global_init_arg_t *arg)
{
    if (!arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    memset(debug_global, 0, sizeof(u32) * 5);
    for (fu_tenx_stateless_t &t : is_tenx_stateless_restart)
        t.stateless = 1;
    u32 own = hadro_tenx_get();
    fu_global.tenx_id = (own >= 1 && own <= FU_TENX_MAX) ? (u16)own : 1;
    if (fu_is_lib_initialized) {
        FSM_ASSERT(arg->flags & FU_GLOBAL_FLAG_REDUCED_INIT);
        return FU_OK;
    }
    if (arg->flags & FU_GLOBAL_FLAG_REDUCED_INIT) {
        fu_global.uuid = arg->uuid;
        fu_global.pavo_q = arg->pavo_q;
        fu_is_lib_initialized = 1;
        return FU_OK;
    }
    if (!arg->pavo_msg_info || !arg->dequeue || !arg->demux || !arg->free_demux_list)
        return FU_ERR_BAD_ARG;
    u32 rc = base_init(&fu_global, arg);
    if (rc != FU_OK) {
        log_failure("fu_global_base_init", __LINE__, rc);
        return rc;
    }
    rc = fu_global_pavo_init(&fu_global, arg);
    if (rc != FU_OK) {
        log_failure("fu_global_pavo_init", __LINE__, rc);
        return rc;
    }
    if (!fu_global.no_handshake)
        fu_global.app_state[fu_global.tenx_id - 1] = FU_APP_STATE_ACTIVE;
    if (arg->fsm_state_tables)
        state_tables_init(&fu_global, arg->fsm_state_tables);
    else
        fu_global.fsm_state_tables = nullptr;
    fu_tenx_global[fu_global.tenx_id - 1].state = FU_TENX_ACTIVE;
    fu_is_lib_initialized = 1;
    return FU_OK;
}

extern "C" void fu_sigterm_signal_handler(int)
{
    static const char received[] = "fu_sigterm_signal_handler: SIGTERM received \n";
    static const char shutdown[] = "Doing graceful shutdown\n";
    ssize_t n = write(STDOUT_FILENO, received, sizeof received - 1);
    (void)n;
    if (!currently_in_application_dequeue) {
        fu_global.sigterm_pending = 1;
        return;
    }
    n = write(STDOUT_FILENO, shutdown, sizeof shutdown - 1);
    (void)n;
    _exit(HADRO_EXITCODE_SIGTERM);
}
