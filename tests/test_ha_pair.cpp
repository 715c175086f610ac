// An active and a standby copy of the HA test service as two processes; this
// program is the peer of both and their system manager.  A shakes hands as
// active and mirrors to B, which shakes hands as standby.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ha_node.h"
#include "ha_service_ops.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "journal_file.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "tilb_ctl.h"

namespace {

using namespace kelvo_test::ha_service;
using kelvo_test::HaNode;
using kelvo_test::line_field;

constexpr uint32_t kA = 0x104, kB = 0x204, kDriver = 0x304;
constexpr uint32_t kPeerSap = 60;
constexpr int kWait = 10000;

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// The tilb stand-in's files under a root shared with the nodes, read (and
// written) from this process on one side at a time; the process's own root
// and side come back at the end.
class TilbSide {
public:
    explicit TilbSide(const std::string &root) : own_root_(tilb_ctl_root()), own_side_(tilb_ctl_side())
    {
        tilb_ctl_set_root(root.c_str());
    }
    ~TilbSide()
    {
        tilb_ctl_set_root(own_root_.c_str());
        tilb_ctl_set_side(own_side_.c_str());
    }
    void side(const char *s) { tilb_ctl_set_side(s); }
    static bool put(const std::string &uri, std::string key, std::string value)
    {
        kesk_datum_t k{key.data(), (uint32_t)key.size()}, v{value.data(), (uint32_t)value.size()};
        tilb_kesk2_list_ops_t op{TILB_OP_SET, &k, &v};
        tilb_uri_list_ops_t list{const_cast<char *>(uri.c_str()), &op, 1};
        return tilb_write_ex(&list, 1) == 0 && tilb_write_done(uri.c_str()) == 0;
    }
    static std::string value(const std::string &uri, const char *key)
    {
        char buf[64];
        uint32_t len = sizeof buf;
        int r = tilb_ctl_get(uri.c_str(), key, (uint32_t)std::strlen(key), buf, &len);
        return r == 0 ? std::string(buf, len) : r == 1 ? "<none>" : "<nodb>";
    }
    static pid_t writer(const std::string &uri) { return stat(uri).writer_pid; }
    static uint32_t items(const std::string &uri) { return stat(uri).items; }

private:
    static tilb_ctl_stat_t stat(const std::string &uri)
    {
        tilb_ctl_stat_t s{};
        EXPECT_EQ(tilb_ctl_stat(uri.c_str(), &s), 1) << uri << " on side " << tilb_ctl_side();
        return s;
    }
    std::string own_root_, own_side_;
};

class HaPair : public ::testing::Test {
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
            dump();
        a_.reset();
        b_.reset();
        kelvo_test::reset_platform();
    }

