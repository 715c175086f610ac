/*
 * Test control of the durno stand-in.  The releases themselves are recorded
 * by the transport (pavo_ctl_drop_count / pavo_ctl_drop_get).
 */
#ifndef DURNO_CTL_H
#define DURNO_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets call counts and armed failures. */
void durno_ctl_reset(void);
/* Number of calls of an API function by name ("durno_drop"). */
uint32_t durno_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err;
 * the message then stays unreleased.  0, or -1 for an unknown name. */
int durno_ctl_fail_next(const char *fn, int result, int err);
int durno_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* DURNO_CTL_H */
