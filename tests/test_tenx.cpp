// The tenx life cycle of a tenx-aware service with two SAPs in its priority
// select: spawn and its variants, handshake done, cleanup start with its kept
// message, cleanup done, pre-unbind, the restore of the other active tenx
// instances, and the whole road through the engine loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kelvo_client_ctl.h"
#include "kesk_api.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "pavo_ctl.h"

namespace {

struct Probes {
    int hook_calls = 0;
    u16 hook_tenx = 0;
    int hook_result = 0;
    int cb_calls = 0;
    // A callback that never ran leaves 0xff here.
    u32 state_in_cb = 0xff;
    int cb_result = 0;
    bool cb_set_mode = false;
    fu_tenx_init_arg_t cb_arg{};  // what the callback puts in the argument
    int tilb_init = 0, token_query = 0, writer = 0, tilb_destroy = 0;
    u32 tilb_init_result = FU_OK;
    u32 last_token_queue = 0;
    std::vector<u16> restored;
    // Zero makes no restore fail as long as tenx numbers start at 1, since fu_cb_restore_kesk_data
    // compares it with the tenx it is given.
    u32 restore_fail_tenx = 0;
} probe;

}  // namespace

extern "C" {

// Notes the call and hands back the planted result, so the spawn tests can see both that the hook
// ran and how its answer changes the result of the spawn.
int fu_cb_pre_hadro_handshake_init(u16 tenx)
{
    probe.hook_calls++;
    probe.hook_tenx = tenx;
    return probe.hook_result;
}

// The shared-database steps, counted (their own forms come with the shared
// databases).
u32 fu_tenx_tilb_initialize(u16, fu_global_tilb_list_t *)
{
    probe.tilb_init++;
    // Returns the planted result after counting, so a failing installation still shows up as one
    // attempt.
    return probe.tilb_init_result;
}
u32 fu_setup_tilb_token_query_handler(u32 queue)
{
    probe.token_query++;
    // The queue is kept as well as the count: the standby row of HandshakeDone checks that the
    // tenx's own queue came in, not the main one.
    probe.last_token_queue = queue;
    return FU_OK;
}
u32 fu_tilb_create_and_open_writer_tilb(u16)
{
    probe.writer++;
    return FU_OK;
}
u32 fu_tenx_tilb_destroy(u16)
{
    probe.tilb_destroy++;
    return FU_OK;
}

// The tenx is recorded before the result is chosen, so a failing tenx still appears in the list.
// With restore_fail_tenx at 2 the calls for 2, 3 and 5 give 0x77, 0 and 0.
int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *arg)
{
    probe.restored.push_back(arg->tenx_id);
    return arg->tenx_id == probe.restore_fail_tenx ? 0x77 : 0;
}

}  // extern "C"

