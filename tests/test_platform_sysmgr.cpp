// The system-manager and platform-database stand-ins' control paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"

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
    // Comparing with plain numbers also pins the values of the constants set above, which the
    // script uses in numeric form.
    EXPECT_EQ(1u, hadro_tenx_srv_type_get());
    EXPECT_EQ(3u, hadro_srv_type_get());
    EXPECT_EQ(500u, hadro_heartbeat_timeout_get());
}

TEST_F(SysMgr, RestartKindsFollowTheTenxContext)
{
    // Restart kinds are kept per tenx context. Here entry 0 answers until a context is set, and
    // again after the context is reset.
    hadro_ctl_set_restart(0, HADRO_CTL_RESTART_STATELESS);
    hadro_ctl_set_restart(2, HADRO_CTL_RESTART_STATEFUL | HADRO_CTL_RESTART_UPGRADE);
    EXPECT_EQ(1, hadro_is_stateless_restart());
    EXPECT_EQ(0, hadro_is_stateful_restart());
    // From here the same getters answer for tenx 2, whose two kinds were combined as bits.
    ASSERT_EQ(0, hadro_set_tenx_ctxt(2));
    EXPECT_EQ(0, hadro_is_stateless_restart());
    EXPECT_EQ(1, hadro_is_stateful_restart());
    EXPECT_EQ(1, hadro_is_upgrade_restart());
    EXPECT_EQ(2u, hadro_ctl_tenx_ctxt());
    ASSERT_EQ(0, hadro_reset_tenx_ctxt());
    EXPECT_EQ(1, hadro_is_stateless_restart());
    // An out-of-range context is refused with a negative errno as the return value.
    EXPECT_EQ(-EINVAL, hadro_set_tenx_ctxt(6));
}

TEST_F(SysMgr, HeartbeatsAreCountedWhileSupervisionIsOn)
{
    EXPECT_EQ(0, hadro_try_sending_heartbeat());
    // The argument 1 turns supervision off. The next try still returns 0 but is not counted, so
    // the heartbeat count stays at 1.
    EXPECT_EQ(0, hadro_heartbeat(1));
    EXPECT_EQ(1, hadro_ctl_heartbeat_disabled());
    EXPECT_EQ(0, hadro_try_sending_heartbeat());
    EXPECT_EQ(1u, hadro_ctl_heartbeat_count());
    EXPECT_EQ(0, hadro_heartbeat(0));
    // hadro_heartbeat(0) counts as a heartbeat itself. The call count below is also 2, but for
    // another reason: it counts both tries, sent or not.
    EXPECT_EQ(2u, hadro_ctl_heartbeat_count());
    EXPECT_EQ(2u, hadro_ctl_call_count("hadro_try_sending_heartbeat"));
    ASSERT_EQ(0, hadro_ctl_fail_next("hadro_heartbeat", -EIO, EIO));
    EXPECT_EQ(-EIO, hadro_heartbeat(0));
    // A call that fails on demand adds no heartbeat.
    EXPECT_EQ(2u, hadro_ctl_heartbeat_count());
}

TEST_F(SysMgr, StartupUriIsNullUntilSet)
{
    EXPECT_EQ(nullptr, hadro_startup_cfg_uri_get());
    hadro_ctl_set_startup_cfg_uri("flash:/cfg/");
    EXPECT_STREQ("flash:/cfg/", hadro_startup_cfg_uri_get());
    // An empty string clears the setting, so the getter goes back to null instead of returning "".
    hadro_ctl_set_startup_cfg_uri("");
    EXPECT_EQ(nullptr, hadro_startup_cfg_uri_get());
}

