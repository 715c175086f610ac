// The transition-log ring: its format, appends with collapse of repeats, the
// per-FSM event-history alternative and the newest-entry query.
#include "fsmutils.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// Feeds the engine a clock that the tests set by hand. The library calls fn through
// fu_global.time_fn, a plain function pointer, so the time has to live in static members. A test
// changes secs or usecs just before an append and then looks for exactly that time in the entry.
// The values outlast a test, which is why SetUp puts them back to 1000 and 0.
struct TimeSource {
    static inline long secs = 1000;
    static inline long usecs = 0;
    static int fn(struct timeval *tv, struct timezone *)
    {
        tv->tv_sec = secs;
        tv->tv_usec = usecs;
        return 0;
    }
};

// Each test starts from a reset engine, the hand-set clock and one table in which state 5 on event
// 7 leads to 6 in the active array and to 8 in the standby array. The two targets differ so that a
// test can tell which array a lookup used.
class FsmLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        fu_global.time_fn = TimeSource::fn;
        fu_global.flags |= FU_GLOBAL_FLAG_APP_TIME;
        TimeSource::secs = 1000;
        TimeSource::usecs = 0;
        table_.set(5, {trans(7, 6, nullptr)});
        table_.set(5, {trans(7, 8, nullptr)}, true);
    }
    void TearDown() override
    {
        // The FSMs are destroyed while their memory still exists; owned_ frees the structs later,
        // when the fixture itself goes away.
        for (auto *f : fsms_)
            fu_fsm_destroy(f);
        // fu_global is shared by the whole process, so the clock hook and the history mode must
        // not leak into the next test.
        fu_global.flags = 0;
        fu_global.time_fn = nullptr;
        fu_global.fsm_mirbo_log = 0;
    }
    // With the default arguments the FSM gets the engine's own ring; otherwise it logs into the
    // caller's ring of ring_size bytes.
    fu_fsm_t *make_fsm(u32 ring_size = 0, u8 *ring = nullptr)
    {
        auto *f = new fu_fsm_t();
        std::memset(f, 0, sizeof *f);
        // EXPECT is used because a gtest ASSERT cannot compile in a function that returns a value.
        EXPECT_EQ(fu_fsm_init_with_log_buffer(f, 5, table_.get(), 1, 2, nullptr, "log_fsm",
                                              ring_size, ring, 0),
                  FU_OK);
        fsms_.push_back(f);
        owned_.emplace_back(f);
        return f;
    }
    StateTable table_{10, 10};
    std::vector<fu_fsm_t *> fsms_;
    std::vector<std::unique_ptr<fu_fsm_t>> owned_;
};

TEST(FsmLogRing, FormatsCapacityFromLength)
{
    // Capacity is (len - 3) / 10: a 3-byte header, then 10-byte entries. 993 gives 99, while 12
    // leaves 9 bytes, less than one entry. 10233 gives 1023, the largest count ten bits can hold;
    // 10243 would need 1024 and is refused with the same error as a short buffer.
    struct Case {
        u32 len;
        u32 result;
        u32 capacity;
    } cases[] = {
        {993, FU_OK, 99}, {13, FU_OK, 1}, {12, FU_ERR_LOG_BUF_TOO_SMALL, 0},
        {4, FU_ERR_LOG_BUF_TOO_SMALL, 0}, {3, FU_ERR_LOG_BUF_TOO_SMALL, 0},
        {10243, FU_ERR_LOG_BUF_TOO_SMALL, 0}, {10233, FU_OK, 1023},
    };
    for (const Case &c : cases) {
        // One extra byte of 0xAB behind the stated length serves as a guard against writes past
        // the end.
        std::vector<u8> buf(c.len + 1, 0xAB);
        EXPECT_EQ(fu_fsm_init_log_buffer(buf.data(), c.len), c.result) << c.len;
        // A refused buffer longer than the header must still read as capacity 0. For length 3 the
        // header is not examined.
        if (c.len > 3) {
            EXPECT_EQ(fu_fsm_log_capacity(buf.data()), c.capacity) << c.len;
        }
        if (c.result == FU_OK) {
            EXPECT_EQ(fu_fsm_log_next(buf.data()), 0u);
            EXPECT_EQ(fu_fsm_log_wrapped(buf.data()), 0u);
        }
        EXPECT_EQ(buf[c.len], 0xAB) << "wrote past the buffer";
    }
    EXPECT_EQ(fu_fsm_init_log_buffer(nullptr, 100), FU_ERR_LOG_BUF_TOO_SMALL);
}

