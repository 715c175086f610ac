// The credit pacer: set-up, requests and grants, releases and the service of
// the pending queues, the change of owner, allocation failures, reports and a
// random soak that checks the accounting after every step.
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"

#include "kolt_ctl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Drives the pacer through a fixture of three small buckets and checks return codes, entity
// states, queue membership, bucket use and the order of callbacks. The callbacks append to a
// shared log, which tests clear just before the call they study. The pacer works on the fixture's
// own argument block, so a test can change a limit or a status there directly, and the change
// takes effect without a new registration. Expected assertions raise a flag that must be read, and
// thereby cleared, before the next check of it. Each fixture test ends by releasing its entities
// and comparing the count of live blocks with the one taken at set-up.
std::vector<std::string> g_calls;
// What the credit callback returns; a non-zero value plays a callback that fails.
int g_credit_result = 0;
// When false, the name callback answers null, and messages fall back to "Unknown".
bool g_names = true;

// Log entries read like "stop:107". The fixture gives e_[i] the cookie 100 + i, so the number
// tells which entity was called.
std::string tag(const char *what, fu_pacer_t *e)
{
    return std::string(what) + ":" + std::to_string(e->cookie);
}
int start_cb(fu_pacer_t *e, void *)
{
    g_calls.push_back(tag("start", e));
    return 0;
}
int stop_cb(fu_pacer_t *e, void *)
{
    g_calls.push_back(tag("stop", e));
    return 0;
}
// Logged when the service of the pending queues grants a waiter. A request granted at once logs
// only its timer calls, such as "stop:106" and "start:106".
int credit_cb(fu_pacer_t *e, void *)
{
    g_calls.push_back(tag("credit", e));
    return g_credit_result;
}
// The data is the bucket's bucket_data pointer, which set-up points at "A", "B" or "C".
const char *name_cb(fu_pacer_t *, void *data)
{
    return g_names ? static_cast<const char *>(data) : nullptr;
}

// The pieces one report sends, each without its NUL.
template <typename F> std::vector<std::string> reported(F report)
{
    kelvo_test::DebugSocket sock;
    report(sock.fd());
    std::vector<std::string> out;
    // A piece that holds no NUL is kept whole, because find then gives npos and substr takes
    // everything.
    for (const std::string &piece : sock.pieces())
        out.push_back(piece.substr(0, piece.find('\0')));
    return out;
}

// Gives one searchable text, so a search does not depend on where the report splits its pieces.
std::string joined(const std::vector<std::string> &pieces)
{
    std::string s;
    for (const std::string &p : pieces)
        s += p;
    return s;
}

// Before any set-up (each test runs in its own process under ctest; this one
// comes first for a run of the whole program).
TEST(PacerBeforeSetUp, ReportSaysNotInitialized)
{
    // A plain TEST, since the fixture's SetUp would register the pacer and this message could no
    // longer appear.
    EXPECT_EQ(reported([](int fd) { fu_pacer_print_pacer_info("pp: ", fd); }),
              std::vector<std::string>{"pp: Pacer not yet initialized \n"});
}

// Buckets A, B and C each allow 10 credits with a threshold of 8, under a global limit of 100 with
// a threshold of 50. Entity i belongs to bucket i % 3: e_[0], e_[3], e_[6] and e_[9] share A,
// e_[1], e_[4] and e_[7] are in B, and e_[2] and e_[5] in C.
class Pacer : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        g_calls.clear();
        g_credit_result = 0;
        g_names = true;
        std::memset(&args_, 0, sizeof args_);
        args_.unit_type = FU_PACER_UNIT_CREDIT;
        args_.num_buckets = 3;
        args_.max_allowed_units = 100;
        args_.threshold_units = 50;
        args_.credit_event_cb = credit_cb;
        args_.start_timer_cb = start_cb;
        args_.stop_timer_cb = stop_cb;
        args_.name_cb = name_cb;
        static const char *names[] = {"A", "B", "C"};
        for (u32 i = 0; i < 3; ++i) {
            std::snprintf(args_.buckets[i].name, sizeof args_.buckets[i].name, "bucket-%s", names[i]);
            args_.buckets[i].status = FU_PACER_STATUS_ENABLED;
            args_.buckets[i].max_allowed_units = 10;
            args_.buckets[i].threshold_units = 8;
            // The cast only drops const to fit the field; name_cb turns the pointer back into a
            // const char * and does not write through it.
            args_.buckets[i].bucket_data = const_cast<char *>(names[i]);
        }
        ASSERT_EQ(fu_pacer_global_initialize(&args_, FU_PACER_STATUS_ENABLED), FU_OK);
        for (u32 i = 0; i < kEntities; ++i)
            fu_pacer_init(&e_[i], 100 + i, i % 3, 0, 0);
        // Taken after registration and entity set-up, so that TearDown's comparison counts only
        // what the test itself allocates.
        live_ = kelvo_test::live_blocks();
        // Cleared last, so an assertion raised during set-up is not taken for one of the test's
        // own.
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // Must come before the count: an entity that holds or waits owns a record and a queue
        // node, and both would show up as live blocks.
        release_all();
        EXPECT_EQ(kelvo_test::live_blocks(), live_);
        kelvo_test::reset_platform();
    }
    // Empties the queues quietly. The amount exceeds any holding in these tests and is cut to what
    // is held; a waiter's release aborts its request. With serve and stop both 0, no waiter is
    // granted halfway through and no stop callback is logged.
    void release_all()
    {
        fu_pacer_args_t a{};
        a.credits = 0xffffffffu;
        for (auto &e : e_)
            fu_pacer_release_credits(&e, &a, 0, 0);
        // Outside OwnerChange these two are still zeroed. They are in no queue, so releasing them
        // accounts nothing.
        for (auto &e : extra_)
            fu_pacer_release_credits(&e, &a, 0, 0);
    }
    // Reads and clears the flag, so an answer covers only the time since the last call. Tests also
    // call it for the clearing alone, to drop an assertion they do not check.
    bool asserted()
    {
        const bool a = __assert_fsm_line != 0;
        __assert_fsm_line = 0;
        return a;
    }
    // The index names an entity, not a bucket. By default the request may wait, in the high
    // priority queue, and has no hold timer.
    u32 req(u32 i, u32 credits, u32 wait = 1, u32 prio = 2, u32 hold = 0)
    {
        fu_pacer_args_t a{};
        a.credits = credits;
        a.wait = wait;
        a.priority = prio;
        a.hold_timer = hold;
        return fu_pacer_request_credits(&e_[i], &a);
    }
    // By default a release also serves the pending queues and calls the stop callback. Reason 0 is
    // an ordinary release, which ends in the RELEASED state.
    u32 rel(u32 i, u32 credits, u32 serve = 1, u32 stop = 1, u32 reason = 0)
    {
        fu_pacer_args_t a{};
        a.credits = credits;
        a.release_reason = reason;
        return fu_pacer_release_credits(&e_[i], &a, serve, stop);
    }
    // Works because e_[0] to e_[2] lie in buckets 0 to 2. The bucket must be configured, as the
    // lookup gives null for an id out of range and the result is dereferenced here.
    u32 used(u32 bucket) { return fu_pacer_get_runtime_bucket_info(&e_[bucket])->used_credits; }
    static constexpr u32 kEntities = 12;
    // Registered by address and used in place, so writes to it after set-up change the limits and
    // statuses the pacer works with.
    fu_pacer_global_args_t args_{};
    fu_pacer_t e_[kEntities]{};
    // Spare entities for OwnerChange, which sets both up in bucket 0.
    fu_pacer_t extra_[2]{};
    u32 live_ = 0;
};

