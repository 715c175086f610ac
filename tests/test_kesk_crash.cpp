// A service that dies with changes committed and changes pending: a child
// commits runtime, config and application changes, then dies (killed after
// the commit, or within a store call of its next commit); a second process
// restarts on the same store root, and the files hold exactly what was
// committed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "kesk_ctl.h"
#include "kesk_env.h"
#include "platform_env.h"

#include "child_process.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;
using Pairs = std::map<std::string, std::string>;

constexpr u32 kAppType = 20;
constexpr u32 kChunk = 4096;
constexpr u32 kManyKeys = kChunk + 904;  // two store calls in one list

// Runtime and config stores are volatile: their copies live in the
// volatile scheme, which a process restart keeps (a reboot does not).
const char *const kRtUri = "volatile:/zubo/tmp/rt";
const char *const kCfgUri = "volatile:/zubo/tmp/cfg";
const char *const kAppUri = "flash:/app/app";

// How the first child dies after its first commit.
struct Row {
    const char *name;
    const char *crash_fn;  // nullptr: killed with SIGKILL after queuing more
    u32 crash_n;           // the nth following call of crash_fn
};

const Row kRows[] = {
    {"KilledAfterTheCommit", nullptr, 0},
    {"CrashDuringTheBatch", "kesk2_ops_exec", 1},
    {"CrashDuringTheSecondListChunk", "kesk2_store_list", 2},
};

std::string many_key(u32 i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%05u", i);
    return buf;
}

// What the files must hold after a row: the first commit, and for a crash in
// the second list call the first chunk of that list (a store that keeps every
// change writes its oldest items first).
std::map<std::string, Pairs> expected(const Row &r)
{
    std::map<std::string, Pairs> want = {
        {kRtUri, {{"r1", "1"}, {"r2", "2"}}},
        {kCfgUri, {{"c1", "3"}, {"c2", "4"}}},
        {kAppUri, {{"a1", "5"}, {"a2", "6"}}},
    };
    if (r.crash_fn && std::strcmp(r.crash_fn, "kesk2_store_list") == 0)
        for (u32 i = 0; i < kChunk; ++i)
            want[kAppUri][many_key(i)] = "v";
    return want;
}

Pairs dump(const char *uri)
{
    Pairs out;
    int n = kesk_ctl_dump(
        uri,
        [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
            (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                std::string(static_cast<const char *>(v), vl);
        },
        &out);
    EXPECT_GE(n, 0) << uri;
    return out;
}

class KeskCrash : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_global.flags = FU_GLOBAL_FLAG_KESK2;
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        KeskEnv::TearDown();
    }
    // Installs (or, on a root that has them, reopens) the three stores.
    void install_stores()
    {
        struct {
            u32 type;
            const char *name;
            u32 flags;
            const char *uri;
        } stores[] = {
            {FU_KESK_TYPE_RUNTIME, "rt", 0, kRtUri},
            {FU_KESK_TYPE_CONFIG, "cfg", 0, kCfgUri},
            {kAppType, "app", FU_KESK_FLAG_NO_DEDUP, kAppUri},
        };
        for (const auto &s : stores) {
            fu_global_kesk_service_t d = kesk_desc(s.type, s.name, s.flags, 0, 0, "flash:/app/");
            testing::internal::CaptureStdout();
            u32 rc = fu_kesk_entry_install(&fu_global, 1, &d);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(rc, FU_OK) << s.name;
            fu_kesk_entry_t *e = kesk_entry(1, s.type);
            ASSERT_NE(e, nullptr);
            ASSERT_NE(e->service, nullptr) << s.name;
            ASSERT_STREQ(e->uri, s.uri);
        }
        // Runtime and config go in a batch, the application store directly.
        ASSERT_TRUE(kesk_entry(1, FU_KESK_TYPE_RUNTIME)->runtime_flags & FU_KESK_ENTRY_VOLATILE);
        ASSERT_TRUE(kesk_entry(1, FU_KESK_TYPE_CONFIG)->runtime_flags & FU_KESK_ENTRY_VOLATILE);
        ASSERT_FALSE(kesk_entry(1, kAppType)->runtime_flags & FU_KESK_ENTRY_VOLATILE);
    }
    // Queues key=value (copies owned by the node) in (own tenx, type).
    void add(u32 type, const std::string &k, const std::string &v)
    {
        ASSERT_EQ(kelvo_test::kesk_queue_add(&ctx, 1, type, k, v), FU_OK);
    }
    void del(u32 type, const std::string &k) { ASSERT_EQ(kelvo_test::kesk_queue_delete(&ctx, 1, type, k), FU_OK); }
    u32 commit()
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // Changes that must not survive: overwrites, deletions and new keys of
    // the committed stores (the application store's only with with_app).
    void queue_changes_to_lose(bool with_app)
    {
        add(FU_KESK_TYPE_RUNTIME, "r1", "lost");
        del(FU_KESK_TYPE_RUNTIME, "r2");
        add(FU_KESK_TYPE_RUNTIME, "r3", "lost");
        add(FU_KESK_TYPE_CONFIG, "c1", "lost");
        del(FU_KESK_TYPE_CONFIG, "c2");
        if (!with_app) return;
        add(kAppType, "a1", "lost");
        add(kAppType, "a3", "lost");
    }

    fu_fsm_context_t ctx;
};

