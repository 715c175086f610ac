// Priority-select instance: list order, counters, argument checks, rate-limit
// set-up, delete, destroy, walk and the time conversions.
#include "fsmutils.h"
#include "fsm_test_app.h"

#include "kolt_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"

#include <gtest/gtest.h>

#include <sys/select.h>

#include <vector>

namespace {

// Exercises a priority-select instance, which keeps its weighted entries in a linked list and one
// absolute entry (priority 0) apart from it. Tests add entries, then check list order, counters
// and round state after adds, deletes, rate-limit changes and destroy, using usr_q_info as a label
// to tell entries apart. Block counts taken before and after show whether entries leak, and a
// global assert line shows whether a bad argument was noticed. Clock rate and cycle counter are
// also global, so tests that change them rely on saved values or the hook being restored.
u32 never(void *, u32)
{
    return 0;
}

// Follows the weighted list from its head and collects the labels. The absolute entry is not
// linked there, so it does not appear.
std::vector<u32> order(const fu_psel_t &ps)
{
    std::vector<u32> v;
    for (fu_psel_q_entry_t *e = ps.wrr_q_list; e; e = e->p_next)
        v.push_back(e->usr_q_info);
    return v;
}

// The walk callback receives only the entry, so the labels are gathered in this global. It must be
// cleared before each walk.
std::vector<u32> walked;
int walk_fn(fu_psel_q_entry_t *e)
{
    walked.push_back(e->usr_q_info);
    // Returning 1 lets the walk go on to the next entry.
    return 1;
}

class PselQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        fu_cq_init(&a_, 0);
        fu_cq_init(&b_, 0);
        fu_priority_select_init(&ps_, nullptr);
        // Taken once the instance is set up but still empty. TearDown destroys the instance and
        // expects the same number, so an entry that is not freed fails the test.
        live_ = kelvo_test::live_blocks();
        khz_ = fu_cpu_khz;
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // Also runs after a test that has already destroyed the instance, so destroying an empty
        // one has to work.
        fu_priority_select_destroy(&ps_);
        EXPECT_EQ(kelvo_test::live_blocks(), live_);
        fu_cpu_khz = khz_;
        kelvo_test::reset_platform();
    }
    bool asserted()
    {
        // Reading clears the line number, so each check sees only an assert raised since the
        // previous one.
        const bool a = __assert_fsm_line != 0;
        __assert_fsm_line = 0;
        return a;
    }
    fu_psel_t ps_{};
    fu_cq_t a_{}, b_{};
    u32 live_ = 0;
    u32 khz_ = 0;
};

TEST_F(PselQueues, ListOrderAndCounters)
{
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_CQ, 1, 0, &a_, never, 100), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_CQ, 1, 0, &b_, never, 101), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 1, 9, nullptr, nullptr, 9), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 1, 4, nullptr, nullptr, 4), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 1, 7, nullptr, nullptr, 7), FU_OK);
    // Completion queues come first, the newest in front, so 101 precedes 100. The others follow by
    // ascending descriptor across both categories: 4, 7, 9, although they were added as 9, 4, 7.
    EXPECT_EQ(order(ps_), (std::vector<u32>{101, 100, 4, 7, 9}));
    EXPECT_EQ(ps_.num_qs, 5u);
    EXPECT_EQ(ps_.num_fd_qs, 2u);
    EXPECT_EQ(ps_.num_pavo_qs, 1u);
    // An equal descriptor goes in front of the equal one, except behind the head.
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 1, 7, nullptr, nullptr, 77), FU_OK);
    EXPECT_EQ(order(ps_), (std::vector<u32>{101, 100, 4, 77, 7, 9}));
    // Planted so that the reset to 0 by the next add can be seen.
    ps_.round_credit = 5;
    // Priority 0 puts this entry in the single absolute slot instead of the list.
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 0, 3, nullptr, nullptr, 3), FU_OK);
    EXPECT_EQ(ps_.round_credit, 0u); // any add starts a new round
    EXPECT_EQ(ps_.abs_q->usr_q_info, 3u);
    EXPECT_EQ(ps_.num_qs, 6u); // the absolute entry counts nowhere
    walked.clear();
    fu_psel_call_on_each_queue(&ps_, walk_fn);
    EXPECT_EQ(walked, (std::vector<u32>{101, 100, 4, 77, 7, 9}));

    // Deleting: the cursor goes to the head and the round restarts.
    ps_.curr_q = ps_.wrr_q_list->p_next->p_next;
    ps_.round_credit = 3;
    // Two entries have descriptor 7. Only the first match, labelled 77, is removed, and the one
    // labelled 7 stays.
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_FD, 7, nullptr), FU_OK);
    EXPECT_EQ(order(ps_), (std::vector<u32>{101, 100, 4, 7, 9}));
    EXPECT_EQ(ps_.curr_q, ps_.wrr_q_list);
    EXPECT_EQ(ps_.round_credit, 0u);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_CQ, 0, &a_), FU_OK);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 7, nullptr), FU_ERR_PSEL_NOT_FOUND);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_CQ, 0, &a_), FU_ERR_PSEL_NOT_FOUND);
    // Six entries less the two that were deleted; the two failed deletes change no counter.
    EXPECT_EQ(ps_.num_qs, 4u);
    EXPECT_EQ(ps_.num_fd_qs, 2u);
    // The absolute entry's delete leaves the round alone.
    ps_.round_credit = 2;
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_FD, 3, nullptr), FU_OK);
    EXPECT_EQ(ps_.abs_q, nullptr);
    EXPECT_EQ(ps_.round_credit, 2u);

    fu_priority_select_print(&ps_);
    EXPECT_EQ(fu_priority_select_destroy(&ps_), FU_OK);
    // All four values are unsigned, and the list and walk checks below confirm that nothing is
    // left behind them.
    EXPECT_EQ(ps_.num_qs + ps_.num_fd_qs + ps_.num_pavo_qs + ps_.round_credit, 0u);
    EXPECT_EQ(ps_.wrr_q_list, nullptr);
    walked.clear();
    fu_psel_call_on_each_queue(&ps_, walk_fn);
    EXPECT_TRUE(walked.empty());
}

