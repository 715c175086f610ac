/*
 * cqueue.h - bounded queues of (data, cookie) nodes.
 *
 * A queue is a header fu_cq_t embedded in its owner and a linear, doubly
 * linked chain of fu_cq_node_t nodes that the queue allocates, one per
 * queued item.  Every add and take-out is constant time.  The queue owns
 * its nodes, never the data: nothing here copies, frees or follows a data
 * pointer.
 *
 * A zero-filled header is an empty, unbounded queue, the same as after
 * fu_cq_init(cq, 0).  The fields of both records may be read directly by
 * walkers (start at head, follow next); only the operations below change
 * them.
 *
 * Every operation returns a u32 status: FU_OK, FU_ERR_BAD_ARG (a required
 * pointer is NULL, after FSM_ASSERT), FU_ERR_CQ_FULL, FU_ERR_CQ_EMPTY,
 * FU_ERR_CQ_NODE_ALLOC, FU_ERR_CQ_NOT_QUEUED or FU_ERR_CQ_CORRUPT.  On any
 * failure the queue is left as it was and no out-parameter is written.
 */
#ifndef FU_CQUEUE_H
#define FU_CQUEUE_H

#include <time.h>

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_cq_node_s fu_cq_node_t;

/* Queue header, embedded in its owner and never allocated by the queue. */
typedef struct fu_cq_s {
    fu_cq_node_t *head; /* first node; NULL when empty */
    fu_cq_node_t *tail; /* last node; NULL when empty */
    u32 len;            /* number of linked nodes */
    u32 max_len;        /* capacity; 0 = unbounded */
    u32 max_len_ever;   /* largest len since the last init or destroy */
} fu_cq_t;

/* One queued item (memory type FU_MEM_fu_cq_node_t). */
struct fu_cq_node_s {
    fu_cq_node_t *next;  /* toward the tail; NULL at the tail or when not queued */
    fu_cq_node_t *prev;  /* toward the head; NULL at the head or when not queued */
    void *data;          /* the caller's item; never NULL while queued */
    u32 cookie;          /* the caller's tag, never interpreted by the queue */
    time_t enqueue_time; /* seconds; set by the two enqueues, 0 after an insert */
    fu_cq_t *cq;         /* the queue the node is linked in; NULL when not queued */
};

FU_ASSERT_SIZE_I386(fu_cq_t, 20);
FU_ASSERT_SIZE_I386(fu_cq_node_t, 24);

/* Empties the header (earlier contents are not looked at) and sets the
 * capacity; 0 means unbounded.  Nodes still linked are neither freed nor
 * changed: use fu_cq_destroy to empty a queue that holds nodes. */
FU_EXPORT u32 fu_cq_init(fu_cq_t *cq, u32 max_len);

/* Append (data, cookie) at the tail / prepend it at the head; the new node
 * is stamped with the current time.  data must not be NULL; any cookie,
 * 0 included, is accepted. */
FU_EXPORT u32 fu_cq_enqueue_tail(fu_cq_t *cq, void *data, u32 cookie);
FU_EXPORT u32 fu_cq_enqueue_head(fu_cq_t *cq, void *data, u32 cookie);

/* Link (data, cookie) immediately before a queued node, in that node's
 * queue.  The new node's enqueue_time stays 0. */
FU_EXPORT u32 fu_cq_insert_node(fu_cq_node_t *node, void *data, u32 cookie);

/* Take the head / tail node out, hand back its data and cookie and release
 * the node.  FU_ERR_CQ_EMPTY on an empty queue. */
FU_EXPORT u32 fu_cq_dequeue_head(fu_cq_t *cq, void **data, u32 *cookie);
FU_EXPORT u32 fu_cq_dequeue_tail(fu_cq_t *cq, void **data, u32 *cookie);

/* Take a queued node out of its own queue, hand back its data and cookie
 * and release it.  The handle is invalid afterwards. */
FU_EXPORT u32 fu_cq_remove_node(fu_cq_node_t *node, void **data, u32 *cookie);

