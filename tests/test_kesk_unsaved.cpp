// Unsaved (atomic-update) records: the records a first-generation commit
// writes into the runtime store (keys in both byte orders, add and delete
// records, the cut of long delete lists, the count records), what failed
// allocations leave, the replay and purge calls, damaged records, and a
// service killed within its write-out whose replay finishes the commit.
#include <gtest/gtest.h>

#include <endian.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "error_log.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"

namespace {

using kelvo_test::assert_seen;
using kelvo_test::kesk_value;
using Pairs = std::map<std::string, std::string>;

constexpr u32 kApp = 20;

// The key bytes of record n of (tag, id), host order or big-endian.
std::string rkey(u32 tag, u32 id, u32 n, bool net = false)
{
    u64 v = (u64)tag << 56 | (u64)id << 48 | n;
    if (net)
        v = htobe64(v);
    return std::string(reinterpret_cast<const char *>(&v), 8);
}

std::string u32s(u32 v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string add_rec(const std::string &k, const std::string &v)
{
    return u32s((u32)k.size()) + k + u32s((u32)v.size()) + v;
}

Pairs dump(const char *uri)
{
    Pairs out;
    kesk_ctl_dump(
        uri,
        [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
            (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                std::string(static_cast<const char *>(v), vl);
        },
        &out);
    return out;
}

// The application's own pairs of a store: every key but the records'.
Pairs app_pairs(const char *uri)
{
    Pairs out;
    for (const auto &[k, v] : dump(uri))
        if (k.size() != 8)
            out[k] = v;
    return out;
}

class Unsaved : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_fsm_context_init(&ctx);
        install();
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        KeskEnv::TearDown();
    }
    // The runtime, config and one application store, described at start-up
    // so that the runtime store is sized for the records.
    void install()
    {
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app";
        std::string out;
        ASSERT_EQ(kelvo_test::kesk_install_described({kelvo_test::kesk_desc(kApp, app, 0, 64, 2048, "flash:/app/"),
                                                      kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
                                                      kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt)},
                                                     &out),
                  FU_OK)
            << out;
        for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kApp}) {
            fu_kesk_entry_t *e = kelvo_test::kesk_entry(1, t);
            ASSERT_NE(e, nullptr);
            ASSERT_NE(e->service, nullptr);
            uri[t] = e->uri;
            handle[t] = e->service;
        }
    }
    // A restarted service: every handle forgotten, the stores reopened from
    // their files.
    void reopen()
    {
        release_store_layer();
        kesk_ctl_reset();
        install();
    }
    void add(u32 type, const std::string &k, const std::string &v)
    {
        ASSERT_EQ(kelvo_test::kesk_queue_add(&ctx, 1, type, k, v), FU_OK);
    }
    void del(u32 type, const std::string &k) { ASSERT_EQ(kelvo_test::kesk_queue_delete(&ctx, 1, type, k), FU_OK); }
    u32 commit()
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string rt(const std::string &key) { return kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), key); }
    // The three replay calls of a restart.
    u32 replay_all()
    {
        void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
        testing::internal::CaptureStdout();
        u32 rc = fu_restore_unsaved_config_adds(r, c);
        if (rc == FU_OK)
            rc = fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, r, r);
        if (rc == FU_OK)
            rc = fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_CONFIG, 0, r, c);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::vector<std::string> calls_since(u32 mark)
    {
        std::vector<std::string> out;
        kesk_ctl_call_t c;
        for (u32 i = mark; kesk_ctl_record_get(i, &c) == 0; ++i)
            out.push_back(c.fn);
        return out;
    }

    fu_fsm_context_t ctx;
    std::map<u32, std::string> uri;
    std::map<u32, void *> handle;
    std::string out_;
};

TEST_F(Unsaved, ConfigAddsAndCountRecordsInHostOrder)
{
    add(FU_KESK_TYPE_CONFIG, "k1", "v1");
    add(FU_KESK_TYPE_CONFIG, "k2", "v2");
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_EQ(rkey(4, 0, 0), std::string("\0\0\0\0\0\0\0\x04", 8));
    EXPECT_EQ(rt(rkey(4, 0, 0)), u32s(2));
    EXPECT_EQ(rt(rkey(4, 0, 1)), add_rec("k2", "v2"));  // the newest add
    EXPECT_EQ(rt(rkey(4, 0, 2)), add_rec("k1", "v1"));
    EXPECT_EQ(rt(rkey(2, 3, 0)), u32s(0));  // runtime and config: no deletes
    EXPECT_EQ(rt(rkey(2, 2, 0)), u32s(0));
    EXPECT_EQ(rt(rkey(2, kApp, 0)), u32s(0));
    EXPECT_EQ(rt(rkey(4, kApp, 0)), "<none>");
    // Exactly these records: the debug store and the runtime's own adds get
    // none.
    u32 records = 0;
    for (const auto &kv : dump(uri[FU_KESK_TYPE_RUNTIME].c_str()))
        records += kv.first.size() == 8 ? 1 : 0;
    EXPECT_EQ(records, 6u);
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_CONFIG].c_str(), "k1"), "v1");
}

