// The event-history (mirbo) and debug-print (loqet) stand-ins as the library
// uses them: instances, newest records, replacement, transport events.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "loqet.h"
#include "loqet_ctl.h"
#include "mirbo.h"
#include "mirbo_ctl.h"
#include "platform_env.h"

namespace {

// The tests create their instances under this one number, so type and id are what tell instances
// apart. The usual order is to create an instance, log to it, and then read back through the
// library calls or the mirbo_ctl ones.
constexpr uint32_t kUuid = 53;

// The reset on both sides also drops instances and injected failures, which matters because
// several tests expect a call to fail until they create the instance themselves.
class MirboTest : public ::testing::Test {
protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }

    // Logs a 38-byte record that is zero but for the tag in its first byte. When records are read
    // back to back, the tag of record k is at offset 38 * k. The instance must exist already, or
    // the check on the result fails.
    static void log_record(uint32_t type, uint32_t id, uint8_t tag)
    {
        uint8_t rec[38] = {};
        rec[0] = tag;
        EXPECT_EQ(mirbo_his_log_event_for_uuid_inst(kUuid, 0x350001, type, id, sizeof rec, rec), 0);
    }
};

TEST_F(MirboTest, LoggingNeedsAnInstance)
{
    uint8_t rec[4] = {1, 2, 3, 4};
    // The same call is made before and after the instance is created, so the instance is the only
    // difference between failure and success.
    EXPECT_NE(mirbo_his_log_event_for_uuid_inst(kUuid, 0x350006, 2, 0, 4, rec), 0);
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 2, 0, 0x80000, 0, 0), 0);
    EXPECT_TRUE(mirbo_ctl_inst_exists(kUuid, 2, 0));
    uint32_t size = 0, w1 = 9, w2 = 9;
    ASSERT_EQ(mirbo_ctl_inst_params(kUuid, 2, 0, &size, &w1, &w2), 0);
    EXPECT_EQ(size, 0x80000u);
    EXPECT_EQ(w1, 0u);
    EXPECT_EQ(w2, 0u);
    EXPECT_EQ(mirbo_his_log_event_for_uuid_inst(kUuid, 0x350006, 2, 0, 4, rec), 0);
    // One, not two: the refused call left no record in the instance, although the call list below
    // does hold it.
    EXPECT_EQ(mirbo_ctl_inst_record_count(kUuid, 2, 0), 1u);
    // Both calls are seen by the control header, the failed one with its result.
    ASSERT_EQ(mirbo_ctl_log_call_count(), 2u);
    mirbo_ctl_log_call_t call{};
    uint8_t data[8] = {};
    // Returns the 4 bytes the record has, not the 8 the buffer could take. Index 0 is the refused
    // call, and its data was kept too.
    EXPECT_EQ(mirbo_ctl_log_call_get(0, &call, data, sizeof data), 4u);
    EXPECT_NE(call.result, 0);
    EXPECT_EQ(std::memcmp(data, rec, 4), 0);
}

TEST_F(MirboTest, GetLogDeliversNewestRecordsOldestFirst)
{
    // Room for 99 records of 38 bytes, so none of the five logged below is pushed out.
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 7, 3, 38 * 99, 1, 38), 0);
    for (uint8_t i = 1; i <= 5; ++i)
        log_record(7, 3, i);
    uint8_t buf[38 * 3] = {};
    // The count works both ways: it goes in as the number of records wanted and comes back as the
    // number delivered.
    uint32_t count = 1;
    ASSERT_EQ(mirbo_hist_get_log(kUuid, 7, 3, 38, buf, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buf[0], 5);
    count = 3;
    // Three of five records are the newest three, tags 3, 4 and 5, placed oldest first at offsets
    // 0, 38 and 76.
    ASSERT_EQ(mirbo_hist_get_log(kUuid, 7, 3, sizeof buf, buf, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[38], 4);
    EXPECT_EQ(buf[76], 5);
    // The buffer length bounds the count.
    count = 10;
    // 76 bytes hold two 38-byte records, so the 10 asked for comes back as 2.
    ASSERT_EQ(mirbo_hist_get_log(kUuid, 7, 3, 76, buf, &count), 0);
    EXPECT_EQ(count, 2u);
    uint32_t missing = 1;
    EXPECT_NE(mirbo_hist_get_log(kUuid, 7, 4, 38, buf, &missing), 0);
}

TEST_F(MirboTest, InstanceKeepsOnlyItsSize)
{
    // Room for two records only. Of the four logged, the last two fit and the count stays at 2.
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 1, 1, 38 * 2, 1, 38), 0);
    for (uint8_t i = 1; i <= 4; ++i)
        log_record(1, 1, i);
    EXPECT_EQ(mirbo_ctl_inst_record_count(kUuid, 1, 1), 2u);
    uint32_t info[3] = {};
    ASSERT_EQ(mirbo_hist_get_log_info(kUuid, 1, 1, info), 0);
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], 2u);
    EXPECT_EQ(info[2], 38u);
    // Preset to 9 to show that a query for an instance that doesn't exist fails and also clears
    // the first word.
    uint32_t none[3] = {9, 9, 9};
    EXPECT_NE(mirbo_hist_get_log_info(kUuid, 1, 2, none), 0);
    EXPECT_EQ(none[0], 0u);
}