    HaNode::Options options(uint32_t addr, int handshake, uint32_t mirror, uint32_t flags)
    {
        return HaNode::Options::of(addr, handshake, mirror, kDriver, flags);
    }
    // A standby B, then an active A that mirrors to it; both shaken hands,
    // B's global sync asked for.
    void start_pair(uint32_t flags = 0)
    {
        start_pair(options(kA, 1, kB, flags), options(kB, 2, 0, flags));
    }
    void start_pair(const HaNode::Options &a, const HaNode::Options &b)
    {
        b_ = std::make_unique<HaNode>(run_, b);
        expect_record(kB, HADRO_CTL_REC_HANDSHAKE);
        expect_record(kB, HADRO_CTL_REC_GSYNC_GET);
        a_ = std::make_unique<HaNode>(run_, a);
        expect_record(kA, HADRO_CTL_REC_HANDSHAKE);
        ASSERT_NE(a_->find_line({"J ready state=1"}, kWait), "");
        ASSERT_NE(b_->find_line({"J ready state=2"}, kWait), "");
    }
    // The next record of the node of that kind (others before it skipped).
    hadro_ctl_rec_t expect_record(uint32_t node, uint32_t kind)
    {
        hadro_ctl_rec_t r{};
        for (;;) {
            if (hadro_ctl_sm_next(node, &r, kWait) != 0) {
                ADD_FAILURE() << "no record " << kind << " from node " << hex(node);
                return r;
            }
            if (r.kind == kind)
                return r;
        }
    }
    void notify(uint32_t to, uint32_t opcode, const std::vector<uint32_t> &words = {})
    {
        pavo_send_opts_t o{};
        o.mode = PAVO_SEND_MODE_NOTIFY;
        ASSERT_EQ(pavo_send(kPeerSap, to, kQueue, opcode, words.empty() ? nullptr : words.data(),
                            (uint32_t)(words.size() * 4), nullptr, nullptr, &o),
                  0);
    }
    // A request to the node; its token.
    uint32_t request(uint32_t to, uint32_t mode)
    {
        pavo_msg_t sent{};
        EXPECT_EQ(pavo_send(kPeerSap, to, kQueue, OPC_REQ, &mode, 4, &sent, nullptr, nullptr), 0);
        pavo_drop(kPeerSap, &sent);
        return sent.rr_token;
    }
    // The next message on the peer queue within the deadline.
    bool receive(pavo_msg_t *m, int timeout_ms = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pavo_recv(kPeerSap, m, 0) == 0)
                return true;
            pavo_ctl_wait(5);
        }
        return false;
    }
    void dump()
    {
        kelvo_test::print_node_lines({a_.get(), b_.get()});
    }
    // Collects the answers that arrive for the tokens (each counted).
    void collect_answers(std::map<uint32_t, int> *answers, size_t want, int timeout_ms = kWait)
    {
        pavo_msg_t m;
        size_t got = 0;
        for (auto &a : *answers)
            got += a.second ? 1 : 0;
        while (got < want && receive(&m, timeout_ms)) {
            if (pavo_is_response(&m)) {
                int &n = (*answers)[m.rr_token];
                if (n++ == 0)
                    ++got;
            }
            pavo_drop(kPeerSap, &m);
        }
    }

    kelvo_test::RunDir run_;
    std::unique_ptr<HaNode> a_, b_;
};

TEST_F(HaPair, Mirroring)
{
    start_pair();
    notify(kA, OPC_NOTE);
    uint32_t r = request(kA, REQ_ANSWER);
    pavo_msg_t p{};
    ASSERT_TRUE(receive(&p));
    EXPECT_TRUE(pavo_is_response(&p));
    EXPECT_EQ(p.rr_token, r);
    pavo_drop(kPeerSap, &p);

    notify(kA, OPC_SEND_Q);
    pavo_msg_t q{};
    ASSERT_TRUE(receive(&q));
    ASSERT_EQ(pavo_opc_get(&q), OPC_Q);
    uint32_t s_payload = 7;
    ASSERT_EQ(pavo_send(kPeerSap, 0, 0, 0, &s_payload, 4, nullptr, &q, nullptr), 0);
    pavo_drop(kPeerSap, &q);

    notify(kA, OPC_NOTICE, {0x5151, 0x64636261});

    // B: the notification at both commits, the two pairs, the notice twice.
    EXPECT_NE(b_->find_line({"cat=5 opc=700 sync=2"}, kWait), "");
    EXPECT_NE(b_->find_line({"cat=5 opc=700 sync=4"}, kWait), "");
    std::string pr = b_->find_line({"cat=6 opc=701", "token=" + hex(r) + " ", "last=0"}, kWait);
    EXPECT_NE(pr, "");
    EXPECT_EQ(line_field(pr, "res_opc", 10), OPC_REQ);
    std::string pq = b_->find_line({"cat=6 opc=702", "token=" + hex(q.rr_token) + " ", "last=1"}, kWait);
    EXPECT_NE(pq, "");
    EXPECT_EQ(line_field(pq, "res_opc", 10), OPC_Q);
    for (const char *sync : {"sync=1", "sync=2"})
        EXPECT_NE(b_->wait_line({"cat=5 opc=1522", sync, "value=5151", "data=61626364"}, kWait), "") << sync;

    // Both end idle (after their last event) with nothing held and no
    // message left alive.
    EXPECT_NE(b_->wait_line({"J idle live=0 held=0"}, kWait), "");
    EXPECT_NE(a_->wait_line({"J cat=1 opc=705"}, kWait), "");
    EXPECT_NE(a_->wait_line({"J idle live=0 held=0"}, kWait), "");
    EXPECT_EQ(b_->lines_with("opc=700 ").size(), 2u);
    EXPECT_EQ(b_->lines_with("opc=1522 ").size(), 2u);
    EXPECT_EQ(b_->lines_with("cat=6 ").size(), 2u);
}

