/*
 * kesk_sync_internal.h - what the store sync units share and do not export:
 * the sequence number, the sync queue, the payload buffer and the builder of
 * the sync payloads with its send step.  Not installed.
 */
#ifndef FU_KESK_SYNC_INTERNAL_H
#define FU_KESK_SYNC_INTERNAL_H

#include "kesk.h"

/* The number the next payload carries (active), the last one accepted (standby). */
FU_HIDDEN extern u32 fu_sync_kesk_to_standby_seqno;

/* The sync queue given at enable time. */
u32 fu_sync_kesk_queue_get(void);
/* The payload buffer, made when there is none; NULL when that fails. */
void *fu_sync_kesk_payload_buffer(void);

/* Where a finished payload goes: FU_OK or the failure of its send. */
typedef u32 (*fu_sync_kesk_sink_t)(void *arg, u16 tenx, const u8 *payload, u32 len);

/* Builds the payloads of the lists of tenx in ctx (mode 1 store lists, 2
 * shared-database lists) and hands each to sink; no state checks.  FU_OK,
 * or the first failure (a record too large, a list of the wrong kind, a
 * failed sink, no buffer); what could be built is still handed on. */
u32 fu_sync_kesk_build(fu_fsm_context_t *ctx, u16 tenx, u32 mode, fu_sync_kesk_sink_t sink, void *arg);

/* The mirroring of one tenx's lists from a commit: nothing unless store sync
 * is on and the own tenx is active; FU_OK or the first failure. */
u32 fu_kesk_write_sync_to_standby(fu_fsm_context_t *ctx, u16 tenx, u32 mode);

/* The standby's replay of one received store payload from tenx: checked
 * first (FU_ERR_BAD_ARG and nothing applied when it fails), then per group
 * owned copies of its records queued in a fresh context and written with one
 * commit.  FU_OK or the first failure; the other groups are still written. */
u32 fu_sync_kesk_payload_replay(const void *payload, u32 len, u16 tenx);

/* A walk over the groups of a payload: begin before a group's records, record
 * for each of them (may be NULL), end after the last one; a non-zero result
 * of any step ends the walk with it. */
typedef struct fu_sync_kesk_group_walk_s {
    u32 (*begin)(void *arg, const fu_sync_kesk_op_hdr_t *group);
    fu_sync_kesk_record_fn_t record;
    u32 (*end)(void *arg, const fu_sync_kesk_op_hdr_t *group);
} fu_sync_kesk_group_walk_t;
/* Checks the payload (FU_ERR_BAD_ARG and no step called when it fails), then
 * walks its groups in payload order (a group of count 0 too). */
u32 fu_sync_kesk_payload_walk_groups(const void *payload, u32 len, const fu_sync_kesk_group_walk_t *walk, void *arg);

/* Unlinks the held node *link points to, drops its message on the node's own
 * queue and frees the node. */
void fu_sync_kesk_held_release(pavo_ref_list_t **link);


/* The queue that a sync message of tenx leaves from: the sync queue, or in a
 * tenx-aware service the tenx's own queue.  FU_OK with it, or the failure of
 * the tenx queue look-up (traced and printed). */
u32 fu_sync_kesk_send_queue(u16 tenx, u32 *queue);

/* A new whole-store action payload (memory type 37): seqno 0, is_first,
 * operations 1 and length 12 in host order; *length 32.  FU_OK, or
 * FU_ERR_NO_MEMORY with *payload NULL. */
u32 fu_sync_kesk_actions_payload_get(fu_sync_kesk_actions_payload_t **payload, u32 *length, u32 is_first);
/* Sets is_last, turns the five header words big-endian, sends the payload as
 * FU_KESK_SYNC_ACTIONS_OPCODE from the queue of tenx and frees it.  FU_OK or
 * the failure of the queue look-up or the send. */
u32 fu_sync_kesk_actions_send_and_free_payload(u16 tenx, fu_sync_kesk_actions_payload_t **payload, u32 length,
                                               u32 is_last);

#endif /* FU_KESK_SYNC_INTERNAL_H */
