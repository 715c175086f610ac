/*
 * fsm_engine.h - FSM objects, state tables, the transition log and the engine
 * that runs an application's state machines.
 *
 * An application declares state tables (per state: event, next state, action),
 * initialises FSM objects bound to them, and hands the library its dequeue and
 * demux callbacks; fu_fsm_engine then takes one event per iteration, offers it
 * to the library's pre-handlers, lets demux map it to (FSM, event) pairs and runs
 * them with fu_fsm_execute_all.
 */
#ifndef FSM_ENGINE_H
#define FSM_ENGINE_H

#include "fu_types.h"
#include "fsm.h"

#include <sys/time.h>

FU_BEGIN_DECLS

typedef struct fu_tca_mem_type_s fu_tca_mem_type_t;

/* ------------------------------------------------------------------------- */
/* Status codes of this unit                                                  */
/* ------------------------------------------------------------------------- */

#ifndef FU_ERR_LOG_BUF_TOO_SMALL
#define FU_ERR_LOG_BUF_TOO_SMALL 49u
#endif

/* ------------------------------------------------------------------------- */
/* Transition-log ring                                                        */
/* ------------------------------------------------------------------------- */

/*
 * A ring is a byte buffer: a 3-byte header (10-bit capacity, 10-bit next index,
 * wrapped bit) followed by `capacity` entries of 10 bytes.
 */
#define FU_FSM_LOG_HDR_SIZE      3u
#define FU_FSM_LOG_ENTRY_SIZE    10u
#define FU_FSM_LOG_MAX_ENTRIES   1023u
#define FU_FSM_LOG_DEFAULT_SIZE  993u /* 99 entries */

/* One ring entry: seconds, 20-bit microseconds, standby bit, 11-bit state, event. */
typedef struct fu_fsm_log_entry_s {
    u8 bytes[FU_FSM_LOG_ENTRY_SIZE];
} fu_fsm_log_entry_t;
FU_ASSERT_SIZE_I386(fu_fsm_log_entry_t, 10);

typedef struct fsm_log_buffer_s {
    u8 hdr[FU_FSM_LOG_HDR_SIZE];
    fu_fsm_log_entry_t entries[];
} fsm_log_buffer_t;
FU_ASSERT_SIZE_I386(fsm_log_buffer_t, 3);

static inline u32 fu_fsm_log_capacity(const u8 *ring)
{
    return (u32)ring[0] | ((u32)(ring[1] & 0x3u) << 8);
}
static inline u32 fu_fsm_log_next(const u8 *ring)
{
    return ((u32)ring[1] >> 2) | ((u32)(ring[2] & 0xfu) << 6);
}
static inline u32 fu_fsm_log_wrapped(const u8 *ring)
{
    return ((u32)ring[2] >> 4) & 1u;
}
static inline void fu_fsm_log_set_next(u8 *ring, u32 next)
{
    ring[1] = (u8)((ring[1] & 0x3u) | ((next & 0x3fu) << 2));
    ring[2] = (u8)((ring[2] & 0xf0u) | ((next >> 6) & 0xfu));
}
static inline void fu_fsm_log_set_wrapped(u8 *ring, u32 wrapped)
{
    ring[2] = (u8)((ring[2] & ~0x10u) | ((wrapped & 1u) << 4));
}
static inline fu_fsm_log_entry_t *fu_fsm_log_entry_at(u8 *ring, u32 index)
{
    return (fu_fsm_log_entry_t *)(void *)(ring + FU_FSM_LOG_HDR_SIZE + FU_FSM_LOG_ENTRY_SIZE * index);
}
static inline u32 fu_fsm_log_entry_state(const fu_fsm_log_entry_t *e)
{
    return ((u32)e->bytes[6] >> 5) | ((u32)e->bytes[7] << 3);
}
static inline u32 fu_fsm_log_entry_standby(const fu_fsm_log_entry_t *e)
{
    return ((u32)e->bytes[6] >> 4) & 1u;
}
static inline u16 fu_fsm_log_entry_event(const fu_fsm_log_entry_t *e)
{
    u16 ev;
    __builtin_memcpy(&ev, &e->bytes[8], sizeof ev);
    return ev;
}
/* The time of an entry: seconds in bytes 0-3, microseconds in 4, 5 and the
 * low half of 6. */
