// The pacer's read-only side: texts, the report of the whole pacer and of one
// entity's timing to a debug socket or descriptor, and the queries.
#include <time.h>

#include "fu_debug.h"
#include "fu_debug_dump.h"
#include "fu_debug_out.h"
#include "fu_pacer.h"
#include "fu_pacer_int.h"
#include "fu_time.h"

namespace {

// Turns the pacer's state into text and answers questions about single entities. The report reads
// the one process-wide state through P, a reference and not a copy, and pairs each configured
// bucket with the statistics at the same index. Whether an entity waits or holds credits is
// decided by its place in the queues; its credit and state fields are only asserted afterwards.
// The numeric codes become text in the string functions, two of which return null for an unknown
// code, so the report passes their results through fu_pacer_text.
fu_pacer_state_t &P = fu_pacer_state;

// The period from a to b as whole seconds and microseconds; 0 and 0 when b
// is before a (after a renewal by a holder).
void period(const struct timeval &a, const struct timeval &b, unsigned long *sec, unsigned long *usec)
{
    // Widening before the multiplication keeps the product from overflowing a 32-bit type, which
    // would happen after about 2147 seconds. The microsecond difference may be negative and
    // borrows from the seconds: from 10 s 900000 us to 12 s 100000 us gives 2000000 - 800000 =
    // 1200000, split into 1 s and 200000 us.
    long long d = (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
    // The results are unsigned, so a d of -1 left as it is would give a remainder that prints as
    // the largest unsigned long.
    if (d < 0)
        d = 0;
    *sec = static_cast<unsigned long>(d / 1000000LL);
    *usec = static_cast<unsigned long>(d % 1000000LL);
}

// The holder check of the two grant queries: 1 with its checks when the
// entity is in the current queue.
u32 granted_check(fu_pacer_t *e)
{
    // The explicit return keeps a null entity from being dereferenced below if execution goes on
    // after the assertion.
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return 0;
    }
    // An entity outside the current queue gets 0, whatever granted_credits still says.
    if (!fu_pacer_in_current(e))
        return 0;
    // The rule for holders is a non-zero grant and the acquired state. The assertion does not
    // change the answer, which rests on the queue alone.
    FSM_ASSERT(e->granted_credits != 0 && e->state == FU_PACER_STATE_ACQUIRED);
    return 1;
}

} // namespace

extern "C" {

const char *fu_pacer_status_string(u32 status)
{
    switch (status) {
    case FU_PACER_STATUS_ENABLED:
        return "Enabled";
    case FU_PACER_STATUS_DISABLED:
        return "Disabled";
    // A status that is neither value, such as the 0 the state has at load, ends here; a caller
    // that prints the result must handle the null.
    default:
        return nullptr;
    }
}

const char *fu_pacer_unit_type_string(u32 unit_type)
{
    switch (unit_type) {
    case FU_PACER_UNIT_CREDIT:
        return "Credit";
    case FU_PACER_UNIT_MESSAGES:
        return "Number of messages";
    default:
        return nullptr;
    }
}

const char *fu_pacer_state_string(fu_pacer_t *e)
{
    // The state value is the index, so the order must follow the FU_PACER_STATE_* numbers: 3 gives
    // "acquired credits". Entry 0 also serves null entities and values out of range.
    static const char *const texts[] = {"unknown",
                                        "initialized",
                                        "waiting for credits",
                                        "acquired credits",
                                        "aborted",
                                        "disabled",
                                        "released credits",
                                        "released credits due to timer expiry"};
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return texts[0];
    }
    // With eight texts the highest accepted state is 7, and 8 falls back to "unknown". A new state
    // needs its text added at its own index.
    return e->state < sizeof texts / sizeof texts[0] ? texts[e->state] : texts[0];
}

