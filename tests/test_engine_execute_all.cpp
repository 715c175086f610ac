// One message over its (FSM, event) pairs: the opening, the out flags applied
// after each pair, post_action, the one store write, the disposal of the
// message and the release of dropped transactions.
#include "fsmutils.h"
#include "fsm_test_app.h"
#include "debug_lines.h"
#include "durno_ctl.h"
#include "error_log.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

// Neighbour entry points replaced for this program: the heartbeat is counted
// and the store write can be made to fail.
static u32 heartbeats = 0;
// While this is non-zero it replaces the answer of the store write; 0 lets the real answer
// through.
static u32 kesk_write_result = 0;
static u32 kesk_write_calls = 0;
// C linkage gives this the library's symbol name, so the executor's calls arrive here. The real
// heartbeat is not sent.
extern "C" u32 fu_hadro_update_and_send_heartbeat(u32)
{
    ++heartbeats;
    return 0;
}
// The real function runs even when a failure is to be reported, so its side effects take place and
// only the answer changes. RTLD_NEXT finds the definition behind this one; a plain call by name
// would recurse.
extern "C" u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *fsm, fu_fsm_event_t *event)
{
    using fn_t = u32 (*)(fu_fsm_context_t *, fu_fsm_t *, fu_fsm_event_t *);
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "fu_kesk_write"));
    ++kesk_write_calls;
    const u32 r = real ? real(ctx, fsm, event) : 0;
    return kesk_write_result ? kesk_write_result : r;
}

// The FSM-record queueing, replaced to see what the executor asks for.
static std::vector<std::string> record_calls;
static u32 add_record_result = 0; // what the next record queueing answers
// Notes the FSM's name in place of queueing a record. The prepared answer is used up by one call,
// so a single failure can be planted among several pairs.
extern "C" u32 fu_fsm_add_fsm_keys_to_kesk(fu_fsm_context_t *, fu_fsm_t *fsm)
{
    record_calls.push_back(std::string("add:") + fsm->name);
    const u32 r = add_record_result;
    add_record_result = 0;
    return r;
}
extern "C" u32 fu_fsm_del_fsm_keys_from_kesk(fu_fsm_context_t *, fu_fsm_t *fsm)
{
    record_calls.push_back(std::string("del:") + fsm->name);
    return 0;
}

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// Each id selects the action of the same name through the table built in SetUp. The numbers show
// up in post_calls, where "4/2" stands for EV_WRITE, so renumbering changes expected texts.
enum : u16 {
    EV_HOLD = 1,
    EV_DROP = 2,
    EV_NOP = 3,
    EV_WRITE = 4,
    EV_BADWRAP = 5,
    EV_DROP_HOLD = 6,
    EV_HOLD_REINIT = 7,
    EV_REINIT = 8,
    EV_WRITE_NO_RECORD = 9,
    EV_WRITE_DELETE = 10
};

// The order in which actions ran, as FSM name and action. Only hold, drop and nop write to it; the
// other actions leave it alone, which matters where its size is compared.
std::vector<std::string> trail;

// The event goes along with the flag because the context has to keep the message it belongs to
// beyond this call.
fu_fsm_event_t *act_hold(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    trail.push_back(std::string(ctx->owner->name) + ":hold");
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    return nullptr;
}
// No event is passed, since the flag concerns the transaction the FSM already holds and not the
// message being processed. The write flag makes this action queue an FSM record as well.
fu_fsm_event_t *act_drop(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    trail.push_back(std::string(ctx->owner->name) + ":drop");
    fu_fsm_context_set_out_flag(ctx,
                                FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX |
                                    FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA,
                                nullptr);
    return nullptr;
}
fu_fsm_event_t *act_drop_hold(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    // Releases the current transaction and holds the new message in its place.
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX, nullptr);
    // Set after the drop, so that the drop takes the older transaction and this message becomes
    // the one held.
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    return nullptr;
}
fu_fsm_event_t *act_hold_reinit(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    // Holds the message, then starts the FSM over within the same action.
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    fu_fsm_reinit(ctx->owner, 0);
    return nullptr;
}
fu_fsm_event_t *act_reinit(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    fu_fsm_reinit(ctx->owner, 0);
    return nullptr;
}
fu_fsm_event_t *act_nop(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    trail.push_back(std::string(ctx->owner->name) + ":nop");
    return nullptr;
}
fu_fsm_event_t *act_write(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return nullptr;
}
// Asks for the store write but keeps the FSM's own record out of it, so neither an add nor a
// delete is queued.
fu_fsm_event_t *act_write_no_record(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    fu_fsm_context_set_out_flag(ctx,
                                FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA |
                                    FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO,
                                nullptr);
    return nullptr;
}
// With the delete flag the same write request queues the removal of the FSM's record in place of
// an add.
fu_fsm_event_t *act_write_delete(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    fu_fsm_context_set_out_flag(ctx,
                                FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA | FU_FSM_CONTEXT_FLAG_DELETE_FSM,
                                nullptr);
    return nullptr;
}
fu_fsm_event_t *act_badwrap(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    // A wrapper flag without a wrapper event: the record cannot be queued.
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM, ev);
    return nullptr;
}

