// Pending store changes of a context: the merge of equal keys and who owns
// what, the admission of (tenx, type), the clears, the tenx check and the
// moves between contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kesk_env.h"
#include "kolt_ctl.h"

namespace {

using kelvo_test::assert_seen;
using kelvo_test::bare_kesk_entry;

// SetUp registers this type for tenx 1 alone. The admission test relies on that when it expects a
// refusal for tenx 2, and ClearsOfOneType registers it for tenx 2 itself.
constexpr u32 kApp = 20;

// Changes are queued in ctx and read back as strings from its lists, while dst serves as the
// target of moves. The members are public because the lambdas in MergeOfEqualKeys call add and del
// through a KeskPending pointer, and a class derived by TEST_F may not reach protected members
// through a pointer to its base.
class KeskPending : public kelvo_test::KeskEnv {
  public:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_fsm_context_init(&ctx);
        fu_fsm_context_init(&dst);
        bare_kesk_entry(1, kApp);
    }
    // The base environment goes down last, since the contexts and entries were set up on top of
    // it.
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        fu_fsm_context_cleanup(&dst);
        kelvo_test::drop_bare_kesk_entries();
        KeskEnv::TearDown();
    }

    // A datum the node takes over (free flag 1).
    static kesk_datum_t *owned(const std::string &s)
    {
        auto *d = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)s.size();
        // An empty string gives a null pointer with length 0, so there is no block for the bytes
        // and the copy below is skipped. The datum itself still counts as one FU_MEM_kesk_datum_t
        // block.
        d->data = s.empty() ? nullptr : FU_MALLOC(FU_MEM_kesk_data, d->len);
        if (d->len)
            std::memcpy(d->data, s.data(), d->len);
        return d;
    }
    u32 add(fu_fsm_context_t *c, u16 tenx, u32 type, const std::string &k, const std::string &v)
    {
        // Both flags are 1, so the node takes over two fresh datums and a test must not use or
        // free them afterwards.
        return fu_tenx_add_kesk_data(tenx, c, type, owned(k), 1, owned(v), 1);
    }
    u32 del(fu_fsm_context_t *c, u16 tenx, u32 type, const std::string &k)
    {
        return fu_tenx_add_kesk_key_to_delete(tenx, c, type, owned(k), 1);
    }
    static std::string text(const kesk_datum_t *d)
    {
        // Length decides, not a terminating NUL, so keys holding zero bytes come out whole and
        // data is not read at length 0.
        return d->len ? std::string(static_cast<char *>(d->data), d->len) : std::string();
    }
    // The keys (and values) of a chain from its head.
    static std::string writes(const fu_kesk_list_t *l)
    {
        std::string out;
        // A null list gives the same empty string as a list without writes; tests that must tell
        // them apart look at table() or the counts. Order matters to the callers, because a new
        // write sits at the head.
        for (const fu_kesk_data_node_t *n = l ? l->data_list : nullptr; n; n = n->next)
            out += text(n->key) + "=" + text(n->data) + " ";
        return out;
    }
    static std::string deletes(const fu_kesk_list_t *l)
    {
        std::string out;
        for (const fu_kesk_delete_key_node_t *n = l ? l->delete_key_list : nullptr; n; n = n->next)
            out += text(n->key) + " ";
        return out;
    }
    static fu_kesk_list_t *table(fu_fsm_context_t *c, u16 tenx, u32 type)
    {
        void *data = nullptr;
        // The size is tested first because a context's table stays uninitialised, with size 0,
        // until it is needed. A non-zero result of the lookup means there is no such list, so
        // nullptr stands for "no list" and not for "empty list". Runtime, config and saved changes
        // of tenx 1 are in lists embedded in the context and are not found here.
        if (c->kesk_list_ht.size == 0 || fu_hashtable_find(&c->kesk_list_ht, kesk_hash_key(tenx, type), &data))
            return nullptr;
        return static_cast<fu_kesk_list_t *>(data);
    }

    fu_fsm_context_t ctx;
    fu_fsm_context_t dst;
    // Takes just the address of a member of ctx, so it is valid although it is set before SetUp
    // initialises the context.
    fu_kesk_list_t *rt = &ctx.kesk_runtime_list;
};

