// The priority-select instance: its queue entries, rate limits, walks and
// prints, and the time conversions the wait uses.
#include "priority_select.h"

#include <stdio.h>
#include <sys/select.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "global.h"
#include "pavo.h"
#include "priority_select_int.h"

namespace {

// Tells the entries identified by fd from the circular queues; the delete messages print 0 as the
// descriptor for the latter.
bool is_descriptor_cat(u32 q_cat)
{
    return q_cat == FU_PSEL_Q_CAT_FD || q_cat == FU_PSEL_Q_CAT_PAVO;
}

// The leading circular-queue entries of the list.
u32 num_cq_entries(const fu_psel_t *psel)
{
    // Circular queues have no counter of their own. With num_qs 5, num_fd_qs 2 and num_pavo_qs 1
    // the result is 2. The absolute-priority entry is in none of these counts.
    return psel->num_qs - psel->num_fd_qs - psel->num_pavo_qs;
}

void count_entry(fu_psel_t *psel, const fu_psel_q_entry_t *e, int delta)
{
    // A delta of -1 becomes 0xFFFFFFFF, and unsigned addition wraps: 3 + 0xFFFFFFFF gives 2.
    // Removing an entry must therefore use the category it was added with, and must not happen
    // twice.
    psel->num_qs += static_cast<u32>(delta);
    if (e->q_cat == FU_PSEL_Q_CAT_FD)
        psel->num_fd_qs += static_cast<u32>(delta);
    else if (e->q_cat == FU_PSEL_Q_CAT_PAVO)
        psel->num_pavo_qs += static_cast<u32>(delta);
}

// Links a descriptor entry in by ascending descriptor, behind the leading
// circular-queue entries.
void link_descriptor(fu_psel_t *psel, fu_psel_q_entry_t *e)
{
    fu_psel_q_entry_t *head = psel->wrr_q_list;
    // Only an empty list or a leading descriptor entry with a larger fd lets the new entry become
    // the head; a circular queue at the head always stays in front.
    if (head == nullptr || (head->q_cat != FU_PSEL_Q_CAT_CQ && head->fd > e->fd)) {
        e->p_next = head;
        psel->wrr_q_list = e;
        return;
    }
    fu_psel_q_entry_t *at = head;
    // Stops at the last entry that must precede the new one. Inserting fd 7 into (circular queue,
    // 4, 9) stops at 4 and gives (circular queue, 4, 7, 9). Duplicates are not refused.
    while (at->p_next != nullptr && (at->p_next->q_cat == FU_PSEL_Q_CAT_CQ || at->p_next->fd < e->fd))
        at = at->p_next;
    e->p_next = at->p_next;
    at->p_next = e;
}

const char *cat_name(u32 q_cat)
{
    switch (q_cat) {
    case FU_PSEL_Q_CAT_FD:
        return "FU_PSEL_Q_CAT_FD";
    case FU_PSEL_Q_CAT_PAVO:
        return "FU_PSEL_Q_CAT_PAVO";
    case FU_PSEL_Q_CAT_CQ:
        return "FU_PSEL_Q_CAT_CQ";
    default:
        return "UNKNOWN";
    }
}

bool entry_matches(const fu_psel_q_entry_t *e, u32 q_cat, u32 fd, const fu_cq_t *cq)
{
    // Circular queues are identified by address and the others by category plus descriptor, so the
    // same fd under another category does not match.
    if (q_cat == FU_PSEL_Q_CAT_CQ)
        return e->q_cat == FU_PSEL_Q_CAT_CQ && e->q == cq;
    return e->q_cat == q_cat && e->fd == fd;
}

} // namespace

u32 num_pending_nodes = 100;
// One slice for the whole process: each fu_priority_select_init call, for whichever instance,
// replaces or disables it.
fu_psel_slice_t fu_psel_slice;