std::vector<std::string> post_calls;
// Stores the event id and how many trail entries existed at the time of the call, which shows both
// the event handed over and how far the pairs had got.
u32 post_action(fu_fsm_event_t *ev)
{
    post_calls.push_back(std::to_string(ev->event_id) + "/" + std::to_string(trail.size()));
    return 0;
}

constexpr u32 kSap = 9;
// The only opcode SetUp registers; kOpc + 1 serves as the unknown one. The trace texts below spell
// out 300, so they must change along with it.
constexpr u32 kOpc = 300;

// Three FSMs, F1 to F3, share one transition table, and each test feeds them messages through
// fu_fsm_execute_all. Helpers build the events and pair lists and note them for release in
// TearDown, while messages and wrappers are left for the executor to dispose of. Comparing live
// blocks with blocks_ plus the noted ones therefore shows whether the executor leaked or freed too
// much.
class ExecuteAll : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        trail.clear();
        post_calls.clear();
        heartbeats = 0;
        record_calls.clear();
        kesk_write_result = 0;
        kesk_write_calls = 0;
        // Both states get the same transitions and none of them changes the state, so an event
        // acts alike however many came before it.
        for (u16 s : {0, 3})
            table_.set(s, {trans(EV_HOLD, FU_FSM_STATE_SAME, act_hold),
                           trans(EV_DROP, FU_FSM_STATE_SAME, act_drop),
                           trans(EV_NOP, FU_FSM_STATE_SAME, act_nop),
                           trans(EV_WRITE, FU_FSM_STATE_SAME, act_write),
                           trans(EV_BADWRAP, FU_FSM_STATE_SAME, act_badwrap),
                           trans(EV_DROP_HOLD, FU_FSM_STATE_SAME, act_drop_hold),
                           trans(EV_HOLD_REINIT, FU_FSM_STATE_SAME, act_hold_reinit),
                           trans(EV_REINIT, FU_FSM_STATE_SAME, act_reinit),
                           trans(EV_WRITE_NO_RECORD, FU_FSM_STATE_SAME, act_write_no_record),
                           trans(EV_WRITE_DELETE, FU_FSM_STATE_SAME, act_write_delete)});
        kelvo_test::add_msg_info(&info_, kOpc, FU_OPC_PAVO_LOG);
        for (int i = 0; i < 3; ++i) {
            std::memset(&fsm_[i], 0, sizeof fsm_[i]);
            const std::string name = "F" + std::to_string(i + 1);
            ASSERT_EQ(fu_fsm_init(&fsm_[i], 0, table_.get(), i + 1, 0, nullptr, name.c_str()), FU_OK);
        }
        // Counted after the FSMs are set up, so their own allocations belong to the baseline and
        // do not look like leaks.
        blocks_ = kelvo_test::live_blocks();
        // Cleared last, so that a non-zero value in a test comes from the test and not from the
        // setup.
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // The executor does not free the events and pair lists it is given, so they are released
        // here.
        for (auto *p : blocks_to_free_)
            FU_FREE(p);
        for (auto &f : fsm_) {
            // Has to come before the destroy, while the context still knows the held messages and
            // wrappers.
            fu_fsm_reinit(&f, 0); // releases what a test left held
            fu_fsm_destroy(&f);
        }
        // The hook is global and points into this program; left in place it would also run in
        // tests that never asked for it.
        fu_global.post_action = nullptr;
    }

    // A pair list whose every pair carries `proto`, one pair per (fsm, event id).
    fu_fsm_event_pair_t *pairs(const fu_fsm_event_t *proto,
                               std::vector<std::pair<fu_fsm_t *, u16>> items)
    {
        // All pairs share one allocation, so a list adds a single block to the live count and a
        // single free releases it, however many pairs it has.
        fu_fsm_event_pair_t *block = fu_fsm_event_pair_new((u32)items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(block, (u32)i);
            fu_fsm_event_init(&p->event);
            fu_fsm_copy_event(&p->event, const_cast<fu_fsm_event_t *>(proto));
            // Must follow the copy, which would overwrite the id with that of the prototype.
            p->event.event_id = items[i].second;
            p->fsm = items[i].first;
            // The list runs in the order of the items, and the last pair ends it with null.
            // Several tests depend on which FSM comes first or last.
            p->next = i + 1 < items.size() ? fu_fsm_event_pair_at(block, (u32)i + 1) : nullptr;
        }
        void *b = block;
        blocks_to_free_.push_back(b);
        return block;
    }
    // Only the event is noted for release. The message behind it is the executor's to drop or
    // hold, and h lets the test ask later whether it is still live.
    fu_fsm_event_t *message(u32 opcode, pavo_msg_t *h)
    {
        fu_fsm_event_t *e = kelvo_test::new_pavo_event(kSap, opcode, 0, h);
        blocks_to_free_.push_back(e);
        return e;
    }
    // The wrapper itself is not noted for release: the executor frees it when its last use goes,
    // and freeing it in TearDown would be a second free.
    fu_fsm_event_t *wrap_event(fu_gwrap_t *w)
    {
        fu_fsm_event_t *e = kelvo_test::make_wrap_event(w);
        blocks_to_free_.push_back(e);
        return e;
    }
    // The tests pass as refs the number of pairs that will carry the wrapper, because each pair
    // either holds it or counts one drop.
    fu_gwrap_t *pavo_wrap(u32 refs, pavo_msg_t *h)
    {
        fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_PAVO);
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = kOpc;
        pavo_ctl_make_received(kSap, &m, &w->msg);
        w->sap = kSap;
        w->references = refs;
        // A copy of the handle, since the wrapper may be freed by the time the test asks about its
        // message.
        if (h)
            *h = w->msg;
        return w;
    }
    // Ids in the order of the drops, so a test can check the sequence and also that nothing was
    // dropped twice.
    std::vector<u32> dropped_ids()
    {
        std::vector<u32> v;
        for (u32 i = 0; i < pavo_ctl_drop_count(); ++i)
            v.push_back(pavo_ctl_drop_get(i)->msg.msg_id);
        return v;
    }

    StateTable table_{4, 10};
    fu_fsm_t fsm_[3];
    fu_pavo_msg_info_t info_;
    u32 blocks_ = 0;
    std::vector<void *> blocks_to_free_;
};

