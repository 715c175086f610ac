/* Test control of the yoth stand-in. */
#ifndef YOTH_CTL_H
#define YOTH_CTL_H

#include <stdint.h>

#include "standin_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registrations forgotten, call record, counts and armed failures cleared. */
void yoth_ctl_reset(void);
/* 1 while (queue, feature) is registered. */
int yoth_ctl_is_registered(uint32_t queue, uint32_t feature);

/* Every API call in order, also entered in the call journal. */
uint32_t yoth_ctl_call_record_count(void);
const standin_journal_entry_t *yoth_ctl_call_get(uint32_t index); /* NULL past the end */
/* Number of calls of an API function by name. */
uint32_t yoth_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err.
 * 0, or -1 for an unknown name. */
int yoth_ctl_fail_next(const char *fn, int result, int err);
int yoth_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* YOTH_CTL_H */
