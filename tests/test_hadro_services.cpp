// The system manager's value-name tables, timer arguments, the CPU speed and
// the small services of the life cycle.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brasc_ctl.h"
#include "container_probe.h"
#include "error_log.h"
#include "fsmutils.h"
#include "platform_env.h"

// The child started in run_with_cpu_khz gets a copy of this environment with one variable
// replaced. POSIX leaves the declaration to the program.
extern char **environ;

namespace {

using kelvo_test::LiveBlocks;

// Every row of every table, in its table's order.
struct EnumCase {
    // Gives the name for a value, or a null pointer when the table has no such row.
    const char *(*find)(s32);
    // Gives the value for a name in upper or lower case. An unknown name gives 0, which is also
    // the value of the first row in each table here, so the caller cannot tell the two apart.
    s32 (*str2enum)(const char *);
    std::vector<std::pair<s32, const char *>> rows;
};

// Expands to two initialisers in the order of EnumCase's first two members: ENUM_FNS(hadro_hap_t)
// becomes __hadro_hap_t_find, __hadro_hap_t_str2enum. The two function types differ, so a swapped
// order would not compile.
#define ENUM_FNS(e) __##e##_find, __##e##_str2enum

// The list is built on the first call, and later calls return a reference to the same vector.
// Values and names are written as literals, not taken from the enums, so a renumbered constant or
// an altered string in the library makes a row fail.
const std::vector<EnumCase> &enum_cases()
{
    static const std::vector<EnumCase> cases = {
        {ENUM_FNS(hadro_supstate_t),
         {{0, "HADRO_SUPSTATE_UNKNOWN"}, {1, "HADRO_SUPSTATE_ACTIVE"}, {2, "HADRO_SUPSTATE_STANDBY"},
          {3, "HADRO_SUPSTATE_COLD_STANDBY"}, {4, "HADRO_SUPSTATE_OFFLINE"}}},
        {ENUM_FNS(hadro_cardstate_t),
         {{0, "HADRO_CARDSTATE_UNKNOWN"}, {1, "HADRO_CARDSTATE_ACTIVE"}, {2, "HADRO_CARDSTATE_STANDBY"},
          {3, "HADRO_CARDSTATE_COLD_STANDBY"}, {4, "HADRO_CARDSTATE_OFFLINE"}, {5, "HADRO_CARDSTATE_LC_NORMAL"},
          {6, "HADRO_CARDSTATE_LC_NON_DISRUPTIVE_UPGRADE"}}},
        {ENUM_FNS(hadro_exitcode_t),
         {{0, "HADRO_EXITCODE_SUCCESS"}, {1, "HADRO_EXITCODE_SYSERR"}, {2, "HADRO_EXITCODE_NOMEM"},
          {3, "HADRO_EXITCODE_TRANSL_FAILED"}, {4, "HADRO_EXITCODE_SIGTERM"}, {5, "HADRO_EXITCODE_PARSEERR"},
          {6, "HADRO_EXITCODE_CFGACTIONERR"}, {7, "HADRO_EXITCODE_GSYNCERR"}, {8, "HADRO_EXITCODE_TIMEDOUT"},
          {9, "HADRO_EXITCODE_UPGRADE_FAIL"}, {10, "HADRO_EXITCODE_GSYNCFAILED"},
          {11, "HADRO_EXITCODE_CORE_CLIENT_ERR"}, {12, "HADRO_EXITCODE_GSYNCFAILED_NONFATAL"},
          {13, "HADRO_EXITCODE_CFGACTIONTIMEOUT"}, {14, "HADRO_EXITCODE_RTDBCTRLTIMEOUT"},
          {15, "HADRO_EXITCODE_RTDBCTRL_SRVFAILURE"}, {20, "HADRO_EXITCODE_FAILURE_NOZELTA"},
          {64, "HADRO_EXITCODE_USERDEF"}, {65, "HADRO_EXITCODE_FIPS_FAILURE"}, {127, "HADRO_EXITCODE_DLFAILURE"},
          {99, "HADRO_EXITCODE_COND_SCRIPT_SUCCESS"}}},
        {ENUM_FNS(hadro_srv_death_reason_t),
         {{0, "HADRO_DEATH_REASON_FAILURE_UNKNOWN"}, {1, "HADRO_DEATH_REASON_FAILURE_EXIT"},
          {2, "HADRO_DEATH_REASON_FAILURE_SIGNAL"}, {3, "HADRO_DEATH_REASON_FAILURE_SIGTERM"},
          {4, "HADRO_DEATH_REASON_SOFTWARE_UPGRADE"}, {5, "HADRO_DEATH_REASON_CONFIG_UPDATE"},
          {6, "HADRO_DEATH_REASON_CONFIG_REMOVED"}, {7, "HADRO_DEATH_REASON_SHUTDOWN"},
          {8, "HADRO_DEATH_REASON_ABORT"}, {9, "HADRO_DEATH_REASON_FAILURE_HEARTBEAT"},
          {10, "HADRO_DEATH_REASON_EXTERNAL_TERMINATED"}, {11, "HADRO_DEATH_REASON_GRACEFUL_EXIT"},
          {12, "HADRO_DEATH_REASON_FAILURE_NOZELTA"}, {13, "HADRO_DEATH_REASON_TIMEOUT"},
          {14, "HADRO_DEATH_REASON_FS_UPG"}, {15, "HADRO_DEATH_REASON_UNAWARE_SRV_CLEANUP"},
          {16, "HADRO_DEATH_REASON_SRVFAILURE"}, {17, "HADRO_DEATH_REASON_LC_UPG"},
          {18, "HADRO_DEATH_REASON_TENX_DELETE"}}},
        {ENUM_FNS(hadro_notification_t),
         {{0, "HADRO_START_NOTIFICATION"}, {1, "HADRO_STOP_NOTIFICATION"}, {2, "HADRO_HANDSHAKE_NOTIFICATION"}}},
        {ENUM_FNS(hadro_hap_t),
         {{0, "HADRO_RESTART_NO"}, {1, "HADRO_RESTART_STATELESS"}, {2, "HADRO_RESTART_STATEFUL"},
          {3, "HADRO_RESTART_UNKNOWN"}}},
        {ENUM_FNS(sysdir_enum_t),
         {{0, "SYSDIR_CONFIG_SUCCESS_LOG_DIR"}, {1, "SYSDIR_CONFIG_FAIL_LOG_DIR"}, {2, "SYSDIR_ASCII_CONFIG_DIR"},
          {3, "SYSDIR_SRV_LOG_DIR"}, {4, "SYSDIR_FTP_DIR"}, {5, "SYSDIR_TMP_DIR"}, {6, "SYSDIR_SRV_CORE_DIR"},
          {7, "SYSDIR_TMP_CORE_DIR"}, {8, "SYSDIR_BIN_CONFIG_DIR"}, {9, "SYSDIR_TOTAL_NUM_DIRS"}}},
        {ENUM_FNS(hadro_swover_reason_t),
         {{0, "HADRO_UNKNOWN_SWOVER"}, {1, "HADRO_HAP_FAILURE_SWOVER"}, {2, "HADRO_UPGRADE_FAILURE_SWOVER"},
          {3, "HADRO_FATAL_ERROR_SWOVER"}, {4, "HADRO_USER_REQ_SWOVER"}, {5, "HADRO_SUP_REMOVED_SWOVER"}}},
        {ENUM_FNS(hadro_redundancy_mode_t),
         {{0, "HADRO_REDUN_MODE_HA"}, {1, "HADRO_REDUN_MODE_WARM"}, {2, "HADRO_REDUN_MODE_NONE"}}},
        {ENUM_FNS(hadro_srv_start_reason_t),
         {{0, "HADRO_START_FIRST_TIME"}, {1, "HADRO_START_ON_DEMAND"}, {2, "HADRO_START_REASON_HAP"},
          {3, "HADRO_START_REASON_UNKNOWN"}, {4, "HADRO_START_POLL_START"}, {5, "HADRO_START_SRV_ENABLED"}}},
        {ENUM_FNS(hadro_gsync_status_t),
         {{0, "HADRO_GSYNC_STATUS_DONE"}, {1, "HADRO_GSYNC_STATUS_FAILED"}, {2, "HADRO_GSYNC_STATUS_IN_PROGRESS"}}},
        {ENUM_FNS(hadro_srv_type_t),
         {{0, "HADRO_SRV_TYPE_INVALID_SRV"}, {1, "HADRO_SRV_TYPE_ASAP_SRV"}, {2, "HADRO_SRV_TYPE_ON_DEMAND_SRV"},
          {3, "HADRO_SRV_TYPE_CONDITIONAL_SRV"}}},
        {ENUM_FNS(hadro_srv_node_t), {{0, "HADRO_SRV_NODE_LC"}, {1, "HADRO_SRV_NODE_SUP"}}},
        {ENUM_FNS(hadro_tenx_policy_t),
         {{0, "HADRO_TENX_POLICY_RESET"}, {1, "HADRO_TENX_POLICY_RESTART"}, {2, "HADRO_TENX_POLICY_BRINGDOWN"}}},
        {ENUM_FNS(hadro_tenx_srv_type_t),
         {{0, "HADRO_TENX_SRV_TYPE_UNAWARE"}, {1, "HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL"},
          {2, "HADRO_TENX_SRV_TYPE_POLICY_AWARE_LOCAL"}}},
        {ENUM_FNS(hadro_tenx_delete_reason_t),
         {{0, "HADRO_TENX_DELETE_GRACEFUL"}, {1, "HADRO_TENX_DELETE_UNGRACEFUL"}, {2, "HADRO_TENX_DELETE_SWOVER"}}},
    };
    return cases;
}

TEST(EnumTables, EveryRowFoundBothWays)
{
    // Ties the test to the number of tables: a table dropped from the list would otherwise go
    // untested with no failure to show it.
    ASSERT_EQ(enum_cases().size(), 16u);
    for (const EnumCase &c : enum_cases()) {
        for (const auto &[value, name] : c.rows) {
            // A missing row ends the test here and prints the name that was expected, since the
            // null result alone would not tell which row it was.
            ASSERT_NE(c.find(value), nullptr) << name;
            EXPECT_STREQ(c.find(value), name);
            EXPECT_EQ(c.str2enum(name), value) << name;
            // The lookup by name must ignore case, so the same row is tried again in lower case:
            // "hadro_start_on_demand" must give 1 just as "HADRO_START_ON_DEMAND" does.
            std::string lower(name);
            for (char &ch : lower)
                ch = static_cast<char>(tolower(ch));
            EXPECT_EQ(c.str2enum(lower.c_str()), value) << lower;
        }
        // Past the end, a name not in the table, the empty name and NULL.
        EXPECT_EQ(c.find(1000), nullptr);
        // The parameter is signed, so a bound checked at the upper end alone would let -1 through
        // to the memory before the table.
        EXPECT_EQ(c.find(-1), nullptr);
        EXPECT_EQ(c.str2enum("NOT_A_NAME"), 0);
        EXPECT_EQ(c.str2enum(""), 0);
        EXPECT_EQ(c.str2enum(nullptr), 0);
    }
}

TEST(EnumTables, EdgeRows)
{
    // In the rows above, 99 comes after 127. A search that relied on ascending values and stopped
    // at the first larger one would miss it.
    EXPECT_STREQ(__hadro_exitcode_t_find(99), "HADRO_EXITCODE_COND_SCRIPT_SUCCESS");
    // 16 lies in the gap between 15 and 20. The value is therefore not a row index: the table has
    // more than 16 rows, yet 16 has no name.
    EXPECT_EQ(__hadro_exitcode_t_find(16), nullptr);
    // One past the last card state, which is 6.
    EXPECT_EQ(__hadro_cardstate_t_find(7), nullptr);
    EXPECT_EQ(__hadro_srv_type_t_str2enum("hadro_srv_type_conditional_srv"), 3);
    // This name shares its prefix with the real rows, so a match on the leading characters is not
    // enough.
    EXPECT_EQ(__hadro_supstate_t_str2enum("HADRO_SUPSTATE_NONE"), 0);
    EXPECT_EQ(__hadro_hap_t_str2enum(""), 0);
}

// The tests write to process-wide variables of the library, so the fixture puts these back to a
// known state on both sides of each test.
class SmallServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        fu_global.gresource_id_size = 0;
        fu_global.app_syslog_fn = nullptr;
        saved_khz_ = fu_cpu_khz;
    }
    // googletest runs this even after a failed ASSERT has left the test body early, so a forced
    // CPU speed or a callback cannot leak into the next test.
    void TearDown() override
    {
        fu_global.gresource_id_size = 0;
        fu_global.app_syslog_fn = nullptr;
        fu_cpu_khz = saved_khz_;
        kelvo_test::reset_platform();
    }
    // The speed as it stood when the test began. CpuSpeed also takes it as the result of the read
    // at load time, which holds as long as each test that changes fu_cpu_khz puts it back.
    u32 saved_khz_ = 0;
};

