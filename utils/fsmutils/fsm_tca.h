/*
 * fsm_tca.h - transition counters per state table.
 */
#ifndef FU_FSM_TCA_H
#define FU_FSM_TCA_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;
typedef struct fu_fsm_state_table_s fu_fsm_state_table_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;

/* Links a state table into the counter registry (once per table). */
FU_EXPORT void fu_fsm_tca_init(fu_fsm_state_table_t *table);
/* Counts one processed event against the FSM's current state while its table
 * is recording. */
FU_EXPORT void fu_fsm_tca_incr(fu_fsm_t *fsm, const fu_fsm_event_t *event);

FU_END_DECLS

#endif /* FU_FSM_TCA_H */
