// Store descriptions and installed entries, their URIs, and the handle
// look-ups of the store adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_log.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;

// Installs store descriptions and checks the results in three places: the entry table, the
// per-type mirrors in fu_global, and the stores themselves. A description goes onto a start-up
// list or straight to fu_kesk_entry_install, and kesk_entry(tenx, type) then finds the entry. Tenx
// 1 is the own tenx, whose known types are mirrored; tenx 2 shows what must stay untouched. Later
// fixtures derive from earlier ones to share the install helper. Reading assert_seen() also clears
// its mark, so the order of those checks matters and a bare call just drains it.
class KeskEntry : public kelvo_test::KeskEnv {};

// ---- descriptions and the start-up list ----

TEST_F(KeskEntry, AdderCopiesPushesAtTheHeadAndAdjustsFlagsAndSizes)
{
    fu_global_init_arg_t arg;
    // The list head must start as null: the adder links the old head behind the new node, and the
    // end of the list is checked below.
    std::memset(&arg, 0, sizeof arg);
    char name_a[] = "a", name_b[] = "b", base[] = "flash:/b/";
    fu_global_kesk_service_t a = kesk_desc(FU_KESK_TYPE_CONFIG, name_a, 0, 10, 300);
    // The described key size 10 lies under this minimum and is raised to 32. The value size 300 is
    // over its minimum of 0 and stays.
    a.min_key_size = 32;
    a.min_value_size = 0;
    fu_global_kesk_service_t b = kesk_desc(FU_KESK_TYPE_DEBUG, name_b, FU_KESK_FLAG_LAZY_WRITE, 0, 0, base);
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &a), FU_OK);
    ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &b), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fu_init_arg_add_kesk_service: added kesk[2] name[a] base[null]\n"), std::string::npos);
    EXPECT_NE(out.find("fu_init_arg_add_kesk_service: added kesk[5] name[b] base[flash:/b/]\n"), std::string::npos);

    // Added last, first in the list.
    fu_global_kesk_service_list_t *head = arg.kesk_service;
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->service.name, "b");
    EXPECT_NE(head->service.name, name_b);  // a copy
    EXPECT_STREQ(head->service.base_uri, "flash:/b/");
    // Type 5 is a known type and loses the lazy-write bit; type 25 further down keeps it.
    EXPECT_EQ(head->service.flags & FU_KESK_FLAG_LAZY_WRITE, 0u);
    ASSERT_NE(head->next, nullptr);
    fu_global_kesk_service_t &cfg = head->next->service;
    EXPECT_EQ(cfg.flags & FU_KESK_FLAG_SAVE_TO_STARTUP, FU_KESK_FLAG_SAVE_TO_STARTUP);
    EXPECT_EQ(cfg.params.max_key_size, 32u);
    EXPECT_EQ(cfg.params.max_value_size, 300u);
    EXPECT_EQ(head->next->next, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_kesk_service_list_t), 2u);

    // An application store keeps its lazy-write bit.
    char name_c[] = "c";
    fu_global_kesk_service_t c = kesk_desc(25, name_c, FU_KESK_FLAG_LAZY_WRITE);
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &c), FU_OK);
    testing::internal::GetCapturedStdout();
    // The whole word is compared, so this also shows that no save-to-startup bit was added, unlike
    // for the config store above.
    EXPECT_EQ(arg.kesk_service->service.flags, FU_KESK_FLAG_LAZY_WRITE);

    // This refusal is silent while the one for fu_global_kesk_service_default_arg raises the
    // assert, so each call is checked before the next one is made.
    EXPECT_EQ(fu_init_arg_add_kesk_service(&arg, nullptr), FU_ERR_BAD_ARG);
    EXPECT_FALSE(kelvo_test::assert_seen());
    EXPECT_EQ(fu_global_kesk_service_default_arg(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    fu_global.kesk_service = arg.kesk_service;  // freed by the tear-down
}

TEST_F(KeskEntry, NewEntryIsZeroFilledTrackedMemory)
{
    fu_kesk_entry_t *e = fu_kesk_entry_new();
    ASSERT_NE(e, nullptr);
    fu_kesk_entry_t zero;
    std::memset(&zero, 0, sizeof zero);
    // The comparison takes in padding bytes as well, so the whole block has to be zeroed, not just
    // its members.
    EXPECT_EQ(std::memcmp(e, &zero, sizeof zero), 0);
    uint32_t module = 0, type = 0, size = 0;
    ASSERT_EQ(kolt_ctl_block_info(e, &module, &type, &size), 0);
    EXPECT_EQ(type, (uint32_t)FU_MEM_fu_kesk_entry_t);
    EXPECT_EQ(size, sizeof(fu_kesk_entry_t));
    // The entry was not put in the table, so the test frees it itself.
    FU_FREE(e);
}

// ---- limits of the known types ----

struct SizeCase {
    const char *what;
    u32 config_value;  // value size of a config store installed first; 0: none
    u32 ksiz, vsiz;    // max_global_ksiz, max_global_vsiz
    u32 type;
    u16 key, value;    // described sizes
    u16 entry_key, entry_value;
    // The mirrors are 32 bits wide while the entry sizes are 16, so a mirror can hold a value that
    // the entry has to cap.
    u32 mirror_key, mirror_value;
};

// The runtime values fit the larger of global and described size, plus twice the key size, plus 8:
// 300 + 2 * 20 + 8 = 348, 500 + 2 * 4 + 8 = 516, and 70000 + 2 * 100 + 8 = 70208, which the entry
// caps at 65535. The debug key size is 256 even where 16 is described. The application row shows
// that the globals of 50 have no effect there and that a value size of 0 becomes 256.
constexpr SizeCase kSizeCases[] = {
    {"RuntimeFromGlobals", 0, 20, 300, FU_KESK_TYPE_RUNTIME, 0, 100, 20, 348, 20, 348},
    {"RuntimeWithoutKeySize", 0, 0, 300, FU_KESK_TYPE_RUNTIME, 0, 100, 0, 308, 0, 308},
    {"RuntimeOwnValueWins", 0, 4, 100, FU_KESK_TYPE_RUNTIME, 0, 500, 4, 516, 4, 516},
    {"RuntimeSaturates", 0, 100, 70000, FU_KESK_TYPE_RUNTIME, 0, 0, 100, 65535, 100, 70208},
    {"ConfigDefaults", 0, 0, 0, FU_KESK_TYPE_CONFIG, 0, 0, 16, 256, 16, 256},
    {"ConfigDescribed", 0, 0, 0, FU_KESK_TYPE_CONFIG, 40, 900, 40, 900, 40, 900},
    {"DebugWithoutConfig", 0, 0, 0, FU_KESK_TYPE_DEBUG, 0, 0, 256, 256, 256, 256},
    {"DebugAfterDefaultConfig", 256, 0, 0, FU_KESK_TYPE_DEBUG, 16, 256, 256, 256, 256, 256},
    {"DebugAfterConfig1000", 1000, 0, 0, FU_KESK_TYPE_DEBUG, 16, 1000, 256, 1000, 256, 1000},
    {"AppUnchanged", 0, 50, 50, 30, 12, 0, 12, 256, 0, 0},
};

class KeskSizes : public KeskEntry, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(KeskSizes, KnownTypesTakeTheirLimits)
{
    const SizeCase &c = GetParam();
    char cfg[] = "cfg", name[] = "store";
    testing::internal::CaptureStdout();
    // The config store has to be in place before the store under test, since the debug rows
    // describe an installation that follows it.
    if (c.config_value) {
        fu_global_kesk_service_t d = kesk_desc(FU_KESK_TYPE_CONFIG, cfg, 0, 16, (u16)c.config_value);
        ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_OK);
    }
    // The runtime limits are worked out from these globals during the installation, so they must
    // be set before it.
    max_global_ksiz = c.ksiz;
    max_global_vsiz = c.vsiz;
    fu_global_kesk_service_t d = kesk_desc(c.type, name, 0, c.key, c.value, "flash:/app/");
    u32 rc = fu_kesk_entry_install(&fu_global, 1, &d);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, FU_OK);
    fu_kesk_entry_t *e = kesk_entry(1, c.type);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->params.max_key_size, c.entry_key);
    EXPECT_EQ(e->params.max_value_size, c.entry_value);
    // Both stay 0 for the application type, which has no mirror; its row expects 0 and 0.
    u32 mk = 0, mv = 0;
    if (c.type == FU_KESK_TYPE_RUNTIME) {
        mk = fu_global.kesk_runtime.max_key_size;
        mv = fu_global.kesk_runtime.max_value_size;
    } else if (c.type == FU_KESK_TYPE_CONFIG) {
        mk = fu_global.kesk_config.max_key_size;
        mv = fu_global.kesk_config.max_value_size;
    } else if (c.type == FU_KESK_TYPE_DEBUG) {
        mk = fu_global.kesk_debug.max_key_size;
        mv = fu_global.kesk_debug.max_value_size;
    }
    EXPECT_EQ(mk, c.mirror_key);
    EXPECT_EQ(mv, c.mirror_value);
    // Just one row passes 65535, which is why the message can be compared with fixed numbers.
    if (c.mirror_value > 65535) {
        EXPECT_TRUE(kelvo_test::error_logged("kesk[1] value size 70208 over 65535, kept as 65535\n"));
    }
}

