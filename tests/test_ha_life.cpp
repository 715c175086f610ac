// The HA life cycle in one process: the restart and switchover events on
// ha_q, the handshake and the paced heartbeat, the hand-off of the system
// manager's messages and the switchover with its reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container_probe.h"
#include "error_log.h"
#include "fsm_test_app.h"
#include "hadro_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

// The queue the system manager's messages arrive on in these tests. SetUp puts it in pavo_q,
// sm_event() receives from it, and the handshake record must carry it back in its field a.
constexpr u32 kMainQ = 40;

// The active-marker hook: its answer is the callback's result.
int marker_answer;
// Runs of the hook since SetUp, so a test can tell that a dispatched message really reached it and
// did so once.
int marker_calls;

}  // namespace

// Defined outside the unnamed namespace and with C linkage, so that the library's call by this
// name links to it; inside the namespace the name would be local to this file.
extern "C" int fu_cb_switchover_active_marker(pavo_msg_t *)
{
    ++marker_calls;
    return marker_answer;
}

namespace {

using kelvo_test::LiveBlocks;

// Fixture of all tests here. They share the process-wide fu_global, so SetUp gives the fields it
// uses known values and TearDown empties the queue and the table again. A test that changes
// another global, such as fu_cpu_khz or is_stateless_restart, puts it back itself.
class HaLife : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_cq_init(&fu_global.ha_q, 0);
        fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
        fu_global.pavo_q = kMainQ;
        // Marker values: 77 must come back in field b of the handshake record, and 0xc0ffee below
        // in field a of the global-sync record.
        fu_global.uuid = 77;
        fu_global.app_ctx = 0xc0ffee;
        is_parent_hadro = 1;
        marker_answer = 0;
        marker_calls = 0;
        mirbo_ctl_reset();
        // Opcode 500 is registered with the wait-for-response flag, which makes the standby filter
        // hold the messages that hold() builds with the same opcode. The two numbers must stay
        // equal.
        held_info_.opcode = 500;
        held_info_.flags = FU_OPC_STDBY_WAIT_RESPONSE;
        add_msg_info(&held_info_);
    }
    // A member and not a local of SetUp, because add_msg_info gets its address and the object has
    // to outlive SetUp.
    fu_pavo_msg_info_t held_info_{};
    void TearDown() override
    {
        // The entries go before their containers: queued events and held messages are released
        // first, and only then is the table destroyed.
        drain_ha_q();
        release_stdby_ht();
        fu_hashtable_destroy(&fu_global.stdby_ht);
        // Some tests set this to 0; it is put back here so that a test that ends early does not
        // leave it cleared.
        is_parent_hadro = 1;
        MsgEnv::TearDown();
    }

    // The events on ha_q, in order, freed.
    std::vector<fu_fsm_event_t> drain_ha_q()
    {
        std::vector<fu_fsm_event_t> out;
        void *data = nullptr;
        u32 cookie = 0;
        // Any result other than FU_OK ends the loop, which is how an empty queue is met; draining
        // an empty queue gives an empty vector.
        while (fu_cq_dequeue_head(&fu_global.ha_q, &data, &cookie) == FU_OK) {
            fu_fsm_event_t *ev = static_cast<fu_fsm_event_t *>(data);
            // The event is copied by value before its block is freed, so the returned vector holds
            // no pointer into the queue's memory.
            out.push_back(*ev);
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
        }
        return out;
    }
    // A message of the system manager on the main queue, received.
    fu_fsm_event_t sm_event(u32 opcode, u32 tenx = 1, std::vector<u32> words = {})
    {
        pavo_msg_t h{};
        // EXPECT and not ASSERT, since the fatal gtest macros work only in functions returning
        // void. The message is put on the queue and taken off at once with a zero timeout, so the
        // caller owns a received handle and must have it kept or dropped before the live count can
        // reach 0.
        EXPECT_EQ(hadro_ctl_make_msg(kMainQ, tenx, opcode, words.data(), (u32)words.size(), nullptr, 0, &h), 0);
        pavo_msg_t got{};
        EXPECT_EQ(pavo_recv(kMainQ, &got, 0), 0);
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kMainQ;
        ev.msg = got;
        return ev;
    }
    // A message held in stdby_ht as the standby filter holds it.
    pavo_msg_t hold(u32 tenx, u32 sap = 9)
    {
        // The tenx goes into the message and the handle is returned, so a test can later recognise
        // the survivor by its msg_id. From here on the table holds the message: a switchover or
        // TearDown releases it, not the caller.
        pavo_ctl_msg_t m{};
        m.opcode = 500;
        m.tenx_id = (u8)tenx;
        m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
        pavo_msg_t h{};
        pavo_ctl_make_received(sap, &m, &h);
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = sap;
        ev.msg = h;
        fu_fsm_event_t out;
        EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_STDBY_HELD);
        return h;
    }
    // Walks the whole record log, so the count covers everything since the log was last reset. The
    // comparison adds 1 for a match and 0 otherwise.
    static u32 count_recs(u32 kind)
    {
        u32 n = 0;
        for (u32 i = 0; i < hadro_ctl_rec_count(); ++i)
            n += hadro_ctl_rec_get(i)->kind == kind;
        return n;
    }
};

