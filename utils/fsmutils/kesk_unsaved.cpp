// Unsaved (atomic-update) records: built by the commit from a store's
// pending changes and written with the runtime store's own changes before
// any other store is written; replayed into the config and runtime stores
// after a restart, or purged when the records are switched off.
#include "kesk_unsaved_internal.h"

#include "kesk_internal.h"

#include <cstdio>
#include <cstring>
#include <endian.h>
#include <vector>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "kolt.h"
#include "syserr2str.h"

namespace {

constexpr const char *kDeletesHalf = "fu_kesk_add_unsaved_deletes";
constexpr const char *kAddsHalf = "fu_kesk_add_unsaved_adds";

u64 key_word(u32 tag, u32 id, u32 n)
{
    return (u64)(tag & 0xffu) << 56 | (u64)(id & 0xffu) << 48 | n;
}

// The 8 key bytes of record n of (tag, id) in the byte order of the flags.
void put_key(void *dst, u32 tag, u32 id, u32 n)
{
    u64 v = key_word(tag, id, n);
    if (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER)
        v = htobe64(v);
    memcpy(dst, &v, sizeof v);
}

// A record key held by the caller.
struct RecordKey {
    u8 bytes[8];
    kesk_datum_t datum{bytes, sizeof bytes};
    RecordKey(u32 tag, u32 id, u32 n) { put_key(bytes, tag, id, n); }
    RecordKey(const RecordKey &) = delete;
    RecordKey &operator=(const RecordKey &) = delete;
};

inline void put32(u8 *p, u32 v)
{
    memcpy(p, &v, 4);
}

inline u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

void trace_no_list(const char *half, u16 tenx)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: no kesk_list found for tenx=%d \n", half, (int)tenx);
}

// The records one half builds, newest pushed in front; freed whole unless
// they are handed to the runtime list.
class Records {
  public:
    ~Records() { fu_free_kesk_data_list(head_); }

    // A new record of vlen zeroed bytes in front of the others; NULL after
    // an allocation failure.
    fu_kesk_data_node_t *push(u32 tag, u32 id, u32 n, u32 vlen)
    {
        fu_kesk_data_node_t *node = fu_kesk_data_node_alloc_with_free(8, vlen);
        if (!node)
            return nullptr;
        put_key(node->key->data, tag, id, n);
        node->next = head_;
        head_ = node;
        if (!tail_)
            tail_ = node;
        ++count_;
        return node;
    }

    bool push_count(u32 tag, u32 id, u32 n_records)
    {
        fu_kesk_data_node_t *node = push(tag, id, 0, 4);
        if (!node)
            return false;
        put32(static_cast<u8 *>(node->data->data), n_records);
        return true;
    }

    // The whole chain in front of the runtime list's add chain.
    void hand_to(fu_kesk_list_t *runtime)
    {
        if (!head_)
            return;
        tail_->next = runtime->data_list;
        runtime->data_list = head_;
        runtime->add_count += count_;
        head_ = tail_ = nullptr;
        count_ = 0;
    }

  private:
    fu_kesk_data_node_t *head_ = nullptr;
    fu_kesk_data_node_t *tail_ = nullptr;
    u32 count_ = 0;
};

// Steps shared by both halves: the runtime list of the tenx (NULL with *rc
// FU_OK when the context has none) and the list of the store itself (NULL
// when none).
bool lists_of(const char *half, fu_fsm_context_t *ctx, u16 tenx, u32 type, fu_kesk_list_t **runtime,
              fu_kesk_list_t **list, u32 *rc)
{
    *rc = fu_kesk_list_get(ctx, tenx, FU_KESK_TYPE_RUNTIME, FU_KESK_NO_CREATE_LIST, runtime);
    if (*rc != FU_OK) {
        fu_kesk_log_call_failure(half, *rc,
                                 "fu_kesk_list_get(context, tenx_id, FU_KESK_TYPE_RUNTIME, NO_CREATE_LIST, &kesk_list)");
        return false;
    }
    if (!*runtime) {
        trace_no_list(half, tenx);
        return false;
    }
    if (fu_kesk_list_get(ctx, tenx, type, FU_KESK_NO_CREATE_LIST, list) != FU_OK || !*list) {
        trace_no_list(half, tenx);
        *list = nullptr;
    }
    return true;
}