extern "C" {

s64 psel_time_to_msec(const struct timeval *tv)
{
    // Fractions of a millisecond are cut off: 1 s and 999999 us give 1999, and 999 us alone give
    // 0.
    return static_cast<s64>(tv->tv_sec) * 1000 + static_cast<s64>(tv->tv_usec) / 1000;
}

u64 psel_time_to_cycles(const struct timeval *tv)
{
    // kHz is cycles per millisecond, so 2 s at 3000000 kHz are 2000 * 3000000 = 6000000000 cycles.
    // The precision is whole milliseconds, and the product has to fit 64 bits.
    return static_cast<u64>(psel_time_to_msec(tv)) * fu_cpu_khz;
}

void psel_cycles_to_timeval(u64 cycles, struct timeval *tv)
{
    // Without a known clock rate the division is impossible; *tv is then left as the caller had
    // it.
    if (fu_cpu_khz == 0) {
        FSM_ASSERT(fu_cpu_khz != 0);
        return;
    }
    // The microseconds of (cycles * 1000) / khz without the product: the
    // quotient and remainder of cycles / khz give it exactly.
    const u64 q = cycles / fu_cpu_khz;
    // q is whole milliseconds and r the cycles left over. For 5001000000 cycles at 2000000 kHz, q
    // is 2500 and r is 1000000, which gives 2 s and 500 * 1000 + 500 = 500500 us.
    const u64 r = cycles % fu_cpu_khz;
    tv->tv_sec = static_cast<time_t>(q / 1000);
    tv->tv_usec = static_cast<suseconds_t>(((q % 1000) * 1000 + (r * 1000) / fu_cpu_khz) % 1000000);
}

// Overwrites the instance without freeing entries, so one that already has queues must go through
// fu_priority_select_destroy first. psel must not be NULL.
u32 fu_priority_select_init(fu_psel_t *psel, const struct timeval *slice)
{
    *psel = fu_psel_t{};
    if (slice != nullptr && (slice->tv_sec != 0 || slice->tv_usec != 0)) {
        fu_psel_slice.tv = *slice;
        fu_psel_slice.set = 1;
    } else {
        // The old value stays in tv, so set has to be checked before tv is used.
        fu_psel_slice.set = 0;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select_init: initializing priority select structure\n");
    return FU_OK;
}

u32 fu_priority_select_add_queue(fu_psel_t *psel, u32 q_cat, u8 priority, u32 fd, fu_cq_t *cq,
                                 fu_cq_eval_fn_t eval_fn, u32 usr_q_info)
{
    // Circular queues need a queue and an evaluation function, the others a descriptor. The upper
    // limit matters because an fd_set has no room for descriptors from FD_SETSIZE on; descriptor 0
    // is refused as well.
    const bool ok = psel != nullptr && q_cat >= FU_PSEL_Q_CAT_FD && q_cat <= FU_PSEL_Q_CAT_CQ &&
                    (q_cat == FU_PSEL_Q_CAT_CQ ? (cq != nullptr && eval_fn != nullptr)
                                               : (fd != 0 && fd < FD_SETSIZE));
    if (!ok) {
        FSM_ASSERT(ok);
        return FU_ERR_BAD_ARG;
    }
    // There is a single absolute-priority slot for all categories; its entry must be deleted
    // before another can take its place.
    if (priority == FU_PSEL_PRIO_ABSOLUTE && psel->abs_q != nullptr) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                      "%s: (Error) an absolute priority queue (usr_q_info: %d) is already present. cannot "
                      "add queue (usr_q_info: %d)\n",
                      __func__, static_cast<int>(psel->abs_q->usr_q_info), static_cast<int>(usr_q_info));
        return FU_ERR_FAILURE;
    }
    auto *e = static_cast<fu_psel_q_entry_t *>(FU_MALLOC(FU_MEM_fu_psel_q_entry_t, sizeof(fu_psel_q_entry_t)));
    if (e == nullptr) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select_add_queue: (Error) malloc failure - size(%d)\n",
                      static_cast<int>(sizeof(fu_psel_q_entry_t)));
        return FU_ERR_NO_MEMORY;
    }
    e->q_cat = q_cat;
    e->priority = priority;
    e->usr_q_info = usr_q_info;
    e->p_next = nullptr;
    char desc[96];
    if (q_cat == FU_PSEL_Q_CAT_CQ) {
        e->q = cq;
        e->eval_fn = eval_fn;
        snprintf(desc, sizeof desc, "FU_PSEL_Q_CAT_CQ queue, usr_q_info(%d)", static_cast<int>(usr_q_info));
    } else {
        e->fd = fd;
        // The access point is looked up once, when the entry is added, so the descriptor must
        // already belong to an open one.
        if (q_cat == FU_PSEL_Q_CAT_PAVO)
            e->pavo_sap = pavo_sap_get(static_cast<int>(fd));
        snprintf(desc, sizeof desc, "%s queue, usr_q_info(%d), fd(%d)", cat_name(q_cat),
                 static_cast<int>(usr_q_info), static_cast<int>(fd));
    }
    // A change to the set of queues resets the round's credit; fu_priority_select_delete_queue
    // does the same.
    psel->round_credit = 0;
    // Returns before the counting and linking below, so the absolute entry is neither in the list
    // nor in num_qs, and walks over the list do not meet it.
    if (priority == FU_PSEL_PRIO_ABSOLUTE) {
        psel->abs_q = e;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: adding absolute priority %s\n", __func__, desc);
        return FU_OK;
    }
    count_entry(psel, e, 1);
    if (q_cat == FU_PSEL_Q_CAT_CQ) {
        // Adding at the head keeps circular queues in front of all descriptor entries, the order
        // that link_descriptor and the early exit in fu_priority_select_delete_queue rely on. The
        // newest one comes first.
        e->p_next = psel->wrr_q_list;
        psel->wrr_q_list = e;
    } else {
        link_descriptor(psel, e);
    }
    return FU_OK;
}

