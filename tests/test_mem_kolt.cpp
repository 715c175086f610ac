// The tracked-allocator stand-in: accounting, reallocation and injected failures.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kolt.h"
#include "kolt_ctl.h"
#include "platform_env.h"

namespace {

constexpr uint32_t kModule = 900;  // a module of this test only

class KoltTest : public ::testing::Test {
protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }
};

TEST_F(KoltTest, InitKeepsNamesAndCountsCalls)
{
    static const char *const names[] = {"NONE", "A", nullptr, "C"};
    EXPECT_EQ(kolt_ctl_init_calls(kModule + 1), 0u);
    EXPECT_EQ(kolt_ctl_module_name(kModule + 1), nullptr);
    EXPECT_EQ(kolt_init("Test Module", kModule + 1, names, 4), 0);
    EXPECT_EQ(kolt_ctl_init_calls(kModule + 1), 1u);
    EXPECT_STREQ(kolt_ctl_module_name(kModule + 1), "Test Module");
    EXPECT_EQ(kolt_ctl_type_count(kModule + 1), 4u);
    EXPECT_STREQ(kolt_ctl_type_name(kModule + 1, 1), "A");
    EXPECT_EQ(kolt_ctl_type_name(kModule + 1, 2), nullptr);
    EXPECT_EQ(kolt_ctl_type_name(kModule + 1, 4), nullptr);
}

TEST_F(KoltTest, AllocFreeAccountPerModuleAndType)
{
    void *a = kolt_alloc(kModule, 2, 10);
    void *b = kolt_alloc(kModule, 2, 30);
    void *c = kolt_alloc(kModule, 5, 7);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 2), 2u);
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 2), 40u);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 5), 1u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kModule), 3u);
    EXPECT_EQ(kolt_ctl_total_allocs(kModule, 2), 2u);
    kolt_free(a);
    kolt_free(b);
    kolt_free(c);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 2), 0u);
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 2), 0u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kModule), 0u);
    EXPECT_EQ(kolt_ctl_total_allocs(kModule, 2), 2u);
    EXPECT_EQ(kolt_ctl_alloc_calls(), 3u);
    EXPECT_EQ(kolt_ctl_free_calls(), 3u);
}

TEST_F(KoltTest, FreeOfNullIsAcceptedAndCounted)
{
    kolt_free(nullptr);
    EXPECT_EQ(kolt_ctl_free_calls(), 1u);
    EXPECT_EQ(kolt_ctl_free_null_calls(), 1u);
    EXPECT_EQ(kolt_ctl_bad_free_calls(), 0u);
}

TEST_F(KoltTest, ReallocKeepsContentsTypeAndAccounting)
{
    auto *p = static_cast<char *>(kolt_alloc(kModule, 31, 8));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcdefg", 8);
    auto *q = static_cast<char *>(kolt_realloc(p, 4096));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "abcdefg");
    uint32_t module = 0, type = 0, size = 0;
    ASSERT_EQ(kolt_ctl_block_info(q, &module, &type, &size), 0);
    EXPECT_EQ(module, kModule);
    EXPECT_EQ(type, 31u);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 31), 1u);
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 31), 4096u);
    EXPECT_EQ(kolt_ctl_total_allocs(kModule, 31), 1u);
    kolt_free(q);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 31), 0u);
}

TEST_F(KoltTest, FailedReallocKeepsTheOldBlock)
{
    auto *p = static_cast<char *>(kolt_alloc(kModule, 31, 4));
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    kolt_ctl_fail_realloc(1);
    EXPECT_EQ(kolt_realloc(p, 100), nullptr);
    EXPECT_EQ(p[0], 'x');
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 31), 4u);
    void *q = kolt_realloc(p, 100);
    ASSERT_NE(q, nullptr);
    kolt_free(q);
    EXPECT_EQ(kolt_realloc(nullptr, 10), nullptr);
    EXPECT_EQ(kolt_ctl_realloc_calls(), 3u);
}

TEST_F(KoltTest, InjectedAllocFailuresAfterSkip)
{
    kolt_ctl_fail_alloc(2, 2);
    void *got[5];
    for (void *&g : got)
        g = kolt_alloc(kModule, 1, 16);
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_EQ(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 1), 3u);
    for (void *g : got)
        if (g)
            kolt_free(g);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 1), 0u);
}

