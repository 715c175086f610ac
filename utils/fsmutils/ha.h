/*
 * ha.h - application state of each tenx, the internal HA event queue ha_q and
 * the standby's handling of mirrored messages.
 */
#ifndef FU_HA_H
#define FU_HA_H

#include "fu_types.h"
#include "global.h"

FU_BEGIN_DECLS

#ifdef FU_BUILDING_LIBRARY
#include <string.h>
/* A handle that holds no message: never handed to the transport (internal). */
static inline int fu_pavo_handle_is_empty(const pavo_msg_t *h)
{
    static const pavo_msg_t empty = {0, 0, 0, 0, 0, 0, 0, 0};
    return memcmp(h, &empty, sizeof empty) == 0;
}
#endif

/* Results of fu_ha_handle_stdby_msg. */
#define FU_HA_NOT_STDBY_MSG  29u /* not a mirrored message: demultiplex the event as it is */
#define FU_HA_STDBY_EVENT    30u /* out holds an event for the application */
#define FU_HA_STDBY_NO_MATCH 31u
#define FU_HA_STDBY_HELD     32u /* kept waiting for its counterpart */

/* Sets the application state of a tenx; FU_ERR_BAD_ARG for a NULL record, a
 * tenx outside 1 to 5 or a state not below FU_APP_STATE_MAX. */
FU_EXPORT u32 fu_tenx_global_set_app_state(u16 tenx, fu_global_t *g, u32 state);
/* Appends an event made by fu_fsm_event_new at the tail of ha_q; the engine
 * owns it from then on.  FU_OK or FU_ERR_FAILURE (the event stays the caller's). */
FU_EXPORT u32 fu_add_event_to_ha_q(fu_fsm_event_t *event);
/* The standby's filter of mirrored messages (out is re-initialised first). */
FU_EXPORT u32 fu_ha_handle_stdby_msg(fu_fsm_event_t *event, fu_fsm_event_t *out);
/* Takes the messages held in stdby_ht one by one: 0 with the first one not sent
 * from an own SAP copied into out; FU_ERR_HT_END when none is left. */
FU_EXPORT u32 fu_ha_get_event_from_stdby_ht(fu_fsm_event_t *out);

/* Queues EV_SWITCHOVER_DONE for the tenx: FU_OK, FU_ERR_NO_MEMORY,
 * FU_ERR_FAILURE, or FU_ERR_BAD_ARG for a tenx outside 1 to 5. */
FU_EXPORT u32 fu_ha_switch_to_active_fsm(u16 tenx);
/* Queues the restart event, EV_RESTART or EV_UPGRADE_RESTART: FU_OK,
 * FU_ERR_NO_MEMORY, FU_ERR_FAILURE. */
FU_EXPORT u32 fu_ha_restart(void);
/* 1 while a switchover reply to the system manager is still due. */
FU_EXPORT u32 fu_is_swover_in_progress(void);

/* The four sync-event handlers of the standby filter. */
FU_EXPORT u32 fu_ha_handle_stdby_msg_enqueue_begin(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                    fu_pavo_msg_info_t *info);
FU_EXPORT u32 fu_ha_handle_stdby_msg_enqueue_commit(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                     fu_pavo_msg_info_t *info);
FU_EXPORT u32 fu_ha_handle_stdby_msg_dequeue_begin(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                    fu_pavo_msg_info_t *info);
FU_EXPORT u32 fu_ha_handle_stdby_msg_dequeue_commit(fu_fsm_event_t *event, fu_fsm_event_t *out,
                                                     fu_pavo_msg_info_t *info);

/* ---- switchover ---- */

#define HADRO_SWITCHOVER_OPCODE      1371u
#define HADRO_SWITCHOVER_DONE_OPCODE 1806u

/* The system manager's switchover message: 1 when the message is kept until
 * the reply, 0 when it was not (a bad message). */
FU_EXPORT u32 kelvo_hadrocb_switchover(pavo_msg_t *msg, u32 a1, u32 a2, u32 a3, u32 a4);
/* The switchover-done message: the takeover; 0, or FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 kelvo_hadrocb_switchover_done(pavo_msg_t *msg);
/* The active-marker message: the hook fu_cb_switchover_active_marker's
 * result, 0 without the hook. */
FU_EXPORT u32 kelvo_hadrocb_switchover_active_marker(pavo_msg_t *msg);
/* The switchover message's work: the pre-switchover callback's result (0
 * without one), FU_ERR_BAD_ARG for a bad message. */
FU_EXPORT u32 kelvo_pre_switchover_start(pavo_msg_t *msg, u32 a1, u32 a2, u32 a3, u32 a4);
/* Sends every switchover reply that is due and drops its kept message. */
FU_EXPORT void fu_ha_switchover_processed(void);
/* Forces the reply for the tenx and finishes its switchover: 1
 * (FU_ERR_BAD_ARG for a tenx outside 1 to 5). */
FU_EXPORT u32 kelvo_pre_switchover_done(u16 tenx);

/* Global sync, called from the system manager's dispatch: the active's
 * snapshot (0; the status goes to the system manager), the standby's ready
 * (0 or the failing step's code) and failure (0, the failing step's code, or
 * the exit of a conditional standby), the standby's configuration-saved
 * callback (its hook's result) and the snapshot hook (its result). */
FU_EXPORT u32 kelvo_hadrocb_gsync_snapshot(pavo_msg_t *msg, char *base, u32 arg);
FU_EXPORT u32 kelvo_hadrocb_gsync_ready(pavo_msg_t *msg, char *base, u32 arg);
FU_EXPORT u32 kelvo_hadrocb_gsync_failed(pavo_msg_t *msg);
FU_EXPORT u32 kelvo_hadrocb_cfg_saved_standby(pavo_msg_t *msg);
FU_EXPORT u32 fu_gsync_snapshot_callback(pavo_msg_t *msg, char *base, u32 arg);

FU_END_DECLS

#endif /* FU_HA_H */
