// The shared test helper that puts every platform stand-in back to its defaults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "durno.h"
#include "durno_ctl.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kolt.h"
#include "kolt_ctl.h"
#include "loqet.h"
#include "loqet_ctl.h"
#include "mirbo.h"
#include "mirbo_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "syserr2str.h"
#include "syserr2str_ctl.h"
#include "welk.h"
#include "welk_ctl.h"

namespace {

TEST(ResetPlatform, EveryStandInIsBackToItsDefaults)
{
    pavo_msg_t m;
    ASSERT_EQ(0, pavo_ctl_inject_simple(3, 10, nullptr, 0, &m));
    ASSERT_EQ(0, durno_ctl_fail_next("durno_drop", -1, EIO));
    kelvo_client_ctl_set_process_result(0, KELVO_TILB_MSG_CONSUMED);
    welk_ctl_set_chassis_type(24);
    hadro_ctl_set_tenx(3);
    mirbo_ctl_set_level(0xffffffffu, 1);
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    loqet(1, &mirbo_dbg_modname, 0, "line\n");
    syserr2str_ctl_set(7, "seven");
    kolt_ctl_fail_alloc(0, 1);

    kelvo_test::reset_platform();

    EXPECT_EQ(0u, pavo_ctl_queue_depth(3));
    // The injected message must be gone altogether, not just taken off its queue.
    EXPECT_EQ(0u, pavo_ctl_live_count());
    EXPECT_EQ(0u, durno_ctl_call_count("durno_drop"));
    // Before the reset this call was set to report the message as consumed.
    EXPECT_EQ(KELVO_TILB_OK, kelvo_tilb_process_msg(3, &m));
    int32_t type = -1;
    ASSERT_EQ(0, welk_get_chassis_type(&type));
    EXPECT_EQ(0, type);
    EXPECT_EQ(1u, hadro_tenx_get());
    EXPECT_EQ(0, mirbo_chk_int(101, 0, 0, 1));
    EXPECT_EQ(0, mirbo_hist_event_subtype_check(0x730000u, 101));
    EXPECT_EQ(0u, loqet_ctl_line_count());
    EXPECT_STREQ("SYSERR 0x7", syserr2str(7));
    // The allocation failure armed above was never used, so it would hit this call if it had
    // survived.
    void *block = kolt_alloc(900, 1, 8);
    EXPECT_NE(nullptr, block);
    kolt_free(block);
}

}  // namespace
