/*
 * kolt.h - the device's tracked allocator.  Every block is accounted to a
 * module and to one of the module's memory types, whose names the module
 * registers once with kolt_init.
 */
#ifndef KOLT_H
#define KOLT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers a module and the names of its memory types (the array stays the caller's). */
int kolt_init(const char *module_name, uint32_t module_id, const char *const *type_names,
              uint32_t type_count);
/* A block of at least `size` bytes accounted to (module, type), or NULL. */
void *kolt_alloc(uint32_t module_id, uint32_t type, uint32_t size);
/* Releases a block of kolt_alloc or kolt_realloc; NULL is accepted and ignored. */
void kolt_free(void *block);
/*
 * A block of `size` bytes that takes the old one's place, contents kept, same
 * module and type; NULL (the old block kept) on failure or for a NULL block.
 */
void *kolt_realloc(void *block, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* KOLT_H */
