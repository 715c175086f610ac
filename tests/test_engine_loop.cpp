// The engine loop: its event steps, pre-handlers, demux and post-processing,
// and whole runs of the loop in a child process that ends on SIGTERM pending.
#include "fsmutils.h"
#include "fsm_test_app.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The system manager's pre-handler, replaced so that tests choose its answer.
static s32 hadro_answer = FU_HADRO_NOT_HADRO_MSG;
static u32 hadro_calls = 0;
extern "C" s32 fu_fsm_handle_hadro_msg(fu_fsm_event_t *event)
{
    ++hadro_calls;
    // A null event or one of another category gets "not hadro" whatever hadro_answer holds, so a
    // test's chosen answer affects transport messages and leaves internal events alone.
    if (event == nullptr || event->category != FU_EVENT_CAT_PAVO_MSG)
        return FU_HADRO_NOT_HADRO_MSG;
    return hadro_answer;
}

// The store write, replaced to see which context the loop writes.
static u32 global_writes = 0;
// Stands in for the store write at link level: it counts writes of the global context, and a write
// of an FSM's own context passes uncounted.
extern "C" u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *, fu_fsm_event_t *)
{
    if (ctx == &fu_global.global_ctx)
        ++global_writes;
    // Clears what the context recorded for writing, of every type, and reports success.
    fu_clear_kesk_data(ctx, FU_KESK_TYPE_ALL);
    return 0;
}

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// Sap and opcode base for these tests. SetUp registers the four opcodes 700 to 703, and test_demux
// picks its behaviour by the offset from kOpc.
constexpr u32 kSap = 4;
constexpr u32 kOpc = 700;

// Record of what the replaced callbacks saw, in call order. Each entry ends with a space, which is
// why the expected texts have a space before the closing bracket.
std::string trail;
// At file scope because the demux and action callbacks are plain functions with no fixture to
// reach; they tell the two machines apart by address.
fu_fsm_t fsm_a, fsm_b;
StateTable *table = nullptr;
std::vector<pavo_msg_t> script; // what dequeue hands out, in order
// Count of messages handed out so far. It stays put when the engine takes a message from
// elsewhere, so tests use it to tell whether dequeue ran.
size_t script_pos = 0;
u32 in_dequeue_seen = 0;

void note(const std::string &s)
{
    trail += s;
    trail += ' ';
}

// Hands out one message a call. Once script is used up it marks SIGTERM pending and reports an
// empty queue, which is how a whole run comes to its end.
u32 test_dequeue(fu_fsm_event_t *ev)
{
    // Sampled during the call, because the engine has cleared the flag again by the time its step
    // returns.
    in_dequeue_seen = (u32)currently_in_application_dequeue;
    if (script_pos >= script.size()) {
        note("end");
        fu_global.sigterm_pending = 1;
        return FU_ERR_CQ_EMPTY;
    }
    // The message comes from the transport, in injection order; script supplies just the count
    // here. The two must grow together, which inject() sees to.
    fu_pavo_recv(kSap, &ev->msg, 0);
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kSap;
    ++script_pos;
    return FU_OK;
}

// Message opcodes: 700 goes to both FSMs (A holds it), 701 to A only (A drops
// its held transaction), 702 to nobody.
bool demux_asks_global_write = false;