TEST_F(KeskPending, MergeOfEqualKeys)
{
    // The expected strings use the format of writes() and deletes(), including the space after
    // each item.
    struct Row {
        const char *what;
        bool no_dedup;
        std::function<void(KeskPending *)> queue;
        const char *writes;
        const char *deletes;
    } rows[] = {
        {"K twice", false, [](KeskPending *t) { t->add(&t->ctx, 1, kApp, "K", "1"); t->add(&t->ctx, 1, kApp, "K", "2"); },
         "K=2 ", ""},
        {"K then delete K", false, [](KeskPending *t) { t->add(&t->ctx, 1, kApp, "K", "1"); t->del(&t->ctx, 1, kApp, "K"); },
         "", "K "},
        {"delete K then K", false, [](KeskPending *t) { t->del(&t->ctx, 1, kApp, "K"); t->add(&t->ctx, 1, kApp, "K", "1"); },
         "K=1 ", ""},
        {"NO_DEDUP K twice", true, [](KeskPending *t) { t->add(&t->ctx, 1, kApp, "K", "1"); t->add(&t->ctx, 1, kApp, "K", "2"); },
         "K=2 K=1 ", ""},
        {"same bytes, other length", false,
         [](KeskPending *t) { t->add(&t->ctx, 1, kApp, "KK", "1"); t->add(&t->ctx, 1, kApp, "K", "2"); }, "K=2 KK=1 ", ""},
        {"zero-length keys", false,
         [](KeskPending *t) { t->add(&t->ctx, 1, kApp, "", "1"); t->add(&t->ctx, 1, kApp, "", "2"); }, "=2 ", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The flag is set anew for each row; otherwise the rows after the NO_DEDUP one would run
        // without the merge.
        bare_kesk_entry(1, kApp, r.no_dedup ? FU_KESK_FLAG_NO_DEDUP : 0);
        r.queue(this);
        fu_kesk_list_t *l = table(&ctx, 1, kApp);
        EXPECT_EQ(writes(l), r.writes);
        EXPECT_EQ(deletes(l), r.deletes);
        const std::string w = r.writes;
        // One '=' stands for one write, as no key or value in the rows contains that character:
        // "K=2 K=1 " gives 2.
        u32 adds = (u32)std::count(w.begin(), w.end(), '=');
        EXPECT_EQ(l->add_count, adds);
        // Every removed change was freed with what it owned.
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), l->add_count);
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_delete_key_node_t), l->delete_count);
        // A write owns a key and a value, a deletion just a key. "K then delete K" leaves 0 writes
        // and 1 deletion, so 1 datum; the NO_DEDUP row leaves 2 writes, so 4.
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_datum_t), 2 * l->add_count + l->delete_count);
        EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL), FU_OK);
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_datum_t), 0u);
    }
    EXPECT_FALSE(assert_seen());
}

TEST_F(KeskPending, OwnershipOfQueuedDatums)
{
    const u32 base = kolt_ctl_module_live_blocks(FU_UUID);
    // A deletion of a key the caller keeps holds its own copy.
    char bytes[] = "abc";
    kesk_datum_t kept{bytes, 3};
    ASSERT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_RUNTIME, &kept, 0), FU_OK);
    // Changing the caller's bytes after queueing shows that the bytes were copied too, not just
    // the datum that points to them.
    bytes[0] = 'x';
    ASSERT_NE(rt->delete_key_list, nullptr);
    EXPECT_NE(rt->delete_key_list->key, &kept);
    EXPECT_EQ(rt->delete_key_list->free_key, 1u);
    EXPECT_EQ(deletes(rt), "abc ");

    // Both flags 0: the node references the caller's datums; a clear frees
    // only the node.
    char kb[] = "k", vb[] = "v";
    kesk_datum_t k{kb, 1}, v{vb, 1};
    ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_CONFIG, &k, 0, &v, 0), FU_OK);
    EXPECT_EQ(ctx.kesk_config_list.data_list->key, &k);
    EXPECT_EQ(fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL), FU_OK);
    // The clear covers both parts of the test: the deletion with its copied key and the config
    // node that merely referenced k and v.
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), base);
    EXPECT_EQ(text(&k), "k");
}

TEST_F(KeskPending, FailedNodeAllocationKeepsTheEarlierChange)
{
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_RUNTIME, "K", "1"), FU_OK);
    char kb[] = "K", vb[] = "2";
    // Datums on the stack with flags 0 are needed here: add() and del() allocate through owned(),
    // and that would use up the failure armed for the node.
    kesk_datum_t k{kb, 1}, v{vb, 1};
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, &k, 0, &v, 0), FU_ERR_NO_MEMORY);
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_RUNTIME, &k, 0), FU_ERR_NO_MEMORY);
    // The key copy of a deletion fails: the node is freed, the write stays.
    kolt_ctl_fail_alloc(1, 1);
    EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_RUNTIME, &k, 0), FU_ERR_NO_MEMORY);
    // The old write may be dropped only once its replacement is complete. Merging before the
    // allocations would leave neither change after a failure.
    EXPECT_EQ(writes(rt), "K=1 ");
    EXPECT_EQ(rt->delete_count, 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_delete_key_node_t), 0u);
}