// The what field becomes the end of the test name, so a new row needs a unique name of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, KeskSizes, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase> &i) { return std::string(i.param.what); });

// ---- installation ----

TEST_F(KeskEntry, InstallationOpensAndMirrorsTheOwnTenx)
{
    char rt[] = "rt";
    fu_global_kesk_service_t d = kesk_desc(FU_KESK_TYPE_RUNTIME, rt);
    // The user data word is taken over only when its flag is set, so 77 must arrive here while the
    // 5 of the application store below must not.
    d.flags = FU_KESK_FLAG_USER_DATA | FU_KESK_FLAG_NO_GSYNC;
    d.user_data = 77;
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    fu_kesk_entry_t *e = kesk_entry(1, FU_KESK_TYPE_RUNTIME);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->service, nullptr);
    // The mirror holds the same handle as the entry, not a second open of the store.
    EXPECT_EQ(fu_global.kesk_runtime.service, e->service);
    EXPECT_EQ(e->user_data, 77u);
    EXPECT_STREQ(e->uri, "volatile:/zubo/tmp/rt");
    EXPECT_EQ(e->runtime_flags, FU_KESK_ENTRY_VOLATILE);
    EXPECT_EQ(kesk_ctl_stat("volatile:/zubo/tmp/rt", nullptr, nullptr), 1);
    EXPECT_NE(out.find("fu_kesk_entry_install: type[1] name[rt] base[NULL] flag[1002]\n"), std::string::npos);
    EXPECT_NE(out.find("fu_kesk_entry_install: done success\n"), std::string::npos);
    // This has to come before the duplicate installation, which raises the assert on purpose.
    EXPECT_FALSE(kelvo_test::assert_seen());

    // Without the flag the word stays 0.
    char app[] = "app";
    // The base puts this store under flash:, so its entry does not get the volatile flag that the
    // runtime entry has.
    fu_global_kesk_service_t a = kesk_desc(20, app, 0, 0, 0, "flash:/a/");
    a.user_data = 5;
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_entry_install(&fu_global, 1, &a), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesk_entry(1, 20)->user_data, 0u);
    EXPECT_EQ(kesk_entry(1, 20)->runtime_flags, 0u);

    // The same (tenx, type) twice: 15, the first entry kept.
    fu_global_kesk_service_t again = kesk_desc(FU_KESK_TYPE_RUNTIME, app);
    EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, &again), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(kesk_entry(1, FU_KESK_TYPE_RUNTIME), e);
    // The second description carried the name app, so finding rt shows that the first entry was
    // not overwritten.
    EXPECT_STREQ(e->name, "rt");
}

