/*
 * fu_hadro.h - the system manager: handshake, heartbeat and the hand-off of
 * its messages, the conditional service, and the small services of the life
 * cycle (timer arguments, CPU speed, the application's syslog callback).
 */
#ifndef FU_HADRO_H
#define FU_HADRO_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_global_s fu_global_t;
typedef struct fu_global_init_arg_s fu_global_init_arg_t;
typedef struct pavo_msg_s pavo_msg_t;

/* The conditional service at start-up: its block, its start (FU_OK,
 * FU_CONDNAL_POLL_START, FU_ERR_BAD_ARG; may end the process) and whether it
 * was kept running in poll mode. */
FU_EXPORT u32 fu_conditional_data_initialize(fu_global_t *g);
FU_EXPORT u32 fu_conditional_service_init(fu_global_t *g, fu_global_init_arg_t *arg);
FU_EXPORT u32 fu_is_condnal_poll_start_not_enabled(void);

/* 1 while the process runs under the system manager (is_parent_hadro). */
FU_EXPORT u32 fu_is_parent_hadro(void);
/* 1 when this start is a stateless restart (is_stateless_restart). */
FU_EXPORT u32 fu_is_stateless_restart(void);
/* 1 when a startup configuration is present (is_startup_config_present). */
FU_EXPORT u32 fu_is_startup_config_present(void);

/* The request that asks a running conditional service to clean up, and its
 * transport options (request with notification). */
#define FU_CONDNAL_REQ_OPCODE 2546u
#define FU_CONDNAL_REQ_OPTS   17u

/* Conditional-service flags (conditional_data.flags); 0x2 is not used. */
#define FU_CONDNAL_FLAG_REQ_OPCODE      0x1u
#define FU_CONDNAL_FLAG_NO_ENABLE_CHECK 0x4u
#define FU_CONDNAL_FLAG_ALWAYS_ON       0x8u
#ifndef FU_CONDNAL_FLAG_FEATURE
#define FU_CONDNAL_FLAG_FEATURE         0x10u
#endif
#define FU_CONDNAL_FLAG_POLL_START      0x20u
#define FU_CONDNAL_FLAG_APP_ENABLE_MARK 0x40u

/* Conditional-service states (conditional_data.state; 0 before any start). */
#define FU_CONDNAL_INIT_PROGRESS       1u
#define FU_CONDNAL_ACTIVE              2u
#define FU_CONDNAL_CLEANUP_REQ         3u
#define FU_CONDNAL_CLEANUP_STARTED     4u
#define FU_CONDNAL_POSTCLEANUP_STARTED 5u
#define FU_CONDNAL_POSTCLEANUP_DONE    6u

/* The enabled mark in the configuration store: key and value, each a u32 in
 * host byte order. */
#define FU_CONDNAL_ENABLE_KEY   240u
#define FU_CONDNAL_ENABLE_VALUE 30u

/* Start of a standby's conditional service after its global sync: FU_OK,
 * FU_ERR_BAD_ARG for NULL, FU_ERR_FAILURE on an active-like node. */
FU_EXPORT u32 fu_conditional_service_sby_init(fu_global_t *g);
/* Usage counter: one more, one less (reaching or at 0 asks for cleanup), the
 * count. */
FU_EXPORT u32 fu_condnal_incr_ctl(void);
FU_EXPORT u32 fu_condnal_decr_ctl(void);
FU_EXPORT s32 fu_condnal_get_ctl(void);
/* Asks the system manager for cleanup with the reason (sent on every call). */
FU_EXPORT u32 fu_condnal_req_cleanup(u32 reason);
/* 1 in FU_CONDNAL_CLEANUP_STARTED; 1 in FU_CONDNAL_POSTCLEANUP_STARTED or
 * _DONE; the termination reason. */
FU_EXPORT u32 fu_condnal_cleanup_in_progress(void);
FU_EXPORT u32 fu_condnal_postcleanup_in_progress(void);
FU_EXPORT s32 fu_condnal_hadro_termination_reason_get(void);
/* The application's answer to EV_CONDITIONAL_CLEANUP_START, and the same end
 * of a cleanup that the system manager did not start.  0. */