// ---- internal events -------------------------------------------------------

TEST_F(HaLife, RestartEventOverFlagsStateAndAnswers)
{
    // The restart_kinds are the questions the system manager will answer with yes; the last two
    // fields are how often each question may be put to it, which pins the order of the tests as
    // well as their result.
    struct Row {
        u32 flags, own_state, restart_kinds;
        u16 event;
        u32 stateful_asked, upgrade_asked;
    };
    const u32 SF = HADRO_CTL_RESTART_STATEFUL, UP = HADRO_CTL_RESTART_UPGRADE;
    const u32 NDU = FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE, EV = FU_GLOBAL_FLAG_ISSU_RESTART_EV;
    const Row rows[] = {
        // Non-disruptive upgrade: state 5 alone decides, nothing asked.
        {NDU, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 0, EV_UPGRADE_RESTART, 0, 0},
        {NDU | EV, FU_APP_STATE_LC_NORMAL, SF | UP, EV_RESTART, 0, 0},
        {NDU, FU_APP_STATE_ACTIVE, SF | UP, EV_RESTART, 0, 0},
        // Otherwise stateful, then upgrade, then flag 0x80, each after a 1.
        {0, FU_APP_STATE_ACTIVE, 0, EV_RESTART, 1, 0},
        {EV, FU_APP_STATE_ACTIVE, UP, EV_RESTART, 1, 0},
        {EV, FU_APP_STATE_ACTIVE, SF, EV_RESTART, 1, 1},
        {0, FU_APP_STATE_ACTIVE, SF | UP, EV_RESTART, 1, 1},
        {EV, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, SF | UP, EV_UPGRADE_RESTART, 1, 1},
    };
    // Row {EV, ACTIVE, SF}: stateful is asked and answered yes, so upgrade is asked too, answered
    // no, and EV_RESTART results with counts 1 and 1. With UP alone the first answer is no, so
    // upgrade is never asked and the counts are 1 and 0.
    for (const Row &r : rows) {
        // The call counts are compared as absolute numbers, so each row has to start from zero.
        hadro_ctl_reset();
        fu_global.flags = r.flags;
        fu_global.app_state[0] = r.own_state;
        hadro_ctl_set_restart(0, r.restart_kinds);
        // Set to 0 by hand so that the 1 expected below is this row's event alone.
        fu_global.ha_q_pending = 0;
        ASSERT_EQ(fu_ha_restart(), FU_OK);
        EXPECT_EQ(fu_global.ha_q_pending, 1u);
        auto evs = drain_ha_q();
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].event_id, r.event) << r.flags << "/" << r.own_state << "/" << r.restart_kinds;
        EXPECT_EQ(evs[0].category, FU_EVENT_CAT_OTHER);
        EXPECT_EQ(evs[0].arg, 0u);
        EXPECT_EQ(hadro_ctl_call_count("hadro_is_stateful_restart"), r.stateful_asked);
        EXPECT_EQ(hadro_ctl_call_count("hadro_is_upgrade_restart"), r.upgrade_asked);
    }
}

// The restart step decides whether a restart event is queued at all; queuing it goes through the
// same decision as fu_ha_restart, which may ask the system manager again. The expected counts are
// the sum of both.
TEST_F(HaLife, RestartRestoreDecision)
{
    struct Row {
        u32 state;
        int stateless;
        u32 flags, kinds, no_kesk_write;
        bool event;
        u32 stateful_asked, upgrade_asked;  // the restart step's and the event's questions
    };
    const u32 SF = HADRO_CTL_RESTART_STATEFUL, UP = HADRO_CTL_RESTART_UPGRADE;
    const u32 NDU = FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE;
    const u32 A = FU_APP_STATE_ACTIVE, B = FU_APP_STATE_STANDBY;
    const Row rows[] = {
        {A, 0, 0, 0, 0, true, 2, 0},     // active, not stateless
        {A, 1, NDU, UP, 0, true, 1, 1},  // active upgrade service, stateless during an upgrade
        {A, 1, 0, UP, 0, false, 1, 0},   // stateless without the upgrade flag: not asked
        {B, 0, NDU, 0, 0, true, 1, 0},   // standby upgrade service, not stateless
        {B, 1, 0, SF | UP, 0, true, 2, 2},  // stateful upgrade restart in any state
        {B, 1, 0, SF, 0, false, 1, 1},
        {A, 0, 0, SF | UP, 1, false, 0, 0},  // no store writes: nothing at all
    };
    const int saved = is_stateless_restart;
    // Row 1: the step asks stateful (no) and queues the event, which asks stateful once more: 2
    // and 0. Row 2: the step asks both, but the event asks nothing because the upgrade flag is
    // set: 1 and 1. Row 5: both answers are yes in the step and again for the event: 2 and 2.
    for (const Row &r : rows) {
        hadro_ctl_reset();
        fu_global.app_state[0] = r.state;
        fu_global.flags = r.flags;
        fu_global.no_kesk_write = r.no_kesk_write;
        fu_global.kesk_initialized = 1;
        is_stateless_restart = r.stateless;
        hadro_ctl_set_restart(0, r.kinds);
        EXPECT_EQ(fu_global_kesk_restore_n_init(&fu_global), FU_OK);
        auto evs = drain_ha_q();
        EXPECT_EQ(evs.size(), r.event ? 1u : 0u) << r.state << "/" << r.stateless << "/" << r.kinds;
        // The size check above does not stop the test, so the element is read only when there is
        // one. No row has the upgrade state as its own state, so the event is EV_RESTART each
        // time, even for a stateful upgrade restart.
        if (!evs.empty()) {
            EXPECT_EQ(evs[0].event_id, EV_RESTART);
        }
        EXPECT_EQ(hadro_ctl_call_count("hadro_is_stateful_restart"), r.stateful_asked);
        EXPECT_EQ(hadro_ctl_call_count("hadro_is_upgrade_restart"), r.upgrade_asked);
    }
    is_stateless_restart = saved;
    fu_global.no_kesk_write = 0;
}