TEST_F(Pacer, SetUpAndAccessors)
{
    fu_pacer_t &e = e_[0];
    EXPECT_EQ(e.priority, FU_PACER_PRIORITY_LOW);
    EXPECT_EQ(e.state, FU_PACER_STATE_INITIALIZED);
    EXPECT_EQ(e.granted_credits + e.released_credits + e.requested_credits + e.hold_timer + e.app_word, 0u);
    EXPECT_NE(e.request_time.tv_sec, 0);
    fu_pacer_args_t a{};
    a.credits = 3;
    a.priority = 2;
    a.hold_timer = 4;
    a.app_word = 5;
    a.wait = 1;
    a.app_field1 = 6;
    a.app_field2 = 7;
    a.release_reason = 2;
    // Copying only fills in the entity's request values and takes no credits: the total checked
    // below is 7, from the requests for 3 and 4, not 10.
    EXPECT_EQ(fu_pacer_copy_pacer_args(&e, &a), FU_OK);
    EXPECT_EQ(e.requested_credits, 3u);
    EXPECT_EQ(e.hold_timer, 4u);
    EXPECT_EQ(e.app_field2, 7u);
    EXPECT_STREQ(fu_print_pacer(&e), "A");
    EXPECT_EQ(fu_pacer_get_bucket_info(&e_[1]), &args_.buckets[1]);

    ASSERT_EQ(req(0, 3), FU_OK);
    ASSERT_EQ(req(1, 4), FU_OK);
    args_.num_buckets = 2; // buckets beyond the configured count are not summed
    // Entity 5 lies in bucket 5 % 3 = 2, while only ids 0 and 1 are valid now, so the request is
    // refused with an assertion.
    ASSERT_EQ(req(2 + 3, 1), FU_ERR_BAD_ARG); // bucket 2 is gone now
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_pacer_get_used_total_credits(), 7u);
    args_.num_buckets = 3;
    // Valid ids are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(fu_pacer_set_pacer_bucket_units(3, 1, 1), FU_ERR_FAILURE);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_pacer_set_pacer_bucket_units(1, 20, 9), FU_OK);
    EXPECT_EQ(args_.buckets[1].max_allowed_units, 20u);
    EXPECT_EQ(fu_pacer_set_process_units(&args_, 90, 40), FU_OK);
    EXPECT_EQ(args_.max_allowed_units, 90u);

    args_.buckets[1].status = FU_PACER_STATUS_DISABLED;
    EXPECT_EQ(fu_is_pacer_active(&e_[1]), 0u);
    EXPECT_EQ(fu_is_pacer_active(&e_[0]), 1u);
    EXPECT_EQ(fu_pacer_get_pacer_bucket_status(&e_[1]), FU_PACER_STATUS_DISABLED);
    // An id far out of range makes the lookups answer null, and requests and releases are refused
    // before they touch any accounting.
    e_[7].bucket_id = 9;
    EXPECT_EQ(fu_pacer_get_bucket_info(&e_[7]), nullptr);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[7]), nullptr);
    EXPECT_EQ(fu_is_pacer_active(&e_[7]), 0u);
    EXPECT_EQ(req(7, 1), FU_ERR_BAD_ARG);
    EXPECT_EQ(rel(7, 1), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pacer_request_credits(&e_[0], nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pacer_request_credits(nullptr, &a), FU_ERR_BAD_ARG);
    // Put back so that TearDown's release of e_[7] finds its real bucket.
    e_[7].bucket_id = 1;
}

