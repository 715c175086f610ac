/*
 * fsm_outres_match.cpp - matching received answers to the outstanding
 * responses of sent requests, multicast recipients and the purge by age.
 */
#include <string.h>

#include "fsm.h"
#include "fsm_internal.h"
#include "fsm_outres_match.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_require.h"
#include "fu_time.h"
#include "global.h"
#include "pavo.h"
#include "syserr2str.h"

namespace
{

/* Records older than this many seconds are purged. */
constexpr s32 kPurgeAge = 30000;

/* The table of a tenx, or NULL for an id outside 1 to 5. */
fu_hashtable_64_t *out_res_table(u16 tenx)
{
    // Valid ids run from 1 to 5 and map to entries 0 to 4, so tenx 5 uses entry 4. Without this
    // check, tenx 0 would index entry -1.
    if (tenx < 1 || tenx > 5) {
        return nullptr;
    }
    return &fu_global.outstanding_response_ht[tenx - 1];
}

/* Looks a record up by kind and id: FU_OK and the value, or the table's
 * code (FU_ERR_HT_NOT_INIT for a tenx without a table). */
u32 find_value(u16 tenx, u32 kind, u32 id, fu_out_res_node_t **value)
{
    fu_hashtable_64_t *ht = out_res_table(tenx);
    *value = nullptr;
    if (ht == nullptr) {
        return FU_ERR_HT_NOT_INIT;
    }
    void *data = nullptr;
    u32 rc = fu_hashtable_64_find(ht, fu_out_res_ht_key(kind, id), &data);
    // The value is handed out only on FU_OK; on any other code the caller keeps the null stored
    // above.
    if (rc == FU_OK) {
        *value = static_cast<fu_out_res_node_t *>(data);
    }
    return rc;
}

/* Traces the table key of a node under the caller's name and looks its
 * record up in the table of the node's tenx. */
u32 find_traced(const char *fn, const fu_msg_id_node_t *node, fu_out_res_node_t **value)
{
    const u64 key = fu_out_res_ht_key(node->msg_type, node->rr_token);
    // The table key has 64 bits and the trace prints only its low 32, so two different keys can
    // look the same in the log.
    FSM_LOG_DEBUG(101, "%s: ht_key[%x] id->msg_type[%x]\n", fn, static_cast<u32>(key),
                  node->msg_type);
    return find_value(node->tenx_id, node->msg_type, node->rr_token, value);
}

// Callers fill a node's rr_token, num_recip and recip directly, while the matching functions read
// them through fu_mcast_id_t. Both views have to describe the same data for a match to work.
inline fu_mcast_id_t *mcast_of(fu_msg_id_node_t *node)
{
    return &node->mcast_id;
}

// These two kinds store an array of recipients and are finished only when each pending one has
// answered. Records of other kinds are finished by a single answer.
inline bool is_mcast_kind(u32 kind)
{
    return kind == FU_EVENT_CAT_PAVO_MCAST_MSG || kind == FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
}

/* Finds and clears the answer's recipient in a stored multicast id. */
s32 findnclr(u32 kind, fu_mcast_id_t *stored, fu_mcast_id_t *answer)
{
    // The kind selects the entry type of both arrays: plain u32 addresses for the first kind,
    // address and SAP pairs otherwise. Any kind other than the first takes the pair branch, so
    // callers test is_mcast_kind beforehand. Index 0 is enough because an answer carries one
    // recipient.
    return kind == FU_EVENT_CAT_PAVO_MCAST_MSG ? fu_mcast_id_findnclr_addr(stored, answer, 0)
                                               : fu_mnode_mcast_id_findnclr_addr(stored, answer, 0);
}

/* Unlinks an element from its context's list and frees it. */
void remove_element(fu_fsm_context_t *ctx, fu_msg_id_node_wrap_t *e)
{
    // An element without a predecessor is the head of the list, so the context's head pointer has
    // to move on instead of a neighbour's next.
    if (e->prev != nullptr) {
        e->prev->next = e->next;
    } else {
        ctx->out_res_list = e->next;
    }
    if (e->next != nullptr) {
        e->next->prev = e->prev;
    }
    // The links are cleared only after both neighbours have been joined, since the steps above
    // still read them. The element then goes to its destroy call with no pointers into the live
    // list.
    e->next = nullptr;
    e->prev = nullptr;
    (void)fu_msg_id_node_wrap_destroy(e);
    // The guard keeps the count from dropping below zero. The purge relies on this count, because
    // it skips the list entirely when it is 0.
    if (ctx->num_out_res > 0) {
        ctx->num_out_res -= 1;
    }
}

/* An answer node for a received multicast answer: the response's token
 * and its source address as the one recipient, traced under the caller's
 * name.  false when the transport cannot tell the source. */
bool answer_from_response(const char *fn, u16 tenx, u32 kind, pavo_msg_t *response,
                          fu_msg_id_node_t *answer, pavo_addr_t *src)
{
    if (pavo_saddr_get(response, src) == -1) {
        return false;
    }
    // Clearing the whole node first gives the fields not set below a defined value, as the callers
    // pass an uninitialised local.
    memset(answer, 0, sizeof *answer);
    answer->msg_type = kind;
    answer->rr_token = pavo_rr_token_get(response);
    answer->num_recip = 1;
    // The recipient array is the caller's src itself, not a copy, so src has to live as long as
    // the answer is in use. Both callers keep the two side by side on the stack.
    answer->recip = src;
    answer->tenx_id = tenx;
    FSM_LOG_DEBUG(101, "%s: rr_token[%x] saddr[%x]\n", fn, answer->rr_token, src->node_addr);
    return true;
}

/* Both multicast builders once the recipient count n is known: a count the
 * transport cannot give (-1) refuses the build with expected left at -1;
 * otherwise expected starts at 0 and the count is traced. */
u32 counted_recipients(const char *fn, int n, const fu_mcast_id_t *mcast, s32 *expected)
{
    if (n == -1) {
        return FU_ERR_BAD_ARG;
    }
    *expected = 0;
    FSM_LOG_DEBUG(101, "%s: mcast num_recip[%x] rr_token[%x]\n", fn, static_cast<u32>(n),
                  mcast->rr_token);
    return FU_OK;
}

/* One pass over a stored recipient array: every entry equal to the answer's
 * recipient a is cleared.  0: a not found; 1: found, a recipient is still
 * pending; -1: found, none pending any more. */
template <typename Entry, typename Same, typename Pending>
s32 clear_recipient(fu_mcast_id_t *stored, const Entry a, Same same, Pending pending)
{
    // A stored id without an array is treated as empty: the loop does not run and the result is 0.
    auto *recip = static_cast<Entry *>(stored->recip);
    bool found = false;
    bool any_pending = false;
    // The pass does not stop at the first hit, because duplicates must be cleared too and the
    // pending state depends on the whole array. With stored {5, 7, 7}, answer 7 leaves {5, 0, 0}
    // and gives 1; answer 5 then leaves only zeros and gives -1; a repeated 7 finds nothing and
    // gives 0.
    for (u32 i = 0; recip != nullptr && i < stored->num_recip; ++i) {
        if (same(recip[i], a)) {
            recip[i] = Entry{};
            found = true;
        }
        // This test comes after the clearing, so an entry answered in this very step no longer
        // counts as pending. Tested earlier, the last answer would give 1 and the record would
        // stay.
        if (pending(recip[i])) {
            any_pending = true;
        }
    }
    if (!found) {
        return 0;
    }
    return any_pending ? 1 : -1;
}

} // namespace