u32 fu_pacer_print_pacer_info(const char *prefix, int fd)
{
    const fu_debug_out_mode_t m = FU_DEBUG_OUT_DEFAULT;
    if (prefix == nullptr)
        prefix = "";
    // This test must come before the configuration is bound to a reference below. A pacer without
    // a configuration is a normal case for the report, hence the success code.
    if (P.args == nullptr) {
        fu_debug_out_printf(fd, m, "%sPacer not yet initialized \n", prefix);
        return FU_OK;
    }
    const fu_pacer_global_args_t &a = *P.args;
    struct timeval tv;
    fu_fsm_get_time_of_day(&tv, nullptr);
    fu_debug_out_printf(fd, m, "\n");
    fu_debug_out_printf(fd, m, "Pacer Q Info: \n");
    // The buf member is used within the same expression as the call; a result returned by value
    // lasts no longer than that, so the pointer must not be kept for later.
    fu_debug_out_printf(fd, m, "%sSystem curent time: %s", prefix, fu_ctime_text(tv.tv_sec, false).buf);
    fu_cq_print_entries_to_file(fd, &P.high_pending, "    Pacer high priority pending Q");
    fu_cq_print_entries_to_file(fd, &P.low_pending, "    Pacer low priority pending Q");
    fu_cq_print_entries_to_file(fd, &P.current, "    Pacer current Q");
    fu_debug_out_printf(fd, m, "Pacer Global Info: \n");
    fu_debug_out_printf(fd, m, "%sGlobal pacer status: %s\n", prefix, fu_pacer_text(fu_pacer_status_string(P.status)));
    fu_debug_out_printf(fd, m, "%sUnits: %s based\n", prefix, fu_pacer_text(fu_pacer_unit_type_string(a.unit_type)));
    fu_debug_out_printf(fd, m, "%sMax allowed units: %d\n", prefix, static_cast<int>(a.max_allowed_units));
    fu_debug_out_printf(fd, m, "%sThreshold units: %d\n", prefix, static_cast<int>(a.threshold_units));
    fu_debug_out_printf(fd, m, "%sTimes allowed units reached: %d\n", prefix,
                        static_cast<int>(P.times_allowed_units_reached));
    fu_debug_out_printf(fd, m, "%sTimes threshold units reached: %d\n", prefix,
                        static_cast<int>(P.times_threshold_units_reached));
    fu_debug_out_printf(fd, m, "%sCurrent instances in low priority pending q: %d\n", prefix,
                        static_cast<int>(P.low_pending.len));
    fu_debug_out_printf(fd, m, "%sMax instances in low priority pending q: %d\n", prefix,
                        static_cast<int>(P.low_pending.max_len_ever));
    fu_debug_out_printf(fd, m, "%sCurrent instances in high priority pending q: %d\n", prefix,
                        static_cast<int>(P.high_pending.len));
    fu_debug_out_printf(fd, m, "%sMax instances in high priority pending q: %d\n", prefix,
                        static_cast<int>(P.high_pending.max_len_ever));
    fu_debug_out_printf(fd, m, "%sCurrent instances in current pending q: %d\n", prefix,
                        static_cast<int>(P.current.len));
    fu_debug_out_printf(fd, m, "%sMax instances in current pending q: %d\n", prefix, static_cast<int>(P.current.max_len_ever));
    fu_debug_out_printf(fd, m, "Pacer Bucket Info: \n");
    // Both the configured buckets and the statistics have FU_PACER_MAX_BUCKETS elements, so a
    // num_buckets of 7 in the application's record still prints only 5.
    const u32 n = a.num_buckets < FU_PACER_MAX_BUCKETS ? a.num_buckets : FU_PACER_MAX_BUCKETS;
    for (u32 i = 0; i < n; ++i) {
        const fu_pacer_bucket_info_t &b = a.buckets[i];
        const fu_pacer_bucket_stats_t &s = P.stats[i];
        fu_debug_out_printf(fd, m, "  Pacer bucket seq id: %d \n", static_cast<int>(i));
        fu_debug_out_printf(fd, m, "%sPacer bucket status: %s\n", prefix, fu_pacer_text(fu_pacer_status_string(b.status)));
        // The precision limits the read to the 84 bytes of the array, so a name that fills it
        // without a terminator is printed without running on into the next field.
        fu_debug_out_printf(fd, m, "%sName: %.*s\n", prefix, static_cast<int>(sizeof b.name), b.name);
        fu_debug_out_printf(fd, m, "%sMax allowed units: %d\n", prefix, static_cast<int>(b.max_allowed_units));
        fu_debug_out_printf(fd, m, "%sThreshold units: %d\n", prefix, static_cast<int>(b.threshold_units));
        fu_debug_out_printf(fd, m, "%sTimes threshold reached: %d\n", prefix, static_cast<int>(s.times_threshold_reached));
        fu_debug_out_printf(fd, m, "%sTimes max allowed reached: %d\n", prefix,
                            static_cast<int>(s.times_max_allowed_reached));
        fu_debug_out_printf(fd, m, "%sCurrent used credits: %d\n", prefix, static_cast<int>(s.used_credits));
        fu_debug_out_printf(fd, m, "%sMax times pacer timer expired: %d\n", prefix, static_cast<int>(s.times_timer_expired));
        fu_debug_out_printf(fd, m, "%sLast grant time: %lu usec %s\n", prefix,
                            static_cast<unsigned long>(s.last_grant_time.tv_usec),
                            fu_ctime_text(s.last_grant_time.tv_sec, false).buf);
    }
    return FU_OK;
}

void fu_pacer_print_timer_periods(int fd, const char *prefix, fu_pacer_t *e)
{
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return;
    }
    if (prefix == nullptr)
        prefix = "";
    unsigned long sec, usec;
    period(e->request_time, e->grant_time, &sec, &usec);
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%sPacer credit granted after:  %lu sec %lu usecs\n", prefix, sec, usec);
    // The held period means something only once the latest grant has been released; until then an
    // older release time gives 0 and 0.
    period(e->grant_time, e->release_time, &sec, &usec);
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%sPacer credit held for:  %lu sec %lu usecs\n", prefix, sec, usec);
}

u32 fu_is_pacer_request_pending(fu_pacer_t *e)
{
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return 0;
    }
    // Being queued decides the answer; the waiting state and the non-zero request are only
    // asserted.
    if (!fu_pacer_in_pending(e))
        return 0;
    FSM_ASSERT(e->requested_credits != 0 && e->state == FU_PACER_STATE_WAITING);
    return 1;
}

u32 fu_is_pacer_request_granted(fu_pacer_t *e)
{
    return granted_check(e);
}

u32 fu_pacer_get_granted_credits(fu_pacer_t *e)
{
    // A result of 0 covers both a null entity and one that holds nothing.
    return granted_check(e) ? e->granted_credits : 0;
}

u32 fu_pacer_get_current_enqueued_instances_in_low_priority_pending_q(void)
{
    return P.low_pending.len;
}

// Despite the name, this counts the entities in the current queue, the one the grant queries
// search for holders, not those waiting for credits.
u32 fu_pacer_get_current_enqueued_instances_in_current_pending_q(void)
{
    return P.current.len;
}

} // extern "C"
