// Pending store changes of a context: the lists the engine clears, moves and
// writes.  The store client itself comes with the store layer; until then a
// write only empties the context.
#include "kesk.h"

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"

#include <cstdint>

namespace {

constexpr u32 kListTableSize = 7;

void free_datum(kesk_datum_t *&d)
{
    if (!d)
        return;
    if (d->data)
        FU_FREE(d->data);
    FU_FREE(d);
}

void free_data_chain(fu_kesk_data_node_t *n)
{
    while (n) {
        fu_kesk_data_node_t *next = n->next;
        if (n->free_key)
            free_datum(n->key);
        if (n->free_data)
            free_datum(n->data);
        FU_FREE(n);
        n = next;
    }
}

void free_delete_chain(fu_kesk_delete_key_node_t *n)
{
    while (n) {
        fu_kesk_delete_key_node_t *next = n->next;
        if (n->free_key)
            free_datum(n->key);
        FU_FREE(n);
        n = next;
    }
}

bool list_empty(const fu_kesk_list_t *l)
{
    // One test of all four words (this runs for every list of every message).
    return ((uintptr_t)l->delete_key_list | (uintptr_t)l->data_list | l->add_count |
            l->delete_count) == 0;
}

// Frees what a list holds; kept out of line so that the test of an empty list
// stays small enough to be inlined where lists are cleared.
[[gnu::noinline]] void list_release(fu_kesk_list_t *l)
{
    free_delete_chain(l->delete_key_list);
    l->delete_key_list = nullptr;
    free_data_chain(l->data_list);
    l->data_list = nullptr;
    l->add_count = 0;
    l->delete_count = 0;
}

inline void list_clear(fu_kesk_list_t *l)
{
    if (!list_empty(l))
        list_release(l);
}

// A context with no pending store change: its three lists empty and no list
// table (the usual case for a message that changes no store).
bool nothing_pending(const fu_fsm_context_t *ctx)
{
    return ctx->kesk_list_ht.size == 0 && list_empty(&ctx->kesk_lists[0]) &&
           list_empty(&ctx->kesk_lists[1]) && list_empty(&ctx->kesk_lists[2]);
}

// The list of (tenx, type) in ctx, created on demand; NULL when absent.
fu_kesk_list_t *list_get(fu_fsm_context_t *ctx, u16 tenx, u32 type, bool create, u32 *rc)
{
    *rc = FU_OK;
    if (tenx == fu_global.tenx_id && type >= FU_KESK_TYPE_RUNTIME && type <= FU_KESK_TYPE_SAVED)
        return &ctx->kesk_lists[type - 1];
    u32 key = kesk_hash_key(tenx, type);
    if (ctx->kesk_list_ht.size == 0) {
        if (!create)
            return nullptr;
        // A table that could not get its buckets stays uninitialised, so that
        // the next change queued to the context tries again.
        if (fu_hashtable_init(&ctx->kesk_list_ht, kListTableSize, nullptr) != FU_OK) {
            fu_hashtable_init(&ctx->kesk_list_ht, 0, nullptr);
            *rc = FU_ERR_NO_MEMORY;
            return nullptr;
        }
    }
    void *found = nullptr;
    if (fu_hashtable_find(&ctx->kesk_list_ht, key, &found) == FU_OK)
        return static_cast<fu_kesk_list_t *>(found);
    if (!create)
        return nullptr;
    fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(FU_MALLOC(FU_MEM_fu_kesk_list_t, sizeof *l));
    if (!l) {
        *rc = FU_ERR_NO_MEMORY;
        return nullptr;
    }
    l->type = type;
    *rc = fu_hashtable_insert(&ctx->kesk_list_ht, key, l);
    if (*rc != FU_OK) {
        FU_FREE(l);
        return nullptr;
    }
    return l;
}

// Puts the src chain in front of the dst chain and leaves src empty.
template <typename Node>
void splice(Node *&dst, u32 &dst_count, Node *&src, u32 &src_count)
{
    if (src) {
        Node *tail = src;
        while (tail->next)
            tail = tail->next;
        tail->next = dst;
        dst = src;
        dst_count += src_count;
    }
    src = nullptr;
    src_count = 0;
}

void list_move(fu_kesk_list_t *dst, fu_kesk_list_t *src)
{
    if (list_empty(src))
        return;
    splice(dst->data_list, dst->add_count, src->data_list, src->add_count);
    splice(dst->delete_key_list, dst->delete_count, src->delete_key_list, src->delete_count);
}

// Takes a list out of its context's table and frees it with what it holds.
void remove_list(fu_hashtable_t *ht, u32 key, fu_kesk_list_t *l)
{
    void *data = nullptr;
    list_clear(l);
    fu_hashtable_delete(ht, key, &data);
    FU_FREE(l);
}

// Gives back the buckets of a table that holds no list any more.
void release_buckets(fu_hashtable_t *ht)
{
    fu_hashtable_destroy(ht);
    fu_hashtable_init(ht, 0, nullptr);
}

// Removes and frees the table lists of tenx (every tenx for FU_TENX_ALL).
void clear_table(fu_fsm_context_t *ctx, u32 tenx)
{
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(ht, &key, &data);
    while (rc == FU_OK) {
        u32 next_key = 0;
        void *next_data = nullptr;
        u32 next_rc = fu_hashtable_traverse(ht, key, &next_key, &next_data);
        if (tenx == FU_TENX_ALL || (key >> 16) == tenx) {
            remove_list(ht, key, static_cast<fu_kesk_list_t *>(data));
            rc = fu_hashtable_get_first(ht, &key, &data);
            continue;
        }
        key = next_key;
        data = next_data;
        rc = next_rc;
    }
    if (fu_hashtable_get_first(ht, &key, &data) != FU_OK)
        release_buckets(ht);
}

// Empties the table lists of one store type that belong to tenx (every tenx
// for FU_TENX_ALL); the list records stay.
void clear_table_type(fu_fsm_context_t *ctx, u32 tenx, u32 type)
{
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = fu_hashtable_get_first(ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(data);
        if ((tenx == FU_TENX_ALL || (key >> 16) == tenx) && l->type == type)
            list_clear(l);
    }
}

// The list that receives a change queued on (tenx, type), created on demand;
// NULL with the failure in *rc.
fu_kesk_list_t *target_list(fu_fsm_context_t *ctx, u16 tenx, u32 type, bool args_ok, u32 *rc)
{
    if (!ctx || !args_ok || type == 0) {
        FSM_ASSERT(0);
        *rc = FU_ERR_BAD_ARG;
        return nullptr;
    }
    return list_get(ctx, tenx, type, true, rc);
}

// The context of a wrapper, NULL (asserted) when there is none.
fu_fsm_context_t *wrapper_ctx(fu_gwrap_t *wrapper)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return nullptr;
    }
    return wrapper->ctx;
}

