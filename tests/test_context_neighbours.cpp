// What the engine relies on of its neighbours: the pending store lists of a
// context, the FSM record under its keys, the application state with the
// state tables following it, the HA event queue, held standby messages, the
// sync-to-standby notice, the line-card upgrade table, lock requests, the
// time fields of a log entry and the base start-up.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "fsm_engine.h"
#include "hadro_ctl.h"
#include "debug_lines.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

// Plays several parts: the queue that messages arrive on, the SAP a notice is sent from, and in
// one test the service's own SAP.
constexpr u32 kSap = 7;

using kelvo_test::printed;

// Holds two contexts so that a transfer has a source and a destination, and so that a test can use
// the second one where it needs a context with nothing queued yet.
class Neighbours : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        // The base environment comes up first and goes down last, so the contexts and the bare
        // store entries exist only while it is in place.
        MsgEnv::SetUp();
        fu_fsm_context_init(&ctx);
        fu_fsm_context_init(&dst);
        // The application stores that the list tests queue into.
        for (auto [tenx, type] : {std::pair<u16, u32>{1, 20}, {1, 21}, {1, 22}, {3, 21}})
            kelvo_test::bare_kesk_entry(tenx, type);
    }
    void TearDown() override
    {
        // Both contexts are emptied before the store entries are dropped and before the base
        // tear-down. The clean-up reads the service type still in force, so a test that leaves
        // changes of another tenx queued has to end as a tenx-aware service.
        fu_fsm_context_cleanup(&ctx);
        fu_fsm_context_cleanup(&dst);
        kelvo_test::drop_bare_kesk_entries();
        MsgEnv::TearDown();
    }

    // Builds a datum whose header and bytes both come from the module's allocator, under the two
    // memory types whose live blocks the tests count. The length leaves out the terminating zero.
    // Passing the datum with a free flag of 1 hands it to the list; with 0 it would stay with the
    // caller.
    static kesk_datum_t *datum(const char *text)
    {
        auto *d = static_cast<kesk_datum_t *>(
            fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)std::strlen(text);
        d->data = fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_data, d->len);
        std::memcpy(d->data, text, d->len);
        return d;
    }

    fu_fsm_context_t ctx;
    fu_fsm_context_t dst;
};

// ---- pending store lists ----

TEST_F(Neighbours, ClearAllEmptiesEveryListAndDropsTheTable)
{
    // The own tenx is 1. Its runtime and saved changes go to lists embedded in the context, while
    // application type 20 and everything of tenx 2 go to lists in the hash table.
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, datum("a"), 1, datum("1"), 1);
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_SAVED, datum("b"), 1, datum("2"), 1);
    fu_tenx_add_kesk_data(1, &ctx, 20, datum("c"), 1, datum("3"), 1);
    // This key lives on the stack, so it is queued with a free flag of 0, unlike the heap datums
    // above.
    kesk_datum_t kept{const_cast<char *>("kept"), 4};
    fu_tenx_add_kesk_key_to_delete(2, &ctx, FU_KESK_TYPE_CONFIG, &kept, 0);
    EXPECT_EQ(ctx.kesk_runtime_list.add_count, 1u);
    EXPECT_EQ(ctx.kesk_saved_list.add_count, 1u);
    // The size is the number of buckets and not of lists: it is 7 here with two lists and would be
    // 7 with one. A size of 0 means that no table has been built.
    EXPECT_EQ(ctx.kesk_list_ht.size, 7u);
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL), FU_OK);
    EXPECT_EQ(ctx.kesk_runtime_list.data_list, nullptr);
    EXPECT_EQ(ctx.kesk_saved_list.data_list, nullptr);
    // An unaware service clears only its own tenx's table lists.
    EXPECT_EQ(ctx.kesk_list_ht.size, 7u);
    // The same call now reaches the delete list of tenx 2 as well, after which nothing keeps the
    // table and it is dropped.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL), FU_OK);
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
    // No list, datum header or data bytes may outlive the clear. This covers the three key and
    // value pairs handed over with a free flag of 1.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_list_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_data), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_datum_t), 0u);

    EXPECT_EQ(fu_clear_kesk_data(nullptr, FU_KESK_TYPE_ALL), FU_ERR_BAD_ARG);
    // The saved list can be emptied through the ALL type, as above, but is refused as a single
    // type.
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_SAVED), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

