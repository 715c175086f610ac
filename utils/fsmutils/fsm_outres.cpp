// Outstanding responses of sent requests: the per-tenx tables, the lists of
// the sending contexts, their counts and their clearing.
#include "fsm.h"
#include "fsm_internal.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "global.h"

// Remembers which sent requests still wait for a response. Adding a request makes two records: an
// element in the sending context's list, and a value in the hash table of its tenx that holds the
// reference data and leads back to the context. Both carry the same message type, token and tenx,
// from which fu_out_res_ht_key gives the table key. Clearing walks the list and removes both
// records, while fu_tenx_delete_outstanding_response removes the table value alone. debug_global
// counts the table values of each tenx and changes with each insert and delete.
u32 debug_global[5];

namespace {

// Kinds whose requests are keyed by their id alone: 1, 3, 9 and 12.
constexpr u32 kIdOnlyKinds = 0x120a;

// Ids start at 1, and table_of and debug_global are indexed by tenx - 1, so a 0 let through would
// wrap around to a huge index.
inline bool tenx_valid(u32 tenx)
{
    return tenx >= 1 && tenx <= FU_TENX_MAX;
}

inline fu_hashtable_64_t *table_of(u32 tenx)
{
    return &fu_global.outstanding_response_ht[tenx - 1];
}

inline bool is_mcast(u32 kind)
{
    return kind == FU_EVENT_CAT_PAVO_MCAST_MSG || kind == FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
}

// Bytes of one recipient entry of a multicast kind.
inline u32 recip_size(u32 kind)
{
    // Meant for the two multicast kinds only, as any kind but the first gets the mnode size.
    // recip_mem_type makes the same choice, and the two have to stay in step.
    return kind == FU_EVENT_CAT_PAVO_MCAST_MSG ? (u32)sizeof(pavo_node_addr_t) : (u32)sizeof(fu_pavo_mnode_info_t);
}

inline fu_mem_type_t recip_mem_type(u32 kind)
{
    return kind == FU_EVENT_CAT_PAVO_MCAST_MSG ? FU_MEM_pavo_node_addr_t : FU_MEM_fu_pavo_mnode_info_t;
}

// Raises num_out_res, whereas unlink leaves it alone: the clearing walk unlinks many elements and
// sets the count once at its end. Another user of unlink would have to lower the count itself.
void link_head(fu_fsm_context_t *ctx, fu_msg_id_node_wrap_t *el)
{
    el->prev = nullptr;
    el->next = ctx->out_res_list;
    if (ctx->out_res_list)
        ctx->out_res_list->prev = el;
    ctx->out_res_list = el;
    ctx->num_out_res++;
}

void unlink(fu_fsm_context_t *ctx, fu_msg_id_node_wrap_t *el)
{
    // An element without prev is the head, so out_res_list has to move on to its successor.
    if (el->prev)
        el->prev->next = el->next;
    else
        ctx->out_res_list = el->next;
    if (el->next)
        el->next->prev = el->prev;
    el->next = el->prev = nullptr;
}

// A key already recorded in the table is refused: its record stays as it is.
bool key_taken(fu_hashtable_64_t *ht, u64 key)
{
    void *old = nullptr;
    return fu_hashtable_64_find(ht, key, &old) == FU_OK;
}

}  // namespace

// Joins kind and id into one key: kind 2 with id 7 gives 0x200000007. Kinds with their bit set in
// kIdOnlyKinds use the id alone, so kinds 1 and 3 with id 7 share the key 7, and the second of
// them is refused in the same table. The test for kind below 32 comes first because a larger shift
// of a u32 is undefined.
extern "C" u64 fu_out_res_ht_key(u32 kind, u32 id)
{
    if (kind < 32 && ((kIdOnlyKinds >> kind) & 1u))
        return id;
    return ((u64)kind << 32) | id;
}

