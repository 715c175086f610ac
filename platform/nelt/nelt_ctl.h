/* Test control of the nelt stand-in. */
#ifndef NELT_CTL_H
#define NELT_CTL_H

#include <stdint.h>

#include "pavo.h"
#include "standin_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The opcode of a generation request. */
#define NELT_CTL_REQUEST_OPCODE 7663u

/* Handles, answers, call record, counts and armed failures forgotten. */
void nelt_ctl_reset(void);

/* The payload of a request of the configuration type with the two optional
 * prefixes (NULL: none), written to buf: its length, or 0 when it does not
 * fit cap.  Layout: u32 type, u32 presence bits (1 startup, 2 debug), then
 * each present prefix with its NUL. */
uint32_t nelt_ctl_request_payload(uint32_t type, const char *startup_prefix, const char *debug_prefix,
                                  uint8_t *buf, uint32_t cap);
/* Queues a request on sap from the tenx (its source address carries the
 * tenx, 1 to 5).  0 and *out (may be NULL), or -1. */
int nelt_ctl_inject_request(uint32_t sap, uint32_t tenx, uint32_t type, const char *startup_prefix,
                            const char *debug_prefix, pavo_msg_t *out);

/* One answer that nelt_respond sent. */
typedef struct nelt_ctl_answer_s {
    uint32_t queue;
    uint32_t request_id; /* message id of the request */
    const char *text;    /* the handle's text */
} nelt_ctl_answer_t;
uint32_t nelt_ctl_answer_count(void);
const nelt_ctl_answer_t *nelt_ctl_answer_get(uint32_t index); /* NULL past the end */
/* Handles made and not ended yet. */
uint32_t nelt_ctl_open_handles(void);

/* Every API call in order with its arguments and result, also entered in the
 * call journal; valid until reset.  With on 0 nothing is recorded (for long
 * benchmark runs; on again at reset). */
void nelt_ctl_set_recording(int on);
uint32_t nelt_ctl_call_record_count(void);
const standin_journal_entry_t *nelt_ctl_call_get(uint32_t index); /* NULL past the end */
/* Number of calls of an API function by name. */
uint32_t nelt_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err;
 * it then does nothing else (nelt_cfg_type_get answers result, e.g. 3 for
 * an unknown type).  0, or -1 for an unknown name. */
int nelt_ctl_fail_next(const char *fn, int result, int err);
int nelt_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* NELT_CTL_H */