TEST_F(Neighbours, ClearOfOneTypeReachesEveryTenxOfAnAwareService)
{
    // Returns the number of queued adds in the table list of a tenx and type. A missing list gives
    // ~0u, so a result of 0 proves that the list is still there and merely empty.
    auto pending = [&](u16 tenx, u32 type) {
        void *data = nullptr;
        if (fu_hashtable_find(&ctx.kesk_list_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
            return ~0u;
        return static_cast<fu_kesk_list_t *>(data)->add_count;
    };
    // The change of tenx 1 lands in the embedded list and the two of tenx 2 in the table, so the
    // two places can be checked separately.
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, datum("own"), 1, datum("1"), 1);
    fu_tenx_add_kesk_data(2, &ctx, FU_KESK_TYPE_RUNTIME, datum("two"), 1, datum("2"), 1);
    fu_tenx_add_kesk_data(2, &ctx, FU_KESK_TYPE_CONFIG, datum("cfg"), 1, datum("3"), 1);
    // A service of the own tenx only leaves the other tenx alone.
    fu_global.tenx_srv_type = 0;
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_RUNTIME), FU_OK);
    EXPECT_EQ(ctx.kesk_runtime_list.add_count, 0u);
    EXPECT_EQ(pending(2, FU_KESK_TYPE_RUNTIME), 1u);
    // A tenx-aware service discards the type in every tenx, and only that type.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_RUNTIME), FU_OK);
    EXPECT_EQ(pending(2, FU_KESK_TYPE_RUNTIME), 0u);
    EXPECT_EQ(pending(2, FU_KESK_TYPE_CONFIG), 1u);
    // Three nodes were queued. The first clear released that of tenx 1 and the second the runtime
    // one of tenx 2, which leaves the config node.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), 1u);
}

TEST_F(Neighbours, TransferMovesRuntimeConfigAndTableListsButNotSaved)
{
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, datum("a"), 1, datum("1"), 1);
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_CONFIG, datum("b"), 1, datum("2"), 1);
    fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_SAVED, datum("s"), 1, datum("3"), 1);
    fu_tenx_add_kesk_data(3, &ctx, 21, datum("c"), 1, datum("4"), 1);
    // The destination already has a runtime change, so the transfer must append: one of its own
    // and one moved make the 2 expected below.
    fu_tenx_add_kesk_data(1, &dst, FU_KESK_TYPE_RUNTIME, datum("old"), 1, datum("0"), 1);
    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &ctx), FU_OK);
    EXPECT_EQ(dst.kesk_runtime_list.add_count, 2u);
    EXPECT_EQ(dst.kesk_config_list.add_count, 1u);
    EXPECT_EQ(ctx.kesk_runtime_list.data_list, nullptr);
    EXPECT_EQ(ctx.kesk_saved_list.add_count, 1u);  // stays
    // The table lists leave the source together with the table itself, so its size falls back to
    // 0.
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
    void *data = nullptr;
    // A moved list is found in the destination under the same key, made from tenx 3 and type 21.
    ASSERT_EQ(fu_hashtable_find(&dst.kesk_list_ht, kesk_hash_key(3, 21), &data), FU_OK);
    EXPECT_EQ(static_cast<fu_kesk_list_t *>(data)->add_count, 1u);
    // A context cannot be transferred onto itself.
    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &dst), FU_ERR_BAD_ARG);
    // The destination now holds a list of tenx 3. The clean-up in TearDown releases lists of a
    // tenx other than 1 only for an aware service.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
}

TEST_F(Neighbours, FailedListTableInitLeavesTheContextUsable)
{
    // The first change outside the embedded lists builds the table: its
    // bucket array is the call's first allocation.
    kesk_datum_t key{const_cast<char *>("k"), 1};
    kesk_datum_t val{const_cast<char *>("v"), 1};
    fu_gwrap_t w;
    // Must come before the case list is built, because the third case copies w.ctx.
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;  // the clean-up reaches tenx 2 too
    // Each case names a call and the context whose table that call has to build. The three
    // contexts differ, so none of them has a table yet when its turn comes.
    struct Case {
        const char *what;
        std::function<u32()> queue;
        fu_fsm_context_t *c;
    } cases[] = {
        {"add of another tenx", [&] { return fu_tenx_add_kesk_data(2, &ctx, FU_KESK_TYPE_RUNTIME, &key, 0, &val, 0); }, &ctx},
        {"delete of an application type",
         [&] { return fu_tenx_add_kesk_key_to_delete(1, &dst, 20, &key, 0); }, &dst},
        {"wrapper add of an application type",
         [&] { return fu_pavo_wrap_add_kesk_data(&w, 21, &key, 0, &val, 0); }, w.ctx},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken afresh in each round, since the change kept by the round before still holds
        // blocks.
        const u32 blocks = kolt_ctl_module_live_blocks(FU_UUID);
        // Makes the next allocation fail once, which by the order described above is the bucket
        // array.
        kolt_ctl_fail_alloc(0, 1);
        EXPECT_EQ(c.queue(), FU_ERR_NO_MEMORY);
        // Lifts the injected failure before the same call is repeated.
        kolt_ctl_reset();
        // A size of 0 is what lets the next change start the initialisation over instead of using
        // a half-built table. The block count shows that the failed call gave back whatever it
        // took.
        EXPECT_EQ(c.c->kesk_list_ht.size, 0u);
        EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), blocks);
        // The next change tries again and is kept.
        EXPECT_EQ(c.queue(), FU_OK);
        EXPECT_EQ(c.c->kesk_list_ht.size, 7u);
        u32 k = 0;
        void *data = nullptr;
        // The table holds a single list, so the first entry is the one just queued.
        ASSERT_EQ(fu_hashtable_get_first(&c.c->kesk_list_ht, &k, &data), FU_OK);
        const fu_kesk_list_t *l = static_cast<fu_kesk_list_t *>(data);
        // The sum fits every case: an add gives 1 + 0 and a delete gives 0 + 1.
        EXPECT_EQ(l->add_count + l->delete_count, 1u);
    }
    // The wrapper's context is not one of the two that the fixture cleans up.
    fu_fsm_context_cleanup(w.ctx);
}