TEST_F(HaLife, InternalEventsFailCleanly)
{
    // Counts the live event blocks, so the check further down shows that none of the failing calls
    // leaves one behind.
    LiveBlocks events(FU_MEM_fu_fsm_event_t);
    // Here the event block itself cannot be had, which gives FU_ERR_NO_MEMORY. When the event
    // exists but cannot be queued the result is FU_ERR_FAILURE, so a caller can tell the two
    // apart.
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(fu_ha_restart(), FU_ERR_NO_MEMORY);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) Malloc failure, size(104)\n"));
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(fu_ha_switch_to_active_fsm(2), FU_ERR_NO_MEMORY);
    EXPECT_TRUE(kelvo_test::error_logged("fu_ha_switch_to_active_fsm: malloc failure - size(104)\n"));
    // The queue node cannot be allocated: the event is freed.
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_ha_switch_to_active_fsm(2), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::error_logged("fu_ha_switch_to_active_fsm: enqueue of EV_SWITCHOVER_DONE in ha_q failed\n"));
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_ha_restart(), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::error_logged("enqueue of EV_RESTART in ha_q failed\n"));
    kelvo_test::reset_alloc_failures();
    EXPECT_EQ(events.count(), 0);
    // A failed enqueue must not raise the pending count, or the count would announce an event that
    // is not in the queue.
    EXPECT_EQ(fu_global.ha_q_pending, 0u);

    // A tenx outside 1 to 5 is refused before anything is made.
    for (u16 t : {0, 6, 65535}) {
        EXPECT_EQ(fu_ha_switch_to_active_fsm(t), FU_ERR_BAD_ARG);
        EXPECT_TRUE(asserted());
    }
    EXPECT_EQ(fu_ha_switch_to_active_fsm(3), FU_OK);
    auto evs = drain_ha_q();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].event_id, EV_SWITCHOVER_DONE);
    // The tenx travels to the receiver of the event in arg.
    EXPECT_EQ(evs[0].arg, 3u);
}

TEST_F(HaLife, SwitchoverInProgress)
{
    // Tenx n uses index n - 1 in both arrays. A switchover counts as in progress when the tenx is
    // standby, its pending flag is set and its done-sent flag is not.
    struct Row {
        u32 srv_type;
        u32 flags[5];
        u32 states[5];
        u32 expect;
    };
    const u32 P = FU_HA_FLAG_SWOVER_PENDING, S = FU_HA_FLAG_SWOVER_DONE_SENT;
    const u32 A = FU_APP_STATE_ACTIVE, B = FU_APP_STATE_STANDBY, L = FU_APP_STATE_LC_NORMAL;
    const Row rows[] = {
        {0, {P, 0, 0, 0, 0}, {B, 0, 0, 0, 0}, 1},
        {0, {P | S, 0, 0, 0, 0}, {B, 0, 0, 0, 0}, 0},
        {0, {P, 0, 0, 0, 0}, {A, 0, 0, 0, 0}, 0},
        {0, {P, 0, 0, 0, 0}, {L, 0, 0, 0, 0}, 0},
        {0, {0, P, 0, 0, 0}, {B, B, 0, 0, 0}, 0},  // another tenx is not seen
        {GLOBAL_TENX_AWARE_SERVICE, {0, 0, 0, P, 0}, {A, 0, 0, B, 0}, 1},
        {GLOBAL_TENX_AWARE_SERVICE, {0, 0, 0, P | S, P}, {A, 0, 0, B, A}, 0},
    };
    // Row 6: index 3 is pending and standby, so tenx 4 makes the answer 1. In the last row index 3
    // has already sent its reply and index 4 is pending but active, so neither counts and the
    // answer is 0.
    for (const Row &r : rows) {
        fu_global.tenx_srv_type = r.srv_type;
        std::memcpy(fu_global.ha_flags, r.flags, sizeof r.flags);
        std::memcpy(fu_global.app_state, r.states, sizeof r.states);
        EXPECT_EQ(fu_is_swover_in_progress(), r.expect);
    }
}