TEST_F(Unsaved, NetworkByteOrderKeys)
{
    fu_global.flags |= FU_GLOBAL_FLAG_NET_BYTE_ORDER;
    add(FU_KESK_TYPE_CONFIG, "k", "v");
    add(kApp, "a", "1");
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_EQ(rkey(4, 0, 0, true), std::string("\x04\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(rkey(2, kApp, 0, true), std::string("\x02\x14\0\0\0\0\0\0", 8));
    EXPECT_EQ(rt(rkey(4, 0, 0, true)), u32s(1));  // the contents stay in host order
    EXPECT_EQ(rt(rkey(4, 0, 1, true)), add_rec("k", "v"));
    EXPECT_EQ(rt(rkey(2, kApp, 0, true)), u32s(0));
    EXPECT_EQ(rt(rkey(4, kApp, 1, true)), add_rec("a", "1"));
}

TEST_F(Unsaved, DeleteRecordsAndTheirCut)
{
    del(FU_KESK_TYPE_RUNTIME, "abc");
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_EQ(rt(rkey(2, 3, 0)), u32s(1));
    EXPECT_EQ(rt(rkey(2, 3, 1)), u32s(1) + u32s(3) + "abc");  // 8 + K bytes

    // Records of M bytes, M - 4 of entries at most: nine keys of 14 bytes
    // each in records of four, the newest ones in record N; record 1 alone is
    // exact.  A key that no record can hold is left out.
    fu_global.kesk_runtime.max_value_size = 64;
    for (int i = 1; i <= 9; ++i)
        del(FU_KESK_TYPE_CONFIG, "key-" + std::to_string(i) + "-abcd");
    del(FU_KESK_TYPE_CONFIG, std::string(61, 'x'));
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_TRUE(assert_seen());
    auto entry = [](int i) { return u32s(10) + "key-" + std::to_string(i) + "-abcd"; };
    auto padded = [](std::string s) { return s + std::string(64 - s.size(), '\0'); };
    EXPECT_EQ(rt(rkey(2, 2, 0)), u32s(3));
    EXPECT_EQ(rt(rkey(2, 2, 3)), padded(u32s(4) + entry(9) + entry(8) + entry(7) + entry(6)));
    EXPECT_EQ(rt(rkey(2, 2, 2)), padded(u32s(4) + entry(5) + entry(4) + entry(3) + entry(2)));
    EXPECT_EQ(rt(rkey(2, 2, 1)), u32s(1) + entry(1));
    EXPECT_EQ(rt(rkey(2, 3, 0)), u32s(0));  // the runtime's count replaced
}

TEST_F(Unsaved, NoConfigAddsDeletesTheCountFirst)
{
    add(FU_KESK_TYPE_CONFIG, "c", "1");
    ASSERT_EQ(commit(), FU_OK);
    ASSERT_EQ(rt(rkey(4, 0, 0)), u32s(1));
    add(FU_KESK_TYPE_RUNTIME, "r", "1");
    u32 mark = kesk_ctl_record_count();
    ASSERT_EQ(commit(), FU_OK);
    std::vector<std::string> calls = calls_since(mark);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "kesk_delete");  // config adds count, before any list
    EXPECT_EQ(calls[1], "kesk_delete");  // the application store's
    EXPECT_EQ(calls[2], "kesk2_store_list");
    EXPECT_EQ(rt(rkey(4, 0, 0)), "<none>");
    // A restart then replays no config adds.
    ASSERT_EQ(replay_all(), FU_OK);
    EXPECT_EQ(out_.find("Storing unsaved config key"), std::string::npos);
}

TEST_F(Unsaved, SwitchedOffInSecondGenerationAndByFlagOrEntry)
{
    struct Row {
        const char *name;
        u32 flags;
        u32 entry_flags;
    } rows[] = {
        {"second generation", FU_GLOBAL_FLAG_KESK2, 0},
        {"flag", FU_GLOBAL_FLAG_NO_UNSAVED_KEYS, 0},
        {"entries", 0, FU_KESK_FLAG_NO_UNSAVED_KEYS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        reopen();
        fu_global.flags = r.flags;
        for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kApp})
            kelvo_test::kesk_entry(1, t)->flags |= r.entry_flags;
        add(FU_KESK_TYPE_CONFIG, "c", "1");
        add(kApp, "a", "1");
        del(FU_KESK_TYPE_RUNTIME, "gone");
        ASSERT_EQ(commit(), FU_OK);
        EXPECT_EQ(dump(uri[FU_KESK_TYPE_RUNTIME].c_str()).size(), 0u);
        for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kApp})
            kelvo_test::kesk_entry(1, t)->flags &= ~r.entry_flags;
    }
}

