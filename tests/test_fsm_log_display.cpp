// Display of an FSM's transition log: the ring (order, wrap, n, empty and
// broken headers, next states from the active or standby transitions), the
// event-history records (own, quarn's, foreign ones through the hook), the
// mode choice and the display through the application's hook.
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"
#include "mirbo_ctl.h"
#include "quarn_ctl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

using kelvo_test::ctime_text;
using kelvo_test::DebugSocket;
using kelvo_test::with_nul;
using Lines = std::vector<std::string>;

namespace {

// The display hooks below are free C functions that cannot reach a fixture, so they share state
// with the tests through these globals. g_shown names the FSM to display and must be set before a
// dump goes through the application hook; the vectors record calls, and g_mirbo_hook_result
// chooses what the record printer returns.
fu_fsm_t *g_shown = nullptr;
std::vector<std::pair<u32, u32>> g_hook_calls;
int g_mirbo_hook_result = 0;
std::vector<u32> g_mirbo_hook_numbers;

}  // namespace

// The application's display hook: shows the last `a` transitions of g_shown.
extern "C" void fu_debug_show_fsm_log(u32 a, u32 b)
{
    // Both arguments are recorded, but only the first is used, as the number of newest transitions
    // to show.
    g_hook_calls.emplace_back(a, b);
    fu_fsm_show_log_last(g_shown, a);
}

// The hosting program's printer of foreign history records.
extern "C" int fu_cb_dump_fsm_mirbo_log(int fd, u32 record_size, u32 number, const void *record)
{
    EXPECT_EQ(record_size, 38u);
    u32 word0;
    // The first word is copied out because a void pointer promises no alignment for a u32 read.
    std::memcpy(&word0, record, 4);
    g_mirbo_hook_numbers.push_back(number);
    // A result of 0 tells the library that the record was printed. For any other value the hook
    // stays silent and the library writes its own line.
    if (g_mirbo_hook_result == 0) {
        char line[64];
        int n = snprintf(line, sizeof line, "app record 0x%x\n", word0);
        // The terminating NUL is sent too, as in the library's own socket output, so expected
        // texts are built with with_nul. MSG_NOSIGNAL keeps a closed peer from killing the test
        // with SIGPIPE.
        send(fd, line, (size_t)n + 1, MSG_NOSIGNAL);
    }
    return g_mirbo_hook_result;
}

