/*
 * loqet.h - the device's debug print.
 */
#ifndef LOQET_H
#define LOQET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints one formatted debug line for module `mod` (the caller's mirbo module object). */
void loqet(uint32_t kind, const void *mod, uint32_t flags, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Prints a transport message: direction 0 received, 1 sent; handle is the 20-byte message handle. */
void loqet_wrap_pavo_all_filter(uint32_t direction, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                const void *handle);

#ifdef __cplusplus
}
#endif

#endif /* LOQET_H */
