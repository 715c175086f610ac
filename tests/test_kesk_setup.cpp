// Store set-up at start-up and restart: the list set-up with the debug store,
// the restart matrix across processes on the same store root, the positional
// set-up and the run-time adders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "error_log.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "platform_env.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;

// The start-up list: added in the order given, so installed in reverse.
fu_global_kesk_service_list_t *make_list(std::vector<fu_global_kesk_service_t> descs)
{
    // The block is zeroed so that the list starts empty. Each add returns a code that is checked
    // without stopping, so one failed descriptor still lets the rest be tried.
    fu_global_init_arg_t arg;
    std::memset(&arg, 0, sizeof arg);
    testing::internal::CaptureStdout();
    for (fu_global_kesk_service_t &d : descs)
        EXPECT_EQ(fu_init_arg_add_kesk_service(&arg, &d), FU_OK);
    testing::internal::GetCapturedStdout();
    return arg.kesk_service;
}

// Fixture for the set-up tests. It hands each test a global state without an entry table, so a
// test either runs a set-up that builds the table or must initialise one itself before it installs
// anything.
class KeskSetup : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // The set-up makes the entry table itself.
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        // Zeroing after the destroy leaves size at 0, which the refusal test further down relies
        // on to show that no table was made.
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
    }
    // Puts the list in fu_global as well as passing it, because tests look at
    // fu_global.kesk_service afterwards to see whether the list was kept or released. The printed
    // lines go to out_, and the capture ends before the code is returned, so a failing assertion
    // in the caller still prints.
    u32 initialize(fu_global_kesk_service_list_t *list)
    {
        fu_global.kesk_service = list;
        testing::internal::CaptureStdout();
        u32 rc = fu_global_kesk_initialize(list);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string out_;
};

TEST_F(KeskSetup, ListIsInstalledInOrderThenTheDebugStore)
{
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    char rt[] = "rt", cfg[] = "cfg", app[] = "app";
    auto list = make_list({kesk_desc(FU_KESK_TYPE_RUNTIME, rt), kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
                           kesk_desc(20, app, 0, 0, 0, "flash:/a/")});
    ASSERT_EQ(initialize(list), FU_OK);
    EXPECT_EQ(fu_global.kesk_initialized, 1u);
    // Collects the store names in the order they were first opened. Opens of the same URI that
    // follow each other count once, so a store opened twice in a row does not disturb the
    // comparison.
    std::vector<std::string> order;
    for (uint32_t i = 0; i < kesk_ctl_record_count(); ++i) {
        kesk_ctl_call_t c{};
        kesk_ctl_record_get(i, &c);
        if (std::string(c.fn) == "kesk2_open" && (order.empty() || order.back() != c.uri))
            order.push_back(c.uri);
    }
    // Added as rt, cfg, app, hence installed as app, cfg, rt, with the debug store last. Only app
    // brings its own base, so it alone lies outside the volatile directory.
    std::vector<std::string> expected = {"flash:/a/app", "volatile:/zubo/tmp/cfg", "volatile:/zubo/tmp/rt",
                                         "volatile:/zubo/tmp/debug"};
    EXPECT_EQ(order, expected);
    // The debug store takes the config store's sizes.
    EXPECT_EQ(kesk_entry(1, 5)->params.max_value_size, 256u);
    EXPECT_EQ(kesk_entry(1, 5)->flags, FU_KESK_FLAG_SAVE_TO_STARTUP);
    // No saved name was given, so the config store's name stands in for it. The next test gives
    // one and expects it to survive.
    EXPECT_STREQ(fu_global.kesk_saved.name, "cfg");
    EXPECT_NE(out_.find("fu_global_kesk_initialize: runtime info base kesk name - rt\n"), std::string::npos);
    EXPECT_NE(out_.find("fu_global_kesk_initialize: saved config base kesk name - cfg\n"), std::string::npos);
    EXPECT_NE(out_.find("Initializing kesk for UUID: 7\n"), std::string::npos);
    // Not tenx-aware: the nodes are gone, and so is the list.
    EXPECT_EQ(fu_global.kesk_service, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_kesk_service_list_t), 0u);
    EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);
    EXPECT_TRUE(kelvo_test::error_logged("TENX id: 1, hadro tenx Stateful restart state\n"));
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskSetup, TenxAwareServiceKeepsItsList)
{
    // A tenx-aware service needs its list after the first set-up: a further tenx is initialised
    // from fu_global.kesk_service, as KeskRestart::start does for tenx 2. The one live block is
    // the single node of this list.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    char cfg[] = "cfg";
    auto list = make_list({kesk_desc(FU_KESK_TYPE_CONFIG, cfg)});
    fu_global.kesk_saved.name = strdup("given");
    ASSERT_EQ(initialize(list), FU_OK);
    EXPECT_EQ(fu_global.kesk_service, list);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_kesk_service_list_t), 1u);
    EXPECT_STREQ(fu_global.kesk_saved.name, "given");
}

