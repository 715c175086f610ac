// Write-out of a context's pending list of one (tenx, store type) to its
// store: the choice of the handle (the store's own, or its lazy-write copy off
// active), batch mode (one operation per node) or direct mode (one datum list
// over the nodes' own datums, in store calls of at most 4096 items), the
// enrolment of a store in a batch, the list calls, and the key printer.
#include "kesk.h"
#include "kesk_internal.h"

#include <cstdio>
#include <cstring>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "syserr2str.h"

namespace {

constexpr u32 kListMax = 16384;  // most items of one list call
constexpr u32 kListChunk = 4096; // most items of one store call

// The entry check of a write-out: types 1 to 3 need none.
bool write_admitted(fu_fsm_context_t *ctx, u16 tenx, u32 type, fu_kesk_entry_t **entry)
{
    *entry = type == 0 ? nullptr : fu_kesk_entry_find(tenx, type);
    if (!ctx)
        return false;
    return (type >= FU_KESK_TYPE_RUNTIME && type <= FU_KESK_TYPE_SAVED) || *entry;
}

// Only the own tenx's stores have lazy-write copies.
bool lazy_copy_applies(u16 tenx, u32 type, const fu_kesk_entry_t *entry)
{
    return tenx == fu_global.tenx_id && !fu_own_tenx_is_active_like() && type >= FU_KESK_TYPE_APP_MIN && entry &&
           (entry->flags & FU_KESK_FLAG_LAZY_WRITE);
}

bool no_dedup(const fu_kesk_entry_t *entry)
{
    return entry && (entry->flags & FU_KESK_FLAG_NO_DEDUP);
}

// Steps shared by both write-outs: the entry check, the list and the handle.
// false with *rc when the write-out ends there (*rc 0: nothing pending).
bool select_handle(const char *caller, u16 tenx, fu_fsm_context_t *ctx, u32 type, fu_kesk_list_t **list,
                   fu_kesk_entry_t **entry, void **handle, u32 *rc)
{
    *rc = FU_OK;
    if (!write_admitted(ctx, tenx, type, entry)) {
        FSM_ASSERT(0);
        *rc = FU_ERR_BAD_ARG;
        return false;
    }
    fu_kesk_list_get(ctx, tenx, type, FU_KESK_NO_CREATE_LIST, list);
    if (!*list)
        return false;
    *rc = fu_tenx_kesk_service_get(tenx, type, handle);
    if (*rc != FU_OK) {
        fu_kesk_log_call_failure(caller, *rc, "fu_tenx_kesk_service_get(tenx_id, kesk_type, &kesk_service)");
        return false;
    }
    if (lazy_copy_applies(tenx, type, *entry)) {
        *rc = fu_kesk_service_lz_get(type, handle);
        if (*rc != FU_OK) {
            FSM_ASSERT(0);
            return false;
        }
    }
    return true;
}

// Reverses a singly linked chain in place (twice gives it back unchanged).
template <typename Node>
Node *reverse(Node *head)
{
    Node *prev = nullptr;
    while (head) {
        Node *next = head->next;
        head->next = prev;
        prev = head;
        head = next;
    }
    return prev;
}

// Adds one operation per node to the batch, newest first, or oldest first in
// a store that keeps every change of a key (its newest value is applied
// last).  The chain is left as it was.
template <typename Node, typename Add>
u32 add_ops(Node *&head, bool oldest_first, Add add)
{
    if (oldest_first)
        head = reverse(head);
    u32 rc = FU_OK;
    for (Node *n = head; n; n = n->next) {
        rc = add(n);
        if (rc != FU_OK) {
            FSM_ASSERT(0);
            break;
        }
    }
    if (oldest_first)
        head = reverse(head);
    return rc;
}

// A datum list over the chain's datums (no value for deletions), element 0
// the newest change, or the oldest in a store that keeps every change.
template <typename Node, typename Value>
kesk_datum_list_t *datum_list(const Node *head, u32 n, bool oldest_first, Value value)
{
    auto *list = static_cast<kesk_datum_list_t *>(FU_MALLOC(FU_MEM_kesk_datum_list_t, n * sizeof(kesk_datum_list_t)));
    if (!list) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n", (int)(n * 8));
        return nullptr;
    }
    u32 i = 0;
    for (const Node *node = head; node; node = node->next, ++i) {
        kesk_datum_list_t &e = list[oldest_first ? n - 1 - i : i];
        e.key = node->key;
        e.data = value(node);
    }
    return list;
}

