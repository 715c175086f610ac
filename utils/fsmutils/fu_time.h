/*
 * fu_time.h - the library's wall-clock readings.  With FU_GLOBAL_FLAG_APP_TIME
 * in the start-up flags both read the application's time source, otherwise
 * the system clock.
 */
#ifndef FU_TIME_H
#define FU_TIME_H

#include <sys/time.h>
#include <time.h>

#include "fu_types.h"

/* Start-up flag: read the application's time source instead of the system clock. */
#ifndef FU_GLOBAL_FLAG_APP_TIME
#define FU_GLOBAL_FLAG_APP_TIME 0x800u
#endif

struct timezone;

FU_BEGIN_DECLS

/* The application's time source: same contract as gettimeofday (0 on success). */
typedef int (*fu_time_of_day_fn_t)(struct timeval *tv, struct timezone *tz);

/* Seconds since the epoch, also stored through tloc when it is not NULL; -1 when the source fails. */
FU_EXPORT time_t fu_fsm_get_time(time_t *tloc);
/* Fills tv (and tz when the source does) and returns the source's result. */
FU_EXPORT int fu_fsm_get_time_of_day(struct timeval *tv, struct timezone *tz);

/* The CPU's time-stamp counter (cycles; fu_cpu_khz of them per millisecond):
 * the library reads it only through this call, for the heartbeat pacing, the
 * priority select's waits and its rate limits. */
FU_EXPORT u64 fu_tsc_read(void);

/* Test-only hook of the counter's source.  set: a fake counter at `value`;
 * advance: the fake counter moves on by `cycles`; follow_monotonic: the fake
 * counter reads CLOCK_MONOTONIC in nanoseconds; restore: the CPU's counter
 * again.  reads: the number of fu_tsc_read calls since the last set,
 * follow_monotonic or restore. */
FU_EXPORT void fu_tsc_hook_set(u64 value);
FU_EXPORT void fu_tsc_hook_advance(u64 cycles);
FU_EXPORT void fu_tsc_hook_follow_monotonic(void);
FU_EXPORT void fu_tsc_hook_restore(void);
FU_EXPORT u64 fu_tsc_hook_reads(void);

FU_END_DECLS

#endif /* FU_TIME_H */
