// hashtable.cpp - chained hashtables with 32-bit and 64-bit keys.
//
// Both families share one implementation, parameterised by the table type;
// the exported functions hand over to it.  A lookup costs one hash call and one
// chain walk; insert walks the chain once before it allocates.
#include "hashtable.h"

#include <cstdint>

#include "fu_debug.h"
#include "fu_mem.h"

namespace {

template <typename HT> struct ht_traits;

template <> struct ht_traits<fu_hashtable_t> {
    using node_t = fu_hashtable_node_t;
    using key_t = u32;
    using hash_fn_t = fu_hashtable_hash_fn_t;
    static constexpr fu_mem_type_t node_mem = FU_MEM_fu_hashtable_node_t;
    static constexpr fu_mem_type_t array_mem = FU_MEM_hashtable_node_array_t;
    static constexpr hash_fn_t default_hash = fu_hashtable_modulo_size_hash_fn;
};

template <> struct ht_traits<fu_hashtable_64_t> {
    using node_t = fu_hashtable_64_node_t;
    using key_t = u64;
    using hash_fn_t = fu_hashtable_64_hash_fn_t;
    static constexpr fu_mem_type_t node_mem = FU_MEM_fu_hashtable_64_node_t;
    static constexpr fu_mem_type_t array_mem = FU_MEM_hashtable_64_node_array_t;
    static constexpr hash_fn_t default_hash = fu_hashtable_64_modulo_size_hash_fn;
};

template <typename HT> using node_of = typename ht_traits<HT>::node_t;
template <typename HT> using key_of = typename ht_traits<HT>::key_t;

// A table is usable once it has buckets.  A table whose init failed keeps
// its size with no bucket array; it is treated as not initialised rather
// than followed through a NULL array.
template <typename HT> inline bool ht_ready(const HT *ht)
{
    return ht->size != 0 && ht->buckets != nullptr;
}

// The key's bucket.  A bucket function that answers out of range is
// reported and its answer reduced modulo the size.
template <typename HT> inline u32 ht_bucket_of(HT *ht, key_of<HT> key)
{
    u32 index = ht->hash_fn(ht, key);
    if (index >= ht->size) {
        FSM_ASSERT(index < ht->size);
        index %= ht->size;
    }
    return index;
}

template <typename HT> inline node_of<HT> *ht_chain_find(node_of<HT> *node, key_of<HT> key)
{
    while (node != nullptr && node->key != key)
        node = node->next;
    return node;
}

// Head of the first non-empty bucket at or after index `from`.
template <typename HT> inline node_of<HT> *ht_first_from(const HT *ht, u32 from)
{
    for (u32 i = from; i < ht->size; i++) {
        if (ht->buckets[i] != nullptr)
            return ht->buckets[i];
    }
    return nullptr;
}

template <typename HT> inline void ht_free_node(node_of<HT> *node)
{
    FU_FREE(node);
}

template <typename HT>
u32 ht_init(HT *ht, u32 size, typename ht_traits<HT>::hash_fn_t hash_fn)
{
    FSM_ASSERT(ht != nullptr);
    if (ht == nullptr)
        return FU_ERR_BAD_ARG;
    ht->size = size;
    if (size == 0) {
        ht->buckets = nullptr;
        return FU_OK;
    }
    // A bucket array larger than one allocation can describe cannot be had.
    const u64 bytes = static_cast<u64>(size) * sizeof(node_of<HT> *);
    void *array = nullptr;
    if (bytes <= UINT32_MAX)
        array = FU_MALLOC(ht_traits<HT>::array_mem, static_cast<u32>(bytes));
    ht->buckets = static_cast<decltype(ht->buckets)>(array);
    if (ht->buckets == nullptr)
        return FU_ERR_NO_MEMORY;
    ht->hash_fn = hash_fn != nullptr ? hash_fn : ht_traits<HT>::default_hash;
    return FU_OK;
}

template <typename HT> u32 ht_insert(HT *ht, key_of<HT> key, void *data)
{
    FSM_ASSERT(ht != nullptr);
    FSM_ASSERT(data != nullptr);
    if (ht == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;
    if (!ht_ready(ht))
        return FU_ERR_HT_NOT_INIT;

    node_of<HT> **bucket = &ht->buckets[ht_bucket_of(ht, key)];
    node_of<HT> *node = ht_chain_find<HT>(*bucket, key);
    if (node != nullptr) {
        // Replace in place: the old data pointer is simply dropped.
        node->data = data;
        return FU_OK;
    }

    node = static_cast<node_of<HT> *>(FU_MALLOC(ht_traits<HT>::node_mem, sizeof(node_of<HT>)));
    if (node == nullptr)
        return FU_ERR_NO_MEMORY;
    node->key = key;
    node->data = data;
    node->prev = nullptr;
    node->next = *bucket;
    if (*bucket != nullptr)
        (*bucket)->prev = node;
    *bucket = node;
    return FU_OK;
}

template <typename HT> u32 ht_find(HT *ht, key_of<HT> key, void **data)
{
    FSM_ASSERT(ht != nullptr);
    FSM_ASSERT(data != nullptr);
    if (ht == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;
    if (!ht_ready(ht))
        return FU_ERR_HT_NOT_INIT;
    *data = nullptr;
    node_of<HT> *node = ht_chain_find<HT>(ht->buckets[ht_bucket_of(ht, key)], key);
    if (node == nullptr)
        return FU_ERR_HT_NOT_FOUND;
    *data = node->data;
    return FU_OK;
}

template <typename HT> u32 ht_delete(HT *ht, key_of<HT> key, void **data)
{
    FSM_ASSERT(ht != nullptr);
    FSM_ASSERT(data != nullptr);
    if (ht == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;
    if (!ht_ready(ht))
        return FU_ERR_HT_NOT_INIT;
    node_of<HT> **bucket = &ht->buckets[ht_bucket_of(ht, key)];
    node_of<HT> *node = ht_chain_find<HT>(*bucket, key);
    if (node == nullptr)
        return FU_ERR_HT_NOT_FOUND;

    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        *bucket = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;

    *data = node->data;
    ht_free_node<HT>(node);
    return FU_OK;
}

template <typename HT> u32 ht_get_first(HT *ht, key_of<HT> *key, void **data)
{
    FSM_ASSERT(ht != nullptr);
    FSM_ASSERT(key != nullptr);
    FSM_ASSERT(data != nullptr);
    if (ht == nullptr || key == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;
    if (!ht_ready(ht))
        return FU_ERR_HT_NOT_INIT;
    node_of<HT> *node = ht_first_from(ht, 0);
    if (node == nullptr)
        return FU_ERR_HT_END;
    *key = node->key;
    *data = node->data;
    return FU_OK;
}

// The entry after key: the next node of key's chain, else the head of the
// first non-empty later bucket.  An absent key skips the rest of its bucket.
template <typename HT>
u32 ht_traverse(HT *ht, key_of<HT> key, key_of<HT> *next_key, void **next_data)
{
    FSM_ASSERT(ht != nullptr);
    FSM_ASSERT(next_key != nullptr);
    FSM_ASSERT(next_data != nullptr);
    if (ht == nullptr || next_key == nullptr || next_data == nullptr)
        return FU_ERR_BAD_ARG;
    if (!ht_ready(ht))
        return FU_ERR_HT_NOT_INIT;
    const u32 index = ht_bucket_of(ht, key);
    node_of<HT> *node = ht_chain_find<HT>(ht->buckets[index], key);
    node_of<HT> *found = node != nullptr ? node->next : nullptr;
    if (found == nullptr)
        found = ht_first_from(ht, index + 1);
    if (found == nullptr)
        return FU_ERR_HT_END;
    *next_key = found->key;
    *next_data = found->data;
    return FU_OK;
}

// Frees every node in walk order (the data pointers are dropped, not freed),
// then the bucket array.
template <typename HT> u32 ht_destroy(HT *ht)
{
    FSM_ASSERT(ht != nullptr);
    if (ht == nullptr)
        return FU_ERR_BAD_ARG;
    if (ht->size != 0 && ht->buckets != nullptr) {
        for (u32 i = 0; i < ht->size; i++) {
            node_of<HT> *node = ht->buckets[i];
            ht->buckets[i] = nullptr;
            while (node != nullptr) {
                node_of<HT> *next = node->next;
                ht_free_node<HT>(node);
                node = next;
            }
        }
        FU_FREE(ht->buckets);
    }
    ht->buckets = nullptr;
    ht->size = 0;
    return FU_OK;
}

// The default bucket function of both families: key modulo size.
template <typename HT> u32 ht_modulo(HT *ht, key_of<HT> key)
{
    FSM_ASSERT(ht != nullptr);
    if (ht == nullptr || ht->size == 0)
        return 0;
    return static_cast<u32>(key % ht->size);
}

} // namespace

extern "C" {

// ---- 32-bit keys -----------------------------------------------------------

FU_EXPORT u32 fu_hashtable_modulo_size_hash_fn(fu_hashtable_t *ht, u32 key)
{
    return ht_modulo(ht, key);
}
FU_EXPORT u32 fu_hashtable_init(fu_hashtable_t *ht, u32 size, fu_hashtable_hash_fn_t hash_fn)
{
    return ht_init(ht, size, hash_fn);
}
FU_EXPORT u32 fu_hashtable_insert(fu_hashtable_t *ht, u32 key, void *data)
{
    return ht_insert(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_find(fu_hashtable_t *ht, u32 key, void **data)
{
    return ht_find(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_delete(fu_hashtable_t *ht, u32 key, void **data)
{
    return ht_delete(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_get_first(fu_hashtable_t *ht, u32 *key, void **data)
{
    return ht_get_first(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_traverse(fu_hashtable_t *ht, u32 key, u32 *next_key, void **next_data)
{
    return ht_traverse(ht, key, next_key, next_data);
}
FU_EXPORT u32 fu_hashtable_destroy(fu_hashtable_t *ht)
{
    return ht_destroy(ht);
}

// ---- 64-bit keys -----------------------------------------------------------

FU_EXPORT u32 fu_hashtable_64_modulo_size_hash_fn(fu_hashtable_64_t *ht, u64 key)
{
    return ht_modulo(ht, key);
}
FU_EXPORT u32 fu_hashtable_64_init(fu_hashtable_64_t *ht, u32 size, fu_hashtable_64_hash_fn_t hash_fn)
{
    return ht_init(ht, size, hash_fn);
}
FU_EXPORT u32 fu_hashtable_64_insert(fu_hashtable_64_t *ht, u64 key, void *data)
{
    return ht_insert(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_64_find(fu_hashtable_64_t *ht, u64 key, void **data)
{
    return ht_find(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_64_delete(fu_hashtable_64_t *ht, u64 key, void **data)
{
    return ht_delete(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_64_get_first(fu_hashtable_64_t *ht, u64 *key, void **data)
{
    return ht_get_first(ht, key, data);
}
FU_EXPORT u32 fu_hashtable_64_traverse(fu_hashtable_64_t *ht, u64 key, u64 *next_key,
                                       void **next_data)
{
    return ht_traverse(ht, key, next_key, next_data);
}
FU_EXPORT u32 fu_hashtable_64_destroy(fu_hashtable_64_t *ht)
{
    return ht_destroy(ht);
}

} // extern "C"