// A write uses up what is pending whether or not it succeeds, so a caller cannot repeat a failed
// write by calling again with the same context.
TEST_F(Neighbours, WriteEmptiesTheContext)
{
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    EXPECT_EQ(fu_pavo_wrap_add_kesk_data(&w, FU_KESK_TYPE_RUNTIME, datum("a"), 1, datum("1"), 1), FU_OK);
    // No runtime store is installed: the look-up's code, and the context is
    // emptied all the same.
    testing::internal::CaptureStdout();
    EXPECT_NE(fu_kesk_write(w.ctx, nullptr, nullptr), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.local_ctx.kesk_runtime_list.data_list, nullptr);
    // With the lists empty there is no store to look up, so the call succeeds although the runtime
    // store is still not installed.
    EXPECT_EQ(fu_kesk_write(w.ctx, nullptr, nullptr), FU_OK);
    EXPECT_EQ(fu_pavo_wrap_add_kesk_data(nullptr, 1, nullptr, 0, nullptr, 0), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_wrap_clear_kesk_data(nullptr, 1), FU_ERR_BAD_ARG);
    // Null counts as nothing to apply and succeeds, unlike the null wrappers above.
    EXPECT_EQ(fu_sync_kesk_to_standby_apply(nullptr), FU_OK);
}

// ---- FSM record ----

TEST_F(Neighbours, FsmRecordInHostAndNetworkOrder)
{
    fu_fsm_t fsm{};
    // Every byte of the record is different, so a swapped or misplaced field shows up in the
    // comparisons below.
    fsm.kesk_data.state = 0x0102;
    fsm.kesk_data.reserved = 0x0304;
    fsm.kesk_data.restart_skip = 0x05060708;
    fsm.kesk_data.last_msg_id = 0x090a0b0c;
    kesk_datum_t d{};
    u32 free_value = 0;
    ASSERT_EQ(fu_fsm_to_kesk_datum(&fsm, &d, &free_value), FU_OK);
    // Two fields of 2 bytes and two of 4 make 12, and 4 zero bytes follow them.
    EXPECT_EQ(d.len, 16u);
    // A free value of 1 says that the buffer was allocated for the caller, who has to release it.
    // That is why it is freed before the datum is filled a second time.
    EXPECT_EQ(free_value, 1u);
    EXPECT_EQ(std::memcmp(d.data, &fsm.kesk_data, 12), 0);
    EXPECT_EQ(std::memcmp(static_cast<u8 *>(d.data) + 12, "\0\0\0\0", 4), 0);
    fu_int_free(__FILE__, __LINE__, __func__, &d.data);

    // Stays set for the read back below, so that the same bytes are turned into host order again.
    fu_global.flags = FU_GLOBAL_FLAG_NET_BYTE_ORDER;
    ASSERT_EQ(fu_fsm_to_kesk_datum(&fsm, &d, &free_value), FU_OK);
    // State, restart_skip and last_msg_id are in network order. The reserved field is copied
    // unswapped, so 0x0304 appears as 04 03, which holds on a little-endian host.
    const u8 expect[12] = {0x01, 0x02, 0x04, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    EXPECT_EQ(std::memcmp(d.data, expect, 12), 0);

    fu_fsm_t back{};
    // A stale count that reading the record must wipe: the embedded context is started afresh and
    // not only the stored fields.
    back.ctx.num_out_res = 3;
    ASSERT_EQ(fu_kesk_datum_to_fsm(&d, &back), FU_OK);
    EXPECT_EQ(back.kesk_data.state, 0x0102u);
    EXPECT_EQ(back.kesk_data.restart_skip, 0x05060708u);
    EXPECT_EQ(back.kesk_data.last_msg_id, 0x090a0b0cu);
    EXPECT_EQ(back.ctx.num_out_res, 0u);
    fu_int_free(__FILE__, __LINE__, __func__, &d.data);
    EXPECT_EQ(fu_fsm_to_kesk_datum(nullptr, &d, &free_value), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_datum_to_fsm(nullptr, &back), FU_ERR_BAD_ARG);
}

// One call queues the record under its main key, in the runtime list, and under each entry of its
// extra key list, here type 22 in the hash table. The delete call walks the same keys.
TEST_F(Neighbours, FsmRecordQueuedUnderEveryKey)
{
    u8 key_bytes[4] = {1, 2, 3, 4};
    u8 extra_bytes[2] = {9, 9};
    fu_fsm_key_list_t extra{};
    extra.kesk_type = 22;
    extra.key = kesk_datum_t{extra_bytes, 2};
    fu_fsm_t fsm{};
    fsm.key = kesk_datum_t{key_bytes, 4};
    fsm.kesk_type = FU_KESK_TYPE_RUNTIME;
    fsm.extra_keys = &extra;
    ASSERT_EQ(fu_fsm_add_fsm_keys_to_kesk(&ctx, &fsm), FU_OK);
    ASSERT_NE(ctx.kesk_runtime_list.data_list, nullptr);
    // An add refers to the record's own key without copying it, while the data was made for the
    // list, which therefore frees it.
    EXPECT_EQ(ctx.kesk_runtime_list.data_list->key, &fsm.key);
    EXPECT_EQ(ctx.kesk_runtime_list.data_list->free_data, 1u);
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_find(&ctx.kesk_list_ht, kesk_hash_key(1, 22), &data), FU_OK);
    const fu_kesk_list_t *l = static_cast<const fu_kesk_list_t *>(data);
    ASSERT_NE(l->data_list, nullptr);
    // Each list frees its data, so a buffer shared between two keys would be released twice.
    EXPECT_NE(l->data_list->data, ctx.kesk_runtime_list.data_list->data);  // its own copy

    ASSERT_EQ(fu_fsm_del_fsm_keys_from_kesk(&dst, &fsm), FU_OK);
    ASSERT_NE(dst.kesk_runtime_list.delete_key_list, nullptr);
    EXPECT_NE(dst.kesk_runtime_list.delete_key_list->key, &fsm.key);  // a copy of the key
    // The copy keeps the full length, so the queued delete no longer depends on the record.
    EXPECT_EQ(dst.kesk_runtime_list.delete_key_list->key->len, 4u);

    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    // The wrapper calls queue into w.ctx, which the initialisation pointed at local_ctx. Cleaning
    // local_ctx therefore releases what both calls queued.
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_data(&w, &fsm), FU_OK);
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_key_to_delete(&w, &fsm), FU_OK);
    fu_fsm_context_cleanup(&w.local_ctx);
    // A wrapper that exists but has no context is refused in the same way as a null argument.
    w.ctx = nullptr;
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_data(&w, &fsm), FU_ERR_BAD_ARG);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
}

