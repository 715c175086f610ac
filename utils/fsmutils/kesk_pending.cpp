// Pending store changes of a context: the lists of (tenx, store type), the
// queuing of writes and deletions with the merge of equal keys, the clears,
// the tenx check and the moves between contexts.
#include "kesk.h"
#include "kesk_internal.h"

#include <cstdint>
#include <cstring>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"

namespace {

constexpr u32 kListTableSize = 7;
constexpr u32 kFirstTenx = 1;
constexpr u32 kLastTenx = 5;

inline void free_datum(kesk_datum_t *d)
{
    fu_kesk_datum_free(d);
}

void free_data_node(fu_kesk_data_node_t *n)
{
    if (n->free_key)
        free_datum(n->key);
    if (n->free_data)
        free_datum(n->data);
    FU_FREE(n);
}

void free_delete_node(fu_kesk_delete_key_node_t *n)
{
    if (n->free_key)
        free_datum(n->key);
    FU_FREE(n);
}

// Frees what a list holds; kept out of line so that the test of an empty list
// stays small enough to be inlined where lists are cleared.
[[gnu::noinline]] void list_release(fu_kesk_list_t *l)
{
    fu_free_kesk_delete_key_list(l->delete_key_list);
    l->delete_key_list = nullptr;
    fu_free_kesk_data_list(l->data_list);
    l->data_list = nullptr;
    l->delete_count = 0;
    l->add_count = 0;
}

inline void list_clear(fu_kesk_list_t *l)
{
    if (!fu_kesk_list_is_clear(l))
        list_release(l);
}

bool own_tenx(u32 tenx)
{
    return (u16)tenx == (u16)fu_global.tenx_id;
}

// Gives back the buckets of a table that holds no list any more.
void release_buckets(fu_hashtable_t *ht)
{
    fu_hashtable_destroy(ht);
    fu_hashtable_init(ht, 0, nullptr);
}

// Takes a list out of its context's table and frees it with what it holds.
void remove_list(fu_hashtable_t *ht, u32 key, fu_kesk_list_t *l)
{
    void *data = nullptr;
    list_clear(l);
    fu_hashtable_delete(ht, key, &data);
    FU_FREE(l);
}

// The table list of (tenx, type) when it exists.
fu_kesk_list_t *table_list(fu_fsm_context_t *ctx, u32 tenx, u32 type)
{
    void *data = nullptr;
    if (ctx->kesk_list_ht.size == 0 ||
        fu_hashtable_find(&ctx->kesk_list_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
        return nullptr;
    return static_cast<fu_kesk_list_t *>(data);
}

bool shared_db_installed(u32 tenx, u32 type)
{
    void *data = nullptr;
    return fu_global.tilb_ht.size &&
           fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(tenx, type), &data) == FU_OK;
}

// Admission of a queued change: types 1 to 3 always, others with a store
// entry or a shared database of (tenx, type).  *dedup tells whether equal
// keys are merged.
bool queue_admitted(u32 tenx, u32 type, bool *dedup)
{
    fu_kesk_entry_t *e = type == 0 ? nullptr : fu_kesk_entry_find((u16)tenx, type);
    *dedup = !(e && (e->flags & FU_KESK_FLAG_NO_DEDUP));
    if (type >= FU_KESK_TYPE_RUNTIME && type <= FU_KESK_TYPE_SAVED)
        return true;
    return e || (type != 0 && shared_db_installed(tenx, type));
}

// Admission of a pushed node: types 1 and 2 always, others with an entry.
bool node_admitted(u32 tenx, u32 type, bool *dedup)
{
    fu_kesk_entry_t *e = type == 0 ? nullptr : fu_kesk_entry_find((u16)tenx, type);
    *dedup = !(e && (e->flags & FU_KESK_FLAG_NO_DEDUP));
    return type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG || e;
}

bool datum_equal(const kesk_datum_t *a, const kesk_datum_t *b)
{
    return a->len == b->len && (a->len == 0 || a == b || memcmp(a->data, b->data, a->len) == 0);
}

// A datum whose length promises bytes that are not there.
bool datum_bad(const kesk_datum_t *d)
{
    return d->len != 0 && d->data == nullptr;
}

void remove_from_addition_list(fu_kesk_list_t *l, const kesk_datum_t *key)
{
    for (fu_kesk_data_node_t **link = &l->data_list; *link;) {
        fu_kesk_data_node_t *n = *link;
        if (!datum_equal(n->key, key)) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        l->add_count--;
        free_data_node(n);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "    removed entry for the key from the add data list\n");
    }
}

void remove_from_deletion_list(fu_kesk_list_t *l, const kesk_datum_t *key)
{
    for (fu_kesk_delete_key_node_t **link = &l->delete_key_list; *link;) {
        fu_kesk_delete_key_node_t *n = *link;
        if (!datum_equal(n->key, key)) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        l->delete_count--;
        free_delete_node(n);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "    removed entry for the key from the deletion list\n");
    }
}

