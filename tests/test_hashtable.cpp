// Hashtables with 32-bit and 64-bit keys: chain order, replace, find and
// delete, walks with get_first/traverse (also from absent keys), tables
// without buckets, destroy, custom bucket functions and allocation failures.
// Behaviour shared by both families runs as typed tests.
#include "fsmutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "container_probe.h"

namespace {

using kelvo_test::AllocCounter;
using kelvo_test::AssertCounter;
using kelvo_test::LiveBlocks;

}  // namespace

// One family of operations, so that the same test body runs on both.  The
// families lie outside the anonymous namespace so that their test names read
// "HtTest/0.<test>  # TypeParam = Family32".
struct Family32 {
    using table_t = fu_hashtable_t;
    using key_t = u32;
    using hash_fn_t = fu_hashtable_hash_fn_t;
    // The memory type under which entries are allocated. With array_mem it lets a test count
    // entries and bucket arrays separately.
    static constexpr fu_mem_type_t node_mem = FU_MEM_fu_hashtable_node_t;
    static constexpr fu_mem_type_t array_mem = FU_MEM_hashtable_node_array_t;
    static u32 init(table_t *t, u32 n, hash_fn_t f) { return fu_hashtable_init(t, n, f); }
    static u32 insert(table_t *t, key_t k, void *d) { return fu_hashtable_insert(t, k, d); }
    static u32 find(table_t *t, key_t k, void **d) { return fu_hashtable_find(t, k, d); }
    static u32 del(table_t *t, key_t k, void **d) { return fu_hashtable_delete(t, k, d); }
    static u32 first(table_t *t, key_t *k, void **d) { return fu_hashtable_get_first(t, k, d); }
    // The key to continue from is passed by value and the next key comes back through a pointer,
    // so a caller may use one variable for both.
    static u32 traverse(table_t *t, key_t k, key_t *nk, void **nd) { return fu_hashtable_traverse(t, k, nk, nd); }
    static u32 destroy(table_t *t) { return fu_hashtable_destroy(t); }
    static u32 modulo(table_t *t, key_t k) { return fu_hashtable_modulo_size_hash_fn(t, k); }
    // What init must have stored in the table when it was given no function of its own.
    static constexpr hash_fn_t default_hash = fu_hashtable_modulo_size_hash_fn;
    // A key with a given bucket in a table of `size` buckets, made distinct by `n`.
    static key_t key_in(u32 bucket, u32 size, u32 n) { return bucket + size * n; }
};

// Offers the same member names as Family32, since the shared test bodies reach the library through
// these names. A function added for a new shared test has to be added to both structs.
struct Family64 {
    using table_t = fu_hashtable_64_t;
    using key_t = u64;
    using hash_fn_t = fu_hashtable_64_hash_fn_t;
    static constexpr fu_mem_type_t node_mem = FU_MEM_fu_hashtable_64_node_t;
    static constexpr fu_mem_type_t array_mem = FU_MEM_hashtable_64_node_array_t;
    static u32 init(table_t *t, u32 n, hash_fn_t f) { return fu_hashtable_64_init(t, n, f); }
    static u32 insert(table_t *t, key_t k, void *d) { return fu_hashtable_64_insert(t, k, d); }
    static u32 find(table_t *t, key_t k, void **d) { return fu_hashtable_64_find(t, k, d); }
    static u32 del(table_t *t, key_t k, void **d) { return fu_hashtable_64_delete(t, k, d); }
    static u32 first(table_t *t, key_t *k, void **d) { return fu_hashtable_64_get_first(t, k, d); }
    static u32 traverse(table_t *t, key_t k, key_t *nk, void **nd) { return fu_hashtable_64_traverse(t, k, nk, nd); }
    static u32 destroy(table_t *t) { return fu_hashtable_64_destroy(t); }
    static u32 modulo(table_t *t, key_t k) { return fu_hashtable_64_modulo_size_hash_fn(t, k); }
    static constexpr hash_fn_t default_hash = fu_hashtable_64_modulo_size_hash_fn;
    // Same bucket, plus a high word so that the whole 64 bits take part.
    static key_t key_in(u32 bucket, u32 size, u32 n)
    {
        // Both added terms are multiples of size, so the bucket stays as asked. For bucket 1, size
        // 47 and n 2 the low word is 1 + 94 = 95, the high word is 94, and the key modulo 47 is
        // still 1.
        return (static_cast<u64>(n) << 32) * size + bucket + static_cast<u64>(size) * n;
    }
};