// Adds a request that brings no recipient list. Both records are allocated before the table is
// touched, and the element is linked only after the insert succeeds, so a failed call leaves the
// list and the counts as they were. A ref_type of 0 is accepted here but not in
// fu_fsm_add_outstanding_response_node.
extern "C" u32 fu_tenx_fsm_add_outstanding_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind, u32 id,
                                                    u32 ref_type, void *app_ref)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 now = (u32)fu_fsm_get_time(nullptr);
    if (ref_type >= 4 || !tenx_valid(tenx)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    fu_msg_id_node_wrap_t *el =
        static_cast<fu_msg_id_node_wrap_t *>(FU_MALLOC(FU_MEM_fu_msg_id_node_wrap_t, sizeof(fu_msg_id_node_wrap_t)));
    if (!el) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_add_outstanding_response: (Error) malloc failure - size(%d)\n",
                      (int)sizeof(fu_msg_id_node_wrap_t));
        return FU_ERR_NO_MEMORY;
    }
    fu_out_res_node_t *val =
        static_cast<fu_out_res_node_t *>(FU_MALLOC(FU_MEM_fu_out_res_node_t, sizeof(fu_out_res_node_t)));
    if (!val) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_add_outstanding_response: (Error) malloc failure - size(%d)\n",
                      (int)sizeof(fu_out_res_node_t));
        FU_FREE(el);
        return FU_ERR_NO_MEMORY;
    }
    fu_hashtable_64_t *ht = table_of(tenx);
    u64 key = fu_out_res_ht_key(kind, id);
    u32 rc = key_taken(ht, key) ? FU_ERR_FAILURE : fu_hashtable_64_insert(ht, key, val);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_add_outstanding_response: (Error) %s in fu_hashtable_64_insert\n",
                      fu_syserr_text(rc).text);
        // The ids in both records are not filled in yet, so the records are freed directly and not
        // through the destroy functions, which read msg_type.
        FU_FREE(el);
        FU_FREE(val);
        return rc;
    }
    debug_global[tenx - 1]++;
    link_head(ctx, el);
    // Zeroing leaves recip null, so even a multicast kind added this way has no recipient array to
    // free later.
    fu_msg_id_node_t node{};
    node.time = now;
    node.msg_type = kind;
    node.rr_token = id;
    node.tenx_id = tenx;
    el->id = node;
    val->id = node;
    val->ref_type = ref_type;
    val->app_ref = app_ref;
    val->ctx = ctx;
    if (kind == FU_EVENT_CAT_PAVO_MSG)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_add_outstanding_response: added entry for pavo msg rr token(%d)\n",
                      (int)id);
    else if (kind == FU_EVENT_CAT_FC2_FRAME)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_add_outstanding_response: added entry for fc2 handle(%d)\n",
                      (int)id);
    else
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "fu_fsm_add_outstanding_response: added entry for cat(%d), id(%d)\n",
                      (int)kind, (int)id);
    return FU_OK;
}

// Adds a request described by a filled-in node of the pavo, fc2 or one of the two multicast kinds.
// The node and its recip array stay with the caller, as their content is copied into both records.
extern "C" u32 fu_fsm_add_outstanding_response_node(fu_fsm_context_t *ctx, fu_msg_id_node_t *node, u32 ref_type,
                                                    void *app_ref)
{
    FSM_ASSERT(ctx);
    if (!node) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 kind = node->msg_type;
    if (kind != FU_EVENT_CAT_PAVO_MSG && kind != FU_EVENT_CAT_FC2_FRAME && !is_mcast(kind)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (ref_type < 1 || ref_type > 3) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (!tenx_valid(node->tenx_id)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:  before malloc \n", __func__);
    fu_msg_id_node_wrap_t *el =
        static_cast<fu_msg_id_node_wrap_t *>(FU_MALLOC(FU_MEM_fu_msg_id_node_wrap_t, sizeof(fu_msg_id_node_wrap_t)));
    if (!el) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n", (int)sizeof(fu_msg_id_node_wrap_t));
        return FU_ERR_NO_MEMORY;
    }
    fu_out_res_node_t *val =
        static_cast<fu_out_res_node_t *>(FU_MALLOC(FU_MEM_fu_out_res_node_t, sizeof(fu_out_res_node_t)));
    if (!val) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n", (int)sizeof(fu_out_res_node_t));
        FU_FREE(el);
        return FU_ERR_NO_MEMORY;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: created nodes \n", __func__);
    if (is_mcast(kind)) {
        // Each record gets an array of its own, because the list element and the table value are
        // destroyed separately and each frees its recip. Four mnode recipients thus take two
        // arrays of 4 * sizeof(fu_pavo_mnode_info_t) bytes.
        u32 bytes = node->num_recip * recip_size(kind);
        el->id.recip = FU_MALLOC(recip_mem_type(kind), bytes);
        val->id.recip = el->id.recip ? FU_MALLOC(recip_mem_type(kind), bytes) : nullptr;
        if (!el->id.recip || !val->id.recip) {
            if (el->id.recip)
                FU_FREE(el->id.recip);
            FU_FREE(el);
            FU_FREE(val);
            return FU_ERR_NO_MEMORY;
        }
    }
    u64 key = fu_out_res_ht_key(kind, node->rr_token);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: before fu_hashtable_64_insert ht_key[0x%llx]\n", __func__,
                  (unsigned long long)key);
    fu_hashtable_64_t *ht = table_of(node->tenx_id);
    u32 rc = key_taken(ht, key) ? FU_ERR_FAILURE : fu_hashtable_64_insert(ht, key, val);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %s in fu_hashtable_64_count_n_insert\n", fu_syserr_text(rc).text);
        if (el->id.recip)
            FU_FREE(el->id.recip);
        if (val->id.recip)
            FU_FREE(val->id.recip);
        FU_FREE(el);
        FU_FREE(val);
        return rc;
    }
    debug_global[node->tenx_id - 1]++;
    link_head(ctx, el);
    // For multicast kinds these copies need the arrays allocated above. They stamp both records
    // with the current time and ignore node->time.
    fu_msg_id_node_deep_copy(&el->id, node);
    fu_msg_id_node_deep_copy(&val->id, node);
    val->ref_type = ref_type;
    val->app_ref = app_ref;
    val->ctx = ctx;
    return FU_OK;
}

