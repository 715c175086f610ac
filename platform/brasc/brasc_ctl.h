/*
 * Test control of the brasc stand-in.  The speed is measured unless it is
 * forced, here or with the environment variable KELVO_BRASC_CPU_KHZ (a
 * negative value makes the query fail with that value).
 */
#ifndef BRASC_CTL_H
#define BRASC_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nothing forced, call counts and armed failures cleared; a measured speed is
 * kept. */
void brasc_ctl_reset(void);
/* Makes every following query answer khz (negative: fail with that value). */
void brasc_ctl_force_cpu_khz(int64_t khz);
/* The measured speed (measured once, on first use). */
uint32_t brasc_ctl_measured_cpu_khz(void);

/* Number of calls of an API function by name ("brasc_cmn_get_cpu_speed_in_khz"). */
uint32_t brasc_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err.
 * 0, or -1 for an unknown name. */
int brasc_ctl_fail_next(const char *fn, int result, int err);
int brasc_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* BRASC_CTL_H */