// The index of the first line with every part, or -1.
long index_of(const std::vector<std::string> &lines, const std::vector<std::string> &parts)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (kelvo_test::line_has_all(lines[i], parts))
            return static_cast<long>(i);
    return -1;
}

std::string token_is(uint32_t t)
{
    return "token=" + hex(t) + " ";
}

// The first journal line of the process with lib.fn whose arguments contain
// `args`, waited for until the deadline; its index in *index.
bool wait_journal(const std::string &path, pid_t pid, const std::string &lib, const std::string &fn,
                  const std::string &args, long *index, int timeout_ms = kWait)
{
    return kelvo_test::wait_journal_line(path, pid, lib, fn, args, index, timeout_ms);
}

// Global sync across the pair on one store root: the system manager asks the
// active for its snapshot, waits for snapshot-done, then hands the copies to
// the standby with ready.  The standby's stores then hold the active's
// records, its NO_GSYNC store keeps its own; its restore hook and its
// EV_GSYNC_DONE action ran.  The shared databases, the active's on tilb side
// a and the standby's on side b of one tilb root, go the same way: the
// standby's old copy of "sdb" is replaced by the active's snapshot and opened
// for the standby to write, and "fresh", kept out of the snapshot, is made
// new and empty.
TEST_F(HaPair, GlobalSyncHandsTheActivesStoresToTheStandby)
{
    const std::string root = run_.path() + "/kesk", journal = run_.path() + "/journal";
    const std::string tilb_root = run_.path() + "/tilb";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::ofstream(journal).close();
    auto node = [&](uint32_t addr, int handshake, uint32_t mirror, const char *base, const char *side,
                    const char *put) {
        HaNode::Options o = options(addr, handshake, mirror, 0);
        o.kesk_root = root;
        o.journal = journal;
        o.script_extra = std::string("running_cfg_uri=") + base + "\n";
        o.env = {"HA_SERVICE_STORES=1", "HA_SERVICE_TILB=1", std::string("HA_SERVICE_PUT=") + put,
                 "KELVO_TILB_ROOT=" + tilb_root, std::string("KELVO_TILB_SIDE=") + side};
        return o;
    };
    // The tilb files of either side, read from here.
    TilbSide tilb(tilb_root);
    const std::string sdb = "tilb:/t1/sdb", fresh = "tilb:/t1/fresh";
    tilb.side("b");
    ASSERT_EQ(tilb_create(sdb.c_str(), TILB_CREATE_MODE_NORMAL, 99, 0), 0u);
    ASSERT_EQ(tilb_open(sdb.c_str(), TILB_OPEN_WRITER, 99, 0, 0), 0u);
    ASSERT_TRUE(tilb.put(sdb, "old", "standby-old"));
    ASSERT_EQ(tilb_close(sdb.c_str()), 0u);

    start_pair(node(kA, 1, kB, "volatile:/sup1/", "a",
                    "rt:k=active-k,app:a=active-a,nog:n=active-n,sdb:s=active-s,fresh:f=active-f"),
               node(kB, 2, 0, "volatile:/sup2/", "b", "rt:k=standby-k,nog:n=standby-n"));
    EXPECT_NE(a_->find_line({"J put rt:k=active-k rc=0"}, kWait), "");
    EXPECT_NE(a_->find_line({"J put sdb:s=active-s rc=0"}, kWait), "");
    EXPECT_NE(a_->find_line({"J put fresh:f=active-f rc=0"}, kWait), "");
    EXPECT_NE(b_->find_line({"J put nog:n=standby-n rc=0"}, kWait), "");
    EXPECT_EQ(b_->lines_with("J tilb-created").size(), 0u) << "a standby creates no database at its start";

    constexpr char kBase[] = "volatile:/gsync/";
    const char *strings[] = {kBase};
    const uint32_t word = 0;
    ASSERT_EQ(hadro_ctl_sm_send(kA, 1, HADRO_CTL_OPC_GSYNC_SNAPSHOT, &word, 1, strings, 1), 0);
    long snapshot_done = -1, notice = -1;
    ASSERT_TRUE(wait_journal(journal, a_->pid(), "hadro", "hadro_gsync_snapshot_done", ", 0, ", &snapshot_done))
        << "no snapshot-done(0) from the active";
    EXPECT_TRUE(wait_journal(journal, a_->pid(), "pavo", "pavo_kesk_snapshot_done", "50, 1, 50", &notice, 0));

    ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_CTL_OPC_GSYNC_READY, &word, 1, strings, 1), 0);
    long ready_done = -1;
    ASSERT_TRUE(wait_journal(journal, b_->pid(), "hadro", "hadro_gsync_ready_done", ", 0", &ready_done))
        << "no ready-done(0) from the standby";
    EXPECT_GT(ready_done, snapshot_done);
    EXPECT_TRUE(wait_journal(journal, b_->pid(), "pavo", "pavo_gsync_done", "50, 1, 50", &notice, 0));
    EXPECT_NE(b_->find_line({"J restore tenx=1 k=active-k"}, kWait), "");
    EXPECT_NE(b_->find_line({"J gsync-done tenx=1"}, kWait), "");
    EXPECT_EQ(a_->lines_with("J gsync-done").size(), 0u);

    // The files, read on the shared root.
    const std::string own_root = kesk_ctl_root();
    kesk_ctl_set_root(root.c_str());
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/sup2/rt", "k"), "active-k");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/sup2/app", "a"), "active-a");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/sup2/nog", "n"), "standby-n");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/gsync/nog", "n"), "<nostore>");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/sup1/rt", "k"), "active-k");
    kesk_ctl_set_root(own_root.c_str());

    // The shared databases: the standby's sdb holds the active's content and
    // its own write after the global sync; fresh is new.
    EXPECT_NE(b_->find_line({"J put sdb:after=standby rc=0"}, kWait), "");
    tilb.side("b");
    EXPECT_EQ(tilb.value(sdb, "s"), "active-s");
    EXPECT_EQ(tilb.value(sdb, "old"), "<none>");
    EXPECT_EQ(tilb.value(sdb, "after"), "standby");
    EXPECT_EQ(tilb.writer(sdb), b_->pid());
    EXPECT_EQ(tilb.value(fresh, "f"), "<none>");
    EXPECT_EQ(tilb.items(fresh), 0u);
    EXPECT_EQ(tilb.writer(fresh), b_->pid());
    tilb.side("a");
    EXPECT_EQ(tilb.value(sdb, "s"), "active-s");
    EXPECT_EQ(tilb.value(sdb, "after"), "<none>");
    EXPECT_EQ(tilb.value(fresh, "f"), "active-f");
    EXPECT_EQ(tilb.writer(sdb), a_->pid());
}

