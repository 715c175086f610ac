// Time sources: the system clock, or the application's own source while the
// start-up flags ask for it.
#include <sys/time.h>
#include <time.h>

#include "fu_time.h"
#include "global.h"

namespace {

// The application's source when the flag asks for it and one is set; a flag
// without a source falls back to the system clock rather than calling NULL.
fu_time_of_day_fn_t app_time_source()
{
    if (!(fu_global.flags & FU_GLOBAL_FLAG_APP_TIME))
        return nullptr;
    return fu_global.time_fn;
}

}  // namespace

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
    fu_time_of_day_fn_t fn = app_time_source();
    if (!fn)
        return gettimeofday(tv, tz);
    return fn(tv, tz);
}

}  // extern "C"
