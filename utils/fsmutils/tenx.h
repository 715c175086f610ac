/*
 * tenx.h - the tenx life cycle: the further tenx instances of a service that
 * serves all of them from one process (fu_global.tenx_srv_type 1), brought up
 * and down by the system manager: spawn, handshake done, cleanup start, the
 * application's cleanup done, and pre-unbind.
 */
#ifndef FU_TENX_H
#define FU_TENX_H

#include "fu_types.h"
#include "pavo.h"

FU_BEGIN_DECLS

typedef struct fu_tenx_init_arg_s fu_tenx_init_arg_t;

/* Why each tenx was last reset (index tenx - 1); set to 0 at pre-unbind. */
FU_EXPORT extern u32 fsm_tenx_reset_reason[5];

/* Zeroes the argument and names its queue "fsmutils sap": FU_OK, or
 * FU_ERR_BAD_ARG (with an assertion) for NULL. */
FU_EXPORT u32 fu_tenx_default_initialize(u16 tenx, fu_tenx_init_arg_t *arg);

/* The system manager creates the tenx: its start argument, outstanding-
 * response table, duplicated queues, stores and ASCII option, then its
 * handshake.  The pre-handshake hook's result (0 without it; 1 is returned as
 * FU_ERR_FAILURE), FU_ERR_FAILURE when a set-up step failed (the tenx stays
 * FU_TENX_INIT_PROGRESS), 0 for a service that is not tenx-aware,
 * FU_ERR_BAD_ARG for a tenx outside 1 to 5. */
FU_EXPORT u32 kelvo_hadrocb_tenx_spawn(pavo_msg_t *msg, u16 tenx);
/* The tenx's handshake is complete: its application state, then on a standby
 * the global-sync request, on an active EV_TENX_CREATED and the shared-
 * database and client set-up.  0; the status when non-zero; else the code of
 * the failing step. */
FU_EXPORT u32 kelvo_hadrocb_tenx_handshake_done(u16 tenx, u32 sup_state, u32 status);
/* The system manager starts removing the tenx: the message is kept and
 * EV_TENX_CLEANUP_START queued.  1 (kept); FU_ERR_FAILURE when the event could
 * not be made or queued (the message is then the caller's). */
FU_EXPORT u32 kelvo_hadrocb_tenx_cleanup_start(pavo_msg_t *msg, u16 tenx);
/* The application's answer to EV_TENX_CLEANUP_START: the tenx's shared
 * databases and stores destroyed, its queue pre-unbound, the kept message
 * dropped.  0. */
FU_EXPORT u32 fu_tenx_cleanup_done(u16 tenx);
/* The system manager finishes: the message dropped, the queue unbound, the
 * tenx's HA state and outstanding responses forgotten, the exit reported.
 * 1 (the message is the library's). */
FU_EXPORT u32 kelvo_hadrocb_tenx_pre_unbind(pavo_msg_t *msg, u16 tenx);

/* Restores the stores of every other tenx that is already active (tenx 1 to
 * 5, the own one skipped; each one tried): the first failure, 0 when none
 * failed or none ran. */
FU_EXPORT u32 fu_restore_kesk_for_non_default_active_tenx(void);

FU_END_DECLS

#endif /* FU_TENX_H */
