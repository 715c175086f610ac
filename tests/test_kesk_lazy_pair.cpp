// A lazy-write store across two processes: the standby of the store sync
// service takes its lazy-write copy right after its start, the active's
// commits mirrored to it land in the copy while its own store keeps what it
// had, and the fold as at takeover makes its store equal the active's and
// removes the copy.  In both store generations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ha_node.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "sync_service_ops.h"

namespace {

using namespace kelvo_test::sync_service;
using kelvo_test::HaNode;
using Pairs = std::map<std::string, std::string>;

constexpr uint32_t kA = 0x104, kB = 0x204, kDriver = 0x304;
constexpr uint32_t kPeerSap = 61;
constexpr int kWait = 20000;
const char kCopyUri[] = "flash:/run/lazy_lz";

struct Mode {
    const char *name;
    uint32_t flags;
};

// The pairs of a store under a node's folder; "<nostore>" as the only key
// when there is none.
Pairs node_store(const HaNode &n, const std::string &uri)
{
    Pairs out;
    std::string folder = n.root() + "/kesk";
    int r = kesk_ctl_dump_at(
        folder.c_str(), uri.c_str(),
        [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
            (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                std::string(static_cast<const char *>(v), vl);
        },
        &out);
    if (r < 0)
        out["<nostore>"] = "";
    return out;
}

// One message's changes in the service's OPC_STORE_OPS payload.
std::string payload(uint8_t op, const std::string &key, const std::string &value)
{
    uint8_t head[8] = {op, (uint8_t)kLazyStore};
    uint16_t k = (uint16_t)key.size();
    uint32_t v = (uint32_t)value.size();
    std::memcpy(head + 2, &k, 2);
    std::memcpy(head + 4, &v, 4);
    return std::string(reinterpret_cast<char *>(head), 8) + key + value;
}

class LazyPair : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        ASSERT_FALSE(run_.path().empty());
        ASSERT_EQ(pavo_ctl_node_start(run_.path().c_str(), kDriver), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            for (auto *n : {a_.get(), b_.get()})
                if (n)
                    for (auto &l : n->lines())
                        std::printf("[%x] %s\n", n->addr(), l.c_str());
        a_.reset();
        b_.reset();
        kelvo_test::reset_platform();
    }
    HaNode::Options options(uint32_t addr, int handshake, uint32_t mirror, uint32_t flags)
    {
        HaNode::Options o;
        o.addr = addr;
        o.handshake = handshake;
        o.mirror_to = mirror;
        o.sysmgr = kDriver;
        o.flags = flags;
        o.program = KELVO_SYNC_SERVICE;
        o.script_extra = "running_cfg_uri=flash:/run/\n";
        o.env = {"HA_SERVICE_LAZY=1"};
        return o;
    }
    void expect_handshake(uint32_t node)
    {
        hadro_ctl_rec_t r{};
        while (hadro_ctl_sm_next(node, &r, kWait) == 0)
            if (r.kind == HADRO_CTL_REC_HANDSHAKE)
                return;
        ADD_FAILURE() << "no handshake from node " << node;
    }
    void send(uint32_t node, uint32_t opcode, const std::string &p)
    {
        pavo_send_opts_t o{};
        o.mode = PAVO_SEND_MODE_NOTIFY;
        ASSERT_EQ(pavo_send(kPeerSap, node, kQueue, opcode, p.empty() ? nullptr : p.data(), (uint32_t)p.size(),
                            nullptr, nullptr, &o),
                  0);
    }
    // Polls until the node's store at uri holds want, or the deadline.
    bool eventually(const HaNode &n, const std::string &uri, const Pairs &want)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (node_store(n, uri) != want) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    kelvo_test::RunDir run_;
    std::unique_ptr<HaNode> a_, b_;
};

TEST_P(LazyPair, StandbyWritesItsCopyAndTheFoldGivesTheActivesStore)
{
    const uint32_t flags = GetParam().flags;
    // The standby without global sync keeps its stores open, as in the store
    // sync pair; it takes its copy after the start.
    b_ = std::make_unique<HaNode>(run_, options(kB, 2, 0, flags | 0x2));
    expect_handshake(kB);
    a_ = std::make_unique<HaNode>(run_, options(kA, 1, kB, flags));
    expect_handshake(kA);
    ASSERT_NE(a_->find_line({"J ready state=1"}, kWait), "");
    ASSERT_NE(b_->find_line({"J ready state=2"}, kWait), "");
    ASSERT_NE(b_->find_line({"J lazy copies rc=0"}, kWait), "");
    EXPECT_TRUE(a_->lines_with("J lazy copies").empty());
    std::string line = b_->find_line({"J store type=22 uri=", "open=1"}, kWait);
    ASSERT_NE(line, "");
    std::string uri = line.substr(line.find("uri=") + 4);
    uri = uri.substr(0, uri.find(' '));
    ASSERT_NE(a_->find_line({"J store type=22 uri=" + uri, "open=1"}, kWait), "");
    const Pairs empty;
    EXPECT_EQ(node_store(*b_, kCopyUri), empty);

    Pairs model;
    const uint32_t messages = 30;
    for (uint32_t i = 1; i <= messages; ++i) {
        std::string key = "k" + std::to_string(i), value(50 + i, (char)('a' + i % 26));
        if (i % 3 == 0) {
            std::string gone = "k" + std::to_string(i - 1);
            model.erase(gone);
            send(kA, OPC_STORE_OPS, payload(OP_DELETE, gone, "") + payload(OP_ADD, key, value));
        } else {
            send(kA, OPC_STORE_OPS, payload(OP_ADD, key, value));
        }
        model[key] = value;
    }
    ASSERT_NE(a_->find_line({"J handled n=" + std::to_string(messages)}, kWait), "");
    ASSERT_TRUE(eventually(*a_, uri, model));
    // The standby's copy follows the active; its store keeps what it had.
    ASSERT_TRUE(eventually(*b_, kCopyUri, model)) << node_store(*b_, kCopyUri).size();
    EXPECT_EQ(node_store(*b_, uri), empty);

    send(kB, OPC_FOLD, "");
    ASSERT_NE(b_->find_line({"J folded rc=0"}, kWait), "");
    EXPECT_EQ(node_store(*b_, uri), model);
    EXPECT_EQ(node_store(*b_, kCopyUri), (Pairs{{"<nostore>", ""}}));
    for (const std::string &l : b_->lines_with("J sync "))
        EXPECT_NE(l.find(" rc=0 order=ok"), std::string::npos) << l;
    EXPECT_TRUE(a_->lines_with("failed").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, LazyPair,
                         ::testing::Values(Mode{"FirstGeneration", 0}, Mode{"SecondGeneration", 0x20}),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

}  // namespace
