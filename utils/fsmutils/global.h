/*
 * global.h - the library's global state: the record fu_global (1160 bytes on
 * the target), the per-tenx records fu_tenx_global, the exported state
 * variables, the start-up argument and the start-up entry points.
 *
 * Everything here is zero when the library is loaded, except is_parent_hadro
 * and is_stateless_restart (1).  The layout is part of the external interface:
 * the application and the debug tools read these objects by name and layout.
 */
#ifndef FU_GLOBAL_H
#define FU_GLOBAL_H

#include "fu_types.h"
#include "cqueue.h"
#include "fsm.h"
#include "hashtable.h"
#include "fu_time.h"
#include "priority_select.h"

#include <sys/time.h>

FU_BEGIN_DECLS

/* ---- values ------------------------------------------------------------ */

/* Application state of a tenx (fu_global.app_state). */
#define FU_APP_STATE_ACTIVE                   1u
#define FU_APP_STATE_STANDBY                  2u
#define FU_APP_STATE_COLD_STANDBY             3u
#define FU_APP_STATE_LC_NORMAL                4u
#define FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE 5u
#define FU_APP_STATE_MAX                      6u

/* States 1, 4 and 5 count as active. */
#define FU_APP_STATE_IS_ACTIVE_LIKE(s) \
    ((s) == FU_APP_STATE_ACTIVE || (s) == FU_APP_STATE_LC_NORMAL || \
     (s) == FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE)

/* Per-tenx HA bits (fu_global.ha_flags). */
#define FU_HA_FLAG_GSYNC_DONE      0x1u
#define FU_HA_FLAG_SWOVER_PENDING  0x2u
#define FU_HA_FLAG_SWOVER_DONE_SENT 0x4u
#define FU_HA_FLAG_SWOVER_AT_PRE   0x8u

/* Bits of fu_global.flags. */
#define FU_GLOBAL_FLAG_DEFAULT_GWRAP_DROP     0x1u
#define FU_GLOBAL_FLAG_NO_GSYNC               0x2u
#define FU_GLOBAL_FLAG_REDUCED_INIT           0x4u
#define FU_GLOBAL_FLAG_NO_UNSAVED_KEYS        0x8u
#define FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE 0x10u
#define FU_GLOBAL_FLAG_KESK2                  0x20u
#define FU_GLOBAL_FLAG_ISSU                   0x40u
#define FU_GLOBAL_FLAG_ISSU_RESTART_EV        0x80u
#define FU_GLOBAL_FLAG_NO_PAVO_SNAPSHOT_DONE  0x100u
#define FU_GLOBAL_FLAG_NET_BYTE_ORDER         0x200u
#define FU_GLOBAL_FLAG_SWOVER_AT_PRE          0x400u
#define FU_GLOBAL_FLAG_APP_TIME               0x800u
#define FU_GLOBAL_FLAG_CLEAR_PROFILING        0x1000u

/* Start-up modes. */
#define FU_INIT_MODE_DEFAULT                    0u
#define FU_INIT_MODE_NO_KESK_WRITE              1u
#define FU_INIT_MODE_NO_HANDSHAKE               2u
#define FU_INIT_MODE_NO_HANDSHAKE_NO_KESK_WRITE 3u
#define FU_INIT_MODE_ISSU                       4u
#define FU_INIT_MODE_ISSU_RESTART_EV            5u
#define FU_INIT_MODE_NO_HANDSHAKE_NO_HEARTBEAT  6u

/* State of a tenx (fu_tenx_global[].state). */
#define FU_TENX_NO_INFO             0u
#define FU_TENX_INIT_PROGRESS       1u
#define FU_TENX_ACTIVE              2u
#define FU_TENX_CLEANUP_REQ         3u
#define FU_TENX_CLEANUP_STARTED     4u
#define FU_TENX_POSTCLEANUP_STARTED 5u
#define FU_TENX_POSTCLEANUP_DONE    6u

/* fu_global.tenx_srv_type: one process serves tenx 1 to 5. */
#define GLOBAL_TENX_AWARE_SERVICE 1u

#define FU_CONDNAL_POLL_START 65u
/* Conditional-service flag: the service has a feature handle. */
#define FU_CONDNAL_FLAG_FEATURE 0x10u

/* ---- callbacks ----------------------------------------------------------- */

typedef struct fu_tenx_init_arg_s fu_tenx_init_arg_t;