// Only FD entries in the round-robin list can be limited. The absolute entry is not searched, so
// its descriptor gives FU_ERR_PSEL_NOT_FOUND.
u32 fu_priority_select_ratelimit_queue(fu_psel_t *psel, u32 q_cat, u32 fd, u32 max_count,
                                       struct timeval interval)
{
    const bool ok = psel != nullptr && q_cat == FU_PSEL_Q_CAT_FD && fd != 0;
    if (!ok) {
        FSM_ASSERT(ok);
        return FU_ERR_BAD_ARG;
    }
    // A limit needs a period of at least one millisecond whose cycle count
    // fits 64 bits: a shorter one would renew the budget on every call.
    u64 cycles = 0;
    // With max_count 0 the interval is not checked and the stored period has zero length.
    if (max_count > 0) {
        const s64 ms = psel_time_to_msec(&interval);
        // The test for less than 1 runs first, so a negative time never reaches the unsigned cast.
        // An interval of 1 s at 3000000 kHz gives 3000000000 cycles.
        if (ms < 1 || __builtin_mul_overflow(static_cast<u64>(ms), static_cast<u64>(fu_cpu_khz), &cycles)) {
            FSM_ASSERT(0);
            return FU_ERR_BAD_ARG;
        }
    }
    const u64 now = fu_tsc_read();
    for (fu_psel_q_entry_t *e = psel->wrr_q_list; e != nullptr; e = e->p_next) {
        if (e->q_cat != FU_PSEL_Q_CAT_FD || e->fd != fd)
            continue;
        e->rl_max = max_count;
        // A new limit starts with its full budget and a period beginning now, whatever was left of
        // an earlier one.
        e->rl_remaining = max_count;
        e->rl_interval = interval;
        e->rl_period_start = now;
        e->rl_period_end = now + cycles;
        return FU_OK;
    }
    return FU_ERR_PSEL_NOT_FOUND;
}

u32 fu_priority_select_delete_queue(fu_psel_t *psel, u32 q_cat, u32 fd, fu_cq_t *cq)
{
    const bool ok = psel != nullptr && q_cat >= FU_PSEL_Q_CAT_FD && q_cat <= FU_PSEL_Q_CAT_CQ &&
                    (q_cat == FU_PSEL_Q_CAT_CQ ? cq != nullptr : fd != 0);
    if (!ok) {
        FSM_ASSERT(ok);
        return FU_ERR_BAD_ARG;
    }
    fu_psel_q_entry_t *e = psel->abs_q;
    // The absolute slot is tried first. Its entry was never counted or linked, so the counters,
    // the credit and curr_q stay as they are.
    if (e != nullptr && entry_matches(e, q_cat, fd, cq)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: deleting %s queue, fd(%d), usr_q_info(%d)\n", __func__,
                      cat_name(e->q_cat), is_descriptor_cat(e->q_cat) ? static_cast<int>(e->fd) : 0,
                      static_cast<int>(e->usr_q_info));
        FU_FREE(psel->abs_q);
        return FU_OK;
    }
    // Walks by the address of the link, so the head and an inner entry are unlinked by the same
    // assignment.
    fu_psel_q_entry_t **link = &psel->wrr_q_list;
    for (; *link != nullptr; link = &(*link)->p_next) {
        e = *link;
        if (q_cat == FU_PSEL_Q_CAT_CQ && e->q_cat != FU_PSEL_Q_CAT_CQ)
            return FU_ERR_PSEL_NOT_FOUND; // circular queues lead the list
        if (entry_matches(e, q_cat, fd, cq))
            break;
    }
    if (*link == nullptr)
        return FU_ERR_PSEL_NOT_FOUND;
    *link = e->p_next;
    // Needs the entry's category, so it has to run before the entry is freed.
    count_entry(psel, e, -1);
    psel->round_credit = 0;
    // curr_q may point at the entry about to be freed, so it goes back to the head, which is NULL
    // once the list is empty.
    psel->curr_q = psel->wrr_q_list;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: deleting %s queue, fd(%d), usr_q_info(%d)\n", __func__,
                  cat_name(e->q_cat), is_descriptor_cat(e->q_cat) ? static_cast<int>(e->fd) : 0,
                  static_cast<int>(e->usr_q_info));
    FU_FREE(e);
    return FU_OK;
}