// ---- handshake and heartbeat -------------------------------------------------

TEST_F(HaLife, HandshakeAnswers)
{
    struct Row {
        int answer;
        u32 state;
        const char *line;  // NULL: none
        bool asserts;
    };
    // A state that none of the known answers leads to, so an unknown answer that wrongly changed
    // the state would show.
    const u32 before = FU_APP_STATE_LC_NORMAL;
    const Row rows[] = {
        {0, FU_APP_STATE_ACTIVE, nullptr, false},
        {1, FU_APP_STATE_ACTIVE, "Application is in active state\n", false},
        {2, FU_APP_STATE_STANDBY, "Application is in standby state.\n", false},
        {3, FU_APP_STATE_COLD_STANDBY, "Application is in  cold standby state. \n", false},
        {4, before, "default \n", true},
        {5, before, "default \n", true},
        {6, before, "default \n", true},
        {-5, before, "default \n", true},
    };
    for (const Row &r : rows) {
        hadro_ctl_reset();
        mirbo_ctl_reset();
        // The result is dropped on purpose: the call takes off a mark left from before, so that
        // the check below speaks of this row alone.
        asserted();
        hadro_ctl_set_handshake(0, r.answer);
        // Keeps the standby answer from also asking for global sync, which has its own test.
        fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC;
        fu_global.handshake_done = 0;
        fu_global.app_state[0] = before;
        EXPECT_EQ(fu_hadro_initialize(1, 1, 1), FU_OK);
        EXPECT_EQ(fu_global.app_state[0], r.state) << r.answer;
        // The raw answer is stored even when it is unknown; -5 is kept as its unsigned value,
        // 4294967291. The handshake counts as done in that case too.
        EXPECT_EQ(fu_global.card_state, (u32)r.answer);
        EXPECT_EQ(fu_global.handshake_done, 1u);
        EXPECT_EQ(asserted(), r.asserts) << r.answer;
        // All four lines are looked for in every row, so a wrong extra line fails as much as a
        // missing one. The test of r.line comes first because strcmp must not get a null pointer.
        for (const char *l : {"Application is in active state\n", "Application is in standby state.\n",
                              "Application is in  cold standby state. \n", "default \n"})
            EXPECT_EQ(kelvo_test::error_logged(l), r.line && std::strcmp(l, r.line) == 0) << r.answer << l;
        char line[64];
        std::snprintf(line, sizeof line, "tenx id: 1 state [%x] \n", r.state);
        EXPECT_TRUE(kelvo_test::error_logged(line));
        ASSERT_GE(hadro_ctl_rec_count(), 1u);
        // The log was reset at the start of the row, so record 0 also shows that the handshake is
        // the first thing sent.
        const hadro_ctl_rec_t *h = hadro_ctl_rec_get(0);
        EXPECT_EQ(h->kind, (u32)HADRO_CTL_REC_HANDSHAKE);
        EXPECT_EQ(h->a, kMainQ);
        EXPECT_EQ(h->b, 77u);
    }
}

TEST_F(HaLife, HandshakeHeartbeatAndGlobalSync)
{
    // Without the system manager only the end line.
    is_parent_hadro = 0;
    EXPECT_EQ(fu_hadro_initialize(1, 1, 1), FU_OK);
    EXPECT_EQ(hadro_ctl_rec_count(), 0u);
    EXPECT_EQ(fu_global.handshake_done, 0u);
    is_parent_hadro = 1;

    // The hb_arg is the argument the heartbeat must be sent with: 1 turns supervision off, 0
    // leaves it on, and 9 stands for no call at all. The gsync field is the expected number of
    // sync requests.
    struct Row {
        u32 do_handshake, do_heartbeat, interval, flags;
        int answer;
        int hb_fail;
        u32 result, hb_arg, gsync;
    };
    const Row rows[] = {
        {1, 1, 0, 0, 1, 0, FU_OK, 1, 0},                        // no interval: supervision off
        {1, 1, 200, 0, 1, 0, FU_OK, 0, 0},                      // interval: on
        {1, 1, 200, 0, 2, 0, FU_OK, 0, 1},                      // standby asks for global sync
        {1, 1, 200, FU_GLOBAL_FLAG_NO_GSYNC, 2, 0, FU_OK, 0, 0},  // unless NO_GSYNC
        {1, 1, 200, 0, 2, -5, FU_ERR_FAILURE, 0, 0},            // heartbeat failure: no sync asked
        {1, 0, 200, 0, 2, 0, FU_OK, 9, 1},                      // no heartbeat set-up
        {0, 1, 200, 0, 2, 0, FU_OK, 0, 0},                      // no handshake: state as it was
    };
    // Row 3: answer 2 makes the service standby, the heartbeat goes out with 0 and one sync is
    // asked for. In the last row the same answer is never fetched, the state stays active as set
    // below, and so no sync follows.
    for (const Row &r : rows) {
        hadro_ctl_reset();
        hadro_ctl_set_heartbeat_timeout(r.interval);
        hadro_ctl_set_handshake(0, r.answer);
        if (r.hb_fail)
            hadro_ctl_fail_next("hadro_heartbeat", r.hb_fail, EIO);
        fu_global.flags = r.flags;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        EXPECT_EQ(fu_hadro_initialize(1, r.do_handshake, r.do_heartbeat), r.result);
        // The flag doubles as the expected count: 1 gives one handshake record, 0 gives none.
        EXPECT_EQ(count_recs(HADRO_CTL_REC_HANDSHAKE), r.do_handshake);
        if (r.hb_arg != 9) {
            // A call made to fail still counts as a call, so this holds for the failing row as
            // well; the record and the supervision state are looked at only after a success.
            EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 1u);
            if (!r.hb_fail) {
                ASSERT_EQ(count_recs(HADRO_CTL_REC_HEARTBEAT), 1u);
                EXPECT_EQ(hadro_ctl_heartbeat_disabled(), r.hb_arg ? 1 : 0);
            }
        } else {
            EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 0u);
        }
        EXPECT_EQ(count_recs(HADRO_CTL_REC_GSYNC_GET), r.gsync);
        if (r.gsync) {
            // The sync request is the last record, after handshake and heartbeat, and carries
            // app_ctx.
            EXPECT_EQ(hadro_ctl_rec_get(hadro_ctl_rec_count() - 1)->a, 0xc0ffeeu);
        }
    }
}