namespace {

constexpr u32 kMain = 12;
constexpr u32 kSecond = 13;
// Not const and at namespace scope: fu_global.own_saps points straight at it for as long as a test
// runs.
u32 own_saps[2] = {kMain, kSecond};
u32 listed_saps[2] = {kMain, 99};  // 99: no transport queue of the service

// Plays the application's part in a spawn. The state is sampled from the inside because it has
// moved on by the time the spawn returns: FU_TENX_INIT_PROGRESS here, FU_TENX_ACTIVE afterwards.
int app_tenx_init(u16 tenx, fu_tenx_init_arg_t *arg)
{
    probe.cb_calls++;
    probe.state_in_cb = fu_tenx_global[tenx - 1].state;
    // Without cb_set_mode the argument stays as the caller prepared it. With it the whole record
    // is replaced, so a field the test has not set in cb_arg arrives as zero.
    if (probe.cb_set_mode)
        *arg = probe.cb_arg;
    return probe.cb_result;
}

// Fixture that builds a service with SAPs 12 and 13 in its priority select and two stores. The
// table tests also call SetUp and TearDown by hand between rows, so the pair must leave nothing
// behind: state added to one needs its counterpart in the other.
class Tenx : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        probe = Probes{};
        is_parent_hadro = 1;
        fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
        fu_global.pavo_q = kMain;
        fu_global.own_saps = own_saps;
        fu_global.own_sap_count = 2;
        fu_global.app_ctx = 9;
        fu_global.tenx_init_cb = app_tenx_init;
        // Five records, for tenx 1 to 5. The arrays kept for each tenx are indexed by tenx - 1, so
        // tenx 2 is index 1 throughout these tests.
        std::memset(fu_tenx_global, 0, sizeof(fu_tenx_global[0]) * 5);
        std::memset(infos_, 0, sizeof infos_);
        // Three records for three outcomes on a duplicate queue: 400 ends up with options 0x3, 401
        // is left out because it lacks FU_OPC_NOTIFY_ALL_CONTEXTS, and 402 ends up with 0x10.
        infos_[0].opcode = 400;
        infos_[0].flags = FU_OPC_PAVO_OPTION_1 | FU_OPC_PAVO_LOG;
        infos_[1].opcode = 401;
        infos_[1].flags = FU_OPC_PAVO_NOTIF;  // tenx 1 only
        infos_[2].opcode = 402;
        infos_[2].flags = FU_OPC_PAVO_NOTIF | FU_OPC_NOTIFY_ALL_CONTEXTS;
        fu_global.pavo_msg_info = infos_;
        fu_global.pavo_msg_info_count = 3;
        ASSERT_EQ(fu_priority_select_init(&fu_global.psel, nullptr), FU_OK);
        for (u32 sap : own_saps)
            ASSERT_EQ(fu_priority_select_add_queue(&fu_global.psel, FU_PSEL_Q_CAT_PAVO, 1,
                                                   (u32)pavo_ctl_queue_fd(sap), nullptr, nullptr, sap),
                      FU_OK);
        ASSERT_EQ(fu_cq_init(&fu_global.ha_q, 0), FU_OK);
        // Only the own tenx's table is made here. The table at index 1 stays at size 0 until a
        // spawn of tenx 2, which is how the tests tell whether the spawn created it.
        ASSERT_EQ(fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr), FU_OK);
        // Each tenx has its own base URIs, so a store's location shows whose it is: "app" of tenx
        // 2 becomes volatile:/run2/app. Only tenx 1 to 3 get them, which covers the tenx numbers
        // whose spawn succeeds here.
        hadro_ctl_set_cfg_uris(1, "volatile:/run1/", "volatile:/start1/", "volatile:/dbg1/");
        hadro_ctl_set_cfg_uris(2, "volatile:/run2/", "volatile:/start2/", "volatile:/dbg2/");
        hadro_ctl_set_cfg_uris(3, "volatile:/run3/", "volatile:/start3/", "volatile:/dbg3/");
        // One application store for every tenx, one that survives a standby.
        fu_global_init_arg_t arg{};
        // The two stores differ only in name, id and FU_KESK_FLAG_NO_GSYNC. That flag decides the
        // standby row of SpawnVariants: store 20 is not installed there while store 21 is.
        fu_global_kesk_service_t app = kelvo_test::kesk_desc(20, "app", 0, 16, 16);
        fu_global_kesk_service_t keep = kelvo_test::kesk_desc(21, "keep", FU_KESK_FLAG_NO_GSYNC, 16, 16);
        ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &app), FU_OK);
        ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &keep), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        fu_global.kesk_debug.name = strdup("debug");
        fu_global.kesk_debug.startup_uri = strdup("volatile:/dbg1/debug");
        fu_nelt_fn = nullptr;
        // Turned on for these tests and off again in TearDown. The option for FU_ASCII_GEN_OPCODE
        // is the fifth one set during a spawn, a position the kOptionFails row depends on.
        fu_is_ascii_gen_supported = 1;
    }
    void TearDown() override
    {
        void *ev = nullptr;
        u32 cookie = 0;
        // Events still queued are heap blocks that nobody else will collect, so each is freed as
        // it comes off. The loop ends with the first dequeue that does not return FU_OK.
        while (fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie) == FU_OK)
            FU_FREE(ev);
        // The pending count is kept apart from the queue, and draining by hand does not lower it.
        fu_global.ha_q_pending = 0;
        // A spawn may have created tables beyond index 0, so the whole array is walked. Size 0
        // marks a table that was never initialised or is already destroyed, and it must not be
        // destroyed again.
        for (fu_hashtable_64_t &t : fu_global.outstanding_response_ht)
            if (t.size)
                fu_hashtable_64_destroy(&t);
        fu_priority_select_destroy(&fu_global.psel);
        fu_is_ascii_gen_supported = 0;
        std::memset(fu_tenx_global, 0, sizeof(fu_tenx_global[0]) * 5);
        // The base environment goes last, in the reverse order of SetUp, because the steps above
        // still work on fu_global.
        KeskEnv::TearDown();
    }

    // Runs the spawn callback with its output captured. Standard output is kept in out_ so that a
    // failed expectation can print it and some tests can search it; standard error is discarded.
    static u32 spawn(u16 tenx)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        u32 rc = kelvo_hadrocb_tenx_spawn(nullptr, tenx);
        testing::internal::GetCapturedStderr();
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    static u32 options(u32 queue, u32 opcode)
    {
        u32 o = 0;
        // 0xffffffff stands for "no options registered", which keeps that case apart from an
        // opcode registered with options 0.
        return pavo_ctl_get_options(queue, opcode, &o) == 0 ? o : 0xffffffffu;
    }
    // Counts control records of one kind, optionally only those whose first value matches.
    // 0xffffffff means any, so a queue of -1 cast to u32 would match every record of the kind;
    // check that a duplicate exists before passing it in.
    static int records(u32 kind, u32 a_or_any = 0xffffffffu)
    {
        int n = 0;
        for (u32 i = 0; i < hadro_ctl_rec_count(); ++i) {
            const hadro_ctl_rec_t *r = hadro_ctl_rec_get(i);
            if (r->kind == kind && (a_or_any == 0xffffffffu || r->a == a_or_any))
                n++;
        }
        return n;
    }
    // The events on ha_q as "id:arg".
    static std::vector<std::string> ha_events()
    {
        std::vector<std::string> out;
        // Walks the nodes without taking them off, so the queue is unchanged and TearDown still
        // frees the events. Event 11 with argument 2 reads "11:2".
        for (fu_cq_node_t *n = fu_global.ha_q.head; n; n = n->next) {
            const fu_fsm_event_t *ev = static_cast<const fu_fsm_event_t *>(n->data);
            out.push_back(std::to_string(ev->event_id) + ":" + std::to_string(ev->arg));
        }
        return out;
    }

    // A member and not a local of SetUp, because fu_global.pavo_msg_info keeps pointing at it
    // during the test.
    fu_pavo_msg_info_t infos_[3];
    static std::string out_;
};

std::string Tenx::out_;

