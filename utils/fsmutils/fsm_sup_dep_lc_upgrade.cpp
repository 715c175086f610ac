// The line-card upgrade table: the cards in a non-disruptive upgrade, whose
// multicast replies are not waited for, with its persisted record in the own
// tenx's runtime store, and the settling of multicasts for a removed card.
#include <arpa/inet.h>
#include <string.h>

#include "fsm_engine.h"
#include "fsm_outres_match.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"

// Keeps the set of line cards in upgrade in one hash table, keyed by node address, whose
// heap-allocated values repeat that address. Adding or removing a card changes the table first and
// then queues the matching record on the global context, with an out flag that asks for the write;
// when the last card leaves, the record's key is queued for deletion instead. Separately, when a
// card is removed, settle_removed answers the outstanding multicasts on its behalf, and the two
// public variants collect the matches as FSM events or as plain references.
fu_hashtable_t lc_upgrade_ht;
u8 lc_upgrade_key_data[8];
// A null data pointer means the key has not been set yet; users of the key test for that and call
// set_key.
kesk_datum_t lc_upgrade_kesk_key;

namespace {

// The conversion is applied per word, to the count as well as to the addresses.
inline u32 record_word(u32 v)
{
    return (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) ? htonl(v) : v;
}

// The datum points at the global buffer and not at allocated memory, so it stays valid after the
// call and must not be freed.
void set_key()
{
    static const u8 key[8] = {0, 0, 0, 0, 0, 0, 0, 5};
    memcpy(lc_upgrade_key_data, key, sizeof key);
    lc_upgrade_kesk_key.data = lc_upgrade_key_data;
    lc_upgrade_kesk_key.len = sizeof lc_upgrade_key_data;
}

// A table that could not get its buckets stays uninitialised, so that the
// next use tries again.
u32 table_init()
{
    const u32 rc = fu_hashtable_init(&lc_upgrade_ht, 256, nullptr);
    if (rc != FU_OK)
        fu_hashtable_init(&lc_upgrade_ht, 0, nullptr);
    return rc;
}

// Calls fn(address) for every listed card in walk order.
template <typename Fn> void walk(Fn fn)
{
    // The next entry is looked up from the current key after fn returns, so fn must leave that
    // entry in the table.
    u32 key = 0;
    void *value = nullptr;
    if (fu_hashtable_get_first(&lc_upgrade_ht, &key, &value) != FU_OK)
        return;
    do
        fn(key, value);
    while (fu_hashtable_traverse(&lc_upgrade_ht, key, &key, &value) == FU_OK);
}

// The record changed: the engine writes the global context's lists.
u32 rewrite_record()
{
    // The out flag is set only once the record has been queued, so a failure here does not ask for
    // a write.
    const u32 rc = fu_add_kesk_data_lc_upgrade_ht(&fu_global.global_ctx);
    if (rc != FU_OK)
        return rc;
    fu_fsm_context_set_out_flag(&fu_global.global_ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return FU_OK;
}

// The walk of the own tenx's outstanding responses for a removed card: each
// kind-9 entry that waits for the card is answered for it, and on a match
// found(ref_type, app_ref, token) is called; a non-zero result ends the walk.
template <typename Fn> u32 settle_removed(u32 node_addr, Fn found)
{
    // The range test guards the index tenx - 1 below; a service without a valid own tenx has
    // nothing to settle.
    const u16 tenx = fu_global.tenx_id;
    if (tenx < 1 || tenx > FU_TENX_MAX)
        return FU_OK;
    fu_hashtable_64_t *ht = &fu_global.outstanding_response_ht[tenx - 1];
    u64 key = 0;
    void *value = nullptr;
    if (fu_hashtable_64_get_first(ht, &key, &value) != FU_OK)
        return FU_OK;
    for (;;) {
        // The next entry is fetched first: the match may remove this one.
        u64 next_key = 0;
        void *next_value = nullptr;
        const bool last = fu_hashtable_64_traverse(ht, key, &next_key, &next_value) != FU_OK;
        fu_out_res_node_t *node = static_cast<fu_out_res_node_t *>(value);
        if (node && node->id.msg_type == FU_EVENT_CAT_PAVO_MCAST_MSG) {
            pavo_node_addr_t addr = node_addr;
            // Built to look like a reply from the removed card alone: one recipient, with the
            // token of the waiting entry. recip points at a local variable and is valid only
            // during the match.
            fu_msg_id_node_t answer{};
            answer.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
            answer.rr_token = node->id.rr_token;
            answer.num_recip = 1;
            answer.recip = &addr;
            answer.tenx_id = tenx;
            const u32 token = node->id.rr_token;
            u32 ref_type = 0;
            void *ref = nullptr;
            // Any other result means that this entry yields no match for the card, and the walk
            // goes on.
            if (fu_tenx_fsm_match_outstanding_response_node(&answer, &ref_type, &ref) == FU_OK) {
                const u32 rc = found(ref_type, ref, token);
                if (rc != FU_OK)
                    return rc;
            }
        }
        if (last)
            return FU_OK;
        key = next_key;
        value = next_value;
    }
}

}  // namespace

// May be called again: a table that already has its buckets is kept with its contents, and only
// the key is set anew.
extern "C" u32 fu_global_lc_upgrade_init(void)
{
    const u32 rc = lc_upgrade_ht.size != 0 ? FU_OK : table_init();
    set_key();
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "error in initializing lc_upgrade_ready_ht\n");
        return rc;
    }
    return FU_OK;
}