namespace {

enum : u16 { ST_A = 3, ST_B = 4, ST_C = 5 };
enum : u16 { EV_GO = 1, EV_STOP = 2 };
constexpr u32 kCapacity = 99;

// Two rings are in play. fsm_ has one that the engine fills through fu_fsm_add_log; ring_ is a
// separate buffer whose entries and header the tests write directly, so they can set up any wrap
// position or a broken header without appending. show() displays ring_, while the dump functions
// that take only the FSM use its own log.
class LogDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        // State 3 on event 1 leads to 4 in the active array and to 5 in the standby array, so the
        // printed next state reveals which one was searched.
        table_.set(ST_A, {kelvo_test::trans(EV_GO, ST_B, nullptr)});
        table_.set(ST_A, {kelvo_test::trans(EV_GO, ST_C, nullptr)}, true);
        std::memset(&fsm_, 0, sizeof fsm_);
        // The FSM starts in ST_B and no event is ever run, so its current state prints as S4
        // throughout.
        ASSERT_EQ(fu_fsm_init(&fsm_, ST_B, table_.get(), 1, 0, nullptr, "shown"), FU_OK);
        ring_.assign(3 + 10 * kCapacity, 0);
        ASSERT_EQ(fu_fsm_init_log_buffer(ring_.data(), (u32)ring_.size()), FU_OK);
        g_hook_calls.clear();
        g_mirbo_hook_numbers.clear();
        g_mirbo_hook_result = 0;
        // -1 means that no socket is set; fu_fsm_show_log then writes nothing.
        fu_fsm_log_sock_id = -1;
    }
    void TearDown() override
    {
        fu_fsm_destroy(&fsm_);
        fu_global.fsm_mirbo_log = 0;
        redirect_debug_fd = 0;
        fu_fsm_log_sock_id = -1;
    }

    fu_fsm_log_entry_t *entry(u32 i) { return fu_fsm_log_entry_at(ring_.data(), i); }
    // Entry i: state, event, standby flag, the time i seconds and i usecs.
    void put(u32 i, u16 state, u16 event, bool standby = false)
    {
        fu_fsm_log_entry_t *e = entry(i);
        // The state's low three bits go to the top of byte 6 and its upper eight bits to byte 7.
        // State 1027 with the standby flag gives 0x70 and 0x80: 1027 & 7 is 3, shifted to 0x60,
        // plus 0x10 for the flag, and 1027 >> 3 is 128.
        e->bytes[6] = (u8)(((state & 7u) << 5) | (standby ? 0x10u : 0u));
        e->bytes[7] = (u8)(state >> 3);
        std::memcpy(&e->bytes[8], &event, 2);
        // The seconds start from 1000, so entry 4 is stamped 1004 seconds and 4 usecs. The stamp
        // goes in last because the low half of byte 6 holds the top bits of the usecs, and the
        // assignment above would wipe them.
        struct timeval tv = {(time_t)(1000 + i), (suseconds_t)i};
        fu_log_set_timestamp(e, &tv);
    }
    // The entries differ only in their time, so the usecs value identifies each index in the
    // output.
    void fill(u32 count)
    {
        for (u32 i = 0; i < count; ++i)
            put(i, ST_A, EV_GO);
    }
    // Only the next index and the flag change; the capacity of 99 written by SetUp stays.
    void set_header(u32 next, bool wrapped)
    {
        fu_fsm_log_set_next(ring_.data(), next);
        fu_fsm_log_set_wrapped(ring_.data(), wrapped ? 1 : 0);
    }
    const fsm_log_buffer_t *ring() { return reinterpret_cast<const fsm_log_buffer_t *>(ring_.data()); }
    // Each call uses a fresh socket, so the result holds the pieces of this display alone. An n of
    // 0 asks for every entry.
    Lines show(u32 n, int show_curr = 1)
    {
        DebugSocket sock;
        fu_fsm_dump_transitions_to_fd(sock.fd(), &fsm_, ring(), n, show_curr);
        return sock.pieces();
    }
    // The usecs of every "N) FSM:" line, in order (the entry index).
    static std::vector<u32> entries_shown(const Lines &pieces)
    {
        std::vector<u32> out;
        u32 expect = 1;
        for (const std::string &p : pieces) {
            unsigned num = 0, usecs = 0;
            // Both numbers must match for a piece to count, which skips the header, state and
            // event lines.
            if (sscanf(p.c_str(), "%u) FSM:<shown> Transition at %u usecs", &num, &usecs) == 2) {
                // The printed numbers run 1, 2, 3 without a gap whatever ring index is shown, and
                // this is checked on the way.
                EXPECT_EQ(num, expect++);
                out.push_back(usecs);
            }
        }
        return out;
    }
    // The upper bound is excluded: range(3, 5) is 3 and 4.
    static std::vector<u32> range(u32 from, u32 to)
    {
        std::vector<u32> v;
        for (u32 i = from; i < to; ++i)
            v.push_back(i);
        return v;
    }

    // Ids beyond these bounds have no name and print as Unknown.
    kelvo_test::StateTable table_{6, 3, "log_table"};
    fu_fsm_t fsm_;
    std::vector<u8> ring_;
};

TEST_F(LogDisplay, OneEntryExactly)
{
    put(0, ST_A, EV_GO);
    set_header(1, false);
    // Each line arrives as its own piece: one header, four per transition and one for the current
    // state, six here.
    EXPECT_EQ(show(0), (Lines{with_nul("\n\n>>>>FSM: <shown> has 1 logged transitions<<<<<\n\n"),
                              with_nul("1) FSM:<shown> Transition at 0 usecs after " + ctime_text(1000, false)),
                              with_nul("    Previous state: [S3]\n"), with_nul("    Triggered event: [E1]\n"),
                              with_nul("    Next state: [S4]\n\n"), with_nul("\n    Curr state: [S4]\n")}));
    EXPECT_EQ(show(0, 0).size(), 5u); // without the current state
}