const char *store_label(u16 tenx, u32 type)
{
    if (type == FU_KESK_TYPE_RUNTIME)
        return "kesk runtime service";
    if (type == FU_KESK_TYPE_CONFIG)
        return "kesk config service";
    const fu_kesk_entry_t *e = fu_kesk_entry_find(tenx, type);
    return e && e->name ? e->name : "";
}

// The entry check of both halves: a store type other than the named ones
// needs an installed entry (asserted; the half goes on).
void check_entry(u16 tenx, u32 type, u32 known)
{
    if (type != known && type != FU_KESK_TYPE_CONFIG && !fu_kesk_entry_find(tenx, type))
        FSM_ASSERT(0);
}

// ---- reading records back ----

// One record fetched and copied out of the store's datum (which lives only
// until the store's next call).  false when the store has no such record;
// *code the fetch's code.
bool fetch_record(void *handle, const RecordKey &key, std::vector<u8> *out, u32 *code)
{
    u32 rc = 0;
    kesk_datum_t *v = kesk2_fetch(handle, &key.datum, &rc);
    *code = rc;
    if (!v || rc != 0) {
        if (*code == 0)
            *code = FU_ERR_FAILURE;
        return false;
    }
    const u8 *p = static_cast<const u8 *>(v->data);
    out->assign(p, p + (v->data ? v->len : 0));
    return true;
}

void damaged(const char *function, const RecordKey &key, const char *what, size_t len)
{
    FSM_LOG_ERROR(function, __LINE__, "(ERROR) damaged unsaved record %s: %s, size(%d)\n",
                  fu_print_kesk_key(&key.datum), what, (int)len);
    FSM_ASSERT(0);
}

// The count of (tag, id) in the store: false when there is none, or when
// its value is not one u32 (logged and asserted: nothing to replay).
bool fetch_count(const char *function, void *handle, u32 tag, u32 id, u32 *count)
{
    RecordKey key(tag, id, 0);
    std::vector<u8> v;
    u32 code = 0;
    *count = 0;
    if (!fetch_record(handle, key, &v, &code))
        return false;
    if (v.size() != 4) {
        damaged(function, key, "count not 4 bytes", v.size());
        return false;
    }
    *count = get32(v.data());
    return true;
}

void delete_record(void *handle, u32 tag, u32 id, u32 n)
{
    RecordKey key(tag, id, n);
    kesk2_delete(handle, &key.datum, 1);
}

// Deletes records n_records down to 1 of (tag, id); results not looked at.
void delete_records(void *handle, u32 tag, u32 id, u32 n_records)
{
    for (u32 n = n_records; n >= 1; --n)
        delete_record(handle, tag, id, n);
}

// The purge of one kind of records: the count record, then N down to 1,
// each delete traced; results not looked at.
void purge(const char *function, void *handle, u32 tag, u32 id)
{
    u32 n_records = 0;
    fetch_count(function, handle, tag, id, &n_records);
    auto one = [&](u32 n) {
        RecordKey key(tag, id, n);
        u64 host;
        memcpy(&host, key.bytes, sizeof host);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:%d: Deleting key %llx", function, __LINE__, (unsigned long long)host);
        kesk2_delete(handle, &key.datum, 1);
    };
    one(0);
    for (u32 n = n_records; n >= 1; --n)
        one(n);
}

// The entries of a delete record: every entry lies inside the value.
bool delete_entries_fit(const std::vector<u8> &v)
{
    u32 count = get32(v.data());
    u64 off = 4;
    for (u32 i = 0; i < count; ++i) {
        if (off + 4 > v.size())
            return false;
        off += 4 + (u64)get32(v.data() + off);
        if (off > v.size())
            return false;
    }
    return true;
}

// The scratch buffer of the delete replay: grows to the largest key met.
class Scratch {
  public:
    ~Scratch()
    {
        if (buf_)
            FU_FREE(buf_);
    }
    void *hold(const u8 *bytes, u32 len)
    {
        if (len > cap_) {
            void *grown = buf_ ? kolt_realloc(buf_, len) : FU_MALLOC(FU_MEM_temp_kesk_buffer_t, len);
            if (!grown)
                return nullptr;
            buf_ = grown;
            cap_ = len;
        }
        if (len)
            memcpy(buf_, bytes, len);
        return buf_;
    }

