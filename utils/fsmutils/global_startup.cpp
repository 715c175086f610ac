// Start-up of the library: fu_global_initialize and its base step, the
// message-info records and the stateless-start event.
#include "global.h"
#include "global_internal.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cqueue.h"
#include "fsm_engine.h"
#include "fsm_sup_dep.h"
#include "fu_ascii_gen.h"
#include "fu_debug.h"
#include "fu_hadro.h"
#include "fu_mem.h"
#include "fu_tilb.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "kesk.h"
#include "lock.h"
#include "mirbo.h"
#include "tenx.h"

namespace {

constexpr u32 kOutResBuckets = 47;
constexpr u32 kStdbyBuckets = 127;
constexpr u32 kErrorLogInstance = 2;
constexpr u32 kErrorLogSize = 0x80000;
// Room of a hook name built from the prefix: at most 127 characters of the
// prefix, then the suffix.
constexpr size_t kPrefixRoom = 127;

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

inline bool reduced_start(const fu_global_init_arg_t *arg)
{
    return (arg->flags & FU_GLOBAL_FLAG_REDUCED_INIT) != 0;
}

// A heap copy that replaces an earlier one (a start-up retried after a failed
// one must not lose the first copy).
void replace_string(char **slot, const char *text)
{
    free(*slot);
    *slot = strdup(text);
}

// The comparator of global resource ids: the application's hook named by the
// prefix when a resource-id size is configured and the hook exists.
void look_up_grid_comparator(fu_global_t *g)
{
    grid_comp_fn = fu_gresource_id_default_comp;
    if (g->gresource_id_size == 0)
        return;
    void *hook = fu_global_find_prefixed_hook(RTLD_DEFAULT, g->name_prefix, kPrefixRoom, "fu_cb_grid_comp");
    if (hook)
        grid_comp_fn = reinterpret_cast<int (*)(const void *, const void *)>(hook);
}

// The common report of a failed start-up step: the status as text, the line
// of the step, an assertion; the status is returned.
// Installs the own tenx's shared databases from the argument's list.  Outside
// a global-tenx-aware service the set-up uses the list up once it got past
// its uuid, queue and table checks: the argument must not keep the freed
// nodes, which a repeated start would install again.
u32 own_tenx_tilb_initialize(fu_global_t *g, fu_global_init_arg_t *arg)
{
    u32 rc = fu_tenx_tilb_initialize(g->tenx_id, arg->tilb_list);
    if (g->tenx_srv_type != GLOBAL_TENX_AWARE_SERVICE && rc != KELVO_TILB_ERR_NO_UUID &&
        rc != KELVO_TILB_ERR_NO_QUEUE && g->tilb_ht.size != 0)
        arg->tilb_list = nullptr;
    return rc;
}

u32 step_failed(u32 rc, int line)
{
    FSM_LOG_ERROR("fu_global_initialize", line, "error[%x] [%s] at line[%d]", rc, fu_syserr_text(rc).text, line);
    FSM_ASSERT(0);
    return rc;
}

// Registers the tables of a start-up list in list order, freeing each node
// once its table is registered; *head always holds the nodes not registered
// yet (NULL when all are).
u32 register_state_table_list(fu_global_t *g, fu_fsm_state_table_list_t **head)
{
    while (*head) {
        fu_fsm_state_table_list_t *node = *head;
        u32 rc = fu_global_add_fsm_state_table(g, node->table);
        if (rc != FU_OK)
            return rc;
        *head = node->next;
        FU_FREE(node);
    }
    return FU_OK;
}

// The pre-handshake hook, looked up once for the life of the process.
void run_pre_handshake_hook(u16 tenx)
{
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        pre_hadro_handshake_init_fn =
            reinterpret_cast<int (*)(u16)>(dlsym(RTLD_DEFAULT, "fu_cb_pre_hadro_handshake_init"));
    }
    if (pre_hadro_handshake_init_fn && pre_hadro_handshake_init_fn(tenx) != 0)
        FSM_LOG_ERROR("fu_global_initialize", __LINE__, "fu_cb_pre_hadro_handshake_init failed\n");
}

void handshake(const fu_global_t *g)
{
    fu_hadro_initialize(g->tenx_id, g->no_handshake == 0, g->no_heartbeat == 0);
}

}  // namespace