// Frees the entries but not psel itself, and neither closes descriptors nor touches the circular
// queues they refer to. psel must not be NULL.
u32 fu_priority_select_destroy(fu_psel_t *psel)
{
    fu_psel_q_entry_t *e = psel->wrr_q_list;
    while (e != nullptr) {
        // The link is read before the entry that holds it is freed.
        fu_psel_q_entry_t *next = e->p_next;
        FU_FREE(e);
        e = next;
    }
    if (psel->abs_q != nullptr)
        FU_FREE(psel->abs_q);
    psel->wrr_q_list = nullptr;
    // Cleared along with the list because it would otherwise point at a freed entry.
    psel->curr_q = nullptr;
    psel->round_credit = 0;
    psel->num_qs = 0;
    psel->num_fd_qs = 0;
    psel->num_pavo_qs = 0;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select_destroy: freeing the data structures containted\n");
    return FU_OK;
}

// Visits the round-robin entries only, not the absolute one, and ignores what fn returns.
void fu_psel_call_on_each_queue(fu_psel_t *psel, int (*fn)(fu_psel_q_entry_t *entry))
{
    if (psel == nullptr || fn == nullptr)
        return;
    fu_psel_q_entry_t *e = psel->wrr_q_list;
    for (u32 i = 0; i < psel->num_qs && e != nullptr; ++i) {
        fn(e);
        // The link is read after fn has run, so fn must not free or unlink the entry it is given.
        e = e->p_next;
    }
}

void fu_psel_q_entry_print(fu_psel_q_entry_t *e)
{
    if (e == nullptr) {
        FSM_ASSERT(e != nullptr);
        return;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Q Entry: usr_q_info[%d], priority[%d]\n", static_cast<int>(e->usr_q_info),
                  static_cast<int>(e->priority));
    switch (e->q_cat) {
    case FU_PSEL_Q_CAT_FD:
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   q_cat[FU_PSEL_Q_CAT_FD], fd[%04d]", static_cast<int>(e->fd));
        break;
    case FU_PSEL_Q_CAT_PAVO:
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   q_cat[FU_PSEL_Q_CAT_PAVO], fd[%04d]", static_cast<int>(e->fd));
        break;
    case FU_PSEL_Q_CAT_CQ:
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   q_cat[FU_PSEL_Q_CAT_CQ],  q[%04X], ", fu_psel_addr32(e->q));
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "eval_fn[%04X], q_node[%04X]\n",
                      fu_psel_addr32(reinterpret_cast<const void *>(e->eval_fn)), fu_psel_addr32(e->q_node));
        break;
    default:
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "UNKNOWN\n");
        // An unknown category ends the print here, without the link, credit and data lines shared
        // by the known ones.
        return;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   p_next[%04X]\n", fu_psel_addr32(e->p_next));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   wrr info: credit[%d], contains_data\n", static_cast<int>(e->credit));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s", e->contains_data ? "[YES]\n" : "[NO]\n");
}

void fu_priority_select_print(fu_psel_t *psel)
{
    if (psel == nullptr) {
        FSM_ASSERT(psel != nullptr);
        return;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Psel Structure Info: num_qs[%d], num_fd_qs[%d], num_pavo_qs[%d]\n",
                  static_cast<int>(psel->num_qs), static_cast<int>(psel->num_fd_qs),
                  static_cast<int>(psel->num_pavo_qs));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "   wrr info: curr_q[%04X], round_credit[%d]\n", fu_psel_addr32(psel->curr_q),
                  static_cast<int>(psel->round_credit));
    // The absolute entry is not part of the list, so it needs its own print ahead of the walk.
    if (psel->abs_q != nullptr) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Absolute Priority Queue: \n");
        fu_psel_q_entry_print(psel->abs_q);
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Weighted Round Robin Queues: \n");
    for (fu_psel_q_entry_t *e = psel->wrr_q_list; e != nullptr; e = e->p_next)
        fu_psel_q_entry_print(e);
    printf("\n");
}

} // extern "C"

// Gives other units access to the file-local count; psel must not be NULL.
u32 fu_psel_num_cq_entries(const fu_psel_t *psel)
{
    return num_cq_entries(psel);
}

const char *fu_psel_cat_name(u32 q_cat)
{
    // The result is a string literal, never NULL and not to be freed; a value outside the three
    // categories gives "UNKNOWN".
    return cat_name(q_cat);
}
