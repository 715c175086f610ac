// Queue searches, peeks, the bounded search, the sequence walk and the dumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cqueue.h"
#include "fu_debug.h"
#include "fu_debug_diag.h"
#include "test_env.h"

namespace
{

/* A queue of items 0..n-1 whose cookies are given. */
class CqSearchFixture : public ::testing::Test
{
  protected:
    // Starts zeroed and is initialised by SetUp with a limit of 0, which the tests rely on as no
    // limit: one of them queues 250 nodes.
    fu_cq_t cq{};
    // Only the addresses of these ints matter, as distinct data pointers. They all hold 0, so a
    // search that compared values could not tell them apart. A fill above 300 would index past the
    // end.
    std::vector<int> items = std::vector<int>(300);

    void SetUp() override { ASSERT_EQ(fu_cq_init(&cq, 0), FU_OK); }
    void TearDown() override { fu_cq_destroy(&cq); }

    // Node i gets &items[i] and cookie cookie_base + i, so with the default base cookie 102
    // belongs to nth(2). A failed ASSERT here returns from fill only; the calling test carries on
    // with a shorter queue.
    void fill(size_t n, u32 cookie_base = 100)
    {
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(fu_cq_enqueue_tail(&cq, &items[i], cookie_base + static_cast<u32>(i)), FU_OK);
        }
    }
    // Walks the next links from the head, so the result is null when i is at or past the length.
    // The tests use it as the expected handle, independently of the search under test.
    fu_cq_node_t *nth(size_t i) const
    {
        fu_cq_node_t *n = cq.head;
        while (i-- > 0 && n != nullptr) {
            n = n->next;
        }
        return n;
    }
};

/* Observes whether a call raised FSM_ASSERT. */
struct AssertWatch {
    // Clears the global line number, so the watch must be built before the call it observes.
    // fired() then reports on everything that ran since, not on one call in particular.
    AssertWatch() { __assert_fsm_line = 0; }
    bool fired() const { return __assert_fsm_line != 0; }
};

// The evaluators only add to this count, so a test that checks it sets it to 0 first.
int g_eval_calls = 0;
u32 g_eval_result = 0;
// Ignores the node and returns g_eval_result, which lets a test choose the same answer for the
// whole queue.
u32 eval_fixed(void *, u32)
{
    ++g_eval_calls;
    return g_eval_result;
}
u32 g_match_cookie = 0;
u32 eval_cookie(void *, u32 cookie)
{
    ++g_eval_calls;
    return cookie == g_match_cookie ? 1 : 0;
}

// A non-null address that is only compared, never followed. An output that still holds it was not
// written, while null shows that the call cleared it.
fu_cq_node_t *const kSentinel = reinterpret_cast<fu_cq_node_t *>(0x1234);

} // namespace

