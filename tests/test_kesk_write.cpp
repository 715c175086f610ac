// The commit of a context's pending changes to the stores: store calls of at
// most 4096 items, deletions of missing keys, stores that keep every change,
// closed stores and lazy-write copies, operation batches of volatile stores,
// whole store types, the key printer, the flush of the global context, FSM
// records and global data objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

namespace {

using kelvo_test::assert_seen;
using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;
using kelvo_test::kesk_value;

// Drives fu_kesk_write from queued change to stored value on top of the KeskEnv environment. A
// test installs a store entry, queues adds and deletes in ctx, commits, then checks both the
// recorded store calls and what the store holds. The call record is read from a mark, so a test
// that counts calls sets the mark after any setup it does not want counted. FSM records reuse the
// fixture and its context. The global data object test runs without it.
class KeskWrite : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // These tests count the items of the store calls and compare whole
        // stores: no unsaved records in the runtime store.
        fu_global.flags |= FU_GLOBAL_FLAG_NO_UNSAVED_KEYS;
        // ctx holds the pending changes between add or del and the commit, so it must be
        // initialised before the first of them.
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        // Reverse of SetUp: the context goes while the environment it was used in still stands.
        fu_fsm_context_cleanup(&ctx);
        KeskEnv::TearDown();
    }
    // Installs one store for tenx 1 and returns its table entry. The installer's output is
    // captured and dropped. A failed install is reported without ending the test, so the lookup
    // still runs and a caller may have to check the result for null.
    fu_kesk_entry_t *install(u32 type, const char *name, u32 flags = 0)
    {
        fu_global_kesk_service_t d = kesk_desc(type, name, flags, 0, 0, "flash:/app/");
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, 1, &d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, FU_OK);
        return kesk_entry(1, type);
    }
    // Queues key=value (both copied, owned by the node) in (own tenx, type).
    u32 add(u32 type, const std::string &k, const std::string &v, fu_fsm_context_t *c = nullptr)
    {
        kesk_datum_t *key = nullptr, *value = nullptr;
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        fu_kesk_datum_copy(&kd, &key);
        fu_kesk_datum_copy(&vd, &value);
        // The 1 after key and after value hands both copies over to the queued node, so nothing is
        // freed here. Without an explicit context the change goes to the fixture's ctx.
        return fu_tenx_add_kesk_data(1, c ? c : &ctx, type, key, 1, value, 1);
    }
    u32 del(u32 type, const std::string &k)
    {
        kesk_datum_t kd = kelvo_test::kesk_datum(k);
        return fu_tenx_add_kesk_key_to_delete(1, &ctx, type, &kd, 0);
    }
    u32 commit()
    {
        testing::internal::CaptureStdout();
        // The result is returned unchecked because several tests expect the commit to fail.
        u32 rc = fu_kesk_write(&ctx, nullptr, nullptr);
        out_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Items of every recorded call of fn (in call order), with their URIs.
    std::vector<u32> items_of(const char *fn, std::vector<std::string> *uris = nullptr)
    {
        std::vector<u32> out;
        kesk_ctl_call_t c;
        // Reading starts at the mark and ends when the record has no further call. The result has
        // one element per matching call, so its size is the number of calls and its elements are
        // their item counts.
        for (u32 i = mark_; kesk_ctl_record_get(i, &c) == 0; ++i)
            if (std::strcmp(c.fn, fn) == 0) {
                out.push_back(c.items);
                // URIs are appended to the caller's vector, which must be cleared before it is
                // used for a second query.
                if (uris)
                    uris->push_back(c.uri);
            }
        return out;
    }
    static u32 pairs(const char *uri)
    {
        // The callback ignores each pair; the count comes from the return value of the dump.
        return (u32)kesk_ctl_dump(uri, [](const void *, uint32_t, const void *, uint32_t, void *) {}, nullptr);
    }

    // Calls recorded from now on only.
    void mark() { mark_ = kesk_ctl_record_count(); }

    fu_fsm_context_t ctx;
    std::string out_;
    // Index of the first recorded call that items_of looks at; 0 takes in the whole record.
    u32 mark_ = 0;
};

