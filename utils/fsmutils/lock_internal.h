/*
 * lock_internal.h - lock helpers that the library's units share and do not
 * export.  Not installed.
 */
#ifndef FU_LOCK_INTERNAL_H
#define FU_LOCK_INTERNAL_H

#include "lock.h"

FU_BEGIN_DECLS

/* The purge of a wrapper whose references reached zero: its requests are
 * destroyed, and the slots its requests name and it still holds are left
 * locked without a holder. */
void fu_lock_purge_gwrap(fu_gwrap_t *gwrap);

FU_END_DECLS

#endif /* FU_LOCK_INTERNAL_H */