// Copies the content of the recipient array and not its pointer. For the multicast kinds
// dst->recip must already have room for src->num_recip entries. The time is set to now and not
// taken from src. A kind outside the switch or a missing array gives FU_ERR_BAD_ARG after the
// first fields of dst have been written.
extern "C" u32 fu_msg_id_node_deep_copy(fu_msg_id_node_t *dst, fu_msg_id_node_t *src)
{
    if (!dst || !src)
        return FU_ERR_BAD_ARG;
    dst->time = (u32)fu_fsm_get_time(nullptr);
    dst->msg_type = src->msg_type;
    dst->tenx_id = src->tenx_id;
    switch (src->msg_type) {
    case FU_EVENT_CAT_PAVO_MSG:
    case FU_EVENT_CAT_FC2_FRAME:
        dst->rr_token = src->rr_token;
        return FU_OK;
    case FU_EVENT_CAT_PAVO_MCAST_MSG:
    case FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG:
        dst->rr_token = src->rr_token;
        dst->num_recip = src->num_recip;
        FSM_ASSERT(dst->recip);
        FSM_ASSERT(src->recip);
        if (!dst->recip || !src->recip)
            return FU_ERR_BAD_ARG;
        memcpy(dst->recip, src->recip, (size_t)src->num_recip * recip_size(src->msg_type));
        return FU_OK;
    default:
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
}

// A plain structure copy, after which both nodes point to the same recip array. Of two such
// multicast nodes only one may go to fu_msg_id_node_destroy.
extern "C" void fu_msg_id_node_copy(fu_msg_id_node_t *dst, fu_msg_id_node_t *src)
{
    FSM_ASSERT(dst);
    FSM_ASSERT(src);
    if (dst && src)
        *dst = *src;
}

// Frees the recipient array but not the node. Only the two multicast kinds have one, so for other
// kinds recip is not looked at. The pointer keeps its old value, so a multicast node must not be
// destroyed twice.
extern "C" u32 fu_msg_id_node_destroy(fu_msg_id_node_t *node)
{
    if (!node)
        return FU_OK;
    if (node->msg_type == FU_EVENT_CAT_PAVO_MCAST_MSG)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: destroy mcast rr_token[%x] num_recip[%x] \n", __func__,
                      node->rr_token, node->num_recip);
    else if (node->msg_type == FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: destroy mnode mcast rr_token[%x] num_recip[%x] \n", __func__,
                      node->rr_token, node->num_recip);
    else
        return FU_OK;
    if (node->recip)
        FU_FREE(node->recip);
    return FU_OK;
}

