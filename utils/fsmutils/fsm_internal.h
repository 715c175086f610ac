/*
 * fsm_internal.h - helpers that the library's FSM units share with each other
 * and do not export.  Not installed.
 */
#ifndef FU_FSM_INTERNAL_H
#define FU_FSM_INTERNAL_H

#include "fsm.h"
#include "pavo.h"

FU_BEGIN_DECLS

/* Key of a request in its tenx's table. */
u64 fu_out_res_ht_key(u32 kind, u32 id);

/* Opcode of a held message, for traces. */
u32 fu_fsm_txn_entry_opc_get(fu_fsm_txn_entry_t *entry);

/* List helpers shared by the transaction code of the library.  An empty list's
 * last link is its first. */
static inline void fu_fsm_txn_list_init(fu_fsm_txn_list_t *list)
{
    list->first = NULL;
    list->last = &list->first;
    list->count = 0;
}
void fu_fsm_txn_list_insert_head(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped);
void fu_fsm_txn_list_append(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped);
void fu_fsm_txn_list_remove(fu_fsm_txn_list_t *list, fu_fsm_txn_entry_t *e, int dropped);

/* Inner steps of the outstanding-response matching. */
u32 fu_fsm_match_outstanding_response_in_context(u16 tenx, fu_fsm_context_t *ctx,
                                                 fu_msg_id_node_t *answer);
u32 fu_fsm_add_outstanding_mnode_mcast_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind,
                                                pavo_msg_t *msg, s32 *expected, u32 ref_type,
                                                void *app_ref, u32 sap);

FU_END_DECLS

#endif /* FU_FSM_INTERNAL_H */