// ---- application state, state tables, ha_q, held standby messages ----

TEST_F(Neighbours, StateTablesFollowTheOwnTenxsRole)
{
    // Only the addresses of the two arrays matter. They differ, so curr_trans tells which role was
    // chosen.
    fu_fsm_transition_list_t *active[2] = {nullptr, nullptr};
    fu_fsm_transition_list_t *standby[2] = {nullptr, nullptr};
    fu_fsm_state_table_t table{};
    table.active_trans = active;
    table.standby_trans = standby;
    ASSERT_EQ(fu_global_add_fsm_state_table(&fu_global, &table), FU_OK);
    // Registering a table sets its current transitions at once, without waiting for a change of
    // state.
    EXPECT_EQ(table.curr_trans, active);
    EXPECT_EQ(fu_tenx_global_set_app_state(1, &fu_global, FU_APP_STATE_STANDBY), FU_OK);
    EXPECT_EQ(table.curr_trans, standby);
    EXPECT_EQ(fu_tenx_global_set_app_state(2, &fu_global, FU_APP_STATE_ACTIVE), FU_OK);
    EXPECT_EQ(table.curr_trans, standby);  // only the own tenx decides
    // LC_NORMAL selects the active transitions, although it is a state of its own.
    EXPECT_EQ(fu_tenx_global_set_app_state(1, &fu_global, FU_APP_STATE_LC_NORMAL), FU_OK);
    EXPECT_EQ(table.curr_trans, active);
    // The states are stored from index 0, so tenx 1 is found at app_state[0].
    EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_LC_NORMAL);

    // FU_APP_STATE_MAX is a bound and not a state, so the value itself is refused. Tenx 6 is out
    // of range too.
    EXPECT_EQ(fu_tenx_global_set_app_state(1, &fu_global, FU_APP_STATE_MAX), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_global_set_app_state(6, &fu_global, 1), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_global_set_app_state(1, nullptr, 1), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_global_add_fsm_state_table(&fu_global, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    // Registration allocated a wrapper that points to a table on this test's stack. It is unlinked
    // here, or a later change of state would write through a dead pointer.
    fu_fsm_state_table_wrap_t *n = fu_global.fsm_state_tables;
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&n));
    fu_global.fsm_state_tables = nullptr;
}

