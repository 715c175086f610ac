// Queue core: order at both ends, capacity and high-water mark, insert before
// a node, removal of a given node, argument and header checks, time stamps,
// destroy, and allocation failure.
#include "fsmutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "container_probe.h"
#include "foundation_env.h"

namespace {

using kelvo_test::AssertCounter;

// Every invariant of a queue header and its chain.
::testing::AssertionResult chain_ok(const fu_cq_t &cq)
{
    // An empty queue has both ends NULL. The walk below then never starts, and the later checks
    // still demand a len of zero.
    if ((cq.head == nullptr) != (cq.tail == nullptr))
        return ::testing::AssertionFailure() << "one end NULL, the other set";
    if (cq.head != nullptr && cq.head->prev != nullptr)
        return ::testing::AssertionFailure() << "head has a prev";
    if (cq.tail != nullptr && cq.tail->next != nullptr)
        return ::testing::AssertionFailure() << "tail has a next";
    // The walk follows next, while last trails one node behind and starts as NULL, so the same
    // comparison fits the head and the later nodes. Because n grows only after a node's checks,
    // the messages number nodes from zero.
    u32 n = 0;
    const fu_cq_node_t *last = nullptr;
    for (const fu_cq_node_t *node = cq.head; node != nullptr; node = node->next) {
        if (node->prev != last)
            return ::testing::AssertionFailure() << "prev link broken at node " << n;
        if (node->cq != &cq)
            return ::testing::AssertionFailure() << "node " << n << " names another queue";
        if (node->data == nullptr)
            return ::testing::AssertionFailure() << "node " << n << " holds NULL data";
        last = node;
        // This bound also ends the walk when the next links form a loop. With len 2, the third
        // node visited makes n 3 and the check fails instead of running forever.
        if (++n > cq.len)
            return ::testing::AssertionFailure() << "chain longer than len " << cq.len;
    }
    // The walk has already ruled out a longer chain, so a mismatch here means that nodes are
    // missing: the chain ended before len was reached.
    if (n != cq.len)
        return ::testing::AssertionFailure() << "chain has " << n << " nodes, len " << cq.len;
    // Catches a tail that points at a node other than the one the next links end on. For an empty
    // queue both sides are NULL.
    if (last != cq.tail)
        return ::testing::AssertionFailure() << "chain does not end at tail";
    if (cq.max_len_ever < cq.len)
        return ::testing::AssertionFailure() << "high-water mark below len";
    return ::testing::AssertionSuccess();
}

// Data values, walking from the head.
std::vector<int> contents(const fu_cq_t &cq)
{
    // Only head and next are used, so this works on a header whose tail is missing. It reads
    // through data as an int, so the items must still be alive; chain_ok merely compares data with
    // NULL.
    std::vector<int> out;
    for (const fu_cq_node_t *node = cq.head; node != nullptr; node = node->next)
        out.push_back(*static_cast<int *>(node->data));
    return out;
}

// Fixture with an unbounded, empty queue. TearDown checks the chain and then releases the nodes,
// so a test that damages the header must repair it before it returns. A test that wants a capacity
// calls fu_cq_init again while the queue is still empty, because init drops any linked nodes
// without releasing them.
class CqTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fu_cq_init(&cq, 0), FU_OK); }
    void TearDown() override
    {
        // The check has to come before the destroy, which resets the header to an empty one that
        // would pass whatever the test left behind. EXPECT rather than ASSERT lets the destroy run
        // even after a failed check.
        EXPECT_TRUE(chain_ok(cq));
        fu_cq_destroy(&cq);
    }

    // Takes items from one end until a call fails and returns that code, so a normal run ends with
    // FU_ERR_CQ_EMPTY. Items must have been queued with a cookie of value plus 100, for example
    // 102 for v[2].
    u32 drain(std::vector<int> &out, bool from_head)
    {
        for (;;) {
            // Both outputs start afresh in each round, so a value left from the previous take-out
            // cannot pass for a new one.
            void *data = nullptr;
            u32 cookie = 0;
            u32 rc = from_head ? fu_cq_dequeue_head(&cq, &data, &cookie)
                               : fu_cq_dequeue_tail(&cq, &data, &cookie);
            if (rc != FU_OK)
                return rc;
            EXPECT_EQ(cookie, static_cast<u32>(*static_cast<int *>(data)) + 100);
            out.push_back(*static_cast<int *>(data));
        }
    }

    fu_cq_t cq{};
    // Each element equals its index, so contents() can be compared with plain numbers and data
    // with &v[i]. The queue stores these addresses, and as fixture members the elements outlive
    // the destroy in TearDown.
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

