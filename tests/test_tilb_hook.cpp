// The publisher hook: a publisher's own local update notifications reach the
// application's fu_cb_tilb_publisher_app_cb before the engine handles them;
// and the URI query over the installed databases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "fsm_test_app.h"
#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

namespace {
// Plain globals, because the hook is a C function that gets nothing of the fixture. They carry
// over between tests in one process, so SetUp puts both back.
u32 hook_answer = 1;
u32 hook_calls = 0;
}  // namespace

// No test calls this directly: it is reached through fu_global.tilb_publisher_cb, which has to
// hold its address.
extern "C" u32 fu_cb_tilb_publisher_app_cb(fu_fsm_event_t *)
{
    ++hook_calls;
    return hook_answer;
}

using kelvo_test::error_logged;
using kelvo_test::tilb_decl;
using kelvo_test::tilb_entry;
using kelvo_test::tilb_uri;

namespace {

constexpr u32 kOpc = 500;
constexpr u32 kRecvSap = 42;

class TilbHook : public kelvo_test::TilbEnv {
protected:
    void SetUp() override
    {
        TilbEnv::SetUp();
        hook_answer = 1;
        hook_calls = 0;
        // The address is set and the database published before the write in update_notification(),
        // whose sent message is what most tests here replay.
        pavo_ctl_set_my_addr(kTilbQueue, 0x4);
        ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs_)}), FU_OK);
        notification_ = update_notification();
    }
    // The bytes of a real update notification of database A.
    std::string update_notification()
    {
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        kesk_datum_t key{const_cast<char *>("k"), 1};
        kesk_datum_t value{const_cast<char *>("v"), 1};
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
        // void.
        EXPECT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, &key, 0, &value, 0), FU_OK);
        EXPECT_EQ(fu_tenx_tilb_write_and_notify_local(1, &ctx, kTilbQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc, nullptr, 0,
                                                      nullptr, nullptr),
                  FU_OK);
        fu_tilb_context_destroy(&ctx);
        const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
        // Copies the payload, so later sends cannot change it; the result is empty if nothing was
        // sent.
        return s ? std::string((const char *)s->payload, s->len) : std::string();
    }
    // A notification of the opcode with the payload (kept by the caller).
    static pavo_ctl_msg_t notification(u32 opcode, const std::string &payload, u32 is_local = 1, u32 is_reject = 0)
    {
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = opcode;
        // Only the pointer is stored, so the string has to outlive the message.
        m.payload = payload.data();
        m.len = (u32)payload.size();
        m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
        m.is_local = is_local;
        m.is_reject = is_reject;
        return m;
    }
    // An event of a received message with the payload.
    fu_fsm_event_t event(u32 opcode, const std::string &payload, u32 is_local = 1, u32 is_reject = 0)
    {
        // The test that gets the event owns its message and ends with fu_pavo_drop on kRecvSap.
        pavo_ctl_msg_t m = notification(opcode, payload, is_local, is_reject);
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kRecvSap;
        EXPECT_EQ(pavo_ctl_make_received(kRecvSap, &m, &ev.msg), 0);
        return ev;
    }
    std::vector<u32> opcs_{kOpc};
    std::string notification_;
};

TEST_F(TilbHook, OwnLocalUpdateReachesTheHook)
{
    ASSERT_EQ(fu_global.tilb_publisher_cb, &fu_cb_tilb_publisher_app_cb);
    fu_fsm_event_t ev = event(kOpc, notification_);
    // The hook's answer comes back unchanged: 7 stays 7 and is not reduced to 1.
    for (u32 answer : {1u, 0u, 7u}) {
        hook_answer = answer;
        EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&ev), answer);
    }
    EXPECT_EQ(hook_calls, 3u);
    fu_pavo_drop(kRecvSap, &ev.msg);
}

