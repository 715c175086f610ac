// The priority-select wait: the absolute-priority entry first, then rounds
// that evaluate the circular queues and wait on the descriptors with select(),
// never past the next heartbeat, and the weighted round robin among the ready
// entries.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_hadro.h"
#include "fu_time.h"
#include "global.h"
#include "ha.h"
#include "hadro.h"
#include "priority_select.h"
#include "priority_select_int.h"

namespace {

constexpr size_t kDebugTextSize = 1000;
constexpr suseconds_t kUsecPerSec = 1000000;

// A timeval or none.
struct Tv {
    bool set = false;
    struct timeval tv{};
};

Tv tv_of(time_t sec, suseconds_t usec)
{
    Tv t;
    t.set = true;
    t.tv.tv_sec = sec;
    t.tv.tv_usec = usec;
    return t;
}

Tv tv_of_ms(u32 ms)
{
    return tv_of(static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000));
}

// Seconds first, then microseconds, both signed.
bool tv_less(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

bool tv_zero(const struct timeval &a)
{
    return a.tv_sec == 0 && a.tv_usec == 0;
}

// The smaller of two optional timevals (none when both are none).
Tv tv_min(const Tv &a, const Tv &b)
{
    if (!a.set)
        return b;
    if (!b.set)
        return a;
    return tv_less(b.tv, a.tv) ? b : a;
}

// a - b, microseconds borrowing from seconds.
struct timeval tv_sub(struct timeval a, const struct timeval &b)
{
    if (a.tv_usec < b.tv_usec) {
        a.tv_usec += kUsecPerSec;
        a.tv_sec -= 1;
    }
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    return a;
}

// The call's debug text, built only while level 101 is on.
struct DebugText {
    bool on = false;
    size_t len = 0;
    char buf[kDebugTextSize];

    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!on || len + 1 >= sizeof buf)
            return;
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(buf + len, sizeof buf - len, format, ap);
        va_end(ap);
        if (n > 0)
            len += static_cast<size_t>(n) < sizeof buf - len ? static_cast<size_t>(n) : sizeof buf - len - 1;
    }
};

bool is_descriptor(const fu_psel_q_entry_t *e)
{
    return e->q_cat == FU_PSEL_Q_CAT_FD || e->q_cat == FU_PSEL_Q_CAT_PAVO;
}

// One call's wait state.
struct Wait {
    fu_psel_t *psel;
    bool poll = false;
    bool paced = false;
    Tv w;                       // the working timeout
    fd_set set;                 // built by prepare()
    int nfds = 0;
    Tv r;                       // the rate-limit wake-up
    bool left_out = false;      // prepare() left a spent rate-limited entry out
    int abs_fd = -1;            // the absolute descriptor, waited on in the rounds
    DebugText text;

    Tv heartbeat()
    {
        return tv_of_ms(fu_hadro_update_and_send_heartbeat(0));
    }

    int do_select(int n, fd_set *s, struct timeval *tv)
    {
        return select(n, s, nullptr, nullptr, tv);
    }

    // Step 5: the read set, nfds and R, once per call (and again after a
    // round without data that left a spent entry out).
    void prepare()
    {
        const u64 now = fu_tsc_read();
        FD_ZERO(&set);
        nfds = 0;
        r = Tv{};
        left_out = false;
        const u32 ncq = fu_psel_num_cq_entries(psel);
        fu_psel_q_entry_t *e = psel->wrr_q_list;
        for (u32 i = 0; i < ncq && e != nullptr; ++i, e = e->p_next)
            e->contains_data = 0;
        fu_psel_q_entry_t *earliest = nullptr;
        for (; e != nullptr; e = e->p_next) {
            e->contains_data = 0;
            if (poll && e->q_cat == FU_PSEL_Q_CAT_FD)
                continue;
            if (e->q_cat == FU_PSEL_Q_CAT_FD && e->rl_max != 0) {
                if (e->rl_period_end <= now) {
                    const u64 iv = psel_time_to_cycles(&e->rl_interval);
                    e->rl_period_start = e->rl_period_end;
                    e->rl_period_end += iv;
                    e->rl_remaining = e->rl_max;
                    // A period that is still over (after a pause) starts at now:
                    // one budget per interval, not one per call.
                    if (e->rl_period_end <= now) {
                        e->rl_period_start = now;
                        e->rl_period_end = now + iv;
                    }
                }
                if (earliest == nullptr || e->rl_period_end < earliest->rl_period_end)
                    earliest = e;
                if (e->rl_remaining == 0) {
                    left_out = true;
                    continue;
                }
            }
            add_fd(static_cast<int>(e->fd));
            text.add("  - setting fd[%d] for select call\n", static_cast<int>(e->fd));
        }
        if (abs_fd >= 0)
            add_fd(abs_fd);
        if (earliest != nullptr) {
            r = tv_of(0, 0);
            if (earliest->rl_period_end > now)
                psel_cycles_to_timeval(earliest->rl_period_end - now, &r.tv);
        }
    }

