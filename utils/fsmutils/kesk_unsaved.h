/*
 * kesk_unsaved.h - unsaved (atomic-update) records: the description of a
 * commit's config and application store changes that the commit writes into
 * the runtime store together with the runtime store's own changes, so that a
 * restart can finish a write-out that a crash cut short; their replay and
 * their purge.
 *
 * Record key: one u64, tag << 56 | id << 48 | n, in host byte order, or
 * big-endian with FU_GLOBAL_FLAG_NET_BYTE_ORDER.  n 0 is the count record
 * (value: u32 N), 1 to N the records.  Every word inside a value is a u32 in
 * host byte order.
 *   add record:    key_len, key, value_len, value (record 1 the newest add)
 *   delete record: key_count, then key_count entries of key_len and key,
 *                  zero-filled up to the value length (record N holds the
 *                  newest deletes, record 1 the oldest)
 */
#ifndef FU_KESK_UNSAVED_H
#define FU_KESK_UNSAVED_H

#include "fu_types.h"

FU_BEGIN_DECLS

#define FU_KESK_UNSAVED_DEL_TAG 0x02u
#define FU_KESK_UNSAVED_ADD_TAG 0x04u

/* Ids: the config store's adds and deletes, the runtime store's deletes;
 * an application store's records carry its type. */
#define FU_KESK_UNSAVED_ADD_ID_CONFIG  0u
#define FU_KESK_UNSAVED_DEL_ID_CONFIG  2u
#define FU_KESK_UNSAVED_DEL_ID_RUNTIME 3u

typedef u64 fu_kesk_unsaved_key_t;

/* The fixed heads of the two record values; the bytes follow. */
typedef struct fu_kesk_unsaved_adds_record_s {
    u32 key_len;
    /* key_len key bytes, u32 value_len, value_len value bytes */
} fu_kesk_unsaved_adds_record_t;

typedef struct fu_kesk_unsaved_deletes_record_s {
    u32 key_count;
    /* key_count entries: u32 key_len, key_len key bytes */
} fu_kesk_unsaved_deletes_record_t;

#ifdef __cplusplus
static_assert(sizeof(fu_kesk_unsaved_key_t) == 8, "unsaved record key");
#endif

/* Replays the config store's add records kept in the runtime store into the
 * config store, oldest first, then deletes records N to 1 (the count record
 * stays).  FU_OK (also with either handle NULL or no records), or the code of
 * a failed store, which keeps every record. */
FU_EXPORT u32 fu_restore_unsaved_config_adds(void *runtime_handle, void *config_handle);
/* Deletes from the target every key of the delete records of id in the
 * source, then the count record and records N to 1.  FU_OK; FU_ERR_BAD_ARG
 * for a NULL handle; the code of a failed record fetch or key delete (a key
 * already gone is no failure), which keeps every record. */
FU_EXPORT u32 fu_restore_unsaved_deletes(u16 id, u32 reserved, void *source_handle, void *target_handle);
/* Purges the config store's add records from the store; FU_OK. */
FU_EXPORT u32 fu_delete_unsaved_config_adds(void *handle);
/* Purges the delete records of id from the store; FU_ERR_BAD_ARG for a NULL
 * handle (target_handle is only tested), else FU_OK. */
FU_EXPORT u32 fu_delete_unsaved_deletes(u16 id, u32 reserved, void *handle, void *target_handle);
/* With FU_GLOBAL_FLAG_NO_UNSAVED_KEYS set, purges the records of ids 0, 3
 * and 2 from the own tenx's runtime store: FU_OK or the first failure.
 * FU_OK at once when the flag is clear. */
FU_EXPORT u32 fu_cleanup_atomic_update_keys(void);

FU_END_DECLS

#endif /* FU_KESK_UNSAVED_H */
