// The error-log path (FSM_LOG_ERROR), the leveled debug trace (FSM_LOG_DEBUG)
// and the status text of a code.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation_env.h"
#include "fsmutils.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "syserr2str.h"
#include "syserr2str_ctl.h"

using kelvo_test::debug_events;
using kelvo_test::loqet_lines;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { kelvo_test::reset_foundation_stand_ins(); }
    void TearDown() override { kelvo_test::reset_foundation_stand_ins(); }

    // The 0x350006 records handed to the library's error-log instance.
    static std::vector<std::string> error_log_records()
    {
        // Walks the recorded calls in order, so the result is oldest first. The checks inside the
        // loop don't stop it: a record with a wrong uuid or length is reported and still returned.
        std::vector<std::string> out;
        for (uint32_t i = 0; i < mirbo_ctl_log_call_count(); ++i) {
            mirbo_ctl_log_call_t call{};
            // Twice the expected 1024 bytes, so a record that came out too long would not be
            // trimmed to the right size by this buffer.
            std::string data(2048, '\0');
            uint32_t n = mirbo_ctl_log_call_get(i, &call, data.data(), 2048);
            if (call.event != FU_ERROR_LOG_EVENT)
                continue;
            EXPECT_EQ(call.uuid, FU_UUID);
            EXPECT_EQ(call.inst_type, 2u);
            EXPECT_EQ(call.inst_id, 0u);
            EXPECT_EQ(call.length, 1024u);
            // Keeps the NUL bytes of the record, so size() on a returned string is the record size
            // and not the length of its text. Callers go through c_str() to get the text alone.
            data.resize(n);
            out.push_back(data);
        }
        return out;
    }
};

TEST_F(LogTest, ErrorLogReachesAllFourSinks)
{
    // The history and debug-print sinks are behind switches and need both on. The error-log
    // instance and standard output take the line without them.
    kelvo_test::set_debug_history(true);
    kelvo_test::set_debug_print(true);
    testing::internal::CaptureStdout();
    FSM_LOG_ERROR("my_func", 42, "bad value %d\n", 7);
    std::string out = testing::internal::GetCapturedStdout();

    const std::string line = "my_func(42): bad value 7\n";
    // This buffer holds the bare message. The "my_func(42): " prefix is added later, for the line
    // that the sinks get.
    EXPECT_STREQ(fsm_err_buf, "bad value 7\n");

    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x730000u);
    EXPECT_EQ(events[0].level, 101u);
    EXPECT_EQ(events[0].text, line);
    // A history record is a 4-byte level, the text and its NUL. The line here has 25 characters,
    // so the length is 4 + 25 + 1 = 30.
    EXPECT_EQ(events[0].length, 4 + line.size() + 1);

    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line);
    // Starting at 9, a value the call below must overwrite, keeps an output that was left
    // untouched from passing as the expected 1 or 0.
    uint32_t kind = 9, flags = 9;
    const void *mod = nullptr;
    ASSERT_EQ(loqet_ctl_line_args(0, &kind, &mod, &flags), 0);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(mod, &mirbo_dbg_modname);
    EXPECT_EQ(flags, 0u);

    EXPECT_STREQ(fsm_error_log, line.c_str());
    auto records = error_log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), 1024u);
    EXPECT_EQ(std::string(records[0].c_str()), line);

    EXPECT_EQ(out, line);
}

TEST_F(LogTest, ErrorLogRecordIsWholeZeroPaddedBuffer)
{
    testing::internal::CaptureStdout();
    // The first line is 6 + 900 = 906 characters, long but not cut. The second is 12, so anything
    // not cleared between the two calls would show up as a run of 'a' behind it.
    FSM_LOG_ERROR("f", 1, "%s", std::string(900, 'a').c_str());
    FSM_LOG_ERROR("f", 2, "short\n");
    testing::internal::GetCapturedStdout();
    auto records = error_log_records();
    ASSERT_EQ(records.size(), 2u);
    const std::string &r = records[1];
    ASSERT_EQ(r.size(), 1024u);
    EXPECT_EQ(std::string(r.c_str()), "f(2): short\n");
    // Nothing of the earlier, longer line is left behind in either buffer.
    EXPECT_EQ(r.find_first_not_of('\0', std::strlen("f(2): short\n")), std::string::npos);
    // Only the 6 characters of "short\n" may be non-zero. The loop stops at the first leftover
    // byte rather than reporting hundreds of them.
    for (size_t i = std::strlen("short\n"); i < sizeof fsm_err_buf; ++i)
        ASSERT_EQ(fsm_err_buf[i], '\0') << "at " << i;
}