TEST_F(Tenx, SpawnSetsUpTheTenxAndShakesHands)
{
    EXPECT_EQ(spawn(2), FU_OK) << out_;
    EXPECT_EQ(probe.cb_calls, 1);
    EXPECT_EQ(probe.state_in_cb, FU_TENX_INIT_PROGRESS);
    EXPECT_EQ(fu_tenx_global[1].state, FU_TENX_ACTIVE);
    EXPECT_EQ(fu_global.outstanding_response_ht[1].size, 47u);
    // Two duplicates with the records' options (the tenx-1-only
    // notification left out).
    const s32 d12 = pavo_ctl_dup_of(kMain, 1), d13 = pavo_ctl_dup_of(kSecond, 1);
    // A missing duplicate is negative. Stopping here keeps the casts to u32 further down from
    // turning it into a huge queue number.
    ASSERT_GE(d12, 0);
    ASSERT_GE(d13, 0);
    for (s32 d : {d12, d13}) {
        EXPECT_EQ(options(d, 400), 0x3u);
        EXPECT_EQ(options(d, 401), 0xffffffffu);
        EXPECT_EQ(options(d, 402), 0x10u);
        // Two ways of counting meet here: pavo_ctl_dup_of takes the zero-based index 1, while
        // pavo_get_q_tenx answers with the tenx number 2.
        EXPECT_EQ(pavo_get_q_tenx(d), 2);
    }
    EXPECT_EQ(options(kMain, 400), 0xffffffffu);  // the own queues untouched
    // Tenx 2's stores, on disk at its own URIs.
    fu_kesk_entry_t *e = kelvo_test::kesk_entry(2, 20);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->uri, "volatile:/run2/app");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/run2/app", "k"), "<none>");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/run1/app", "k"), "<nostore>");
    // The generation request's option on tenx 2's queue, then the handshake.
    EXPECT_EQ(options(d12, FU_ASCII_GEN_OPCODE), 17u);
    EXPECT_EQ(records(HADRO_CTL_REC_TENX_HANDSHAKE, (u32)d12), 1);
    EXPECT_EQ(probe.hook_calls, 1);
    EXPECT_EQ(probe.hook_tenx, 2u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

// A response to a request from tenx 2 goes out on tenx 2's duplicate: the
// response path hands the transport the zero-based index.
TEST_F(Tenx, ResponsesReachTheTenxDuplicate)
{
    hadro_ctl_set_tenx_srv_type(HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL);
    ASSERT_EQ(spawn(2), FU_OK);
    const s32 dup = pavo_ctl_dup_of(kMain, 1);
    // Tenx 1 is the control case: the same call with the same SAP must go out on queue 12 itself,
    // so the request alone decides the queue.
    for (u32 tenx : {2u, 1u}) {
        pavo_ctl_msg_t m{};
        m.opcode = 400;
        // The tenx sits above the two low bits of the first address word: tenx 2 gives 8 and tenx
        // 1 gives 4.
        m.saddr = {tenx << 2, 77};
        pavo_msg_t req{};
        ASSERT_EQ(pavo_ctl_make_received(kMain, &m, &req), 0);
        char answer[] = "ok";
        EXPECT_EQ(fu_pavo_send_response(kMain, answer, sizeof answer, &req, nullptr), 0);
        ASSERT_NE(pavo_ctl_sent_last(), nullptr);
        EXPECT_EQ(pavo_ctl_sent_last()->sap, tenx == 2 ? (u32)dup : kMain) << tenx;
        // Sending the response leaves the request with the test, which drops it in each round.
        pavo_drop(kMain, &req);
    }
}

// One row for each way a spawn can go, every one on a freshly built fixture. The columns show how
// far the set-up got before it stopped, since a failure does not undo the earlier steps:
// kOptionFails still has both duplicates and both stores.
TEST_F(Tenx, SpawnVariants)
{
    // The enumerator selects the case in the switch and is also the number printed by
    // SCOPED_TRACE, so "row 6" in a failure message is kCbFails. Inserting a kind in the middle
    // shifts the later numbers.
    enum Kind { kOwnSaps, kList, kNone, kWord9, kWord10, kStandby, kCbFails, kDupFails, kUnaware, kOwnTenx,
                kTenx0, kTenx6, kNoQueue, kHookOne, kHookFails, kOptionFails };
    struct Row {
        Kind kind;
        u16 tenx;
        u32 result;
        // Set-up failures leave FU_TENX_INIT_PROGRESS. The two hook rows are different: the spawn
        // reports a failure although the tenx is already FU_TENX_ACTIVE and its handshake has gone
        // out.
        u32 state;
        int dups;          // duplicates made (of 12 and 13)
        bool store;        // tenx's application store installed
        bool keep_store;   // its NO_GSYNC store open
        int handshakes;
        // Stays 1 even where the set-up fails, as in kCbFails. It is 0 only for the unaware
        // service and for a tenx outside 1 to 5.
        int hook_calls;
        bool asserted;
    } rows[] = {
        {kOwnSaps, 2, FU_OK, FU_TENX_ACTIVE, 2, true, true, 1, 1, false},
        {kList, 3, FU_OK, FU_TENX_ACTIVE, 1, true, true, 1, 1, true},  // 99 asserts, 12 is duplicated
        // No duplicate: the handshake goes to the queue the transport names.
        {kNone, 2, FU_OK, FU_TENX_ACTIVE, 0, true, true, 1, 1, false},
        {kWord9, 2, FU_OK, FU_TENX_ACTIVE, 0, true, true, 1, 1, false},
        {kWord10, 2, FU_OK, FU_TENX_ACTIVE, 2, false, false, 1, 1, false},
        {kStandby, 2, FU_OK, FU_TENX_ACTIVE, 2, false, true, 1, 1, false},
        {kCbFails, 2, FU_ERR_FAILURE, FU_TENX_INIT_PROGRESS, 0, false, false, 0, 1, false},
        {kDupFails, 2, FU_ERR_FAILURE, FU_TENX_INIT_PROGRESS, 0, true, true, 0, 1, true},
        {kUnaware, 2, FU_OK, FU_TENX_NO_INFO, 0, false, false, 0, 0, false},
        {kOwnTenx, 1, FU_OK, FU_TENX_ACTIVE, 0, false, false, 0, 1, false},
        {kTenx0, 0, FU_ERR_BAD_ARG, FU_TENX_NO_INFO, 0, false, false, 0, 0, false},
        {kTenx6, 6, FU_ERR_BAD_ARG, FU_TENX_NO_INFO, 0, false, false, 0, 0, false},
        {kNoQueue, 2, FU_ERR_FAILURE, FU_TENX_INIT_PROGRESS, 0, true, true, 0, 1, false},
        {kHookOne, 2, FU_ERR_FAILURE, FU_TENX_ACTIVE, 2, true, true, 1, 1, false},
        {kHookFails, 2, 7, FU_TENX_ACTIVE, 2, true, true, 1, 1, false},
        {kOptionFails, 2, FU_ERR_FAILURE, FU_TENX_INIT_PROGRESS, 2, true, true, 0, 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << r.kind);
        // The framework has already run SetUp once, so each row first takes that down and then
        // builds anew; the framework's final TearDown matches the last SetUp. An ASSERT failing
        // inside a SetUp called this way leaves only SetUp, and the row still runs.
        TearDown();
        SetUp();
        switch (r.kind) {
        case kList:
            probe.cb_set_mode = true;
            probe.cb_arg.sap_mode = FU_TENX_SAP_MODE_LIST;
            probe.cb_arg.sap_count = 2;
            probe.cb_arg.saps = listed_saps;
            break;
        // Both kinds hand over the same argument. They part further down, where kNone gets queue
        // 44 from the transport and kNoQueue gets nothing.
        case kNone:
        case kNoQueue:
            probe.cb_set_mode = true;
            probe.cb_arg.sap_mode = FU_TENX_SAP_MODE_NONE;
            break;
        case kWord9:
            probe.cb_set_mode = true;
            // The SAP mode stays zero here, so the flag alone must suppress the duplicates.
            probe.cb_arg.no_pavo_dup = 1;
            break;
        case kWord10:
            probe.cb_set_mode = true;
            probe.cb_arg.no_kesk_init = 1;
            break;
        case kStandby:
            fu_global.app_state[1] = FU_APP_STATE_STANDBY;
            break;
        case kCbFails:
            // The value 5 does not come through: the row expects FU_ERR_FAILURE, and neither
            // duplicates nor stores are made after it.
            probe.cb_result = 5;
            break;
        case kDupFails:
            // The first and second calls are the ones for SAPs 12 and 13, so both duplications
            // fail and none is left for the handshake.
            pavo_ctl_fail_nth("pavo_bind_dup", 1, -1, ENOMEM);
            pavo_ctl_fail_nth("pavo_bind_dup", 2, -1, ENOMEM);
            break;
        case kUnaware:
            fu_global.tenx_srv_type = 0;
            break;
        case kHookOne:
            probe.hook_result = 1;
            break;
        case kHookFails:
            probe.hook_result = 7;
            break;
        case kOptionFails:
            // Opcodes 400 and 402 on two duplicates make four calls; the fifth is the option for
            // FU_ASCII_GEN_OPCODE. Another record or SAP in SetUp would move this number.
            pavo_ctl_fail_nth("pavo_options_set", 5, -1, EIO);  // after the records' four
            break;
        default:
            break;
        }
        if (r.kind == kNone || r.kind == kWord9)
            pavo_ctl_set_tenx_q(kMain, 1, 44);  // a queue of tenx 2's own
        // The result is dropped on purpose of the comparison below: only the reading taken after
        // the spawn is held against the row.
        kelvo_test::assert_seen();
        const u32 own_table = fu_global.outstanding_response_ht[0].size;
        EXPECT_EQ(spawn(r.tenx), r.result) << out_;
        // Tenx 0 and 6 have no record, and indexing with them would leave the part of the array
        // these tests use.
        if (r.tenx >= 1 && r.tenx <= 5) {
            EXPECT_EQ(fu_tenx_global[r.tenx - 1].state, r.state);
        }
        int dups = 0;
        for (u32 sap : own_saps)
            dups += pavo_ctl_dup_of(sap, (u8)(r.tenx - 1)) >= 0 ? 1 : 0;
        EXPECT_EQ(dups, r.dups);
        // Out of range the pointers stay null, so the two store checks below read as "not
        // installed" without a lookup.
        fu_kesk_entry_t *app = r.tenx >= 1 && r.tenx <= 5 ? kelvo_test::kesk_entry(r.tenx, 20) : nullptr;
        fu_kesk_entry_t *keep = r.tenx >= 1 && r.tenx <= 5 ? kelvo_test::kesk_entry(r.tenx, 21) : nullptr;
        // An entry counts only if it also holds a service.
        EXPECT_EQ(app && app->service, r.store);
        EXPECT_EQ(keep && keep->service, r.keep_store);
        EXPECT_EQ(records(HADRO_CTL_REC_TENX_HANDSHAKE), r.handshakes);
        EXPECT_EQ(probe.hook_calls, r.hook_calls);
        // True in two rows: kList, whose second SAP 99 cannot be duplicated, and kDupFails.
        EXPECT_EQ(kelvo_test::assert_seen(), r.asserted);
        // For the service's own tenx the callback still runs, but the response table made in SetUp
        // must survive, as it may already hold outstanding responses.
        if (r.kind == kOwnTenx) {
            EXPECT_EQ(fu_global.outstanding_response_ht[0].size, own_table);  // kept
            EXPECT_EQ(probe.cb_calls, 1);
        }
        if (r.kind == kCbFails) {
            EXPECT_NE(out_.find("fu_int_tenx_initialize: (Error) "), std::string::npos) << out_;
        }
        if (r.kind == kStandby) {
            EXPECT_EQ(kelvo_test::kesk_value("volatile:/run2/app", "k"), "<nostore>");  // destroyed again
    }
}

// Without a duplicate the handshake goes to the queue the transport names;
        }
// without any queue of the tenx the set-up ends before the handshake.
TEST_F(Tenx, SpawnWithoutATenxQueueSendsNoHandshake)
{
    probe.cb_set_mode = true;
    probe.cb_arg.sap_mode = FU_TENX_SAP_MODE_NONE;
    pavo_ctl_set_tenx_q(kMain, 1, 44);
    EXPECT_EQ(spawn(2), FU_OK);
    EXPECT_EQ(records(HADRO_CTL_REC_TENX_HANDSHAKE, 44), 1);
    // The second half needs a transport without queue 44, hence the rebuilt fixture. That also
    // resets probe, so the callback's argument has to be planted again.
    TearDown();
    SetUp();
    probe.cb_set_mode = true;
    probe.cb_arg.sap_mode = FU_TENX_SAP_MODE_NONE;
    EXPECT_EQ(spawn(2), FU_ERR_FAILURE);
    EXPECT_NE(out_.find("fu_get_tenx_q:Error (0x2)pavo_get_tenx_q()failure\n"), std::string::npos) << out_;
    EXPECT_EQ(records(HADRO_CTL_REC_TENX_HANDSHAKE), 0);
    EXPECT_EQ(fu_tenx_global[1].state, FU_TENX_INIT_PROGRESS);
}

TEST_F(Tenx, DefaultArgumentAndAStartArgumentKeptAcrossSpawns)
{
    fu_tenx_init_arg_t a;
    // Filled with a non-zero pattern so that a zero read back afterwards was written by the call
    // and not there by luck.
    std::memset(&a, 0xab, sizeof a);
    EXPECT_EQ(fu_tenx_default_initialize(9, &a), FU_OK);
    EXPECT_EQ(a.sap_mode, 0u);
    EXPECT_EQ(a.saps, nullptr);
    EXPECT_STREQ(a.q_name, "fsmutils sap");
    EXPECT_EQ(a.no_tilb_init, 0u);
    EXPECT_EQ(fu_tenx_default_initialize(1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    // Without the application's callback the default fills the record.
    fu_global.tenx_init_cb = nullptr;
    // A leftover value in the record must not survive the spawn; the default has to overwrite it
    // with 0.
    fu_tenx_global[2].init_arg.no_tilb_init = 5;
    EXPECT_EQ(spawn(3), FU_OK);
    EXPECT_EQ(fu_tenx_global[2].init_arg.no_tilb_init, 0u);
    EXPECT_STREQ(fu_tenx_global[2].init_arg.q_name, "fsmutils sap");
}

// Each row calls the handshake-done callback directly, with no spawn before it. The counters show
// the order of the steps: state and event first, then the synchronisation or the condition, then
// the queue lookup, the shared databases and the client.
TEST_F(Tenx, HandshakeDone)
{
    enum Kind { kActive, kActiveNoGsync, kWord12, kStandbySupstate, kStandby, kStandbyNoGsync, kStatus, kTilbFails,
                kClientFails, kNoQueue, kTenx0, kTenx6 };
    struct Row {
        Kind kind;
        u16 tenx;
        // Sets the application state of the tenx. It is separate from the card's own supervisor
        // state, which kStandbySupstate changes through hadro_ctl_set_supstate.
        u32 sup_state;  // handed in
        u32 result;
        u32 app_state;
        bool created;    // EV_TENX_CREATED queued
        int gsync;       // global-sync requests
        // The counterpart of gsync: with a sync requested the condition is left open, and where
        // none is needed, as in kStandbyNoGsync, it is verified at once.
        int condition;   // condition verified
        int tilb_init;   // shared databases installed (and writers made)
        int client;      // client set-up
    } rows[] = {
        {kActive, 2, HADRO_SUPSTATE_ACTIVE, FU_OK, FU_APP_STATE_ACTIVE, true, 0, 1, 1, 1},
        {kActiveNoGsync, 2, HADRO_SUPSTATE_ACTIVE, FU_OK, FU_APP_STATE_ACTIVE, true, 0, 1, 1, 1},
        {kWord12, 2, HADRO_SUPSTATE_ACTIVE, FU_OK, FU_APP_STATE_ACTIVE, true, 0, 1, 0, 0},
        // This card is not the active supervisor: no installation, the client still set up.
        {kStandbySupstate, 2, HADRO_SUPSTATE_ACTIVE, FU_OK, FU_APP_STATE_ACTIVE, true, 0, 1, 0, 1},
        {kStandby, 2, HADRO_SUPSTATE_STANDBY, FU_OK, FU_APP_STATE_STANDBY, false, 1, 0, 0, 0},
        {kStandbyNoGsync, 2, HADRO_SUPSTATE_STANDBY, FU_OK, FU_APP_STATE_STANDBY, false, 0, 1, 0, 0},
        {kStatus, 2, HADRO_SUPSTATE_ACTIVE, 0x99, 0, false, 0, 0, 0, 0},
        {kTilbFails, 2, HADRO_SUPSTATE_ACTIVE, 0x55, FU_APP_STATE_ACTIVE, true, 0, 1, 1, 0},
        {kClientFails, 2, HADRO_SUPSTATE_ACTIVE, 0x66, FU_APP_STATE_ACTIVE, true, 0, 1, 1, 1},
        {kNoQueue, 3, HADRO_SUPSTATE_ACTIVE, FU_ERR_FAILURE, FU_APP_STATE_ACTIVE, true, 0, 1, 0, 0},
        {kTenx0, 0, HADRO_SUPSTATE_ACTIVE, FU_ERR_BAD_ARG, 0, false, 0, 0, 0, 0},
        {kTenx6, 6, HADRO_SUPSTATE_ACTIVE, FU_ERR_BAD_ARG, 0, false, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << r.kind);
        TearDown();
        SetUp();
        // Only index 1 gets a queue. The kNoQueue row uses tenx 3 and so fails at the lookup,
        // after its state was set and its created event queued.
        pavo_ctl_set_tenx_q(kMain, 1, 42);  // tenx 2's queue
        u32 status = 0;
        switch (r.kind) {
        case kActiveNoGsync:
        case kStandbyNoGsync:
            // Changes nothing for an active tenx; on standby it replaces the sync request with the
            // immediate verification.
            fu_global.flags = FU_GLOBAL_FLAG_NO_GSYNC;
            break;
        case kWord12:
            fu_tenx_global[1].init_arg.no_tilb_init = 1;
            break;
        case kStandbySupstate:
            hadro_ctl_set_supstate(HADRO_SUPSTATE_STANDBY);
            break;
        case kStatus:
            // A handshake that reports an error is handed back unchanged, with no state set and no
            // event queued.
            status = 0x99;
            break;
        case kTilbFails:
            // The failure ends the sequence: no writer is opened and the client is not set up.
            probe.tilb_init_result = 0x55;
            break;
        case kClientFails:
            // The client set-up is counted even though it fails, so this row expects one call
            // together with the result 0x66.
            kelvo_client_ctl_set_tenx_results(0x66, 0);
            break;
        default:
            break;
        }
        testing::internal::CaptureStdout();
        const u32 rc = kelvo_hadrocb_tenx_handshake_done(r.tenx, r.sup_state, status);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.result) << out;
        if (r.tenx >= 1 && r.tenx <= 5) {
            EXPECT_EQ(fu_global.app_state[r.tenx - 1], r.app_state);
        }
        EXPECT_EQ(ha_events(), r.created ? std::vector<std::string>{"11:" + std::to_string(r.tenx)}
                                         : std::vector<std::string>{});
        EXPECT_EQ(fu_global.ha_q_pending, r.created ? 1u : 0u);
        EXPECT_EQ(records(HADRO_CTL_REC_GSYNC_GET), r.gsync);
        EXPECT_EQ(records(HADRO_CTL_REC_TENX_CONDITION, r.tenx), r.condition);
        EXPECT_EQ(probe.tilb_init, r.tilb_init);
        // The writer is opened only after a successful installation, so kTilbFails counts one
        // installation and no writer.
        EXPECT_EQ(probe.writer, r.tilb_init && r.kind != kTilbFails ? 1 : 0);
        u32 q = 0;
        EXPECT_EQ((int)kelvo_client_ctl_tenx_init_count(r.tenx, &q), r.client);
        if (r.client) {
            EXPECT_EQ(q, 42u);
        }
        if (r.kind == kStandby) {
            EXPECT_EQ(probe.token_query, 1);
            EXPECT_EQ(probe.last_token_queue, 42u);
            EXPECT_NE(out.find("Application is in standby state. Global sync requested\n"), std::string::npos);
            EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);  // the context is reset after the request
        }
    }
}

TEST_F(Tenx, HandshakeDoneOfAServiceOfAnotherTypeUsesTheMainQueue)
{
    // No queue is set for tenx 2 here. A service of type 0 must get by without that lookup and
    // give the client queue 12.
    fu_global.tenx_srv_type = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kelvo_hadrocb_tenx_handshake_done(2, HADRO_SUPSTATE_ACTIVE, 0), FU_OK);
    testing::internal::GetCapturedStdout();
    u32 q = 0;
    EXPECT_EQ(kelvo_client_ctl_tenx_init_count(2, &q), 1u);
    EXPECT_EQ(q, kMain);
}