TEST_F(KeskEntry, RefusedDescriptionsAndTables)
{
    char name[] = "x";
    fu_global_kesk_service_t unnamed = kesk_desc(20, nullptr, 0, 0, 0, "flash:/a/");
    fu_global_kesk_service_t saved = kesk_desc(FU_KESK_TYPE_SAVED, name);
    EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, &unnamed), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, &saved), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, nullptr), FU_ERR_BAD_ARG);
    // The opens of both generations are added up, so the check holds whichever one the flags
    // select: a refusal comes before any store is touched.
    EXPECT_EQ(kesk_ctl_call_count("kesk2_open") + kesk_ctl_call_count("kesk_open"), 0u);
    // Without a table the insertion fails with its code and nothing is kept.
    fu_hashtable_destroy(&fu_global.kesk_entry_ht);
    fu_global_kesk_service_t d = kesk_desc(20, name, 0, 0, 0, "flash:/a/");
    EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), FU_ERR_HT_NOT_INIT);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x11 in fu_hashtable_insert for x\n"));
    // The entry is allocated before the insertion is tried, so the failing path has to free it.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_entry_t), 0u);
}

TEST_F(KeskEntry, FailedCreateUndoesTheInstallation)
{
    char app[] = "app";
    // Each row fails one step of making a store. The second generation is failed at its second
    // kesk2_open, which lets the first one run; the other generation is failed at kesk_create and
    // at kesk_version_set.
    struct {
        bool kesk2;
        const char *fn;
        uint32_t nth;
    } rows[] = {{true, "kesk2_open", 2}, {false, "kesk_create", 1}, {false, "kesk_version_set", 1}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.fn);
        // The installation picks its store calls by this flag, so it must match the function that
        // the row makes fail.
        fu_global.flags = row.kesk2 ? FU_GLOBAL_FLAG_KESK2 : 0;
        ASSERT_EQ(kesk_ctl_fail_nth(row.fn, row.nth, 0x80480042u), 0);
        fu_global_kesk_service_t d = kesk_desc(20, app, 0, 0, 0, "flash:/a/");
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_kesk_entry_install(&fu_global, 1, &d), 0x80480042u);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(kesk_entry(1, 20), nullptr);
        u32 key = 0;
        void *data = nullptr;
        // An end code from the first look-up means that the table is empty, which is more than the
        // missing (1, 20) entry shows.
        EXPECT_EQ(fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data), FU_ERR_HT_END);
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_entry_t), 0u);
        EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x80480042 in fu_open kesk for flash:/a/app\n"));
        // Whichever step failed, a handle opened on the way must have been closed.
        EXPECT_EQ(kesk_ctl_open_handles(), 0u);
        // The result is ignored; the call clears any mark left by this row before the next one
        // starts.
        kelvo_test::assert_seen();
    }
}