static inline void fu_fsm_log_entry_set_usecs(fu_fsm_log_entry_t *e, u32 usecs)
{
    e->bytes[4] = (u8)(usecs & 0xffu);
    e->bytes[5] = (u8)((usecs >> 8) & 0xffu);
    e->bytes[6] = (u8)((e->bytes[6] & 0xf0u) | ((usecs >> 16) & 0x0fu));
}
static inline void fu_fsm_log_entry_set_secs(fu_fsm_log_entry_t *e, u32 secs)
{
    __builtin_memcpy(&e->bytes[0], &secs, sizeof secs);
}

/* Zeroes len bytes and formats an empty ring; 0 or FU_ERR_LOG_BUF_TOO_SMALL. */
FU_EXPORT u32 fu_fsm_init_log_buffer(u8 *buf, u32 len);

/* ------------------------------------------------------------------------- */
/* State tables                                                               */
/* ------------------------------------------------------------------------- */

/* Reserved state values. */
#define FU_FSM_STATE_SAME 1u /* as next state: stay in the current state */
#define FU_FSM_STATE_ANY  2u /* per-state entry searched for every state */

/* Transition flags. */
#define FU_FSM_TRANS_FLAG_NO_LOG       0x1u
#define FU_FSM_TRANS_FLAG_COLLAPSE_LOG 0x2u

typedef fu_fsm_event_t *(*fu_fsm_action_fn_t)(fu_fsm_event_t *event, fu_fsm_context_t *ctx,
                                                u32 *error);

typedef struct fu_fsm_transition_s {
    u16 event;
    u16 next_state;
    fu_fsm_action_fn_t action;
    u8 flags;
} fu_fsm_transition_t;
FU_ASSERT_SIZE_I386(fu_fsm_transition_t, 12);

/* A count followed by the transitions themselves, searched in order. */
typedef struct fu_fsm_transition_list_s {
    u16 num_trans;
    fu_fsm_transition_t trans[];
} fu_fsm_transition_list_t;

/*
 * A list of n transitions with the layout of fu_fsm_transition_list_t, for
 * tables declared as constant data:
 *     static FU_FSM_TRANSITION_LIST(2) idle = {2, {{EV_A, ST_B, act_a, 0}, ...}};
 * and entered in a per-state array as (fu_fsm_transition_list_t *)&idle.
 */
#define FU_FSM_TRANSITION_LIST(n) \
    struct {                      \
        u16 num_trans;            \
        fu_fsm_transition_t trans[n]; \
    }

typedef struct fu_fsm_state_table_s {
    const char *name;
    const char **event_names;           /* entries 0 .. num_events */
    const char **state_names;           /* entries 0 .. num_states - 1 */
    u16 num_states;                     /* highest state the per-state arrays cover */
    u16 num_events;                     /* highest event id accepted */
    fu_fsm_transition_list_t **curr_trans;    /* set by the library */
    fu_fsm_transition_list_t **active_trans;  /* num_states + 1 entries */
    fu_fsm_transition_list_t **standby_trans; /* num_states + 1 entries */
    fu_tca_mem_type_t *tca;             /* transition counters (diagnostics) */
    struct fu_fsm_state_table_s *tca_next; /* counter registry link (diagnostics) */
} fu_fsm_state_table_t;
FU_ASSERT_SIZE_I386(fu_fsm_state_table_t, 36);

/* ------------------------------------------------------------------------- */
/* FSM objects                                                                */
/* ------------------------------------------------------------------------- */

#define FU_FSM_NAME_MAX 32u

/* The 12 bytes of an FSM that are persisted under its keys (host order). */
typedef struct fu_fsm_kesk_data_s {
    u16 state;
    u16 reserved;
    u32 restart_skip;
    u32 last_msg_id;
} fu_fsm_kesk_data_t;
FU_ASSERT_SIZE_I386(fu_fsm_kesk_data_t, 12);