TEST_F(ExecuteAll, NoPairsIsNothing)
{
    EXPECT_EQ(fu_fsm_execute_all(nullptr, 0, 0), FU_OK);
    EXPECT_EQ(pavo_ctl_drop_count(), 0u);
}

TEST_F(ExecuteAll, MessageIsDroppedAfterItsPairsAndLoggedOnce)
{
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}, {&fsm_[1], EV_NOP}}), 0, 0), FU_OK);
    EXPECT_EQ(trail, (std::vector<std::string>{"F1:nop", "F2:nop"}));
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(pavo_ctl_log_count(), 1u); // FU_OPC_PAVO_LOG: opened in the transport's log
    EXPECT_EQ(kesk_write_calls, 1u);     // one store write per message
    // The id is remembered although the action asked for nothing; the restart check compares
    // against this field.
    EXPECT_EQ(fsm_[0].kesk_data.last_msg_id, h.msg_id);
}

TEST_F(ExecuteAll, FirstFsmDecidesTheHold)
{
    pavo_msg_t h1, h2;
    fu_fsm_event_t *m1 = message(kOpc, &h1);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m1, {{&fsm_[0], EV_HOLD}, {&fsm_[1], EV_NOP}}), 0, 0), FU_OK);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&h1)); // held by the first FSM

    fu_fsm_event_t *m2 = message(kOpc, &h2);
    // F1 is not in this list, so its hold on the first message must survive.
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[1], EV_NOP}, {&fsm_[2], EV_HOLD}}), 0, 0), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h2)); // held only by the second FSM: dropped
    EXPECT_TRUE(pavo_ctl_msg_is_live(&h1));
}