  private:
    void *buf_ = nullptr;
    u32 cap_ = 0;
};

}  // namespace

bool fu_kesk_unsaved_type(u32 type)
{
    return type == FU_KESK_TYPE_RUNTIME || type == FU_KESK_TYPE_CONFIG ||
           (type >= FU_KESK_TYPE_APP_MIN && type <= 0xffu);
}

u32 fu_kesk_add_unsaved_deletes(fu_fsm_context_t *ctx, u16 tenx, u32 type)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    check_entry(tenx, type, FU_KESK_TYPE_RUNTIME);
    void *handle = nullptr;
    u32 rc = fu_tenx_kesk_service_get(tenx, FU_KESK_TYPE_RUNTIME, &handle);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(kDeletesHalf, rc,
                                 "fu_tenx_kesk_service_get(tenx_id, FU_KESK_TYPE_RUNTIME, &tenx_runtime_kesk_service_info)");
        return rc;
    }
    fu_kesk_list_t *runtime = nullptr, *list = nullptr;
    if (!lists_of(kDeletesHalf, ctx, tenx, type, &runtime, &list, &rc))
        return rc;
    u32 id = type == FU_KESK_TYPE_RUNTIME  ? FU_KESK_UNSAVED_DEL_ID_RUNTIME
             : type == FU_KESK_TYPE_CONFIG ? FU_KESK_UNSAVED_DEL_ID_CONFIG
                                           : type;
    const u32 m = fu_global.kesk_runtime.max_value_size;
    const u64 budget = m > 4 ? m - 4 : 0;

    // Counting: records of at most M - 4 bytes of entries, in chain order.
    const fu_kesk_delete_key_node_t *chain = list ? list->delete_key_list : nullptr;
    u32 n_records = 0, keys = 0;
    u64 left = 0;
    for (const fu_kesk_delete_key_node_t *d = chain; d; d = d->next) {
        u64 need = (u64)d->key->len + 4;
        if (need > budget) {
            FSM_ASSERT(0);  // a key that no record can hold is left out
            continue;
        }
        if (n_records == 0 || need > left) {
            ++n_records;
            left = budget;
        }
        left -= need;
        ++keys;
    }
    const u32 last_bytes = n_records ? (u32)(budget - left) : 0;

    // Building: record N takes the first entries of the chain, record 1 the
    // last ones; each goes in front, so that the chain reads 1 to N.
    Records built;
    const fu_kesk_delete_key_node_t *next = chain;
    for (u32 n = n_records; n >= 1; --n) {
        u32 vlen = n >= 2 ? m : 4 + last_bytes;
        fu_kesk_data_node_t *node = built.push(FU_KESK_UNSAVED_DEL_TAG, id, n, vlen);
        if (!node)
            return FU_ERR_NO_MEMORY;
        u8 *v = static_cast<u8 *>(node->data->data);
        u64 off = 4;
        u32 written = 0;
        for (; next; next = next->next) {
            u64 need = (u64)next->key->len + 4;
            if (need > budget)
                continue;
            if (off + need > vlen)
                break;
            put32(v + off, next->key->len);
            if (next->key->len)
                memcpy(v + off + 4, next->key->data, next->key->len);
            off += need;
            ++written;
        }
        put32(v, written);
    }
    if (!built.push_count(FU_KESK_UNSAVED_DEL_TAG, id, n_records))
        return FU_ERR_NO_MEMORY;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: %s - Added %d entries for %d keys\n", kDeletesHalf,
                  store_label(tenx, type), (int)n_records, (int)keys);
    built.hand_to(runtime);
    return FU_OK;
}