TEST_F(Unsaved, FailedAllocationsInsertNothingAndLeakNothing)
{
    void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
    u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    bool failed_once = false;
    for (u32 skip = 0; skip < 200; ++skip) {
        SCOPED_TRACE(skip);
        add(FU_KESK_TYPE_CONFIG, "c1", "1");
        add(FU_KESK_TYPE_CONFIG, "c2", "2");
        del(FU_KESK_TYPE_CONFIG, "c3");
        del(FU_KESK_TYPE_RUNTIME, "r1");
        kolt_ctl_fail_alloc(skip, 1);
        u32 rc = commit();
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
        if (rc == FU_OK)
            break;
        failed_once = true;
        // Each kind of record is there whole or not at all.
        for (auto [tag, id, n] : {std::tuple{4u, 0u, 2u}, {2u, 2u, 1u}, {2u, 3u, 1u}}) {
            bool count = rt(rkey(tag, id, 0)) != "<none>";
            for (u32 i = 1; i <= n; ++i)
                EXPECT_EQ(rt(rkey(tag, id, i)) != "<none>", count) << tag << " " << id << " " << i;
        }
        testing::internal::CaptureStdout();
        fu_delete_unsaved_config_adds(r);
        fu_delete_unsaved_deletes(2, 0, r, c);
        fu_delete_unsaved_deletes(3, 0, r, r);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(failed_once);
    EXPECT_EQ(rt(rkey(4, 0, 0)), u32s(2));
}

TEST_F(Unsaved, ReplayOfConfigAdds)
{
    add(FU_KESK_TYPE_CONFIG, "A", "1");
    add(FU_KESK_TYPE_CONFIG, "B", "2");
    ASSERT_EQ(commit(), FU_OK);
    void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
    const char *cfg = uri[FU_KESK_TYPE_CONFIG].c_str();
    const std::string ka = "A", kb = "B";
    kesk_datum_t a = kelvo_test::kesk_datum(ka), b = kelvo_test::kesk_datum(kb);
    ASSERT_EQ(kesk2_delete(c, &a, 1), 0u);
    ASSERT_EQ(kesk2_delete(c, &b, 1), 0u);

    // A failed store keeps every record; a retry works.
    kesk_ctl_fail_next("kesk2_store", SYSERR_KESK_IO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_config_adds(r, c), SYSERR_KESK_IO);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::error_logged("(ERROR) 0x80480007 in kesk2_store \n"));
    EXPECT_EQ(rt(rkey(4, 0, 2)), add_rec("A", "1"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_config_adds(r, c), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("Storing unsaved config key <1, 0x41>");
    size_t second = out.find("Storing unsaved config key <1, 0x42>");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, second);  // queued first, replayed first
    EXPECT_NE(out.find("fu_restore_unsaved_config_adds: Unsaved runtime config adds retrieved with size(10), for key"),
              std::string::npos);
    EXPECT_EQ(kesk_value(cfg, "A"), "1");
    EXPECT_EQ(kesk_value(cfg, "B"), "2");
    // Records 1 and 2 went, the count stays: a second replay skips them.
    EXPECT_EQ(rt(rkey(4, 0, 1)), "<none>");
    EXPECT_EQ(rt(rkey(4, 0, 0)), u32s(2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_config_adds(r, c), FU_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Storing"), std::string::npos);

    EXPECT_EQ(fu_restore_unsaved_config_adds(nullptr, c), FU_OK);
    EXPECT_EQ(fu_restore_unsaved_config_adds(r, nullptr), FU_OK);
}

TEST_F(Unsaved, ReplayOfDeletes)
{
    void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
    const char *cfg = uri[FU_KESK_TYPE_CONFIG].c_str();
    add(FU_KESK_TYPE_CONFIG, "x", "1");
    add(FU_KESK_TYPE_CONFIG, "y", "2");
    ASSERT_EQ(commit(), FU_OK);
    del(FU_KESK_TYPE_CONFIG, "x");
    del(FU_KESK_TYPE_CONFIG, "never");
    // Written as the records only: the config write fails.
    kesk_ctl_fail_next("kesk_delete_list32", SYSERR_KESK_IO);
    EXPECT_EQ(commit(), SYSERR_KESK_IO);
    EXPECT_EQ(kesk_value(cfg, "x"), "1");

    // A failed key delete keeps every record; key-not-found is no failure.
    kesk_ctl_fail_next("kesk2_delete", SYSERR_KESK_IO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, r, c), SYSERR_KESK_IO);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::error_logged("(ERROR) 0x80480007 in kesk2_delete\n"));
    EXPECT_EQ(rt(rkey(2, 2, 0)), u32s(1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, r, c), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fu_restore_unsaved_deletes: Unsaved deletes retrieved with 2 values"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Deleting unsaved key <1, 0x78>"), std::string::npos);
    EXPECT_EQ(kesk_value(cfg, "x"), "<none>");
    EXPECT_EQ(kesk_value(cfg, "y"), "2");
    EXPECT_EQ(rt(rkey(2, 2, 0)), "<none>");  // the count goes too
    EXPECT_EQ(rt(rkey(2, 2, 1)), "<none>");
    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, r, c), FU_OK);  // nothing left

    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, nullptr, c), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, r, nullptr), FU_ERR_BAD_ARG);

    // A record that cannot be fetched stops the replay with the fetch's code.
    kesk_datum_t count_key{nullptr, 8}, count_value{nullptr, 4};
    std::string ck = rkey(2, 2, 0), cv = u32s(1);
    count_key.data = ck.data();
    count_value.data = cv.data();
    ASSERT_EQ(kesk2_store(r, &count_key, &count_value), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_restore_unsaved_deletes(2, 0, r, c), SYSERR_KESK_KEY_NOT_FOUND);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::error_logged("(ERROR) 0x40480003 in kesk2_fetch for key"));
    EXPECT_EQ(rt(rkey(2, 2, 0)), u32s(1));
}