// Turns one event into a linked list of pairs held in a single block. Opcode 700 gives event 1 for
// A and B, 701 gives event 2 for A, 703 gives event 4 for A, and an internal event gives event 3
// for A.
u32 test_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    // Placed before the early return for 702, so the global write is asked for on each call, even
    // when no machine gets the message.
    if (demux_asks_global_write)
        fu_fsm_context_set_out_flag(&fu_global.global_ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA,
                                    nullptr);
    if (ev->category == FU_EVENT_CAT_OTHER) {
        note("haq:" + std::to_string(ev->event_id));
    } else {
        note("msg:" + std::to_string(pavo_opc_get(&ev->msg)));
    }
    // Internal events carry no transport message, so the opcode is not read for them; 0 matches
    // none of the cases below and leads to one pair with event 3.
    u32 opc = ev->category == FU_EVENT_CAT_PAVO_MSG ? pavo_opc_get(&ev->msg) : 0;
    // Returns success without touching *pairs. In a whole run the list then reaches the free
    // callback as null, seen as "free:null" in the trail.
    if (opc == kOpc + 2)
        return FU_OK;
    const u32 n = opc == kOpc ? 2 : 1;
    fu_fsm_event_pair_t *block = fu_fsm_event_pair_new(n);
    for (u32 i = 0; i < n; ++i) {
        fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(block, i);
        // Initialising comes before the copy: it points app_data at the space behind this pair's
        // own event, which the copy then fills when a resource id size is set.
        fu_fsm_event_init(&p->event);
        fu_fsm_copy_event(&p->event, ev);
        // Set after the copy, which would otherwise overwrite it with the source's event id. The
        // ids match the transitions in SetUp's table.
        p->event.event_id = opc == kOpc ? 1 : opc == kOpc + 1 ? 2 : opc == kOpc + 3 ? 4 : 3;
        p->fsm = i == 0 ? &fsm_a : &fsm_b;
        p->next = i + 1 < n ? fu_fsm_event_pair_at(block, i + 1) : nullptr;
    }
    *pairs = block;
    return FU_OK;
}

u32 test_free_demux_list(fu_fsm_event_pair_t *pairs)
{
    // The list is one allocation, so a single free releases every pair. A null list is noted so
    // that tests can see the engine calls this even when nothing was demultiplexed.
    if (pairs != nullptr)
        FU_FREE(pairs);
    else
        note("free:null");
    return FU_OK;
}

// Runs for both machines on opcode 700, but just A asks to keep the message. One such request is
// enough to stop the drop although B makes none.
fu_fsm_event_t *act_hold(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    if (ctx->owner == &fsm_a)
        fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    return nullptr;
}
fu_fsm_event_t *act_release(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    // Asks for the held transaction to be dropped. The engine acts on it after the action returns,
    // and after dropping the message that triggered it.
    fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX, nullptr);
    return nullptr;
}
// Gives internal events, which test_demux maps to event 3, a valid transition that leaves no
// trace.
fu_fsm_event_t *act_internal(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    return nullptr;
}
fu_fsm_event_t *act_sigterm(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    // What the SIGTERM handler does outside dequeue.
    fu_global.sigterm_pending = 1;
    note("sigterm");
    return nullptr;
}

