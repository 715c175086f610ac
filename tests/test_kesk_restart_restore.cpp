// The restart restore in child processes, first store generation: a service
// commits config A=1, runtime R=1 and application X=1, then a message that
// adds config B=2 and deletes A and R, and is killed at a store call of that
// commit (or after it).  Restarted on the same store folder, its restore hook
// sees the stores as they were before the second message, or, once its
// runtime write (which carries the unsaved records) is on disk, as after it;
// never a mixture.  EV_RESTART is queued after the hook.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "platform_env.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;

constexpr u32 kAppType = 20;

// How the first child dies in its second commit.
struct Row {
    const char *name;
    const char *crash_fn;  // nullptr: killed after the whole commit
    u32 crash_n;
    int when;
    const char *seen;  // what the restarted hook sees
};

const Row kRows[] = {
    {"BeforeTheRuntimeWrite", "kesk2_store_list", 1, KESK_CTL_CRASH_BEFORE, "A=1 B=- R=1 X=1"},
    {"AfterTheRuntimeWrite", "kesk2_store_list", 1, KESK_CTL_CRASH_AFTER, "A=- B=2 R=- X=1"},
    {"BeforeTheConfigWrite", "kesk2_store_list", 2, KESK_CTL_CRASH_BEFORE, "A=- B=2 R=- X=1"},
    {"AfterTheFullCommit", nullptr, 0, 0, "A=- B=2 R=- X=1"},
};

const Row *row_of_env()
{
    const char *name = std::getenv("KELVO_TEST_ROW");
    for (const Row &r : kRows)
        if (name && std::strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

std::string hook_saw;
u32 ha_q_at_hook = 99;

std::string value(u32 type, const char *key)
{
    void *h = nullptr;
    if (fu_tenx_kesk_service_get(1, type, &h) != FU_OK || !h)
        return "?";
    kesk_datum_t k{const_cast<char *>(key), (u32)std::strlen(key)};
    u32 code = 0;
    kesk_datum_t *v = kesk2_fetch(static_cast<kesk_handle_t *>(h), &k, &code);
    return code == 0 && v ? std::string(static_cast<char *>(v->data), v->len) : "-";
}

}  // namespace

extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *)
{
    hook_saw = "A=" + value(FU_KESK_TYPE_CONFIG, "A") + " B=" + value(FU_KESK_TYPE_CONFIG, "B") +
               " R=" + value(FU_KESK_TYPE_RUNTIME, "R") + " X=" + value(kAppType, "X");
    ha_q_at_hook = fu_global.ha_q.len;
    return 0;
}

namespace {

class RestartRestore : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
        fu_cq_init(&fu_global.ha_q, 0);
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        KeskEnv::TearDown();
    }
    // The three stores in one list, so that the runtime store is sized for
    // the unsaved records; on a folder that has them they are reopened.
    void start_stores()
    {
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d[] = {
            kesk_desc(FU_KESK_TYPE_RUNTIME, rt),
            kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
            kesk_desc(kAppType, app, 0, 16, 16, "flash:/app/"),
        };
        for (auto &x : d)
            ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &x), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        testing::internal::CaptureStdout();
        u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, FU_OK);
        ASSERT_NE(fu_global.kesk_runtime.service, nullptr);
        ASSERT_NE(fu_global.kesk_config.service, nullptr);
        ASSERT_NE(kesk_entry(1, kAppType), nullptr);
    }
    void add(u32 type, const char *k, const char *v)
    {
        kesk_datum_t *key = nullptr, *val = nullptr;
        kesk_datum_t kd{const_cast<char *>(k), (u32)std::strlen(k)}, vd{const_cast<char *>(v), (u32)std::strlen(v)};
        ASSERT_EQ(fu_kesk_datum_copy(&kd, &key), FU_OK);
        ASSERT_EQ(fu_kesk_datum_copy(&vd, &val), FU_OK);
        ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, type, key, 1, val, 1), FU_OK);
    }
    void del(u32 type, const char *k)
    {
        kesk_datum_t kd{const_cast<char *>(k), (u32)std::strlen(k)};
        ASSERT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, type, &kd, 0), FU_OK);
    }
    u32 commit()
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    fu_fsm_context_t ctx;
};

TEST_F(RestartRestore, ChildCommitsThenDies)
{
    if (!kelvo_test::in_child())
        GTEST_SKIP() << "runs in a child";
    const Row *r = row_of_env();
    ASSERT_NE(r, nullptr);
    start_stores();
    add(FU_KESK_TYPE_CONFIG, "A", "1");
    add(FU_KESK_TYPE_RUNTIME, "R", "1");
    add(kAppType, "X", "1");
    ASSERT_EQ(commit(), FU_OK);
    add(FU_KESK_TYPE_CONFIG, "B", "2");
    del(FU_KESK_TYPE_CONFIG, "A");
    del(FU_KESK_TYPE_RUNTIME, "R");
    if (r->crash_fn) {
        ASSERT_EQ(kesk_ctl_crash_at(r->crash_fn, r->crash_n, r->when), 0);
    }
    commit();
    if (r->crash_fn) {
        ADD_FAILURE() << "the commit did not crash";
    }
    raise(SIGKILL);
}

TEST_F(RestartRestore, ChildRestarts)
{
    if (!kelvo_test::in_child())
        GTEST_SKIP() << "runs in a child";
    const Row *r = row_of_env();
    ASSERT_NE(r, nullptr);
    start_stores();
    testing::internal::CaptureStdout();
    u32 rc = fu_global_kesk_restore_n_init(&fu_global);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, FU_OK);
    EXPECT_EQ(hook_saw, r->seen);
    EXPECT_EQ(ha_q_at_hook, 0u);
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_head(&fu_global.ha_q, &data, &cookie), FU_OK);
    fu_fsm_event_t *ev = static_cast<fu_fsm_event_t *>(data);
    EXPECT_EQ(ev->event_id, EV_RESTART);
    fu_int_free(__FILE__, __LINE__, __func__, &data);
    // The stores stay as the hook saw them.
    EXPECT_EQ("A=" + value(FU_KESK_TYPE_CONFIG, "A") + " B=" + value(FU_KESK_TYPE_CONFIG, "B") +
                  " R=" + value(FU_KESK_TYPE_RUNTIME, "R") + " X=" + value(kAppType, "X"),
              r->seen);
}

class RestartRestoreRows : public ::testing::TestWithParam<Row> {};

TEST_P(RestartRestoreRows, RestoredStateIsBeforeOrAfterTheKilledMessage)
{
    const Row &r = GetParam();
    std::string root = kelvo_test::kesk_root() + "/restart-" + r.name;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    kelvo_test::EnvList env = {{"KELVO_KESK_ROOT", root}, {"KELVO_TEST_ROW", r.name}};
    kelvo_test::ChildResult first = kelvo_test::run_in_child(env, "RestartRestore.ChildCommitsThenDies");
    ASSERT_FALSE(first.timed_out) << first.out << first.err;
    ASSERT_EQ(first.signal, SIGKILL) << first.out << first.err;
    kelvo_test::ChildResult second = kelvo_test::run_in_child(env, "RestartRestore.ChildRestarts");
    EXPECT_TRUE(second.passed()) << second.out << second.err;
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Rows, RestartRestoreRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