// The merge: every pending change of key leaves both chains of the list.
void merge_key(fu_kesk_list_t *l, const kesk_datum_t *key)
{
    if (l->data_list)
        remove_from_addition_list(l, key);
    if (l->delete_key_list)
        remove_from_deletion_list(l, key);
}

void push_data(fu_kesk_list_t *l, fu_kesk_data_node_t *n, bool dedup)
{
    if (dedup)
        merge_key(l, n->key);
    n->next = l->data_list;
    l->data_list = n;
    l->add_count++;
}

void push_delete(fu_kesk_list_t *l, fu_kesk_delete_key_node_t *n, bool dedup)
{
    if (dedup)
        merge_key(l, n->key);
    n->next = l->delete_key_list;
    l->delete_key_list = n;
    l->delete_count++;
}

// The list of (tenx, type) in ctx, created; NULL with the code logged for
// the named caller.
fu_kesk_list_t *list_for_queue(fu_fsm_context_t *ctx, u32 tenx, u32 type, const char *caller, u32 *rc)
{
    fu_kesk_list_t *l = nullptr;
    *rc = fu_kesk_list_get(ctx, (u16)tenx, type, FU_KESK_CREATE_LIST, &l);
    if (*rc == FU_OK && !l)
        *rc = FU_ERR_BAD_ARG;
    if (*rc != FU_OK) {
        fu_kesk_log_call_failure(caller, *rc, "fu_kesk_list_get(context, tenx_id, type, CREATE_LIST, &kesk_list)");
        return nullptr;
    }
    return l;
}

const char *store_word(u32 type)
{
    switch (type) {
    case FU_KESK_TYPE_RUNTIME:
        return "runtime";
    case FU_KESK_TYPE_CONFIG:
        return "config";
    default:
        return "saved";
    }
}

// True when a level-100 trace line would go anywhere: the keys are printed
// only then.
bool info_traced()
{
    return !FU_DBG_KNOWN_OFF(FU_DEBUG_LEVEL_INFO) &&
           (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_INFO) == 0 ||
            mirbo_chk_int(FU_DEBUG_LEVEL_INFO, 0, 0, 1));
}

void trace_queue(const char *what, const kesk_datum_t *key, u32 type)
{
    if (!info_traced())
        return;
    const char *k = fu_print_kesk_key(key);
    if (type >= FU_KESK_TYPE_RUNTIME && type <= FU_KESK_TYPE_SAVED) {
        if (what[0] == 'a')
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                          "fu_add_kesk_data: adding data for key %s to the kesk %s service add data list\n", k,
                          store_word(type));
        else
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                          "fu_add_kesk_key_to_delete: adding key %s  to the kesk %s service deletion list\n", k,
                          store_word(type));
    } else if (what[0] == 'a') {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "fu_add_kesk_data: adding data for key %s  to the application kesk type %d\n",
                      k, (int)type);
    } else {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                      "fu_add_kesk_key_to_delete: adding key %s  to the application kesk type %d\n", k, (int)type);
    }
}

