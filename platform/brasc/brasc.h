/*
 * brasc: the platform manager's interface library.  Only the CPU speed query
 * is offered.
 */
#ifndef BRASC_H
#define BRASC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CPU speed in kHz, that is the time-stamp-counter ticks per millisecond,
 * into *khz.  0, or a negative error number (*khz untouched). */
int brasc_cmn_get_cpu_speed_in_khz(uint32_t *khz);

#ifdef __cplusplus
}
#endif

#endif /* BRASC_H */
