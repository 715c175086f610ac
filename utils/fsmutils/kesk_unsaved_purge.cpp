// The unsaved records of a commit outlive it: a restart replays the config
// adds and the config and runtime deletes of the last commit that wrote them.
// An immediate write or a destroy-and-recreate of the config or runtime
// store after that commit would then be undone by the replay, so the records
// of that store are purged before the first such write.
#include "fsm.h"
#include "fu_debug.h"
#include "global.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_unsaved_internal.h"

namespace {

// Per tenx (index tenx - 1): the stores (bit 1 << type) whose records a
// commit wrote and no purge has removed yet.
u32 written[FU_TENX_MAX];

u32 bit(u32 type)
{
    return type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG ? 1u << type : 0u;
}

}  // namespace

void fu_kesk_unsaved_note_commit(fu_fsm_context_t *ctx, u16 tenx, u32 type)
{
    if (tenx < 1 || tenx > FU_TENX_MAX || !bit(type))
        return;
    fu_kesk_list_t *l = nullptr;
    fu_kesk_list_get(ctx, tenx, type, FU_KESK_NO_CREATE_LIST, &l);
    // Records that replay something come only from pending changes.
    if (l && (l->data_list || l->delete_key_list))
        written[tenx - 1] |= bit(type);
}

void fu_kesk_unsaved_purge_before_write(u16 tenx, u32 type)
{
    if (tenx < 1 || tenx > FU_TENX_MAX || !(written[tenx - 1] & bit(type)))
        return;
    written[tenx - 1] &= ~bit(type);
    void *runtime = nullptr;
    if (fu_tenx_kesk_service_get(tenx, FU_KESK_TYPE_RUNTIME, &runtime) != FU_OK || !runtime)
        return;  // no runtime store: no records either
    if (type == FU_KESK_TYPE_RUNTIME) {
        fu_delete_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, runtime, runtime);
        return;
    }
    fu_delete_unsaved_config_adds(runtime);
    fu_delete_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_CONFIG, 0, runtime, runtime);
}