// One pairing of an adding end with a taking end; expected lists the values in the order they come
// out.
struct OrderCase {
    const char *name;
    bool add_at_tail;
    bool take_from_head;
    std::vector<int> expected;
};

class CqOrder : public CqTest, public ::testing::WithParamInterface<OrderCase> {};

// Adds 1, 2, 3 at one end and drains from one end. Adding at the head builds the chain 3, 2, 1, so
// taking from the tail gives 1, 2, 3 again, while taking from the head gives 3, 2, 1.
TEST_P(CqOrder, EndsGiveTheExpectedOrder)
{
    const OrderCase &c = GetParam();
    for (int i : {1, 2, 3}) {
        // The cookies 101 to 103 follow the value plus 100 rule that drain checks.
        u32 rc = c.add_at_tail ? fu_cq_enqueue_tail(&cq, &v[i], i + 100)
                               : fu_cq_enqueue_head(&cq, &v[i], i + 100);
        ASSERT_EQ(rc, FU_OK);
        ASSERT_TRUE(chain_ok(cq));
    }
    std::vector<int> out;
    EXPECT_EQ(drain(out, c.take_from_head), FU_ERR_CQ_EMPTY);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.tail, nullptr);
    EXPECT_EQ(cq.len, 0u);
    // The mark was reached after the third add, and draining must not lower it.
    EXPECT_EQ(cq.max_len_ever, 3u);
}

// The first word of a name is the adding end, the second the taking end. The names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Queue, CqOrder,
    ::testing::Values(OrderCase{"TailThenHead", true, true, {1, 2, 3}},
                      OrderCase{"HeadThenHead", false, true, {3, 2, 1}},
                      OrderCase{"TailThenTail", true, false, {3, 2, 1}},
                      OrderCase{"HeadThenTail", false, false, {1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CqTest, CapacityRefusesEveryAddWithoutAssertion)
{
    ASSERT_EQ(fu_cq_init(&cq, 3), FU_OK);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[i], i), FU_OK);

    // The counters are created after the three filling adds, so only the refused calls are
    // measured. A count of zero allocations shows that the capacity is tested before a node is
    // allocated.
    AssertCounter asserts;
    kelvo_test::AllocCounter allocs;
    EXPECT_EQ(fu_cq_enqueue_tail(&cq, &v[3], 3), FU_ERR_CQ_FULL);
    EXPECT_EQ(fu_cq_enqueue_head(&cq, &v[3], 3), FU_ERR_CQ_FULL);
    EXPECT_EQ(fu_cq_insert_node(cq.tail, &v[3], 3), FU_ERR_CQ_FULL);
    EXPECT_EQ(asserts.count(), 0);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(cq.len, 3u);
    EXPECT_EQ(cq.max_len_ever, 3u);
    EXPECT_EQ(contents(cq), (std::vector<int>{0, 1, 2}));

    // Room again after one take-out.
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    // Taking 0 from the head left 1, 2, so the new item at the head gives 3, 1, 2 and the queue is
    // full again.
    EXPECT_EQ(fu_cq_enqueue_head(&cq, &v[3], 3), FU_OK);
    EXPECT_EQ(contents(cq), (std::vector<int>{3, 1, 2}));
}

TEST_F(CqTest, ZeroCapacityIsUnbounded)
{
    std::vector<int> many(5000);
    for (auto &x : many)
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &x, 0), FU_OK);
    EXPECT_EQ(cq.len, 5000u);
    EXPECT_EQ(cq.max_len_ever, 5000u);
    // Zero remains stored as the capacity and means no limit; it is not replaced by a large
    // number.
    EXPECT_EQ(cq.max_len, 0u);
}

