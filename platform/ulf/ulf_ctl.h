/* Test control of the ulf stand-in. */
#ifndef ULF_CTL_H
#define ULF_CTL_H

#include <stdint.h>

#include "standin_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Feature states forgotten, call record, counts and armed failures cleared. */
void ulf_ctl_reset(void);
/* The last state notified for the feature (0: none) and its status. */
uint32_t ulf_ctl_feature_state(uint32_t feature, uint32_t *status);

/* Every API call in order, also entered in the call journal. */
uint32_t ulf_ctl_call_record_count(void);
const standin_journal_entry_t *ulf_ctl_call_get(uint32_t index); /* NULL past the end */
/* Number of calls of an API function by name. */
uint32_t ulf_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err.
 * 0, or -1 for an unknown name. */
int ulf_ctl_fail_next(const char *fn, int result, int err);
int ulf_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* ULF_CTL_H */