TEST_F(ExecuteAll, LaterMessageReleasesTheHeldOneAfterItsOwnDisposal)
{
    pavo_msg_t h1, h2;
    fu_fsm_event_t *m1 = message(kOpc, &h1);
    fu_fsm_execute_all(pairs(m1, {{&fsm_[0], EV_HOLD}, {&fsm_[1], EV_NOP}}), 0, 0);
    fu_fsm_event_t *m2 = message(kOpc, &h2);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_DROP}}), 0, 0), FU_OK);
    // The new message goes first because nobody holds it; the transaction that F1 gave up is
    // released only after that.
    EXPECT_EQ(dropped_ids(), (std::vector<u32>{h2.msg_id, h1.msg_id}));
    EXPECT_EQ(fsm_[0].ctx.num_active_txns, 0u);
    EXPECT_EQ(fsm_[0].ctx.dropped_txns.first, nullptr);
    // Two events and two pair lists are noted by now, so four blocks above the baseline is the
    // exact count; one more would be a leaked transaction.
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, UnregisteredOpcodeIsStillDisposedOf)
{
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc + 1, &h);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}}), 0, 0), FU_ERR_HT_NOT_FOUND);
    EXPECT_TRUE(trail.empty()); // no pair ran
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

// The debug-history record of a trace line of the level that holds the text.
bool hist_recorded(u32 level, const char *text)
{
    for (u32 i = 0; i < mirbo_ctl_event_count(); ++i) {
        fu_debug_rec_t rec;
        std::memset(&rec, 0, sizeof rec);
        u32 event = 0;
        mirbo_ctl_event_get(i, &event, &rec, sizeof rec);
        // The text may fill its array to the last byte, and strstr needs a terminator.
        rec.text[sizeof rec.text - 1] = '\0';
        if (event == FU_DEBUG_HIST_EVENT && rec.level == level && std::strstr(rec.text, text))
            return true;
    }
    return false;
}

// Each of the message's trace lines shows exactly when its own level is on,
// in the print or in the history: the level-100 lines also while level 101
// is off, the level-101 lines not at level 100 alone.
TEST_F(ExecuteAll, TraceLinesFollowTheirOwnLevel)
{
    // The second line is written only when a message is kept, which is why the loop below sends
    // EV_HOLD.
    const char *info_lines[] = {"fu_fsm_execute_all: opened log for pavo_msg(300)",
                                "fu_fsm_execute_all: Not dropping pavo msg("};
    const char *error_lines[] = {"fu_fsm_execute_all: match_msg_id(0), log_already_open(0)",
                                 "fu_fsm_execute_all: done processing event",
                                 "    current event ["};
    struct Case {
        const char *name;
        int print100, print101, hist100, hist101;
    } cases[] = {{"all off", 0, 0, 0, 0},    {"print 100", 1, 0, 0, 0},
                 {"print 101", 0, 1, 0, 0},  {"history 100", 0, 0, 1, 0},
                 {"history 101", 0, 0, 0, 1}, {"both printed", 1, 1, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mirbo_ctl_reset();
        loqet_ctl_reset();
        mirbo_ctl_set_hist_check(0xffffffffu, 1);
        // The value is inverted: 0 lets the level's lines into the history and 1 keeps them out.
        // The wide setting comes before the two single levels, so that these have the last word.
        mirbo_ctl_set_hist_check(FU_DEBUG_LEVEL_INFO, c.hist100 ? 0 : 1);
        mirbo_ctl_set_hist_check(FU_DEBUG_LEVEL_ERROR, c.hist101 ? 0 : 1);
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, c.print100);
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, c.print101);
        pavo_msg_t h;
        fu_fsm_event_t *m = message(kOpc, &h);
        EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_HOLD}}), 0, 0), FU_OK);
        for (const char *line : info_lines) {
            EXPECT_EQ(kelvo_test::printed(line), c.print100 != 0) << line;
            EXPECT_EQ(hist_recorded(FU_DEBUG_LEVEL_INFO, line), c.hist100 != 0) << line;
        }
        for (const char *line : error_lines) {
            EXPECT_EQ(kelvo_test::printed(line), c.print101 != 0) << line;
            EXPECT_EQ(hist_recorded(FU_DEBUG_LEVEL_ERROR, line), c.hist101 != 0) << line;
        }
        // Also covers the two history cases: recording a line must not print it.
        if (!c.print100 && !c.print101) {
            EXPECT_EQ(loqet_ctl_line_count(), 0u);
        }
        fu_fsm_reinit(&fsm_[0], 0); // gives the held message back
    }
}