u32 fu_kesk_add_unsaved_adds(fu_fsm_context_t *ctx, u16 tenx, u32 type)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    check_entry(tenx, type, FU_KESK_TYPE_CONFIG);
    fu_kesk_list_t *runtime = nullptr, *list = nullptr;
    u32 rc = FU_OK;
    // The runtime list first: without one there is nothing to do.
    rc = fu_kesk_list_get(ctx, tenx, FU_KESK_TYPE_RUNTIME, FU_KESK_NO_CREATE_LIST, &runtime);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(kAddsHalf, rc,
                                 "fu_kesk_list_get(context, tenx_id, FU_KESK_TYPE_RUNTIME, NO_CREATE_LIST, &kesk_list)");
        return rc;
    }
    if (!runtime) {
        trace_no_list(kAddsHalf, tenx);
        return FU_OK;
    }
    void *handle = nullptr;
    rc = fu_tenx_kesk_service_get(tenx, FU_KESK_TYPE_RUNTIME, &handle);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(kAddsHalf, rc,
                                 "fu_tenx_kesk_service_get(tenx_id, FU_KESK_TYPE_RUNTIME, &tenx_runtime_kesk_service_info )");
        return rc;
    }
    if (!lists_of(kAddsHalf, ctx, tenx, type, &runtime, &list, &rc))
        return rc;
    u32 id = type == FU_KESK_TYPE_CONFIG ? FU_KESK_UNSAVED_ADD_ID_CONFIG : type;
    if (!list || !list->data_list) {
        // No adds: the count record an earlier commit left goes at once.
        if (!handle)
            return FU_ERR_FAILURE;
        RecordKey key(FU_KESK_UNSAVED_ADD_TAG, id, 0);
        kesk_delete(handle, &key.datum);
        return FU_OK;
    }
    Records built;
    u32 n = 0;
    for (const fu_kesk_data_node_t *a = list->data_list; a; a = a->next) {
        const u32 k = a->key->len, vl = a->data->len;
        fu_kesk_data_node_t *node = built.push(FU_KESK_UNSAVED_ADD_TAG, id, ++n, k + vl + 8);
        if (!node)
            return FU_ERR_NO_MEMORY;
        u8 *v = static_cast<u8 *>(node->data->data);
        put32(v, k);
        if (k)
            memcpy(v + 4, a->key->data, k);
        put32(v + 4 + k, vl);
        if (vl)
            memcpy(v + 8 + k, a->data->data, vl);
    }
    if (!built.push_count(FU_KESK_UNSAVED_ADD_TAG, id, n))
        return FU_ERR_NO_MEMORY;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Added %d keys for %s\n", kAddsHalf, (int)n, store_label(tenx, type));
    built.hand_to(runtime);
    return FU_OK;
}

extern "C" u32 fu_restore_unsaved_config_adds(void *runtime_handle, void *config_handle)
{
    static const char *const fn = "fu_restore_unsaved_config_adds";
    if (!runtime_handle || !config_handle)
        return FU_OK;
    const u32 tag = FU_KESK_UNSAVED_ADD_TAG, id = FU_KESK_UNSAVED_ADD_ID_CONFIG;
    u32 n_records = 0;
    if (!fetch_count(fn, runtime_handle, tag, id, &n_records))
        return FU_OK;
    FSM_ASSERT(n_records >= 1);
    std::vector<u8> v;
    for (u32 n = n_records; n >= 1; --n) {
        RecordKey key(tag, id, n);
        u32 code = 0;
        if (!fetch_record(runtime_handle, key, &v, &code))
            continue;  // a record that cannot be fetched is skipped
        printf("%s: Unsaved runtime config adds retrieved with size(%d), for key %s\n", fn, (int)v.size(),
               fu_print_kesk_key(&key.datum));
        u64 klen = v.size() >= 4 ? get32(v.data()) : 0;
        if (v.size() < 8 || 8 + klen > v.size() || 8 + klen + get32(v.data() + 4 + klen) > v.size()) {
            damaged(fn, key, "lengths past the value", v.size());
            continue;
        }
        u32 vlen = get32(v.data() + 4 + klen);
        kesk_datum_t k{v.data() + 4, (u32)klen};
        kesk_datum_t d{v.data() + 8 + klen, vlen};
        const char *printed = fu_print_kesk_key(&k);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Storing unsaved config key %s\n", fn, printed);
        printf("%s: Storing unsaved config key %s\n", fn, printed);
        u32 rc = kesk2_store(config_handle, &k, &d);
        if (rc != 0) {
            FSM_LOG_ERROR(fn, __LINE__, "(ERROR) 0x%x in kesk2_store \n", rc);
            return rc;
        }
    }
    if (!fetch_count(fn, runtime_handle, tag, id, &n_records))
        return FU_OK;
    delete_records(runtime_handle, tag, id, n_records);
    return FU_OK;
}

