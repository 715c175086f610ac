/*
 * loqet_ctl.h - test control of the loqet stand-in: read back the printed
 * lines, reset.
 */
#ifndef LOQET_CTL_H
#define LOQET_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void loqet_ctl_reset(void);

/*
 * Lines printed with loqet, oldest first (the last 4096 are kept).  get copies
 * the text of line `index` (NUL-terminated, cut to buflen) and returns its
 * full length, or -1 when there is no such line.
 */
uint32_t loqet_ctl_line_count(void);
int loqet_ctl_line_get(uint32_t index, char *buf, uint32_t buflen);
/* The kind, module address and flags given with line `index`; 0 when it exists. */
int loqet_ctl_line_args(uint32_t index, uint32_t *kind, const void **mod, uint32_t *flags);

/* Calls of loqet_wrap_pavo_all_filter, oldest first. */
uint32_t loqet_ctl_pavo_count(void);
/* direction and the 20 handle bytes of call `index`; 0 when it exists. */
int loqet_ctl_pavo_get(uint32_t index, uint32_t *direction, uint8_t handle[20]);

#ifdef __cplusplus
}
#endif

#endif /* LOQET_CTL_H */
