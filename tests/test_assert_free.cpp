// The tracked free's own checks: a NULL pointer argument or a NULL pointer
// write the reduced assertion (backtrace record and syslog line only).
#include <string>

#include <gtest/gtest.h>

#include "foundation_env.h"
#include "fsmutils.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

using kelvo_test::assert_file_path;
using kelvo_test::read_file;
using kelvo_test::syslog_lines;

namespace {

class FreeCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_foundation_stand_ins();
        kelvo_test::clear_syslog_lines();
        guard_.clear();
        // Both are given known values before each test, since expect_reduced_record can only show
        // that the free left them alone if it knows what they held.
        __assert_fsm_line = 0;
        fsm_err_buf[0] = '\0';
    }
    void TearDown() override { kelvo_test::reset_foundation_stand_ins(); }

    // The argument is the line named in the record: 88 for a null argument, 89 for a null pointer
    // behind it. Exactly one syslog line is accepted, so a test calls this after a single failed
    // check.
    static void expect_reduced_record(int line)
    {
        const std::string file = read_file(assert_file_path());
        const std::string header = "file ../utils/fsmutils/fu_mem.h, function fu_int_free, line " +
                                   std::to_string(line) + ", pid: ";
        EXPECT_NE(file.find(header), std::string::npos) << file.substr(0, 200);
        auto lines = syslog_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "Exception at: fu_int_free/" + std::to_string(line));
        // No error-log part: line, message buffer and error-log history stay untouched.
        EXPECT_EQ(__assert_fsm_line, 0);
        EXPECT_STREQ(fsm_err_buf, "");
        EXPECT_EQ(mirbo_ctl_log_call_count(), 0u);
    }

    kelvo_test::AssertFileGuard guard_;
};

TEST_F(FreeCheckTest, NullArgumentAssertsLine88AndFreesNothing)
{
    kelvo_test::set_debug_history(true);
    fu_int_free("f.c", 10, "caller", nullptr);
    expect_reduced_record(88);
    EXPECT_EQ(kolt_ctl_free_calls(), 0u);
    EXPECT_TRUE(kelvo_test::debug_events().empty());  // no free trace either
}

TEST_F(FreeCheckTest, SecondFreeOfSameVariableAssertsLine89AndGoesOn)
{
    kelvo_test::set_debug_history(true);
    void *p = fu_int_malloc("f.c", 1, "caller", FU_MEM_fu_kesk_list_t, 16);
    ASSERT_NE(p, nullptr);
    // The free takes the address of the variable and clears it, so the same call repeated below
    // meets a null pointer and not a stale address.
    fu_int_free("f.c", 2, "caller", &p);
    ASSERT_EQ(p, nullptr);
    EXPECT_TRUE(syslog_lines().empty());

    fu_int_free("f.c", 3, "caller", &p);
    expect_reduced_record(89);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kolt_ctl_free_null_calls(), 1u);  // NULL still goes to the allocator
    EXPECT_EQ(kolt_ctl_bad_free_calls(), 0u);
    auto events = kelvo_test::debug_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].text, "Free ptr in caller@f.c[3] for addr (nil)\n");
}

}  // namespace
