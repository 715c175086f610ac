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
#include "kesk_api.h"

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
FU_ASSERT_SIZE_I386(kesk_params_t, 14);
FU_ASSERT_SIZE_I386(kesk_datum_list_t, 8);
FU_ASSERT_SIZE_I386(kesk_list_op_t, 12);

FU_ASSERT_SIZE_I386(fu_kesk_data_node_t, 20);
FU_ASSERT_SIZE_I386(fu_kesk_delete_key_node_t, 12);
FU_ASSERT_SIZE_I386(fu_kesk_list_t, 20);

/* ---- store descriptions and installed store entries ---------------------- */

/* Bits of a description's and an entry's flags. */
#define FU_KESK_FLAG_SAVE_TO_STARTUP  0x1u    /* has a saved (startup) copy */
#define FU_KESK_FLAG_NO_GSYNC         0x2u    /* no part in global sync */
#define FU_KESK_FLAG_NO_DESTROY       0x4u    /* never destroyed */
#define FU_KESK_FLAG_RUNNING_CFG_KEEP 0x8u    /* kept on a stateless restart with the running configuration */
#define FU_KESK_FLAG_NO_UNSAVED_KEYS  0x10u   /* no unsaved records; sizes left out of max_global_* */
#define FU_KESK_FLAG_KEEP_URI         0x40u   /* the URI is not destroyed with the store */
#define FU_KESK_FLAG_LAZY_WRITE       0x80u   /* application store written to its lazy-write copy off active */
#define FU_KESK_FLAG_USER_DATA        0x1000u /* the entry keeps user_data */
#define FU_KESK_FLAG_NO_DEDUP         0x4000u /* queued changes of an equal key are not merged */

/* Bit of an entry's runtime_flags: the store's URI begins with "volatile". */
#define FU_KESK_ENTRY_VOLATILE 0x1u

/* Local fallback of the runtime, config and debug stores. */
#define FU_KESK_VOLATILE_URI_PREFIX "volatile:/zubo/tmp/"

/* Called by write-mem, with the saved-copy URI, instead of the snapshot. */
typedef int (*fu_kesk_write_mem_cb_t)(char *uri);

/* A store description, filled by the application (48 bytes on the target). */
typedef struct fu_global_kesk_service_s {
    u32 type;             /* FU_KESK_TYPE_*: 1, 2 or 20 and up */
    u32 flags;            /* FU_KESK_FLAG_* */
    char *name;           /* required: the last element of the store's URI */
    char *base_uri;       /* application stores; NULL: the running-configuration URI */
    kesk_params_t params; /* maximum key size, value size, keys per node; 0: not given */
    u32 min_key_size;     /* lower bounds applied when the description is added */
    u32 min_value_size;
    fu_kesk_write_mem_cb_t write_mem_cb;
    u32 user_data;        /* kept only under FU_KESK_FLAG_USER_DATA */
} fu_global_kesk_service_t;

/* One node of the start-up list (memory type FU_MEM_fu_global_kesk_service_list_t);
 * it owns heap copies of name and base_uri. */
typedef struct fu_global_kesk_service_list_s {
    fu_global_kesk_service_t service;
    struct fu_global_kesk_service_list_s *next;
} fu_global_kesk_service_list_t;

/* One installed store of one tenx (memory type FU_MEM_fu_kesk_entry_t), in
 * fu_global.kesk_entry_ht under kesk_hash_key(tenx, type). */
typedef struct fu_kesk_entry_s {
    u32 type;
    u32 flags;            /* FU_KESK_FLAG_* */
    void *service;        /* open handle, NULL while closed (not for the saved type) */
    u32 runtime_flags;    /* FU_KESK_ENTRY_VOLATILE */
    char *name;
    char *base_uri;       /* types other than 1, 2 and 5 */
    char *uri;
    kesk_params_t params; /* limits of creation and conversion */
    void *lz_service;     /* open handle of the lazy-write copy */
    fu_kesk_write_mem_cb_t write_mem_cb;
    u32 user_data;
} fu_kesk_entry_t;