TEST_F(TilbHook, OtherMessagesAreNotOffered)
{
    // Makes kOpc + 1 (501) a real update opcode, but of tenx 2, so the last case differs from the
    // unknown opcode 507.
    fu_global_tilb_entry_t b = tilb_decl(31, "B", {kOpc + 1});
    ASSERT_EQ(fu_tenx_tilb_initialize(2, nullptr), FU_OK);
    ASSERT_EQ(fu_tilb_entry_install(&fu_global, 2, &b), FU_OK);
    struct Case {
        const char *what;
        u32 opcode;
        u32 is_local;
        u32 is_reject;
        u32 publisher;
    } cases[] = {
        {"not a publisher", kOpc, 1, 0, 0},
        {"a reject", kOpc, 1, 1, 1},
        {"not a local event", kOpc, 0, 0, 1},
        {"no update opcode", kOpc + 7, 1, 0, 1},
        {"an update opcode of another tenx", kOpc + 1, 1, 0, 1},
    };
    // Each case departs in one value from the message that the hook would get: kOpc, local, no
    // reject, publisher set.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kelvo_client_ctl_set_publisher(c.publisher);
        fu_fsm_event_t ev = event(c.opcode, notification_, c.is_local, c.is_reject);
        // An unchanged count shows that the refusal comes before the payload is looked at,
        // although this payload is readable.
        const u32 contexts = tilb_ctl_call_count("tilb_get_context");
        EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&ev), 0u);
        EXPECT_EQ(tilb_ctl_call_count("tilb_get_context"), contexts);
        fu_pavo_drop(kRecvSap, &ev.msg);
    }
    EXPECT_EQ(hook_calls, 0u);
    // Back to being a publisher, so that the zeros below come from the event itself and not from
    // the role.
    kelvo_client_ctl_set_publisher(1);
    // Not a transport message at all.
    fu_fsm_event_t other;
    fu_fsm_event_init(&other);
    other.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&other), 0u);
    EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(nullptr), 0u);
    EXPECT_EQ(hook_calls, 0u);
}

TEST_F(TilbHook, UnreadableNotificationIsNotTaken)
{
    // Opcode and flags are acceptable here, so the call gets as far as reading the context, and
    // fails there with a logged error.
    fu_fsm_event_t ev = event(kOpc, "no context here");
    EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&ev), 0u);
    EXPECT_EQ(hook_calls, 0u);
    EXPECT_TRUE(error_logged("Err (0x811a0009) for OPC(500/"));
    fu_pavo_drop(kRecvSap, &ev.msg);
}

TEST_F(TilbHook, WithoutHookNothingIsTaken)
{
    // The same event is taken in OwnLocalUpdateReachesTheHook; only the pointer differs.
    fu_global.tilb_publisher_cb = nullptr;
    fu_fsm_event_t ev = event(kOpc, notification_);
    EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&ev), 0u);
    EXPECT_EQ(hook_calls, 0u);
    fu_pavo_drop(kRecvSap, &ev.msg);
}

TEST_F(TilbHook, CreatedByPublisher)
{
    EXPECT_EQ(fu_is_tilb_created_by_pblr(tilb_uri(1, "A").c_str()), 1u);
    EXPECT_EQ(fu_is_tilb_created_by_pblr("tilb:/t1/a"), 0u);
    EXPECT_EQ(fu_is_tilb_created_by_pblr(nullptr), 0u);
    // The URI that gave 1 above gives 0 once the databases are released, and the message on stdout
    // tells this case from a plain mismatch.
    release_tilb();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_is_tilb_created_by_pblr(tilb_uri(1, "A").c_str()), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fu_is_tilb_created_by_pblr: did not find any tilb installed"),
              std::string::npos);
}

// ---- through the engine -------------------------------------------------------

std::vector<pavo_msg_t> script;
size_t script_pos = 0;

