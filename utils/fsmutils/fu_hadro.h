/*
 * fu_hadro.h - the system manager: heartbeat and the conditional service.
 */
#ifndef FU_HADRO_H
#define FU_HADRO_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;

#define FU_CONDNAL_REQ_OPCODE 2546u

/* With force 0 sends a heartbeat once the interval has elapsed and returns the
 * milliseconds left (0 when none is known); non-zero force sends at once. */
FU_EXPORT u32 fu_hadro_update_and_send_heartbeat(u32 force);
/* The conditional-service cleanup request: FU_MSG_CONSUMED when taken, else 0. */
FU_EXPORT u32 fu_handle_condnal_msg(fu_fsm_event_t *event);

FU_END_DECLS

#endif /* FU_HADRO_H */
