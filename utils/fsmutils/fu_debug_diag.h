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

/* Output socket of the FSM log dumps (-1 when none). */
FU_EXPORT extern int fu_fsm_log_sock_id;
FU_EXPORT int fu_get_fsm_log_sock_id(void);
FU_EXPORT void fu_fsm_show_log(fu_fsm_t *fsm);
FU_EXPORT void fu_fsm_show_log_last(fu_fsm_t *fsm, u32 n);

/* 0: debug dumps are sent to their socket; other: written to a file. */
FU_EXPORT extern int redirect_debug_fd;
FU_EXPORT void fu_fsm_redirect_debug_fd(int value);

FU_END_DECLS

#endif /* FU_DEBUG_DIAG_H */