TEST_F(KeskSetup, GlobalSizesLeaveOutStoresWithoutUnsavedKeys)
{
    char rt[] = "rt", a[] = "a", b[] = "b";
    // Store a gives the maxima, 30 and 300. Store b is larger but carries the no-unsaved-keys
    // flag; if it were counted the maxima would be 90 and 4000.
    auto list = make_list({kesk_desc(FU_KESK_TYPE_RUNTIME, rt), kesk_desc(20, a, 0, 30, 300, "flash:/x/"),
                           kesk_desc(21, b, FU_KESK_FLAG_NO_UNSAVED_KEYS, 90, 4000, "flash:/x/")});
    ASSERT_EQ(initialize(list), FU_OK);
    EXPECT_EQ(max_global_ksiz, 30u);
    EXPECT_EQ(max_global_vsiz, 300u);
    EXPECT_EQ(kesk_entry(1, 1)->params.max_key_size, 30u);
    // The runtime value size is the largest value plus twice the largest key plus 8, here 300 + 2
    // * 30 + 8 = 368.
    EXPECT_EQ(kesk_entry(1, 1)->params.max_value_size, 300u + 60u + 8u);
}

TEST_F(KeskSetup, OutOfRangeTenxAndTheUpgradeFlag)
{
    EXPECT_EQ(fu_tenx_kesk_initialize(0, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_kesk_initialize(6, nullptr), FU_ERR_BAD_ARG);
    fu_kesk_entry_t e;
    std::memset(&e, 0, sizeof e);
    EXPECT_EQ(fu_kesk_check_for_destroy_n_snapshot(9, &e), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_check_for_destroy_n_snapshot(1, nullptr), FU_ERR_BAD_ARG);
    // The refusals come before any switch of the tenx context, so a bad argument leaves the
    // caller's context alone.
    EXPECT_EQ(hadro_ctl_call_count("hadro_set_tenx_ctxt"), 0u);

    // A non-disruptive upgrade checks nothing and prints nothing.
    fu_global.flags = FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE;
    // A stateless restart and a runtime store together are what gets a store emptied in the
    // restart matrix below. Setting both here shows that the upgrade flag wins over them.
    is_tenx_stateless_restart[0].stateless = 1;
    e.type = FU_KESK_TYPE_RUNTIME;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_check_for_destroy_n_snapshot(1, &e), FU_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(KeskSetup, StatelessStartWithTheRunningConfigurationMarksItPresent)
{
    // The process-wide flag and the system manager's answer for tenx 1 are separate inputs, and
    // the test sets both. No store list is involved: the presence mark comes from fu_kesk_init
    // alone.
    is_stateless_restart = 1;
    hadro_ctl_set_restart(1, HADRO_CTL_RESTART_STATELESS | HADRO_CTL_RESTART_STATELESS_RUNNING_CFG);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_kesk_init(), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(is_startup_config_present, 1);
}

TEST_F(KeskSetup, RunTimeAddersInstallForTheOwnTenxOnly)
{
    // No set-up runs in this test, so the table has to exist before an adder can install into it.
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr), FU_OK);
    char name[] = "late", base[] = "flash:/late/";
    // Type 19 is refused while 20 is accepted further down, which pins the lowest type an adder
    // takes. The unnamed descriptor has a valid type, so its refusal is down to the name.
    fu_global_kesk_service_t low = kesk_desc(19, name, 0, 0, 0, base);
    fu_global_kesk_service_t unnamed = kesk_desc(20, nullptr, 0, 0, 0, base);
    EXPECT_EQ(fu_global_add_kesk_service(&low), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_global_add_kesk_service(&unnamed), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_global_add_kesk_service(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(kesk_ctl_call_count("kesk_open"), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_global_add_new_kesk_entry(0, 20, FU_KESK_FLAG_NO_GSYNC, name, base, 24, 48), FU_OK);
    // The same type a second time is refused, not merged or replaced: the flags checked below are
    // still those of the first call.
    EXPECT_EQ(fu_global_add_new_kesk_entry(0, 20, 0, name, base, 24, 48), FU_ERR_BAD_ARG);
    testing::internal::GetCapturedStdout();
    fu_kesk_entry_t *e = kesk_entry(1, 20);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags, FU_KESK_FLAG_NO_GSYNC);
    EXPECT_EQ(e->params.max_key_size, 24u);
    // The URI is the base followed directly by the name, so the base has to bring its own trailing
    // slash.
    EXPECT_STREQ(e->uri, "flash:/late/late");
    EXPECT_EQ(fu_global.kesk_service, nullptr);
    kelvo_test::assert_seen();
}

TEST_F(KeskSetup, PositionalSetUpRefusesMissingArguments)
{
    char rt[] = "rt", cfg[] = "cfg", saved[] = "saved";
    auto hook = [](char *, u32) -> int { return 0; };
    // Each row leaves out exactly one argument and keeps the others valid, so a refusal can only
    // come from the one named in what.
    struct Row {
        const char *what;
        fu_global_t *g;
        char *rt, *cfg, *saved;
        fu_restore_kesk_data_fn_t hook;
        u32 uuid;
    } rows[] = {{"global", nullptr, rt, cfg, saved, hook, 9}, {"runtime", &fu_global, nullptr, cfg, saved, hook, 9},
                {"config", &fu_global, rt, nullptr, saved, hook, 9}, {"saved", &fu_global, rt, cfg, nullptr, hook, 9},
                {"hook", &fu_global, rt, cfg, saved, nullptr, 9},    {"uuid", &fu_global, rt, cfg, saved, hook, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Both maxima start at 5 so that the zeros expected afterwards prove a reset. The set-up
        // clears them even when it then refuses its arguments, and it does so before making the
        // entry table.
        max_global_ksiz = 5;
        max_global_vsiz = 5;
        EXPECT_EQ(fu_global_kesk_init(r.g, r.rt, 8, 8, r.cfg, 8, 8, r.saved, r.hook, r.uuid), FU_ERR_BAD_ARG);
        EXPECT_TRUE(kelvo_test::assert_seen());
        EXPECT_EQ(max_global_ksiz, 0u);
        EXPECT_EQ(max_global_vsiz, 0u);
        EXPECT_EQ(fu_global.kesk_entry_ht.size, 0u);
    }
}

TEST_F(KeskSetup, PositionalSetUpInstallsConfigDebugAndRuntime)
{
    char rt[] = "prt", cfg[] = "pcfg";
    // The set-up keeps this very pointer as the saved name, as the comparison below shows, and
    // does not copy the text. The buffer must therefore outlive the call.
    char *saved = strdup("psaved");
    auto hook = [](char *, u32) -> int { return 0; };
    hadro_ctl_set_tenx(2);
    fu_global.tenx_id = 2;
    testing::internal::CaptureStdout();
    // Config has the larger sizes, so the maxima are 20 and 700. The runtime store does not get
    // its own 12 and 500 but a key size of 20 and a value size of 700 + 2 * 20 + 8 = 748; the
    // debug store follows config with 700.
    ASSERT_EQ(fu_global_kesk_init(&fu_global, rt, 12, 500, cfg, 20, 700, saved, hook, 42), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fu_global.tenx_id, 2u);
    EXPECT_EQ(fu_global.uuid, 42u);
    EXPECT_EQ(fu_global.kesk_saved.name, saved);
    EXPECT_EQ(fu_global.restore_kesk_data, hook);
    EXPECT_EQ(fu_global.kesk_initialized, 1u);
    EXPECT_EQ(max_global_ksiz, 20u);
    EXPECT_EQ(max_global_vsiz, 700u);
    ASSERT_NE(kesk_entry(2, 2), nullptr);
    ASSERT_NE(kesk_entry(2, 5), nullptr);
    ASSERT_NE(kesk_entry(2, 1), nullptr);
    EXPECT_EQ(kesk_entry(2, 2)->flags, FU_KESK_FLAG_SAVE_TO_STARTUP);
    EXPECT_EQ(kesk_entry(2, 5)->params.max_value_size, 700u);
    EXPECT_EQ(kesk_entry(2, 1)->params.max_key_size, 20u);
    EXPECT_EQ(kesk_entry(2, 1)->params.max_value_size, 700u + 40u + 8u);
    // The names are printed before any store is installed.
    EXPECT_LT(out.find("fu_global_kesk_init: saved config base kesk name - psaved\n"),
              out.find("fu_kesk_entry_install"));
    EXPECT_EQ(hadro_ctl_call_count("hadro_set_tenx_ctxt"), 0u);
}

// ---- restart matrix across processes ----

// The stores of the matrix: runtime, config, the debug store, an application
// store that is never destroyed and one kept with the running configuration.
struct Store {
    u32 type;
    const char *uri;
};
// The position in this array is the index into Row::after, so both must keep the same order. The
// names repeat those in matrix_list, and the flash:/run/ prefix is the running URI that
// write_script gives tenx 1.
constexpr Store kStores[] = {{FU_KESK_TYPE_RUNTIME, "flash:/run/rt"},   {FU_KESK_TYPE_CONFIG, "flash:/run/cfg"},
                             {FU_KESK_TYPE_DEBUG, "flash:/run/debug"}, {20, "flash:/run/nd"},
                             {21, "flash:/run/rk"}};

// One restart: the restart kinds of the own tenx, the upgrade flag, and what
// each store holds afterwards ("old": the filled value, "" empty, "S" the
// saved copy's).
struct Row {
    // Serves as the test's name, as the name of the directory holding the stores and as the key by
    // which the child finds its row, so it must be unique and made of letters and digits.
    const char *name;
    // Written to the script for tenx 1 as it stands, and also searched for "stateless" to decide
    // the process-wide flag.
    const char *kinds;
    bool upgrade_flag;
    const char *after[5];
    int present;
};
// In the first row only the never-destroyed store keeps its value and config gets the saved copy.
// With the running configuration kept, the runtime store alone is emptied. The last row has the
// same restart kind as the first, yet the upgrade flag leaves every store as it was.
constexpr Row kRows[] = {
    {"StatelessWithoutRunningCfg", "stateless", false, {"", "S", "", "old", ""}, 1},
    {"StatelessWithRunningCfg", "stateless,running_cfg", false, {"", "old", "old", "old", "old"}, 1},
    {"Stateful", "stateful", false, {"old", "old", "old", "old", "old"}, 0},
    {"UpgradeFlag", "stateless", true, {"old", "old", "old", "old", "old"}, 0},
};

fu_global_kesk_service_list_t *matrix_list()
{
    // The names are static because the returned list outlives this call. The debug store is left
    // out since the set-up adds it by itself.
    static char rt[] = "rt", cfg[] = "cfg", nd[] = "nd", rk[] = "rk";
    return make_list({kesk_desc(FU_KESK_TYPE_RUNTIME, rt), kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
                      kesk_desc(20, nd, FU_KESK_FLAG_NO_DESTROY), kesk_desc(21, rk, FU_KESK_FLAG_RUNNING_CFG_KEEP)});
}

// The script of a child: the system manager's URIs, its restart kinds and
// whether the service serves every tenx.
std::string write_script(const std::string &folder, const std::string &kinds1, const std::string &kinds2)
{
    // Keys without a number are for tenx 1 and those ending in .2 for tenx 2. Opening the file
    // truncates it, so a second call for the same folder replaces the earlier script.
    std::string path = folder + "/hadro.script";
    std::ofstream out(path);
    out << "running_cfg_uri=flash:/run/\nstartup_cfg_uri=flash:/start/\ndebug_cfg_uri=flash:/dbg/\n"
        << "running_cfg_uri.2=flash:/run2/\nstartup_cfg_uri.2=flash:/start2/\n"
        << "restart.1=" << kinds1 << "\nrestart.2=" << kinds2 << "\n";
    return path;
}

class KeskRestart : public KeskSetup {
  protected:
    // Starts the stores of the own tenx (and of tenx 2) as the start-up would.
    void start(bool with_tenx2)
    {
        is_parent_hadro = 1;
        // The flag is added, not assigned, because ChildRestarts may have set the upgrade flag
        // just before. All the globals here must be in place before initialize reads them.
        fu_global.flags |= FU_GLOBAL_FLAG_KESK2;
        if (with_tenx2)
            fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
        is_stateless_restart = std::getenv("KELVO_TEST_STATELESS") ? 1 : 0;
        ASSERT_EQ(initialize(matrix_list()), FU_OK);
        if (with_tenx2) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(fu_tenx_kesk_initialize(2, fu_global.kesk_service), FU_OK);
            testing::internal::GetCapturedStdout();
        }
    }
};

// Child: fills every store of the matrix and the config store's saved copy.
TEST_F(KeskRestart, ChildFills)
{
    // An ordinary run of the whole program also reaches this test, but only a spawned child has
    // the store root and script it needs.
    if (!kelvo_test::in_spawned_child()) GTEST_SKIP() << "runs in a spawned child";
    bool tenx2 = std::getenv("KELVO_TEST_TENX2") != nullptr;
    start(tenx2);
    std::string k = "k", v = "old";
    // The datums point into the strings and carry lengths without a terminator, so k and v must
    // stay alive and unchanged until the last store call.
    kesk_datum_t dk{k.data(), 1}, dv{v.data(), 3};
    for (u16 tenx : {1, 2}) {
        if (tenx == 2 && !tenx2) break;
        for (const Store &s : kStores) {
            fu_kesk_entry_t *e = kesk_entry(tenx, s.type);
            ASSERT_NE(e, nullptr);
            ASSERT_NE(e->service, nullptr);
            EXPECT_EQ(kesk2_store(e->service, &dk, &dv), 0u);
        }
    }
    kesk2_params_t p{0, 0, 0, 1};
    uint32_t code = 1;
    // The saved copy lies under the start-up URI with the config store's name. It has a key of its
    // own, "saved", so the restarted child can tell a restored copy from a store that was simply
    // kept.
    kesk_handle_t *saved = kesk2_open("flash:/start/cfg", KESK2_OPEN_CREATE, 7, 0, &p, &code);
    ASSERT_NE(saved, nullptr);
    std::string sk = "saved", sv = "S";
    kesk_datum_t dsk{sk.data(), 5}, dsv{sv.data(), 1};
    EXPECT_EQ(kesk2_store(saved, &dsk, &dsv), 0u);
    kesk2_close(saved);
}

// Child: restarts on the same stores and checks them against its row.
TEST_F(KeskRestart, ChildRestarts)
{
    if (!kelvo_test::in_spawned_child()) GTEST_SKIP() << "runs in a spawned child";
    const char *row_name = std::getenv("KELVO_TEST_ROW");
    ASSERT_NE(row_name, nullptr);
    bool tenx2 = std::getenv("KELVO_TEST_TENX2") != nullptr;
    const Row *row = nullptr;
    for (const Row &r : kRows)
        if (std::string(r.name) == row_name) row = &r;
    ASSERT_NE(row, nullptr);
    if (row->upgrade_flag) fu_global.flags = FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE;
    start(tenx2);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(kStores[i].uri);
        std::string want = row->after[i];
        // A store expected to be empty must still exist and be open: emptying means that it is
        // made anew, not that it goes missing.
        EXPECT_EQ(kesk_ctl_stat(kStores[i].uri, nullptr, nullptr), 1);
        // Two keys tell the three outcomes apart: "old" has k and no saved, "S" has saved and no
        // k, and an empty store has neither. For config this proves that the saved copy replaces
        // the old content and is not merged into it.
        EXPECT_EQ(kelvo_test::kesk_value(kStores[i].uri, "k"), want == "old" ? "old" : "<none>");
        EXPECT_EQ(kelvo_test::kesk_value(kStores[i].uri, "saved"), want == "S" ? "S" : "<none>");
        EXPECT_NE(kesk_entry(1, kStores[i].type)->service, nullptr);
    }
    EXPECT_EQ(is_startup_config_present, row->present);
    if (tenx2) {
        // A stateful tenx keeps its stores, also in a stateless process.
        for (const char *uri : {"flash:/run2/rt", "flash:/run2/cfg", "flash:/run2/debug", "flash:/run2/nd"})
            EXPECT_EQ(kelvo_test::kesk_value(uri, "k"), "old") << uri;
    }
}

