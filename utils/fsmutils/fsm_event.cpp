// Events and event pairs: construction, copy and the message of an event.
#include "fsm.h"

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "fsm_path_internal.h"

namespace {

// Size of the application data every event carries.
inline u32 app_data_size()
{
    return fu_global.gresource_id_size;
}

}  // namespace

extern "C" void fu_fsm_event_init(fu_fsm_event_t *ev)
{
    FSM_ASSERT(ev);
    if (!ev)
        return;
    fu_path::event_init(ev);
}

extern "C" fu_fsm_event_t *fu_fsm_event_new(void)
{
    // fu_fsm_event_init clears the whole block: the allocation does not clear it first.
    fu_fsm_event_t *ev = static_cast<fu_fsm_event_t *>(
        FU_MALLOC_UNCLEARED(FU_MEM_fu_fsm_event_t, (u32)sizeof(fu_fsm_event_t) + app_data_size()));
    fu_fsm_event_init(ev);
    return ev;
}

extern "C" void fu_fsm_copy_event(fu_fsm_event_t *dst, fu_fsm_event_t *src)
{
    FSM_ASSERT(dst);
    FSM_ASSERT(src);
    if (!dst || !src)
        return;
    u32 n = app_data_size();
    if (n > 0 && src->app_data_len != n) {
        FSM_ASSERT(0);
        return;
    }
    fu_path::copy_event(dst, src, n);
}

extern "C" u32 fu_fsm_event_pair_size(void)
{
    // Pairs follow one another in a block: each starts aligned.
    const u32 align = (u32)alignof(fu_fsm_event_pair_t);
    return ((u32)sizeof(fu_fsm_event_pair_t) + app_data_size() + align - 1) / align * align;
}

extern "C" fu_fsm_event_pair_t *fu_fsm_event_pair_new(u32 n)
{
    FSM_ASSERT(n != 0);
    return static_cast<fu_fsm_event_pair_t *>(FU_MALLOC(FU_MEM_fu_fsm_event_pair_t, n * fu_fsm_event_pair_size()));
}

extern "C" void *fu_event_msg_get(fu_fsm_event_t *ev)
{
    if (!ev)
        return nullptr;
    switch (ev->category) {
    case FU_EVENT_CAT_PAVO_MSG:
    case FU_EVENT_CAT_STDBY_PAVO_MSG:
        return &ev->msg;
    case FU_EVENT_CAT_GWRAP:
        return fu_gwrap_msg_get(fu_event_gwrap(ev));
    case FU_EVENT_CAT_STDBY_PAVO_WRAP: {
        fu_stdby_pavo_wrap_t *pair = fu_event_stdby_wrap(ev);
        return pair ? &pair->request : nullptr;
    }
    default:
        return fu_event_msg_ptr_get(ev);
    }
}

extern "C" u32 fu_is_event_cat_pavo_gwrap(fu_fsm_event_t *ev)
{
    if (!ev || ev->category != FU_EVENT_CAT_GWRAP)
        return 0;
    fu_gwrap_t *w = fu_event_gwrap(ev);
    return (w && w->type == FU_GWRAP_TYPE_PAVO) ? 1u : 0u;
}