TEST_F(LogTest, LongErrorLineIsCutAt511InHistoryAnd1023InErrorLog)
{
    kelvo_test::set_debug_history(true);
    // Longer than every buffer on the path, so each limit shows. The message is cut to 1023 first,
    // and the 7-character prefix then makes a line of 1030, which the history and the error log
    // cut again.
    const std::string message(1100, 'm');
    testing::internal::CaptureStdout();
    FSM_LOG_ERROR("fn", 7, "%s", message.c_str());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(std::strlen(fsm_err_buf), 1023u);
    const std::string full = "fn(7): " + message.substr(0, 1023);

    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    // The 511 characters include the prefix: 7 for "fn(7): " and 504 of the message.
    EXPECT_EQ(events[0].text, full.substr(0, 511));
    EXPECT_EQ(events[0].length, 4u + 511u + 1u);

    EXPECT_EQ(std::string(fsm_error_log), full.substr(0, 1023));
    auto records = error_log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), 1024u);
    // 1023 characters and the terminator fill the record exactly, so even a cut line can be read
    // as a C string.
    EXPECT_EQ(records[0][1023], '\0');

    // Standard output gets the whole line from the (already cut) message.
    EXPECT_EQ(out, full);
}

TEST_F(LogTest, ErrorLogWithChecksOffStillLogsAndPrints)
{
    // These switches govern the debug sinks alone; an error must reach the error log and standard
    // output whatever they say.
    kelvo_test::set_debug_history(false);
    kelvo_test::set_debug_print(false);
    testing::internal::CaptureStdout();
    FSM_LOG_ERROR("g", 3, "quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "g(3): quiet\n");
    EXPECT_TRUE(debug_events().empty());
    EXPECT_TRUE(loqet_lines().empty());
    EXPECT_EQ(error_log_records().size(), 1u);
    EXPECT_STREQ(fsm_error_log, "g(3): quiet\n");
}

TEST_F(LogTest, ErrorLogFailingInstanceDoesNotStopThePath)
{
    // Makes the next log call return 5. The line must still be printed, so the result of the
    // error-log sink must not end the macro early.
    mirbo_ctl_fail_next("mirbo_his_log_event_for_uuid_inst", 5, 1);
    testing::internal::CaptureStdout();
    FSM_LOG_ERROR("h", 4, "still printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "h(4): still printed\n");
}

TEST_F(LogTest, DebugRecordLengthCountsLevelTextAndNul)
{
    kelvo_test::set_debug_history(true);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "0123456789");
    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, FU_DEBUG_HIST_EVENT);
    // 4 for the level, 10 for the digits and 1 for the NUL.
    EXPECT_EQ(events[0].length, 15u);
    EXPECT_EQ(events[0].level, 100u);
    EXPECT_EQ(events[0].text, "0123456789");
    EXPECT_EQ(events[0].bytes.back(), '\0');
}

TEST_F(LogTest, DebugLineIsCutAt511Characters)
{
    kelvo_test::set_debug_history(true);
    kelvo_test::set_debug_print(true);
    const std::string text(700, 'z');
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s", text.c_str());
    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.size(), 511u);
    // 4 + 511 + 1: the length follows the cut text, not the 700 characters asked for.
    EXPECT_EQ(events[0].length, 516u);
    // loqet formats from the format and arguments itself.
    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], text);
}

// One combination of the two switches, with the number of records each sink should then hold.
struct TraceCase {
    bool history;
    bool print;
    size_t events;
    size_t lines;
};

// Deriving from LogTest gives each combination the same reset, so the counts compared are those of
// a single log line.
class DebugTraceChecks : public LogTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(DebugTraceChecks, EachSinkFollowsItsOwnCheck)
{
    const TraceCase &c = GetParam();
    kelvo_test::set_debug_history(c.history);
    kelvo_test::set_debug_print(c.print);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "value %d\n", 12);
    auto events = debug_events();
    auto lines = loqet_lines();
    ASSERT_EQ(events.size(), c.events);
    ASSERT_EQ(lines.size(), c.lines);
    // The size check above has already ended the test on a mismatch, so a non-zero expected count
    // means that element 0 exists.
    if (c.events) {
        EXPECT_EQ(events[0].text, "value 12\n");
    }
    if (c.lines) {
        EXPECT_EQ(lines[0], "value 12\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, DebugTraceChecks,
                         ::testing::Values(TraceCase{false, false, 0, 0}, TraceCase{true, false, 1, 0},
                                           TraceCase{false, true, 0, 1}, TraceCase{true, true, 1, 1}),
                         [](const ::testing::TestParamInfo<TraceCase> &i) {
                             // Builds the test name from the switches: {true, false} becomes
                             // HistoryNoPrint. Names must differ within the suite and may hold
                             // only letters, digits and underscores here.
                             return std::string(i.param.history ? "History" : "NoHistory") +
                                    (i.param.print ? "Print" : "NoPrint");
                         });

// A text that is never formatted while no sink asks for it: reading it would fault.
const char *const kUnreadable = reinterpret_cast<const char *>(static_cast<uintptr_t>(1));

TEST_F(LogTest, TraceWithBothChecksOffFormatsNothing)
{
    kelvo_test::set_debug_history(false);
    kelvo_test::set_debug_print(false);
    // Taken before the log lines, so the checks below compare the increase alone.
    const u32 hist_checks = mirbo_ctl_hist_check_calls();
    const u32 level_checks = mirbo_ctl_level_check_calls();
    // If the arguments were formatted before the checks, %s would read address 1 and the test
    // would crash rather than fail.
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", kUnreadable);
    FSM_LOG_DEBUG_FSM(FU_DEBUG_LEVEL_INFO, 1, 2, 0, 3, "%s\n", kUnreadable);
    // One history check and one level check per line, and nothing else.
    EXPECT_EQ(mirbo_ctl_hist_check_calls(), hist_checks + 2);
    EXPECT_EQ(mirbo_ctl_level_check_calls(), level_checks + 2);
    EXPECT_TRUE(debug_events().empty());
    EXPECT_TRUE(loqet_lines().empty());
}

TEST_F(LogTest, LevelsAreCheckedSeparately)
{
    // The two settings work in opposite senses: non-zero means skip for the history and print for
    // the level. The info line therefore reaches neither sink, as level 100 isn't switched on for
    // print, while the error line reaches both.
    mirbo_ctl_set_hist_check(FU_DEBUG_LEVEL_INFO, 1);  // skip 100 in the history
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);      // print 101 only
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "info\n");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "error\n");
    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 101u);
    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error\n");
}

