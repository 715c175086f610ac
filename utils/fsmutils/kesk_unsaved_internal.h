/*
 * kesk_unsaved_internal.h - the commit's step that builds the unsaved
 * records of one store's pending changes and puts them in front of the add
 * chain of the runtime list of the store's tenx.  Not installed.
 */
#ifndef FU_KESK_UNSAVED_INTERNAL_H
#define FU_KESK_UNSAVED_INTERNAL_H

#include "kesk.h"
#include "kesk_unsaved.h"

/* True when the store type gets unsaved records at all: runtime, config and
 * the application types up to 255 (an id is 8 bits). */
bool fu_kesk_unsaved_type(u32 type);

/* The delete records of (tenx, type)'s pending deletes in ctx: FU_OK,
 * FU_ERR_NO_MEMORY (nothing inserted), FU_ERR_BAD_ARG for a NULL context, or
 * the code of a failed look-up. */
u32 fu_kesk_add_unsaved_deletes(fu_fsm_context_t *ctx, u16 tenx, u32 type);
/* The add records of (tenx, type)'s pending adds (not for the runtime
 * store); without adds the add count record is deleted from the runtime
 * store at once.  Codes as above, FU_ERR_FAILURE for a closed runtime
 * store. */
u32 fu_kesk_add_unsaved_adds(fu_fsm_context_t *ctx, u16 tenx, u32 type);

/* Notes that the commit of ctx wrote records of (tenx, type) describing
 * pending changes (runtime and config stores only). */
void fu_kesk_unsaved_note_commit(fu_fsm_context_t *ctx, u16 tenx, u32 type);
/* Before an immediate write or a destroy-and-recreate of (tenx, type): purges
 * the tenx's records of that store (config: ids 0 and 2, runtime: id 3) when
 * a commit wrote some since the last purge, so that a restart does not replay
 * them over the write. */
void fu_kesk_unsaved_purge_before_write(u16 tenx, u32 type);

#endif /* FU_KESK_UNSAVED_INTERNAL_H */
