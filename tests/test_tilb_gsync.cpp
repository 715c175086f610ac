// Global sync of shared databases in one process, the active on tilb side
// "a" and the standby on side "b": the active's snapshot of each database of
// the tenx (all tried, the first failure returned), the standby's ready step
// (a present database replaced with a delete notification, a snapshot that
// cannot be read leaving an empty database) and its completion (writer open,
// create notification, the reader side's retry), with the databases of
// other tenx, without snapshot and global ones left alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "error_log.h"
#include "fsmutils.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::tilb_decl;
using kelvo_test::tilb_entry;
using kelvo_test::tilb_uri;

namespace {

constexpr char kBase[] = "volatile:/gsync/";
constexpr u32 kCrDelOpc = 900;
constexpr u32 kFail = TILB_ERR_IO;

class TilbGsync : public kelvo_test::TilbEnv {
protected:
    void SetUp() override
    {
        TilbEnv::SetUp();
        kelvo_client_ctl_reset();
        tilb_ctl_set_side("a");
    }
    void TearDown() override
    {
        for (pavo_msg_t &m : msgs_)
            pavo_drop(kTilbQueue, &m);
        tilb_ctl_set_side(nullptr);
        TilbEnv::TearDown();
    }

    // Databases A, B, C of tenx 1 taking part in global sync, N without
    // snapshot, G global, and O of tenx 2, each published on side a with
    // its name as the value of key "k".
    void publish_all(u32 extra_flags = 0)
    {
        std::vector<fu_global_tilb_entry_t> one = {
            tilb_decl(30, "A", opcs_, extra_flags, kCrDelOpc), tilb_decl(31, "B", opcs_, extra_flags, kCrDelOpc),
            tilb_decl(32, "C", opcs_, extra_flags, kCrDelOpc),
            tilb_decl(33, "N", opcs_, FU_TILB_FLAG_NO_SNAPSHOT, kCrDelOpc),
            tilb_decl(34, "G", {}, FU_TILB_FLAG_GLOBAL | FU_TILB_FLAG_NO_CRDEL_NOTIF, 0, 0)};
        one.back().mcast_addr = 0xe0000001;
        quiet([&] { ASSERT_EQ(publish(1, one), FU_OK); });
        quiet([&] { ASSERT_EQ(publish(2, {tilb_decl(30, "O", opcs_, 0, kCrDelOpc)}), FU_OK); });
        for (const char *n : {"A", "B", "C", "N"})
            put(tilb_uri(1, n), "k", n);
        put(tilb_uri(2, "O"), "k", "O");
    }

    // A committed write of key = value by this process.
    static void put(const std::string &uri, const std::string &key, const std::string &value)
    {
        kesk_datum_t k{const_cast<char *>(key.data()), (u32)key.size()};
        kesk_datum_t v{const_cast<char *>(value.data()), (u32)value.size()};
        tilb_kesk2_list_ops_t op{TILB_OP_SET, &k, &v};
        tilb_uri_list_ops_t list{const_cast<char *>(uri.c_str()), &op, 1};
        ASSERT_EQ(tilb_write_ex(&list, 1), 0u) << uri;
        ASSERT_EQ(tilb_write_done(uri.c_str()), 0u) << uri;
    }
    static std::string value(const std::string &uri, const char *key = "k")
    {
        char buf[64];
        u32 len = sizeof buf;
        int r = tilb_ctl_get(uri.c_str(), key, (u32)std::strlen(key), buf, &len);
        return r == 0 ? std::string(buf, len) : r == 1 ? "<none>" : "<nodb>";
    }
    static tilb_ctl_stat_t stat(const std::string &uri)
    {
        tilb_ctl_stat_t s{};
        EXPECT_EQ(tilb_ctl_stat(uri.c_str(), &s), 1) << uri;
        return s;
    }