// Follows three messages through cleanup start and cleanup done to pin down who owns each: m1 is
// replaced, m2 is kept until done, and m3 is refused and stays with the test.
TEST_F(Tenx, CleanupStartKeepsOneMessage)
{
    pavo_msg_t m1{}, m2{}, m3{};
    pavo_ctl_msg_t cm{};
    cm.opcode = HADRO_CTL_OPC_TENX_CLEANUP_START;
    ASSERT_EQ(pavo_ctl_make_received(kMain, &cm, &m1), 0);
    ASSERT_EQ(pavo_ctl_make_received(kMain, &cm, &m2), 0);
    ASSERT_EQ(pavo_ctl_make_received(kMain, &cm, &m3), 0);
    // A return of 1 goes with the service taking charge of the message, so the caller must not
    // drop it. The error returns further down leave it with the caller.
    EXPECT_EQ(kelvo_hadrocb_tenx_cleanup_start(&m1, 2), 1u);
    EXPECT_EQ(ha_events(), (std::vector<std::string>{"12:2"}));
    EXPECT_EQ(std::memcmp(&fu_global.tenx_cleanup_msg[1], &m1, sizeof m1), 0);
    // A second start releases the first message before it keeps its own.
    EXPECT_EQ(kelvo_hadrocb_tenx_cleanup_start(&m2, 2), 1u);
    EXPECT_TRUE(pavo_ctl_was_dropped(m1.msg_id));
    EXPECT_FALSE(pavo_ctl_was_dropped(m2.msg_id));
    EXPECT_EQ(std::memcmp(&fu_global.tenx_cleanup_msg[1], &m2, sizeof m2), 0);
    // No event: nothing kept, and the message is the caller's.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(kelvo_hadrocb_tenx_cleanup_start(&m3, 3), FU_ERR_FAILURE);
    kolt_ctl_fail_alloc(0, 0);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m3));
    // An all-zero record is the mark of an empty slot.
    pavo_msg_t none{};
    EXPECT_EQ(std::memcmp(&fu_global.tenx_cleanup_msg[2], &none, sizeof none), 0);
    // Outside 1 to 5: nothing indexed, nothing dropped.
    const u32 drops = pavo_ctl_drop_count();
    EXPECT_EQ(kelvo_hadrocb_tenx_cleanup_start(&m3, 0), FU_ERR_BAD_ARG);
    EXPECT_EQ(kelvo_hadrocb_tenx_cleanup_start(&m3, 6), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_cleanup_done(0), FU_ERR_BAD_ARG);
    EXPECT_EQ(kelvo_hadrocb_tenx_pre_unbind(&m3, 6), FU_ERR_BAD_ARG);
    EXPECT_EQ(pavo_ctl_drop_count(), drops);

    // Cleanup done drops the kept message once and forgets it.
    pavo_ctl_set_tenx_q(kMain, 1, 42);
    EXPECT_EQ(fu_tenx_cleanup_done(2), FU_OK);
    EXPECT_TRUE(pavo_ctl_was_dropped(m2.msg_id));
    EXPECT_EQ(std::memcmp(&fu_global.tenx_cleanup_msg[1], &none, sizeof none), 0);
    // Queue 42 is marked even though no spawn took place: cleanup done asks the transport for the
    // tenx's queue.
    EXPECT_EQ(pavo_is_pre_unbind(42), 1);
    // The second call finds the slot empty, so the drop count must not move; dropping m2 twice
    // would be an error of ownership.
    const u32 after = pavo_ctl_drop_count();
    EXPECT_EQ(fu_tenx_cleanup_done(2), FU_OK);
    EXPECT_EQ(pavo_ctl_drop_count(), after);
    // Every call refused m3, so the test releases it itself.
    pavo_drop(kMain, &m3);
}

