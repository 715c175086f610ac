// A reader in another process: the publisher's write reaches it as one update
// notification whose context names the committed state; a write whose
// notification could not be sent never reaches it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

// The publisher: a node of the parent's run that publishes database A and
// writes it once; with TILB_TEST_FAIL_SEND the notification cannot be sent.
class TilbPublisherChild : public kelvo_test::TilbEnv {};

TEST_F(TilbPublisherChild, Writes)
{
    if (!kelvo_test::in_child())
        GTEST_SKIP() << "runs as the child of TilbReader tests";
    const char *run = std::getenv("TILB_TEST_RUN");
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(pavo_ctl_node_start(run, kWriterAddr), 0);
    pavo_ctl_set_my_addr(kTilbQueue, kWriterAddr);
    std::vector<u32> opcs{kOpc};
    ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs, FU_TILB_FLAG_NO_CRDEL_NOTIF)}), FU_OK);
    fu_fsm_context_t ctx;
    fu_tilb_context_init(&ctx);
    kesk_datum_t key{const_cast<char *>("shared"), 6};
    kesk_datum_t value{const_cast<char *>("from the publisher"), 18};
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, &key, 0, &value, 0), FU_OK);
    const bool fail = std::getenv("TILB_TEST_FAIL_SEND") != nullptr;
    if (fail)
        pavo_ctl_fail_next("pavo_send", -1, EIO);
    char payload[5] = {'h', 'e', 'l', 'l', 'o'};
    u32 rc = fu_tenx_tilb_write_and_notify_local(1, &ctx, kTilbQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc, payload, 5,
                                                 nullptr, nullptr);
    EXPECT_EQ(rc, fail ? (u32)EIO : FU_OK);
    fu_tilb_context_destroy(&ctx);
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
    kelvo_test::ChildResult publisher(bool fail_send)
    {
        kelvo_test::EnvList env = {{"TILB_TEST_RUN", run_}, {"KELVO_TILB_ROOT", tilb_ctl_root()}};
        if (fail_send)
            env.push_back({"TILB_TEST_FAIL_SEND", "1"});
        return kelvo_test::run_in_child(env, "TilbPublisherChild.Writes", 60000);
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
