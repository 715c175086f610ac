/*
 * fu_tilb.h - shared databases: the hooks the engine offers every event.
 */
#ifndef FU_TILB_H
#define FU_TILB_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_global_tilb_list_s fu_global_tilb_list_t;

/* Sets up the shared databases of a tenx from the declaration list: FU_OK or
 * an error. */
FU_EXPORT u32 fu_tenx_tilb_initialize(u16 tenx, fu_global_tilb_list_t *list);
/* On a standby, closes every installed shared database that is not global
 * (unless FU_GLOBAL_FLAG_NO_GSYNC): FU_OK or an error. */
FU_EXPORT u32 fu_standby_tilb_initialize(void);
/* Destroys the shared databases of a tenx: FU_OK or an error. */
FU_EXPORT u32 fu_tenx_tilb_destroy(u16 tenx);
/* Registers the token-query opcodes of the shared databases on a queue:
 * FU_OK or an error. */
FU_EXPORT u32 fu_setup_tilb_token_query_handler(u32 queue);
/* Global sync of the tenx's shared databases: copies under the base URI on
 * the active, taken over on the standby, reopened after the snapshot, and the
 * standby's writer databases.  FU_OK or an error. */
typedef struct pavo_msg_s pavo_msg_t;
FU_EXPORT u32 fu_tilb_gsync_snapshot(pavo_msg_t *msg, char *base, u32 arg);
FU_EXPORT u32 fu_tilb_gsync_ready(pavo_msg_t *msg, char *base, u32 arg);
FU_EXPORT u32 fu_tilb_post_snapshot_open(u16 tenx);
FU_EXPORT u32 fu_tilb_create_and_open_writer_tilb(u16 tenx);

/* Publisher hook: non-zero when the application's publisher took the message
 * (the engine then neither handles nor drops it); 0 otherwise. */
FU_EXPORT u32 fu_tilb_publisher_invoke_app_callback(fu_fsm_event_t *event);
/* Standby update of a mirrored shared-database update: FU_MSG_CONSUMED when
 * it took the event; any other value lets the event go on. */
FU_EXPORT u32 fu_tilb_handle_update(fu_fsm_event_t *event);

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

/* Sends the publisher information of every installed database to the debug
 * socket (always sent; after a failed send nothing more for the life of the
 * process); the walk's result. */
FU_EXPORT u32 fu_tilb_dump_publisher_info(int sockfd);

FU_END_DECLS

#endif /* FU_TILB_H */
