/*
 * Test control of the tilb stand-in.
 *
 * Databases live in files under a root folder, so that readers in other
 * processes and a restarted writer see exactly what was committed:
 *
 *     <root>/side/<side>/<escaped URI>/   databases of modes 4 (per side)
 *     <root>/global/<escaped URI>/        databases of modes 8 and 16
 *     <root>/snap/<escaped base>/<escaped URI>   global-sync snapshots
 *     <root>/gone/<escaped folder>        id and token of a removed database
 *
 * A removed database (tilb_destroy, tilb_destroy_done) still answers
 * tilb_get_context_len and tilb_set_context with its last id and committed
 * token, so that its delete notification can carry its context; a new
 * database of the URI forgets that.
 * The root is $KELVO_TILB_ROOT, else "tilb" under the device root; the side
 * is $KELVO_TILB_SIDE, else "a".  A URI is escaped to [A-Za-z0-9._-] with
 * every other byte (and a leading '.') as %XX.  A database folder holds "meta" (id, uuid, mode,
 * maximum size, writer, next token, discarded tokens), "data" (the
 * committed pairs and their token) and, while there is one, "pending" (the
 * pending write, its token and process).  Every change is written to a
 * temporary file, fsync'ed and renamed, under an flock of the root; nothing
 * is kept in memory between calls.  KELVO_TILB_CRASH=fn:n:before|after arms
 * a crash point for a child and KELVO_TILB_FSYNC=0 switches fsync off;
 * environment values are read at the first call.
 */
#ifndef TILB_CTL_H
#define TILB_CTL_H

#include <stdint.h>

#include "tilb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the call record, armed failures, crash points, scripted answers
 * and this process's last global operation, and records again; files,
 * root, side and the fsync switch are kept. */
void tilb_ctl_reset(void);
/* Removes every database, snapshot and counter under the root. */
void tilb_ctl_wipe(void);

/* Root folder within this process (overrides KELVO_TILB_ROOT and the
 * default) and the side (overrides KELVO_TILB_SIDE; NULL: "a"). */
void tilb_ctl_set_root(const char *folder);
const char *tilb_ctl_root(void);
void tilb_ctl_set_side(const char *side);
const char *tilb_ctl_side(void);
/* 0: changes are renamed into place without fsync (default 1). */
void tilb_ctl_set_fsync(int on);
/* The folder of a database of this side (or of global/ when it lives
 * there), static storage; NULL for a refused URI. */
const char *tilb_ctl_path(const char *uri);

/* ---- calls and failures ---- */

/* Calls of an API function by name (e.g. "tilb_write_ex"). */
uint32_t tilb_ctl_call_count(const char *fn);
/* The next (nth following) call of fn returns code and has no effect.
 * 0, or -1 for an unknown name. */
int tilb_ctl_fail_next(const char *fn, uint32_t code);
int tilb_ctl_fail_nth(const char *fn, uint32_t nth, uint32_t code);

/* Crash point: SIGKILL at the nth following call of fn, before it has any
 * effect, or after its effect is on disk.  0, or -1 for an unknown name. */
#define TILB_CTL_CRASH_BEFORE 0
#define TILB_CTL_CRASH_AFTER  2
int tilb_ctl_crash_at(const char *fn, uint32_t n, int when);

/* What tilb_create_blocking answers for the URI: 0 (it creates the
 * database), SYSERR_KESK_EXISTS (it makes sure the database exists),
 * SYSERR_TILB_CREATE_SKIPPED (nothing), or another code with the n pairs
 * (copied) as its error list (nothing).  uri NULL forgets every script;
 * unscripted URIs are created like tilb_create. */
void tilb_ctl_script_create_blocking(const char *uri, uint32_t code, const tilb_create_err_t *pairs, uint32_t n);

/* ---- call record ---- */

/* One call, oldest first; also entered in the stand-ins' call journal
 * (library "tilb", the first URI and the words as arguments, the code as
 * result).  Strings and arrays stay valid until tilb_ctl_reset. */
typedef struct tilb_ctl_op_s {
    uint32_t db;          /* index of the call's URI the operation belongs to */
    uint32_t op;          /* TILB_OP_* */
    const uint8_t *key;
    uint32_t key_len;
    const uint8_t *value; /* NULL for a delete */
    uint32_t value_len;
} tilb_ctl_op_t;

typedef struct tilb_ctl_call_s {
    uint64_t seq;             /* the call journal's sequence number */
    const char *fn;
    uint32_t uri_count;
    const char *const *uris;  /* the URIs handed in ("" for a NULL one) */
    uint32_t mode;            /* create/open mode */
    uint32_t uuid;
    uint32_t arg;             /* mcast address, size, queue, opcode count, descriptor or operation context */
    uint32_t arg2;            /* create/delete opcode of tilb_destroy_done */
    uint32_t token_count;
    const uint32_t *tokens;   /* tokens made, committed, discarded or put into a context */
    uint32_t op_count;
    const tilb_ctl_op_t *ops; /* copies of the operations handed in */
    uint32_t result;
} tilb_ctl_call_t;