// An unknown opcode's error-log line is sent while level 100 or 101 is on,
// and not while both are off.
TEST_F(ExecuteAll, UnknownOpcodeIsReportedAtEitherLevel)
{
    struct Case {
        const char *name;
        int print100, print101, hist100;
        bool logged;
    } cases[] = {{"all off", 0, 0, 0, false},
                 {"print 100", 1, 0, 0, true},
                 {"print 101", 0, 1, 0, true},
                 {"history 100", 0, 0, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mirbo_ctl_reset();
        mirbo_ctl_set_hist_check(0xffffffffu, 1);
        mirbo_ctl_set_hist_check(FU_DEBUG_LEVEL_INFO, c.hist100 ? 0 : 1);
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, c.print100);
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, c.print101);
        pavo_msg_t h;
        fu_fsm_event_t *m = message(kOpc + 1, &h);
        EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}}), 0, 0), FU_ERR_HT_NOT_FOUND);
        // Level 100 counts as on even if it only feeds the history, so that case logs although
        // nothing is printed.
        EXPECT_EQ(kelvo_test::error_logged("fu_fsm_execute_all: (Error) "), c.logged);
        EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    }
}

TEST_F(ExecuteAll, PostActionOnceWithTheLastEventAfterItsFlags)
{
    fu_global.post_action = post_action;
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}, {&fsm_[1], EV_NOP}, {&fsm_[2], EV_WRITE}}), 0, 0);
    // Three pairs but one call: id 4 is EV_WRITE from the last pair, and the 2 counts the trail
    // entries of the first two, as act_write adds none.
    EXPECT_EQ(post_calls, (std::vector<std::string>{"4/2"}));
}

TEST_F(ExecuteAll, HeartbeatsBetweenPairsUnderTheSystemManager)
{
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}, {&fsm_[1], EV_NOP}, {&fsm_[2], EV_NOP}}), 0, 0);
    EXPECT_EQ(heartbeats, 0u);
    is_parent_hadro = 1;
    fu_fsm_event_t *m2 = message(kOpc, &h);
    fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_NOP}, {&fsm_[1], EV_NOP}, {&fsm_[2], EV_NOP}}), 0, 0);
    // Three pairs have two gaps between them, so 2 and not 3; the first run sent none because
    // is_parent_hadro was off.
    EXPECT_EQ(heartbeats, 2u);
}

