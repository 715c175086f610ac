// The line-card upgrade table: its record in the runtime store, its restore
// in a new process, and the settling of multicasts for a removed card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsm_outres_match.h"
#include "fsm_sup_dep.h"
#include "fu_mem.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace {

using kelvo_test::kesk_entry;

// The length is given because the literal starts with NUL bytes; without it the string would be
// empty instead of eight bytes long.
const std::string kKey("\0\0\0\0\0\0\0\x05", 8);

// Big-endian words.
std::string be(std::vector<u32> words)
{
    // The shifts 24, 16, 8 and 0 put the high byte first on any host: {1, 0x0a000001} becomes 00
    // 00 00 01 0a 00 00 01.
    std::string s;
    for (u32 w : words)
        for (int sh = 24; sh >= 0; sh -= 8)
            s.push_back(static_cast<char>((w >> sh) & 0xff));
    return s;
}
std::string host(std::vector<u32> words)
{
    // Copies the words as they lie in memory, so on a little-endian host {1} becomes 01 00 00 00.
    return std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4);
}

// Runs the table against a real second-generation runtime store. Changes are queued in
// fu_global.global_ctx, commit() carries them to the store, and record() reads the result back by
// URI.
class LcUpgrade : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // The entry table left by the base set-up is destroyed and zeroed, so the initialization
        // below starts from cleared memory and this fixture's own declaration.
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
        fu_global.flags = FU_GLOBAL_FLAG_KESK2;
        static char rt[] = "rt";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt);
        testing::internal::CaptureStdout();
        ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &d), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        // The code is kept in rc until the capture has ended, because a failing ASSERT leaves
        // SetUp at once.
        const u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, FU_OK);
        ASSERT_NE(kesk_entry(1, FU_KESK_TYPE_RUNTIME), nullptr);
        uri_ = kesk_entry(1, FU_KESK_TYPE_RUNTIME)->uri;
        ASSERT_EQ(fu_global_lc_upgrade_init(), FU_OK);
    }
    void TearDown() override
    {
        // fu_global outlives a test, so records still queued and raised out flags are dropped
        // here; otherwise they would show up in the next test's counts.
        fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
        fu_global.global_ctx.out_flags = 0;
        void *v = nullptr;
        u32 key = 0;
        // Takes the first entry again after each deletion instead of walking on from a deleted
        // key. The value is a block of its own, so it is freed separately from its table entry.
        while (fu_hashtable_get_first(&lc_upgrade_ht, &key, &v) == FU_OK) {
            fu_hashtable_delete(&lc_upgrade_ht, key, &v);
            fu_int_free(__FILE__, __LINE__, __func__, &v);
        }
        fu_hashtable_destroy(&lc_upgrade_ht);
        KeskEnv::TearDown();
        fu_global.flags = 0;
    }
    // The engine's commit of the global context.
    void commit()
    {
        // Precondition of every commit: the add or removal before it must have raised this flag.
        // Adding a card that is already listed raises it too.
        EXPECT_NE(fu_global.global_ctx.out_flags & FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, 0u);
        // The newest pending record, then the deletions, reach the runtime
        // store as the write-out does; the commit then empties the lists.
        kesk_handle_t *h = static_cast<kesk_handle_t *>(kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service);
        // Storing the head alone is enough because a record holds the whole table: after adding
        // cards 3 and 2, the newest record already lists both.
        const fu_kesk_list_t &l = fu_global.global_ctx.kesk_runtime_list;
        if (l.data_list) {
            EXPECT_EQ(kesk2_store(h, l.data_list->key, l.data_list->data), 0u);
        }
        // Deletions come after the store, so a key with both a queued record and a queued deletion
        // ends up absent, which is the right result once the last card is removed.
        for (fu_kesk_delete_key_node_t *d = l.delete_key_list; d; d = d->next)
            kesk2_delete(h, d->key, 1);
        EXPECT_EQ(fu_kesk_write(&fu_global.global_ctx, nullptr, nullptr), FU_OK);
        // Cleared by hand so that the next check of out_flags sees only what later calls raise.
        fu_global.global_ctx.out_flags = 0;
    }
    std::string record() { return kelvo_test::kesk_value(uri_.c_str(), kKey); }
    std::string uri_;
};

TEST_F(LcUpgrade, KeyIsTheNetworkOrderFive)
{
    EXPECT_EQ(std::string(reinterpret_cast<char *>(lc_upgrade_key_data), 8), kKey);
    // The key datum must point at the global array itself; equal bytes in some other place would
    // not pass.
    EXPECT_EQ(lc_upgrade_kesk_key.data, lc_upgrade_key_data);
    EXPECT_EQ(lc_upgrade_kesk_key.len, 8u);
    // The size decides the walk order, and so the order of addresses in the record that later
    // tests compare.
    EXPECT_EQ(lc_upgrade_ht.size, 256u);
}