TEST_F(HaLife, PacedHeartbeat)
{
    // fu_cpu_khz is the number of counter ticks per millisecond and is process-wide, so it is
    // restored once the speeds below have been tried.
    const u32 saved_khz = fu_cpu_khz;
    hadro_ctl_set_heartbeat_timeout(0);
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);  // no interval: nothing
    EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 0u);

    // Speed 1: every counter tick is a millisecond, so every call is due.
    hadro_ctl_set_heartbeat_timeout(1);
    fu_cpu_khz = 1;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);
    EXPECT_EQ(hadro_ctl_heartbeat_count(), 5u);

    // The highest speed: after the first, the next call is not due.
    hadro_ctl_reset();
    hadro_ctl_set_heartbeat_timeout(200);
    fu_cpu_khz = UINT32_MAX;
    // Forgets the time of the last send, so that the first call goes out.
    last_heartbeat_tsc = 0;
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);
    EXPECT_EQ(hadro_ctl_heartbeat_count(), 1u);
    u64 sent_at = last_heartbeat_tsc;
    EXPECT_NE(sent_at, 0u);
    // At about 4.29 thousand million ticks per millisecond the time between two calls rounds down
    // to 0 ms, so the whole interval of 200 comes back as the wait, and neither a send nor a new
    // time stamp is made.
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 200u);
    EXPECT_EQ(hadro_ctl_heartbeat_count(), 1u);
    EXPECT_EQ(last_heartbeat_tsc, sent_at);

    // A non-zero argument goes out at once, the pacing untouched.
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(1), 0u);
    EXPECT_EQ(hadro_ctl_heartbeat_disabled(), 1);
    EXPECT_EQ(last_heartbeat_tsc, sent_at);

    // The counter's difference wraps modulo 2^64.
    last_heartbeat_tsc = ~u64{0};
    fu_cpu_khz = UINT32_MAX;
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);

    // No speed: the call sends instead of dividing by zero.
    fu_cpu_khz = 0;
    u32 before = hadro_ctl_heartbeat_count();
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);
    EXPECT_EQ(hadro_ctl_heartbeat_count(), before + 1);
    fu_cpu_khz = saved_khz;

    // The unpaced heartbeat only after the handshake.
    hadro_ctl_reset();
    fu_global.handshake_done = 0;
    EXPECT_EQ(fu_check_n_send_hadro_heartbeat(0), 0u);
    EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 0u);
    fu_global.handshake_done = 1;
    EXPECT_EQ(fu_check_n_send_hadro_heartbeat(0), 0u);
    hadro_ctl_fail_next("hadro_heartbeat", -EIO, EIO);
    // The failure code is passed through unchanged, only as an unsigned number.
    EXPECT_EQ(fu_check_n_send_hadro_heartbeat(0), (u32)-EIO);
    // One successful and one failed call; the call before the handshake added none.
    EXPECT_EQ(hadro_ctl_call_count("hadro_heartbeat"), 2u);
}

// ---- the system manager's messages -----------------------------------------------

