// The stand-ins' one call journal: order across libraries and threads, the
// recording switch, and the journal file that children append to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "journal_file.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "standin_journal_ctl.h"

namespace {

class Journal : public ::testing::Test {
  protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }
};

TEST_F(Journal, CallsOfSeveralLibrariesStandInOneOrder)
{
    ASSERT_EQ(0u, standin_journal_ctl_count());
    EXPECT_EQ(1u, hadro_tenx_get());
    ASSERT_EQ(0, pavo_send(3, PAVO_DEFAULT_DEST, 0, 9, "p", 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, hadro_heartbeat(1));

    ASSERT_EQ(3u, standin_journal_ctl_count());
    const standin_journal_entry_t *a = standin_journal_ctl_get(0);
    const standin_journal_entry_t *b = standin_journal_ctl_get(1);
    const standin_journal_entry_t *c = standin_journal_ctl_get(2);
    EXPECT_STREQ("hadro", a->lib);
    EXPECT_STREQ("hadro_tenx_get", a->fn);
    EXPECT_EQ(1, a->result);
    EXPECT_STREQ("pavo", b->lib);
    EXPECT_STREQ("pavo_send", b->fn);
    EXPECT_STREQ("hadro_heartbeat", c->fn);
    EXPECT_STREQ("1", c->args);
    EXPECT_LT(a->seq, b->seq);
    EXPECT_LT(b->seq, c->seq);
    EXPECT_EQ(getpid(), a->pid);
    EXPECT_EQ(nullptr, standin_journal_ctl_get(3));

    // The search returns an index or -1, and null matches any library or function. The last
    // argument is the index to start from: from 1, the first hadro entry is 2, because entry 1 is
    // pavo's.
    EXPECT_EQ(1, standin_journal_ctl_find("pavo", nullptr, 0));
    EXPECT_EQ(2, standin_journal_ctl_find(nullptr, "hadro_heartbeat", 0));
    EXPECT_EQ(2, standin_journal_ctl_find("hadro", nullptr, 1));
    EXPECT_EQ(-1, standin_journal_ctl_find("pavo", nullptr, 2));

    // The stand-in's own record carries the journal's sequence numbers.
    ASSERT_EQ(2u, hadro_ctl_call_record_count());
    // hadro's own record holds only hadro calls, so entry 2 of the journal is entry 1 here; the
    // sequence number links the two.
    EXPECT_EQ(a->seq, hadro_ctl_call_get(0)->seq);
    EXPECT_EQ(c->seq, hadro_ctl_call_get(1)->seq);
}

TEST_F(Journal, EntriesFromManyThreadsKeepUniqueNumbers)
{
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The thread number goes into the arguments and the loop count into the result, so
            // that each entry can be traced back to its place.
            for (int i = 0; i < kEach; ++i)
                standin_journal_record("test", "call", std::to_string(t).c_str(), i);
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(static_cast<uint32_t>(kThreads * kEach), standin_journal_ctl_count());
    std::set<uint64_t> seqs;
    // Starting at -1 makes the first entry expected of each thread the one with result 0.
    std::vector<int> last(kThreads, -1);
    for (uint32_t i = 0; i < standin_journal_ctl_count(); ++i) {
        const standin_journal_entry_t *e = standin_journal_ctl_get(i);
        seqs.insert(e->seq);
        int t = std::atoi(e->args);
        EXPECT_EQ(last[t] + 1, e->result);  // each thread's entries in its order
        last[t] = static_cast<int>(e->result);
    }
    // The set drops duplicates, so 8 * 500 = 4000 members mean that no number was given twice.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), seqs.size());
}

TEST_F(Journal, RecordingSwitchStopsTheJournalUntilReset)
{
    standin_journal_ctl_set_recording(0);
    EXPECT_EQ(0, standin_journal_is_recording());
    // A number is handed out even while recording is off, which allows the comparison with s2
    // after the reset.
    uint64_t s1 = standin_journal_record("test", "a", "", 0);
    hadro_tenx_get();
    EXPECT_EQ(0u, standin_journal_ctl_count());
    EXPECT_EQ(1u, hadro_ctl_call_record_count());  // hadro's own record has its own switch
    kelvo_test::reset_platform();
    EXPECT_EQ(1, standin_journal_is_recording());
    uint64_t s2 = standin_journal_record("test", "b", "", 0);
    EXPECT_GT(s2, s1);  // numbers keep growing across resets
    EXPECT_EQ(1u, standin_journal_ctl_count());

    hadro_ctl_set_recording(0);
    hadro_tenx_get();
    EXPECT_EQ(0u, hadro_ctl_call_record_count());
    EXPECT_EQ(1u, standin_journal_ctl_count());  // nor does it reach the journal
    // pavo's switch works the same way: the send succeeds, but the count stays at 1.
    pavo_ctl_set_recording(0);
    ASSERT_EQ(0, pavo_send(3, PAVO_DEFAULT_DEST, 0, 9, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, standin_journal_ctl_count());
}

TEST_F(Journal, FileTellsTheLinesOfParentAndChildApart)
{
    // Only the child started further down gets here; it inherits the journal variable from the
    // parent's environment.
    if (kelvo_test::in_child()) {
        hadro_heartbeat(0);
        std::_Exit(0);  // ends without exit handlers: its lines are already written
    }
    std::string path = kelvo_test::write_temp_file("journal", "");
    setenv("KELVO_STANDIN_JOURNAL", path.c_str(), 1);
    standin_journal_ctl_reset();  // reads the variable again
    // The parent makes one call before the child runs and one after, so the file must take
    // appended lines from both without losing the earlier ones.
    hadro_tenx_get();
    kelvo_test::ChildResult r = kelvo_test::run_in_child();
    hadro_supstate_get();
    // Removing the variable and resetting detaches the journal from the file, so that later calls
    // do not add to it.
    unsetenv("KELVO_STANDIN_JOURNAL");
    standin_journal_ctl_reset();
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;

    std::vector<kelvo_test::JournalLine> lines = kelvo_test::read_journal_file(path);
    std::vector<std::string> parent, child;
    int child_pid = 0;
    for (const auto &l : lines) {
        // Lines are sorted by process id alone, since both processes write the same format.
        if (l.pid == getpid()) {
            parent.push_back(l.fn);
        } else {
            child.push_back(l.fn);
            child_pid = l.pid;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"hadro_tenx_get", "hadro_supstate_get"}), parent);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ("hadro_heartbeat", child.back());  // after what the library asked at load
    for (const auto &l : lines)
        if (l.pid == child_pid && l.fn == "hadro_heartbeat") {
            EXPECT_EQ("hadro", l.lib);
            EXPECT_EQ("0", l.args);
            EXPECT_EQ(0, l.result);
        }
}

}  // namespace
