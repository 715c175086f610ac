// The system-manager and platform-database stand-ins' control paths.
#include <gtest/gtest.h>

#include <cerrno>

#include "hadro.h"
#include "hadro_ctl.h"
#include "platform_env.h"
#include "welk.h"
#include "welk_ctl.h"

namespace {

class SysMgr : public ::testing::Test {
  protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }
};

TEST_F(SysMgr, DefaultsAndSettings)
{
    EXPECT_EQ(1u, hadro_tenx_get());
    EXPECT_EQ(HADRO_TENX_SRV_TYPE_UNAWARE, hadro_tenx_srv_type_get());
    EXPECT_EQ(HADRO_SUPSTATE_ACTIVE, hadro_supstate_get());
    EXPECT_EQ(0u, hadro_heartbeat_timeout_get());
    hadro_ctl_set_tenx(3);
    hadro_ctl_set_tenx_srv_type(HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL);
    hadro_ctl_set_srv_type(HADRO_SRV_TYPE_CONDITIONAL_SRV);
    hadro_ctl_set_heartbeat_timeout(500);
    EXPECT_EQ(3u, hadro_tenx_get());
    EXPECT_EQ(1u, hadro_tenx_srv_type_get());
    EXPECT_EQ(3u, hadro_srv_type_get());
    EXPECT_EQ(500u, hadro_heartbeat_timeout_get());
}

TEST_F(SysMgr, RestartKindsFollowTheTenxContext)
{
    hadro_ctl_set_restart(0, HADRO_CTL_RESTART_STATELESS);
    hadro_ctl_set_restart(2, HADRO_CTL_RESTART_STATEFUL | HADRO_CTL_RESTART_UPGRADE);
    EXPECT_EQ(1, hadro_is_stateless_restart());
    EXPECT_EQ(0, hadro_is_stateful_restart());
    ASSERT_EQ(0, hadro_set_tenx_ctxt(2));
    EXPECT_EQ(0, hadro_is_stateless_restart());
    EXPECT_EQ(1, hadro_is_stateful_restart());
    EXPECT_EQ(1, hadro_is_upgrade_restart());
    EXPECT_EQ(2u, hadro_ctl_tenx_ctxt());
    ASSERT_EQ(0, hadro_reset_tenx_ctxt());
    EXPECT_EQ(1, hadro_is_stateless_restart());
    EXPECT_EQ(-EINVAL, hadro_set_tenx_ctxt(6));
}

TEST_F(SysMgr, HeartbeatsAreCountedWhileSupervisionIsOn)
{
    EXPECT_EQ(0, hadro_try_sending_heartbeat());
    EXPECT_EQ(0, hadro_heartbeat(1));
    EXPECT_EQ(1, hadro_ctl_heartbeat_disabled());
    EXPECT_EQ(0, hadro_try_sending_heartbeat());
    EXPECT_EQ(1u, hadro_ctl_heartbeat_count());
    EXPECT_EQ(0, hadro_heartbeat(0));
    EXPECT_EQ(2u, hadro_ctl_heartbeat_count());
    EXPECT_EQ(2u, hadro_ctl_call_count("hadro_try_sending_heartbeat"));
    ASSERT_EQ(0, hadro_ctl_fail_next("hadro_heartbeat", -EIO, EIO));
    EXPECT_EQ(-EIO, hadro_heartbeat(0));
    EXPECT_EQ(2u, hadro_ctl_heartbeat_count());
}

TEST_F(SysMgr, ChassisTypeAndItsFailure)
{
    int32_t type = -1;
    welk_ctl_set_chassis_type(24);
    ASSERT_EQ(0, welk_get_chassis_type(&type));
    EXPECT_EQ(24, type);
    ASSERT_EQ(0, welk_ctl_fail_next("welk_get_chassis_type", -1, ENODEV));
    type = -1;
    errno = 0;
    EXPECT_EQ(-1, welk_get_chassis_type(&type));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(-1, type);
    welk_ctl_reset();
    ASSERT_EQ(0, welk_get_chassis_type(&type));
    EXPECT_EQ(0, type);
}

}  // namespace
