// A reader in another process: the publisher's write reaches it as one update
// notification whose context names the committed state; a write whose
// notification could not be sent never reaches it; a write whose writer was
// killed before its confirmation is discarded by the writer's restart
// recovery, which ends the reader's wait for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fsmutils.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "test_env.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::tilb_decl;
using kelvo_test::tilb_uri;

namespace {

constexpr u32 kOpc = 500;
constexpr u32 kReaderQ = 3;
constexpr u32 kWriterAddr = 0x204;
constexpr int kWaitMs = 30000;

constexpr u32 kTag = 77;

// The publisher's databases: A, and with two also B, which carries the same
// common tag, so that one write covers both.
std::vector<fu_global_tilb_entry_t> databases(const std::vector<u32> &opcs, bool two)
{
    const u32 flags = FU_TILB_FLAG_NO_CRDEL_NOTIF | (two ? FU_TILB_FLAG_COMMON_TAG : 0u);
    fu_global_tilb_entry_t a = tilb_decl(30, "A", opcs, flags), b = tilb_decl(31, "B", opcs, flags);
    a.cmn_tag = b.cmn_tag = two ? kTag : 0;
    return two ? std::vector<fu_global_tilb_entry_t>{a, b} : std::vector<fu_global_tilb_entry_t>{a};
}

// The publisher: a node of the parent's run that publishes database A (and
// B with TILB_TEST_TWO) and writes once; with TILB_TEST_FAIL_SEND the
// notification cannot be sent, with TILB_TEST_DIE_AT=n it is killed at its
// nth confirmation (tilb_write_done), before that has any effect.
class TilbPublisherChild : public kelvo_test::TilbEnv {
protected:
    void join_run()
    {
        const char *run = std::getenv("TILB_TEST_RUN");
        ASSERT_NE(run, nullptr);
        ASSERT_EQ(pavo_ctl_node_start(run, kWriterAddr), 0);
        pavo_ctl_set_my_addr(kTilbQueue, kWriterAddr);
    }
    // One write of "shared" = value into every database of the publisher,
    // with payload as the notification's own part: the write's result.
    u32 write_shared(const std::string &value, const std::string &payload)
    {
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        kesk_datum_t key{const_cast<char *>("shared"), 6};
        kesk_datum_t data{const_cast<char *>(value.data()), (u32)value.size()};
        for (u32 type : two_ ? std::vector<u32>{30, 31} : std::vector<u32>{30})
            EXPECT_EQ(fu_tenx_add_tilb_data(1, &ctx, type, &key, 0, &data, 0), FU_OK);
        u32 rc = fu_tenx_tilb_write_and_notify_local(1, &ctx, kTilbQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc,
                                                     const_cast<char *>(payload.data()), (u32)payload.size(), nullptr,
                                                     nullptr);
        fu_tilb_context_destroy(&ctx);
        return rc;
    }
    const bool two_ = std::getenv("TILB_TEST_TWO") != nullptr;
    const std::vector<u32> opcs_{kOpc};
};

TEST_F(TilbPublisherChild, Writes)
{
    if (!kelvo_test::in_child())
        GTEST_SKIP() << "runs as the child of TilbReader tests";
    join_run();
    ASSERT_EQ(publish(1, databases(opcs_, two_)), FU_OK);
    const bool fail = std::getenv("TILB_TEST_FAIL_SEND") != nullptr;
    if (fail)
        pavo_ctl_fail_next("pavo_send", -1, EIO);
    if (const char *n = std::getenv("TILB_TEST_DIE_AT")) {
        ASSERT_EQ(tilb_ctl_crash_at("tilb_write_done", (u32)std::atoi(n), TILB_CTL_CRASH_BEFORE), 0);
    }
    EXPECT_EQ(write_shared("from the publisher", "hello"), fail ? (u32)EIO : FU_OK);
    pavo_ctl_node_stop();
}

// The publisher again after it was killed: it installs its databases, runs
// the restart recovery over the transport queue of its priority select, which
// leaves no write pending, then publishes and writes once more.
TEST_F(TilbPublisherChild, RestartsAndWritesAgain)
{
    if (!kelvo_test::in_child())
        GTEST_SKIP() << "runs as the child of TilbReader tests";
    join_run();
    const std::vector<fu_global_tilb_entry_t> dbs = databases(opcs_, two_);
    ASSERT_EQ(install(1, dbs), FU_OK);
    std::vector<u32> pending;
    for (const fu_global_tilb_entry_t &d : dbs) {
        tilb_ctl_stat_t st{};
        ASSERT_EQ(tilb_ctl_stat(kelvo_test::tilb_entry(1, d.type)->uri, &st), 1);
        EXPECT_EQ(st.writer_alive, 0u);
        if (st.has_pending)
            pending.push_back(st.pending_token);
    }
    EXPECT_FALSE(pending.empty()) << "the killed writer left no write pending";
    const int fd = pavo_ctl_queue_fd(kTilbQueue);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fu_priority_select_init(&fu_global.psel, nullptr), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&fu_global.psel, FU_PSEL_Q_CAT_PAVO, 1, (u32)fd, nullptr, nullptr, 0),
              FU_OK);
    EXPECT_EQ(fu_tilb_ha_recover_restart(), FU_OK);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_recover");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->arg, (u32)fd);
    EXPECT_EQ(std::vector<u32>(r->tokens, r->tokens + r->token_count), pending);
    for (const fu_global_tilb_entry_t &d : dbs) {
        tilb_ctl_stat_t st{};
        ASSERT_EQ(tilb_ctl_stat(kelvo_test::tilb_entry(1, d.type)->uri, &st), 1);
        EXPECT_EQ(st.has_pending, 0u);
    }
    fu_priority_select_destroy(&fu_global.psel);
    ASSERT_EQ(fu_tilb_create_and_open_writer_tilb(1), FU_OK);
    EXPECT_EQ(write_shared("after the restart", "again"), FU_OK);
    pavo_ctl_node_stop();
}

class TilbReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        std::string templ = kelvo_test::device_root() + "/run-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        run_ = templ;
        ASSERT_EQ(pavo_ctl_node_start(run_.c_str(), 0x104), 0);
        ASSERT_EQ(pavo_options_set(kReaderQ, kOpc, PAVO_OPT_NOTIFY), 0);
        ASSERT_GE(pavo_ctl_queue_fd(kReaderQ), 0);
    }
    void TearDown() override
    {
        pavo_ctl_node_stop();
        kelvo_test::reset_platform();
    }
    kelvo_test::ChildResult publisher(bool fail_send, kelvo_test::EnvList env = {},
                                      const char *test = "TilbPublisherChild.Writes")
    {
        env.push_back({"TILB_TEST_RUN", run_});
        env.push_back({"KELVO_TILB_ROOT", tilb_ctl_root()});
        if (fail_send)
            env.push_back({"TILB_TEST_FAIL_SEND", "1"});
        return kelvo_test::run_in_child(env, test, 60000);
    }
    // The next update notification on the reader's queue, taken apart.
    void next_update(pavo_msg_t *m, tilb_ctl_update_t *u)
    {
        ASSERT_EQ(pavo_ctl_wait(kWaitMs), 1);
        ASSERT_EQ(pavo_recv(kReaderQ, m, 0), 0);
        EXPECT_EQ(m->opcode, kOpc);
        ASSERT_EQ(tilb_ctl_decode_update(pavo_payload_get(m), pavo_payload_len_get(m), u), 0);
    }
    std::string run_;
};

TEST_F(TilbReader, SeesTheCommittedValue)
{
    kelvo_test::ChildResult child;
    std::thread t([&] { child = publisher(false); });
    const int got = pavo_ctl_wait(kWaitMs);
    t.join();
    ASSERT_TRUE(child.passed()) << child.out << child.err;
    ASSERT_EQ(got, 1);
    pavo_msg_t m;
    ASSERT_EQ(pavo_recv(kReaderQ, &m, 0), 0);
    EXPECT_EQ(m.opcode, kOpc);
    tilb_ctl_update_t u;
    ASSERT_EQ(tilb_ctl_decode_update(pavo_payload_get(&m), pavo_payload_len_get(&m), &u), 0);
    EXPECT_EQ(u.db_count, 1u);
    EXPECT_EQ(u.flag, 1u);
    EXPECT_EQ(u.hdr_size, 36u);
    EXPECT_EQ(u.total_size, 41u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.app), u.app_len), "hello");
    char *uri = nullptr;
    uint32_t token = 0, count = 0;
    ASSERT_EQ(tilb_get_context(&m, &uri, &token, &count), 0u);
    EXPECT_EQ(tilb_uri(1, "A"), uri);
    EXPECT_EQ(token, u.tokens[0]);
    EXPECT_EQ(tilb_ctl_wait_token(uri, token, kWaitMs), TILB_CTL_TOKEN_COMMITTED);
    char buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(tilb_ctl_get(uri, "shared", 6, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "from the publisher");
    EXPECT_EQ(pavo_drop(kReaderQ, &m), 0);
}

TEST_F(TilbReader, FailedSendReachesNobody)
{
    kelvo_test::ChildResult child = publisher(true);
    ASSERT_TRUE(child.passed()) << child.out << child.err;
    // The publisher is gone: whatever it sent has arrived.
    EXPECT_EQ(pavo_ctl_wait(200), 0);
    EXPECT_EQ(pavo_ctl_queue_depth(kReaderQ), 0u);
    const std::string uri = tilb_uri(1, "A");
    tilb_ctl_stat_t s{};
    ASSERT_EQ(tilb_ctl_stat(uri.c_str(), &s), 1);
    EXPECT_EQ(s.token, 0u);
    EXPECT_EQ(s.has_pending, 0u);
    char buf[64];
    uint32_t len = sizeof buf;
    EXPECT_EQ(tilb_ctl_get(uri.c_str(), "shared", 6, buf, &len), 1);
}

}  // namespace