namespace {

// Destroys the node a record carries, then the record.
template <typename Record>
u32 destroy_record(Record *r)
{
    if (!r)
        return FU_OK;
    // The array goes first because its pointer lives in the record. Nothing is unlinked here, so
    // the record must already be out of its list or table.
    fu_msg_id_node_destroy(&r->id);
    FU_FREE(r);
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_msg_id_node_wrap_destroy(fu_msg_id_node_wrap_t *element)
{
    return destroy_record(element);
}

extern "C" u32 fu_out_res_node_destroy(fu_out_res_node_t *value)
{
    return destroy_record(value);
}

// Finds the table value by tenx and the message type and token of node; its other fields are not
// used. The value is freed without passing app_ref to a destructor, and the element in the
// context's list and num_out_res are not touched.
extern "C" u32 fu_tenx_delete_outstanding_response(u16 tenx, fu_msg_id_node_t node)
{
    u32 kind = node.msg_type;
    u32 id = node.rr_token;
    bool pavo = kind == FU_EVENT_CAT_PAVO_MSG || is_mcast(kind);
    if (pavo)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: purging entry for pavo msg rr token(%d)", __func__, (int)id);
    else if (kind == FU_EVENT_CAT_FC2_FRAME)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: purging entry for fc2 handle(%d)", __func__, (int)id);
    else
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: purging entry for cat (%d), id(%d)", __func__, (int)kind, (int)id);
    if (!tenx_valid(tenx)) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    void *data = nullptr;
    u32 rc = fu_hashtable_64_delete(table_of(tenx), fu_out_res_ht_key(kind, id), &data);
    if (rc != FU_OK) {
        if (pavo)
            FSM_LOG_ERROR(__func__, __LINE__,
                          "(Error) %s when deleting the entry (pavo rr token %d) from outstanding response hashtable\n",
                          fu_syserr_text(rc).text, (int)id);
        else if (kind == FU_EVENT_CAT_FC2_FRAME)
            FSM_LOG_ERROR(__func__, __LINE__,
                          "(Error) %s when deleting the entry (fc2 handle %d) from outstanding reposense hashtable\n",
                          fu_syserr_text(rc).text, (int)id);
        else
            FSM_LOG_ERROR(__func__, __LINE__,
                          "(Error) %s when deleting the entry (cat %d, id %d) from outstanding response hashtable\n",
                          fu_syserr_text(rc).text, (int)kind, (int)id);
        return rc;
    }
    debug_global[tenx - 1]--;
    fu_out_res_node_destroy(static_cast<fu_out_res_node_t *>(data));
    return FU_OK;
}

// Removes the responses of ctx that pass every filter, where FU_TENX_ALL, kind 0, ref_type 0 and a
// null app_ref each let everything through. The tenx and the kind are tested on the list element,
// but ref_type and app_ref are kept only in the table value and need a lookup first. fu_fsm_reinit
// calls this without filters.
extern "C" u32 fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(
    u16 tenx, fu_fsm_context_t *ctx, u32 kind, u32 ref_type, void *app_ref, void (*destructor)(void *app_ref))
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // A context without responses, the usual case: nothing to walk or count.
    if (!ctx->out_res_list && ctx->num_out_res == 0)
        return FU_OK;
    // An element ends in exactly one of these counts. With 5 elements of which 2 are removed,
    // remaining is 3 and becomes num_out_res.
    u32 removed = 0;
    u32 remaining = 0;
    fu_msg_id_node_wrap_t *next = nullptr;
    for (fu_msg_id_node_wrap_t *el = ctx->out_res_list; el; el = next) {
        // The successor is taken now because el may be freed below. The destructor must therefore
        // leave this context's list alone.
        next = el->next;
        fu_msg_id_node_t *id = &el->id;
        if ((kind != 0 && id->msg_type != kind) || (tenx != FU_TENX_ALL && id->tenx_id != tenx)) {
            remaining++;
            continue;
        }
        switch (id->msg_type) {
        case FU_EVENT_CAT_PAVO_MSG:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: testing entry for pavo msg rr token(%d)", __func__,
                          (int)id->rr_token);
            break;
        case FU_EVENT_CAT_FC2_FRAME:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR,
                          "fu_fsm_clear_all_outstanding_responses: purging entry for fc2 handle(%d)",
                          (int)id->rr_token);
            break;
        case FU_EVENT_CAT_PAVO_MCAST_MSG:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: testing entry for pavo mcast msg rr token(%d) num_recip(%d)",
                          __func__, (int)id->rr_token, (int)id->num_recip);
            break;
        case FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: testing entry for mnode mcast msg rr token(%d) num_recip(%d)",
                          __func__, (int)id->rr_token, (int)id->num_recip);
            break;
        default:
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: purging entry for cat(%d) id(%d)", __func__, (int)id->msg_type,
                          (int)id->rr_token);
            break;
        }
        if (!tenx_valid(id->tenx_id)) {
            FSM_ASSERT(0);
            remaining++;
            continue;
        }
        fu_hashtable_64_t *ht = table_of(id->tenx_id);
        u64 key = fu_out_res_ht_key(id->msg_type, id->rr_token);
        if (ref_type != 0 || app_ref != nullptr) {
            void *data = nullptr;
            u32 rc = fu_hashtable_64_find(ht, key, &data);
            if (rc == FU_OK) {
                fu_out_res_node_t *val = static_cast<fu_out_res_node_t *>(data);
                if ((ref_type != 0 && val->ref_type != ref_type) || (app_ref != nullptr && val->app_ref != app_ref)) {
                    remaining++;
                    continue;
                }
            } else {
                FSM_LOG_ERROR(__func__, __LINE__,
                              "(Error) %s when finding the entry type[%d] id [%d] from outstanding response hashtable\n",
                              fu_syserr_text(rc).text, (int)id->msg_type, (int)id->rr_token);
                FSM_ASSERT(0);
            }
        }
        void *data = nullptr;
        // The table value goes before the list element. If the delete fails, the element stays
        // linked and counts as remaining, so list and count still agree.
        u32 rc = fu_hashtable_64_delete(ht, key, &data);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__,
                          "fu_fsm_clear_all_outstanding_responses: (Error) %s when deleting the entry type[%d] id [%d] "
                          "from outstanding response hashtable\n",
                          fu_syserr_text(rc).text, (int)id->msg_type, (int)id->rr_token);
            remaining++;
            continue;
        }
        debug_global[id->tenx_id - 1]--;
        fu_out_res_node_t *val = static_cast<fu_out_res_node_t *>(data);
        // app_ref is read from val, so this has to come before val is destroyed.
        if (destructor)
            destructor(val->app_ref);
        fu_out_res_node_destroy(val);
        removed++;
        unlink(ctx, el);
        fu_msg_id_node_wrap_destroy(el);
    }
    bool unfiltered = kind == 0 && ref_type == 0 && app_ref == nullptr && tenx == FU_TENX_ALL;
    if (unfiltered)
        FSM_ASSERT(ctx->num_out_res == removed);
    else
        FSM_ASSERT(ctx->num_out_res >= removed);
    // The count follows the elements that stay in the list.
    ctx->num_out_res = remaining;
    return FU_OK;
}

