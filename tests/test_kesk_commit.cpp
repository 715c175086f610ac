// The commit of a context's pending store changes: the order of its calls
// across the transport and the store (mirroring first, the own stores adds
// first, the table lists deletes first), every step running after a failure
// with the first error returned, the second generation's batch sizes and
// failures, and the contexts that hold nothing, nothing of a store or only
// saved changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "error_log.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "pavo_ctl.h"
#include "standin_journal_ctl.h"

namespace {

using kelvo_test::assert_seen;
using kelvo_test::kesk_value;

constexpr u32 kApp = 20;
constexpr u32 kSyncQ = 40;

class Commit : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        pavo_ctl_reset();
        standin_journal_ctl_reset();
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        fu_sync_kesk_to_standby_disable();
        pavo_ctl_reset();
        KeskEnv::TearDown();
    }
    // Runtime, config and the application store of tenx 1 described at
    // start-up; the application store of tenx 2 (no records) installed
    // after.
    void install(u32 flags = 0)
    {
        fu_global.flags = flags;
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app";
        std::string out;
        u32 rc = kelvo_test::kesk_install_described({kelvo_test::kesk_desc(kApp, app, 0, 64, 2048, "flash:/app/"),
                                                     kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
                                                     kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt)},
                                                    &out);
        ASSERT_EQ(rc, FU_OK) << out;
        testing::internal::CaptureStdout();
        fu_global_kesk_service_t other = kelvo_test::kesk_desc(kApp, app, FU_KESK_FLAG_NO_UNSAVED_KEYS, 64, 2048,
                                                               "flash:/two/");
        u32 rc2 = fu_kesk_entry_install(&fu_global, 2, &other);
        out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc2, FU_OK) << out;
        for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kApp})
            uri[t] = kelvo_test::kesk_entry(1, t)->uri;
        uri2 = kelvo_test::kesk_entry(2, kApp)->uri;
    }
    void add(u32 type, const std::string &k, const std::string &v, u16 tenx = 1)
    {
        ASSERT_EQ(kelvo_test::kesk_queue_add(&ctx, tenx, type, k, v), FU_OK);
    }
    void del(u32 type, const std::string &k, u16 tenx = 1)
    {
        ASSERT_EQ(kelvo_test::kesk_queue_delete(&ctx, tenx, type, k), FU_OK);
    }
    u32 commit()
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // The transport sends and store calls entered in the journal since the
    // mark, as "fn uri".
    std::vector<std::string> journal()
    {
        std::vector<std::string> out;
        for (u32 i = mark_; const standin_journal_entry_t *e = standin_journal_ctl_get(i); ++i) {
            std::string lib = e->lib, fn = e->fn, args = e->args;
            if (lib == "pavo" && fn == "pavo_send") {
                out.push_back(fn);
            } else if (lib == "kesk") {
                size_t at = args.find("uri="), end = args.find(' ', at);
                out.push_back(fn + " " + args.substr(at + 4, end == std::string::npos ? end : end - at - 4));
            }
        }
        return out;
    }
    void mark() { mark_ = standin_journal_ctl_count(); }
    // Items of every recorded store call of fn since the journal mark.
    std::vector<u32> items_of(const char *fn)
    {
        std::vector<u32> out;
        kesk_ctl_call_t c;
        for (u32 i = 0; kesk_ctl_record_get(i, &c) == 0; ++i)
            if (std::strcmp(c.fn, fn) == 0 && c.seq > seq_mark_)
                out.push_back(c.items);
        return out;
    }
    void mark_calls()
    {
        kesk_ctl_call_t c;
        u32 n = kesk_ctl_record_count();
        seq_mark_ = n && kesk_ctl_record_get(n - 1, &c) == 0 ? c.seq : 0;
    }

    fu_fsm_context_t ctx;
    std::map<u32, std::string> uri;
    std::string uri2;
    u32 mark_ = 0;
    u64 seq_mark_ = 0;
};