    void add_fd(int fd)
    {
        FD_SET(fd, &set);
        if (static_cast<u32>(fd) + 1 > static_cast<u32>(nfds))
            nfds = fd + 1;
    }
};

fu_psel_q_entry_t *fail_select(u32 *err)
{
    char reason[128];
    snprintf(reason, sizeof reason, "fu_priority_select: (Error) select call failed - %s\n", strerror(errno));
    reason[100] = '\0';
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s", reason);
    *err = FU_ERR_FAILURE;
    return nullptr;
}

// Step 10: weighted round robin among the entries with data.
fu_psel_q_entry_t *select_queue(fu_psel_t *psel, u32 *err)
{
    if (psel->curr_q == nullptr)
        psel->curr_q = psel->wrr_q_list;
    if (fu_dbg_on(FU_DEBUG_LEVEL_ERROR)) {
        const fu_psel_q_entry_t *c = psel->curr_q;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select_select_queue: round credit(%d) \n",
                      static_cast<int>(psel->round_credit));
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                      "    curr_q: %s, usr_q_info(%d), fd(%d), priority(%d), credit(%d), contains_data(%d)\n",
                      fu_psel_cat_name(c->q_cat), static_cast<int>(c->usr_q_info),
                      is_descriptor(c) ? static_cast<int>(c->fd) : 0, static_cast<int>(c->priority),
                      static_cast<int>(c->credit), static_cast<int>(c->contains_data));
    }
    bool any_credited_data = false;
    bool any_data = false;
    for (fu_psel_q_entry_t *e = psel->wrr_q_list; e != nullptr; e = e->p_next) {
        any_data = any_data || e->contains_data;
        any_credited_data = any_credited_data || (e->contains_data && e->credit != 0);
    }
    if (psel->round_credit != 0 && !any_credited_data)
        psel->round_credit = 0;
    if (psel->round_credit == 0) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "    Starting a new round\n");
        u32 sum = 0;
        for (fu_psel_q_entry_t *e = psel->wrr_q_list; e != nullptr; e = e->p_next) {
            e->credit = e->priority;
            sum += e->priority;
        }
        psel->round_credit = sum;
        if (!any_data) {
            psel->round_credit = 0;
            *err = FU_OK;
            return nullptr;
        }
    }
    fu_psel_q_entry_t *e = psel->curr_q;
    for (;;) {
        if (e->credit != 0) {
            if (e->contains_data)
                break;
            e->credit--;
            psel->round_credit--;
        }
        e = e->p_next != nullptr ? e->p_next : psel->wrr_q_list;
        psel->curr_q = e;
    }
    e->credit--;
    psel->round_credit--;
    psel->curr_q = e->p_next != nullptr ? e->p_next : psel->wrr_q_list;
    if (e->q_cat == FU_PSEL_Q_CAT_CQ)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select: returning FU_PSEL_Q_CAT_CQ queue, usr_q_info(%d)\n",
                      static_cast<int>(e->usr_q_info));
    else
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_priority_select: returning %s queue, fd(%d), usr_q_info(%d)\n",
                      fu_psel_cat_name(e->q_cat), static_cast<int>(e->fd), static_cast<int>(e->usr_q_info));
    *err = FU_OK;
    return e;
}