const Row *row_of_env()
{
    const char *name = std::getenv("KELVO_TEST_ROW");
    if (!name) return nullptr;
    for (const Row &r : kRows)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// First child: commits, then dies as its row says.
TEST_F(KeskCrash, ChildCommitsThenDies)
{
    if (!kelvo_test::in_child()) GTEST_SKIP() << "runs in a child";
    const Row *r = row_of_env();
    ASSERT_NE(r, nullptr);
    install_stores();
    add(FU_KESK_TYPE_RUNTIME, "r1", "1");
    add(FU_KESK_TYPE_RUNTIME, "r2", "2");
    add(FU_KESK_TYPE_CONFIG, "c1", "3");
    add(FU_KESK_TYPE_CONFIG, "c2", "4");
    add(kAppType, "a1", "5");
    add(kAppType, "a2", "6");
    ASSERT_EQ(commit(), FU_OK);

    if (!r->crash_fn) {
        queue_changes_to_lose(true);
        raise(SIGKILL);
    }
    if (std::strcmp(r->crash_fn, "kesk2_store_list") == 0) {
        // One list of more than one chunk; the runtime change would go in
        // the batch, which runs after the direct writes.
        add(FU_KESK_TYPE_RUNTIME, "r3", "lost");
        for (u32 i = 0; i < kManyKeys; ++i)
            add(kAppType, many_key(i), "v");
    } else {
        // Only batched stores: the direct writes of a commit precede the
        // batch's execution and would be on disk.
        queue_changes_to_lose(false);
    }
    ASSERT_EQ(kesk_ctl_crash_at(r->crash_fn, r->crash_n, KESK_CTL_CRASH_DURING), 0);
    commit();
    ADD_FAILURE() << "the commit did not crash";
}

// Second child: the restarted service reopens its stores on the same root
// and sees what the first one committed.
TEST_F(KeskCrash, ChildRestarts)
{
    if (!kelvo_test::in_child()) GTEST_SKIP() << "runs in a child";
    const Row *r = row_of_env();
    ASSERT_NE(r, nullptr);
    install_stores();
    EXPECT_EQ(kelvo_test::kesk_value(kRtUri, "r1"), "1");
    EXPECT_EQ(kelvo_test::kesk_value(kAppUri, "a1"), "5");
    // The restarted service commits again on the replayed stores.
    add(kAppType, "after", "7");
    EXPECT_EQ(commit(), FU_OK);
}

class KeskCrashRows : public KeskCrash, public ::testing::WithParamInterface<Row> {};

TEST_P(KeskCrashRows, RestartFindsExactlyTheCommittedChanges)
{
    const Row &r = GetParam();
    std::string root = kelvo_test::kesk_root() + "/crash-" + r.name;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    kelvo_test::EnvList env = {{"KELVO_KESK_ROOT", root}, {"KELVO_TEST_ROW", r.name}};

    kelvo_test::ChildResult first = kelvo_test::run_in_child(env, "KeskCrash.ChildCommitsThenDies");
    ASSERT_FALSE(first.timed_out) << first.out << first.err;
    ASSERT_EQ(first.signal, SIGKILL) << first.out << first.err;

    kelvo_test::ChildResult second = kelvo_test::run_in_child(env, "KeskCrash.ChildRestarts");
    EXPECT_TRUE(second.passed()) << second.out << second.err;

    std::string own_root = kelvo_test::kesk_root();
    kesk_ctl_set_root(root.c_str());
    std::map<std::string, Pairs> want = expected(r);
    want[kAppUri]["after"] = "7";
    for (const auto &[uri, pairs] : want) {
        Pairs got = dump(uri.c_str());
        EXPECT_EQ(got.size(), pairs.size()) << uri;
        EXPECT_TRUE(got == pairs) << uri;
    }
    kesk_ctl_set_root(own_root.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, KeskCrashRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
