// The commit of a context's pending store changes, in one fixed sequence:
// the changes of every tenx mirrored to the standby, the unsaved records
// (first generation) or one operation batch per tenx (second generation),
// the own runtime and config lists (adds, then deletes), every list of the
// context's table (deletes, then adds), the batches, and the clear of every
// list.  A failing step is logged and the later steps still run; the first
// error is the result.  Also its two wrappers and the flush of the global
// context.
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "kesk_unsaved_internal.h"

#include "fsm.h"
#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"
#include "syserr2str.h"

namespace {

constexpr u32 kTenxCount = 5;
constexpr const char *kCommit = "fu_kesk_write";

struct Batches {
    void *batch[kTenxCount + 1] = {};
    void *buffer[kTenxCount + 1] = {};
};

// The first error of the commit; later ones are logged and dropped.
struct FirstError {
    u32 code = FU_OK;
    void keep(u32 rc)
    {
        if (code == FU_OK)
            code = rc;
    }
};

inline bool chains_empty(const fu_kesk_list_t *l)
{
    return !l->data_list && !l->delete_key_list;
}

// Nothing pending: every chain of the three embedded lists and of the table
// lists is empty (the counters are not looked at).
bool nothing_pending(const fu_fsm_context_t *ctx)
{
    for (const fu_kesk_list_t &l : ctx->kesk_lists)
        if (!chains_empty(&l))
            return false;
    const fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return true;
    u32 key = 0;
    void *data = nullptr;
    auto *table = const_cast<fu_hashtable_t *>(ht);
    for (u32 rc = fu_hashtable_get_first(table, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(table, key, &key, &data))
        if (!chains_empty(static_cast<const fu_kesk_list_t *>(data)))
            return false;
    return true;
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
    return l && !chains_empty(l) ? l : nullptr;
}

// Walks the installed store entries: fn(tenx, entry).
template <typename Fn>
void for_each_entry(Fn fn)
{
    fu_hashtable_t *ht = &fu_global.kesk_entry_ht;
    if (ht->size == 0)
        return;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = fu_hashtable_get_first(ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data))
        if (data)
            fn((u16)(key >> 16), static_cast<fu_kesk_entry_t *>(data));
}

void log_half_failure(const char *half, u32 rc, u32 type)
{
    FSM_LOG_ERROR(kCommit, __LINE__, "    (Error) %sin %s for app kesk type %d\n", fu_syserr_text(rc).text, half,
                  (int)type);
    FSM_ASSERT(0);
}

// The unsaved records of every installed store that takes them, put in
// front of the runtime list of the store's tenx.
void add_unsaved_records(fu_fsm_context_t *ctx, FirstError *first)
{
    for_each_entry([&](u16 tenx, const fu_kesk_entry_t *e) {
        if ((e->flags & FU_KESK_FLAG_NO_UNSAVED_KEYS) || !fu_kesk_unsaved_type(e->type))
            return;
        fu_kesk_unsaved_note_commit(ctx, tenx, e->type);
        u32 rc = fu_kesk_add_unsaved_deletes(ctx, tenx, e->type);
        if (rc != FU_OK) {
            log_half_failure("fu_kesk_add_unsaved_deletes", rc, e->type);
            first->keep(rc);
        }
        if (e->type == FU_KESK_TYPE_RUNTIME)
            return;
        rc = fu_kesk_add_unsaved_adds(ctx, tenx, e->type);
        if (rc != FU_OK) {
            log_half_failure("fu_kesk_add_unsaved_adds", rc, e->type);
            first->keep(rc);
        }
    });
}

// One batch per tenx over its volatile stores with changes, sized from the
// nodes the write-out will walk.  A tenx whose buffer or batch cannot be
// had writes its stores directly.
void make_batches(fu_fsm_context_t *ctx, Batches *b)
{
    u32 stores[kTenxCount + 1] = {};
    u32 ops[kTenxCount + 1] = {};
    u32 any_key = 0;
    void *any = nullptr;
    if (fu_global.kesk_entry_ht.size == 0 ||
        fu_hashtable_get_first(&fu_global.kesk_entry_ht, &any_key, &any) != FU_OK) {
        FSM_ASSERT(0);
        return;
    }
    for_each_entry([&](u16 tenx, const fu_kesk_entry_t *e) {
        if (tenx < 1 || tenx > kTenxCount || !(e->runtime_flags & FU_KESK_ENTRY_VOLATILE) ||
            fu_is_tilb(tenx, e->type))
            return;
        fu_kesk_list_t *l = pending_list(ctx, tenx, e->type);
        if (!l)
            return;
        stores[tenx]++;
        ops[tenx] += fu_kesk_chain_length(l->data_list) + fu_kesk_chain_length(l->delete_key_list);
    });
    for (u32 t = 1; t <= kTenxCount; ++t) {
        if (!ops[t])
            continue;
        u32 size = ops[t] * KESK2_OPS_OP_SIZE + stores[t] * KESK2_OPS_DB_SIZE + KESK2_OPS_BASE_SIZE;
        b->buffer[t] = FU_MALLOC(FU_MEM_kesk2_dbops_buf_t, size);
        if (!b->buffer[t])
            continue;
        u32 status = 0;
        b->batch[t] = kesk2_ops_init(b->buffer[t], size, &status);
        if (status != 0 || !b->batch[t]) {
            FSM_ASSERT(0);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Error[%x][%s] in kesk2_ops_init, tenx %d writes directly\n",
                          kCommit, status, syserr2str(status), (int)t);
            b->batch[t] = nullptr;
            FU_FREE(b->buffer[t]);
        }
    }
}

