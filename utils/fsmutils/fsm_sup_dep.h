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

/* Line cards in a non-disruptive upgrade, by node address (256 buckets; the
 * values are library-owned u32 copies of the address, memory type 24). */
FU_EXPORT extern fu_hashtable_t lc_upgrade_ht;
/* The 8 key bytes of the persisted record (00 x 7, 05) and the key datum
 * pointing at them. */
FU_EXPORT extern u8 lc_upgrade_key_data[8];
FU_EXPORT extern kesk_datum_t lc_upgrade_kesk_key;
/* Sets the table and the record's key up at start-up: 0, or the table's
 * status (the table then stays uninitialised and the next add tries again). */
FU_EXPORT u32 fu_global_lc_upgrade_init(void);
/* Queues the record (u32 n, then the n addresses in walk order, network order
 * under FU_GLOBAL_FLAG_NET_BYTE_ORDER) in ctx's runtime list of the own tenx:
 * 0 (nothing queued for an empty table); FU_ERR_NO_MEMORY; the queueing's code. */
FU_EXPORT u32 fu_add_kesk_data_lc_upgrade_ht(fu_fsm_context_t *ctx);
/* Lists a card (once) and rewrites the record in the global context. */
FU_EXPORT u32 fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(u32 unused, u32 node_addr);
/* Unlists a card: FU_ERR_HT_NOT_FOUND when not listed (nothing queued); the
 * record is rewritten, or its key deleted when the table became empty. */
FU_EXPORT u32 fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(u32 unused, u32 node_addr);
/* FU_OK with the entry when the card is listed; FU_ERR_HT_NOT_FOUND; FU_ERR_HT_NOT_INIT. */
FU_EXPORT u32 fu_fsm_get_lc_upgrade_ready_node(u32 node_addr, void **entry);
/* 1 while the card is listed, else 0. */
FU_EXPORT u32 fu_fsm_is_lc_upgrade_in_progress(u32 node_addr);

/* A global data object: an application record whose first field points at
 * its operations; the rest is the application's. */
typedef struct fu_gdata_s fu_gdata_t;
typedef struct fu_gdata_vtable_s {
    u32 (*init)(fu_gdata_t *object);
    u32 (*write_to_kesk)(fu_gdata_t *object, u32 a, u32 b);
    u32 (*read_from_kesk)(fu_gdata_t *object);
    u32 (*destroy)(fu_gdata_t *object);
} fu_gdata_vtable_t;
struct fu_gdata_s {
    fu_gdata_vtable_t *vtable; /* NULL: not set */
};
FU_ASSERT_SIZE_I386(fu_gdata_vtable_t, 16);
/* Call the object's operation and return its status unchanged; an object
 * without a table gives FU_ERR_BAD_ARG (asserted) and calls nothing. */
FU_EXPORT u32 fu_gdata_init(fu_gdata_t *object);
FU_EXPORT u32 fu_gdata_write_to_kesk(fu_gdata_t *object, u32 a, u32 b);
FU_EXPORT u32 fu_gdata_read_from_kesk(fu_gdata_t *object);
FU_EXPORT u32 fu_gdata_destructor(fu_gdata_t *object);

/* One waiting owner of a multicast settled for a removed card (memory type
 * FU_MEM_fu_out_res_entry_t); the caller owns the nodes. */
typedef struct fu_out_res_entry_s {
    u32 type;        /* FU_OUT_RES_REF_* */
    void *reference; /* the owner's reference */
    struct fu_out_res_entry_s *next;
} fu_out_res_entry_t;
FU_ASSERT_SIZE_I386(fu_out_res_entry_t, 12);

/* Settles the own tenx's kind-9 multicasts that wait for a removed card as if
 * it had answered.  The first appends one pair (event id, category OTHER, arg
 * the multicast's token) per FSM owner; the second one entry per owner of any
 * type.  0; FU_ERR_NO_MEMORY (what was appended stays with the caller). */
FU_EXPORT u32 fu_fsm_process_lc_removed(u32 node_addr, u16 event_id, fu_fsm_event_pair_t **pairs);
FU_EXPORT u32 fu_process_lc_removed(u32 node_addr, fu_out_res_entry_t **entries);

/* The FSM record under an FSM's keys. */
/* The value stored under every key of an FSM: the twelve persisted bytes
 * (state, the two bytes after it as they stand, restart-skip flag, id of the
 * last message; network order under FU_GLOBAL_FLAG_NET_BYTE_ORDER), then four
 * zero bytes. */
typedef struct fu_fsm_kesk_record_s {
    u16 state;
    u16 reserved; /* never swapped */
    u32 restart_skip;
    u32 last_msg_id;
    u32 zero;
} fu_fsm_kesk_record_t;
#ifdef __cplusplus
static_assert(sizeof(fu_fsm_kesk_record_t) == 16, "fu_fsm_kesk_record_t is 16 bytes");
#else
_Static_assert(sizeof(fu_fsm_kesk_record_t) == 16, "fu_fsm_kesk_record_t is 16 bytes");
#endif

FU_EXPORT u32 fu_fsm_add_fsm_keys_to_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_del_fsm_keys_from_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_to_kesk_datum(fu_fsm_t *fsm, kesk_datum_t *value, u32 *free_value);
FU_EXPORT u32 fu_kesk_datum_to_fsm(const kesk_datum_t *value, fu_fsm_t *fsm);
FU_EXPORT u32 fu_pavo_wrap_add_fsm_kesk_data(fu_gwrap_t *wrapper, fu_fsm_t *fsm);
FU_EXPORT u32 fu_pavo_wrap_add_fsm_kesk_key_to_delete(fu_gwrap_t *wrapper, fu_fsm_t *fsm);

FU_END_DECLS

#endif /* FU_FSM_SUP_DEP_H */