// Clears (tenx, type) outside the three embedded lists: the table lists of
// that tenx (every tenx 1 to 5 for FU_TENX_ALL); the records stay.
void clear_table_type(fu_fsm_context_t *ctx, u32 tenx, u32 type)
{
    if (ctx->kesk_list_ht.size == 0)
        return;
    if (tenx != FU_TENX_ALL) {
        if (fu_kesk_list_t *l = table_list(ctx, tenx, type))
            list_clear(l);
        return;
    }
    for (u32 t = kFirstTenx; t <= kLastTenx; ++t)
        if (fu_kesk_list_t *l = table_list(ctx, t, type))
            list_clear(l);
}

// Removes and frees the table lists of tenx (every tenx for FU_TENX_ALL); an
// emptied table is left uninitialised.
void clear_table(fu_fsm_context_t *ctx, u32 tenx)
{
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return;
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(ht, &key, &data);
    while (rc == FU_OK) {
        if (tenx == FU_TENX_ALL || (key >> 16) == tenx) {
            remove_list(ht, key, static_cast<fu_kesk_list_t *>(data));
            rc = fu_hashtable_get_first(ht, &key, &data);
            continue;
        }
        rc = fu_hashtable_traverse(ht, key, &key, &data);
    }
    if (fu_hashtable_get_first(ht, &key, &data) != FU_OK)
        release_buckets(ht);
}

// The entry check of a clear: types 1, 2 and 4 always; another type needs an
// installed entry of (tenx, type), of any tenx 1 to 5 for FU_TENX_ALL.
bool clear_admitted(u32 tenx, u32 type)
{
    if (type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG || type == FU_KESK_TYPE_ALL)
        return true;
    if (tenx != FU_TENX_ALL)
        return fu_kesk_entry_find((u16)tenx, type) != nullptr;
    for (u32 t = kFirstTenx; t <= kLastTenx; ++t)
        if (fu_kesk_entry_find((u16)t, type))
            return true;
    return false;
}

[[gnu::noinline]] u32 clear_pending(fu_fsm_context_t *ctx, u32 tenx, u32 type)
{
    bool embedded = tenx == FU_TENX_ALL || own_tenx(tenx);
    if (type == FU_KESK_TYPE_ALL) {
        if (embedded)
            for (fu_kesk_list_t &l : ctx->kesk_lists)
                list_clear(&l);
        clear_table(ctx, tenx);
        return FU_OK;
    }
    if (embedded && type <= FU_KESK_TYPE_SAVED)
        list_clear(&ctx->kesk_lists[type - 1]);
    clear_table_type(ctx, tenx, type);
    return FU_OK;
}

// Moves a whole chain node by node into the (tenx, type) list of dst; a node
// whose push is refused or fails is freed.  The first such code.
template <typename Node, typename Push, typename Free>
u32 move_chain(Node *&head, u32 &count, Push push, Free free_node)
{
    u32 first = FU_OK;
    while (head) {
        Node *n = head;
        head = n->next;
        n->next = nullptr;
        u32 rc = push(n);
        if (rc != FU_OK) {
            FSM_ASSERT(0);
            free_node(n);
            if (first == FU_OK)
                first = rc;
        }
    }
    count = 0;
    return first;
}

u32 keep_first(u32 first, u32 rc)
{
    return first != FU_OK ? first : rc;
}

