// The priority-select wait over real descriptors (pipes, transport-queue
// eventfds) and circular queues: round robin, the absolute entry, rate limits,
// rounds of a slice, heartbeat pacing, poll mode and failures.  Waits that
// matter run in virtual time (select_shim.h).
#include "fsmutils.h"
#include "fsm_test_app.h"
#include "select_shim.h"

#include "hadro.h"
#include "hadro_ctl.h"
#include "pavo_ctl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

using kelvo_test::SelectShim;

namespace {

// Replies the switchover handling sent (it is stood in for here: the test
// has no switchover message kept).
u32 g_replies = 0;

} // namespace

extern "C" void fu_ha_switchover_processed(void)
{
    ++g_replies;
    fu_global.ha_flags[fu_global.tenx_id - 1] |= FU_HA_FLAG_SWOVER_DONE_SENT;
}

namespace {

constexpr u64 kMs = 1000000; // virtual nanoseconds (cycles) per millisecond

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int p[2];
        if (pipe(p) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe()
    {
        close(r);
        close(w);
    }
    void put() const
    {
        const char b = 'x';
        ssize_t n = write(w, &b, 1);
        (void)n;
    }
    void take() const
    {
        char b;
        ssize_t n = read(r, &b, 1);
        (void)n;
    }
};

u32 g_eval_calls = 0;
u32 g_eval_match_at = 0;
u32 eval_counting(void *, u32)
{
    return ++g_eval_calls == g_eval_match_at ? 1u : 0u;
}
u32 eval_cookie_7(void *, u32 cookie)
{
    ++g_eval_calls;
    return cookie == 7 ? 1u : 0u;
}

class PselWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        SelectShim::reset();
        hadro_ctl_reset();
        khz_ = fu_cpu_khz;
        fu_cpu_khz = 1000000;
        fu_global.conditional_data.state = 0;
        for (u32 &f : fu_global.ha_flags)
            f = 0;
        fu_global.tenx_srv_type = 0;
        is_parent_hadro = 0;
        last_heartbeat_tsc = 0;
        g_replies = 0;
        g_eval_calls = 0;
        g_eval_match_at = 0;
        num_pending_nodes = 100;
        fu_priority_select_init(&ps_, nullptr);
        fu_cq_init(&cq_, 0);
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        fu_priority_select_destroy(&ps_);
        fu_priority_select_init(&ps_, nullptr);
        fu_cq_destroy(&cq_);
        SelectShim::reset();
        fu_cpu_khz = khz_;
        is_parent_hadro = 0;
        kelvo_test::reset_platform();
    }
    void add_fd(const Pipe &p, u8 prio, u32 info, u32 cat = FU_PSEL_Q_CAT_FD)
    {
        ASSERT_EQ(fu_priority_select_add_queue(&ps_, cat, prio, static_cast<u32>(p.r), nullptr, nullptr, info), FU_OK);
    }
    void add_cq(u8 prio, u32 info, fu_cq_eval_fn_t eval)
    {
        ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_CQ, prio, 0, &cq_, eval, info), FU_OK);
    }
    // One wait; the usr_q_info of the entry returned, 0 for NULL.
    u32 wait(const struct timeval *tv, u32 expect_err = FU_OK)
    {
        u32 err = 99;
        fu_psel_q_entry_t *e = fu_priority_select(&ps_, tv, &err);
        EXPECT_EQ(err, expect_err);
        return e ? e->usr_q_info : 0;
    }
    // The usr_q_info of n waits without a timeout, counted.
    std::map<u32, int> returns(int n)
    {
        std::map<u32, int> count;
        for (int i = 0; i < n; ++i)
            ++count[wait(nullptr)];
        return count;
    }
    std::vector<s64> select_timeouts_us()
    {
        std::vector<s64> v;
        for (const auto &c : SelectShim::calls())
            v.push_back(c.has_timeout ? c.timeout_us : -1);
        return v;
    }
    fu_psel_t ps_{};
    fu_cq_t cq_{};
    u32 khz_ = 0;
};