TEST_F(Neighbours, HaQueueTakesEventsAtItsTail)
{
    // With room for one entry, the second add meets a full queue.
    fu_cq_init(&fu_global.ha_q, 1);
    fu_fsm_event_t *a = fu_fsm_event_new();
    fu_fsm_event_t *b = fu_fsm_event_new();
    EXPECT_EQ(fu_add_event_to_ha_q(a), FU_OK);
    EXPECT_EQ(fu_global.ha_q_pending, 1u);
    EXPECT_EQ(fu_add_event_to_ha_q(b), FU_ERR_FAILURE);  // full: the event stays the caller's
    void *data = nullptr;
    // Starts at a value other than 0, so that the check below shows the queue wrote it.
    u32 cookie = 9;
    ASSERT_EQ(fu_cq_dequeue_head(&fu_global.ha_q, &data, &cookie), FU_OK);
    EXPECT_EQ(data, a);
    EXPECT_EQ(cookie, 0u);
    // Both events belong to the test again: the first was taken off the queue and the second was
    // not accepted.
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&a));
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&b));
    fu_cq_destroy(&fu_global.ha_q);
}

// Taking the next held message walks past those the service sent itself, releasing them on the
// way, and hands out the first one from elsewhere.
TEST_F(Neighbours, HeldStandbyMessagesSkipTheOwnSaps)
{
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    u32 own[1] = {kSap};
    fu_global.own_saps = own;
    fu_global.own_sap_count = 1;
    // What counts is the SAP that sent the message, not the queue it came in on.
    auto held = [](u32 queue, u32 opcode, u32 source_sap) {
        pavo_ctl_msg_t m{};
        m.opcode = opcode;
        m.saddr = pavo_addr_t{0x4, source_sap};
        fu_fsm_event_t *ev = fu_fsm_event_new();
        ev->category = FU_EVENT_CAT_PAVO_MSG;
        ev->sap = queue;
        EXPECT_EQ(pavo_ctl_make_received(queue, &m, &ev->msg), 0);
        return ev;
    };
    // The two are crossed on purpose: the first came in on queue 8 but was sent by SAP 7, the
    // second came in on queue 7 but was sent by SAP 9. A check of the queue would drop the wrong
    // one.
    fu_fsm_event_t *mine = held(8, 300, kSap);
    fu_fsm_event_t *theirs = held(kSap, 301, 9);
    fu_hashtable_insert(&fu_global.stdby_ht, 1, mine);
    fu_hashtable_insert(&fu_global.stdby_ht, 2, theirs);
    // The event block is freed during the walk, so the message handle is copied first to ask
    // afterwards whether the message is still live.
    pavo_msg_t own_msg = mine->msg;

    fu_fsm_event_t out{};
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_OK);
    EXPECT_EQ(out.sap, kSap);
    EXPECT_EQ(pavo_opc_get(&out.msg), 301u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&own_msg), 0);  // dropped on the way
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_END);
    // The event is copied into the caller's structure and its block freed, for the message handed
    // out as well as for the one skipped.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_event_t), 0u);
    // The message itself passed to the caller, who has to drop it.
    fu_pavo_drop(kSap, &out.msg);
    fu_hashtable_destroy(&fu_global.stdby_ht);
}