// Moves the chains of one source list into the (tenx, type) list of dst: the
// target list and its merge rule are found once for the whole list.
u32 move_list(fu_fsm_context_t *dst, u32 tenx, u32 type, fu_kesk_list_t *src, bool writes, bool deletes)
{
    bool dedup = true;
    u32 rc = FU_OK;
    fu_kesk_list_t *d = nullptr;
    if (!node_admitted(tenx, type, &dedup))
        rc = FU_ERR_BAD_ARG;
    else
        d = list_for_queue(dst, tenx, type, "fu_transfer_kesk_lists", &rc);
    auto push_w = [&](fu_kesk_data_node_t *n) {
        if (!d)
            return rc;
        push_data(d, n, dedup);
        return (u32)FU_OK;
    };
    auto push_d = [&](fu_kesk_delete_key_node_t *n) {
        if (!d)
            return rc;
        push_delete(d, n, dedup);
        return (u32)FU_OK;
    };
    u32 first = FU_OK;
    if (writes)
        first = keep_first(first, move_chain(src->data_list, src->add_count, push_w, free_data_node));
    if (deletes)
        first = keep_first(first, move_chain(src->delete_key_list, src->delete_count, push_d, free_delete_node));
    return first;
}

[[gnu::noinline]] u32 transfer_pending(fu_fsm_context_t *dst, fu_fsm_context_t *src)
{
    u32 own = fu_global.tenx_id;
    u32 first = FU_OK;
    first = keep_first(first, move_list(dst, own, FU_KESK_TYPE_RUNTIME, &src->kesk_runtime_list, true, false));
    first = keep_first(first, move_list(dst, own, FU_KESK_TYPE_CONFIG, &src->kesk_config_list, true, false));
    first = keep_first(first, move_list(dst, own, FU_KESK_TYPE_RUNTIME, &src->kesk_runtime_list, false, true));
    first = keep_first(first, move_list(dst, own, FU_KESK_TYPE_CONFIG, &src->kesk_config_list, false, true));
    fu_hashtable_t *ht = &src->kesk_list_ht;
    u32 key = 0;
    void *data = nullptr;
    while (ht->size && fu_hashtable_get_first(ht, &key, &data) == FU_OK) {
        fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(data);
        if (!fu_kesk_list_is_clear(l))
            first = keep_first(first, move_list(dst, key >> 16, key & 0xffffu, l, true, true));
        remove_list(ht, key, l);
    }
    if (ht->size)
        release_buckets(ht);
    return first;
}

template <typename Node>
u32 push_node(u16 tenx, fu_fsm_context_t *ctx, u32 type, Node *node, const char *caller,
              void (*push)(fu_kesk_list_t *, Node *, bool))
{
    bool dedup = true;
    bool ok = ctx != nullptr;
    FSM_ASSERT(ctx);
    if (!node_admitted(tenx, type, &dedup)) {
        FSM_ASSERT(0);
        ok = false;
    }
    if (!ok)
        return FU_ERR_BAD_ARG;
    if (!node)
        return FU_OK;
    u32 rc = FU_OK;
    fu_kesk_list_t *l = list_for_queue(ctx, tenx, type, caller, &rc);
    if (!l)
        return rc;
    push(l, node, dedup);
    return FU_OK;
}

}  // namespace

u32 fu_kesk_list_get(fu_fsm_context_t *ctx, u16 tenx, u32 type, u32 create, fu_kesk_list_t **out)
{
    if (out)
        *out = nullptr;
    if (!ctx || !out || type == 0) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (own_tenx(tenx) && type <= FU_KESK_TYPE_SAVED) {
        *out = &ctx->kesk_lists[type - 1];
        return FU_OK;
    }
    bool make = create == FU_KESK_CREATE_LIST;
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0) {
        if (!make) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: not-create-list returning for type %d \n", "fu_kesk_list_get",
                          (int)type);
            return FU_OK;
        }
        // A table that could not get its buckets stays uninitialised, so that
        // the next change queued to the context tries again.
        if (fu_hashtable_init(ht, kListTableSize, nullptr) != FU_OK) {
            fu_hashtable_init(ht, 0, nullptr);
            return FU_ERR_NO_MEMORY;
        }
    }
    u32 key = kesk_hash_key(tenx, type);
    void *found = nullptr;
    if (fu_hashtable_find(ht, key, &found) == FU_OK) {
        *out = static_cast<fu_kesk_list_t *>(found);
        return FU_OK;
    }
    if (!make)
        return FU_OK;
    fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(FU_MALLOC(FU_MEM_fu_kesk_list_t, sizeof *l));
    if (!l)
        return FU_ERR_NO_MEMORY;
    l->type = type;
    u32 rc = fu_hashtable_insert(ht, key, l);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        FU_FREE(l);
        return rc;
    }
    *out = l;
    return FU_OK;
}