TEST_F(Tenx, CleanupDoneTakesTheTenxDown)
{
    ASSERT_EQ(spawn(2), FU_OK);
    ASSERT_NE(kelvo_test::kesk_entry(2, 20), nullptr);
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/run2/app", "k"), "<none>");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_cleanup_done(2), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fu_tenx_global[1].state, FU_TENX_NO_INFO);
    EXPECT_EQ(kelvo_client_ctl_tenx_close_count(2), 1u);
    EXPECT_EQ(probe.tilb_destroy, 1);
    EXPECT_EQ(kelvo_test::kesk_entry(2, 20), nullptr);
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/run2/app", "k"), "<nostore>");
    // The duplicate is only marked at this stage and can still be looked up. Its unbinding belongs
    // to kelvo_hadrocb_tenx_pre_unbind.
    EXPECT_EQ(pavo_is_pre_unbind((u32)pavo_ctl_dup_of(kMain, 1)), 1);
}

TEST_F(Tenx, PreUnbindForgetsTheTenxAndASecondSpawnWorks)
{
    ASSERT_EQ(spawn(2), FU_OK);
    // Taken before the pre-unbind, because a later lookup gives the duplicate of the second spawn.
    const s32 dup = pavo_ctl_dup_of(kMain, 1);
    // Non-zero values are planted in each field first, as the zero checks after the pre-unbind
    // would otherwise prove nothing.
    fu_global.app_state[1] = FU_APP_STATE_ACTIVE;
    fu_global.ha_flags[1] = FU_HA_FLAG_GSYNC_DONE;
    fu_global.swover_msg[1].msg_id = 5;
    fsm_tenx_reset_reason[1] = 3;
    // Two outstanding responses of tenx 2, one held by a context.
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(2, &ctx, FU_EVENT_CAT_PAVO_MSG, 71, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(2, &ctx, FU_EVENT_CAT_PAVO_MSG, 72, 0, nullptr), FU_OK);
    // The counter for tenx 2 follows the two additions and has to return to 0 along with the
    // table.
    EXPECT_EQ(debug_global[1], 2u);
    pavo_msg_t m{};
    pavo_ctl_msg_t cm{};
    cm.opcode = HADRO_CTL_OPC_TENX_PRE_UNBIND;
    ASSERT_EQ(pavo_ctl_make_received(kMain, &cm, &m), 0);

    EXPECT_EQ(kelvo_hadrocb_tenx_pre_unbind(&m, 2), 1u);
    EXPECT_TRUE(pavo_ctl_was_dropped(m.msg_id));
    EXPECT_EQ(pavo_ctl_is_unbound((u32)dup), 1);
    // Only the duplicate goes; the main queue still serves the service's own tenx.
    EXPECT_EQ(pavo_ctl_is_unbound(kMain), 0);
    EXPECT_EQ(fu_global.app_state[1], 0u);
    EXPECT_EQ(fu_global.ha_flags[1], 0u);
    EXPECT_EQ(fu_global.swover_msg[1].msg_id, 0u);
    EXPECT_EQ(fsm_tenx_reset_reason[1], 0u);
    EXPECT_EQ(fu_global.outstanding_response_ht[1].size, 0u);
    EXPECT_EQ(debug_global[1], 0u);
    EXPECT_EQ(ctx.out_res_list, nullptr);  // unlinked from its context
    // Looks at the allocator and not just at the table: both node types must be back to no live
    // blocks, otherwise dropping the table would have leaked them.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_out_res_node_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_msg_id_node_wrap_t), 0u);
    EXPECT_EQ(records(HADRO_CTL_REC_TENX_EXIT_DONE, 2), 1);

    // The tenx comes back.
    fu_tenx_cleanup_done(2);
    // Clears the earlier handshake record, so that the count after the second spawn can be exactly
    // 1. The URIs of tenx 2 are then set once more for its stores.
    hadro_ctl_reset();
    hadro_ctl_set_cfg_uris(2, "volatile:/run2/", "volatile:/start2/", "volatile:/dbg2/");
    EXPECT_EQ(spawn(2), FU_OK) << out_;
    const s32 again = pavo_ctl_dup_of(kMain, 1);
    EXPECT_NE(again, dup);
    EXPECT_EQ(records(HADRO_CTL_REC_TENX_HANDSHAKE, (u32)again), 1);
    EXPECT_EQ(fu_global.outstanding_response_ht[1].size, 47u);
    EXPECT_EQ(fu_tenx_global[1].state, FU_TENX_ACTIVE);
}

