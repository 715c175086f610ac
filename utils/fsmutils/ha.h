/*
 * ha.h - application state of each tenx, the internal HA event queue ha_q and
 * the standby's handling of mirrored messages.
 */
#ifndef FU_HA_H
#define FU_HA_H

#include "fu_types.h"
#include "global.h"

FU_BEGIN_DECLS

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

/* 1 while a switchover reply is pending: for a GLOBAL_TENX_AWARE_SERVICE on
 * any tenx that is not active-like, else on the own tenx. */
FU_EXPORT u32 fu_is_swover_in_progress(void);
/* Answers the pending switchovers of every tenx. */
FU_EXPORT void fu_ha_switchover_processed(void);

FU_END_DECLS

#endif /* FU_HA_H */