typedef u32 (*fu_dequeue_fn_t)(fu_fsm_event_t *event);
typedef u32 (*fu_demux_fn_t)(fu_fsm_event_t *event, fu_fsm_event_pair_t **pairs);
typedef u32 (*fu_free_demux_list_fn_t)(fu_fsm_event_pair_t *pairs);
typedef u32 (*fu_post_action_fn_t)(fu_fsm_event_t *event);
typedef int (*fu_pre_switchover_fn_t)(pavo_msg_t *msg, u32 arg1, u32 arg2, u32 arg3, u32 arg4);
typedef u32 (*fu_gwrap_purge_cb_t)(fu_gwrap_t *wrapper);
typedef void (*fu_gsync_done_cb_t)(void);
typedef void (*fu_app_syslog_fn_t)(u32 code);
typedef int (*fu_tenx_init_cb_t)(u16 tenx, fu_tenx_init_arg_t *arg);
typedef u32 (*fu_tilb_publisher_cb_t)(fu_fsm_event_t *event);
/* The older restore hook: the running-configuration URI and the application
 * context word; its result is the restore's. */
typedef int (*fu_restore_kesk_data_fn_t)(char *running_cfg_uri, u32 app_ctx);

/* ---- fu_global --------------------------------------------------------- */

/* A store of the own tenx: handle, URI, name and limits. */
typedef struct fu_global_kesk_info_s {
    void *service;
    char *uri;
    char *name;
    u32 max_key_size;
    u32 max_value_size;
} fu_global_kesk_info_t;

/* The saved-configuration store. */
typedef struct fu_global_kesk_saved_s {
    void *service;
    char *startup_uri;
    char *name;
} fu_global_kesk_saved_t;

/* The debug store. */
typedef struct fu_global_kesk_debug_s {
    void *service;
    char *startup_uri;
    char *uri;
    char *name;
    u32 max_key_size;
    u32 max_value_size;
} fu_global_kesk_debug_t;

/* The conditional-service block. */
typedef struct fu_global_condnal_data_s {
    u32 flags;       /* FU_CONDNAL_FLAG_* */
    u32 usage_count;
    u32 state;       /* FU_CONDNAL_* */
    u32 feature;
    u32 term_reason;
} fu_global_condnal_data_t;

/* One registered state table (memory type FU_MEM_fu_fsm_state_table_wrap_t). */
typedef struct fu_fsm_state_table_wrap_s {
    fu_fsm_state_table_t *table;
    struct fu_fsm_state_table_wrap_s *next;
} fu_fsm_state_table_wrap_t;

typedef struct fu_global_kesk_service_list_s fu_global_kesk_service_list_t;
typedef struct fu_global_tilb_list_s fu_global_tilb_list_t;

typedef struct fu_global_s {
    u32 kesk_initialized;
    u32 uuid;
    u32 app_ctx;
    u32 pavo_q;
    fu_hashtable_t pavo_msg_info_ht;
    fu_fsm_state_table_wrap_t *fsm_state_tables;
    fu_dequeue_fn_t dequeue;
    fu_demux_fn_t demux;
    fu_free_demux_list_fn_t free_demux_list;
    fu_post_action_fn_t post_action;
    fu_pre_switchover_fn_t pre_switchover;
    fu_psel_t psel;
    fu_global_kesk_info_t kesk_runtime;
    fu_global_kesk_info_t kesk_config;
    fu_global_kesk_saved_t kesk_saved;
    fu_global_kesk_debug_t kesk_debug;
    fu_hashtable_t kesk_entry_ht;
    fu_hashtable_t tilb_ht;
    fu_tilb_publisher_cb_t tilb_publisher_cb;
    fu_hashtable_64_t outstanding_response_ht[5];
    u32 reserved_1;
    fu_fsm_context_t global_ctx;
    u32 ha_flags[5];
    u32 app_state[5];
    u32 ha_q_pending;
    fu_cq_t ha_q;
    pavo_msg_t swover_msg[5];
    fu_hashtable_t stdby_ht;
    u32 own_sap_count;
    u32 *own_saps;
    fu_gsync_done_cb_t gsync_done_cb;
    pavo_msg_t tenx_cleanup_msg[5];
    fu_restore_kesk_data_fn_t restore_kesk_data;
    fu_gwrap_purge_cb_t gwrap_purge_cb;
    u32 no_handshake;
    u32 no_heartbeat;
    u32 no_kesk_write;
    volatile u32 sigterm_pending;
    u32 fsm_mirbo_log;
    u32 gresource_id_size;
    fu_global_condnal_data_t conditional_data;
    u32 reserved_2[12];
    u32 lock_types;
    u32 lock_flags;
    char *name_prefix;
    fu_app_syslog_fn_t app_syslog_fn;
    u32 flags; /* FU_GLOBAL_FLAG_* */
    u32 handshake_done;
    u32 card_state;
    void *tilb_sync_msgs;
    fu_global_kesk_service_list_t *kesk_service;
    fu_global_tilb_list_t *tilb_list;
    fu_tenx_init_cb_t tenx_init_cb;
    u32 tenx_srv_type;
    u32 reserved_3[80];
    u16 tenx_id;
    u16 reserved_4;
    fu_pavo_msg_info_t *pavo_msg_info;
    u32 pavo_msg_info_count;
    u32 pavo_trace;
    fu_time_of_day_fn_t time_fn;
} fu_global_t;

