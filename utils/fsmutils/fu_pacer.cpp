// The credit pacer: set-up, entities and their buckets, requests and grants,
// releases, the service of the pending queues, status switches and the change
// of owner.  Reports and queries are in fu_pacer_report.cpp.
#include "fu_pacer.h"

#include <stdio.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_pacer_int.h"
#include "fu_time.h"
#include "global.h"
#include "syserr2str.h"

// Shares a limited stock of credits among entities, each tied to a bucket with its own limit
// beneath one overall limit. A request that fits gets a record in the current queue, is charged to
// its bucket and has its hold timer started; one that does not fit can wait in the high or low
// pending queue. A release, when asked to, and a switch to enabled walk the pending queues and
// turn waiters into holders, told through credit_event_cb. Everything works on this one global
// state, so fu_pacer_global_initialize has to run before entities are used.
fu_pacer_state_t fu_pacer_state;

namespace {

fu_pacer_state_t &P = fu_pacer_state;

// Buckets the statistics exist for.
u32 bucket_count()
{
    // Before set-up there are no buckets, so bucket_of and stats_of find nothing and callers take
    // their error paths instead of reading through a null args.
    if (P.args == nullptr)
        return 0;
    // The cap keeps a bucket id within P.stats and the bucket_open arrays even when the
    // application configured more buckets than that.
    return P.args->num_buckets < FU_PACER_MAX_BUCKETS ? P.args->num_buckets : FU_PACER_MAX_BUCKETS;
}

fu_pacer_bucket_info_t *bucket_of(const fu_pacer_t *e)
{
    // Silent lookup, for callers that treat a missing bucket as an ordinary answer;
    // fu_pacer_get_bucket_info is the same lookup with FSM_ASSERT.
    return e != nullptr && e->bucket_id < bucket_count() ? &P.args->buckets[e->bucket_id] : nullptr;
}

fu_pacer_bucket_stats_t *stats_of(const fu_pacer_t *e)
{
    return e != nullptr && e->bucket_id < bucket_count() ? &P.stats[e->bucket_id] : nullptr;
}

void now(struct timeval *tv)
{
    fu_fsm_get_time_of_day(tv, nullptr);
}

// The entity's name for the pacer's messages.
const char *name_of(fu_pacer_t *e)
{
    return fu_pacer_text(fu_print_pacer(e));
}

// Credits in use over the buckets, without a wrap.
u64 used_total()
{
    u64 sum = 0;
    for (u32 i = 0; i < bucket_count(); ++i)
        sum += P.stats[i].used_credits;
    return sum;
}

// used + extra within max, computed without a wrap (used may be above max
// after a limit was lowered).
bool fits(u64 used, u64 extra, u64 max)
{
    // With max 8, used 6 and extra 2 fit and extra 3 does not. With used 10 after a lowered limit
    // the first test fails, so max - used is never taken below zero.
    return used <= max && extra <= max - used;
}

// The common checks of the request, release and owner change: FU_OK, or
// FU_ERR_BAD_ARG after FSM_ASSERT when the call cannot be handled.
u32 check_call(fu_pacer_t *e, const void *args)
{
    // The tenx check only asserts and does not alter the result; the argument checks below decide
    // what is returned.
    FSM_ASSERT(fu_own_tenx_is_active_like());
    if (args == nullptr || e == nullptr || bucket_of(e) == nullptr) {
        FSM_ASSERT(args != nullptr && e != nullptr && bucket_of(e) != nullptr);
        return FU_ERR_BAD_ARG;
    }
    return FU_OK;
}

u32 enqueue(fu_cq_t *q, fu_pacer_cq_t *record)
{
    const u32 rc = fu_cq_enqueue_tail(q, record, record->cookie);
    FSM_ASSERT(rc == FU_OK);
    return rc;
}

// A new record for the entity, or NULL after FSM_ASSERT.
fu_pacer_cq_t *new_record(fu_pacer_t *e)
{
    auto *r = static_cast<fu_pacer_cq_t *>(FU_MALLOC(FU_MEM_fu_pacer_cq_t, sizeof(fu_pacer_cq_t)));
    if (r == nullptr) {
        FSM_ASSERT(r != nullptr);
        return nullptr;
    }
    fu_pacer_copy_data_to_cq(e, r);
    return r;
}

// Empties a queue of a former set-up, with its records.
void drain(fu_cq_t *q)
{
    void *data = nullptr;
    u32 cookie = 0;
    // Only the records are freed. The entities belong to the caller and keep the state and credit
    // fields they had.
    while (q->head != nullptr && fu_cq_dequeue_head(q, &data, &cookie) == FU_OK)
        if (data != nullptr)
            FU_FREE(data);
}

// The bucket_data handed to the callbacks (NULL, after FSM_ASSERT, without a bucket).
void *bucket_data_of(fu_pacer_t *e)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    return b != nullptr ? b->bucket_data : nullptr;
}