// Five adds set the mark to 5, five take-outs empty the queue, and two more adds give len 2 with
// the mark still 5. Destroy then clears the mark and the ends but keeps the capacity of 9, so the
// header can be reused with the same limit.
TEST_F(CqTest, HighWaterMarkSurvivesTakeOutsUntilDestroy)
{
    ASSERT_EQ(fu_cq_init(&cq, 9), FU_OK);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[i], i), FU_OK);
    void *data = nullptr;
    u32 cookie = 0;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[5], 5), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[6], 6), FU_OK);
    EXPECT_EQ(cq.len, 2u);
    EXPECT_EQ(cq.max_len_ever, 5u);

    EXPECT_EQ(fu_cq_destroy(&cq), FU_OK);
    EXPECT_EQ(cq.len, 0u);
    EXPECT_EQ(cq.max_len_ever, 0u);
    EXPECT_EQ(cq.max_len, 9u);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.tail, nullptr);
}

// Finding the queue empty is an ordinary result: it has its own code, raises no assertion and
// leaves the caller's variables as they were.
TEST_F(CqTest, DequeueOfEmptyQueueLeavesOutputsAlone)
{
    AssertCounter asserts;
    // Both outputs hold recognisable values beforehand, so a write of NULL or zero would show.
    void *data = &v[7];
    u32 cookie = 0xdead;
    EXPECT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_ERR_CQ_EMPTY);
    EXPECT_EQ(fu_cq_dequeue_tail(&cq, &data, &cookie), FU_ERR_CQ_EMPTY);
    EXPECT_EQ(data, &v[7]);
    EXPECT_EQ(cookie, 0xdeadu);
    EXPECT_EQ(asserts.count(), 0);
}

TEST_F(CqTest, CookieZeroIsOrdinary)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 0), FU_OK);
    void *data = nullptr;
    // Starts nonzero so that the zero read back must have been written by the dequeue.
    u32 cookie = 7;
    ASSERT_EQ(fu_cq_dequeue_tail(&cq, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[1]);
    EXPECT_EQ(cookie, 0u);
}

// A NULL argument: one assertion per missing argument, FU_ERR_BAD_ARG once,
// nothing changed.
struct NullCase {
    const char *name;
    // Equals the number of NULL arguments in the call, since the checks go on after the first one
    // missing.
    int expected_asserts;
    // Receives the fixture's queue and a valid item. Each lambda passes on what it needs and puts
    // NULL in place of the argument under test.
    u32 (*call)(fu_cq_t *cq, int *item);
};

class CqNullArgs : public CqTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(CqNullArgs, RefusedWithOneAssertionPerMissingArgument)
{
    // Two nodes give the insert and remove cases a distinct head and tail to name, and make any
    // unwanted unlinking visible in len and contents.
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[2], 2), FU_OK);
    // A copy of the header only: it preserves the end pointers for comparison, not the nodes they
    // point to.
    const fu_cq_t before = cq;

    AssertCounter asserts;
    kelvo_test::AllocCounter allocs;
    EXPECT_EQ(GetParam().call(&cq, &v[3]), FU_ERR_BAD_ARG);
    EXPECT_EQ(asserts.count(), GetParam().expected_asserts);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(cq.head, before.head);
    EXPECT_EQ(cq.tail, before.tail);
    EXPECT_EQ(cq.len, 2u);
    EXPECT_EQ(contents(cq), (std::vector<int>{1, 2}));
}

// Valid output targets for the table below. They are at namespace scope because lambdas without
// captures, which the function pointer type requires, cannot reach a test's locals. Their values
// are not checked.
void *g_out = nullptr;
u32 g_cookie = 0;

