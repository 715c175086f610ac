// Transport options of a service's opcodes and the plug-in loader's callbacks.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <string>

#include "fsmutils.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace {

constexpr u32 kQ = 6;

class Plugin : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        pavo_ctl_set_opc_name(0x500, "OPC_FIVE");
        fu_global.tenx_srv_type = 0;
    }
    void TearDown() override
    {
        fu_global.tenx_srv_type = 0;
        // The loader test points this at an array on its own stack, so it must be cleared before
        // another test could follow it.
        fu_global.pavo_msg_info = nullptr;
        fu_global.pavo_msg_info_count = 0;
        kelvo_test::reset_platform();
    }
    static fu_pavo_msg_info_t rec(u32 opcode, u32 flags)
    {
        fu_pavo_msg_info_t r{};
        r.opcode = opcode;
        r.flags = flags;
        return r;
    }
    // The options of the opcode on kQ, -1 when none were set.
    static int options(u32 opcode, u32 q = kQ)
    {
        u32 o = 0;
        // -1 keeps "nothing was set" apart from options that were set to 0, which the first row of
        // the table needs.
        return pavo_ctl_get_options(q, opcode, &o) == 0 ? (int)o : -1;
    }
};

TEST_F(Plugin, FlagsServiceTypeAndTenxGiveTheOptions)
{
    const u32 notif_all = FU_OPC_PAVO_NOTIF | FU_OPC_NOTIFY_ALL_CONTEXTS;
    // Each flag adds one bit: option 1 gives 0x1, log 0x2 and notification 0x10, so all three give
    // 0x13. On a tenx-aware service, a notification on tenx 2 without the all-contexts flag drops
    // the whole record, including its log bit.
    struct Row {
        u32 flags;
        u32 srv_type;
        u32 q_tenx;
        int want; /* -1: nothing set */
        bool skip_line;
    } rows[] = {
        {0, 0, 1, 0, false},
        {FU_OPC_PAVO_OPTION_1, 0, 1, 0x1, false},
        {FU_OPC_PAVO_LOG, 0, 1, 0x2, false},
        {FU_OPC_PAVO_NOTIF, 0, 1, 0x10, false},
        {FU_OPC_PAVO_OPTION_1 | FU_OPC_PAVO_LOG | FU_OPC_PAVO_NOTIF, 0, 1, 0x13, false},
        {FU_OPC_NO_QUEUE_OPTIONS | FU_OPC_PAVO_OPTION_1, 0, 1, -1, false},
        {FU_OPC_NO_QUEUE_OPTIONS | FU_OPC_PAVO_NOTIF, GLOBAL_TENX_AWARE_SERVICE, 2, -1, false},
        // Not tenx-aware: every queue gets everything.
        {FU_OPC_PAVO_NOTIF, 0, 2, 0x10, false},
        // Tenx-aware: notifications only on tenx 1 unless asked for every tenx.
        {FU_OPC_PAVO_NOTIF | FU_OPC_PAVO_LOG, GLOBAL_TENX_AWARE_SERVICE, 2, -1, true},
        {notif_all, GLOBAL_TENX_AWARE_SERVICE, 2, 0x10, false},
        {FU_OPC_PAVO_NOTIF, GLOBAL_TENX_AWARE_SERVICE, 1, 0x10, false},
        {notif_all, GLOBAL_TENX_AWARE_SERVICE, 1, 0x10, false},
        {FU_OPC_PAVO_LOG, GLOBAL_TENX_AWARE_SERVICE, 3, 0x2, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "flags " << r.flags << " type " << r.srv_type << " tenx " << r.q_tenx);
        // Options from the row before would otherwise still be found when this row expects none.
        // The reset also forgets the opcode name, so it is set again.
        kelvo_test::reset_platform();
        pavo_ctl_set_opc_name(0x500, "OPC_FIVE");
        pavo_ctl_set_q_tenx(kQ, r.q_tenx);
        fu_global.tenx_srv_type = r.srv_type;
        fu_pavo_msg_info_t one = rec(0x500, r.flags);
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_reg_opcode(kQ, &one, 1), FU_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(options(0x500), r.want);
        const std::string skip =
            "fu_plugin_reg_opcode:Skipping pavo-not (OPC_FIVE) registration for tenx" + std::to_string(r.q_tenx) + "\n";
        // The skip line must be the entire output, so a record that is skipped cannot also report
        // a registration.
        EXPECT_EQ(out == skip, r.skip_line) << out;
        // rfind with position 0 tests for a prefix. The opcode is printed in decimal: 0x500 is
        // 1280.
        const bool registered = out.rfind("fu_plugin_reg_opcode(", 0) == 0 &&
                                out.find("): registered OPC_FIVE(1280) with q\n") != std::string::npos;
        EXPECT_EQ(registered, r.want >= 0) << out;
    }
}

TEST_F(Plugin, OneFailedSetLeavesTheOthersAlone)
{
    fu_pavo_msg_info_t recs[] = {rec(0x500, FU_OPC_PAVO_LOG), rec(0x501, FU_OPC_PAVO_OPTION_1),
                                 rec(0x502, FU_OPC_PAVO_NOTIF)};
    pavo_ctl_set_opc_name(0x501, "OPC_BAD");
    // Records are handled in order with one call each, so the second call belongs to 0x501.
    // Registration still returns FU_OK and goes on to 0x502.
    ASSERT_EQ(pavo_ctl_fail_nth("pavo_options_set", 2, -1, EIO), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_plugin_reg_opcode(kQ, recs, 3), FU_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(options(0x500), 0x2);
    EXPECT_EQ(options(0x501), -1);
    EXPECT_EQ(options(0x502), 0x10);
    EXPECT_NE(out.find("): (Warning) " + std::to_string(EIO) + " in pavo_options_set for OPC_BAD (1281)\n"),
              std::string::npos)
        << out;
    // A count of 0 sets nothing.
    EXPECT_EQ(fu_plugin_reg_opcode(kQ + 1, recs, 0), FU_OK);
    EXPECT_EQ(options(0x500, kQ + 1), -1);
}

TEST_F(Plugin, LoaderCallbacksThroughTheDynamicLoader)
{
    Dl_info info{};
    // Finds the library that holds fu_reg_opcode. Opening that same file gives a handle to the
    // copy already loaded, so the callbacks see the same fu_global this test fills in.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&fu_reg_opcode), &info), 0);
    void *lib = dlopen(info.dli_fname, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto load = reinterpret_cast<u32 (*)(void)>(dlsym(lib, "plugincb_apps_load_init"));
    auto unload = reinterpret_cast<void (*)(void)>(dlsym(lib, "plugincb_apps_unload_fini"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(unload, nullptr);
    fu_pavo_msg_info_t recs[] = {rec(0x500, FU_OPC_PAVO_OPTION_1 | FU_OPC_PAVO_NOTIF),
                                 rec(0x501, FU_OPC_NO_QUEUE_OPTIONS)};
    // The load callback takes no arguments; the queue, the records and their count all reach it
    // through fu_global and must be set before the call.
    fu_global.pavo_q = kQ;
    fu_global.pavo_msg_info = recs;
    fu_global.pavo_msg_info_count = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(options(0x500), 0x11);
    EXPECT_EQ(options(0x501), -1);
    unload();
    // Unloading does not take back the options that loading set.
    EXPECT_EQ(options(0x500), 0x11);
    dlclose(lib);
}

}  // namespace
