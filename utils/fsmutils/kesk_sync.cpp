// Store sync to the standby: the switch, the sync queue, the restore flag,
// the one sequence number of every sync payload and the one payload buffer
// in which the payloads are built.
#include "fu_debug.h"
#include "fu_mem.h"
#include "kesk.h"
#include "kesk_sync_internal.h"

u32 fu_sync_kesk_to_standby_seqno;

namespace {

u32 sync_enabled;
u32 sync_queue;
u32 sync_restore_flag;

}  // namespace

extern "C" u32 fu_sync_kesk_to_standby_enable(u32 sync_q, u32 restore_flag)
{
    FSM_ASSERT(restore_flag == 1);
    sync_enabled = 1;
    sync_queue = sync_q;
    sync_restore_flag = restore_flag;
    // A failed allocation leaves sync on without a buffer; the builder then
    // tries again and sends nothing while it cannot get one.
    fu_sync_kesk_payload_buffer();
    return FU_OK;
}

extern "C" void fu_sync_kesk_to_standby_disable(void)
{
    sync_restore_flag = 0;
    sync_enabled = 0;
    sync_queue = 0;
    if (kesk_sync_large_pld)
        FU_FREE(kesk_sync_large_pld);
}

extern "C" u32 fu_is_sync_kesk_to_standby_enabled(void)
{
    return sync_enabled;
}

extern "C" u32 fu_sync_kesk_to_standby_restore_flag_get(void)
{
    return sync_restore_flag;
}

extern "C" void fu_sync_kesk_to_standby_seqno_clear(void)
{
    fu_sync_kesk_to_standby_seqno = 0;
}

u32 fu_sync_kesk_queue_get(void)
{
    return sync_queue;
}

void *fu_sync_kesk_payload_buffer(void)
{
    if (!kesk_sync_large_pld)
        kesk_sync_large_pld = FU_MALLOC(FU_MEM_sync_kesk_to_standby_payload_t, FU_SYNC_KESK_PAYLOAD_SIZE);
    return kesk_sync_large_pld;
}