TEST_F(MirboTest, UpdPrevLogReplacesNewest)
{
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 1, 1, 38 * 10, 1, 38), 0);
    uint8_t rec[38] = {};
    EXPECT_NE(mirbo_his_upd_prev_log(kUuid, 1, 1, 38, rec), 0);  // nothing to replace yet
    log_record(1, 1, 1);
    log_record(1, 1, 2);
    // Tag 9 takes the place of tag 2, the newest. Tag 1 before it stays, and the count remains 2
    // because nothing is added.
    rec[0] = 9;
    EXPECT_EQ(mirbo_his_upd_prev_log(kUuid, 1, 1, 38, rec), 0);
    uint8_t buf[76] = {};
    uint32_t count = 2;
    ASSERT_EQ(mirbo_hist_get_log(kUuid, 1, 1, sizeof buf, buf, &count), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[38], 9);
    EXPECT_EQ(mirbo_ctl_inst_record_count(kUuid, 1, 1), 2u);
}

// Spreads values over the buckets by remainder, so the result is below the bucket count, which
// must not be zero. The test below hands it over and checks that the same address is kept.
uint32_t placement(uint32_t value, uint32_t kind, uint32_t buckets)
{
    return (value + kind) % buckets;
}

TEST_F(MirboTest, MultiInstanceCallIsRecordedAndCanFail)
{
    EXPECT_EQ(mirbo_hist_init_for_uuid_multiinst(kUuid, placement, 16), 0);
    mirbo_ctl_fail_next("mirbo_hist_init_for_uuid_multiinst", 0x40480003, 1);
    EXPECT_EQ(mirbo_hist_init_for_uuid_multiinst(kUuid, placement, 8), 0x40480003);
    EXPECT_EQ(mirbo_hist_init_for_uuid_multiinst(kUuid, placement, 4), 0);
    uint32_t uuid = 0, buckets = 0;
    mirbo_inst_hash_fn_t fn = nullptr;
    // The count of 3 includes the call that was made to fail. The values are those of the latest
    // call, hence 4 buckets and not 16 or 8.
    EXPECT_EQ(mirbo_ctl_multiinst_get(&uuid, &fn, &buckets), 3u);
    EXPECT_EQ(uuid, kUuid);
    EXPECT_EQ(fn, placement);
    EXPECT_EQ(buckets, 4u);
}

TEST_F(MirboTest, InjectedFailureOfInstanceCreation)
{
    // Arms two failures. Both calls return 77 and leave no instance behind, and the third, with
    // the same arguments, succeeds.
    mirbo_ctl_fail_next("mirbo_hist_init_for_uuid_inst", 77, 2);
    EXPECT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 1, 1, 100, 1, 38), 77);
    EXPECT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 1, 1, 100, 1, 38), 77);
    EXPECT_FALSE(mirbo_ctl_inst_exists(kUuid, 1, 1));
    EXPECT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 1, 1, 100, 1, 38), 0);
}