TEST_F(LcUpgrade, RecordByteOrderFollowsTheFlag)
{
    // A record is a count followed by that many addresses, each one 32-bit word. Both rows
    // describe the same single card and differ only in byte order.
    struct Row {
        u32 flags;
        std::string want;
    } rows[] = {{FU_GLOBAL_FLAG_NET_BYTE_ORDER, be({1, 0x0a000001})}, {0, host({1, 0x0a000001})}};
    for (const Row &r : rows) {
        fu_global.flags = FU_GLOBAL_FLAG_KESK2 | r.flags;
        // In the second pass the card is already listed, yet the add still queues a record, which
        // replaces the network-order one with host order.
        ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000001), FU_OK);
        commit();
        EXPECT_EQ(record(), r.want) << r.flags;
        EXPECT_EQ(fu_fsm_is_lc_upgrade_in_progress(0x0a000001), 1u);
        EXPECT_EQ(fu_fsm_is_lc_upgrade_in_progress(0x0a000002), 0u);
    }
}

TEST_F(LcUpgrade, AddTwiceRemoveAndDeleteTheKey)
{
    fu_global.flags |= FU_GLOBAL_FLAG_NET_BYTE_ORDER;
    ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000001), FU_OK);
    // The repeated add succeeds but creates no second entry: the count in the record stays 1 and a
    // single value block is live.
    ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000001), FU_OK);
    commit();
    EXPECT_EQ(record(), be({1, 0x0a000001}));
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_lc_upgrade_ht_node_t), 1u);
    // Three cards, in walk order (bucket = address modulo 256).
    ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000003), FU_OK);
    // Added after card 3 but recorded before it: the addresses fall into buckets 2 and 3, and the
    // record follows the buckets, not the order of adding.
    ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000002), FU_OK);
    commit();
    EXPECT_EQ(record(), be({3, 0x0a000001, 0x0a000002, 0x0a000003}));
    ASSERT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x0a000002), FU_OK);
    commit();
    EXPECT_EQ(record(), be({2, 0x0a000001, 0x0a000003}));
    // An unlisted card: 18, nothing queued, no out flag.
    EXPECT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x0a000002), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(fu_global.global_ctx.out_flags, 0u);
    EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.add_count + fu_global.global_ctx.kesk_runtime_list.delete_count,
              0u);
    ASSERT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x0a000001), FU_OK);
    ASSERT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x0a000003), FU_OK);
    // Removing the last card queues a deletion of the key instead of a record with count 0, which
    // the restore would reject as malformed. The removal before it left one card listed and queued
    // no deletion.
    EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.delete_count, 1u);
    commit();
    EXPECT_EQ(record(), "<none>");
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_lc_upgrade_ht_node_t), 0u);
    // An empty table queues nothing.
    EXPECT_EQ(fu_add_kesk_data_lc_upgrade_ht(&fu_global.global_ctx), FU_OK);
    EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.add_count, 0u);
}

TEST_F(LcUpgrade, FailedAllocationsQueueNothing)
{
    // One listed card gives the queueing something to record. Its own pending record is then
    // dropped, so that add_count starts from 0 and the block baseline covers no queued data.
    ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000001), FU_OK);
    fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
    fu_global.global_ctx.out_flags = 0;
    const u32 blocks = kolt_ctl_module_live_blocks(FU_UUID);
    for (u32 nth : {0u, 1u}) {  // the datum, the record buffer
        // The first argument counts allocations from zero, so 0 fails the next one and 1 lets one
        // succeed first. In the second case the datum already exists and has to be freed again.
        kolt_ctl_fail_alloc(nth, 1);
        EXPECT_EQ(fu_add_kesk_data_lc_upgrade_ht(&fu_global.global_ctx), FU_ERR_NO_MEMORY) << nth;
        kolt_ctl_reset();
        EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), blocks) << nth;
        EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.add_count, 0u);
    }
    // The pending node: the failure is told and the record freed.
    kolt_ctl_fail_alloc(2, 1);
    EXPECT_EQ(fu_add_kesk_data_lc_upgrade_ht(&fu_global.global_ctx), FU_ERR_NO_MEMORY);
    kolt_ctl_reset();
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), blocks);
    // A new card's value.
    kolt_ctl_fail_alloc(0, 1);
    // The value is allocated before the card is listed, so the failure leaves no entry, no queued
    // change and no out flag.
    EXPECT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000002), FU_ERR_NO_MEMORY);
    kolt_ctl_reset();
    EXPECT_EQ(fu_fsm_is_lc_upgrade_in_progress(0x0a000002), 0u);
    EXPECT_EQ(fu_global.global_ctx.out_flags, 0u);
}

