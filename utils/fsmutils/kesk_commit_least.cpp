// The commit of a context's pending store changes, without store sync to the
// standby and without unsaved records: the own runtime and config lists and
// every table list are written to their stores (in the second generation the
// volatile stores of each tenx in one operation batch), then every list is
// cleared.  Also the flush of the global context.
#include "kesk.h"
#include "kesk_internal.h"

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"

namespace {

constexpr u32 kTenxCount = 5;

struct Batches {
    void *batch[kTenxCount + 1] = {};
    void *buffer[kTenxCount + 1] = {};
};

u32 keep_first(u32 first, u32 rc)
{
    return first != FU_OK ? first : rc;
}

// The context's list of (tenx, type) when it holds a change (no trace, no
// table created).
fu_kesk_list_t *pending_list(fu_fsm_context_t *ctx, u16 tenx, u32 type)
{
    fu_kesk_list_t *l = nullptr;
    if (tenx != fu_global.tenx_id || type > FU_KESK_TYPE_SAVED) {
        void *data = nullptr;
        if (ctx->kesk_list_ht.size == 0 ||
            fu_hashtable_find(&ctx->kesk_list_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
            return nullptr;
        l = static_cast<fu_kesk_list_t *>(data);
    } else {
        fu_kesk_list_get(ctx, tenx, type, FU_KESK_NO_CREATE_LIST, &l);
    }
    return l && (l->data_list || l->delete_key_list) ? l : nullptr;
}

// One batch per tenx over its volatile stores that have changes, sized for
// exactly those stores and operations.
u32 make_batches(fu_fsm_context_t *ctx, Batches *b)
{
    u32 stores[kTenxCount + 1] = {};
    u32 ops[kTenxCount + 1] = {};
    fu_hashtable_t *ht = &fu_global.kesk_entry_ht;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = ht->size ? fu_hashtable_get_first(ht, &key, &data) : FU_ERR_HT_END; rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        const fu_kesk_entry_t *e = static_cast<const fu_kesk_entry_t *>(data);
        u32 tenx = key >> 16;
        if (!e || tenx < 1 || tenx > kTenxCount || !(e->runtime_flags & FU_KESK_ENTRY_VOLATILE))
            continue;
        fu_kesk_list_t *l = pending_list(ctx, (u16)tenx, e->type);
        if (!l)
            continue;
        stores[tenx]++;
        ops[tenx] += l->add_count + l->delete_count;
    }
    u32 first = FU_OK;
    for (u32 t = 1; t <= kTenxCount; ++t) {
        if (!stores[t])
            continue;
        u32 size = ops[t] * KESK2_OPS_OP_SIZE + stores[t] * KESK2_OPS_DB_SIZE + KESK2_OPS_BASE_SIZE;
        b->buffer[t] = FU_MALLOC(FU_MEM_kesk2_dbops_buf_t, size);
        if (!b->buffer[t]) {
            first = keep_first(first, FU_ERR_NO_MEMORY);
            continue;  // that tenx's stores are written directly
        }
        u32 status = 0;
        b->batch[t] = kesk2_ops_init(b->buffer[t], size, &status);
        if (!b->batch[t]) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x in kesk2_ops_init\n", status);
            first = keep_first(first, status ? status : FU_ERR_FAILURE);
        }
    }
    return first;
}

// Writes one list: enrolment in the tenx's batch, then its two chains.
u32 write_list(fu_fsm_context_t *ctx, u16 tenx, u32 type, bool deletes_first, Batches *b)
{
    if (!pending_list(ctx, tenx, type))
        return FU_OK;
    void *batch = tenx >= 1 && tenx <= kTenxCount ? b->batch[tenx] : nullptr;
    if (batch) {
        u32 rc = fu_kesk2_ops_add_db(tenx, batch, type);
        if (rc != FU_OK) {
            // Operations after a failed enrolment would reach the store
            // enrolled before it.
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x in fu_kesk2_ops_add_db type[%d]\n", rc, (int)type);
            return rc;
        }
    }
    u32 first = FU_OK;
    if (deletes_first) {
        first = keep_first(first, fu_kesk_write_delete_key_list(tenx, ctx, type, batch));
        first = keep_first(first, fu_kesk_write_store_data_list(tenx, ctx, type, batch));
    } else {
        first = keep_first(first, fu_kesk_write_store_data_list(tenx, ctx, type, batch));
        first = keep_first(first, fu_kesk_write_delete_key_list(tenx, ctx, type, batch));
    }
    return first;
}

}  // namespace

u32 fu_kesk_commit_pending(fu_fsm_context_t *ctx)
{
    Batches b;
    u32 first = FU_OK;
    if (fu_use_kesk2())
        first = make_batches(ctx, &b);
    u16 own = fu_global.tenx_id;
    first = keep_first(first, write_list(ctx, own, FU_KESK_TYPE_RUNTIME, false, &b));
    first = keep_first(first, write_list(ctx, own, FU_KESK_TYPE_CONFIG, false, &b));
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = ht->size ? fu_hashtable_get_first(ht, &key, &data) : FU_ERR_HT_END; rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        const fu_kesk_list_t *l = static_cast<const fu_kesk_list_t *>(data);
        u16 tenx = (u16)(key >> 16);
        // Shared databases are written by their own layer.
        if (l->type > FU_KESK_TYPE_SAVED && !fu_kesk_entry_find(tenx, l->type))
            continue;
        first = keep_first(first, write_list(ctx, tenx, l->type, true, &b));
    }
    for (u32 t = 1; t <= kTenxCount; ++t) {
        if (b.batch[t]) {
            u32 rc = kesk2_ops_exec(b.batch[t]);
            if (rc != 0) {
                FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x in kesk2_ops_exec\n", rc);
                first = keep_first(first, rc);
            }
        }
        if (b.buffer[t])
            FU_FREE(b.buffer[t]);
    }
    fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, ctx, FU_KESK_TYPE_ALL);
    return first;
}


extern "C" u32 fu_flush_kesk_from_global_context(void)
{
    fu_fsm_context_t local;
    fu_fsm_context_init(&local);
    u32 rc = fu_transfer_kesk_lists(&local, &fu_global.global_ctx);
    FSM_ASSERT(rc == FU_OK);
    rc = fu_kesk_write(&local, nullptr, nullptr);
    FSM_ASSERT(rc == FU_OK);
    fu_fsm_context_cleanup(&local);
    return rc;
}