// Each case drops the arguments its name mentions and keeps the others valid, so that no second
// fault blurs the count. TailNeither, for example, passes two NULLs and expects two assertions but
// a single FU_ERR_BAD_ARG.
INSTANTIATE_TEST_SUITE_P(
    Queue, CqNullArgs,
    ::testing::Values(
        NullCase{"InitNoQueue", 1, [](fu_cq_t *, int *) { return fu_cq_init(nullptr, 1); }},
        NullCase{"TailNoQueue", 1, [](fu_cq_t *, int *i) { return fu_cq_enqueue_tail(nullptr, i, 1); }},
        NullCase{"TailNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_enqueue_tail(q, nullptr, 1); }},
        NullCase{"TailNeither", 2, [](fu_cq_t *, int *) { return fu_cq_enqueue_tail(nullptr, nullptr, 1); }},
        NullCase{"HeadNoQueue", 1, [](fu_cq_t *, int *i) { return fu_cq_enqueue_head(nullptr, i, 1); }},
        NullCase{"HeadNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_enqueue_head(q, nullptr, 1); }},
        NullCase{"HeadNeither", 2, [](fu_cq_t *, int *) { return fu_cq_enqueue_head(nullptr, nullptr, 1); }},
        NullCase{"InsertNoNode", 1, [](fu_cq_t *, int *i) { return fu_cq_insert_node(nullptr, i, 1); }},
        NullCase{"InsertNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_insert_node(q->head, nullptr, 1); }},
        NullCase{"InsertNeither", 2, [](fu_cq_t *, int *) { return fu_cq_insert_node(nullptr, nullptr, 1); }},
        NullCase{"DeqHeadNoQueue", 1, [](fu_cq_t *, int *) { return fu_cq_dequeue_head(nullptr, &g_out, &g_cookie); }},
        NullCase{"DeqHeadNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_dequeue_head(q, nullptr, &g_cookie); }},
        NullCase{"DeqHeadNoCookie", 1, [](fu_cq_t *q, int *) { return fu_cq_dequeue_head(q, &g_out, nullptr); }},
        NullCase{"DeqHeadNone", 3, [](fu_cq_t *, int *) { return fu_cq_dequeue_head(nullptr, nullptr, nullptr); }},
        NullCase{"DeqTailNoQueue", 1, [](fu_cq_t *, int *) { return fu_cq_dequeue_tail(nullptr, &g_out, &g_cookie); }},
        NullCase{"DeqTailNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_dequeue_tail(q, nullptr, &g_cookie); }},
        NullCase{"DeqTailNoCookie", 1, [](fu_cq_t *q, int *) { return fu_cq_dequeue_tail(q, &g_out, nullptr); }},
        NullCase{"RemoveNoNode", 1, [](fu_cq_t *, int *) { return fu_cq_remove_node(nullptr, &g_out, &g_cookie); }},
        NullCase{"RemoveNoData", 1, [](fu_cq_t *q, int *) { return fu_cq_remove_node(q->head, nullptr, &g_cookie); }},
        NullCase{"RemoveNoCookie", 1, [](fu_cq_t *q, int *) { return fu_cq_remove_node(q->tail, &g_out, nullptr); }},
        NullCase{"DestroyNoQueue", 1, [](fu_cq_t *, int *) { return fu_cq_destroy(nullptr); }}),
    [](const auto &info) { return std::string(info.param.name); });

// When one output is missing, the other must not be filled in either, and the node stays queued.
// Otherwise the caller would lose an item whose data or cookie it never received.
TEST_F(CqTest, NullOutputsAreNotWritten)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    void *data = &v[7];
    EXPECT_EQ(fu_cq_dequeue_head(&cq, &data, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(data, &v[7]);
    u32 cookie = 99;
    EXPECT_EQ(fu_cq_remove_node(cq.head, nullptr, &cookie), FU_ERR_BAD_ARG);
    EXPECT_EQ(cookie, 99u);
    EXPECT_EQ(cq.len, 1u);
}

// The insert takes no queue argument; it finds the header through the node's cq field. Putting 0
// before the head of 1, 2 must move head to the new node and leave tail alone.
TEST_F(CqTest, InsertBeforeHeadBecomesHead)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[2], 2), FU_OK);
    fu_cq_node_t *tail = cq.tail;
    ASSERT_EQ(fu_cq_insert_node(cq.head, &v[0], 0), FU_OK);
    EXPECT_EQ(contents(cq), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(*static_cast<int *>(cq.head->data), 0);
    EXPECT_EQ(cq.tail, tail);
    EXPECT_EQ(cq.len, 3u);
    EXPECT_EQ(cq.max_len_ever, 3u);
}

TEST_F(CqTest, InsertBeforeOtherNodesKeepsBothEnds)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[3], 3), FU_OK);
    // Both ends are saved first to prove that neither insert moves them. The chain goes from 1, 3
    // to 1, 2, 3; head->next is then the node of 2, so the second insert gives 1, 4, 2, 3.
    fu_cq_node_t *head = cq.head;
    fu_cq_node_t *tail = cq.tail;
    ASSERT_EQ(fu_cq_insert_node(tail, &v[2], 2), FU_OK); // before the tail
    ASSERT_TRUE(chain_ok(cq));
    ASSERT_EQ(fu_cq_insert_node(head->next, &v[4], 4), FU_OK); // in the middle
    EXPECT_EQ(contents(cq), (std::vector<int>{1, 4, 2, 3}));
    EXPECT_EQ(cq.head, head);
    EXPECT_EQ(cq.tail, tail);
}

TEST_F(CqTest, OnlyTheEnqueuesStampTheTime)
{
    // The clock is read before and after the adds, and both bounds are inclusive because time()
    // counts whole seconds and may return the same value throughout.
    const time_t before = time(nullptr);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_head(&cq, &v[0], 0), FU_OK);
    ASSERT_EQ(fu_cq_insert_node(cq.tail, &v[2], 2), FU_OK);
    const time_t after = time(nullptr);

    const fu_cq_node_t *head = cq.head;
    const fu_cq_node_t *inserted = head->next;
    const fu_cq_node_t *tail = cq.tail;
    ASSERT_EQ(*static_cast<int *>(inserted->data), 2);
    for (const fu_cq_node_t *stamped : {head, tail}) {
        EXPECT_GE(stamped->enqueue_time, before);
        EXPECT_LE(stamped->enqueue_time, after);
    }
    // An inserted node keeps a time of zero, so code that computes an item's age from enqueue_time
    // must allow for it.
    EXPECT_EQ(inserted->enqueue_time, 0);
}