TEST_F(ExecuteAll, RestartCheckSkipsTheMatchingFsm)
{
    fu_global.post_action = post_action;
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    // A pair is skipped when restart_skip is set and last_msg_id equals the id of the message. F1
    // meets both; F2 has an id one higher and must run.
    fsm_[0].kesk_data.restart_skip = 1;
    fsm_[0].kesk_data.last_msg_id = h.msg_id;
    // A leftover hold flag: if the skip did not clear it, it could be taken for a decision about
    // this message.
    fsm_[0].ctx.out_flags = FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;
    fsm_[1].kesk_data.restart_skip = 1;
    fsm_[1].kesk_data.last_msg_id = h.msg_id + 1;
    // The skipped FSM stands last on purpose, to show that post_action still runs. The 1 after the
    // list turns the restart check on; the other tests pass 0.
    fu_fsm_execute_all(pairs(m, {{&fsm_[1], EV_NOP}, {&fsm_[0], EV_NOP}}), 1, 0);
    EXPECT_EQ(trail, (std::vector<std::string>{"F2:nop"}));
    EXPECT_EQ(fsm_[0].ctx.out_flags, 0u);       // cleared although skipped
    EXPECT_EQ(post_calls.size(), 1u);           // the skipped pair is still the last one
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
}

TEST_F(ExecuteAll, LaterSuccessKeepsAnEarlierError)
{
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    // The second pair succeeds, and its success must not wipe out the error of the first.
    EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_BADWRAP}, {&fsm_[1], EV_WRITE}}), 0, 0),
              FU_ERR_BAD_ARG);
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_EQ(fsm_[0].ctx.gwrap, nullptr);
    EXPECT_EQ(fsm_[0].ctx.out_flags & 0xc0u, 0u);
}

TEST_F(ExecuteAll, LaterErrorReplacesAnEarlierOne)
{
    // The planted record error is met by the pair with EV_WRITE, and EV_BADWRAP fails by itself
    // with FU_ERR_BAD_ARG. In the first row that gives BAD_ARG and then NO_MEMORY, so NO_MEMORY is
    // the result; the second row swaps them. In the third the store write comes after all pairs
    // and wins.
    struct Case {
        u16 first, second;
        u32 record_error, write_error, expected;
        const char *why;
    } cases[] = {
        {EV_BADWRAP, EV_WRITE, FU_ERR_NO_MEMORY, 0, FU_ERR_NO_MEMORY,
         "a failed record queueing after a failed wrapper record"},
        {EV_WRITE, EV_BADWRAP, FU_ERR_NO_MEMORY, 0, FU_ERR_BAD_ARG,
         "a failed wrapper record after a failed record queueing"},
        {EV_BADWRAP, EV_NOP, 0, 0x40480003u, 0x40480003u,
         "a failed store write after a failed wrapper record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        add_record_result = c.record_error;
        kesk_write_result = c.write_error;
        pavo_msg_t h;
        fu_fsm_event_t *m = message(kOpc, &h);
        EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], c.first}, {&fsm_[1], c.second}}), 0, 0),
                  c.expected);
        EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
        add_record_result = 0;
        kesk_write_result = 0;
    }
}

TEST_F(ExecuteAll, FailedStoreWriteReachesTheResult)
{
    kesk_write_result = 0x40480003;
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_WRITE}}), 0, 0), 0x40480003u);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h)); // disposed of all the same
    kesk_write_calls = 0;
    // The planted failure is still in force, so FU_OK here can only mean that the store write was
    // not called.
    fu_global.no_kesk_write = 1;
    fu_fsm_event_t *m2 = message(kOpc, &h);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_WRITE}}), 0, 0), FU_OK);
    EXPECT_EQ(kesk_write_calls, 0u);
}

TEST_F(ExecuteAll, FailedDropIsAFailure)
{
    pavo_msg_t h;
    fu_fsm_event_t *m = message(kOpc, &h);
    // The one drop of this message fails, and with no other error in play that failure becomes the
    // result.
    durno_ctl_fail_next("durno_drop", -1, EIO);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m, {{&fsm_[0], EV_NOP}}), 0, 0), FU_ERR_FAILURE);
}

TEST_F(ExecuteAll, InternalEventIsNotDisposedOf)
{
    // There is no transport message behind this event, so there is nothing to drop, but its pair
    // runs and the store write still happens once.
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->category = FU_EVENT_CAT_OTHER;
    blocks_to_free_.push_back(ev);
    EXPECT_EQ(fu_fsm_execute_all(pairs(ev, {{&fsm_[0], EV_NOP}}), 0, 1), FU_OK);
    EXPECT_EQ(trail.size(), 1u);
    EXPECT_EQ(pavo_ctl_drop_count(), 0u);
    EXPECT_EQ(kesk_write_calls, 1u);
}