TEST_F(HaPair, NormalSwitchover)
{
    start_pair();
    std::map<uint32_t, int> answers;
    uint32_t h1 = request(kA, REQ_HOLD), h2 = request(kA, REQ_HOLD);
    ASSERT_NE(b_->find_line({"J idle", "held=2"}, kWait), "");

    // The switchover message: kept, held messages dropped, one reply at idle.
    b_->skip_to_end();
    ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_OPCODE, nullptr, 0, nullptr, 0), 0);
    hadro_ctl_rec_t reply = expect_record(kB, HADRO_CTL_REC_SWOVER_DONE);
    EXPECT_EQ(reply.b, HADRO_SWITCHOVER_OPCODE);
    EXPECT_EQ(reply.live, 1u);
    EXPECT_EQ(reply.result, 0);
    EXPECT_NE(b_->wait_line({"J idle", "held=0 flags=6 state=2"}, kWait), "");

    // The active answers and releases what it held: the standby pairs both.
    notify(kA, OPC_RELEASE);
    collect_answers(&answers, 2);
    EXPECT_EQ(answers[h1], 1);
    EXPECT_EQ(answers[h2], 1);
    for (uint32_t h : {h1, h2})
        EXPECT_NE(b_->find_line({"cat=6 opc=701", token_is(h), "last=0"}, kWait), "") << hex(h);

    // H3 held when the active dies; the switchover-done message: the takeover.
    uint32_t h3 = request(kA, REQ_HOLD);
    ASSERT_NE(a_->find_line({"J holding", "token=" + hex(h3)}, kWait), "");
    ASSERT_NE(b_->find_line({"J idle", "held=1"}, kWait), "");
    a_->kill();
    ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_DONE_OPCODE, nullptr, 0, nullptr, 0), 0);
    EXPECT_NE(b_->find_line({"J cat=11 ev=1 arg=1"}, kWait), "");
    uint32_t n = request(kB, REQ_ANSWER);
    collect_answers(&answers, 4);
    // The reader may not have read the journal line of the last answer yet.
    ASSERT_NE(b_->find_line({"J cat=1 opc=701", token_is(n)}, kWait), "");
    auto lines = b_->lines();
    long at_h3 = index_of(lines, {"J cat=1 opc=701", token_is(h3)});
    long at_n = index_of(lines, {"J cat=1 opc=701", token_is(n)});
    EXPECT_GE(at_h3, 0);
    EXPECT_GT(at_n, at_h3);
    // Every request answered exactly once (nothing more arrives).
    pavo_msg_t extra;
    EXPECT_FALSE(receive(&extra, 300));
    for (uint32_t t : {h1, h2, h3, n})
        EXPECT_EQ(answers[t], 1) << hex(t);
    EXPECT_EQ(answers.size(), 4u);
    EXPECT_EQ(hadro_ctl_sm_next(kB, &reply, 0) == 0 && reply.kind == HADRO_CTL_REC_SWOVER_DONE, false);
}

