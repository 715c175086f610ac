/*
 * fu_debug_diag.h - diagnostics the engine and the transport wrappers use:
 * the time fields of a transition-log entry, the error-injection query and
 * the trace switch of the transport wrappers, the FSM log display and the
 * debug output switch.
 */
#ifndef FU_DEBUG_DIAG_H
#define FU_DEBUG_DIAG_H

#include <sys/time.h>

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;
/* A 10-byte transition-log entry. */
typedef struct fu_fsm_log_entry_s fu_fsm_log_entry_t;

/* Time of a log entry: seconds in bytes 0-3 (host order), microseconds in
 * byte 4, byte 5 and the low nibble of byte 6 (its upper nibble is kept). */
FU_EXPORT void fu_log_set_usecs(fu_fsm_log_entry_t *entry, u32 usecs);
FU_EXPORT void fu_log_set_secs(fu_fsm_log_entry_t *entry, u32 secs);
FU_EXPORT void fu_log_set_timestamp(fu_fsm_log_entry_t *entry, const struct timeval *tv);
FU_EXPORT u32 fu_log_get_secs(const fu_fsm_log_entry_t *entry);
FU_EXPORT u32 fu_log_get_usecs(const fu_fsm_log_entry_t *entry);

/* Error injection of the transport wrappers (direction 1 receive, 2 send or
 * response, 3 notification): FU_MSG_CONSUMED makes a wrapper drop the
 * message.  No drop is injected: always 0. */
FU_EXPORT u32 fu_debug_pavo_rx_tx_drop(u32 opcode, u32 direction, u32 sap, void *handle);
FU_EXPORT u32 fu_debug_enable_pavo_rx_tx_drop(void);
FU_EXPORT u32 fu_debug_disable_pavo_rx_tx_drop(void);

/* Sets fu_global.pavo_trace. */
FU_EXPORT void fu_fsm_trace_pavo_msg(int v);

/* ---- display of an FSM's transition log ----
 * Every line goes out as debug output (200-byte pieces with their NUL; send,
 * or write + fsync while redirect_debug_fd is set); errors are ignored. */

typedef struct fsm_log_buffer_s fsm_log_buffer_t;

/* Output socket of the FSM log dumps (-1 when none). */
FU_EXPORT extern int fu_fsm_log_sock_id;
FU_EXPORT int fu_get_fsm_log_sock_id(void);
/* Everything, or the last n transitions, to fu_fsm_log_sock_id (nothing while
 * it is -1 or for a NULL FSM); for a ring, n 0 means every entry. */
FU_EXPORT void fu_fsm_show_log(fu_fsm_t *fsm);
FU_EXPORT void fu_fsm_show_log_last(fu_fsm_t *fsm, u32 n);
/* The FSM's ring or its event-history records by the global log mode; n -1
 * means all. */
FU_EXPORT void fu_fsm_dump_log_to_fd(int fd, fu_fsm_t *fsm, int n);
/* The three lines of one transition (next_state 0: none was found). */
FU_EXPORT void fu_fsm_show_transition(int fd, fu_fsm_t *fsm, u16 state, u16 event, u16 next_state);
/* The last n ring entries oldest first (n 0: all), then the current state
 * when show_curr is non-zero. */
FU_EXPORT void fu_fsm_dump_transitions_to_fd(int fd, fu_fsm_t *fsm, const fsm_log_buffer_t *ring, u32 n,
                                             int show_curr);
/* The FSM's event-history records newest first (n -1: all), then the current
 * state.  Records of other modules go to quarn (uuid 158), to the hook
 * fu_cb_dump_fsm_mirbo_log, or get a line with their event id. */
FU_EXPORT void fu_fsm_dump_trns_to_fd_mirbo_log(int fd, fu_fsm_t *fsm, int n);

/* The hosting program's printer of foreign history records: 0 when it
 * printed the record. */
typedef int (*fu_cb_dump_fsm_mirbo_log_fn_t)(int fd, u32 record_size, u32 number, const void *record);

/* 0: debug dumps are sent to their socket; other: written to a file. */
FU_EXPORT extern int redirect_debug_fd;
FU_EXPORT void fu_fsm_redirect_debug_fd(int value);

FU_END_DECLS

#endif /* FU_DEBUG_DIAG_H */
