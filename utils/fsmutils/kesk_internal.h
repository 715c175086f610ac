/*
 * kesk_internal.h - store-layer helpers that the library's units share and do
 * not export: the generation switch, batch and shared-database questions,
 * the lazy-write URI, the open of one entry and the entry look-up.  Not
 * installed.
 */
#ifndef FU_KESK_INTERNAL_H
#define FU_KESK_INTERNAL_H

#include "fsm.h"
#include "kesk.h"

FU_BEGIN_DECLS

/* A pending list without a change: no chain and no count. */
static inline uintptr_t fu_kesk_list_bits(const fu_kesk_list_t *l)
{
    return (uintptr_t)l->data_list | (uintptr_t)l->delete_key_list | l->add_count |
           l->delete_count;
}
static inline int fu_kesk_list_is_clear(const fu_kesk_list_t *l)
{
    return fu_kesk_list_bits(l) == 0;
}

/* A context with no pending store change: its three lists clear and no list
 * table, the usual case for a message that changes no store.  Clearing,
 * moving or writing such a context has nothing to do. */
static inline int fu_kesk_context_is_clear(const fu_fsm_context_t *ctx)
{
    /* One test of all the words together: no early exit is worth its branch. */
    return (ctx->kesk_list_ht.size | fu_kesk_list_bits(&ctx->kesk_lists[0]) |
            fu_kesk_list_bits(&ctx->kesk_lists[1]) | fu_kesk_list_bits(&ctx->kesk_lists[2])) == 0;
}

u32 fu_use_kesk2(void);
u32 fu_use_kesk2_dbops(u16 tenx, u32 type);
u32 fu_is_tilb(u16 tenx, u32 type);
char *fu_kesk_lz_wr_uri_get(u32 type, fu_kesk_entry_t *entry);
u32 fu_open_kesk_srv(u16 tenx, u32 type);
/* Opens the lazy-write copy of the store into entry->lz_service (a handle
 * left there is closed first), converting or creating it: FU_OK, or
 * FU_ERR_FAILURE for a NULL entry or a store without a copy URI, or the code
 * of the conversion or creation. */
u32 fu_open_kesk_lz_wr_srv(fu_kesk_entry_t *entry);
u32 fu_kesk_snapshot_service(char *target_uri, void *source);
/* The installed entry of (tenx, type), NULL when none. */
fu_kesk_entry_t *fu_kesk_entry_find(u16 tenx, u32 type);
/* Clears the mirror records' pointers to an entry's URI and name. */
void fu_kesk_forget_mirror_strings(const fu_kesk_entry_t *e);
/* Frees an entry with its name, base URI and URI. */
void fu_kesk_entry_free(fu_kesk_entry_t *entry);
/* "%s: (Error) %s in calling %s\n" as a level-101 trace and on standard output. */
void fu_kesk_log_call_failure(const char *function, u32 code, const char *call);
/* The create argument of fu_kesk_list_get: only 1 creates. */
#define FU_KESK_NO_CREATE_LIST 0u
#define FU_KESK_CREATE_LIST    1u
/* The list of (tenx, type) in ctx: FU_OK with it, FU_OK and NULL when there is
 * none (and none was to be created), FU_ERR_NO_MEMORY or the table's insert
 * code when it could not be created. */
u32 fu_kesk_list_get(fu_fsm_context_t *ctx, u16 tenx, u32 type, u32 create, fu_kesk_list_t **out);
/* Push an existing node into ctx's list of (tenx, type) with the merge of
 * equal keys: 0 (also for a NULL node), 15 for a NULL context or a type
 * without an entry other than 1 and 2, or the list look-up's code. */
u32 fu_tenx_add_data_node_to_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, fu_kesk_data_node_t *node);
u32 fu_tenx_add_delete_key_node_to_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type,
                                             fu_kesk_delete_key_node_t *node);
/* Write-outs of ctx's list of (tenx, type) to its store, into the batch when
 * one is given and the store takes part in batches. */
u32 fu_kesk_write_store_data_list(u16 tenx, fu_fsm_context_t *ctx, u32 type, void *batch);
u32 fu_kesk_write_delete_key_list(u16 tenx, fu_fsm_context_t *ctx, u32 type, void *batch);
/* The list calls of at most 16384 items, in store calls of 4096. */
u32 fu_kesk_store_list32(void *handle, kesk_datum_list_t *list, u32 n);
u32 fu_kesk_delete_list32(void *handle, kesk_datum_list_t *list, u32 n);
/* Frees a datum with its bytes (NULL: nothing). */
void fu_kesk_datum_free(kesk_datum_t *d);
/* A data node owning zeroed key and value bytes of the lengths, or NULL. */
fu_kesk_data_node_t *fu_kesk_data_node_alloc_with_free(u32 key_len, u32 value_len);
/* A string for a log line: "NULL" for a NULL pointer. */
static inline const char *fu_kesk_str(const char *s)
{
    return s ? s : "NULL";
}

FU_END_DECLS

#ifdef __cplusplus
/* The nodes of a pending chain (add or delete nodes). */
template <typename Node>
inline u32 fu_kesk_chain_length(const Node *n)
{
    u32 count = 0;
    for (; n; n = n->next)
        ++count;
    return count;
}
#endif

#endif /* FU_KESK_INTERNAL_H */
