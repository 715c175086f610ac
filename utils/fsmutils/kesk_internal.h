/*
 * kesk_internal.h - store-layer helpers that the library's units share and do
 * not export: the generation switch, batch and shared-database questions,
 * the lazy-write URI, the open of one entry and the entry look-up.  Not
 * installed.
 */
#ifndef FU_KESK_INTERNAL_H
#define FU_KESK_INTERNAL_H

#include "kesk.h"

FU_BEGIN_DECLS

u32 fu_use_kesk2(void);
u32 fu_use_kesk2_dbops(u16 tenx, u32 type);
u32 fu_is_tilb(u16 tenx, u32 type);
char *fu_kesk_lz_wr_uri_get(u32 type, fu_kesk_entry_t *entry);
u32 fu_open_kesk_srv(u16 tenx, u32 type);
u32 fu_kesk_snapshot_service(char *target_uri, void *source);
/* The installed entry of (tenx, type), NULL when none. */
fu_kesk_entry_t *fu_kesk_entry_find(u16 tenx, u32 type);
/* Clears the mirror records' pointers to an entry's URI and name. */
void fu_kesk_forget_mirror_strings(const fu_kesk_entry_t *e);
/* Frees an entry with its name, base URI and URI. */
void fu_kesk_entry_free(fu_kesk_entry_t *entry);
/* "%s: (Error) %s in calling %s\n" as a level-101 trace and on standard output. */
void fu_kesk_log_call_failure(const char *function, u32 code, const char *call);
/* A string for a log line: "NULL" for a NULL pointer. */
static inline const char *fu_kesk_str(const char *s)
{
    return s ? s : "NULL";
}

FU_END_DECLS

#endif /* FU_KESK_INTERNAL_H */