TEST_F(PselQueues, ArgumentChecks)
{
    // Descriptors must lie between 1 and FD_SETSIZE - 1, since a larger one does not fit in an
    // fd_set. A completion queue needs both its queue and its evaluation function. Only the last
    // row is valid.
    struct Case {
        fu_psel_t *ps;
        u32 cat;
        u8 prio;
        u32 fd;
        fu_cq_t *cq;
        fu_cq_eval_fn_t eval;
        u32 rc;
    } cases[] = {
        {nullptr, FU_PSEL_Q_CAT_FD, 1, 5, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, 0, 1, 5, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, 4, 1, 5, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_FD, 1, 0, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_PAVO, 1, FD_SETSIZE, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_FD, 1, FD_SETSIZE + 5, nullptr, nullptr, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_CQ, 1, 0, &a_, nullptr, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_CQ, 1, 0, nullptr, never, FU_ERR_BAD_ARG},
        {&ps_, FU_PSEL_Q_CAT_FD, 1, FD_SETSIZE - 1, nullptr, nullptr, FU_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fu_priority_select_add_queue(c.ps, c.cat, c.prio, c.fd, c.cq, c.eval, 1), c.rc);
        // A bad argument has to be reported twice, by the return code and by an assert; the valid
        // row must raise none.
        EXPECT_EQ(asserted(), c.rc == FU_ERR_BAD_ARG);
    }
    EXPECT_EQ(ps_.num_qs, 1u);

    // There is only one absolute slot. A second priority 0 entry is refused and the first stays in
    // place until it is deleted, whatever the category of the newcomer.
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 0, 11, nullptr, nullptr, 1), FU_OK);
    EXPECT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_CQ, 0, 0, &a_, never, 2), FU_ERR_FAILURE);
    EXPECT_EQ(ps_.abs_q->fd, 11u);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_FD, 11, nullptr), FU_OK);
    EXPECT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_CQ, 0, 0, &a_, never, 2), FU_OK);

    EXPECT_EQ(fu_priority_select_delete_queue(nullptr, FU_PSEL_Q_CAT_FD, 1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_FD, 0, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_priority_select_delete_queue(&ps_, FU_PSEL_Q_CAT_CQ, 0, nullptr), FU_ERR_BAD_ARG);
    fu_psel_t empty;
    fu_priority_select_init(&empty, nullptr);
    EXPECT_EQ(fu_priority_select_delete_queue(&empty, FU_PSEL_Q_CAT_FD, 3, nullptr), FU_ERR_PSEL_NOT_FOUND);

    // Allocation failure: nothing changes.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 1, 12, nullptr, nullptr, 1), FU_ERR_NO_MEMORY);
    // Still the one valid row from the table: the absolute entry is not counted and the failed add
    // left no trace.
    EXPECT_EQ(ps_.num_qs, 1u);
}