// The engine asks the held-message table whether it is empty without walking
// it: the answer must follow every insert and delete made through the table's
// operations, a header that is set aside and given back, a destroy and a new
// init, and other tables coming and going.
TEST_F(Neighbours, HeldMessageTableIsEmptyExactlyWhenNothingIsHeld)
{
    // Makes an event that can be held, with a message from SAP 9. That is not kSap, so these tests
    // are about emptiness and not about skipping.
    auto held = [](u32 opcode) {
        pavo_ctl_msg_t m{};
        m.opcode = opcode;
        m.saddr = pavo_addr_t{0x4, 9};
        fu_fsm_event_t *ev = fu_fsm_event_new();
        ev->category = FU_EVENT_CAT_PAVO_MSG;
        ev->sap = kSap;
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &ev->msg), 0);
        return ev;
    };
    // Takes out every held message, in walk order; their opcodes.
    auto take_all = [] {
        std::vector<u32> opcodes;
        fu_fsm_event_t out{};
        // Each success hands over one message, which is dropped here. Any other code ends the
        // loop, so the callers that care ask once more for the exact code.
        while (fu_ha_get_event_from_stdby_ht(&out) == FU_OK) {
            opcodes.push_back(pavo_opc_get(&out.msg));
            fu_pavo_drop(kSap, &out.msg);
        }
        return opcodes;
    };
    fu_fsm_event_t out{};
    // A zeroed header is reported as not initialised, which differs from the end code of an
    // initialised table that is empty.
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_NOT_INIT);
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_END);

    // Keys 1, 128 and 255 share a bucket.  Replacing a key's data adds no
    // entry, a delete that misses removes none, a delete removes one.
    fu_fsm_event_t *second = held(402);
    // All three keys leave remainder 1 when divided by 127: 128 is 127 + 1 and 255 is 254 + 1. The
    // entry count runs 1, 2, 3, stays at 3 on the replacement, and drops to 2 on the one delete
    // that hits.
    fu_hashtable_insert(&fu_global.stdby_ht, 1, held(401));
    fu_hashtable_insert(&fu_global.stdby_ht, 128, second);
    fu_hashtable_insert(&fu_global.stdby_ht, 255, held(403));
    fu_hashtable_insert(&fu_global.stdby_ht, 128, second);
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_delete(&fu_global.stdby_ht, 128, &data), FU_OK);
    // This miss searches a bucket that still holds keys 1 and 255, while key 2 belongs to another
    // bucket. Neither may lower the count.
    EXPECT_EQ(fu_hashtable_delete(&fu_global.stdby_ht, 128, &data), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(fu_hashtable_delete(&fu_global.stdby_ht, 2, &data), FU_ERR_HT_NOT_FOUND);
    fu_pavo_drop(kSap, &second->msg);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&second));
    // Within a bucket the newest entry comes first, so 403 under key 255 precedes 401 under key 1.
    EXPECT_EQ(take_all(), (std::vector<u32>{403, 401}));
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_END);

    // Many other tables come and go meanwhile.
    std::vector<fu_hashtable_t> others(300);
    int dummy = 0;
    for (fu_hashtable_t &t : others) {
        ASSERT_EQ(fu_hashtable_init(&t, 7, nullptr), FU_OK);
        fu_hashtable_insert(&t, 3, &dummy);
    }
    // Set aside and given back: what was held meanwhile is served.
    fu_hashtable_t saved = fu_global.stdby_ht;
    // The header was copied by value, so clearing the global one leaves the buckets reachable
    // through the copy alone.
    std::memset(&fu_global.stdby_ht, 0, sizeof fu_global.stdby_ht);
    // This insert goes through the copy, at another address than the global header. An answer tied
    // to that address would miss the message once the header is put back.
    fu_hashtable_insert(&saved, 500, held(404));
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_NOT_INIT);
    fu_global.stdby_ht = saved;
    for (fu_hashtable_t &t : others)
        fu_hashtable_destroy(&t);
    EXPECT_EQ(take_all(), (std::vector<u32>{404}));

    // Destroyed while holding a message, then initialised again: empty, then
    // holding what is inserted.
    fu_fsm_event_t *left = held(405);
    fu_hashtable_insert(&fu_global.stdby_ht, 7, left);
    fu_hashtable_destroy(&fu_global.stdby_ht);
    // Destroying the table leaves the data it pointed to alone, so the message and the event block
    // are still the test's to release.
    fu_pavo_drop(kSap, &left->msg);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&left));
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    // Nothing of the message held before the destroy may count towards the new table.
    EXPECT_EQ(fu_ha_get_event_from_stdby_ht(&out), FU_ERR_HT_END);
    fu_hashtable_insert(&fu_global.stdby_ht, 9, held(406));
    EXPECT_EQ(take_all(), (std::vector<u32>{406}));
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_fsm_event_t), 0u);
    fu_hashtable_destroy(&fu_global.stdby_ht);
}

// The filter lets an event through unless it is one to be mirrored, and each check takes away a
// different reason to hold it: the role, the missing sync event, the category.
TEST_F(Neighbours, StandbyFilterPassesWhatIsNotMirrored)
{
    fu_fsm_event_t ev{}, out{};
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.msg = receive(kSap, 300);
    EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_NOT_STDBY_MSG);  // active
    // An unmirrored message is noted only on a standby.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 1);
    // Cold standby is tried before standby, because the note logged for the latter would spoil the
    // check that nothing was printed.
    fu_global.app_state[0] = FU_APP_STATE_COLD_STANDBY;
    EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_NOT_STDBY_MSG);
    EXPECT_FALSE(printed("with no sync flags"));
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_NOT_STDBY_MSG);  // no sync event
    EXPECT_TRUE(printed("fu_ha_handle_stdby_msg: Received "));
    EXPECT_TRUE(printed("with no sync flags\n"));
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 0);
    ev.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_ha_handle_stdby_msg(&ev, &out), FU_HA_NOT_STDBY_MSG);
    // A null event gives the general failure code, which is distinct from the code for an event
    // that is simply not a standby message.
    EXPECT_EQ(fu_ha_handle_stdby_msg(nullptr, &out), FU_ERR_FAILURE);
    EXPECT_TRUE(asserted());
    // The filter passed the message on each time without taking it over, so it is still here to be
    // dropped.
    fu_pavo_drop(kSap, &ev.msg);
}

// ---- sync-to-standby notice ----