TEST_F(KeskPending, LengthWithoutBytesIsRefusedBeforeTheMerge)
{
    // The length is given explicitly, since a string built from the literal alone would stop at
    // the first zero byte and be empty.
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_RUNTIME, std::string("\0\0\0", 3), "1"), FU_OK);
    kesk_datum_t nokey{nullptr, 3}, val{const_cast<char *>("v"), 1}, noval{nullptr, 2};
    // Equals the key already queued, so if the merge ran before the value was checked, the refused
    // call would remove that write and add_count would drop to 0.
    kesk_datum_t goodkey{const_cast<char *>("\0\0\0"), 3};
    EXPECT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, &nokey, 0, &val, 0), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, &goodkey, 0, &noval, 0), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_RUNTIME, &nokey, 0), FU_ERR_BAD_ARG);
    // Reading the assert flag also resets it, so this one call covers the three refusals and the
    // check at the end sees just the accepted calls.
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(rt->add_count, 1u);
    EXPECT_EQ(rt->delete_count, 0u);
    // A zero-length key or value is accepted whatever its pointer.
    kesk_datum_t empty{nullptr, 0};
    // One datum can serve as key and value because neither is handed over. Its zero length differs
    // from the queued three-byte key, so nothing merges and add_count becomes 2.
    EXPECT_EQ(fu_tenx_add_kesk_data(1, &ctx, FU_KESK_TYPE_RUNTIME, &empty, 0, &empty, 0), FU_OK);
    EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_CONFIG, &empty, 0), FU_OK);
    EXPECT_EQ(rt->add_count, 2u);
    EXPECT_EQ(ctx.kesk_config_list.delete_count, 1u);
    EXPECT_FALSE(assert_seen());
}

TEST_F(KeskPending, AdmissionOfTenxAndType)
{
    fu_hashtable_init(&fu_global.tilb_ht, 7, nullptr);
    int db = 0;
    // Type 40 is admitted through this table and has no entry of its own. The stored pointer
    // refers to a local, so the table is destroyed before the test ends.
    fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 40), &db);
    const u32 base = kolt_ctl_module_live_blocks(FU_UUID);
    struct Row {
        const char *what;
        u16 tenx;
        u32 type;
        u32 rc;
    } rows[] = {
        {"own saved type without an entry", 1, FU_KESK_TYPE_SAVED, FU_OK},
        {"saved type of another tenx", 2, FU_KESK_TYPE_SAVED, FU_OK},
        {"type 4", 1, FU_KESK_TYPE_ALL, FU_ERR_BAD_ARG},
        {"type 0", 1, 0, FU_ERR_BAD_ARG},
        {"application type without an entry", 1, 21, FU_ERR_BAD_ARG},
        {"application type of another tenx", 2, kApp, FU_ERR_BAD_ARG},
        {"shared-database type", 1, 40, FU_OK},
    };
    kesk_datum_t k{const_cast<char *>("k"), 1}, v{const_cast<char *>("v"), 1};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(fu_tenx_add_kesk_data(r.tenx, &ctx, r.type, &k, 0, &v, 0), r.rc);
        // Checked after each call, because a read resets the flag and a single check could not
        // tell which of the two calls asserted.
        EXPECT_EQ(assert_seen(), r.rc != FU_OK);
        EXPECT_EQ(fu_tenx_add_kesk_key_to_delete(r.tenx, &ctx, r.type, &k, 0), r.rc);
        EXPECT_EQ(assert_seen(), r.rc != FU_OK);
    }
    // With this service type the clear also releases the saved list of tenx 2, which the return to
    // base requires. In TenxSanity, which does not set it, the same call leaves the lists of other
    // tenxes in place.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), base);

    // The move refuses the shared-database type and another tenx's saved
    // type: freed with what they own, asserted, the first code returned.
    ASSERT_EQ(add(&ctx, 1, 40, "k", "v"), FU_OK);
    ASSERT_EQ(del(&ctx, 2, FU_KESK_TYPE_SAVED, "s"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, kApp, "a", "1"), FU_OK);
    assert_seen();
    const u32 before = kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_list_t);
    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &ctx), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(writes(table(&dst, 1, kApp)), "a=1 ");
    EXPECT_EQ(table(&dst, 1, 40), nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), 1u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_delete_key_node_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_datum_t), 2u);
    // Three lists were queued: (1, 40), (2, saved) and (1, kApp). The two refused ones are freed
    // and the third lives on in dst, so the refusals do not stop the rest of the move.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_list_t), before - 2);
    fu_hashtable_destroy(&fu_global.tilb_ht);
}