/* Release every node (the data are left alone) and reset the header with
 * its capacity kept and the high-water mark at 0. */
FU_EXPORT u32 fu_cq_destroy(fu_cq_t *cq);

FU_END_DECLS

/* ---- Searches, peeks, walks and dumps ------------------------------------
 *
 * None of these adds, removes, allocates or frees anything; a node handle
 * that a find hands back stays owned by its queue (fu_cq_remove_node and
 * fu_cq_insert_node take it).  Walks go from head along next; a callback
 * runs before the walk reads the next link of the node it was given, so it
 * must not remove that node nor destroy the queue.
 */

FU_BEGIN_DECLS

/* Evaluation of one node: exactly 1 is a match, anything else a miss. */
typedef u32 (*fu_cq_eval_fn_t)(void *data, u32 cookie);
/* Operation of the sequence walk: 0 is success, anything else an error. */
typedef u32 (*fu_cq_seq_op_fn_t)(u32 arg, void *data, u32 cookie);

/* First node with the cookie / the data pointer / eval()==1, from head. */
FU_EXPORT u32 fu_cq_find_node_by_cookie(fu_cq_t *cq, u32 cookie, fu_cq_node_t **node);
/* Like fu_cq_find_node_by_cookie, but starts after *node (from head when
 * *node is NULL); repeated calls visit every node with the cookie. */
FU_EXPORT u32 fu_cq_find_node_by_cookie_next(fu_cq_t *cq, u32 cookie, fu_cq_node_t **node);
FU_EXPORT u32 fu_cq_find_node_by_data(fu_cq_t *cq, void *data, fu_cq_node_t **node);
FU_EXPORT u32 fu_cq_find_node_by_eval(fu_cq_t *cq, fu_cq_eval_fn_t eval, fu_cq_node_t **node);

/* FU_OK when the head / tail node holds exactly this data pointer. */
FU_EXPORT u32 fu_cq_node_data_matched_head(fu_cq_t *cq, void *data);
FU_EXPORT u32 fu_cq_node_data_matched_tail(fu_cq_t *cq, void *data);

/* Data of the head / tail node, which stays queued. */
FU_EXPORT u32 fu_cq_peek_head_node_data(fu_cq_t *cq, void **data);
FU_EXPORT u32 fu_cq_peek_tail_node_data(fu_cq_t *cq, void **data);

/* Bounded search: examines at most n nodes from start (head when NULL).
 * FU_OK with *node on a match; FU_ERR_CQ_NOT_FOUND when the end of the
 * queue was reached; FU_ERR_CQ_SEARCH_LIMIT after n misses, with *next the
 * first node not yet examined.  *next is written after every miss. */
FU_EXPORT u32 fu_cq_n_find_node_by_eval(fu_cq_t *cq, fu_cq_eval_fn_t eval, fu_cq_node_t *start,
                                        u32 n, fu_cq_node_t **node, fu_cq_node_t **next);

/* Calls op(arg, data, cookie) on every node; returns the first non-zero
 * result (the walk never stops early), FU_OK when all succeed. */
FU_EXPORT u32 fu_cq_binary_sequence_operator(fu_cq_t *cq, u32 arg, fu_cq_seq_op_fn_t op);

/* Ready-made evaluation that matches every node. */
FU_EXPORT u32 fu_cq_eval_to_true(void *data, u32 cookie);

/* Header and node lines on standard output. */
FU_EXPORT u32 fu_cq_print(fu_cq_t *cq);

/* Header line and one line per node to a debug socket (send) or, while
 * redirect_debug_fd is set, to a descriptor (write + fsync).  Every line
 * goes out with its terminating NUL.  Returns the result of the last send
 * (or fsync); -1 for a NULL queue, when nothing is sent. */
FU_EXPORT int fu_cq_print_entries_to_file(int fd, fu_cq_t *cq, const char *name);
FU_EXPORT int fu_cq_print_entries_with_data_to_file(int fd, fu_cq_t *cq, const char *name);

FU_END_DECLS

#endif /* FU_CQUEUE_H */
