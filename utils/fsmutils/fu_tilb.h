/*
 * fu_tilb.h - shared databases: the declarations a service publishes, the
 * installed databases of each tenx (fu_global.tilb_ht), write contexts and
 * the transactional write with its update notification, create and delete
 * notifications, global writes, and the hooks the engine offers every event.
 *
 * Return codes beside the shared ones (fu_types.h): FU_ERR_TILB_* 91, 93 to
 * 97, 101 to 103, 106, 107, and FU_ERR_WALK_STOP (105) for walk callbacks.
 */
#ifndef FU_TILB_H
#define FU_TILB_H

#include "fu_types.h"
#include "kesk.h"
#include "pavo.h"
#include "tilb.h"

#include <sys/uio.h>

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_fsm_context_s fu_fsm_context_t;
typedef struct fu_global_s fu_global_t;
typedef struct fu_global_init_arg_s fu_global_init_arg_t;
typedef struct pavo_msg_s pavo_msg_t;

/* ---- values ------------------------------------------------------------ */

/* Bits of a declaration's and an installed entry's flags (at most 0x7fff). */
#define FU_TILB_FLAG_NO_SNAPSHOT     0x2u    /* left out of the global-sync snapshot */
#define FU_TILB_FLAG_SHARED          0x100u  /* set by installation on every entry */
#define FU_TILB_FLAG_COMMON_TAG      0x200u  /* carries a non-zero common tag */
#define FU_TILB_FLAG_GLOBAL          0x400u  /* global database: multicast address, no update opcodes */
#define FU_TILB_FLAG_GGTILB          0x800u  /* only tenx 1 of a global-tenx-aware service */
#define FU_TILB_FLAG_NO_CRDEL_NOTIF  0x2000u /* no create or delete notification */
#define FU_TILB_FLAG_MAX             0x7fffu

#define FU_TILB_DEFAULT_MAX_SIZE 0x80000u

/* Create and open modes. */
#define FU_TILB_CREATE_MODE_NORMAL 4u
#define FU_TILB_CREATE_MODE_GLOBAL 8u
#define FU_TILB_CREATE_MODE_GGTILB 16u
#define FU_TILB_OPEN_PROBE         1u /* 0: present, SYSERR_TILB_NOENT: absent */
#define FU_TILB_OPEN_WRITER        3u

/* Actions of a create/delete notification. */
#define FU_TILB_CRDEL_ACTION_CREATE 1u
#define FU_TILB_CRDEL_ACTION_DELETE 2u

/* Scatter entries of an update notification: header, payload, the caller's. */
#define FU_TILB_MAX_IOVEC 8u

/* Operations of a database write. */
#define FU_TILB_OP_SET    0u
#define FU_TILB_OP_DELETE 1u

/* ---- records ----------------------------------------------------------- */

/* A declaration of one published database, filled by the application. */
typedef struct fu_global_tilb_entry_s {
    u32 type;            /* at least FU_KESK_TYPE_APP_MIN; low 16 bits enter the key */
    u32 flags;           /* FU_TILB_FLAG_* */
    char *name;          /* required; the name service makes the URI from (tenx, name) */
    u32 cmn_tag;         /* non-zero with FU_TILB_FLAG_COMMON_TAG */
    u32 max_size;        /* bytes; FU_TILB_DEFAULT_MAX_SIZE by default */
    u32 *update_opc;     /* opcodes of the update notifications */
    u32 num_update_opc;
    u32 cr_del_opc;      /* opcode of the create and delete notifications */
    u32 token_query_opc; /* opcode of the readers' token query */
    u32 mcast_addr;      /* multicast address of a global database */
} fu_global_tilb_entry_t;

/* One node of the start-up list (memory type FU_MEM_fu_global_tilb_list_t):
 * a copy of the declaration owning a heap copy of the name and, without
 * FU_TILB_FLAG_GLOBAL, a copy of the opcode array (type
 * FU_MEM_fu_global_tilb_entry_pavo_opc_t). */
struct fu_global_tilb_list_s {
    fu_global_tilb_entry_t entry;
    struct fu_global_tilb_list_s *next;
};
typedef struct fu_global_tilb_list_s fu_global_tilb_list_t;