/* One further key under which the FSM record is stored. */
typedef struct fu_fsm_key_list_s {
    u32 kesk_type;
    kesk_datum_t key; /* library-owned copy of the key bytes */
    struct fu_fsm_key_list_s *next;
} fu_fsm_key_list_t;
FU_ASSERT_SIZE_I386(fu_fsm_key_list_t, 16);

typedef struct fu_fsm_s {
    kesk_datum_t key;         /* points at key_copy */
    u64 key64;                /* the key as a number (keys of 1, 2, 4 or 8 bytes) */
    u8 *key_copy;
    fu_fsm_kesk_data_t kesk_data;
    fu_fsm_context_t ctx;
    fu_fsm_state_table_t *table;
    char name[FU_FSM_NAME_MAX + 1];
    u16 prev_state;
    void *app_data;
    u8 *log_buf;              /* fsm_log_buffer_t */
    u32 log_buf_owned;
    u32 hist_inst_type;
    u32 hist_inst_id;
    u32 kesk_type;
    fu_fsm_key_list_t *extra_keys;
} fu_fsm_t;

typedef struct fu_fsm_key_info_s {
    const u8 *key;
    u32 key_len;
    u32 spare;
} fu_fsm_key_info_t;
FU_ASSERT_SIZE_I386(fu_fsm_key_info_t, 12);

typedef struct fu_fsm_key_arg_s {
    u32 kesk_type;
    const u8 *key;
    u32 key_len;
} fu_fsm_key_arg_t;
FU_ASSERT_SIZE_I386(fu_fsm_key_arg_t, 12);

typedef struct fu_fsm_init_arg_s {
    fu_fsm_t *fsm;
    u32 state;
    fu_fsm_state_table_t *table;
    fu_fsm_key_info_t *key_info;
    void *app_data;
    const char *name;
    u32 log_buf_size;
    u8 *log_buf;
    u32 log_buf_owned;
    u32 kesk_type;
    fu_fsm_key_list_t *extra_keys;
} fu_fsm_init_arg_t;
FU_ASSERT_SIZE_I386(fu_fsm_init_arg_t, 44);

/* Deferred delete list. */
#define FU_DELETE_LIST_FLAG_LIB_ALLOC 0x1u

typedef void (*fu_delete_fn_t)(void *ptr, u32 arg);

typedef struct delete_list_entry_s {
    u32 arg;
    fu_delete_fn_t free_fn;
    void *ptr;
    struct delete_list_entry_s *next;
    u32 flags;
} delete_list_entry_t;
FU_ASSERT_SIZE_I386(delete_list_entry_t, 20);

FU_EXPORT extern delete_list_entry_t *fdl_head;

FU_EXPORT u32 fu_fsm_initialize_default_arg(fu_fsm_init_arg_t *arg);
FU_EXPORT u32 fu_fsm_initialize_default_fsm_key_info(fu_fsm_key_info_t *info);
FU_EXPORT u32 fu_fsm_add_key_arg(fu_fsm_init_arg_t *arg, const fu_fsm_key_arg_t *key);
FU_EXPORT u32 fu_fsm_initialize(fu_fsm_init_arg_t *arg);
FU_EXPORT u32 fu_fsm_init_with_log_buffer(fu_fsm_t *fsm, u16 state, fu_fsm_state_table_t *table,
                                          u32 key_word0, u32 key_word1, void *app_data,
                                          const char *name, u32 log_buf_size, u8 *log_buf,
                                          u32 log_buf_owned);
FU_EXPORT u32 fu_fsm_init(fu_fsm_t *fsm, u16 state, fu_fsm_state_table_t *table, u32 key_word0,
                          u32 key_word1, void *app_data, const char *name);
FU_EXPORT u32 fu_fsm_fill_fsm_data64(fu_fsm_t *fsm, const fu_fsm_key_info_t *info);
FU_EXPORT void fu_fsm_kesk_data_init(fu_fsm_kesk_data_t *data, u16 state);
FU_EXPORT void fu_fsm_kesk_data_copy(fu_fsm_kesk_data_t *dst, const fu_fsm_kesk_data_t *src);
FU_EXPORT u32 fu_kesk_get_type_from_key(const fu_fsm_key_info_t *info);
FU_EXPORT void fu_fsm_get_debug_info_from_key(const u8 *key, u32 key_len, u8 *dbg_id8,
                                              u32 *dbg_id32, u32 *dbg_id16, u32 *dbg_spare);