TEST_F(SysMgr, EveryCallIsRecordedInOrderWithItsArguments)
{
    hadro_ctl_set_restart(2, HADRO_CTL_RESTART_STATEFUL);
    EXPECT_EQ(0, hadro_set_tenx_ctxt(2));
    // This gives 1 only because context 2 is in force; the kind was set for that tenx alone.
    EXPECT_EQ(1, hadro_is_stateful_restart());
    EXPECT_EQ(0, hadro_reset_tenx_ctxt());
    EXPECT_EQ(-EINVAL, hadro_set_tenx_ctxt(9));
    EXPECT_EQ(0, hadro_heartbeat(1));
    struct Want {
        const char *fn, *args;
        int64_t result;
    } want[] = {{"hadro_set_tenx_ctxt", "2", 0},
                {"hadro_is_stateful_restart", "", 1},
                {"hadro_reset_tenx_ctxt", "", 0},
                {"hadro_set_tenx_ctxt", "9", -EINVAL},
                {"hadro_heartbeat", "1", 0}};
    ASSERT_EQ(sizeof want / sizeof want[0], hadro_ctl_call_record_count());
    uint64_t seq = 0;
    for (uint32_t i = 0; i < hadro_ctl_call_record_count(); ++i) {
        const standin_journal_entry_t *c = hadro_ctl_call_get(i);
        EXPECT_STREQ(want[i].fn, c->fn) << i;
        EXPECT_STREQ(want[i].args, c->args) << i;
        EXPECT_EQ(want[i].result, c->result) << i;
        EXPECT_GT(c->seq, seq) << i;
        seq = c->seq;
    }
    // Five calls fill indexes 0 to 4. Index 5 is null now and becomes valid with the next recorded
    // call.
    EXPECT_EQ(nullptr, hadro_ctl_call_get(5));

    // An armed failure is recorded with the result it gave.
    ASSERT_EQ(0, hadro_ctl_fail_next("hadro_tenx_get", 0, EIO));
    EXPECT_EQ(0u, hadro_tenx_get());
    EXPECT_EQ(0, hadro_ctl_call_get(5)->result);

    hadro_ctl_set_recording(0);
    hadro_tenx_get();
    EXPECT_EQ(6u, hadro_ctl_call_record_count());
    hadro_ctl_reset();
    // The reset both empties the record and turns recording back on.
    EXPECT_EQ(0u, hadro_ctl_call_record_count());
    hadro_tenx_get();
    EXPECT_EQ(1u, hadro_ctl_call_record_count());  // on again after reset
}

// The script's values hold from the first call (the library's load) and
// after every reset; the setters change them until the next reset.
TEST_F(SysMgr, ScriptGivesTheValuesAtLoadAndAfterReset)
{
    if (!kelvo_test::in_child()) {
        // The text also exercises the parser: a comment line, blanks around a key and its equals
        // sign, and comma-separated restart kinds for a numbered tenx.
        std::string script = kelvo_test::write_temp_file("hadro.script",
                                                         "# a tenx-aware standby\n"
                                                         "tenx=3\n"
                                                         "srv_type=3\n"
                                                         " tenx_srv_type = 1\n"
                                                         "supstate=2\n"
                                                         "heartbeat_ms=250\n"
                                                         "restart.3=stateful,upgrade\n"
                                                         "restart.1=stateless,running_cfg\n"
                                                         "startup_cfg_uri=flash:/cfg/\n");
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", script}});
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        return;
    }
    // The first round sees the values as loaded, the second sees them after the reset at the end
    // of the first.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(3u, hadro_tenx_get()) << round;
        EXPECT_EQ(3u, hadro_srv_type_get());
        EXPECT_EQ(1u, hadro_tenx_srv_type_get());
        EXPECT_EQ(2u, hadro_supstate_get());
        EXPECT_EQ(250u, hadro_heartbeat_timeout_get());
        // No context has been set, and the answers are those of restart.3, the entry for the
        // scripted tenx. Setting context 1 below switches them to restart.1.
        EXPECT_EQ(1, hadro_is_stateful_restart());
        EXPECT_EQ(1, hadro_is_upgrade_restart());
        EXPECT_EQ(0, hadro_is_stateless_restart());
        EXPECT_STREQ("flash:/cfg/", hadro_startup_cfg_uri_get());
        ASSERT_EQ(0, hadro_set_tenx_ctxt(1));
        EXPECT_EQ(1, hadro_is_stateless_restart());
        EXPECT_EQ(1, hadro_is_stateless_with_running_cfg_restart());
        EXPECT_EQ(0, hadro_is_stateful_restart());
        ASSERT_EQ(0, hadro_reset_tenx_ctxt());

        // These changes must be visible at once and gone in the next round, which expects the
        // script's values again.
        hadro_ctl_set_tenx(5);
        hadro_ctl_set_restart(3, 0);
        hadro_ctl_set_startup_cfg_uri(nullptr);
        EXPECT_EQ(5u, hadro_tenx_get());
        EXPECT_EQ(nullptr, hadro_startup_cfg_uri_get());
        hadro_ctl_reset();
    }
}

