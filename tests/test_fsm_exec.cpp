// One event on one FSM: the lookup, the log, the action with its follow-up
// chain, the state changes, errors in the middle of a chain and the recorded
// message id.
#include "fsmutils.h"
#include "debug_lines.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// ST_A starts at 3 because FU_FSM_STATE_SAME has a number of its own, printed as S1 in the last
// test.
enum : u16 { ST_IDLE = 0, ST_A = 3, ST_B = 4, ST_C = 5, ST_D = 6 };
enum : u16 { EV_START = 1, EV_NEXT = 2, EV_LAST = 3, EV_FAIL = 4, EV_ANY = 5, EV_NOLOG = 6 };

// The actions append their names here, so the vector shows which ran and in what order.
std::vector<std::string> trail;
u32 fail_with = 0;
u32 seen_flags_at_start = 0;

// The returned event passes to the engine, which must free it whether it runs or not. The block
// count in TearDown checks this.
fu_fsm_event_t *follow(u16 id)
{
    fu_fsm_event_t *e = fu_fsm_event_new();
    e->event_id = id;
    e->category = FU_EVENT_CAT_OTHER;
    return e;
}

// Its follow-up EV_NEXT has a transition only in ST_A, so the chain goes on only if the state
// changes before the follow-up is looked up.
fu_fsm_event_t *act_start(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    trail.push_back("start:" + std::to_string(ev->event_id));
    seen_flags_at_start = ctx->out_flags;
    return follow(EV_NEXT);
}
fu_fsm_event_t *act_next(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    trail.push_back("next");
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return follow(EV_LAST);
}
fu_fsm_event_t *act_last(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    trail.push_back("last");
    return nullptr;
}
fu_fsm_event_t *act_fail(fu_fsm_event_t *, fu_fsm_context_t *, u32 *error)
{
    trail.push_back("fail");
    *error = fail_with;
    return follow(EV_LAST); // freed unexecuted
}
fu_fsm_event_t *act_plain(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *)
{
    trail.push_back("plain:" + std::to_string(ev->event_id));
    return nullptr;
}
// Returns event 7, the one that started it. The FSM is then in ST_B, which has no transition for
// it.
fu_fsm_event_t *act_follow_unknown(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    trail.push_back("to_unknown");
    return follow(EV_NOLOG + 1);
}
u32 data_seen = 0;
fu_fsm_event_t *act_read_data(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *)
{
    std::memcpy(&data_seen, ev->app_data, 4);
    return nullptr;
}

class FsmExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        trail.clear();
        fail_with = 0;
        table_.set(ST_IDLE, {trans(EV_START, ST_A, act_start), trans(EV_FAIL, ST_D, act_fail),
                             trans(EV_NOLOG, FU_FSM_STATE_SAME, act_plain, FU_FSM_TRANS_FLAG_NO_LOG),
                             trans(EV_NOLOG + 1, ST_B, act_follow_unknown)});
        table_.set(ST_A, {trans(EV_NEXT, ST_B, act_next)});
        table_.set(ST_B, {trans(EV_LAST, ST_C, act_last)});
        // Searched when the current state has no transition of its own for the event.
        table_.set(FU_FSM_STATE_ANY, {trans(EV_ANY, FU_FSM_STATE_SAME, act_plain)});
        std::memset(&fsm_, 0, sizeof fsm_);
        ASSERT_EQ(fu_fsm_init(&fsm_, ST_IDLE, table_.get(), 1, 0, nullptr, "exec"), FU_OK);
        ev_ = fu_fsm_event_new();
        ev_->category = FU_EVENT_CAT_OTHER;
        // Counted once the FSM and ev_ exist, so a different count in TearDown means that a test
        // or the engine kept or lost a block.
        blocks_ = kelvo_test::live_blocks();
    }
    void TearDown() override
    {
        // Must come before the frees below, which would lower the count.
        EXPECT_EQ(kelvo_test::live_blocks(), blocks_) << "every working event is freed";
        FU_FREE(ev_);
        fu_fsm_destroy(&fsm_);
        // Some tests raise this global, and it would change the event size for later ones.
        fu_global.gresource_id_size = 0;
    }
    // Uses the same ev_ each time. The engine runs on a working copy, so the event stays the
    // test's and can be sent again.
    u32 run(u16 id)
    {
        ev_->event_id = id;
        return fu_fsm_execute(&fsm_, ev_);
    }
    u32 log_entries() { return fu_fsm_log_next(fsm_.log_buf); }

    // Seven states, 0 to ST_D, and eight events, 0 to EV_NOLOG + 1.
    StateTable table_{7, 8};
    fu_fsm_t fsm_;
    fu_fsm_event_t *ev_ = nullptr;
    u32 blocks_ = 0;
};