TEST(FsmLogRing, DefaultHeaderBytesAndWholeBufferZeroed)
{
    std::vector<u8> buf(1000, 0xFF);
    ASSERT_EQ(fu_fsm_init_log_buffer(buf.data(), 993), FU_OK);
    // 0x63 is 99, the low eight bits of the capacity; its two upper bits, the next index and the
    // wrapped flag are all 0.
    EXPECT_EQ(buf[0], 0x63);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x00);
    for (u32 i = 3; i < 993; ++i)
        ASSERT_EQ(buf[i], 0) << i; // also the bytes after the last entry
}

TEST(FsmLogRing, HeaderFieldsPackIntoTenBits)
{
    // Capacity and next index take ten bits each and the wrapped flag one, 21 of the header's 24
    // bits. The values 1023 and 1022 nearly fill both fields, so a setter that spilled into its
    // neighbour would show up here.
    std::vector<u8> buf(10233);
    ASSERT_EQ(fu_fsm_init_log_buffer(buf.data(), 10233), FU_OK);
    fu_fsm_log_set_next(buf.data(), 1022);
    fu_fsm_log_set_wrapped(buf.data(), 1);
    EXPECT_EQ(fu_fsm_log_capacity(buf.data()), 1023u);
    EXPECT_EQ(fu_fsm_log_next(buf.data()), 1022u);
    EXPECT_EQ(fu_fsm_log_wrapped(buf.data()), 1u);
    EXPECT_EQ(buf[2] & 0xE0, 0); // unused bits stay 0
}

TEST_F(FsmLog, AppendsEntriesWithStateEventTimeAndStandbyBit)
{
    fu_fsm_t *f = make_fsm();
    // The largest valid usecs value, 999999, is 0x0F423F and needs 20 bits: bytes 4 and 5 hold
    // 0x3F and 0x42, and the low half of byte 6 holds 0xF. The upper half of that byte belongs to
    // the standby bit and the state, so the state is checked along with the time.
    TimeSource::secs = 0x11223344;
    TimeSource::usecs = 999999;
    fu_fsm_add_log(f, 0x5a5, 7, 6, 0);
    const fu_fsm_log_entry_t *e = fu_fsm_log_entry_at(f->log_buf, 0);
    EXPECT_EQ(fu_fsm_log_next(f->log_buf), 1u);
    EXPECT_EQ(fu_fsm_log_entry_state(e), 0x5a5u);
    EXPECT_EQ(fu_fsm_log_entry_event(e), 7u);
    EXPECT_EQ(fu_fsm_log_entry_standby(e), 0u);
    EXPECT_EQ(fu_log_get_secs(e), 0x11223344u);
    EXPECT_EQ(fu_log_get_usecs(e), 999999u);
    EXPECT_EQ(e->bytes[4], 0x3F);
    EXPECT_EQ(e->bytes[5], 0x42);
    EXPECT_EQ(e->bytes[6] & 0x0F, 0x0F);

    // The standby bit is taken from the application state at the time of the append.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_fsm_add_log(f, 0x1fff, 9, 0, 0); // a state above 2047 keeps its low 11 bits
    const fu_fsm_log_entry_t *e2 = fu_fsm_log_entry_at(f->log_buf, 1);
    EXPECT_EQ(fu_fsm_log_entry_state(e2), 0x7ffu);
    EXPECT_EQ(fu_fsm_log_entry_standby(e2), 1u);
}

TEST_F(FsmLog, CollapseRefreshesTheNewestEntryOnly)
{
    // The last argument of fu_fsm_add_log asks for collapse. A repeat of the newest entry then
    // takes no new slot: next stays 1 and the stored time moves from 1000 to 2000.
    fu_fsm_t *f = make_fsm();
    fu_fsm_add_log(f, 5, 7, 6, 1);
    TimeSource::secs = 2000;
    fu_fsm_add_log(f, 5, 7, 6, 1);
    EXPECT_EQ(fu_fsm_log_next(f->log_buf), 1u);
    EXPECT_EQ(fu_log_get_secs(fu_fsm_log_entry_at(f->log_buf, 0)), 2000u);

    fu_fsm_add_log(f, 5, 7, 6, 0); // same pair without collapse: a new entry
    EXPECT_EQ(fu_fsm_log_next(f->log_buf), 2u);

    fu_global.app_state[0] = FU_APP_STATE_STANDBY; // the standby bit differs: new entry
    fu_fsm_add_log(f, 5, 7, 6, 1);
    EXPECT_EQ(fu_fsm_log_next(f->log_buf), 3u);
}

