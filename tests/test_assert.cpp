// The non-fatal assertion: its line, hook, error-log path, the record in the
// assertion file with its NUL bytes and size limit, and the syslog line.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "foundation_env.h"
#include "fsmutils.h"
#include "mirbo_ctl.h"

using kelvo_test::assert_file_path;
using kelvo_test::file_size;
using kelvo_test::read_file;
using kelvo_test::syslog_lines;

namespace {

// The text is held in std::string, so a recorded call stays readable after the pointers passed to
// the hook are gone.
struct HookCall {
    std::string module;
    int line;
    std::string function;
    int flags;
};
// Filled by fu_assert_stack_trace below and emptied in SetUp, so its size counts the hook calls of
// the current test alone.
std::vector<HookCall> hook_calls;

}  // namespace

// Takes the place of the library's empty hook, so the test sees each call.
extern "C" void fu_assert_stack_trace(const char *module, int line, const char *function, int flags)
{
    // A null pointer is recorded as "(null)", because a std::string cannot be built from one. That
    // also keeps a null function name apart from the empty one that the logging test expects.
    hook_calls.push_back({module ? module : "(null)", line, function ? function : "(null)", flags});
}

namespace {

// Two newlines, 63 dashes and one newline make 66 characters. The NUL byte that follows them in
// the file is not part of the constant and is checked on its own.
const std::string kSeparator = "\n\n" + std::string(63, '-') + "\n";

class AssertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_foundation_stand_ins();
        kelvo_test::clear_syslog_lines();
        hook_calls.clear();
        guard_.clear();
    }
    void TearDown() override { kelvo_test::reset_foundation_stand_ins(); }

    // Fails an assertion here and returns its line; standard output is swallowed.
    int fail_assertion()
    {
        testing::internal::CaptureStdout();
        // The sum gives the line of the FSM_ASSERT below, so the two statements must stay on
        // adjacent lines; a line put between them makes the comparisons with the returned number
        // fail.
        int line = __LINE__ + 1;
        // The name of the enclosing function ends up in the log line, the record and the syslog
        // line, so renaming this helper means changing the expected texts too.
        FSM_ASSERT(1 + 1 == 3);
        stdout_ = testing::internal::GetCapturedStdout();
        return line;
    }

    kelvo_test::AssertFileGuard guard_;
    std::string stdout_;
};

u32 check_argument(const void *arg)
{
    FSM_ASSERT(arg != nullptr);
    // The failed assertion comes back to its caller, so the bad pointer still needs its own test
    // here; CallerGoesOnAfterFailedCheck gets its error code from this second check.
    if (!arg)
        return FU_ERR_BAD_ARG;
    return FU_OK;
}

TEST_F(AssertTest, HoldingConditionDoesNothing)
{
    // An earlier failure may have left its line here, and the zero expected below only means
    // something if the variable starts at zero.
    __assert_fsm_line = 0;
    FSM_ASSERT(2 + 2 == 4);
    EXPECT_EQ(__assert_fsm_line, 0);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(file_size(assert_file_path()), 0);
    EXPECT_TRUE(syslog_lines().empty());
    EXPECT_EQ(mirbo_ctl_log_call_count(), 0u);
}

TEST_F(AssertTest, FailedAssertionSetsLineCallsHookAndLogs)
{
    kelvo_test::set_debug_history(true);
    int line = fail_assertion();
    EXPECT_EQ(__assert_fsm_line, line);

    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0].module, "fsm_lib");
    EXPECT_EQ(hook_calls[0].line, line);
    EXPECT_EQ(hook_calls[0].function, "");
    EXPECT_EQ(hook_calls[0].flags, 0);

    const std::string logline = "fail_assertion(" + std::to_string(line) + "): FSM_ASSERT\n";
    EXPECT_STREQ(fsm_err_buf, "FSM_ASSERT\n");
    EXPECT_EQ(std::string(fsm_error_log), logline);
    EXPECT_EQ(stdout_, logline);
    ASSERT_EQ(mirbo_ctl_log_call_count(), 1u);
    mirbo_ctl_log_call_t call{};
    mirbo_ctl_log_call_get(0, &call, nullptr, 0);
    EXPECT_EQ(call.event, FU_ERROR_LOG_EVENT);
    auto events = kelvo_test::debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, logline);
}