void fu_global_apply_mode(fu_global_t *g, u32 mode)
{
    const mode_effect &m = kModes[mode < sizeof kModes / sizeof kModes[0] ? mode : 0];
    g->no_handshake = m.no_handshake;
    g->no_kesk_write = m.no_kesk_write;
    if (m.no_heartbeat)
        g->no_heartbeat = 1;
    g->flags |= m.flag;
}

void fu_global_clear_ha_rows(fu_global_t *g, u16 own)
{
    // What an earlier, failed start-up made of the rows: the events still
    // queued on ha_q and the buckets of stdby_ht.
    void *event = nullptr;
    u32 cookie = 0;
    while (g->ha_q.len && fu_cq_dequeue_head(&g->ha_q, &event, &cookie) == FU_OK)
        if (event)
            FU_FREE(event);
    if (g->stdby_ht.size)
        fu_hashtable_destroy(&g->stdby_ht);
    u32 own_state = g->app_state[own - 1];
    memset(g->ha_flags, 0,
           offsetof(fu_global_t, tenx_cleanup_msg) + sizeof g->tenx_cleanup_msg - offsetof(fu_global_t, ha_flags));
    g->ha_q_pending = 0;
    g->app_state[own - 1] = own_state;
}

u32 fu_global_fresh_outres_table(fu_global_t *g, u16 tenx, const char *fn)
{
    fu_hashtable_64_t *outres = &g->outstanding_response_ht[tenx - 1];
    if (outres->size)
        fu_hashtable_64_destroy(outres);
    u32 rc = fu_hashtable_64_init(outres, kOutResBuckets, nullptr);
    if (rc != FU_OK)
        FSM_LOG_ERROR(fn, __LINE__, "(Error) %s in fu_hashtable_init for outstanding_response_ht\n",
                      fu_syserr_text(rc).text);
    return rc;
}

void *fu_global_find_prefixed_hook(void *handle, const char *prefix, size_t room, const char *suffix)
{
    char name[256]; // the longest room (127) and every suffix fit
    snprintf(name, sizeof name, "%.*s%s", static_cast<int>(room), prefix ? prefix : "", suffix);
    return dlsym(handle, name);
}