TEST_F(FsmLog, OneEntryRingWrapsOnEveryAppend)
{
    // 3 header bytes plus a single 10-byte entry. Slot 0 is also the last slot, so next returns to
    // 0 and the wrapped flag is set from the first append on, with each event replacing the one
    // before.
    u8 ring[13];
    fu_fsm_t *f = make_fsm(sizeof ring, ring);
    for (u16 i = 0; i < 3; ++i) {
        fu_fsm_add_log(f, 5, i, 0, 0);
        EXPECT_EQ(fu_fsm_log_next(ring), 0u);
        EXPECT_EQ(fu_fsm_log_wrapped(ring), 1u);
        EXPECT_EQ(fu_fsm_log_entry_event(fu_fsm_log_entry_at(ring, 0)), i);
    }
}

TEST_F(FsmLog, NewestEntryAfterWrapIsTheLast)
{
    // Three appends exactly fill the three slots, which brings next back to 0. The query has to
    // step back from 0 to index 2 and must not take a next index of 0 for an empty ring.
    u8 ring[3 + 3 * 10];
    fu_fsm_t *f = make_fsm(sizeof ring, ring);
    for (u16 i = 0; i < 3; ++i)
        fu_fsm_add_log(f, 5, 7, 0, 0);
    EXPECT_EQ(fu_fsm_log_next(ring), 0u);
    EXPECT_EQ(fu_fsm_log_wrapped(ring), 1u);
    fu_fsm_curr_log_info_t info;
    ASSERT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_OK);
    EXPECT_EQ(info.event, 7u);
}

TEST_F(FsmLog, CurrentInfoResolvesNextStateByStandbyBit)
{
    fu_fsm_t *f = make_fsm();
    fu_fsm_curr_log_info_t info;
    EXPECT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_ERR_FAILURE); // empty ring
    TimeSource::secs = 77;
    TimeSource::usecs = 12345;
    // An entry has no room for the next state: time, standby bit, state and event use up its ten
    // bytes. The query therefore looks the next state up in the table again, with the entry's
    // standby bit choosing the array.
    fu_fsm_add_log(f, 5, 7, 6, 0);
    ASSERT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_OK);
    EXPECT_EQ(info.state, 5u);
    EXPECT_EQ(info.event, 7u);
    EXPECT_EQ(info.next_state, 6u); // active array
    EXPECT_EQ(info.secs, 77u);
    EXPECT_EQ(info.usecs, 12345u);

    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_fsm_add_log(f, 5, 7, 8, 0);
    ASSERT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_OK);
    EXPECT_EQ(info.next_state, 8u); // standby array

    fu_fsm_add_log(f, 5, 9, 0, 0); // no transition for event 9
    ASSERT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_OK);
    EXPECT_EQ(info.next_state, 0u);

    // Clearing drops the entries but keeps the capacity, so the ring can be used again without
    // formatting it.
    fu_fsm_clear_log_buffer(f);
    EXPECT_EQ(fu_fsm_get_curr_log_info(&f->ctx, &info), FU_ERR_FAILURE);
    EXPECT_EQ(fu_fsm_log_capacity(f->log_buf), 99u);

    // A context that was initialised but belongs to no FSM has no log to query.
    fu_fsm_context_t orphan;
    fu_fsm_context_init(&orphan);
    EXPECT_EQ(fu_fsm_get_curr_log_info(&orphan, &info), FU_ERR_FAILURE);
    EXPECT_EQ(fu_fsm_get_curr_log_info(&f->ctx, nullptr), FU_ERR_FAILURE);
}

