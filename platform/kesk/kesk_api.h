/*
 * kesk: the persistent key/value store client library, in two generations
 * (kesk_* and kesk2_*).  A store is named by a URI ("scheme:/a/b") and used
 * through an open handle; one handle type serves both generations.  Keys and
 * values pass as kesk_datum_t and stay the caller's.  Every call is
 * all-or-nothing: a call that fails leaves the store as it was.
 *
 * Results are u32 codes, 0 for success.
 */
#ifndef KESK_API_H
#define KESK_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A key or value: bytes and their length (8 bytes on the target). */
#ifndef KESK_DATUM_DEFINED
#define KESK_DATUM_DEFINED 1
typedef struct kesk_datum_s {
    void *data;
    uint32_t len;
} kesk_datum_t;
#endif

/* An open store (opaque; NULL: not open). */
typedef void kesk_handle_t;
/* An operation batch, built inside the caller's buffer. */
typedef void kesk2_ops_t;

/* One pair of a list call. */
typedef struct kesk_datum_list_s {
    kesk_datum_t *key;
    kesk_datum_t *data;
} kesk_datum_list_t;

/* First-generation parameter block: seven u16 words. */
typedef struct kesk_params_s {
    uint16_t word0;
    uint16_t max_key_size;   /* word 1 */
    uint16_t word2;
    uint16_t max_value_size; /* word 3 */
    uint16_t max_node_keys;  /* word 4: kept and reported, not enforced */
    uint16_t word5;
    uint16_t word6;
} kesk_params_t;

/* Second-generation creation parameters. */
typedef struct kesk2_params_s {
    uint32_t max_key_size;
    uint32_t max_value_size;
    uint32_t max_node_keys;
    uint32_t version;
} kesk2_params_t;

/* One operation of a list call or of a batch list: op 0 store, 1 delete
 * (the value is not read for a delete). */
typedef struct kesk_list_op_s {
    uint32_t op;
    kesk_datum_t *key;
    kesk_datum_t *data;
} kesk_list_op_t;

#define KESK_OP_STORE  0u
#define KESK_OP_DELETE 1u

/* Codes. */
#define SYSERR_KESK_KEY_NOT_FOUND 0x40480003u /* a key to fetch or delete is not in the store */
#define SYSERR_KESK_BAD_ARG       0x80480001u /* NULL or unknown handle, length without bytes, bad flags or URI */
#define SYSERR_KESK_NO_STORE      0x80480002u /* no store at the URI */
#define SYSERR_KESK_STALE         0x80480003u /* the handle's store was destroyed or replaced */
#define SYSERR_KESK_LIMIT         0x80480004u /* a key or value over the store's limit */
#define SYSERR_KESK_TOO_MANY      0x80480005u /* over 4096 items, or over the batch buffer */
#define SYSERR_KESK_BATCH         0x80480006u /* batch misuse (no store enrolled, bad batch) */
#define SYSERR_KESK_IO            0x80480007u /* the store's file could not be read or written */
#define SYSERR_KESK_EXISTS        0x80480011u /* first-generation create: the store exists */

/* Defaults of a store created without a limit (0 or none). */
#define KESK_DEFAULT_MAX_KEY        512u
#define KESK_DEFAULT_MAX_VALUE      65535u
#define KESK_DEFAULT_MAX_NODE_KEYS  32u
/* Most items in one call. */
#define KESK_MAX_ITEMS              4096u

/* Second-generation open flags. */
#define KESK2_OPEN_EXISTING 11u /* open an existing store only */
#define KESK2_OPEN_CREATE   27u /* create with the given parameters when missing; an existing store keeps its limits */

/* Batch buffer budget: 30 bytes, plus 10 per enrolled store, plus 20 per operation. */
#define KESK2_OPS_BASE_SIZE  30u
#define KESK2_OPS_DB_SIZE    10u
#define KESK2_OPS_OP_SIZE    20u

/* ---- second generation ---- */

kesk_handle_t *kesk2_open(const char *uri, uint32_t flags, uint32_t owner_uuid, uint32_t mode,
                          const kesk2_params_t *params, uint32_t *code);