FU_EXPORT u32 fu_condnal_cleanup_done(void);
FU_EXPORT u32 fu_condnal_cleanup_done_wo_hadro_cleanup_rdy(u32 reason);
/* Writes (enabled non-zero) or removes the enabled mark: the store's or the
 * hook's answer, FU_ERR_APP_HOOK_MISSING without the hook. */
FU_EXPORT u32 fu_kesk_set_condnal_srv_enabled(fu_global_t *g, u32 enabled);
/* The system manager's cleanup start and cleanup status. */
FU_EXPORT u32 kelvo_hadrocb_conditional_srv_cleanup_start(pavo_msg_t *msg, u32 reason);
FU_EXPORT u32 kelvo_hadrocb_conditional_srv_cleanup_status(pavo_msg_t *msg, u32 status);

/* Feature registration of a conditional service with FU_CONDNAL_FLAG_FEATURE:
 * op 1 registers, 2 deregisters the command parse tree and the SNMP feature
 * (the SNMP result, 0 when nothing was called); the feature manager's notice
 * of state 1 (up) or 2 (down) with the status (0). */
FU_EXPORT u32 fu_ulf_condnal_yothpar_update(u32 op);
FU_EXPORT u32 fu_ulf_notify_feature_status(u32 state, u32 status);

/* The time-stamp counter when the last paced heartbeat was sent (0 at load). */
FU_EXPORT extern u64 last_heartbeat_tsc;

/* Called by the system manager's library when the process was not started by
 * the system manager: clears is_parent_hadro. */
FU_EXPORT void kelvo_hadrocb_no_hadro(void);
/* The start-up handshake and heartbeat set-up: FU_OK, or FU_ERR_FAILURE when
 * the heartbeat cannot be set up. */
FU_EXPORT u32 fu_hadro_initialize(u16 tenx, u32 do_handshake, u32 do_heartbeat);
/* The paced heartbeat: with disable 0 sends at most one heartbeat per
 * interval and returns the milliseconds left until the next is due (0 when
 * one was just sent or no interval is known); a non-zero disable is passed to
 * the system manager at once (0 returned). */
FU_EXPORT u32 fu_hadro_update_and_send_heartbeat(u32 disable);
/* Once the handshake is done, hadro_heartbeat(disable)'s result; else 0
 * without sending. */
FU_EXPORT u32 fu_check_n_send_hadro_heartbeat(u32 disable);
/* The conditional-service cleanup request: FU_MSG_CONSUMED when taken, else 0. */
FU_EXPORT u32 fu_handle_condnal_msg(fu_fsm_event_t *event);
/* The conditional service's final stop: ends the process with
 * HADRO_EXITCODE_SUCCESS; does not return. */
FU_EXPORT void fu_condnal_postcleanup_done(u32 status);

/* ---- end of a line card's non-disruptive upgrade ---- */

/* With FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE the recovery request runs the
 * hook <name_prefix>cb_non_disruptive_upgrade_recovery; the request is
 * always answered, with the hook's status or 0.  0. */
FU_EXPORT s32 kelvo_hadrocb_non_disruptive_upgrade_recovery(struct pavo_msg_s *msg);
/* With the flag, the recovered notice sets the message's tenx to
 * FU_APP_STATE_LC_NORMAL, then runs <name_prefix>cb_non_disruptive_upgrade_recovered.
 * 0; FU_ERR_BAD_ARG for a source tenx outside 1 to 5 (nothing changed). */
FU_EXPORT s32 kelvo_hadrocb_non_disruptive_upgrade_recovered(struct pavo_msg_s *msg);

/* ---- configuration requests ---- */

typedef struct fu_kesk_entry_s fu_kesk_entry_t;

/* The context of the runtime-database save walk (fu_kesk_walk_kesk). */
typedef struct fu_kesk_save_runtime_db_ctx_s {
    u32 save_arg;    /* second argument of each store's save function */
    u32 name_list;   /* the system manager's string list; 0: no names */
    u32 name_bytes;  /* sum of URI length + 1 over the saved stores */
    u32 name_count;  /* URIs appended, or stores saved */
    u32 append_arg;  /* last argument of hadro_strings_append */
    u32 save_status; /* 1 after a failed append; a failed save's result */
} fu_kesk_save_runtime_db_ctx_t;
FU_ASSERT_SIZE_I386(fu_kesk_save_runtime_db_ctx_t, 24);

