// A standby takes over from its active: two copies of the store sync service
// (tests/progs/sync_service.cpp) with stores and shared databases, the active
// A on database side a, the standby B on side b, each with its own store
// root, the global-sync base mapped to one shared folder.  This program is
// the peer of both, their system manager and the reader of the databases'
// update notifications.
//
// A handles messages before B starts; global sync hands its stores and
// databases to B; then 50 messages of store changes (runtime, config,
// application, lazy-write; queued and immediate), a destroy-and-recreate and
// database writes (one split over two store sync payloads, one whose
// notification fails to send) are mirrored to B and replayed there.  After
// the switchover B's stores equal A's committed stores key by key (the
// runtime store without its unsaved records), B's databases equal A's, B
// holds nothing, no message is left alive in B, and B's next write reaches
// the reader with its new token.  Variant: A dies in a database write before
// the write's context is set; the write is absent on B.
//
// KELVO_TAKEOVER_SEED runs the workloads with another seed (a failure
// prints its seed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fsmutils.h"
#include "ha_node.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "journal_file.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "store_pairs.h"
#include "sync_service_ops.h"
#include "tilb_ctl.h"

namespace {

using namespace kelvo_test::sync_service;
using kelvo_test::HaNode;
using kelvo_test::Pairs;
using Change = kelvo_test::StoreChange;
using Model = std::map<uint32_t, Pairs>;

constexpr uint32_t kA = 0x104, kB = 0x204, kDriver = 0x304;
constexpr uint32_t kPeerSap = 62, kReaderSap = 63;
constexpr int kWait = 30000;
constexpr uint8_t kRuntime = 1, kConfig = 2;
constexpr uint32_t kStores[] = {kRuntime, kConfig, kVolatileStore, kAppStore, kLazyStore};
constexpr uint32_t kDbs[] = {kTilbA, kTilbB};
constexpr char kBase[] = "gsync:/takeover/";
const std::string kLazyCopy = "flash:/run/lazy_lz";

using Mode = kelvo_test::StoreMode;
using kelvo_test::kStoreModes;

// An unsaved record of the runtime store: an 8-byte key whose tag byte (the
// top byte of a u64, in host order or, with FU_GLOBAL_FLAG_NET_BYTE_ORDER,
// big-endian) is 0x02 or 0x04.
bool unsaved_record(const std::string &key, bool net_order)
{
    if (key.size() != 8)
        return false;
    const uint8_t tag = (uint8_t)(net_order ? key[0] : key[7]);
    return tag == 0x02 || tag == 0x04;
}

// Messages of changes and the model of what the stores and databases hold
// once they are committed.  No message touches a key twice, so that the
// order of the commit's steps does not matter; immediate operations are
// done before the message's queued changes are committed.
class Script {
  public:
    explicit Script(uint32_t seed) : rng_(seed) {}