extern "C" u32 fu_global_base_init(fu_global_t *g, fu_global_init_arg_t *arg)
{
    if (!g || !arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    dlerror();
    // Every per-tenx array has five entries: an own tenx outside 1 to 5 would
    // act as another tenx or reach past them.
    u32 own = hadro_tenx_get();
    if (own < 1 || own > FU_TENX_MAX) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) own tenx %u from the system manager is outside 1 to 5\n", own);
        return FU_ERR_FAILURE;
    }
    g->tenx_id = (u16)own;
    g->uuid = arg->uuid;
    g->pavo_q = arg->pavo_q;
    if (reduced_start(arg))
        return FU_OK;

    g->flags = arg->flags;
    replace_string(&g->name_prefix, arg->name_prefix ? arg->name_prefix : "fu_");
    g->kesk_saved.name = arg->saved_cfg_name;
    replace_string(&g->kesk_debug.name, "debug");
    g->gresource_id_size = arg->gresource_id_size;
    look_up_grid_comparator(g);

    g->sigterm_pending = 0;
    g->app_ctx = arg->app_ctx;
    g->demux = arg->demux;
    g->free_demux_list = arg->free_demux_list;
    g->dequeue = arg->dequeue;
    g->post_action = arg->post_action;
    g->pre_switchover = arg->pre_switchover;
    g->handshake_done = 0;
    g->gwrap_purge_cb = arg->gwrap_purge_cb;
    g->time_fn = arg->time_fn;

    is_stateless_restart = hadro_is_stateless_restart();
    if (hadro_startup_cfg_uri_get() == nullptr)
        is_startup_config_present = 0;

    fu_fsm_context_init(&g->global_ctx);
    fu_conditional_data_initialize(g);

    // The HA rows from ha_flags through tenx_cleanup_msg, keeping the own
    // tenx's application state.
    fu_global_clear_ha_rows(g, (u16)own);

    if (arg->kesk_sync_enable)
        fu_sync_kesk_to_standby_enable(arg->kesk_sync_q, arg->kesk_sync_restore);
    fu_global_apply_mode(g, arg->mode);
    g->own_sap_count = arg->own_sap_count;
    g->own_saps = arg->own_saps;
    g->gsync_done_cb = arg->gsync_done_cb;
    if (!g->no_handshake)
        g->app_state[own - 1] = FU_APP_STATE_ACTIVE;

    if (fu_hashtable_init(&g->stdby_ht, kStdbyBuckets, nullptr) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_hashtable_init failure for stdby_ht                \n");
        return FU_ERR_FAILURE;
    }
    if (fu_cq_init(&g->ha_q, 0) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_cq_init failure for ha_q\n");
        return FU_ERR_FAILURE;
    }
    u32 rc = fu_global_fresh_outres_table(g, (u16)own, __func__);
    if (rc != FU_OK)
        return rc;
    if (g->pavo_msg_info_ht.size)
        fu_hashtable_destroy(&g->pavo_msg_info_ht);
    rc = fu_hashtable_init(&g->pavo_msg_info_ht, arg->pavo_msg_info_count, nullptr);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_init for pavo_msg_info_ht\n",
                      fu_syserr_text(rc).text);
        return rc;
    }

    g->conditional_data.flags = arg->conditional_flags;
    g->conditional_data.feature =
        (arg->conditional_flags & FU_CONDNAL_FLAG_FEATURE) ? arg->conditional_feature : 0;
    if (arg->lock_flags & 1u) {
        FSM_ASSERT(arg->lock_types != 0);
        g->lock_flags = arg->lock_flags;
        g->lock_types = arg->lock_types;
    }
    if (arg->lock_types)
        fu_lock_global_initialize(nullptr, RTLD_DEFAULT);
    g->app_syslog_fn = arg->app_syslog_fn;
    g->tenx_init_cb = arg->tenx_init_cb;
    g->tenx_srv_type = arg->tenx_srv_type;
    g->kesk_service = arg->kesk_service;
    g->tilb_list = arg->tilb_list;
    return FU_OK;
}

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

u32 fu_global_queue_stateless_ev(fu_global_t *g, const char *fn, const char *enqueue_failed)
{
    if (!fu_own_tenx_is_active_like() || fu_is_stateless_restart() == 0)
        return FU_OK;
    fu_fsm_event_t *ev = fu_fsm_event_new();
    if (!ev) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) Malloc failure, size(%d)\n", 104);
        return FU_ERR_NO_MEMORY;
    }
    fu_fsm_event_init(ev);
    ev->category = FU_EVENT_CAT_OTHER;
    ev->event_id = EV_STATELESS_START;
    if (fu_cq_enqueue_tail(&g->ha_q, ev, 0) != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "%s", enqueue_failed);
        FU_FREE(ev);
        return FU_ERR_FAILURE;
    }
    g->ha_q_pending = 1;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enqueued EV_STATELESS_START in ha_q\n", fn);
    return FU_OK;
}

extern "C" u32 fu_global_gen_stateless_ev(fu_global_t *g)
{
    if (!g) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_global_queue_stateless_ev(g, __func__, "enqueue of EV_STATELESS_START in ha_q failed\n");
}

extern "C" u32 fu_global_fsm_state_tables_init(fu_global_t *g, fu_fsm_state_table_list_t *list)
{
    return register_state_table_list(g, &list);
}