TEST_F(Pacer, SetUpChecks)
{
    // More buckets than the statistics hold: an assertion, and every lookup
    // and sum stays within the five.
    args_.num_buckets = 6;
    // The call still returns FU_OK; the assertion is the only sign that six buckets are too many.
    EXPECT_EQ(fu_pacer_global_initialize(&args_, FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_TRUE(asserted());
    fu_pacer_t e5;
    // Id 5 is within the configured count of 6 but beyond the five statistics slots, ids 0 to 4,
    // so this entity tells the two limits apart.
    fu_pacer_init(&e5, 55, 5, 0, 0);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e5), nullptr);
    EXPECT_EQ(fu_pacer_get_used_total_credits(), 0u);
    EXPECT_EQ(fu_pacer_set_pacer_bucket_units(5, 1, 1), FU_ERR_FAILURE);
    const std::string out = joined(reported([](int fd) { fu_pacer_print_pacer_info("", fd); }));
    EXPECT_NE(out.find("  Pacer bucket seq id: 4 "), std::string::npos);
    EXPECT_EQ(out.find("  Pacer bucket seq id: 5 "), std::string::npos);
    args_.num_buckets = 3;

    // A missing callback: one assertion, the registration stands; its calls are skipped.
    args_.credit_event_cb = nullptr;
    EXPECT_EQ(fu_pacer_global_initialize(&args_, FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_TRUE(asserted());
    args_.credit_event_cb = credit_cb;

    // Status 0 is active for requests, but the queues are served only at 1.
    EXPECT_EQ(fu_pacer_global_initialize(&args_, 0), FU_OK);
    EXPECT_EQ(fu_is_pacer_active(&e_[0]), 1u);
    EXPECT_EQ(req(0, 10), FU_OK);
    // The first request filled A's 10 credits, so this one has to wait.
    EXPECT_EQ(req(3, 2), FU_ERR_PACER_NO_CREDITS);
    // Serving was asked for and the bucket is now empty, yet the waiter stays, because the status
    // is 0.
    EXPECT_EQ(rel(0, 10), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
    // The change from 0 to enabled itself serves the queues, and e_[3] gets its 2 credits without
    // a further release.
    EXPECT_EQ(fu_pacer_set_global_pacer_status(FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[3]), 1u);
}

TEST_F(Pacer, RequestTable)
{
    // One request by e_[0] against a prepared load. bucket_used is taken beforehand by e_[3] in
    // the same bucket; other_used by e_[4] in bucket B, so it counts against the global limit
    // only.
    struct Case {
        const char *what;
        // In "one too many", 7 + 4 = 11 is over 10; in "global limit", 6 + 5 = 11 is over 10
        // although the bucket is empty. At the largest limit, 0xfffffff0 + 0xf reaches 0xffffffff
        // exactly and fits, while adding 0x20 would wrap round to 0x10 and look small, so it must
        // be refused. In the two "below use" rows, limit minus use would wrap to a huge remainder.
        u32 bucket_max, bucket_used, global_max, other_used, credits, wait, prio;
        u32 rc;
        u32 state;
        int queue; // 0 none, 1 current, 2 high, 3 low
    } cases[] = {
        {"fits exactly", 10, 7, 100, 0, 3, 1, 2, FU_OK, FU_PACER_STATE_ACQUIRED, 1},
        {"one too many", 10, 7, 100, 0, 4, 1, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 2},
        {"low priority waits low", 10, 7, 100, 0, 4, 1, 1, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 3},
        {"no wait", 10, 7, 100, 0, 4, 0, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
        {"wait 2 is no wait", 10, 7, 100, 0, 4, 2, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
        {"global limit", 10, 0, 10, 6, 5, 0, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
        {"largest limit", 0xffffffffu, 0xfffffff0u, 0xffffffffu, 0, 0xf, 0, 2, FU_OK, FU_PACER_STATE_ACQUIRED, 1},
        {"no wrap at the largest limit", 0xffffffffu, 0xfffffff0u, 0xffffffffu, 0, 0x20, 0, 2,
         FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
        {"limit lowered below use", 5, 8, 100, 0, 1, 0, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
        {"global lowered below use", 10, 0, 5, 8, 1, 0, 2, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_WAITING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Released first, so that the last row's holders and waiters are gone before the pacer is
        // registered again.
        release_all();
        fu_pacer_global_initialize(&args_, FU_PACER_STATUS_ENABLED);
        // Limits are lifted while the load is built, since some rows need more in use than their
        // limit allows, such as 8 used under a limit of 5.
        args_.buckets[0].max_allowed_units = 0xffffffffu;
        args_.buckets[1].max_allowed_units = 0xffffffffu;
        args_.max_allowed_units = 0xffffffffu;
        if (c.bucket_used) {
            ASSERT_EQ(req(3, c.bucket_used), FU_OK);
        }
        if (c.other_used) {
            ASSERT_EQ(req(4, c.other_used), FU_OK); // bucket 1
        }
        // Only now do the row's own limits apply.
        args_.buckets[0].max_allowed_units = c.bucket_max;
        args_.max_allowed_units = c.global_max;
        // Drops the stop calls logged while the load was built.
        g_calls.clear();
        EXPECT_EQ(req(0, c.credits, c.wait, c.prio), c.rc);
        EXPECT_EQ(e_[0].state, c.state);
        EXPECT_EQ(fu_is_pacer_request_granted(&e_[0]), c.queue == 1 ? 1u : 0u);
        // Pending covers both the high and the low queue; the next check tells them apart.
        EXPECT_EQ(fu_is_pacer_request_pending(&e_[0]), c.queue >= 2 ? 1u : 0u);
        EXPECT_EQ(fu_pacer_get_current_enqueued_instances_in_low_priority_pending_q(), c.queue == 3 ? 1u : 0u);
        EXPECT_EQ(used(0), c.bucket_used + (c.queue == 1 ? c.credits : 0u));
        // The state reads WAITING here although the entity is in no queue, so the state alone does
        // not show whether a request was queued.
        if (c.queue == 0 && c.rc != FU_OK) {
            EXPECT_TRUE(g_calls.empty());
        }
        // Queuing stops the entity's timer even though nothing was granted.
        if (c.queue >= 2) {
            EXPECT_EQ(g_calls, std::vector<std::string>{"stop:100"});
        }
        EXPECT_FALSE(asserted());
    }
}

TEST_F(Pacer, RequestsOfHoldersWaitersAndZero)
{
    // A fitting request is granted while others wait.
    ASSERT_EQ(req(0, 8), FU_OK);
    // 8 + 5 = 13 is over the bucket's 10, so e_[3] waits.
    ASSERT_EQ(req(3, 5), FU_ERR_PACER_NO_CREDITS);
    g_calls.clear();
    // 8 + 2 = 10 just fits, so e_[6] passes the larger waiter.
    EXPECT_EQ(req(6, 2, 1, 2, 9), FU_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:106", "start:106"}));
    EXPECT_EQ(e_[6].granted_credits, 2u);
    // A renewal by a holder: stop then start, nothing accounted.
    g_calls.clear();
    EXPECT_EQ(req(6, 2, 1, 2, 9), FU_OK);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:106", "start:106"}));
    // Still 8 + 2; counting the renewal as a new grant would have made 12.
    EXPECT_EQ(used(0), 10u);
    g_calls.clear();
    EXPECT_EQ(req(0, 8), FU_OK); // hold timer 0: no start
    EXPECT_EQ(g_calls, std::vector<std::string>{"stop:100"});
    // Another amount: failure, the holder waits in the current queue.
    EXPECT_EQ(req(0, 7), FU_ERR_FAILURE);
    EXPECT_TRUE(asserted());
    // State and queue now differ: e_[0] reads WAITING but keeps its record in the current queue,
    // and with it the 8 credits in use.
    EXPECT_EQ(e_[0].state, FU_PACER_STATE_WAITING);
    EXPECT_EQ(fu_pacer_get_granted_credits(&e_[0]), 8u);
    EXPECT_TRUE(asserted()); // granted while waiting: asserts, still answers
    // Already waiting: failure, the new values stay for the service.
    EXPECT_EQ(req(3, 4), FU_ERR_FAILURE);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(e_[3].requested_credits, 4u);
    EXPECT_EQ(fu_pacer_get_granted_credits(&e_[3]), 0u);
    // Zero credits: acquired at once, even by a waiter, which keeps its place.
    g_calls.clear();
    EXPECT_EQ(req(3, 0), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(e_[3].state, FU_PACER_STATE_ACQUIRED);
    EXPECT_EQ(g_calls, std::vector<std::string>{"stop:103"});
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[9]), 0u);
    // For an entity in no queue, zero credits succeed without making an entry, so "granted", which
    // looks at the current queue, stays 0 despite the ACQUIRED state.
    EXPECT_EQ(req(9, 0), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[9]), 0u);
    // Only clears the flag, so that the standby check below sees its own assertion.
    asserted();
    // A disabled bucket: 92, state 5, the request values untouched.
    args_.buckets[1].status = FU_PACER_STATUS_DISABLED;
    g_calls.clear();
    EXPECT_EQ(req(1, 3), FU_ERR_PACER_DISABLED);
    EXPECT_EQ(e_[1].state, FU_PACER_STATE_DISABLED);
    EXPECT_EQ(e_[1].requested_credits, 0u);
    EXPECT_TRUE(g_calls.empty());
    // On a standby: an assertion, then handled as usual.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(req(2, 1), FU_OK);
    EXPECT_TRUE(asserted());
}

// The counter goes up with each grant that leaves the use at or above the threshold of 8, not only
// when it is crossed: use 7 gives 0, use 8 gives 1, use 9 gives 2.
TEST_F(Pacer, ThresholdCounting)
{
    EXPECT_EQ(req(0, 7), FU_OK);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->times_threshold_reached, 0u);
    EXPECT_EQ(req(3, 1), FU_OK); // exactly 8
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->times_threshold_reached, 1u);
    EXPECT_EQ(req(6, 1), FU_OK);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->times_threshold_reached, 2u);
}

TEST_F(Pacer, ReleaseKinds)
{
    ASSERT_EQ(req(0, 10), FU_OK);
    g_calls.clear();
    EXPECT_EQ(rel(0, 4, 1, 1), FU_OK);
    EXPECT_EQ(e_[0].state, FU_PACER_STATE_ACQUIRED);
    // A partial release adds to released_credits and leaves the grant as it was; what is held is
    // the difference, 10 - 4 = 6.
    EXPECT_EQ(e_[0].released_credits, 4u);
    EXPECT_EQ(used(0), 6u);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[0]), 1u);
    EXPECT_EQ(g_calls, std::vector<std::string>{"stop:100"});
    // Giving back the last 6 ends the grant: the entity leaves the current queue and its credit
    // fields go back to 0.
    EXPECT_EQ(rel(0, 6, 1, 0), FU_OK);
    EXPECT_EQ(e_[0].state, FU_PACER_STATE_RELEASED);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->granted_entities, 0u);
    EXPECT_EQ(e_[0].granted_credits + e_[0].released_credits + e_[0].requested_credits, 0u);
    EXPECT_EQ(g_calls.size(), 1u); // stop_timer 0: no stop
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[0]), 0u);

    // Timer expiry.
    ASSERT_EQ(req(0, 5), FU_OK);
    // The credits go back as in any full release; the reason decides the final state and adds to
    // the expiry counter.
    EXPECT_EQ(rel(0, 5, 1, 1, FU_PACER_RELEASE_TIMER_EXPIRY), FU_OK);
    EXPECT_EQ(e_[0].state, FU_PACER_STATE_TIMER_EXPIRED);
    EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->times_timer_expired, 1u);

    // Over-release: cut to what is held.
    ASSERT_EQ(req(0, 6), FU_OK);
    ASSERT_EQ(req(3, 2), FU_OK);
    // Use goes from 8 to 6 here, then the request to release 50 is cut to the 4 still held, which
    // leaves the 2 of e_[3]. Subtracting the full 50 would take credits from e_[3] and wrap.
    EXPECT_EQ(rel(0, 2), FU_OK);
    EXPECT_EQ(rel(0, 50), FU_OK);
    EXPECT_EQ(e_[0].state, FU_PACER_STATE_RELEASED);
    EXPECT_EQ(used(0), 2u);

    // A waiting entity's release is an abort: nothing accounted.
    ASSERT_EQ(req(6, 9), FU_ERR_PACER_NO_CREDITS);
    // e_[6] was queued because 2 + 9 = 11 is over 10, so it has no credits to give back.
    EXPECT_EQ(rel(6, 9), FU_OK);
    EXPECT_EQ(e_[6].state, FU_PACER_STATE_ABORTED);
    EXPECT_EQ(used(0), 2u);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[6]), 0u);

    // In no queue: nothing at all, even with serve_pending.
    ASSERT_EQ(req(9, 9), FU_ERR_PACER_NO_CREDITS);
    g_calls.clear();
    // e_[1] holds nothing and waits for nothing, so not even its stop callback is called.
    EXPECT_EQ(rel(1, 3, 1, 1), FU_OK);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[9]), 1u);
    asserted();
}