TEST_F(LogDisplay, RingOrderWrapAndCount)
{
    fill(kCapacity);
    // An n of 2 with five entries shows indexes 3 and 4, the newest two, still oldest first. An n
    // above the number held is cut down to it. The header line reports the entries held, not the
    // number shown.
    struct Case {
        u32 next;
        bool wrapped;
        u32 n;
        u32 held;
        std::vector<u32> shown;
    } cases[] = {
        {5, false, 0, 5, range(0, 5)},
        {5, false, 2, 5, range(3, 5)},
        {5, false, 50, 5, range(0, 5)},
        {0, true, 0, kCapacity, range(0, kCapacity)},
        {0, true, 3, kCapacity, range(96, kCapacity)},
    };
    for (const Case &c : cases) {
        set_header(c.next, c.wrapped);
        const Lines p = show(c.n);
        // Stops before p[0] is read from an empty list.
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0], with_nul("\n\n>>>>FSM: <shown> has " + std::to_string(c.held) + " logged transitions<<<<<\n\n"));
        EXPECT_EQ(entries_shown(p), c.shown) << c.next << "/" << c.wrapped << "/" << c.n;
    }
    // Wrapped at index 10: 10..98, then 0..9.
    set_header(10, true);
    // In a wrapped ring the next index points at the oldest entry, so the display starts at 10,
    // runs to 98 and goes on with 0 to 9, 99 entries in all.
    std::vector<u32> expected = range(10, kCapacity);
    for (u32 i = 0; i < 10; ++i)
        expected.push_back(i);
    const Lines p = show(0);
    EXPECT_EQ(entries_shown(p), expected);
    // 1 header, 4 lines for each of 99 entries and 1 current-state line make 398 pieces.
    EXPECT_EQ(p.size(), 1u + 4u * kCapacity + 1u);
}

TEST_F(LogDisplay, EmptyAndBrokenRings)
{
    // An empty log gives this line alone; the current state is left out even though show() asks
    // for it.
    const Lines none = {with_nul("\n\n>>>>FSM: <shown> has NO logged transitions<<<<<\n\n")};
    set_header(0, false);
    EXPECT_EQ(show(0), none);
    // Index 104 in a ring of 99 would lead reads past the buffer, so such a header counts as
    // empty.
    set_header(kCapacity + 5, false); // an index past the ring
    EXPECT_EQ(show(0), none);
    // With capacity 0 there is no entry to show, even though the wrapped flag is set.
    std::vector<u8> zero(3 + 10, 0);
    zero[2] = 0x10 | 0x1; // wrapped, next index 16, capacity 0
    DebugSocket sock;
    fu_fsm_dump_transitions_to_fd(sock.fd(), &fsm_, reinterpret_cast<const fsm_log_buffer_t *>(zero.data()), 0, 1);
    EXPECT_EQ(sock.pieces(), none);
    DebugSocket sock2;
    fu_fsm_dump_transitions_to_fd(sock2.fd(), &fsm_, nullptr, 0, 1);
    EXPECT_EQ(sock2.pieces(), none);
}

TEST_F(LogDisplay, NextStateFromActiveOrStandbyTransitions)
{
    // Entries 0 and 1 hold the same state and event; only the standby flag makes their next states
    // S4 and S5.
    put(0, ST_A, EV_GO, false);
    put(1, ST_A, EV_GO, true);
    put(2, ST_A, EV_STOP);   // no such transition
    put(3, 7, 9);            // state and event beyond the table
    put(4, ST_A, 3);         // event id E itself has a name
    set_header(5, false);
    Lines next, prev, event;
    for (const std::string &p : show(0)) {
        if (p.rfind("    Next state:", 0) == 0)
            next.push_back(p);
        if (p.rfind("    Previous state:", 0) == 0)
            prev.push_back(p);
        if (p.rfind("    Triggered event:", 0) == 0)
            event.push_back(p);
    }
    EXPECT_EQ(next, (Lines{with_nul("    Next state: [S4]\n\n"), with_nul("    Next state: [S5]\n\n"),
                           with_nul("    Next state: [No transition found]\n\n"),
                           with_nul("    Next state: [No transition found]\n\n"),
                           with_nul("    Next state: [No transition found]\n\n")}));
    EXPECT_EQ(prev[3], with_nul("    Previous state: [Unknown]\n"));
    EXPECT_EQ(event[3], with_nul("    Triggered event: [Unknown]\n"));
    EXPECT_EQ(event[4], with_nul("    Triggered event: [E3]\n"));

    DebugSocket sock;
    // The next state is printed as passed in and not looked up: this pair leads to ST_B in the
    // table, yet 9 shows as Unknown because it has no name. That differs from the text for a
    // missing transition.
    fu_fsm_show_transition(sock.fd(), &fsm_, ST_A, EV_GO, 9);
    // Without an FSM there is no table to take names from, so all three lines say Unknown.
    fu_fsm_show_transition(sock.fd(), nullptr, ST_A, EV_GO, ST_B);
    EXPECT_EQ(sock.pieces(), (Lines{with_nul("    Previous state: [S3]\n"), with_nul("    Triggered event: [E1]\n"),
                                    with_nul("    Next state: [Unknown]\n\n"), with_nul("    Previous state: [Unknown]\n"),
                                    with_nul("    Triggered event: [Unknown]\n"), with_nul("    Next state: [Unknown]\n\n")}));
}

