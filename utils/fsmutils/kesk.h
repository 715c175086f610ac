/*
 * kesk.h - the store layer: store types, key/value datums, the pending add and
 * delete lists that a context keeps per (tenx, store type), and the store
 * operations that the engine and the message wrappers call on a context.
 *
 * The pending lists: every context embeds the own tenx's runtime, config and
 * saved-config lists and keeps a table (kesk_list_ht, keyed kesk_hash_key) of
 * further fu_kesk_list_t lists for every other (tenx, type).  Both chains of a
 * list are last-in first-out.
 */
#ifndef FU_KESK_H
#define FU_KESK_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_context_s fu_fsm_context_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_fsm_s fu_fsm_t;
typedef struct fu_gwrap_s fu_gwrap_t;

/* Store types. */
#define FU_KESK_TYPE_RUNTIME 1u
#define FU_KESK_TYPE_CONFIG  2u
#define FU_KESK_TYPE_SAVED   3u
#define FU_KESK_TYPE_ALL     4u /* clear operations only */
#define FU_KESK_TYPE_DEBUG   5u
#define FU_KESK_TYPE_APP_MIN 20u

/* Every tenx, in clear and close-all operations. */
#ifndef FU_TENX_ALL
#define FU_TENX_ALL 255u
#endif

/* Key of the store-entry table, the shared-database table and a context's
 * list table: tenx id in the high half, the store type's low 16 bits below. */
#define kesk_hash_key(tenx, type) ((((u32)(tenx)) << 16) | (((u32)(type)) & 0xffffu))

/* A key or value handed to or from the store (8 bytes on the target). */
#ifndef KESK_DATUM_DEFINED
#define KESK_DATUM_DEFINED 1
typedef struct kesk_datum_s {
    void *data;
    u32 len;
} kesk_datum_t;
#endif

/* One pending write (memory type FU_MEM_fu_kesk_data_node_t). */
typedef struct fu_kesk_data_node_s {
    kesk_datum_t *key;
    u32 free_key;  /* non-zero: the node owns the key datum and its bytes */
    kesk_datum_t *data;
    u32 free_data; /* non-zero: the node owns the value datum and its bytes */
    struct fu_kesk_data_node_s *next;
} fu_kesk_data_node_t;

/* One pending deletion (memory type FU_MEM_fu_kesk_delete_key_node_t). */
typedef struct fu_kesk_delete_key_node_s {
    kesk_datum_t *key;
    u32 free_key;
    struct fu_kesk_delete_key_node_s *next;
} fu_kesk_delete_key_node_t;

/* The pending changes of one (tenx, store type) in one context (memory type
 * FU_MEM_fu_kesk_list_t when it lives in a context's list table). */
typedef struct fu_kesk_list_s {
    u32 type;         /* store type; 0 in the three lists embedded in a context */
    u32 add_count;    /* nodes on data_list */
    u32 delete_count; /* nodes on delete_key_list */
    fu_kesk_data_node_t *data_list;
    fu_kesk_delete_key_node_t *delete_key_list;
} fu_kesk_list_t;

FU_ASSERT_SIZE_I386(kesk_datum_t, 8);
FU_ASSERT_SIZE_I386(fu_kesk_data_node_t, 20);
FU_ASSERT_SIZE_I386(fu_kesk_delete_key_node_t, 12);
FU_ASSERT_SIZE_I386(fu_kesk_list_t, 20);

/* Discards the context's pending changes of the store type (FU_KESK_TYPE_ALL:
 * everything, and the list table is left without buckets).  0, or
 * FU_ERR_BAD_ARG for a NULL context or an unknown type. */
FU_EXPORT u32 fu_clear_kesk_data(fu_fsm_context_t *ctx, u32 type);
/* Moves every pending add, then every delete, of src's runtime and config lists
 * and of its list table into dst; src keeps an empty list table. */
FU_EXPORT u32 fu_transfer_kesk_lists(fu_fsm_context_t *dst, fu_fsm_context_t *src);

/* Commits a context's pending changes: standby sync first (when enabled and
 * the own tenx is active), then the stores; empties every list; the first
 * error.  0 at once when nothing is pending. */
FU_EXPORT u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *fsm, fu_fsm_event_t *event);
/* Standby apply step of store sync messages: FU_MSG_CONSUMED when it took the
 * event, another value (normally 0) otherwise. */
FU_EXPORT u32 fu_sync_kesk_to_standby_apply(fu_fsm_event_t *event);

/* Queues a write of key with data (or a deletion of key) in the context's
 * list of (tenx, type).  A non-zero free_key/free_data hands the datum and its
 * bytes to the list; a deletion of a key the caller keeps copies the key. */
FU_EXPORT u32 fu_tenx_add_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key, u32 free_key,
                                    kesk_datum_t *data, u32 free_data);
FU_EXPORT u32 fu_tenx_add_kesk_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key,
                                             u32 free_key);

/* Store changes queued or cleared on a message wrapper's own context (own
 * tenx); FU_ERR_BAD_ARG without a wrapper or context. */
FU_EXPORT u32 fu_pavo_wrap_add_kesk_data(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key, u32 free_key,
                                         kesk_datum_t *data, u32 free_data);
FU_EXPORT u32 fu_pavo_wrap_add_kesk_key_to_delete(fu_gwrap_t *wrapper, u32 type, kesk_datum_t *key,
                                                  u32 free_key);
FU_EXPORT u32 fu_pavo_wrap_clear_kesk_data(fu_gwrap_t *wrapper, u32 type);

/* ---- store sync to the standby and restore ---- */

/* 1 while store sync to the standby is enabled. */
FU_EXPORT u32 fu_is_sync_kesk_to_standby_enabled(void);
/* The restore flag given when store sync was enabled. */
FU_EXPORT u32 fu_sync_kesk_to_standby_restore_flag_get(void);
/* Sets the store-sync sequence number to 0. */
FU_EXPORT void fu_sync_kesk_to_standby_seqno_clear(void);

/* The argument of the application's restore hook fu_cb_restore_kesk_data. */
typedef struct fu_restore_kesk_data_arg_s {
    u16 tenx_id;
    u32 stateless; /* non-zero: the tenx restarted stateless */
} fu_restore_kesk_data_arg_t;
FU_ASSERT_SIZE_I386(fu_restore_kesk_data_arg_t, 8);

typedef int (*fu_cb_restore_kesk_data_fn_t)(fu_restore_kesk_data_arg_t *arg);
/* The restore hook as the last look-up found it (NULL when it failed). */
FU_EXPORT extern fu_cb_restore_kesk_data_fn_t restore_kesk_data_cb_fn;

/* The restore step of one tenx's stores: with call_hook 1 the application's
 * restore hook runs (its result; FU_ERR_APP_HOOK_MISSING without one). */
FU_EXPORT u32 fu_restore_kesk_data(u16 tenx_id, u32 call_hook);
/* Folds the lazy-write copies of the tenx's stores back into their stores. */
FU_EXPORT u32 fu_kesk_close_n_destroy_all_lazy_write_srv(u16 tenx_id);

FU_END_DECLS

#endif /* FU_KESK_H */