TEST_F(SysMgr, ScriptedConfigurationGettersAndRecordedCompletions)
{
    if (!kelvo_test::in_child()) {
        // The plain file_prefix serves when no context is set, and file_prefix.2 takes its place
        // in context 2.
        std::string script = kelvo_test::write_temp_file("hadro.script",
                                                         "service_name=svcA\n"
                                                         "running_cfg_uri=flash:/run/\n"
                                                         "debug_cfg_uri=flash:/dbg/\n"
                                                         "file_prefix=p_\n"
                                                         "file_prefix.2=q_\n");
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", script}});
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        return;
    }
    EXPECT_STREQ("svcA", hadro_service_name_get());
    EXPECT_STREQ("flash:/run/", hadro_running_cfg_uri_get());
    EXPECT_STREQ("flash:/dbg/", hadro_debug_cfg_uri_get());
    EXPECT_STREQ("p_", hadro_file_prefix_get());
    ASSERT_EQ(0, hadro_set_tenx_ctxt(2));
    EXPECT_STREQ("q_", hadro_file_prefix_get());
    // Each completion records the tenx context in force.
    EXPECT_STREQ("flash:/x/q_n", hadro_uri_complete("flash:/x/", hadro_file_prefix_get(), "n"));
    ASSERT_EQ(0, hadro_reset_tenx_ctxt());
    // A null prefix is simply left out, so the result is the base followed by the name.
    EXPECT_STREQ("flash:/x/n", hadro_uri_complete("flash:/x/", nullptr, "n"));
    // The first null comes from the armed failure although the arguments are good; the second
    // comes from the missing base and needs no arming.
    ASSERT_EQ(0, hadro_ctl_fail_next("hadro_uri_complete", 0, 0));
    EXPECT_EQ(nullptr, hadro_uri_complete("flash:/x/", "p_", "n"));
    EXPECT_EQ(nullptr, hadro_uri_complete(nullptr, "p_", "n"));
    // Other calls are recorded in between, so the completions are picked out by name. Their result
    // is 1 for a string and 0 for null, and the string itself appears in the arguments.
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < hadro_ctl_call_record_count(); ++i)
        if (std::string(hadro_ctl_call_get(i)->fn) == "hadro_uri_complete")
            seen.push_back(std::string(hadro_ctl_call_get(i)->args) + " = " +
                           std::to_string(hadro_ctl_call_get(i)->result));
    EXPECT_EQ(seen, (std::vector<std::string>{"flash:/x/, q_, n, ctxt 2 -> flash:/x/q_n = 1",
                                              "flash:/x/, NULL, n, ctxt 0 -> flash:/x/n = 1",
                                              "flash:/x/, p_, n, ctxt 0 -> NULL = 0",
                                              "NULL, p_, n, ctxt 0 -> NULL = 0"}));
    // The name on demand, and NULL once.
    hadro_ctl_set_service_name("other");
    EXPECT_STREQ("other", hadro_service_name_get());
    ASSERT_EQ(0, hadro_ctl_fail_next("hadro_service_name_get", 0, 0));
    EXPECT_EQ(nullptr, hadro_service_name_get());
    // The reset returns to the script's name, not to an empty one, and so discards "other".
    hadro_ctl_reset();
    EXPECT_STREQ("svcA", hadro_service_name_get());
}

TEST_F(SysMgr, ScriptThatCannotBeUnderstoodEndsTheProcess)
{
    // The child should abort before this branch returns. If the script were accepted, the child
    // would end normally and the signal check in the parent would fail.
    if (kelvo_test::in_child()) {
        hadro_tenx_get();
        return;  // not reached
    }
    // Each message names the offending key, except for a line without an equals sign. In the first
    // case the valid line before the bad one does not save the process.
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"tenx=3\nheartbeat=5\n", "unknown key 'heartbeat'"},
        {"tenx=three\n", "bad value for 'tenx'"},
        {"restart.6=stateless\n", "bad value for 'restart.6'"},
        {"restart.2=stateless,sometimes\n", "bad value for 'restart.2'"},
        {"tenx 3\n", "expected key=value"},
    };
    for (const Case &c : cases) {
        std::string script = kelvo_test::write_temp_file("bad.script", c.text);
        kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", script}});
        EXPECT_EQ(SIGABRT, r.signal) << c.text << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    // A script that is named but cannot be opened also ends the process; it is not treated as if
    // none were given.
    kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", "/nonexistent/hadro.script"}});
    EXPECT_EQ(SIGABRT, r.signal);
    EXPECT_NE(std::string::npos, r.err.find("cannot read the script")) << r.err;
}

TEST_F(SysMgr, ChassisTypeAndItsFailure)
{
    int32_t type = -1;
    welk_ctl_set_chassis_type(24);
    ASSERT_EQ(0, welk_get_chassis_type(&type));
    EXPECT_EQ(24, type);
    ASSERT_EQ(0, welk_ctl_fail_next("welk_get_chassis_type", -1, ENODEV));
    // Setting the output to -1 and errno to 0 beforehand shows that the failing call sets errno
    // and leaves the caller's variable untouched.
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