TEST_F(PselWait, WeightedRoundRobin)
{
    Pipe a, b;
    a.put();
    b.put();
    const bool a_lower = a.r < b.r;
    add_fd(a, 2, 1);
    add_fd(b, 1, 2);
    ASSERT_EQ(ps_.wrr_q_list->usr_q_info, a_lower ? 1u : 2u);
    std::vector<u32> got;
    for (int i = 0; i < 9; ++i)
        got.push_back(wait(nullptr));
    if (a_lower) {
        EXPECT_EQ(got, (std::vector<u32>{1, 2, 1, 2, 1, 1, 2, 1, 1}));
    }
    // The round goes on from the entry after the last one returned; an add restarts it.
    Pipe c;
    c.put();
    add_fd(c, 1, 3);
    EXPECT_EQ(ps_.round_credit, 0u);
    std::map<u32, int> count = returns(8);
    EXPECT_EQ(count[1], 4);
    EXPECT_EQ(count[2], 2);
    EXPECT_EQ(count[3], 2);
}

TEST_F(PselWait, WeightsShareAlwaysReadyQueues)
{
    Pipe p3, p2, p1;
    p3.put();
    p2.put();
    p1.put();
    add_fd(p3, 3, 3);
    add_fd(p2, 2, 2);
    add_fd(p1, 1, 1);
    std::map<u32, int> count = returns(6000);
    EXPECT_EQ(count[3], 3000);
    EXPECT_EQ(count[2], 2000);
    EXPECT_EQ(count[1], 1000);
    // Nothing ready: NULL, and the next selection starts a new round.
    p3.take();
    p2.take();
    p1.take();
    const struct timeval zero = {0, 0};
    EXPECT_EQ(wait(&zero), 0u);
}

TEST_F(PselWait, AbsoluteDescriptorComesFirst)
{
    Pipe abs, rr;
    rr.put();
    add_fd(abs, 0, 100);
    add_fd(rr, 1, 1);
    int abs_returns = 0, wrong = 0;
    for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0)
            abs.put();
        const u32 got = wait(nullptr);
        if (got == 100) {
            ++abs_returns;
            abs.take();
            wrong += i % 3 != 0;
        } else {
            wrong += i % 3 == 0;
        }
    }
    EXPECT_EQ(abs_returns, 1000);
    EXPECT_EQ(wrong, 0);
}

TEST_F(PselWait, IdleAbsoluteDescriptorDoesNotStarveTheRounds)
{
    // No timeout and no heartbeat: the absolute descriptor is polled and then
    // waited on with the round's set.
    SelectShim::start_virtual(0);
    Pipe abs, rr;
    add_fd(abs, 0, 100);
    add_fd(rr, 1, 1);
    rr.put();
    EXPECT_EQ(wait(nullptr), 1u);
    rr.take();
    SelectShim::script_write(5 * kMs, abs.w);
    EXPECT_EQ(wait(nullptr), 100u);
    EXPECT_EQ(SelectShim::now_ns(), 5 * kMs);
    abs.take();
    // With a timeout the absolute descriptor is waited on alone, as long as it lasts.
    SelectShim::clear_calls();
    rr.put();
    const struct timeval tv = {0, 20000};
    EXPECT_EQ(wait(&tv), 1u);
    ASSERT_GE(SelectShim::calls().size(), 2u);
    EXPECT_EQ(SelectShim::calls()[0].fds, std::vector<int>{abs.r});
    EXPECT_EQ(SelectShim::calls()[0].timeout_us, 20000);
    EXPECT_EQ(SelectShim::calls()[1].timeout_us, 0); // W left is nothing
}