// A hold-timer callback: FSM_ASSERT when it is missing or fails.
void call_timer_cb(fu_pacer_cb_t cb, fu_pacer_t *e)
{
    if (cb == nullptr) {
        FSM_ASSERT(cb != nullptr);
        return;
    }
    if (cb(e, bucket_data_of(e)) != 0)
        FSM_ASSERT(0);
}

void serve_if_enabled()
{
    if (P.status == FU_PACER_STATUS_ENABLED)
        fu_pacer_check_all_pending_queues();
}

} // namespace

const char *fu_pacer_text(const char *text)
{
    return text != nullptr ? text : "Unknown";
}

fu_cq_node_t *fu_pacer_node_of(fu_cq_t *q, const fu_pacer_t *e)
{
    fu_cq_node_t *node = nullptr;
    // The cookie only narrows the search: several entities may carry the same one, so the walk
    // goes on from the last node until the record's entity pointer matches too.
    while (fu_cq_find_node_by_cookie_next(q, e->cookie, &node) == FU_OK && node != nullptr) {
        const auto *r = static_cast<const fu_pacer_cq_t *>(node->data);
        if (r != nullptr && r->entity == e)
            return node;
    }
    return nullptr;
}

bool fu_pacer_in_pending(const fu_pacer_t *e)
{
    // Both queues are searched, whatever e->priority says now, because the priority may have been
    // overwritten since the entity was queued.
    return fu_pacer_node_of(&P.high_pending, e) != nullptr || fu_pacer_node_of(&P.low_pending, e) != nullptr;
}

bool fu_pacer_in_current(const fu_pacer_t *e)
{
    return fu_pacer_node_of(&P.current, e) != nullptr;
}