TEST_F(Unsaved, DamagedRecordsAreSkippedWithALogLine)
{
    void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
    const char *cfg = uri[FU_KESK_TYPE_CONFIG].c_str();
    auto put = [&](const std::string &k, const std::string &v) {
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(r, &kd, &vd), 0u);
    };
    auto put_cfg = [&](const std::string &k) {
        const std::string v = "v";
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(c, &kd, &vd), 0u);
    };
    // Config adds: record 3 good, 2 with a key length past the value, 1 with a
    // value length past it.
    put(rkey(4, 0, 0), u32s(3));
    put(rkey(4, 0, 3), add_rec("good", "1"));
    put(rkey(4, 0, 2), u32s(100) + "ab");
    put(rkey(4, 0, 1), u32s(1) + "k" + u32s(9) + "v");
    // Deletes: record 2 claims two entries and holds one, record 1 is good.
    put_cfg("a");
    put_cfg("b");
    put(rkey(2, 2, 0), u32s(2));
    put(rkey(2, 2, 2), u32s(2) + u32s(1) + "a");
    put(rkey(2, 2, 1), u32s(1) + u32s(1) + "b");
    __assert_fsm_line = 0;
    EXPECT_EQ(replay_all(), FU_OK);
    EXPECT_TRUE(assert_seen());
    EXPECT_TRUE(kelvo_test::error_logged("(ERROR) damaged unsaved record"));
    EXPECT_EQ(kesk_value(cfg, "good"), "1");
    EXPECT_EQ(kesk_value(cfg, "a"), "v");  // its record was skipped
    EXPECT_EQ(kesk_value(cfg, "b"), "<none>");

    // A count that is not one u32 means nothing to replay.
    put(rkey(4, 0, 0), "12345");
    put(rkey(4, 0, 1), add_rec("late", "1"));
    EXPECT_EQ(replay_all(), FU_OK);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(kesk_value(cfg, "late"), "<none>");
}

