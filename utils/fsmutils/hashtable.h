/*
 * hashtable.h - chained hashtables with 32-bit keys (fu_hashtable_*) and
 * 64-bit keys (fu_hashtable_64_*).
 *
 * A table maps a unique key to one caller-owned data pointer.  The bucket
 * count is fixed at init (no resizing); each bucket holds a doubly linked
 * chain, newest entry first.  The table owns its nodes and bucket array,
 * never the data.  Walk order: buckets ascending, each chain from its head.
 *
 * A header starts zeroed in its owner; size 0 means not initialised, and
 * every operation but init and destroy then gives FU_ERR_HT_NOT_INIT.
 * Status codes: FU_OK, FU_ERR_BAD_ARG (NULL argument, after FSM_ASSERT),
 * FU_ERR_NO_MEMORY, FU_ERR_HT_NOT_INIT, FU_ERR_HT_NOT_FOUND, FU_ERR_HT_END.
 */
#ifndef FU_HASHTABLE_H
#define FU_HASHTABLE_H

#include "fu_types.h"

FU_BEGIN_DECLS

/* ---- 32-bit keys ------------------------------------------------------ */

typedef struct fu_hashtable_s fu_hashtable_t;
typedef struct fu_hashtable_node_s fu_hashtable_node_t;

/* Bucket function: returns the bucket index of key, below ht->size. */
typedef u32 (*fu_hashtable_hash_fn_t)(fu_hashtable_t *ht, u32 key);

/* One entry (memory type FU_MEM_fu_hashtable_node_t). */
struct fu_hashtable_node_s {
    u32 key;                   /* unique within the table */
    void *data;                /* the caller's data; never NULL */
    fu_hashtable_node_t *next; /* toward the oldest entry; NULL at the end */
    fu_hashtable_node_t *prev; /* toward the head; NULL for the chain head */
};

/* A bucket: the head of its chain (arrays of memory type
 * FU_MEM_hashtable_node_array_t). */
typedef fu_hashtable_node_t *hashtable_node_array_t;

struct fu_hashtable_s {
    u32 size;                        /* bucket count; 0 = not initialised */
    hashtable_node_array_t *buckets; /* size chain heads; NULL when size is 0 */
    fu_hashtable_hash_fn_t hash_fn;  /* bucket function */
};

FU_ASSERT_SIZE_I386(fu_hashtable_node_t, 16);
FU_ASSERT_SIZE_I386(fu_hashtable_t, 12);

/* size buckets, all empty; hash_fn NULL selects key modulo size.  size 0
 * leaves the table not initialised and returns FU_OK. */
FU_EXPORT u32 fu_hashtable_init(fu_hashtable_t *ht, u32 size, fu_hashtable_hash_fn_t hash_fn);
/* Adds key at the head of its chain, or replaces the data of an existing
 * key in place (nothing allocated then). */
FU_EXPORT u32 fu_hashtable_insert(fu_hashtable_t *ht, u32 key, void *data);
/* FU_OK with *data; FU_ERR_HT_NOT_FOUND with *data NULL. */
FU_EXPORT u32 fu_hashtable_find(fu_hashtable_t *ht, u32 key, void **data);
/* Removes key's entry and hands back its data (not freed); *data is left
 * alone on a miss. */
FU_EXPORT u32 fu_hashtable_delete(fu_hashtable_t *ht, u32 key, void **data);
/* First entry in walk order; FU_ERR_HT_END (outputs untouched) when empty. */
FU_EXPORT u32 fu_hashtable_get_first(fu_hashtable_t *ht, u32 *key, void **data);
/* The entry after key in walk order.  A key that is not in the table
 * continues with the first entry of a later bucket.  FU_ERR_HT_END
 * (outputs untouched) when none follows. */
FU_EXPORT u32 fu_hashtable_traverse(fu_hashtable_t *ht, u32 key, u32 *next_key, void **next_data);
/* Removes every entry (data not freed), frees the bucket array, size 0. */
FU_EXPORT u32 fu_hashtable_destroy(fu_hashtable_t *ht);
/* The default bucket function: key modulo size. */
FU_EXPORT u32 fu_hashtable_modulo_size_hash_fn(fu_hashtable_t *ht, u32 key);

/* ---- 64-bit keys ------------------------------------------------------ */

typedef struct fu_hashtable_64_s fu_hashtable_64_t;
typedef struct fu_hashtable_64_node_s fu_hashtable_64_node_t;

typedef u32 (*fu_hashtable_64_hash_fn_t)(fu_hashtable_64_t *ht, u64 key);

/* One entry (memory type FU_MEM_fu_hashtable_64_node_t). */
struct fu_hashtable_64_node_s {
    u64 key; /* low word first on the little-endian target */
    void *data;
    fu_hashtable_64_node_t *next;
    fu_hashtable_64_node_t *prev;
};

/* Arrays of memory type FU_MEM_hashtable_64_node_array_t. */
typedef fu_hashtable_64_node_t *hashtable_64_node_array_t;

struct fu_hashtable_64_s {
    u32 size;
    hashtable_64_node_array_t *buckets;
    fu_hashtable_64_hash_fn_t hash_fn;
};

FU_ASSERT_SIZE_I386(fu_hashtable_64_node_t, 20);
FU_ASSERT_SIZE_I386(fu_hashtable_64_t, 12);

FU_EXPORT u32 fu_hashtable_64_init(fu_hashtable_64_t *ht, u32 size, fu_hashtable_64_hash_fn_t hash_fn);
FU_EXPORT u32 fu_hashtable_64_insert(fu_hashtable_64_t *ht, u64 key, void *data);
FU_EXPORT u32 fu_hashtable_64_find(fu_hashtable_64_t *ht, u64 key, void **data);
FU_EXPORT u32 fu_hashtable_64_delete(fu_hashtable_64_t *ht, u64 key, void **data);
FU_EXPORT u32 fu_hashtable_64_get_first(fu_hashtable_64_t *ht, u64 *key, void **data);
FU_EXPORT u32 fu_hashtable_64_traverse(fu_hashtable_64_t *ht, u64 key, u64 *next_key, void **next_data);
FU_EXPORT u32 fu_hashtable_64_destroy(fu_hashtable_64_t *ht);
FU_EXPORT u32 fu_hashtable_64_modulo_size_hash_fn(fu_hashtable_64_t *ht, u64 key);

FU_END_DECLS

#endif /* FU_HASHTABLE_H */