FU_ASSERT_SIZE_I386(fu_global_kesk_info_t, 20);
FU_ASSERT_SIZE_I386(fu_global_kesk_saved_t, 12);
FU_ASSERT_SIZE_I386(fu_global_kesk_debug_t, 24);
FU_ASSERT_SIZE_I386(fu_global_condnal_data_t, 20);
FU_ASSERT_SIZE_I386(fu_global_t, 1160);
FU_ASSERT_OFFSET_I386(fu_global_t, pavo_msg_info_ht, 16);
FU_ASSERT_OFFSET_I386(fu_global_t, psel, 52);
FU_ASSERT_OFFSET_I386(fu_global_t, outstanding_response_ht, 184);
FU_ASSERT_OFFSET_I386(fu_global_t, global_ctx, 248);
FU_ASSERT_OFFSET_I386(fu_global_t, ha_flags, 384);
FU_ASSERT_OFFSET_I386(fu_global_t, ha_q, 428);
FU_ASSERT_OFFSET_I386(fu_global_t, stdby_ht, 548);
FU_ASSERT_OFFSET_I386(fu_global_t, gwrap_purge_cb, 676);
FU_ASSERT_OFFSET_I386(fu_global_t, gresource_id_size, 700);
FU_ASSERT_OFFSET_I386(fu_global_t, flags, 788);
FU_ASSERT_OFFSET_I386(fu_global_t, tenx_srv_type, 816);
FU_ASSERT_OFFSET_I386(fu_global_t, tenx_id, 1140);
FU_ASSERT_OFFSET_I386(fu_global_t, time_fn, 1156);

FU_EXPORT extern fu_global_t fu_global;

/* ---- per-tenx records -------------------------------------------------- */

/* Queue-duplication modes of a tenx (fu_tenx_init_arg_t.sap_mode). */
#define FU_TENX_SAP_MODE_OWN  0u /* the service's own SAPs */
#define FU_TENX_SAP_MODE_LIST 1u /* the SAPs of sap_count and saps */
#define FU_TENX_SAP_MODE_NONE 2u /* none */

/* The start argument of one tenx: sixteen words, filled at spawn by the
 * application's fu_global.tenx_init_cb or by fu_tenx_default_initialize. */
struct fu_tenx_init_arg_s {
    u32 reserved_0[3];
    u32 sap_mode;      /* 3: FU_TENX_SAP_MODE_* */
    u32 sap_count;     /* 4: SAP ids in saps (mode 1) */
    u32 *saps;         /* 5: the SAP ids (mode 1) */
    u32 reserved_6;
    const char *q_name; /* 7: name of the queue; not read by the library */
    u32 reserved_8;
    u32 no_pavo_dup;   /* 9: non-zero: no queue is duplicated */
    u32 no_kesk_init;  /* 10: non-zero: the tenx's stores are not installed at spawn */
    u32 reserved_11;
    u32 no_tilb_init;  /* 12: non-zero: no shared-database set-up at handshake done */
    u32 reserved_13[3];
};

typedef struct fu_tenx_global_s {
    u32 state; /* FU_TENX_* */
    fu_tenx_init_arg_t init_arg;
} fu_tenx_global_t;

FU_ASSERT_SIZE_I386(fu_tenx_init_arg_t, 64);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, sap_mode, 12);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, saps, 20);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, q_name, 28);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, no_pavo_dup, 36);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, no_kesk_init, 40);
FU_ASSERT_OFFSET_I386(fu_tenx_init_arg_t, no_tilb_init, 48);
FU_ASSERT_SIZE_I386(fu_tenx_global_t, 68);