TEST_F(HaLife, HandOffToTheDispatcher)
{
    // The result tells the engine what to do: -1 means the message is not the system manager's, 0
    // that it is handled and may be dropped, 1 that it has been kept and must be left alone.
    fu_fsm_event_t ev = sm_event(HADRO_CTL_OPC_ACTIVE_MARKER);
    // Not a transport message, no system manager, another queue.
    fu_fsm_event_t other = ev;
    other.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&other), -1);
    other = ev;
    other.sap = kMainQ + 1;
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&other), -1);
    hadro_ctl_no_hadro();
    EXPECT_EQ(is_parent_hadro, 0);
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&ev), -1);
    is_parent_hadro = 1;
    // None of the refusals so far may have reached the dispatcher.
    EXPECT_EQ(hadro_ctl_dispatch_count(), 0u);

    // The hook's 16 comes back to the engine as "drop it" (0).
    marker_answer = 16;
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&ev), 0);
    ASSERT_EQ(hadro_ctl_dispatch_count(), 1u);
    EXPECT_EQ(hadro_ctl_dispatch_get(0)->raw, 16u);
    EXPECT_EQ(marker_calls, 1);
    EXPECT_TRUE(kelvo_test::error_logged("fu_cb_switchover_active_marker: call failed. \n"));
    marker_answer = 0;
    EXPECT_EQ(kelvo_hadrocb_switchover_active_marker(&ev.msg), 0u);

    // A message of another source is none of the system manager's.
    fu_fsm_event_t app = ev;
    pavo_ctl_msg_t m{};
    m.opcode = HADRO_CTL_OPC_ACTIVE_MARKER;
    m.saddr = {0x4, kMainQ};
    pavo_ctl_make_received(kMainQ, &m, &app.msg);
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&app), -1);
    // Neither is an opcode outside its table.
    fu_fsm_event_t unknown = sm_event(4242);
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&unknown), -1);
    // None of the three was kept, so the test plays the engine's part and drops them; the live
    // count of 0 then proves that the handler released none behind its back.
    for (fu_fsm_event_t *e : {&ev, &app, &unknown})
        fu_pavo_drop(kMainQ, &e->msg);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// ---- switchover -----------------------------------------------------------------

std::vector<u32> pre_switchover_args;
// Records its arguments and answers 7, a value the caller can recognise when it is handed through.
int pre_switchover(pavo_msg_t *, u32 a1, u32 a2, u32 a3, u32 a4)
{
    pre_switchover_args = {a1, a2, a3, a4};
    return 7;
}

// Follows one tenx through the order the protocol needs: switchover message, reply,
// switchover-done message. Each step is repeated once to show that it has its effect a single
// time.
TEST_F(HaLife, NormalSwitchover)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    hold(1);
    hold(1);
    ASSERT_EQ(pavo_ctl_live_count(), 2u);
    fu_fsm_event_t sw = sm_event(HADRO_SWITCHOVER_OPCODE, 1, {11, 22, 33, 44});
    // Kept: the engine leaves the message alone; the held messages are dropped.
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&sw), 1);
    EXPECT_EQ(fu_global.ha_flags[0], FU_HA_FLAG_SWOVER_PENDING);
    u32 key;
    void *data;
    EXPECT_EQ(fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data), FU_ERR_HT_END);
    // Three messages were live: the two held ones are gone and the one left is the switchover
    // message itself, needed for the reply.
    EXPECT_EQ(pavo_ctl_live_count(), 1u);
    EXPECT_EQ(fu_is_swover_in_progress(), 1u);
    // The handle is kept byte for byte at index 0, the place of tenx 1.
    EXPECT_EQ(std::memcmp(&fu_global.swover_msg[0], &sw.msg, sizeof sw.msg), 0);

    // The reply goes out once, the kept message released once.
    fu_ha_switchover_processed();
    fu_ha_switchover_processed();
    ASSERT_EQ(count_recs(HADRO_CTL_REC_SWOVER_DONE), 1u);
    const hadro_ctl_rec_t *r = hadro_ctl_rec_get(hadro_ctl_rec_count() - 1);
    EXPECT_EQ(r->a, sw.msg.msg_id);
    EXPECT_EQ(r->b, HADRO_SWITCHOVER_OPCODE);
    // The message was still live when the reply was made, yet none is live afterwards: the reply
    // has to come before the release, since it answers that very message.
    EXPECT_EQ(r->live, 1u);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    // Pending stays set after the reply; the done-sent flag beside it is what ends the switchover
    // and stops a second reply.
    EXPECT_EQ(fu_global.ha_flags[0], FU_HA_FLAG_SWOVER_PENDING | FU_HA_FLAG_SWOVER_DONE_SENT);
    EXPECT_EQ(fu_is_swover_in_progress(), 0u);
    // A later forced reply has nothing left to answer.
    EXPECT_EQ(kelvo_pre_switchover_done(1), 1u);
    EXPECT_EQ(count_recs(HADRO_CTL_REC_SWOVER_DONE), 1u);
    EXPECT_EQ(fu_global.ha_flags[0], 0u);

    // The switchover-done message: the takeover and EV_SWITCHOVER_DONE.
    fu_global.ha_flags[0] = FU_HA_FLAG_GSYNC_DONE;
    fu_fsm_event_t done = sm_event(HADRO_SWITCHOVER_DONE_OPCODE);
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&done), 0);
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(fu_global.ha_flags[0], 0u);
    auto evs = drain_ha_q();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].event_id, EV_SWITCHOVER_DONE);
    EXPECT_EQ(evs[0].arg, 1u);
    EXPECT_EQ(is_stateless_restart, 1);  // restore flag clear: no restore
    // A second one on the active tenx changes nothing.
    EXPECT_EQ(kelvo_hadrocb_switchover_done(&done.msg), 0u);
    EXPECT_TRUE(drain_ha_q().empty());
    fu_pavo_drop(kMainQ, &done.msg);
    EXPECT_EQ(kelvo_hadrocb_switchover_done(nullptr), FU_ERR_BAD_ARG);
}