// A closed store while the own tenx is active-like would drop the changes;
// off active the stores stay closed until global sync and nothing is lost.
u32 closed_store_code()
{
    return fu_own_tenx_is_active_like() ? FU_ERR_KESK_NOT_OPEN : FU_OK;
}

// The checks of both list calls: nothing to do (0) or too many items or no
// store (15), each asserted.
bool list_call_refused(const void *handle, u32 n, u32 *rc)
{
    if (n != 0 && n <= kListMax && handle)
        return false;
    FSM_ASSERT(0);
    *rc = n == 0 ? FU_OK : FU_ERR_BAD_ARG;
    return true;
}

u32 big_endian(const u8 *p, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

u32 fu_kesk_write_store_data_list(u16 tenx, fu_fsm_context_t *ctx, u32 type, void *batch)
{
    fu_kesk_list_t *list = nullptr;
    fu_kesk_entry_t *entry = nullptr;
    void *handle = nullptr;
    u32 rc = FU_OK;
    if (!select_handle("fu_kesk_write_store_data_list", tenx, ctx, type, &list, &entry, &handle, &rc))
        return rc;
    bool oldest_first = no_dedup(entry);
    if (batch && fu_use_kesk2_dbops(tenx, type))
        return add_ops(list->data_list, oldest_first, [&](fu_kesk_data_node_t *n) {
            return kesk2_ops_add(batch, KESK_OP_STORE, n->key, n->data);
        });
    u32 n = fu_kesk_chain_length(list->data_list);
    if (n == 0)
        return FU_OK;
    kesk_datum_list_t *items =
        datum_list(list->data_list, n, oldest_first, [](const fu_kesk_data_node_t *d) { return d->data; });
    if (!items) {
        FSM_ASSERT(0);
        return FU_ERR_NO_MEMORY;
    }
    if (!handle) {
        FU_FREE(items);
        return closed_store_code();
    }
    rc = fu_kesk_store_list32(handle, items, n);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %d in kesk2_store_list\n", (int)rc);
        FSM_ASSERT(0);
    }
    FU_FREE(items);
    return rc;
}

u32 fu_kesk_write_delete_key_list(u16 tenx, fu_fsm_context_t *ctx, u32 type, void *batch)
{
    fu_kesk_list_t *list = nullptr;
    fu_kesk_entry_t *entry = nullptr;
    void *handle = nullptr;
    u32 rc = FU_OK;
    if (!select_handle("fu_kesk_write_delete_key_list", tenx, ctx, type, &list, &entry, &handle, &rc))
        return rc;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Deleting kesk list.\n", "fu_kesk_write_delete_key_list");
    bool oldest_first = no_dedup(entry);
    if (batch && fu_use_kesk2_dbops(tenx, type))
        return add_ops(list->delete_key_list, oldest_first, [&](fu_kesk_delete_key_node_t *n) {
            return kesk2_ops_add(batch, KESK_OP_DELETE, n->key, nullptr);
        });
    u32 n = fu_kesk_chain_length(list->delete_key_list);
    if (n == 0)
        return FU_OK;
    kesk_datum_list_t *items = datum_list(list->delete_key_list, n, oldest_first,
                                          [](const fu_kesk_delete_key_node_t *) -> kesk_datum_t * { return nullptr; });
    if (!items)
        return FU_ERR_NO_MEMORY;
    if (!handle) {
        FU_FREE(items);
        return closed_store_code();
    }
    rc = fu_kesk_delete_list32(handle, items, n);
    if (rc != FU_OK && rc != SYSERR_KESK_KEY_NOT_FOUND) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %d in fu_kesk_delete_list32\n", (int)rc);
        FSM_ASSERT(0);
    } else {
        rc = FU_OK;
    }
    FU_FREE(items);
    return rc;
}

extern "C" u32 fu_kesk2_ops_add_db(u16 tenx, void *batch, u32 type)
{
    if (!fu_use_kesk2_dbops(tenx, type))
        return FU_OK;
    void *handle = nullptr;
    u32 rc = fu_tenx_kesk_service_get(tenx, type, &handle);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure("fu_kesk2_ops_add_db", rc, "fu_tenx_kesk_service_get(tenx_id, type, &kesk_service)");
        return rc;
    }
    fu_kesk_entry_t *entry = fu_kesk_entry_find(tenx, type);
    if (!entry) {
        FSM_ASSERT(0);
        return FU_ERR_HT_NOT_FOUND;
    }
    if (lazy_copy_applies(tenx, type, entry))
        fu_kesk_service_lz_get(type, &handle);
    // An active node does not enrol a closed store: its changes would be lost.
    if (!handle && fu_own_tenx_is_active_like())
        return FU_ERR_KESK_NOT_OPEN;
    return kesk2_ops_add_db(batch, handle);
}