TEST_F(HaPair, SwitchoverAtPre)
{
    start_pair(0x400);  // FU_GLOBAL_FLAG_SWOVER_AT_PRE
    std::map<uint32_t, int> answers;
    uint32_t x1 = request(kA, REQ_ANSWER_HOLD);
    uint32_t x2 = request(kA, REQ_HOLD);
    uint32_t x3 = request(kA, REQ_STALL);
    uint32_t x4 = request(kA, REQ_ANSWER);
    uint32_t x5 = request(kA, REQ_ANSWER);
    ASSERT_NE(a_->find_line({"J stalled", "token=" + hex(x3)}, kWait), "");
    collect_answers(&answers, 1);
    EXPECT_EQ(answers[x1], 1);
    ASSERT_NE(b_->find_line({"J idle", "held=5"}, kWait), "");
    a_->kill();

    // Active at once; the held requests come before anything sent later.
    b_->skip_to_end();
    ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_OPCODE, nullptr, 0, nullptr, 0), 0);
    uint32_t later = request(kB, REQ_ANSWER);
    hadro_ctl_rec_t reply = expect_record(kB, HADRO_CTL_REC_SWOVER_DONE);
    EXPECT_EQ(reply.b, HADRO_SWITCHOVER_OPCODE);
    EXPECT_EQ(reply.live, 1u);
    collect_answers(&answers, 6);
    ASSERT_EQ(hadro_ctl_sm_send(kB, 1, HADRO_SWITCHOVER_DONE_OPCODE, nullptr, 0, nullptr, 0), 0);
    EXPECT_NE(b_->find_line({"J cat=11 ev=1 arg=1"}, kWait), "");
    EXPECT_NE(b_->find_line({"J idle live=0 held=0 flags=0 state=1"}, kWait), "");
    ASSERT_NE(b_->find_line({"J cat=1 opc=701", token_is(later)}, kWait), "");
    auto lines = b_->lines();
    long at_later = index_of(lines, {"J cat=1 opc=701", token_is(later)});
    EXPECT_GT(at_later, 0);
    for (uint32_t t : {x2, x3, x4, x5}) {
        long at = index_of(lines, {"J cat=1 opc=701", token_is(t)});
        EXPECT_GE(at, 0) << hex(t);
        EXPECT_LT(at, at_later) << hex(t);
    }
    pavo_msg_t extra;
    EXPECT_FALSE(receive(&extra, 300));
    for (uint32_t t : {x1, x2, x3, x4, x5, later})
        EXPECT_EQ(answers[t], 1) << hex(t);
    EXPECT_EQ(answers.size(), 6u);
}