u32 script_dequeue(fu_fsm_event_t *ev)
{
    // The engine loops until told to stop, so an exhausted script raises the termination flag as
    // well as reporting an empty queue.
    if (script_pos >= script.size()) {
        fu_global.sigterm_pending = 1;
        return FU_ERR_CQ_EMPTY;
    }
    // The message comes from the queue; the handles in script are not read, only their number
    // limits how many receives are made.
    fu_pavo_recv(kRecvSap, &ev->msg, 0);
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kRecvSap;
    ++script_pos;
    return FU_OK;
}

// Leaves the output list untouched, so no event pairs are produced for the engine.
u32 no_pairs(fu_fsm_event_t *, fu_fsm_event_pair_t **)
{
    return FU_OK;
}

u32 free_pairs(fu_fsm_event_pair_t *)
{
    return FU_OK;
}

u32 drops_before = 0;

void run_engine_and_report()
{
    // Runs in the death test's child. The engine ends the process instead of returning, so the
    // counts are printed by an exit handler, on stderr where EXPECT_EXIT matches them. The handler
    // cannot capture, hence the global baseline; the drops are counted from here on.
    drops_before = pavo_ctl_drop_count();
    std::atexit([] {
        std::fprintf(stderr, "DROPS[%u] KELVO[%u] HOOK[%u]\n", (unsigned)(pavo_ctl_drop_count() - drops_before),
                     (unsigned)kelvo_client_ctl_call_count("kelvo_tilb_process_msg"), (unsigned)hook_calls);
    });
    fu_fsm_engine();
}

// gtest runs suites whose names end in DeathTest before the others.
class TilbHookEngineDeathTest : public TilbHook {
protected:
    void SetUp() override
    {
        // Goes first, since the base prepares fu_global and the lines below then replace its event
        // source and demultiplexer.
        TilbHook::SetUp();
        script.clear();
        script_pos = 0;
        fu_global.dequeue = script_dequeue;
        fu_global.demux = no_pairs;
        fu_global.free_demux_list = free_pairs;
        kelvo_test::add_msg_info(&info_, kOpc);
        fu_cq_init(&fu_global.ha_q, 0);
        is_parent_hadro = 0;
    }
    void TearDown() override
    {
        void *gone = nullptr;
        // info_ is a member of the fixture, so its entry is taken out of the global table before
        // the fixture goes away.
        fu_hashtable_delete(&fu_global.pavo_msg_info_ht, kOpc, &gone);
        TilbHook::TearDown();
    }
    void inject(const std::string &payload)
    {
        // The defaults make it local and no reject, so whether the hook is called depends on the
        // payload alone.
        pavo_ctl_msg_t m = notification(kOpc, payload);
        pavo_msg_t h;
        ASSERT_EQ(pavo_ctl_inject(kRecvSap, &m, &h), 0);
        script.push_back(h);
    }
    fu_pavo_msg_info_t info_;
};

TEST_F(TilbHookEngineDeathTest, TakenByTheHook)
{
    inject(notification_);
    // A nonzero answer ends the engine's part: the message is neither processed nor dropped by it,
    // which leaves the drop to the application.
    EXPECT_EXIT(run_engine_and_report(), ::testing::ExitedWithCode(4), "DROPS\\[0\\] KELVO\\[0\\] HOOK\\[1\\]");
}

TEST_F(TilbHookEngineDeathTest, UnreadableNotificationGoesOn)
{
    inject("garbage");
    // The hook is never called, and the message takes the normal path: processed once, dropped
    // once.
    EXPECT_EXIT(run_engine_and_report(), ::testing::ExitedWithCode(4), "DROPS\\[1\\] KELVO\\[1\\] HOOK\\[0\\]");
}

TEST_F(TilbHookEngineDeathTest, HookThatDeclinesLeavesItToTheEngine)
{
    // Set after SetUp, which resets it to 1, and before the child starts. The counts match the
    // unreadable case except for HOOK, which is 1 because the hook was asked.
    hook_answer = 0;
    inject(notification_);
    EXPECT_EXIT(run_engine_and_report(), ::testing::ExitedWithCode(4), "DROPS\\[1\\] KELVO\\[1\\] HOOK\\[1\\]");
}

}  // namespace