TEST_F(Pacer, ServiceOfThePendingQueues)
{
    ASSERT_EQ(req(0, 7), FU_OK);                               // A holds 7
    ASSERT_EQ(req(3, 5, 1, 2), FU_ERR_PACER_NO_CREDITS);        // A high, needs 5
    ASSERT_EQ(req(6, 4, 1, 1), FU_ERR_PACER_NO_CREDITS);        // A low, needs 4
    ASSERT_EQ(req(1, 10), FU_OK);                              // B full
    ASSERT_EQ(req(4, 3, 1, 1), FU_ERR_PACER_NO_CREDITS);        // B low
    ASSERT_EQ(req(7, 2, 1, 2), FU_ERR_PACER_NO_CREDITS);        // B high
    // B frees 6: high first (7 takes 2), then low (4 takes 3); A stays blocked.
    g_calls.clear();
    // B falls from 10 to 4, then rises to 6 with e_[7] and to 9 with e_[4]. A cannot move: 7 + 5 =
    // 12 and 7 + 4 = 11 are both over its 10.
    EXPECT_EQ(rel(1, 6), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[7]), 1u);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[4]), 1u);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[6]), 1u);
    // The releaser's stop comes first; then each served waiter has its timer stopped before it is
    // told of its credits.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:101", "stop:107", "credit:107", "stop:104", "credit:104"}));

    // A disabled bucket's waiter keeps its place; a failing credit callback
    // does not stop the service.
    args_.buckets[0].status = FU_PACER_STATUS_DISABLED;
    // Releasing works in a disabled bucket too and empties A, but its waiters are passed over.
    EXPECT_EQ(rel(0, 7), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
    g_credit_result = 5;
    // Switching the bucket back on serves it: 5 + 4 = 9 fits in 10, so both waiters are granted
    // although each credit callback returns 5.
    EXPECT_EQ(fu_pacer_set_pacer_bucket_status(&e_[0], FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[3]), 1u);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[6]), 1u);
    g_credit_result = 0;

    // Switching on what is on serves nothing; a bucket switched on while the
    // pacer is off serves nothing.
    ASSERT_EQ(req(9, 6), FU_ERR_PACER_NO_CREDITS);
    // Released without service, leaving 4 in use. The 6 that e_[9] wants would now fit exactly, so
    // only a missing service keeps it waiting in the steps below.
    ASSERT_EQ(rel(3, 5, 0), FU_OK);
    EXPECT_EQ(fu_pacer_set_global_pacer_status(FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[9]), 1u);
    EXPECT_EQ(fu_pacer_set_global_pacer_status(FU_PACER_STATUS_DISABLED), FU_OK);
    // Written directly, so that the next call is a real change from off to on and only the global
    // status holds the service back.
    args_.buckets[0].status = FU_PACER_STATUS_DISABLED;
    EXPECT_EQ(fu_pacer_set_pacer_bucket_status(&e_[0], FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[9]), 1u);
    fu_pacer_check_all_pending_queues(); // off: "Global Pacer is not active" per queue
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[9]), 1u);
    // Going from off to on serves the queues, and 4 + 6 = 10 lets e_[9] in.
    EXPECT_EQ(fu_pacer_set_global_pacer_status(FU_PACER_STATUS_ENABLED), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[9]), 1u);
}