TEST_F(SmallServices, TimerArguments)
{
    // Counts the timer argument blocks now allocated: 1 while a record from fu_timer_arg_new
    // exists, 0 once it is destroyed or when its allocation failed.
    LiveBlocks live(FU_MEM_fu_timer_arg_t);
    fu_timer_arg_t rec{};
    // A marker: it must still be there after an init that has no configured size to store.
    rec.length = 77;
    EXPECT_EQ(fu_timer_arg_init(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_timer_arg_init(&rec), 0u);  // no configured size: unchanged
    EXPECT_EQ(rec.length, 77u);
    EXPECT_EQ(rec.data, nullptr);

    // {configured size, asked size, data set, length}
    struct Row {
        // The length is 4 plus the asked size, or 4 plus the configured size when 0 is asked: {8,
        // 0} gives 12 and {8, 3} gives 7. Whether data is set depends on the configured size
        // alone, so {0, 5} has a length of 9 but no data.
        u32 configured, asked;
        bool data;
        u32 length;
    };
    const Row rows[] = {{0, 0, false, 4}, {8, 0, true, 12}, {0, 5, false, 9}, {8, 3, true, 7}, {4, 16, true, 20}};
    for (const Row &r : rows) {
        // Both fu_timer_arg_new and fu_timer_arg_init below read this size, so it has to be set
        // before either call.
        fu_global.gresource_id_size = r.configured;
        fu_timer_arg_t *a = fu_timer_arg_new(r.asked);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->length, r.length) << r.configured << "/" << r.asked;
        EXPECT_EQ(a->data != nullptr, r.data);
        if (r.data) {
            // The id's bytes follow the record directly in the same block. That is why the live
            // count is 1 and a single destroy releases both.
            EXPECT_EQ(a->data, reinterpret_cast<u8 *>(a + 1));
            // The configured id fits, whatever size was asked for (ASan checks).
            std::memset(a->data, 0xab, r.configured);
        }
        EXPECT_EQ(a->rsvd1, 0u);
        EXPECT_EQ(a->rsvd2, 0u);
        EXPECT_EQ(live.count(), 1);
        // Init by itself stores the bare configured size, without the 4 that fu_timer_arg_new
        // adds: with 8 configured the length is 8 here, against 12 for a new record with no asked
        // size.
        fu_timer_arg_t fresh{};
        fu_timer_arg_init(&fresh);
        EXPECT_EQ(fresh.length, r.configured);
        EXPECT_EQ(fu_timer_arg_destroy(a), 0u);
        EXPECT_EQ(live.count(), 0);
    }
    // Destroying a null pointer succeeds, whereas init refuses one with FU_ERR_BAD_ARG.
    EXPECT_EQ(fu_timer_arg_destroy(nullptr), 0u);

    kelvo_test::fail_next_alloc();
    EXPECT_EQ(fu_timer_arg_new(4), nullptr);
    EXPECT_EQ(live.count(), 0);
}

