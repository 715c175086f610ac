/*
 * fsm.h - the records of message handling: events and event pairs, contexts
 * with their held transactions, outstanding responses of sent requests, the
 * reference-counted message wrapper, the message-info record of an opcode,
 * and the transport wrappers (fu_pavo_*), with the operations on them.
 *
 * The FSM object, its state tables and its transition-log ring live in
 * fsm_engine.h; they are only named here.
 */
#ifndef FU_FSM_H
#define FU_FSM_H

#include "fu_types.h"
#include "hashtable.h"
#include "kesk.h"
#include "pavo.h"

#include <string.h>

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;
typedef struct fu_fsm_state_table_s fu_fsm_state_table_t;
typedef struct fu_fsm_context_s fu_fsm_context_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_fsm_txn_entry_s fu_fsm_txn_entry_t;
typedef struct fu_gwrap_s fu_gwrap_t;
/* The wrapper of a received transport message is the same record. */
typedef struct fu_gwrap_s fu_pavo_wrap_t;
typedef struct fu_lock_req_list_s fu_lock_req_list_t;

/* ---- shared values ---------------------------------------------------- */

/* Every tenx, in clear and close-all operations. */
#ifndef FU_TENX_ALL
#define FU_TENX_ALL 255u
#endif
#define FU_TENX_MAX 5u

/* Destination of every response and notification sent by the wrappers. */
#define FU_PAVO_DEFAULT_DEST 0xfe000000u

/* Event categories, also the kinds of outstanding responses. */
#define FU_EVENT_CAT_PAVO_MSG             1u
#define FU_EVENT_CAT_GWRAP                2u
#define FU_EVENT_CAT_FC2_FRAME            3u
#define FU_EVENT_CAT_STDBY_PAVO_MSG       5u
#define FU_EVENT_CAT_STDBY_PAVO_WRAP      6u
#define FU_EVENT_CAT_PAVO_MCAST_MSG       9u
#define FU_EVENT_CAT_OTHER                11u
#define FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG 12u
#define FU_EVENT_CAT_GTILB_OP             13u

/* Internal event ids carried in category FU_EVENT_CAT_OTHER. */
#define EV_SWITCHOVER_DONE           1u
#define EV_RESTART                   2u
#define EV_GSYNC_DONE                3u
#define EV_STATELESS_START           4u
#define EV_CONDITIONAL_CLEANUP_START 5u
#define EV_UPGRADE_RESTART           10u
#define EV_TENX_CREATED              11u
#define EV_TENX_CLEANUP_START        12u

/* Out flags an action sets on its context. */
#define FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG   0x1u
#define FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX    0x2u
#define FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN    0x4u
#define FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA      0x8u
#define FU_FSM_CONTEXT_FLAG_DONT_WRITE_FSM_INFO  0x10u
#define FU_FSM_CONTEXT_FLAG_DELETE_FSM           0x20u
#define FU_FSM_CONTEXT_FLAG_PAVO_WRAP_WRITE_FSM  0x40u
#define FU_FSM_CONTEXT_FLAG_PAVO_WRAP_DELETE_FSM 0x80u
#define FU_FSM_CONTEXT_FLAG_DROP_SOME_OPEN_TX    0x100u
#define FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE        0x200u
#define FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE      0x400u
#define FU_FSM_CONTEXT_FLAG_PLACE_TXN_LIFO       0x800u

/* Bits of the message-info flags word. */
#define FU_OPC_PAVO_OPTION_1        0x1u
#define FU_OPC_PAVO_LOG             0x2u
#define FU_OPC_PAVO_NOTIF           0x4u
#define FU_OPC_NO_QUEUE_OPTIONS     0x8u
#define FU_OPC_STDBY_ON_COMMIT      0x20u
#define FU_OPC_STDBY_ON_ENQ_COMMIT  0x40u
#define FU_OPC_STDBY_ON_DEQ_COMMIT  0x80u
#define FU_OPC_STDBY_WAIT_RESPONSE  0x100u
#define FU_OPC_STDBY_WAIT_REQUEST   0x200u
#define FU_OPC_STDBY_ON_DEQ_BEGIN   0x400u
#define FU_OPC_STDBY_ON_ENQ_BEGIN   0x800u
#define FU_OPC_STDBY_DROP_UNSYNCED  0x1000u
#define FU_OPC_NO_EV_HIST           0x4000u
#define FU_OPC_EV_HIST_ONLY         0x8000u
#define FU_OPC_STORE_SYNC           0x10000u
#define FU_OPC_NOTIFY_ALL_CONTEXTS  0x20000u