TEST_F(KeskEntry, MirrorFollowsOnlyTheOwnTenx)
{
    fu_kesk_entry_t e;
    std::memset(&e, 0, sizeof e);
    int handle = 0;
    // The address of a local stands for an open handle; these functions just store and clear the
    // pointer.
    e.service = &handle;
    const struct {
        u32 type;
        void **slot;
        const char *label;
    } rows[] = {{1, &fu_global.kesk_runtime.service, "runtime_ha"},
                {2, &fu_global.kesk_config.service, "runtime_cfg"},
                {3, &fu_global.kesk_saved.service, "saved_cfg"},
                {5, &fu_global.kesk_debug.service, "debug"}};
    for (auto &r : rows) {
        e.type = r.type;
        // The other tenx goes first, while the slot is still null. The call succeeds, so only the
        // untouched slot shows that nothing was mirrored.
        EXPECT_EQ(fu_set_global_kesk_serv_fields(2, &e), FU_OK);
        EXPECT_EQ(*r.slot, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_set_global_kesk_serv_fields(1, &e), FU_OK);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(*r.slot, &handle);
        // The trace is one piece of a longer line, so it must not end the line itself.
        EXPECT_EQ(out.find('\n'), std::string::npos);
        EXPECT_NE(out.find(std::string("type[") + r.label + "]"), std::string::npos);
        // Clearing also matters for the test itself: without it fu_global would go on pointing at
        // a local variable.
        EXPECT_EQ(fu_clear_global_kesk_serv_fields(1, &e), FU_OK);
        EXPECT_EQ(*r.slot, nullptr);
    }
    e.type = 20;
    // Type 20 has no slot in fu_global; that counts as success, not as an error.
    EXPECT_EQ(fu_set_global_kesk_serv_fields(1, &e), FU_OK);
    EXPECT_EQ(fu_set_global_kesk_serv_fields(1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_clear_global_kesk_serv_fields(1, nullptr), FU_ERR_BAD_ARG);
    // The tenx is looked at before the entry, so a null entry is refused for the own tenx and
    // passes for another one.
    EXPECT_EQ(fu_set_global_kesk_serv_fields(2, nullptr), FU_OK);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

// ---- URIs ----

class KeskUri : public KeskEntry {
  protected:
    // Installs one store and returns the code. The capture ends before the return, so the caller
    // can assert on the result with normal output.
    u32 install(u16 tenx, u32 type, const char *name, const char *base = nullptr, u32 flags = 0)
    {
        fu_global_kesk_service_t d = kesk_desc(type, name, flags, 0, 0, base);
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Output of the latest install() only; each call replaces it.
    std::string out_;
};

TEST_F(KeskUri, WithoutTheSystemManagerKnownStoresAreVolatile)
{
    ASSERT_EQ(install(1, FU_KESK_TYPE_RUNTIME, "rt"), FU_OK);
    ASSERT_EQ(install(1, FU_KESK_TYPE_CONFIG, "cfg"), FU_OK);
    ASSERT_EQ(install(1, FU_KESK_TYPE_DEBUG, "debug"), FU_OK);
    const struct {
        u32 type;
        const char *uri;
    } rows[] = {{1, "volatile:/zubo/tmp/rt"}, {2, "volatile:/zubo/tmp/cfg"}, {5, "volatile:/zubo/tmp/debug"}};
    for (auto &r : rows) {
        fu_kesk_entry_t *e = kesk_entry(1, r.type);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->uri, r.uri);
        EXPECT_STREQ(fu_kesk_uri_get(1, (u16)r.type, nullptr), r.uri);
        EXPECT_EQ(e->runtime_flags, FU_KESK_ENTRY_VOLATILE);
        EXPECT_EQ(e->base_uri, nullptr);
    }
    EXPECT_STREQ(fu_global.kesk_runtime.uri, "volatile:/zubo/tmp/rt");
    EXPECT_STREQ(fu_global.kesk_config.name, "cfg");
    EXPECT_EQ(fu_global.kesk_saved.startup_uri, nullptr);
    EXPECT_STREQ(fu_global.kesk_debug.startup_uri, "volatile:/zubo/tmp/debug");
    // The pointers are equal, not just the text: the mirror shares the string of the entry, so the
    // two must not be freed separately.
    EXPECT_EQ(fu_global.kesk_debug.uri, kesk_entry(1, 5)->uri);
    EXPECT_EQ(fu_kesk_uri_get(1, 30, nullptr), nullptr);
    EXPECT_EQ(fu_kesk_uri_get(2, 1, nullptr), nullptr);
    EXPECT_NE(out_.find("fu_kesk_entry_uri_init: tenx[1] uri[volatile:/zubo/tmp/debug] name[debug] type[5] \n"),
              std::string::npos);

    // A later set-up with a shorter name: the prefix and that name alone.
    fu_kesk_entry_t scratch;
    // This entry stays out of the table, so the test has to free the strings that the set-up calls
    // put in it.
    std::memset(&scratch, 0, sizeof scratch);
    scratch.type = FU_KESK_TYPE_RUNTIME;
    char longer[] = "a-much-longer-name", shorter[] = "s";
    fu_global_kesk_service_t d = kesk_desc(FU_KESK_TYPE_RUNTIME, longer);
    fu_global.kesk_runtime.name = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_uri_init_runtime_info(3, &scratch, &d), FU_ERR_BAD_ARG);  // another tenx: no fallback
    EXPECT_EQ(scratch.uri, nullptr);
    // The name is copied into the entry even when the call is refused for want of a URI, so it has
    // to be freed here.
    std::free(scratch.name);
    scratch.name = nullptr;
    d.name = shorter;
    // Cleared again so that the mirror cannot keep a pointer to the name just freed.
    fu_global.kesk_runtime.name = nullptr;
    EXPECT_EQ(fu_kesk_uri_init_runtime_info(1, &scratch, &d), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(scratch.uri, "volatile:/zubo/tmp/s");
    std::free(scratch.name);
    std::free(scratch.uri);
    // The strings of the scratch entry are gone now. The mirror must point back at those of the
    // installed entry before the tear-down runs.
    fu_global.kesk_runtime.name = kesk_entry(1, 1)->name;
    fu_global.kesk_runtime.uri = kesk_entry(1, 1)->uri;
}

TEST_F(KeskUri, AnotherTenxWithoutTheSystemManagerGetsNoUri)
{
    ASSERT_EQ(install(1, FU_KESK_TYPE_RUNTIME, "rt"), FU_OK);
    // Both tenxes use the name rt, so a fallback for tenx 2 would give the very URI of the store
    // that tenx 1 has open.
    EXPECT_EQ(install(2, FU_KESK_TYPE_RUNTIME, "rt"), FU_ERR_BAD_ARG);
    EXPECT_EQ(kesk_entry(2, 1), nullptr);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) tenx[2] kesk[1] has no uri without the system manager\n"));
    kelvo_test::assert_seen();
    // The own tenx's store is untouched.
    EXPECT_STREQ(fu_global.kesk_runtime.uri, "volatile:/zubo/tmp/rt");
    // Undoing the failed installation must not destroy a store, since the one under that name
    // belongs to tenx 1.
    EXPECT_EQ(kesk_ctl_call_count("kesk2_destroy") + kesk_ctl_call_count("kesk_destroy"), 0u);
}

TEST_F(KeskUri, LongFallbackNameIsRefusedWhole)
{
    std::string name(300, 'n');
    EXPECT_EQ(install(1, FU_KESK_TYPE_RUNTIME, name.c_str()), FU_ERR_BAD_ARG);
    EXPECT_EQ(kesk_entry(1, 1), nullptr);
    // A refused installation must leave no pointer in the mirror to a string of the entry that was
    // dropped.
    EXPECT_EQ(fu_global.kesk_runtime.uri, nullptr);
    kelvo_test::assert_seen();
    // The prefix volatile:/zubo/tmp/ has 19 characters, so this name gives 19 + 236 = 255, or 256
    // with the terminator. The refused name above would have needed 319.
    std::string fits(236, 'f');
    EXPECT_EQ(install(1, FU_KESK_TYPE_RUNTIME, fits.c_str()), FU_OK);
    EXPECT_EQ(std::string(kesk_entry(1, 1)->uri), "volatile:/zubo/tmp/" + fits);
}

TEST_F(KeskUri, TheSystemManagerCompletesEveryUri)
{
    // From here on the URIs are built from what the system manager answers, as base, file prefix
    // and store name: flash:/run1/ + p1_ + cfg.
    is_parent_hadro = 1;
    hadro_ctl_set_cfg_uris(1, "flash:/run1/", "flash:/start1/", "flash:/dbg1/");
    hadro_ctl_set_cfg_uris(2, "flash:/run2/", "flash:/start2/", "flash:/dbg2/");
    hadro_ctl_set_file_prefix(1, "p1_");
    hadro_ctl_set_file_prefix(2, "p2_");
    // The name is set by hand because a description of the saved type is refused; the saved
    // start-up URI needs it for its last part.
    fu_global.kesk_saved.name = strdup("saved");
    ASSERT_EQ(install(1, FU_KESK_TYPE_CONFIG, "cfg"), FU_OK);
    EXPECT_STREQ(kesk_entry(1, 2)->uri, "flash:/run1/p1_cfg");
    EXPECT_EQ(kesk_entry(1, 2)->runtime_flags, 0u);
    // Installing the config store also fills in the start-up URI of the saved store, which has no
    // entry of its own.
    EXPECT_STREQ(fu_global.kesk_saved.startup_uri, "flash:/start1/p1_saved");
    ASSERT_EQ(install(1, FU_KESK_TYPE_DEBUG, "debug"), FU_OK);
    EXPECT_STREQ(kesk_entry(1, 5)->uri, "flash:/run1/p1_debug");
    // The debug store runs under the running base, but its start-up URI comes from the separate
    // debug base.
    EXPECT_STREQ(fu_global.kesk_debug.startup_uri, "flash:/dbg1/p1_debug");

    // A second tenx answers from its own context; the saved URIs stay.
    fu_global_init_arg_t arg;
    std::memset(&arg, 0, sizeof arg);
    char cfg[] = "cfg";
    fu_global_kesk_service_t d = kesk_desc(FU_KESK_TYPE_CONFIG, cfg);
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &d), FU_OK);
    ASSERT_EQ(fu_tenx_kesk_initialize(2, arg.kesk_service), FU_OK);
    testing::internal::GetCapturedStdout();
    // The call switches to the context of tenx 2 to get its URIs and must have switched back by
    // the time it returns.
    EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);
    EXPECT_STREQ(kesk_entry(2, 2)->uri, "flash:/run2/p2_cfg");
    // The list held just a config store, so the debug store of tenx 2 was added by the
    // initialization itself.
    EXPECT_STREQ(kesk_entry(2, 5)->uri, "flash:/run2/p2_debug");
    EXPECT_STREQ(fu_global.kesk_saved.startup_uri, "flash:/start1/p1_saved");
    EXPECT_STREQ(fu_global.kesk_debug.startup_uri, "flash:/dbg1/p1_debug");
    EXPECT_STREQ(fu_global.kesk_config.uri, "flash:/run1/p1_cfg");

    // Application stores: their base, or the running URI.
    ASSERT_EQ(install(1, 20, "app", "flash:/b/"), FU_OK);
    ASSERT_EQ(install(1, 19, "res"), FU_OK);
    EXPECT_STREQ(kesk_entry(1, 20)->uri, "flash:/b/p1_app");
    EXPECT_STREQ(kesk_entry(1, 20)->base_uri, "flash:/b/");
    EXPECT_STREQ(kesk_entry(1, 19)->uri, "flash:/run1/p1_res");
    // Without a described base the running URI is stored as the base, so the entry has one either
    // way.
    EXPECT_STREQ(kesk_entry(1, 19)->base_uri, "flash:/run1/");
    EXPECT_STREQ(fu_kesk_uri_saved_get(20, kesk_entry(1, 20)), "app");
    // For a config store the saved name is that of the saved store, not cfg. Types 2 and 5 are
    // answered from fu_global, so the null entry does no harm.
    EXPECT_STREQ(fu_kesk_uri_saved_get(2, nullptr), "saved");
    EXPECT_STREQ(fu_kesk_uri_saved_get(5, nullptr), "debug");
    EXPECT_STREQ(fu_hadro_startup_cfg_uri_get(5), "flash:/dbg1/");
    EXPECT_STREQ(fu_hadro_startup_cfg_uri_get(2), "flash:/start1/");
}

