/*
 * kesk_restore_internal.h - what the restore step calls of the unsaved
 * records.  Not installed.
 */
#ifndef FU_KESK_RESTORE_INTERNAL_H
#define FU_KESK_RESTORE_INTERNAL_H

#include "kesk.h"

FU_BEGIN_DECLS

/* The unsaved records of an interrupted commit: the config adds replayed from
 * the runtime store R into the config store C, the deletes of a store id
 * replayed from source into target, and the purge of every record while
 * FU_GLOBAL_FLAG_NO_UNSAVED_KEYS is set.  FU_OK or the failing code. */
FU_EXPORT u32 fu_restore_unsaved_config_adds(void *runtime_handle, void *config_handle);
FU_EXPORT u32 fu_restore_unsaved_deletes(u16 id, u32 reserved, void *source_handle, void *target_handle);
FU_EXPORT u32 fu_cleanup_atomic_update_keys(void);

FU_END_DECLS

#endif /* FU_KESK_RESTORE_INTERNAL_H */