// Kill the active, take over, restart the old active as the new standby
// (the new active's mirror switched by a control frame), and again: every
// request answered exactly once in every cycle.  KELVO_HA_CYCLES sets the
// count (3 by default).
TEST_F(HaPair, KillTakeoverRestartCycles)
{
    const char *env = std::getenv("KELVO_HA_CYCLES");
    int cycles = env && *env ? std::atoi(env) : 3;
    start_pair();
    std::unique_ptr<HaNode> &first = a_, &second = b_;
    HaNode *active = first.get();
    for (int c = 0; c < cycles; ++c) {
        SCOPED_TRACE(testing::Message() << "cycle " << c);
        std::unique_ptr<HaNode> &act = active == a_.get() ? a_ : b_;
        std::unique_ptr<HaNode> &sby = active == a_.get() ? b_ : a_;
        const uint32_t act_addr = act->addr(), sby_addr = sby->addr();
        std::map<uint32_t, int> answers;
        uint32_t t1 = request(act_addr, REQ_ANSWER);
        collect_answers(&answers, 1);
        ASSERT_NE(sby->find_line({"cat=6 opc=701", token_is(t1)}, kWait), "");
        // The switchover message first (it drops what the standby holds),
        // then a request held by the active when it dies.
        ASSERT_EQ(hadro_ctl_sm_send(sby_addr, 1, HADRO_SWITCHOVER_OPCODE, nullptr, 0, nullptr, 0), 0);
        expect_record(sby_addr, HADRO_CTL_REC_SWOVER_DONE);
        sby->skip_to_end();
        uint32_t t2 = request(act_addr, REQ_HOLD);
        ASSERT_NE(act->find_line({"J holding", "token=" + hex(t2)}, kWait), "");
        ASSERT_NE(sby->wait_line({"J idle", "held=1"}, kWait), "");
        act->kill();
        ASSERT_EQ(hadro_ctl_sm_send(sby_addr, 1, HADRO_SWITCHOVER_DONE_OPCODE, nullptr, 0, nullptr, 0), 0);
        ASSERT_NE(sby->wait_line({"J cat=11 ev=1 arg=1"}, kWait), "");
        collect_answers(&answers, 2);
        pavo_msg_t extra;
        EXPECT_FALSE(receive(&extra, 100));
        EXPECT_EQ(answers[t1], 1);
        EXPECT_EQ(answers[t2], 1);
        EXPECT_EQ(answers.size(), 2u);

        // The old active comes back as the standby of the new one.
        act = std::make_unique<HaNode>(run_, options(act_addr, 2, 0, 0));
        expect_record(act_addr, HADRO_CTL_REC_HANDSHAKE);
        ASSERT_NE(act->find_line({"J ready state=2"}, kWait), "");
        ASSERT_EQ(pavo_ctl_node_set_mirror(sby_addr, act_addr), 0);
        notify(sby_addr, OPC_NOTE);
        ASSERT_NE(act->find_line({"cat=5 opc=700 sync=2"}, kWait), "");
        active = sby.get();
    }
    (void)first;
    (void)second;
}

}  // namespace
