// cqueue.cpp - the queue core: adds at either end or before a node, take-outs
// at either end or of a given node, init and destroy.
//
// Every add and take-out is constant time; only fu_cq_destroy walks the chain.
// Each queued item costs one tracked allocation on entry and one free on exit.
#include "cqueue.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_time.h"

namespace {

// The queue refuses adds once a non-zero capacity is reached.
inline bool cq_is_full(const fu_cq_t *cq)
{
    return cq->max_len != 0 && cq->len >= cq->max_len;
}

inline void cq_count_added(fu_cq_t *cq)
{
    cq->len++;
    if (cq->len > cq->max_len_ever)
        cq->max_len_ever = cq->len;
}

// Sets data and cookie and clears the links and the owner; enqueue_time is
// left as it is.
inline void fu_cq_node_init(fu_cq_node_t *node, void *data, u32 cookie)
{
    node->data = data;
    node->cookie = cookie;
    node->next = nullptr;
    node->prev = nullptr;
    node->cq = nullptr;
}

// A new, unlinked node holding (data, cookie); NULL when the allocation fails
// (the allocator traces the failure).
fu_cq_node_t *fu_cq_node_alloc(void *data, u32 cookie)
{
    auto *node = static_cast<fu_cq_node_t *>(FU_MALLOC(FU_MEM_fu_cq_node_t, sizeof(fu_cq_node_t)));
    if (node != nullptr)
        fu_cq_node_init(node, data, cookie);
    return node;
}

// Clears the node (links, data, cookie, owner) and releases it.
void fu_cq_node_free(fu_cq_node_t *node)
{
    FSM_ASSERT(node != nullptr);
    if (node == nullptr)
        return;
    fu_cq_node_init(node, nullptr, 0);
    FU_FREE(node);
}

// Takes node out of cq's chain and returns it with its links and owner
// cleared (data, cookie and enqueue_time kept).  The callers pass the node's
// own queue or one of the queue's ends, so membership is not checked.
fu_cq_node_t *fu_cq_node_unlink(fu_cq_t *cq, fu_cq_node_t *node)
{
    FSM_ASSERT(cq != nullptr);
    FSM_ASSERT(node != nullptr);
    if (cq == nullptr || node == nullptr)
        return nullptr;

    if (node->next != nullptr)
        node->next->prev = node->prev;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    if (cq->head == node)
        cq->head = node->next;
    if (cq->tail == node)
        cq->tail = node->prev;
    cq->len--;

    node->next = nullptr;
    node->prev = nullptr;
    node->cq = nullptr;
    return node;
}

// Full test and allocation shared by the three adds; the caller has checked
// its arguments.
u32 cq_new_node(const fu_cq_t *cq, void *data, u32 cookie, fu_cq_node_t **node)
{
    if (cq_is_full(cq))
        return FU_ERR_CQ_FULL;
    *node = fu_cq_node_alloc(data, cookie);
    return *node != nullptr ? FU_OK : FU_ERR_CQ_NODE_ALLOC;
}

enum class cq_end { head, tail };

// Links a new node at one end, stamps it and counts it.  The chosen end
// alone decides: when the header has one end set and the other NULL (the
// caller reports that), the node still goes next to the end that is set, or
// becomes both ends when the chosen end is NULL.
void cq_enqueue_at(fu_cq_t *cq, fu_cq_node_t *node, cq_end end)
{
    if (end == cq_end::tail && cq->tail != nullptr) {
        node->prev = cq->tail;
        cq->tail->next = node;
        cq->tail = node;
    } else if (end == cq_end::head && cq->head != nullptr) {
        node->next = cq->head;
        cq->head->prev = node;
        cq->head = node;
    } else {
        cq->head = node;
        cq->tail = node;
    }
    node->cq = cq;
    (void)fu_fsm_get_time(&node->enqueue_time);
    cq_count_added(cq);
}

// Hands back the data and cookie of a node just unlinked and releases it.
// A NULL node means the unlink found a header damaged from outside (len not
// 0 with a NULL end); it has reported that and nothing was changed.
u32 cq_hand_back(fu_cq_node_t *node, void **data, u32 *cookie)
{
    if (node == nullptr)
        return FU_ERR_CQ_CORRUPT;
    *data = node->data;
    *cookie = node->cookie;
    fu_cq_node_free(node);
    return FU_OK;
}

// FSM_ASSERT on behalf of the exported operation `op`, whose name the
// record then carries.
#define CQ_ASSERT(cond, op)                                   \
    do {                                                      \
        if (!(cond))                                          \
            fu_assert_failed(__FILE__, __LINE__, (op));       \
    } while (0)

// The two enqueues: append at the tail or prepend at the head.  A header with
// one end set and the other NULL is reported and the add completes by the
// chosen end.  Inlined into each operation, where the end and the name are
// constants.
[[gnu::always_inline]] inline u32 cq_enqueue(fu_cq_t *cq, void *data, u32 cookie, cq_end end, const char *op)
{
    CQ_ASSERT(cq != nullptr, op);
    CQ_ASSERT(data != nullptr, op);
    if (cq == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;

    fu_cq_node_t *node = nullptr;
    u32 rc = cq_new_node(cq, data, cookie, &node);
    if (rc == FU_OK) {
        CQ_ASSERT((cq->head == nullptr) == (cq->tail == nullptr), op);
        cq_enqueue_at(cq, node, end);
    }
    return rc;
}

// The two dequeues: take the head or the tail node out (inlined, as above).
[[gnu::always_inline]] inline u32 cq_dequeue(fu_cq_t *cq, void **data, u32 *cookie, cq_end end, const char *op)
{
    CQ_ASSERT(cq != nullptr, op);
    CQ_ASSERT(data != nullptr, op);
    CQ_ASSERT(cookie != nullptr, op);
    if (cq == nullptr || data == nullptr || cookie == nullptr)
        return FU_ERR_BAD_ARG;

    if (cq->len == 0)
        return FU_ERR_CQ_EMPTY;
    fu_cq_node_t *node = end == cq_end::head ? cq->head : cq->tail;
    return cq_hand_back(fu_cq_node_unlink(cq, node), data, cookie);
}

} // namespace

extern "C" {

FU_EXPORT u32 fu_cq_init(fu_cq_t *cq, u32 max_len)
{
    FSM_ASSERT(cq != nullptr);
    if (cq == nullptr)
        return FU_ERR_BAD_ARG;
    cq->head = nullptr;
    cq->tail = nullptr;
    cq->len = 0;
    cq->max_len = max_len;
    cq->max_len_ever = 0;
    return FU_OK;
}

FU_EXPORT u32 fu_cq_enqueue_tail(fu_cq_t *cq, void *data, u32 cookie)
{
    return cq_enqueue(cq, data, cookie, cq_end::tail, __func__);
}

FU_EXPORT u32 fu_cq_enqueue_head(fu_cq_t *cq, void *data, u32 cookie)
{
    return cq_enqueue(cq, data, cookie, cq_end::head, __func__);
}

FU_EXPORT u32 fu_cq_insert_node(fu_cq_node_t *node, void *data, u32 cookie)
{
    FSM_ASSERT(node != nullptr);
    FSM_ASSERT(data != nullptr);
    if (node == nullptr || data == nullptr)
        return FU_ERR_BAD_ARG;

    fu_cq_t *cq = node->cq;
    FSM_ASSERT(cq != nullptr);
    if (cq == nullptr)
        return FU_ERR_CQ_NOT_QUEUED;

    FSM_ASSERT(cq->head != nullptr);
    FSM_ASSERT(cq->tail != nullptr);
    if (cq->head == nullptr || cq->tail == nullptr)
        return FU_ERR_CQ_CORRUPT;

    fu_cq_node_t *added = nullptr;
    u32 rc = cq_new_node(cq, data, cookie, &added);
    if (rc != FU_OK)
        return rc;

    added->next = node;
    if (node->prev != nullptr) {
        node->prev->next = added;
        added->prev = node->prev;
    }
    node->prev = added;
    if (cq->head == node)
        cq->head = added;

    added->cq = cq;
    cq_count_added(cq);
    return FU_OK;
}

FU_EXPORT u32 fu_cq_dequeue_head(fu_cq_t *cq, void **data, u32 *cookie)
{
    return cq_dequeue(cq, data, cookie, cq_end::head, __func__);
}

FU_EXPORT u32 fu_cq_dequeue_tail(fu_cq_t *cq, void **data, u32 *cookie)
{
    return cq_dequeue(cq, data, cookie, cq_end::tail, __func__);
}

FU_EXPORT u32 fu_cq_remove_node(fu_cq_node_t *node, void **data, u32 *cookie)
{
    FSM_ASSERT(node != nullptr);
    FSM_ASSERT(data != nullptr);
    FSM_ASSERT(cookie != nullptr);
    if (node == nullptr || data == nullptr || cookie == nullptr)
        return FU_ERR_BAD_ARG;

    FSM_ASSERT(node->cq != nullptr);
    if (node->cq == nullptr)
        return FU_ERR_CQ_NOT_QUEUED;
    return cq_hand_back(fu_cq_node_unlink(node->cq, node), data, cookie);
}

FU_EXPORT u32 fu_cq_destroy(fu_cq_t *cq)
{
    FSM_ASSERT(cq != nullptr);
    if (cq == nullptr)
        return FU_ERR_BAD_ARG;

    fu_cq_node_t *node = cq->head;
    while (node != nullptr) {
        fu_cq_node_t *next = node->next;
        fu_cq_node_free(node);
        node = next;
    }
    (void)fu_cq_init(cq, cq->max_len);
    return FU_OK;
}

} // extern "C"