    // The system manager's message of the tenx (dropped at the end).
    pavo_msg_t *msg(u8 tenx)
    {
        pavo_ctl_msg_t m{};
        m.opcode = 77;
        m.tenx_id = tenx;
        msgs_.emplace_back();
        EXPECT_EQ(pavo_ctl_make_received(kTilbQueue, &m, &msgs_.back()), 0);
        return &msgs_.back();
    }

    // The URIs that calls of fn named since record index from.
    static std::vector<std::string> uris_of(const char *fn, u32 from = 0)
    {
        std::vector<std::string> out;
        for (u32 i = from; i < tilb_ctl_record_count(); i++) {
            const tilb_ctl_call_t *c = tilb_ctl_record_get(i);
            if (std::strcmp(c->fn, fn) == 0 && c->uri_count)
                out.push_back(c->uris[0]);
        }
        return out;
    }

    // The create/delete notifications sent since index from: (action, URI).
    static std::vector<std::pair<u32, std::string>> crdel_sent(u32 from = 0)
    {
        std::vector<std::pair<u32, std::string>> out;
        for (u32 i = from; i < pavo_ctl_sent_count(); i++) {
            const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
            if (s->opcode_arg != kCrDelOpc)
                continue;
            fu_tilb_crdel_msg_t m{};
            EXPECT_GE(s->len, fu_tilb_create_del_msg_get_tlv_sz());
            EXPECT_EQ(fu_tilb_create_del_msg_to_struct(&m, s->payload, 0, 0), 0u);
            out.emplace_back(m.action, m.uri ? m.uri : "");
        }
        return out;
    }

    // Runs f with its standard output held back (shown when f failed).
    template <class F>
    static void quiet(F f)
    {
        const bool failed = HasFailure();
        testing::internal::CaptureStdout();
        f();
        const std::string out = testing::internal::GetCapturedStdout();
        if (!failed && HasFailure())
            std::fputs(out.c_str(), stdout);
    }

    // The active's snapshot on side a, then side b for the standby.
    void snapshot_and_go_standby()
    {
        u32 rc = 0;
        quiet([&] { rc = fu_tilb_gsync_snapshot(msg(1), const_cast<char *>(kBase), 0); });
        ASSERT_EQ(rc, FU_OK);
        tilb_ctl_set_side("b");
    }

    std::vector<u32> opcs_{500};
    std::deque<pavo_msg_t> msgs_;
};

TEST_F(TilbGsync, SnapshotTriesEveryDatabaseAndReturnsTheFirstFailure)
{
    publish_all();
    tilb_ctl_reset();
    tilb_ctl_fail_nth("tilb_write_snapshot", 2, kFail);
    u32 rc = 0;
    quiet([&] { rc = fu_tilb_gsync_snapshot(msg(1), const_cast<char *>(kBase), 0); });
    EXPECT_EQ(rc, kFail);
    const std::vector<std::string> tried = uris_of("tilb_write_snapshot");
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()),
              (std::set<std::string>{tilb_uri(1, "A"), tilb_uri(1, "B"), tilb_uri(1, "C")}));
    EXPECT_EQ(tilb_ctl_record_last("tilb_write_snapshot")->uuid, 7u);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) " + std::to_string((int)kFail) + " for snapshot to \n"));
    EXPECT_TRUE(kelvo_test::error_logged("tenx 1 kesk A successful\n") ||
                kelvo_test::error_logged("tenx 1 kesk B successful\n"));

    // The standby reads the two that were written; the one whose write
    // failed is created empty.
    tilb_ctl_set_side("b");
    quiet([&] { EXPECT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0), FU_OK); });
    int read = 0, empty = 0;
    for (const std::string &u : tried) {
        const std::string v = value(u);
        read += v == u.substr(u.size() - 1);
        empty += v == "<none>";
    }
    EXPECT_EQ(read, 2);
    EXPECT_EQ(empty, 1);
}