TEST_F(KeskWrite, ListCallsGoToTheStoreInChunksOf4096)
{
    // A store that keeps every change: no merge walk while queuing.
    fu_kesk_entry_t *e = install(20, "many", FU_KESK_FLAG_NO_DEDUP);
    ASSERT_NE(e, nullptr);
    // 10000 items split into 4096 + 4096 + 1808, and 16384 is exactly four full calls. One item
    // more is refused as a whole: the expected list is empty, so not even the first full chunk
    // reaches the store.
    struct Row {
        u32 n;
        u32 rc;
        std::vector<u32> calls;
    } rows[] = {
        {10000, FU_OK, {4096, 4096, 1808}},
        {16384, FU_OK, {4096, 4096, 4096, 4096}},
        {16385, FU_ERR_BAD_ARG, {}},
    };
    // Sized for the largest row. The items are queued with both ownership flags 0, so the buffers
    // stay the test's own and are kept alive across the commit.
    std::vector<u32> keys(16385);
    std::vector<kesk_datum_t> kd(keys.size());
    u32 one = 1;
    kesk_datum_t value{&one, 4};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.n);
        mark();
        mirbo_ctl_reset();
        for (u32 i = 0; i < r.n; ++i) {
            // Keys of different rows never meet: i stays below 100000, so the rows start at
            // 1000000000, 1638400000 and 1638500000 without overlap, all within 32 bits.
            keys[i] = r.n * 100000 + i;
            kd[i] = kesk_datum_t{&keys[i], 4};
            ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, 20, &kd[i], 0, &value, 0), FU_OK);
        }
        EXPECT_EQ(commit(), r.rc);
        EXPECT_EQ(items_of("kesk2_store_list"), r.calls);
        if (r.rc != FU_OK) {
            EXPECT_TRUE(kelvo_test::error_logged("(Error) 15 in kesk2_store_list\n"));
            EXPECT_TRUE(assert_seen());
        }
        EXPECT_EQ(ctx.kesk_list_ht.size, 0u);  // cleared in every case
    }
    // The two accepted rows add up to 26384 distinct keys; the refused row left nothing behind.
    EXPECT_EQ(pairs(e->uri), 10000 + 16384);
}