// Queues the whole table as one record, not just the change. An empty table queues nothing, so
// removing an existing record is left to the caller.
extern "C" u32 fu_add_kesk_data_lc_upgrade_ht(fu_fsm_context_t *ctx)
{
    u32 n = 0;
    walk([&](u32, void *) { n++; });
    FSM_LOG_DEBUG(101, "%s: [0x%x] number of lc in upgrade\n", __func__, n);
    if (n == 0)
        return FU_OK;
    if (lc_upgrade_kesk_key.data == nullptr)
        set_key();
    // One word for the count and one for each card: three cards give 4 + 4 * 3 = 16 bytes.
    const u32 len = 4 + 4 * n;
    kesk_datum_t *datum = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof *datum));
    u32 *buf = static_cast<u32 *>(FU_MALLOC(FU_MEM_lc_upgrade_ht_node_t, len));
    if (!datum || !buf) {
        FU_FREE(datum);
        FU_FREE(buf);
        return FU_ERR_NO_MEMORY;
    }
    buf[0] = record_word(n);
    // Word 0 holds the count, so addresses start at 1. The table must not change between the two
    // walks, as the buffer was sized by the first.
    u32 i = 1;
    walk([&](u32, void *value) { buf[i++] = record_word(*static_cast<u32 *>(value)); });
    datum->data = buf;
    datum->len = len;
    // The final 1 hands the buffer over with the datum, so both are freed here only if the call
    // fails.
    const u32 rc = fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, FU_KESK_TYPE_RUNTIME, &lc_upgrade_kesk_key, 0,
                                         datum, 1);
    if (rc != FU_OK) {
        // Not queued: the record is the caller's no longer, and the failure is told.
        FU_FREE(buf);
        FU_FREE(datum);
        return rc;
    }
    u32 first = 0;
    memcpy(&first, lc_upgrade_key_data, sizeof first);
    FSM_LOG_DEBUG(101, "%s: added upg ht to kesk [0x%x] \n", __func__, first);
    return FU_OK;
}

// Lists a card, replacing an entry it already has, and queues the record again in either case.
extern "C" u32 fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(u32, u32 node_addr)
{
    if (lc_upgrade_ht.size == 0) {
        const u32 rc = table_init();
        if (rc != FU_OK)
            return rc;
    }
    // Allocated before the table is touched, so running out of memory leaves an existing entry in
    // place.
    u32 *value = static_cast<u32 *>(FU_MALLOC(FU_MEM_lc_upgrade_ht_node_t, sizeof(u32)));
    if (!value)
        return FU_ERR_NO_MEMORY;
    *value = node_addr;
    void *old = nullptr;
    if (fu_hashtable_find(&lc_upgrade_ht, node_addr, &old) == FU_OK) {
        FSM_LOG_DEBUG(101, "%s: lc already in upgrade[0x%x]\n", __func__, node_addr);
        const u32 drc = fu_hashtable_delete(&lc_upgrade_ht, node_addr, &old);
        FSM_ASSERT(drc == FU_OK);
        if (drc == FU_OK)
            FU_FREE(old);
    }
    const u32 rc = fu_hashtable_insert(&lc_upgrade_ht, node_addr, value);
    FSM_LOG_DEBUG(101, "%s: lc [0x%x] added in upgrade ht\n", __func__, node_addr);
    if (rc != FU_OK) {
        FU_FREE(value);
        return rc;
    }
    return rewrite_record();
}

