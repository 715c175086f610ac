/*
 * durno: the multi-process transport library.  durno_drop releases a
 * message received from (or sent through) the pavo transport.
 */
#ifndef DURNO_H
#define DURNO_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Releases the message; the handle must not be used afterwards.  0, or -1
 * with errno (EINVAL for a message that is not known or already released). */
int durno_drop(uint32_t sap, const pavo_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif /* DURNO_H */