extern "C" u32 fu_global_initialize(fu_global_init_arg_t *arg)
{
    static const char fn[] = "fu_global_initialize";
    if (!arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    fu_global_t *g = &fu_global;

    // Every call, the repeated one included.
    printf("%s: ...start\n", fn);
    memset(debug_global, 0, sizeof(u32) * FU_TENX_MAX);
    for (fu_tenx_stateless_t &t : is_tenx_stateless_restart)
        t.stateless = 1;

    if (fu_is_lib_initialized) {
        printf("%s: library already initialized\n", fn);
        if (!reduced_start(arg))
            FSM_ASSERT(0);
        own_tenx_tilb_initialize(g, arg);
        return FU_OK;
    }

    if (mirbo_hist_init_for_uuid_inst(FU_UUID, kErrorLogInstance, 0, kErrorLogSize, 0, 0) != 0) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_global_initialize mirbo buffer init failed\n");
        printf("fu_global_initialize mirbo buffer init failed\n");
    }

    if (!reduced_start(arg) && (!arg->pavo_msg_info || !arg->dequeue || !arg->demux || !arg->free_demux_list)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }

    u32 rc = fu_global_base_init(g, arg);
    if (rc != FU_OK)
        return step_failed(rc, __LINE__);
    FSM_LOG_ERROR(fn, __LINE__, "fu_global_base_init\n");

    if (!reduced_start(arg)) {
        rc = fu_global_kesk_initialize(arg->kesk_service);
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
        FSM_LOG_ERROR(fn, __LINE__, "fu_global_kesk_initialize \n");
    }

    fu_global_tilb_list_t *tilb_list = arg->tilb_list;
    rc = own_tenx_tilb_initialize(g, arg);
    if (rc != FU_OK)
        return step_failed(rc, __LINE__);
    FSM_LOG_ERROR(fn, __LINE__, "fu_global_tilb_initialize init arg[%p]\n", (void *)tilb_list);

    if (!reduced_start(arg)) {
        rc = fu_global_lc_upgrade_init();
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
        FSM_LOG_ERROR(fn, __LINE__, "fu_global_lc_upgrade_init \n");

        fu_global_sigaction_init();
        FSM_LOG_ERROR(fn, __LINE__, "fu_global_sigaction_init  \n");

        rc = fu_global_pavo_init(g, arg);
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
        FSM_LOG_ERROR(fn, __LINE__, "fu_global_pavo_init  \n");

        // On a stateful upgrade restart in the ISSU modes the tenx is active
        // at once and shakes hands only after its stores are restored.
        bool handshake_now = true;
        if ((arg->mode == FU_INIT_MODE_ISSU || arg->mode == FU_INIT_MODE_ISSU_RESTART_EV) &&
            hadro_is_stateful_restart() == 1 && hadro_is_upgrade_restart() == 1) {
            g->app_state[g->tenx_id - 1] = FU_APP_STATE_ACTIVE;
            handshake_now = false;
            FSM_LOG_ERROR(fn, __LINE__, "This is upgrade restart \n");
        }

        run_pre_handshake_hook(g->tenx_id);

        bool handshake_done = false;
        if (handshake_now) {
            handshake(g);
            handshake_done = true;
            FSM_LOG_ERROR(fn, __LINE__, "fu_hadro_initialize  done .. \n");
        }

        if (!fu_own_tenx_is_active_like()) {
            rc = fu_standby_tilb_initialize();
            if (rc != FU_OK)
                return step_failed(rc, __LINE__);
        }

        fu_conditional_service_init(g, arg);
        FSM_LOG_ERROR(fn, __LINE__, "fu_conditional_service_init  \n");

        if (fu_is_condnal_poll_start_not_enabled())
            return FU_CONDNAL_POLL_START;
        FSM_LOG_ERROR(fn, __LINE__, "fu_is_condnal_poll_start_not_enabled  \n");

        fu_ascii_gen_init(arg);

        if (arg->fsm_state_tables)
            register_state_table_list(g, &arg->fsm_state_tables);
        else
            g->fsm_state_tables = nullptr;
        FSM_LOG_ERROR(fn, __LINE__, "fsm_state_table\n");

        rc = fu_global_kesk_restore_n_init(g);
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
        FSM_LOG_ERROR(fn, __LINE__, "fu_global_kesk_restore_n_init \n");

        if (!handshake_done) {
            handshake(g);
            printf("%s: system manager handshake done during ISSU... \n", fn);
        }

        rc = fu_restore_kesk_for_non_default_active_tenx();
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
        FSM_LOG_ERROR(fn, __LINE__, "fu_restore_kesk_for_non_default_active_tenx \n");
        rc = fu_global_gen_stateless_ev(g);
        if (rc != FU_OK)
            return step_failed(rc, __LINE__);
    }

    FSM_LOG_ERROR(fn, __LINE__, "fu_global_initialize successful.. \n");
    fu_tenx_global[g->tenx_id - 1].state = FU_TENX_ACTIVE;
    fu_is_lib_initialized = 1;
    return rc;
}
