// Time sources: the system clock, or the application's own source while the
// start-up flags ask for it.
#include <sys/time.h>
#include <time.h>

#include "fu_time.h"
#include "global.h"
#include "fsm_path_internal.h"

using fu_path::app_time_source;

extern "C" {

time_t fu_fsm_get_time(time_t *tloc)
{
    fu_time_of_day_fn_t fn = app_time_source();
    if (!fn)
        return time(tloc);
    struct timeval tv = {};
    time_t now = fn(&tv, nullptr) == 0 ? tv.tv_sec : static_cast<time_t>(-1);
    if (tloc)
        *tloc = now;
    return now;
}

int fu_fsm_get_time_of_day(struct timeval *tv, struct timezone *tz)
{
    return fu_path::time_of_day(tv, tz);
}

}  // extern "C"
