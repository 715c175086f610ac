/*
 * The kelvo client library: the shared-database side of message handling
 * (messages of the databases a service reads) and the hook that sees every
 * message before it is released.
 */
#ifndef KELVO_CLIENT_H
#define KELVO_CLIENT_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the shared-database client. */
#define KELVO_TILB_OK 0u
#define KELVO_TILB_MSG_HANDLED 0x41270002u   /* handled; the caller drops it */
#define KELVO_TILB_ERR_NO_UUID 0x41270005u
#define KELVO_TILB_ERR_NO_QUEUE 0x41270006u
#define KELVO_TILB_MSG_CONSUMED 0x41270007u  /* taken; the caller must not touch it */

/* Offers a received message to the shared-database client: KELVO_TILB_MSG_CONSUMED,
 * KELVO_TILB_MSG_HANDLED, or any other value for a message that is not its. */
uint32_t kelvo_tilb_process_msg(uint32_t sap, const pavo_msg_t *msg);

/* Called right before a message is released; the result is informational. */
int kelvo_pre_pavo_drop(uint32_t sap, const pavo_msg_t *msg);

/* Prints the shared databases the service reads on the debug socket fd, one
 * line each.  0, or -1 when a line could not be sent. */
int kelvo_client_dbg_print_all_db(int fd);
/* Global sync of the shared databases: the active writes its copies under
 * the base URI, the standby takes them.  0 on success. */
int kelvo_tilb_gsync_snapshot(const pavo_msg_t *msg, const char *uri, uint32_t arg);
int kelvo_tilb_gsync_ready(const pavo_msg_t *msg, const char *uri, uint32_t arg);

/* ---- shared databases of the publisher ---- */

#define KELVO_TILB_ERR_BAD_ARG 0x41270008u  /* a NULL or bad argument, a bad record */
#define KELVO_TILB_ERR_NO_ROOM 0x41270009u  /* too little room for the encoding */
#define KELVO_TILB_ERR_BAD_TLV 0x4127000au  /* the bytes are no such encoding */

/* The URI of a tenx's database of the name: "tilb:/t<tenx>/<name>" (this
 * library's storage, valid until the next call). */
const char *kelvo_tilb_get_name(uint16_t tenx, const char *name);
/* Registers the opcode on which readers query a database's write token. */
uint32_t kelvo_register_token_query_opc(uint32_t queue, uint32_t opc);

/* The retry of the reader side's set-up.  The caller zeroes the record and
 * sets `version` to 1; the call sets `status`. */
#define KELVO_TILB_RETRY_VERSION 1u
#define KELVO_TILB_RETRY_STATUS_DONE 1u
typedef struct kelvo_tilb_retry_arg_s {
    uint32_t version;  /* word 0 */
    uint32_t flags;    /* word 1 */
    uint32_t status;   /* word 2, set by the call */
    uint32_t rsvd[5];
} kelvo_tilb_retry_arg_t;
/* 0 with status KELVO_TILB_RETRY_STATUS_DONE, or KELVO_TILB_ERR_BAD_ARG
 * (status set to it) for a NULL record or a version other than 1. */
uint32_t kelvo_tilb_subscriber_retry_sharedb_init(kelvo_tilb_retry_arg_t *arg);

/* The shared-database client's assertion: reports a false condition. */
void kelvo_tilb_assert(int cond, const char *fn, int line);

/* The mark of the process that publishes shared databases. */
void fu_tilb_set_publisher(uint32_t on);
uint32_t fu_tilb_is_publisher(void);

/* The header record of an update notification. */
typedef struct fu_tilb_update_msg_hdr_s {
    uint32_t ctx_size;   /* bytes of the database context */
    uint32_t hdr_size;   /* ctx_size + 4 + the record's encoded size */
    uint32_t total_size; /* hdr_size + the application's payload */
} fu_tilb_update_msg_hdr_t;

/* A create or delete notification of a database. */
#define KELVO_TILB_CRDEL_CREATE 1u
#define KELVO_TILB_CRDEL_DELETE 2u
typedef struct fu_tilb_crdel_msg_s {
    uint32_t action;  /* KELVO_TILB_CRDEL_* */
    char *uri;        /* decoded: points into the decoded bytes */
} fu_tilb_crdel_msg_t;

/* Encodings, big-endian and of fixed size: the header record as 16 bytes
 * {u16 1, u16 12, ctx_size, hdr_size, total_size}, the create/delete
 * message as 264 bytes {u16 2, u16 260, action, URI NUL-padded to 256}. */
#define KELVO_TILB_UPDATE_HDR_TLV_SIZE 16u
#define KELVO_TILB_CRDEL_TLV_SIZE 264u
#define KELVO_TILB_CRDEL_URI_SIZE 256u
uint32_t fu_tilb_update_msg_hdr_get_tlv_sz(const fu_tilb_update_msg_hdr_t *rec);
uint32_t fu_tilb_create_del_msg_get_tlv_sz(void);
/* Encodes count records at *buf + offset; *len is the room there and
 * becomes the bytes written; *tlvs is advanced by count.  *buf itself is
 * not moved.  KELVO_TILB_ERR_NO_ROOM when the room is too small,
 * KELVO_TILB_ERR_BAD_ARG for NULL arguments, a count of 0, or (create/
 * delete) a NULL URI or one of 256 bytes or more. */
uint32_t fu_tilb_update_msg_hdr_to_tlv(const fu_tilb_update_msg_hdr_t *rec, void **buf, uint32_t *len,
                                       uint32_t offset, uint32_t *tlvs, uint32_t count);
uint32_t fu_tilb_create_del_msg_to_tlv(const fu_tilb_crdel_msg_t *msg, void **buf, uint32_t *len, uint32_t offset,
                                       uint32_t *tlvs, uint32_t count);
/* Decodes one create/delete message from buf + offset (264 bytes are read:
 * the caller makes sure they are there); msg->uri points into buf.
 * 0, KELVO_TILB_ERR_BAD_ARG for NULL arguments or flags other than 0, or
 * KELVO_TILB_ERR_BAD_TLV for another type or length, an action other than
 * create or delete, or a URI without its NUL. */
uint32_t fu_tilb_create_del_msg_to_struct(fu_tilb_crdel_msg_t *msg, const void *buf, uint32_t offset,
                                          uint32_t flags);
/* Releases the store tokens the service holds for the tenx (after its stores
 * were destroyed).  0, or a negated error number. */
int kelvo_destroy_tokens_kesk(uint32_t tenx);

/* The client's per-tenx shared-database state of a further tenx of the
 * service: set up on the tenx's queue, and closed.  KELVO_TILB_OK or a code. */
uint32_t kelvo_tenx_tilb_init(uint16_t tenx, uint32_t queue);
uint32_t kelvo_tenx_tilb_close(uint16_t tenx);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_CLIENT_H */