FU_EXPORT extern fu_tenx_global_t fu_tenx_global[5];

/* Restart kind of each tenx. */
typedef struct fu_tenx_stateless_s {
    u32 tenx_id;
    u32 stateless;
} fu_tenx_stateless_t;

/* ---- exported state variables ------------------------------------------ */

FU_EXPORT extern int is_parent_hadro;             /* 1 at load */
FU_EXPORT extern int is_stateless_restart;        /* 1 at load */
FU_EXPORT extern fu_tenx_stateless_t is_tenx_stateless_restart[5];
FU_EXPORT extern int is_startup_config_present;
FU_EXPORT extern volatile int currently_in_application_dequeue;
FU_EXPORT extern int fu_is_lib_initialized;
FU_EXPORT extern u32 fu_cpu_khz;
FU_EXPORT extern int (*grid_comp_fn)(const void *a, const void *b);
FU_EXPORT extern int (*pre_hadro_handshake_init_fn)(u16 tenx);

/* 1 when the tenx (1 to 5) is active-like; 0 for any other id. */
static inline u32 fu_tenx_is_active_like(u16 tenx)
{
    /* Tenx 1 to 5; the states of FU_APP_STATE_IS_ACTIVE_LIKE as one bit mask. */
    const u32 active_like = (1u << FU_APP_STATE_ACTIVE) | (1u << FU_APP_STATE_LC_NORMAL) |
                            (1u << FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE);
    const u32 index = (u32)tenx - 1u;
    u32 state;
    if (index >= 5u)
        return 0;
    state = fu_global.app_state[index];
    return state < 32u ? (active_like >> state) & 1u : 0u;
}
/* 1 when the own tenx is active-like. */
static inline u32 fu_own_tenx_is_active_like(void)
{
    return fu_tenx_is_active_like(fu_global.tenx_id);
}

/* ---- start-up argument and start-up ------------------------------------ */

typedef struct fu_fsm_state_table_list_s {
    fu_fsm_state_table_t *table;
    struct fu_fsm_state_table_list_s *next;
} fu_fsm_state_table_list_t;

/* The application's ASCII-configuration generator and the one-word record
 * that hands it to the start-up (fu_init_arg_ascii_gen_info). */
typedef struct fu_ascii_gen_info_s fu_ascii_gen_info_t;
typedef int (*fu_nelt_gen_fn_t)(fu_ascii_gen_info_t *info);
struct fu_global_nelt_init_info_s {
    fu_nelt_gen_fn_t gen_fn;
};
typedef struct fu_global_nelt_init_info_s fu_global_nelt_init_info_t;
FU_ASSERT_SIZE_I386(fu_global_nelt_init_info_t, 4);

/* The start-up argument: 37 words. */
typedef struct fu_global_init_arg_s {
    u32 app_ctx;
    fu_pavo_msg_info_t *pavo_msg_info;
    u32 pavo_msg_info_count;
    fu_dequeue_fn_t dequeue;
    fu_demux_fn_t demux;
    fu_free_demux_list_fn_t free_demux_list;
    fu_post_action_fn_t post_action;
    fu_pre_switchover_fn_t pre_switchover;
    u32 pavo_q;
    fu_gwrap_purge_cb_t gwrap_purge_cb;
    u32 mode;
    u32 own_sap_count;
    u32 *own_saps;
    fu_gsync_done_cb_t gsync_done_cb;
    u32 uuid;
    char *saved_cfg_name;
    u32 gresource_id_size;
    u32 kesk_sync_q;
    u32 kesk_sync_enable;
    u32 kesk_sync_restore;
    u32 lock_types;
    u32 lock_flags;
    char *name_prefix;
    u32 reserved_23;
    u32 reserved_24;
    fu_app_syslog_fn_t app_syslog_fn;
    u32 flags;
    u32 tenx_srv_type;
    fu_tenx_init_cb_t tenx_init_cb;
    fu_time_of_day_fn_t time_fn;
    fu_fsm_state_table_list_t *fsm_state_tables;
    fu_global_kesk_service_list_t *kesk_service;
    fu_global_tilb_list_t *tilb_list;
    u32 conditional_flags;
    u32 conditional_feature;
    u32 reserved_35;
    fu_global_nelt_init_info_t *ascii_gen_info;
} fu_global_init_arg_t;

