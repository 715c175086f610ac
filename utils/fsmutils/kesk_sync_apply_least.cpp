// The standby's commit of a replayed shared-database group, until the
// standby update handling exists: nothing is written, whatever was queued is
// discarded.  Weak, so that the real form takes its place.
#include "fsm.h"
#include "fu_debug.h"
#include "kesk.h"
#include "kesk_sync_internal.h"

extern "C" __attribute__((weak)) u32 fu_tilb_write_on_standby(u16, fu_fsm_context_t *ctx, u32)
{
    // Nothing can be written: whatever was queued is discarded.
    u32 pending = ctx->kesk_list_ht.size != 0;
    fu_clear_kesk_data(ctx, FU_KESK_TYPE_ALL);
    return pending ? FU_ERR_FAILURE : FU_OK;
}