TEST_F(Unsaved, PurgeCalls)
{
    void *r = handle[FU_KESK_TYPE_RUNTIME], *c = handle[FU_KESK_TYPE_CONFIG];
    add(FU_KESK_TYPE_CONFIG, "c", "1");
    del(FU_KESK_TYPE_CONFIG, "d");
    del(FU_KESK_TYPE_RUNTIME, "e");
    ASSERT_EQ(commit(), FU_OK);
    ASSERT_EQ(rt(rkey(2, 2, 1)), u32s(1) + u32s(1) + "d");

    // Records off: nothing is purged while the flag is clear.
    u32 mark = kesk_ctl_record_count();
    EXPECT_EQ(fu_cleanup_atomic_update_keys(), FU_OK);
    EXPECT_EQ(kesk_ctl_record_count(), mark);

    fu_global.flags |= FU_GLOBAL_FLAG_NO_UNSAVED_KEYS;
    EXPECT_EQ(fu_cleanup_atomic_update_keys(), FU_OK);
    for (auto [tag, id] : {std::pair{4u, 0u}, {2u, 2u}, {2u, 3u}})
        for (u32 n = 0; n <= 1; ++n)
            EXPECT_EQ(rt(rkey(tag, id, n)), "<none>") << tag << " " << id << " " << n;
    // Application store records are never purged by the library.
    EXPECT_EQ(rt(rkey(2, kApp, 0)), u32s(0));

    EXPECT_EQ(fu_delete_unsaved_config_adds(nullptr), FU_OK);
    EXPECT_EQ(fu_delete_unsaved_deletes(2, 0, nullptr, c), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_delete_unsaved_deletes(2, 0, r, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_delete_unsaved_deletes(2, 0, r, c), FU_OK);
}

// A service killed within its write-out: after the restart the three replay
// calls leave the application's runtime and config keys as they were before
// the commit (killed before the runtime store was written) or as the commit
// left them.
TEST_F(Unsaved, KilledWithinTheWriteOutReplaysToACommitBoundary)
{
    struct Row {
        const char *name;
        const char *fn;
        u32 n;
        bool after;
    } rows[] = {
        {"before the runtime write", "kesk2_store_list", 1, false},
        {"between runtime adds and deletes", "kesk_delete_list32", 1, true},
        {"between runtime and config", "kesk2_store_list", 2, true},
        {"between config adds and deletes", "kesk_delete_list32", 2, true},
    };
    const Pairs before_rt{{"r1", "1"}, {"r2", "2"}}, before_cfg{{"c1", "1"}, {"c2", "2"}};
    const Pairs after_rt{{"r1", "N"}, {"r3", "N"}}, after_cfg{{"c1", "N"}, {"c3", "N"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kelvo_test::empty_kesk_root();
        reopen();
        add(FU_KESK_TYPE_RUNTIME, "r1", "1");
        add(FU_KESK_TYPE_RUNTIME, "r2", "2");
        add(FU_KESK_TYPE_CONFIG, "c1", "1");
        add(FU_KESK_TYPE_CONFIG, "c2", "2");
        ASSERT_EQ(commit(), FU_OK);
        add(FU_KESK_TYPE_RUNTIME, "r1", "N");
        del(FU_KESK_TYPE_RUNTIME, "r2");
        add(FU_KESK_TYPE_RUNTIME, "r3", "N");
        add(FU_KESK_TYPE_CONFIG, "c1", "N");
        del(FU_KESK_TYPE_CONFIG, "c2");
        add(FU_KESK_TYPE_CONFIG, "c3", "N");
        int status = 0;
        kelvo_test::run_child(
            [&] {
                kesk_ctl_crash_at(row.fn, row.n, KESK_CTL_CRASH_BEFORE);
                fu_kesk_write(&ctx, nullptr, nullptr);
                return 3;
            },
            20000, &status);
        ASSERT_TRUE(kelvo_test::killed_by_sigkill(status)) << status;
        fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, &ctx, FU_KESK_TYPE_ALL);
        reopen();
        ASSERT_EQ(replay_all(), FU_OK);
        EXPECT_EQ(app_pairs(uri[FU_KESK_TYPE_RUNTIME].c_str()), row.after ? after_rt : before_rt);
        EXPECT_EQ(app_pairs(uri[FU_KESK_TYPE_CONFIG].c_str()), row.after ? after_cfg : before_cfg);
    }
}

}  // namespace