TEST_F(Commit, MirrorFirstThenOwnStoresAddsFirstThenTableListsDeletesFirst)
{
    install();
    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    add(FU_KESK_TYPE_RUNTIME, "r1", "1");
    del(FU_KESK_TYPE_RUNTIME, "r0");
    add(FU_KESK_TYPE_CONFIG, "c1", "1");
    del(FU_KESK_TYPE_CONFIG, "c0");
    add(kApp, "a1", "1");
    del(kApp, "a0");
    add(kApp, "b1", "1", 2);
    del(kApp, "b0", 2);
    mark();
    ASSERT_EQ(commit(), FU_OK);
    const std::string rt = uri[FU_KESK_TYPE_RUNTIME], cfg = uri[FU_KESK_TYPE_CONFIG], app = uri[kApp];
    std::vector<std::string> got = journal();
    std::vector<std::string> head = {"pavo_send", "pavo_send", "kesk2_store_list " + rt, "kesk_delete_list32 " + rt,
                                     "kesk2_store_list " + cfg, "kesk_delete_list32 " + cfg};
    ASSERT_EQ(got.size(), head.size() + 4) << testing::PrintToString(got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), head);
    // The table lists, each deletes first, in the table's order.
    std::vector<std::string> tail(got.begin() + 6, got.end());
    std::vector<std::string> one = {"kesk_delete_list32 " + app, "kesk2_store_list " + app};
    std::vector<std::string> two = {"kesk_delete_list32 " + uri2, "kesk2_store_list " + uri2};
    std::vector<std::string> a = one, b = two;
    a.insert(a.end(), two.begin(), two.end());
    b.insert(b.end(), one.begin(), one.end());
    EXPECT_TRUE(tail == a || tail == b) << testing::PrintToString(tail);
    EXPECT_EQ(kesk_value(uri2.c_str(), "b1"), "1");
    EXPECT_EQ(kesk_value(app.c_str(), "a1"), "1");
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
}

TEST_F(Commit, EveryStepRunsAfterAFailureAndTheFirstErrorIsReturned)
{
    install();
    add(FU_KESK_TYPE_RUNTIME, "r1", "1");
    add(FU_KESK_TYPE_CONFIG, "c1", "1");
    add(kApp, "a1", "1");
    ASSERT_EQ(commit(), FU_OK);
    add(FU_KESK_TYPE_RUNTIME, "r2", "2");
    del(FU_KESK_TYPE_RUNTIME, "r1");
    add(FU_KESK_TYPE_CONFIG, "c2", "2");
    del(kApp, "a1");
    kesk_ctl_fail_next("kesk2_store_list", SYSERR_KESK_IO);    // the runtime adds
    kesk_ctl_fail_nth("kesk_delete_list32", 2, SYSERR_KESK_LIMIT);  // the application deletes
    EXPECT_EQ(commit(), SYSERR_KESK_IO);
    EXPECT_TRUE(assert_seen());
    EXPECT_TRUE(kelvo_test::error_logged(
        "      (Error) in fu_kesk_write_and_clear_store_data_list for FU_KESK_TYPE_RUNTIME\n"));
    EXPECT_TRUE(kelvo_test::error_logged(
        "   (Error) SYSERR_FU_xx: 0x80480004, err_num (4)in deleting list for app kesk type 20\n"));
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r2"), "<none>");
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r1"), "<none>");  // its deletes ran
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_CONFIG].c_str(), "c2"), "2");
    EXPECT_EQ(kesk_value(uri[kApp].c_str(), "a1"), "1");
    EXPECT_EQ(ctx.kesk_runtime_list.add_count + ctx.kesk_config_list.add_count, 0u);
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);  // cleared all the same

    // A record half that fails (a closed runtime store: its add count record
    // cannot be deleted) is the first error, before the store writes.
    void *keep = kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service;
    kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service = nullptr;
    add(FU_KESK_TYPE_CONFIG, "c3", "3");
    del(FU_KESK_TYPE_CONFIG, "c2");
    u32 rc = commit();
    kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service = keep;
    EXPECT_EQ(rc, FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::error_logged(
        "    (Error) SYSERR_FU_xx: 0x10, err_num (16)in fu_kesk_add_unsaved_adds for app kesk type 20\n"));
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_CONFIG].c_str(), "c3"), "3");
}

TEST_F(Commit, SecondGenerationBatches)
{
    install(FU_GLOBAL_FLAG_KESK2);
    // Three operations on two volatile stores: one buffer of 3 x 20 + 2 x 10
    // + 30 bytes.
    add(FU_KESK_TYPE_RUNTIME, "r1", "1");
    del(FU_KESK_TYPE_RUNTIME, "r0");
    add(FU_KESK_TYPE_CONFIG, "c1", "1");
    mark_calls();
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_EQ(items_of("kesk2_ops_init"), std::vector<u32>{110});
    EXPECT_EQ(items_of("kesk2_ops_exec"), std::vector<u32>{3});
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r1"), "1");

    // No records, no batch for a store that is not volatile.
    add(kApp, "a1", "1");
    mark_calls();
    ASSERT_EQ(commit(), FU_OK);
    EXPECT_TRUE(items_of("kesk2_ops_init").empty());
    EXPECT_EQ(items_of("kesk2_store_list"), std::vector<u32>{1});
    EXPECT_EQ(items_of("kesk_delete").size(), 0u);

    // A batch that cannot be made: the tenx writes directly.
    add(FU_KESK_TYPE_RUNTIME, "r2", "2");
    kesk_ctl_fail_next("kesk2_ops_init", SYSERR_KESK_BAD_ARG);
    mark_calls();
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(items_of("kesk2_store_list"), std::vector<u32>{1});
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r2"), "2");

    // A failed execution is the commit's error; nothing of the batch lands.
    add(FU_KESK_TYPE_RUNTIME, "r3", "3");
    kesk_ctl_fail_next("kesk2_ops_exec", SYSERR_KESK_IO);
    EXPECT_EQ(commit(), SYSERR_KESK_IO);
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r3"), "<none>");
}