TEST_F(FsmExec, FollowUpChainRunsOnTheSameFsm)
{
    EXPECT_EQ(run(EV_START), FU_OK);
    EXPECT_EQ(trail, (std::vector<std::string>{"start:1", "next", "last"}));
    EXPECT_EQ(fsm_.kesk_data.state, ST_C);
    EXPECT_EQ(log_entries(), 3u);
    const fu_fsm_log_entry_t *e = fu_fsm_log_entry_at(fsm_.log_buf, 1);
    // A log entry holds the state in which the event arrived, not the one it led to.
    EXPECT_EQ(fu_fsm_log_entry_state(e), (u32)ST_A);
    EXPECT_EQ(fu_fsm_log_entry_event(e), (u16)EV_NEXT);
    // Set by the second action and still there after the third: flags are cleared once for each
    // call, not for each event of the chain.
    EXPECT_TRUE(fu_fsm_context_is_out_flag_set(&fsm_.ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA));
}

TEST_F(FsmExec, ChainEndsAtAnEventWithoutTransition)
{
    EXPECT_EQ(run(EV_NOLOG + 1), FU_OK);
    EXPECT_EQ(trail, (std::vector<std::string>{"to_unknown"}));
    EXPECT_EQ(fsm_.kesk_data.state, ST_B);
    // The event that found no transition is logged too, after the one that ran. It ends the chain
    // without an error.
    ASSERT_EQ(log_entries(), 2u);
    fu_fsm_curr_log_info_t info;
    ASSERT_EQ(fu_fsm_get_curr_log_info(&fsm_.ctx, &info), FU_OK);
    EXPECT_EQ(info.state, (u16)ST_B);
    EXPECT_EQ(info.event, (u16)(EV_NOLOG + 1));
    EXPECT_EQ(info.next_state, 0u); // no transition in state B
}

TEST_F(FsmExec, ErrorInTheMiddleOfAChain)
{
    fail_with = 0x2a;
    // The action's error code is returned unchanged.
    EXPECT_EQ(run(EV_FAIL), 0x2au);
    EXPECT_EQ(trail, (std::vector<std::string>{"fail"})); // the follow-up never ran
    EXPECT_EQ(fsm_.kesk_data.state, ST_D);                // the state changed all the same
}

TEST_F(FsmExec, AnyFallbackAndSameState)
{
    EXPECT_EQ(run(EV_ANY), FU_OK);
    EXPECT_EQ(trail, (std::vector<std::string>{"plain:5"}));
    // FU_FSM_STATE_SAME is not stored as a state; the FSM stays where it was.
    EXPECT_EQ(fsm_.kesk_data.state, ST_IDLE);
    EXPECT_EQ(log_entries(), 1u);
}

TEST_F(FsmExec, NoLogTransitionIsNotLogged)
{
    EXPECT_EQ(run(EV_NOLOG), FU_OK);
    EXPECT_EQ(trail.size(), 1u);
    EXPECT_EQ(log_entries(), 0u);
}

TEST_F(FsmExec, UnknownEventIsLoggedAndIgnored)
{
    // EV_LAST has a transition only in ST_B, so in ST_IDLE nothing matches, not even the fallback
    // state.
    EXPECT_EQ(run(EV_LAST), FU_OK);
    EXPECT_TRUE(trail.empty());
    EXPECT_EQ(fsm_.kesk_data.state, ST_IDLE);
    EXPECT_EQ(log_entries(), 1u);
}

TEST_F(FsmExec, FlagsClearedAtStartExceptTheKeepingOnes)
{
    fsm_.ctx.out_flags = 0xfff;
    EXPECT_EQ(run(EV_START), FU_OK);
    // Read inside the first action, so this proves that the clearing comes before it: 0xfff
    // without 0x1ce leaves 0xe31.
    EXPECT_EQ(seen_flags_at_start, 0xfffu & ~0x1ceu);
    EXPECT_TRUE(fu_fsm_context_is_out_flag_set(&fsm_.ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG));
}

TEST_F(FsmExec, RecordsTheMessageIdOfTransportEvents)
{
    fsm_.kesk_data.last_msg_id = 77;
    EXPECT_EQ(run(EV_ANY), FU_OK); // category OTHER: unchanged
    EXPECT_EQ(fsm_.kesk_data.last_msg_id, 77u);
    pavo_msg_t h;
    kelvo_test::make_pavo_event(ev_, 2, 500, EV_ANY, &h);
    EXPECT_EQ(fu_fsm_execute(&fsm_, ev_), FU_OK);
    EXPECT_EQ(fsm_.kesk_data.last_msg_id, pavo_msg_id_get(&h));
    // Executing the event did not drop the message, so the test does. The category is then set
    // back because ev_ no longer has a live message.
    fu_pavo_drop(2, &h);
    ev_->category = FU_EVENT_CAT_OTHER;
}