// Puts the five records in different states. Tenx 2 fails first, yet 3 and 5 are still restored,
// and the result is the 0x77 of tenx 2 and not the later zeros.
TEST_F(Tenx, RestoreOfTheOtherActiveTenxTriesEachAndReturnsTheFirstFailure)
{
    fu_tenx_global[0].state = FU_TENX_ACTIVE;  // the own tenx: skipped
    fu_tenx_global[1].state = FU_TENX_ACTIVE;
    fu_tenx_global[2].state = FU_TENX_ACTIVE;
    fu_tenx_global[3].state = FU_TENX_CLEANUP_REQ;  // not active: skipped
    fu_tenx_global[4].state = FU_TENX_ACTIVE;
    probe.restore_fail_tenx = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_kesk_for_non_default_active_tenx(), 0x77u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.restored, (std::vector<u16>{2, 3, 5}));
    probe.restored.clear();
    probe.restore_fail_tenx = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_kesk_for_non_default_active_tenx(), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.restored.size(), 3u);
    for (fu_tenx_global_t &t : fu_tenx_global)
        t.state = FU_TENX_NO_INFO;
    // With no active tenx the loop has nothing to do, and that counts as success.
    EXPECT_EQ(fu_restore_kesk_for_non_default_active_tenx(), FU_OK);  // none ran
}