// Removes nodes from 1, 2, 3, 4 by position: the middle one leaves 1, 3, 4, the tail leaves 1, 3,
// the head leaves 3, and the last removal empties the queue. Each position needs different link or
// end updates.
TEST_F(CqTest, RemoveJoinsNeighboursAndMovesEnds)
{
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[i], i + 100), FU_OK);
    void *data = nullptr;
    u32 cookie = 0;

    // A middle node.
    ASSERT_EQ(fu_cq_remove_node(cq.head->next, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[2]);
    EXPECT_EQ(cookie, 102u);
    EXPECT_EQ(contents(cq), (std::vector<int>{1, 3, 4}));
    ASSERT_TRUE(chain_ok(cq));

    // The tail: its predecessor becomes the tail, with no next.
    fu_cq_node_t *pred = cq.tail->prev;
    ASSERT_EQ(fu_cq_remove_node(cq.tail, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[4]);
    EXPECT_EQ(cq.tail, pred);
    EXPECT_EQ(pred->next, nullptr);
    ASSERT_TRUE(chain_ok(cq));

    // The head.
    ASSERT_EQ(fu_cq_remove_node(cq.head, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[1]);
    EXPECT_EQ(contents(cq), (std::vector<int>{3}));
    // A sole node is head and tail at once, so removing it next must clear both ends.
    EXPECT_EQ(cq.head, cq.tail);

    // The only node.
    ASSERT_EQ(fu_cq_remove_node(cq.head, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[3]);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.tail, nullptr);
    EXPECT_EQ(cq.len, 0u);
    EXPECT_EQ(cq.max_len_ever, 4u);
}

// The item goes in at the head and comes out at the tail, so the dequeue must also clear the end
// it was not asked about.
TEST_F(CqTest, DequeueOfOnlyNodeEmptiesQueue)
{
    ASSERT_EQ(fu_cq_enqueue_head(&cq, &v[5], 105), FU_OK);
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_tail(&cq, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &v[5]);
    EXPECT_EQ(cookie, 105u);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.tail, nullptr);
    EXPECT_EQ(cq.len, 0u);
}

TEST_F(CqTest, NodeOfNoQueueIsRefused)
{
    ASSERT_EQ(fu_cq_init(&cq, 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK); // the queue is full
    // A zeroed node has a NULL cq and so belongs to no queue. It lives on the stack, so a refused
    // remove must not free it either.
    fu_cq_node_t loose{};
    loose.data = &v[2];

    AssertCounter asserts;
    void *data = &v[7];
    u32 cookie = 77;
    // The owner check comes before the full test.
    EXPECT_EQ(fu_cq_insert_node(&loose, &v[3], 3), FU_ERR_CQ_NOT_QUEUED);
    EXPECT_EQ(fu_cq_remove_node(&loose, &data, &cookie), FU_ERR_CQ_NOT_QUEUED);
    EXPECT_EQ(asserts.count(), 2);
    EXPECT_EQ(data, &v[7]);
    EXPECT_EQ(cookie, 77u);
    EXPECT_EQ(loose.data, &v[2]);
    EXPECT_EQ(loose.next, nullptr);
    EXPECT_EQ(loose.prev, nullptr);
    EXPECT_EQ(cq.len, 1u);
}

// Insert needs an intact header: it raises one assertion per missing end and refuses before
// allocating. The enqueues treat a single missing end differently, as the next test shows.
TEST_F(CqTest, InsertIntoHeaderWithMissingEndIsCorrupt)
{
    struct Case {
        bool head_missing;
        bool tail_missing;
        int asserts;
    };
    for (const Case c : {Case{true, false, 1}, Case{false, true, 1}, Case{true, true, 2}}) {
        fu_cq_t damaged{};
        fu_cq_node_t claimed{};
        claimed.data = &v[1];
        // The node names the damaged header as its owner, so the call passes the owner check and
        // reaches the check of the ends. Both objects are on the stack, so this header must never
        // be given to destroy.
        claimed.cq = &damaged;
        damaged.head = c.head_missing ? nullptr : &claimed;
        damaged.tail = c.tail_missing ? nullptr : &claimed;
        damaged.len = 1;

        AssertCounter asserts;
        kelvo_test::AllocCounter allocs;
        EXPECT_EQ(fu_cq_insert_node(&claimed, &v[2], 2), FU_ERR_CQ_CORRUPT);
        EXPECT_EQ(asserts.count(), c.asserts);
        EXPECT_EQ(allocs.count(), 0);
        EXPECT_EQ(damaged.len, 1u);
        EXPECT_EQ(claimed.prev, nullptr);
    }
}

// An enqueue needs only the end it links at. If the opposite end is missing it raises an
// assertion, yet still adds the item and returns FU_OK, without repairing the missing end.
TEST_F(CqTest, EnqueueOnHalfEmptyHeaderCompletesByItsEnd)
{
    // tail set, head NULL: the append asserts and links after the tail.
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    // Keeps the only route to the node from the head side, needed to repair the header below.
    fu_cq_node_t *first = cq.head;
    cq.head = nullptr;
    {
        AssertCounter asserts;
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[2], 2), FU_OK);
        EXPECT_EQ(asserts.count(), 1);
        // 19 is the length of the prefix including the parenthesis, which stops a longer function
        // name from matching.
        EXPECT_EQ(std::strncmp(fsm_error_log, "fu_cq_enqueue_tail(", 19), 0) << fsm_error_log;
    }
    EXPECT_EQ(first->next, cq.tail);
    EXPECT_EQ(cq.tail->prev, first);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.len, 2u);
    cq.head = first; // repair so the fixture can check and clean up
    ASSERT_TRUE(chain_ok(cq));

    // head set, tail NULL: the prepend asserts and links before the head.
    fu_cq_node_t *last = cq.tail;
    cq.tail = nullptr;
    {
        AssertCounter asserts;
        ASSERT_EQ(fu_cq_enqueue_head(&cq, &v[0], 0), FU_OK);
        EXPECT_EQ(asserts.count(), 1);
        EXPECT_EQ(std::strncmp(fsm_error_log, "fu_cq_enqueue_head(", 19), 0) << fsm_error_log;
    }
    EXPECT_EQ(cq.tail, nullptr);
    // Restored so that the check in TearDown finds a complete header.
    cq.tail = last;
    EXPECT_EQ(contents(cq), (std::vector<int>{0, 1, 2}));
}