// A freed small block may be handed out again (of the same size class, to
// any type): it is accounted afresh, and until then it is no live block, so
// that a second free of it is refused.  A block grown past the reused sizes
// and blocks of other sizes keep their contents and counts.
TEST_F(KoltTest, FreedSmallBlocksAreReusedWithTheirCountsKept)
{
    auto *a = static_cast<char *>(kolt_alloc(kModule, 3, 24));
    ASSERT_NE(a, nullptr);
    kolt_free(a);
    // Without reuse (under AddressSanitizer) a freed block is not looked at.
    const bool reuses = kolt_ctl_reuses_blocks() != 0;
    const uint32_t bad = reuses ? 1 : 0;
    if (reuses) {
        EXPECT_EQ(kolt_ctl_block_info(a, nullptr, nullptr, nullptr), -1);
        kolt_free(a);
    }
    EXPECT_EQ(kolt_ctl_bad_free_calls(), bad);
    auto *b = static_cast<char *>(kolt_alloc(kModule, 4, 30));  // the same class of 32 bytes
    ASSERT_NE(b, nullptr);
    std::memset(b, 'b', 30);
    uint32_t type = 0, size = 0;
    ASSERT_EQ(kolt_ctl_block_info(b, nullptr, &type, &size), 0);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 3), 0u);
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 4), 30u);
    EXPECT_EQ(kolt_ctl_total_allocs(kModule, 3), 1u);
    EXPECT_EQ(kolt_ctl_total_allocs(kModule, 4), 1u);
    auto *c = static_cast<char *>(kolt_realloc(b, 1000));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[29], 'b');
    auto *d = static_cast<char *>(kolt_realloc(c, 17));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[16], 'b');
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 4), 17u);
    kolt_free(d);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kModule), 0u);
    EXPECT_EQ(kolt_ctl_live_bytes(kModule, 4), 0u);
    // Many at once: each its own block.
    std::vector<char *> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(static_cast<char *>(kolt_alloc(kModule, 5, 1 + i % 256)));
        ASSERT_NE(many.back(), nullptr);
        std::memset(many.back(), i, 1 + i % 256);
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(many[i][i % 256], (char)i) << i;
    for (char *m : many)
        kolt_free(m);
    EXPECT_EQ(kolt_ctl_live_blocks(kModule, 5), 0u);
    EXPECT_EQ(kolt_ctl_bad_free_calls(), bad);
}

// The counts stay right whichever module was used last: when a module's
// types grow while blocks of it are live, when another module comes between,
// and while an injected failure is armed and after it is spent.
TEST_F(KoltTest, CountsStayRightAcrossModulesGrowthAndFailures)
{
    constexpr uint32_t kOwn = kModule + 2, kOther = kModule + 3;
    kolt_free(kolt_alloc(kOwn, 1, 16));  // a block of the class to take back
    void *a = kolt_alloc(kOwn, 1, 16);
    void *b = kolt_alloc(kOwn, 40, 16);  // a type the module did not count yet
    ASSERT_TRUE(a && b);
    kolt_free(a);
    EXPECT_EQ(kolt_ctl_live_blocks(kOwn, 1), 0u);
    EXPECT_EQ(kolt_ctl_live_bytes(kOwn, 1), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(kOwn, 40), 1u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kOwn), 1u);

    void *c = kolt_alloc(kOther, 2, 16);
    ASSERT_NE(c, nullptr);
    kolt_free(b);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kOwn), 0u);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kOther), 1u);
    kolt_free(c);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kOther), 0u);

    kolt_ctl_reset();
    kolt_ctl_fail_alloc(1, 1);
    void *x = kolt_alloc(kOwn, 1, 16);
    kolt_free(x);
    void *y = kolt_alloc(kOwn, 1, 16);
    void *z = kolt_alloc(kOwn, 1, 16);
    void *w = kolt_alloc(kOwn, 1, 16);
    EXPECT_NE(x, nullptr);
    EXPECT_EQ(y, nullptr);
    ASSERT_TRUE(z && w);
    EXPECT_EQ(kolt_ctl_live_blocks(kOwn, 1), 2u);
    EXPECT_EQ(kolt_ctl_live_bytes(kOwn, 1), 32u);
    EXPECT_EQ(kolt_ctl_total_allocs(kOwn, 1), 5u);  // the two before, x, z and w
    kolt_free(z);
    kolt_free(w);
    EXPECT_EQ(kolt_ctl_module_live_blocks(kOwn), 0u);
    EXPECT_EQ(kolt_ctl_alloc_calls(), 4u);
    EXPECT_EQ(kolt_ctl_free_calls(), 3u);
    EXPECT_EQ(kolt_ctl_bad_free_calls(), 0u);
}

TEST_F(KoltTest, ResetClearsInjectedFailures)
{
    kolt_ctl_fail_alloc(0, 5);
    kolt_ctl_reset();
    void *p = kolt_alloc(kModule, 1, 1);
    EXPECT_NE(p, nullptr);
    kolt_free(p);
}

}  // namespace