TEST_F(TilbGsync, EmptyTableSnapshotsAndReadsNothing)
{
    quiet([&] { EXPECT_EQ(fu_tilb_gsync_snapshot(msg(1), const_cast<char *>(kBase), 0), FU_OK); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0), FU_OK);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fu_tilb_gsync_ready: did not find any tilb installed\n"),
              std::string::npos);
    EXPECT_EQ(tilb_ctl_record_count(), 0u);
}

// Databases of another tenx, without snapshot and global ones: no snapshot
// write, no probe, no read and no open in any step.
TEST_F(TilbGsync, OnlyTheTenxsSnapshotDatabasesTakePart)
{
    publish_all();
    const std::set<std::string> left = {tilb_uri(1, "N"), tilb_uri(1, "G"), tilb_uri(2, "O")};
    struct Step {
        const char *what;
        std::function<u32()> run;
        const char *fn;
    } steps[] = {
        {"snapshot", [&] { return fu_tilb_gsync_snapshot(msg(1), const_cast<char *>(kBase), 0); },
         "tilb_write_snapshot"},
        {"ready", [&] { return fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0); }, "tilb_read_snapshot"},
        {"completion", [&] { return fu_tilb_post_snapshot_open(1); }, "tilb_open"},
    };
    for (const Step &s : steps) {
        if (std::string(s.what) == "ready")
            tilb_ctl_set_side("b");
        const u32 from = tilb_ctl_record_count();
        u32 rc = 1;
        quiet([&] { rc = s.run(); });
        EXPECT_EQ(rc, FU_OK) << s.what;
        std::vector<std::string> touched;
        for (const char *fn : {"tilb_write_snapshot", "tilb_open", "tilb_read_snapshot", "tilb_destroy", "tilb_close"})
            for (const std::string &u : uris_of(fn, from))
                touched.push_back(u);
        for (const std::string &u : touched)
            EXPECT_EQ(left.count(u), 0u) << s.what << " touched " << u;
        EXPECT_EQ(uris_of(s.fn, from).size(), 3u) << s.what;
    }
    // The standby holds A, B and C with the active's content, open for this
    // process to write; the others are not there.
    for (const char *n : {"A", "B", "C"}) {
        EXPECT_EQ(value(tilb_uri(1, n)), n);
        EXPECT_EQ(stat(tilb_uri(1, n)).writer_pid, (s32)getpid()) << n;
        put(tilb_uri(1, n), "k", "written on the standby");
    }
    EXPECT_EQ(value(tilb_uri(1, "N")), "<nodb>");
    EXPECT_EQ(value(tilb_uri(2, "O")), "<nodb>");
}

// The ready step on a standby where the database is there already (probe
// 0) or absent, with and without FU_TILB_FLAG_NO_CRDEL_NOTIF.
TEST_F(TilbGsync, PresentDatabaseIsReplacedBeforeTheSnapshotIsRead)
{
    struct Row {
        const char *what;
        bool present;
        u32 flags;
        bool delete_sent;
    } rows[] = {
        {"present", true, 0, true},
        {"present, no notification", true, FU_TILB_FLAG_NO_CRDEL_NOTIF, false},
        {"absent", false, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        release_tilb();
        tilb_ctl_wipe();
        tilb_ctl_set_side("a");
        quiet([&] { ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs_, r.flags, kCrDelOpc)}), FU_OK); });
        const std::string a = tilb_uri(1, "A");
        put(a, "k", "active");
        snapshot_and_go_standby();
        u32 stale_id = 0;
        if (r.present) {
            ASSERT_EQ(tilb_create(a.c_str(), TILB_CREATE_MODE_NORMAL, 7, 0), 0u);
            ASSERT_EQ(tilb_open(a.c_str(), TILB_OPEN_WRITER, 7, 0, 0), 0u);
            put(a, "stale", "1");
            stale_id = stat(a).id;
        }
        tilb_ctl_reset();
        mirbo_ctl_reset();
        const u32 sent_from = pavo_ctl_sent_count();
        quiet([&] { EXPECT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0), FU_OK); });
        EXPECT_EQ(tilb_ctl_record_get(0)->mode, (u32)FU_TILB_OPEN_PROBE);
        EXPECT_EQ(uris_of("tilb_destroy").size(), r.present ? 1u : 0u);
        EXPECT_EQ(uris_of("tilb_close").size(), r.present ? 1u : 0u);
        EXPECT_EQ(kelvo_test::error_logged("(Error) tilb_open did not return SYSERR_TILB_NOENT\n"), r.present);
        const auto sent = crdel_sent(sent_from);
        if (r.delete_sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], std::make_pair(FU_TILB_CRDEL_ACTION_DELETE, a));
            // The notification names the database that went.
            const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
            const u8 *ctx = s->payload + s->len - 16;
            u32 id = 0;
            std::memcpy(&id, ctx + 8, 4);
            EXPECT_EQ(ntohl(id), stale_id);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(uris_of("tilb_read_snapshot").size(), 1u);
        EXPECT_EQ(value(a), "active");
        EXPECT_EQ(value(a, "stale"), "<none>");
        EXPECT_EQ(stat(a).writer_pid, 0) << "closed until the completion";
        EXPECT_TRUE(kelvo_test::error_logged(" tilb_read_snapshot for tenx 1 kesk " + a + " successful\n"));
    }
}