TEST_F(CqTest, DequeueOfDamagedHeaderReportsCorruption)
{
    // len says one node but both ends are NULL.
    cq.len = 1;
    // The nonzero len is what separates damage from emptiness: with len 0 the same NULL ends would
    // give FU_ERR_CQ_EMPTY and no assertion.
    AssertCounter asserts;
    void *data = &v[7];
    u32 cookie = 9;
    EXPECT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_ERR_CQ_CORRUPT);
    EXPECT_EQ(fu_cq_dequeue_tail(&cq, &data, &cookie), FU_ERR_CQ_CORRUPT);
    EXPECT_EQ(asserts.count(), 2);
    EXPECT_EQ(data, &v[7]);
    EXPECT_EQ(cookie, 9u);
    EXPECT_EQ(cq.len, 1u);
    // Makes the header a valid empty queue again for the check in TearDown.
    cq.len = 0;
}

// Only the nodes belong to the queue. The live count for their memory type goes from 3 to 0, while
// the caller's items keep their values.
TEST_F(CqTest, DestroyReleasesNodesButNotData)
{
    kelvo_test::LiveBlocks nodes(FU_MEM_fu_cq_node_t);
    std::vector<int> items = {10, 20, 30};
    for (int &x : items)
        ASSERT_EQ(fu_cq_enqueue_tail(&cq, &x, 0), FU_OK);
    EXPECT_EQ(nodes.count(), 3);
    EXPECT_EQ(fu_cq_destroy(&cq), FU_OK);
    EXPECT_EQ(nodes.count(), 0);
    EXPECT_EQ(items, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(cq.len, 0u);
    // The queue is ready for reuse.
    EXPECT_EQ(fu_cq_enqueue_tail(&cq, &items[0], 0), FU_OK);
    EXPECT_EQ(cq.len, 1u);
}

// Destroy has no node to release here, but it must still clear the mark left by the earlier item.
TEST_F(CqTest, DestroyOfEmptyQueueResetsHighWaterMark)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    EXPECT_EQ(cq.max_len_ever, 1u);
    EXPECT_EQ(fu_cq_destroy(&cq), FU_OK);
    EXPECT_EQ(cq.max_len_ever, 0u);
}

