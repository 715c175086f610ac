/* Test control of the welk stand-in. */
#ifndef WELK_CTL_H
#define WELK_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chassis type 0, call counts and armed failures cleared. */
void welk_ctl_reset(void);
void welk_ctl_set_chassis_type(int32_t type);
/* Number of calls of an API function by name ("welk_get_chassis_type"). */
uint32_t welk_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err.
 * 0, or -1 for an unknown name. */
int welk_ctl_fail_next(const char *fn, int result, int err);
int welk_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* WELK_CTL_H */