u32 fu_tenx_add_data_node_to_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, fu_kesk_data_node_t *node)
{
    return push_node(tenx, ctx, type, node, "fu_tenx_add_data_node_to_kesk_data", push_data);
}

u32 fu_tenx_add_delete_key_node_to_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type,
                                             fu_kesk_delete_key_node_t *node)
{
    return push_node(tenx, ctx, type, node, "fu_tenx_add_delete_key_node_to_kesk_data", push_delete);
}

void fu_kesk_datum_free(kesk_datum_t *d)
{
    if (!d)
        return;
    if (d->data)
        FU_FREE(d->data);
    FU_FREE(d);
}

extern "C" u32 fu_free_kesk_data_list(fu_kesk_data_node_t *node)
{
    while (node) {
        fu_kesk_data_node_t *next = node->next;
        free_data_node(node);
        node = next;
    }
    return FU_OK;
}

extern "C" u32 fu_free_kesk_delete_key_list(fu_kesk_delete_key_node_t *node)
{
    while (node) {
        fu_kesk_delete_key_node_t *next = node->next;
        free_delete_node(node);
        node = next;
    }
    return FU_OK;
}

extern "C" u32 fu_tenx_clear_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type)
{
    if (!ctx || !clear_admitted(tenx, type)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (fu_kesk_context_is_clear(ctx))
        return FU_OK;
    return clear_pending(ctx, tenx, type);
}

extern "C" u32 fu_clear_kesk_data(fu_fsm_context_t *ctx, u32 type)
{
    u16 tenx = fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE ? (u16)FU_TENX_ALL : fu_global.tenx_id;
    // The engine's clear of a context that holds nothing: no further test.
    if (ctx && type == FU_KESK_TYPE_ALL && fu_kesk_context_is_clear(ctx))
        return FU_OK;
    return fu_tenx_clear_kesk_data(tenx, ctx, type);
}

extern "C" u32 fu_kesk_check_tenx_sanity(fu_fsm_context_t *ctx)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 expected = 0;
    for (const fu_kesk_list_t &l : ctx->kesk_lists)
        if (l.data_list || l.delete_key_list)
            expected = fu_global.tenx_id;
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return FU_OK;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = fu_hashtable_get_first(ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        const fu_kesk_list_t *l = static_cast<const fu_kesk_list_t *>(data);
        if (!l->data_list && !l->delete_key_list)
            continue;
        // The expected tenx is the first one that holds changes.
        if (expected == 0)
            expected = key >> 16;
        if ((key >> 16) != expected) {
            FSM_ASSERT(0);
            return FU_ERR_KESK_TENX_MISMATCH;
        }
    }
    return FU_OK;
}

extern "C" u32 fu_transfer_kesk_lists(fu_fsm_context_t *dst, fu_fsm_context_t *src)
{
    FSM_ASSERT(dst);
    FSM_ASSERT(src);
    FSM_ASSERT(dst != src);
    if (!dst || !src || dst == src)
        return FU_ERR_BAD_ARG;
    if (fu_kesk_context_is_clear(src))
        return FU_OK;
    return transfer_pending(dst, src);
}