TEST_F(HaLife, PreSwitchoverCallbackAndBadMessages)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.pre_switchover = pre_switchover;
    fu_fsm_event_t sw = sm_event(HADRO_SWITCHOVER_OPCODE, 1, {1, 2, 3, 4});
    // With a callback installed its result becomes the result of the call, and the four arguments
    // arrive in their order.
    EXPECT_EQ(kelvo_pre_switchover_start(&sw.msg, 1, 2, 3, 4), 7u);
    EXPECT_EQ(pre_switchover_args, (std::vector<u32>{1, 2, 3, 4}));
    fu_global.pre_switchover = nullptr;

    // Another opcode, NULL, a sender tenx outside 1 to 5: nothing is kept or
    // changed, and the engine is told to drop the message.
    fu_global.ha_flags[0] = 0;
    fu_fsm_event_t wrong = sm_event(HADRO_CTL_OPC_ACTIVE_MARKER);
    EXPECT_EQ(kelvo_pre_switchover_start(&wrong.msg, 0, 0, 0, 0), FU_ERR_BAD_ARG);
    EXPECT_EQ(kelvo_hadrocb_switchover(&wrong.msg, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kelvo_hadrocb_switchover(nullptr, 0, 0, 0, 0), 0u);
    // Tenx 0 and 7 would become index -1 and 6, outside the five entries, so the range has to be
    // checked before the tenx is used as an index. The copy of all five handles shows that nothing
    // was written.
    for (u32 t : {0u, 7u}) {
        fu_fsm_event_t bad = sm_event(HADRO_SWITCHOVER_OPCODE, t);
        pavo_msg_t saved[5];
        std::memcpy(saved, fu_global.swover_msg, sizeof saved);
        EXPECT_EQ(fu_fsm_handle_hadro_msg(&bad), 0) << t;
        EXPECT_TRUE(asserted());
        EXPECT_EQ(std::memcmp(saved, fu_global.swover_msg, sizeof saved), 0);
        fu_pavo_drop(kMainQ, &bad.msg);
    }
    EXPECT_EQ(fu_global.ha_flags[0], 0u);
    pavo_ctl_fail_next("pavo_src_tenx_id_get", -1, EINVAL);
    fu_fsm_event_t bad = sm_event(HADRO_SWITCHOVER_OPCODE);
    EXPECT_EQ(kelvo_hadrocb_switchover(&bad.msg, 0, 0, 0, 0), 0u);
    // The failure set before serves one call, so it is set again for the second callback.
    pavo_ctl_fail_next("pavo_src_tenx_id_get", -1, EINVAL);
    EXPECT_EQ(kelvo_hadrocb_switchover_done(&bad.msg), 0u);
    // A done message whose sender cannot be read must not make the service active.
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_STANDBY);
    for (fu_fsm_event_t *e : {&sw, &wrong, &bad})
        fu_pavo_drop(kMainQ, &e->msg);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    EXPECT_EQ(kelvo_pre_switchover_done(0), FU_ERR_BAD_ARG);
}

// The one attempt uses up the kept message whether it succeeds or not: after the failure it is
// released, and the second call finds nothing to answer, so the call count stays 1.
TEST_F(HaLife, FailedReplyIsNotRetried)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_fsm_event_t sw = sm_event(HADRO_SWITCHOVER_OPCODE);
    EXPECT_EQ(kelvo_hadrocb_switchover(&sw.msg, 0, 0, 0, 0), 1u);
    hadro_ctl_fail_next("hadro_switchover_done", -EIO, EIO);
    fu_ha_switchover_processed();
    EXPECT_TRUE(kelvo_test::error_logged("(Error) Input/output error in hadro_switchover_done\n"));
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    fu_ha_switchover_processed();
    EXPECT_EQ(hadro_ctl_call_count("hadro_switchover_done"), 1u);
}