    // One to five changes of stores and (with db) databases.
    std::vector<Change> random(bool db)
    {
        std::vector<Change> out, later;
        std::set<std::pair<uint32_t, std::string>> touched;
        for (uint32_t n = 1 + pick(5); n > 0; --n) {
            const bool to_db = db && pick(3) == 0;
            const uint8_t type = (uint8_t)(to_db ? kDbs[pick(2)] : kStores[pick(5)]);
            std::string key = "k" + std::to_string(pick(40));
            if (!touched.insert({type, key}).second)
                continue;
            const bool del = model[type].count(key) && pick(3) == 0;
            const bool now = !to_db && pick(5) == 0;
            uint8_t op = to_db ? (del ? OP_TILB_DELETE : OP_TILB_SET)
                               : now ? (del ? OP_DELETE_NOW : OP_STORE_NOW) : (del ? OP_DELETE : OP_ADD);
            Change c{op, type, key, del ? "" : value(1 + pick(300))};
            out.push_back(c);
            // Immediate operations reach the store at once, queued changes
            // at the commit.
            if (now)
                apply(c);
            else
                later.push_back(c);
        }
        for (const Change &c : later)
            apply(c);
        count_write(out);
        return out;
    }
    // A destroy-and-recreate of a store: empty again.
    std::vector<Change> recreate(uint8_t type)
    {
        model[type].clear();
        return {Change{OP_RECREATE, type, "", ""}};
    }
    // One database write too large for one store sync payload.
    std::vector<Change> split_write()
    {
        std::vector<Change> out = {Change{OP_TILB_SET, (uint8_t)kTilbA, "big1", value(40000)},
                                   Change{OP_TILB_SET, (uint8_t)kTilbA, "big2", value(40000)}};
        for (const Change &c : out)
            apply(c);
        count_write(out);
        return out;
    }
    // A database write whose notification fails to send: the active drops
    // it, so it is not in the model.
    std::vector<Change> failed_send()
    {
        std::vector<Change> out = {Change{OP_FAIL_SEND, 0, "", ""},
                                   Change{OP_TILB_SET, (uint8_t)kTilbB, "lost", "never"}};
        count_write(out);
        return out;
    }
    // A write that is still in flight when the active dies: not in the model.
    std::vector<Change> in_flight()
    {
        std::vector<Change> out = {Change{OP_TILB_SET, (uint8_t)kTilbA, "inflight", "lost"},
                                   Change{OP_ADD, kConfig, "inflight", "lost"}};
        count_write(out);
        return out;
    }

    Model model;
    uint32_t writes = 0;         // messages with database changes: one write each
    uint32_t single_writes = 0;  // those of one database (the others set a context of several)

