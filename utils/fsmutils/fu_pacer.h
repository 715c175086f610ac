/*
 * fu_pacer.h - the credit pacer.  Entities (fu_pacer_t, the application's)
 * of up to FU_PACER_MAX_BUCKETS buckets ask for credits, hold them and give
 * them back; a request is granted while its bucket and the whole pacer stay
 * within their limits, else it is refused or waits in a pending queue (high
 * or low priority) until released credits let the service of the queues
 * grant it.  One pacer per process; its configuration is the application's
 * record, registered by pointer and read at every operation.
 */
#ifndef FU_PACER_H
#define FU_PACER_H

#include <sys/time.h>

#include "cqueue.h"
#include "fu_types.h"

FU_BEGIN_DECLS

#define FU_PACER_STATUS_ENABLED  1u
#define FU_PACER_STATUS_DISABLED 2u

#define FU_PACER_UNIT_CREDIT   1u
#define FU_PACER_UNIT_MESSAGES 2u

#define FU_PACER_MAX_BUCKETS 5u

/* An entity of this priority waits on the low-priority queue; any other on
 * the high-priority one. */
#define FU_PACER_PRIORITY_LOW 1u

/* Release reason: the hold timer expired. */
#define FU_PACER_RELEASE_TIMER_EXPIRY 2u

#define FU_ERR_PACER_DISABLED   92u  /* the pacer or the entity's bucket is disabled */
#define FU_ERR_PACER_NO_CREDITS 104u /* the requested credits do not fit */

/* Entity states. */
#define FU_PACER_STATE_INITIALIZED   1u
#define FU_PACER_STATE_WAITING       2u
#define FU_PACER_STATE_ACQUIRED      3u
#define FU_PACER_STATE_ABORTED       4u
#define FU_PACER_STATE_DISABLED      5u
#define FU_PACER_STATE_RELEASED      6u
#define FU_PACER_STATE_TIMER_EXPIRED 7u

/* Operations of fu_pacer_update_credits. */
#define FU_PACER_UPDATE_ACQUIRE 1
#define FU_PACER_UPDATE_RELEASE 2

typedef struct fu_pacer_s fu_pacer_t;

typedef int (*fu_pacer_cb_t)(fu_pacer_t *entity, void *bucket_data);
typedef const char *(*fu_pacer_name_cb_t)(fu_pacer_t *entity, void *bucket_data);

/* One bucket of the configuration. */
typedef struct fu_pacer_bucket_info_s {
    char name[84];
    u32 status;            /* FU_PACER_STATUS_* */
    u32 max_allowed_units; /* credits in use in the bucket */
    u32 threshold_units;   /* grants ending at or above it are counted */
    void *bucket_data;     /* handed to every callback */
} fu_pacer_bucket_info_t;

/* The configuration, owned by the application. */
typedef struct fu_pacer_global_args_s {
    u32 unit_type;         /* FU_PACER_UNIT_*; only printed */
    u32 num_buckets;       /* 0 to FU_PACER_MAX_BUCKETS */
    u32 max_allowed_units; /* credits in use over all buckets */
    u32 threshold_units;
    fu_pacer_cb_t credit_event_cb; /* a waiting entity was granted */
    fu_pacer_cb_t start_timer_cb;
    fu_pacer_cb_t stop_timer_cb;
    fu_pacer_name_cb_t name_cb;
    fu_pacer_bucket_info_t buckets[FU_PACER_MAX_BUCKETS];
} fu_pacer_global_args_t;

/* Run-time statistics of one bucket. */
typedef struct fu_pacer_bucket_stats_s {
    u32 times_threshold_reached;
    u32 times_max_allowed_reached;
    u32 used_credits;
    u32 granted_entities;
    u32 times_timer_expired;
    struct timeval last_grant_time;
} fu_pacer_bucket_stats_t;

/* One entity, owned by the application; it must stay valid while queued. */
struct fu_pacer_s {
    u32 bucket_id;
    u32 cookie;            /* its identity in the queues */
    u32 priority;
    u32 granted_credits;
    u32 released_credits;
    u32 requested_credits;
    u32 state;             /* FU_PACER_STATE_* */
    u16 app_field1;
    u16 app_field2;
    u32 hold_timer;        /* non-zero: a grant starts the hold timer */
    u32 app_word;
    struct timeval request_time;
    struct timeval grant_time;
    struct timeval release_time;
};

/* The argument of a request or a release. */
typedef struct fu_pacer_args_s {
    u32 credits;
    u32 priority;
    u32 hold_timer;
    u32 app_word;
    u32 wait;              /* exactly 1: a request that does not fit waits */
    u16 app_field1;
    u16 app_field2;
    u32 release_reason;    /* FU_PACER_RELEASE_TIMER_EXPIRY or another value */
} fu_pacer_args_t;

/* What a queue node carries (memory type FU_MEM_fu_pacer_cq_t). */
typedef struct fu_pacer_cq_s {
    u32 cookie;
    fu_pacer_t *entity;
} fu_pacer_cq_t;

