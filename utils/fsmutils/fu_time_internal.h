/*
 * fu_time_internal.h - time helpers that the library's units share and do not
 * export.  Not installed.
 */
#ifndef FU_TIME_INTERNAL_H
#define FU_TIME_INTERNAL_H

#include "fu_time.h"

FU_BEGIN_DECLS

/* The CPU's time-stamp counter; the library reads it only through this call. */
u64 fu_tsc_read(void);

FU_END_DECLS

#endif /* FU_TIME_INTERNAL_H */