  private:
    uint32_t pick(uint32_t n) { return (uint32_t)(rng_() % n); }
    std::string value(uint32_t n)
    {
        std::string v(n, '\0');
        for (char &ch : v)
            ch = (char)pick(256);
        return v;
    }
    void apply(const Change &c)
    {
        if (c.op == OP_ADD || c.op == OP_STORE_NOW || c.op == OP_TILB_SET)
            model[c.type][c.key] = c.value;
        else
            model[c.type].erase(c.key);
    }
    void count_write(const std::vector<Change> &changes)
    {
        std::set<uint8_t> dbs;
        for (const Change &c : changes)
            if (c.op == OP_TILB_SET || c.op == OP_TILB_DELETE)
                dbs.insert(c.type);
        writes += dbs.empty() ? 0 : 1;
        single_writes += dbs.size() == 1 ? 1 : 0;
    }
    std::mt19937 rng_;
};

// The workload's seed: KELVO_TAKEOVER_SEED runs another one.
uint32_t seed_or(uint32_t fixed)
{
    const char *s = std::getenv("KELVO_TAKEOVER_SEED");
    return s && *s ? (uint32_t)std::strtoul(s, nullptr, 0) : fixed;
}

class Takeover : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        ASSERT_FALSE(run_.path().empty());
        ASSERT_EQ(pavo_ctl_node_start(run_.path().c_str(), kDriver), 0);
        tilb_root_ = run_.path() + "/tilb";
        journal_ = run_.path() + "/journal";
        ASSERT_EQ(mkdir(tilb_root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((run_.path() + "/gsync").c_str(), 0755), 0);
        std::ofstream(journal_).close();
        own_tilb_root_ = tilb_ctl_root();
        tilb_ctl_set_root(tilb_root_.c_str());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            kelvo_test::print_node_lines({a_.get(), b_.get()}, "J sync");
            // Mirror copies lost to a full queue (a machine under load).
            for (const kelvo_test::JournalLine &l : kelvo_test::read_journal_file(journal_))
                if (l.fn == "mirror_failed")
                    std::printf("journal: %d %s %s\n", l.pid, l.fn.c_str(), l.args.c_str());
        }
        a_.reset();
        b_.reset();
        drain_reader();
        tilb_ctl_set_side(nullptr);
        tilb_ctl_set_root(own_tilb_root_.c_str());
        kelvo_test::reset_platform();
    }

    HaNode::Options options(uint32_t addr, int handshake, uint32_t mirror, const char *side,
                            const std::string &crash = "")
    {
        HaNode::Options o = HaNode::Options::of(addr, handshake, mirror, kDriver, GetParam().flags);
        o.program = KELVO_SYNC_SERVICE;
        o.journal = journal_;
        o.script_extra = "running_cfg_uri=flash:/run/\n";
        char reader[32];
        std::snprintf(reader, sizeof reader, "0x%x:0x%x", kDriver, kReaderSap);
        o.env = {"HA_SERVICE_LAZY=1",
                 "HA_SERVICE_TILB=1",
                 std::string("HA_SERVICE_READER=") + reader,
                 "KELVO_TILB_ROOT=" + tilb_root_,
                 std::string("KELVO_TILB_SIDE=") + side,
                 "KELVO_TILB_FSYNC=0",
                 "KELVO_KESK_MAP=gsync=" + run_.path() + "/gsync"};
        if (!crash.empty())
            o.env.push_back("KELVO_TILB_CRASH=" + crash);
        return o;
    }
    hadro_ctl_rec_t expect_record(uint32_t node, uint32_t kind)
    {
        hadro_ctl_rec_t r{};
        while (hadro_ctl_sm_next(node, &r, kWait) == 0)
            if (r.kind == kind)
                return r;
        ADD_FAILURE() << "no record " << kind << " from node " << std::hex << node;
        return r;
    }
    // The active alone (its mirror copies to B are lost until B starts); its
    // store and database URIs.
    void start_active(const std::string &crash = "")
    {
        a_ = std::make_unique<HaNode>(run_, options(kA, 1, kB, "a", crash));
        expect_record(kA, HADRO_CTL_REC_HANDSHAKE);
        ASSERT_NE(a_->find_line({"J ready state=1"}, kWait), "");
        ASSERT_NE(a_->find_line({"J tilb-create rc=0"}, kWait), "");
        for (uint32_t t : kStores)
            uri_[t] = field_of(a_->find_line({"J store type=" + std::to_string(t) + " ", "open=1"}, kWait), "uri");
        for (uint32_t t : kDbs)
            uri_[t] = field_of(a_->find_line({"J tilb type=" + std::to_string(t) + " "}, kWait), "uri");
        for (uint32_t t : kStores)
            ASSERT_FALSE(uri_[t].empty()) << t;
        for (uint32_t t : kDbs)
            ASSERT_FALSE(uri_[t].empty()) << t;
    }
    // The standby, its global sync asked for.
    void start_standby()
    {
        b_ = std::make_unique<HaNode>(run_, options(kB, 2, 0, "b"));
        expect_record(kB, HADRO_CTL_REC_HANDSHAKE);
        expect_record(kB, HADRO_CTL_REC_GSYNC_GET);
        ASSERT_NE(b_->find_line({"J ready state=2"}, kWait), "");
    }
    // Global sync: the snapshot of the active, then ready to the standby.
    void global_sync()
    {
        const char *strings[] = {kBase};
        const uint32_t word = 0;
        ASSERT_EQ(hadro_ctl_sm_send(kA, 1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, &word, 1, strings, 1), 0);
        long at = -1;
        ASSERT_TRUE(kelvo_test::wait_journal_line(journal_, a_->pid(), "hadro", "hadro_gsync_snapshot_done", ", 0, ",
                                                  &at, kWait))
            << "no snapshot-done(0) from the active";
        ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_CTL_OPC_GSYNC_READY, &word, 1, strings, 1), 0);
        ASSERT_TRUE(
            kelvo_test::wait_journal_line(journal_, b_->pid(), "hadro", "hadro_gsync_ready_done", ", 0", &at, kWait))
            << "no ready-done(0) from the standby";
        ASSERT_NE(b_->find_line({"J event ev=" + std::to_string(EV_GSYNC_DONE)}, kWait), "");
    }
    // A change message to the node; the reader's notifications that arrived
    // so far are dropped unless keep_notifications.
    void send(uint32_t node, const std::vector<Change> &changes, bool keep_notifications = false)
    {
        std::string p = kelvo_test::store_changes_payload(changes);
        pavo_send_opts_t o{};
        o.mode = PAVO_SEND_MODE_NOTIFY;
        ASSERT_EQ(pavo_send(kPeerSap, node, kQueue, OPC_STORE_OPS, p.empty() ? nullptr : p.data(),
                            (uint32_t)p.size(), nullptr, nullptr, &o),
                  0);
        if (!keep_notifications)
            drain_reader();
    }
    // The update notifications that reached the reader, dropped; the last
    // one from the node when asked for.
    bool drain_reader(uint32_t from = 0, std::string *payload = nullptr, int timeout_ms = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pavo_msg_t m{};
            while (pavo_recv(kReaderSap, &m, 0) == 0) {
                pavo_addr_t src{};
                pavo_saddr_get(&m, &src);
                const bool wanted = from && src.node_addr == from && pavo_opc_get(&m) == OPC_TILB_UPDATE;
                if (wanted && payload)
                    payload->assign(static_cast<const char *>(pavo_payload_get(&m)), pavo_payload_len_get(&m));
                pavo_drop(kReaderSap, &m);
                if (wanted)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pavo_ctl_wait(20);
        }
    }

    // The pairs of a store of a node, the runtime store without its unsaved
    // records.
    Pairs store_of(const HaNode &n, uint32_t type, const std::string &uri, bool *exists = nullptr)
    {
        Pairs p = kelvo_test::store_pairs_at(n.root() + "/kesk", uri, exists);
        if (type == kRuntime)
            for (auto it = p.begin(); it != p.end();)
                it = unsaved_record(it->first, GetParam().flags & 0x200) ? p.erase(it) : std::next(it);
        return p;
    }
    // The committed pairs of a database of a side.
    Pairs db_of(const char *side, uint32_t type)
    {
        Pairs out;
        tilb_ctl_set_side(side);
        tilb_ctl_dump(
            uri_[type].c_str(),
            [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
                (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                    std::string(static_cast<const char *>(v), vl);
            },
            &out);
        tilb_ctl_set_side(nullptr);
        return out;
    }
    // What B holds before the takeover: its stores but the lazy one, the
    // lazy store's copy, and its databases.
    bool standby_follows(const Model &m)
    {
        for (uint32_t t : kStores) {
            auto it = m.find(t);
            const Pairs want = it == m.end() ? Pairs{} : it->second;
            if ((t == kLazyStore ? store_of(*b_, t, kLazyCopy) : store_of(*b_, t, uri_[t])) != want)
                return false;
        }
        for (uint32_t t : kDbs) {
            auto it = m.find(t);
            if (db_of("b", t) != (it == m.end() ? Pairs{} : it->second))
                return false;
        }
        return true;
    }
    // Polls until B's last idle line has the part, or the deadline.
    bool standby_idles_with(const std::string &part)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        for (;;) {
            std::vector<std::string> idle = b_->lines_with("J idle ");
            if (!idle.empty() && idle.back().find(part) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Polls (the standby replays on its own) until B follows the model or
    // the deadline.
    void wait_standby_follows(const Model &m)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (!standby_follows(m) && std::chrono::steady_clock::now() < deadline) {
            drain_reader();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The switchover: the switchover message to B (its reply at idle), A
    // gone, the switchover-done message; B is then active, idle, holds
    // nothing and has no message alive.
    void switchover()
    {
        ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_OPCODE, nullptr, 0, nullptr, 0), 0);
        hadro_ctl_rec_t reply = expect_record(kB, HADRO_CTL_REC_SWOVER_DONE);
        EXPECT_EQ(reply.result, 0);
        if (a_->running())
            a_->kill();
        b_->skip_to_end();
        ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_DONE_OPCODE, nullptr, 0, nullptr, 0), 0);
        ASSERT_NE(b_->wait_line({"J event ev=" + std::to_string(EV_SWITCHOVER_DONE)}, kWait), "");
        EXPECT_NE(b_->find_line({"J idle live=0 held=0 tilbheld=0 flags=0 state=1"}, kWait), "");
    }
    // After the takeover: B's stores (the lazy store folded) and databases
    // equal A's committed ones and the model.
    void expect_takeover(const Model &m)
    {
        for (uint32_t t : kStores) {
            auto it = m.find(t);
            const Pairs want = it == m.end() ? Pairs{} : it->second;
            const Pairs on_a = store_of(*a_, t, uri_[t]), on_b = store_of(*b_, t, uri_[t]);
            EXPECT_TRUE(on_b == on_a) << "store " << t << ": " << kelvo_test::describe_pairs(on_b, on_a);
            EXPECT_TRUE(on_a == want) << "store " << t << " of A: " << kelvo_test::describe_pairs(on_a, want);
        }
        bool copy = true;
        store_of(*b_, kLazyStore, kLazyCopy, &copy);
        EXPECT_FALSE(copy) << "the lazy copy is left";
        for (uint32_t t : kDbs) {
            auto it = m.find(t);
            const Pairs want = it == m.end() ? Pairs{} : it->second;
            const Pairs on_a = db_of("a", t), on_b = db_of("b", t);
            EXPECT_TRUE(on_b == on_a) << "database " << t << ": " << kelvo_test::describe_pairs(on_b, on_a);
            EXPECT_TRUE(on_a == want) << "database " << t << " of A: " << kelvo_test::describe_pairs(on_a, want);
        }
        EXPECT_TRUE(b_->lines_with("KESK SYNC message dropped").empty());
        EXPECT_TRUE(b_->lines_with("writing sync info").empty());
        EXPECT_TRUE(b_->lines_with("op-failed").empty());
    }
    // B, now active, publishes: the reader's notification names B's database
    // with its committed token.
    void expect_publishes()
    {
        b_->skip_to_end();
        drain_reader();
        send(kB, {Change{OP_TILB_SET, (uint8_t)kTilbA, "after", "takeover"}}, true);
        ASSERT_NE(b_->wait_line({"J tilb-write rc=0"}, kWait), "");
        std::string payload;
        ASSERT_TRUE(drain_reader(kB, &payload, kWait)) << "no update notification from B";
        tilb_ctl_update_t u{};
        ASSERT_EQ(tilb_ctl_decode_update(payload.data(), (uint32_t)payload.size(), &u), 0);
        ASSERT_EQ(u.db_count, 1u);
        tilb_ctl_set_side("b");
        const char *uri = tilb_ctl_uri_of_id(u.ids[0]);
        EXPECT_EQ(uri ? std::string(uri) : "", uri_[kTilbA]);
        tilb_ctl_stat_t st{};
        EXPECT_EQ(tilb_ctl_stat(uri_[kTilbA].c_str(), &st), 1);
        EXPECT_EQ(st.token, u.tokens[0]);
        EXPECT_EQ(st.has_pending, 0u);
        EXPECT_EQ(tilb_ctl_token_state(uri_[kTilbA].c_str(), u.tokens[0]), TILB_CTL_TOKEN_COMMITTED);
        char value[32];
        uint32_t len = sizeof value;
        EXPECT_EQ(tilb_ctl_get(uri_[kTilbA].c_str(), "after", 5, value, &len), 0);
        EXPECT_EQ(std::string(value, len), "takeover");
        tilb_ctl_set_side(nullptr);
    }
    // The messages' "J handled" count reached on A.
    void wait_handled(uint32_t n)
    {
        ASSERT_NE(a_->find_line({"J handled n=" + std::to_string(n)}, kWait), "") << n;
    }

    static std::string field_of(const std::string &line, const std::string &key)
    {
        size_t p = line.find(" " + key + "=");
        if (p == std::string::npos)
            return "";
        std::string v = line.substr(p + key.size() + 2);
        return v.substr(0, v.find(' '));
    }

    kelvo_test::RunDir run_;
    std::unique_ptr<HaNode> a_, b_;
    std::map<uint32_t, std::string> uri_;
    std::string tilb_root_, journal_, own_tilb_root_;
};