FU_ASSERT_SIZE_I386(fu_pacer_bucket_info_t, 100);
FU_ASSERT_SIZE_I386(fu_pacer_global_args_t, 532);
FU_ASSERT_SIZE_I386(fu_pacer_bucket_stats_t, 28);
FU_ASSERT_SIZE_I386(fu_pacer_t, 64);
FU_ASSERT_SIZE_I386(fu_pacer_args_t, 28);
FU_ASSERT_SIZE_I386(fu_pacer_cq_t, 8);

/* ---- set-up, entities, lookups and limits ---- */

FU_EXPORT u32 fu_pacer_global_initialize(fu_pacer_global_args_t *args, u32 initial_status);
FU_EXPORT u32 fu_pacer_init(fu_pacer_t *entity, u32 cookie, u32 bucket_id, u16 app_field1, u16 app_field2);
FU_EXPORT u32 fu_pacer_copy_pacer_args(fu_pacer_t *entity, const fu_pacer_args_t *args);
FU_EXPORT fu_pacer_bucket_info_t *fu_pacer_get_bucket_info(fu_pacer_t *entity);
FU_EXPORT fu_pacer_bucket_stats_t *fu_pacer_get_runtime_bucket_info(fu_pacer_t *entity);
FU_EXPORT const char *fu_print_pacer(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_get_used_total_credits(void);
FU_EXPORT u32 fu_pacer_get_global_pacer_status(void);
FU_EXPORT u32 fu_pacer_get_pacer_bucket_status(fu_pacer_t *entity);
FU_EXPORT u32 fu_is_pacer_active(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_set_process_units(fu_pacer_global_args_t *args, u32 max_allowed_units, u32 threshold_units);
FU_EXPORT u32 fu_pacer_set_pacer_bucket_units(u32 bucket_id, u32 max_allowed_units, u32 threshold_units);

/* ---- requests ---- */

FU_EXPORT u32 fu_pacer_request_credits(fu_pacer_t *entity, fu_pacer_args_t *args);
FU_EXPORT u32 fu_pacer_request_credits_internal(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_check_credits(fu_pacer_t *entity);
FU_EXPORT void fu_pacer_update_credits(fu_pacer_t *entity, int operation);
/* The record of the first node with that cookie, or NULL. */
FU_EXPORT fu_pacer_cq_t *fu_pacer_find_in_queue(fu_cq_t *queue, u32 cookie);
FU_EXPORT void fu_pacer_copy_data_to_cq(fu_pacer_t *entity, fu_pacer_cq_t *record);
FU_EXPORT u32 fu_pacer_pending_q_enqueue_tail(fu_pacer_t *entity, fu_pacer_cq_t *record);
FU_EXPORT u32 fu_pacer_current_q_enqueue_tail(fu_pacer_t *entity, fu_pacer_cq_t *record);
FU_EXPORT u32 fu_pacer_start_timer(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_stop_timer(fu_pacer_t *entity);

/* ---- releases, service and owner change ---- */

FU_EXPORT u32 fu_pacer_release_credits(fu_pacer_t *entity, fu_pacer_args_t *args, u32 serve_pending, u32 stop_timer);
FU_EXPORT void fu_pacer_check_pending_queue(fu_cq_t *queue, u32 bucket_open[FU_PACER_MAX_BUCKETS]);
FU_EXPORT void fu_pacer_check_all_pending_queues(void);
FU_EXPORT u32 fu_pacer_set_global_pacer_status(u32 status);
FU_EXPORT u32 fu_pacer_set_pacer_bucket_status(fu_pacer_t *entity, u32 status);
FU_EXPORT void fu_pacer_remove_from_queue(fu_cq_t *queue, fu_pacer_t *entity);
FU_EXPORT void fu_pacer_remove_from_all_queues(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_change_owner(fu_pacer_t *old_entity, fu_pacer_args_t *old_args, fu_pacer_t *new_entity,
                                    fu_pacer_args_t *new_args);

/* ---- reports and queries ---- */

FU_EXPORT const char *fu_pacer_status_string(u32 status);
FU_EXPORT const char *fu_pacer_unit_type_string(u32 unit_type);
FU_EXPORT const char *fu_pacer_state_string(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_print_pacer_info(const char *prefix, int fd);
FU_EXPORT void fu_pacer_print_timer_periods(int fd, const char *prefix, fu_pacer_t *entity);
FU_EXPORT u32 fu_is_pacer_request_pending(fu_pacer_t *entity);
FU_EXPORT u32 fu_is_pacer_request_granted(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_get_granted_credits(fu_pacer_t *entity);
FU_EXPORT u32 fu_pacer_get_current_enqueued_instances_in_low_priority_pending_q(void);
FU_EXPORT u32 fu_pacer_get_current_enqueued_instances_in_current_pending_q(void);

FU_END_DECLS

#endif /* FU_PACER_H */
