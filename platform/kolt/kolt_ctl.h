/*
 * kolt_ctl.h - test control of the kolt stand-in: read the registrations and
 * the accounting per (module, type), make allocations fail, reset.
 */
#ifndef KOLT_CTL_H
#define KOLT_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Clears the call counters and injected failures.  Registrations and the
 * accounting of live blocks stay (blocks still held are still accounted).
 */
void kolt_ctl_reset(void);

/* Registration of a module: number of kolt_init calls for it (0: never registered). */
uint32_t kolt_ctl_init_calls(uint32_t module_id);
/* Name given at registration, NULL when not registered. */
const char *kolt_ctl_module_name(uint32_t module_id);
/* Number of type names given at registration. */
uint32_t kolt_ctl_type_count(uint32_t module_id);
/* Entry `type` of the registered names array (may be NULL). */
const char *kolt_ctl_type_name(uint32_t module_id, uint32_t type);

/* Live accounting of (module, type). */
uint32_t kolt_ctl_live_blocks(uint32_t module_id, uint32_t type);
uint64_t kolt_ctl_live_bytes(uint32_t module_id, uint32_t type);
/* Successful kolt_alloc calls for (module, type) since the process started. */
uint64_t kolt_ctl_total_allocs(uint32_t module_id, uint32_t type);
/* Live blocks of a module over all its types. */
uint32_t kolt_ctl_module_live_blocks(uint32_t module_id);

/* Calls since the last reset. */
uint32_t kolt_ctl_alloc_calls(void);
uint32_t kolt_ctl_free_calls(void);
uint32_t kolt_ctl_free_null_calls(void);
uint32_t kolt_ctl_realloc_calls(void);
/* kolt_free calls given a pointer that is no live block (left untouched). */
uint32_t kolt_ctl_bad_free_calls(void);

/* The module, type and size a live block is accounted to; 0 when it is a live block. */
int kolt_ctl_block_info(const void *block, uint32_t *module_id, uint32_t *type, uint32_t *size);

/* 1 when freed blocks of up to 256 bytes are kept for reuse (per thread and
 * size class, every count as without reuse); 0 under AddressSanitizer, where
 * each freed block goes back to the heap at once. */
int kolt_ctl_reuses_blocks(void);

/* After `skip` further successful kolt_alloc calls, the next `count` calls return NULL. */
void kolt_ctl_fail_alloc(uint32_t skip, uint32_t count);
/* The next `count` kolt_realloc calls return NULL. */
void kolt_ctl_fail_realloc(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KOLT_CTL_H */