/* ---- sync-to-standby block of an event -------------------------------- */

#define FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN 0x1u

/* Asks for a sync-to-standby notice after the transition of its event. */
typedef struct fu_sync_to_stdby_info_s {
    u32 set;              /* 1: a notice is requested */
    u32 sent;             /* 1: already sent from this event */
    u32 free_data;        /* exactly 1: the library frees data after the send */
    u32 keep;             /* non-zero: keep the sent notice in kept_msg */
    u32 kept_msg_present; /* 1 while kept_msg holds a message */
    pavo_msg_t kept_msg;
    u32 sap;              /* queue the notice is sent from */
    u32 flags;            /* 0 or FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN */
    u32 value;
    u32 length;           /* bytes at data */
    u8 *data;
} fu_sync_to_stdby_info_t;

FU_ASSERT_SIZE_I386(fu_sync_to_stdby_info_t, 60);

/* A mirrored request/response pair handed to the standby application
 * (memory type FU_MEM_fu_stdby_pavo_wrap_t). */
typedef struct fu_stdby_pavo_wrap_s {
    u32 response_last; /* 1: the response completed the pair */
    pavo_msg_t request;
    pavo_msg_t response;
} fu_stdby_pavo_wrap_t;

FU_ASSERT_SIZE_I386(fu_stdby_pavo_wrap_t, 44);

/* ---- events ------------------------------------------------------------ */

/* An event (memory type FU_MEM_fu_fsm_event_t): this fixed part, followed in
 * the same allocation by fu_global.gresource_id_size bytes of application
 * data (the event's resource id). */
struct fu_fsm_event_s {
    u16 event_id;
    u32 category; /* FU_EVENT_CAT_* */
    u32 sap;      /* queue the message arrived on (categories 1 and 5) */
    pavo_msg_t msg; /* categories 1, 5: the handle; 2, 6 and others: a pointer
                       in the first word (fu_event_msg_ptr_get/_set) */
    u32 arg;
    void *app_data; /* size 0: the resource id itself; else the event's data */
    fu_sync_to_stdby_info_t sync_info;
    u32 app_data_len;
};

FU_ASSERT_SIZE_I386(fu_fsm_event_t, 104);
FU_ASSERT_OFFSET_I386(fu_fsm_event_t, msg, 12);
FU_ASSERT_OFFSET_I386(fu_fsm_event_t, sync_info, 40);

/* One (FSM, event) pair of the list that demux returns (memory type
 * FU_MEM_fu_fsm_event_pair_t); the event's application data follows it. */
typedef struct fu_fsm_event_pair_s {
    fu_fsm_t *fsm;
    struct fu_fsm_event_pair_s *next;
    fu_fsm_event_t event;
} fu_fsm_event_pair_t;

FU_ASSERT_SIZE_I386(fu_fsm_event_pair_t, 112);

/* The pointer that an event of category 2, 6 or other keeps in msg. */
static inline void *fu_event_msg_ptr_get(const fu_fsm_event_t *ev)
{
    void *p;
    memcpy(&p, &ev->msg, sizeof(p));
    return p;
}
static inline void fu_event_msg_ptr_set(fu_fsm_event_t *ev, const void *p)
{
    memcpy(&ev->msg, &p, sizeof(p));
}

/* Makes a record a new event: all zero, app_data_len and app_data set. */
FU_EXPORT void fu_fsm_event_init(fu_fsm_event_t *ev);
/* A new event with its application data, or NULL. */
FU_EXPORT fu_fsm_event_t *fu_fsm_event_new(void);
/* Copies the fixed part and the application data; dst's app_data points at
 * dst's own data afterwards. */
