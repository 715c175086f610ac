/*
 * priority_select_int.h - what the instance and the wait units of the
 * priority select share (internal to the library).
 */
#ifndef FU_PRIORITY_SELECT_INT_H
#define FU_PRIORITY_SELECT_INT_H

#include <stdint.h>
#include <sys/time.h>

#include "priority_select.h"

/* The module's round length for instances with circular queues. */
typedef struct fu_psel_slice_s {
    struct timeval tv;
    u32 set;
} fu_psel_slice_t;

FU_HIDDEN extern fu_psel_slice_t fu_psel_slice;

/* The number of leading circular-queue entries of the list. */
u32 fu_psel_num_cq_entries(const fu_psel_t *psel);
/* "FU_PSEL_Q_CAT_FD", "FU_PSEL_Q_CAT_PAVO", "FU_PSEL_Q_CAT_CQ" or "UNKNOWN". */
const char *fu_psel_cat_name(u32 q_cat);

/* An address as the 32-bit word the traces print. */
static inline unsigned fu_psel_addr32(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

#endif /* FU_PRIORITY_SELECT_INT_H */