uint32_t tilb_ctl_record_count(void);
/* The ith call (NULL past the end). */
const tilb_ctl_call_t *tilb_ctl_record_get(uint32_t i);
/* The last call of fn (NULL when none). */
const tilb_ctl_call_t *tilb_ctl_record_last(const char *fn);
/* With on 0 nothing is recorded, here or in the journal (benchmarks); on
 * again after reset. */
void tilb_ctl_set_recording(int on);

/* ---- reading the files ---- */

typedef struct tilb_ctl_stat_s {
    uint32_t id;             /* never reused under the root */
    uint32_t uuid;
    uint32_t mode;           /* create mode */
    uint32_t mcast_addr;
    uint32_t max_size;
    int32_t writer_pid;      /* 0: no writer */
    uint32_t writer_alive;
    uint32_t destroying;     /* tilb_destroy_begin was called */
    uint32_t token;          /* committed token */
    uint32_t next_token;
    uint32_t items;          /* committed pairs */
    uint32_t size;           /* bytes of committed keys and values */
    uint32_t has_pending;
    uint32_t pending_token;
    int32_t pending_pid;
    uint32_t pending_ops;
} tilb_ctl_stat_t;
/* 1 and the database's state, 0 when there is none, -1 for a refused URI. */
int tilb_ctl_stat(const char *uri, tilb_ctl_stat_t *out);
/* The committed value of key: 0 (at most *len bytes copied, *len set to
 * its length), 1 when the key is absent, -1 when there is no database. */
int tilb_ctl_get(const char *uri, const void *key, uint32_t key_len, void *value, uint32_t *len);
/* Calls fn for every committed pair in key order (pending: the pairs the
 * pending write would leave); the number of pairs, -1 without database. */
typedef void (*tilb_ctl_pair_fn)(const void *key, uint32_t key_len, const void *value, uint32_t value_len,
                                 void *arg);
int tilb_ctl_dump(const char *uri, tilb_ctl_pair_fn fn, void *arg);
int tilb_ctl_dump_pending(const char *uri, tilb_ctl_pair_fn fn, void *arg);

#define TILB_CTL_TOKEN_UNKNOWN   0 /* never made */
#define TILB_CTL_TOKEN_PENDING   1
#define TILB_CTL_TOKEN_COMMITTED 2 /* the committed token or an older committed one */
#define TILB_CTL_TOKEN_DISCARDED 3
/* The state of a token of the database, -1 when there is no database. */
int tilb_ctl_token_state(const char *uri, uint32_t token);
/* Waits at most ms for the token to be committed or discarded; its state
 * then (or at the deadline), -1 when there is no database. */
int tilb_ctl_wait_token(const char *uri, uint32_t token, int ms);
/* The URI of the database with the id, this side's or global (static
 * storage), NULL when none has it. */
const char *tilb_ctl_uri_of_id(uint32_t id);

/* An update notification's payload taken apart: the context, the u32 flag
 * word in host order, the 16-byte big-endian header TLV {u16 1, u16 12,
 * ctx_size, hdr_size, total_size}, and the application's part after it. */
#define TILB_CTL_MAX_CTX_DBS 8
typedef struct tilb_ctl_update_s {
    uint32_t db_count;
    uint32_t ids[TILB_CTL_MAX_CTX_DBS];
    uint32_t tokens[TILB_CTL_MAX_CTX_DBS];
    uint32_t ctx_size;
    uint32_t flag;
    uint32_t hdr_size;
    uint32_t total_size;
    const uint8_t *app;  /* inside the payload given */
    uint32_t app_len;
} tilb_ctl_update_t;
/* 0, or -1 for a payload that is not such a notification (sizes that do
 * not agree with each other or with len, more than 8 databases). */
int tilb_ctl_decode_update(const void *payload, uint32_t len, tilb_ctl_update_t *out);

/* ---- global writes ---- */

/* Completes a global write accepted by tilb_list_ops in any process: with
 * a 0 it is applied, else dropped; then the program's gtilb_op_callback
 * (found by name) gets (op_ctx, a, b, c), also for an unknown context.
 * 0, 1 when no write has the context, -1 when there is no callback. */
int tilb_ctl_gtilb_complete(uint32_t op_ctx, uint32_t a, uint32_t b, uint32_t c);

/* ---- registrations ---- */

/* The opcodes of the last tilb_register (count returned, at most max
 * copied) and the last queue of tilb_register_pavo_queue (0 when none). */
uint32_t tilb_ctl_registered_opcodes(uint32_t *out, uint32_t max);
uint32_t tilb_ctl_registered_queue(void);

#ifdef __cplusplus
}
#endif

#endif /* TILB_CTL_H */