// A card that is not listed returns the table's error and leaves the record alone.
extern "C" u32 fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(u32, u32 node_addr)
{
    FSM_LOG_DEBUG(101, "%s: removed lc[0x%x] upg ht\n", __func__, node_addr);
    void *value = nullptr;
    u32 rc = fu_hashtable_delete(&lc_upgrade_ht, node_addr, &value);
    if (rc != FU_OK)
        return rc;
    FSM_LOG_DEBUG(101, "%s: lc[0x%x] present in upg ht\n", __func__, node_addr);
    FSM_ASSERT(value && *static_cast<u32 *>(value) == node_addr);
    FU_FREE(value);
    u32 key = 0;
    void *first = nullptr;
    // Asks only whether a card is left. If so, the shorter list is written over the record.
    rc = fu_hashtable_get_first(&lc_upgrade_ht, &key, &first);
    if (rc == FU_OK)
        return rewrite_record();
    if (rc != FU_ERR_HT_END)
        return rc;
    if (lc_upgrade_kesk_key.data == nullptr)
        set_key();
    // The record must be deleted explicitly: the rewrite does nothing for an empty table, so the
    // old record would go on listing the removed card.
    rc = fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, &fu_global.global_ctx, FU_KESK_TYPE_RUNTIME,
                                        &lc_upgrade_kesk_key, 0);
    if (rc != FU_OK)
        return rc;
    fu_fsm_context_set_out_flag(&fu_global.global_ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    return FU_OK;
}

// On success entry receives the table's own value, which stays owned by the table and must not be
// freed by the caller.
extern "C" u32 fu_fsm_get_lc_upgrade_ready_node(u32 node_addr, void **entry)
{
    return fu_hashtable_find(&lc_upgrade_ht, node_addr, entry);
}

extern "C" u32 fu_fsm_is_lc_upgrade_in_progress(u32 node_addr)
{
    void *value = nullptr;
    if (fu_hashtable_find(&lc_upgrade_ht, node_addr, &value) != FU_OK)
        return 0;
    FSM_LOG_DEBUG(101, "%s: lc[0x%x] present in upg ht\n", __func__, node_addr);
    FSM_ASSERT(value != nullptr);
    return 1;
}

// Appends one event for each FSM whose wait was matched for the card. If memory runs out, pairs
// linked so far stay in the list for the caller.
extern "C" u32 fu_fsm_process_lc_removed(u32 node_addr, u16 event_id, fu_fsm_event_pair_t **pairs)
{
    FSM_ASSERT(pairs != nullptr);
    if (!pairs)
        return FU_ERR_BAD_ARG;
    // Finds the end of the list first, so entries the caller already holds are kept and new ones
    // follow in walk order.
    fu_fsm_event_pair_t **tail = pairs;
    while (*tail)
        tail = &(*tail)->next;
    return settle_removed(node_addr, [&](u32 ref_type, void *ref, u32 token) -> u32 {
        // References of another kind have been matched by now but produce no event;
        // fu_process_lc_removed reports those as well.
        if (ref_type != FU_OUT_RES_REF_FSM || ref == nullptr)
            return FU_OK;
        fu_fsm_event_pair_t *pair = fu_fsm_event_pair_new(1);
        if (!pair)
            return FU_ERR_NO_MEMORY;
        fu_fsm_t *fsm = static_cast<fu_fsm_t *>(ref);
        pair->fsm = fsm;
        pair->next = nullptr;
        pair->event.event_id = event_id;
        pair->event.category = FU_EVENT_CAT_OTHER;
        // The token lets the receiver tell which multicast was settled, since one FSM may appear
        // in several pairs.
        pair->event.arg = token;
        pair->event.app_data = fsm->app_data;
        pair->event.app_data_len = fu_global.gresource_id_size;
        *tail = pair;
        tail = &pair->next;
        return FU_OK;
    });
}

// Like fu_fsm_process_lc_removed, but records the reference of each match whatever its type and
// leaves the follow-up to the caller, who also owns the appended entries.
extern "C" u32 fu_process_lc_removed(u32 node_addr, fu_out_res_entry_t **entries)
{
    FSM_ASSERT(entries != nullptr);
    if (!entries)
        return FU_ERR_BAD_ARG;
    fu_out_res_entry_t **tail = entries;
    while (*tail)
        tail = &(*tail)->next;
    return settle_removed(node_addr, [&](u32 ref_type, void *ref, u32) -> u32 {
        fu_out_res_entry_t *e = static_cast<fu_out_res_entry_t *>(FU_MALLOC(FU_MEM_fu_out_res_entry_t, sizeof *e));
        if (!e)
            return FU_ERR_NO_MEMORY;
        e->type = ref_type;
        e->reference = ref;
        e->next = nullptr;
        *tail = e;
        tail = &e->next;
        return FU_OK;
    });
}