// The log line of a failed write of a list's adds or deletes: the own
// runtime and config stores by name, the table lists with code and type.
void log_list_failure(bool table, bool adds, u32 type, u32 rc)
{
    if (table && adds)
        FSM_LOG_ERROR(kCommit, __LINE__, "    (Error) %sin writing add list for app kesk type %d\n",
                      fu_syserr_text(rc).text, (int)type);
    else if (table)
        FSM_LOG_ERROR(kCommit, __LINE__, "   (Error) %sin deleting list for app kesk type %d\n",
                      fu_syserr_text(rc).text, (int)type);
    else if (type == FU_KESK_TYPE_RUNTIME)
        FSM_LOG_ERROR(kCommit, __LINE__, "%s",
                      adds ? "      (Error) in fu_kesk_write_and_clear_store_data_list for FU_KESK_TYPE_RUNTIME\n"
                           : "    (Error) in fu_kesk_write_delete_key_list for FU_KESK_TYPE_RUNTIME\n");
    else
        FSM_LOG_ERROR(kCommit, __LINE__, "%s",
                      adds ? "      (Error) in fu_kesk_write_store_data_list for FU_KESK_TYPE_CONFIG\n"
                           : "      (Error) in fu_kesk_write_delete_key_list for FU_KESK_TYPE_CONFIG\n");
    FSM_ASSERT(0);
}

// Writes one list: enrolment in the tenx's batch, then its two chains;
// each failure logged, asserted and kept.
void write_list(fu_fsm_context_t *ctx, u16 tenx, u32 type, bool table, Batches *b, FirstError *first)
{
    if (!pending_list(ctx, tenx, type))
        return;
    void *batch = tenx >= 1 && tenx <= kTenxCount ? b->batch[tenx] : nullptr;
    if (batch) {
        u32 rc = fu_kesk2_ops_add_db(tenx, batch, type);
        if (rc != FU_OK) {
            // Operations after a failed enrolment would reach the store
            // enrolled before it.
            FSM_LOG_ERROR(kCommit, __LINE__, "(Error) %x in fu_kesk2_ops_add_db type[%d]\n", rc, (int)type);
            FSM_ASSERT(0);
            first->keep(rc);
            return;
        }
    }
    auto adds = [&] {
        u32 rc = fu_kesk_write_store_data_list(tenx, ctx, type, batch);
        if (rc != FU_OK) {
            log_list_failure(table, true, type, rc);
            first->keep(rc);
        }
    };
    auto deletes = [&] {
        u32 rc = fu_kesk_write_delete_key_list(tenx, ctx, type, batch);
        if (rc != FU_OK) {
            log_list_failure(table, false, type, rc);
            first->keep(rc);
        }
    };
    // The own stores adds first, the table lists deletes first.
    if (table) {
        deletes();
        adds();
    } else {
        adds();
        deletes();
    }
}