namespace {

// Holds one table per test. The base class depends on the type parameter, which is why the test
// bodies have to write this-> before its members.
template <typename F> class HtTest : public ::testing::Test {
protected:
    using table_t = typename F::table_t;
    using key_t = typename F::key_t;

    // Runs after each test, also after those that destroyed the table, gave it no buckets or
    // failed to initialise it. Destroy must therefore succeed on a table that has nothing to free.
    void TearDown() override { EXPECT_EQ(F::destroy(&ht), FU_OK); }

    // The keys in walk order: get_first, then traverse until the end.
    std::vector<key_t> walk()
    {
        std::vector<key_t> keys;
        key_t key{};
        void *data = nullptr;
        u32 rc = F::first(&ht, &key, &data);
        while (rc == FU_OK) {
            keys.push_back(key);
            // A chain linked into a circle would keep the walk going for ever. Leaving the loop
            // here keeps rc at FU_OK, so the check below fails and reports it.
            if (keys.size() > 1000000)
                break;
            // The same variable is the starting key and the place for the next one. This works
            // because the starting key is passed by value.
            rc = F::traverse(&ht, key, &key, &data);
        }
        EXPECT_EQ(rc, FU_ERR_HT_END);
        return keys;
    }

    // The zeroed header counts as not initialised, which lets a test skip init and still be torn
    // down.
    table_t ht{};
    // The tests store addresses of these elements as entry data. Where the key is also the index,
    // it has to stay below 16.
    int v[16] = {};
};

using Families = ::testing::Types<Family32, Family64>;
// Instantiates each typed test once per family, with F standing for the family in the test body.
TYPED_TEST_SUITE(HtTest, Families);

TYPED_TEST(HtTest, NewestEntryHeadsItsChainAndWalkGoesBucketByBucket)
{
    using F = TypeParam;
    // Passing no function selects the default, key modulo size, so with 4 buckets the key 9 goes
    // to bucket 1.
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    // 1, 5 and 9 share bucket 1; 2 is alone in bucket 2.
    for (auto k : {1, 5, 9, 2})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[k]), FU_OK);
    using K = typename F::key_t;
    // The keys went in as 1, 5, 9 and each new one was put in front, so bucket 1 reads 9, 5, 1.
    // Bucket 2 follows with its one key, although that was inserted last.
    EXPECT_EQ(this->walk(), (std::vector<K>{9, 5, 1, 2}));

    // Each step hands back the entry's data as well.
    K key = 0;
    void *data = nullptr;
    ASSERT_EQ(F::traverse(&this->ht, 5, &key, &data), FU_OK);
    EXPECT_EQ(key, 1u);
    EXPECT_EQ(data, &this->v[1]);
}

TYPED_TEST(HtTest, TraverseFromAbsentKeyContinuesWithLaterBucket)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    for (auto k : {1, 5, 9, 2})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[k]), FU_OK);
    typename F::key_t key = 0;
    void *data = nullptr;
    // 13 falls in bucket 1 but is not there: the rest of bucket 1 is skipped.
    ASSERT_EQ(F::traverse(&this->ht, 13, &key, &data), FU_OK);
    EXPECT_EQ(key, 2u);
    EXPECT_EQ(data, &this->v[2]);
    // From an absent key past the last non-empty bucket: the end.
    key = 77;
    data = &this->v[0];
    // Key 3 would be in bucket 3, which is empty and the last one. At the end of a walk the
    // outputs keep their old values, so a caller must look at the return code and not at the key.
    EXPECT_EQ(F::traverse(&this->ht, 3, &key, &data), FU_ERR_HT_END);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(data, &this->v[0]);
}