FU_EXPORT void fu_fsm_copy_event(fu_fsm_event_t *dst, fu_fsm_event_t *src);
/* n zeroed, unlinked pairs in one block, or NULL.  Pair i of the block lies
 * at fu_fsm_event_pair_at(block, i). */
FU_EXPORT fu_fsm_event_pair_t *fu_fsm_event_pair_new(u32 n);
/* The size of one pair with its application data. */
FU_EXPORT u32 fu_fsm_event_pair_size(void);
static inline fu_fsm_event_pair_t *fu_fsm_event_pair_at(fu_fsm_event_pair_t *block, u32 i)
{
    return (fu_fsm_event_pair_t *)((u8 *)block + (size_t)i * fu_fsm_event_pair_size());
}
/* The message handle an event refers to, by its category. */
FU_EXPORT void *fu_event_msg_get(fu_fsm_event_t *ev);
/* 1 when the event carries a wrapper of a transport message. */
FU_EXPORT u32 fu_is_event_cat_pavo_gwrap(fu_fsm_event_t *ev);

/* ---- outstanding responses -------------------------------------------- */

#define FU_OUT_RES_REF_FSM      1u
#define FU_OUT_RES_REF_PAVO_MSG 2u
#define FU_OUT_RES_REF_OTHER    3u

/* One recipient of a request to the consumers of an opcode on a node. */
typedef struct fu_pavo_mnode_info_s {
    u32 node_addr;
    u32 sap;
} fu_pavo_mnode_info_t;

/* The multicast id: token and recipients of a sent request. */
typedef struct fu_mcast_id_s {
    u32 rr_token;
    u32 num_recip;
    void *recip;
} fu_mcast_id_t;

/* What identifies one sent request (memory type FU_MEM_fu_msg_id_node_t). */
typedef struct fu_msg_id_node_s {
    u32 time;     /* creation time, seconds */
    u32 msg_type; /* kind, FU_EVENT_CAT_* or the caller's own */
    union {
        struct {
            u32 rr_token;  /* token, FC2 handle or the caller's id */
            u32 num_recip; /* kinds 9 and 12: entries of recip */
            void *recip;   /* kind 9: pavo_node_addr_t[]; kind 12: fu_pavo_mnode_info_t[] */
        };
        fu_mcast_id_t mcast_id;
    };
    u16 tenx_id;
} fu_msg_id_node_t;

FU_ASSERT_SIZE_I386(fu_msg_id_node_t, 24);

/* Element of a context's list, newest first (memory type
 * FU_MEM_fu_msg_id_node_wrap_t). */
typedef struct fu_msg_id_node_wrap_s {
    fu_msg_id_node_t id;
    struct fu_msg_id_node_wrap_s *next; /* next older */
    struct fu_msg_id_node_wrap_s *prev; /* next newer */
} fu_msg_id_node_wrap_t;

/* Value of the per-tenx table (memory type FU_MEM_fu_out_res_node_t). */
typedef struct fu_out_res_node_s {
    u32 ref_type; /* FU_OUT_RES_REF_*, 0 none */
    void *app_ref;
    fu_fsm_context_t *ctx;
    fu_msg_id_node_t id;
} fu_out_res_node_t;

FU_ASSERT_SIZE_I386(fu_msg_id_node_wrap_t, 32);
FU_ASSERT_SIZE_I386(fu_out_res_node_t, 36);

/* Outstanding responses per tenx (index tenx - 1). */
FU_EXPORT extern u32 debug_global[5];

FU_EXPORT u32 fu_tenx_fsm_add_outstanding_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind, u32 id,
                                                   u32 ref_type, void *app_ref);
FU_EXPORT u32 fu_fsm_add_outstanding_response_node(fu_fsm_context_t *ctx, fu_msg_id_node_t *node,
                                                   u32 ref_type, void *app_ref);
FU_EXPORT u32 fu_tenx_delete_outstanding_response(u16 tenx, fu_msg_id_node_t node);
FU_EXPORT u32 fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(
    u16 tenx, fu_fsm_context_t *ctx, u32 kind, u32 ref_type, void *app_ref, void (*destructor)(void *app_ref));
