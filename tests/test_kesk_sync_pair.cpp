// Store sync between two processes: an active and a standby copy of the
// store sync service, each with its own store folder; this program is the
// peer of both and their system manager.  The active commits seeded messages
// of store changes through its engine and mirrors them; the standby's engine
// replays every payload through its standby apply.  Each active store then holds exactly the model of the
// changes, and so does the standby's (the runtime store without its unsaved
// records).  A lazy-write store of the standby takes the replayed changes in
// its copy and gets them by the fold as at takeover; a script of immediate
// operations, destroy-and-recreate and snapshots reaches it the same way.  In
// both store generations and both byte orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ha_node.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "store_pairs.h"
#include "sync_service_ops.h"

namespace {

using namespace kelvo_test::sync_service;
using kelvo_test::HaNode;
using kelvo_test::Pairs;

constexpr uint32_t kA = 0x104, kB = 0x204, kDriver = 0x304;
constexpr uint32_t kPeerSap = 61;
constexpr int kWait = 20000;
constexpr uint32_t kTypes[] = {1, 2, kVolatileStore, kAppStore};

using Mode = kelvo_test::StoreMode;
using kelvo_test::kStoreModes;

using Change = kelvo_test::StoreChange;

// Seeded messages of store changes and the model of what the stores then hold.
class Workload {
  public:
    explicit Workload(uint32_t seed) : rng_(seed) {}

    std::vector<Change> next()
    {
        std::vector<Change> out;
        if (pick(8) == 0)
            return out;  // an empty message
        for (uint32_t n = 1 + pick(6); n > 0; --n) {
            Change c{pick(4) == 0 ? OP_DELETE : OP_ADD, (uint8_t)kTypes[pick(4)], key(), ""};
            Pairs &m = model[c.type];
            if (!m.empty() && pick(3) == 0)
                c.key = std::next(m.begin(), pick((uint32_t)m.size()))->first;  // an existing key
            if (c.op == OP_ADD)
                c.value = value(pick(25) == 0 ? 30000 : pick(2049));
            apply(c, &out);
            if (pick(6) == 0) {
                // The same key again in the same message.
                Change again{pick(2) ? OP_ADD : OP_DELETE, c.type, c.key, ""};
                if (again.op == OP_ADD)
                    again.value = value(pick(64));
                apply(again, &out);
            }
        }
        return out;
    }

    // Three large values of one store: the sync payloads of one commit chain.
    std::vector<Change> chain()
    {
        std::vector<Change> out;
        for (int i = 0; i < 3; ++i)
            apply(Change{OP_ADD, (uint8_t)kVolatileStore, "chain" + std::to_string(i), value(30000)}, &out);
        apply(Change{OP_DELETE, 1, key(), ""}, &out);
        return out;
    }

    std::map<uint32_t, Pairs> model;

  private:
    uint32_t pick(uint32_t n) { return (uint32_t)(rng_() % n); }
    std::string key()
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string k(1 + pick(40), 'a');
        for (char &ch : k)
            ch = alphabet[pick(sizeof alphabet - 1)];
        return k;
    }
    std::string value(uint32_t n)
    {
        std::string v(n, '\0');
        for (char &ch : v)
            ch = (char)pick(256);
        return v;
    }
    void apply(const Change &c, std::vector<Change> *out)
    {
        if (c.op == OP_ADD)
            model[c.type][c.key] = c.value;
        else
            model[c.type].erase(c.key);
        out->push_back(c);
    }
    std::mt19937 rng_;
};

// The pairs of a store under a node's folder; in the runtime store without
// the keys that the library keeps there itself (unsaved records, the
// line-card upgrade record: binary keys, where the workload's are printable).
Pairs node_store(const HaNode &n, const std::string &uri, bool runtime)
{
    Pairs out = kelvo_test::store_pairs_at(n.root() + "/kesk", uri);
    if (runtime)
        for (auto it = out.begin(); it != out.end();)
            it = std::any_of(it->first.begin(), it->first.end(), [](char c) { return (unsigned char)c < 0x20; })
                     ? out.erase(it)
                     : std::next(it);
    return out;
}