TEST_F(CqSearchFixture, EmptyQueueFindsNothing)
{
    fu_cq_node_t *node = kSentinel;
    EXPECT_EQ(fu_cq_find_node_by_cookie(&cq, 1, &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);
    // The resuming search reads this argument as its starting point before writing it. The
    // sentinel would be taken for a real node here, so null, meaning the head, is passed.
    node = nullptr;
    EXPECT_EQ(fu_cq_find_node_by_cookie_next(&cq, 1, &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);
    node = kSentinel;
    EXPECT_EQ(fu_cq_find_node_by_data(&cq, &items[0], &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);
    node = kSentinel;
    g_eval_calls = 0;
    EXPECT_EQ(fu_cq_find_node_by_eval(&cq, fu_cq_eval_to_true, &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);

    // The peeks differ from the finds above: on an empty queue they leave the output as it was
    // instead of setting it to null, so a caller must go by the return code.
    void *data = &items[5];
    EXPECT_EQ(fu_cq_peek_head_node_data(&cq, &data), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(data, &items[5]);
    EXPECT_EQ(fu_cq_peek_tail_node_data(&cq, &data), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(data, &items[5]);
    EXPECT_EQ(fu_cq_node_data_matched_head(&cq, &items[0]), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(fu_cq_node_data_matched_tail(&cq, &items[0]), FU_ERR_CQ_NOT_FOUND);

    // With no node to examine, the bounded search returns before calling the evaluator and before
    // writing next.
    fu_cq_node_t *next = kSentinel;
    g_eval_calls = 0;
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, nullptr, 10, &node, &next),
              FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(next, kSentinel);
    EXPECT_EQ(g_eval_calls, 0);
}

TEST_F(CqSearchFixture, CookieFindAndResume)
{
    // The cookies run 3, 7, 5, 7, so the duplicate 7 sits at positions 1 and 3 with a miss between
    // them.
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &items[0], 3), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &items[1], 7), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &items[2], 5), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&cq, &items[3], 7), FU_OK);

    fu_cq_node_t *node = nullptr;
    ASSERT_EQ(fu_cq_find_node_by_cookie(&cq, 7, &node), FU_OK);
    EXPECT_EQ(node, nth(1));
    // The search starts after the node passed in, so from nth(1) it skips cookie 5 and reaches
    // nth(3). Were the start included, it would return nth(1) for ever.
    ASSERT_EQ(fu_cq_find_node_by_cookie_next(&cq, 7, &node), FU_OK);
    EXPECT_EQ(node, nth(3));
    // A miss clears the handle, and null means the head. A loop that ignores the return code would
    // therefore begin a second pass over the queue.
    EXPECT_EQ(fu_cq_find_node_by_cookie_next(&cq, 7, &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);
    /* Starting again from NULL visits from the head. */
    ASSERT_EQ(fu_cq_find_node_by_cookie_next(&cq, 7, &node), FU_OK);
    EXPECT_EQ(node, nth(1));
    /* The handle found is what remove takes. */
    void *data = nullptr;
    u32 cookie = 0;
    // No queue is passed, yet cq.len drops from 4 to 3: the node itself leads to the queue it is
    // in.
    ASSERT_EQ(fu_cq_remove_node(node, &data, &cookie), FU_OK);
    EXPECT_EQ(data, &items[1]);
    EXPECT_EQ(cookie, 7u);
    EXPECT_EQ(cq.len, 3u);
}

TEST_F(CqSearchFixture, DataAndEvalFinds)
{
    fill(5);
    fu_cq_node_t *node = nullptr;
    // All items hold the same value, so reaching nth(3) shows that the search compares the
    // pointers and not what they point to.
    ASSERT_EQ(fu_cq_find_node_by_data(&cq, &items[3], &node), FU_OK);
    EXPECT_EQ(node, nth(3));
    EXPECT_EQ(fu_cq_find_node_by_data(&cq, &items[9], &node), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(node, nullptr);

    g_eval_calls = 0;
    // fill(5) gives cookies 100 to 104. The evaluator sees 100, 101 and 102, which makes three
    // calls and ends the search at nth(2).
    g_match_cookie = 102;
    ASSERT_EQ(fu_cq_find_node_by_eval(&cq, eval_cookie, &node), FU_OK);
    EXPECT_EQ(node, nth(2));
    EXPECT_EQ(g_eval_calls, 3) << "called once per node up to the first match";

    ASSERT_EQ(fu_cq_find_node_by_eval(&cq, fu_cq_eval_to_true, &node), FU_OK);
    EXPECT_EQ(node, cq.head);
}

TEST_F(CqSearchFixture, OnlyExactlyOneIsAMatch)
{
    fill(4);
    // 2 and 0xffffffff are true in C but still do not count as a match; an evaluator has to return
    // 1. The four calls show that such a result does not stop the walk either.
    for (u32 r : {0u, 2u, 0xffffffffu}) {
        g_eval_result = r;
        g_eval_calls = 0;
        fu_cq_node_t *node = kSentinel;
        EXPECT_EQ(fu_cq_find_node_by_eval(&cq, eval_fixed, &node), FU_ERR_CQ_NOT_FOUND) << r;
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(g_eval_calls, 4);
        fu_cq_node_t *next = nullptr;
        // The limit of 10 is above the four nodes, so the search runs into the end and not into
        // the limit.
        EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, nullptr, 10, &node, &next),
                  FU_ERR_CQ_NOT_FOUND)
            << r;
    }
}

TEST_F(CqSearchFixture, HeadTailTestsAndPeeks)
{
    fill(3);
    EXPECT_EQ(fu_cq_node_data_matched_head(&cq, &items[0]), FU_OK);
    // items[2] is in the queue, but these tests look at one end only, so they report it as not
    // found.
    EXPECT_EQ(fu_cq_node_data_matched_head(&cq, &items[2]), FU_ERR_CQ_NOT_FOUND);
    EXPECT_EQ(fu_cq_node_data_matched_tail(&cq, &items[2]), FU_OK);
    EXPECT_EQ(fu_cq_node_data_matched_tail(&cq, &items[0]), FU_ERR_CQ_NOT_FOUND);

    void *data = nullptr;
    ASSERT_EQ(fu_cq_peek_head_node_data(&cq, &data), FU_OK);
    EXPECT_EQ(data, &items[0]);
    EXPECT_EQ(cq.len, 3u);
    void *taken = nullptr;
    u32 cookie = 0;
    // Dequeuing after the peek shows that the peek returned the real head and left it in place.
    // The queue then holds items[1] and items[2], hence the length of 2 below.
    ASSERT_EQ(fu_cq_dequeue_head(&cq, &taken, &cookie), FU_OK);
    EXPECT_EQ(taken, data);

    ASSERT_EQ(fu_cq_peek_tail_node_data(&cq, &data), FU_OK);
    EXPECT_EQ(data, &items[2]);
    EXPECT_EQ(cq.len, 2u);
    ASSERT_EQ(fu_cq_dequeue_tail(&cq, &taken, &cookie), FU_OK);
    EXPECT_EQ(taken, data);
}

TEST_F(CqSearchFixture, NullArgumentsAreRefusedWithoutWrites)
{
    fill(2);
    fu_cq_node_t *node = kSentinel;
    void *data = &items[7];
    // The call under test is an argument, so it has finished before this body runs. Node and data
    // are captured by reference and are thus compared as the call left them.
    auto check = [&](const char *what, u32 rc) {
        EXPECT_EQ(rc, FU_ERR_BAD_ARG) << what;
        EXPECT_EQ(node, kSentinel) << what;
        EXPECT_EQ(data, &items[7]) << what;
    };
    {
        // Built in its own scope just before the first call, so that fired() can only refer to
        // that call.
        AssertWatch w;
        check("cookie/cq", fu_cq_find_node_by_cookie(nullptr, 1, &node));
        EXPECT_TRUE(w.fired());
    }
    check("cookie/node", fu_cq_find_node_by_cookie(&cq, 1, nullptr));
    check("cookie_next/cq", fu_cq_find_node_by_cookie_next(nullptr, 1, &node));
    check("data/data", fu_cq_find_node_by_data(&cq, nullptr, &node));
    check("data/all", fu_cq_find_node_by_data(nullptr, nullptr, nullptr));
    check("eval/eval", fu_cq_find_node_by_eval(&cq, nullptr, &node));
    check("head/data", fu_cq_node_data_matched_head(&cq, nullptr));
    check("tail/cq", fu_cq_node_data_matched_tail(nullptr, &items[0]));
    check("peek head", fu_cq_peek_head_node_data(nullptr, &data));
    check("peek tail", fu_cq_peek_tail_node_data(&cq, nullptr));
    fu_cq_node_t *next = kSentinel;
    check("n_find/eval", fu_cq_n_find_node_by_eval(&cq, nullptr, nullptr, 5, &node, &next));
    check("n_find/node",
          fu_cq_n_find_node_by_eval(&cq, fu_cq_eval_to_true, nullptr, 5, nullptr, &next));
    // Checked once for both bounded searches above: a refused call must not touch the resume
    // point.
    EXPECT_EQ(next, kSentinel);
    check("seq/cq",
          fu_cq_binary_sequence_operator(nullptr, 0, [](u32, void *, u32) { return 0u; }));
    check("seq/op", fu_cq_binary_sequence_operator(&cq, 0, nullptr));
    check("print", fu_cq_print(nullptr));
}

TEST_F(CqSearchFixture, BoundedSearchOverTwoHundredFiftyNodes)
{
    fill(250);
    g_eval_result = 0;
    fu_cq_node_t *node = kSentinel;
    fu_cq_node_t *resume = nullptr; /* start and next are the same variable */
    // The expected nodes are taken after the fill and stay valid because the searches do not
    // relink the queue. The calls add up to 100 + 100 + 50 = 250, so no node is skipped or
    // examined twice.
    const struct {
        u32 rc;
        fu_cq_node_t *next;
        int calls;
    } steps[] = {
        {FU_ERR_CQ_SEARCH_LIMIT, nth(100), 100},
        {FU_ERR_CQ_SEARCH_LIMIT, nth(200), 100},
        {FU_ERR_CQ_NOT_FOUND, nullptr, 50},
    };
    for (const auto &s : steps) {
        g_eval_calls = 0;
        // Start is passed by value, so the same variable can receive next. The first call examines
        // nodes 0 to 99 and leaves nth(100), the first one not yet examined, where the second call
        // begins.
        EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, resume, 100, &node, &resume), s.rc);
        EXPECT_EQ(resume, s.next);
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(g_eval_calls, s.calls);
    }
}