FU_EXPORT u32 fu_fsm_no_outstanding_response(void);
FU_EXPORT u32 fu_fsm_context_num_outstanding_responses(fu_fsm_context_t *ctx);
FU_EXPORT u32 fu_fsm_context_num_outstanding_responses_v2(fu_fsm_context_t *ctx);
FU_EXPORT void fu_msg_id_node_copy(fu_msg_id_node_t *dst, fu_msg_id_node_t *src);
FU_EXPORT u32 fu_msg_id_node_deep_copy(fu_msg_id_node_t *dst, fu_msg_id_node_t *src);
FU_EXPORT u32 fu_msg_id_node_destroy(fu_msg_id_node_t *node);
FU_EXPORT u32 fu_msg_id_node_wrap_destroy(fu_msg_id_node_wrap_t *element);
FU_EXPORT u32 fu_out_res_node_destroy(fu_out_res_node_t *value);

/* ---- contexts and held transactions ----------------------------------- */

/* Links of an entry in one transaction list. */
typedef struct fu_fsm_txn_link_s {
    fu_fsm_txn_entry_t *next;
    fu_fsm_txn_entry_t **prev; /* the previous entry's next, or the head's first */
} fu_fsm_txn_link_t;

/* Head of a transaction list. */
typedef struct fu_fsm_txn_list_s {
    fu_fsm_txn_entry_t *first;
    fu_fsm_txn_entry_t **last; /* the last entry's next, or &first when empty */
    u32 count;
} fu_fsm_txn_list_t;

/* The handle of a held transaction that the application sees. */
typedef struct fu_fsm_txn_s {
    u32 type;       /* FU_EVENT_CAT_PAVO_MSG or FU_EVENT_CAT_GWRAP */
    pavo_msg_t msg; /* the message; type 2: the wrapper pointer in the first word */
    u32 sap;        /* type 1: queue of the message; type 2: 0 */
    fu_fsm_txn_entry_t *entry;
} fu_fsm_txn_t;

/* One held transaction (memory type FU_MEM_fu_fsm_txn_entry_t). */
struct fu_fsm_txn_entry_s {
    fu_fsm_txn_link_t open_link;
    fu_fsm_txn_link_t dropped_link;
    fu_fsm_txn_t txn;
};

FU_ASSERT_SIZE_I386(fu_fsm_txn_t, 32);
FU_ASSERT_SIZE_I386(fu_fsm_txn_entry_t, 48);

/* The transaction and out-flag context, embedded in its owner. */
struct fu_fsm_context_s {
    u32 curr_txn_open;
    fu_fsm_txn_t *curr_txn;
    u32 num_active_txns;
    fu_fsm_txn_list_t open_txns;
    u32 num_dropped_txns;
    fu_fsm_txn_list_t dropped_txns;
    u32 out_flags; /* FU_FSM_CONTEXT_FLAG_* */
    fu_gwrap_t *gwrap;
    u32 num_out_res;
    fu_msg_id_node_wrap_t *out_res_list;
    fu_fsm_t *owner;
    u32 reserved;
    /* The last four fields: the pending store changes of the own tenx
     * (runtime, config, saved) and the list table of every other (tenx, type). */
    union {
        fu_kesk_list_t kesk_lists[3];
        struct {
            fu_kesk_list_t kesk_runtime_list;
            fu_kesk_list_t kesk_config_list;
            fu_kesk_list_t kesk_saved_list;
        };
    };
    fu_hashtable_t kesk_list_ht;
};

FU_ASSERT_SIZE_I386(fu_fsm_context_t, 136);
FU_ASSERT_OFFSET_I386(fu_fsm_context_t, out_flags, 40);
FU_ASSERT_OFFSET_I386(fu_fsm_context_t, owner, 56);
FU_ASSERT_OFFSET_I386(fu_fsm_context_t, kesk_lists, 64);
FU_ASSERT_OFFSET_I386(fu_fsm_context_t, kesk_list_ht, 124);

FU_EXPORT void fu_fsm_context_init(fu_fsm_context_t *ctx);
/* Clears the context's outstanding responses (every tenx) and pending store
 * changes; held transactions stay.  Always 0. */