// Compares one recipient of the answer, chosen by index, with the stored u32 addresses and passes
// on the result of clear_recipient: 0, 1 or -1. Only the stored array is changed.
FU_EXPORT s32 fu_mcast_id_findnclr_addr(fu_mcast_id_t *stored, fu_mcast_id_t *answer, u32 index)
{
    if (stored == nullptr || answer == nullptr || answer->recip == nullptr ||
        index >= answer->num_recip) {
        // The assertion covers the null cases only. An index at or beyond num_recip also returns
        // 0, but without tripping it.
        FSM_ASSERT(stored != nullptr && answer != nullptr && answer->recip != nullptr);
        return 0;
    }
    /* An entry of 0 is answered or not expected. */
    return clear_recipient(stored, static_cast<const u32 *>(answer->recip)[index],
                           [](u32 a, u32 b) { return a == b; }, [](u32 e) { return e != 0; });
}

// The counterpart for arrays of address and SAP pairs, with the same three results. Two consumers
// on one node differ only by SAP, so matching the address alone would clear both with one answer.
FU_EXPORT s32 fu_mnode_mcast_id_findnclr_addr(fu_mcast_id_t *stored, fu_mcast_id_t *answer,
                                              u32 index)
{
    if (stored == nullptr || answer == nullptr || answer->recip == nullptr ||
        index >= answer->num_recip) {
        FSM_ASSERT(stored != nullptr && answer != nullptr && answer->recip != nullptr);
        return 0;
    }
    /* A pair matches on both words and is pending while its SAP is set. */
    return clear_recipient(
        stored, static_cast<const fu_pavo_mnode_info_t *>(answer->recip)[index],
        [](const fu_pavo_mnode_info_t &a, const fu_pavo_mnode_info_t &b) {
            return a.node_addr == b.node_addr && a.sap == b.sap;
        },
        [](const fu_pavo_mnode_info_t &e) { return e.sap != 0; });
}

