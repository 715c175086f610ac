// What the standby's replay calls before the shared databases exist: a
// shared-database change has no database to go to (its queuing is refused by
// the store layer, which admits it only for an installed database).  Weak, so
// that the real forms take their place.
#include "fsm.h"
#include "fu_debug.h"
#include "kesk.h"
#include "kesk_sync_internal.h"

extern "C" __attribute__((weak)) u32 fu_tenx_add_tilb_data(u16 tenx, fu_fsm_context_t *ctx, u32 type,
                                                           kesk_datum_t *key, u32 free_key, kesk_datum_t *data,
                                                           u32 free_data)
{
    return fu_tenx_add_kesk_data(tenx, ctx, type, key, free_key, data, free_data);
}

extern "C" __attribute__((weak)) u32 fu_tenx_add_tilb_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type,
                                                                    kesk_datum_t *key, u32 free_key)
{
    return fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, key, free_key);
}

extern "C" __attribute__((weak)) u32 fu_tilb_write_on_standby(u16, fu_fsm_context_t *ctx, u32)
{
    // Nothing can be written: whatever was queued is discarded.
    u32 pending = ctx->kesk_list_ht.size != 0;
    fu_clear_kesk_data(ctx, FU_KESK_TYPE_ALL);
    return pending ? FU_ERR_FAILURE : FU_OK;
}