// Fixture with two machines sharing one single-state table and with the engine's dequeue, demux
// and free callbacks replaced. Tests fill the queues through inject() and queue_internal(), then
// call one engine step or run the whole loop.
class EngineLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        // The transport step serves this table before it calls dequeue, so an entry left by an
        // earlier test would arrive in place of the injected message.
        fu_hashtable_destroy(&fu_global.stdby_ht);
        fu_hashtable_init(&fu_global.stdby_ht, 16, nullptr);
        hadro_answer = FU_HADRO_NOT_HADRO_MSG;
        hadro_calls = 0;
        kelvo_client_ctl_reset();
        demux_asks_global_write = false;
        global_writes = 0;
        trail.clear();
        script.clear();
        script_pos = 0;
        // Every transition stays in state 0, so a machine accepts the four events in whatever
        // order a test sends them.
        table_.set(0, {trans(1, FU_FSM_STATE_SAME, act_hold), trans(2, FU_FSM_STATE_SAME, act_release),
                       trans(3, FU_FSM_STATE_SAME, act_internal),
                       trans(4, FU_FSM_STATE_SAME, act_sigterm)});
        table = &table_;
        // The machines are globals reused by each test, so they are zeroed before being
        // initialised again.
        std::memset(&fsm_a, 0, sizeof fsm_a);
        std::memset(&fsm_b, 0, sizeof fsm_b);
        fu_fsm_init(&fsm_a, 0, table_.get(), 1, 0, nullptr, "A");
        fu_fsm_init(&fsm_b, 0, table_.get(), 2, 0, nullptr, "B");
        for (u32 i = 0; i < 4; ++i)
            kelvo_test::add_msg_info(&info_[i], kOpc + i);
        fu_global.dequeue = test_dequeue;
        fu_global.demux = test_demux;
        fu_global.free_demux_list = test_free_demux_list;
        // Cleared last, so that "ASSERT[0]" in a child's report means no assertion since the end
        // of setup.
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        fu_fsm_destroy(&fsm_a);
        fu_fsm_destroy(&fsm_b);
        // One test turns this on; left set, it would send rejects down the normal path in later
        // tests.
        respond_reject_enabled = 0;
    }
    // Queues a message on the transport and adds its handle to script, so that dequeue knows one
    // more is waiting. The returned copy lets a test check later whether the message is live, or
    // find its id among the drops.
    pavo_msg_t inject(u32 opcode, u32 is_reject = 0)
    {
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = opcode;
        m.is_reject = is_reject;
        pavo_msg_t h;
        pavo_ctl_inject(kSap, &m, &h);
        script.push_back(h);
        return h;
    }
    // The queue takes over the event, and the engine step that removes it frees it. Tests must not
    // free it themselves.
    void queue_internal(u16 id)
    {
        fu_fsm_event_t *e = fu_fsm_event_new();
        e->event_id = id;
        e->category = FU_EVENT_CAT_OTHER;
        fu_cq_enqueue_tail(&fu_global.ha_q, e, 0);
        // The step looks at this flag first: without it, it reports an empty queue.
        fu_global.ha_q_pending = 1;
    }
    StateTable table_{4, 4};
    // The engine keeps the addresses: a test changes flags in here after SetUp and the engine sees
    // the change. The array therefore has to live as long as the test.
    fu_pavo_msg_info_t info_[4];
};

// ---- steps ---------------------------------------------------------------

TEST_F(EngineLoop, InternalEventStep)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    // 9 is neither expected result, so the later checks for 0 and 1 prove that the step wrote both
    // outputs.
    u32 match = 9, open = 9;
    EXPECT_EQ(fu_fsm_engine_process_haq_data(ev, &match, &open), FU_ERR_CQ_EMPTY); // not pending
    // Counted after ev is made and before the queued event is, so an equal count afterwards means
    // the queued one was released.
    const u32 blocks = kelvo_test::live_blocks();
    queue_internal(11);
    EXPECT_EQ(fu_fsm_engine_process_haq_data(ev, &match, &open), FU_OK);
    EXPECT_EQ(ev->event_id, 11u);
    EXPECT_EQ(ev->category, FU_EVENT_CAT_OTHER);
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(open, 1u);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks); // the queued event was freed
    // Taking the last event leaves the flag set. The next call finds the queue empty and clears
    // it.
    EXPECT_EQ(fu_global.ha_q_pending, 1u);
    EXPECT_EQ(fu_fsm_engine_process_haq_data(ev, &match, &open), FU_ERR_CQ_EMPTY);
    EXPECT_EQ(fu_global.ha_q_pending, 0u); // the stale flag is cleared
    EXPECT_EQ(fu_fsm_engine_process_haq_data(nullptr, &match, &open), FU_ERR_FAILURE);
    FU_FREE(ev);
}

