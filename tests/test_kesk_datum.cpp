// The owned copy of a store datum (lengths 0 and 16, refused arguments, an
// allocation failure at each step without a leak) and the walk over the
// installed store entries (empty table, every entry once, a stop).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "kesk_env.h"
#include "kolt_ctl.h"

namespace {

// Checks how fu_kesk_datum_copy builds its two-block copy and how fu_kesk_walk_kesk passes the
// entries of the table to a callback. The copy tests compare contents, block types and the
// module's live block count, so a leak shows as a changed count. The walk tests fill the table
// with bare entries, which the tear-down drops before the base class tears down.
class KeskDatum : public kelvo_test::KeskEnv {
  protected:
    void TearDown() override
    {
        kelvo_test::drop_bare_kesk_entries();
        KeskEnv::TearDown();
    }
    static uint32_t live() { return kolt_ctl_module_live_blocks(FU_UUID); }
};

TEST_F(KeskDatum, CopyOwnsItsBytes)
{
    kesk_datum_t empty{nullptr, 0};
    kesk_datum_t *copy = nullptr;
    ASSERT_EQ(fu_kesk_datum_copy(&empty, &copy), FU_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->len, 0u);
    EXPECT_EQ(copy->data, nullptr);
    // With length 0 there is no data block, so freeing the datum alone releases the whole copy.
    FU_FREE(copy);

    char bytes[16];
    for (int i = 0; i < 16; i++)
        bytes[i] = (char)(i * 7);
    kesk_datum_t src{bytes, 16};
    ASSERT_EQ(fu_kesk_datum_copy(&src, &copy), FU_OK);
    ASSERT_EQ(copy->len, 16u);
    ASSERT_NE(copy->data, (void *)bytes);
    EXPECT_EQ(std::memcmp(copy->data, bytes, 16), 0);
    // Byte 0 was 0 * 7 = 0; the copy must still read 0 after the source changes to 99.
    bytes[0] = 99;
    EXPECT_EQ(((char *)copy->data)[0], 0);
    uint32_t module = 0, type = 0, size = 0;
    ASSERT_EQ(kolt_ctl_block_info(copy, &module, &type, &size), 0);
    EXPECT_EQ(type, (uint32_t)FU_MEM_kesk_datum_t);
    ASSERT_EQ(kolt_ctl_block_info(copy->data, &module, &type, &size), 0);
    EXPECT_EQ(type, (uint32_t)FU_MEM_kesk_data);
    EXPECT_EQ(size, 16u);
    FU_FREE(copy->data);
    FU_FREE(copy);
}

TEST_F(KeskDatum, RefusedArgumentsAllocateNothing)
{
    char b[4] = {1, 2, 3, 4};
    kesk_datum_t src{b, 4}, hollow{nullptr, 4};
    kesk_datum_t sentinel;
    // The out pointer starts at a known address, so an unchanged value proves that a refused call
    // did not write to it.
    kesk_datum_t *copy = &sentinel;
    uint32_t before = live();
    EXPECT_EQ(fu_kesk_datum_copy(nullptr, &copy), FU_ERR_BAD_ARG);
    EXPECT_EQ(copy, &sentinel);
    EXPECT_EQ(fu_kesk_datum_copy(&src, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_kesk_datum_copy(&hollow, &copy), FU_ERR_BAD_ARG);
    EXPECT_EQ(copy, &sentinel);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskDatum, AllocationFailureAtEachStepLeavesNothing)
{
    char b[8] = {};
    kesk_datum_t src{b, 8};
    // Skip 0 fails the first allocation; skip 1 lets that one succeed and fails the second, so the
    // first block must be released again.
    for (uint32_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        uint32_t before = live();
        kesk_datum_t *copy = &src;
        kolt_ctl_fail_alloc(skip, 1);
        EXPECT_EQ(fu_kesk_datum_copy(&src, &copy), FU_ERR_NO_MEMORY);
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(live(), before);
    }
}

std::set<fu_kesk_entry_t *> seen;

u32 note(fu_kesk_entry_t *e, void *arg)
{
    seen.insert(e);
    ++*static_cast<u32 *>(arg);
    return FU_OK;
}

u32 stop_second(fu_kesk_entry_t *, void *arg)
{
    // The count goes up before the test, so the stopping call is counted too.
    return ++*static_cast<u32 *>(arg) == 2 ? 7u : FU_OK;
}

TEST_F(KeskDatum, WalkVisitsEveryEntryOnceOrStops)
{
    u32 calls = 0;
    // An empty table gives the end code without a callback, which leaves calls at 0 for the stop
    // check below.
    EXPECT_EQ(fu_kesk_walk_kesk(stop_second, &calls), FU_ERR_HT_END);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(fu_kesk_walk_kesk(nullptr, nullptr), FU_OK);

    std::set<fu_kesk_entry_t *> all = {kelvo_test::bare_kesk_entry(1, 20), kelvo_test::bare_kesk_entry(1, 21),
                                       kelvo_test::bare_kesk_entry(2, 20), kelvo_test::bare_kesk_entry(3, 1)};
    seen.clear();
    u32 visits = 0;
    EXPECT_EQ(fu_kesk_walk_kesk(note, &visits), FU_OK);
    // The set hides repeated visits, so the counter is needed too: 4 visits and 4 distinct entries
    // mean one visit each.
    EXPECT_EQ(visits, 4u);
    EXPECT_EQ(seen, all);
    EXPECT_EQ(fu_kesk_walk_kesk(stop_second, &calls), 7u);
    EXPECT_EQ(calls, 2u);
}

}  // namespace
