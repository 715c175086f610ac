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

/* The CPU's time-stamp counter; the library reads it only through this call
 * (internal). */
u64 fu_tsc_read(void);

FU_END_DECLS

#endif /* FU_TIME_H */