FU_ASSERT_SIZE_I386(fu_global_kesk_service_t, 48);
FU_ASSERT_SIZE_I386(fu_global_kesk_service_list_t, 52);
FU_ASSERT_SIZE_I386(fu_kesk_entry_t, 56);

typedef struct fu_global_s fu_global_t;
typedef struct fu_global_init_arg_s fu_global_init_arg_t;

/* Largest maximum key and value size over the descriptions without
 * FU_KESK_FLAG_NO_UNSAVED_KEYS: they size the runtime store. */
FU_EXPORT extern u32 max_global_ksiz;
FU_EXPORT extern u32 max_global_vsiz;

/* Zeroes a description: FU_OK, or FU_ERR_BAD_ARG (asserted) for NULL. */
FU_EXPORT u32 fu_global_kesk_service_default_arg(fu_global_kesk_service_t *desc);
/* Adds a copy of the description at the head of the start-up list. */
FU_EXPORT u32 fu_init_arg_add_kesk_service(fu_global_init_arg_t *arg, fu_global_kesk_service_t *desc);
/* A zero-filled entry from the tracked allocation, or NULL. */
FU_EXPORT fu_kesk_entry_t *fu_kesk_entry_new(void);
/* Installs one description for one tenx: entry, URIs, the destroy/restore
 * check and the open. */
FU_EXPORT u32 fu_kesk_entry_install(fu_global_t *g, u16 tenx, fu_global_kesk_service_t *desc);
/* Limits of a runtime, config or debug entry; always FU_OK. */
FU_EXPORT u32 fu_kesk_init_params_known_types(fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc);
/* Sets (clears) the handle word of the own tenx's mirror record of the
 * entry's type. */
FU_EXPORT u32 fu_set_global_kesk_serv_fields(u16 tenx, fu_kesk_entry_t *entry);
FU_EXPORT u32 fu_clear_global_kesk_serv_fields(u16 tenx, fu_kesk_entry_t *entry);

/* ---- store URIs -------------------------------------------------------- */

FU_EXPORT u32 fu_kesk_entry_uri_init(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc);
FU_EXPORT u32 fu_kesk_uri_init_runtime_info(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc);
FU_EXPORT u32 fu_kesk_uri_init_runtime_config(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc);
FU_EXPORT u32 fu_kesk_uri_init_debug(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc);
/* The URI of the installed store of (tenx, type), NULL when none; the entry
 * that callers may pass does not change the result. */
FU_EXPORT char *fu_kesk_uri_get(u16 tenx, u16 type, fu_kesk_entry_t *entry);
/* The name of the store's saved copy. */
FU_EXPORT char *fu_kesk_uri_saved_get(u32 type, fu_kesk_entry_t *entry);
/* The system manager's base URI of a store's saved copy. */
FU_EXPORT const char *fu_hadro_startup_cfg_uri_get(u32 type);

/* ---- open, create, conversion and snapshot -------------------------------- */

FU_EXPORT u32 fu_kesk_create_n_open(fu_kesk_entry_t *entry, void **slot, char *uri);
FU_EXPORT u32 fu_kesk_convert_to_latest_if_reqd(u16 tenx, fu_kesk_entry_t *entry, void **slot, char *uri);
/* Opens every installed store of the tenx again (is_gsync: not the
 * FU_KESK_FLAG_NO_GSYNC ones). */
FU_EXPORT u32 fu_kesk_reinit(u16 tenx, u32 is_gsync);
FU_EXPORT u32 fu_kesk_kesk_snapshot_uri(char *src_uri, char *dst_uri);
/* Replaces each store of the tenx with the copy delivered under base_uri;
 * the stores are left closed. */
FU_EXPORT u32 fu_kesk_complete_kesk_snapshot(u16 tenx, char *base_uri);

/* ---- adapters and service handles ------------------------------------- */

