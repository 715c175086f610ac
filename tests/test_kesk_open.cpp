// Opening installed stores: creation in both generations, the first
// generation's conversion, the reopening of a tenx's stores, store copies
// and the completion of a global sync on the standby.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_log.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;

// Makes a store at the URI holding key -> value, with the given key limit.
void make_store(const char *uri, const std::string &key, const std::string &value, uint32_t max_key = 0)
{
    // The store is made through the kesk2 calls even for first-generation tests, so making it adds
    // nothing to the kesk_open and kesk_create counts those tests check.
    kesk2_params_t p{max_key, 0, 0, 1};
    uint32_t code = 1;
    kesk_handle_t *h = kesk2_open(uri, KESK2_OPEN_CREATE, 7, 0, &p, &code);
    // A failed ASSERT leaves only this helper; the calling test runs on and fails at its own
    // checks.
    ASSERT_NE(h, nullptr);
    kesk_datum_t k = kelvo_test::kesk_datum(key), v = kelvo_test::kesk_datum(value);
    ASSERT_EQ(kesk2_store(h, &k, &v), 0u);
    // Closed here so that the open-handle counts in the tests show only what the store layer
    // itself holds.
    kesk2_close(h);
}

class KeskOpen : public kelvo_test::KeskEnv {
  protected:
    // The base is fixed, so an application store named x is expected at flash:/app/x, which is
    // where the tests put stores that must exist beforehand. The install's output stays in out_
    // until the next install, for tests that check its messages.
    u32 install(u16 tenx, u32 type, const char *name, u16 key = 0, u16 value = 0, u32 flags = 0)
    {
        fu_global_kesk_service_t d = kesk_desc(type, name, flags, key, value, "flash:/app/");
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string out_;
};

TEST_F(KeskOpen, SecondGenerationCreatesWithOneOpenAndNeverConverts)
{
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    ASSERT_EQ(install(1, 20, "two", 40, 600), FU_OK);
    EXPECT_EQ(kesk_ctl_call_count("kesk2_open"), 2u);  // the probe, then the creating open
    EXPECT_EQ(kesk_ctl_call_count("kesk_create") + kesk_ctl_call_count("kesk_convert_layout"), 0u);
    kesk2_params_t p{};
    ASSERT_EQ(kesk_ctl_stat("flash:/app/two", &p, nullptr), 1);
    EXPECT_EQ(p.max_key_size, 40u);
    EXPECT_EQ(p.max_value_size, 600u);
    EXPECT_EQ(p.max_node_keys, KESK_DEFAULT_MAX_NODE_KEYS);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(kesk_ctl_open_handles(), 1u);

    // An existing, smaller store is opened as it is.
    KeskEnv::release_store_layer();
    // The release takes the entry table away, so it must be set up again before the next install.
    // The store itself stays: the second install asks for keys of 80 and still finds the limit of
    // 40.
    fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
    ASSERT_EQ(install(1, 20, "two", 80, 600), FU_OK);
    ASSERT_EQ(kesk_ctl_stat("flash:/app/two", &p, nullptr), 1);
    EXPECT_EQ(p.max_key_size, 40u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_convert_layout"), 0u);
}

// The first generation makes a store in steps: a failed open, the create, one call for each limit
// given, the version, then a close and a second open for the handle the entry keeps.
TEST_F(KeskOpen, FirstGenerationCreatesSetsLimitsAndVersionAndReopens)
{
    ASSERT_EQ(install(1, 20, "one", 24, 300), FU_OK);
    EXPECT_EQ(kesk_ctl_call_count("kesk_create"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_max_key"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_max_value"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_max_node_keys"), 0u);  // not given
    EXPECT_EQ(kesk_ctl_call_count("kesk_version_set"), 1u);
    kesk2_params_t p{};
    ASSERT_EQ(kesk_ctl_stat("flash:/app/one", &p, nullptr), 1);
    EXPECT_EQ(p.max_key_size, 24u);
    EXPECT_EQ(p.max_value_size, 300u);
    EXPECT_EQ(p.version, 1u);
    // The creating handle was closed: one handle, the entry's.
    EXPECT_EQ(kesk_ctl_open_handles(), 1u);
    EXPECT_NE(out_.find("fu_kesk_create_n_open: kesk[20] created for uri[flash:/app/one]"), std::string::npos);
    // The code is printed as a signed decimal: -2142765054 is 0x80480002, the no-store answer of
    // the first open.
    EXPECT_TRUE(kelvo_test::error_logged("No KESK handle received for tenx id: 1 uri: flash:/app/one rcode: "
                                         "-2142765054\n"));
}

TEST_F(KeskOpen, FirstGenerationExistsAnswerSkipsTheLimits)
{
    make_store("flash:/app/ex", "k", "v", 10);
    // The store exists, but its first open is made to answer that it does not. The create then
    // meets an existing store, whose limits must stay as they are, while the version is still set.
    // The two kesk_open calls are the forced failure and the open that gives the entry its handle.
    ASSERT_EQ(kesk_ctl_fail_next("kesk_open", SYSERR_KESK_NO_STORE), 0);
    ASSERT_EQ(install(1, 20, "ex", 10, 0), FU_OK);
    EXPECT_EQ(kesk_ctl_call_count("kesk_create"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_max_key") + kesk_ctl_call_count("kesk_max_value"), 0u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_version_set"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_open"), 2u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/app/ex", "k"), "v");
    EXPECT_EQ(kesk_ctl_open_handles(), 1u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskOpen, FirstGenerationConvertsSmallerStores)
{
    make_store("flash:/app/conv", "k", "v", 16);
    // The existing key limit of 16 is below the 32 asked for, which is what starts the conversion.
    // The pair stored before must survive it.
    ASSERT_EQ(install(1, 20, "conv", 32, 100), FU_OK);
    EXPECT_EQ(kesk_ctl_call_count("kesk_convert_layout"), 1u);
    kesk2_params_t p{};
    ASSERT_EQ(kesk_ctl_stat("flash:/app/conv", &p, nullptr), 1);
    EXPECT_EQ(p.max_key_size, 32u);
    EXPECT_EQ(p.max_value_size, KESK_DEFAULT_MAX_VALUE);  // the value size went as 0
    EXPECT_EQ(kelvo_test::kesk_value("flash:/app/conv", "k"), "v");
    // A key of 20 bytes is over the old limit of 16 and under the new 32, so this write succeeds
    // only if the entry's handle works with the converted store.
    std::string key(20, 'k'), value = "v";
    kesk_datum_t k = kelvo_test::kesk_datum(key), v = kelvo_test::kesk_datum(value);
    EXPECT_EQ(kesk2_store(kesk_entry(1, 20)->service, &k, &v), 0u);
    EXPECT_EQ(kesk_ctl_open_handles(), 1u);
    EXPECT_NE(out_.find("fu_kesk_convert_to_latest_if_reqd: KESK already present.  Opened service flash:/app/conv."),
              std::string::npos);

    // With equal limits nothing is converted.
    KeskEnv::release_store_layer();
    fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
    ASSERT_EQ(install(1, 20, "conv", 32, 100), FU_OK);
    // The count runs on from the first install, so a value still at 1 means the second install
    // converted nothing.
    EXPECT_EQ(kesk_ctl_call_count("kesk_convert_layout"), 1u);
}

TEST_F(KeskOpen, FailedConversionKeepsAWorkingHandle)
{
    make_store("flash:/app/keep", "k", "v", 8);
    ASSERT_EQ(kesk_ctl_fail_next("kesk_convert_layout", SYSERR_KESK_IO), 0);
    // A failed conversion does not fail the install: the store stays usable with its old limit,
    // and the error is only printed and logged.
    ASSERT_EQ(install(1, 20, "keep", 32, 0), FU_OK);
    fu_kesk_entry_t *e = kesk_entry(1, 20);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->service, nullptr);
    // Five bytes fit the unconverted limit of 8, so this write tests the handle and not the size
    // check.
    std::string key = "short", value = "v2";
    kesk_datum_t k = kelvo_test::kesk_datum(key), v = kelvo_test::kesk_datum(value);
    EXPECT_EQ(kesk2_store(e->service, &k, &v), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/app/keep", "short"), "v2");
    EXPECT_NE(out_.find("cannot convert: error code 80480007\n"), std::string::npos);
    EXPECT_TRUE(kelvo_test::error_logged("error[0x80480007]\n"));
    EXPECT_FALSE(kelvo_test::assert_seen());

    // The own tenx's config store keeps its mirror too.
    make_store("volatile:/zubo/tmp/cfg", "c", "1", 8);
    ASSERT_EQ(kesk_ctl_fail_next("kesk_convert_layout", SYSERR_KESK_IO), 0);
    ASSERT_EQ(install(1, FU_KESK_TYPE_CONFIG, "cfg", 32, 0), FU_OK);
    EXPECT_NE(fu_global.kesk_config.service, nullptr);
    // The global config mirror must hold the same handle as the entry. If the two differed, users
    // of the mirror would work on a handle the entry does not know.
    EXPECT_EQ(fu_global.kesk_config.service, kesk_entry(1, 2)->service);
}

TEST_F(KeskOpen, ReinitReopensTheTenxsStores)
{
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    is_parent_hadro = 1;
    hadro_ctl_set_cfg_uris(2, "flash:/run2/", nullptr, nullptr);
    ASSERT_EQ(install(1, 20, "a"), FU_OK);
    ASSERT_EQ(install(1, 21, "ng", 0, 0, FU_KESK_FLAG_NO_GSYNC), FU_OK);
    ASSERT_EQ(install(2, 20, "other"), FU_OK);
    // Each handle is closed before its pointer is cleared; clearing alone would leak it. Tenx 2
    // has no type 21, so the look-up result is tested first.
    auto close_all = [] {
        for (u16 t : {1, 2})
            for (u32 type : {20u, 21u})
                if (fu_kesk_entry_t *e = kesk_entry(t, type)) {
                    kesk2_close(e->service);
                    e->service = nullptr;
                }
    };
    // With is_gsync 0 both stores of tenx 1 reopen; with 1 the store flagged FU_KESK_FLAG_NO_GSYNC
    // is passed over. The store of tenx 2 must stay closed in both rows.
    struct Row {
        u32 is_gsync;
        bool a, ng;
    } rows[] = {{0, true, true}, {1, true, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.is_gsync);
        close_all();
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_kesk_reinit(1, r.is_gsync), FU_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(kesk_entry(1, 20)->service != nullptr, r.a);
        EXPECT_EQ(kesk_entry(1, 21)->service != nullptr, r.ng);
        EXPECT_EQ(kesk_entry(2, 20)->service, nullptr);
    }
    // A store that cannot be reopened is reported; the walk goes on.
    close_all();
    // The first store walked gets its handle from open 1. Opens 2 and 3 both fail, so the other
    // store stays closed even if it is tried a second time.
    ASSERT_EQ(kesk_ctl_fail_nth("kesk2_open", 2, SYSERR_KESK_IO), 0);
    ASSERT_EQ(kesk_ctl_fail_nth("kesk2_open", 3, SYSERR_KESK_IO), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_reinit(1, 0), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::assert_seen());
    // Which store fails depends on the walk order of the hash table, so a message for either one
    // is accepted, and below it is enough that one of them is open.
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x80480007 in fu_open kesk for flash:/app/a\n") ||
                kelvo_test::error_logged("(Error) 0x80480007 in fu_open kesk for flash:/app/ng\n"));
    EXPECT_TRUE(kesk_entry(1, 20)->service != nullptr || kesk_entry(1, 21)->service != nullptr);
}

TEST_F(KeskOpen, ReinitOfAnEmptyTable)
{
    testing::internal::CaptureStdout();
    // An empty table is an error with an assertion here, unlike the completion of a global sync,
    // which returns FU_OK when no store is installed.
    EXPECT_EQ(fu_kesk_reinit(1, 0), FU_ERR_HT_END);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::assert_seen());
}

TEST_F(KeskOpen, SnapshotBetweenUris)
{
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    make_store("flash:/s/src", "k", "v");
    make_store("flash:/s/dst", "old", "x");
    char src[] = "flash:/s/src", dst[] = "flash:/s/dst", none[] = "flash:/s/none";
    EXPECT_EQ(fu_kesk_kesk_snapshot_uri(src, dst), FU_OK);
    EXPECT_EQ(kelvo_test::kesk_value(dst, "k"), "v");
    // The copy replaces the whole target and does not merge into it, so the old key is gone.
    EXPECT_EQ(kelvo_test::kesk_value(dst, "old"), "<none>");
    EXPECT_EQ(kesk_ctl_open_handles(), 0u);
    EXPECT_EQ(fu_kesk_kesk_snapshot_uri(none, dst), SYSERR_KESK_NO_STORE);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 80480002\n"));
    EXPECT_EQ(kelvo_test::kesk_value(dst, "k"), "v");
    // A source that gives no handle: 15, the target as it was.
    ASSERT_EQ(kesk_ctl_fail_next("kesk2_open", 0), 0);
    EXPECT_EQ(fu_kesk_kesk_snapshot_uri(src, dst), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(kelvo_test::kesk_value(dst, "k"), "v");
}

TEST_F(KeskOpen, GlobalSyncCompletionReplacesEveryStoreAndReportsAFailure)
{
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    is_parent_hadro = 1;
    hadro_ctl_set_cfg_uris(1, "flash:/run/", nullptr, nullptr);
    hadro_ctl_set_file_prefix(1, "p_");
    ASSERT_EQ(install(1, FU_KESK_TYPE_RUNTIME, "rt"), FU_OK);
    ASSERT_EQ(install(1, 20, "a"), FU_OK);
    ASSERT_EQ(install(1, 21, "b"), FU_OK);
    ASSERT_EQ(install(1, 22, "ng", 0, 0, FU_KESK_FLAG_NO_GSYNC), FU_OK);
    // The active's copies under the base URI.
    for (const char *n : {"rt", "a", "b", "ng"})
        make_store((std::string("flash:/gs/p_") + n).c_str(), "copy", n);
    void *ng_handle = kesk_entry(1, 22)->service;
    ASSERT_NE(fu_global.kesk_runtime.service, nullptr);

    // The second of three copies fails. The walk must still do the third, which leaves two stores
    // copied, and the failure must still reach the caller as the return code.
    ASSERT_EQ(kesk_ctl_fail_nth("kesk2_snapshot", 2, SYSERR_KESK_IO), 0);
    char base[] = "flash:/gs/";
    testing::internal::CaptureStdout();
    u32 rc = fu_kesk_complete_kesk_snapshot(1, base);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, SYSERR_KESK_IO);
    // The tenx context is set once for the whole walk and has to be reset even though a copy
    // failed.
    EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);
    EXPECT_EQ(hadro_ctl_call_count("hadro_set_tenx_ctxt"), 1u);
    EXPECT_EQ(hadro_ctl_call_count("hadro_reset_tenx_ctxt"), 1u);
    // Every copied store is closed, the mirror cleared; one copy failed.
    int copied = 0;
    // The table order decides which store meets the failure, so the successes are counted and not
    // named. All three must be closed, the failed one too.
    for (u32 type : {1u, 20u, 21u}) {
        fu_kesk_entry_t *e = kesk_entry(1, type);
        EXPECT_EQ(e->service, nullptr);
        if (kelvo_test::kesk_value(e->uri, "copy") == e->name)
            ++copied;
    }
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
    // The FU_KESK_FLAG_NO_GSYNC store keeps its very handle and content, although a copy for it
    // lies ready under the base URI.
    EXPECT_EQ(kesk_entry(1, 22)->service, ng_handle);
    EXPECT_EQ(kelvo_test::kesk_value(kesk_entry(1, 22)->uri, "copy"), "<none>");
    EXPECT_NE(out.find("fu_kesk_complete_kesk_snapshot: System manager base uri - flash:/gs/\n"), std::string::npos);
    EXPECT_NE(out.find("fu_kesk_complete_kesk_snapshot: Retrieving information from - \n    flash:/gs/p_a \n"),
              std::string::npos);
    kelvo_test::assert_seen();

    // The caller's reinit opens them again.
    testing::internal::CaptureStdout();
    // The is_gsync argument is 1 to match the completion: the store it left open is passed over
    // here too, and only the closed ones are opened.
    EXPECT_EQ(fu_kesk_reinit(1, 1), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(fu_global.kesk_runtime.service, nullptr);
}

TEST_F(KeskOpen, GlobalSyncCompletionWithoutStores)
{
    char base[] = "flash:/gs/";
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_complete_kesk_snapshot(1, base), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("did not find any kesk installed\n"), std::string::npos);
    // With no store installed the call returns before it switches the tenx context, so there is
    // nothing to reset.
    EXPECT_EQ(hadro_ctl_call_count("hadro_set_tenx_ctxt"), 0u);
    fu_global.ha_flags[0] = FU_HA_FLAG_GSYNC_DONE;
    testing::internal::CaptureStdout();
    // With the done flag set and no base URI the call must leave an assertion; its return code is
    // not checked.
    fu_kesk_complete_kesk_snapshot(1, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::assert_seen());
}

}  // namespace