extern "C" {

// ---- set-up, entities, lookups and limits ----------------------------------

u32 fu_pacer_global_initialize(fu_pacer_global_args_t *args, u32 initial_status)
{
    if (args == nullptr) {
        FSM_ASSERT(args != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // The status is stored as given and no queue is served here, since the queues are emptied
    // below.
    P.status = initial_status;
    if (args->num_buckets > FU_PACER_MAX_BUCKETS)
        FSM_ASSERT(args->num_buckets <= FU_PACER_MAX_BUCKETS);
    // A former set-up's queued records go with its queues.
    drain(&P.low_pending);
    drain(&P.high_pending);
    drain(&P.current);
    // The pointer is kept, not a copy: the structure and its buckets must outlive the pacer's use
    // of them, and later changes to its limits take effect at once.
    P.args = args;
    memset(P.stats, 0, sizeof P.stats);
    struct Q {
        fu_cq_t *q;
        const char *name;
    } queues[] = {{&P.low_pending, "pacer_pending"}, {&P.high_pending, nullptr}, {&P.current, "pacer_current"}};
    // The first queue that cannot be initialised ends the set-up with its error. The high queue
    // has no name here, so its failure shows only through FSM_ASSERT and the returned code.
    for (const Q &q : queues) {
        const u32 rc = fu_cq_init(q.q, 0);
        if (rc == FU_OK)
            continue;
        if (q.name != nullptr) {
            snprintf(P.err_buf, sizeof P.err_buf, "SYSERR_FU_xx: 0x%x, err_num (%d)", rc, (int)(rc & 0xfffu));
            printf("%s: (Error) %s in fu_cq_init for %s\n", __func__, P.err_buf, q.name);
        }
        FSM_ASSERT(rc == FU_OK);
        return rc;
    }
    P.times_allowed_units_reached = 0;
    P.times_threshold_units_reached = 0;
    FSM_ASSERT(args->name_cb != nullptr);
    FSM_ASSERT(args->start_timer_cb != nullptr);
    FSM_ASSERT(args->stop_timer_cb != nullptr);
    FSM_ASSERT(args->credit_event_cb != nullptr);
    return FU_OK;
}

// Call this only for an entity that is in no queue. Its record is found by cookie, so a new cookie
// would hide a queued record, and zeroed credit fields would lose what the bucket is still charged
// for. The bucket id is stored unchecked; requests and releases check it.
u32 fu_pacer_init(fu_pacer_t *e, u32 cookie, u32 bucket_id, u16 app_field1, u16 app_field2)
{
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return FU_ERR_BAD_ARG;
    }
    e->bucket_id = bucket_id;
    e->cookie = cookie;
    e->app_field1 = app_field1;
    e->app_field2 = app_field2;
    e->priority = FU_PACER_PRIORITY_LOW;
    e->state = FU_PACER_STATE_INITIALIZED;
    e->granted_credits = 0;
    e->released_credits = 0;
    e->requested_credits = 0;
    e->hold_timer = 0;
    e->app_word = 0;
    now(&e->request_time);
    now(&e->grant_time);
    now(&e->release_time);
    return FU_OK;
}

// Requests and releases both pass through here, so requested_credits means the amount asked for in
// one case and the amount given back in the other. The wait flag and release_reason are not
// stored; they are read from args during the call.
u32 fu_pacer_copy_pacer_args(fu_pacer_t *e, const fu_pacer_args_t *args)
{
    if (e == nullptr || args == nullptr) {
        FSM_ASSERT(e != nullptr && args != nullptr);
        return FU_ERR_BAD_ARG;
    }
    e->requested_credits = args->credits;
    e->priority = args->priority;
    e->hold_timer = args->hold_timer;
    e->app_word = args->app_word;
    e->app_field1 = args->app_field1;
    e->app_field2 = args->app_field2;
    return FU_OK;
}

fu_pacer_bucket_info_t *fu_pacer_get_bucket_info(fu_pacer_t *e)
{
    fu_pacer_bucket_info_t *b = bucket_of(e);
    FSM_ASSERT(b != nullptr);
    return b;
}

fu_pacer_bucket_stats_t *fu_pacer_get_runtime_bucket_info(fu_pacer_t *e)
{
    fu_pacer_bucket_stats_t *s = stats_of(e);
    FSM_ASSERT(s != nullptr);
    return s;
}

// Yields NULL without a bucket or a name callback, and whatever the callback returns otherwise;
// name_of turns NULL into "Unknown" for printing.
const char *fu_print_pacer(fu_pacer_t *e)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    if (b == nullptr || P.args->name_cb == nullptr)
        return nullptr;
    return P.args->name_cb(e, b->bucket_data);
}

u32 fu_pacer_get_used_total_credits(void)
{
    const u64 sum = used_total();
    // Saturates instead of wrapping, so a sum too large for 32 bits reads as the largest value and
    // not as a small one.
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
}

u32 fu_pacer_get_global_pacer_status(void)
{
    return P.status;
}

u32 fu_pacer_get_pacer_bucket_status(fu_pacer_t *e)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    return b != nullptr ? b->status : 0;
}

u32 fu_is_pacer_active(fu_pacer_t *e)
{
    // The global status is tested first, so a disabled pacer answers without looking for a bucket.
    // Any status other than disabled counts as active here, whereas serving the pending queues
    // demands exactly enabled.
    if (P.status == FU_PACER_STATUS_DISABLED)
        return 0;
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    if (b == nullptr)
        return 0;
    return b->status == FU_PACER_STATUS_DISABLED ? 0 : 1;
}