FU_EXPORT void *fu_wrap_kesk_open(char *uri, u32 *code);
FU_EXPORT u32 fu_wrap_kesk_destroy(char *uri);
FU_EXPORT u32 fu_wrap_kesk_snapshot(void *source, char *target_uri);
FU_EXPORT u32 fu_kesk_service_ref_get(u16 tenx, u32 type, void ***slot);
FU_EXPORT u32 fu_tenx_kesk_service_get(u16 tenx, u32 type, void **handle);
FU_EXPORT u32 fu_kesk_service_lz_get(u32 type, void **handle);

/* ---- set-up at start-up and restart ----------------------------------- */

FU_EXPORT u32 fu_global_kesk_initialize(fu_global_kesk_service_list_t *list);
/* Calls cb for every installed store entry of every tenx: the first non-zero
 * result, FU_OK after a complete walk or for a NULL cb, the table's code when
 * no store is installed (FU_ERR_HT_END; FU_ERR_HT_NOT_INIT before the store
 * layer was set up). */
FU_EXPORT u32 fu_kesk_walk_kesk(u32 (*cb)(fu_kesk_entry_t *entry, void *arg), void *arg);
/* Write-mem of the tenx under the URI prefix: every store but the debug store
 * through its own write-mem callback, or, with FU_KESK_FLAG_SAVE_TO_STARTUP
 * and open, as a snapshot to its saved-copy URI; then the application part.
 * FU_OK; FU_ERR_BAD_ARG (asserted, nothing saved) for a NULL prefix; the code
 * of a failed handle look-up or snapshot, which ends the save; else the first
 * failure of a store callback or of the application part. */
FU_EXPORT u32 fu_kesk_write_mem(u16 tenx, const char *prefix);
/* One store's own write-mem callback with its saved-copy URI under prefix:
 * the callback's result (FU_OK without one, FU_ERR_FAILURE when the URI
 * cannot be completed). */
FU_EXPORT u32 fu_per_kesk_write_mem_callback(char *prefix, fu_kesk_entry_t *entry);
/* The application part of write-mem: the hook fu_post_write_mem queues
 * changes of FU_KESK_TYPE_SAVED in a fresh context, which are written to the
 * saved-configuration store under prefix (adds, then deletes); the store is
 * closed and its slot cleared on every path.  FU_OK (also without the hook)
 * or the first failing code. */
FU_EXPORT u32 fu_kesk_write_mem_app_callback(u16 tenx, char *prefix);
/* Opens the store at uri into *slot (NULL when it could not be opened); the
 * open's status word.  The third argument is not used. */
FU_EXPORT u32 fu_open_saved_kesk(char *uri, void **slot, u32 unused);
/* Saves the own tenx's debug store under the prefix (NULL: the
 * debug-configuration URI) after destroying what is there, or through its
 * callback: FU_OK (also without a debug store, or with it closed), or the
 * snapshot's or callback's result. */
FU_EXPORT u32 fu_kesk_write_debug_config(const char *prefix);
/* Shrinks the open stores of the tenx whose free space is over the threshold
 * (second generation: none is read, only a negative threshold shrinks).
 * FU_OK or the first error; a failed handle-slot look-up ends it at once. */
FU_EXPORT u32 fu_kesk_shrink(u16 tenx, s32 threshold);
/* Closes the store of (tenx, type), destroys it at its URI (unless
 * FU_KESK_FLAG_KEEP_URI) and, with store sync on, its lazy-write copy, clears
 * the own tenx's mirror and removes and frees its entry: FU_OK,
 * FU_ERR_HT_NOT_FOUND when nothing is installed, FU_ERR_BAD_ARG for an
 * installed NULL entry, or the code of a failed handle-slot look-up. */
FU_EXPORT u32 fu_tenx_kesk_close_and_destroy(u16 tenx, u32 type);
/* Closes every installed store of the tenx (FU_TENX_ALL: of every tenx) and
 * destroys it unless FU_KESK_FLAG_NO_DESTROY or _RUNNING_CFG_KEEP; with
 * keep_no_gsync 1 stores with FU_KESK_FLAG_NO_GSYNC stay open.  FU_OK or the
 * first error. */
