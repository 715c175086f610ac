// Transition counters.  A table records only once counting is switched on for
// it by the diagnostics; until the diagnostics exist no table records, so
// linking and counting have nothing to do.
#include "fsm_tca.h"

extern "C" void fu_fsm_tca_init(fu_fsm_state_table_t *)
{
}

extern "C" void fu_fsm_tca_incr(fu_fsm_t *, const fu_fsm_event_t *)
{
}
