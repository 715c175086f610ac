/*
 * fsm_sup_dep.h - services around the engine: the system-manager pre-handler,
 * the sync-to-standby notice of an event, the line-card upgrade table, and the
 * FSM record kept in the stores under an FSM's keys.
 */
#ifndef FU_FSM_SUP_DEP_H
#define FU_FSM_SUP_DEP_H

#include "fu_types.h"
#include "fsm.h"
#include "hashtable.h"
#include "kesk.h"

FU_BEGIN_DECLS

/* Library opcodes. */
#define FU_SYNC_TO_STDBY_OPCODE     1522u
#define FU_KESK_SYNC_OPCODE         1523u
#define FU_TCA_RECORD_ALL_OPCODE    1524u
#define FU_TCA_CLEAR_ALL_OPCODE     1525u
#define FU_TCA_FETCH_OPCODE         1526u
#define FU_TCA_FETCH_NEXT_OPCODE    1527u
#define FU_KESK_SYNC_ACTIONS_OPCODE 1528u

/* Results of fu_fsm_handle_hadro_msg. */
#define FU_HADRO_NOT_HADRO_MSG (-1)
#define FU_HADRO_MSG_DONE      0
#define FU_HADRO_MSG_KEPT      1

/* The system manager's messages: -1 not one of them; 0 processed, the engine
 * drops it; 1 kept by the library, the engine leaves it alone. */
FU_EXPORT s32 fu_fsm_handle_hadro_msg(fu_fsm_event_t *event);

/* Payload flag of a sync-to-standby notice: the standby delivers it at
 * enqueue begin as well as at enqueue commit. */
#define FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN 0x1u

/* Asks for a sync-to-standby notice on the event: the whole block is zeroed,
 * then filled from the arguments (set 1).  With free_data exactly 1 the
 * library frees data (allocated with fu_int_malloc) after the send. */
FU_EXPORT void fu_fsm_set_sync_to_stdby_info(fu_fsm_event_t *event, u32 sap, u32 keep, u32 flags, u32 value,
                                             u32 length, u8 *data, u32 free_data);
/* Zeroes the block; a kept message is not dropped, data not freed. */
FU_EXPORT void fu_fsm_clear_sync_to_stdby_info(fu_fsm_event_t *event);
/* 1 while the block holds a kept sent notice. */
FU_EXPORT u32 fu_is_sync_to_stdby_pavo_msg_present(fu_fsm_event_t *event);
/* Releases the kept notice: the transport's drop result; -1 (EINVAL) when
 * nothing is kept or it was held or dropped already. */
FU_EXPORT int fu_drop_sync_to_stdby_pavo_msg(fu_fsm_event_t *event);
/* On the standby: a mirrored notice (opcode 1522) as an event of category
 * FU_EVENT_CAT_STDBY_PAVO_MSG in out, its block carrying the notice's flags,
 * value and data (pointing into the message's payload at byte 12):
 * FU_HA_STDBY_EVENT (30); 0 when nothing is delivered at this sync event (or
 * the payload is shorter than its header says); FU_ERR_BAD_ARG. */
FU_EXPORT u32 fu_ha_handle_sync_to_stdby_msg(fu_fsm_event_t *event, fu_fsm_event_t *out);

/* Sends the event's sync-to-standby notice when the own tenx is active-like
 * and the block asks for one: 0, 1 (no memory) or the send's errno
 * (FU_ERR_FAILURE when a failed send left none). */
FU_EXPORT u32 fu_send_sync_stdby_info(fu_fsm_event_t *event);
/* Holds the kept notice message of the event as a transaction of ctx; the
 * context's out flags are left as they were. */
FU_EXPORT u32 fu_fsm_add_sync_to_stdby_msg_to_open_txn(fu_fsm_context_t *ctx, fu_fsm_event_t *event);

/* Line cards in a non-disruptive upgrade, by node address. */
FU_EXPORT extern fu_hashtable_t lc_upgrade_ht;
/* Sets the table up at start-up: 0, or the table's status. */
FU_EXPORT u32 fu_global_lc_upgrade_init(void);
FU_EXPORT u32 fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(u32 unused, u32 node_addr);
FU_EXPORT u32 fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(u32 unused, u32 node_addr);
/* FU_OK with the entry when the card is listed; FU_ERR_HT_NOT_FOUND; FU_ERR_HT_NOT_INIT. */
FU_EXPORT u32 fu_fsm_get_lc_upgrade_ready_node(u32 node_addr, void **entry);

/* The FSM record under an FSM's keys. */
FU_EXPORT u32 fu_fsm_add_fsm_keys_to_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_del_fsm_keys_from_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_to_kesk_datum(fu_fsm_t *fsm, kesk_datum_t *value, u32 *free_value);
FU_EXPORT u32 fu_kesk_datum_to_fsm(const kesk_datum_t *value, fu_fsm_t *fsm);
FU_EXPORT u32 fu_pavo_wrap_add_fsm_kesk_data(fu_gwrap_t *wrapper, fu_fsm_t *fsm);
FU_EXPORT u32 fu_pavo_wrap_add_fsm_kesk_key_to_delete(fu_gwrap_t *wrapper, fu_fsm_t *fsm);

FU_END_DECLS

#endif /* FU_FSM_SUP_DEP_H */
