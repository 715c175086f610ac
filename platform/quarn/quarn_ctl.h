/* Test control of the quarn stand-in: read back the records it was asked to
 * print, make calls fail, reset. */
#ifndef QUARN_CTL_H
#define QUARN_CTL_H

#include <stdint.h>

#include "quarn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the recorded calls, call counts and armed failures. */
void quarn_ctl_reset(void);

/* One quarn_dump_log_event call (also a failed one). */
typedef struct quarn_ctl_dump_s {
    int fd;
    uint32_t word0;
    uint32_t number;
    uint8_t body[QUARN_EVENT_BODY_SIZE];
} quarn_ctl_dump_t;

uint32_t quarn_ctl_dump_count(void);
const quarn_ctl_dump_t *quarn_ctl_dump_get(uint32_t index); /* NULL past the end */

/* Number of calls of an API function by name ("quarn_dump_log_event"). */
uint32_t quarn_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err,
 * sending nothing.  0, or -1 for an unknown name. */
int quarn_ctl_fail_next(const char *fn, int result, int err);
int quarn_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_CTL_H */
