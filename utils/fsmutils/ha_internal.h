/*
 * ha_internal.h - standby helpers that the library's units share and do not
 * export.  Not installed.
 */
#ifndef FU_HA_INTERNAL_H
#define FU_HA_INTERNAL_H

#include "ha.h"

FU_BEGIN_DECLS

/* Holds a copy of the received event in stdby_ht under its token. */
u32 fu_ha_add_to_stdby_outstanding_matches(fu_fsm_event_t *event);
/* Takes the held event of the message's token out of stdby_ht into out. */
u32 fu_ha_match_in_stdby_outstanding_matches(fu_fsm_event_t *event, fu_fsm_event_t *out);

/* A new internal event of category FU_EVENT_CAT_OTHER with its id and
 * argument; NULL when no memory. */
fu_fsm_event_t *fu_ha_internal_event(u16 id, u32 arg);

FU_END_DECLS

#endif /* FU_HA_INTERNAL_H */
