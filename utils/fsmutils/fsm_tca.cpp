// Transition counters.  Every registered state table is linked once into the
// counter registry, a circular list through a sentinel table.  A table
// records only once counting is switched on for it by the diagnostics; until
// the diagnostics exist no table records, so counting has nothing to do.
#include "fsm_tca.h"

#include "fsm_engine.h"

namespace {

// The registry's sentinel: the head of the circular list is its link.
fu_fsm_state_table_t tca_sentinel = {"a dummy fsm name", nullptr, nullptr, 0, 0, nullptr, nullptr,
                                     nullptr, nullptr, &tca_sentinel};

}  // namespace

extern "C" void fu_fsm_tca_init(fu_fsm_state_table_t *table)
{
    if (table == nullptr || table->tca_next != nullptr)
        return;
    table->tca_next = tca_sentinel.tca_next;
    tca_sentinel.tca_next = table;
}

extern "C" void fu_fsm_tca_incr(fu_fsm_t *, const fu_fsm_event_t *)
{
}