// Fills a fresh root in one child, restarts on it in another.
void run_row(const std::string &row, const char *kinds, bool stateless, bool tenx2)
{
    std::string root = kelvo_test::kesk_root() + "/" + row;
    std::filesystem::create_directories(root);
    // The filling child always runs with stateful restart kinds and without the stateless
    // variable, so nothing is emptied while the stores are being filled. The script must stay at
    // index 1, where it is exchanged for the restart.
    std::vector<std::string> env = {"KELVO_KESK_ROOT=" + root,
                                    "KELVO_HADRO_SCRIPT=" + write_script(root, "stateful", "stateful")};
    if (tenx2) env.push_back("KELVO_TEST_TENX2=1");
    // A failed fill ends the row here, since a restart on unfilled stores would say nothing.
    // Separate processes give the restart fresh globals, with only the files under root carried
    // over.
    ASSERT_EQ(kelvo_test::spawn_self("KeskRestart.ChildFills", env), 0);
    env[1] = "KELVO_HADRO_SCRIPT=" + write_script(root, kinds, "stateful");
    env.push_back("KELVO_TEST_ROW=" + row);
    if (stateless) env.push_back("KELVO_TEST_STATELESS=1");
    EXPECT_EQ(kelvo_test::spawn_self("KeskRestart.ChildRestarts", env), 0) << row;
}

class KeskMatrix : public KeskSetup, public ::testing::WithParamInterface<Row> {};

TEST_P(KeskMatrix, RestartOnTheSameStores)
{
    const Row &r = GetParam();
    // The upgrade row counts as stateless here too, so its stores survive through the flag alone.
    run_row(r.name, r.kinds, std::string(r.kinds).find("stateless") != std::string::npos, false);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeskMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

TEST_F(KeskSetup, StatefulTenx2InAStatelessProcessKeepsItsStores)
{
    // Tenx 1 is still checked against the row and loses its stores, while tenx 2, stateful in the
    // script, keeps its own. The choice is thus made for each tenx and not for the whole process.
    run_row("StatelessWithoutRunningCfg", "stateless", true, true);
}

}  // namespace
