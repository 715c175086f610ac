/*
 * tilb: the device's shared-database client library, and gtilb, its global
 * form.
 *
 * A database is named by its URI and holds key/value pairs.  One process,
 * the writer, changes it in transactions: tilb_write_ex stages one pending
 * write per database under a new write token, tilb_write_done commits it
 * and tilb_discard_token drops it.  The database context (tilb_get_context_len,
 * tilb_set_context) names each database of a write with its id and token, so
 * that a reader that gets the context in an update notification knows which
 * state to read.  Global databases are written with tilb_list_ops; the
 * completion comes back later through the exported gtilb_op_callback.
 *
 * Results are u32 codes, 0 for success.  A URI is refused when it is NULL,
 * empty or longer than TILB_MAX_URI_LEN bytes.
 */
#ifndef TILB_H
#define TILB_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A key or value: bytes and their length (the store library's record). */
#ifndef KESK_DATUM_DEFINED
#define KESK_DATUM_DEFINED 1
typedef struct kesk_datum_s {
    void *data;
    uint32_t len;
} kesk_datum_t;
#endif

#define TILB_MAX_URI_LEN 255u

/* ---- results ---- */

#ifndef SYSERR_KESK_EXISTS
#define SYSERR_KESK_EXISTS 0x80480011u         /* create: the database exists */
#endif
#define SYSERR_TILB_OPEN_ACCEPTED  0x411a0003u /* writer open again by the same writer */
#define SYSERR_TILB_NOENT          0x411a000fu /* no such database */
#define SYSERR_TILB_CREATE_SKIPPED 0x411a0013u /* blocking create: not made here, pass over it */

/* Refusals of this library. */
#define TILB_ERR_BAD_ARG     0x811a0001u /* bad URI, mode, count, list or operation */
#define TILB_ERR_NOT_WRITER  0x811a0002u /* the database is not open for writing by this process */
#define TILB_ERR_BUSY        0x811a0003u /* another live process writes the database */
#define TILB_ERR_PENDING     0x811a0004u /* the database has a pending write already */
#define TILB_ERR_NO_PENDING  0x811a0005u /* the database has no pending write */
#define TILB_ERR_TOO_BIG     0x811a0006u /* the write would pass the database's maximum size */
#define TILB_ERR_DESTROYING  0x811a0007u /* the database's removal has begun */
#define TILB_ERR_IO          0x811a0008u /* the database's files could not be read or written */
#define TILB_ERR_BAD_CONTEXT 0x811a0009u /* no database context in the message, or an unknown one */
#define TILB_ERR_NO_SNAPSHOT 0x811a000au /* no snapshot of the database under that base */
#define TILB_ERR_NO_GLOBAL_OP 0x811a000bu /* no accepted global write to give the context of */

/* ---- modes ---- */

#define TILB_CREATE_MODE_NORMAL 4u  /* a database of the tenx */
#define TILB_CREATE_MODE_GLOBAL 8u  /* a global database */
#define TILB_CREATE_MODE_GGTILB 16u /* a global database of the global tenx-aware form */

#define TILB_OPEN_PROBE  1u /* 0 when the database exists, else SYSERR_TILB_NOENT */
#define TILB_OPEN_READER 2u /* the same, for a reader */
#define TILB_OPEN_WRITER 3u /* open for writing: 0, SYSERR_TILB_OPEN_ACCEPTED or TILB_ERR_BUSY */

#define TILB_DEFAULT_MAX_SIZE 0x80000u /* bytes of keys and values, until tilb_set_maxsize */

/* ---- writes ---- */

#define TILB_OP_SET    0u
#define TILB_OP_DELETE 1u

/* One change of a write: set key to data, or delete key (data NULL). */
typedef struct tilb_kesk2_list_ops_s {
    uint32_t op;        /* TILB_OP_* */
    kesk_datum_t *key;
    kesk_datum_t *data;
} tilb_kesk2_list_ops_t;

/* The changes of one database in a write. */
typedef struct tilb_uri_list_ops_s {
    char *uri;
    tilb_kesk2_list_ops_t *ops;
    uint32_t num_ops;
} tilb_uri_list_ops_t;

/* One (node, error) pair of a failed blocking create. */
typedef struct tilb_create_err_s {
    uint32_t node;
    uint32_t err;
} tilb_create_err_t;

/* The database context: big-endian words TILB_CONTEXT_MAGIC, n, then n
 * pairs (database id, write token); the token is that of the pending
 * write, else the committed one. */