TEST_F(PselQueues, RateLimitSetUp)
{
    // 1000 kHz means 1000 cycles per millisecond, and the hook fixes the cycle counter at 5000, so
    // the period can be checked exactly.
    fu_cpu_khz = 1000;
    fu_tsc_hook_set(5000);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 0, 3, nullptr, nullptr, 1), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_FD, 1, 5, nullptr, nullptr, 2), FU_OK);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 1, 6, nullptr, nullptr, 3), FU_OK);
    // The rows run in order against the same instance, and the last one leaves the limit that is
    // checked afterwards. Rate limits apply only to weighted descriptor entries, and a limit of 0
    // is accepted without an interval.
    struct Case {
        u32 cat;
        u32 fd;
        u32 max;
        struct timeval iv;
        u32 rc;
    } cases[] = {
        {FU_PSEL_Q_CAT_PAVO, 6, 2, {1, 0}, FU_ERR_BAD_ARG},
        {FU_PSEL_Q_CAT_CQ, 5, 2, {1, 0}, FU_ERR_BAD_ARG},
        {FU_PSEL_Q_CAT_FD, 0, 2, {1, 0}, FU_ERR_BAD_ARG},
        {FU_PSEL_Q_CAT_FD, 3, 2, {1, 0}, FU_ERR_PSEL_NOT_FOUND}, // only the absolute entry
        {FU_PSEL_Q_CAT_FD, 8, 2, {1, 0}, FU_ERR_PSEL_NOT_FOUND},
        {FU_PSEL_Q_CAT_FD, 5, 2, {0, 999}, FU_ERR_BAD_ARG},  // below a millisecond
        {FU_PSEL_Q_CAT_FD, 5, 2, {-1, 0}, FU_ERR_BAD_ARG},
        {FU_PSEL_Q_CAT_FD, 5, 2, {0, 0}, FU_ERR_BAD_ARG},
        {FU_PSEL_Q_CAT_FD, 5, 0, {0, 0}, FU_OK},              // lifting the limit
        {FU_PSEL_Q_CAT_FD, 5, 2, {0, 1500000}, FU_OK},        // 1500 ms
    };
    for (const Case &c : cases)
        EXPECT_EQ(fu_priority_select_ratelimit_queue(&ps_, c.cat, c.fd, c.max, c.iv), c.rc);
    // The head is descriptor 5: transport entry 6 sorts behind it and descriptor 3 is the absolute
    // entry.
    fu_psel_q_entry_t *e = ps_.wrr_q_list;
    ASSERT_EQ(e->fd, 5u);
    EXPECT_EQ(e->rl_max, 2u);
    EXPECT_EQ(e->rl_remaining, 2u);
    EXPECT_EQ(e->rl_period_start, 5000u);
    // 1500 ms at 1000 cycles each is 1,500,000 cycles, so the period ends at 1,505,000.
    EXPECT_EQ(e->rl_period_end, 5000u + 1500u * 1000u);
    // A cycle count beyond 64 bits is refused.
    fu_cpu_khz = 0xffffffffu;
    // About 2.1e12 ms at 4.3e9 cycles each is roughly 9.2e21 cycles, while 64 bits end near
    // 1.8e19.
    struct timeval huge = {static_cast<time_t>(0x7fffffff), 0};
    EXPECT_EQ(fu_priority_select_ratelimit_queue(&ps_, FU_PSEL_Q_CAT_FD, 5, 2, huge), FU_ERR_BAD_ARG);
    fu_tsc_hook_restore();
}

TEST_F(PselQueues, TransportEntryTakesTheQueuesSap)
{
    const int fd = pavo_ctl_queue_fd(7);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 1, static_cast<u32>(fd), nullptr, nullptr, 1),
              FU_OK);
    // The entry was added by descriptor, but it must also hold the number of the queue behind it,
    // here 7.
    EXPECT_EQ(ps_.wrr_q_list->pavo_sap, 7u);
    EXPECT_EQ(pavo_sap_get(fd + 100), 0xffffffffu);
    // One lookup was made by the add and one by the line above.
    EXPECT_EQ(pavo_ctl_call_count("pavo_sap_get"), 2u);
    // Arming can force any result, not just an error, so this makes the next lookup answer 0x1234.
    pavo_ctl_fail_next("pavo_sap_get", 0x1234, 0);
    EXPECT_EQ(pavo_sap_get(fd), 0x1234u);
}

TEST_F(PselQueues, TimeConversions)
{
    // Parts of a millisecond are cut off toward zero: 1 s and 999999 us give 1999, and -1500 us
    // gives -1, not -2.
    const struct timeval a = {1, 999999}, b = {0, -1500};
    EXPECT_EQ(psel_time_to_msec(&a), 1999);
    EXPECT_EQ(psel_time_to_msec(&b), -1);
    fu_cpu_khz = 1000000;
    // The conversion goes through whole milliseconds: 1999 of them at 1,000,000 cycles each, so
    // the last 999 us do not count.
    EXPECT_EQ(psel_time_to_cycles(&a), 1999u * 1000000u);
    struct timeval tv{};
    // 1,500,000,000 cycles at 1,000,000 per millisecond are 1500 ms, split into 1 s and 500000 us.
    psel_cycles_to_timeval(1500000000ull, &tv);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    // 2^60 cycles: the exact microseconds, no wrap of cycles x 1000.
    const u64 big = 1ull << 60;
    // At this rate 1000 cycles are one microsecond, so the result is 1152921504 s and 606846 us.
    // Multiplying 2^60 by 1000 first would not fit in 64 bits.
    psel_cycles_to_timeval(big, &tv);
    EXPECT_EQ(static_cast<u64>(tv.tv_sec), static_cast<u64>(big / 1000000 / 1000));
    EXPECT_EQ(static_cast<u64>(tv.tv_usec), (big / 1000) % 1000000);
    fu_cpu_khz = 3;
    psel_cycles_to_timeval(10, &tv); // 10 cycles at 3 per ms: 3333 us
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 3333);
    // With no clock rate there is nothing to divide by. The call asserts and leaves the output
    // alone, which the 7s placed there beforehand make visible.
    fu_cpu_khz = 0;
    tv = {7, 7};
    psel_cycles_to_timeval(10, &tv);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(tv.tv_usec, 7);
}

} // namespace
