/*
 * priority_select.h - the priority select.  A service's main loop waits with
 * it on plain descriptors, transport-queue descriptors and circular queues:
 * one absolute-priority entry, served first, and round-robin entries chosen
 * by weighted round robin, with optional rate limits on plain descriptors.
 * The instance the service's loop uses is embedded in fu_global.psel.
 */
#ifndef FU_PRIORITY_SELECT_H
#define FU_PRIORITY_SELECT_H

#include <sys/time.h>

#include "fu_types.h"
#include "cqueue.h"

FU_BEGIN_DECLS

typedef struct fu_psel_q_entry_s fu_psel_q_entry_t;

/* Queue categories of an entry. */
#define FU_PSEL_Q_CAT_FD   1u
#define FU_PSEL_Q_CAT_PAVO 2u
#define FU_PSEL_Q_CAT_CQ   3u

/* Priority of the absolute-priority entry; 1 to 255 are round-robin weights. */
#define FU_PSEL_PRIO_ABSOLUTE 0u

/* A rate limit, a delete or a walk found no such entry. */
#define FU_ERR_PSEL_NOT_FOUND 28u

/* The instance: seven words. */
typedef struct fu_psel_s {
    fu_psel_q_entry_t *wrr_q_list; /* round-robin entries, linked through p_next */
    u32 num_fd_qs;
    u32 num_pavo_qs;
    u32 num_qs;
    fu_psel_q_entry_t *abs_q;      /* the absolute-priority entry, or NULL */
    fu_psel_q_entry_t *curr_q;     /* round-robin cursor; NULL: the head */
    u32 round_credit;
} fu_psel_t;

FU_ASSERT_SIZE_I386(fu_psel_t, 28);

/* One queue (memory type FU_MEM_fu_psel_q_entry_t).  The round-robin list
 * holds the circular-queue entries first (newest first), then the descriptor
 * entries by ascending descriptor. */
struct fu_psel_q_entry_s {
    u32 q_cat; /* FU_PSEL_Q_CAT_* */
    union {
        u32 fd;     /* descriptor entries */
        fu_cq_t *q; /* circular-queue entries (the application's queue) */
    };
    union {
        u32 pavo_sap;            /* transport-queue entries: the descriptor's SAP */
        fu_cq_eval_fn_t eval_fn; /* circular-queue entries */
    };
    fu_cq_node_t *q_node;  /* the first node the last evaluation accepted, or NULL */
    u32 usr_q_info;        /* the application's own id of the queue */
    u8 priority;           /* 0: absolute; 1 to 255: credits per round */
    u8 credit;             /* credits left in the current round */
    u32 contains_data;     /* 1 when the current wait found the queue ready */
    u32 rl_max;            /* plain descriptors: reports per period; 0 = no limit */
    struct timeval rl_interval;
    u32 rl_remaining;
    u64 rl_period_start;   /* time-stamp-counter cycles */
    u64 rl_period_end;
    fu_psel_q_entry_t *p_next;
};

FU_ASSERT_SIZE_I386(fu_psel_q_entry_t, 64);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, usr_q_info, 16);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, priority, 20);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, contains_data, 24);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, rl_interval, 32);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, rl_period_start, 44);
FU_ASSERT_OFFSET_I386(fu_psel_q_entry_t, p_next, 60);

/* Nodes examined per step of the bounded search of an absolute-priority
 * circular queue (100 at load). */
FU_EXPORT extern u32 num_pending_nodes;

/* Time conversions (fu_cpu_khz cycles per millisecond). */
FU_EXPORT s64 psel_time_to_msec(const struct timeval *tv);
FU_EXPORT u64 psel_time_to_cycles(const struct timeval *tv);
FU_EXPORT void psel_cycles_to_timeval(u64 cycles, struct timeval *tv);

/* Zeroes the instance; a slice other than NULL or {0, 0} becomes the
 * module's round length for circular queues (NULL or {0, 0} switches it off
 * for every instance).  FU_OK. */
FU_EXPORT u32 fu_priority_select_init(fu_psel_t *psel, const struct timeval *slice);
/* Adds a queue: a descriptor (FD, PAVO) by fd, a circular queue by cq and
 * eval_fn.  FU_OK, FU_ERR_BAD_ARG, FU_ERR_FAILURE (a second absolute entry),
 * FU_ERR_NO_MEMORY. */
FU_EXPORT u32 fu_priority_select_add_queue(fu_psel_t *psel, u32 q_cat, u8 priority, u32 fd, fu_cq_t *cq,
                                           fu_cq_eval_fn_t eval_fn, u32 usr_q_info);
/* Limits a plain round-robin descriptor to max_count readiness reports per
 * interval (0 lifts the limit).  FU_OK, FU_ERR_BAD_ARG, FU_ERR_PSEL_NOT_FOUND. */
FU_EXPORT u32 fu_priority_select_ratelimit_queue(fu_psel_t *psel, u32 q_cat, u32 fd, u32 max_count,
                                                 struct timeval interval);
/* FU_OK, FU_ERR_BAD_ARG, FU_ERR_PSEL_NOT_FOUND. */
FU_EXPORT u32 fu_priority_select_delete_queue(fu_psel_t *psel, u32 q_cat, u32 fd, fu_cq_t *cq);
/* Frees every entry; the instance stays usable.  FU_OK. */
FU_EXPORT u32 fu_priority_select_destroy(fu_psel_t *psel);
/* Calls fn on every round-robin entry (not the absolute one). */
FU_EXPORT void fu_psel_call_on_each_queue(fu_psel_t *psel, int (*fn)(fu_psel_q_entry_t *entry));
FU_EXPORT void fu_psel_q_entry_print(fu_psel_q_entry_t *entry);
FU_EXPORT void fu_priority_select_print(fu_psel_t *psel);

/* The wait: the entry to serve next, or NULL when nothing became ready in
 * time (timeout NULL: no limit of the caller's).  *err: FU_OK, or
 * FU_ERR_BAD_ARG (NULL instance), FU_ERR_FAILURE (select failed). */
FU_EXPORT fu_psel_q_entry_t *fu_priority_select(fu_psel_t *psel, const struct timeval *timeout, u32 *err);

FU_END_DECLS

#endif /* FU_PRIORITY_SELECT_H */
