// The FSM record under an FSM's keys, and the FSM-record operations on a
// message wrapper's context.  Queuing into the pending lists comes with the
// store layer; until then nothing is queued.
#include "fsm_sup_dep.h"

#include "fu_debug.h"

extern "C" u32 fu_fsm_add_fsm_keys_to_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm)
{
    if (!ctx || !fsm)
        return FU_ERR_BAD_ARG;
    return FU_OK;
}

extern "C" u32 fu_fsm_del_fsm_keys_from_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm)
{
    if (!ctx || !fsm)
        return FU_ERR_BAD_ARG;
    return FU_OK;
}

extern "C" u32 fu_fsm_to_kesk_datum(fu_fsm_t *fsm, kesk_datum_t *value, u32 *free_value)
{
    if (!fsm || !value || !free_value)
        return FU_ERR_BAD_ARG;
    return FU_ERR_FAILURE;
}

extern "C" u32 fu_kesk_datum_to_fsm(const kesk_datum_t *value, fu_fsm_t *fsm)
{
    if (!value || !fsm)
        return FU_ERR_BAD_ARG;
    return FU_ERR_FAILURE;
}

extern "C" u32 fu_pavo_wrap_add_fsm_kesk_data(fu_gwrap_t *wrapper, fu_fsm_t *fsm)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_fsm_add_fsm_keys_to_kesk(wrapper->ctx, fsm);
}

extern "C" u32 fu_pavo_wrap_add_fsm_kesk_key_to_delete(fu_gwrap_t *wrapper, fu_fsm_t *fsm)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_fsm_del_fsm_keys_from_kesk(wrapper->ctx, fsm);
}