// Walks the context's list for the first element with the answer's kind, token and the given tenx,
// and settles it. A single-answer element is removed at once; a multicast one is removed only when
// findnclr returns -1. FU_OK means the answer was accepted, even if other recipients are still
// pending.
u32 fu_fsm_match_outstanding_response_in_context(u16 tenx, fu_fsm_context_t *ctx,
                                                 fu_msg_id_node_t *answer)
{
    FU_REQUIRE2(ctx, answer);
    FSM_LOG_DEBUG(101, "%s: id->msg_type[%x]\n", __func__, answer->msg_type);
    bool found = false;
    for (fu_msg_id_node_wrap_t *e = ctx->out_res_list; e != nullptr; e = e->next) {
        if (e->id.msg_type != answer->msg_type || e->id.tenx_id != tenx ||
            e->id.rr_token != answer->rr_token) {
            continue;
        }
        /* The newest element with this identity decides. */
        bool remove = true;
        if (is_mcast_kind(answer->msg_type)) {
            // A result of 0 means the recipient is unknown or has already answered, so the element
            // stays and the call reports a failure. A result of 1 counts as a match but keeps the
            // element for the remaining recipients.
            s32 r = findnclr(answer->msg_type, mcast_of(&e->id), mcast_of(answer));
            found = r != 0;
            remove = r == -1;
        } else {
            found = true;
        }
        // The table entry is deleted first because that call needs e->id, which is gone once
        // remove_element has freed the element.
        if (remove) {
            (void)fu_tenx_delete_outstanding_response(e->id.tenx_id, e->id);
            remove_element(ctx, e);
        }
        // Leaving the loop here is required as well as sufficient: e may have been freed, so the
        // loop step must not read e->next.
        break;
    }
    // The text serves only the two traces below. The longest form, with two 11-character numbers,
    // takes 37 characters and fits the buffer.
    char what[64];
    switch (answer->msg_type) {
    case FU_EVENT_CAT_PAVO_MSG:
        snprintf(what, sizeof what, "for pavo msg rr token(%d)",
                 static_cast<int>(answer->rr_token));
        break;
    case FU_EVENT_CAT_FC2_FRAME:
        snprintf(what, sizeof what, "for fc2 handle(%d)", static_cast<int>(answer->rr_token));
        break;
    case FU_EVENT_CAT_PAVO_MCAST_MSG:
    case FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG:
        snprintf(what, sizeof what, "for pavo mcast msg (%d)", static_cast<int>(answer->rr_token));
        break;
    default:
        snprintf(what, sizeof what, "for cat(%d), id(%d)", static_cast<int>(answer->msg_type),
                 static_cast<int>(answer->rr_token));
        break;
    }
    if (!found) {
        FSM_LOG_DEBUG(101, "%s: match not found %s\n", __func__, what);
        return FU_ERR_FAILURE;
    }
    FSM_LOG_DEBUG(101, "%s: match found %s\n", __func__, what);
    return FU_OK;
}