TEST_F(AssertTest, CallerGoesOnAfterFailedCheck)
{
    testing::internal::CaptureStdout();
    u32 rc = check_argument(nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, FU_ERR_BAD_ARG);
    EXPECT_EQ(hook_calls.size(), 1u);
    int x = 0;
    EXPECT_EQ(check_argument(&x), FU_OK);
    EXPECT_EQ(hook_calls.size(), 1u);
}

TEST_F(AssertTest, RecordHasSeparatorHeaderAndBacktraceEachWithNul)
{
    int line = fail_assertion();
    const std::string file = read_file(assert_file_path());

    ASSERT_GE(file.size(), kSeparator.size() + 1);
    EXPECT_EQ(file.substr(0, kSeparator.size()), kSeparator);
    EXPECT_EQ(file[kSeparator.size()], '\0');

    // The separator fills offsets 0 to 65 and its NUL sits at 66, so the header starts at 67 and
    // runs to the next NUL.
    size_t header_start = kSeparator.size() + 1;
    size_t header_nul = file.find('\0', header_start);
    ASSERT_NE(header_nul, std::string::npos);
    const std::string header = file.substr(header_start, header_nul - header_start);
    std::smatch m;
    // regex_match must cover the whole header, with the blank and the newline after the pid. The
    // match object keeps iterators into the header, which is why that is a named string that
    // outlives it.
    ASSERT_TRUE(std::regex_match(
        header, m,
        std::regex("ASSERT: (\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}): file (.*), function (.*), "
                   "line (\\d+), pid: (\\d+) \n")))
        << header;
    EXPECT_EQ(m[2].str(), __FILE__);
    EXPECT_EQ(m[3].str(), "fail_assertion");
    EXPECT_EQ(std::stoi(m[4].str()), line);
    EXPECT_EQ(std::stoi(m[5].str()), static_cast<int>(getpid()));

    const std::string bt = "\nBacktrace:\n";
    ASSERT_GE(file.size(), header_nul + 1 + bt.size() + 1);
    EXPECT_EQ(file.substr(header_nul + 1, bt.size()), bt);
    EXPECT_EQ(file[header_nul + 1 + bt.size()], '\0');

    // The frames follow as text lines without NUL bytes.
    const std::string frames = file.substr(header_nul + 1 + bt.size() + 1);
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames.find('\0'), std::string::npos);
    EXPECT_EQ(frames.back(), '\n');
    EXPECT_LE(std::count(frames.begin(), frames.end(), '\n'), FU_ASSERT_MAX_FRAMES);
}

TEST_F(AssertTest, SyslogLineNamesFunctionAndLine)
{
    int line = fail_assertion();
    auto lines = syslog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(lines[0].text, "Exception at: fail_assertion/" + std::to_string(line));
}

TEST_F(AssertTest, RecordsAppendToTheFile)
{
    fail_assertion();
    // The size after the first record is also the offset at which the second one must start, so
    // the separator is looked for exactly there.
    long first = file_size(assert_file_path());
    fail_assertion();
    const std::string file = read_file(assert_file_path());
    EXPECT_GT(static_cast<long>(file.size()), first);
    EXPECT_EQ(file.substr(static_cast<size_t>(first), kSeparator.size()), kSeparator);
}

struct LimitCase {
    long size;
    bool written;
};

class AssertFileLimit : public AssertTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AssertFileLimit, RecordAndSyslogOnlyUpToOneMebibyte)
{
    const LimitCase &c = GetParam();
    guard_.resize(c.size);
    ASSERT_EQ(file_size(assert_file_path()), c.size);
    int line = fail_assertion();