// The callback is a plain function pointer whose one argument is the code, so what it receives has
// to be kept at namespace scope.
std::vector<u32> syslog_codes;
void app_syslog(u32 code) { syslog_codes.push_back(code); }

TEST_F(SmallServices, SyslogWrapperAndStubs)
{
    syslog_codes.clear();
    fu_call_app_syslog_fn(FU_SYSLOG_CONDNAL_SBY_EXIT);  // no callback: nothing
    fu_global.app_syslog_fn = app_syslog;
    fu_call_app_syslog_fn(FU_SYSLOG_CONDNAL_STOPPED);
    // The list holds exactly one code, which also proves that the call made before the callback
    // was set recorded nothing.
    EXPECT_EQ(syslog_codes, std::vector<u32>{64});
    EXPECT_EQ(kelvo_dbg_print_all(), 0u);
    // The fixture does not restore this flag, so the test saves it and puts it back itself.
    int saved = fu_is_lib_initialized;
    fu_is_lib_initialized = 0;
    EXPECT_EQ(fu_is_lib_init_done(), 0u);
    fu_is_lib_initialized = 1;
    EXPECT_EQ(fu_is_lib_init_done(), 1u);
    fu_is_lib_initialized = saved;
}

TEST_F(SmallServices, CpuSpeed)
{
    // The load-time read measured the counter's speed.
    EXPECT_GT(saved_khz_, 1000u);
    EXPECT_EQ(saved_khz_, brasc_ctl_measured_cpu_khz());

    brasc_ctl_force_cpu_khz(2400000);
    EXPECT_EQ(fu_get_cpu_speed(), 0u);
    EXPECT_EQ(fu_cpu_khz, 2400000u);

    // A failure leaves the 1 set before the query.
    brasc_ctl_force_cpu_khz(-5);
    mirbo_ctl_reset();
    EXPECT_EQ(fu_get_cpu_speed(), FU_ERR_FAILURE);
    EXPECT_EQ(fu_cpu_khz, 1u);
    EXPECT_TRUE(kelvo_test::error_logged("error[-5]\n"));

    // A speed of 0 is refused: every interval is divided by it.
    brasc_ctl_force_cpu_khz(0);
    EXPECT_EQ(fu_get_cpu_speed(), FU_ERR_FAILURE);

    // Here the query itself is made to fail, with -22 and EINVAL, where the cases above had it
    // deliver an unusable number. The caller gets the same error code for both.
    brasc_ctl_fail_next("brasc_cmn_get_cpu_speed_in_khz", -22, EINVAL);
    EXPECT_EQ(fu_get_cpu_speed(), FU_ERR_FAILURE);
}