// A snapshot that cannot be read leaves an empty database of the entry's
// type, closed, and marks the process as publisher.
TEST_F(TilbGsync, FailedReadCreatesTheEmptyDatabase)
{
    quiet([&] { ASSERT_EQ(publish(1, {tilb_decl(300, "big", opcs_, 0, kCrDelOpc)}), FU_OK); });
    const std::string uri = tilb_uri(1, "big");
    put(uri, "k", "v");
    tilb_ctl_set_side("b");
    kelvo_client_ctl_set_publisher(0);
    tilb_ctl_reset();
    // No snapshot was written under this base.
    quiet([&] { EXPECT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>("volatile:/none/"), 0), FU_OK); });
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", TILB_ERR_NO_SNAPSHOT);
        return std::string(b);
    }() + " in tilb_read_snapshot for " + uri + "\n"));
    const tilb_ctl_call_t *create = tilb_ctl_record_last("tilb_create");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(std::string(create->uris[0]), uri);
    EXPECT_EQ(create->mode, (u32)FU_TILB_CREATE_MODE_NORMAL);
    EXPECT_EQ(create->uuid, 7u);
    const tilb_ctl_stat_t s = stat(uri);
    EXPECT_EQ(s.items, 0u);
    EXPECT_EQ(s.writer_pid, 0);
    EXPECT_EQ(kelvo_client_ctl_publisher(), 1u);
    EXPECT_EQ(tilb_entry(1, 300)->type, 300u);

    // A NULL base is reported and read as no snapshot.
    ASSERT_EQ(tilb_destroy(uri.c_str()), 0u);
    asserted();
    quiet([&] { EXPECT_EQ(fu_tilb_gsync_ready(msg(1), nullptr, 0), FU_OK); });
    EXPECT_TRUE(asserted());
    EXPECT_EQ(stat(uri).items, 0u);
}

TEST_F(TilbGsync, FallbackCreateResults)
{
    std::vector<fu_global_tilb_entry_t> decls = {tilb_decl(40, "E", opcs_, 0, kCrDelOpc)};
    quiet([&] { ASSERT_EQ(install(1, decls), FU_OK); });
    struct Row {
        const char *what;
        u16 type;
        u32 fail;
        u32 want;
    } rows[] = {
        {"not installed", 41, 0, FU_ERR_BAD_ARG},
        {"created", 40, 0, FU_OK},
        {"exists", 40, 0, SYSERR_KESK_EXISTS},
        {"create fails", 40, kFail, kFail},
    };
    for (const Row &r : rows) {
        if (r.fail)
            tilb_ctl_fail_next("tilb_create", r.fail);
        EXPECT_EQ(fu_tilb_create_writer_tilb_on_snapshot_failure(1, r.type), r.want) << r.what;
    }
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x811a0008 in tilb_create() for " + tilb_uri(1, "E") + "\n"));
}