// Init treats the header as raw memory and overwrites it, so calling it on a queue in use loses
// the nodes. The test keeps a pointer to its node to avoid that.
TEST_F(CqTest, InitDoesNotLookAtEarlierContents)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    fu_cq_node_t *kept = cq.head;
    ASSERT_EQ(fu_cq_init(&cq, 4), FU_OK);
    EXPECT_EQ(cq.head, nullptr);
    EXPECT_EQ(cq.len, 0u);
    EXPECT_EQ(cq.max_len, 4u);
    // The node still linked before was left alone; give it back.
    cq.head = cq.tail = kept;
    // len and the mark must match the relinked node, or chain_ok fails in TearDown; the destroy
    // there then releases it.
    cq.len = 1;
    cq.max_len_ever = 1;
    EXPECT_EQ(kept->cq, &cq);
    EXPECT_EQ(kept->data, &v[1]);
}

// Uses no fixture, so nothing calls fu_cq_init: an all-zero header is already a valid, empty,
// unbounded queue. The test must also destroy the queue itself, which releases the node still
// holding b.
TEST(CqZeroHeader, WorksWithoutInit)
{
    fu_cq_t cq{};
    int a = 1, b = 2;
    ASSERT_EQ(fu_cq_enqueue_head(&cq, &a, 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &b, 2), FU_OK);
    EXPECT_TRUE(chain_ok(cq));
    EXPECT_EQ(cq.max_len_ever, 2u);
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &a);
    EXPECT_EQ(fu_cq_destroy(&cq), FU_OK);
}

TEST_F(CqTest, EachItemCostsOneAllocationAndOneFree)
{
    kelvo_test::LiveBlocks nodes(FU_MEM_fu_cq_node_t);
    kelvo_test::AllocCounter allocs;
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_head(&cq, &v[2], 2), FU_OK);
    // Inserting before the tail gives the chain 2, 3, 1, so each of the three ways to add has
    // allocated one node.
    ASSERT_EQ(fu_cq_insert_node(cq.tail, &v[3], 3), FU_OK);
    EXPECT_EQ(allocs.count(), 3);
    EXPECT_EQ(nodes.count(), 3);
    void *data = nullptr;
    u32 cookie = 0;
    // Taking the head removes 2 and taking the tail removes 1, which leaves 3 as the head for the
    // removal by node. Each way of taking out must free its node.
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    ASSERT_EQ(fu_cq_dequeue_tail(&cq, &data, &cookie), FU_OK);
    ASSERT_EQ(fu_cq_remove_node(cq.head, &data, &cookie), FU_OK);
    EXPECT_EQ(nodes.count(), 0);
}

