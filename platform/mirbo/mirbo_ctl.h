/*
 * mirbo_ctl.h - test control of the mirbo stand-in: switch the checks,
 * read back what was recorded, make the next call of a function fail, reset.
 */
#ifndef MIRBO_CTL_H
#define MIRBO_CTL_H

#include <stdint.h>

#include "mirbo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every record, instance and injected failure; checks back to their defaults. */
void mirbo_ctl_reset(void);

/*
 * Result of mirbo_hist_event_subtype_check for one subtype (default 0: record).
 * Subtype 0xffffffff sets the result for every subtype.
 */
void mirbo_ctl_set_hist_check(uint32_t subtype, int result);
/*
 * Result of mirbo_chk_int, mirbo_chk_int_all and mirbo_chk for one level
 * (default 0: off).  Level 0xffffffff sets it for every level.
 */
void mirbo_ctl_set_level(uint32_t level, int result);

/*
 * With on 0, what the calls hand over is no longer kept for read-back: debug
 * history events, log calls (and their records) and transport message events
 * (for long runs such as fuzzing and benchmarks; on again at reset).  The
 * instances keep their records, and every call returns what it would.
 */
void mirbo_ctl_set_recording(int on);

/* Number of calls of the check functions since the last reset. */
uint32_t mirbo_ctl_hist_check_calls(void);
uint32_t mirbo_ctl_level_check_calls(void);

/* The last mirbo_chk_int_all arguments (level, id16, id32, spare, id8). */
void mirbo_ctl_last_chk_int_all(uint32_t out[5]);

/*
 * Debug-history events (mirbo_hist_event), oldest first.  get copies up to
 * buflen bytes of event `index` into buf and returns its full length (0 when
 * there is no such event); *event receives its code when event is not NULL.
 */
uint32_t mirbo_ctl_event_count(void);
uint32_t mirbo_ctl_event_get(uint32_t index, uint32_t *event, void *buf, uint32_t buflen);

/*
 * Every mirbo_his_log_event_for_uuid_inst call, oldest first, also those that
 * failed.  Same copying rule as mirbo_ctl_event_get.
 */
typedef struct mirbo_ctl_log_call_s {
    uint32_t uuid;
    uint32_t event;
    uint32_t inst_type;
    uint32_t inst_id;
    uint32_t length;
    int result;
} mirbo_ctl_log_call_t;
uint32_t mirbo_ctl_log_call_count(void);
uint32_t mirbo_ctl_log_call_get(uint32_t index, mirbo_ctl_log_call_t *call, void *buf, uint32_t buflen);

/* Instances created with mirbo_hist_init_for_uuid_inst. */
int mirbo_ctl_inst_exists(uint32_t uuid, uint32_t inst_type, uint32_t inst_id);
/* The size and two words given at creation; returns 0 when the instance exists. */
int mirbo_ctl_inst_params(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t *size,
                          uint32_t *word1, uint32_t *word2);
uint32_t mirbo_ctl_inst_record_count(uint32_t uuid, uint32_t inst_type, uint32_t inst_id);

/* The last mirbo_hist_init_for_uuid_multiinst call; returns the number of calls. */
uint32_t mirbo_ctl_multiinst_get(uint32_t *uuid, mirbo_inst_hash_fn_t *hash, uint32_t *buckets);

/* Transport message events, oldest first. */
typedef struct mirbo_ctl_pavo_event_s {
    uint32_t kind;
    uint8_t handle[20];
    int error;
    uint32_t reject;
} mirbo_ctl_pavo_event_t;
uint32_t mirbo_ctl_pavo_event_count(void);
int mirbo_ctl_pavo_event_get(uint32_t index, mirbo_ctl_pavo_event_t *out);

/*
 * The next `times` calls of `function` (its name, e.g. "mirbo_hist_get_log")
 * return `result` without doing anything.
 */
void mirbo_ctl_fail_next(const char *function, int result, uint32_t times);

#ifdef __cplusplus
}
#endif

#endif /* MIRBO_CTL_H */