// Returns 1 only if no tenx table yields a first entry. It asks the tables and not the context
// lists.
extern "C" u32 fu_fsm_no_outstanding_response(void)
{
    for (u32 t = 1; t <= FU_TENX_MAX; ++t) {
        u64 key = 0;
        void *data = nullptr;
        if (fu_hashtable_64_get_first(table_of(t), &key, &data) == FU_OK)
            return 0;
    }
    return 1;
}

// A multicast request counts as one here, however many recipients it has.
extern "C" u32 fu_fsm_context_num_outstanding_responses(fu_fsm_context_t *ctx)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return 0;
    }
    return ctx->num_out_res;
}

// Starts from the number of requests and replaces the 1 of each multicast request by the number of
// its recipients with a nonzero address or sap. With num_out_res 3 and one multicast to {5, 0, 7}
// the result is 3 - 1 + 2 = 4.
extern "C" u32 fu_fsm_context_num_outstanding_responses_v2(fu_fsm_context_t *ctx)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return 0;
    }
    u32 n = ctx->num_out_res;
    for (fu_msg_id_node_wrap_t *el = ctx->out_res_list; el; el = el->next) {
        const fu_msg_id_node_t *id = &el->id;
        if (id->msg_type == FU_EVENT_CAT_PAVO_MCAST_MSG) {
            n--;
            const pavo_node_addr_t *r = static_cast<const pavo_node_addr_t *>(id->recip);
            // r is null for a multicast request added through
            // fu_tenx_fsm_add_outstanding_response, which then contributes 0.
            for (u32 i = 0; r && i < id->num_recip; ++i)
                n += r[i] != 0;
        } else if (id->msg_type == FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG) {
            n--;
            const fu_pavo_mnode_info_t *r = static_cast<const fu_pavo_mnode_info_t *>(id->recip);
            for (u32 i = 0; r && i < id->num_recip; ++i)
                n += r[i].sap != 0;
        }
    }
    return n;
}