TEST_F(LogDisplay, TimestampKeepsStateAndStandbyFlag)
{
    // State 1027 has bits in both bytes it occupies, and 999999 fills the half of byte 6 that it
    // shares with the state and the flag. Stamping again must replace only the time.
    put(0, 1027, EV_GO, true);
    struct timeval tv = {77, 999999};
    fu_log_set_timestamp(entry(0), &tv);
    EXPECT_EQ(fu_log_get_usecs(entry(0)), 999999u);
    EXPECT_EQ(fu_log_get_secs(entry(0)), 77u);
    EXPECT_EQ(fu_fsm_log_entry_state(entry(0)), 1027u);
    EXPECT_EQ(fu_fsm_log_entry_standby(entry(0)), 1u);
}

TEST_F(LogDisplay, ModeChoiceAndTheApplicationHook)
{
    // The FSM's own ring, written by the engine.
    for (int i = 0; i < 3; ++i)
        fu_fsm_add_log(&fsm_, ST_A, EV_GO, ST_B, 0);
    // The hook receives no FSM, so the one to show is handed over here.
    g_shown = &fsm_;
    {
        DebugSocket sock;
        // The dump sets the socket id, calls the hook with 2 and 9 and resets the id. The hook
        // shows the last 2 of the 3 entries.
        EXPECT_EQ(fu_fsm_dump_fsm_log(sock.fd(), 2, 9), 0u);
        EXPECT_EQ(fu_fsm_log_sock_id, -1);
        const Lines p = sock.pieces();
        EXPECT_EQ(entries_shown(p).size(), 2u);
        EXPECT_EQ(p[0], with_nul("\n\n>>>>FSM: <shown> has 3 logged transitions<<<<<\n\n"));
        EXPECT_EQ(p.back(), with_nul("\n    Curr state: [S4]\n"));
    }
    EXPECT_EQ(g_hook_calls, (std::vector<std::pair<u32, u32>>{{2, 9}}));
    {
        DebugSocket sock;
        // fu_fsm_show_log takes no descriptor and writes to this global one, which must stay set
        // while it runs. Of the three calls only the first produces output: a null FSM shows
        // nothing, and neither does a call without a socket.
        fu_fsm_log_sock_id = sock.fd();
        fu_fsm_show_log(&fsm_);
        fu_fsm_show_log(nullptr);
        fu_fsm_log_sock_id = -1;
        fu_fsm_show_log(&fsm_); // no socket: nothing
        EXPECT_EQ(entries_shown(sock.pieces()).size(), 3u);
    }
    {
        DebugSocket sock;
        fu_fsm_log_sock_id = sock.fd();
        fu_fsm_show_log_last(&fsm_, 0); // a ring: 0 is every entry
        fu_fsm_log_sock_id = -1;
        EXPECT_EQ(entries_shown(sock.pieces()).size(), 3u);
    }
    {
        DebugSocket sock;
        fu_fsm_dump_log_to_fd(sock.fd(), &fsm_, 1);
        EXPECT_EQ(entries_shown(sock.pieces()).size(), 1u);
    }
    // An FSM whose ring was taken away shows that it has nothing.
    u8 *saved = fsm_.log_buf;
    fsm_.log_buf = nullptr;
    DebugSocket sock;
    fu_fsm_dump_log_to_fd(sock.fd(), &fsm_, -1);
    // The pointer goes back before the check, so that TearDown destroys an FSM that has its ring
    // again.
    fsm_.log_buf = saved;
    EXPECT_EQ(sock.pieces(), Lines{with_nul("\n\n>>>>FSM: <shown> has NO logged transitions<<<<<\n\n")});
}

