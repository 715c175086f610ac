// Memory types: the value/name table, their registration with the tracked
// allocator at load, and the traced allocation and free of fu_mem.h.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation_env.h"
#include "fsmutils.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

using kelvo_test::debug_events;
using kelvo_test::loqet_lines;

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the second on against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // A longer result is cut to 511 characters by vsnprintf. The trace lines built with it below
    // are far shorter.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// One lookup and its expected name; a null name stands for an id that has no row.
struct FindCase {
    u32 id;
    const char *name;  // nullptr: no row
};

TEST(MemTypeTable, FindByIdTable)
{
    // Takes both sides of the gaps at 39 to 41 and at 47, the last row at 68, and ids far beyond
    // the table, where the lookup must give null.
    const FindCase cases[] = {
        {0, "FU_MEM_NONE"},
        {1, "FU_MEM_fu_fsm_event_t"},
        {3, "FU_MEM_fu_cq_node_t"},
        {11, "FU_MEM_fu_hashtable_node_t"},
        {38, "FU_MEM_fu_tca_mem_type_t"},
        {39, nullptr},
        {40, nullptr},
        {41, nullptr},
        {42, "FU_MEM_fu_pavo_wrap_t"},
        {46, "FU_MEM_fu_lock_ev_buf_t"},
        {47, nullptr},
        {48, "FU_MEM_fu_pavo_mcast_recip_t"},
        {56, "FU_MEM_fu_tilb_uri_array"},
        {67, "FU_MEM_fu_pacer_cq_t"},
        {68, "FU_MEM_MAX"},
        {69, nullptr},
        {1000, nullptr},
        {0xffffffffu, nullptr},
    };
    for (const FindCase &c : cases) {
        const char *name = __fu_mem_type_t_find(c.id);
        if (c.name) {
            EXPECT_STREQ(name, c.name) << "id " << c.id;
        } else {
            EXPECT_EQ(name, nullptr) << "id " << c.id;
        }
    }
}

TEST(MemTypeTable, EveryNameRoundTripsAndMatchesTheEnum)
{
    int rows = 0;
    // Runs two ids past the last row, so a stray row just behind FU_MEM_MAX would raise the count.
    for (u32 id = 0; id <= 70; ++id) {
        const char *name = __fu_mem_type_t_find(id);
        if (!name)
            continue;
        ++rows;
        EXPECT_EQ(std::strncmp(name, "FU_MEM_", 7), 0) << name;
        // Looking the name up again must lead back to the same id, which would fail for the later
        // of two rows that shared a name.
        EXPECT_EQ(__fu_mem_type_t_str2enum(name), id) << name;
    }
    EXPECT_EQ(rows, 69 - 4);  // ids 0 to 68 without 39, 40, 41 and 47
    EXPECT_EQ(FU_MEM_fu_cq_node_t, 3);
    EXPECT_EQ(FU_MEM_fu_pavo_wrap_t, 42);
    EXPECT_EQ(FU_MEM_fu_pavo_mcast_recip_t, 48);
    EXPECT_EQ(FU_MEM_MAX, 68);
    EXPECT_EQ(sizeof(fu_mem_type_t), 4u);
}