// ---- the road through the engine ---------------------------------------

std::string trail;
// A copy at namespace scope, because the exit handler reads it after the stack frames of the
// engine are gone.
pavo_msg_t cleanup_msg{};

// Reads the main queue first, then tenx 2's duplicate.
u32 road_dequeue(fu_fsm_event_t *ev)
{
    // The duplicate is looked up on each call: before the spawn it is negative and skipped, and
    // afterwards it is read like the main queue. At most one message is returned per call.
    for (s32 q : {(s32)kMain, pavo_ctl_dup_of(kMain, 1)}) {
        pavo_msg_t m{};
        if (q >= 0 && pavo_recv((u32)q, &m, PAVO_RECV_FLAG_NOWAIT) == 0) {
            ev->category = FU_EVENT_CAT_PAVO_MSG;
            ev->sap = (u32)q;
            ev->msg = m;
            if (m.opcode == HADRO_CTL_OPC_TENX_CLEANUP_START)
                cleanup_msg = m;
            return FU_OK;
        }
    }
    // Both queues are empty, so the road is over. The pending termination makes the engine leave
    // its loop, which would otherwise go on polling.
    fu_global.sigterm_pending = 1;
    return FU_ERR_CQ_EMPTY;
}

// Acts as the application and records what reaches it. The pair list stays null, so no state
// machine runs and road_free has nothing to release.
u32 road_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    *pairs = nullptr;
    if (ev->category == FU_EVENT_CAT_OTHER) {
        trail += "ev:" + std::to_string(ev->event_id) + ":" + std::to_string(ev->arg) + " ";
        if (ev->event_id == EV_TENX_CREATED) {
            const u32 tenx = 2;
            // The cleanup request is sent only once the created event has arrived, which fixes the
            // order. The next road_dequeue finds it on the main queue.
            hadro_ctl_make_msg(kMain, 2, HADRO_CTL_OPC_TENX_CLEANUP_START, &tenx, 1, nullptr, 0, nullptr);
        } else if (ev->event_id == EV_TENX_CLEANUP_START) {
            // Completes the cleanup from within the event, as an application would once its own
            // work is finished; the result becomes part of the trail.
            trail += "done:" + std::to_string(fu_tenx_cleanup_done((u16)ev->arg)) + " ";
        }
    } else {
        // The expected trail has no "msg:" entry, so the spawn, handshake and cleanup messages
        // must all have been handled before the demux.
        trail += "msg:" + std::to_string(pavo_opc_get(&ev->msg)) + " ";
    }
    return FU_OK;
}

