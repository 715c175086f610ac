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