extern "C" u32 fu_tenx_add_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key, u32 free_key,
                                     kesk_datum_t *data, u32 free_data)
{
    bool dedup = true;
    FSM_ASSERT(ctx);
    FSM_ASSERT(key);
    FSM_ASSERT(data);
    bool ok = ctx && key && data;
    if (!queue_admitted(tenx, type, &dedup)) {
        FSM_ASSERT(0);
        ok = false;
    }
    // A length without bytes is refused before anything is removed or queued.
    if (ok && (datum_bad(key) || datum_bad(data))) {
        FSM_ASSERT(0);
        ok = false;
    }
    if (!ok)
        return FU_ERR_BAD_ARG;
    u32 rc = FU_OK;
    fu_kesk_list_t *l = list_for_queue(ctx, tenx, type, "fu_tenx_add_kesk_data", &rc);
    if (!l)
        return rc;
    trace_queue("add", key, type);
    // The node comes first: a failed allocation leaves the earlier change of
    // the key queued.
    fu_kesk_data_node_t *n = static_cast<fu_kesk_data_node_t *>(FU_MALLOC(FU_MEM_fu_kesk_data_node_t, sizeof *n));
    if (!n) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "    (Error) malloc failure - size(%d)\n", 20);
        return FU_ERR_NO_MEMORY;
    }
    n->key = key;
    n->free_key = free_key;
    n->data = data;
    n->free_data = free_data;
    push_data(l, n, dedup);
    if (info_traced()) {
        // Each printed datum in its own text: the printer has one buffer.
        char k[24];
        snprintf(k, sizeof k, "%s", fu_print_kesk_key(key));
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "fu_add_kesk_data: added key %s data %s to list. free_key:%s\n", k,
                      fu_print_kesk_key(data), free_key ? "TRUE" : "FALSE");
    }
    return FU_OK;
}

extern "C" u32 fu_tenx_add_kesk_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key,
                                              u32 free_key)
{
    bool dedup = true;
    FSM_ASSERT(ctx);
    FSM_ASSERT(key);
    bool ok = ctx && key;
    if (!queue_admitted(tenx, type, &dedup)) {
        FSM_ASSERT(0);
        ok = false;
    }
    if (ok && datum_bad(key)) {
        FSM_ASSERT(0);
        ok = false;
    }
    if (!ok)
        return FU_ERR_BAD_ARG;
    u32 rc = FU_OK;
    fu_kesk_list_t *l = list_for_queue(ctx, tenx, type, "fu_tenx_add_kesk_key_to_delete", &rc);
    if (!l)
        return rc;
    trace_queue("delete", key, type);
    fu_kesk_delete_key_node_t *n =
        static_cast<fu_kesk_delete_key_node_t *>(FU_MALLOC(FU_MEM_fu_kesk_delete_key_node_t, sizeof *n));
    if (!n) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "    (Error) malloc failure - size(%d)\n", 12);
        return FU_ERR_NO_MEMORY;
    }
    n->key = key;
    n->free_key = free_key;
    // A key the caller keeps is copied: the node always owns its key then.
    if (!free_key) {
        if (fu_kesk_datum_copy(key, &n->key) != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "    (Error) malloc failure - size(%d)\n", (int)key->len);
            FU_FREE(n);
            return FU_ERR_NO_MEMORY;
        }
        n->free_key = 1;
    }
    push_delete(l, n, dedup);
    if (info_traced())
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: delete key %s to list. free_key:%s\n", "fu_tenx_add_kesk_key_to_delete",
                      fu_print_kesk_key(key), free_key ? "TRUE" : "FALSE");
    return FU_OK;
}

extern "C" u32 fu_pavo_wrap_add_kesk_data(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key, u32 free_key,
                                          kesk_datum_t *data, u32 free_data)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_tenx_add_kesk_data(fu_global.tenx_id, wrapper->ctx, type, key, free_key, data, free_data);
}

extern "C" u32 fu_pavo_wrap_add_kesk_key_to_delete(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key, u32 free_key)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, wrapper->ctx, type, key, free_key);
}

extern "C" u32 fu_pavo_wrap_clear_kesk_data(fu_gwrap_t *wrapper, u32 type)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_clear_kesk_data(wrapper->ctx, type);
}