TEST_F(ExecuteAll, WrapperCountsOneDropPerPairThatDoesNotHoldIt)
{
    pavo_msg_t h;
    fu_gwrap_t *w = pavo_wrap(2, &h);
    fu_fsm_event_t *ev = wrap_event(w);
    // One pair holds, one does not: one drop counted, one reference stays.
    EXPECT_EQ(fu_fsm_execute_all(pairs(ev, {{&fsm_[0], EV_HOLD}, {&fsm_[1], EV_NOP}}), 0, 0), FU_OK);
    // Of 2 references the pair that does not hold takes one away, which leaves 2 - 1 = 1 for F1's
    // hold.
    EXPECT_EQ(w->references, 1u);
    EXPECT_EQ(w->holds, 1u);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(w->flags & FU_GWRAP_FLAG_LOGGED, FU_GWRAP_FLAG_LOGGED);

    // A later message drops the held wrapper: its last use goes, it is freed.
    pavo_msg_t h2;
    fu_fsm_event_t *m2 = message(kOpc, &h2);
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_DROP}}), 0, 0), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    // The wrapper was not noted for release, so an exact count proves that the executor freed it.
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, DropOfAHeldWrapperIsCountedOnceAcrossPairsOfOneFsm)
{
    pavo_msg_t hw;
    fu_gwrap_t *w = pavo_wrap(1, &hw);
    fu_fsm_execute_all(pairs(wrap_event(w), {{&fsm_[0], EV_HOLD}}), 0, 0);
    ASSERT_EQ(w->holds, 1u);
    ASSERT_EQ(w->references, 1u);

    // The same FSM appears twice: the first pair drops the wrapper, the second
    // drops a transaction it held meanwhile.
    pavo_msg_t h2;
    fu_fsm_event_t *m2 = message(kOpc, &h2);
    __assert_fsm_line = 0;
    // The first pair gives up the wrapper and holds m2, the second gives up m2. The wrapper has a
    // single reference, so counting its drop again at the second pair would exceed that and raise
    // the assertion.
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_DROP_HOLD}, {&fsm_[0], EV_DROP}}), 0, 0),
              FU_OK);
    EXPECT_EQ(__assert_fsm_line, 0u) << "no drop counted beyond the wrapper's references";
    EXPECT_FALSE(pavo_ctl_msg_is_live(&hw));
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h2));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, WrapperHeldByEveryPairCountsNoDrop)
{
    pavo_msg_t h;
    fu_gwrap_t *w = pavo_wrap(2, &h);
    fu_fsm_execute_all(pairs(wrap_event(w), {{&fsm_[0], EV_HOLD}, {&fsm_[1], EV_HOLD}}), 0, 0);
    // With 2 references and 2 holds there is nothing to take away, so the wrapper must outlive the
    // message that brought it.
    EXPECT_EQ(w->pending_drops, 0u);
    EXPECT_EQ(w->references, 2u);
    EXPECT_EQ(w->holds, 2u);
    // Both FSMs let it go in later messages; the second release frees it.
    pavo_msg_t h2;
    // Each FSM gives up one hold. The wrapper must survive the first release and be freed by the
    // second, not before.
    fu_fsm_execute_all(pairs(message(kOpc, &h2), {{&fsm_[0], EV_DROP}, {&fsm_[1], EV_DROP}}), 0, 0);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, ReinitInsideAnActionReleasesEachMessageOnce)
{
    pavo_msg_t old_msg, cur;
    fu_fsm_execute_all(pairs(message(kOpc, &old_msg), {{&fsm_[0], EV_HOLD}}), 0, 0);
    ASSERT_TRUE(pavo_ctl_msg_is_live(&old_msg));
    EXPECT_EQ(fu_fsm_execute_all(pairs(message(kOpc, &cur), {{&fsm_[0], EV_HOLD_REINIT}}), 0, 0),
              FU_OK);
    // Both were held when the FSM started over: released once each, in the
    // order they were held, and the kept current message is not disposed of again.
    EXPECT_EQ(dropped_ids(), (std::vector<u32>{old_msg.msg_id, cur.msg_id}));
    EXPECT_EQ(fsm_[0].ctx.num_active_txns, 0u);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

// The wrapper has one reference, and the same action both holds it and starts the FSM over.
// Exactly one drop may come of that, with no assertion and no block left.
TEST_F(ExecuteAll, ReinitInsideAnActionReleasesTheEventsWrapperOnce)
{
    pavo_msg_t h;
    fu_gwrap_t *w = pavo_wrap(1, &h);
    EXPECT_EQ(fu_fsm_execute_all(pairs(wrap_event(w), {{&fsm_[0], EV_HOLD_REINIT}}), 0, 0), FU_OK);
    EXPECT_EQ(__assert_fsm_line, 0u);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(pavo_ctl_drop_count(), 1u);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, ReinitOutsideAMessageReleasesAtOnce)
{
    pavo_msg_t h;
    fu_gwrap_t *w = pavo_wrap(1, &h);
    fu_fsm_execute_all(pairs(wrap_event(w), {{&fsm_[0], EV_HOLD}}), 0, 0);
    ASSERT_EQ(w->holds, 1u);
    // No message is being processed, so there is no later point to put the release off to; the
    // wrapper has to be gone when the call returns.
    fu_fsm_reinit(&fsm_[0], 0);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, ReleasedWrapperGoesThroughThePurgeEvenAfterAFailedDrop)
{
    pavo_msg_t hw;
    fu_gwrap_t *w = pavo_wrap(1, &hw);
    fu_fsm_execute_all(pairs(wrap_event(w), {{&fsm_[0], EV_HOLD}}), 0, 0);
    ASSERT_EQ(w->holds, 1u);
    // The release purges the wrapper; its message drop fails the first time.
    pavo_msg_t h2;
    fu_fsm_event_t *m2 = message(kOpc, &h2);
    // Call 1 drops m2, call 2 fails on the wrapper's message and call 3 repeats it with success,
    // which gives the count of 3 checked below.
    durno_ctl_fail_nth("durno_drop", 2, -1, EIO); // the disposal of m2 succeeds, the next fails
    // A failed drop during the release does not reach the result, unlike a failed drop of the
    // message being processed.
    EXPECT_EQ(fu_fsm_execute_all(pairs(m2, {{&fsm_[0], EV_DROP}}), 0, 0), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h2));
    // The wrapper was not simply freed: its purge ran again and dropped the message.
    EXPECT_EQ(durno_ctl_call_count("durno_drop"), 3u);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&hw));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_ + (u32)blocks_to_free_.size());
}