/* One installed database of one tenx, in fu_global.tilb_ht under
 * kesk_hash_key(tenx, type); a block of fu_kesk_entry_new.  name and uri are
 * heap strings owned by the entry; update_opc is the list node's array. */
typedef struct fu_tilb_pentry_s {
    u32 type;
    u32 flags;       /* the declaration's flags with FU_TILB_FLAG_SHARED */
    char *name;
    char *uri;       /* at most 255 characters */
    u32 cmn_tag;
    u32 max_size;
    u32 *update_opc;
    u32 num_update_opc;
    u32 cr_del_opc;
    u32 mcast_addr;
    u32 token_query_opc;
} fu_tilb_pentry_t;

/* Argument of the update-opcode walks: the count pass (array NULL) sums the
 * counts, the fill pass writes each opcode once. */
typedef struct fu_tilb_opc_walk_arg_s {
    u32 count;
    u32 filled;
    u32 *array;
} fu_tilb_opc_walk_arg_t;

/* Argument of the update-opcode match walk; the caller sets not_found to 1. */
typedef struct fu_tilb_opc_match_arg_s {
    u32 opc;
    u32 not_found;
} fu_tilb_opc_match_arg_t;

FU_ASSERT_SIZE_I386(fu_global_tilb_entry_t, 40);
FU_ASSERT_SIZE_I386(fu_global_tilb_list_t, 44);
FU_ASSERT_SIZE_I386(fu_tilb_pentry_t, 44);
FU_ASSERT_SIZE_I386(tilb_kesk2_list_ops_t, 12);
FU_ASSERT_SIZE_I386(tilb_uri_list_ops_t, 12);
FU_ASSERT_SIZE_I386(fu_tilb_opc_walk_arg_t, 12);
FU_ASSERT_SIZE_I386(fu_tilb_opc_match_arg_t, 8);
#ifdef __cplusplus
static_assert(sizeof(fu_tilb_pentry_t) <= sizeof(fu_kesk_entry_t), "an installed database is a store-entry block");
#else
_Static_assert(sizeof(fu_tilb_pentry_t) <= sizeof(fu_kesk_entry_t), "an installed database is a store-entry block");
#endif

/* Walk callback over the installed databases: 0 goes on, FU_ERR_WALK_STOP
 * ends the walk with 0, anything else ends it with that code. */
typedef u32 (*fu_tilb_walk_cb_t)(fu_tilb_pentry_t *entry, u16 tenx, void *arg);

/* ---- declarations and installation ---------------------------------------- */

/* Zeroes a declaration and sets max_size to FU_TILB_DEFAULT_MAX_SIZE: FU_OK,
 * or FU_ERR_BAD_ARG (asserted) for NULL. */
FU_EXPORT u32 fu_global_tilb_default_arg(fu_global_tilb_entry_t *decl);
/* Checks a declaration and pushes a copy at the head of the argument's list
 * (the one added last is installed first).  FU_OK, FU_ERR_BAD_ARG (argument
 * unchanged) or FU_ERR_NO_MEMORY (nothing left allocated). */
FU_EXPORT u32 fu_init_arg_add_tilb(fu_global_init_arg_t *arg, const fu_global_tilb_entry_t *decl);
/* Installs one declaration for one tenx.  FU_OK; FU_ERR_BAD_ARG (already
 * installed); FU_ERR_TILB_GGTILB_NON_DEF_TENX; FU_ERR_TILB_GGTILB_NOT_TENX_AWARE;
 * FU_ERR_FAILURE when the name service gives no URI; FU_ERR_NO_MEMORY; or the
 * table's insert code. */
FU_EXPORT u32 fu_tilb_entry_install(fu_global_t *g, u16 tenx, const fu_global_tilb_entry_t *decl);
/* Installs one declaration for a tenx after the start-up: FU_OK,
 * FU_ERR_BAD_ARG or the install's code. */
FU_EXPORT u32 fu_tenx_add_tilb(u16 tenx, fu_global_tilb_entry_t *decl);
/* Hex dump of a buffer into the debug trace, 16 values a line. */
FU_EXPORT void print_buf(const u8 *buf, u32 len, const char *label);

