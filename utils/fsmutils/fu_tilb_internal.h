// What the shared-database units share among themselves.
#pragma once

#include "fu_tilb.h"

// The installed database of (tenx, type), or NULL (no table or no entry).
fu_tilb_pentry_t *fu_tilb_entry_find(u16 tenx, u32 type);
// Frees an installed entry with its strings (the opcode array is the list
// node's and stays).
void fu_tilb_entry_free(fu_tilb_pentry_t *entry);

// The write-call array of a validated context: one entry per list of the
// context's list table, in table order.  FU_OK, FU_ERR_BAD_ARG (NULL
// context or out, count 0, a list without change), FU_ERR_NO_MEMORY.
u32 fu_tilb_fill_uri_list_ops(fu_fsm_context_t *ctx, u32 count, tilb_uri_list_ops_t **out);
// Frees each entry's operations, then the array (NULL: nothing).
void fu_tilb_free_uri_list_ops(tilb_uri_list_ops_t *array, u32 count);

// The queue that a tenx's shared-database traffic leaves from: fu_global.pavo_q,
// or the tenx's own queue in a global-tenx-aware service.  false (after the
// trace and print of the failed look-up) when that queue cannot be found.
bool fu_tilb_tenx_queue(u16 tenx, u32 *queue);