TEST_F(LogDisplay, RedirectedOutputGoesToAFile)
{
    put(0, ST_A, EV_GO);
    set_header(1, false);
    kelvo_test::TempFile file;
    // With redirection on, output to an ordinary file works and the pieces carry no terminating
    // NUL, unlike on a socket.
    redirect_debug_fd = 1;
    fu_fsm_dump_transitions_to_fd(file.fd(), &fsm_, ring(), 0, 1);
    // Switched off before the checks, since the flag affects all debug output in the process.
    redirect_debug_fd = 0;
    EXPECT_EQ(file.pieces().size(), 6u);
    EXPECT_EQ(file.pieces()[0], "\n\n>>>>FSM: <shown> has 1 logged transitions<<<<<\n\n");
}

// ---- event-history records ----

constexpr u32 kInstType = 4, kInstId = 9;

// A 38-byte record of module `uuid`.
std::vector<u8> record(u32 uuid, u16 id, u16 state = 0, u16 event = 0, u16 next = 0, u32 secs = 0, u32 usecs = 0)
{
    std::vector<u8> r(38, 0);
    // The first word names the module in its upper half and the event id in its lower half: 158
    // and 0x22 give 0x9e0022.
    const u32 word0 = (uuid << 16) | id;
    std::memcpy(&r[0], &word0, 4);
    std::memcpy(&r[4], &state, 2);
    std::memcpy(&r[6], &event, 2);
    std::memcpy(&r[8], &next, 2);
    std::memcpy(&r[10], &secs, 4);
    std::memcpy(&r[14], &usecs, 4);
    // The transition fields end at byte 18. The rest gets distinct non-zero values, so that a
    // comparison of the whole body notices lost or shifted bytes.
    for (size_t i = 18; i < 38; ++i)
        r[i] = (u8)i;
    return r;
}

// The same FSM is shown from an event-history instance instead of a ring.
class HistDisplay : public LogDisplay {
protected:
    void SetUp() override
    {
        // The base set-up must come first, since it clears and initialises the FSM that then gets
        // its history instance.
        LogDisplay::SetUp();
        ASSERT_EQ(fu_fsm_create_mirbo_log(&fsm_, kInstType, kInstId, 10, 0), FU_OK);
        // This flag makes fu_fsm_dump_log_to_fd read the history and not the ring.
        fu_global.fsm_mirbo_log = 1;
    }
    // Records go straight into the history without passing through the engine, which is how
    // entries of other modules get in between the FSM's own.
    void log(const std::vector<u8> &r)
    {
        u32 w0;
        std::memcpy(&w0, r.data(), 4);
        ASSERT_EQ(mirbo_his_log_event_for_uuid_inst(FU_UUID, w0, kInstType, kInstId, 38, r.data()), 0);
    }
    Lines dump(int n)
    {
        DebugSocket sock;
        fu_fsm_dump_log_to_fd(sock.fd(), &fsm_, n);
        return sock.pieces();
    }
};

