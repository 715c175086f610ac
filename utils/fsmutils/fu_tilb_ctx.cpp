// Write contexts of the shared databases: changes queued per (tenx, type) in
// the context's list table, their clean-up, and the single install of one
// declaration after the start-up.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>

#include "fsm.h"
#include "fu_debug.h"
#include "global.h"
#include "hashtable.h"

namespace {

// Guards the queueing of changes in a write context: an add or a delete reaches the kesk list
// functions once the (tenx, type) entry is found and carries the shared flag. Cleanup empties the
// queued lists but keeps their table records, whereas destroy clears the lists of every tenx
// before the context itself is cleaned up. Installing a declaration checks its fields and passes
// it to fu_tilb_entry_install, which creates the entries that the look-ups here find.
constexpr u32 kAddTilbFlagsKnown = 0x701u;

// The installed database that a queued change of (tenx, type) names, or the
// code that refuses it.
u32 shared_entry(u16 tenx, u32 type, const char *fn, bool assert_refusal)
{
    // assert_refusal separates the two callers: an add asserts on an unknown or unshared database,
    // a delete just gets the code back.
    fu_tilb_pentry_t *e = fu_tilb_entry_find(tenx, type);
    if (!e) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: tilb key not found for tenx: 0x%x\n", fn, tenx);
        if (assert_refusal)
            FSM_ASSERT(0);
        return FU_ERR_TILB_NOT_FOUND;
    }
    if (assert_refusal)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: found tilb key for tenx: 0x%x keskkey=0x%x \n", fn, tenx,
                      kesk_hash_key(tenx, type));
    // Entries made by fu_tilb_entry_install carry this flag whatever their declaration said.
    if (!(e->flags & FU_TILB_FLAG_SHARED)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: tilb not shared for tenx: 0x%x\n", fn, tenx);
        if (assert_refusal)
            FSM_ASSERT(0);
        return FU_ERR_TILB_NOT_SHARED;
    }
    return FU_OK;
}

}  // namespace

extern "C" void fu_tilb_context_init(fu_fsm_context_t *ctx)
{
    fu_fsm_context_init(ctx);
}

// On a refusal key and data have not been touched, whatever free_key and free_data say, so they
// remain the caller's to release.
extern "C" u32 fu_tenx_add_tilb_data(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key, u32 free_key,
                                    kesk_datum_t *data, u32 free_data)
{
    u32 rc = shared_entry(tenx, type, __func__, true);
    if (rc != FU_OK)
        return rc;
    return fu_tenx_add_kesk_data(tenx, ctx, type, key, free_key, data, free_data);
}

extern "C" u32 fu_tenx_add_tilb_key_to_delete(u16 tenx, fu_fsm_context_t *ctx, u32 type, kesk_datum_t *key,
                                             u32 free_key)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: trying to find tilb key for tenx: %x \n", __func__, tenx);
    u32 rc = shared_entry(tenx, type, __func__, false);
    if (rc != FU_OK)
        return rc;
    return fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, key, free_key);
}

extern "C" u32 fu_tilb_context_cleanup(fu_fsm_context_t *ctx)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    u32 key = 0;
    void *data = nullptr;
    if (ht->size == 0 || fu_hashtable_get_first(ht, &key, &data) != FU_OK)
        return FU_OK;
    do {
        auto *list = static_cast<fu_kesk_list_t *>(data);
        // In a do-while, continue jumps to the condition, so a null record is skipped and the
        // traversal still moves on.
        if (!list)
            continue;
        fu_free_kesk_data_list(list->data_list);
        fu_free_kesk_delete_key_list(list->delete_key_list);
        // The record stays in the table, so a stale pointer would be freed again by the next
        // cleanup. Null lists and zero counts make it read as empty.
        list->data_list = nullptr;
        list->delete_key_list = nullptr;
        list->add_count = 0;
        list->delete_count = 0;
    } while (fu_hashtable_traverse(ht, key, &key, &data) == FU_OK);
    return FU_OK;
}

extern "C" u32 fu_tilb_context_destroy(fu_fsm_context_t *ctx)
{
    // A write context may hold lists of any tenx, also in a service that is
    // not tenx-aware: they all go with the context.
    if (ctx)
        fu_tenx_clear_kesk_data(FU_TENX_ALL, ctx, FU_KESK_TYPE_ALL);
    // For a null context the clearing is skipped, and the result is whatever this call returns for
    // it.
    return fu_fsm_context_cleanup(ctx);
}

extern "C" u32 fu_tenx_add_tilb(u16 tenx, fu_global_tilb_entry_t *decl)
{
    if (!decl) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(decl->type >= FU_KESK_TYPE_APP_MIN);
    FSM_ASSERT(decl->name != nullptr);
    FSM_ASSERT(decl->update_opc != nullptr && decl->num_update_opc != 0);
    // 0x701 is 0x400 + 0x200 + 0x100 + 0x1, so flags of 0x101 pass, while 0x2 lies outside the
    // mask and trips the assertion.
    FSM_ASSERT((decl->flags & ~kAddTilbFlagsKnown) == 0);
    if ((decl->flags & FU_TILB_FLAG_COMMON_TAG) && decl->cmn_tag == 0)
        return FU_ERR_BAD_ARG;
    if ((decl->flags & FU_TILB_FLAG_GLOBAL) && decl->mcast_addr == 0)
        return FU_ERR_BAD_ARG;
    // The entry goes into fu_global, the table fu_tilb_entry_find searches. It keeps decl's
    // update_opc pointer, so that array has to outlive the entry.
    u32 rc = fu_tilb_entry_install(&fu_global, tenx, decl);
    if (rc != FU_OK) {
        printf("%s(%d): fu_tilb_entry_install returned 0x%x for %s\n", __func__, __LINE__, rc,
               decl->name ? decl->name : "");
        FSM_ASSERT(0);
        return rc;
    }
    return FU_OK;
}