TEST_F(CqTest, FailedNodeAllocationChangesNothing)
{
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    const fu_cq_t before = cq;
    using Add = u32 (*)(fu_cq_t *, int *);
    // Wrapping each lambda in Add turns three distinct closure types into one function pointer
    // type, which the list in the loop requires.
    for (Add add : {Add{[](fu_cq_t *q, int *i) { return fu_cq_enqueue_tail(q, i, 5); }},
                    Add{[](fu_cq_t *q, int *i) { return fu_cq_enqueue_head(q, i, 5); }},
                    Add{[](fu_cq_t *q, int *i) { return fu_cq_insert_node(q->head, i, 5); }}}) {
        AssertCounter asserts;
        // Armed in every round because it affects a single allocation; the enqueue after the loop
        // confirms that nothing stays armed.
        kelvo_test::fail_next_alloc();
        EXPECT_EQ(add(&cq, &v[2]), FU_ERR_CQ_NODE_ALLOC);
        EXPECT_EQ(asserts.count(), 0);
        EXPECT_EQ(cq.head, before.head);
        EXPECT_EQ(cq.tail, before.tail);
        EXPECT_EQ(cq.len, 1u);
        EXPECT_EQ(cq.max_len_ever, 1u);
        // The existing node's links are checked as well, since a new node linked too early would
        // show here even with the header unchanged.
        EXPECT_EQ(cq.head->next, nullptr);
        EXPECT_EQ(cq.head->prev, nullptr);
    }
    // The failure was for one allocation only.
    EXPECT_EQ(fu_cq_enqueue_tail(&cq, &v[2], 2), FU_OK);
}

// Assertions name the operation that raised them; the allocation traces name
// the node routines, the unit and the node's memory type.
TEST_F(CqTest, RecordsNameTheOperationAndTheNodeRoutines)
{
    struct Case {
        // The start expected in fsm_error_log, with the parenthesis included so that the whole
        // function name must match.
        const char *function;
        u32 (*call)(fu_cq_t *cq);
    };
    // Static, so that the lambda for the insert case can name it without a capture and still
    // convert to a function pointer.
    static int item = 1;
    const Case cases[] = {
        {"fu_cq_enqueue_tail(", [](fu_cq_t *q) { return fu_cq_enqueue_tail(q, nullptr, 0); }},
        {"fu_cq_enqueue_head(", [](fu_cq_t *q) { return fu_cq_enqueue_head(q, nullptr, 0); }},
        {"fu_cq_insert_node(", [](fu_cq_t *) { return fu_cq_insert_node(nullptr, &item, 0); }},
        {"fu_cq_dequeue_head(", [](fu_cq_t *q) { return fu_cq_dequeue_head(q, &g_out, nullptr); }},
        {"fu_cq_dequeue_tail(", [](fu_cq_t *q) { return fu_cq_dequeue_tail(q, nullptr, nullptr); }},
        {"fu_cq_remove_node(", [](fu_cq_t *) { return fu_cq_remove_node(nullptr, &g_out, &g_cookie); }},
        {"fu_cq_destroy(", [](fu_cq_t *) { return fu_cq_destroy(nullptr); }},
        {"fu_cq_init(", [](fu_cq_t *) { return fu_cq_init(nullptr, 0); }},
        // len says one node, the ends are NULL: the unlink has no node.
        {"fu_cq_node_unlink(", [](fu_cq_t *q) {
             q->len = 1;
             u32 rc = fu_cq_dequeue_head(q, &g_out, &g_cookie);
             // len is put back inside the lambda because the same queue serves the rest of the
             // test and the check in TearDown.
             q->len = 0;
             return rc;
         }},
    };
    for (const Case &c : cases) {
        EXPECT_NE(c.call(&cq), FU_OK);
        EXPECT_EQ(std::strncmp(fsm_error_log, c.function, std::strlen(c.function)), 0)
            << fsm_error_log;
    }

    kelvo_test::reset_foundation_stand_ins();
    // History is switched on only after the failing calls, so the two lines expected below are one
    // node allocation and one release.
    kelvo_test::set_debug_history(true);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &v[1], 1), FU_OK);
    void *data = nullptr;
    u32 cookie = 0;
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &data, &cookie), FU_OK);
    std::vector<std::string> lines;
    for (const auto &event : kelvo_test::debug_events())
        lines.push_back(event.text);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
    // text after the prefix is left open.
    EXPECT_EQ(lines[0].rfind("Malloc in fu_cq_node_alloc@../utils/fsmutils/cqueue", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("-ty[3]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("Free ptr in fu_cq_node_free@../utils/fsmutils/cqueue", 0), 0u) << lines[1];
}

} // namespace