TEST_F(HistDisplay, OwnQuarnAndForeignRecordsNewestFirst)
{
    // Records are logged oldest first and shown newest first, so the last one becomes number 1.
    // The numbering runs across all modules: the foreign record is 2, the quarn one 3. The next
    // state is the one stored in the record, and a stored 0 reads as no transition found.
    log(record(FU_UUID, 1, ST_A, EV_GO, ST_B, 2000, 15));
    log(record(158, 0x22));
    log(record(77, 0x33));
    log(record(FU_UUID, 1, ST_A, EV_STOP, 0, 2001, 16));
    const Lines p = dump(-1);
    const Lines expected = {
        with_nul("\n\n>>>>FSM: <shown> has 4 logged transitions<<<<<\n\n"),
        with_nul("1) FSM:<shown> Transition at 16 usecs after " + ctime_text(2001, false)),
        with_nul("    Previous state: [S3]\n"), with_nul("    Triggered event: [E2]\n"),
        with_nul("    Next state: [No transition found]\n\n"),
        with_nul("app record 0x4d0033\n"),
        with_nul("quarn event 0x9e0022 #3\n"),
        with_nul("4) FSM:<shown> Transition at 15 usecs after " + ctime_text(2000, false)),
        with_nul("    Previous state: [S3]\n"), with_nul("    Triggered event: [E1]\n"),
        with_nul("    Next state: [S4]\n\n"),
        with_nul("\n    Curr state: [S4]\n")};
    EXPECT_EQ(p, expected);
    EXPECT_EQ(g_mirbo_hook_numbers, std::vector<u32>{2});
    ASSERT_EQ(quarn_ctl_dump_count(), 1u);
    const quarn_ctl_dump_t *q = quarn_ctl_dump_get(0);
    EXPECT_EQ(q->word0, 0x9e0022u);
    EXPECT_EQ(q->number, 3u);
    const std::vector<u8> quarn_rec = record(158, 0x22);
    // The body is passed on without its first word: 38 - 4 = 34 bytes.
    EXPECT_EQ(std::vector<u8>(q->body, q->body + 34), std::vector<u8>(quarn_rec.begin() + 4, quarn_rec.end()));

    // A hook that did not print leaves the library's own line.
    g_mirbo_hook_result = 1;
    // The header now says 2 although four records are held: in history mode it counts the records
    // fetched. Pieces 1 to 4 are the newest transition, piece 5 is the library's line for the
    // foreign record and piece 6 the current state.
    const Lines again = dump(2);
    EXPECT_EQ(again[0], with_nul("\n\n>>>>FSM: <shown> has 2 logged transitions<<<<<\n\n"));
    EXPECT_EQ(again[5], with_nul("2) Event id: 0x33 UUID 77\n\n"));
    EXPECT_EQ(again.size(), 7u);
}

TEST_F(HistDisplay, UnreadableInstancesWriteNothing)
{
    // Unlike an empty ring, an empty history gives no output at all, not even the header line.
    EXPECT_EQ(dump(-1), Lines{}); // no record
    log(record(FU_UUID, 1, ST_A, EV_GO, ST_B));
    // The count of live blocks is taken after the record exists and compared after both failed
    // reads, so a buffer left behind on an error path shows up.
    const u32 blocks = kelvo_test::live_blocks();
    mirbo_ctl_fail_next("mirbo_hist_get_log_info", -1, 1);
    EXPECT_EQ(dump(-1), Lines{});
    mirbo_ctl_fail_next("mirbo_hist_get_log", -1, 1);
    EXPECT_EQ(dump(-1), Lines{});
    EXPECT_EQ(kelvo_test::live_blocks(), blocks);
    // A failed allocation ends the display just as quietly as a failed read.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(dump(-1), Lines{});
    fsm_.hist_inst_id = kInstId + 1; // an instance the history does not have
    EXPECT_EQ(dump(-1), Lines{});
    fsm_.hist_inst_id = kInstId;
    // The failures were one-off: with the right instance id the same record is displayed in full,
    // as six pieces.
    EXPECT_EQ(dump(-1).size(), 6u);
}

TEST_F(HistDisplay, RecordsSmallerThanATransitionAreNotRead)
{
    // This second instance holds 20-byte records, shorter than the 38 bytes of a transition
    // record. The display must refuse them, because reading each as a full record would run past
    // its end.
    ASSERT_EQ(mirbo_hist_init_for_uuid_inst(FU_UUID, kInstType, kInstId + 2, 100, 1, 20), 0);
    std::vector<u8> small(20, 0);
    ASSERT_EQ(mirbo_his_log_event_for_uuid_inst(FU_UUID, 1, kInstType, kInstId + 2, 20, small.data()), 0);
    fsm_.hist_inst_id = kInstId + 2;
    EXPECT_EQ(dump(-1), Lines{});
    // The FSM gets back the instance it was created with before TearDown destroys it.
    fsm_.hist_inst_id = kInstId;
}

}  // namespace