u32 road_free(fu_fsm_event_pair_t *) { return FU_OK; }

// The engine ends the process and does not return, so the results are printed by an exit handler.
// It is registered before the engine starts and writes to standard error, the stream EXPECT_EXIT
// matches against.
void run_road_and_report()
{
    std::atexit([] {
        std::fprintf(stderr, "TRAIL[%s] STATE[%u] STORE[%s] KEPT[%u] UNBOUND[%d]\n", trail.c_str(),
                     fu_tenx_global[1].state, kelvo_test::kesk_value("volatile:/run2/app", "k").c_str(),
                     pavo_ctl_msg_is_live(&cleanup_msg) ? 1u : 0u, pavo_is_pre_unbind((u32)pavo_ctl_dup_of(kMain, 1)));
    });
    fu_fsm_engine();
}

using TenxDeathTest = Tenx;

// Chains the steps the other tests call one by one: the spawn message leads to the handshake, its
// reply to event 11, that to the cleanup message and event 12, and that to cleanup done.
TEST_F(TenxDeathTest, SpawnHandshakeCleanupThroughTheEngine)
{
    ASSERT_EQ(fu_hashtable_init(&fu_global.pavo_msg_info_ht, 7, nullptr), FU_OK);
    fu_global.dequeue = road_dequeue;
    fu_global.demux = road_demux;
    fu_global.free_demux_list = road_free;
    fu_global.no_kesk_write = 1;
    // The trail is global and SetUp does not reset it.
    trail.clear();
    // The handshake of tenx 2 comes back from the active supervisor.
    hadro_ctl_tenx_handshake_reply(kMain, HADRO_SUPSTATE_ACTIVE, 0);
    const u32 tenx = 2;
    ASSERT_EQ(hadro_ctl_make_msg(kMain, 2, HADRO_CTL_OPC_TENX_SPAWN, &tenx, 1, nullptr, 0, nullptr), 0);
    // The road runs in a child process, so its changes to fu_global never reach this one. STATE[0]
    // is FU_TENX_NO_INFO, and KEPT[0] shows that the kept cleanup message was dropped.
    EXPECT_EXIT(run_road_and_report(), ::testing::ExitedWithCode(4),
                "TRAIL\\[ev:11:2 ev:12:2 done:0 \\] STATE\\[0\\] STORE\\[<nostore>\\] KEPT\\[0\\] UNBOUND\\[1\\]");
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
}

}  // namespace
