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

#define FU_CONDNAL_REQ_OPCODE 2546u

/* State of a conditional service that is stopping (conditional_data.state). */
#ifndef FU_CONDNAL_POSTCLEANUP_STARTED
#define FU_CONDNAL_POSTCLEANUP_STARTED 5u
#endif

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