TEST(MemTypeTable, Str2EnumIgnoresCaseAndGivesNoneForUnknown)
{
    // Case is ignored, but the whole name must match: a missing prefix or a trailing space makes
    // it unknown. Unknown names give 0, which is also the value of FU_MEM_NONE, so a caller can't
    // tell the two apart from the result.
    struct {
        const char *name;
        u32 id;
    } cases[] = {
        {"fu_mem_fu_cq_node_t", 3},
        {"FU_MEM_FU_CQ_NODE_T", 3},
        {"FU_MEM_fu_cq_node_t", 3},
        {"FU_MEM_MAX", 68},
        {"FU_MEM_NONE", 0},
        {"FU_MEM_fu_pacer_cq_t", 67},
        {"", 0},
        {"FU_MEM_no_such_type", 0},
        {"fu_cq_node_t", 0},
        {"FU_MEM_fu_cq_node_t ", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__fu_mem_type_t_str2enum(c.name), c.id) << '"' << c.name << '"';
}

TEST(MemTypeTable, Str2EnumWithNullNameAssertsAndGivesNone)
{
    // The assertion prints its line to standard output and execution goes on, so the output is
    // captured and the result can still be checked.
    testing::internal::CaptureStdout();
    u32 id = __fu_mem_type_t_str2enum(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, 0u);
    EXPECT_STREQ(fsm_err_buf, "FSM_ASSERT\n");
    // Only the function name and the bracket are looked for, so the test doesn't depend on where
    // in its source the assertion stands.
    EXPECT_NE(out.find("__fu_mem_type_t_str2enum("), std::string::npos);
}

TEST(MemTypeRegistration, NamesRegisteredWithTrackedAllocatorAtLoad)
{
    EXPECT_EQ(kolt_ctl_init_calls(FU_UUID), 1u);
    EXPECT_STREQ(kolt_ctl_module_name(FU_UUID), "FSM Utils");
    // Ids 0 to 67 are registered. FU_MEM_MAX is 68 and serves as the number of types, so it must
    // not appear as a type itself.
    ASSERT_EQ(kolt_ctl_type_count(FU_UUID), 68u);
    for (u32 id = 0; id < 68; ++id) {
        const char *want = __fu_mem_type_t_find(id);
        const char *got = kolt_ctl_type_name(FU_UUID, id);
        // The gaps in the table must be gaps in the registration too, with no name under those
        // ids.
        if (want) {
            EXPECT_STREQ(got, want) << "id " << id;
        } else {
            EXPECT_EQ(got, nullptr) << "id " << id;
        }
        if (got) {
            EXPECT_STRNE(got, "FU_MEM_MAX");
        }
    }
    EXPECT_STREQ(kolt_ctl_type_name(FU_UUID, 67), "FU_MEM_fu_pacer_cq_t");
    EXPECT_STREQ(kolt_ctl_type_name(FU_UUID, 0), "FU_MEM_NONE");
}

// The reset puts the allocation counters, injected failures and trace switches back, so a test can
// compare call counts directly.
class MemTest : public ::testing::Test {
protected:
    void SetUp() override { kelvo_test::reset_foundation_stand_ins(); }
    void TearDown() override { kelvo_test::reset_foundation_stand_ins(); }
};

TEST_F(MemTest, MallocGivesZeroFilledBlock)
{
    // A block handed back dirty and taken again still reads as zeros.
    void *p = fu_int_malloc("f.c", 1, "fn", FU_MEM_fu_fsm_event_t, 200);
    ASSERT_NE(p, nullptr);
    // Fills the block with a non-zero pattern before it is freed, so memory that gets reused
    // without clearing would be noticed in the loop below.
    std::memset(p, 0xa5, 200);
    fu_int_free("f.c", 2, "fn", &p);
    for (int round = 0; round < 3; ++round) {
        auto *q = static_cast<unsigned char *>(fu_int_malloc("f.c", 3, "fn", FU_MEM_fu_fsm_event_t, 200));
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(q[i], 0) << "byte " << i;
        std::memset(q, 0x5a, 200);
        // The free call takes the address of a void pointer, and the address of q has another
        // type, so the pointer is copied first.
        void *v = q;
        fu_int_free("f.c", 4, "fn", &v);
    }
}

TEST_F(MemTest, BlocksAreAccountedToLibraryAndType)
{
    // Live blocks and bytes are compared with these starting values, so blocks of this type that
    // already exist don't disturb the test.
    const u32 blocks = kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_cq_node_t);
    const u64 bytes = kolt_ctl_live_bytes(FU_UUID, FU_MEM_fu_cq_node_t);
    void *a = fu_int_malloc("f.c", 1, "fn", FU_MEM_fu_cq_node_t, 24);
    void *b = fu_int_malloc("f.c", 1, "fn", FU_MEM_fu_cq_node_t, 40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_cq_node_t), blocks + 2);
    // 24 + 40 = 64 bytes for the two blocks. After the first is freed, the 40 of the second
    // remain.
    EXPECT_EQ(kolt_ctl_live_bytes(FU_UUID, FU_MEM_fu_cq_node_t), bytes + 64);
    u32 module = 0, type = 0, size = 0;
    // Has to come before the block is freed, as the lookup goes by the address of a live block.
    ASSERT_EQ(kolt_ctl_block_info(b, &module, &type, &size), 0);
    EXPECT_EQ(module, FU_UUID);
    EXPECT_EQ(type, static_cast<u32>(FU_MEM_fu_cq_node_t));
    EXPECT_EQ(size, 40u);
    fu_int_free("f.c", 2, "fn", &a);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_cq_node_t), blocks + 1);
    EXPECT_EQ(kolt_ctl_live_bytes(FU_UUID, FU_MEM_fu_cq_node_t), bytes + 40);
    fu_int_free("f.c", 2, "fn", &b);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_cq_node_t), blocks);
    EXPECT_EQ(kolt_ctl_live_bytes(FU_UUID, FU_MEM_fu_cq_node_t), bytes);
    // Absolute numbers work here, unlike the live counts above, because the fixture has just reset
    // the call counters.
    EXPECT_EQ(kolt_ctl_alloc_calls(), 2u);
    EXPECT_EQ(kolt_ctl_free_calls(), 2u);
}

