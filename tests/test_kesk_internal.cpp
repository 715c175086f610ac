// The store layer's internal questions: the generation switch, batch
// participation, the shared-database test and the lazy-write URI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kesk_internal.h"

namespace {

using kelvo_test::assert_seen;
using kelvo_test::kesk_desc;

class KeskInternal : public kelvo_test::KeskEnv {
  protected:
    // Flags and both size limits go as 0. The install's messages are captured and dropped, and the
    // code is returned for the test to assert on, since the look-ups that follow need the entry.
    u32 install(u16 tenx, u32 type, const char *name, const char *base = nullptr)
    {
        fu_global_kesk_service_t d = kesk_desc(type, name, 0, 0, 0, base);
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(KeskInternal, GenerationIsReadAtEveryCall)
{
    EXPECT_EQ(fu_use_kesk2(), 0u);
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    EXPECT_NE(fu_use_kesk2(), 0u);
    fu_global.flags = 0;
    EXPECT_EQ(fu_use_kesk2(), 0u);
}

TEST_F(KeskInternal, OnlyVolatileStoresTakePartInBatches)
{
    ASSERT_EQ(install(1, FU_KESK_TYPE_RUNTIME, "rt"), FU_OK);
    ASSERT_EQ(install(1, 20, "app", "flash:/a/"), FU_OK);
    // First generation: no look-up at all.
    EXPECT_EQ(fu_use_kesk2_dbops(1, FU_KESK_TYPE_RUNTIME), 0u);
    // Type 99 is not installed. It gives 0 in both generations, but only the second looks it up
    // and leaves an assertion, so none may be seen before the flag is set.
    EXPECT_EQ(fu_use_kesk2_dbops(1, 99), 0u);
    EXPECT_FALSE(assert_seen());
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    EXPECT_EQ(fu_use_kesk2_dbops(1, FU_KESK_TYPE_RUNTIME), 1u);
    EXPECT_EQ(fu_use_kesk2_dbops(1, 20), 0u);
    EXPECT_EQ(fu_use_kesk2_dbops(1, 99), 0u);
    EXPECT_TRUE(assert_seen());
}

TEST_F(KeskInternal, AStoreWinsOverASharedDatabaseOfItsKey)
{
    ASSERT_EQ(install(1, 25, "both", "flash:/a/"), FU_OK);
    ASSERT_EQ(fu_hashtable_init(&fu_global.tilb_ht, 17, nullptr), FU_OK);
    int db = 0;
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 25), &db), FU_OK);
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 26), &db), FU_OK);
    // Type 25 has a store and a database under one hash key, so the answer is 0; type 26 has the
    // database alone, so it is 1. Type 27 has neither and leaves an assertion, so the check that
    // none was seen must come before it.
    EXPECT_EQ(fu_is_tilb(1, 25), 0u);
    EXPECT_EQ(fu_is_tilb(1, 26), 1u);
    EXPECT_EQ(fu_is_tilb(1, FU_KESK_TYPE_DEBUG), 0u);
    EXPECT_FALSE(assert_seen());
    EXPECT_EQ(fu_is_tilb(1, 27), 0u);
    EXPECT_TRUE(assert_seen());
    fu_hashtable_destroy(&fu_global.tilb_ht);
}

TEST_F(KeskInternal, LazyWriteUri)
{
    is_parent_hadro = 1;
    hadro_ctl_set_cfg_uris(1, "flash:/run/", nullptr, nullptr);
    hadro_ctl_set_file_prefix(1, "p_");
    std::string long_name(100, 'x');
    ASSERT_EQ(install(1, 20, "app"), FU_OK);
    ASSERT_EQ(install(1, 21, long_name.c_str()), FU_OK);
    ASSERT_EQ(install(1, 19, "res"), FU_OK);
    // Type 19 is installed and type 30 is not, yet both give null: being installed is not enough
    // to get a URI.
    EXPECT_EQ(fu_kesk_lz_wr_uri_get(19, nullptr), nullptr);
    EXPECT_EQ(fu_kesk_lz_wr_uri_get(30, nullptr), nullptr);
    // The parts are joined in order: flash:/run/, p_, app and _lz. The caller owns the string and
    // frees it.
    char *uri = fu_kesk_lz_wr_uri_get(20, nullptr);
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(uri, "flash:/run/p_app_lz");
    std::free(uri);
    // The whole name, however long.
    uri = fu_kesk_lz_wr_uri_get(21, nullptr);
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(std::string(uri), "flash:/run/p_" + long_name + "_lz");
    std::free(uri);
    // No running URI: none.
    hadro_ctl_set_cfg_uris(1, nullptr, nullptr, nullptr);
    EXPECT_EQ(fu_kesk_lz_wr_uri_get(20, nullptr), nullptr);
}

TEST_F(KeskInternal, SnapshotOfNoSourceLeavesTheTargetAlone)
{
    char target[] = "flash:/t";
    EXPECT_EQ(fu_kesk_snapshot_service(target, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    // The null source must be refused before the target is destroyed, or the target would be lost
    // with nothing to replace it.
    EXPECT_EQ(kesk_ctl_call_count("kesk_destroy") + kesk_ctl_call_count("kesk2_destroy"), 0u);
}

}  // namespace