TEST_F(PselWait, AbsoluteCircularQueueIsSearchedInSteps)
{
    int dummy = 0;
    for (u32 i = 0; i < 250; ++i)
        fu_cq_enqueue_tail(&cq_, &dummy, 1);
    fu_cq_enqueue_tail(&cq_, &dummy, 7);
    add_cq(0, 100, eval_cookie_7);
    Pipe rr;
    add_fd(rr, 1, 1);
    fu_psel_q_entry_t *abs = ps_.abs_q;
    // Each paced-heartbeat call asks the interval once (the select itself
    // does not while is_parent_hadro is 0).
    auto hb_calls = [] { return hadro_ctl_call_count("hadro_heartbeat_timeout_get"); };
    EXPECT_EQ(wait(nullptr), 100u);
    EXPECT_EQ(hb_calls(), 3u); // 100 + 100 + 51 nodes
    EXPECT_EQ(g_eval_calls, 251u);
    ASSERT_NE(abs->q_node, nullptr);
    EXPECT_EQ(abs->q_node->cookie, 7u);
    // An empty queue: on to the rounds.
    fu_cq_destroy(&cq_);
    rr.put();
    EXPECT_EQ(wait(nullptr), 1u);
    EXPECT_EQ(hb_calls(), 4u);
}

TEST_F(PselWait, RateLimitAlone)
{
    SelectShim::start_virtual(1000 * kMs);
    Pipe p;
    p.put();
    add_fd(p, 1, 1);
    ASSERT_EQ(fu_priority_select_ratelimit_queue(&ps_, FU_PSEL_Q_CAT_FD, static_cast<u32>(p.r), 2,
                                                 timeval{0, 100000}),
              FU_OK);
    const u64 t0 = SelectShim::now_ns();
    std::map<u64, int> per_period;
    while (SelectShim::now_ns() < t0 + 50 * 100 * kMs) {
        ASSERT_EQ(wait(nullptr), 1u);
        ++per_period[(SelectShim::now_ns() - t0) / (100 * kMs)];
    }
    for (u64 i = 0; i < 50; ++i)
        EXPECT_EQ(per_period[i], 2) << "period " << i;
    // The third call of a period is returned at the period's end.
    const u64 end = ps_.wrr_q_list->rl_period_end;
    while (ps_.wrr_q_list->rl_remaining != 0)
        ASSERT_EQ(wait(nullptr), 1u);
    EXPECT_EQ(wait(nullptr), 1u);
    EXPECT_EQ(SelectShim::now_ns(), end);
}

TEST_F(PselWait, RateLimitAfterAPause)
{
    SelectShim::start_virtual(0);
    Pipe p;
    p.put();
    add_fd(p, 1, 1);
    ASSERT_EQ(fu_priority_select_ratelimit_queue(&ps_, FU_PSEL_Q_CAT_FD, static_cast<u32>(p.r), 2,
                                                 timeval{0, 100000}),
              FU_OK);
    ASSERT_EQ(wait(nullptr), 1u);
    ASSERT_EQ(wait(nullptr), 1u);
    // Ten periods pass without a call; the budget then is 2 for one period,
    // not 2 for each call.
    fu_tsc_hook_advance(1000 * kMs);
    const struct timeval zero = {0, 0};
    int returned = 0;
    for (int i = 0; i < 20; ++i)
        returned += wait(&zero) == 1u;
    EXPECT_EQ(returned, 2);
}

TEST_F(PselWait, RateLimitBesideABusyQueue)
{
    SelectShim::start_virtual(0);
    Pipe limited, busy;
    limited.put();
    busy.put();
    add_fd(limited, 1, 1);
    add_fd(busy, 255, 2);
    ASSERT_EQ(fu_priority_select_ratelimit_queue(&ps_, FU_PSEL_Q_CAT_FD, static_cast<u32>(limited.r), 2,
                                                 timeval{0, 100000}),
              FU_OK);
    fu_psel_q_entry_t *lim = ps_.wrr_q_list->rl_max != 0 ? ps_.wrr_q_list : ps_.wrr_q_list->p_next;
    const struct timeval zero = {0, 0};
    for (int period = 0; period < 50; ++period) {
        int returned = 0;
        for (int i = 0; i < 600; ++i)
            returned += wait(&zero) == 1u;
        // Its budget is spent whenever it is found ready, also when the busy
        // queue is selected.
        EXPECT_LE(returned, 2);
        EXPECT_EQ(lim->rl_remaining, 0u);
        fu_tsc_hook_advance(100 * kMs);
    }
}

