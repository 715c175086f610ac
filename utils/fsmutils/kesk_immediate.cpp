// Immediate store operations: a store, a delete, a list of stores or deletes,
// or a mixed list written to a store at once, outside any context.  The
// arguments and the handle are checked first; then the change is mirrored to
// the standby (store sync on, the own tenx active-like) from a temporary
// context that never owns the caller's datums; then the store is written.
// A local failure after the mirror is logged: the standby keeps the change.
// Unsaved records that a commit left of the config or runtime store are
// purged before the write, so that a restart does not replay them over it.
#include <cstring>

#include "fsm.h"
#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "kesk_unsaved_internal.h"

namespace {

constexpr u32 kListMax = 16384;   // most items of one list store or delete
constexpr u32 kBatchMax = 0xffff; // a batch list's count is 16 bits
// A batch of one store: 20 bytes per operation, 10 for the store, 30 more.
constexpr u32 kBatchExtra = KESK2_OPS_BASE_SIZE + KESK2_OPS_DB_SIZE;

bool datum_ok(const kesk_datum_t *d)
{
    return d && (d->len == 0 || d->data);
}

u32 refuse(const char *function, const char *what)
{
    FSM_ASSERT(0);
    FSM_LOG_ERROR(function, __LINE__, "(Error) %s, nothing sent or written\n", what);
    return FU_ERR_BAD_ARG;
}

// The handle of (tenx, type): FU_OK with it, the look-up's code, or
// FU_ERR_BAD_ARG for a store that is not open.
u32 handle_of(const char *function, u16 tenx, u32 type, void **handle)
{
    u32 rc = fu_tenx_kesk_service_get(tenx, type, handle);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return rc;
    }
    if (!*handle) {
        FSM_LOG_ERROR(function, __LINE__, "(Error) kesk[%d] of tenx %d not open\n", (int)type, (int)tenx);
        return FU_ERR_BAD_ARG;
    }
    return FU_OK;
}

// Mirrors what queue puts into a temporary context, then frees the nodes
// (never the caller's datums: adds are queued without their free flags,
// deletes copy their keys).
template <typename Queue>
void mirror(u16 tenx, Queue queue)
{
    if (!fu_is_sync_kesk_to_standby_enabled() || !fu_own_tenx_is_active_like())
        return;
    // The debug checks are asked once for the lines of the mirror (the
    // engine's step may know them already).
    fu_dbg_off_scope quiet(fu_dbg_known_off ? fu_dbg_known_off : fu_dbg_off_levels());
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    queue(&ctx);
    fu_kesk_write_sync_to_standby(&ctx, tenx, FU_KESK_SYNC_MODE_KESK);
    fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, &ctx, FU_KESK_TYPE_ALL);
    fu_fsm_context_cleanup(&ctx);
}

// The local write's result; a failure is logged (the mirror is not called back).
u32 local_result(const char *function, u16 tenx, u32 type, u32 rc)
{
    if (rc != FU_OK)
        FSM_LOG_ERROR(function, __LINE__, "error[0x%x] kesk[%d] tenx[%d] in the store write\n", rc, (int)type,
                      (int)tenx);
    return rc;
}

bool pairs_ok(const kesk_datum_list_t *list, u32 n, bool values)
{
    if (n && !list)
        return false;
    for (u32 i = 0; i < n; ++i)
        if (!datum_ok(list[i].key) || (values && !datum_ok(list[i].data)))
            return false;
    return true;
}

// The own handle rules of the list delete: the own tenx's runtime and config
// stores through their mirrors, application stores through their entries.
u32 delete_list_handle(u16 tenx, u32 type, void **handle)
{
    *handle = nullptr;
    if (tenx == fu_global.tenx_id && (type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG)) {
        *handle = type == FU_KESK_TYPE_RUNTIME ? fu_global.kesk_runtime.service : fu_global.kesk_config.service;
    } else if (type < FU_KESK_TYPE_APP_MIN) {
        FSM_ASSERT(type == 0);
        return FU_ERR_BAD_ARG;
    } else {
        fu_kesk_entry_t *e = fu_kesk_entry_find(tenx, type);
        if (!e) {
            FSM_ASSERT(0);
            return FU_ERR_BAD_ARG;
        }
        *handle = e->service;
    }
    return *handle ? FU_OK : FU_ERR_BAD_ARG;
}

}  // namespace

extern "C" u32 fu_tenx_kesk_store(u16 tenx, u32 type, kesk_datum_t *key, kesk_datum_t *value)
{
    if (!datum_ok(key) || !datum_ok(value))
        return refuse(__func__, "key or value missing");
    void *handle = nullptr;
    u32 rc = handle_of(__func__, tenx, type, &handle);
    if (rc != FU_OK)
        return rc;
    mirror(tenx, [&](fu_fsm_context_t *ctx) { fu_tenx_add_kesk_data(tenx, ctx, type, key, 0, value, 0); });
    fu_kesk_unsaved_purge_before_write(tenx, type);
    return local_result(__func__, tenx, type, kesk2_store(handle, key, value));
}

extern "C" u32 fu_tenx_kesk_delete(u16 tenx, u32 type, kesk_datum_t *key)
{
    if (!datum_ok(key))
        return refuse(__func__, "key missing");
    void *handle = nullptr;
    u32 rc = handle_of(__func__, tenx, type, &handle);
    if (rc != FU_OK)
        return rc;
    mirror(tenx, [&](fu_fsm_context_t *ctx) { fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, key, 0); });
    fu_kesk_unsaved_purge_before_write(tenx, type);
    return local_result(__func__, tenx, type, kesk2_delete(handle, key, 1));
}

