// Write-mem in a program without the hook fu_post_write_mem: the stores are
// saved and the application part is passed over.
#include <gtest/gtest.h>

#include <cstring>

#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"

namespace {

class KeskWriteMemNoHook : public kelvo_test::KeskEnv {};

TEST_F(KeskWriteMemNoHook, StoresSavedNoApplicationPart)
{
    // The prefix and the saved name set below join into the file name: "p_" and "startup" give
    // flash:/save/p_startup, the path read back at the end.
    hadro_ctl_set_file_prefix(0, "p_");
    fu_global.kesk_saved.name = strdup("startup");
    static char cfg[] = "cfg";
    fu_global_kesk_service_t d = kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, cfg, FU_KESK_FLAG_SAVE_TO_STARTUP);
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_OK);
    fu_kesk_entry_t *e = kelvo_test::kesk_entry(1, FU_KESK_TYPE_CONFIG);
    ASSERT_NE(e, nullptr);
    const std::string k = "k", v = "v";
    kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
    ASSERT_EQ(kesk2_store(e->service, &key, &value), 0u);
    // Counted after the install and the direct store, so opens made by those steps don't enter the
    // comparison and only the write-mem itself is measured.
    const u32 opens = kesk_ctl_call_count("kesk_open");
    EXPECT_EQ(fu_kesk_write_mem(1, "flash:/save/"), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kelvo_test::kesk_value("flash:/save/p_startup", "k"), "v");
    // The saved store is not opened.
    EXPECT_EQ(kesk_ctl_call_count("kesk_open"), opens);
    // The save leaves no handle and no startup URI behind in fu_global, although the target file
    // was written and holds k=v.
    EXPECT_EQ(fu_global.kesk_saved.service, nullptr);
    EXPECT_EQ(fu_global.kesk_saved.startup_uri, nullptr);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

}  // namespace
