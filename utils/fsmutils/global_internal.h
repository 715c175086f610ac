/*
 * global_internal.h - start-up helpers that the library's units share and do
 * not export.  Not installed.
 */
#ifndef FU_GLOBAL_INTERNAL_H
#define FU_GLOBAL_INTERNAL_H

#include "global.h"

FU_BEGIN_DECLS

/* Points every registered state table at the transitions of the own tenx's
 * role. */
void fu_global_point_state_tables(void);

/* The hook named by the first `room` characters of `prefix` (NULL: none)
 * followed directly by `suffix`, looked up through `handle`; NULL when the
 * hosting program has none. */
void *fu_global_find_prefixed_hook(void *handle, const char *prefix, size_t room, const char *suffix);

FU_END_DECLS

#endif /* FU_GLOBAL_INTERNAL_H */