// Matches an answer in two stages: the table gives the record and its owner's reference, then the
// context's list is brought into line. For multicast kinds the recipient is held in both places,
// so each has to be cleared. The outputs stay at 0 and null unless the match succeeds.
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_response_node(fu_msg_id_node_t *answer, u32 *ref_type,
                                                          void **app_ref)
{
    FU_REQUIRE3(ref_type, app_ref, answer);
    *ref_type = 0;
    *app_ref = nullptr;
    fu_out_res_node_t *value = nullptr;
    if (find_traced(__func__, answer, &value) != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(error:) not found in htable\n");
        return FU_ERR_FAILURE;
    }
    FSM_LOG_DEBUG(101, "%s: found in htable out_type[%x] id_type[%x]\n", __func__,
                  value->id.msg_type, answer->msg_type);
    // The kinds must agree before findnclr runs, because the answer's kind decides whether the
    // stored array is read as addresses or as pairs.
    if (value->id.msg_type != answer->msg_type) {
        FSM_ASSERT(value->id.msg_type == answer->msg_type);
        return FU_ERR_FAILURE;
    }
    if (is_mcast_kind(answer->msg_type)) {
        const bool matched =
            findnclr(answer->msg_type, mcast_of(&value->id), mcast_of(answer)) != 0;
        FSM_LOG_DEBUG(101, "%s: match_found[%x]\n", __func__, matched ? 1u : 0u);
        // A repeated answer from the same recipient ends here: its entry is already cleared, so
        // the owner is not handed its reference a second time.
        if (!matched) {
            return FU_ERR_FAILURE;
        }
    }
    *ref_type = value->ref_type;
    *app_ref = value->app_ref;
    /* Clears the same recipient in the context's copy; the last one removes
     * the element, the table entry and this value together. */
    (void)fu_fsm_match_outstanding_response_in_context(answer->tenx_id, value->ctx, answer);
    return FU_OK;
}

// Matches a single-answer record named by kind and id. The reference is copied out of the record
// before the context match, which deletes the record from the table.
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_response(u16 tenx, u32 kind, u32 id, u32 *ref_type,
                                                     void **app_ref)
{
    FU_REQUIRE2(ref_type, app_ref);
    *ref_type = 0;
    *app_ref = nullptr;
    /* A multicast record is answered by a responder, which this call does
     * not name: it matches nothing and is left as it is. */
    if (is_mcast_kind(kind)) {
        return FU_ERR_FAILURE;
    }
    fu_out_res_node_t *value = nullptr;
    if (find_value(tenx, kind, id, &value) != FU_OK || value->id.msg_type != kind) {
        return FU_ERR_FAILURE;
    }
    *ref_type = value->ref_type;
    *app_ref = value->app_ref;
    // The context match compares kind, token and tenx, so a node with just these three fields set
    // is enough for a single-answer kind.
    fu_msg_id_node_t answer;
    memset(&answer, 0, sizeof answer);
    answer.msg_type = kind;
    answer.rr_token = id;
    answer.tenx_id = tenx;
    (void)fu_fsm_match_outstanding_response_in_context(tenx, value->ctx, &answer);
    return FU_OK;
}