TEST_F(FsmExec, ActionsGetACopyWithTheirOwnData)
{
    table_.set(ST_IDLE, {trans(EV_START, FU_FSM_STATE_SAME, act_read_data)});
    // Must be set before fu_fsm_event_new, since the event's data area takes its size from it.
    // That is why ev_ from SetUp is not used here.
    fu_global.gresource_id_size = 4;
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->event_id = EV_START;
    const u32 rid = 0xfeedbeef;
    std::memcpy(ev->app_data, &rid, 4);
    EXPECT_EQ(fu_fsm_execute(&fsm_, ev), FU_OK);
    EXPECT_EQ(data_seen, rid);
    FU_FREE(ev);
}

TEST_F(FsmExec, EventWithTheWrongDataSizeFailsTheCall)
{
    table_.set(ST_IDLE, {trans(EV_START, ST_A, act_plain)});
    fu_global.gresource_id_size = 4;
    // A pair block's event that was never initialised has app_data_len 0.
    fu_fsm_event_pair_t *pair = fu_fsm_event_pair_new(1);
    pair->event.event_id = EV_START;
    __assert_fsm_line = 0;
    // The event has 0 bytes of data where 4 are expected. The call fails before the lookup, so
    // neither state nor trail changes.
    EXPECT_EQ(fu_fsm_execute(&fsm_, &pair->event), FU_ERR_BAD_ARG);
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_TRUE(trail.empty()); // no blank event ran
    EXPECT_EQ(fsm_.kesk_data.state, ST_IDLE);
    FU_FREE(pair);
}

TEST_F(FsmExec, WorkingEventAllocationFailure)
{
    fsm_.ctx.out_flags = FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA;
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(run(EV_START), FU_ERR_NO_MEMORY);
    EXPECT_TRUE(trail.empty());
    // The working event is allocated before the flags are cleared, so a failed call leaves the
    // context as it was.
    EXPECT_EQ(fsm_.ctx.out_flags, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA); // not cleared
}

TEST_F(FsmExec, NullArguments)
{
    __assert_fsm_line = 0;
    EXPECT_NE(fu_fsm_execute(nullptr, ev_), FU_OK);
    EXPECT_NE(fu_fsm_execute(&fsm_, nullptr), FU_OK);
    EXPECT_NE(__assert_fsm_line, 0u);
}

TEST_F(FsmExec, TransitionLinesGoThroughTheFsmFilter)
{
    // A key of type 26 (last byte, host order): its first four bytes are the filter id.
    fu_fsm_t keyed;
    std::memset(&keyed, 0, sizeof keyed);
    ASSERT_EQ(fu_fsm_init(&keyed, ST_IDLE, table_.get(), 0x00c0ffee, 26u << 24, nullptr, "keyed"),
              FU_OK);
    // A count of its own, because the second FSM holds blocks that the fixture's count does not
    // include.
    const u32 blocks = kelvo_test::live_blocks();
    mirbo_ctl_set_hist_check(0xffffffffu, 1); // no history records
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    loqet_ctl_reset();
    ev_->event_id = EV_ANY;
    EXPECT_EQ(fu_fsm_execute(&keyed, ev_), FU_OK);
    using kelvo_test::printed;
    EXPECT_TRUE(printed("fu_fsm_execute: (keyed) "));
    EXPECT_TRUE(printed("    current state [S0]"));
    EXPECT_TRUE(printed("    current event [E5]"));
    EXPECT_TRUE(printed("    next state    [S1]")); // FU_FSM_STATE_SAME by its table name
    u32 last[5];
    mirbo_ctl_last_chk_int_all(last);
    EXPECT_EQ(last[0], FU_DEBUG_LEVEL_ERROR);
    EXPECT_EQ(last[2], 0x00c0ffeeu); // id32 from the key

    // With every level off nothing is printed.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 0);
    // Removes the lines of the first run, so the count below covers the second run only.
    loqet_ctl_reset();
    EXPECT_EQ(fu_fsm_execute(&keyed, ev_), FU_OK);
    EXPECT_EQ(loqet_ctl_line_count(), 0u);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks);
    fu_fsm_destroy(&keyed);
}

}  // namespace