TEST_F(EngineLoop, TransportStepCallsDequeue)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    const pavo_msg_t h = inject(kOpc);
    u32 match = 9, open = 9;
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_OK);
    EXPECT_EQ(in_dequeue_seen, 1u);
    EXPECT_EQ(currently_in_application_dequeue, 0);
    EXPECT_EQ(ev->msg.msg_id, h.msg_id);
    EXPECT_EQ(match, 0u);
    // A transport message reports 0 here, where an internal event reports 1.
    EXPECT_EQ(open, 0u);
    // dequeue's error is handed back.
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_ERR_CQ_EMPTY);
    // A single step receives without disposing, so the test drops the message itself.
    fu_pavo_drop(kSap, const_cast<pavo_msg_t *>(&h));
    FU_FREE(ev);
}

TEST_F(EngineLoop, HeldStandbyMessagesComeBeforeDequeue)
{
    fu_fsm_event_t *held = fu_fsm_event_new();
    // Sap 6 differs from kSap, and the opcode from the injected one, so the held message cannot be
    // mistaken for what dequeue would deliver.
    kelvo_test::make_pavo_event(held, 6, kOpc + 1, 0);
    const u32 held_id = held->msg.msg_id;
    // Keyed by message id, as the standby table holds messages waiting to be served.
    fu_hashtable_insert(&fu_global.stdby_ht, held_id, held);
    inject(kOpc);
    fu_fsm_event_t *ev = fu_fsm_event_new();
    u32 match = 0, open = 0;
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_OK);
    EXPECT_EQ(ev->msg.msg_id, held_id);
    EXPECT_EQ(script_pos, 0u); // dequeue not called
    fu_pavo_drop(6, &ev->msg);
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_OK);
    // The held entry is gone after one serving, so the second call falls through to dequeue.
    EXPECT_EQ(script_pos, 1u);
    fu_pavo_drop(kSap, &ev->msg);
    FU_FREE(ev);
}

TEST_F(EngineLoop, ReceivedRejectsNeverReachTheApplication)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    const pavo_msg_t r = inject(kOpc, 1);
    u32 match = 0, open = 0;
    // The step both reports the reject as consumed and drops it, so no later step has to deal with
    // it.
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_MSG_CONSUMED);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&r));

    // Under the system manager: kept when its side keeps it, dropped otherwise,
    // also for an answer outside its contract.
    is_parent_hadro = 1;
    struct Case {
        s32 answer;
        bool dropped;
    } cases[] = {{FU_HADRO_NOT_HADRO_MSG, true}, {FU_HADRO_MSG_KEPT, false},
                 {FU_HADRO_MSG_DONE, true}, {7, true}};
    // A fresh reject for each answer. Only KEPT leaves the message live; 7 is not a known answer
    // and ends in a drop, as does NOT_HADRO.
    for (const Case &c : cases) {
        hadro_answer = c.answer;
        const pavo_msg_t h = inject(kOpc, 1);
        EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_MSG_CONSUMED);
        EXPECT_EQ(!pavo_ctl_msg_is_live(&h), c.dropped) << c.answer;
        // A kept message belongs to the manager's side, which is just a stub here, so the test
        // drops it.
        if (pavo_ctl_msg_is_live(&h))
            fu_pavo_drop(kSap, const_cast<pavo_msg_t *>(&h));
    }

    // With respond-reject on, a reject goes the normal way.
    is_parent_hadro = 0;
    // Stays on after the test body; TearDown switches it off.
    fu_pavo_respond_reject_enable();
    const pavo_msg_t n = inject(kOpc, 1);
    EXPECT_EQ(fu_fsm_engine_process_pavo_msg(ev, &match, &open), FU_OK);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&n));
    fu_pavo_drop(kSap, const_cast<pavo_msg_t *>(&n));
    FU_FREE(ev);
}