TEST_F(CqSearchFixture, BoundedSearchEdges)
{
    fill(100);
    fu_cq_node_t *node = nullptr;
    fu_cq_node_t *next = kSentinel;

    /* Exactly n nodes, none matching: the end wins over the limit. */
    g_eval_result = 0;
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, nullptr, 100, &node, &next),
              FU_ERR_CQ_NOT_FOUND);
    // Null as a resume point means the head. Reporting the limit together with a null next would
    // send a resuming caller round the queue again, so the end has to be reported here.
    EXPECT_EQ(next, nullptr);

    /* n = 0: the limit at once, eval not called, next untouched. */
    next = kSentinel;
    g_eval_calls = 0;
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, nullptr, 0, &node, &next),
              FU_ERR_CQ_SEARCH_LIMIT);
    EXPECT_EQ(g_eval_calls, 0);
    EXPECT_EQ(next, kSentinel);

    /* First node examined matches: next untouched. */
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, fu_cq_eval_to_true, nth(40), 1, &node, &next), FU_OK);
    EXPECT_EQ(node, nth(40));
    EXPECT_EQ(next, kSentinel);

    /* Misses, then a match: next ends on the found node. */
    g_match_cookie = 100 + 45;
    // Cookie 145 belongs to nth(45). From nth(40) there are five misses, each moving next on by
    // one, and the sixth call matches within the limit of 10.
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_cookie, nth(40), 10, &node, &next), FU_OK);
    EXPECT_EQ(node, nth(45));
    // Resuming from next would find the same node again; to go on, a caller has to start from the
    // node after it.
    EXPECT_EQ(next, nth(45));
}