// Turns a received message into an answer node, with the token and source address taken from the
// message, and leaves the matching to fu_tenx_fsm_match_outstanding_response_node.
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_mcast_response(u16 tenx, u32 kind, pavo_msg_t *response,
                                                           u32 *ref_type, void **app_ref)
{
    if (!is_mcast_kind(kind) || response == nullptr) {
        FSM_ASSERT(is_mcast_kind(kind));
        FSM_ASSERT(response != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_msg_id_node_t answer;
    pavo_addr_t src;
    if (!answer_from_response(__func__, tenx, kind, response, &answer, &src)) {
        return FU_ERR_FAILURE;
    }
    return fu_tenx_fsm_match_outstanding_response_node(&answer, ref_type, app_ref);
}

// Like the general multicast match, but it accepts only records whose reference type is
// FU_OUT_RES_REF_FSM, and so returns no type to the caller.
FU_EXPORT u32 fu_tenx_fsm_match_outstanding_mcast_response_for_fsm(u16 tenx, u32 kind,
                                                                   pavo_msg_t *response,
                                                                   void **app_ref)
{
    FSM_ASSERT(app_ref != nullptr);
    FSM_ASSERT(kind == FU_EVENT_CAT_PAVO_MCAST_MSG);
    if (app_ref == nullptr || response == nullptr) {
        FSM_ASSERT(response != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_msg_id_node_t answer;
    pavo_addr_t src;
    if (!answer_from_response(__func__, tenx, kind, response, &answer, &src)) {
        return FU_ERR_FAILURE;
    }
    *app_ref = nullptr;
    /* Only an FSM's record is answered here: one of another owner is left
     * exactly as it is, its recipient still pending. */
    fu_out_res_node_t *value = nullptr;
    // The owner is checked with a lookup that changes nothing, since the match below clears the
    // recipient and could not be undone. A failed lookup passes through here and is reported by
    // that match.
    if (find_value(tenx, kind, answer.rr_token, &value) == FU_OK && value->id.msg_type == kind &&
        value->ref_type != FU_OUT_RES_REF_FSM) {
        return FU_ERR_FAILURE;
    }
    u32 ref_type = 0;
    u32 rc = fu_tenx_fsm_match_outstanding_response_node(&answer, &ref_type, app_ref);
    if (rc == FU_OK && ref_type != FU_OUT_RES_REF_FSM) {
        *app_ref = nullptr;
        return FU_ERR_FAILURE;
    }
    return rc;
}

// Looks a record up without changing it. The returned pointer leads into the table's own value, so
// it is valid only until that record is removed, and the caller must not free it.
FU_EXPORT u32 fu_fsm_get_outstanding_response_for_msg(fu_msg_id_node_t *query, u32 *found,
                                                      fu_msg_id_node_t **stored)
{
    FU_REQUIRE3(query, found, stored);
    *found = 0;
    *stored = nullptr;
    fu_out_res_node_t *value = nullptr;
    u32 rc = find_traced(__func__, query, &value);
    // Only a real miss becomes FU_ERR_NOT_FOUND. Other table codes, such as the one for a tenx
    // outside 1 to 5, become FU_ERR_FAILURE, so callers can tell an absent record from a failed
    // lookup.
    if (rc == FU_ERR_HT_NOT_FOUND) {
        return FU_ERR_NOT_FOUND;
    }
    if (rc != FU_OK) {
        return FU_ERR_FAILURE;
    }
    if (value->id.msg_type != query->msg_type) {
        return FU_ERR_NOT_FOUND;
    }
    *stored = &value->id;
    *found = 1;
    return FU_OK;
}

// Builds a new list of the recipients still pending, in one form for both kinds. On success the
// caller owns the list and releases it with fu_pavo_mcast_recip_destroy; on failure *list is not
// written.
FU_EXPORT u32 fu_pavo_get_mcast_outstanding_info(fu_msg_id_node_t *stored,
                                                 fu_pavo_mcast_recip_t **list)
{
    if (list == nullptr || stored == nullptr) {
        return FU_ERR_BAD_ARG;
    }
    if (stored->num_recip == 0 || stored->recip == nullptr) {
        FSM_ASSERT(stored->num_recip != 0 && stored->recip != nullptr);
        return FU_ERR_FAILURE;
    }
    // Room is reserved for every stored entry, although cleared ones are left out later, so the
    // write index n cannot run past the block.
    const u32 size =
        static_cast<u32>(sizeof(u32) + sizeof(fu_pavo_mnode_info_t) * stored->num_recip);
    fu_pavo_mcast_recip_t *out =
        static_cast<fu_pavo_mcast_recip_t *>(FU_MALLOC(FU_MEM_fu_pavo_mcast_recip_t, size));
    if (out == nullptr) {
        FSM_ASSERT(out != nullptr);
        return FU_ERR_NO_MEMORY;
    }
    u32 n = 0;
    for (u32 i = 0; i < stored->num_recip; ++i) {
        fu_pavo_mnode_info_t r;
        // Plain addresses are widened to pairs with SAP 0, so readers of the list need not know
        // the kind.
        if (stored->msg_type == FU_EVENT_CAT_PAVO_MCAST_MSG) {
            r.node_addr = static_cast<const u32 *>(stored->recip)[i];
            r.sap = 0;
        } else {
            r = static_cast<const fu_pavo_mnode_info_t *>(stored->recip)[i];
        }
        // Answered entries are dropped and the rest moved together: stored addresses {0, 9, 0, 4}
        // give the pairs {9, 0} and {4, 0} with num_recip 2.
        if (r.node_addr != 0 || r.sap != 0) {
            out->recip[n++] = r;
        }
    }
    out->num_recip = n;
    *list = out;
    return FU_OK;
}

// Reports whether a multicast request still waits for answers and, if asked, from whom. Token 0 is
// refused as an argument and is never looked up.
FU_EXPORT u32 fu_tenx_fsm_get_outstanding_mcast_response_for_msg(u16 tenx, u32 token, u32 kind,
                                                                 u32 *outstanding,
                                                                 fu_pavo_mcast_recip_t **list)
{
    if (token == 0 || outstanding == nullptr) {
        FSM_ASSERT(token != 0);
        FSM_ASSERT(outstanding != nullptr);
        return FU_ERR_BAD_ARG;
    }
    if (!is_mcast_kind(kind)) {
        FSM_ASSERT(is_mcast_kind(kind));
        return FU_ERR_BAD_ARG;
    }
    FSM_LOG_DEBUG(101, "%s: rr_token[%x]\n", __func__, token);
    fu_msg_id_node_t query;
    memset(&query, 0, sizeof query);
    query.msg_type = kind;
    query.rr_token = token;
    query.tenx_id = tenx;
    fu_msg_id_node_t *stored = nullptr;
    u32 rc = fu_fsm_get_outstanding_response_for_msg(&query, outstanding, &stored);
    // A null list turns the call into a plain test for the record: *outstanding already holds the
    // result of the lookup.
    if (rc != FU_OK || *outstanding == 0 || list == nullptr) {
        return rc;
    }
    *list = nullptr;
    rc = fu_pavo_get_mcast_outstanding_info(stored, list);
    // A record counts as outstanding only if at least one recipient is pending. An empty list is
    // freed below and reported as not found, with *outstanding set back to 0.
    if (rc == FU_OK && (*list)->num_recip > 0) {
        return FU_OK;
    }
    *outstanding = 0;
    if (*list != nullptr) {
        (void)fu_pavo_mcast_recip_destroy(*list);
        *list = nullptr;
    }
    // A list that could not be built says nothing about the record, which
    // stays outstanding: the caller is told so instead of "not found".
    if (rc == FU_ERR_NO_MEMORY) {
        return FU_ERR_NO_MEMORY;
    }
    FSM_ASSERT(0);
    return FU_ERR_NOT_FOUND;
}

// The count and its entries were allocated as one block, so a single free releases everything.
// Null is accepted and also gives FU_OK.
FU_EXPORT u32 fu_pavo_mcast_recip_destroy(fu_pavo_mcast_recip_t *list)
{
    if (list != nullptr) {
        FU_FREE(list);
    }
    return FU_OK;
}

// Builds the recipient array from the message's own recipients. *expected tells the caller how
// many answers to wait for: of three recipients with one unacked, num_recip is 3 and *expected is
// at most 2.
FU_EXPORT u32 fu_get_pavo_msg_mcast_id_info(pavo_msg_t *msg, fu_mcast_id_t *mcast, s32 *expected)
{
    FU_REQUIRE3(msg, mcast, expected);
    *expected = -1;
    mcast->rr_token = pavo_rr_token_get(msg);
    const int n = pavo_num_recepients_get(msg);
    if (counted_recipients(__func__, n, mcast, expected) != FU_OK) {
        return FU_ERR_BAD_ARG;
    }
    // A message without recipients is not an error: the call succeeds with *expected at 0 and
    // allocates no array.
    if (n < 1) {
        return FU_OK;
    }
    const u32 count = static_cast<u32>(n);
    u32 *recip = static_cast<u32 *>(FU_MALLOC(FU_MEM_pavo_node_addr_t, count * sizeof(u32)));
    if (recip == nullptr) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n",
                      static_cast<int>(count * sizeof(u32)));
        mcast->recip = nullptr;
        return FU_ERR_NO_MEMORY;
    }
    mcast->num_recip = count;
    mcast->recip = recip;
    for (u32 i = 0; i < count; ++i) {
        const pavo_recipient_t *r = pavo_msg_recepient_get(msg, i);
        if (r == nullptr) {
            FSM_ASSERT(r != nullptr);
            return FU_ERR_BAD_ARG;
        }
        // A recipient that did not acknowledge the message is not waited for, so it is neither
        // stored nor counted.
        if (r->acked == 0) {
            FSM_LOG_DEBUG(101, "%s: unacked recip[%x] addr[%x]\n", __func__, i, r->node_addr);
            continue;
        }
        void *entry = nullptr;
        // FU_OK here means the node was found among those ready for the upgrade. No answer is
        // expected from it, even though it acknowledged the message.
        if (fu_fsm_get_lc_upgrade_ready_node(r->node_addr, &entry) == FU_OK) {
            FSM_LOG_DEBUG(101, "acked recip[%x] addr[%x] ignored due to lc_upgrade_ready \n", i,
                          r->node_addr);
            continue;
        }
        recip[i] = r->node_addr;
        *expected += 1;
        FSM_LOG_DEBUG(101, "%s: acked recip[%x] addr[%x]\n", __func__, i, r->node_addr);
    }
    return FU_OK;
}

// Builds the pairs from the consumers registered for the message's opcode rather than from the
// message's recipients. Every stored pair has the same address, the one returned for sap, and the
// pairs are told apart by the consumer's SAP.
FU_EXPORT u32 fu_get_pavo_mnode_mcast_id_info(pavo_msg_t *msg, u32 sap, fu_mcast_id_t *mcast,
                                              s32 *expected)
{
    FU_REQUIRE3(msg, mcast, expected);
    const u32 opcode = pavo_opc_get(msg);
    *expected = -1;
    mcast->rr_token = pavo_rr_token_get(msg);
    const int n = pavo_opc_num_consumers_get(sap, opcode);
    if (counted_recipients(__func__, n, mcast, expected) != FU_OK) {
        return FU_ERR_BAD_ARG;
    }
    if (n < 1) {
        return FU_OK;
    }
    const u32 count = static_cast<u32>(n);
    auto *pairs = static_cast<fu_pavo_mnode_info_t *>(
        FU_MALLOC(FU_MEM_fu_pavo_mnode_info_t, count * sizeof(fu_pavo_mnode_info_t)));
    auto *saps = static_cast<u32 *>(FU_MALLOC(FU_MEM_pavo_node_addr_t, count * sizeof(u32)));
    // Either allocation may have succeeded alone, so each is freed on its own before the failure
    // is returned.
    if (pairs == nullptr || saps == nullptr) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure\n");
        if (pairs != nullptr) {
            FU_FREE(pairs);
        }
        if (saps != nullptr) {
            FU_FREE(saps);
        }
        mcast->recip = nullptr;
        return FU_ERR_NO_MEMORY;
    }
    const int listed = pavo_opc_consumers_list(sap, opcode, saps, count);
    if (listed < 0) {
        /* Without the consumers' SAPs no recipient can be named: the build
         * fails rather than wait for answers that cannot come. */
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) consumers of opcode[%x] cannot be listed\n",
                      opcode);
        FU_FREE(pairs);
        FU_FREE(saps);
        mcast->recip = nullptr;
        *expected = -1;
        return FU_ERR_BAD_ARG;
    }
    const u32 m = static_cast<u32>(listed);
    if (m != count) {
        FSM_LOG_DEBUG(101, "%s: (Warning) num_saps[%d] have changed from recip[%d]\n", __func__,
                      listed, n);
    }
    mcast->num_recip = count;
    mcast->recip = pairs;
    // The consumer list may have changed since it was counted, so both limits apply. With 4
    // counted and 3 listed, three SAPs are read; with more listed than counted, reading stops at
    // the size of saps.
    for (u32 i = 0; i < m && i < count; ++i) {
        const u32 addr = pavo_my_addr_get(sap);
        void *entry = nullptr;
        if (fu_fsm_get_lc_upgrade_ready_node(addr, &entry) == FU_OK) {
            FSM_LOG_DEBUG(101, "acked recip[%x] addr[%x] sap[%x] ignored\n", i, addr, saps[i]);
            continue;
        }
        pairs[i].node_addr = addr;
        pairs[i].sap = saps[i];
        *expected += 1;
        FSM_LOG_DEBUG(101, "%s: acked recip[%x] addr[%x]\n", __func__, i, addr);
    }
    // saps was only working space. pairs now belongs to mcast and must not be freed here.
    FU_FREE(saps);
    return FU_OK;
}