TEST_F(KeskPending, ClearsOfOneType)
{
    bare_kesk_entry(2, kApp);
    bare_kesk_entry(1, FU_KESK_TYPE_DEBUG);
    const u32 base = kolt_ctl_module_live_blocks(FU_UUID);
    ASSERT_EQ(add(&ctx, 1, kApp, "a", "1"), FU_OK);
    ASSERT_EQ(add(&ctx, 2, kApp, "b", "2"), FU_OK);
    ASSERT_EQ(add(&ctx, 2, FU_KESK_TYPE_RUNTIME, "c", "3"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_DEBUG, "d", "4"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_RUNTIME, "e", "5"), FU_OK);

    // An application type for every tenx: an entry of tenx 1 or 2 passes.
    EXPECT_EQ(fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, &ctx, kApp), FU_OK);
    // Clearing a single type empties the list but leaves it in the table, so table() can be
    // dereferenced here. Clearing all types for tenx 1 removes its list, as the nullptr check
    // further down shows.
    EXPECT_EQ(table(&ctx, 1, kApp)->add_count, 0u);
    EXPECT_EQ(table(&ctx, 2, kApp)->add_count, 0u);
    // Type 1 for another tenx empties that tenx's list only.
    EXPECT_EQ(fu_tenx_clear_kesk_data(2, &ctx, FU_KESK_TYPE_RUNTIME), FU_OK);
    EXPECT_EQ(table(&ctx, 2, FU_KESK_TYPE_RUNTIME)->add_count, 0u);
    EXPECT_EQ(rt->add_count, 1u);
    // The debug type with its entry.
    EXPECT_EQ(fu_tenx_clear_kesk_data(1, &ctx, FU_KESK_TYPE_DEBUG), FU_OK);
    EXPECT_EQ(table(&ctx, 1, FU_KESK_TYPE_DEBUG)->add_count, 0u);
    EXPECT_FALSE(assert_seen());
    // No saved entry: refused, nothing cleared.
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_SAVED, "s", "6"), FU_OK);
    // Queueing a saved change needs no entry, as the line above shows, but clearing that type by
    // name does. The clear of all types below needs none and empties the list.
    EXPECT_EQ(fu_tenx_clear_kesk_data(1, &ctx, FU_KESK_TYPE_SAVED), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_clear_kesk_data(1, nullptr, FU_KESK_TYPE_ALL), FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx.kesk_saved_list.add_count, 1u);
    EXPECT_TRUE(assert_seen());
    // A clear of everything for the own tenx keeps the other tenx's lists.
    ASSERT_EQ(add(&ctx, 2, kApp, "b", "2"), FU_OK);
    EXPECT_EQ(fu_tenx_clear_kesk_data(1, &ctx, FU_KESK_TYPE_ALL), FU_OK);
    EXPECT_EQ(ctx.kesk_saved_list.add_count, 0u);
    EXPECT_EQ(table(&ctx, 1, kApp), nullptr);
    EXPECT_EQ(table(&ctx, 2, kApp)->add_count, 1u);
    EXPECT_EQ(fu_tenx_clear_kesk_data((u16)FU_TENX_ALL, &ctx, FU_KESK_TYPE_ALL), FU_OK);
    // Size 0 means the table itself was torn down, not just emptied, which the return to base
    // depends on.
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), base);
}

