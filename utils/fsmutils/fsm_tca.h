/*
 * fsm_tca.h - transition counters per state table.
 *
 * Every registered state table is linked into one registry (newest first).
 * A table records while it has its counter matrix: S x E u16 counters,
 * row-major by state, saturating at 65535.  A debug tool drives the counters
 * through the transport requests 1524 to 1527 or the debug command of
 * fu_fsm_tca_dump; fu_fsm_tca_info_dump_* write them as a text table.
 */
#ifndef FU_FSM_TCA_H
#define FU_FSM_TCA_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;
typedef struct fu_fsm_state_table_s fu_fsm_state_table_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;

/* Transport requests of the debug tool. */
#define FU_TCA_RECORD_ALL_OPCODE 1524u
#define FU_TCA_CLEAR_ALL_OPCODE  1525u
#define FU_TCA_FETCH_OPCODE      1526u /* payload: a table name */
#define FU_TCA_FETCH_NEXT_OPCODE 1527u /* payload: a table name, empty for the first */

/* Operations of the debug command (a big-endian u32 at its start). */
#define FU_TCA_OP_RECORD_ALL 1u
#define FU_TCA_OP_STOP_ALL   2u
#define FU_TCA_OP_DUMP_ALL   3u
#define FU_TCA_OP_CLEAR_ALL  4u

/* The fetch reply, one block in host byte order:
 *   0    128       table name, NUL-terminated (at most 127 characters)
 *   128  4         u32 number of states S
 *   132  4         u32 number of events E
 *   136  2SE       u16 counters, row-major by state
 *   136+2SE  SE    u8 event matrix: (s, e) = e when state s has an active
 *                  transition on e, else 0
 *   136+3SE        the S state names, then the E event names, each with its NUL */
#define FU_TCA_FETCH_NAME_SIZE 128u
#define FU_TCA_FETCH_HDR_SIZE  136u

typedef struct fu_tca_fetch_buf_s {
    char name[FU_TCA_FETCH_NAME_SIZE];
    u32 num_states;
    u32 num_events;
    u8 data[];
} fu_tca_fetch_buf_t;

FU_ASSERT_SIZE_I386(fu_tca_fetch_buf_t, 136);

/* Record-all mode: while set, a table registered afterwards records at once. */
FU_EXPORT extern int fu_fsm_tca_record_all_flag;

/* Links a state table into the registry (once per table) and starts its
 * recording in record-all mode. */
FU_EXPORT void fu_fsm_tca_init(fu_fsm_state_table_t *table);
/* Counts one processed event against the FSM's current state while its table
 * is recording. */
FU_EXPORT void fu_fsm_tca_incr(fu_fsm_t *fsm, const fu_fsm_event_t *event);

/* FU_OK (also when already recording) or FU_ERR_FAILURE when the counters
 * cannot be allocated or the table is too large to be fetched. */
FU_EXPORT u32 fu_fsm_tca_record(fu_fsm_state_table_t *table);
FU_EXPORT void fu_fsm_tca_record_stop(fu_fsm_state_table_t *table);
FU_EXPORT void fu_fsm_tca_clear(fu_fsm_state_table_t *table);
/* The same on every registered table; the first two also set and clear
 * fu_fsm_tca_record_all_flag. */
FU_EXPORT void fu_fsm_tca_record_all(void);
FU_EXPORT void fu_fsm_tca_record_stop_all(void);
FU_EXPORT void fu_fsm_tca_clear_all(void);

/* The registered table of that name, or NULL. */
FU_EXPORT fu_fsm_state_table_t *fu_fsm_tca_find_table(const char *name);
/* state * E + event, or -1 for a state or event outside the table. */
FU_EXPORT int fu_fsm_tca_index(const fu_fsm_state_table_t *table, int state, int event);
/* The counter; 0 outside the table or while the table does not record. */
FU_EXPORT u32 fu_fsm_tca_cnt_get(const fu_fsm_state_table_t *table, int state, int event);

/* Builds the fetch reply in one malloc block that the caller frees with
 * free(); *len 0 (and *buf untouched) when it cannot be built. */
FU_EXPORT void fu_fsm_tca_fetch(const fu_fsm_state_table_t *table, u32 *len, void **buf);
/* Handles a transport request 1524 to 1527 and answers it: 1 when handled,
 * 0 for any other event. */
FU_EXPORT u32 fu_fsm_tca_pavo_msg(const fu_fsm_event_t *event);

/* Text dump of one or every table, written with write() alone. */
FU_EXPORT void fu_fsm_tca_info_dump_st(int fd, const fu_fsm_state_table_t *table);
FU_EXPORT void fu_fsm_tca_info_dump_all(int fd);
/* The debug command FU_TCA_OP_* in req. */
FU_EXPORT void fu_fsm_tca_dump(int fd, const void *req);

FU_END_DECLS

#endif /* FU_FSM_TCA_H */
