/*
 * syserr2str_ctl.h - test control of the syserr2str stand-in.
 */
#ifndef SYSERR2STR_CTL_H
#define SYSERR2STR_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the texts set and the call counter. */
void syserr2str_ctl_reset(void);
/* The text returned for `code` from now on (copied; NULL goes back to the default). */
void syserr2str_ctl_set(uint32_t code, const char *text);
/* Calls since the last reset, and the code of the last one. */
uint32_t syserr2str_ctl_calls(void);
uint32_t syserr2str_ctl_last_code(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSERR2STR_CTL_H */
