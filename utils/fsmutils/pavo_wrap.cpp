// Message wrappers: the record, its preparation by kind, its message, opcode
// and id, the comparisons, and its life (references, holds, drops, purge).
#include "fsm.h"

#include <errno.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "lock.h"
#include "lock_internal.h"
#include "syserr2str.h"

namespace {

// The zeroing leaves references, holds, pending_drops and flags at 0, so it must come before the
// other assignments. ctx then points into the wrapper itself, so a byte copy of a prepared wrapper
// would still use the context of the first one.
void prepare(fu_gwrap_t *w, u32 kind)
{
    memset(w, 0, sizeof *w);
    w->ctx = &w->local_ctx;
    fu_fsm_context_init(&w->local_ctx);
    w->type = kind;
}

// The global context's pending changes and out flags while the purge uses it.
struct saved_global_ctx {
    fu_kesk_list_t lists[3];
    fu_hashtable_t list_ht;
    u32 out_flags;
};

// Sets the global context's pending changes and out flags aside and leaves it
// empty for the purge callback.
void set_aside(saved_global_ctx &s)
{
    // Only the list heads and the table header are copied, not the nodes behind them. Until
    // put_back runs, the saved copy is the only way to reach those pending changes, so the two
    // calls must be paired.
    fu_fsm_context_t *g = &fu_global.global_ctx;
    memcpy(s.lists, g->kesk_lists, sizeof s.lists);
    s.list_ht = g->kesk_list_ht;
    s.out_flags = g->out_flags;
    memset(g->kesk_lists, 0, sizeof g->kesk_lists);
    // The copy in s now refers to the old table, so the global one starts again at size 0, the
    // state put_back asserts before it overwrites the header.
    fu_hashtable_init(&g->kesk_list_ht, 0, nullptr);
    g->out_flags = 0;
}

// Gives the global context back what it held before the purge.
void put_back(const saved_global_ctx &s)
{
    fu_fsm_context_t *g = &fu_global.global_ctx;
    FSM_ASSERT(g->kesk_list_ht.size == 0);
    memcpy(g->kesk_lists, s.lists, sizeof s.lists);
    g->kesk_list_ht = s.list_ht;
    g->out_flags = s.out_flags;
}

// Runs the purge callback on an empty global context and writes what it asked for.
void run_purge_callback(fu_gwrap_t *w)
{
    fu_fsm_context_t *g = &fu_global.global_ctx;
    saved_global_ctx saved;
    // The flags are 0 after this call, so a write flag seen below was raised while the purge
    // callback ran.
    set_aside(saved);
    if (fu_global.gwrap_purge_cb)
        fu_global.gwrap_purge_cb(w);
    if (g->out_flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA) {
        if (!fu_global.no_kesk_write) {
            // A failed write is only logged. The purge goes on, and the changes are cleared below
            // just as after a successful write.
            u32 rc = fu_kesk_write(g, nullptr, nullptr);
            if (rc != FU_OK) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: (Error) %s in fu_kesk_write\n", "fu_pavo_wrap_purge",
                              fu_syserr_text(rc).text);
            }
        }
    }
    // Runs whether or not a write was requested, so changes queued without the write flag are
    // discarded and do not mix with the saved ones.
    fu_clear_kesk_data(g, FU_KESK_TYPE_ALL);
    g->out_flags = 0;
    put_back(saved);
}

}  // namespace

extern "C" void fu_pavo_wrap_init(fu_pavo_wrap_t *wrapper)
{
    FSM_ASSERT(wrapper);
    if (wrapper)
        prepare(wrapper, FU_GWRAP_TYPE_PAVO);
}

extern "C" void fu_gwrap_init(fu_gwrap_t *wrapper, u32 kind)
{
    FSM_ASSERT(wrapper);
    if (wrapper)
        prepare(wrapper, kind);
}

// Returns NULL when the allocation fails. A new wrapper has no references and no holds; the caller
// must count a reference before it calls fu_pavo_wrap_drop, which asserts that there is one.
extern "C" fu_gwrap_t *fu_gwrap_new(u32 kind)
{
    fu_gwrap_t *w = static_cast<fu_gwrap_t *>(FU_MALLOC(FU_MEM_fu_gwrap_t, sizeof(fu_gwrap_t)));
    if (w)
        fu_gwrap_init(w, kind);
    return w;
}

