/*
 * quarn.h - the event-sequence library: prints its own event records when
 * they turn up in another module's event history.
 */
#ifndef QUARN_H
#define QUARN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the part of a record that follows its event word. */
#define QUARN_EVENT_BODY_SIZE 34u

/* Prints one record on the debug descriptor fd: body is the record after its
 * event word `word0`, number its place in the dump.  0, or -1 when the line
 * could not be sent. */
int quarn_dump_log_event(int fd, const void *body, uint32_t word0, uint32_t number);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_H */