TEST_F(KeskUri, ApplicationStoreWithoutAnyBaseFailsItsInstallation)
{
    is_parent_hadro = 1;
    // The system manager is on but has no URI for this tenx, and the description has no base, so
    // there is nothing to build a URI from.
    EXPECT_EQ(install(1, 20, "app"), FU_ERR_BAD_ARG);
    EXPECT_EQ(kesk_entry(1, 20), nullptr);
    kelvo_test::assert_seen();
    // Without a running URI the known stores fall back, the saved URI is none.
    hadro_ctl_set_cfg_uris(1, nullptr, "flash:/start1/", nullptr);
    fu_global.kesk_saved.name = strdup("saved");
    ASSERT_EQ(install(1, FU_KESK_TYPE_CONFIG, "cfg"), FU_OK);
    EXPECT_STREQ(kesk_entry(1, 2)->uri, "volatile:/zubo/tmp/cfg");
    // No file prefix was set in this test, so the name follows the base directly.
    EXPECT_STREQ(fu_global.kesk_saved.startup_uri, "flash:/start1/saved");
}

// ---- adapters ----

class KeskAdapt : public KeskUri {};

TEST_F(KeskAdapt, SavedTypeHasOneSlotForEveryTenx)
{
    void **s1 = nullptr, **s2 = nullptr;
    EXPECT_EQ(fu_kesk_service_ref_get(1, FU_KESK_TYPE_SAVED, &s1), FU_OK);
    EXPECT_EQ(fu_kesk_service_ref_get(2, FU_KESK_TYPE_SAVED, &s2), FU_OK);
    EXPECT_EQ(s1, &fu_global.kesk_saved.service);
    EXPECT_EQ(s1, s2);
    // The handle starts as a non-null value, so the null checked below must have been written by
    // the call. A saved store that is not open gives success with a null handle.
    void *h = &s1;
    EXPECT_EQ(fu_tenx_kesk_service_get(1, FU_KESK_TYPE_SAVED, &h), FU_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskAdapt, HandleLookUps)
{
    ASSERT_EQ(install(1, FU_KESK_TYPE_CONFIG, "cfg"), FU_OK);
    // 300 - 256 = 44, so a look-up that kept only the low 8 bits of the type would find this store
    // when asked for type 300.
    ASSERT_EQ(install(1, 44, "a44", "flash:/x/"), FU_OK);
    void *h = nullptr;
    EXPECT_EQ(fu_tenx_kesk_service_get(1, 2, &h), FU_OK);
    EXPECT_EQ(h, kesk_entry(1, 2)->service);
    EXPECT_NE(h, nullptr);

    // Type 300 is not type 44.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_kesk_service_get(1, 300, &h), FU_ERR_HT_NOT_FOUND);
    std::string out = testing::internal::GetCapturedStdout();
    // The handle still held the config store's address from the look-up above; a failed look-up
    // has to reset it.
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_NE(out.find("fu_tenx_kesk_service_get: (Error) SYSERR 0x12 in calling "
                       "fu_kesk_service_ref_get(tenx_id, type, &tmp_service )\n"),
              std::string::npos);

    // Lazy-write handles: types below 20 are the store itself.
    EXPECT_EQ(fu_kesk_service_lz_get(2, &h), FU_OK);
    EXPECT_EQ(h, kesk_entry(1, 2)->service);
    EXPECT_EQ(fu_kesk_service_lz_get(30, &h), FU_ERR_KESK_NOT_OPEN);
    // Types 30 and 44 give the same code, but only 44 is logged: it is installed and lacks just
    // its lazy-write handle, while 30 has no entry at all.
    EXPECT_FALSE(kelvo_test::error_logged("service not opened type[30]\n"));
    EXPECT_EQ(fu_kesk_service_lz_get(44, &h), FU_ERR_KESK_NOT_OPEN);
    EXPECT_TRUE(kelvo_test::error_logged("service not opened type[44]\n"));
    int copy = 0;
    kesk_entry(1, 44)->lz_service = &copy;
    EXPECT_EQ(fu_kesk_service_lz_get(44, &h), FU_OK);
    EXPECT_EQ(h, &copy);
    // Taken out again before the tear-down, which must not find the address of a local as a store
    // handle.
    kesk_entry(1, 44)->lz_service = nullptr;
    EXPECT_FALSE(kelvo_test::assert_seen());

    // NULL out pointers.
    EXPECT_EQ(fu_tenx_kesk_service_get(1, 2, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_service_lz_get(2, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_service_ref_get(1, 2, nullptr), FU_ERR_BAD_ARG);
    // One check covers the three calls above, so it shows that at least one of them raised the
    // assert, not which.
    EXPECT_TRUE(kelvo_test::assert_seen());

    // While the table is not set up.
    void **slot = nullptr;
    // The table is kept by value and put back below. Destroying it instead would lose the entries
    // that the tear-down still has to release.
    fu_hashtable_t saved_table = fu_global.kesk_entry_ht;
    std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
    EXPECT_EQ(fu_kesk_service_ref_get(1, 2, &slot), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(slot, nullptr);
    fu_global.kesk_entry_ht = saved_table;
    kelvo_test::assert_seen();
}

TEST_F(KeskAdapt, WrappersFollowTheGeneration)
{
    char uri[] = "flash:/w/a", copy[] = "flash:/w/b";
    uint32_t code = 0;
    fu_global.flags = 0;
    // Made directly, not through a wrapper, so the kesk_open count below belongs to the wrapper
    // alone.
    void *h = kesk_create(uri, &code);
    ASSERT_NE(h, nullptr);
    void *o = fu_wrap_kesk_open(uri, &code);
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(fu_wrap_kesk_snapshot(o, copy), 0u);
    EXPECT_EQ(fu_wrap_kesk_destroy(copy), 0u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_open"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_snapshot"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk_destroy"), 1u);
    EXPECT_EQ(kesk_ctl_call_count("kesk2_open"), 0u);
    // Handles of the first generation are closed with kesk2_close as well.
    kesk2_close(o);

    // The generation is read at every call.
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    o = fu_wrap_kesk_open(uri, &code);
    EXPECT_NE(o, nullptr);
    kesk_ctl_call_t last{};
    // The newest record is read, so this shows which function the latest wrapper call reached,
    // whatever was called before.
    ASSERT_EQ(kesk_ctl_record_get(kesk_ctl_record_count() - 1, &last), 0);
    EXPECT_STREQ(last.fn, "kesk2_open");
    // A source whose parameters cannot be read: the target gets the defaults.
    ASSERT_EQ(kesk_ctl_fail_next("kesk2_get_params", SYSERR_KESK_IO), 0);
    EXPECT_EQ(fu_wrap_kesk_snapshot(o, copy), 0u);
    kesk2_params_t p{};
    ASSERT_EQ(kesk_ctl_stat(copy, &p, nullptr), 1);
    EXPECT_EQ(p.max_key_size, KESK_DEFAULT_MAX_KEY);
    EXPECT_EQ(p.max_value_size, KESK_DEFAULT_MAX_VALUE);
    // A target that cannot be opened: logged, and the copy's code returned.
    ASSERT_EQ(kesk_ctl_fail_nth("kesk2_open", 1, SYSERR_KESK_IO), 0);
    EXPECT_EQ(fu_wrap_kesk_snapshot(o, copy), SYSERR_KESK_BAD_ARG);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 80480007 kesk2_open[flash:/w/b]\n"));
    EXPECT_TRUE(kelvo_test::assert_seen());
    // The target still exists from the snapshot that worked. Its destroy is the first to go
    // through kesk2_destroy, hence the count of 1.
    EXPECT_EQ(fu_wrap_kesk_destroy(copy), 0u);
    EXPECT_EQ(kesk_ctl_call_count("kesk2_destroy"), 1u);
    kesk2_close(o);
    kesk2_close(h);
    // This holds only if the snapshots closed their own target handles, since the test closed just
    // the ones it opened.
    EXPECT_EQ(kesk_ctl_open_handles(), 0u);
}

}  // namespace