extern "C" void *fu_gwrap_msg_get(fu_gwrap_t *wrapper)
{
    FSM_ASSERT(wrapper);
    if (!wrapper)
        return nullptr;
    // Some kinds only carry a pointer to outside data, others hold the message inside the wrapper.
    // In the second case the result is valid no longer than the wrapper.
    switch (wrapper->type) {
    case FU_GWRAP_TYPE_FC2:
    case FU_GWRAP_TYPE_TIMER:
    case FU_GWRAP_TYPE_TORQ:
    case FU_GWRAP_TYPE_OTHER:
    case FU_GWRAP_TYPE_OTHER + 1:
        return wrapper->data;
    case FU_GWRAP_TYPE_STDBY_WRAP: {
        fu_stdby_pavo_wrap_t *pair = static_cast<fu_stdby_pavo_wrap_t *>(wrapper->data);
        // The test keeps an absent pair from turning into a non-null address computed from a null
        // base.
        return pair ? &pair->request : nullptr;
    }
    default:
        return &wrapper->msg;
    }
}

extern "C" u32 fu_is_gwrap_pavo(fu_gwrap_t *wrapper)
{
    // NULL counts as "not PAVO", which lets the opcode and id getters take a NULL wrapper and
    // return 0.
    return (wrapper && wrapper->type == FU_GWRAP_TYPE_PAVO) ? 1u : 0u;
}

extern "C" u32 fu_gwrap_opc_get(fu_gwrap_t *wrapper)
{
    return fu_is_gwrap_pavo(wrapper) ? pavo_opc_get(&wrapper->msg) : 0u;
}

extern "C" u32 fu_gwrap_msg_id_get(fu_gwrap_t *wrapper)
{
    if (fu_is_gwrap_pavo(wrapper))
        return pavo_msg_id_get(&wrapper->msg);
    // Other kinds have no message id, so the low 32 bits of the wrapper's address stand in for
    // one.
    return (u32)(uintptr_t)wrapper;
}

extern "C" u32 fu_is_gwrap_same(fu_gwrap_t *a, fu_gwrap_t *b)
{
    if (!a || !b || a->type != b->type)
        return 0;
    // Outside the PAVO kind, equal types are enough: two timer wrappers with different data
    // compare as the same.
    if (a->type != FU_GWRAP_TYPE_PAVO)
        return 1;
    return pavo_msg_id_get(&a->msg) == pavo_msg_id_get(&b->msg) ? 1u : 0u;
}

extern "C" u32 fu_gwrap_has_same_pavo_msg(fu_gwrap_t *wrapper, pavo_msg_t *msg)
{
    if (!fu_is_gwrap_pavo(wrapper) || !msg)
        return 0;
    return pavo_msg_id_get(&wrapper->msg) == pavo_msg_id_get(msg) ? 1u : 0u;
}

extern "C" u32 fu_pavo_wrap_open_log(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(wrapper->references != 0);
    if (wrapper->type != FU_GWRAP_TYPE_PAVO)
        return FU_OK;
    u32 opcode = pavo_opc_get(&wrapper->msg);
    // With neither flag set the decision is still open. The opcode's table entry settles it once,
    // and later calls reuse the flag. If the lookup fails, no flag is set and the next call looks
    // again.
    if (!(wrapper->flags & (FU_GWRAP_FLAG_LOG | FU_GWRAP_FLAG_NO_LOG))) {
        void *data = nullptr;
        u32 rc = fu_hashtable_find(&fu_global.pavo_msg_info_ht, opcode, &data);
        if (rc != FU_OK) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                          "fu_pavo_wrap_open_log:  pavo message (%d)\n    (Error) pavo message not found in the database\n",
                          (int)opcode);
            return rc;
        }
        const fu_pavo_msg_info_t *info = static_cast<const fu_pavo_msg_info_t *>(data);
        wrapper->flags |= (info->flags & FU_OPC_PAVO_LOG) ? FU_GWRAP_FLAG_LOG : FU_GWRAP_FLAG_NO_LOG;
    }
    if ((wrapper->flags & FU_GWRAP_FLAG_LOG) && !(wrapper->flags & FU_GWRAP_FLAG_LOGGED)) {
        if (pavo_log(wrapper->sap, &wrapper->msg) == -1) {
            // errno is saved first because the debug output may change it.
            int err = errno;
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                          "fu_pavo_wrap_open_log:  pavo message (%d)\n    (Error) fu_pavo_log unsuccessful - err(%d)\n",
                          (int)opcode, err);
            return (u32)err;
        }
        // Set only after a successful write, so a failed attempt can be repeated and a logged
        // message is not written twice.
        wrapper->flags |= FU_GWRAP_FLAG_LOGGED;
    }
    return FU_OK;
}