// The completion: each database opened for writing (an open accepted again
// is as good) and announced unless NO_CRDEL_NOTIF, then the reader side's
// retry; a failed open stops it.
TEST_F(TilbGsync, CompletionOpensAnnouncesAndRetries)
{
    struct Row {
        const char *what;
        bool empty;
        u32 open_answer;  // 0: the stand-in's own answer
        bool open_before; // already open by this process: accepted again
        u32 want;
        u32 opened;
        bool retried;
    } rows[] = {
        {"empty table", true, 0, false, FU_OK, 0, true},
        {"all open", false, 0, false, FU_OK, 3, true},
        {"open accepted again", false, 0, true, FU_OK, 3, true},
        {"first open fails", false, kFail, false, kFail, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        release_tilb();
        tilb_ctl_wipe();
        kelvo_client_ctl_reset();
        tilb_ctl_set_side("a");
        if (!r.empty) {
            publish_all();
            snapshot_and_go_standby();
            quiet([&] { ASSERT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0), FU_OK); });
            for (const char *n : {"A", "B", "C"}) {
                if (r.open_before) {
                    ASSERT_EQ(tilb_open(tilb_uri(1, n).c_str(), TILB_OPEN_WRITER, 7, 0, 0), 0u);
                }
            }
        }
        tilb_ctl_reset();
        mirbo_ctl_reset();
        if (r.open_answer)
            tilb_ctl_fail_next("tilb_open", r.open_answer);
        const u32 sent_from = pavo_ctl_sent_count();
        u32 rc = 1;
        testing::internal::CaptureStdout();
        rc = fu_tilb_post_snapshot_open(1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.want);
        EXPECT_EQ(kelvo_client_ctl_retry_count(), r.retried ? 1u : 0u);
        if (r.empty) {
            EXPECT_NE(out.find("fu_tilb_post_snapshot_open: did not find any tilb installed\n"), std::string::npos);
            continue;
        }
        u32 opened = 0;
        for (const char *n : {"A", "B", "C"})
            opened += stat(tilb_uri(1, n)).writer_pid == (s32)getpid();
        EXPECT_EQ(opened, r.opened);
        const auto sent = crdel_sent(sent_from);
        if (r.want != FU_OK) {
            EXPECT_EQ(uris_of("tilb_open").size(), 1u) << "later databases stay closed";
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x811a0008 in tilb_open() for "));
            continue;
        }
        EXPECT_EQ(tilb_ctl_record_last("tilb_open")->mode, (u32)FU_TILB_OPEN_WRITER);
        ASSERT_EQ(sent.size(), 3u);
        for (const auto &s : sent)
            EXPECT_EQ(s.first, FU_TILB_CRDEL_ACTION_CREATE);
    }
}

TEST_F(TilbGsync, CompletionWithoutNotificationsStillOpens)
{
    publish_all(FU_TILB_FLAG_NO_CRDEL_NOTIF);
    snapshot_and_go_standby();
    quiet([&] { ASSERT_EQ(fu_tilb_gsync_ready(msg(1), const_cast<char *>(kBase), 0), FU_OK); });
    const u32 sent_from = pavo_ctl_sent_count();
    quiet([&] { EXPECT_EQ(fu_tilb_post_snapshot_open(1), FU_OK); });
    EXPECT_TRUE(crdel_sent(sent_from).empty());
    for (const char *n : {"A", "B", "C"})
        EXPECT_EQ(stat(tilb_uri(1, n)).writer_pid, (s32)getpid()) << n;
    EXPECT_EQ(kelvo_client_ctl_retry_count(), 1u);
}

}  // namespace