TEST_F(Commit, ContextsWithNothingToWrite)
{
    install();
    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    mark();
    EXPECT_EQ(fu_kesk_write(nullptr, nullptr, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(fu_context_kesk_write(nullptr), FU_ERR_BAD_ARG);

    // A table whose only list was emptied: nothing at all happens.
    add(kApp, "a", "1");
    ASSERT_EQ(fu_tenx_clear_kesk_data(1, &ctx, kApp), FU_OK);
    ASSERT_NE(ctx.kesk_list_ht.size, 0u);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_TRUE(journal().empty());
    ASSERT_NE(ctx.kesk_list_ht.size, 0u);  // not even cleared
    EXPECT_EQ(fu_context_kesk_write(&ctx), FU_OK);
    EXPECT_EQ(fu_fsm_context_flush_kesk_updates(&ctx), FU_OK);
    EXPECT_TRUE(journal().empty());

    // Saved changes only: the commit runs through (count records in the
    // runtime store, nothing mirrored), and the clear discards them.
    std::string ks = "s";
    kesk_datum_t k = kelvo_test::kesk_datum(ks), v = kelvo_test::kesk_datum(ks);
    ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_SAVED, &k, 0, &v, 0), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    std::vector<std::string> calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pavo_send"), 0);
    EXPECT_EQ(calls.back(), "kesk2_store_list " + uri[FU_KESK_TYPE_RUNTIME]);
    u64 count_key = (u64)2 << 56 | (u64)3 << 48;
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), std::string((char *)&count_key, 8)),
              std::string(4, '\0'));
    EXPECT_EQ(ctx.kesk_saved_list.add_count, 0u);
}

TEST_F(Commit, FailedSendToTheStandbyIsReturnedWhenNothingElseFailed)
{
    install();
    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    struct Row {
        int err;
        u32 rc;
        const char *log;
    } rows[] = {
        {EIO, (u32)EIO, "    (Error) SYSERR_FU_xx: 0x5, err_num (5)in fu_kesk_write_sync_to_standby for tenx 1\n"},
        {0, FU_ERR_FAILURE, "    (Error) SYSERR_FU_xx: 0x10, err_num (16)in fu_kesk_write_sync_to_standby for tenx 1\n"},
    };
    for (const Row &r : rows) {
        add(FU_KESK_TYPE_RUNTIME, "r", std::to_string(r.err));
        pavo_ctl_fail_next("pavo_send", -1, r.err);
        EXPECT_EQ(commit(), r.rc);
        EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "r"), std::to_string(r.err));
        EXPECT_TRUE(kelvo_test::error_logged(r.log));
    }
    // A local failure wins.
    add(FU_KESK_TYPE_RUNTIME, "r", "x");
    pavo_ctl_fail_next("pavo_send", -1, EIO);
    kesk_ctl_fail_next("kesk2_store_list", SYSERR_KESK_IO);
    EXPECT_EQ(commit(), SYSERR_KESK_IO);

    // The wrappers give the commit's result; the flush also traces it.
    add(FU_KESK_TYPE_RUNTIME, "w", "1");
    kesk_ctl_fail_next("kesk2_store_list", SYSERR_KESK_IO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_fsm_context_flush_kesk_updates(&ctx), SYSERR_KESK_IO);
    add(FU_KESK_TYPE_RUNTIME, "w", "2");
    EXPECT_EQ(fu_context_kesk_write(&ctx), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesk_value(uri[FU_KESK_TYPE_RUNTIME].c_str(), "w"), "2");
}

TEST_F(Commit, ContextCleanupFreesTheListsOfEveryTenx)
{
    install();
    u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    fu_fsm_context_t c;
    fu_fsm_context_init(&c);
    // A list of another tenx in a service that is not tenx-aware.
    std::string k = "k", v = "v";
    kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
    ASSERT_EQ(fu_tenx_add_kesk_data(2, &c, kApp, &kd, 0, &vd, 0), FU_OK);
    ASSERT_EQ(fu_tenx_add_kesk_data(1, &c, kApp, &kd, 0, &vd, 0), FU_OK);
    EXPECT_EQ(fu_fsm_context_cleanup(&c), FU_OK);
    EXPECT_EQ(c.kesk_list_ht.size, 0u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
}

}  // namespace