// Step 3 for a circular queue: searched whole, num_pending_nodes nodes at a
// time with a heartbeat before each part.  True with q_node set on a match.
bool search_absolute_cq(fu_psel_q_entry_t *a)
{
    const u32 step = num_pending_nodes != 0 ? num_pending_nodes : 1;
    fu_cq_node_t *resume = nullptr;
    for (;;) {
        fu_hadro_update_and_send_heartbeat(0);
        fu_cq_node_t *next = nullptr;
        const u32 rc = fu_cq_n_find_node_by_eval(a->q, a->eval_fn, resume, step, &a->q_node, &next);
        if (rc == FU_OK && a->q_node != nullptr)
            return true;
        if (rc != FU_ERR_CQ_SEARCH_LIMIT || next == nullptr)
            return false;
        resume = next;
    }
}

} // namespace

extern "C" fu_psel_q_entry_t *fu_priority_select(fu_psel_t *psel, const struct timeval *timeout, u32 *err)
{
    if (psel == nullptr) {
        FSM_ASSERT(psel != nullptr);
        if (err != nullptr)
            *err = FU_ERR_BAD_ARG;
        return nullptr;
    }
    *err = FU_OK;
    Wait wt;
    wt.psel = psel;
    wt.poll = fu_global.conditional_data.state == FU_CONDNAL_POSTCLEANUP_STARTED || fu_is_swover_in_progress() != 0;
    const u32 hb_interval = is_parent_hadro ? hadro_heartbeat_timeout_get() : 0;
    wt.paced = hb_interval != 0;
    if (wt.poll)
        wt.w = tv_of(0, 0);
    else if (timeout != nullptr)
        wt.w = tv_of(timeout->tv_sec, timeout->tv_usec);
    else if (wt.paced)
        wt.w = tv_of_ms(hb_interval);

    // Step 3: the absolute-priority entry.
    if (fu_psel_q_entry_t *a = psel->abs_q) {
        if (a->q_cat == FU_PSEL_Q_CAT_CQ) {
            if (search_absolute_cq(a)) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                              "%s  - returning absolute priority FU_PSEL_Q_CAT_CQ queue, usr_q_info(%d)\n", __func__,
                              static_cast<int>(a->usr_q_info));
                return a;
            }
        } else {
            fd_set one;
            FD_ZERO(&one);
            FD_SET(static_cast<int>(a->fd), &one);
            struct timeval capped;
            struct timeval *tvp = nullptr;
            // Without a limit and without heartbeats a wait on the absolute
            // descriptor alone would starve every other queue: it is polled
            // here and waited on in each round's set instead.
            const bool in_rounds = !wt.w.set && !wt.paced && psel->wrr_q_list != nullptr;
            if (in_rounds) {
                capped = timeval{};
                tvp = &capped;
            } else if (wt.paced) {
                capped = tv_min(wt.w, wt.heartbeat()).tv;
                tvp = &capped;
            } else if (wt.w.set) {
                tvp = &wt.w.tv; // what is left of W afterwards is the rest of the call's
            }
            const int rc = wt.do_select(static_cast<int>(a->fd) + 1, &one, tvp);
            if (rc < 0) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: (Error) %s in select call for absolute priority queue\n",
                              __func__, strerror(errno));
                *err = FU_ERR_FAILURE;
                return nullptr;
            }
            if (rc > 0) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                              "%s: returning absolute priority %s queue, usr_q_info(%d), fd(%d)\n", __func__,
                              fu_psel_cat_name(a->q_cat), static_cast<int>(a->usr_q_info), static_cast<int>(a->fd));
                return a;
            }
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Select returned 0.\n", __func__);
            if (in_rounds)
                wt.abs_fd = static_cast<int>(a->fd);
        }
    }

    // Step 4.
    if (psel->wrr_q_list == nullptr)
        return nullptr;

    // Step 5.
    wt.text.on = fu_dbg_on(FU_DEBUG_LEVEL_ERROR) != 0;
    wt.text.add("%s:\n", __func__);
    wt.prepare();

    // Step 6: the first round's timeout and the remaining time M.
    const u32 ncq = fu_psel_num_cq_entries(psel);
    const bool has_fd = psel->num_fd_qs + psel->num_pavo_qs != 0;
    const bool sliced = ncq != 0 && fu_psel_slice.set;
    const Tv slice = sliced ? tv_of(fu_psel_slice.tv.tv_sec, fu_psel_slice.tv.tv_usec) : Tv{};
    Tv round;
    struct timeval m{};
    if (!sliced) {
        round = wt.w;
    } else if (!wt.w.set) {
        round = slice;
    } else if (tv_less(wt.w.tv, slice.tv)) {
        round = wt.w;
    } else {
        round = slice;
        m = tv_sub(wt.w.tv, slice.tv);
    }

    for (;;) {
        // Step 7.1: the circular queues (not in poll mode).
        bool found = false;
        if (!wt.poll) {
            fu_psel_q_entry_t *e = psel->wrr_q_list;
            for (u32 i = 0; i < ncq && e != nullptr; ++i, e = e->p_next) {
                if (wt.paced)
                    fu_hadro_update_and_send_heartbeat(0);
                fu_cq_find_node_by_eval(e->q, e->eval_fn, &e->q_node);
                if (e->q_node != nullptr) {
                    e->contains_data = 1;
                    found = true;
                    wt.text.add("  - found data in FU_PSEL_Q_CAT_CQ queue, usr_q_info(%d)\n",
                                static_cast<int>(e->usr_q_info));
                }
            }
        }
        // Step 7.2: one select() over the descriptors; a round of circular
        // queues alone sleeps its timeout when the call has one.
        const bool waits = has_fd || wt.abs_fd >= 0 || (wt.w.set && !found);
        if (waits) {
            Tv limit;
            if (wt.paced)
                limit = wt.heartbeat();
            if (found) {
                limit = tv_of(0, 0);
            } else {
                limit = tv_min(limit, round);
                limit = tv_min(limit, wt.r);
            }
            if (!has_fd && !limit.set)
                limit = tv_of(0, 0); // no round-robin descriptor to wait for

            fd_set ready = wt.set;
            struct timeval tv = limit.tv;
            const int rc = wt.do_select(wt.nfds, &ready, limit.set ? &tv : nullptr);
            if (rc < 0)
                return fail_select(err);
            if (rc > 0) {
                if (wt.abs_fd >= 0 && FD_ISSET(wt.abs_fd, &ready)) {
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                                  "%s: returning absolute priority %s queue, usr_q_info(%d), fd(%d)\n", __func__,
                                  fu_psel_cat_name(psel->abs_q->q_cat), static_cast<int>(psel->abs_q->usr_q_info),
                                  wt.abs_fd);
                    return psel->abs_q;
                }
                for (fu_psel_q_entry_t *e = psel->wrr_q_list; e != nullptr; e = e->p_next) {
                    if (!is_descriptor(e) || !FD_ISSET(static_cast<int>(e->fd), &ready))
                        continue;
                    found = true;
                    e->contains_data = 1;
                    if (e->rl_remaining != 0)
                        e->rl_remaining--;
                    wt.text.add("  - found data in %s queue, fd(%d), usr_q_info(%d)\n", fu_psel_cat_name(e->q_cat),
                                static_cast<int>(e->fd), static_cast<int>(e->usr_q_info));
                }
            }
        }
        if (found) {
            if (wt.text.on)
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s", wt.text.buf);
            return select_queue(psel, err);
        }
        // Step 8: a round without data.
        if (wt.left_out)
            wt.prepare();
        if (!wt.w.set) {
            // Every round of a call with circular queues and descriptors
            // waits at most one slice, so the circular queues are looked at
            // again; circular queues alone are evaluated again at once.
            round = sliced && has_fd ? slice : Tv{};
            continue;
        }
        if (tv_zero(m))
            break;
        if (!tv_less(slice.tv, m)) {
            round = tv_of(m.tv_sec, m.tv_usec);
            m = timeval{};
        } else {
            round = slice;
            m = tv_sub(m, slice.tv);
        }
    }

    // Step 9.
    if (fu_global.conditional_data.state == FU_CONDNAL_POSTCLEANUP_STARTED)
        fu_condnal_postcleanup_done(0);
    else if (wt.poll)
        fu_ha_switchover_processed();
    *err = FU_OK;
    return nullptr;
}