TEST_F(PselWait, RoundsOfASlice)
{
    SelectShim::start_virtual(0);
    const struct timeval slice = {0, 10000};
    fu_priority_select_init(&ps_, &slice);
    Pipe p;
    add_cq(1, 5, eval_counting);
    add_fd(p, 1, 1);
    int dummy = 0;
    fu_cq_enqueue_tail(&cq_, &dummy, 1);
    const struct timeval tv = {0, 35000};
    EXPECT_EQ(wait(&tv), 0u);
    EXPECT_EQ(select_timeouts_us(), (std::vector<s64>{10000, 10000, 10000, 5000}));
    EXPECT_EQ(g_eval_calls, 4u);
    EXPECT_EQ(SelectShim::now_ns(), 35 * kMs);

    // No timeout: the circular queue is evaluated again every slice.
    SelectShim::clear_calls();
    g_eval_calls = 0;
    g_eval_match_at = 5;
    EXPECT_EQ(wait(nullptr), 5u);
    EXPECT_EQ(select_timeouts_us(), (std::vector<s64>{10000, 10000, 10000, 10000, 0}));
    EXPECT_EQ(SelectShim::now_ns(), 75 * kMs);
}

TEST_F(PselWait, CircularQueuesAlone)
{
    SelectShim::start_virtual(0);
    int dummy = 0;
    fu_cq_enqueue_tail(&cq_, &dummy, 1);
    add_cq(1, 5, eval_counting);
    // With a timeout the call sleeps it.
    const struct timeval tv = {0, 35000};
    EXPECT_EQ(wait(&tv), 0u);
    ASSERT_EQ(SelectShim::calls().size(), 1u);
    EXPECT_EQ(SelectShim::calls()[0].nfds, 0);
    EXPECT_EQ(SelectShim::calls()[0].timeout_us, 35000);
    EXPECT_EQ(SelectShim::now_ns(), 35 * kMs);
    // Without one the queues are evaluated again at once, slice or not.
    const struct timeval slice = {0, 10000};
    fu_priority_select_destroy(&ps_);
    fu_priority_select_init(&ps_, &slice);
    add_cq(1, 5, eval_counting);
    SelectShim::clear_calls();
    g_eval_calls = 0;
    g_eval_match_at = 50;
    EXPECT_EQ(wait(nullptr), 5u);
    EXPECT_EQ(g_eval_calls, 50u);
    EXPECT_TRUE(SelectShim::calls().empty());
}

TEST_F(PselWait, HeartbeatPacing)
{
    SelectShim::start_virtual(0);
    is_parent_hadro = 1;
    hadro_ctl_set_heartbeat_timeout(30);
    Pipe p;
    add_fd(p, 1, 1);
    std::vector<u64> sent_at;
    while (SelectShim::now_ns() < 300 * kMs) {
        const u32 before = hadro_ctl_heartbeat_count();
        EXPECT_EQ(wait(nullptr), 0u);
        if (hadro_ctl_heartbeat_count() != before)
            sent_at.push_back(last_heartbeat_tsc);
    }
    ASSERT_EQ(sent_at.size(), 9u);
    for (size_t i = 0; i < sent_at.size(); ++i)
        EXPECT_EQ(sent_at[i], (i + 1) * 30 * kMs);
    for (s64 t : select_timeouts_us()) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, 30000);
    }
    // A longer timeout of the caller ends when the heartbeat is due.
    const u64 start = SelectShim::now_ns();
    const u64 due = last_heartbeat_tsc + 30 * kMs;
    const struct timeval tv = {0, 100000};
    EXPECT_EQ(wait(&tv), 0u);
    EXPECT_EQ(SelectShim::now_ns(), due > start ? due : start);
}