TEST_F(ExecuteAll, StoreFlagsChooseWhatHappensToTheFsmRecord)
{
    pavo_msg_t h;
    fu_fsm_execute_all(pairs(message(kOpc, &h), {{&fsm_[0], EV_WRITE},
                                                 {&fsm_[1], EV_WRITE_NO_RECORD},
                                                 {&fsm_[2], EV_WRITE_DELETE}}),
                       0, 0);
    // F2 is missing because its action set the flag that keeps the record out; the other two show
    // the add and the delete in pair order.
    EXPECT_EQ(record_calls, (std::vector<std::string>{"add:F1", "del:F3"}));
    record_calls.clear();
    fu_fsm_execute_all(pairs(message(kOpc, &h), {{&fsm_[0], EV_NOP}}), 0, 0);
    EXPECT_TRUE(record_calls.empty()); // no write asked: no record
    EXPECT_EQ(kesk_write_calls, 2u);   // still one write-out per message
}

TEST_F(ExecuteAll, PairWithoutAnFsmIsSkipped)
{
    pavo_msg_t h;
    fu_fsm_event_pair_t *list = pairs(message(kOpc, &h), {{nullptr, EV_NOP}, {&fsm_[1], EV_NOP}});
    // The empty pair raises an assertion but is no error in the result: the next pair runs and the
    // message is disposed of as usual.
    EXPECT_EQ(fu_fsm_execute_all(list, 0, 0), FU_OK);
    EXPECT_NE(__assert_fsm_line, 0u);
    EXPECT_EQ(trail, (std::vector<std::string>{"F2:nop"}));
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
}

}  // namespace