/* NULL, unknown and stale handles are ignored. */
void kesk2_close(kesk_handle_t *h);
uint32_t kesk2_destroy(const char *uri);
uint32_t kesk2_get_params(kesk_handle_t *h, kesk2_params_t *params);
/* Replaces the content and limits of dst's store with a copy of src's. */
uint32_t kesk2_snapshot(kesk_handle_t *src, kesk_handle_t *dst);
uint32_t kesk2_store(kesk_handle_t *h, const kesk_datum_t *key, const kesk_datum_t *value);
/* Stores n pairs (at most 4096) in array order. */
uint32_t kesk2_store_list(kesk_handle_t *h, const kesk_datum_list_t *list, uint32_t n);
/* Deletes n keys (at most 4096): every present key goes; SYSERR_KESK_KEY_NOT_FOUND
 * when one of them was missing. */
uint32_t kesk2_delete(kesk_handle_t *h, const kesk_datum_t *keys, uint32_t n);
/* The value, valid until the next call of this library; NULL with the code. */
kesk_datum_t *kesk2_fetch(kesk_handle_t *h, const kesk_datum_t *key, uint32_t *code);
/* Compacts the store; the returned handle replaces h, which becomes stale. */
kesk_handle_t *kesk2_shrink(kesk_handle_t *h, uint32_t *code);

/* Batches: init, then per store kesk2_ops_add_db and its operations, then one
 * exec, which applies every operation of every store in add order, or none.
 * A store or operation over the buffer's budget is refused with
 * SYSERR_KESK_TOO_MANY, and the exec of that batch then fails the same way.
 * A NULL store may be enrolled: the operations that follow it are taken and
 * dropped at exec. */
kesk2_ops_t *kesk2_ops_init(void *buffer, uint32_t size, uint32_t *status);
uint32_t kesk2_ops_add_db(kesk2_ops_t *batch, kesk_handle_t *h);
uint32_t kesk2_ops_add(kesk2_ops_t *batch, uint32_t op, const kesk_datum_t *key, const kesk_datum_t *value);
uint32_t kesk2_ops_addlist(kesk2_ops_t *batch, const kesk_list_op_t *ops, uint16_t n);
uint32_t kesk2_ops_exec(kesk2_ops_t *batch);

uint32_t kesk_sysctl_set(uint32_t key, uint32_t value);

/* ---- first generation ---- */

kesk_handle_t *kesk_open(const char *uri, uint32_t *code);
/* Creates the store with the default limits; an existing store gives its
 * handle and SYSERR_KESK_EXISTS. */
kesk_handle_t *kesk_create(const char *uri, uint32_t *code);
uint32_t kesk_max_key(kesk_handle_t *h, uint32_t size);
uint32_t kesk_max_value(kesk_handle_t *h, uint32_t size);
uint32_t kesk_max_node_keys(kesk_handle_t *h, uint32_t keys);
uint32_t kesk_version_set(kesk_handle_t *h, uint32_t major, uint32_t minor);
uint32_t kesk_get_params(kesk_handle_t *h, kesk_params_t *params);
/* Raises each limit that the block makes larger (0 keeps it) and returns a
 * new handle; the old one becomes stale.  On failure the old one stays valid. */
kesk_handle_t *kesk_convert_layout(kesk_handle_t *h, const kesk_params_t *params, uint32_t flags,
                                   uint32_t *code);
uint32_t kesk_destroy(const char *uri);
/* Copies the open store to the URI, replacing a store there. */
uint32_t kesk_snapshot(kesk_handle_t *h, uint32_t flags, const char *uri);
uint32_t kesk_delete_list32(kesk_handle_t *h, const kesk_datum_list_t *list, uint32_t n);
uint32_t kesk_delete(kesk_handle_t *h, const kesk_datum_t *key);
uint32_t kesk_list_ops(kesk_handle_t *h, const kesk_list_op_t *ops, uint32_t n);
/* Bytes that a shrink would give back. */
uint32_t kesk_free_space(kesk_handle_t *h, uint32_t *free_bytes);

#ifdef __cplusplus
}
#endif

#endif /* KESK_API_H */