bool node_exists(const HaNode &n, const std::string &uri)
{
    bool exists = false;
    kelvo_test::store_pairs_at(n.root() + "/kesk", uri, &exists);
    return exists;
}

using kelvo_test::describe_pairs;

class SyncPair : public ::testing::TestWithParam<Mode> {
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
            kelvo_test::print_node_lines({a_.get(), b_.get()}, "J sync");
        a_.reset();
        b_.reset();
        kelvo_test::reset_platform();
    }
    HaNode::Options options(uint32_t addr, int handshake, uint32_t mirror, uint32_t flags)
    {
        HaNode::Options o = HaNode::Options::of(addr, handshake, mirror, kDriver, flags);
        o.program = KELVO_SYNC_SERVICE;
        if (lazy_) {
            // The lazy-write store, its copy named under the running URI.
            o.script_extra = "running_cfg_uri=flash:/run/\n";
            o.env = {"HA_SERVICE_LAZY=1"};
        }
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
    // The standby (without global sync, so that it keeps its stores open),
    // then the active that mirrors to it.
    void start_pair(uint32_t flags)
    {
        b_ = std::make_unique<HaNode>(run_, options(kB, 2, 0, flags | 0x2));
        expect_handshake(kB);
        a_ = std::make_unique<HaNode>(run_, options(kA, 1, kB, flags));
        expect_handshake(kA);
        ASSERT_NE(a_->find_line({"J ready state=1"}, kWait), "");
        ASSERT_NE(b_->find_line({"J ready state=2"}, kWait), "");
        for (uint32_t t : kTypes) {
            std::string prefix = "J store type=" + std::to_string(t) + " uri=";
            for (HaNode *n : {a_.get(), b_.get()}) {
                std::string line = n->find_line({prefix, "open=1"}, kWait);
                ASSERT_NE(line, "") << t;
                std::string u = line.substr(line.find("uri=") + 4);
                uri_[t] = u.substr(0, u.find(' '));
            }
        }
    }
    void send(const std::vector<Change> &changes, uint32_t node = kA, uint32_t opcode = OPC_STORE_OPS)
    {
        std::string p = kelvo_test::store_changes_payload(changes);
        pavo_send_opts_t o{};
        o.mode = PAVO_SEND_MODE_NOTIFY;
        ASSERT_EQ(pavo_send(kPeerSap, node, kQueue, opcode, p.empty() ? nullptr : p.data(), (uint32_t)p.size(),
                            nullptr, nullptr, &o),
                  0);
    }
    // Both nodes' stores of the types against the model, until they match or
    // the deadline.
    void expect_stores(const std::map<uint32_t, Pairs> &model,
                       const std::vector<uint32_t> &types = std::vector<uint32_t>(std::begin(kTypes),
                                                                                  std::end(kTypes)))
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        for (;;) {
            bool same = true;
            for (uint32_t t : types)
                for (HaNode *n : {a_.get(), b_.get()}) {
                    auto it = model.find(t);
                    same = same && node_store(*n, uri_[t], t == 1) == (it == model.end() ? Pairs{} : it->second);
                }
            if (same || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (uint32_t t : types)
            for (HaNode *n : {a_.get(), b_.get()}) {
                auto it = model.find(t);
                const Pairs want = it == model.end() ? Pairs{} : it->second;
                Pairs got = node_store(*n, uri_[t], t == 1);
                EXPECT_TRUE(got == want) << "node " << std::hex << n->addr() << std::dec << " type " << t << ": "
                                         << describe_pairs(got, want);
            }
    }

    // Polls until the node's store at uri holds want, or the deadline.
    bool eventually(const HaNode &n, const std::string &uri, const Pairs &want)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (node_store(n, uri, false) != want || !node_exists(n, uri)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    kelvo_test::RunDir run_;
    std::unique_ptr<HaNode> a_, b_;
    std::map<uint32_t, std::string> uri_;
    bool lazy_ = false;
};

TEST_P(SyncPair, StandbyStoresFollowTheActive)
{
    start_pair(GetParam().flags);
    Workload w(0x5eed + GetParam().flags);
    const uint32_t messages = 80;
    for (uint32_t i = 1; i <= messages; ++i) {
        send(i == messages / 2 ? w.chain() : w.next());
        if (i % 10 == 0) {
            ASSERT_NE(a_->find_line({"J handled n=" + std::to_string(i)}, kWait), "") << i;
        }
    }
    for (uint32_t t : kTypes)
        EXPECT_GE(w.model[t].size(), 10u) << t;  // every store gets a share
    expect_stores(w.model);

    // The standby received every payload in order from 0, and its standby
    // apply replayed each: no payload refused, no commit failed.
    std::vector<std::string> syncs = b_->lines_with("J sync ");
    ASSERT_FALSE(syncs.empty());
    uint32_t seq = 0, chained = 0;
    for (const std::string &l : syncs) {
        EXPECT_NE(l.find("J sync seq=" + std::to_string(seq++) + " "), std::string::npos) << l;
        EXPECT_NE(l.find(" order=ok"), std::string::npos) << l;
        chained += l.find("first=1 last=0") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(chained, 1u);
    EXPECT_TRUE(b_->lines_with("KESK SYNC message dropped").empty());
    EXPECT_TRUE(b_->lines_with("writing sync info").empty());
    EXPECT_TRUE(a_->lines_with("failed").empty());
}

// A lazy-write store: the standby takes its copy right after its start, the
// active's mirrored commits land in the copy while its own store keeps what
// it had, and the fold as at takeover gives it the active's store and removes
// the copy.
TEST_P(SyncPair, LazyStoreOfTheStandbyFoldsToTheActives)
{
    lazy_ = true;
    start_pair(GetParam().flags);
    ASSERT_NE(b_->find_line({"J lazy copies rc=0"}, kWait), "");
    EXPECT_TRUE(a_->lines_with("J lazy copies").empty());
    std::string line = b_->find_line({"J store type=22 uri=", "open=1"}, kWait);
    ASSERT_NE(line, "");
    std::string uri = line.substr(line.find("uri=") + 4);
    uri = uri.substr(0, uri.find(' '));
    const std::string copy = "flash:/run/lazy_lz";
    EXPECT_TRUE(node_exists(*b_, copy));

    Pairs model;
    const uint32_t messages = 30;
    for (uint32_t i = 1; i <= messages; ++i) {
        std::string key = "k" + std::to_string(i), value(50 + i, (char)('a' + i % 26));
        std::vector<Change> changes;
        if (i % 3 == 0) {
            changes.push_back(Change{OP_DELETE, (uint8_t)kLazyStore, "k" + std::to_string(i - 1), ""});
            model.erase(changes.back().key);
        }
        changes.push_back(Change{OP_ADD, (uint8_t)kLazyStore, key, value});
        model[key] = value;
        send(changes);
    }
    ASSERT_NE(a_->find_line({"J handled n=" + std::to_string(messages)}, kWait), "");
    ASSERT_TRUE(eventually(*a_, uri, model));
    ASSERT_TRUE(eventually(*b_, copy, model)) << describe_pairs(node_store(*b_, copy, false), model);
    EXPECT_EQ(node_store(*b_, uri, false), Pairs{});

    pavo_send_opts_t o{};
    o.mode = PAVO_SEND_MODE_NOTIFY;
    ASSERT_EQ(pavo_send(kPeerSap, kB, kQueue, OPC_FOLD, nullptr, 0, nullptr, nullptr, &o), 0);
    ASSERT_NE(b_->find_line({"J folded rc=0"}, kWait), "");
    EXPECT_EQ(node_store(*b_, uri, false), model);
    EXPECT_FALSE(node_exists(*b_, copy));
    for (const std::string &l : b_->lines_with("J sync "))
        EXPECT_NE(l.find(" order=ok"), std::string::npos) << l;
    EXPECT_TRUE(b_->lines_with("KESK SYNC message dropped").empty());
    EXPECT_TRUE(b_->lines_with("writing sync info").empty());
    EXPECT_TRUE(a_->lines_with("failed").empty());
}

// Immediate operations, destroy-and-recreate and snapshots in the active's
// script, with the lazy store on the standby: its copy takes the replayed
// changes and actions while its main store keeps what it held, and after the
// fold (as at takeover) every standby store equals the active's.
TEST_P(SyncPair, ImmediateOperationsActionsAndALazyStoreFollow)
{
    lazy_ = true;
    start_pair(GetParam().flags);
    ASSERT_NE(b_->find_line({"J lazy copies rc=0"}, kWait), "");
    std::string line = b_->find_line({"J store type=22 uri=", "open=1"}, kWait);
    ASSERT_NE(line, "");
    std::string u = line.substr(line.find("uri=") + 4);
    uri_[kLazyStore] = u.substr(0, u.find(' '));
    std::map<uint32_t, Pairs> model;
    auto put = [&](uint8_t op, uint8_t type, const std::string &k, const std::string &v = "") {
        if (op == OP_ADD || op == OP_STORE_NOW)
            model[type][k] = v;
        else
            model[type].erase(k);
        return Change{op, type, k, v};
    };
    auto snapshot = [&](uint8_t from, uint8_t to) {
        model[to] = model[from];
        model[from].clear();
        return Change{OP_SNAPSHOT, from, "", std::string(1, (char)to)};
    };
    auto recreate = [&](uint8_t type) {
        model[type].clear();
        return Change{OP_RECREATE, type, "", ""};
    };
    const uint8_t vol = kVolatileStore, app = kAppStore, lazy = kLazyStore;
    std::vector<std::vector<Change>> script;
    script.push_back({put(OP_ADD, 1, "a", "1"), put(OP_ADD, 2, "b", "2"), put(OP_ADD, vol, "c", "3"),
                      put(OP_ADD, app, "d", "4"), put(OP_ADD, lazy, "e", "5"), put(OP_ADD, lazy, "f", "6")});
    script.push_back({put(OP_STORE_NOW, vol, "g", "7"), put(OP_STORE_NOW, lazy, "h", "8"),
                      put(OP_DELETE_NOW, lazy, "e"), put(OP_STORE_NOW, 2, "i", "9"), put(OP_STORE_NOW, 1, "j", "10"),
                      put(OP_DELETE_NOW, 2, "b")});
    script.push_back({snapshot(vol, app)});
    script.push_back({put(OP_ADD, vol, "k", "11"), put(OP_ADD, lazy, "l", "12")});
    script.push_back({snapshot(lazy, vol)});
    script.push_back({put(OP_STORE_NOW, lazy, "m", "13"), recreate(app)});
    script.push_back({put(OP_ADD, app, "n", "14"), put(OP_STORE_NOW, lazy, "o", "15")});
    // The last message touches every store but the lazy one: once they match
    // on the standby, it has handled everything before.
    script.push_back({put(OP_STORE_NOW, 1, "z", "1"), put(OP_STORE_NOW, 2, "z", "1"),
                      put(OP_STORE_NOW, vol, "z", "1"), put(OP_STORE_NOW, app, "z", "1")});
    for (const auto &m : script)
        send(m);
    ASSERT_NE(a_->find_line({"J handled n=" + std::to_string(script.size())}, kWait), "");
    expect_stores(model, {1, 2, kVolatileStore, kAppStore});
    // The active wrote its lazy store itself; on the standby the copy took
    // the changes, the main store holds what it held when the copy was taken.
    EXPECT_EQ(node_store(*a_, uri_[kLazyStore], false), model[kLazyStore]);
    EXPECT_TRUE(node_store(*b_, uri_[kLazyStore], false).empty());

    send({}, kB, OPC_FOLD);
    ASSERT_NE(b_->find_line({"J folded rc=0"}, kWait), "");
    expect_stores(model, {1, 2, kVolatileStore, kAppStore, kLazyStore});
    EXPECT_EQ(b_->lines_with("J action seen").size(), 3u);
    for (HaNode *n : {a_.get(), b_.get()})
        EXPECT_TRUE(n->lines_with("failed").empty()) << std::hex << n->addr();
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncPair, ::testing::ValuesIn(kStoreModes),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

}  // namespace