FU_EXPORT u32 fu_kesk_destroy_n_close_all_open_kesk(u16 tenx, fu_global_t *g, u32 keep_no_gsync);
/* The number of installed stores of the tenx with FU_KESK_FLAG_SAVE_TO_STARTUP
 * into *count.  FU_OK (FU_ERR_BAD_ARG for a NULL count). */
FU_EXPORT u32 fu_get_num_kesk_writemem_snapshot(u16 tenx, u32 *count);
/* Closes the handle in *slot (clearing it) and destroys the startup copy (the
 * store's URI followed by "_strup_copy") of the own tenx's store of the type.
 * FU_OK, or FU_ERR_BAD_ARG for a NULL slot or a type without a store URI. */
FU_EXPORT u32 fu_kesk_close_n_destroy_startup_copy(void **slot, u32 type);
/* Nothing to set up: FU_OK. */
FU_EXPORT u32 fu_kesk_entry_init(void);
/* Closes, destroys and uninstalls every store of the tenx (the other tenx's
 * stay), then releases the tenx's store tokens.  FU_OK. */
FU_EXPORT u32 fu_tenx_kesk_close_and_destroy_all(u16 tenx);
/* On the standby after global sync: every lazy-write store of the own tenx
 * is copied to its lazy-write copy, which is opened.  FU_OK, or the code of a
 * failed handle look-up (the stores after it get no copy). */
FU_EXPORT u32 fu_kesk_open_n_init_all_lazy_write_srv(void);
/* fu_tenx_kesk_close_and_destroy_all of the own tenx, and its result. */
FU_EXPORT u32 fu_global_kesk_closeout(void);
FU_EXPORT u32 fu_tenx_kesk_initialize(u16 tenx, fu_global_kesk_service_list_t *list);
FU_EXPORT u32 fu_tenx_kesk_debug_initialization(u16 tenx);
FU_EXPORT u32 fu_kesk_init(void);
FU_EXPORT u32 fu_kesk_check_for_destroy_n_snapshot(u16 tenx, fu_kesk_entry_t *entry);
typedef u32 (*fu_restore_kesk_data_fn_t)(u32 app_ctx);
FU_EXPORT u32 fu_global_kesk_init(fu_global_t *g, char *runtime_name, u16 runtime_ksize, u16 runtime_vsize,
                                  char *config_name, u16 config_ksize, u16 config_vsize, char *saved_name,
                                  fu_restore_kesk_data_fn_t restore, u32 uuid);
FU_EXPORT u32 fu_global_add_kesk_service(fu_global_kesk_service_t *desc);
FU_EXPORT u32 fu_global_add_new_kesk_entry(u32 unused, u32 type, u32 flags, char *name, char *base_uri,
                                           u16 max_key_size, u16 max_value_size);


/* Frees a whole chain from the node on (NULL: nothing), with what its nodes
 * own; the list record is the caller's.  Always 0. */
FU_EXPORT u32 fu_free_kesk_data_list(fu_kesk_data_node_t *node);
FU_EXPORT u32 fu_free_kesk_delete_key_list(fu_kesk_delete_key_node_t *node);

/* Discards the context's pending changes of (tenx or FU_TENX_ALL, type);
 * FU_KESK_TYPE_ALL removes the tenx's table lists too and an emptied table is
 * left without buckets.  0, or FU_ERR_BAD_ARG for a NULL context or a type
 * other than 1, 2 and 4 without an installed entry (of any tenx for
 * FU_TENX_ALL). */
FU_EXPORT u32 fu_tenx_clear_kesk_data(u16 tenx, fu_fsm_context_t *ctx, u32 type);
/* The same for every tenx in a tenx-aware service, else for the own tenx. */
FU_EXPORT u32 fu_clear_kesk_data(fu_fsm_context_t *ctx, u32 type);
/* 0 when every list holding changes belongs to one tenx, else
 * FU_ERR_KESK_TENX_MISMATCH; FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 fu_kesk_check_tenx_sanity(fu_fsm_context_t *ctx);
/* Moves every pending change of src into dst node by node, each merged as a
 * new queuing: runtime writes, config writes, runtime deletes, config
 * deletes, then each table list (writes, deletes).  src's saved list stays;
 * its table ends uninitialised.  0, 15 for NULL or equal contexts, or the
 * first code of a node that could not be placed (the node is freed). */
