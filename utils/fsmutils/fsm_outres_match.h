/*
 * fsm_outres_match.h - matching answers to outstanding responses, the recipients
 * of multicast requests and the purge of stale records.
 *
 * A single-answer record goes with its first match.  A multicast record
 * waits for every recipient that the transport acknowledged (kind 9) or
 * for every consumer of the opcode on this node (kind 12); each answer
 * from a pending recipient hands the owner's reference back and clears
 * that recipient, and the last one removes the record.  Line cards in a
 * non-disruptive upgrade are never waited for.  Records older than
 * 30000 seconds are purged with fu_purge_outstanding_responses.
 */
#ifndef FU_FSM_OUTRES_MATCH_H
#define FU_FSM_OUTRES_MATCH_H

#include "fsm.h"
#include "fu_types.h"
#include "pavo.h"

FU_BEGIN_DECLS

/* The pending recipients of a multicast record (memory type
 * FU_MEM_fu_pavo_mcast_recip_t); free it with fu_pavo_mcast_recip_destroy.
 * Entries of a kind-9 record have SAP 0. */
typedef struct fu_pavo_mcast_recip_s {
    u32 num_recip;
    fu_pavo_mnode_info_t recip[];
} fu_pavo_mcast_recip_t;
FU_ASSERT_SIZE_I386(fu_pavo_mcast_recip_t, 4);

/* Matches the answer node (kind, token, tenx and, for kinds 9 and 12, the
 * responder as its one recipient): 0 with the owner's reference type and
 * reference; FU_ERR_FAILURE when nothing pending matches. */
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_response_node(fu_msg_id_node_t *answer, u32 *ref_type,
                                                          void **app_ref);
/* The same for kinds without recipients (1, 3, 13 ...). */
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_response(u16 tenx, u32 kind, u32 id, u32 *ref_type,
                                                     void **app_ref);
/* Matches a received multicast answer (kind 9 or 12) by its token and source. */
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_mcast_response(u16 tenx, u32 kind, pavo_msg_t *response,
                                                           u32 *ref_type, void **app_ref);
/* Matches a kind-9 answer to a record owned by an FSM; a record of another
 * owner gives FU_ERR_FAILURE and is left exactly as it was. */
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_mcast_response_for_fsm(u16 tenx, u32 kind,
                                                                   pavo_msg_t *response,
                                                                   void **app_ref);

/* Find and clear a recipient: 0 not found; 1 found, others pending; -1
 * found, none pending.  Kind 9 compares node addresses, kind 12 pairs. */
FU_EXPORT s32 fu_mcast_id_findnclr_addr(fu_mcast_id_t *stored, fu_mcast_id_t *answer, u32 index);
FU_EXPORT s32 fu_mnode_mcast_id_findnclr_addr(fu_mcast_id_t *stored, fu_mcast_id_t *answer,
                                               u32 index);

/* Looks a record up without removing it: 0 with *found 1 and the table's
 * copy of its node; FU_ERR_NOT_FOUND; FU_ERR_FAILURE without a table. */
FU_EXPORT u32 fu_fsm_get_outstanding_response_for_msg(fu_msg_id_node_t *query, u32 *found,
                                                      fu_msg_id_node_t **stored);
/* The pending recipients of a stored multicast node. */
FU_EXPORT u32 fu_pavo_get_mcast_outstanding_info(fu_msg_id_node_t *stored,
                                                 fu_pavo_mcast_recip_t **list);
/* Whether a multicast token is outstanding and, with a list pointer, its
 * pending recipients. */
FU_EXPORT u32 fu_tenx_fsm_get_outstanding_mcast_response_for_msg(u16 tenx, u32 token, u32 kind,
                                                                 u32 *outstanding,
                                                                 fu_pavo_mcast_recip_t **list);
FU_EXPORT u32 fu_pavo_mcast_recip_destroy(fu_pavo_mcast_recip_t *list);

/* Builds the multicast id of a sent message: the acknowledged recipients,
 * or the consumers of its opcode on the node of sap.  *expected is -1 when
 * the transport cannot tell, else the number of answers to wait for. */
FU_EXPORT u32 fu_get_pavo_msg_mcast_id_info(pavo_msg_t *msg, fu_mcast_id_t *mcast, s32 *expected);
FU_EXPORT u32 fu_get_pavo_mnode_mcast_id_info(pavo_msg_t *msg, u32 sap, fu_mcast_id_t *mcast,
                                              s32 *expected);

/* Records a sent multicast (kind 9) or registry multicast (kind 12) in ctx
 * when at least one answer is expected. */
FU_EXPORT u32 fu_tenx_fsm_add_outstanding_mcast_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind,
                                                         pavo_msg_t *msg, s32 *expected,
                                                         u32 ref_type, void *app_ref);
FU_EXPORT u32 fu_tenx_fsm_add_outstanding_registry_mcast_response(u16 tenx, fu_fsm_context_t *ctx,
                                                                  u32 kind, pavo_msg_t *msg,
                                                                  u32 ref_type, void *app_ref,
                                                                  u32 sap, s32 *expected);

/* Removes the context's records older than 30000 seconds. */
FU_EXPORT u32 fu_purge_outstanding_responses(fu_fsm_context_t *ctx);

FU_END_DECLS

#endif /* FU_FSM_OUTRES_MATCH_H */