/* ---- set-up per tenx ----------------------------------------------------- */

/* Sets up the shared databases of a tenx from the declaration list: FU_OK
 * (also when single databases failed to install), KELVO_TILB_ERR_NO_UUID,
 * KELVO_TILB_ERR_NO_QUEUE, or FU_ERR_FAILURE (no table, or the tenx's queue
 * could not be found: it is then not registered).  Outside a
 * global-tenx-aware service the list is used up (fu_global.tilb_list is
 * cleared when it pointed into it). */
FU_EXPORT u32 fu_tenx_tilb_initialize(u16 tenx, fu_global_tilb_list_t *list);
/* On a standby, closes every installed shared database that is not global
 * (unless FU_GLOBAL_FLAG_NO_GSYNC): always FU_OK. */
FU_EXPORT u32 fu_standby_tilb_initialize(void);
/* Calls cb for each installed database with the tenx of its key. */
FU_EXPORT u32 fu_kesk_db_walk(fu_tilb_walk_cb_t cb, void *arg);
/* Registers the unique update opcodes of the own tenx's databases. */
FU_EXPORT u32 fu_tilb_register_update_opc(void);
FU_EXPORT u32 fu_kesk_db_walk_cb_get_n_fill_update_opc(fu_tilb_pentry_t *entry, u16 tenx,
                                                       fu_tilb_opc_walk_arg_t *arg);
/* Appends the entry's update opcodes not yet among the first *filled values. */
FU_EXPORT u32 fu_tilb_fill_update_opc(u32 *filled, u32 *array, const fu_tilb_pentry_t *entry);
/* 1 when opc is among the first count values of array. */
FU_EXPORT u32 fu_tilb_is_opc_present(const u32 *array, u32 count, u32 opc);
/* Registers the token-query opcodes of every installed database on a queue:
 * FU_OK or the first failure. */
FU_EXPORT u32 fu_setup_tilb_token_query_handler(u32 queue);
FU_EXPORT u32 fu_tilb_register_token_query_opc(fu_tilb_pentry_t *entry, u16 tenx, u32 queue);
/* 1 when opc is the create/delete opcode (*is_create_del 1) or an update
 * opcode (*is_create_del 0) of a non-global database of the tenx; else 0. */
FU_EXPORT u32 fu_tilb_is_create_del_or_update_opcode(u16 tenx, u32 opc, u32 *is_create_del);
/* Match callback: stops at an update opcode of a database of the system
 * manager's current tenx (arg: fu_tilb_opc_match_arg_t). */
FU_EXPORT u32 fu_tilb_walk_cb_match_update_opc(fu_tilb_pentry_t *entry, u16 tenx, fu_tilb_opc_match_arg_t *arg);

/* ---- publisher databases ------------------------------------------------- */

/* Creates, opens and announces every installed database of the tenx and
 * marks the process as publisher: FU_OK, FU_ERR_BAD_ARG (GGTILB outside a
 * global-tenx-aware service), or the first failure of a create, an open, a
 * notification or a size call (a skipped database counts as done). */
FU_EXPORT u32 fu_tilb_create_and_open_writer_tilb(u16 tenx);
/* The same, only on an active supervisor or with FU_GLOBAL_FLAG_NO_GSYNC;
 * else FU_OK at once. */
FU_EXPORT u32 fu_create_tilbs(u16 tenx);
/* Sends the publisher information of every installed database to the debug
 * socket; after a failed send the rest of that dump is not sent.  The walk's
 * result. */
FU_EXPORT u32 fu_tilb_dump_publisher_info(int sockfd);
FU_EXPORT u32 fu_dump_pentry(fu_tilb_pentry_t *entry, u16 tenx, int sockfd);

/* ---- write contexts ------------------------------------------------------ */

/* Initialises a write context as fu_fsm_context_init does. */
FU_EXPORT void fu_tilb_context_init(fu_fsm_context_t *ctx);
/* Queues a write of key with data (a deletion of key) into database type of
 * tenx: the store layer's codes, FU_ERR_TILB_NOT_FOUND or
 * FU_ERR_TILB_NOT_SHARED (context unchanged). */