// Changes the structure passed in, which governs the pacer only if it is the one given at set-up.
// Lowering a limit takes no credits back; new grants are refused until usage falls. Raising it
// does not serve the waiters, who stay queued until the next service pass.
u32 fu_pacer_set_process_units(fu_pacer_global_args_t *args, u32 max_allowed_units, u32 threshold_units)
{
    if (args == nullptr) {
        FSM_ASSERT(args != nullptr);
        return FU_ERR_BAD_ARG;
    }
    args->max_allowed_units = max_allowed_units;
    args->threshold_units = threshold_units;
    return FU_OK;
}

u32 fu_pacer_set_pacer_bucket_units(u32 bucket_id, u32 max_allowed_units, u32 threshold_units)
{
    if (bucket_id >= bucket_count()) {
        FSM_ASSERT(bucket_id < bucket_count());
        return FU_ERR_FAILURE;
    }
    P.args->buckets[bucket_id].max_allowed_units = max_allowed_units;
    P.args->buckets[bucket_id].threshold_units = threshold_units;
    return FU_OK;
}

// ---- requests ------------------------------------------------------------

u32 fu_pacer_check_credits(fu_pacer_t *e)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    if (b == nullptr)
        return 0;
    const fu_pacer_bucket_stats_t &s = P.stats[e->bucket_id];
    // Both limits must have room. With 6 of 8 used in the bucket, a request for 3 is refused
    // however much is free overall; with room in the bucket it is still refused when the total is
    // exhausted.
    return fits(s.used_credits, e->requested_credits, b->max_allowed_units) &&
                   fits(used_total(), e->requested_credits, P.args->max_allowed_units)
               ? 1u
               : 0u;
}

void fu_pacer_update_credits(fu_pacer_t *e, int operation)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    if (b == nullptr)
        return;
    fu_pacer_bucket_stats_t &s = P.stats[e->bucket_id];
    const u32 r = e->requested_credits;
    if (operation == FU_PACER_UPDATE_ACQUIRE) {
        // Checked again at the moment of charging, so no path can push the counters past a limit;
        // a failure here leaves every counter as it was.
        if (!fu_pacer_check_credits(e)) {
            FSM_ASSERT(0);
            return;
        }
        s.used_credits += r;
        e->granted_credits = r;
        // Counts each grant that ends at or above the threshold, not just the crossing. With
        // threshold 6, grants that take usage from 4 to 7 and then to 8 add two.
        if (s.used_credits >= b->threshold_units)
            s.times_threshold_reached++;
        if (used_total() >= P.args->threshold_units)
            P.times_threshold_units_reached++;
        now(&e->grant_time);
        s.last_grant_time = e->grant_time; // one reading for both
        s.granted_entities++;
    } else if (operation == FU_PACER_UPDATE_RELEASE) {
        // Releases add up until they equal the grant. A grant of 5 given back as 2 and then 3
        // leaves the bucket's granted_entities count only at the second release.
        e->released_credits += r;
        // Stops at zero, since a wrapped unsigned counter would make the bucket look full.
        s.used_credits = s.used_credits >= r ? s.used_credits - r : 0;
        if (e->released_credits == e->granted_credits) {
            if (s.granted_entities > 0)
                s.granted_entities--;
            now(&e->release_time);
        }
    } else {
        FSM_ASSERT(0);
    }
}

// Returns the first record with this cookie, whichever entity it belongs to. Where cookies may be
// shared, fu_pacer_node_of is the exact search.
fu_pacer_cq_t *fu_pacer_find_in_queue(fu_cq_t *queue, u32 cookie)
{
    fu_cq_node_t *node = nullptr;
    if (fu_cq_find_node_by_cookie(queue, cookie, &node) != FU_OK || node == nullptr)
        return nullptr;
    return static_cast<fu_pacer_cq_t *>(node->data);
}

// A record is the pacer's own and is freed when it leaves its queue; it merely points at the
// entity, which must therefore stay alive while queued.
void fu_pacer_copy_data_to_cq(fu_pacer_t *e, fu_pacer_cq_t *record)
{
    record->cookie = e->cookie;
    record->entity = e;
}