TEST_F(Pacer, GlobalLimitClosesOnlyItsBucket)
{
    // Low enough for the global limit to stop requests while B and C still have room of their own.
    args_.max_allowed_units = 12;
    ASSERT_EQ(req(0, 10), FU_OK);                         // A 10
    ASSERT_EQ(req(5, 2), FU_OK);                          // C 2: 12 of 12
    ASSERT_EQ(req(1, 5, 1, 2), FU_ERR_PACER_NO_CREDITS);   // B 5 waits (global)
    ASSERT_EQ(req(2, 1, 1, 2), FU_ERR_PACER_NO_CREDITS);   // C 1 waits (global)
    ASSERT_EQ(req(4, 1, 1, 2), FU_ERR_PACER_NO_CREDITS);   // B 1 waits (global)
    // B's first waiter would bring the total to 10 + 5 = 15, which closes B for this round. C's
    // waiter takes it to 11. The last B waiter would then fit, 11 + 1 = 12, but must not overtake
    // e_[1].
    EXPECT_EQ(rel(5, 2), FU_OK);                           // 10 of 12 in use
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[1]), 1u);    // 15 > 12: B closed
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[2]), 1u);    // C goes past it
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[4]), 1u);    // B stays first in, first out
}

TEST_F(Pacer, OwnerChange)
{
    fu_pacer_init(&extra_[0], 900, 0, 0, 0);
    fu_pacer_init(&extra_[1], 901, 0, 0, 0);
    fu_pacer_args_t oa{}, na{};
    // Starts each case with e_[0] as the only holder, with g credits. The bucket limit is put back
    // to 10 because a row may have lowered it. A failed ASSERT_EQ leaves only this lambda, not the
    // test.
    auto setup = [&](u32 g) {
        release_all();
        fu_pacer_global_initialize(&args_, FU_PACER_STATUS_ENABLED);
        args_.buckets[0].max_allowed_units = 10;
        ASSERT_EQ(req(0, g), FU_OK);
    };
    // The old entity holds g and gives up c, and the new one asks for n; lowered is a new bucket
    // limit, 0 for none. With 10 held and 4 moved, 6 stay and the use is 10 again. Giving up 8
    // under a limit of 5 fails and changes nothing. Asking for 11 of 10 is different: the old
    // grant is released, and only the new request is refused or queued. Moving 4 under a limit of
    // 5 queues the new entity, since 6 + 4 is over it.
    struct Case {
        const char *what;
        u32 g, c, n, lowered, wait;
        u32 rc;
        u32 old_state, old_left, new_granted;
        bool new_waits;
    } cases[] = {
        {"whole grant", 4, 4, 4, 0, 1, FU_OK, FU_PACER_STATE_RELEASED, 0, 4, false},
        {"part of it", 10, 4, 4, 0, 1, FU_OK, FU_PACER_STATE_ACQUIRED, 6, 4, false},
        {"more than held: the whole grant", 4, 9, 4, 0, 1, FU_OK, FU_PACER_STATE_RELEASED, 0, 4, false},
        {"new request refused", 4, 4, 11, 0, 0, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_RELEASED, 0, 0, false},
        {"new request queued", 4, 4, 11, 0, 1, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_RELEASED, 0, 0, true},
        {"over a lowered limit", 10, 8, 8, 5, 1, FU_ERR_FAILURE, FU_PACER_STATE_ACQUIRED, 10, 0, false},
        {"within a lowered limit", 10, 4, 4, 5, 1, FU_ERR_PACER_NO_CREDITS, FU_PACER_STATE_ACQUIRED, 6, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setup(c.g);
        if (c.lowered)
            args_.buckets[0].max_allowed_units = c.lowered;
        oa = fu_pacer_args_t{};
        oa.credits = c.c;
        na = fu_pacer_args_t{};
        na.credits = c.n;
        na.wait = c.wait;
        na.priority = 2;
        EXPECT_EQ(fu_pacer_change_owner(&e_[0], &oa, &extra_[0], &na), c.rc);
        EXPECT_EQ(e_[0].state, c.old_state);
        EXPECT_EQ(e_[0].granted_credits - e_[0].released_credits, c.old_left);
        // These two are the only entities in the bucket that can hold anything, so their shares
        // must add up to its use.
        EXPECT_EQ(used(0), c.old_left + c.new_granted);
        EXPECT_EQ(fu_pacer_get_granted_credits(&extra_[0]), c.new_granted);
        EXPECT_EQ(fu_is_pacer_request_pending(&extra_[0]), c.new_waits ? 1u : 0u);
        asserted();
    }
    // Credits 0: nothing happens; an old entity that holds nothing: 16.
    setup(4);
    // With zero credits to give up the call returns FU_OK at once; e_[0] keeps its 4.
    oa = fu_pacer_args_t{};
    EXPECT_EQ(fu_pacer_change_owner(&e_[0], &oa, &extra_[1], &na), FU_OK);
    oa.credits = 2;
    EXPECT_EQ(fu_pacer_change_owner(&e_[6], &oa, &extra_[1], &na), FU_ERR_FAILURE);
    // Waiting entities are not served in between.
    ASSERT_EQ(req(3, 8, 1, 2), FU_ERR_PACER_NO_CREDITS);
    oa.credits = 4;
    na = fu_pacer_args_t{};
    na.credits = 4;
    // Once e_[0] lets go, the bucket is empty and the 8 wanted by e_[3] would fit. Serving the
    // queue at that point would leave only 2 for the new owner, so the handover must finish first.
    EXPECT_EQ(fu_pacer_change_owner(&e_[0], &oa, &extra_[1], &na), FU_OK);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
    EXPECT_EQ(fu_pacer_get_granted_credits(&extra_[1]), 4u);
    // A disabled bucket: 92, nothing changes.
    args_.buckets[0].status = FU_PACER_STATUS_DISABLED;
    EXPECT_EQ(fu_pacer_change_owner(&extra_[1], &oa, &extra_[0], &na), FU_ERR_PACER_DISABLED);
    EXPECT_EQ(fu_pacer_get_granted_credits(&extra_[1]), 4u);
    // Switched on again, so that a null argument is the only reason left for the next two calls to
    // fail.
    args_.buckets[0].status = FU_PACER_STATUS_ENABLED;
    EXPECT_EQ(fu_pacer_change_owner(&extra_[1], nullptr, &extra_[0], &na), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pacer_change_owner(&extra_[1], &oa, &extra_[0], nullptr), FU_ERR_BAD_ARG);
    asserted();
}

TEST_F(Pacer, AllocationFailuresLeaveNothing)
{
    // Queuing a request takes two allocations, the record and then its queue node, whether it is
    // granted or waits. Skip 0 fails the first and skip 1 the second. 3 credits fit the empty
    // bucket, while 20 are over its 10 and have to wait.
    struct Case {
        const char *what;
        u32 skip;       // allocations that succeed before the failing one
        u32 credits;
        u32 rc;
    } cases[] = {
        {"grant: the record", 0, 3, FU_ERR_NO_MEMORY},
        {"grant: the queue node", 1, 3, FU_ERR_CQ_NODE_ALLOC},
        {"queued: the record", 0, 20, FU_ERR_NO_MEMORY},
        {"queued: the queue node", 1, 20, FU_ERR_CQ_NODE_ALLOC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 live = kelvo_test::live_blocks();
        kolt_ctl_fail_alloc(c.skip, 1);
        EXPECT_EQ(req(0, c.credits), c.rc);
        // Disarms the failure before the checks, so that it cannot hit a later allocation.
        kolt_ctl_fail_alloc(0, 0);
        // With skip 1 the record already exists when the node fails, so it has to be freed again.
        EXPECT_EQ(kelvo_test::live_blocks(), live);
        EXPECT_EQ(used(0), 0u);
        EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&e_[0])->granted_entities, 0u);
        EXPECT_EQ(fu_is_pacer_request_granted(&e_[0]), 0u);
        EXPECT_EQ(fu_is_pacer_request_pending(&e_[0]), 0u);
        asserted();
        // The same request goes through afterwards.
        EXPECT_EQ(req(0, c.credits), c.credits <= 10 ? FU_OK : FU_ERR_PACER_NO_CREDITS);
        // Gives the grant back or aborts the waiter, so the next row starts with an empty bucket.
        EXPECT_EQ(rel(0, c.credits), FU_OK);
    }
    // A change of owner whose new request cannot be allocated keeps the release.
    ASSERT_EQ(req(0, 4), FU_OK);
    fu_pacer_args_t oa{}, na{};
    oa.credits = 4;
    na.credits = 4;
    kolt_ctl_fail_alloc(0, 1);
    // The first allocation is already the new request's, as the release needs none. The 4 credits
    // are therefore back in the bucket, and neither entity holds them.
    EXPECT_EQ(fu_pacer_change_owner(&e_[0], &oa, &e_[3], &na), FU_ERR_NO_MEMORY);
    EXPECT_EQ(used(0), 0u);
    asserted();
    // The service cannot record a grant: the waiter keeps its place, and its
    // bucket waits behind it.
    ASSERT_EQ(req(0, 8), FU_OK);
    ASSERT_EQ(req(3, 5), FU_ERR_PACER_NO_CREDITS);
    ASSERT_EQ(req(6, 4), FU_ERR_PACER_NO_CREDITS);
    kolt_ctl_fail_alloc(0, 1);
    // Only one allocation fails, so a grant for e_[6] would have worked. It waits because the
    // failure of e_[3] ahead of it closes the bucket for the rest of this round.
    EXPECT_EQ(rel(0, 8), FU_OK);
    kolt_ctl_fail_alloc(0, 0);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
    EXPECT_EQ(fu_is_pacer_request_pending(&e_[6]), 1u);
    EXPECT_EQ(used(0), 0u);
    asserted();
    // With memory available again, one service grants both: 5 + 4 = 9 of 10.
    fu_pacer_check_all_pending_queues();
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[3]), 1u);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[6]), 1u);
}

