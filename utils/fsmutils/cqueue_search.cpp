/*
 * cqueue_search.cpp - the read side of the queues: finds, peeks, the bounded
 * search, the sequence walk and the dumps.  Nothing here changes a queue.
 */
#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include "cqueue.h"
#include "fu_debug.h"
#include "fu_debug_dump.h"
#include "fu_time.h"
#include "fu_debug_out.h"
#include "fu_require.h"

namespace
{

/* Walks from start along next and returns the first node for which
 * match(node) holds, or NULL at the end of the queue. */
template <typename Match> fu_cq_node_t *walk_find(fu_cq_node_t *start, Match match)
{
    for (fu_cq_node_t *n = start; n != nullptr; n = n->next) {
        if (match(n)) {
            return n;
        }
    }
    return nullptr;
}

/* Shared tail of the finds: stores the result and tells the status. */
u32 find_result(fu_cq_node_t *found, fu_cq_node_t **node)
{
    *node = found;
    return found != nullptr ? FU_OK : FU_ERR_CQ_NOT_FOUND;
}

/* Both descriptor dumps; with_data selects the node line with the data. */
int print_entries(int fd, fu_cq_t *cq, const char *name, bool with_data)
{
    int result = -1;
    char piece[FU_DEBUG_PIECE_SIZE];
    time_t now = fu_fsm_get_time(nullptr);
    if (name == nullptr) {
        name = "";
    }
    const fu_ctime_text now_text(now, true);
    int n = snprintf(piece, sizeof piece, "%s: len(%d), max len(%d) [%s]\n", name,
                     static_cast<int>(cq->len), static_cast<int>(cq->max_len_ever), now_text.buf);
    result = fu_debug_out_piece(fd, piece, n, FU_DEBUG_OUT_DEFAULT);
    int index = 1;
    for (fu_cq_node_t *node = cq->head; node != nullptr; node = node->next, ++index) {
        const fu_ctime_text t(static_cast<time_t>(node->enqueue_time), true);
        if (with_data) {
            n = snprintf(piece, sizeof piece, "  %4d: [%s] cookie 0x%x, data Ptr 0x%p\n", index,
                         t.buf, node->cookie, node->data);
        } else {
            n = snprintf(piece, sizeof piece, "  %4d: [%s] cookie 0x%x\n", index, t.buf,
                         node->cookie);
        }
        result = fu_debug_out_piece(fd, piece, n, FU_DEBUG_OUT_DEFAULT);
    }
    return result;
}

/* The data tests of one end of the queue (head or tail). */
u32 end_holds(const fu_cq_node_t *end, const void *data)
{
    return (end != nullptr && end->data == data) ? FU_OK : FU_ERR_CQ_NOT_FOUND;
}

/* Reads the data of one end, which stays queued; *data is left alone on
 * an empty queue. */
u32 peek_end(const fu_cq_node_t *end, void **data)
{
    if (end == nullptr) {
        return FU_ERR_CQ_NOT_FOUND;
    }
    *data = end->data;
    return FU_OK;
}

inline uintptr_t ptr_word(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

} // namespace

FU_EXPORT u32 fu_cq_find_node_by_cookie(fu_cq_t *cq, u32 cookie, fu_cq_node_t **node)
{
    FU_REQUIRE2(cq, node);
    return find_result(
        walk_find(cq->head, [cookie](fu_cq_node_t *n) { return n->cookie == cookie; }), node);
}

FU_EXPORT u32 fu_cq_find_node_by_cookie_next(fu_cq_t *cq, u32 cookie, fu_cq_node_t **node)
{
    FU_REQUIRE2(cq, node);
    fu_cq_node_t *start = *node != nullptr ? (*node)->next : cq->head;
    *node = nullptr;
    return find_result(walk_find(start, [cookie](fu_cq_node_t *n) { return n->cookie == cookie; }),
                       node);
}

FU_EXPORT u32 fu_cq_find_node_by_data(fu_cq_t *cq, void *data, fu_cq_node_t **node)
{
    FU_REQUIRE3(cq, data, node);
    return find_result(walk_find(cq->head, [data](fu_cq_node_t *n) { return n->data == data; }),
                       node);
}

FU_EXPORT u32 fu_cq_find_node_by_eval(fu_cq_t *cq, fu_cq_eval_fn_t eval, fu_cq_node_t **node)
{
    FU_REQUIRE3(cq, eval, node);
    return find_result(
        walk_find(cq->head, [eval](fu_cq_node_t *n) { return eval(n->data, n->cookie) == 1; }),
        node);
}

FU_EXPORT u32 fu_cq_node_data_matched_head(fu_cq_t *cq, void *data)
{
    FU_REQUIRE2(cq, data);
    return end_holds(cq->head, data);
}

FU_EXPORT u32 fu_cq_node_data_matched_tail(fu_cq_t *cq, void *data)
{
    FU_REQUIRE2(cq, data);
    return end_holds(cq->tail, data);
}

FU_EXPORT u32 fu_cq_peek_head_node_data(fu_cq_t *cq, void **data)
{
    FU_REQUIRE2(cq, data);
    return peek_end(cq->head, data);
}

FU_EXPORT u32 fu_cq_peek_tail_node_data(fu_cq_t *cq, void **data)
{
    FU_REQUIRE2(cq, data);
    return peek_end(cq->tail, data);
}

FU_EXPORT u32 fu_cq_n_find_node_by_eval(fu_cq_t *cq, fu_cq_eval_fn_t eval, fu_cq_node_t *start,
                                        u32 n, fu_cq_node_t **node, fu_cq_node_t **next)
{
    FU_REQUIRE3(cq, eval, node);
    *node = nullptr;
    /* start is read before next is first written: the caller may pass the
     * same variable for both. */
    fu_cq_node_t *cur = start != nullptr ? start : cq->head;
    /* A node of another queue: the search still follows that node's chain. */
    FSM_ASSERT(start == nullptr || start->cq == cq);
    for (u32 count = 0; cur != nullptr && count < n; ++count) {
        if (eval(cur->data, cur->cookie) == 1) {
            *node = cur;
            return FU_OK;
        }
        cur = cur->next;
        *next = cur;
    }
    return cur == nullptr ? FU_ERR_CQ_NOT_FOUND : FU_ERR_CQ_SEARCH_LIMIT;
}

FU_EXPORT u32 fu_cq_binary_sequence_operator(fu_cq_t *cq, u32 arg, fu_cq_seq_op_fn_t op)
{
    if (cq == nullptr || op == nullptr) {
        FSM_ASSERT(cq != nullptr && op != nullptr);
        return FU_ERR_BAD_ARG;
    }
    u32 result = FU_OK;
    fu_cq_node_t *node = cq->head;
    while (node != nullptr) {
        u32 r = op(arg, node->data, node->cookie);
        node = node->next; /* read only after op returned */
        if (result == FU_OK) {
            result = r;
        }
    }
    return result;
}

FU_EXPORT u32 fu_cq_eval_to_true(void *data, u32 cookie)
{
    (void)data;
    (void)cookie;
    return 1;
}

FU_EXPORT u32 fu_cq_print(fu_cq_t *cq)
{
    if (cq == nullptr) {
        FSM_ASSERT(cq != nullptr);
        return FU_ERR_BAD_ARG;
    }
    printf("CQ_Header: head[%04" PRIXPTR "], tail[%04" PRIXPTR "], len[%d], max_len[%d], "
           "max_len_ever[%d]\n\n",
           ptr_word(cq->head), ptr_word(cq->tail), static_cast<int>(cq->len),
           static_cast<int>(cq->max_len), static_cast<int>(cq->max_len_ever));
    for (fu_cq_node_t *n = cq->head; n != nullptr; n = n->next) {
        printf("CQ_Node: next[%04" PRIXPTR "], prev[%04" PRIXPTR "], data[%04" PRIXPTR
               "], cookie[%04X], cq[%04" PRIXPTR "]\n",
               ptr_word(n->next), ptr_word(n->prev), ptr_word(n->data), n->cookie, ptr_word(n->cq));
    }
    return FU_OK;
}

FU_EXPORT int fu_cq_print_entries_to_file(int fd, fu_cq_t *cq, const char *name)
{
    if (cq == nullptr) {
        (void)fu_fsm_get_time(nullptr); /* the clock is read before the queue is tested */
        FSM_ASSERT(cq != nullptr);
        return -1;
    }
    return print_entries(fd, cq, name, false);
}

FU_EXPORT int fu_cq_print_entries_with_data_to_file(int fd, fu_cq_t *cq, const char *name)
{
    if (cq == nullptr) {
        (void)fu_fsm_get_time(nullptr);
        FSM_ASSERT(cq != nullptr);
        return -1;
    }
    return print_entries(fd, cq, name, true);
}