#define TILB_CONTEXT_MAGIC 0x544c4243u

/* ---- set-up ---- */

/* The transport queue of the database traffic. */
uint32_t tilb_register_pavo_queue(uint32_t queue);
/* Registers the update opcodes of the process's databases. */
uint32_t tilb_register(uint32_t *opcodes, uint32_t count);

/* Creates a database (modes TILB_CREATE_MODE_*): 0, or SYSERR_KESK_EXISTS. */
uint32_t tilb_create(const char *uri, uint32_t mode, uint32_t uuid, uint32_t mcast_addr);
/* The same, waiting for every node: 0, SYSERR_KESK_EXISTS,
 * SYSERR_TILB_CREATE_SKIPPED, or a failure code with *errlist pointing at
 * *errcount (node, error) pairs (the library's storage, valid until the
 * next call). */
uint32_t tilb_create_blocking(const char *uri, uint32_t mode, uint32_t uuid, uint32_t mcast_addr,
                              tilb_create_err_t **errlist, uint32_t *errcount);
/* Opens a database (modes TILB_OPEN_*); the last two words are 0. */
uint32_t tilb_open(const char *uri, uint32_t mode, uint32_t uuid, uint32_t arg1, uint32_t arg2);
/* Sets the maximum size of the database's keys and values together. */
uint32_t tilb_set_maxsize(const char *uri, uint32_t size);
/* The committed write token of the database (0 before the first write or
 * when there is no such database). */
uint32_t tilb_get_curr_token(const char *uri);

/* Ends this process's writing of the database; the database stays. */
uint32_t tilb_close(const char *uri);
/* Removes the database at once, its pending write included. */
uint32_t tilb_destroy(const char *uri);
/* An announced removal: after _begin every write is refused; _done removes
 * the database and names the queue and the create/delete opcode. */
uint32_t tilb_destroy_begin(const char *uri);
uint32_t tilb_destroy_done(const char *uri, uint32_t queue, uint32_t cr_del_opc);

/* Global sync: copies the committed content under the base (active), or
 * creates the database, closed, from the copy (standby). */
uint32_t tilb_write_snapshot(const char *uri, const char *base, uint32_t uuid);
uint32_t tilb_read_snapshot(const char *uri, const char *base, uint32_t uuid);

/* ---- writes ---- */

/* Stages one pending write per listed database, all or nothing: every
 * database exists, is open for writing by this process, has no pending
 * write, gets valid operations and stays within its maximum size. */
uint32_t tilb_write_ex(tilb_uri_list_ops_t *lists, uint8_t count);
/* The size of the context of the pending write(s): 16 for one database,
 * 8 + 8n for n. */
uint32_t tilb_get_context_len(const char *uri, uint32_t *len);
uint32_t tilb_get_context_len_ex(char **uris, uint32_t count, uint32_t *len);
/* Writes exactly that many bytes at the buffer's start. */
uint32_t tilb_set_context(const char *uri, void *buf);
uint32_t tilb_set_context_ex(char **uris, uint32_t count, void *buf);
/* Commits the pending write; its token becomes the committed one. */
uint32_t tilb_write_done(const char *uri);
/* Drops the pending write; its token is marked discarded. */
uint32_t tilb_discard_token(const char *uri);

/* The database that an update notification concerns, from the context at
 * the start of its payload: 0 with *uri (the library's storage, valid until
 * the next call), *token the first database's token and *count the number
 * of databases in the context; TILB_ERR_BAD_CONTEXT otherwise. */
uint32_t tilb_get_context(const pavo_msg_t *msg, char **uri, uint32_t *token, uint32_t *count);

/* After a restart, per transport queue: pending writes left by processes
 * that are gone are discarded. */
uint32_t tilb_recover(int fd);

/* ---- global writes ---- */

/* Accepts a global write of one database (validated like tilb_write_ex);
 * its completion comes later through gtilb_op_callback. */
uint32_t tilb_list_ops(const char *uri, tilb_kesk2_list_ops_t *ops, uint32_t count);
/* The operation context of this process's last accepted tilb_list_ops. */
uint32_t gtilb_get_context(uint32_t *op_ctx);

/* The program that uses the global client exports
 *     void gtilb_op_callback(uint32_t op_ctx, uint32_t a, uint32_t b, uint32_t c);
 * which the client calls, found by name, with the operation context and
 * three result words when a global write completes (a first word of 0:
 * applied). */

#ifdef __cplusplus
}
#endif

#endif /* TILB_H */