// Runs this program again with the variable set; the library's load ends it
// before main when the speed cannot be read.  Exit status and standard output.
std::pair<int, std::string> run_with_cpu_khz(const char *value)
{
    // Carries the child's standard output to this process. A result of -1 marks a failed run and
    // cannot be mistaken for an exit status, which lies between 0 and 255.
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    // env_s owns the strings and envp points into them. The pointers are taken after the last
    // push_back, because growing the vector may move the strings and leave earlier pointers
    // dangling.
    std::vector<std::string> env_s;
    // An inherited setting is left out so that the child sees a single value. The 20 characters
    // compared include the equals sign, so a longer variable name with the same beginning is kept.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "KELVO_BRASC_CPU_KHZ=", 20) != 0)
            env_s.emplace_back(*e);
    env_s.push_back(std::string("KELVO_BRASC_CPU_KHZ=") + value);
    std::vector<char *> envp;
    for (auto &s : env_s)
        envp.push_back(s.data());
    // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
    envp.push_back(nullptr);
    char arg0[] = "/proc/self/exe";
    // If the child gets through its load, it prints the test names and ends with 0 without running
    // a test, so the program does not start itself over and over.
    char arg1[] = "--gtest_list_tests";
    char *argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Carried out in the child before the new program starts: the pipe's write end becomes
    // standard output, and the read end is closed there.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // This process must give up its own write end, or the read loop below would never see the end
    // of the output and would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The output is drained before the wait. A child that fills the pipe blocks until someone
    // reads, so waiting first could leave both processes stuck.
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // After a failed spawn, waitpid is not reached: pid cannot be relied on then, and its initial
    // -1 would mean waiting for whichever child ends first.
    if (rc != 0 || waitpid(pid, &status, 0) != pid)
        return {-1, out};
    // A child killed by a signal gives -1, so the expected status of 1 stands for an orderly exit
    // and not for a crash.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CpuSpeedAtLoad, FailureEndsTheProcess)
{
    for (const char *v : {"-5", "0"}) {
        auto [code, out] = run_with_cpu_khz(v);
        EXPECT_EQ(code, 1) << v;
        EXPECT_NE(out.find("FU initialization error while getting cpu speed. \n"), std::string::npos) << out;
        EXPECT_NE(out.find("FSM_ASSERT\n"), std::string::npos) << out;
    }
    // The counter-check: with a usable speed the same command ends with 0, so the failures above
    // come from the value and not from the way the child is started.
    auto [code, out] = run_with_cpu_khz("1000000");
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