TEST_F(CqSearchFixture, BoundedSearchFromANodeOfAnotherQueue)
{
    fill(3);
    fu_cq_t other{};
    fu_cq_init(&other, 0);
    ASSERT_EQ(fu_cq_enqueue_tail(&other, &items[10], 1), FU_OK);
    ASSERT_EQ(fu_cq_enqueue_tail(&other, &items[11], 2), FU_OK);
    fu_cq_node_t *node = nullptr;
    fu_cq_node_t *next = nullptr;
    g_eval_calls = 0;
    g_eval_result = 0;
    AssertWatch w;
    // The foreign start node raises the assertion but does not stop the search. Two evaluator
    // calls match the two nodes of the other queue, not the three in cq.
    EXPECT_EQ(fu_cq_n_find_node_by_eval(&cq, eval_fixed, other.head, 10, &node, &next),
              FU_ERR_CQ_NOT_FOUND);
    EXPECT_TRUE(w.fired());
    EXPECT_EQ(g_eval_calls, 2) << "the search follows the start node's own chain";
    // TearDown destroys only cq, so this local queue has to be released here.
    fu_cq_destroy(&other);
}

namespace
{
std::vector<u32> g_seq_results;
std::vector<std::pair<u32, u32>> g_seq_seen;
u32 seq_op(u32 arg, void *, u32 cookie)
{
    // The call is recorded first, so size() - 1 is its own index into the results. g_seq_results
    // needs an entry for each node visited, as the index is not checked.
    g_seq_seen.emplace_back(arg, cookie);
    u32 r = g_seq_results[g_seq_seen.size() - 1];
    return r;
}
} // namespace