FU_ASSERT_SIZE_I386(fu_global_init_arg_t, 148);

/* Zeroes the whole argument: FU_OK, or FU_ERR_BAD_ARG (with an assertion)
 * for NULL.  Call it before any adder. */
FU_EXPORT u32 fu_global_initialize_default_arg(fu_global_init_arg_t *arg);
/* Pushes a state table onto the head of the argument's list (the table added
 * last comes first).  FU_OK; FU_ERR_BAD_ARG for a NULL argument or table;
 * FU_ERR_NO_MEMORY (list unchanged). */
FU_EXPORT u32 fu_init_arg_add_fsm_state_table(fu_global_init_arg_t *arg, fu_fsm_state_table_t *table);
/* Keeps a library copy of the generator record in the argument, replacing
 * (and freeing) an earlier one.  FU_OK; FU_ERR_BAD_ARG for NULL;
 * FU_ERR_NO_MEMORY (argument unchanged). */
FU_EXPORT u32 fu_init_arg_ascii_gen_info(fu_global_init_arg_t *arg, fu_global_nelt_init_info_t *info);

/* Starts the library from the argument: FU_OK; FU_ERR_BAD_ARG when a
 * required word is missing; FU_CONDNAL_POLL_START for a conditional service
 * that is not enabled and polls (the library is not initialised then);
 * otherwise the failed step's status.  A call after a successful start only
 * installs the own tenx's shared databases again and returns FU_OK.  The
 * argument's state-table list holds the tables not registered yet and its
 * ASCII block is NULL once taken over. */
FU_EXPORT u32 fu_global_initialize(fu_global_init_arg_t *arg);
/* The positional start-up, for a service whose stores fu_global_kesk_init
 * set up: the engine-facing fields, tables and handshake from sixteen
 * parameters (g is &fu_global; g, pavo_msg_info, dequeue, demux and
 * free_demux_list are required, each missing one asserting).  One state table
 * or none.  The message-info records go into pavo_msg_info_ht only;
 * pavo_msg_info stays as it was.  The library is not marked initialised.
 * FU_OK; FU_ERR_BAD_ARG; FU_ERR_FAILURE; FU_ERR_NO_MEMORY; or the status of the
 * failed table, registration or restart step. */
FU_EXPORT u32 fu_global_init(fu_global_t *g, u32 app_ctx, fu_pavo_msg_info_t *pavo_msg_info,
                             u32 pavo_msg_info_count, fu_fsm_state_table_t *state_table, fu_dequeue_fn_t dequeue,
                             fu_demux_fn_t demux, fu_free_demux_list_fn_t free_demux_list,
                             fu_post_action_fn_t post_action, fu_pre_switchover_fn_t pre_switchover, u32 pavo_q,
                             fu_gwrap_purge_cb_t gwrap_purge_cb, u32 mode, u32 own_sap_count, u32 *own_saps,
                             fu_gsync_done_cb_t gsync_done_cb);
/* The base step of the start-up: the global record's fields and tables.
 * FU_OK, FU_ERR_FAILURE, or a table's status. */
FU_EXPORT u32 fu_global_base_init(fu_global_t *g, fu_global_init_arg_t *arg);
/* Enters the application's message-info records in pavo_msg_info_ht. */
FU_EXPORT u32 fu_global_pavo_init(fu_global_t *g, fu_global_init_arg_t *arg);
/* Queues EV_STATELESS_START on ha_q after a stateless restart of an active
 * tenx: FU_OK, FU_ERR_NO_MEMORY, FU_ERR_FAILURE. */
FU_EXPORT u32 fu_global_gen_stateless_ev(fu_global_t *g);
/* Registers one state table. */
FU_EXPORT u32 fu_global_add_fsm_state_table(fu_global_t *g, fu_fsm_state_table_t *table);
/* Registers every table of a start-up list in list order and frees its
 * nodes; on a failed registration the failing node and those after it stay.
 * FU_OK or the failed registration's status. */
FU_EXPORT u32 fu_global_fsm_state_tables_init(fu_global_t *g, fu_fsm_state_table_list_t *list);
/* Installs the SIGTERM handler: FU_OK, or ends the process with
 * HADRO_EXITCODE_SYSERR. */
FU_EXPORT u32 fu_global_sigaction_init(void);
FU_EXPORT void fu_sigterm_signal_handler(int signal);

FU_END_DECLS

#endif /* FU_GLOBAL_H */
