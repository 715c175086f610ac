/*
 * mirbo.h - the device's event-history and debug-level library.
 *
 * Event histories are kept per (uuid, instance type, instance id); the debug
 * history takes single events with a subtype; the level checks tell a caller
 * whether output at a level is switched on.
 */
#ifndef MIRBO_H
#define MIRBO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module object whose address names the caller in every loqet print. */
typedef struct mirbo_dbg_mod_s {
    char name[20];
} mirbo_dbg_mod_t;

extern mirbo_dbg_mod_t mirbo_dbg_modname;

/* Placement of an instance among the buckets of a multi-instance history. */
typedef uint32_t (*mirbo_inst_hash_fn_t)(uint32_t value, uint32_t kind, uint32_t buckets);

/* Debug history: 0 means "record this event and subtype", non-zero "skip it". */
int mirbo_hist_event_subtype_check(uint32_t event, uint32_t subtype);
int mirbo_hist_event(uint32_t event, uint32_t length, const void *data);

/* Level checks: non-zero when output at that level is switched on. */
int mirbo_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c);
int mirbo_chk_int_all(uint32_t level, uint32_t id16, uint32_t id32, uint32_t spare, uint32_t id8);
int mirbo_chk(uint32_t level, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

/* History instances of one uuid. */
int mirbo_hist_init_for_uuid_inst(uint32_t uuid, uint32_t inst_type, uint32_t inst_id,
                                  uint32_t size, uint32_t word1, uint32_t word2);
int mirbo_hist_init_for_uuid_multiinst(uint32_t uuid, mirbo_inst_hash_fn_t hash, uint32_t buckets);
int mirbo_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t event, uint32_t inst_type,
                                      uint32_t inst_id, uint32_t length, const void *data);
/*
 * Reads the newest *count records (as many as fit in buflen bytes) into buf,
 * oldest first; *count is set to the number delivered.
 */
int mirbo_hist_get_log(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t buflen,
                       void *buf, uint32_t *count);
/* Replaces the newest record of the instance. */
int mirbo_his_upd_prev_log(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t length,
                           const void *record);
/*
 * info[0]: non-zero when the instance can be read; info[1]: records held;
 * info[2]: record size (low 16 bits).
 */
int mirbo_hist_get_log_info(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t info[3]);

/* Transport message events: kind 3 received, 4 sent; handle is the 20-byte message handle. */
int mirbo_hist_pavo_event(uint32_t kind, const void *handle, int error, uint32_t reject);

#ifdef __cplusplus
}
#endif

#endif /* MIRBO_H */