// In a new process on the same store root: the table comes back from the record.
TEST_F(LcUpgrade, ChildRestores)
{
    // This test is the child half of NewProcessRestoresTheTable and is steered by environment
    // variables; in an ordinary run it has nothing to restore and skips.
    if (!kelvo_test::in_spawned_child())
        GTEST_SKIP() << "runs in a spawned child";
    // The byte order has to be told to the child: fu_global does not carry over to a new process,
    // and the record has no mark of its order.
    const bool net = std::getenv("KELVO_TEST_NET") != nullptr;
    if (net)
        fu_global.flags |= FU_GLOBAL_FLAG_NET_BYTE_ORDER;
    EXPECT_EQ(fu_restore_lc_upgrade_ht(&lc_upgrade_ht, kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service),
              std::getenv("KELVO_TEST_BAD") ? FU_ERR_FAILURE : FU_OK);
    std::vector<u32> listed;
    u32 key = 0;
    void *v = nullptr;
    // An empty table fails the first call and skips the loop. Otherwise the body handles the first
    // entry before traverse moves on from its key.
    if (fu_hashtable_get_first(&lc_upgrade_ht, &key, &v) == FU_OK)
        do {
            EXPECT_EQ(*static_cast<u32 *>(v), key);
            listed.push_back(key);
        } while (fu_hashtable_traverse(&lc_upgrade_ht, key, &key, &v) == FU_OK);
    const char *want = std::getenv("KELVO_TEST_WANT");
    std::string got;
    for (u32 a : listed)
        got += std::to_string(a) + ",";
    // Without KELVO_TEST_WANT the table must be empty, which serves both the missing record and
    // the malformed ones.
    EXPECT_EQ(got, want ? want : "");
}

TEST_F(LcUpgrade, NewProcessRestoresTheTable)
{
    const std::string root = "KELVO_KESK_ROOT=" + kelvo_test::kesk_root();
    for (bool net : {true, false}) {
        fu_global.flags = FU_GLOBAL_FLAG_KESK2 | (net ? FU_GLOBAL_FLAG_NET_BYTE_ORDER : 0);
        // Both passes add the same cards; the second finds them listed and rewrites the record in
        // host order, so each child reads the order it is told about.
        ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 7), FU_OK);
        ASSERT_EQ(fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 9), FU_OK);
        commit();
        std::vector<std::string> env = {root, "KELVO_TEST_WANT=7,9,"};
        if (net)
            env.push_back("KELVO_TEST_NET=1");
        EXPECT_EQ(kelvo_test::spawn_self("LcUpgrade.ChildRestores", env), 0) << net;
    }
    // No record: nothing, and 0.
    ASSERT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 7), FU_OK);
    ASSERT_EQ(fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 9), FU_OK);
    commit();
    EXPECT_EQ(kelvo_test::spawn_self("LcUpgrade.ChildRestores", {root}), 0);
    // Malformed records load nothing: n = 3 in 8 bytes, n = 0, a short one.
    for (const std::string &bad : {host({3, 7}), host({0}), std::string("\1\0", 2), host({1, 7, 9})}) {
        // A valid record is exactly 4 + 4n bytes. {3, 7} has 8 where 16 are needed, and {1, 7, 9}
        // has 12 where 8 are, so surplus words are refused as well.
        kesk_datum_t k = kelvo_test::kesk_datum(kKey), v = kelvo_test::kesk_datum(bad);
        // Stored directly, past the queue and the table of this process, since the normal path
        // would not produce such records.
        ASSERT_EQ(kesk2_store(static_cast<kesk_handle_t *>(kesk_entry(1, FU_KESK_TYPE_RUNTIME)->service), &k, &v),
                  0u);
        EXPECT_EQ(kelvo_test::spawn_self("LcUpgrade.ChildRestores", {root, "KELVO_TEST_BAD=1"}), 0) << bad.size();
    }
}

// ---- a removed line card ----

constexpr u32 kSap = 4;
constexpr u32 kA = 0x0a000001;
constexpr u32 kB = 0x0a000002;