namespace {

// The writer dies after its update notification went out and before its
// write is confirmed.  A reader that got the notification waits for the
// token it names; the wait ends, with the write discarded, once the writer's
// restart recovery has run.  A write of two databases is confirmed one
// database at a time, so a death between the two confirmations leaves the
// first write committed and the second one pending until the recovery.
struct KilledWriterCase {
    const char *name;
    bool two;
    const char *die_at;               // the confirmation that kills the writer
    std::vector<int> before_restart;  // token states per database
};

class KilledWriter : public TilbReader, public ::testing::WithParamInterface<KilledWriterCase> {};

TEST_P(KilledWriter, ReadersWaitEndsDiscardedAfterTheWritersRestartRecovery)
{
    const KilledWriterCase &c = GetParam();
    kelvo_test::EnvList env;
    if (c.two)
        env.push_back({"TILB_TEST_TWO", "1"});
    kelvo_test::EnvList dying = env;
    dying.push_back({"TILB_TEST_DIE_AT", c.die_at});
    kelvo_test::ChildResult writer = publisher(false, dying);
    ASSERT_EQ(writer.signal, SIGKILL) << writer.out << writer.err;

    // The notification reached the reader; its tokens stay pending while
    // the writer is dead.
    pavo_msg_t m;
    tilb_ctl_update_t u;
    ASSERT_NO_FATAL_FAILURE(next_update(&m, &u));
    ASSERT_EQ(u.db_count, c.before_restart.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.app), u.app_len), "hello");
    std::vector<std::string> uris;
    for (u32 i = 0; i < u.db_count; ++i) {
        const char *uri = tilb_ctl_uri_of_id(u.ids[i]);
        ASSERT_NE(uri, nullptr);
        uris.emplace_back(uri);
        EXPECT_EQ(tilb_ctl_token_state(uri, u.tokens[i]), c.before_restart[i]) << uri;
        if (c.before_restart[i] == TILB_CTL_TOKEN_COMMITTED) {
            char buf[64];
            uint32_t len = sizeof buf;
            ASSERT_EQ(tilb_ctl_get(uri, "shared", 6, buf, &len), 0);
            EXPECT_EQ(std::string(buf, len), "from the publisher");
        }
    }
    EXPECT_EQ(pavo_drop(kReaderQ, &m), 0);
    const size_t last = uris.size() - 1;
    ASSERT_EQ(c.before_restart[last], TILB_CTL_TOKEN_PENDING);

    // The reader waits for the last token while the writer restarts.
    int waited = -1;
    std::thread reader([&] { waited = tilb_ctl_wait_token(uris[last].c_str(), u.tokens[last], kWaitMs); });
    kelvo_test::ChildResult restarted = publisher(false, env, "TilbPublisherChild.RestartsAndWritesAgain");
    reader.join();
    EXPECT_TRUE(restarted.passed()) << restarted.out << restarted.err;
    EXPECT_EQ(waited, TILB_CTL_TOKEN_DISCARDED);
    for (size_t i = 0; i < last; ++i)
        EXPECT_EQ(tilb_ctl_token_state(uris[i].c_str(), u.tokens[i]), TILB_CTL_TOKEN_COMMITTED) << uris[i];

    // The restarted writer's next write reaches the reader committed.
    tilb_ctl_update_t again;
    ASSERT_NO_FATAL_FAILURE(next_update(&m, &again));
    ASSERT_EQ(again.db_count, u.db_count);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(again.app), again.app_len), "again");
    for (u32 i = 0; i < again.db_count; ++i) {
        EXPECT_GT(again.tokens[i], u.tokens[i]);
        EXPECT_EQ(tilb_ctl_wait_token(uris[i].c_str(), again.tokens[i], kWaitMs), TILB_CTL_TOKEN_COMMITTED);
        char buf[64];
        uint32_t len = sizeof buf;
        ASSERT_EQ(tilb_ctl_get(uris[i].c_str(), "shared", 6, buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), "after the restart");
    }
    EXPECT_EQ(pavo_drop(kReaderQ, &m), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledWriter,
    ::testing::Values(KilledWriterCase{"OneDatabase", false, "1", {TILB_CTL_TOKEN_PENDING}},
                      KilledWriterCase{"TwoDatabasesBetweenTheConfirmations", true, "2",
                                       {TILB_CTL_TOKEN_COMMITTED, TILB_CTL_TOKEN_PENDING}}),
    [](const ::testing::TestParamInfo<KilledWriterCase> &i) { return std::string(i.param.name); });

}  // namespace