FU_EXPORT u32 fu_transfer_kesk_lists(fu_fsm_context_t *dst, fu_fsm_context_t *src);
/* A deep copy of a datum: FU_OK, FU_ERR_BAD_ARG, or FU_ERR_NO_MEMORY with
 * *copy NULL and nothing left allocated. */
FU_EXPORT u32 fu_kesk_datum_copy(const kesk_datum_t *src, kesk_datum_t **copy);
/* The printable form of a key, "<len, 0x...>", in one static 20-byte buffer
 * (overwritten by the next call); "NULL" for a NULL key or data pointer. */
FU_EXPORT char *fu_print_kesk_key(const kesk_datum_t *key);
/* Enrols the store of (tenx, type) in a second-generation batch when it takes
 * part in batches; 0 when it does not. */
FU_EXPORT u32 fu_kesk2_ops_add_db(u16 tenx, void *batch, u32 type);
/* Writes the changes queued on the global context at once; the commit's
 * status. */
FU_EXPORT u32 fu_flush_kesk_from_global_context(void);

/* Commits a context's pending changes and empties every list: mirrors the
 * changes of tenx 1 to 5 to the standby (store sync on, own tenx active),
 * adds the unsaved records (first generation, unless
 * FU_GLOBAL_FLAG_NO_UNSAVED_KEYS) or makes one operation batch per tenx for
 * the volatile stores (second generation), writes the own runtime and config
 * lists (adds first), every table list (deletes first), runs the batches
 * and clears the context.  Every step runs; the first error of a local step,
 * else the first failed send to the standby.  0 at once when nothing is
 * pending, 15 for NULL; fsm and event are not read. */
FU_EXPORT u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *fsm, fu_fsm_event_t *event);
/* fu_kesk_write(ctx, NULL, NULL). */
FU_EXPORT u32 fu_context_kesk_write(fu_fsm_context_t *ctx);
/* fu_kesk_write(ctx, NULL, NULL), a failure also traced. */
FU_EXPORT u32 fu_fsm_context_flush_kesk_updates(fu_fsm_context_t *ctx);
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

/* ---- restart restore and store sync to the standby ---- */

/* The restart restore of the own tenx's stores during the start-up: FU_OK at
 * once with fu_global.no_kesk_write; an assertion when the stores were not set
 * up.  FU_OK or the failed step's status. */
FU_EXPORT u32 fu_global_kesk_restore_n_init(fu_global_t *g);
/* The restart step of the positional start-up fu_global_init: FU_OK at once
 * with no_kesk_write; asserts unless the stores were set up; FU_OK or the
 * status of its failed step. */
FU_EXPORT u32 fu_global_handle_kesk_noskip(fu_global_t *g);

/* Switches store sync to the standby on, keeping the sync queue and the
 * restore flag (which must be 1: an assertion otherwise) and making the
 * payload buffer.  FU_OK. */
FU_EXPORT u32 fu_sync_kesk_to_standby_enable(u32 sync_q, u32 restore_flag);
/* 1 while store sync to the standby is enabled. */
FU_EXPORT u32 fu_is_sync_kesk_to_standby_enabled(void);
/* The restore flag given when store sync was enabled. */
FU_EXPORT u32 fu_sync_kesk_to_standby_restore_flag_get(void);
/* Switches store sync off; frees the payload buffer, keeps the sequence number. */
FU_EXPORT void fu_sync_kesk_to_standby_disable(void);
/* Sets the store-sync sequence number to 0. */
FU_EXPORT void fu_sync_kesk_to_standby_seqno_clear(void);

/* ---- the store sync payload (opcode FU_KESK_SYNC_OPCODE) ----
 * Every word big-endian, no padding: the payload header, then groups of a
 * group header and its records (add: K, key, V, value; delete: K, key). */
#define FU_SYNC_KESK_PAYLOAD_SIZE 65536u