FU_EXPORT void fu_fsm_reinit(fu_fsm_t *fsm, u16 state);
FU_EXPORT u32 fu_fsm_cleanup(fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_key_cleanup(fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_destroy(fu_fsm_t *fsm);
FU_EXPORT u32 fu_fsm_add_to_delete_list(u32 spare, const delete_list_entry_t *desc,
                                        delete_list_entry_t *entry);
FU_EXPORT u32 fu_fsm_process_delete_list(void);

/* ------------------------------------------------------------------------- */
/* Transition lookup                                                          */
/* ------------------------------------------------------------------------- */

FU_EXPORT fu_fsm_transition_t *fu_fsm_get_transition_from_state_array(
    fu_fsm_t *fsm, u16 state, u16 event, fu_fsm_transition_list_t **per_state);
FU_EXPORT fu_fsm_transition_t *fu_fsm_get_transition(fu_fsm_t *fsm, u16 state, u16 event);
FU_EXPORT fu_fsm_transition_t *fu_fsm_get_active_transition(fu_fsm_t *fsm, u16 state, u16 event);
FU_EXPORT fu_fsm_transition_t *fu_fsm_get_standby_transition(fu_fsm_t *fsm, u16 state, u16 event);

/* ------------------------------------------------------------------------- */
/* Transition log                                                             */
/* ------------------------------------------------------------------------- */

#define FU_FSM_HIST_REC_CODE 0x350001u
#define FU_FSM_HIST_REC_SIZE 38u
#define FU_FSM_HIST_DEFAULT_RECORDS 99u

/* One transition in an FSM's event-history instance (38 bytes, host order). */
typedef struct __attribute__((packed)) fu_fsm_hist_rec_s {
    u32 code;
    u16 state;
    u16 event;
    u16 next_state;
    u32 secs;
    u32 usecs;
    u8 unused[20];
} fu_fsm_hist_rec_t;
FU_ASSERT_SIZE_I386(fu_fsm_hist_rec_t, 38);

/* The newest ring entry, as fu_fsm_get_curr_log_info reports it. */
typedef struct __attribute__((packed)) fu_fsm_curr_log_info_s {
    u16 state;
    u16 event;
    u16 next_state;
    u32 secs;
    u32 usecs;
} fu_fsm_curr_log_info_t;
FU_ASSERT_SIZE_I386(fu_fsm_curr_log_info_t, 14);

typedef u32 (*fu_fsm_hist_hash_fn_t)(u32 value, u32 kind, u32 buckets);
/* The application's log display hook fu_debug_show_fsm_log(a, b). */
typedef void (*fu_fsm_show_log_fn_t)(u32 a, u32 b);

FU_EXPORT extern fu_fsm_show_log_fn_t fsm_show_log_fn;

FU_EXPORT void fu_fsm_clear_log_buffer(fu_fsm_t *fsm);
/* Appends one transition to the FSM's ring or history (the executor's step). */
FU_EXPORT void fu_fsm_add_log(fu_fsm_t *fsm, u16 state, u16 event, u16 next_state, u32 collapse);
FU_EXPORT u32 fu_global_create_mirbo_log(fu_fsm_hist_hash_fn_t hash, u32 buckets);
FU_EXPORT u32 fu_fsm_create_mirbo_log(fu_fsm_t *fsm, u32 inst_type, u32 inst_id, u32 records,
                                      u32 free_ring);
FU_EXPORT u32 fu_fsm_hist_inst_hash(u32 value, u32 kind, u32 buckets);
FU_EXPORT u32 fu_fsm_get_curr_log_info(fu_fsm_context_t *ctx, fu_fsm_curr_log_info_t *info);
FU_EXPORT u32 fu_fsm_dump_fsm_log(int sock, u32 a, u32 b);

/* ------------------------------------------------------------------------- */
/* Out flags                                                                  */
/* ------------------------------------------------------------------------- */

/* The FU_FSM_CONTEXT_FLAG_* values are those of fsm.h. */

FU_EXPORT u32 fu_fsm_context_set_out_flag(fu_fsm_context_t *ctx, u32 flags, fu_fsm_event_t *ev);
FU_EXPORT u32 fu_fsm_context_clear_out_flag(fu_fsm_context_t *ctx, u32 flag);
FU_EXPORT u32 fu_fsm_context_is_out_flag_set(fu_fsm_context_t *ctx, u32 flags);
FU_EXPORT u32 fu_fsm_context_set_out_allowed_flags(u32 flags);

/* ------------------------------------------------------------------------- */
/* Execution and the engine loop                                              */
/* ------------------------------------------------------------------------- */

FU_EXPORT u32 fu_fsm_execute(fu_fsm_t *fsm, fu_fsm_event_t *event);
FU_EXPORT u32 fu_fsm_execute_all(fu_fsm_event_pair_t *pairs, u32 match_msg_id,
                                 u32 log_already_open);

FU_EXPORT u32 fu_fsm_engine(void);
FU_EXPORT u32 fu_fsm_engine_process_haq_data(fu_fsm_event_t *event, u32 *match_msg_id,
                                             u32 *log_already_open);
FU_EXPORT u32 fu_fsm_engine_process_pavo_msg(fu_fsm_event_t *event, u32 *match_msg_id,
                                             u32 *log_already_open);
FU_EXPORT u32 fu_fsm_engine_process_app_ev(fu_fsm_event_t *event, fu_fsm_event_t *aux,
                                           fu_fsm_event_pair_t **pairs,
                                           fu_fsm_event_t **chosen);
FU_EXPORT u32 fu_fsm_engine_post_event_processing(fu_fsm_event_pair_t *pairs, u32 unclaimed,
                                                  fu_fsm_event_t *event);

/* ------------------------------------------------------------------------- */
/* Helpers shared by the library's own units (not part of the API)            */
/* ------------------------------------------------------------------------- */

#ifdef FU_BUILDING_LIBRARY

#include "fsm_internal.h"

/* 1 when a debug line of the level would be recorded or printed. */
u32 fu_dbg_on(u32 level);
/* The same for a line about one FSM (its key's filter ids). */
u32 fu_fsm_dbg_on(fu_fsm_t *fsm, u32 level);
/* Its print half: the FSM's print filter at the level. */
u32 fu_fsm_dbg_print_on(fu_fsm_t *fsm, u32 level);
/* 1 when lines of level 100 or 101 would be recorded or printed. */
u32 fu_dbg_any(void);
u32 fu_fsm_dbg_any(fu_fsm_t *fsm);
/* The two halves of fu_fsm_dbg_any: the debug history (the same for every
   FSM, so it can be asked once per message) and the FSM's print filter. */
u32 fu_dbg_hist_any(void);
u32 fu_fsm_dbg_print_any(fu_fsm_t *fsm);
/* The print half of fu_dbg_any. */
u32 fu_dbg_print_any(void);
/* The levels (FU_DBG_OFF_BIT) whose lines would be neither recorded nor printed. */
u32 fu_dbg_off_levels(void);
/* One debug line about one FSM, filtered by the ids of the FSM's key. */
void fu_fsm_log_debug_fsm(fu_fsm_t *fsm, u32 level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Releases one transaction entry that is on no list any more. */
void fu_fsm_txn_entry_release(fu_fsm_t *fsm, fu_fsm_txn_entry_t *e);
/* Empties an FSM's context, giving up its transactions and store lists. */
void fu_fsm_reinit_context(fu_fsm_t *fsm);
/* 1 when the entry holds the message of the event. */
u32 fu_fsm_txn_entry_matches_event(fu_fsm_txn_entry_t *e, fu_fsm_event_t *ev);

static inline fu_fsm_txn_entry_t *fu_txn_open_first(const fu_fsm_context_t *ctx)
{
    return ctx->open_txns.first;
}
static inline fu_fsm_txn_entry_t *fu_txn_open_next(const fu_fsm_txn_entry_t *e)
{
    return e->open_link.next;
}
static inline fu_fsm_txn_entry_t *fu_txn_dropped_first(const fu_fsm_context_t *ctx)
{
    return ctx->dropped_txns.first;
}
static inline fu_fsm_txn_entry_t *fu_txn_dropped_next(const fu_fsm_txn_entry_t *e)
{
    return e->dropped_link.next;
}
static inline void fu_txn_open_remove(fu_fsm_context_t *ctx, fu_fsm_txn_entry_t *e)
{
    fu_fsm_txn_list_remove(&ctx->open_txns, e, 0);
}
static inline void fu_txn_open_insert_head(fu_fsm_context_t *ctx, fu_fsm_txn_entry_t *e)
{
    fu_fsm_txn_list_insert_head(&ctx->open_txns, e, 0);
}
static inline void fu_txn_open_append(fu_fsm_context_t *ctx, fu_fsm_txn_entry_t *e)
{
    fu_fsm_txn_list_append(&ctx->open_txns, e, 0);
}
static inline void fu_txn_dropped_remove(fu_fsm_context_t *ctx, fu_fsm_txn_entry_t *e)
{
    fu_fsm_txn_list_remove(&ctx->dropped_txns, e, 1);
}
static inline void fu_txn_dropped_append(fu_fsm_context_t *ctx, fu_fsm_txn_entry_t *e)
{
    fu_fsm_txn_list_append(&ctx->dropped_txns, e, 1);
}
/* Index in the dropped list of the first entry whose drop no pair has
 * accounted for yet: the newest num_dropped_txns entries are unaccounted. */
static inline u32 fu_txn_first_unaccounted(const fu_fsm_context_t *ctx)
{
    const u32 n = ctx->dropped_txns.count;
    return n > ctx->num_dropped_txns ? n - ctx->num_dropped_txns : 0;
}
/* After the current transaction left the open list: the head of the list
 * becomes current, or no transaction is current when none is held. */
void fu_txn_advance_current(fu_fsm_context_t *ctx);
/* Takes the whole dropped list; the entries stay linked through dropped_link. */
static inline fu_fsm_txn_entry_t *fu_txn_dropped_take_all(fu_fsm_context_t *ctx)
{
    fu_fsm_txn_entry_t *first = ctx->dropped_txns.first;
    fu_fsm_txn_list_init(&ctx->dropped_txns);
    return first;
}
static inline fu_gwrap_t *fu_txn_gwrap(const fu_fsm_txn_t *txn)
{
    fu_gwrap_t *w;
    memcpy(&w, &txn->msg, sizeof w);
    return w;
}
static inline void fu_txn_set_gwrap(fu_fsm_txn_t *txn, fu_gwrap_t *w)
{
    memcpy(&txn->msg, &w, sizeof w);
}
static inline fu_gwrap_t *fu_event_gwrap(const fu_fsm_event_t *ev)
{
    return (fu_gwrap_t *)fu_event_msg_ptr_get(ev);
}
static inline fu_stdby_pavo_wrap_t *fu_event_stdby_wrap(const fu_fsm_event_t *ev)
{
    return (fu_stdby_pavo_wrap_t *)fu_event_msg_ptr_get(ev);
}
#endif /* FU_BUILDING_LIBRARY */

FU_END_DECLS


#if defined(FU_BUILDING_LIBRARY) && defined(__cplusplus)
#include "fu_debug.h"

/* Sets fu_dbg_known_off for one step of the library and gives the outer value
   back when the step ends. */
class fu_dbg_off_scope {
public:
    explicit fu_dbg_off_scope(u32 off) : outer_(fu_dbg_known_off) { fu_dbg_known_off = off; }
    ~fu_dbg_off_scope() { fu_dbg_known_off = outer_; }
    fu_dbg_off_scope(const fu_dbg_off_scope &) = delete;
    fu_dbg_off_scope &operator=(const fu_dbg_off_scope &) = delete;
    void set(u32 off) { fu_dbg_known_off = off; }

private:
    u32 outer_;
};
#endif

#endif /* FSM_ENGINE_H */