// The standby copy of every tenx's changes; the first failed send.
u32 mirror_to_standby(fu_fsm_context_t *ctx)
{
    FirstError sync;
    for (u16 t = 1; t <= kTenxCount; ++t) {
        u32 rc = fu_kesk_write_sync_to_standby(ctx, t, FU_KESK_SYNC_MODE_KESK);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(kCommit, __LINE__, "    (Error) %sin fu_kesk_write_sync_to_standby for tenx %d\n",
                          fu_syserr_text(rc).text, (int)t);
            sync.keep(rc);
        }
    }
    return sync.code;
}

u32 commit(fu_fsm_context_t *ctx)
{
    // The debug checks are asked once for the lines of the commit (the
    // engine's step may know them already).
    fu_dbg_off_scope quiet(fu_dbg_known_off ? fu_dbg_known_off : fu_dbg_off_levels());
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "fu_kesk_write: writing the config and runtime kesk service data\n");
    const u32 sync_error = mirror_to_standby(ctx);
    FirstError first;
    const bool kesk2 = fu_use_kesk2() != 0;
    if (!kesk2 && !(fu_global.flags & FU_GLOBAL_FLAG_NO_UNSAVED_KEYS))
        add_unsaved_records(ctx, &first);
    Batches b;
    if (kesk2)
        make_batches(ctx, &b);
    const u16 own = fu_global.tenx_id;
    write_list(ctx, own, FU_KESK_TYPE_RUNTIME, false, &b, &first);
    write_list(ctx, own, FU_KESK_TYPE_CONFIG, false, &b, &first);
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
        write_list(ctx, tenx, l->type, true, &b, &first);
    }
    for (u32 t = 1; t <= kTenxCount; ++t) {
        if (b.batch[t]) {
            u32 rc = kesk2_ops_exec(b.batch[t]);
            if (rc != 0) {
                FSM_LOG_ERROR(kCommit, __LINE__, "    (Error) %sin kesk2_ops_exec for tenx %d\n",
                              fu_syserr_text(rc).text, (int)t);
                FSM_ASSERT(0);
                first.keep(rc);
            }
        }
        if (b.buffer[t])
            FU_FREE(b.buffer[t]);
    }
    fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, ctx, FU_KESK_TYPE_ALL);
    return first.code != FU_OK ? first.code : sync_error;
}

// The write of a context that holds something, out of line: a message that
// changes no store returns without its frame.
[[gnu::noinline]] u32 write_pending(fu_fsm_context_t *ctx)
{
    if (nothing_pending(ctx))
        return FU_OK;
    return commit(ctx);
}

}  // namespace

extern "C" u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *, fu_fsm_event_t *)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (fu_kesk_context_is_clear(ctx))
        return FU_OK;
    return write_pending(ctx);
}

extern "C" u32 fu_context_kesk_write(fu_fsm_context_t *ctx)
{
    return fu_kesk_write(ctx, nullptr, nullptr);
}

extern "C" u32 fu_fsm_context_flush_kesk_updates(fu_fsm_context_t *ctx)
{
    u32 rc = fu_kesk_write(ctx, nullptr, nullptr);
    if (rc != FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Error[%x][%s]\n", "fu_fsm_context_flush_kesk_updates", rc,
                      syserr2str(rc));
    return rc;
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
