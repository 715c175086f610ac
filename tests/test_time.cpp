// The time sources: the system clock, or the application's source while
// FU_GLOBAL_FLAG_APP_TIME is set in the start-up flags.
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include "fsmutils.h"
#include "fu_time_src.h"

namespace {

u32 test_flags;
fu_time_of_day_fn_t test_fn;

}  // namespace

// The test stands in for the start-up flags word and the time-source field.
extern "C" u32 fu_time_flags(void)
{
    return test_flags;
}

extern "C" fu_time_of_day_fn_t fu_time_fn(void)
{
    return test_fn;
}

namespace {

int source_calls;
struct timezone *source_tz;
int source_result;
time_t source_secs;

int app_source(struct timeval *tv, struct timezone *tz)
{
    ++source_calls;
    source_tz = tz;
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
        test_flags = 0;
        test_fn = nullptr;
        source_calls = 0;
        source_tz = nullptr;
        source_result = 0;
        source_secs = 1000;
    }
    void TearDown() override { SetUp(); }
};

TEST_F(TimeTest, FlagClearReadsSystemClock)
{
    test_fn = app_source;  // present, but not asked for
    time_t before = time(nullptr);
    time_t now = fu_fsm_get_time(nullptr);
    time_t after = time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    time_t t = 0;
    EXPECT_EQ(fu_fsm_get_time(&t), t);
    EXPECT_GE(t, before);

    struct timeval tv = {};
    EXPECT_EQ(fu_fsm_get_time_of_day(&tv, nullptr), 0);
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_EQ(source_calls, 0);
}

TEST_F(TimeTest, AppSourceGivesItsSeconds)
{
    test_flags = FU_GLOBAL_FLAG_APP_TIME;
    test_fn = app_source;
    time_t t = 0;
    EXPECT_EQ(fu_fsm_get_time(&t), 1000);
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(fu_fsm_get_time(nullptr), 1000);
    EXPECT_EQ(source_calls, 2);
    EXPECT_EQ(source_tz, nullptr);  // called with a NULL timezone
}

TEST_F(TimeTest, FailingAppSourceGivesMinusOne)
{
    test_flags = FU_GLOBAL_FLAG_APP_TIME;
    test_fn = app_source;
    source_result = -1;
    time_t t = 0;
    EXPECT_EQ(fu_fsm_get_time(&t), static_cast<time_t>(-1));
    EXPECT_EQ(t, static_cast<time_t>(-1));
    // Any non-zero result counts as a failure.
    source_result = 5;
    EXPECT_EQ(fu_fsm_get_time(nullptr), static_cast<time_t>(-1));
}

TEST_F(TimeTest, TimeOfDayPassesBothArgumentsAndResultThrough)
{
    test_flags = FU_GLOBAL_FLAG_APP_TIME | 0x1u;
    test_fn = app_source;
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
    test_flags = FU_GLOBAL_FLAG_APP_TIME;
    test_fn = nullptr;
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
    test_fn = app_source;
    test_flags = FU_GLOBAL_FLAG_APP_TIME;
    EXPECT_EQ(fu_fsm_get_time(nullptr), 1000);
    test_flags = 0;
    EXPECT_NE(fu_fsm_get_time(nullptr), 1000);
    test_flags = FU_GLOBAL_FLAG_APP_TIME;
    source_secs = 2000;
    EXPECT_EQ(fu_fsm_get_time(nullptr), 2000);
}

TEST(TimeFlag, Value)
{
    EXPECT_EQ(FU_GLOBAL_FLAG_APP_TIME, 0x800u);
}

}  // namespace