extern "C" u32 fu_restore_unsaved_deletes(u16 id, u32, void *source_handle, void *target_handle)
{
    static const char *const fn = "fu_restore_unsaved_deletes";
    if (!source_handle || !target_handle)
        return FU_ERR_BAD_ARG;
    const u32 tag = FU_KESK_UNSAVED_DEL_TAG;
    u32 n_records = 0;
    if (!fetch_count(fn, source_handle, tag, id, &n_records) || n_records == 0)
        return FU_OK;
    Scratch scratch;
    std::vector<u8> v;
    for (u32 n = n_records; n >= 1; --n) {
        RecordKey key(tag, id, n);
        u32 code = 0;
        if (!fetch_record(source_handle, key, &v, &code)) {
            FSM_LOG_ERROR(fn, __LINE__, "(ERROR) 0x%x in kesk2_fetch for key %s \n", code,
                          fu_print_kesk_key(&key.datum));
            return code;
        }
        u32 count = v.size() >= 4 ? get32(v.data()) : 0;
        printf("%s: Unsaved deletes retrieved with %d values, size(%d), for key %s\n", fn, (int)count, (int)v.size(),
               fu_print_kesk_key(&key.datum));
        if (v.size() < 4 || !delete_entries_fit(v)) {
            damaged(fn, key, "key_count or lengths past the value", v.size());
            continue;
        }
        FSM_ASSERT(count != 0);
        u64 off = 4;
        for (u32 i = 0; i < count; ++i) {
            u32 klen = get32(v.data() + off);
            void *bytes = scratch.hold(v.data() + off + 4, klen);
            if (!bytes && klen) {
                FSM_LOG_ERROR(fn, __LINE__, "(ERROR) 0x%x in kesk2_delete\n", FU_ERR_NO_MEMORY);
                return FU_ERR_NO_MEMORY;
            }
            off += 4 + (u64)klen;
            kesk_datum_t k{bytes, klen};
            const char *printed = fu_print_kesk_key(&k);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Deleting unsaved key %s\n", fn, printed);
            printf("%s: Deleting unsaved key %s\n", fn, printed);
            u32 rc = kesk2_delete(target_handle, &k, 1);
            if (rc != 0 && rc != SYSERR_KESK_KEY_NOT_FOUND) {
                FSM_LOG_ERROR(fn, __LINE__, "(ERROR) 0x%x in kesk2_delete\n", rc);
                return rc;
            }
        }
    }
    if (!fetch_count(fn, source_handle, tag, id, &n_records))
        return FU_OK;
    delete_record(source_handle, tag, id, 0);
    delete_records(source_handle, tag, id, n_records);
    return FU_OK;
}

extern "C" u32 fu_delete_unsaved_config_adds(void *handle)
{
    if (handle)
        purge("fu_delete_unsaved_config_adds", handle, FU_KESK_UNSAVED_ADD_TAG, FU_KESK_UNSAVED_ADD_ID_CONFIG);
    return FU_OK;
}

extern "C" u32 fu_delete_unsaved_deletes(u16 id, u32, void *handle, void *target_handle)
{
    if (!handle || !target_handle)
        return FU_ERR_BAD_ARG;
    purge("fu_delete_unsaved_deletes", handle, FU_KESK_UNSAVED_DEL_TAG, id);
    return FU_OK;
}

extern "C" u32 fu_cleanup_atomic_update_keys(void)
{
    if (!(fu_global.flags & FU_GLOBAL_FLAG_NO_UNSAVED_KEYS))
        return FU_OK;
    void *r = fu_global.kesk_runtime.service;
    void *c = fu_global.kesk_config.service;
    u32 rc = fu_delete_unsaved_config_adds(r);
    if (rc == FU_OK)
        rc = fu_delete_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, r, r);
    if (rc == FU_OK)
        rc = fu_delete_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_CONFIG, 0, r, c);
    FSM_ASSERT(rc == FU_OK);
    return rc;
}