TEST_P(Takeover, StandbyTakesOverTheActivesCommittedState)
{
    const uint32_t seed = seed_or(0x7a4e) + GetParam().flags;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Script s(seed);
    ASSERT_NO_FATAL_FAILURE(start_active());
    // Before the standby exists: what global sync hands over.
    constexpr uint32_t kBefore = 6, kMessages = 50;
    for (uint32_t i = 0; i < kBefore; ++i)
        send(kA, s.random(true));
    ASSERT_NO_FATAL_FAILURE(wait_handled(kBefore));
    ASSERT_NO_FATAL_FAILURE(start_standby());
    ASSERT_NO_FATAL_FAILURE(global_sync());

    for (uint32_t i = 1; i <= kMessages; ++i) {
        send(kA, i == 10   ? s.recreate(kAppStore)
                 : i == 20 ? s.split_write()
                 : i == 30 ? s.failed_send()
                           : s.random(true));
        if (i % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(wait_handled(kBefore + i));
        }
    }
    for (uint32_t t : kStores)
        EXPECT_GE(s.model[t].size(), 5u) << t;  // every store gets a share
    for (uint32_t t : kDbs)
        EXPECT_GE(s.model[t].size(), 5u) << t;
    // Every write returned 0 but the one whose notification failed.
    std::vector<std::string> writes = a_->lines_with("J tilb-write ");
    EXPECT_EQ(writes.size(), s.writes);
    EXPECT_EQ(a_->lines_with("J tilb-write rc=0").size(), s.writes - 1);
    // The split write went out in a chain of two payloads.
    EXPECT_NE(b_->find_line({"J sync ", "first=1 last=0"}, kWait), "");

    wait_standby_follows(s.model);
    ASSERT_NO_FATAL_FAILURE(switchover());
    EXPECT_NE(b_->find_line({"J restore tenx=1"}, kWait), "");
    expect_takeover(s.model);
    expect_publishes();
}

