// The time sources: the system clock, or the application's source while
// FU_GLOBAL_FLAG_APP_TIME is set in the start-up flags.
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include "fsmutils.h"

// The time functions read the start-up flags word and the time-source field of
// the global record.
namespace {

// These four variables are how the tests and app_source talk: a test sets the result and the
// seconds before a call, then reads the call count and the last timezone pointer after it.
int source_calls;
struct timezone *source_tz;
int source_result;
time_t source_secs;

int app_source(struct timeval *tv, struct timezone *tz)
{
    ++source_calls;
    source_tz = tz;
    // The time is filled in whatever source_result is, so a failing call still leaves valid
    // seconds behind for the caller to ignore.
    if (tv) {
        tv->tv_sec = source_secs;
        tv->tv_usec = 250;
    }
    return source_result;
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fu_global.flags = 0;
        fu_global.time_fn = nullptr;
        source_calls = 0;
        source_tz = nullptr;
        source_result = 0;
        source_secs = 1000;
    }
    // fu_global outlives a test, so the same reset runs afterwards and neither the flag nor the
    // pointer to app_source leaks into the next test.
    void TearDown() override { SetUp(); }
};

TEST_F(TimeTest, FlagClearReadsSystemClock)
{
    fu_global.time_fn = app_source;  // present, but not asked for
    // The real clock cannot be predicted, so readings taken before and after bracket the one under
    // test.
    time_t before = time(nullptr);
    time_t now = fu_fsm_get_time(nullptr);
    time_t after = time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    time_t t = 0;
    // EXPECT_EQ takes its operands by reference, so t is compared after the call has stored into
    // it.
    EXPECT_EQ(fu_fsm_get_time(&t), t);
    EXPECT_GE(t, before);

    struct timeval tv = {};
    EXPECT_EQ(fu_fsm_get_time_of_day(&tv, nullptr), 0);
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_EQ(source_calls, 0);
}

TEST_F(TimeTest, AppSourceGivesItsSeconds)
{
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    fu_global.time_fn = app_source;
    time_t t = 0;
    EXPECT_EQ(fu_fsm_get_time(&t), 1000);
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(fu_fsm_get_time(nullptr), 1000);
    EXPECT_EQ(source_calls, 2);
    EXPECT_EQ(source_tz, nullptr);  // called with a NULL timezone
}

TEST_F(TimeTest, FailingAppSourceGivesMinusOne)
{
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    fu_global.time_fn = app_source;
    source_result = -1;
    time_t t = 0;
    // app_source still writes 1000 here, so -1 in both places shows that the result is checked
    // before the seconds are used.
    EXPECT_EQ(fu_fsm_get_time(&t), static_cast<time_t>(-1));
    EXPECT_EQ(t, static_cast<time_t>(-1));
    // Any non-zero result counts as a failure.
    source_result = 5;
    EXPECT_EQ(fu_fsm_get_time(nullptr), static_cast<time_t>(-1));
}

TEST_F(TimeTest, TimeOfDayPassesBothArgumentsAndResultThrough)
{
    // A second bit makes the word differ from the flag itself, so the flag must be found by mask
    // and not by equality.
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME | 0x1u;
    fu_global.time_fn = app_source;
    struct timezone tz = {};
    struct timeval tv = {};
    source_result = 7;
    EXPECT_EQ(fu_fsm_get_time_of_day(&tv, &tz), 7);
    EXPECT_EQ(source_tz, &tz);
    EXPECT_EQ(tv.tv_sec, 1000);
    EXPECT_EQ(tv.tv_usec, 250);
    source_result = 0;
    EXPECT_EQ(fu_fsm_get_time_of_day(&tv, nullptr), 0);
    EXPECT_EQ(source_tz, nullptr);
}

TEST_F(TimeTest, FlagSetWithoutSourceFallsBackToSystemClock)
{
    // The flag alone must not lead to a call through the null pointer.
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    fu_global.time_fn = nullptr;
    time_t before = time(nullptr);
    time_t t = 0;
    time_t now = fu_fsm_get_time(&t);
    EXPECT_GE(now, before);
    EXPECT_EQ(t, now);
    struct timeval tv = {};
    EXPECT_EQ(fu_fsm_get_time_of_day(&tv, nullptr), 0);
    EXPECT_GE(tv.tv_sec, before);
}

TEST_F(TimeTest, FlagIsReadAtEveryCall)
{
    fu_global.time_fn = app_source;
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    EXPECT_EQ(fu_fsm_get_time(nullptr), 1000);
    fu_global.flags = 0;
    // 1000 is under 17 minutes past the 1970 epoch, a value a set system clock does not return.
    EXPECT_NE(fu_fsm_get_time(nullptr), 1000);
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    // New seconds with the same function show that the earlier 1000 was not cached.
    source_secs = 2000;
    EXPECT_EQ(fu_fsm_get_time(nullptr), 2000);
}

TEST(TimeFlag, Value)
{
    EXPECT_EQ(FU_GLOBAL_FLAG_APP_TIME, 0x800u);
}

}  // namespace