FU_EXPORT u32 fu_fsm_context_cleanup(fu_fsm_context_t *ctx);
FU_EXPORT u32 fu_fsm_context_is_curr_txn_open(fu_fsm_context_t *ctx);
FU_EXPORT fu_fsm_txn_t *fu_fsm_get_first_txn(fu_fsm_context_t *ctx);
FU_EXPORT fu_fsm_txn_t *fu_fsm_get_next_txn(fu_fsm_txn_t *txn);
/* Moves a held transaction to the dropped list; the engine releases it at the
 * end of the message.  FU_ERR_BAD_ARG when not held in ctx. */
FU_EXPORT u32 fu_fsm_context_drop_txn(fu_fsm_context_t *ctx, fu_fsm_txn_t *txn);
/* Forgets a held transaction without releasing its message (a held wrapper's
 * hold is given back).  FU_ERR_BAD_ARG when not held in ctx. */
FU_EXPORT u32 fu_fsm_context_drop_txn_entry(fu_fsm_context_t *ctx, fu_fsm_txn_t *txn);
FU_EXPORT void fu_fsm_txn_entry_init(fu_fsm_txn_entry_t *entry);
FU_EXPORT u32 fu_fsm_is_event_held_in_txn_list(fu_fsm_txn_entry_t *first, fu_fsm_event_t *ev,
                                               fu_fsm_txn_entry_t **found);
/* ---- message wrappers -------------------------------------------------- */

/* Kinds. */
#define FU_GWRAP_TYPE_PAVO       0u
#define FU_GWRAP_TYPE_FC2        1u
#define FU_GWRAP_TYPE_TIMER      2u
#define FU_GWRAP_TYPE_STDBY_PAVO 3u
#define FU_GWRAP_TYPE_STDBY_WRAP 4u
#define FU_GWRAP_TYPE_TCP        5u
#define FU_GWRAP_TYPE_TORQ       6u
#define FU_GWRAP_TYPE_OTHER      7u

/* Flags. */
#define FU_GWRAP_FLAG_LOG       0x1u
#define FU_GWRAP_FLAG_NO_LOG    0x2u
#define FU_GWRAP_FLAG_LOGGED    0x4u
#define FU_GWRAP_FLAG_DROP_DONE 0x8u
#define FU_GWRAP_FLAG_NO_DROP   0x10u

/* The reference-counted wrapper of a received item (memory type
 * FU_MEM_fu_gwrap_t, or FU_MEM_fu_pavo_wrap_t for one its owner allocates). */
struct fu_gwrap_s {
    u32 sap;
    pavo_msg_t msg;      /* kinds PAVO, STDBY_PAVO, TCP */
    u32 flags;           /* FU_GWRAP_FLAG_* */
    u32 pending_drops;
    u32 references;
    u32 holds;
    fu_fsm_context_t *ctx; /* &local_ctx */
    fu_fsm_context_t local_ctx;
    u32 type;            /* FU_GWRAP_TYPE_* */
    void *data;          /* the item of the other kinds */
    union {
        u32 num_lock_reqs;
        u32 lock_req_count;
    };
    fu_lock_req_list_t *lock_req_list;
    u32 reserved[9];
};

FU_ASSERT_SIZE_I386(fu_gwrap_t, 232);
FU_ASSERT_OFFSET_I386(fu_gwrap_t, msg, 4);
FU_ASSERT_OFFSET_I386(fu_gwrap_t, local_ctx, 44);
FU_ASSERT_OFFSET_I386(fu_gwrap_t, type, 180);
FU_ASSERT_OFFSET_I386(fu_gwrap_t, lock_req_list, 192);

