// hashtable.cpp - chained hashtables with 32-bit and 64-bit keys.
//
// Both families share one implementation, parameterised by the table type;
// the exported functions hand over to it.  A lookup costs one hash call and one
// chain walk; insert walks the chain once before it allocates.
#include "hashtable.h"
#include "hashtable_internal.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "fu_debug.h"
#include "fu_mem.h"

namespace {

// ---- entry counts ----------------------------------------------------------
//
// The header has no room for a count of its entries, so the unit keeps one per
// bucket array beside the tables: it is set by init, moved by insert and
// delete and dropped by destroy, and it follows a header that is copied
// elsewhere (the array goes with it).  The counts live in an open-addressed
// table of plain heap memory, outside the tracked allocation, so that no
// memory type's figures change.  An array without a count (its slot could not
// be had) is asked by a scan of its buckets instead.  Tables of different
// threads share these counts, so every use of them holds count_lock: a spin
// lock, since what it guards takes a few instructions (a probe and an add;
// only the rare growth of the slots calls the heap), and the engine asks a
// count on every iteration.

struct count_slot {
    const void *array; // NULL: free slot
    u32 count;
};

class CountLock {
public:
    void lock()
    {
        while (held_.test_and_set(std::memory_order_acquire))
            sched_yield();
    }
    void unlock() { held_.clear(std::memory_order_release); }

private:
    std::atomic_flag held_ = ATOMIC_FLAG_INIT;
};

CountLock count_lock;
count_slot *count_slots = nullptr;
u32 count_capacity = 0; // a power of two, or 0
u32 count_used = 0;

inline u32 count_home(const void *array, u32 mask)
{
    const u64 v = static_cast<u64>(reinterpret_cast<uintptr_t>(array)) >> 3;
    return static_cast<u32>((v * 0x9e3779b97f4a7c15ull) >> 32) & mask;
}

inline u32 *count_of(const void *array)
{
    if (count_capacity == 0)
        return nullptr;
    const u32 mask = count_capacity - 1;
    for (u32 i = count_home(array, mask);; i = (i + 1) & mask) {
        if (count_slots[i].array == array)
            return &count_slots[i].count;
        if (count_slots[i].array == nullptr)
            return nullptr;
    }
}

void count_place(count_slot *slots, u32 capacity, const void *array, u32 count)
{
    const u32 mask = capacity - 1;
    u32 i = count_home(array, mask);
    while (slots[i].array != nullptr)
        i = (i + 1) & mask;
    slots[i] = count_slot{array, count};
}

// A count of 0 for a new bucket array (an array seen before starts again).
void count_start(const void *array)
{
    const std::lock_guard<CountLock> hold(count_lock);
    if (u32 *c = count_of(array)) {
        *c = 0;
        return;
    }
    if (2 * (count_used + 1) > count_capacity) {
        const u32 capacity = count_capacity != 0 ? 2 * count_capacity : 64;
        auto *slots = static_cast<count_slot *>(std::calloc(capacity, sizeof(count_slot)));
        if (slots == nullptr)
            return; // this array goes uncounted
        for (u32 i = 0; i < count_capacity; i++) {
            if (count_slots[i].array != nullptr)
                count_place(slots, capacity, count_slots[i].array, count_slots[i].count);
        }
        std::free(count_slots);
        count_slots = slots;
        count_capacity = capacity;
    }
    count_place(count_slots, count_capacity, array, 0);
    count_used++;
}

// Drops the count of an array that is freed; the slots after it move back so
// that every count stays reachable from its home slot.
void count_end(const void *array)
{
    const std::lock_guard<CountLock> hold(count_lock);
    if (count_capacity == 0)
        return;
    const u32 mask = count_capacity - 1;
    u32 hole = count_home(array, mask);
    while (count_slots[hole].array != array) {
        if (count_slots[hole].array == nullptr)
            return;
        hole = (hole + 1) & mask;
    }
    for (u32 j = (hole + 1) & mask; count_slots[j].array != nullptr; j = (j + 1) & mask) {
        const u32 home = count_home(count_slots[j].array, mask);
        // A slot stays when its home lies cyclically in (hole, j].
        const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
            count_slots[hole] = count_slots[j];
            hole = j;
        }
    }
    count_slots[hole].array = nullptr;
    count_used--;
}

// Moves the count of an array by one entry up or down.
void count_move(const void *array, int delta)
{
    const std::lock_guard<CountLock> hold(count_lock);
    if (u32 *c = count_of(array))
        *c += static_cast<u32>(delta);
}

// The count of an array: false when it has none.
bool count_read(const void *array, u32 *count)
{
    const std::lock_guard<CountLock> hold(count_lock);
    const u32 *c = count_of(array);
    if (c == nullptr)
        return false;
    *count = *c;
    return true;
}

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
    count_start(ht->buckets);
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
    count_move(ht->buckets, +1);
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
    count_move(ht->buckets, -1);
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
        count_end(ht->buckets);
        FU_FREE(ht->buckets);
    }
    ht->buckets = nullptr;
    ht->size = 0;
    return FU_OK;
}

template <typename HT> bool ht_is_empty(const HT *ht)
{
    if (!ht_ready(ht))
        return true;
    u32 count = 0;
    if (count_read(ht->buckets, &count))
        return count == 0;
    return ht_first_from(ht, 0) == nullptr;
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
int fu_hashtable_is_empty(const fu_hashtable_t *ht)
{
    return ht_is_empty(ht) ? 1 : 0;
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
int fu_hashtable_64_is_empty(const fu_hashtable_64_t *ht)
{
    return ht_is_empty(ht) ? 1 : 0;
}

} // extern "C"