TEST_F(Pacer, ServedWaiterWhoseGrantCannotBeMadeKeepsWaiting)
{
    // Both passes start from an empty bucket, because the loop ends by releasing the two grants.
    for (u32 skip : {0u, 1u}) { // the grant's record, then its queue node
        SCOPED_TRACE(skip);
        ASSERT_EQ(req(0, 7), FU_OK);                        // A holds 7
        ASSERT_EQ(req(3, 5), FU_ERR_PACER_NO_CREDITS);       // A waits for 5
        ASSERT_EQ(req(6, 4, 1, 1), FU_ERR_PACER_NO_CREDITS); // A, low priority, waits for 4
        g_calls.clear();
        kolt_ctl_fail_alloc(skip, 1);
        // e_[3] waits in the high queue and e_[6] in the low one, so a bucket closed while the
        // high queue is served must stay closed for the low queue too.
        EXPECT_EQ(rel(0, 7), FU_OK);
        kolt_ctl_fail_alloc(0, 0);
        // Neither is lost: both still wait, and nobody was told of credits.
        EXPECT_EQ(fu_is_pacer_request_pending(&e_[3]), 1u);
        EXPECT_EQ(fu_is_pacer_request_pending(&e_[6]), 1u);
        EXPECT_EQ(used(0), 0u);
        // The only call is the releaser's stop. A waiter's own stop and credit calls must not come
        // before its grant is recorded.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:100"}));
        // The next service grants them, oldest first.
        g_calls.clear();
        fu_pacer_check_all_pending_queues();
        EXPECT_EQ(fu_is_pacer_request_granted(&e_[3]), 1u);
        EXPECT_EQ(fu_is_pacer_request_granted(&e_[6]), 1u);
        EXPECT_EQ(used(0), 9u);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:103", "credit:103", "stop:106", "credit:106"}));
        EXPECT_EQ(rel(3, 5), FU_OK);
        EXPECT_EQ(rel(6, 4), FU_OK);
        asserted();
    }
}