TEST_F(CqSearchFixture, SequenceOperationReachesEveryNode)
{
    fill(3);
    // The first non-zero result, 5, is what the walk returns. It neither stops there, since the
    // third node is still visited, nor lets the later 9 replace it.
    g_seq_results = {0, 5, 9};
    g_seq_seen.clear();
    EXPECT_EQ(fu_cq_binary_sequence_operator(&cq, 42, seq_op), 5u);
    ASSERT_EQ(g_seq_seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_seq_seen[i].first, 42u);
        EXPECT_EQ(g_seq_seen[i].second, 100 + i);
    }
    // A zeroed queue that never went through fu_cq_init is walked as an empty one.
    fu_cq_t empty{};
    g_seq_seen.clear();
    EXPECT_EQ(fu_cq_binary_sequence_operator(&empty, 1, seq_op), FU_OK);
    EXPECT_TRUE(g_seq_seen.empty());
}

namespace
{

/* One record per send: SOCK_SEQPACKET keeps the pieces apart. */
struct SocketPair {
    int fd[2] = {-1, -1};
    // EXPECT is used because a fatal ASSERT contains a return statement that a constructor does
    // not allow.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
    ~SocketPair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // Drains what has been sent so far. MSG_DONTWAIT makes recv fail once nothing is queued
    // instead of blocking, so the dump must have finished before this is called.
    std::vector<std::string> pieces()
    {
        std::vector<std::string> out;
        char buf[1024];
        for (;;) {
            ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

std::string time_text(time_t t)
{
    char buf[32];
    ctime_r(&t, buf);
    // ctime_r writes 24 characters, a newline and a NUL. Cutting at index 24 drops the newline, as
    // the dumps put the time inside brackets.
    buf[24] = '\0';
    return buf;
}

/* A line as sent: the text and its NUL. */
std::string with_nul(const std::string &s)
{
    // Built by count, because appending the literal "\0" would be read as an empty string and add
    // nothing.
    return s + std::string(1, '\0');
}

} // namespace

TEST_F(CqSearchFixture, DumpHeaderShowsTheHighWaterMark)
{
    // Initialises again to get a limit of 10 for the max_len output below. The queue is still
    // empty, so no nodes are lost.
    fu_cq_init(&cq, 10);
    fill(3);
    void *d;
    u32 c;
    // Two of the three nodes go, which leaves length 1 against a high water mark of 3. The
    // survivor has cookie 102, printed as 0x66.
    fu_cq_dequeue_head(&cq, &d, &c);
    fu_cq_dequeue_head(&cq, &d, &c);

    SocketPair sp;
    redirect_debug_fd = 0;
    int rc = fu_cq_print_entries_to_file(sp.fd[0], &cq, "    Pacer current Q");
    auto pieces = sp.pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_GT(rc, 0);
    const std::string &hdr = pieces[0];
    EXPECT_EQ(hdr.back(), '\0');
    // rfind with position 0 is a test for the start of the string. The time after the bracket is
    // the current one, so it is left out of the comparison.
    EXPECT_EQ(hdr.rfind("    Pacer current Q: len(1), max len(3) [", 0), 0u) << hdr;
    EXPECT_EQ(pieces[1],
              with_nul("     1: [" + time_text(cq.head->enqueue_time) + "] cookie 0x66\n"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_cq_print(&cq), FU_OK);
    std::string out = testing::internal::GetCapturedStdout();
    // max_len is the configured limit, while max_len_ever is the longest the queue has been.
    EXPECT_NE(out.find("len[1], max_len[10], max_len_ever[3]\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CQ_Node: next[0000], prev[0000], data["), std::string::npos) << out;
    EXPECT_NE(out.find("cookie[0066]"), std::string::npos) << out;
}

TEST_F(CqSearchFixture, EmptyDumpsShowTheHeaderAlone)
{
    SocketPair sp;
    redirect_debug_fd = 0;
    fu_cq_print_entries_with_data_to_file(sp.fd[0], &cq, "Q");
    auto pieces = sp.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].rfind("Q: len(0), max len(0) [", 0), 0u);

    testing::internal::CaptureStdout();
    fu_cq_print(&cq);
    std::string out = testing::internal::GetCapturedStdout();
    // The output must end right after the blank line that closes the header, with no node text
    // following.
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    EXPECT_EQ(out.find("CQ_Node"), std::string::npos);
}

TEST_F(CqSearchFixture, DataDumpAndInsertedNodeTime)
{
    fill(1);
    ASSERT_EQ(fu_cq_insert_node(cq.head, &items[9], 0xab), FU_OK);
    SocketPair sp;
    redirect_debug_fd = 0;
    fu_cq_print_entries_with_data_to_file(sp.fd[0], &cq, "Q");
    auto pieces = sp.pieces();
    ASSERT_EQ(pieces.size(), 3u);
    char expect[200];
    snprintf(expect, sizeof expect, "     1: [%s] cookie 0xab, data Ptr 0x%p\n",
             time_text(0).c_str(), static_cast<void *>(&items[9]));
    EXPECT_EQ(pieces[1], with_nul(expect));
}

TEST_F(CqSearchFixture, RedirectedDumpWritesEveryLineWithItsNul)
{
    fill(2);
    std::string path = kelvo_test::device_root() + "/log/cq_dump_test.txt";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // This global switches the dumps from sending to writing. The check that follows is an EXPECT,
    // so the reset to 0 is reached even when it fails.
    redirect_debug_fd = 1;
    EXPECT_EQ(fu_cq_print_entries_to_file(fd, &cq, "Q"), 0) << "fsync's result";
    redirect_debug_fd = 0;
    // The dump left the shared file offset at the end, so a read without this would return
    // nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // Removed before the fatal checks below, so a failing test leaves no file behind.
    unlink(path.c_str());
    ASSERT_GT(n, 0);
    std::string all(buf, static_cast<size_t>(n));
    size_t nuls = 0;
    size_t lines = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\n') {
            ++lines;
            ASSERT_LT(i + 1, all.size());
            EXPECT_EQ(all[i + 1], '\0');
        }
        nuls += all[i] == '\0';
    }
    // One header and two nodes make three lines. As many NULs as lines, each right after a
    // newline, means that there is none elsewhere.
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(nuls, 3u);
}

TEST_F(CqSearchFixture, LongNameIsCutToOnePiece)
{
    SocketPair sp;
    redirect_debug_fd = 0;
    std::string name(300, 'n');
    fu_cq_print_entries_to_file(sp.fd[0], &cq, name.c_str());
    auto pieces = sp.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    // 199 characters of the name and a NUL fill the piece, so the lengths, the time and the
    // newline of the header are all cut off.
    EXPECT_EQ(pieces[0].size(), 200u);
    EXPECT_EQ(pieces[0].back(), '\0');
}

TEST_F(CqSearchFixture, NullQueueDumpSendsNothing)
{
    SocketPair sp;
    redirect_debug_fd = 0;
    // One watch covers both calls, so it shows that at least one of them raised the assertion; the
    // empty socket covers both.
    AssertWatch w;
    fu_cq_print_entries_to_file(sp.fd[0], nullptr, "Q");
    fu_cq_print_entries_with_data_to_file(sp.fd[0], nullptr, "Q");
    EXPECT_TRUE(w.fired());
    EXPECT_TRUE(sp.pieces().empty());
}