FU_EXPORT u32 fu_tenx_add_tilb_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key, u32 free_key,
                                    kesk_datum_t *data, u32 free_data);
FU_EXPORT u32 fu_tenx_add_tilb_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key,
                                             u32 free_key);
/* Frees the queued changes of every list (the lists stay): FU_OK, or
 * FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 fu_tilb_context_cleanup(fu_fsm_context_t *ctx);
/* Releases the context with fu_fsm_context_cleanup. */
FU_EXPORT u32 fu_tilb_context_destroy(fu_fsm_context_t *ctx);

/* ---- writes -------------------------------------------------------------- */

/* Checks the databases of a write context (notify 1: local write, 0: global
 * write) and builds the array of their URIs when uris is given. */
FU_EXPORT u32 fu_tilb_validate_info(u16 tenx, fu_fsm_context_t *ctx, u32 notify, u32 opc, u32 *count,
                                    char ***uris);
/* Fills one write-call entry from one list: FU_OK, FU_ERR_NO_MEMORY,
 * FU_ERR_BAD_ARG. */
FU_EXPORT u32 fu_tilb_fill_uri_list_ops_entry(u16 tenx, fu_kesk_list_t *list, tilb_uri_list_ops_t *out);
/* Discards the pending write of each database: the last discard's code. */
FU_EXPORT u32 fu_discard_tilb_write(char **uris, u32 count);
/* The publisher's write of a context: all databases in one write, mirrored
 * to the standby, one update notification to (node, sap, opc) carrying the
 * databases' context in front of the payload, then confirmed (or discarded
 * when the notification failed on an active supervisor; any failure after the
 * write discards it too).  The context's queued changes are emptied on every
 * path after the validation.  FU_OK or the first failing step's code. */
FU_EXPORT u32 fu_tenx_tilb_write_and_notify_local(u16 tenx, fu_fsm_context_t *ctx, u32 app_sap, u32 node, u32 sap,
                                                  u32 opc, void *payload, u32 len, void *out_ref,
                                                  pavo_send_opts_t *send_opts);
/* The write of one global database; with an FSM context its completion is
 * expected as an outstanding response of kind FU_EVENT_CAT_GTILB_OP.  After
 * the service accepted the write the context is emptied on every path. */
FU_EXPORT u32 fu_tenx_tilb_write_global(u16 tenx, fu_fsm_context_t *write_ctx, fu_fsm_context_t *fsm_ctx,
                                        void *app_ref);
/* Completion of a global write, called by the global client by name. */
FU_EXPORT void gtilb_op_callback(u32 id, u32 a, u32 b, u32 c);

/* ---- create and delete notifications ---------------------------------------- */

FU_EXPORT u32 fu_tilb_send_create_delete_notifn(u16 tenx, u32 type, fu_tilb_pentry_t *entry, u32 action);
FU_EXPORT u32 fu_tilb_send_crdel_notif_ver(u16 tenx, u32 type, fu_tilb_pentry_t *entry, u32 action);
FU_EXPORT u32 fu_tilb_send_create_delete_notif_old(u16 tenx, u32 type, fu_tilb_pentry_t *entry, u32 action);
FU_EXPORT u32 fu_tilb_prepare_create_del_notif(fu_tilb_pentry_t *entry, u32 action, pavo_send_opts_t *opts,
                                               struct iovec iov[2], void **msg_buf, void **ctx_buf);

/* ---- global sync, recovery and destroy ----------------------------------- */

/* Destroys the installed database under key (kesk_hash_key of tenx and
 * type): the entry leaves the table, the database is closed, its removal
 * announced and, unless FU_TILB_FLAG_NO_CRDEL_NOTIF, a delete notification
 * sent; the removal is completed on the tenx's queue; the entry is freed.
 * tilb failures are traced and the destroy goes on.  The table's code
 * (FU_ERR_HT_NOT_FOUND: nothing done), FU_ERR_FAILURE when the tenx's queue
 * cannot be found (the removal is then not completed; the entry is still
 * freed), else FU_OK.  fu_kesk_tilb_entry_destroy is the same. */
