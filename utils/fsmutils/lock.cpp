// Resource locks as the engine and the wrapper purge use them.  Lock records
// come from the application's lock-information hook, which the work-control
// start-up looks up; without it no resource has lock information.
#include "lock.h"

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"

fu_lock_req_app_data_destructor_t lock_req_app_data_destructor;

extern "C" u32 fu_lock_resource(fu_gwrap_t *, void *grid)
{
    if (!grid) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return FU_ERR_NOT_FOUND;
}

extern "C" u32 fu_unlock_resource(fu_gwrap_t *, void *)
{
    return FU_OK;
}

extern "C" u32 fu_lock_destroy_all_req_list(fu_gwrap_t *w)
{
    if (!w)
        return FU_OK;
    fu_lock_req_list_t *req = w->lock_req_list;
    while (req) {
        fu_lock_req_list_t *next = req->next;
        if (lock_req_app_data_destructor)
            lock_req_app_data_destructor(req->app_data);
        FU_FREE(req);
        req = next;
    }
    w->lock_req_list = nullptr;
    w->num_lock_reqs = 0;
    return FU_OK;
}

// The start-up's lock set-up.  Until the work control looks the lock hooks
// up, no resource has lock information.  Weak, so that the work control's own
// set-up takes its place.
extern "C" __attribute__((weak)) u32 fu_lock_global_initialize(const char *, void *)
{
    return FU_OK;
}
