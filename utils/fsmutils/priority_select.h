/*
 * priority_select.h - the priority-select instance.  A service's main loop waits
 * with it on plain descriptors, transport-queue descriptors and circular
 * queues; the instance the service's loop uses is embedded in fu_global.psel.
 */
#ifndef FU_PRIORITY_SELECT_H
#define FU_PRIORITY_SELECT_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_psel_q_entry_s fu_psel_q_entry_t;

/* Queue categories of an entry. */
#define FU_PSEL_Q_CAT_FD   1u
#define FU_PSEL_Q_CAT_PAVO 2u
#define FU_PSEL_Q_CAT_CQ   3u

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

/* Nodes examined per step of the bounded search of an absolute-priority
 * circular queue (100 at load). */
FU_EXPORT extern u32 num_pending_nodes;

FU_END_DECLS

#endif /* FU_PRIORITY_SELECT_H */