TEST_F(Neighbours, SyncNoticeIsSentOnceFromAnActiveTenx)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    EXPECT_EQ(fu_send_sync_stdby_info(ev), 0u);  // nothing asked
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    u8 *bytes = static_cast<u8 *>(fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_data, 3));
    std::memcpy(bytes, "xyz", 3);
    fu_sync_to_stdby_info_t &b = ev->sync_info;
    b.set = 1;
    b.sap = kSap;
    b.flags = FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN;
    b.value = 0x42;
    b.length = 3;
    b.data = bytes;
    b.free_data = 1;
    b.keep = 1;

    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    EXPECT_EQ(fu_send_sync_stdby_info(ev), 0u);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);

    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    EXPECT_EQ(fu_send_sync_stdby_info(ev), 0u);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
    EXPECT_EQ(s->opcode, FU_SYNC_TO_STDBY_OPCODE);
    EXPECT_EQ(s->dest_addr, FU_PAVO_DEFAULT_DEST);
    ASSERT_EQ(s->len, 15u);
    u32 words[3];
    std::memcpy(words, s->payload, 12);
    EXPECT_EQ(ntohl(words[0]), 1u);
    EXPECT_EQ(ntohl(words[1]), 0x42u);
    EXPECT_EQ(ntohl(words[2]), 3u);
    EXPECT_EQ(std::memcmp(s->payload + 12, "xyz", 3), 0);
    EXPECT_EQ(b.sent, 1u);
    EXPECT_EQ(b.kept_msg_present, 1u);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_sync_to_stdby_payload_t), 0u);
    EXPECT_EQ(fu_send_sync_stdby_info(ev), 0u);  // once
    EXPECT_EQ(pavo_ctl_sent_count(), 1u);

    // The kept notice is held as a transaction; the context's flags stay and
    // the block no longer holds the handle.
    ctx.out_flags = FU_FSM_CONTEXT_FLAG_DELETE_FSM;
    const u32 kept_id = pavo_msg_id_get(&b.kept_msg);
    EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, ev), FU_OK);
    EXPECT_EQ(ctx.out_flags, FU_FSM_CONTEXT_FLAG_DELETE_FSM);
    ASSERT_EQ(fu_fsm_context_is_curr_txn_open(&ctx), 1u);
    fu_fsm_txn_t *t = fu_fsm_get_first_txn(&ctx);
    EXPECT_EQ(pavo_msg_id_get(&t->msg), kept_id);
    EXPECT_EQ(pavo_msg_id_get(&b.kept_msg), 0u);
    pavo_msg_t held = t->msg;
    fu_fsm_context_drop_txn_entry(&ctx, t);
    EXPECT_EQ(fu_pavo_drop(kSap, &held), 0);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
}

TEST_F(Neighbours, FailedSyncNoticeReturnsItsErrnoAndIsNotRetried)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->sync_info.set = 1;
    ev->sync_info.sap = kSap;
    pavo_ctl_fail_next("pavo_send", -1, ENOSPC);
    EXPECT_EQ(fu_send_sync_stdby_info(ev), (u32)ENOSPC);
    EXPECT_EQ(ev->sync_info.sent, 1u);
    EXPECT_EQ(ev->sync_info.kept_msg_present, 0u);
    EXPECT_EQ(fu_fsm_add_sync_to_stdby_msg_to_open_txn(&ctx, ev), FU_OK);  // nothing kept
    EXPECT_EQ(ctx.num_active_txns, 0u);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
}

// ---- line-card upgrade table, locks, log entry time, handlers ----

TEST_F(Neighbours, LineCardUpgradeTable)
{
    void *entry = nullptr;
    EXPECT_EQ(fu_fsm_get_lc_upgrade_ready_node(0x30000, &entry), FU_ERR_HT_NOT_INIT);
    // The write of the table is asked for through the out flag of the global context.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    EXPECT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x30000), FU_OK);
    EXPECT_NE(fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, 0u);
    EXPECT_TRUE(printed("fu_fsm_context_set_out_flag: Setting Context flags: \n \tFU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA\n"));
    loqet_ctl_reset();
    fu_global.global_ctx.out_flags = 0;
    ASSERT_EQ(fu_fsm_get_lc_upgrade_ready_node(0x30000, &entry), FU_OK);
    EXPECT_EQ(*static_cast<u32 *>(entry), 0x30000u);
    EXPECT_EQ(fu_fsm_get_lc_upgrade_ready_node(0x40000, &entry), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x30000), FU_OK);
    EXPECT_NE(fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, 0u);
    EXPECT_TRUE(printed("fu_fsm_context_set_out_flag: Setting Context flags: \n \tFU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA\n"));
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 0);
    EXPECT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x30000), FU_ERR_HT_NOT_FOUND);
    // The record written on the add goes with the global context's pending changes.
    fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_lc_upgrade_ht_node_t), 0u);
    fu_hashtable_destroy(&lc_upgrade_ht);
}