FU_EXPORT void fu_pavo_wrap_init(fu_pavo_wrap_t *wrapper);
FU_EXPORT void fu_gwrap_init(fu_gwrap_t *wrapper, u32 kind);
FU_EXPORT fu_gwrap_t *fu_gwrap_new(u32 kind);
FU_EXPORT void *fu_gwrap_msg_get(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_is_gwrap_pavo(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_gwrap_opc_get(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_gwrap_msg_id_get(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_is_gwrap_same(fu_gwrap_t *a, fu_gwrap_t *b);
FU_EXPORT u32 fu_gwrap_has_same_pavo_msg(fu_gwrap_t *wrapper, pavo_msg_t *msg);

FU_EXPORT u32 fu_pavo_wrap_open_log(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_pavo_wrap_drop(fu_gwrap_t *wrapper);
/* Applies the counted drops; may free the wrapper. */
FU_EXPORT u32 fu_pavo_wrap_purge(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_pavo_wrap_is_last_reference(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_pavo_wrap_get_num_reference(fu_gwrap_t *wrapper);
FU_EXPORT u32 fu_pavo_wrap_is_drop_done(fu_gwrap_t *wrapper);

/* ---- message-info records and the transport wrappers ------------------- */

/* Seconds and microseconds as two 32-bit words. */
typedef struct fu_prof_time_s {
    u32 tv_sec;
    u32 tv_usec;
} fu_prof_time_t;

/* The application's message-info record of one opcode (memory type
 * FU_MEM_fu_pavo_msg_info_t when the library makes one). */
typedef struct fu_pavo_msg_info_s {
    u32 opcode;
    u32 flags; /* FU_OPC_* */
    u32 app_words[5];
    fu_prof_time_t prof_start;
    u32 prof_calls;
    fu_prof_time_t prof_total;
    fu_prof_time_t prof_max;
} fu_pavo_msg_info_t;

FU_ASSERT_SIZE_I386(fu_pavo_msg_info_t, 56);

/* The event-history filter request (payload; words big-endian). */
typedef struct fu_ev_hist_msg_s {
    u32 opcode;
    u32 flag; /* 0: stop recording the opcode; other: record it again */
} fu_ev_hist_msg_t;

FU_ASSERT_SIZE_I386(fu_ev_hist_msg_t, 8);

/* Direction words of the error-injection query. */
#define FU_PAVO_DIR_RX     1u
#define FU_PAVO_DIR_TX     2u
#define FU_PAVO_DIR_NOTIFY 3u

FU_EXPORT extern int respond_reject_enabled;

FU_EXPORT int fu_pavo_recv(u32 sap, pavo_msg_t *msg, u32 flags);
FU_EXPORT int fu_pavo_send(u32 sap, u32 dest_addr, u32 dest_sap, u32 opcode, void *payload, u32 len,
                           pavo_msg_t *sent_msg, pavo_msg_t *request, pavo_send_opts_t *opts);
FU_EXPORT int fu_pavo_send_notify(u32 sap, u32 opcode, void *payload, u32 len, pavo_msg_t *sent_msg);
FU_EXPORT int fu_pavo_send_response(u32 sap, void *payload, u32 len, pavo_msg_t *request, pavo_msg_t *sent_msg);
FU_EXPORT int fu_pavo_drop(u32 sap, pavo_msg_t *msg);
FU_EXPORT int fu_pavo_respond_reject(u32 sap, u32 reject_arg1, u32 reject_arg2, pavo_msg_t *request,
                                     pavo_msg_t *reply_msg, u8 flag);
FU_EXPORT void fu_pavo_respond_reject_enable(void);
FU_EXPORT u32 is_fu_pavo_respond_reject_enabled(void);
FU_EXPORT void fu_pavo_recv_hook_before(fu_pavo_msg_info_t *info);
FU_EXPORT void fu_pavo_recv_hook_after(fu_pavo_msg_info_t *info);
FU_EXPORT int fu_pavo_get_prof_data(char *buf, u32 size, s32 index);
FU_EXPORT void fu_add_rem_logging_from_ev_hist_msg(const fu_ev_hist_msg_t *req);
/* The same for a received filter request: a payload shorter than the request
 * is ignored. */
FU_EXPORT void fu_add_rem_logging_from_ev_hist_pavo_msg(const pavo_msg_t *msg);

#ifdef FU_BUILDING_LIBRARY
/* The name of an opcode for a log line: "" when it has none. */
static inline const char *fu_opc_name(u32 opcode)
{
    const char *name = pavo_opc_name_get(opcode);
    return name ? name : "";
}
#endif

FU_END_DECLS

#endif /* FU_FSM_H */