    // The error-log part runs whatever the file.
    EXPECT_EQ(__assert_fsm_line, line);
    EXPECT_EQ(hook_calls.size(), 1u);

    long after = file_size(assert_file_path());
    if (c.written) {
        ASSERT_GT(after, c.size);
        const std::string file = read_file(assert_file_path());
        EXPECT_EQ(file.substr(static_cast<size_t>(c.size), kSeparator.size()), kSeparator);
        EXPECT_EQ(syslog_lines().size(), 1u);
    } else {
        EXPECT_EQ(after, c.size);
        EXPECT_TRUE(syslog_lines().empty());
    }
}

// 1048576 bytes are one mebibyte. The size before the write decides, and the limit itself is still
// allowed: 1048576 gets a record, 1048577 does not. A file can therefore grow past the limit by
// its last record.
INSTANTIATE_TEST_SUITE_P(Sizes, AssertFileLimit,
                         ::testing::Values(LimitCase{1048575, true}, LimitCase{1048576, true},
                                           LimitCase{1048577, false}, LimitCase{2000000, false}),
                         [](const ::testing::TestParamInfo<LimitCase> &i) {
                             return "Size" + std::to_string(i.param.size);
                         });

TEST_F(AssertTest, UnopenableFileSkipsRecordAndSyslog)
{
    const std::string path = assert_file_path();
    // mkdir fails while a file has this name, so the assertion file has to go first.
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // a directory cannot be opened for writing
    int line = fail_assertion();
    EXPECT_EQ(__assert_fsm_line, line);
    EXPECT_STREQ(fsm_err_buf, "FSM_ASSERT\n");
    EXPECT_EQ(mirbo_ctl_log_call_count(), 1u);
    EXPECT_FALSE(stdout_.empty());
    EXPECT_TRUE(syslog_lines().empty());
    rmdir(path.c_str());
}

TEST_F(AssertTest, DescriptorZeroIsAGoodOpen)
{
    // With standard input closed the file opens as descriptor 0.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // open returns the lowest free descriptor, so closing 0 makes the assertion file get it. Code
    // that took only values above 0 for success would lose the record and the syslog line.
    close(0);
    fail_assertion();
    dup2(saved, 0);
    close(saved);
    EXPECT_GT(file_size(assert_file_path()), 0);
    EXPECT_EQ(syslog_lines().size(), 1u);
}

TEST_F(AssertTest, LoadTimeFormWritesNoFileAndNoSyslog)
{
    testing::internal::CaptureStdout();
    fu_assert_log_only("../utils/fsmutils/global", 321, "fu_library_load");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(__assert_fsm_line, 321);
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0].line, 321);
    EXPECT_STREQ(fsm_err_buf, "FSM_ASSERT\n");
    EXPECT_EQ(out, "fu_library_load(321): FSM_ASSERT\n");
    EXPECT_EQ(file_size(assert_file_path()), 0);
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(AssertTest, RecordOnlyFormSkipsLineHookAndErrorLog)
{
    // A nonzero marker and an emptied buffer are set first, so a write by the record-only form
    // would show as a change.
    __assert_fsm_line = 7;
    fsm_err_buf[0] = '\0';
    fu_assert_record("../utils/fsmutils/fu_mem.h", 88, "fu_int_free");
    EXPECT_EQ(__assert_fsm_line, 7);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(mirbo_ctl_log_call_count(), 0u);
    EXPECT_STREQ(fsm_err_buf, "");
    const std::string file = read_file(assert_file_path());
    EXPECT_NE(file.find("file ../utils/fsmutils/fu_mem.h, function fu_int_free, line 88, pid: "),
              std::string::npos);
    auto lines = syslog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Exception at: fu_int_free/88");
}

TEST(AssertEntryPoints, FsmAssertDoesNothing)
{
    fsm_assert();
    SUCCEED();
}

}  // namespace