u32 fu_pacer_pending_q_enqueue_tail(fu_pacer_t *e, fu_pacer_cq_t *record)
{
    if (e == nullptr || record == nullptr) {
        FSM_ASSERT(e != nullptr && record != nullptr);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(e->requested_credits != 0);
    // Any priority other than low goes to the high queue. The queue takes over the record only on
    // success; after an error the caller still has to free it.
    return enqueue(e->priority == FU_PACER_PRIORITY_LOW ? &P.low_pending : &P.high_pending, record);
}

u32 fu_pacer_current_q_enqueue_tail(fu_pacer_t *e, fu_pacer_cq_t *record)
{
    if (e == nullptr || record == nullptr) {
        FSM_ASSERT(e != nullptr && record != nullptr);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(e->requested_credits != 0);
    return enqueue(&P.current, record);
}

u32 fu_pacer_start_timer(fu_pacer_t *e)
{
    if (P.args == nullptr || e == nullptr) {
        FSM_ASSERT(P.args != nullptr && e != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // Only a holder may have a hold timer, which is why a grant is queued in the current queue
    // before its timer is started.
    if (!fu_pacer_in_current(e)) {
        FSM_ASSERT(0);
        return FU_ERR_FAILURE;
    }
    // A hold_timer of 0 means the credits are held without a time limit, and FU_OK is returned
    // with no callback made.
    if (e->hold_timer != 0)
        call_timer_cb(P.args->start_timer_cb, e);
    return FU_OK;
}

u32 fu_pacer_stop_timer(fu_pacer_t *e)
{
    if (P.args == nullptr || e == nullptr) {
        FSM_ASSERT(P.args != nullptr && e != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // Called even when no timer was started, for instance on a first grant, so the application's
    // callback has to return 0 in that case as well.
    call_timer_cb(P.args->stop_timer_cb, e);
    return FU_OK;
}

} // extern "C"

namespace {

// The record of a grant is made and queued in pacer_current before anything
// is accounted, so a failure leaves nothing behind.
u32 queue_grant(fu_pacer_t *e)
{
    fu_pacer_cq_t *r = new_record(e);
    if (r == nullptr)
        return FU_ERR_NO_MEMORY;
    const u32 q = fu_pacer_current_q_enqueue_tail(e, r);
    if (q != FU_OK)
        FU_FREE(r);
    return q;
}

// Accounts a grant queued by queue_grant and starts its hold timer.
u32 account_grant(fu_pacer_t *e)
{
    // The caller has already checked the credits and queued the record; charging comes next, and
    // the timer last because it requires the entity in the current queue.
    fu_pacer_update_credits(e, FU_PACER_UPDATE_ACQUIRE);
    e->state = FU_PACER_STATE_ACQUIRED;
    // Stopping before starting makes sure that a timer left from an earlier request does not run
    // beside the new one.
    FSM_ASSERT(fu_pacer_stop_timer(e) == FU_OK);
    const u32 rc = fu_pacer_start_timer(e);
    FSM_ASSERT(rc == FU_OK);
    printf("%s: Adding %s to current queue\n", "fu_pacer_request_credits", name_of(e));
    return rc;
}

} // namespace

extern "C" {

u32 fu_pacer_request_credits(fu_pacer_t *e, fu_pacer_args_t *args)
{
    const u32 bad = check_call(e, args);
    if (bad != FU_OK)
        return bad;
    fu_pacer_bucket_stats_t &s = P.stats[e->bucket_id];
    // Tested before the arguments are copied, so a refused request changes the entity's state but
    // not its stored credits, priority or timer.
    if (!fu_is_pacer_active(e)) {
        e->state = FU_PACER_STATE_DISABLED;
        printf("%s: Pacer disabled for entity %s\n", __func__, name_of(e));
        return FU_ERR_PACER_DISABLED;
    }
    fu_pacer_copy_pacer_args(e, args);
    FSM_ASSERT(e->requested_credits != 0);
    now(&e->request_time);
    e->state = FU_PACER_STATE_WAITING;
    if (e->requested_credits == 0) {
        now(&e->grant_time);
        now(&s.last_grant_time);
        e->state = FU_PACER_STATE_ACQUIRED;
        const u32 rc = fu_pacer_stop_timer(e);
        FSM_ASSERT(rc == FU_OK);
        return rc;
    }
    // A holder that asks again for the amount it was granted is not charged twice: with 4 granted,
    // another request for 4 leaves the usage alone and just restarts the hold timer with the new
    // hold_timer.
    if (fu_pacer_in_current(e)) {
        if (e->granted_credits != e->requested_credits) {
            FSM_ASSERT(0);
            return FU_ERR_FAILURE;
        }
        e->state = FU_PACER_STATE_ACQUIRED;
        FSM_ASSERT(fu_pacer_stop_timer(e) == FU_OK);
        const u32 rc = fu_pacer_start_timer(e);
        FSM_ASSERT(rc == FU_OK);
        return rc;
    }
    // An entity may wait only once; a second record would later earn it a second grant.
    if (fu_pacer_in_pending(e)) {
        FSM_ASSERT(0);
        return FU_ERR_FAILURE;
    }
    // Only the limits are consulted, not the waiters, so a small new request can be granted while
    // a larger, earlier one stays queued.
    if (fu_pacer_check_credits(e)) {
        const u32 q = queue_grant(e);
        return q != FU_OK ? q : account_grant(e);
    }
    // The same code is returned whether or not the request is queued. The caller has to know from
    // its own wait flag whether a credit event may follow.
    if (args->wait != 1)
        return FU_ERR_PACER_NO_CREDITS;
    fu_pacer_cq_t *r = new_record(e);
    if (r == nullptr)
        return FU_ERR_NO_MEMORY;
    const u32 q = fu_pacer_pending_q_enqueue_tail(e, r);
    if (q != FU_OK) {
        FU_FREE(r);
        return q;
    }
    FSM_ASSERT(fu_pacer_stop_timer(e) == FU_OK);
    printf("%s: Adding %s to pending queue\n", __func__, name_of(e));
    return FU_ERR_PACER_NO_CREDITS;
}

// Repeats a request from the values stored in the entity. The wait flag stays 0, so when credits
// are short the request is refused and not queued. A full release zeroes the stored amount, so
// there is nothing to repeat after one.
u32 fu_pacer_request_credits_internal(fu_pacer_t *e)
{
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_pacer_args_t a{};
    a.credits = e->requested_credits;
    a.priority = e->priority;
    a.hold_timer = e->hold_timer;
    a.app_word = e->app_word;
    a.app_field1 = e->app_field1;
    a.app_field2 = e->app_field2;
    return fu_pacer_request_credits(e, &a);
}

// ---- releases, service and owner change -----------------------------------

void fu_pacer_remove_from_queue(fu_cq_t *queue, fu_pacer_t *e)
{
    if (queue == nullptr || e == nullptr)
        return;
    // An entity that is not in the queue is no error, which lets callers try every queue without
    // knowing where it is.
    fu_cq_node_t *node = fu_pacer_node_of(queue, e);
    if (node == nullptr)
        return;
    void *data = nullptr;
    u32 cookie = 0;
    if (fu_cq_remove_node(node, &data, &cookie) == FU_OK) {
        auto *r = static_cast<fu_pacer_cq_t *>(data);
        FSM_ASSERT(r->cookie == e->cookie);
        FU_FREE(r);
    }
}

void fu_pacer_remove_from_all_queues(fu_pacer_t *e)
{
    fu_pacer_remove_from_queue(&P.high_pending, e);
    fu_pacer_remove_from_queue(&P.low_pending, e);
    fu_pacer_remove_from_queue(&P.current, e);
}

u32 fu_pacer_release_credits(fu_pacer_t *e, fu_pacer_args_t *args, u32 serve_pending, u32 stop_timer)
{
    const u32 bad = check_call(e, args);
    if (bad != FU_OK)
        return bad;
    // Only a message: credits must come back even while the pacer is disabled, or the usage would
    // stay too high once it is enabled again.
    if (!fu_is_pacer_active(e))
        printf("%s: Releasing credits when pacer is not active %s\n", __func__, name_of(e));
    // Read before any queue is changed, because it later separates a released grant from an
    // aborted wait.
    const bool holder = fu_pacer_in_current(e);
    // Neither holding nor waiting means nothing to give back, so releasing twice succeeds without
    // touching the counters.
    if (!holder && !fu_pacer_in_pending(e))
        return FU_OK;
    fu_pacer_copy_pacer_args(e, args);
    bool full = true;
    if (holder) {
        // A release of more than the entity still holds gives back what it holds.
        const u32 held = e->granted_credits - e->released_credits;
        // With 5 granted and 2 already released, a release of 9 is cut to 3, which completes the
        // grant and returns no credits that belong to others.
        if (e->requested_credits > held)
            e->requested_credits = held;
        fu_pacer_update_credits(e, FU_PACER_UPDATE_RELEASE);
        full = e->released_credits == e->granted_credits;
    }
    if (!full) {
        // After a partial release the entity stays in the current queue and remains a holder of
        // the rest; its timer stops only if the caller asked for that.
        if (stop_timer == 1)
            FSM_ASSERT(fu_pacer_stop_timer(e) == FU_OK);
        printf("%s: Partially Releasing %s credits \n", __func__, name_of(e));
    } else {
        if (stop_timer == 1)
            FSM_ASSERT(fu_pacer_stop_timer(e) == FU_OK);
        fu_pacer_remove_from_all_queues(e);
        if (!holder) {
            e->state = FU_PACER_STATE_ABORTED;
        } else if (args->release_reason == FU_PACER_RELEASE_TIMER_EXPIRY) {
            e->state = FU_PACER_STATE_TIMER_EXPIRED;
            P.stats[e->bucket_id].times_timer_expired++;
        } else {
            e->state = FU_PACER_STATE_RELEASED;
        }
        printf("%s: Releasing %s credits %d\n", __func__, name_of(e), (int)e->requested_credits);
        // Cleared for the next grant, which sets granted_credits but not released_credits. A
        // leftover 5 released against a new grant of 5 would look as if nothing were held.
        e->granted_credits = 0;
        e->released_credits = 0;
        e->requested_credits = 0;
    }
    // Done last, when the credits are back and the entity is out of its queues. Waiters may be
    // granted, and their credit_event_cb called, before this function returns.
    if (serve_pending == 1)
        fu_pacer_check_all_pending_queues();
    return FU_OK;
}

void fu_pacer_check_pending_queue(fu_cq_t *queue, u32 bucket_open[FU_PACER_MAX_BUCKETS])
{
    if (P.status != FU_PACER_STATUS_ENABLED) {
        printf("%s: Global Pacer is not active \n", __func__);
        return;
    }
    fu_cq_node_t *node = queue->head;
    while (node != nullptr) {
        fu_pacer_t *e = static_cast<fu_pacer_cq_t *>(node->data)->entity;
        // Taken before the grant, which removes this node from the queue.
        fu_cq_node_t *next = node->next;
        if (bucket_of(e) == nullptr) {
            FSM_ASSERT(0);
        } else if (!fu_is_pacer_active(e)) {
            printf("%s: Pacer is not active %s\n", __func__, name_of(e));
        } else if (bucket_open[e->bucket_id] != 0) {
            if (!fu_pacer_check_credits(e)) {
                // The first waiter that does not fit closes its bucket for the rest of the pass,
                // which keeps the order within it. With 3 credits free and waiters for 4 and then
                // 1, neither is served; other buckets are still tried.
                bucket_open[e->bucket_id] = 0;
            } else if (queue_grant(e) != FU_OK) {
                // A grant that cannot be made keeps the entity waiting in its
                // place; its bucket is served no further in this pass.
                bucket_open[e->bucket_id] = 0;
            } else {
                // Queued as granted: it leaves its pending queue, and the
                // grant is accounted as a new request's would be.
                fu_pacer_remove_from_queue(&P.high_pending, e);
                fu_pacer_remove_from_queue(&P.low_pending, e);
                now(&e->request_time);
                account_grant(e);
                if (P.args->credit_event_cb != nullptr) {
                    const int cb = P.args->credit_event_cb(e, bucket_data_of(e));
                    // A failing callback is only logged; the grant stands and the walk goes on.
                    if (cb != 0)
                        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Error %s in pacer credit event handler", __func__,
                                      syserr2str(static_cast<u32>(cb)));
                }
            }
        }
        node = next;
    }
}

void fu_pacer_check_all_pending_queues(void)
{
    u32 open[FU_PACER_MAX_BUCKETS];
    for (u32 &o : open)
        o = 1;
    // The high queue goes first and the same array serves both walks, so a bucket closed by a
    // high-priority waiter stays closed to the low-priority ones.
    fu_pacer_check_pending_queue(&P.high_pending, open);
    fu_pacer_check_pending_queue(&P.low_pending, open);
}

u32 fu_pacer_set_global_pacer_status(u32 status)
{
    if (status == P.status)
        return FU_OK;
    // Stored before the service pass, which refuses to run unless it finds the pacer enabled.
    // Switching away from enabled leaves waiters queued and holders with their credits.
    P.status = status;
    if (status == FU_PACER_STATUS_ENABLED)
        fu_pacer_check_all_pending_queues();
    return FU_OK;
}

// The entity only selects the bucket; the new status applies to all entities of that bucket.
u32 fu_pacer_set_pacer_bucket_status(fu_pacer_t *e, u32 status)
{
    fu_pacer_bucket_info_t *b = fu_pacer_get_bucket_info(e);
    if (b == nullptr)
        return FU_ERR_BAD_ARG;
    if (status == b->status)
        return FU_OK;
    b->status = status;
    if (status == FU_PACER_STATUS_ENABLED)
        serve_if_enabled();
    return FU_OK;
}

u32 fu_pacer_change_owner(fu_pacer_t *old_e, fu_pacer_args_t *old_args, fu_pacer_t *new_e, fu_pacer_args_t *new_args)
{
    const u32 bad = check_call(old_e, old_args);
    if (bad != FU_OK)
        return bad;
    if (new_args == nullptr || new_e == nullptr) {
        FSM_ASSERT(new_args != nullptr && new_e != nullptr);
        return FU_ERR_BAD_ARG;
    }
    if (!fu_is_pacer_active(old_e)) {
        printf("%s: Pacer disabled for entity %s\n", __func__, name_of(old_e));
        return FU_ERR_PACER_DISABLED;
    }
    // Nothing to move: this succeeds without touching either entity.
    if (old_args->credits == 0)
        return FU_OK;
    if (!fu_pacer_in_current(old_e))
        return FU_ERR_FAILURE;
    // The whole grant moves at most; a smaller amount is a partial release.
    const u32 g = old_e->granted_credits;
    const u32 c = old_args->credits < g ? old_args->credits : g;
    // The bucket and the pacer stay within their limits with G replaced by C.
    const fu_pacer_bucket_info_t *b = bucket_of(old_e);
    const u64 used = P.stats[old_e->bucket_id].used_credits;
    const u64 total = used_total();
    // Written as sums in 64 bits to avoid a subtraction below zero. With max 10, g 5 and c 5,
    // usage 8 passes (13 against 15) and usage 12 fails (17 against 15). The test precedes the
    // release, so a refusal leaves the old owner's grant whole.
    auto within = [g, c](u64 in_use, u64 max) { return in_use + c <= max + g; };
    if (!within(used, b->max_allowed_units) || !within(total, P.args->max_allowed_units))
        return FU_ERR_FAILURE;
    // The reduced amount goes into a copy, so the caller's old_args stay as they were.
    fu_pacer_args_t moved = *old_args;
    moved.credits = c;
    fu_pacer_copy_pacer_args(old_e, &moved);
    // The 2 means that pending queues are not served: otherwise a waiter could take the freed
    // credits before the new owner's request below. The 1 stops the old owner's timer.
    const u32 rel = fu_pacer_release_credits(old_e, &moved, 2, 1);
    FSM_ASSERT(rel == FU_OK);
    const u32 rc = fu_pacer_request_credits(new_e, new_args);
    FSM_ASSERT(rc == FU_OK);
    return rc;
}

} // extern "C"