TEST_F(KeskPending, TenxSanity)
{
    EXPECT_EQ(fu_kesk_check_tenx_sanity(&ctx), FU_OK);
    EXPECT_EQ(fu_kesk_check_tenx_sanity(nullptr), FU_ERR_BAD_ARG);
    assert_seen();
    // One tenx only, and another tenx's list that is empty.
    bare_kesk_entry(2, 24);
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_RUNTIME, "a", "1"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, kApp, "b", "2"), FU_OK);
    ASSERT_EQ(add(&ctx, 2, 24, "c", "3"), FU_OK);
    ASSERT_EQ(fu_tenx_clear_kesk_data(2, &ctx, 24), FU_OK);
    EXPECT_EQ(fu_kesk_check_tenx_sanity(&ctx), FU_OK);
    // Changes of two tenxes.
    ASSERT_EQ(add(&ctx, 4, FU_KESK_TYPE_RUNTIME, "d", "4"), FU_OK);
    // The runtime change of tenx 4 is in a table list, while those of tenx 1 are in the embedded
    // runtime list and in a table list of its own. The check must therefore compare across both
    // places.
    EXPECT_EQ(fu_kesk_check_tenx_sanity(&ctx), FU_ERR_KESK_TENX_MISMATCH);
    EXPECT_TRUE(assert_seen());
    // Without embedded changes: the empty tenx-2 list (first in table order)
    // does not set the tenx, the tenx-4 lists agree.
    fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL);
    u32 key = 0;
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_get_first(&ctx.kesk_list_ht, &key, &data), FU_OK);
    // Guards the premise of this case: if hashing ever put another list first, the empty list
    // would no longer be the one met first.
    ASSERT_EQ(key, kesk_hash_key(2, 24));
    ASSERT_EQ(add(&ctx, 4, FU_KESK_TYPE_CONFIG, "e", "5"), FU_OK);
    EXPECT_EQ(fu_kesk_check_tenx_sanity(&ctx), FU_OK);
    EXPECT_FALSE(assert_seen());
}

TEST_F(KeskPending, MovesBetweenContexts)
{
    // Into itself, and an empty source.
    EXPECT_EQ(fu_transfer_kesk_lists(&ctx, &ctx), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &ctx), FU_OK);
    // Covers the other form of an empty source: the move must tear down a table without entries
    // and must not create one in dst.
    fu_hashtable_init(&ctx.kesk_list_ht, 7, nullptr);  // initialised but empty
    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &ctx), FU_OK);
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
    EXPECT_EQ(dst.kesk_list_ht.size, 0u);

    bare_kesk_entry(3, 300);
    ASSERT_EQ(add(&dst, 1, FU_KESK_TYPE_RUNTIME, "K", "1"), FU_OK);
    ASSERT_EQ(add(&dst, 1, FU_KESK_TYPE_CONFIG, "W", "1"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_RUNTIME, "K", "2"), FU_OK);
    ASSERT_EQ(del(&ctx, 1, FU_KESK_TYPE_CONFIG, "W"), FU_OK);
    for (const char *k : {"A", "B", "C"})
        ASSERT_EQ(add(&ctx, 1, kApp, k, "x"), FU_OK);
    ASSERT_EQ(add(&ctx, 1, FU_KESK_TYPE_SAVED, "S", "s"), FU_OK);
    ASSERT_EQ(add(&ctx, 3, 300, "T", "t"), FU_OK);
    ASSERT_EQ(add(&ctx, 2, FU_KESK_TYPE_RUNTIME, "O", "o"), FU_OK);

    EXPECT_EQ(fu_transfer_kesk_lists(&dst, &ctx), FU_OK);
    // A moved change merges as if it were newly queued in dst, so the source wins: K=2 replaces
    // K=1 and the count stays 1. In the same way the deletion of W removes the earlier write of W.
    EXPECT_EQ(writes(&dst.kesk_runtime_list), "K=2 ");
    EXPECT_EQ(dst.kesk_runtime_list.add_count, 1u);
    EXPECT_EQ(writes(&dst.kesk_config_list), "");
    EXPECT_EQ(deletes(&dst.kesk_config_list), "W ");
    // In the source the chain reads C, B, A, as new writes go to the head. Moving the nodes from
    // the head and putting each at the head of dst turns the order round.
    EXPECT_EQ(writes(table(&dst, 1, kApp)), "A=x B=x C=x ");
    ASSERT_NE(table(&dst, 3, 300), nullptr);
    // 300 does not fit in one byte, so this also shows that the type is kept at full width.
    EXPECT_EQ(table(&dst, 3, 300)->type, 300u);
    EXPECT_EQ(writes(table(&dst, 3, 300)), "T=t ");
    EXPECT_EQ(writes(table(&dst, 2, FU_KESK_TYPE_RUNTIME)), "O=o ");
    // The source: empty, its saved list kept, its table uninitialised.
    EXPECT_EQ(rt->data_list, nullptr);
    EXPECT_EQ(rt->add_count, 0u);
    EXPECT_EQ(ctx.kesk_config_list.delete_count, 0u);
    EXPECT_EQ(writes(&ctx.kesk_saved_list), "S=s ");
    EXPECT_EQ(ctx.kesk_list_ht.size, 0u);
    EXPECT_EQ(dst.kesk_saved_list.add_count, 0u);
    EXPECT_FALSE(assert_seen());
}

}  // namespace