TEST_F(LogTest, FsmLineIsFilteredByTheFsmIds)
{
    kelvo_test::set_debug_history(false);
    FSM_LOG_DEBUG_FSM(FU_DEBUG_LEVEL_ERROR, 5, 6, 0, 7, "fsm %s\n", "line");
    // Receives the arguments of the last level check: the level first, then the four ids in the
    // order the macro was given them.
    uint32_t args[5] = {};
    mirbo_ctl_last_chk_int_all(args);
    EXPECT_EQ(args[0], 101u);
    EXPECT_EQ(args[1], 5u);
    EXPECT_EQ(args[2], 6u);
    EXPECT_EQ(args[3], 0u);
    EXPECT_EQ(args[4], 7u);
    EXPECT_TRUE(loqet_lines().empty());

    // The same line again with its level on, which shows that it was the check that held back the
    // first one.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    FSM_LOG_DEBUG_FSM(FU_DEBUG_LEVEL_ERROR, 5, 6, 0, 7, "fsm %s\n", "line");
    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "fsm line\n");
}

TEST_F(LogTest, LevelZeroLineIsAlwaysPrinted)
{
    // With the print switch off, an ordinary debug line would stay silent. The level-0 line is
    // printed all the same and also enters the history.
    kelvo_test::set_debug_print(false);
    kelvo_test::set_debug_history(true);
    FSM_LOG_DEBUG_ALWAYS("fragment %d sent\n", 3);
    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "fragment 3 sent\n");
    auto events = debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 0u);
}

TEST(StatusText, CodeAndLowTwelveBits)
{
    struct {
        // The text shows the whole code in hex and its low 12 bits in decimal. For 0x80481234
        // those bits are 0x234, which is 564; for 0xffffffff they are 0xfff, which is 4095.
        u32 code;
        const char *text;
    } cases[] = {
        {0, "SYSERR_FU_xx: 0x0, err_num (0)"},
        {FU_ERR_BAD_ARG, "SYSERR_FU_xx: 0xf, err_num (15)"},
        {0x40480003u, "SYSERR_FU_xx: 0x40480003, err_num (3)"},
        {0x80481234u, "SYSERR_FU_xx: 0x80481234, err_num (564)"},
        {0xffffffffu, "SYSERR_FU_xx: 0xffffffff, err_num (4095)"},
    };
    for (const auto &c : cases) {
        char buf[FU_STATUS_TEXT_SIZE];
        EXPECT_STREQ(fu_status_text(buf, sizeof buf, c.code), c.text);
    }
}

TEST(SysErr2Str, DefaultAndSetTexts)
{
    // This test has no fixture, so it clears texts and counters itself, here and again at the end.
    syserr2str_ctl_reset();
    EXPECT_STREQ(syserr2str(0x40480003u), "SYSERR 0x40480003");
    // Several texts stay valid together within one log line.
    const char *a = syserr2str(1);
    // Both pointers are read only after the second call. With one shared buffer, the first would
    // by then read "SYSERR 0x2".
    const char *b = syserr2str(2);
    EXPECT_STREQ(a, "SYSERR 0x1");
    EXPECT_STREQ(b, "SYSERR 0x2");
    syserr2str_ctl_set(0x80480011u, "KESK_ERR_NOT_FOUND");
    EXPECT_STREQ(syserr2str(0x80480011u), "KESK_ERR_NOT_FOUND");
    // The four lookups so far are 0x40480003, 1, 2 and 0x80480011; setting a text doesn't count.
    EXPECT_EQ(syserr2str_ctl_calls(), 4u);
    EXPECT_EQ(syserr2str_ctl_last_code(), 0x80480011u);
    // A null text removes the entry, and the code falls back to the default form.
    syserr2str_ctl_set(0x80480011u, nullptr);
    EXPECT_STREQ(syserr2str(0x80480011u), "SYSERR 0x80480011");
    syserr2str_ctl_reset();
}

}  // namespace