/* The only flag of fu_pavo_flush_sync_queue the library reads. */
#define FU_PAVO_FLUSH_FLAG_PAUSE_HEARTBEAT 0x8u

/* The system manager's configuration save or restore, write, and store
 * shrink for the tenx of the message's source: 0 when the answer was sent,
 * else -1 (the shrink always 0). */
FU_EXPORT s32 kelvo_hadrocb_cfg_action(pavo_msg_t *msg, const char *uri, u32 restore);
FU_EXPORT s32 kelvo_hadrocb_cfg_write(pavo_msg_t *msg, const char *uri, const char *debug_uri);
FU_EXPORT s32 kelvo_hadrocb_kesk_shrink(pavo_msg_t *msg, u32 threshold);
/* Walk callbacks of the runtime-database save: appends the URI of a store
 * with FU_KESK_FLAG_USER_DATA (FU_OK, FU_ERR_FAILURE when the append fails);
 * saves a store through its save function and closes it (FU_OK,
 * FU_ERR_BAD_ARG, or the save function's result, the store left open). */
FU_EXPORT u32 fu_kesk_save_runtime_db_fill_names(fu_kesk_entry_t *entry, fu_kesk_save_runtime_db_ctx_t *ctx);
FU_EXPORT u32 fu_kesk_save_runtime_db(fu_kesk_entry_t *entry, fu_kesk_save_runtime_db_ctx_t *ctx);
/* Flushes the queue's sync messages, under FU_PAVO_FLUSH_FLAG_PAUSE_HEARTBEAT
 * with the heartbeat switched off meanwhile: FU_OK, or the transport's error
 * number. */
FU_EXPORT u32 fu_pavo_flush_sync_queue(u32 queue, u8 flags);
/* Takes the service out of global sync (FU_GLOBAL_FLAG_NO_GSYNC). */
FU_EXPORT void fu_set_no_gsync_get(fu_global_t *g);

/* ---- timer arguments, CPU speed and small services ---- */

/* A timer argument (memory type FU_MEM_fu_timer_arg_t): this header followed
 * by the bytes of a global resource id. */
typedef struct fu_timer_arg_s {
    u8 *data;    /* the id bytes just behind the header, while a resource-id size is configured */
    u32 rsvd1;
    u32 rsvd2;
    u32 length;  /* the configured id size after init, the id size + 4 after new */
} fu_timer_arg_t;
FU_ASSERT_SIZE_I386(fu_timer_arg_t, 16);

/* Application syslog codes of the conditional service. */
#define FU_SYSLOG_CONDNAL_SBY_EXIT 63u
#define FU_SYSLOG_CONDNAL_STOPPED  64u

/* Calls the application's syslog callback with the code when it has one. */
FU_EXPORT void fu_call_app_syslog_fn(u32 code);
/* 0, or FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 fu_timer_arg_init(fu_timer_arg_t *arg);
/* A new zero-filled timer argument for an id of size bytes (0: the configured
 * size); NULL when it cannot be allocated. */
FU_EXPORT fu_timer_arg_t *fu_timer_arg_new(u32 size);
/* Frees a timer argument; NULL is accepted.  0. */
FU_EXPORT u32 fu_timer_arg_destroy(fu_timer_arg_t *arg);
/* Reads the CPU speed into fu_cpu_khz: 0, or FU_ERR_FAILURE when the platform
 * manager gives none (or gives 0). */
FU_EXPORT u32 fu_get_cpu_speed(void);
/* 1 after a complete fu_global_initialize. */
FU_EXPORT u32 fu_is_lib_init_done(void);
/* A debug entry point kept for the tools; does nothing.  0. */
FU_EXPORT u32 kelvo_dbg_print_all(void);

FU_END_DECLS

#endif /* FU_HADRO_H */