TYPED_TEST(HtTest, WalkSurvivesDeletingTheEntryJustReturned)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    for (auto k : {1, 5, 9, 2, 3})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[k]), FU_OK);
    // Deleting 9 (head of bucket 1) before asking for its successor moves the
    // walk on to the next bucket.
    void *data = nullptr;
    ASSERT_EQ(F::del(&this->ht, 9, &data), FU_OK);
    typename F::key_t key = 0;
    ASSERT_EQ(F::traverse(&this->ht, 9, &key, &data), FU_OK);
    EXPECT_EQ(key, 2u);

    // A walk that deletes every entry it is handed skips the rest of each
    // bucket it deletes from: 5 is deleted, so 1 (behind it in bucket 1) is
    // never handed out.
    typename F::key_t k = 0;
    std::vector<typename F::key_t> visited;
    u32 rc = F::first(&this->ht, &k, &data);
    while (rc == FU_OK) {
        void *gone = nullptr;
        ASSERT_EQ(F::del(&this->ht, k, &gone), FU_OK);
        visited.push_back(k);
        // The entry for k is already gone, so this call starts from an absent key and moves on to
        // the next bucket.
        rc = F::traverse(&this->ht, k, &k, &data);
    }
    EXPECT_EQ(rc, FU_ERR_HT_END);
    // After 9 is gone, bucket 1 holds 5 and 1. The walk gets 5, deletes it, skips to bucket 2 for
    // 2, then to bucket 3 for 3. A loop meant to empty the table must ask for the successor before
    // it deletes the current entry.
    EXPECT_EQ(visited, (std::vector<typename F::key_t>{5, 2, 3}));
    EXPECT_EQ(this->walk(), (std::vector<typename F::key_t>{1}));
}

TYPED_TEST(HtTest, ReplaceKeepsPlaceAndAllocatesNothing)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    for (auto k : {1, 5, 9})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[k]), FU_OK);
    {
        // Lives in its own block so that the replacing insert is the one call it measures, not the
        // inserts before it.
        AllocCounter allocs;
        ASSERT_EQ(F::insert(&this->ht, 5, &this->v[0]), FU_OK);
        EXPECT_EQ(allocs.count(), 0);
    }
    using K = typename F::key_t;
    // The replaced entry keeps its place in the chain. Had it been removed and inserted again, 5
    // would now come first.
    EXPECT_EQ(this->walk(), (std::vector<K>{9, 5, 1}));
    void *data = nullptr;
    ASSERT_EQ(F::find(&this->ht, 5, &data), FU_OK);
    EXPECT_EQ(data, &this->v[0]);
    // The data that was replaced is not touched.
    EXPECT_EQ(this->v[5], 0);
}

TYPED_TEST(HtTest, FindAndDeleteMisses)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 7, nullptr), FU_OK);
    ASSERT_EQ(F::insert(&this->ht, 3, &this->v[3]), FU_OK);
    // A marker that shows how the two misses differ: find sets the output to null, while delete
    // leaves it as it was.
    void *data = &this->v[9];
    EXPECT_EQ(F::find(&this->ht, 10, &data), FU_ERR_HT_NOT_FOUND); // same bucket as 3
    EXPECT_EQ(data, nullptr);
    data = &this->v[9];
    EXPECT_EQ(F::del(&this->ht, 10, &data), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(data, &this->v[9]);
    EXPECT_EQ(F::find(&this->ht, 3, &data), FU_OK);
    EXPECT_EQ(data, &this->v[3]);
}

