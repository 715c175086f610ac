// Store sync to the standby as the start-up and the HA paths see it before
// the store sync itself exists: the enable keeps the sync queue and the
// restore flag, nothing is ever sent.  Weak, so that the store sync's own
// definitions take their place.
#include "fu_debug.h"
#include "kesk.h"

namespace {

u32 sync_enabled;
u32 sync_queue;
u32 sync_restore_flag;
u32 sync_seqno;

}  // namespace

extern "C" __attribute__((weak)) u32 fu_sync_kesk_to_standby_enable(u32 sync_q, u32 restore_flag)
{
    FSM_ASSERT(restore_flag == 1);
    sync_queue = sync_q;
    sync_restore_flag = restore_flag;
    sync_enabled = 1;
    return FU_OK;
}

extern "C" __attribute__((weak)) u32 fu_is_sync_kesk_to_standby_enabled(void)
{
    return sync_enabled;
}

extern "C" __attribute__((weak)) u32 fu_sync_kesk_to_standby_restore_flag_get(void)
{
    return sync_restore_flag;
}

extern "C" __attribute__((weak)) void fu_sync_kesk_to_standby_seqno_clear(void)
{
    sync_seqno = 0;
}