// The three operations below past their early return for a context with
// nothing pending; kept out of line so that the early return costs a few
// instructions.
[[gnu::noinline]] u32 clear_pending(fu_fsm_context_t *ctx, u32 type)
{
    u32 tenx = fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE ? FU_TENX_ALL : fu_global.tenx_id;
    if (type != FU_KESK_TYPE_ALL) {
        list_clear(&ctx->kesk_lists[type - 1]);
        // The own tenx's lists of the type are embedded; other tenxes' are in the table.
        clear_table_type(ctx, tenx, type);
        return FU_OK;
    }
    for (fu_kesk_list_t &l : ctx->kesk_lists)
        list_clear(&l);
    clear_table(ctx, tenx);
    return FU_OK;
}

[[gnu::noinline]] u32 transfer_pending(fu_fsm_context_t *dst, fu_fsm_context_t *src)
{
    list_move(&dst->kesk_runtime_list, &src->kesk_runtime_list);
    list_move(&dst->kesk_config_list, &src->kesk_config_list);
    fu_hashtable_t *ht = &src->kesk_list_ht;
    u32 key = 0;
    void *data = nullptr;
    u32 first = FU_OK;
    while (ht->size && fu_hashtable_get_first(ht, &key, &data) == FU_OK) {
        fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(data);
        u32 rc = FU_OK;
        fu_kesk_list_t *d = list_get(dst, (u16)(key >> 16), l->type, true, &rc);
        if (d)
            list_move(d, l);
        else if (first == FU_OK)
            first = rc;
        remove_list(ht, key, l);
    }
    if (ht->size) /* a table that never got buckets is already empty */
        release_buckets(ht);
    return first;
}