TYPED_TEST(HtTest, DeleteUnlinksAnywhereInChain)
{
    using F = TypeParam;
    using K = typename F::key_t;
    // Counts the entries allocated, so a deleted entry that was unlinked but not freed would show
    // in the count below.
    LiveBlocks nodes(F::node_mem);
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    for (auto k : {1, 5, 9, 13})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[k]), FU_OK);
    ASSERT_EQ(nodes.count(), 4);
    // Chain: 13 9 5 1.  Middle, tail, then head.
    void *data = nullptr;
    ASSERT_EQ(F::del(&this->ht, 9, &data), FU_OK);
    EXPECT_EQ(data, &this->v[9]);
    EXPECT_EQ(this->walk(), (std::vector<K>{13, 5, 1}));
    ASSERT_EQ(F::del(&this->ht, 1, &data), FU_OK);
    EXPECT_EQ(this->walk(), (std::vector<K>{13, 5}));
    ASSERT_EQ(F::del(&this->ht, 13, &data), FU_OK);
    EXPECT_EQ(this->walk(), (std::vector<K>{5}));
    // Four entries minus the three deleted: each delete frees its entry at once and does not leave
    // it to destroy.
    EXPECT_EQ(nodes.count(), 1);
    // The surviving node's links are clean: insert in front of it again.
    ASSERT_EQ(F::insert(&this->ht, 17, &this->v[0]), FU_OK);
    // 17 modulo 4 is 1, so the new entry joins the chain of 5 and becomes its head.
    EXPECT_EQ(this->walk(), (std::vector<K>{17, 5}));
}

TYPED_TEST(HtTest, DeleteOfOnlyEntryEmptiesTable)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 17, nullptr), FU_OK);
    ASSERT_EQ(F::insert(&this->ht, 40, &this->v[4]), FU_OK);
    void *data = nullptr;
    ASSERT_EQ(F::del(&this->ht, 40, &data), FU_OK);
    EXPECT_EQ(data, &this->v[4]);
    // The bucket that held key 40 (40 modulo 17 is 6) must be null again. A pointer left there
    // would lead to the freed entry.
    for (u32 i = 0; i < this->ht.size; i++)
        EXPECT_EQ(this->ht.buckets[i], nullptr);
    typename F::key_t key = 5;
    data = &this->v[1];
    // A table with buckets but no entries reports the end, not an error, and leaves both outputs
    // untouched.
    EXPECT_EQ(F::first(&this->ht, &key, &data), FU_ERR_HT_END);
    EXPECT_EQ(key, 5u);
    EXPECT_EQ(data, &this->v[1]);
}