// The application step on one received message.
class AppStep : public EngineLoop {
protected:
    void TearDown() override
    {
        // test_demux builds its list as one block, so freeing the head frees the whole list.
        if (pairs_ != nullptr)
            FU_FREE(pairs_);
        FU_FREE(ev_);
        FU_FREE(aux_);
        EngineLoop::TearDown();
    }
    // Runs the application step alone on a newly made message of the given opcode. The list from
    // an earlier call is freed first, since the step stores a new one in pairs_.
    u32 step(u32 opcode)
    {
        kelvo_test::make_pavo_event(ev_, kSap, opcode, 0);
        if (pairs_ != nullptr)
            FU_FREE(pairs_);
        return fu_fsm_engine_process_app_ev(ev_, aux_, &pairs_, &chosen_);
    }
    // Both events are made while the fixture is constructed, which is before SetUp runs.
    fu_fsm_event_t *ev_ = fu_fsm_event_new();
    fu_fsm_event_t *aux_ = fu_fsm_event_new();
    fu_fsm_event_pair_t *pairs_ = nullptr;
    fu_fsm_event_t *chosen_ = nullptr;
};

TEST_F(AppStep, Demultiplexes)
{
    EXPECT_EQ(step(kOpc + 1), FU_OK);
    // The step hands back the received event itself and not the auxiliary one.
    EXPECT_EQ(chosen_, ev_);
    ASSERT_NE(pairs_, nullptr);
    EXPECT_EQ(pairs_->fsm, &fsm_a);
    EXPECT_EQ(fu_fsm_engine_process_app_ev(ev_, nullptr, &pairs_, &chosen_), FU_ERR_FAILURE);
    EXPECT_EQ(fu_fsm_engine_process_app_ev(ev_, aux_, nullptr, &chosen_), FU_ERR_FAILURE);
}

TEST_F(AppStep, StandbyDropsUnsyncedMessagesWithoutDemux)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    // info_[1] describes opcode 701, which the first step sends. Opcode 700 has its own record
    // without the flag, so the second step reaches demux.
    info_[1].flags |= FU_OPC_STDBY_DROP_UNSYNCED;
    EXPECT_EQ(step(kOpc + 1), FU_OK);
    EXPECT_EQ(pairs_, nullptr);
    EXPECT_TRUE(trail.empty()); // demux not called
    // Without the flag the standby demultiplexes it.
    EXPECT_EQ(step(kOpc), FU_OK);
    EXPECT_NE(pairs_, nullptr);
}

TEST_F(EngineLoop, UnclaimedMessageIsDroppedUnlessTheGlobalContextKeepsIt)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    pavo_msg_t h;
    kelvo_test::make_pavo_event(ev, kSap, kOpc, 0, &h);
    // With no pairs, no machine's context can claim the message, so this flag in the global
    // context decides whether it survives.
    fu_global.global_ctx.out_flags = FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;
    EXPECT_EQ(fu_fsm_engine_post_event_processing(nullptr, 1, ev), FU_OK);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(trail, "free:null ");
    fu_global.global_ctx.out_flags = 0;
    EXPECT_EQ(fu_fsm_engine_post_event_processing(nullptr, 1, ev), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    // A null event along with a null list is accepted: there is nothing to drop.
    EXPECT_EQ(fu_fsm_engine_post_event_processing(nullptr, 1, nullptr), FU_OK);
    FU_FREE(ev);
}

TEST_F(EngineLoop, UnclaimedWrapperOnlyWithTheDefaultDrop)
{
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_PAVO);
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = kOpc;
    pavo_ctl_make_received(kSap, &m, &w->msg);
    const pavo_msg_t h = w->msg;
    w->sap = kSap;
    // The single reference is the one the default drop gives up. At zero, the message is dropped
    // and the wrapper freed.
    w->references = 1;
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->category = FU_EVENT_CAT_GWRAP;
    fu_event_msg_ptr_set(ev, w);
    EXPECT_EQ(fu_fsm_engine_post_event_processing(nullptr, 1, ev), FU_OK);
    EXPECT_EQ(w->references, 1u); // left alone
    // Taken with ev and the wrapper both allocated, so one block fewer afterwards is the wrapper.
    const u32 blocks = kelvo_test::live_blocks();
    fu_global.flags = FU_GLOBAL_FLAG_DEFAULT_GWRAP_DROP;
    EXPECT_EQ(fu_fsm_engine_post_event_processing(nullptr, 1, ev), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&h));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks - 1); // purged and freed
    FU_FREE(ev);
}