[[gnu::noinline]] u32 write_pending(fu_fsm_context_t *ctx)
{
    for (fu_kesk_list_t &l : ctx->kesk_lists)
        list_clear(&l);
    clear_table(ctx, FU_TENX_ALL);
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_clear_kesk_data(fu_fsm_context_t *ctx, u32 type)
{
    if (!ctx || (type != FU_KESK_TYPE_RUNTIME && type != FU_KESK_TYPE_CONFIG && type != FU_KESK_TYPE_ALL)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (nothing_pending(ctx))
        return FU_OK;
    return clear_pending(ctx, type);
}

extern "C" u32 fu_transfer_kesk_lists(fu_fsm_context_t *dst, fu_fsm_context_t *src)
{
    if (!dst || !src || dst == src) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (nothing_pending(src))
        return FU_OK;
    return transfer_pending(dst, src);
}

extern "C" u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *, fu_fsm_event_t *)
{
    if (!ctx)
        return FU_ERR_BAD_ARG;
    if (nothing_pending(ctx))
        return FU_OK;
    return write_pending(ctx);
}

extern "C" u32 fu_sync_kesk_to_standby_apply(fu_fsm_event_t *)
{
    return FU_OK;
}

extern "C" u32 fu_tenx_add_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key, u32 free_key,
                                     kesk_datum_t *data, u32 free_data)
{
    u32 rc = FU_OK;
    fu_kesk_list_t *l = target_list(ctx, tenx, type, key && data, &rc);
    if (!l)
        return rc;
    fu_kesk_data_node_t *n = static_cast<fu_kesk_data_node_t *>(FU_MALLOC(FU_MEM_fu_kesk_data_node_t, sizeof *n));
    if (!n)
        return FU_ERR_NO_MEMORY;
    n->key = key;
    n->free_key = free_key;
    n->data = data;
    n->free_data = free_data;
    n->next = l->data_list;
    l->data_list = n;
    l->add_count++;
    return FU_OK;
}

extern "C" u32 fu_tenx_add_kesk_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key,
                                              u32 free_key)
{
    u32 rc = FU_OK;
    fu_kesk_list_t *l = target_list(ctx, tenx, type, key != nullptr, &rc);
    if (!l)
        return rc;
    // A key the caller keeps is copied: the node always owns its key then.
    if (!free_key) {
        kesk_datum_t *copy = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof *copy));
        if (!copy)
            return FU_ERR_NO_MEMORY;
        copy->len = key->len;
        copy->data = key->len ? FU_MALLOC(FU_MEM_kesk_data, key->len) : nullptr;
        if (key->len && !copy->data) {
            FU_FREE(copy);
            return FU_ERR_NO_MEMORY;
        }
        if (key->len)
            memcpy(copy->data, key->data, key->len);
        key = copy;
        free_key = 1;
    }
    fu_kesk_delete_key_node_t *n =
        static_cast<fu_kesk_delete_key_node_t *>(FU_MALLOC(FU_MEM_fu_kesk_delete_key_node_t, sizeof *n));
    if (!n) {
        free_datum(key);
        return FU_ERR_NO_MEMORY;
    }
    n->key = key;
    n->free_key = free_key;
    n->next = l->delete_key_list;
    l->delete_key_list = n;
    l->delete_count++;
    return FU_OK;
}

extern "C" u32 fu_pavo_wrap_add_kesk_data(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key, u32 free_key,
                                          kesk_datum_t *data, u32 free_data)
{
    fu_fsm_context_t *ctx = wrapper_ctx(wrapper);
    return ctx ? fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, type, key, free_key, data, free_data) : FU_ERR_BAD_ARG;
}

extern "C" u32 fu_pavo_wrap_add_kesk_key_to_delete(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key, u32 free_key)
{
    fu_fsm_context_t *ctx = wrapper_ctx(wrapper);
    return ctx ? fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, ctx, type, key, free_key) : FU_ERR_BAD_ARG;
}

extern "C" u32 fu_pavo_wrap_clear_kesk_data(fu_gwrap_t *wrapper, u32 type)
{
    fu_fsm_context_t *ctx = wrapper_ctx(wrapper);
    return ctx ? fu_clear_kesk_data(ctx, type) : FU_ERR_BAD_ARG;
}