TYPED_TEST(HtTest, SizeZeroTableIsNotInitialised)
{
    using F = TypeParam;
    AllocCounter allocs;
    // A size of 0 is accepted and allocates nothing, but the table stays unusable until a later
    // init gives it buckets.
    ASSERT_EQ(F::init(&this->ht, 0, nullptr), FU_OK);
    EXPECT_EQ(this->ht.size, 0u);
    EXPECT_EQ(this->ht.buckets, nullptr);
    EXPECT_EQ(allocs.count(), 0);

    // Using a table without buckets gives an error code but fires no assertion, in contrast to a
    // missing argument.
    AssertCounter asserts;
    typename F::key_t key = 3;
    void *data = &this->v[1];
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(F::find(&this->ht, 1, &data), FU_ERR_HT_NOT_INIT);
    // Find leaves the output alone here. After a miss in a table that has buckets it would be
    // null.
    EXPECT_EQ(data, &this->v[1]);
    EXPECT_EQ(F::del(&this->ht, 1, &data), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(F::first(&this->ht, &key, &data), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(F::traverse(&this->ht, 1, &key, &data), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(key, 3u);
    EXPECT_EQ(data, &this->v[1]);
    EXPECT_EQ(asserts.count(), 0);
    EXPECT_EQ(allocs.count(), 0);
    // The fixture destroys the table once more afterwards, so two calls in a row must both
    // succeed.
    EXPECT_EQ(F::destroy(&this->ht), FU_OK);
}

// A header that is all zero and never went through init is treated like a table of size 0.
TYPED_TEST(HtTest, ZeroedHeaderIsNotInitialised)
{
    using F = TypeParam;
    void *data = nullptr;
    EXPECT_EQ(F::find(&this->ht, 1, &data), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_ERR_HT_NOT_INIT);
}

TYPED_TEST(HtTest, DestroyFreesTableButNotData)
{
    using F = TypeParam;
    LiveBlocks nodes(F::node_mem);
    LiveBlocks arrays(F::array_mem);
    ASSERT_EQ(F::init(&this->ht, 47, nullptr), FU_OK);
    EXPECT_EQ(arrays.count(), 1);
    for (int i = 0; i < 16; i++) {
        this->v[i] = 1000 + i;
        // Spreads 16 distinct keys over buckets 0 to 2, so destroy has to free long chains and
        // pass over many empty buckets. For i = 4 the 32-bit key is 1 + 47 * 4 = 189, which is in
        // bucket 1.
        ASSERT_EQ(F::insert(&this->ht, F::key_in(i % 3, 47, i), &this->v[i]), FU_OK);
    }
    EXPECT_EQ(nodes.count(), 16);
    EXPECT_EQ(F::destroy(&this->ht), FU_OK);
    // Destroy also clears the header. Without this, the find below would follow a pointer to the
    // freed array.
    EXPECT_EQ(this->ht.size, 0u);
    EXPECT_EQ(this->ht.buckets, nullptr);
    EXPECT_EQ(nodes.count(), 0);
    EXPECT_EQ(arrays.count(), 0);
    // The table stores the data pointers but does not own what they point to; releasing that stays
    // with the caller.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(this->v[i], 1000 + i);
    void *data = nullptr;
    EXPECT_EQ(F::find(&this->ht, 1, &data), FU_ERR_HT_NOT_INIT);
    // Ready for a new init.
    EXPECT_EQ(F::init(&this->ht, 3, nullptr), FU_OK);
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_OK);
}

TYPED_TEST(HtTest, NullArgumentsAreRefused)
{
    using F = TypeParam;
    using K = typename F::key_t;
    ASSERT_EQ(F::init(&this->ht, 5, nullptr), FU_OK);
    ASSERT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_OK);
    K key = 0;
    void *data = nullptr;
    struct Case {
        int asserts;
        u32 rc;
    };
    auto *t = &this->ht;
    // The calls run while this list is being built, from top to bottom, so their results are
    // already fixed when the loop compares them. Each call leaves out exactly one argument.
    const std::vector<Case> cases = {
        {1, F::init(nullptr, 5, nullptr)},
        {1, F::insert(nullptr, 2, &this->v[2])},
        {1, F::insert(t, 2, nullptr)},
        {1, F::find(nullptr, 1, &data)},
        {1, F::find(t, 1, nullptr)},
        {1, F::del(nullptr, 1, &data)},
        {1, F::del(t, 1, nullptr)},
        {1, F::first(nullptr, &key, &data)},
        {1, F::first(t, nullptr, &data)},
        {1, F::first(t, &key, nullptr)},
        {1, F::traverse(nullptr, 1, &key, &data)},
        {1, F::traverse(t, 1, nullptr, &data)},
        {1, F::traverse(t, 1, &key, nullptr)},
        {1, F::destroy(nullptr)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, FU_ERR_BAD_ARG);

    // Every missing argument fires its own assertion before the return.
    AssertCounter asserts;
    // The table and the data are both missing, which gives two assertions. The traverse below adds
    // three, for the table and its two outputs, so the count reaches 5.
    EXPECT_EQ(F::insert(nullptr, 2, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(asserts.count(), 2);
    EXPECT_EQ(F::traverse(nullptr, 1, nullptr, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(asserts.count(), 5);

    // Nothing changed.
    EXPECT_EQ(this->walk(), (std::vector<K>{1}));
}

TYPED_TEST(HtTest, FailedInitKeepsSizeWithoutBuckets)
{
    using F = TypeParam;
    // The next allocation is the one for the bucket array, so init fails after it has taken the
    // size.
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(F::init(&this->ht, 47, nullptr), FU_ERR_NO_MEMORY);
    // The size alone does not show that a table can be used: it is already 47 here. The missing
    // buckets are what make the calls below refuse it.
    EXPECT_EQ(this->ht.size, 47u);
    EXPECT_EQ(this->ht.buckets, nullptr);
    // Such a table is refused until it is initialised again.
    void *data = nullptr;
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(F::find(&this->ht, 1, &data), FU_ERR_HT_NOT_INIT);
    // A second init is allowed without a destroy in between, as the failed one left nothing
    // allocated.
    EXPECT_EQ(F::init(&this->ht, 47, nullptr), FU_OK);
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_OK);
}

TYPED_TEST(HtTest, BucketArrayTooLargeForOneBlockIsRefused)
{
    using F = TypeParam;
    AllocCounter allocs;
    // With 8-byte pointers this many buckets would need about 32 GiB, a byte count that no longer
    // fits into 32 bits. The request is turned down before an allocation is tried, so a shortened
    // size cannot yield an array that is too small.
    EXPECT_EQ(F::init(&this->ht, 0xffffffffu, nullptr), FU_ERR_NO_MEMORY);
    EXPECT_EQ(this->ht.buckets, nullptr);
    EXPECT_EQ(allocs.count(), 0);
}

TYPED_TEST(HtTest, FailedInsertLeavesTableUnchanged)
{
    using F = TypeParam;
    using K = typename F::key_t;
    ASSERT_EQ(F::init(&this->ht, 4, nullptr), FU_OK);
    ASSERT_EQ(F::insert(&this->ht, 1, &this->v[1]), FU_OK);
    // Key 5 is new, so its insert has to allocate an entry, and that allocation fails.
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(F::insert(&this->ht, 5, &this->v[5]), FU_ERR_NO_MEMORY);
    EXPECT_EQ(this->walk(), (std::vector<K>{1}));
    void *data = nullptr;
    EXPECT_EQ(F::find(&this->ht, 5, &data), FU_ERR_HT_NOT_FOUND);
    // A replace needs no allocation and still works while allocations fail.
    kelvo_test::fail_next_alloc();
    EXPECT_EQ(F::insert(&this->ht, 1, &this->v[2]), FU_OK);
    // The replace did not use up the failure armed above. Left in place, it would hit the next
    // allocation of some later test.
    kelvo_test::reset_alloc_failures();
}

// Counts its calls; buckets by the key's second byte.
template <typename F> struct CountingHash {
    // Each family has its own counter, since the two instantiations are different types. It also
    // counts inserts, so a test has to set it to 0 before it measures.
    static inline int calls = 0;
    static u32 fn(typename F::table_t *t, typename F::key_t key)
    {
        calls++;
        return static_cast<u32>((key >> 8) % t->size);
    }
    // Answers out of range on purpose.
    static u32 too_big(typename F::table_t *t, typename F::key_t key)
    {
        // Gives a number from size to 2 * size - 1, which is never a valid bucket. Reduced modulo
        // size again, it leads back to the bucket of the default function.
        return static_cast<u32>(key % t->size) + t->size;
    }
};

TYPED_TEST(HtTest, CustomHashFunctionPlacesEntriesAndIsCalledOncePerLookup)
{
    using F = TypeParam;
    using K = typename F::key_t;
    using H = CountingHash<F>;
    ASSERT_EQ(F::init(&this->ht, 4, &H::fn), FU_OK);
    EXPECT_EQ(this->ht.hash_fn, &H::fn);
    // 0x100 -> bucket 1, 0x000 and 0x0ff -> bucket 0, 0x300 -> bucket 3.
    for (K k : {K{0x100}, K{0x000}, K{0x0ff}, K{0x300}})
        ASSERT_EQ(F::insert(&this->ht, k, &this->v[1]), FU_OK);
    // 0x0ff and 0x000 are both below 0x100 and share bucket 0; 0x0ff was inserted later and so
    // comes first. The default function would have put 0x0ff into bucket 3.
    EXPECT_EQ(this->walk(), (std::vector<K>{0x0ff, 0x000, 0x100, 0x300}));

    H::calls = 0;
    void *data = nullptr;
    EXPECT_EQ(F::find(&this->ht, 0x100, &data), FU_OK);
    EXPECT_EQ(H::calls, 1);
    EXPECT_EQ(F::find(&this->ht, 0x101, &data), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(H::calls, 2);
    // For a new key, the search for an existing entry and the linking of the new one must share a
    // single computed bucket, so the count goes up by one and not by two.
    EXPECT_EQ(F::insert(&this->ht, 0x200, &this->v[2]), FU_OK);
    EXPECT_EQ(H::calls, 3);
}

TYPED_TEST(HtTest, OutOfRangeBucketIsReportedAndReduced)
{
    using F = TypeParam;
    using K = typename F::key_t;
    ASSERT_EQ(F::init(&this->ht, 4, &CountingHash<F>::too_big), FU_OK);
    {
        // Covers the insert alone. The function answers out of range on each call, so the lookups
        // further down are kept out of this count.
        AssertCounter asserts;
        ASSERT_EQ(F::insert(&this->ht, 6, &this->v[6]), FU_OK);
        EXPECT_EQ(asserts.count(), 1);
    }
    EXPECT_NE(this->ht.buckets[2], nullptr); // (6 % 4 + 4) % 4
    void *data = nullptr;
    // The lookup must reduce the bucket in the same way as the insert did, or it would search the
    // wrong chain or read past the array.
    EXPECT_EQ(F::find(&this->ht, 6, &data), FU_OK);
    EXPECT_EQ(data, &this->v[6]);
    EXPECT_EQ(this->walk(), (std::vector<K>{6}));
}

TYPED_TEST(HtTest, DefaultHashIsKeyModuloSize)
{
    using F = TypeParam;
    ASSERT_EQ(F::init(&this->ht, 47, nullptr), FU_OK);
    EXPECT_EQ(this->ht.hash_fn, F::default_hash);
    EXPECT_EQ(F::modulo(&this->ht, 0), 0u);
    EXPECT_EQ(F::modulo(&this->ht, 46), 46u);
    EXPECT_EQ(F::modulo(&this->ht, 47), 0u);
    // The largest 32-bit key shows that the modulo is taken unsigned; as a signed -1 it would not
    // give this bucket.
    EXPECT_EQ(F::modulo(&this->ht, 0xffffffffu), 0xffffffffu % 47);
    AssertCounter asserts;
    // Without a table there is no size to divide by, so the function asserts and answers with
    // bucket 0.
    EXPECT_EQ(F::modulo(nullptr, 5), 0u);
    EXPECT_EQ(asserts.count(), 1);
}

TYPED_TEST(HtTest, RandomContentsMatchAReferenceMap)
{
    using F = TypeParam;
    using K = typename F::key_t;
    ASSERT_EQ(F::init(&this->ht, 47, nullptr), FU_OK);
    std::map<K, void *> ref;
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 3000; i++) {
        // Just 500 different keys for 3000 steps, so replacing and deleting existing keys happens
        // often. For 64-bit keys the factor copies the number into both words: 3 becomes
        // 0x300000003.
        K key = static_cast<K>(rng() % 500) * (std::is_same_v<K, u64> ? 0x100000001ull : 1);
        void *data = &this->v[rng() % 16];
        void *out = nullptr;
        // Two of three steps insert on average, so the table fills up while deletes keep breaking
        // into its chains.
        switch (rng() % 3) {
        case 0:
        case 1:
            ASSERT_EQ(F::insert(&this->ht, key, data), FU_OK);
            ref[key] = data;
            break;
        default:
            // The reference map says beforehand which result is right. The key may be erased from
            // it only after this check and the comparison of the data.
            ASSERT_EQ(F::del(&this->ht, key, &out), ref.count(key) ? FU_OK : FU_ERR_HT_NOT_FOUND);
            if (ref.count(key)) {
                EXPECT_EQ(out, ref[key]);
                ref.erase(key);
            }
        }
    }
    for (const auto &[key, data] : ref) {
        void *out = nullptr;
        ASSERT_EQ(F::find(&this->ht, key, &out), FU_OK);
        EXPECT_EQ(out, data);
    }
    // Every entry exactly once; two walks agree; buckets ascend.
    auto keys = this->walk();
    EXPECT_EQ(keys, this->walk());
    // Needs the keys in walk order, so it has to come before the sort below.
    for (size_t i = 1; i < keys.size(); i++)
        EXPECT_LE(F::modulo(&this->ht, keys[i - 1]), F::modulo(&this->ht, keys[i]));
    // The map yields its keys in ascending order, so the walked keys are sorted to match. Equal
    // lists then rule out lost entries as well as entries handed out twice.
    std::sort(keys.begin(), keys.end());
    std::vector<K> expected;
    for (const auto &entry : ref)
        expected.push_back(entry.first);
    EXPECT_EQ(keys, expected);
}

TEST(Hashtable64, KeysDifferingOnlyInHighWordAreDistinct)
{
    fu_hashtable_64_t ht{};
    // With 8 buckets both keys below fall into bucket 5, so nothing but a comparison of the full
    // 64 bits can tell them apart.
    ASSERT_EQ(fu_hashtable_64_init(&ht, 8, nullptr), FU_OK);
    int a = 1, b = 2;
    const u64 low = 0x5;
    const u64 high = 0x100000005ull; // same low word, same bucket
    ASSERT_EQ(fu_hashtable_64_insert(&ht, low, &a), FU_OK);
    ASSERT_EQ(fu_hashtable_64_insert(&ht, high, &b), FU_OK);
    void *data = nullptr;
    ASSERT_EQ(fu_hashtable_64_find(&ht, low, &data), FU_OK);
    EXPECT_EQ(data, &a);
    ASSERT_EQ(fu_hashtable_64_find(&ht, high, &data), FU_OK);
    EXPECT_EQ(data, &b);
    u64 key = 0;
    ASSERT_EQ(fu_hashtable_64_get_first(&ht, &key, &data), FU_OK);
    // The key with the high word set was inserted last and heads the chain. Traverse must then
    // find exactly this entry to continue with the low key: matching on the low word alone could
    // confuse the two.
    EXPECT_EQ(key, high);
    ASSERT_EQ(fu_hashtable_64_traverse(&ht, high, &key, &data), FU_OK);
    EXPECT_EQ(key, low);
    EXPECT_EQ(fu_hashtable_64_traverse(&ht, low, &key, &data), FU_ERR_HT_END);
    EXPECT_EQ(fu_hashtable_64_destroy(&ht), FU_OK);
}

TEST(Hashtable64, DefaultHashUsesWholeKey)
{
    fu_hashtable_64_t ht{};
    ASSERT_EQ(fu_hashtable_64_init(&ht, 7, nullptr), FU_OK);
    // 2^32 mod 7 = 4, not 0: the high word takes part in the bucket.
    EXPECT_EQ(fu_hashtable_64_modulo_size_hash_fn(&ht, 0x100000000ull), 4u);
    EXPECT_EQ(fu_hashtable_64_destroy(&ht), FU_OK);
}

} // namespace