TEST_F(MirboTest, TransportEventsAndPrints)
{
    uint8_t handle[20];
    // Bytes 1 to 20 all differ, so a handle copied short or shifted would not compare equal.
    for (int i = 0; i < 20; ++i)
        handle[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(mirbo_hist_pavo_event(3, handle, 11, 1), 0);
    ASSERT_EQ(mirbo_ctl_pavo_event_count(), 1u);
    mirbo_ctl_pavo_event_t e{};
    ASSERT_EQ(mirbo_ctl_pavo_event_get(0, &e), 0);
    EXPECT_EQ(e.kind, 3u);
    EXPECT_EQ(std::memcmp(e.handle, handle, 20), 0);
    EXPECT_EQ(e.error, 11);
    EXPECT_EQ(e.reject, 1u);

    // The first argument comes back as the direction and the last as the handle.
    loqet_wrap_pavo_all_filter(1, 0, 0, 0, 0, handle);
    ASSERT_EQ(loqet_ctl_pavo_count(), 1u);
    uint32_t dir = 0;
    uint8_t got[20] = {};
    ASSERT_EQ(loqet_ctl_pavo_get(0, &dir, got), 0);
    EXPECT_EQ(dir, 1u);
    EXPECT_EQ(std::memcmp(got, handle, 20), 0);
}

TEST_F(MirboTest, ChecksFollowTheirSettings)
{
    // Zero has opposite meanings in the two checks: for the history it means record, for the level
    // it means don't print.
    EXPECT_EQ(mirbo_hist_event_subtype_check(0x730000, 101), 0);  // default: record
    EXPECT_EQ(mirbo_chk_int(101, 0, 0, 1), 0);                     // default: off
    mirbo_ctl_set_level(101, 1);
    EXPECT_NE(mirbo_chk_int(101, 0, 0, 1), 0);
    EXPECT_NE(mirbo_chk(101, 0, 0, 0, 0), 0);
    // Level 100 stays off although 101 is on, so a level is matched on its own and isn't a
    // threshold.
    EXPECT_EQ(mirbo_chk(100, 0, 0, 0, 0), 0);
    mirbo_ctl_set_hist_check(100, 1);
    EXPECT_NE(mirbo_hist_event_subtype_check(0x730000, 100), 0);
    EXPECT_EQ(mirbo_hist_event_subtype_check(0x730000, 101), 0);
    EXPECT_EQ(mirbo_ctl_hist_check_calls(), 3u);
    // Both forms of the level check share one counter: two calls of mirbo_chk_int and two of
    // mirbo_chk.
    EXPECT_EQ(mirbo_ctl_level_check_calls(), 4u);
}

// Recording off (long runs): nothing is kept for read-back, every call answers
// as before and the instances still hold their records; a reset turns it on.
TEST_F(MirboTest, RecordingOffKeepsNothingForReadBack)
{
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(kUuid, 2, 0, 0x80000, 0, 0), 0);
    uint8_t rec[4] = {1, 2, 3, 4};
    uint8_t handle[20] = {};
    // Switched off only after the instance exists, since the log call below needs it to succeed.
    mirbo_ctl_set_recording(0);
    EXPECT_EQ(mirbo_hist_event(0x730000, 4, rec), 0);
    EXPECT_EQ(mirbo_his_log_event_for_uuid_inst(kUuid, 0x350006, 2, 0, 4, rec), 0);
    EXPECT_NE(mirbo_his_log_event_for_uuid_inst(kUuid, 0x350006, 2, 1, 4, rec), 0); // no instance
    EXPECT_EQ(mirbo_hist_pavo_event(3, handle, 0, 0), 0);
    EXPECT_EQ(mirbo_ctl_event_count(), 0u);
    EXPECT_EQ(mirbo_ctl_log_call_count(), 0u);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
    // The accepted record is in the instance even though the call list is empty. The refused one
    // was aimed at id 1.
    EXPECT_EQ(mirbo_ctl_inst_record_count(kUuid, 2, 0), 1u);

    mirbo_ctl_reset();
    EXPECT_EQ(mirbo_hist_event(0x730000, 4, rec), 0);
    EXPECT_EQ(mirbo_ctl_event_count(), 1u);
}

TEST_F(MirboTest, LoqetKeepsFormattedLinesAndTheirArguments)
{
    loqet(1, &mirbo_dbg_modname, 0, "%s(%d): %s", "fn", 12, "text\n");
    char buf[64];
    ASSERT_EQ(loqet_ctl_line_count(), 1u);
    // The return value is the text length without the NUL: "fn(12): " is 8 characters and "text\n"
    // is 5.
    EXPECT_EQ(loqet_ctl_line_get(0, buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "fn(12): text\n");
    // A short buffer gets a cut, terminated copy.
    char small[4];
    // Still 13 with a 4-byte buffer, so a caller can tell from the result that its copy was cut.
    EXPECT_EQ(loqet_ctl_line_get(0, small, sizeof small), 13);
    EXPECT_STREQ(small, "fn(");
    // Only index 0 exists, and an index past the last line gives -1.
    EXPECT_EQ(loqet_ctl_line_get(1, buf, sizeof buf), -1);
}

}  // namespace