TEST_F(EngineLoop, EngineReturnsWhenItsEventsCannotBeMade)
{
    const u32 blocks = kelvo_test::live_blocks();
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_fsm_engine(), FU_ERR_NO_MEMORY);
    // The engine returns here instead of ending the process, and the equal count shows that
    // nothing it allocated before the failure is left behind.
    EXPECT_EQ(kelvo_test::live_blocks(), blocks);
}

// ---- whole runs ------------------------------------------------------------

void run_engine_and_report()
{
    // The loop ends by exiting the process, so code after fu_fsm_engine() would not run. An exit
    // handler still does, and it prints to stderr, the stream EXPECT_EXIT matches.
    std::atexit([] { std::fprintf(stderr, "TRAIL[%s]\n", trail.c_str()); });
    fu_fsm_engine();
}

using EngineLoopDeathTest = EngineLoop;

TEST_F(EngineLoopDeathTest, SigtermPendingEndsTheLoopWithCodeFour)
{
    // Set before the run starts. The empty trail shows that neither dequeue nor demux was called.
    fu_global.sigterm_pending = 1;
    EXPECT_EXIT(run_engine_and_report(), ::testing::ExitedWithCode(4), "TRAIL\\[\\]");
}

TEST_F(EngineLoopDeathTest, InternalEventsComeBeforeTransportMessages)
{
    // Injected first and yet handled last: both internal events go ahead of it.
    inject(kOpc + 1);
    queue_internal(11);
    queue_internal(12);
    EXPECT_EXIT(run_engine_and_report(), ::testing::ExitedWithCode(4),
                "TRAIL\\[haq:11 haq:12 msg:701 end \\]");
}

void run_and_report_drops(std::vector<pavo_msg_t> msgs)
{
    // Lists the drops in the order they happened as opcode:id. The lambda captures nothing, since
    // atexit takes a plain function pointer, and so reads globals.
    std::atexit([] {
        std::string d;
        for (u32 i = 0; i < pavo_ctl_drop_count(); ++i)
            d += std::to_string(pavo_ctl_drop_get(i)->msg.opcode) + ":" +
                 std::to_string(pavo_ctl_drop_get(i)->msg.msg_id) + " ";
        std::fprintf(stderr, "TRAIL[%s] DROPS[%s] ASSERT[%u]\n", trail.c_str(), d.c_str(),
                     (unsigned)__assert_fsm_line);
    });
    (void)msgs;
    fu_fsm_engine();
}

TEST_F(EngineLoopDeathTest, HeldMessageIsDroppedAfterTheMessageThatReleasesIt)
{
    const pavo_msg_t m1 = inject(kOpc);     // both FSMs; A holds it
    const pavo_msg_t m2 = inject(kOpc + 2); // nobody: dropped unclaimed
    const pavo_msg_t m3 = inject(kOpc + 1); // A releases its transaction
    // 700 stays open because A keeps it, 702 is dropped at once, then 701 is dropped, and last the
    // 700 that it releases. Ids are known only at run time, so they are spliced into the pattern.
    const std::string expect = "TRAIL\\[msg:700 msg:702 free:null msg:701 end \\] DROPS\\[702:" +
                               std::to_string(m2.msg_id) + " 701:" + std::to_string(m3.msg_id) +
                               " 700:" + std::to_string(m1.msg_id) + " \\] ASSERT\\[0\\]";
    EXPECT_EXIT(run_and_report_drops(script), ::testing::ExitedWithCode(4), expect);
}