TEST_F(KeskWrite, DeletionsOfMissingKeysAndStoresThatKeepEveryChange)
{
    fu_kesk_entry_t *app = install(20, "app");
    fu_kesk_entry_t *dup = install(21, "dup", FU_KESK_FLAG_NO_DEDUP);
    ASSERT_EQ(add(20, "a", "1"), FU_OK);
    ASSERT_EQ(add(20, "b", "2"), FU_OK);
    ASSERT_EQ(commit(), FU_OK);
    ASSERT_EQ(del(20, "a"), FU_OK);
    // Deleted in the same commit as an existing key: the missing one must neither fail the commit
    // nor keep "a" from being removed.
    ASSERT_EQ(del(20, "missing"), FU_OK);
    // The newest value of a key is applied last.
    ASSERT_EQ(add(21, "K", "1"), FU_OK);
    // With FU_KESK_FLAG_NO_DEDUP both values of K stay queued, so the final "2" depends on the
    // order in which they are applied.
    ASSERT_EQ(add(21, "K", "2"), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(kesk_value(app->uri, "a"), "<none>");
    EXPECT_EQ(kesk_value(app->uri, "b"), "2");
    EXPECT_EQ(kesk_value(dup->uri, "K"), "2");
    EXPECT_FALSE(assert_seen());
}

TEST_F(KeskWrite, ClosedStoreOnActiveAndStandby)
{
    fu_kesk_entry_t *e = install(20, "closed");
    mark();
    kesk2_close(e->service);
    // The commit recognises a closed store by its null service, so the pointer is cleared along
    // with the close.
    e->service = nullptr;
    for (u32 state : {FU_APP_STATE_ACTIVE, FU_APP_STATE_STANDBY}) {
        SCOPED_TRACE(state);
        fu_global.app_state[0] = state;
        ASSERT_EQ(add(20, "k", "v"), FU_OK);
        // The same closed store is an error on the active side but is passed over quietly on
        // standby. Neither state may issue a list call.
        EXPECT_EQ(commit(), state == FU_APP_STATE_ACTIVE ? FU_ERR_KESK_NOT_OPEN : FU_OK);
        EXPECT_EQ(kesk_value(e->uri, "k"), "<none>");
        EXPECT_EQ(items_of("kesk2_store_list").size(), 0u);
    }
}

TEST_F(KeskWrite, StandbyWritesTheLazyCopy)
{
    fu_kesk_entry_t *e = install(20, "lazy", FU_KESK_FLAG_LAZY_WRITE);
    const std::string lz = std::string(e->uri) + "_lz";
    u32 code = 0;
    // The test opens the copy itself and puts the handle in the entry; its URI is the store's with
    // "_lz" added.
    e->lz_service = kesk2_open(lz.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code);
    ASSERT_NE(e->lz_service, nullptr);
    // Active: the store itself.
    ASSERT_EQ(add(20, "k", "1"), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(kesk_value(e->uri, "k"), "1");
    // Standby: only the copy.
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    ASSERT_EQ(add(20, "k", "2"), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(kesk_value(e->uri, "k"), "1");
    EXPECT_EQ(kesk_value(lz.c_str(), "k"), "2");
    // A closed copy: nothing written.
    kesk2_close(e->lz_service);
    e->lz_service = nullptr;
    mirbo_ctl_reset();
    ASSERT_EQ(add(20, "k", "3"), FU_OK);
    // Still on standby, yet an error this time: for a lazy-write entry the missing copy is
    // reported, whereas a closed store without that flag gives FU_OK on standby.
    EXPECT_EQ(commit(), FU_ERR_KESK_NOT_OPEN);
    EXPECT_TRUE(kelvo_test::error_logged("service not opened type[20]\n"));
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(kesk_value(lz.c_str(), "k"), "2");
}

TEST_F(KeskWrite, SecondGenerationBatchesTheVolatileStores)
{
    // Plain assignment, so the flag set by SetUp is dropped and only FU_GLOBAL_FLAG_KESK2 remains.
    // It is set before the installs, whose entries are then checked for the volatile flag.
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    fu_kesk_entry_t *rt = install(FU_KESK_TYPE_RUNTIME, "rt");
    fu_kesk_entry_t *cfg = install(FU_KESK_TYPE_CONFIG, "cfg");
    fu_kesk_entry_t *disk = install(20, "disk");
    ASSERT_TRUE(rt->runtime_flags & FU_KESK_ENTRY_VOLATILE);
    ASSERT_TRUE(cfg->runtime_flags & FU_KESK_ENTRY_VOLATILE);
    ASSERT_FALSE(disk->runtime_flags & FU_KESK_ENTRY_VOLATILE);
    ASSERT_EQ(add(FU_KESK_TYPE_RUNTIME, "r1", "1"), FU_OK);
    ASSERT_EQ(add(FU_KESK_TYPE_RUNTIME, "r2", "2"), FU_OK);
    ASSERT_EQ(add(FU_KESK_TYPE_CONFIG, "c1", "3"), FU_OK);
    ASSERT_EQ(del(FU_KESK_TYPE_CONFIG, "c0"), FU_OK);
    ASSERT_EQ(add(20, "d1", "4"), FU_OK);
    // Marked after installing and queuing, so that only the calls of the commit are counted.
    mark();
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(items_of("kesk2_ops_init").size(), 1u);
    EXPECT_EQ(items_of("kesk2_ops_exec").size(), 1u);
    std::vector<std::string> uris;
    // Three adds and one delete make four operations in a single batch, the runtime store's before
    // the config store's. The deletion of c0 travels as an operation too.
    EXPECT_EQ(items_of("kesk2_ops_add", &uris).size(), 4u);
    EXPECT_EQ(uris, (std::vector<std::string>{rt->uri, rt->uri, cfg->uri, cfg->uri}));
    uris.clear();
    // The store that is not volatile stays out of the batch and gets its one item through an
    // ordinary list call.
    EXPECT_EQ(items_of("kesk2_store_list", &uris), std::vector<u32>{1});
    EXPECT_EQ(uris, std::vector<std::string>{disk->uri});
    EXPECT_EQ(kesk_value(rt->uri, "r2"), "2");
    EXPECT_EQ(kesk_value(cfg->uri, "c1"), "3");
    EXPECT_EQ(kesk_value(disk->uri, "d1"), "4");

    // A failing execution is the commit's error; nothing of the batch lands.
    ASSERT_EQ(add(FU_KESK_TYPE_RUNTIME, "r3", "5"), FU_OK);
    kesk_ctl_fail_next("kesk2_ops_exec", SYSERR_KESK_IO);
    EXPECT_EQ(commit(), SYSERR_KESK_IO);
    EXPECT_EQ(kesk_value(rt->uri, "r3"), "<none>");
    // The pending list is emptied even though the execution failed, so r3 is not tried again by
    // the next commit.
    EXPECT_EQ(ctx.kesk_runtime_list.add_count, 0u);

    // A volatile store that keeps every change: its newest value wins in
    // the batch too.
    rt->flags |= FU_KESK_FLAG_NO_DEDUP;
    ASSERT_EQ(add(FU_KESK_TYPE_RUNTIME, "K", "1"), FU_OK);
    ASSERT_EQ(add(FU_KESK_TYPE_RUNTIME, "K", "2"), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(kesk_value(rt->uri, "K"), "2");
}

TEST_F(KeskWrite, WholeStoreTypes)
{
    fu_kesk_entry_t *low = install(44, "t44");
    // 300 is 256 + 44: a type cut to its low 8 bits would become 44, and the value would land in
    // the other store.
    fu_kesk_entry_t *high = install(300, "t300");
    ASSERT_EQ(add(300, "k", "v"), FU_OK);
    EXPECT_EQ(commit(), FU_OK);
    EXPECT_EQ(kesk_value(high->uri, "k"), "v");
    EXPECT_EQ(kesk_value(low->uri, "k"), "<none>");
}

TEST_F(KeskWrite, NothingPendingAndNullContext)
{
    mark();
    EXPECT_EQ(fu_kesk_write(nullptr, nullptr, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(commit(), FU_OK);
    // An empty context makes no store call at all, not even one with zero items.
    EXPECT_EQ(kesk_ctl_record_count(), mark_);
}

TEST_F(KeskWrite, FlushOfTheGlobalContext)
{
    fu_kesk_entry_t *e = install(20, "glob");
    // This context is separate from the fixture's ctx and needs its own initialisation before
    // anything is queued in it.
    fu_fsm_context_init(&fu_global.global_ctx);
    ASSERT_EQ(add(20, "g", "1", &fu_global.global_ctx), FU_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_flush_kesk_from_global_context(), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesk_value(e->uri, "g"), "1");
    EXPECT_EQ(fu_global.global_ctx.kesk_list_ht.size, 0u);
    // Besides the emptied table, the queued nodes themselves must have been freed.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), 0u);
}

TEST_F(KeskWrite, KeyPrinter)
{
    // Byte order depends on the length. Keys of 2, 4 and 8 bytes read first byte highest, so {1,
    // 2} gives 0x102; 3 and 5 bytes read first byte lowest, so {0, 1, 0} gives 0x100. The 7-byte
    // key prints its parts without padding, hence 0x123. The long 8-byte key stops after 19
    // characters and loses its closing bracket.
    struct Row {
        std::vector<u8> bytes;
        const char *text;
    } rows[] = {
        {{1, 2}, "<2, 0x102>"},
        {{1, 0, 0}, "<3, 0x1>"},
        {{0, 1, 0}, "<3, 0x100>"},
        {{0xab}, "<1, 0xab>"},
        {{1, 2, 3, 4}, "<4, 0x1020304>"},
        {{0, 0, 0, 1, 0, 2, 3}, "<7, 0x123>"},
        {{0, 0, 0, 0, 0, 0, 1, 2}, "<8, 0x102>"},
        {{0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8}, "<8, 0xf1f2f3f4f5f6f"},  // cut at 19
        {{1, 2, 3, 4, 5}, "<5, 0x504030201>"},
    };
    for (Row &r : rows) {
        kesk_datum_t d{r.bytes.data(), (u32)r.bytes.size()};
        EXPECT_STREQ(fu_print_kesk_key(&d), r.text);
    }
    char empty[1] = {0};
    // Length zero with a valid data pointer still prints a number, while a null datum prints the
    // word NULL.
    kesk_datum_t zero{empty, 0};
    EXPECT_STREQ(fu_print_kesk_key(&zero), "<0, 0x0>");
    EXPECT_STREQ(fu_print_kesk_key(nullptr), "NULL");
}

// ---- FSM records ----

class FsmRecord : public KeskWrite {};

TEST_F(FsmRecord, ImagesInBothByteOrders)
{
    fu_fsm_t fsm{};
    fsm.kesk_data.state = 3;
    // The reserved field is not converted: its bytes are 0xaa, 0xbb in both images, while state,
    // restart_skip and last_msg_id are swapped for network order.
    fsm.kesk_data.reserved = 0xbbaa;
    fsm.kesk_data.restart_skip = 1;
    fsm.kesk_data.last_msg_id = 5;
    const u8 host[16] = {3, 0, 0xaa, 0xbb, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    const u8 net[16] = {0, 3, 0xaa, 0xbb, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0};
    for (bool n : {false, true}) {
        SCOPED_TRACE(n);
        fu_global.flags = n ? FU_GLOBAL_FLAG_NET_BYTE_ORDER : 0;
        kesk_datum_t d{};
        u32 free_value = 0;
        ASSERT_EQ(fu_fsm_to_kesk_datum(&fsm, &d, &free_value), FU_OK);
        ASSERT_EQ(d.len, 16u);
        EXPECT_EQ(std::memcmp(d.data, n ? net : host, 16), 0);
        fu_fsm_t back{};
        ASSERT_EQ(fu_kesk_datum_to_fsm(&d, &back), FU_OK);
        // Only the first 12 bytes hold the fields set above; the last four of the 16-byte value
        // are zero in both images. Reading back under the same flag must restore the host values.
        EXPECT_EQ(std::memcmp(&back.kesk_data, &fsm.kesk_data, 12), 0);
        // The conversion allocates the value, and the test frees it in each round.
        FU_FREE(d.data);
    }
    // A value too short for the record.
    u8 small[11] = {};
    // 11 bytes is one less than the 12 that the fields take up.
    kesk_datum_t shorter{small, 11};
    fu_fsm_t back{};
    EXPECT_EQ(fu_kesk_datum_to_fsm(&shorter, &back), FU_ERR_BAD_ARG);
}

TEST_F(FsmRecord, QueuedUnderEveryKey)
{
    kelvo_test::bare_kesk_entry(1, 22);
    kelvo_test::bare_kesk_entry(1, 23);
    u8 key[4] = {1, 2, 3, 4}, x1[2] = {9, 1}, x2[2] = {9, 2};
    fu_fsm_key_list_t e2{}, e1{};
    e1.kesk_type = 22;
    e1.key = kesk_datum_t{x1, 2};
    // The chain is e1 then e2, so one record is queued under three keys: its own in the runtime
    // list and one each for types 22 and 23.
    e1.next = &e2;
    e2.kesk_type = 23;
    e2.key = kesk_datum_t{x2, 2};
    fu_fsm_t fsm{};
    fsm.key = kesk_datum_t{key, 4};
    fsm.kesk_type = FU_KESK_TYPE_RUNTIME;
    fsm.extra_keys = &e1;
    for (int round = 0; round < 2; ++round)  // the second replaces the first
        ASSERT_EQ(fu_fsm_add_fsm_keys_to_kesk(&ctx, &fsm), FU_OK);
    EXPECT_EQ(ctx.kesk_runtime_list.add_count, 1u);
    void *l22 = nullptr, *l23 = nullptr;
    // Lists of other types live in a table keyed by tenx and type together, apart from the runtime
    // list that is a member of the context.
    ASSERT_EQ(fu_hashtable_find(&ctx.kesk_list_ht, kesk_hash_key(1, 22), &l22), FU_OK);
    ASSERT_EQ(fu_hashtable_find(&ctx.kesk_list_ht, kesk_hash_key(1, 23), &l23), FU_OK);
    auto *a = static_cast<fu_kesk_list_t *>(l22), *b = static_cast<fu_kesk_list_t *>(l23);
    EXPECT_EQ(a->add_count + b->add_count, 2u);
    // Each list has its own copy of the value and owns it, so one list can be released without
    // touching the data of the others.
    EXPECT_NE(a->data_list->data, ctx.kesk_runtime_list.data_list->data);
    EXPECT_NE(a->data_list->data, b->data_list->data);
    EXPECT_EQ(a->data_list->free_data, 1u);
    // One value per key after two rounds: those replaced in the second round have been freed.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_data), 3u);
    // The deletion after the add leaves only deletions.
    ASSERT_EQ(fu_fsm_del_fsm_keys_from_kesk(&ctx, &fsm), FU_OK);
    EXPECT_EQ(ctx.kesk_runtime_list.add_count + a->add_count + b->add_count, 0u);
    // Each deletion takes the place of the add queued for the same key, giving three deletions and
    // no adds.
    EXPECT_EQ(ctx.kesk_runtime_list.delete_count + a->delete_count + b->delete_count, 3u);
    // The wrapper variants need a context.
    fu_gwrap_t w{};
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_data(&w, &fsm), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_key_to_delete(&w, &fsm), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_wrap_add_fsm_kesk_data(nullptr, &fsm), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    kelvo_test::drop_bare_kesk_entries();
}

// ---- global data objects ----

struct Obj {
    // Must stay the first member: the callbacks cast the fu_gdata_t pointer they receive back to
    // Obj.
    fu_gdata_t base;
    u32 a, b, calls;
};

TEST(GlobalData, WrappersDispatchOrRefuse)
{
    // Slots in order: init, write, read, destructor. Each returns a different value (0, 7, 3, 4),
    // so a wrapper that calls the wrong slot shows up in its result.
    static fu_gdata_vtable_t vt = {
        [](fu_gdata_t *o) { reinterpret_cast<Obj *>(o)->calls++; return 0u; },
        [](fu_gdata_t *o, u32 a, u32 b) {
            Obj *x = reinterpret_cast<Obj *>(o);
            x->a = a;
            x->b = b;
            x->calls++;
            return 7u;
        },
        [](fu_gdata_t *o) { reinterpret_cast<Obj *>(o)->calls++; return 3u; },
        [](fu_gdata_t *o) { reinterpret_cast<Obj *>(o)->calls++; return 4u; },
    };
    Obj o{{&vt}, 0, 0, 0};
    EXPECT_EQ(fu_gdata_init(&o.base), 0u);
    EXPECT_EQ(fu_gdata_write_to_kesk(&o.base, 11, 22), 7u);
    EXPECT_EQ(o.a, 11u);
    EXPECT_EQ(o.b, 22u);
    EXPECT_EQ(fu_gdata_read_from_kesk(&o.base), 3u);
    EXPECT_EQ(fu_gdata_destructor(&o.base), 4u);
    // One call per wrapper, so none was skipped or run twice.
    EXPECT_EQ(o.calls, 4u);
    // Without a table each wrapper, the destructor included, returns FU_ERR_BAD_ARG and leaves the
    // object untouched.
    Obj none{{nullptr}, 0, 0, 0};
    assert_seen();
    EXPECT_EQ(fu_gdata_init(&none.base), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_gdata_write_to_kesk(&none.base, 1, 2), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_gdata_read_from_kesk(&none.base), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_gdata_destructor(&none.base), FU_ERR_BAD_ARG);
    EXPECT_TRUE(assert_seen());
    EXPECT_EQ(none.calls, 0u);
}

}  // namespace
