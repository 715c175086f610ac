/*
 * global_internal.h - start-up helpers that the library's units share and do
 * not export.  Not installed.
 */
#ifndef FU_GLOBAL_INTERNAL_H
#define FU_GLOBAL_INTERNAL_H

#include "global.h"

FU_BEGIN_DECLS

/* Points every registered state table at the transitions of the own tenx's
 * role. */
void fu_global_point_state_tables(void);

/* The hook named by the first `room` characters of `prefix` (NULL: none)
 * followed directly by `suffix`, looked up through `handle`; NULL when the
 * hosting program has none. */
void *fu_global_find_prefixed_hook(void *handle, const char *prefix, size_t room, const char *suffix);

/* Installs the SIGTERM handler; the success line names `caller`.  FU_OK, or
 * ends the process with HADRO_EXITCODE_SYSERR. */
u32 fu_global_install_sigterm_handler(const char *caller);

/* The words of a start-up mode: no handshake, no heartbeat, no store writes
 * and the mode's flag bit. */
void fu_global_apply_mode(fu_global_t *g, u32 mode);

/* Clears the HA rows (ha_flags through tenx_cleanup_msg, ha_q_pending),
 * keeping the own tenx's application state; what an earlier start-up left on
 * ha_q and in stdby_ht is released first. */
void fu_global_clear_ha_rows(fu_global_t *g, u16 own);

/* Queues EV_STATELESS_START after a stateless restart of an active tenx;
 * `enqueue_failed` is the text logged when it cannot be queued.  FU_OK,
 * FU_ERR_NO_MEMORY or FU_ERR_FAILURE. */
u32 fu_global_queue_stateless_ev(fu_global_t *g, const char *fn, const char *enqueue_failed);

/* A fresh outstanding-response table of the tenx (47 buckets) in place of
 * what it held; a failure is logged for fn.  FU_OK or the table's status. */
u32 fu_global_fresh_outres_table(fu_global_t *g, u16 tenx, const char *fn);

/* The queue of a tenx for the queue: the queue itself, or for a tenx-aware
 * service the tenx's queue; -1 when there is none (logged on standard output
 * and as a debug line, and with error_log also through the error-log path). */
u32 fu_get_tenx_q(u32 queue, u16 tenx, u32 error_log);

FU_END_DECLS

#endif /* FU_GLOBAL_INTERNAL_H */
