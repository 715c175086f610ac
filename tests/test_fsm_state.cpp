// State tables: the lookup of the transition for (state, event), with the
// FU_FSM_STATE_ANY fallback and the active and standby arrays.
#include "fsmutils.h"
#include "debug_lines.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// Fixture with one table whose lists overlap on purpose: event 4 appears twice under state 3 and
// again under ANY, each time with a different next state. The next state alone therefore tells
// which entry the lookup chose.
class FsmState : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        // State 0 and 3 have their own lists; ANY holds the fallbacks.
        table_.set(0, {trans(1, 3, nullptr)});
        table_.set(3, {trans(4, 5, nullptr), trans(4, 6, nullptr), trans(2, 7, nullptr)});
        table_.set(FU_FSM_STATE_ANY, {trans(4, 9, nullptr), trans(5, 8, nullptr), trans(7, 4, nullptr)});
        table_.set(FU_FSM_STATE_SAME, {trans(4, 9, nullptr)}); // never read
        table_.set(4, {});                                     // an empty list
        table_.set(3, {trans(4, 10, nullptr)}, true);          // the standby array
        std::memset(&fsm_, 0, sizeof fsm_);
        ASSERT_EQ(fu_fsm_init(&fsm_, 0, table_.get(), 1, 0, nullptr, "lookup"), FU_OK);
        // Cleared after the initialisation, so that a nonzero line can only come from a lookup.
        __assert_fsm_line = 0;
    }
    void TearDown() override { fu_fsm_destroy(&fsm_); }

    // Returns -1 when no transition is found, a value that no real next state in these tables can
    // have.
    int next_of(u16 state, u16 event)
    {
        fu_fsm_transition_t *t = fu_fsm_get_transition(&fsm_, state, event);
        return t ? t->next_state : -1;
    }
    StateTable table_{6, 7};
    fu_fsm_t fsm_;
};

TEST_F(FsmState, LookupRules)
{
    // For state 3 and event 4 the candidates are 5 and 6 in its own list and 9 under ANY, and the
    // first in list order, 5, wins. Event 5 is missing from that list, so ANY supplies 8.
    struct Case {
        u16 state, event;
        int next;
        const char *why;
    } cases[] = {
        {3, 4, 5, "own list before ANY; the earlier of two wins"},
        {3, 2, 7, "own list"},
        {3, 5, 8, "not in the own list: ANY"},
        {0, 1, 3, "state 0 is an ordinary state"},
        {0, 4, 9, "state 0 falls back to ANY"},
        {4, 4, 9, "empty list falls back to ANY"},
        {5, 5, 8, "NULL entry falls back to ANY"},
        {200, 5, 8, "a state above num_states still finds ANY"},
        {3, 7, 4, "event num_events is accepted"},
        {3, 8, -1, "event above num_events finds nothing, ANY included"},
        {FU_FSM_STATE_SAME, 4, -1, "state 1 has no transitions"},
        {FU_FSM_STATE_ANY, 4, -1, "state 2 has no transitions"},
        {3, 6, -1, "nowhere"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(next_of(c.state, c.event), c.next) << c.why;
    EXPECT_EQ(__assert_fsm_line, 0u) << "no lookup above is an error";
}

TEST_F(FsmState, CurrentArrayFollowsTheNodeRole)
{
    EXPECT_EQ(next_of(3, 4), 5);
    // Only the table's role changes; the same FSM, state and event now give 10 from the standby
    // array.
    table_.use_standby();
    EXPECT_EQ(next_of(3, 4), 10);
    fu_fsm_transition_t *a = fu_fsm_get_active_transition(&fsm_, 3, 4);
    fu_fsm_transition_t *s = fu_fsm_get_standby_transition(&fsm_, 3, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(a->next_state, 5u);
    EXPECT_EQ(s->next_state, 10u);
    // The active array answers this pair through its ANY list. The two arrays never back each
    // other up, so the standby lookup finds nothing.
    EXPECT_EQ(fu_fsm_get_standby_transition(&fsm_, 3, 5), nullptr); // standby has no ANY list
}

TEST_F(FsmState, MissingArrayOrFsmAsserts)
{
    table_.drop_standby_array();
    EXPECT_EQ(fu_fsm_get_standby_transition(&fsm_, 3, 4), nullptr);
    // A missing array asserts, whereas a transition that is merely absent returns null quietly.
    EXPECT_NE(__assert_fsm_line, 0u);
    __assert_fsm_line = 0;
    EXPECT_EQ(fu_fsm_get_transition(nullptr, 3, 4), nullptr);
    EXPECT_NE(__assert_fsm_line, 0u);
}

TEST_F(FsmState, AnyFallbackIsTracedForTheFsm)
{
    // The trace is printed only at an enabled level, so the level is switched on for this one
    // lookup and off again afterwards.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    loqet_ctl_reset();
    EXPECT_EQ(next_of(3, 5), 8);
    EXPECT_TRUE(kelvo_test::printed("fu_fsm_get_transition: transition found in ANY"));
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 0);
}

TEST(FsmStateSmall, TableWithoutAnAnyEntryFindsNoFallback)
{
    // One ordinary state: the per-state arrays hold a single entry, so there is
    // no FU_FSM_STATE_ANY entry to fall back to (and none may be read).
    kelvo_test::reset_engine_state();
    StateTable small(0, 3);
    small.set(0, {trans(1, 0, nullptr)});
    fu_fsm_t f;
    std::memset(&f, 0, sizeof f);
    ASSERT_EQ(fu_fsm_init(&f, 0, small.get(), 1, 0, nullptr, "small"), FU_OK);
    fu_fsm_transition_t *t = fu_fsm_get_transition(&f, 0, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->event, 1u);
    // Event 2 is within the limit of 3, so the lookup gets past the range check, searches the list
    // and reaches the point where it would turn to ANY.
    EXPECT_EQ(fu_fsm_get_transition(&f, 0, 2), nullptr);   // not in the list
    EXPECT_EQ(fu_fsm_get_transition(&f, 7, 1), nullptr);   // above num_states
    EXPECT_EQ(fu_fsm_get_standby_transition(&f, 0, 2), nullptr);
    fu_fsm_destroy(&f);
}

TEST(FsmStateStatic, TablesAsConstantData)
{
    // The macro declares a list with room for exactly two transitions, which allows static
    // initialisation. It is a type of its own, hence the cast to the general list type below.
    static FU_FSM_TRANSITION_LIST(2) idle = {2, {{1, 3, nullptr, 0}, {2, 4, nullptr, 0}}};
    static fu_fsm_transition_list_t *active[5] = {
        (fu_fsm_transition_list_t *)&idle, nullptr, nullptr, nullptr, nullptr};
    // The same array serves as active and as standby, so the node's role makes no difference here.
    // With 4 as the highest state it needs five entries, 0 to 4.
    static fu_fsm_state_table_t table = {"static", nullptr, nullptr, 4, 2, active, active,
                                         nullptr, nullptr, nullptr};
    fu_fsm_t f;
    std::memset(&f, 0, sizeof f);
    ASSERT_EQ(fu_fsm_init(&f, 0, &table, 1, 0, nullptr, "static"), FU_OK);
    fu_fsm_transition_t *t = fu_fsm_get_transition(&f, 0, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->next_state, 4u);
    fu_fsm_destroy(&f);
}

}  // namespace