TEST_F(FsmLog, HistoryModeRecordsAndCollapses)
{
    fu_fsm_t *f = make_fsm();
    // The global history must exist before this FSM gets an instance of its own in it.
    ASSERT_EQ(fu_global_create_mirbo_log(nullptr, 0), 0u);
    EXPECT_EQ(fu_global.fsm_mirbo_log, 1u);
    ASSERT_EQ(fu_fsm_create_mirbo_log(f, 3, 44, 0, 1), FU_OK);
    EXPECT_EQ(f->log_buf, nullptr); // the ring was given up
    u32 size = 0, w1 = 0, w2 = 0;
    ASSERT_EQ(mirbo_ctl_inst_params(FU_UUID, 3, 44, &size, &w1, &w2), 0);
    EXPECT_EQ(w1, 1u);
    EXPECT_EQ(w2, 38u);
    // 3762 is 99 records of 38 bytes, the same number of entries as the default ring holds.
    EXPECT_EQ(size, 3762u);

    fu_fsm_add_log(f, 5, 7, 6, 1);
    // The second append repeats the first with collapse on, so the count stays 1. The third
    // repeats it with collapse off and makes a second record.
    TimeSource::secs = 1500;
    fu_fsm_add_log(f, 5, 7, 6, 1);
    EXPECT_EQ(mirbo_ctl_inst_record_count(FU_UUID, 3, 44), 1u);
    fu_fsm_add_log(f, 5, 7, 6, 0);
    EXPECT_EQ(mirbo_ctl_inst_record_count(FU_UUID, 3, 44), 2u);

    fu_fsm_hist_rec_t rec;
    // On input, count is the number of records wanted. One is asked for, and its time is 1500, not
    // the first append's 1000.
    u32 count = 1;
    ASSERT_EQ(mirbo_hist_get_log(FU_UUID, 3, 44, sizeof rec, &rec, &count), 0);
    EXPECT_EQ(rec.code, FU_FSM_HIST_REC_CODE);
    EXPECT_EQ(rec.state, 5u);
    EXPECT_EQ(rec.event, 7u);
    EXPECT_EQ(rec.next_state, 6u);
    EXPECT_EQ(rec.secs, 1500u);
}

TEST(FsmLogHash, PlacesInstancesInBuckets)
{
    // The results fit two rules: with second argument 2 the value is shifted right by 12 bits
    // before it is reduced to the bucket count (0x5000 gives 5), with 1 it is reduced directly
    // (0x5003 modulo 16 gives 3). A single bucket leaves only index 0.
    EXPECT_EQ(fu_fsm_hist_inst_hash(0x5000, 2, 16), 5u);
    EXPECT_EQ(fu_fsm_hist_inst_hash(0x5000, 1, 16), 0u);
    EXPECT_EQ(fu_fsm_hist_inst_hash(0x5003, 1, 16), 3u);
    EXPECT_EQ(fu_fsm_hist_inst_hash(0x12345, 2, 1), 0u);
    EXPECT_EQ(fu_fsm_hist_inst_hash(17, 1, 1), 0u);
}

// The start values cannot come from a real call: the hook gets 3 and 4, and sock_seen begins at -2
// because -1 is the idle value of the socket id.
int shown_a = -1, shown_b = -1, sock_seen = -2;
void show_hook(u32 a, u32 b)
{
    shown_a = (int)a;
    shown_b = (int)b;
    // The socket id is valid only while the hook runs, so it has to be captured here and not after
    // the dump returns.
    sock_seen = fu_fsm_log_sock_id;
}

TEST(FsmLogDump, SetsTheSocketAroundTheHook)
{
    fu_fsm_show_log_fn_t saved = fsm_show_log_fn;
    fsm_show_log_fn = show_hook;
    EXPECT_EQ(fu_fsm_dump_fsm_log(9, 3, 4), FU_OK);
    EXPECT_EQ(sock_seen, 9);
    EXPECT_EQ(shown_a, 3);
    EXPECT_EQ(shown_b, 4);
    EXPECT_EQ(fu_fsm_log_sock_id, -1);
    // Without a hook the dump still succeeds and still resets the socket id, here from a leftover
    // 5.
    fsm_show_log_fn = nullptr;
    fu_fsm_log_sock_id = 5;
    EXPECT_EQ(fu_fsm_dump_fsm_log(9, 0, 0), FU_OK);
    EXPECT_EQ(fu_fsm_log_sock_id, -1);
    // The hook pointer is global, so the one found at the start is put back for other tests.
    fsm_show_log_fn = saved;
}

}  // namespace