#define FU_KESK_SYNC_OP_ADD_DATA         1u
#define FU_KESK_SYNC_OP_DELETE_KEYS      2u
#define FU_KESK_SYNC_OP_TILB_ADD_DATA    5u
#define FU_KESK_SYNC_OP_TILB_DELETE_KEYS 6u

/* Build modes: store lists, shared-database lists. */
#define FU_KESK_SYNC_MODE_KESK 1u
#define FU_KESK_SYNC_MODE_TILB 2u

typedef struct sync_kesk_to_standby_payload_s {
    u32 seqno;
    u32 is_first_in_chain;
    u32 is_last_in_chain;
    u32 num_kesk_operations;
} sync_kesk_to_standby_payload_t;

typedef struct fu_sync_kesk_op_hdr_s {
    u32 type; /* the whole type of the list the records come from */
    u32 op;   /* FU_KESK_SYNC_OP_* */
    u32 add;  /* 1 for ops 1 and 5, 0 for ops 2 and 6 */
    u32 count;
} fu_sync_kesk_op_hdr_t;

#ifdef __cplusplus
static_assert(sizeof(sync_kesk_to_standby_payload_t) == 16, "sync payload header");
static_assert(sizeof(fu_sync_kesk_op_hdr_t) == 16, "sync group header");
#endif

/* The one payload buffer (FU_SYNC_KESK_PAYLOAD_SIZE bytes) while store sync
 * is on; NULL otherwise. */
FU_EXPORT extern void *kesk_sync_large_pld;

/* Sends the shared-database lists of tenx in ctx to the standby (mode 2):
 * FU_OK, or the first failure (the rest is still sent). */
FU_EXPORT u32 fu_send_sync_to_standby(fu_fsm_context_t *ctx, u16 tenx);

/* Checks one received sync payload of len bytes: FU_OK when every group and
 * record it states lies inside len and every word is valid; FU_ERR_BAD_ARG
 * (with one error-log line) otherwise.  Nothing past len is read. */
FU_EXPORT u32 fu_sync_kesk_payload_check(const void *payload, u32 len);
/* One record of a checked payload: its group header (host order), the key and,
 * for add records, the value (NULL and 0 for deletes). */
typedef u32 (*fu_sync_kesk_record_fn_t)(void *arg, const fu_sync_kesk_op_hdr_t *group, const u8 *key,
                                        u32 key_len, const u8 *value, u32 value_len);
/* Checks the payload, then hands every record to fn in payload order; stops
 * at the first non-zero result of fn and returns it.  FU_ERR_BAD_ARG for a
 * payload that fails the check (fn is then never called). */
FU_EXPORT u32 fu_sync_kesk_payload_walk(const void *payload, u32 len, fu_sync_kesk_record_fn_t fn, void *arg);

/* ---- whole-store actions (opcode FU_KESK_SYNC_ACTIONS_OPCODE) ----
 * One action per message, eight big-endian words: seqno 0, is_first 1,
 * is_last 1, operations 1, length 12, then the action and its two
 * arguments. */
#define FU_KESK_SYNC_ACTION_SNAPSHOT           3u /* arg1 source type, arg2 target type */
#define FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE 4u /* arg1 the store type, arg2 0 */

typedef struct fu_sync_kesk_actions_payload_s {
    u32 seqno;
    u32 is_first_in_chain;
    u32 is_last_in_chain;
    u32 operations; /* number of actions */
    u32 length;     /* bytes of the action that follows */
    u32 action;     /* FU_KESK_SYNC_ACTION_* */
    u32 arg1;
    u32 arg2;
} fu_sync_kesk_actions_payload_t;

#ifdef __cplusplus
static_assert(sizeof(fu_sync_kesk_actions_payload_t) == 32, "whole-store action payload");
#endif

/* Destroys the store of (tenx, type) and opens it again empty (off active,
 * a flagged store's lazy-write copy too), after telling the standby.
 * FU_OK; FU_ERR_BAD_ARG when the store is not installed or cannot be
 * reopened; the handle look-up's or the copy's code. */