// A dies at the context set of a database write, after the write was staged
// and its store sync payload sent: the standby holds the payload, and the
// takeover drops it.
TEST_P(Takeover, WriteInFlightWhenTheActiveDiesIsAbsent)
{
    const uint32_t seed = seed_or(0x51de) + GetParam().flags;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Script s(seed);
    std::vector<std::vector<Change>> messages;
    constexpr uint32_t kMessages = 12;
    for (uint32_t i = 0; i < kMessages; ++i)
        messages.push_back(s.random(true));
    const Model before = s.model;
    messages.push_back(s.in_flight());
    // The create notification of each database at the start sets a context
    // too.
    const uint32_t context_sets = (uint32_t)std::size(kDbs) + s.single_writes;
    ASSERT_NO_FATAL_FAILURE(start_active("tilb_set_context:" + std::to_string(context_sets) + ":before"));
    ASSERT_NO_FATAL_FAILURE(start_standby());
    ASSERT_NO_FATAL_FAILURE(global_sync());
    for (const auto &m : messages)
        send(kA, m);
    ASSERT_TRUE(a_->wait_exit(kWait)) << "the active did not die in its write";
    EXPECT_EQ(a_->lines_with("J tilb-write ").size(), s.writes - 1);
    wait_standby_follows(before);
    // B received the staged write's payload and holds it.
    EXPECT_TRUE(standby_idles_with("tilbheld=1"));
    ASSERT_NO_FATAL_FAILURE(switchover());
    expect_takeover(before);
    char value[32];
    uint32_t len = sizeof value;
    tilb_ctl_set_side("b");
    EXPECT_EQ(tilb_ctl_get(uri_[kTilbA].c_str(), "inflight", 8, value, &len), 1);
    tilb_ctl_set_side(nullptr);
    expect_publishes();
}

INSTANTIATE_TEST_SUITE_P(Modes, Takeover, ::testing::ValuesIn(kStoreModes),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

}  // namespace