TEST_F(MemTest, MallocAndFreeAreTracedAtLevel101)
{
    kelvo_test::set_debug_history(true);
    kelvo_test::set_debug_print(true);
    void *p = fu_int_malloc("../utils/fsmutils/cqueue.cpp", 120, "fu_cq_enqueue_tail",
                            FU_MEM_fu_cq_node_t, 28);
    ASSERT_NE(p, nullptr);
    const std::string malloc_line =
        format("Malloc in fu_cq_enqueue_tail@../utils/fsmutils/cqueue.cpp[120]-ty[3]%p[28]\n", p);
    // Must be built before the free call, which sets p to null; afterwards the address expected in
    // the trace would be gone.
    const std::string free_line =
        format("Free ptr in fu_cq_remove_node@../utils/fsmutils/cqueue.cpp[300] for addr %p\n", p);
    fu_int_free("../utils/fsmutils/cqueue.cpp", 300, "fu_cq_remove_node", &p);
    EXPECT_EQ(p, nullptr);

    auto events = debug_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, 101u);
    EXPECT_EQ(events[0].text, malloc_line);
    EXPECT_EQ(events[1].level, 101u);
    EXPECT_EQ(events[1].text, free_line);
    // The debug print must show the same two lines as the history, in the same order.
    auto lines = loqet_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], malloc_line);
    EXPECT_EQ(lines[1], free_line);
}

TEST_F(MemTest, OnlyLevel101PrintsTheTraces)
{
    // Turns on level 100 alone. The allocation traces are at 101, so nothing may be printed.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 1);
    void *p = fu_int_malloc("f.c", 1, "fn", FU_MEM_uint16, 2);
    fu_int_free("f.c", 2, "fn", &p);
    EXPECT_TRUE(loqet_lines().empty());
}

TEST_F(MemTest, TracesOffFormatNothing)
{
    // The caller's place is only read to format a trace; with the history and
    // every print level off, none is formatted.
    kelvo_test::set_debug_history(false);
    kelvo_test::set_debug_print(false);
    // Address 1 can't be read as a string, so formatting the file or function name in a trace
    // would crash the test.
    const char *unreadable = reinterpret_cast<const char *>(static_cast<uintptr_t>(1));
    void *p = fu_int_malloc(unreadable, 1, unreadable, FU_MEM_uint16, 2);
    ASSERT_NE(p, nullptr);
    fu_int_free(unreadable, 2, unreadable, &p);
    EXPECT_EQ(p, nullptr);
    // The failure path has a trace of its own, and it too must leave the place unread while the
    // sinks are off.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_int_malloc(unreadable, 3, unreadable, FU_MEM_uint16, 2), nullptr);
    EXPECT_TRUE(debug_events().empty());
    EXPECT_TRUE(loqet_lines().empty());
}

TEST_F(MemTest, FailedMallocIsTracedAndGivesNull)
{
    kelvo_test::set_debug_history(true);
    const u32 blocks = kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t);
    // Makes the next allocation fail and only that one; the call further down succeeds again.
    kolt_ctl_fail_alloc(0, 1);
    void *p = fu_int_malloc("../utils/fsmutils/pavo_wrap.cpp", 77, "fu_gwrap_new", FU_MEM_fu_gwrap_t, 232);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), blocks);
    auto events = debug_events();
    // A failed allocation leaves a single record, the failure line in place of the usual one, and
    // the live count above stays as it was.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Malloc Failure in fu_gwrap_new@../utils/fsmutils/pavo_wrap.cpp[77] for size 232\n");
    // The next allocation works again.
    p = fu_int_malloc("f.c", 1, "fn", FU_MEM_fu_gwrap_t, 232);
    EXPECT_NE(p, nullptr);
    fu_int_free("f.c", 1, "fn", &p);
}

TEST_F(MemTest, MacrosPassTheCallersPlace)
{
    kelvo_test::set_debug_history(true);
    // Holds the line number of the allocation, so FU_MALLOC must stay on the line directly below.
    // Anything put between the two, even a comment, makes the expected place wrong.
    int line = __LINE__ + 1;
    auto *node = static_cast<int *>(FU_MALLOC(FU_MEM_kesk_datum_t, 8));
    ASSERT_NE(node, nullptr);
    // The macro takes the variable itself and sets it to null, whatever its pointer type.
    FU_FREE(node);
    EXPECT_EQ(node, nullptr);
    auto events = debug_events();
    ASSERT_EQ(events.size(), 2u);
    // TestBody is the name GoogleTest gives the method that a test's body becomes, so that is the
    // function name the macros pass on.
    const std::string where = std::string("TestBody@") + __FILE__ + "[" + std::to_string(line) + "]";
    // A search that may only match at position 0 is a test for a prefix. The address and size
    // behind the type are left out of the comparison.
    EXPECT_EQ(events[0].text.rfind("Malloc in " + where + "-ty[5]", 0), 0u) << events[0].text;
    EXPECT_EQ(events[1].text.rfind("Free ptr in TestBody@", 0), 0u) << events[1].text;
}

}  // namespace