// Needs no store: multicasts are registered as outstanding responses in one hash table, and the
// tests then report their recipients as removed, one card at a time.
class LcRemoved : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        fu_global.tenx_id = 1;
        ASSERT_EQ(fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr), FU_OK);
        fu_fsm_context_init(&ctx);
        fsm.app_data = &resource;
    }
    void TearDown() override
    {
        // Clears responses still waiting before their table is destroyed; the failed-allocation
        // test, for one, ends with token 0x79 waiting for B.
        fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(FU_TENX_ALL, &ctx, 0, 0, nullptr,
                                                                                 nullptr);
        fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[0]);
    }
    // A multicast that waits for A and B, owned as given.
    void send(u32 token, u32 ref_type, void *ref)
    {
        const pavo_recipient_t r[] = {{kA, 1}, {kB, 1}};
        pavo_ctl_msg_t m{};
        m.opcode = 0x600;
        m.rr_token = token;
        m.msg_type = PAVO_MSG_TYPE_MCAST;
        m.recips = r;
        m.num_recips = 2;
        pavo_msg_t h{};
        ASSERT_EQ(pavo_ctl_make_received(kSap, &m, &h), 0);
        s32 expected = 0;
        ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, FU_EVENT_CAT_PAVO_MCAST_MSG, &h, &expected,
                                                             ref_type, ref),
                  FU_OK);
        // The message is dropped once registered, so whatever the tests see later, such as token
        // 0x77, comes from the registered response.
        fu_pavo_drop(kSap, &h);
    }
    static void free_pairs(fu_fsm_event_pair_t *p)
    {
        while (p) {
            // The link is read before the free, because the node must not be touched afterwards.
            fu_fsm_event_pair_t *next = p->next;
            fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&p));
            p = next;
        }
    }
    fu_fsm_context_t ctx{};
    fu_fsm_t fsm{};
    int resource = 0;
    int other = 0;
};

TEST_F(LcRemoved, PairsForFsmOwnersUntilTheLastCard)
{
    send(0x77, FU_OUT_RES_REF_FSM, &fsm);
    send(0x78, FU_OUT_RES_REF_OTHER, &other);
    // A card that nothing waits for.
    fu_fsm_event_pair_t *pairs = nullptr;
    EXPECT_EQ(fu_fsm_process_lc_removed(0x0a0000ff, 40, &pairs), FU_OK);
    EXPECT_EQ(pairs, nullptr);
    // Two multicasts waited for A but one pair results: only the response owned by an FSM yields
    // an event. It carries the caller's event id, the token as arg, and the FSM's app_data.
    EXPECT_EQ(fu_fsm_process_lc_removed(kA, 40, &pairs), FU_OK);
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(pairs->next, nullptr);
    EXPECT_EQ(pairs->fsm, &fsm);
    EXPECT_EQ(pairs->event.event_id, 40u);
    EXPECT_EQ(pairs->event.category, FU_EVENT_CAT_OTHER);
    EXPECT_EQ(pairs->event.arg, 0x77u);
    EXPECT_EQ(pairs->event.app_data, &resource);
    EXPECT_EQ(debug_global[0], 2u);  // both still wait for B
    // B: a second pair at the tail, and the FSM's response is gone.
    EXPECT_EQ(fu_fsm_process_lc_removed(kB, 41, &pairs), FU_OK);
    ASSERT_NE(pairs->next, nullptr);
    EXPECT_EQ(pairs->next->event.event_id, 41u);
    EXPECT_EQ(pairs->next->next, nullptr);
    EXPECT_EQ(debug_global[0], 0u);
    free_pairs(pairs);
}

TEST_F(LcRemoved, EntriesForEveryOwnerAndAFailedAllocation)
{
    send(0x77, FU_OUT_RES_REF_FSM, &fsm);
    send(0x78, FU_OUT_RES_REF_OTHER, &other);
    fu_out_res_entry_t *list = nullptr;
    EXPECT_EQ(fu_process_lc_removed(kA, &list), FU_OK);
    std::vector<std::pair<u32, void *>> got;
    for (fu_out_res_entry_t *e = list; e; e = e->next)
        got.emplace_back(e->type, e->reference);
    ASSERT_EQ(got.size(), 2u);
    // Either order is accepted, since the walk over the outstanding responses promises none.
    // Unlike the FSM variant, this call reports each owner with its type and reference.
    EXPECT_TRUE((got[0] == std::pair<u32, void *>{FU_OUT_RES_REF_FSM, &fsm} &&
                 got[1] == std::pair<u32, void *>{FU_OUT_RES_REF_OTHER, &other}) ||
                (got[1] == std::pair<u32, void *>{FU_OUT_RES_REF_FSM, &fsm} &&
                 got[0] == std::pair<u32, void *>{FU_OUT_RES_REF_OTHER, &other}));
    // The loop also leaves list null, so the last check can show that the failing call below added
    // nothing.
    while (list) {
        fu_out_res_entry_t *next = list->next;
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&list));
        list = next;
    }
    // A failed allocation gives 1; the card's clearing stays done.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_process_lc_removed(kB, &list), FU_ERR_NO_MEMORY);
    kolt_ctl_reset();
    // A new multicast is needed because the earlier ones no longer wait for A; without it the call
    // below would find nothing to report and make no allocation to fail.
    send(0x79, FU_OUT_RES_REF_FSM, &fsm);
    fu_fsm_event_pair_t *pairs = nullptr;
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_fsm_process_lc_removed(kA, 40, &pairs), FU_ERR_NO_MEMORY);
    kolt_ctl_reset();
    EXPECT_EQ(pairs, nullptr);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
