/*
 * fu_debug_dump.h - dumps for the application's debug commands: queues of
 * events (optionally with the lock requests of the wrappers they carry),
 * outstanding responses per context or for every tenx, resource ids and the
 * lock requests of one wrapper, and the name tables these dumps use.
 *
 * Each line goes out as debug output: one 200-byte piece (a longer line is
 * cut to 199 characters) with its NUL, by send(MSG_NOSIGNAL), or by write and
 * fsync while redirect_debug_fd is set; errors are ignored.  A NULL prefix is
 * the empty text.
 */
#ifndef FU_DEBUG_DUMP_H
#define FU_DEBUG_DUMP_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_cq_s fu_cq_t;
typedef struct fu_gwrap_s fu_gwrap_t;
typedef struct fu_fsm_context_s fu_fsm_context_t;
typedef struct fu_msg_id_node_s fu_msg_id_node_t;
typedef struct fu_out_res_node_s fu_out_res_node_t;

/* Names of the outstanding-response reference types 0 to 3. */
FU_EXPORT extern const char *res_str[4];

/* Kind of a message-id node (FU_EVENT_CAT_*) -> text, "Unknown" else. */
FU_EXPORT const char *fu_debug_msg_type(u32 kind);
/* Wrapper kind (FU_GWRAP_TYPE_*) -> text, "Unknown" for 8 and above. */
FU_EXPORT const char *fu_gwrap_type_str(u32 kind);
/* Reference type -> res_str[type], "Unknown" for 4 and above. */
FU_EXPORT const char *fu_debug_res_type(u32 type);

/* The application's printer of its own references (type FU_OUT_RES_REF_OTHER),
 * looked up by the name in dump_response_info_fn while it is NULL. */
typedef void (*fu_out_res_ref_print_fn_t)(int fd, const char *prefix, void *reference);
FU_EXPORT extern fu_out_res_ref_print_fn_t out_res_ref_print_fn;
FU_EXPORT extern char dump_response_info_fn[80];

/* A queue whose nodes carry fu_fsm_event_t: header, one block per node and,
 * with with_locks, the lock requests of the transport wrappers. */
FU_EXPORT void fu_cq_dump_events(int fd, fu_cq_t *cq, const char *name, int with_locks);
FU_EXPORT void fu_cq_print_events_to_file(int fd, fu_cq_t *cq, const char *name);

FU_EXPORT void fu_dump_msg_node_id(int fd, const fu_msg_id_node_t *node, const char *prefix);
FU_EXPORT void fu_dump_all_outstanding_resp_for_context(int fd, fu_fsm_context_t *ctx, const char *prefix);
FU_EXPORT void fu_dump_out_resp_ref_data(int fd, const fu_out_res_node_t *ref, const char *prefix);
FU_EXPORT void fu_dump_global_outstanding_responses(int fd, const char *prefix);
/* A length-prefixed resource id {u32 length, bytes}. */
FU_EXPORT void fu_dump_rid(int fd, const void *lp_id);
FU_EXPORT void fu_dump_gwrap_lock_list(int fd, fu_gwrap_t *gwrap, const char *prefix);

FU_END_DECLS

#ifdef FU_BUILDING_LIBRARY
#include <time.h>
/* ctime's text of some seconds, with its newline or cut before it. */
struct fu_ctime_text {
    char buf[32];
    fu_ctime_text(time_t secs, bool cut)
    {
        buf[0] = '\0';
        if (ctime_r(&secs, buf) != nullptr && cut)
            buf[24] = '\0';
    }
};
#endif

#endif /* FU_DEBUG_DUMP_H */