extern "C" u32 fu_pavo_wrap_drop(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(wrapper->references != 0);
    FSM_ASSERT(wrapper->pending_drops < wrapper->references);
    // The drop is only recorded here; fu_pavo_wrap_purge takes it off references. With references
    // 2 and no pending drops, one call leaves references at 2, but fu_pavo_wrap_get_num_reference
    // then returns 1.
    wrapper->pending_drops++;
    return FU_OK;
}

extern "C" u32 fu_pavo_wrap_purge(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // The teardown completes once. A later call, for instance after the last hold is gone, skips
    // straight to the release test.
    if (!(wrapper->flags & FU_GWRAP_FLAG_DROP_DONE)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Purging wrap %x", __func__, (unsigned)(uintptr_t)wrapper);
        bool pavo = wrapper->type == FU_GWRAP_TYPE_PAVO;
        u32 opcode = pavo ? pavo_opc_get(&wrapper->msg) : 0;
        u32 msg_id = pavo ? pavo_msg_id_get(&wrapper->msg) : 0;
        // The counts are unsigned, so subtracting more drops than there are references would wrap
        // to a huge count and the wrapper would never be released.
        if (wrapper->pending_drops > wrapper->references) {
            FSM_ASSERT(0);
            wrapper->references = 0;
        } else {
            wrapper->references -= wrapper->pending_drops;
        }
        wrapper->pending_drops = 0;
        if (wrapper->references > 0)
            goto release_test;

        // The callback and the context write come before the drop and the lock purge, so the
        // callback still finds the wrapper's message and lock requests in place.
        run_purge_callback(wrapper);
        if (wrapper->ctx)
            fu_kesk_write(wrapper->ctx, nullptr, nullptr);
        if (pavo && !(wrapper->flags & FU_GWRAP_FLAG_NO_DROP)) {
            if (fu_pavo_drop(wrapper->sap, &wrapper->msg) == -1) {
                int err = errno;
                const char *text = syserr2str((u32)pavo_errno_get(wrapper->sap));
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: %s(%d) (Error) drop unsuccessful -err(%d)(%s)\n", __func__,
                              fu_opc_name(opcode), (int)msg_id, err, text ? text : "");
                // Leaves before DROP_DONE is set and before anything is freed, so another purge
                // call runs the callback and the drop again.
                return (u32)err;
            }
        }
        wrapper->flags |= FU_GWRAP_FLAG_DROP_DONE;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "fu_pavo_wrap_purge:   %s(%d),      fu_pavo_drop successful\n",
                      pavo ? fu_opc_name(opcode) : "", (int)msg_id);
        fu_lock_purge_gwrap(wrapper);
    }
release_test:
    // A hold keeps the memory, not the message: with holds 1 and references 0 the drop is done but
    // the wrapper stays allocated. Once both are 0 the caller's pointer is dead after this call,
    // although the result is FU_OK.
    if (wrapper->holds == 0 && wrapper->references == 0) {
        // The context normally lies inside the wrapper, so it has to be cleaned up before the
        // block is freed.
        if (wrapper->ctx)
            fu_fsm_context_cleanup(wrapper->ctx);
        FU_FREE(wrapper);
    }
    return FU_OK;
}

extern "C" u32 fu_pavo_wrap_is_last_reference(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return 0;
    }
    FSM_ASSERT(wrapper->pending_drops <= wrapper->references);
    // Pending drops count as already gone: references 3 with 2 pending drops is the last
    // reference.
    return (wrapper->references - wrapper->pending_drops) == 1 ? 1u : 0u;
}

extern "C" u32 fu_pavo_wrap_get_num_reference(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return 0;
    }
    FSM_ASSERT(wrapper->pending_drops <= wrapper->references);
    return wrapper->references - wrapper->pending_drops;
}

extern "C" u32 fu_pavo_wrap_is_drop_done(fu_gwrap_t *wrapper)
{
    if (!wrapper) {
        FSM_ASSERT(0);
        return 0;
    }
    // Returns the flag bit itself, so compare the result with 0 and not with 1.
    return wrapper->flags & FU_GWRAP_FLAG_DROP_DONE;
}
