// fsm_path_internal.h - inline forms of the steps that every executed event
// takes: the transition lookup, the event copy and the wall-clock reading.
// The exported functions are built on them, and the library's own per-event
// path uses them directly, without a call through the exported symbol.  C++
// only, not installed.
#ifndef FU_FSM_PATH_INTERNAL_H
#define FU_FSM_PATH_INTERNAL_H

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_time.h"
#include "global.h"

#include <cstring>
#include <sys/time.h>

namespace fu_path {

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

// The transition for (state, event) in one of the table's per-state arrays,
// with the fallback to the FU_FSM_STATE_ANY list.
inline fu_fsm_transition_t *lookup(fu_fsm_t *fsm, fu_fsm_state_table_t *table, u16 state,
                                   u16 event, fu_fsm_transition_list_t **per_state)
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

inline fu_fsm_state_table_t *table_of(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return nullptr;
    }
    return fsm->table;
}

// fu_fsm_get_transition: the FSM's current transitions.
inline fu_fsm_transition_t *current_transition(fu_fsm_t *fsm, u16 state, u16 event)
{
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, table->curr_trans);
}

// The copy of fu_fsm_copy_event once its checks are passed: every byte of the
// fixed part and of the n bytes of application data, which the copy then
// owns.
inline void copy_event(fu_fsm_event_t *dst, fu_fsm_event_t *src, u32 n)
{
    if (dst != src)
        std::memmove(dst, src, sizeof *dst + n);
    dst->app_data_len = n;
    if (n > 0)
        dst->app_data = reinterpret_cast<u8 *>(dst + 1);
}

// fu_fsm_get_time_of_day: the application's source when the start-up flags
// ask for it and one is set (a flag without a source falls back to the
// system clock rather than calling NULL), otherwise the system clock.
inline fu_time_of_day_fn_t app_time_source()
{
    if (!(fu_global.flags & FU_GLOBAL_FLAG_APP_TIME))
        return nullptr;
    return fu_global.time_fn;
}

inline int time_of_day(struct timeval *tv, struct timezone *tz)
{
    fu_time_of_day_fn_t fn = app_time_source();
    if (!fn)
        return gettimeofday(tv, tz);
    return fn(tv, tz);
}

} // namespace fu_path

#endif
