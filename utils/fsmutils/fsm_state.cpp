// State tables: the lookup of the transition for (state, event) in one of a
// table's per-state arrays, with the fallback to the FU_FSM_STATE_ANY list.
#include "fsm_engine.h"

#include "fu_debug.h"

namespace {

inline fu_fsm_transition_t *find_in_list(fu_fsm_transition_list_t *list, u16 event)
{
    if (list == nullptr)
        return nullptr;
    for (u32 i = 0; i < list->num_trans; ++i) {
        if (list->trans[i].event == event)
            return &list->trans[i];
    }
    return nullptr;
}

inline fu_fsm_state_table_t *table_of(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return nullptr;
    }
    return fsm->table;
}

// The lookup behind the four exported entry points.
fu_fsm_transition_t *lookup(fu_fsm_t *fsm, fu_fsm_state_table_t *table, u16 state, u16 event,
                            fu_fsm_transition_list_t **per_state)
{
    if (per_state == nullptr) {
        FSM_ASSERT(per_state != nullptr);
        return nullptr;
    }
    if (event > table->num_events)
        return nullptr;
    if (state == FU_FSM_STATE_SAME || state == FU_FSM_STATE_ANY)
        return nullptr;
    if (state <= table->num_states) {
        fu_fsm_transition_t *t = find_in_list(per_state[state], event);
        if (t != nullptr)
            return t;
    }
    // A table whose states end below FU_FSM_STATE_ANY has no entry for it.
    if (table->num_states < FU_FSM_STATE_ANY)
        return nullptr;
    fu_fsm_transition_t *t = find_in_list(per_state[FU_FSM_STATE_ANY], event);
    if (t != nullptr)
        fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "fu_fsm_get_transition: transition found in ANY\n");
    return t;
}

}  // namespace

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
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, table->curr_trans);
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