TEST_F(HaLife, TenxAwareServiceDropsOnlyTheSwitchingTenx)
{
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.app_state[2] = FU_APP_STATE_STANDBY;
    // The message of tenx 3 is placed between two of tenx 1, so the removal has to step over an
    // entry that stays and still reach the one behind it.
    hold(1);
    pavo_msg_t keep3 = hold(3);
    hold(1);
    fu_fsm_event_t sw = sm_event(HADRO_SWITCHOVER_OPCODE, 1);
    EXPECT_EQ(kelvo_hadrocb_switchover(&sw.msg, 0, 0, 0, 0), 1u);
    u32 key;
    void *data;
    ASSERT_EQ(fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data), FU_OK);
    EXPECT_EQ(static_cast<fu_fsm_event_t *>(data)->msg.msg_id, keep3.msg_id);
    u32 next;
    // No entry follows the first, so exactly one message is left in the table.
    EXPECT_EQ(fu_hashtable_traverse(&fu_global.stdby_ht, key, &next, &data), FU_ERR_HT_END);
    EXPECT_EQ(pavo_ctl_live_count(), 2u);  // tenx 3's held message and the kept switchover
    fu_ha_switchover_processed();
    EXPECT_EQ(fu_global.ha_flags[0], FU_HA_FLAG_SWOVER_PENDING | FU_HA_FLAG_SWOVER_DONE_SENT);
    EXPECT_EQ(fu_global.ha_flags[2], 0u);
}

// With this flag the tenx becomes active at the switchover message already, and the reply waits
// until kelvo_pre_switchover_done is called rather than fu_ha_switchover_processed.
TEST_F(HaLife, SwitchoverAtPre)
{
    fu_global.flags = FU_GLOBAL_FLAG_SWOVER_AT_PRE;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    hold(1);
    fu_fsm_event_t sw = sm_event(HADRO_SWITCHOVER_OPCODE);
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&sw), 1);
    // Active at once, held messages kept for the application, no event yet.
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(fu_global.ha_flags[0], FU_HA_FLAG_SWOVER_AT_PRE);
    u32 key;
    void *data;
    EXPECT_EQ(fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data), FU_OK);
    EXPECT_TRUE(drain_ha_q().empty());
    EXPECT_EQ(fu_is_swover_in_progress(), 0u);
    fu_ha_switchover_processed();  // nothing pending yet
    EXPECT_EQ(count_recs(HADRO_CTL_REC_SWOVER_DONE), 0u);

    // The application's preparation done: the reply, the flags cleared.
    EXPECT_EQ(kelvo_pre_switchover_done(1), 1u);
    ASSERT_EQ(count_recs(HADRO_CTL_REC_SWOVER_DONE), 1u);
    EXPECT_EQ(hadro_ctl_rec_get(hadro_ctl_rec_count() - 1)->live, 1u);
    EXPECT_EQ(fu_global.ha_flags[0], 0u);
    // The result is 1 again although no reply goes out, so the result alone does not tell whether
    // one was sent.
    EXPECT_EQ(kelvo_pre_switchover_done(1), 1u);  // the released handle is not answered again
    EXPECT_EQ(count_recs(HADRO_CTL_REC_SWOVER_DONE), 1u);

    // Then the switchover-done message queues the event.
    fu_fsm_event_t done = sm_event(HADRO_SWITCHOVER_DONE_OPCODE);
    // The event is queued although the tenx is already active; in the normal switchover a done
    // message for an active tenx queues nothing.
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&done), 0);
    auto evs = drain_ha_q();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].event_id, EV_SWITCHOVER_DONE);
    fu_pavo_drop(kMainQ, &done.msg);
}

// The state tables follow tenx 1 alone, the one at index 0; a takeover of tenx 2 changes that
// tenx's state and queues its event but leaves the transitions on standby.
TEST_F(HaLife, TakeoverOfAnotherTenxKeepsTheTables)
{
    kelvo_test::StateTable table(2, 2);
    fu_global.fsm_state_tables = nullptr;
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.app_state[1] = FU_APP_STATE_STANDBY;
    // Index 0 is standby at this point, so the added table starts with its standby transitions.
    fu_global_add_fsm_state_table(&fu_global, table.get());
    EXPECT_EQ(table.get()->curr_trans, table.get()->standby_trans);
    fu_fsm_event_t done2 = sm_event(HADRO_SWITCHOVER_DONE_OPCODE, 2);
    EXPECT_EQ(kelvo_hadrocb_switchover_done(&done2.msg), 0u);
    EXPECT_EQ(fu_global.app_state[1], FU_APP_STATE_ACTIVE);
    EXPECT_EQ(table.get()->curr_trans, table.get()->standby_trans);
    fu_fsm_event_t done1 = sm_event(HADRO_SWITCHOVER_DONE_OPCODE, 1);
    EXPECT_EQ(kelvo_hadrocb_switchover_done(&done1.msg), 0u);
    EXPECT_EQ(table.get()->curr_trans, table.get()->active_trans);
    // One event for each takeover, including the one that left the table as it was.
    EXPECT_EQ(drain_ha_q().size(), 2u);
    for (fu_fsm_event_t *e : {&done1, &done2})
        fu_pavo_drop(kMainQ, &e->msg);
    // Adding the table made a list node around it. The node is freed here through a local copy of
    // the pointer, and the list head is then cleared so that it does not point at freed memory.
    fu_fsm_state_table_wrap_t *w = fu_global.fsm_state_tables;
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&w));
    fu_global.fsm_state_tables = nullptr;
}

}  // namespace
