/*
 * fu_time_src.h - where the time functions find the start-up flags word and
 * the application's time source (library-internal).
 *
 * The defaults in fsm_time.cpp are weak and report "no flags, no source";
 * the unit that owns the global state record defines both functions over its
 * flags word and time-source field, which then take their place.
 */
#ifndef FU_TIME_SRC_H
#define FU_TIME_SRC_H

#include "fu_time.h"
#include "fu_types.h"

FU_BEGIN_DECLS

/* The start-up flags word (FU_GLOBAL_FLAG_*), read at every time reading. */
FU_EXPORT u32 fu_time_flags(void);
/* The application's time source, or NULL. */
FU_EXPORT fu_time_of_day_fn_t fu_time_fn(void);

FU_END_DECLS

#endif /* FU_TIME_SRC_H */