// Builds a temporary node for the request and records it only if some answer is expected.
// Afterwards *expected is -1 if the recipients could not be determined, 0 if there is nobody to
// wait for, and positive when recording was attempted.
u32 fu_fsm_add_outstanding_mnode_mcast_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind,
                                                pavo_msg_t *msg, s32 *expected, u32 ref_type,
                                                void *app_ref, u32 sap)
{
    FSM_ASSERT(msg != nullptr);
    FSM_ASSERT(ctx != nullptr);
    const u32 now = static_cast<u32>(fu_fsm_get_time(nullptr));
    if (msg == nullptr || ctx == nullptr || expected == nullptr || !is_mcast_kind(kind)) {
        return FU_ERR_BAD_ARG;
    }
    auto *node = static_cast<fu_msg_id_node_t *>(
        FU_MALLOC(FU_MEM_fu_msg_id_node_t, sizeof(fu_msg_id_node_t)));
    if (node == nullptr) {
        return FU_ERR_NO_MEMORY;
    }
    // The purge later subtracts this stamp from a time cut to 32 bits in the same way, so both
    // must come from the same clock.
    node->time = now;
    node->msg_type = kind;
    node->tenx_id = tenx;
    *expected = -1;
    u32 rc;
    if (kind == FU_EVENT_CAT_PAVO_MCAST_MSG) {
        rc = fu_get_pavo_msg_mcast_id_info(msg, mcast_of(node), expected);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "error[%x][%s]\n", rc, syserr2str(rc));
        }
    } else {
        rc = fu_get_pavo_mnode_mcast_id_info(msg, sap, mcast_of(node), expected);
    }
    // With nobody to wait for, nothing is recorded, as no answer would ever remove it. The
    // builder's code is then returned: FU_OK for an empty set, or its error.
    if (*expected > 0) {
        rc = fu_fsm_add_outstanding_response_node(ctx, node, ref_type, app_ref);
    }
    (void)fu_msg_id_node_destroy(node);
    // The node is released whether or not it was recorded, so the list and the table must not hold
    // on to this node or its recipient array.
    FU_FREE(node);
    return rc;
}