u32 fu_kesk_store_list32(void *handle, kesk_datum_list_t *list, u32 n)
{
    u32 refused = FU_OK;
    if (list_call_refused(handle, n, &refused))
        return refused;
    for (u32 i = 0; i < n;) {
        u32 c = n - i < kListChunk ? n - i : kListChunk;
        u32 rc = kesk2_store_list(handle, &list[i], c);
        if (rc != 0) {
            FSM_LOG_ERROR(__func__, __LINE__, "Error[%x][%s]\n", rc, syserr2str(rc));
            FSM_ASSERT(0);
            return rc;
        }
        i += c;
    }
    return FU_OK;
}

u32 fu_kesk_delete_list32(void *handle, kesk_datum_list_t *list, u32 n)
{
    u32 refused = FU_OK;
    if (list_call_refused(handle, n, &refused))
        return refused;
    kesk_datum_t keys[kListChunk];
    for (u32 i = 0; i < n;) {
        u32 c = n - i < kListChunk ? n - i : kListChunk;
        u32 rc;
        if (fu_use_kesk2()) {
            for (u32 j = 0; j < c; ++j)
                keys[j] = *list[i + j].key;
            rc = kesk2_delete(handle, keys, c);
        } else {
            rc = kesk_delete_list32(handle, &list[i], c);
        }
        if (rc != 0 && rc != SYSERR_KESK_KEY_NOT_FOUND) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Error[%x][%s]\n", "fu_kesk_delete_list32", rc, syserr2str(rc));
            FSM_ASSERT(0);
            return rc;
        }
        i += c;
    }
    return FU_OK;
}

fu_kesk_data_node_t *fu_kesk_data_node_alloc_with_free(u32 key_len, u32 value_len)
{
    auto *n = static_cast<fu_kesk_data_node_t *>(FU_MALLOC(FU_MEM_fu_kesk_data_node_t, sizeof(fu_kesk_data_node_t)));
    if (!n) {
        FSM_LOG_ERROR(__func__, __LINE__, "  (Error) malloc failure in fu_kesk_data_node_alloc() - size(%d)\n", 20);
        return nullptr;
    }
    n->key = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
    if (!n->key) {
        FSM_LOG_ERROR(__func__, __LINE__, " (Error) malloc failure in fu_kesk_datum_alloc (key) - size(%d)\n", 8);
        goto fail;
    }
    n->key->data = FU_MALLOC(FU_MEM_kesk_data, key_len);
    if (!n->key->data) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure in fu_kesk_data_alloc (key) - size(%d)\n",
                      (int)key_len);
        goto fail;
    }
    n->data = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
    if (!n->data) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure in fu_kesk_datum_alloc (data) - size(%d)\n", 8);
        goto fail;
    }
    n->data->data = FU_MALLOC(FU_MEM_kesk_data, value_len);
    if (!n->data->data) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure in  fu_kesk_data_alloc (data) - size(%d)\n",
                      (int)value_len);
        goto fail;
    }
    n->key->len = key_len;
    n->free_key = 1;
    n->data->len = value_len;
    n->free_data = 1;
    n->next = nullptr;
    return n;
fail:
    n->free_key = 1;
    n->free_data = 1;
    fu_free_kesk_data_list(n);
    return nullptr;
}

extern "C" char *fu_print_kesk_key(const kesk_datum_t *key)
{
    static char buf[20];
    if (!key || !key->data)
        return const_cast<char *>("NULL");
    const u8 *p = static_cast<const u8 *>(key->data);
    int len = (int)key->len;
    switch (key->len) {
    case 1:
    case 2:
    case 4:
        snprintf(buf, sizeof buf, "<%d, 0x%x>", len, big_endian(p, key->len));
        break;
    case 7:
        snprintf(buf, sizeof buf, "<%d, 0x%x%x%x>", len, big_endian(p, 4), big_endian(p + 4, 2), p[6]);
        break;
    case 8:
        snprintf(buf, sizeof buf, "<%d, 0x%llx>", len,
                 ((unsigned long long)big_endian(p, 4) << 32) | big_endian(p + 4, 4));
        break;
    default: {
        unsigned long long v = 0;
        for (u32 i = key->len < 8 ? key->len : 8; i-- > 0;)
            v = (v << 8) | p[i];
        snprintf(buf, sizeof buf, "<%d, 0x%llx>", len, v);
        break;
    }
    }
    return buf;
}
