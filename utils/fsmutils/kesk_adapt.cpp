// Store access adapters: the generation switch (FU_GLOBAL_FLAG_KESK2, read at
// every call), the open, destroy and snapshot wrappers by URI, and the
// look-ups of the handle slot and handle of a (tenx, type).
#include "kesk.h"
#include "kesk_internal.h"

#include <stdio.h>

#include "fu_debug.h"
#include "global.h"
#include "hashtable.h"
#include "syserr2str.h"

// The code is turned into text once, then sent both to the debug log and to stdout; the stdout
// line does not depend on a debug level.
void fu_kesk_log_call_failure(const char *function, u32 code, const char *call)
{
    const char *text = syserr2str(code);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: (Error) %s in calling %s\n", function, text, call);
    printf("%s: (Error) %s in calling %s\n", function, text, call);
}

u32 fu_use_kesk2(void)
{
    return (fu_global.flags & FU_GLOBAL_FLAG_KESK2) ? 1u : 0u;
}

extern "C" void *fu_wrap_kesk_open(char *uri, u32 *code)
{
    if (fu_use_kesk2())
        return kesk2_open(uri, KESK2_OPEN_EXISTING, fu_global.uuid, 0, nullptr, code);
    return kesk_open(uri, code);
}

extern "C" u32 fu_wrap_kesk_destroy(char *uri)
{
    return fu_use_kesk2() ? kesk2_destroy(uri) : kesk_destroy(uri);
}

// The first generation copies by URI in one call. The second needs an open target handle, so it
// creates the target, copies into it and closes it again.
extern "C" u32 fu_wrap_kesk_snapshot(void *source, char *target_uri)
{
    if (!fu_use_kesk2())
        return kesk_snapshot(source, 0, target_uri);
    kesk2_params_t params = {0, 0, 0, 0};
    u32 code = kesk2_get_params(source, &params);
    // A failed parameter read does not end the snapshot: the target is then opened with a null
    // parameter pointer instead of the source's values.
    const kesk2_params_t *p = code == 0 ? &params : nullptr;
    void *target = kesk2_open(target_uri, KESK2_OPEN_CREATE, fu_global.uuid, 0, p, &code);
    if (code != 0) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x kesk2_open[%s]\n", code, fu_kesk_str(target_uri));
        FSM_ASSERT(0);
    }
    code = kesk2_snapshot(source, target);
    // The target handle is local to this call, so it is closed whether or not the copy succeeded;
    // the copy's code is the result.
    kesk2_close(target);
    return code;
}

// Hands out the address of the handle field, so a caller can close and null it, or swap in a new
// handle as the shrink does. The address lies inside the entry and dies with it. FU_OK does not
// mean open: the slot may hold null.
extern "C" u32 fu_kesk_service_ref_get(u16 tenx, u32 type, void ***slot)
{
    if (!slot) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // The saved store has one process-wide slot, so tenx is ignored and no entry is needed.
    if (type == FU_KESK_TYPE_SAVED) {
        *slot = &fu_global.kesk_saved.service;
        return FU_OK;
    }
    *slot = nullptr;
    void *data = nullptr;
    // The key carries tenx in its upper 16 bits and the type below: tenx 2 with type 7 gives
    // 0x20007.
    u32 rc = fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &data);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return rc;
    }
    if (!data) {
        FSM_ASSERT(0);
        return FU_ERR_KESK_NOT_OPEN;
    }
    *slot = &static_cast<fu_kesk_entry_t *>(data)->service;
    return FU_OK;
}

extern "C" u32 fu_tenx_kesk_service_get(u16 tenx, u32 type, void **handle)
{
    if (!handle) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *handle = nullptr;
    void **slot = nullptr;
    u32 rc = fu_kesk_service_ref_get(tenx, type, &slot);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(__func__, rc, "fu_kesk_service_ref_get(tenx_id, type, &tmp_service )");
        return rc;
    }
    *handle = *slot;
    return FU_OK;
}

// Serves the own tenx only. Types below FU_KESK_TYPE_APP_MIN get their ordinary handle, which may
// be null with FU_OK; for the others a null lazy-write handle is an error.
extern "C" u32 fu_kesk_service_lz_get(u32 type, void **handle)
{
    if (!handle) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *handle = nullptr;
    if (type < FU_KESK_TYPE_APP_MIN)
        return fu_tenx_kesk_service_get(fu_global.tenx_id, type, handle);
    fu_kesk_entry_t *e = fu_kesk_entry_find(fu_global.tenx_id, type);
    if (!e)
        return FU_ERR_KESK_NOT_OPEN;
    if (!e->lz_service) {
        FSM_LOG_ERROR(__func__, __LINE__, "service not opened type[%d]\n", (int)type);
        return FU_ERR_KESK_NOT_OPEN;
    }
    *handle = e->lz_service;
    return FU_OK;
}

u32 fu_use_kesk2_dbops(u16 tenx, u32 type)
{
    if (!fu_use_kesk2())
        return 0;
    fu_kesk_entry_t *e = fu_kesk_entry_find(tenx, type);
    if (!e) {
        FSM_ASSERT(0);
        return 0;
    }
    // One set bit of any kind is enough: flags of 4 give 1.
    return e->runtime_flags ? 1u : 0u;
}

u32 fu_is_tilb(u16 tenx, u32 type)
{
    if (type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG || type == FU_KESK_TYPE_SAVED ||
        type == FU_KESK_TYPE_DEBUG)
        return 0;
    // A store wins over a shared database of the same key.
    if (fu_kesk_entry_find(tenx, type))
        return 0;
    void *data = nullptr;
    // The size test comes first, so an empty table is not searched.
    if (fu_global.tilb_ht.size && fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(tenx, type), &data) == FU_OK)
        return 1;
    FSM_ASSERT(0);
    return 0;
}