FU_EXPORT u32 fu_tenx_fsm_add_outstanding_mcast_response(u16 tenx, fu_fsm_context_t *ctx, u32 kind,
                                                         pavo_msg_t *msg, s32 *expected,
                                                         u32 ref_type, void *app_ref)
{
    if (kind != FU_EVENT_CAT_PAVO_MCAST_MSG || ctx == nullptr) {
        FSM_ASSERT(kind == FU_EVENT_CAT_PAVO_MCAST_MSG);
        FSM_ASSERT(ctx != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // The SAP is passed as 0 because the address-based kind does not use it.
    return fu_fsm_add_outstanding_mnode_mcast_response(tenx, ctx, kind, msg, expected, ref_type,
                                                       app_ref, 0);
}

FU_EXPORT u32 fu_tenx_fsm_add_outstanding_registry_mcast_response(u16 tenx, fu_fsm_context_t *ctx,
                                                                  u32 kind, pavo_msg_t *msg,
                                                                  u32 ref_type, void *app_ref,
                                                                  u32 sap, s32 *expected)
{
    if (kind != FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG || ctx == nullptr) {
        FSM_ASSERT(kind == FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG);
        FSM_ASSERT(ctx != nullptr);
        return FU_ERR_BAD_ARG;
    }
    return fu_fsm_add_outstanding_mnode_mcast_response(tenx, ctx, kind, msg, expected, ref_type,
                                                       app_ref, sap);
}

// Walks the context's list and drops records older than kPurgeAge from both the table and the
// list. Their owners are not told from here.
FU_EXPORT u32 fu_purge_outstanding_responses(fu_fsm_context_t *ctx)
{
    if (ctx == nullptr) {
        FSM_ASSERT(ctx != nullptr);
        return FU_ERR_BAD_ARG;
    }
    const u32 now = static_cast<u32>(fu_fsm_get_time(nullptr));
    if (ctx->num_out_res == 0) {
        return FU_OK;
    }
    fu_msg_id_node_wrap_t *e = ctx->out_res_list;
    while (e != nullptr) {
        // The successor is saved first, because remove_element clears the links and frees e.
        fu_msg_id_node_wrap_t *next = e->next;
        /* A signed difference: a record stamped ahead of the clock stays. */
        const s32 age = static_cast<s32>(now - e->id.time);
        // The limit itself is still allowed: at time 40000 a record stamped 10000 has age 30000
        // and stays, while one stamped 9999 is purged. A stamp of 40010 gives -10 and stays; as an
        // unsigned value that would be a huge age.
        if (age > kPurgeAge) {
            /* Each element is deleted from the table of its own tenx. */
            (void)fu_tenx_delete_outstanding_response(e->id.tenx_id, e->id);
            remove_element(ctx, e);
        }
        e = next;
    }
    return FU_OK;
}