FU_EXPORT u32 fu_tenx_kesk_destroy_n_recreate(u16 tenx, u32 type);
/* Copies application store source into application store target, then
 * makes source empty (off active, flagged stores act on their lazy-write
 * copies), after telling the standby.  FU_OK; FU_ERR_BAD_ARG for a type
 * below 20 or source equal to target; the look-up's code; FU_ERR_KESK_NOT_OPEN
 * when the source is not open; the failed step's code (the target is then
 * open again, the source as the failed step left it). */
FU_EXPORT u32 fu_tenx_kesk_snapshot(u16 tenx, u32 source, u32 target);
/* Standby: runs the action of a received actions message on the stores of
 * the message's source tenx.  FU_OK (also for operations 0 and unknown
 * actions), FU_ERR_BAD_ARG for no payload, a payload under 32 bytes or a
 * source tenx outside 1 to 5, else the action's result. */
FU_EXPORT u32 fu_sync_kesk_actions_to_standby_apply(fu_fsm_event_t *event);
/* The handlers of actions 4 and 3 on the own tenx: the action's result,
 * FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 fu_sync_kesk_destroy_n_create_action(fu_sync_kesk_actions_payload_t *payload);
FU_EXPORT u32 fu_sync_kesk_snapshot_action(fu_sync_kesk_actions_payload_t *payload);

/* ---- immediate store operations ----
 * Written to the store at once, outside any context; mirrored first to the
 * standby (store sync on, the own tenx active).  Keys, values and arrays stay
 * the caller's.  FU_OK, FU_ERR_BAD_ARG for bad arguments (nothing sent or
 * written), the handle look-up's code, or the store's code. */
FU_EXPORT u32 fu_tenx_kesk_store(u16 tenx, u32 type, kesk_datum_t *key, kesk_datum_t *value);
FU_EXPORT u32 fu_tenx_kesk_delete(u16 tenx, u32 type, kesk_datum_t *key);
FU_EXPORT u32 fu_tenx_kesk_store_list(u16 tenx, u32 type, kesk_datum_list_t *list, u32 n);
/* The own tenx's runtime and config stores, or an application store. */
FU_EXPORT u32 fu_tenx_kesk_delete_list(u16 tenx, u32 type, kesk_datum_list_t *list, u32 n);
/* Ops 0 store, 1 delete; in the second generation any other op deletes, in
 * the first it refuses the list. */
FU_EXPORT u32 fu_tenx_kesk_list_ops(u16 tenx, u32 type, kesk_list_op_t *ops, u32 n);
/* The ops as one second-generation batch on the handle (not mirrored): the
 * batch's code; FU_ERR_BAD_ARG for a NULL handle or array or more than 65535
 * ops, FU_ERR_NO_MEMORY, or the batch set-up's code with nothing run. */
FU_EXPORT u32 fu_kesk2_list_ops(void *handle, kesk_list_op_t *ops, u32 n);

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
/* Fills lc_upgrade_ht (whatever ht says) from the line-card upgrade record
 * in the runtime store behind handle: FU_OK, also when there is no record;
 * FU_ERR_FAILURE for a record that is not exactly u32 n (n >= 1) and n
 * addresses, which loads nothing; a failed insert's code. */
FU_EXPORT u32 fu_restore_lc_upgrade_ht(void *ht, void *handle);
/* Takeover of the own tenx (another tenx: FU_OK, nothing done): with the
 * heartbeat switched off, the open lazy-write copy of every store replaces its
 * store and is destroyed.  FU_OK or the first error; a store whose fold
 * failed keeps its store closed and its copy open. */
FU_EXPORT u32 fu_kesk_close_n_destroy_all_lazy_write_srv(u16 tenx_id);
/* Restart while the own tenx is active-like (otherwise FU_OK, nothing done):
 * a lazy-write copy left behind replaces its store and is destroyed.  FU_OK or
 * the first error, as the takeover's fold. */
FU_EXPORT u32 fu_flush_all_lz_wr_srv(void);

FU_END_DECLS

#endif /* FU_KESK_H */
