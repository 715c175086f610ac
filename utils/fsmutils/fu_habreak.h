/*
 * fu_habreak.h - HA break points.
 *
 * An entry names an FSM (or every FSM of one state table), an event, a state
 * (or any state) and a break point.  The application arms the points whose
 * entries match the FSM, event and state at hand (fu_fsm_set_ha_break_flags)
 * and tests a point at the matching place in its code
 * (fu_fsm_test_and_break); a break is a non-fatal FSM_ASSERT, and the service
 * goes on.  Operators manage the entries with the command message handed to
 * fu_fsm_handle_habreak; its answers go out on the given descriptor as debug
 * output (200-byte pieces with their NUL; send, or write + fsync while
 * redirect_debug_fd is set).
 */
#ifndef FU_HABREAK_H
#define FU_HABREAK_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;

/* Break points. */
typedef enum fu_habreak_point_e {
    FU_HABREAK_INVALID = 0,
    FU_HABREAK_BEFORE_ACTION = 1,
    FU_HABREAK_BEFORE_KESK_WRITE = 2,
    FU_HABREAK_AFTER_KESK_RUNTIME_ADD = 3,
    FU_HABREAK_AFTER_KESK_RUNTIME_DEL = 4,
    FU_HABREAK_AFTER_KESK_CONFIG_ADD = 5,
    FU_HABREAK_AFTER_KESK_CONFIG_DEL = 6,
    FU_HABREAK_BEFORE_PAVO_DROP = 7,
    FU_HABREAK_INVALID_LAST = 8
} fu_habreak_point_t;

/* Commands of the command message. */
#define FU_HABREAK_CMD_INVALID     0u
#define FU_HABREAK_CMD_SHOW_EVENTS 1u
#define FU_HABREAK_CMD_SHOW_STATES 2u
#define FU_HABREAK_CMD_RESERVED    3u
#define FU_HABREAK_CMD_ADD         4u
#define FU_HABREAK_CMD_DELETE      5u
#define FU_HABREAK_CMD_DUMP        6u

/* What an entry targets. */
#define FU_HABREAK_TARGET_FSM   1u /* one fu_fsm_t */
#define FU_HABREAK_TARGET_TABLE 2u /* every FSM of one fu_fsm_state_table_t */

/* Filled by the application's hook fu_identify_fsm: kind 0 = not found. */
typedef struct fu_fsm_identity_s {
    u32 kind;
    void *target;
} fu_fsm_identity_t;

typedef int (*fu_identify_fsm_fn_t)(const void *key, u32 key_len, fu_fsm_identity_t *out);

/* The hook fu_identify_fsm of the hosting program, looked up at load (NULL
 * when it has none). */
FU_EXPORT extern fu_identify_fsm_fn_t fu_identify_fsm_fn;

/* One entry (memory type FU_MEM_fu_fsm_hadbg_entry_t): this fixed part and a
 * copy of the command's key. */
typedef struct fu_fsm_hadbg_entry_s {
    struct fu_fsm_hadbg_entry_s *next;
    struct fu_fsm_hadbg_entry_s **prev; /* the field that points to this entry */
    u32 id;
    u32 kind;     /* FU_HABREAK_TARGET_* */
    void *target;
    u16 event;
    u16 state;    /* FU_FSM_STATE_ANY (2): any state */
    u32 point;
    u32 key_len;
    u8 key[];
} fu_fsm_hadbg_entry_t;

FU_ASSERT_SIZE_I386(fu_fsm_hadbg_entry_t, 32);

/* The entries in the order they were added. */
typedef struct fu_hadbg_entry_list_s {
    fu_fsm_hadbg_entry_t *first;
    fu_fsm_hadbg_entry_t **last; /* the last entry's next, or &first when empty */
    u32 count;
} fu_hadbg_entry_list_t;

FU_ASSERT_SIZE_I386(fu_hadbg_entry_list_t, 12);

/* The command message (u32 fields big-endian), 180 + n bytes:
 *   0    4   command FU_HABREAK_CMD_*
 *   4    4   break point
 *   8    81  event name, NUL-terminated within the field
 *   89   83  state name, NUL-terminated within the field; empty = any state
 *   172  4   key length n
 *   176  n   key bytes, handed to fu_identify_fsm */
typedef struct fu_habreak_msg_s {
    u32 command;
    u32 point;
    char event_name[81];
    char state_name[83];
    u32 key_len;
    u8 key[];
} fu_habreak_msg_t;

#define FU_HABREAK_MSG_MIN_LEN 180u

FU_ASSERT_OFFSET_I386(fu_habreak_msg_t, state_name, 89);
FU_ASSERT_OFFSET_I386(fu_habreak_msg_t, key_len, 172);
FU_ASSERT_OFFSET_I386(fu_habreak_msg_t, key, 176);

/* Breaks fire only while this is 1 (1 at load). */
FU_EXPORT extern int fu_global_habreak_enable;
/* Armed break points, bit (1 << point). */
FU_EXPORT extern u32 fu_global_habreak_flag;
FU_EXPORT extern fu_hadbg_entry_list_t fu_hadbg_entry_list;
/* Id of the next entry (1 at load). */
FU_EXPORT extern u32 fu_fsm_hadbg_entry_id;

FU_EXPORT void fu_fsm_reset_ha_break_flags(void);
FU_EXPORT void fu_fsm_reset_ha_break_flag(u32 point);
FU_EXPORT void fu_fsm_set_ha_break_flags(fu_fsm_t *fsm, const fu_fsm_event_t *event);
FU_EXPORT void fu_fsm_test_and_break(u32 point);

/* Decodes one command message and answers on fd; always 0. */
FU_EXPORT u32 fu_fsm_handle_habreak(int fd, const fu_habreak_msg_t *msg, u32 len);
/* Adds (FU_HABREAK_CMD_ADD) or deletes (FU_HABREAK_CMD_DELETE) one entry:
 * FU_ERR_BAD_ARG when the FSM, the state or the event cannot be resolved,
 * FU_ERR_NO_MEMORY when an entry cannot be allocated, else 0. */
FU_EXPORT u32 fu_fsm_add_delete_hadbg_entry(int fd, const void *key, u32 key_len, const char *event_name,
                                            const char *state_name, u32 point, u32 op);
/* Lists the event (1) or state (2) names of the identified state table. */
FU_EXPORT u32 fu_fsm_show_fsm_state_table_details(int fd, const void *key, u32 key_len, u32 what);
FU_EXPORT u32 fu_fsm_dump_hadbg_entry(int fd);

#ifdef FU_BUILDING_LIBRARY
/* Removes every entry that targets the FSM (its clean-up). */
void fu_habreak_forget_fsm(const fu_fsm_t *fsm);
#endif

FU_END_DECLS

#endif /* FU_HABREAK_H */
