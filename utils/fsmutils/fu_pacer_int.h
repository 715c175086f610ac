/*
 * fu_pacer_int.h - the pacer's module state and the helpers its request and
 * report units share (internal to the library).
 */
#ifndef FU_PACER_INT_H
#define FU_PACER_INT_H

#include "fu_pacer.h"

/* The pacer's run-time state, one per process, zero at load. */
typedef struct fu_pacer_state_s {
    fu_pacer_global_args_t *args; /* the registered configuration */
    u32 status;                   /* FU_PACER_STATUS_* */
    fu_pacer_bucket_stats_t stats[FU_PACER_MAX_BUCKETS];
    /* The queues' len and max_len_ever are the report's current and most
     * instances of each. */
    fu_cq_t low_pending;          /* pacer_pending */
    fu_cq_t high_pending;         /* pacer_high_pending */
    fu_cq_t current;              /* pacer_current */
    u32 times_allowed_units_reached;
    u32 times_threshold_units_reached;
    char err_buf[128];
} fu_pacer_state_t;

FU_HIDDEN extern fu_pacer_state_t fu_pacer_state;

/* The queue node of exactly this entity (its cookie and its record), or NULL. */
fu_cq_node_t *fu_pacer_node_of(fu_cq_t *q, const fu_pacer_t *e);
bool fu_pacer_in_pending(const fu_pacer_t *e);
bool fu_pacer_in_current(const fu_pacer_t *e);
/* A text for the pacer's messages: "Unknown" for NULL. */
const char *fu_pacer_text(const char *text);

#endif /* FU_PACER_INT_H */
