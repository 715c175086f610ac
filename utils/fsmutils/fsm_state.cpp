// State tables: the lookup of the transition for (state, event) in one of a
// table's per-state arrays, with the fallback to the FU_FSM_STATE_ANY list.
#include "fsm_engine.h"

#include "fu_debug.h"
#include "fsm_path_internal.h"

using fu_path::lookup;
using fu_path::table_of;

extern "C" {

fu_fsm_transition_t *fu_fsm_get_transition_from_state_array(fu_fsm_t *fsm, u16 state, u16 event,
                                                            fu_fsm_transition_list_t **per_state)
{
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, per_state);
}

fu_fsm_transition_t *fu_fsm_get_transition(fu_fsm_t *fsm, u16 state, u16 event)
{
    return fu_path::current_transition(fsm, state, event);
}

fu_fsm_transition_t *fu_fsm_get_active_transition(fu_fsm_t *fsm, u16 state, u16 event)
{
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, table->active_trans);
}

fu_fsm_transition_t *fu_fsm_get_standby_transition(fu_fsm_t *fsm, u16 state, u16 event)
{
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, table->standby_trans);
}

}  // extern "C"