TEST_F(EngineLoopDeathTest, SystemManagerAnswersDecideTheDisposal)
{
    is_parent_hadro = 1;
    const pavo_msg_t m1 = inject(kOpc);
    hadro_answer = 5; // outside the contract: asserted and dropped, never demultiplexed
    // No "msg:" entry, so demux never ran, yet post-processing did, with a null list. The
    // assertion line is matched as any nonzero number.
    const std::string expect = "TRAIL\\[free:null end \\] DROPS\\[700:" +
                               std::to_string(m1.msg_id) + " \\] ASSERT\\[[1-9][0-9]*\\]";
    EXPECT_EXIT(run_and_report_drops(script), ::testing::ExitedWithCode(4), expect);
}

TEST_F(EngineLoopDeathTest, SystemManagerKeptMessageIsLeftAlone)
{
    is_parent_hadro = 1;
    inject(kOpc);
    hadro_answer = FU_HADRO_MSG_KEPT;
    // Not even "free:null" appears: a kept message skips post-processing altogether.
    EXPECT_EXIT(run_and_report_drops(script), ::testing::ExitedWithCode(4),
                "TRAIL\\[end \\] DROPS\\[\\] ASSERT\\[0\\]");
}

TEST_F(EngineLoopDeathTest, SharedDatabaseClientTakesOrHandlesItsMessages)
{
    const pavo_msg_t taken = inject(kOpc + 1);   // the client keeps it
    const pavo_msg_t handled = inject(kOpc + 2); // the client handled it: dropped undemultiplexed
    const pavo_msg_t normal = inject(kOpc + 1);  // goes the normal way
    // Results are set by opcode before the run starts, so this one applies to the first and the
    // third message alike.
    kelvo_client_ctl_set_process_result(kOpc + 1, KELVO_TILB_MSG_CONSUMED);
    kelvo_client_ctl_set_process_result(kOpc + 2, KELVO_TILB_MSG_HANDLED);
    (void)taken;
    (void)normal;
    // Both 701 messages are taken, so only 702 is dropped, and nothing reaches demux.
    const std::string expect = "TRAIL\\[free:null end \\] DROPS\\[702:" +
                               std::to_string(handled.msg_id) + " \\] ASSERT\\[0\\]";
    EXPECT_EXIT(run_and_report_drops(script), ::testing::ExitedWithCode(4), expect);
}

void run_and_report_global_writes()
{
    std::atexit([] { std::fprintf(stderr, "GLOBAL_WRITES[%u]\n", (unsigned)global_writes); });
    fu_fsm_engine();
}

TEST_F(EngineLoopDeathTest, GlobalContextIsWrittenWhenAskedUnlessWritesAreOff)
{
    inject(kOpc + 1);
    inject(kOpc + 1);
    // Each of the two messages sets the write flag in demux, giving two writes. The final pass,
    // with an empty queue, never reaches demux and adds none.
    demux_asks_global_write = true;
    EXPECT_EXIT(run_and_report_global_writes(), ::testing::ExitedWithCode(4),
                "GLOBAL_WRITES\\[2\\]");
    // The first run took place in a child process, so here both messages are still queued and the
    // counter is still 0.
    fu_global.no_kesk_write = 1;
    EXPECT_EXIT(run_and_report_global_writes(), ::testing::ExitedWithCode(4),
                "GLOBAL_WRITES\\[0\\]");
}

TEST_F(EngineLoopDeathTest, SigtermDuringAnActionLetsTheMessageFinish)
{
    const pavo_msg_t m = inject(kOpc + 3); // its action marks SIGTERM pending
    inject(kOpc + 1);                      // never taken
    // 703 becomes event 4, whose action marks SIGTERM. The message is still dropped as usual, and
    // the missing "end" shows that dequeue was not called again.
    const std::string expect = "TRAIL\\[msg:703 sigterm \\] DROPS\\[703:" +
                               std::to_string(m.msg_id) + " \\] ASSERT\\[0\\]";
    EXPECT_EXIT(run_and_report_drops(script), ::testing::ExitedWithCode(4), expect);
}

}  // namespace