TEST_F(Neighbours, FailedUpgradeTableInitIsTriedAgain)
{
    const u32 blocks = kolt_ctl_module_live_blocks(FU_UUID);
    kolt_ctl_fail_alloc(0, 1);  // the bucket array
    EXPECT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x50000), FU_ERR_NO_MEMORY);
    kolt_ctl_reset();
    EXPECT_EQ(lc_upgrade_ht.size, 0u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), blocks);
    void *entry = nullptr;
    EXPECT_EQ(fu_fsm_get_lc_upgrade_ready_node(0x50000, &entry), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x50000), FU_OK);
    EXPECT_EQ(fu_fsm_get_lc_upgrade_ready_node(0x50000, &entry), FU_OK);
    EXPECT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x50000), FU_OK);
    fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
    fu_hashtable_destroy(&lc_upgrade_ht);
}

u32 destructed;
u32 count_destructor(void *)
{
    destructed++;
    return 0;
}

TEST_F(Neighbours, LockRequestsOfAWrapperAreDestroyed)
{
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    for (int i = 0; i < 2; ++i) {
        auto *r = static_cast<fu_lock_req_list_t *>(
            fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_fu_lock_req_list_t, sizeof(fu_lock_req_list_t)));
        r->next = w.lock_req_list;
        w.lock_req_list = r;
        w.num_lock_reqs++;
    }
    destructed = 0;
    lock_req_app_data_destructor = &count_destructor;
    EXPECT_EQ(fu_lock_destroy_all_req_list(&w), FU_OK);
    lock_req_app_data_destructor = nullptr;
    EXPECT_EQ(destructed, 2u);
    EXPECT_EQ(w.lock_req_list, nullptr);
    EXPECT_EQ(w.num_lock_reqs, 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_lock_req_list_t), 0u);

    u32 grid = 5;
    EXPECT_EQ(fu_lock_resource(nullptr, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_lock_resource(&w, &grid), FU_ERR_NOT_FOUND);  // no lock information
    EXPECT_EQ(fu_unlock_resource(&w, &grid), FU_ERR_NOT_FOUND);
}

TEST_F(Neighbours, LogEntryTimeFields)
{
    u8 entry[10];
    std::memset(entry, 0, sizeof entry);
    entry[6] = 0xa0;  // the standby bit and state bits above the microseconds
    struct timeval tv = {0x11223344, 0xabcde};
    fu_log_set_timestamp(reinterpret_cast<fu_fsm_log_entry_t *>(entry), &tv);
    EXPECT_EQ(entry[4], 0xdeu);
    EXPECT_EQ(entry[5], 0xbcu);
    EXPECT_EQ(entry[6], 0xaau);
    EXPECT_EQ(fu_log_get_secs(reinterpret_cast<fu_fsm_log_entry_t *>(entry)), 0x11223344u);
    EXPECT_EQ(fu_log_get_usecs(reinterpret_cast<fu_fsm_log_entry_t *>(entry)), 0xabcdeu);
}

TEST_F(Neighbours, PreHandlersLeaveEveryEventToTheEngine)
{
    fu_fsm_event_t ev{};
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    EXPECT_EQ(fu_fsm_handle_hadro_msg(&ev), FU_HADRO_NOT_HADRO_MSG);
    EXPECT_EQ(fu_handle_ascii_gen_msg(&ev), 0u);
    EXPECT_EQ(fu_handle_condnal_msg(&ev), 0u);
    EXPECT_EQ(fu_tilb_publisher_invoke_app_callback(&ev), 0u);
    EXPECT_EQ(fu_tilb_handle_update(&ev), 0u);
    EXPECT_EQ(fu_hadro_update_and_send_heartbeat(0), 0u);
    EXPECT_EQ(fu_debug_pavo_rx_tx_drop(1, 1, 1, nullptr), 0u);
    EXPECT_EQ(fu_debug_enable_pavo_rx_tx_drop(), 0u);
    EXPECT_EQ(fu_debug_disable_pavo_rx_tx_drop(), 0u);
    fu_fsm_redirect_debug_fd(3);
    EXPECT_EQ(redirect_debug_fd, 3);
    fu_fsm_redirect_debug_fd(0);
    EXPECT_EQ(fu_get_fsm_log_sock_id(), -1);
}

}  // namespace

namespace {

TEST(Sigterm, OutsideDequeueOnlyMarksTheShutdown)
{
    currently_in_application_dequeue = 0;
    fu_global.sigterm_pending = 0;
    fu_sigterm_signal_handler(15);
    EXPECT_EQ(fu_global.sigterm_pending, 1u);
    fu_global.sigterm_pending = 0;
}

TEST(SigtermDeathTest, InsideDequeueEndsTheProcessAtOnce)
{
    EXPECT_EXIT(
        {
            currently_in_application_dequeue = 1;
            fu_sigterm_signal_handler(15);
        },
        ::testing::ExitedWithCode(4), "");
}

}  // namespace