TEST_F(PselWait, RealTime)
{
    fu_tsc_hook_follow_monotonic();
    Pipe p;
    add_fd(p, 1, 1);
    const auto t0 = std::chrono::steady_clock::now();
    const struct timeval tv = {0, 35000};
    EXPECT_EQ(wait(&tv), 0u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 35);
    EXPECT_LT(ms.count(), 1000); // well before any longer wait, even on a loaded machine

    std::atomic<bool> written{false};
    std::chrono::steady_clock::time_point wrote;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wrote = std::chrono::steady_clock::now();
        written = true;
        p.put();
    });
    const struct timeval two_s = {2, 0};
    EXPECT_EQ(wait(&two_s), 1u);
    const auto done = std::chrono::steady_clock::now();
    writer.join();
    ASSERT_TRUE(written);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(done - wrote).count(), 1000); // woken, not timed out
}

TEST_F(PselWait, PollModeDuringASwitchover)
{
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_global.ha_flags[0] = FU_HA_FLAG_SWOVER_PENDING;
    Pipe plain;
    plain.put(); // plain descriptors are not looked at in poll mode
    int dummy = 0;
    fu_cq_enqueue_tail(&cq_, &dummy, 1);
    g_eval_match_at = 1;
    add_cq(1, 5, eval_counting);
    add_fd(plain, 1, 1);
    const int q = pavo_ctl_queue_fd(9);
    ASSERT_GT(q, 0);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 1, static_cast<u32>(q), nullptr, nullptr, 9),
              FU_OK);
    const struct timeval long_tv = {5, 0};
    pavo_msg_t m;
    ASSERT_EQ(pavo_ctl_inject_simple(9, 42, nullptr, 0, &m), 0);
    EXPECT_EQ(wait(&long_tv), 9u); // a queued message: its entry, no reply
    EXPECT_EQ(g_replies, 0u);
    pavo_msg_t got;
    ASSERT_EQ(pavo_recv(9, &got, 0), 0);
    pavo_drop(9, &got);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(&long_tv), 0u); // idle: NULL at once and the reply
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              1000);
    EXPECT_EQ(g_replies, 1u);
    EXPECT_EQ(g_eval_calls, 0u);
    // After the reply the pending switchover is over: back to normal waits.
    EXPECT_EQ(fu_is_swover_in_progress(), 0u);
    EXPECT_EQ(wait(&long_tv), 5u);

    // No round-robin entries: NULL after the absolute entry, no reply.
    fu_priority_select_destroy(&ps_);
    fu_global.ha_flags[0] = FU_HA_FLAG_SWOVER_PENDING;
    Pipe abs;
    add_fd(abs, 0, 100);
    EXPECT_EQ(wait(&long_tv), 0u);
    EXPECT_EQ(g_replies, 1u);
    abs.put(); // a plain absolute descriptor is polled
    EXPECT_EQ(wait(&long_tv), 100u);
}

TEST_F(PselWait, PostCleanupEndsTheProcessOnceIdle)
{
    const int q = pavo_ctl_queue_fd(9);
    ASSERT_EQ(fu_priority_select_add_queue(&ps_, FU_PSEL_Q_CAT_PAVO, 1, static_cast<u32>(q), nullptr, nullptr, 9),
              FU_OK);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fu_global.conditional_data.state = FU_CONDNAL_POSTCLEANUP_STARTED;
        u32 err;
        fu_priority_select(&ps_, nullptr, &err);
        _exit(77); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

void on_alarm(int) {}

TEST_F(PselWait, InterruptedSelectFails)
{
    Pipe p, abs;
    add_fd(p, 1, 1);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    const struct timeval tv = {3, 0};
    ualarm(50000, 0);
    EXPECT_EQ(wait(&tv, FU_ERR_FAILURE), 0u);
    // The same on the absolute descriptor.
    add_fd(abs, 0, 100);
    ualarm(50000, 0);
    EXPECT_EQ(wait(&tv, FU_ERR_FAILURE), 0u);
    ualarm(0, 0);
    sigaction(SIGALRM, &old, nullptr);
    u32 err = 0;
    EXPECT_EQ(fu_priority_select(nullptr, &tv, &err), nullptr);
    EXPECT_EQ(err, FU_ERR_BAD_ARG);
}

} // namespace