FU_EXPORT u32 fu_kesk_tilb_entry_destroy(u32 key);
FU_EXPORT u32 fu_kesk_tilb_entry_destroy_ver(u32 key);
/* Legacy form: closed and removed in one call, then the delete notification
 * (unless FU_TILB_FLAG_NO_CRDEL_NOTIF); the table's code, else the
 * notification's result (FU_OK without one). */
FU_EXPORT u32 fu_kesk_tilb_entry_destroy_old(u32 key);
/* Destroys every installed database of a tenx (a failing one is traced and
 * asserted, the others still go): always FU_OK. */
FU_EXPORT u32 fu_tenx_tilb_destroy(u16 tenx);
/* Global sync of the shared databases of the message's tenx that carry
 * neither FU_TILB_FLAG_NO_SNAPSHOT nor FU_TILB_FLAG_GLOBAL; the last word is
 * not used.  Active: a snapshot of each under the base URI, all tried;
 * FU_OK or the first failed write's code. */
FU_EXPORT u32 fu_tilb_gsync_snapshot(pavo_msg_t *msg, char *base, u32 arg);
/* Standby: each database is made absent (a present one is closed, destroyed
 * and announced as deleted) and read from its snapshot, or created empty
 * when that fails; always FU_OK. */
FU_EXPORT u32 fu_tilb_gsync_ready(pavo_msg_t *msg, char *base, u32 arg);
/* Creates the database of (tenx, type) empty and closed, marking the process
 * as publisher: FU_OK or SYSERR_KESK_EXISTS, FU_ERR_BAD_ARG when it is not
 * installed, else the create's code. */
FU_EXPORT u32 fu_tilb_create_writer_tilb_on_snapshot_failure(u16 tenx, u16 type);
/* Standby completion: each database opened for writing and announced, then
 * the reader side's set-up retried.  FU_OK, or the first failed open's code
 * (the later databases stay closed and nothing is retried). */
FU_EXPORT u32 fu_tilb_post_snapshot_open(u16 tenx);
/* Drops and frees the shared-database store-sync messages that the standby
 * still holds for the tenx. */
FU_EXPORT void fu_tilb_ha_recover_switchover(u16 tenx);
/* Restart recovery: every held shared-database store-sync message dropped and
 * freed, then, when databases are installed, each transport queue of
 * fu_global.psel recovered.  0, or the table's code when no database is
 * installed. */
FU_EXPORT u32 fu_tilb_ha_recover_restart(void);
typedef struct fu_psel_q_entry_s fu_psel_q_entry_t;
/* Recovers one transport queue of the priority select (other entries are left
 * alone); always 0. */
FU_EXPORT int fu_tilb_pavo_queue_recover(fu_psel_q_entry_t *entry);

/* ---- engine hooks -------------------------------------------------------- */

/* Publisher hook: the application hook's result for a publisher's own local
 * update notification (non-zero: taken, the engine neither handles nor drops
 * it); 0 for every other event. */
FU_EXPORT u32 fu_tilb_publisher_invoke_app_callback(fu_fsm_event_t *event);
/* 1 when an installed database of any tenx has exactly this URI. */
FU_EXPORT u32 fu_is_tilb_created_by_pblr(const char *uri);
/* Standby update: a mirrored update notification (enqueue begin) of a
 * database replays the held shared-database store-sync messages; a mirrored
 * create/delete notification is only decoded.  Never takes the event: 0, or
 * the drain's code after a failed replay. */
FU_EXPORT u32 fu_tilb_handle_update(fu_fsm_event_t *event);
/* The standby's commit of one replayed write context: validated (its code at
 * once, the changes kept, when that fails), written and confirmed database by
 * database, without a context set or a notification; the context's changes
 * are emptied.  FU_OK or the first failing step's code. */
FU_EXPORT u32 fu_tilb_write_on_standby(u16 tenx, fu_fsm_context_t *ctx, u32 opc);

FU_END_DECLS

#endif /* FU_TILB_H */