TEST_F(Pacer, SharedCookieDoesNotFreeAnotherEntitysRecord)
{
    // Both entities now carry cookie 100, so looking up a queue entry by cookie alone would find
    // the wrong one.
    e_[3].cookie = e_[0].cookie;
    ASSERT_EQ(req(0, 8), FU_OK);
    ASSERT_EQ(req(3, 5), FU_ERR_PACER_NO_CREDITS);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[3]), 0u); // e_[0]'s node is not e_[3]'s
    // Must abort only the waiting entry of e_[3]. Matching by cookie could take the grant of e_[0]
    // out of the current queue and lose its 8 credits.
    EXPECT_EQ(rel(3, 5, 0), FU_OK);
    EXPECT_EQ(e_[3].state, FU_PACER_STATE_ABORTED);
    EXPECT_EQ(fu_is_pacer_request_granted(&e_[0]), 1u);
    EXPECT_EQ(fu_pacer_get_current_enqueued_instances_in_current_pending_q(), 1u);
    EXPECT_EQ(fu_pacer_get_used_total_credits(), 8u);
}

TEST_F(Pacer, ReportsAndTexts)
{
    EXPECT_STREQ(fu_pacer_status_string(1), "Enabled");
    EXPECT_STREQ(fu_pacer_status_string(2), "Disabled");
    // A value without a text gives null here; the report further down prints "Unknown" for the
    // same status.
    EXPECT_EQ(fu_pacer_status_string(3), nullptr);
    EXPECT_STREQ(fu_pacer_unit_type_string(2), "Number of messages");
    EXPECT_EQ(fu_pacer_unit_type_string(0), nullptr);
    const struct {
        u32 state;
        const char *text;
    } states[] = {{0, "unknown"}, {1, "initialized"}, {2, "waiting for credits"}, {3, "acquired credits"},
                  {4, "aborted"}, {5, "disabled"}, {6, "released credits"},
                  {7, "released credits due to timer expiry"}, {8, "unknown"}};
    // 0 and 8 lie just outside the known states 1 to 7 and both give "unknown".
    for (const auto &st : states) {
        e_[0].state = st.state;
        EXPECT_STREQ(fu_pacer_state_string(&e_[0]), st.text);
    }
    e_[0].state = FU_PACER_STATE_INITIALIZED;

    // Timing: 1.9 s to 3.1 s is 1 s 200000 us; a period that runs backwards prints 0 and 0.
    fu_pacer_t &t = e_[1];
    // From request to grant the microseconds borrow a second: 100000 - 900000 is negative, so 3 -
    // 1 = 2 seconds become 1 second and 200000. The release lies before the grant, which makes the
    // second period run backwards.
    t.request_time = {1, 900000};
    t.grant_time = {3, 100000};
    t.release_time = {2, 0};
    EXPECT_EQ(reported([&t](int fd) { fu_pacer_print_timer_periods(fd, "> ", &t); }), (std::vector<std::string>{"> Pacer credit granted after:  1 sec 200000 usecs\n",
                                                               "> Pacer credit held for:  0 sec 0 usecs\n"}));

    // The whole report, two buckets, a status without a text, no names.
    args_.num_buckets = 2;
    ASSERT_EQ(req(0, 3), FU_OK);
    // 3 + 9 = 12 is over 10, so the report has one holder and one high priority waiter to list.
    ASSERT_EQ(req(3, 9), FU_ERR_PACER_NO_CREDITS);
    // Neither enabled nor disabled, so the report has no text to print for it.
    fu_pacer_set_global_pacer_status(3);
    g_names = false;
    const std::vector<std::string> p = reported([](int fd) { fu_pacer_print_pacer_info("  ", fd); });
    ASSERT_GT(p.size(), 20u);
    EXPECT_EQ(p[0], "\n");
    EXPECT_EQ(p[1], "Pacer Q Info: \n");
    // Searching backwards from position 0 can match only at the start of the line. The time that
    // follows differs from run to run, so it is left out of the comparison.
    EXPECT_EQ(p[2].rfind("  System curent time: ", 0), 0u);
    EXPECT_EQ(p[3].rfind("    Pacer high priority pending Q: len(1), max len(1) [", 0), 0u);
    EXPECT_EQ(p[4].rfind("     1: [", 0), 0u);
    EXPECT_EQ(p[5].rfind("    Pacer low priority pending Q: len(0), max len(0) [", 0), 0u);
    EXPECT_EQ(p[6].rfind("    Pacer current Q: len(1), max len(1) [", 0), 0u);
    // Skips the eight queue lines. The last of them, the entry of the one holder, is not compared.
    std::vector<std::string> rest(p.begin() + 8, p.end());
    const std::vector<std::string> head = {"Pacer Global Info: \n",
                                           "  Global pacer status: Unknown\n",
                                           "  Units: Credit based\n",
                                           "  Max allowed units: 100\n",
                                           "  Threshold units: 50\n",
                                           "  Times allowed units reached: 0\n",
                                           "  Times threshold units reached: 0\n",
                                           "  Current instances in low priority pending q: 0\n",
                                           "  Max instances in low priority pending q: 0\n",
                                           "  Current instances in high priority pending q: 1\n",
                                           "  Max instances in high priority pending q: 1\n",
                                           "  Current instances in current pending q: 1\n",
                                           "  Max instances in current pending q: 1\n",
                                           "Pacer Bucket Info: \n",
                                           "  Pacer bucket seq id: 0 \n",
                                           "  Pacer bucket status: Enabled\n",
                                           "  Name: bucket-A\n",
                                           "  Max allowed units: 10\n",
                                           "  Threshold units: 8\n",
                                           "  Times threshold reached: 0\n",
                                           "  Times max allowed reached: 0\n",
                                           "  Current used credits: 3\n",
                                           "  Max times pacer timer expired: 0\n"};
    // Checked first because the indexing below relies on it. The first bucket's block is ten lines
    // long, nine in head plus its last grant time, and the second bucket adds ten more.
    ASSERT_GE(rest.size(), head.size() + 1 + 10);
    for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(rest[i], head[i]);
    EXPECT_EQ(rest[head.size()].rfind("  Last grant time: ", 0), 0u);
    EXPECT_EQ(rest[head.size() + 1], "  Pacer bucket seq id: 1 \n");
    EXPECT_EQ(rest.size(), head.size() + 1 + 10); // exactly two bucket blocks
    // e_[3] cannot be granted by this, since 3 + 9 is still over 10, while the 1 credit asked for
    // below fits.
    fu_pacer_set_global_pacer_status(FU_PACER_STATUS_ENABLED);
    // Messages that name an entity without a name print "Unknown".
    testing::internal::CaptureStdout();
    ASSERT_EQ(req(6, 1), FU_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fu_pacer_request_credits: Adding Unknown to current queue\n");
    args_.num_buckets = 3;
}

// The counters of the report, by the text in front of the number.
u32 report_number(const std::string &report, const std::string &label)
{
    const size_t at = report.find(label);
    // A missing label gives the largest value, which no real count in these tests reaches, so the
    // comparison fails instead of passing on a 0.
    return at == std::string::npos ? 0xffffffffu : static_cast<u32>(std::stoul(report.substr(at + label.size())));
}

TEST_F(Pacer, RandomSoak)
{
    // Setting the variable to any value, even an empty one, selects the long run.
    const char *longer = std::getenv("KELVO_LONG_TESTS");
    const int steps = longer != nullptr ? 200000 : 5000;
    constexpr u32 kN = 40;
    std::vector<fu_pacer_t> ents(kN);
    for (u32 i = 0; i < kN; ++i)
        fu_pacer_init(&ents[i], 1000 + i, i % 3, 0, 0);
    // Below the 30 that the three buckets allow together, so the global limit can refuse a request
    // while its bucket still has room.
    args_.max_allowed_units = 25;
    // A fixed seed lets a build repeat the same sequence, so the step number in a failure message
    // can be reached again. Adding or removing a pick changes every later step.
    std::mt19937 rng(12345);
    auto pick = [&rng](u32 n) { return static_cast<u32>(rng() % n); };
    int granted_seen = 0, queued_seen = 0;
    for (int step = 0; step < steps; ++step) {
        fu_pacer_t &e = ents[pick(kN)];
        fu_pacer_args_t a{};
        // 0 to 7, so zero requests occur, and two entities together can go over a bucket's 10.
        a.credits = pick(8);
        a.priority = 1 + pick(2);
        a.wait = pick(3) != 0 ? 1u : 0u;
        a.hold_timer = pick(2);
        a.release_reason = pick(3);
        // On average three steps in seven request, two release, one changes the owner and one
        // switches a status.
        switch (pick(7)) {
        case 0:
        case 1:
        case 2: {
            const u32 rc = fu_pacer_request_credits(&e, &a);
            granted_seen += rc == FU_OK;
            // Counts requests refused outright as well as queued ones, as both return the same
            // code.
            queued_seen += rc == FU_ERR_PACER_NO_CREDITS;
            break;
        }
        case 3:
        case 4:
            fu_pacer_release_credits(&e, &a, pick(2), pick(2));
            break;
        case 5: {
            fu_pacer_args_t na = a;
            na.credits = pick(8);
            // The new owner is picked freely: it may be the old owner itself, or lie in another
            // bucket.
            fu_pacer_change_owner(&e, &a, &ents[pick(kN)], &na);
            break;
        }
        default:
            // One time in four the whole pacer is switched, to on or off equally. Otherwise the
            // entity's bucket is, and only one time in five to off, so that buckets spend most of
            // the run enabled.
            if (pick(4) == 0)
                fu_pacer_set_global_pacer_status(1 + pick(2));
            else
                fu_pacer_set_pacer_bucket_status(&e, pick(5) == 0 ? FU_PACER_STATUS_DISABLED : FU_PACER_STATUS_ENABLED);
            break;
        }
        // After every step: what the holders hold is what their buckets use,
        // and no entity is in two queues.
        u32 held[3] = {0, 0, 0};
        u32 pending = 0, granted = 0;
        for (fu_pacer_t &x : ents) {
            // Holders are found by their queue entry, not by state: a holder that asked for
            // another amount reads WAITING, and a zero request reads ACQUIRED without holding
            // anything.
            const u32 g = fu_is_pacer_request_granted(&x);
            const u32 p = fu_is_pacer_request_pending(&x);
            ASSERT_FALSE(g && p) << "step " << step;
            if (g)
                held[x.bucket_id] += x.granted_credits - x.released_credits;
            granted += g;
            pending += p;
        }
        // ents[b] lies in bucket b, so it serves as the key to that bucket's figures.
        for (u32 b = 0; b < 3; ++b)
            ASSERT_EQ(fu_pacer_get_runtime_bucket_info(&ents[b])->used_credits, held[b]) << "step " << step;
        // The queue's own length must equal the number of entities found in it, which would show a
        // stale or doubled entry.
        ASSERT_EQ(fu_pacer_get_current_enqueued_instances_in_current_pending_q(), granted) << "step " << step;
        // Pending also counts high priority waiters, so this is only an upper bound; the report
        // check below covers the exact sum.
        ASSERT_LE(fu_pacer_get_current_enqueued_instances_in_low_priority_pending_q(), pending);
        // The high priority count is read from the report, which is built only at every 250th
        // step, 20 times in a short run.
        if (step % 250 == 0) {
            const std::string report = joined(reported([](int fd) { fu_pacer_print_pacer_info("", fd); }));
            const u32 low = report_number(report, "Current instances in low priority pending q: ");
            const u32 high = report_number(report, "Current instances in high priority pending q: ");
            ASSERT_EQ(low, fu_pacer_get_current_enqueued_instances_in_low_priority_pending_q()) << "step " << step;
            ASSERT_EQ(low + high, pending) << "step " << step;
            ASSERT_EQ(report_number(report, "Current instances in current pending q: "), granted) << "step " << step;
        }
    }
    // Guards against a run that checks nothing, for example one where the pacer stays off and the
    // queues stay empty.
    EXPECT_GT(granted_seen, 100);
    EXPECT_GT(queued_seen, 100);
    // The run may end with the pacer off. Switching it on can still grant waiters, which is
    // harmless before the loop below, as the release that follows does not serve the queues.
    fu_pacer_set_global_pacer_status(FU_PACER_STATUS_ENABLED);
    fu_pacer_args_t all{};
    all.credits = 0xffffffffu;
    for (fu_pacer_t &x : ents)
        fu_pacer_release_credits(&x, &all, 0, 0);
    // These entities belong to this test, not to the fixture, so TearDown does not release them;
    // anything left would show in its count of live blocks.
    for (u32 b = 0; b < 3; ++b)
        EXPECT_EQ(fu_pacer_get_runtime_bucket_info(&ents[b])->used_credits, 0u);
    asserted();
}

} // namespace