extern "C" u32 fu_tenx_kesk_store_list(u16 tenx, u32 type, kesk_datum_list_t *list, u32 n)
{
    if (n > kListMax || !pairs_ok(list, n, true))
        return refuse(__func__, "bad list");
    void *handle = nullptr;
    u32 rc = handle_of(__func__, tenx, type, &handle);
    if (rc != FU_OK)
        return rc;
    mirror(tenx, [&](fu_fsm_context_t *ctx) {
        for (u32 i = 0; i < n; ++i)
            fu_tenx_add_kesk_data(tenx, ctx, type, list[i].key, 0, list[i].data, 0);
    });
    fu_kesk_unsaved_purge_before_write(tenx, type);
    return local_result(__func__, tenx, type, fu_kesk_store_list32(handle, list, n));
}

extern "C" u32 fu_tenx_kesk_delete_list(u16 tenx, u32 type, kesk_datum_list_t *list, u32 n)
{
    if (n > kListMax || !pairs_ok(list, n, false))
        return refuse(__func__, "bad list");
    void *handle = nullptr;
    u32 rc = delete_list_handle(tenx, type, &handle);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) no open kesk[%d] of tenx %d, nothing sent or deleted\n",
                      (int)type, (int)tenx);
        return rc;
    }
    mirror(tenx, [&](fu_fsm_context_t *ctx) {
        for (u32 i = 0; i < n; ++i)
            fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, list[i].key, 0);
    });
    fu_kesk_unsaved_purge_before_write(tenx, type);
    return local_result(__func__, tenx, type, fu_kesk_delete_list32(handle, list, n));
}

extern "C" u32 fu_tenx_kesk_list_ops(u16 tenx, u32 type, kesk_list_op_t *ops, u32 n)
{
    const bool gen2 = fu_use_kesk2() != 0;
    if ((n && !ops) || (gen2 && n > kBatchMax))
        return refuse(__func__, "bad op list");
    for (u32 i = 0; i < n; ++i) {
        // The first generation knows ops 0 and 1 only; the second runs any
        // other op as a delete.
        if (!datum_ok(ops[i].key) || (ops[i].op == KESK_OP_STORE && !datum_ok(ops[i].data)) ||
            (!gen2 && ops[i].op > KESK_OP_DELETE))
            return refuse(__func__, "bad op");
    }
    void *handle = nullptr;
    u32 rc = handle_of(__func__, tenx, type, &handle);
    if (rc != FU_OK)
        return rc;
    // Each op is mirrored as it runs locally.
    mirror(tenx, [&](fu_fsm_context_t *ctx) {
        for (u32 i = 0; i < n; ++i) {
            if (ops[i].op == KESK_OP_STORE)
                fu_tenx_add_kesk_data(tenx, ctx, type, ops[i].key, 0, ops[i].data, 0);
            else
                fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, ops[i].key, 0);
        }
    });
    fu_kesk_unsaved_purge_before_write(tenx, type);
    rc = gen2 ? fu_kesk2_list_ops(handle, ops, n) : kesk_list_ops(handle, ops, n);
    return local_result(__func__, tenx, type, rc);
}

extern "C" u32 fu_kesk2_list_ops(void *handle, kesk_list_op_t *ops, u32 n)
{
    if (!handle || (n && !ops) || n > kBatchMax) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    bool convert = false;
    for (u32 i = 0; i < n && !convert; ++i)
        convert = ops[i].op > KESK_OP_DELETE;
    // The caller's array goes to the batch as it is unless an op has to be
    // turned into a delete; the working array then follows the batch in the
    // same block.
    const u32 size = n * KESK2_OPS_OP_SIZE + kBatchExtra;
    const u32 at = (size + (u32)alignof(kesk_list_op_t) - 1) & ~((u32)alignof(kesk_list_op_t) - 1);
    const u32 block = convert ? at + n * (u32)sizeof(kesk_list_op_t) : size;
    u8 *buffer = static_cast<u8 *>(FU_MALLOC(FU_MEM_kesk2_dbops_buf_t, block));
    if (!buffer)
        return FU_ERR_NO_MEMORY;
    kesk_list_op_t *list = ops;
    if (convert) {
        list = reinterpret_cast<kesk_list_op_t *>(buffer + at);
        for (u32 i = 0; i < n; ++i)
            list[i] = kesk_list_op_t{ops[i].op ? KESK_OP_DELETE : KESK_OP_STORE, ops[i].key, ops[i].data};
    }
    u32 status = 0;
    kesk2_ops_t *batch = kesk2_ops_init(buffer, size, &status);
    u32 rc = status ? status : (batch ? FU_OK : FU_ERR_FAILURE);
    // A batch that could not take its store or its ops is not run: nothing
    // of the list is written and the failure is the result.
    if (rc == FU_OK)
        rc = kesk2_ops_add_db(batch, handle);
    if (rc == FU_OK)
        rc = kesk2_ops_addlist(batch, list, (u16)n);
    if (rc == FU_OK)
        rc = kesk2_ops_exec(batch);
    else
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x in setting up the batch, nothing written\n", rc);
    FU_FREE(buffer);
    return rc;
}
