/* Test control of the kelvo client stand-in. */
#ifndef KELVO_CLIENT_CTL_H
#define KELVO_CLIENT_CTL_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets results, records, call counts and armed failures. */
void kelvo_client_ctl_reset(void);
/* What kelvo_tilb_gsync_snapshot and _ready answer (0 after reset); their
 * calls are entered in the call journal. */
void kelvo_client_ctl_set_gsync_results(uint32_t snapshot, uint32_t ready);

/* What kelvo_tilb_process_msg answers for messages of the opcode (opcode 0:
 * for every opcode without an answer of its own; KELVO_TILB_OK at reset). */
void kelvo_client_ctl_set_process_result(uint32_t opcode, uint32_t result);

/* One call of kelvo_tilb_process_msg or kelvo_pre_pavo_drop. */
typedef struct kelvo_client_ctl_rec_s {
    uint32_t sap;
    pavo_msg_t msg;
    uint32_t opcode;
    uint32_t result;
} kelvo_client_ctl_rec_t;

/* With on 0, calls are no longer recorded (for long benchmark runs; on
 * again at reset). */
void kelvo_client_ctl_set_recording(int on);

uint32_t kelvo_client_ctl_process_count(void);
const kelvo_client_ctl_rec_t *kelvo_client_ctl_process_get(uint32_t index); /* NULL past the end */
uint32_t kelvo_client_ctl_pre_drop_count(void);
const kelvo_client_ctl_rec_t *kelvo_client_ctl_pre_drop_get(uint32_t index);

/* A subscriber database that kelvo_client_dbg_print_all_db prints (in the
 * order told; forgotten at reset). */
void kelvo_client_ctl_add_db(const char *name);
/* kelvo_client_dbg_print_all_db calls, also failed ones, and the fd of call
 * `index` (-1 past the end). */
uint32_t kelvo_client_ctl_print_count(void);
int kelvo_client_ctl_print_fd(uint32_t index);

/* ---- shared databases of the publisher ---- */

/* With on, kelvo_tilb_get_name answers `answer` (copied; NULL: a NULL
 * answer) for every tenx and name; with on 0 the usual name again. */
void kelvo_client_ctl_set_tilb_name(int on, const char *answer);
/* kelvo_register_token_query_opc calls, failed ones included: the queue and
 * opcode of call `index` (0, or -1 past the end). */
uint32_t kelvo_client_ctl_token_query_count(void);
int kelvo_client_ctl_token_query_get(uint32_t index, uint32_t *queue, uint32_t *opc);
/* kelvo_tilb_subscriber_retry_sharedb_init calls. */
uint32_t kelvo_client_ctl_retry_count(void);
/* kelvo_tilb_assert calls with a false condition, and the function name
 * ("" when none) and line of the last one. */
uint32_t kelvo_client_ctl_assert_count(void);
const char *kelvo_client_ctl_assert_fn(void);
int kelvo_client_ctl_assert_line(void);
/* The publisher mark (0 after reset). */
uint32_t kelvo_client_ctl_publisher(void);
void kelvo_client_ctl_set_publisher(uint32_t on);
/* kelvo_destroy_tokens_kesk calls (also in the call journal), and the tenx
 * of call `index` (-1 past the end). */
uint32_t kelvo_client_ctl_token_release_count(void);
int64_t kelvo_client_ctl_token_release_get(uint32_t index);

/* Number of calls of an API function by name. */
uint32_t kelvo_client_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err
 * (the call is still recorded; kelvo_tilb_get_name gives NULL, the codecs
 * encode or decode nothing).  0, or -1 for an unknown name. */
int kelvo_client_ctl_fail_next(const char *fn, int result, int err);
int kelvo_client_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

/* What kelvo_tenx_tilb_init and kelvo_tenx_tilb_close answer (KELVO_TILB_OK
 * after reset); both calls are entered in the call journal. */
void kelvo_client_ctl_set_tenx_results(uint32_t init, uint32_t close);
/* Calls of each for a tenx (0: for ids outside 1 to 5), and the queue of the
 * last set-up (*queue may be NULL). */
uint32_t kelvo_client_ctl_tenx_init_count(uint32_t tenx, uint32_t *queue);
uint32_t kelvo_client_ctl_tenx_close_count(uint32_t tenx);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_CLIENT_CTL_H */
