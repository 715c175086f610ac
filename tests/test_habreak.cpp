// HA break points: the command message and its checks, add, delete, the
// answers, arming and breaking, table entries, the dump and the clean-up of
// an FSM's entries.
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"
#include "kolt_ctl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using kelvo_test::with_nul;

namespace {

// What the application's hook knows: key text -> identity.
std::map<std::string, fu_fsm_identity_t> g_known;
// What the hook returns. SetUp puts it back to 0, and a value of -1 makes the library refuse even
// a key that g_known resolves.
int g_hook_result = 0;

}  // namespace

// The library calls this through the pointer fu_identify_fsm_fn. The name and C linkage must stay,
// because HaBreakLoad expects the pointer to hold this address without setting it.
extern "C" int fu_identify_fsm(const void *key, u32 key_len, fu_fsm_identity_t *out)
{
    // The key arrives with a length and need not end in a NUL, so the string is built from both.
    const std::string k(static_cast<const char *>(key), key_len);
    auto it = g_known.find(k);
    *out = it == g_known.end() ? fu_fsm_identity_t{0, nullptr} : it->second;
    // The identity is filled in before the result is returned. With g_hook_result at -1, key "a"
    // still yields a_, so a refusal can only come from the return value.
    return g_hook_result;
}

namespace {

// Overwrites four bytes in place and checks nothing: m must already hold at least off + 4 bytes.
void put_be32(std::string &m, size_t off, u32 v)
{
    const u32 n = htonl(v);
    std::memcpy(&m[off], &n, sizeof n);
}

// A command message of 180 + key bytes.
std::string command(u32 cmd, u32 point, const std::string &event, const std::string &state,
                    const std::string &key)
{
    // The zero fill does real work: it ends short names with a NUL and leaves four zero bytes
    // after the key. The key starts at 176, so key "abcd" fills 176 to 179 and the message ends at
    // 184.
    std::string m(180 + key.size(), '\0');
    put_be32(m, 0, cmd);
    put_be32(m, 4, point);
    // The event field runs from 8 to 88. A name of 81 characters or more is cut there and leaves
    // no NUL.
    std::memcpy(&m[8], event.data(), std::min<size_t>(event.size(), 81));
    // The state field follows at once, 89 + 83 = 172, which is where the key length begins.
    std::memcpy(&m[89], state.data(), std::min<size_t>(state.size(), 83));
    put_be32(m, 172, (u32)key.size());
    std::memcpy(&m[176], key.data(), key.size());
    return m;
}

// Two FSMs share one state table, so a test can tell an entry for one FSM from an entry for the
// table. The entry list, the armed flags and the enable switch are globals of the library, which
// is why both SetUp and TearDown put them in order.
class HaBreak : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        g_known.clear();
        g_hook_result = 0;
        // Set again for each test because ResolutionFailuresAnswerAndChangeNothing leaves the
        // pointer null.
        fu_identify_fsm_fn = fu_identify_fsm;
        fu_global_habreak_enable = 1;
        fu_fsm_reset_ha_break_flags();
        for (fu_fsm_t *f : {&a_, &b_}) {
            std::memset(f, 0, sizeof *f);
        }
        // a_ starts in state 3. ArmingAndBreaking relies on this: its entry for S4 must not match
        // until the test writes state 4.
        ASSERT_EQ(fu_fsm_init(&a_, 3, table_.get(), 1, 0, nullptr, "fsm_a"), FU_OK);
        ASSERT_EQ(fu_fsm_init(&b_, 4, table_.get(), 2, 0, nullptr, "fsm_b"), FU_OK);
        g_known["a"] = {FU_HABREAK_TARGET_FSM, &a_};
        g_known["b"] = {FU_HABREAK_TARGET_FSM, &b_};
        g_known["tbl"] = {FU_HABREAK_TARGET_TABLE, table_.get()};
        // The library leaves a nonzero line here when it asserts. A mark left by an earlier test
        // would make the first asserted() true.
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // Destroying an FSM also removes its own entries, so the loop below only has to free what
        // is left, such as entries for the table.
        fu_fsm_destroy(&a_);
        fu_fsm_destroy(&b_);
        while (fu_hadbg_entry_list.first != nullptr) {
            fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first;
            // The head moves on before the free, because the next pointer lies inside the entry
            // being freed.
            fu_hadbg_entry_list.first = e->next;
            FU_FREE(e);
        }
        // An empty list has its tail pointer on the head slot. The loop above does not maintain
        // it, and left alone it could point into a freed entry that the next add would write
        // through.
        fu_hadbg_entry_list.last = &fu_hadbg_entry_list.first;
        fu_hadbg_entry_list.count = 0;
        redirect_debug_fd = 0;
        fu_global_habreak_enable = 1;
        fu_fsm_reset_ha_break_flags();
    }

    // Hands one command to the library; the pieces it answered with.
    std::vector<std::string> run(const std::string &m)
    {
        // A new socket for each command, so the pieces returned belong to that command alone.
        kelvo_test::DebugSocket sock;
        // The handler is expected to return 0 for refused and malformed commands too. Their
        // outcome shows only in the pieces and in the assert mark.
        EXPECT_EQ(fu_fsm_handle_habreak(sock.fd(), reinterpret_cast<const fu_habreak_msg_t *>(m.data()),
                                        (u32)m.size()),
                  0u);
        return sock.pieces();
    }
    std::vector<std::string> add(const std::string &key, const std::string &event, const std::string &state,
                                 u32 point)
    {
        return run(command(FU_HABREAK_CMD_ADD, point, event, state, key));
    }
    std::vector<std::string> del(const std::string &key, const std::string &event, const std::string &state,
                                 u32 point)
    {
        return run(command(FU_HABREAK_CMD_DELETE, point, event, state, key));
    }
    bool asserted()
    {
        // Reads the mark and clears it, so each call reports only asserts since the previous call
        // or SetUp.
        const bool r = __assert_fsm_line != 0;
        __assert_fsm_line = 0;
        return r;
    }
    // Only the event id is filled in. The state to match comes from the FSM itself, so tests
    // change f to arm for another state.
    void arm(fu_fsm_t *f, u16 event)
    {
        fu_fsm_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.event_id = event;
        fu_fsm_set_ha_break_flags(f, &ev);
    }

    // Six states and four events. Id 0 is not a usable name, which leaves S1 to S5 and E1 to E3.
    kelvo_test::StateTable table_{6, 4, "bp_table"};
    fu_fsm_t a_, b_;
};

using Lines = std::vector<std::string>;

// Uses no fixture, since SetUp would itself set some of the values checked here. The id counter is
// expected at 1, so no entry may have been added earlier in the process.
TEST(HaBreakLoad, HookIsFoundAtLoadAndTheListIsEmpty)
{
    EXPECT_EQ(fu_identify_fsm_fn, &fu_identify_fsm);
    EXPECT_EQ(fu_hadbg_entry_list.first, nullptr);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first);
    EXPECT_EQ(fu_hadbg_entry_list.count, 0u);
    EXPECT_EQ(fu_fsm_hadbg_entry_id, 1u);
    EXPECT_EQ(fu_global_habreak_enable, 1);
    EXPECT_EQ(fu_global_habreak_flag, 0u);
}

TEST_F(HaBreak, AddAnswersAndRefusesADuplicate)
{
    const std::string m = command(FU_HABREAK_CMD_ADD, FU_HABREAK_BEFORE_ACTION, "E1", "S3", "abcd");
    ASSERT_EQ(m.size(), 184u);
    g_known["abcd"] = g_known["a"];
    // Ids are compared relative to this value, so the test does not depend on how many entries
    // were added before it.
    const u32 first_id = fu_fsm_hadbg_entry_id;
    const Lines added = run(m);
    ASSERT_EQ(added, Lines{with_nul("Entry successfully added.\n")});
    // 26 characters and the closing NUL, which is sent as part of the answer.
    EXPECT_EQ(added[0].size(), 27u);
    EXPECT_EQ(run(m), Lines{with_nul("Entry already present.\n")});
    ASSERT_EQ(fu_hadbg_entry_list.count, 1u);
    const fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first;
    EXPECT_EQ(e->id, first_id);
    // The counter has moved by one although two adds were sent: a refused duplicate uses up no id.
    EXPECT_EQ(fu_fsm_hadbg_entry_id, first_id + 1);
    EXPECT_EQ(e->kind, FU_HABREAK_TARGET_FSM);
    EXPECT_EQ(e->target, &a_);
    EXPECT_EQ(e->event, 1u);
    EXPECT_EQ(e->state, 3u);
    EXPECT_EQ(e->point, (u32)FU_HABREAK_BEFORE_ACTION);
    ASSERT_EQ(e->key_len, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->key), 4), "abcd");

    // Another point, or another state, is another entry; the first keeps its state.
    EXPECT_EQ(add("a", "E1", "S3", FU_HABREAK_BEFORE_KESK_WRITE), Lines{with_nul("Entry successfully added.\n")});
    EXPECT_EQ(add("a", "E1", "S4", FU_HABREAK_BEFORE_ACTION), Lines{with_nul("Entry successfully added.\n")});
    EXPECT_EQ(fu_hadbg_entry_list.count, 3u);
    EXPECT_EQ(fu_hadbg_entry_list.first->state, 3u);
    EXPECT_FALSE(asserted());
}

TEST_F(HaBreak, MalformedCommandsAreOnlyAsserted)
{
    std::string m = command(FU_HABREAK_CMD_ADD, 1, "E1", "", "abcd");
    // One byte short of the 180 that a message with an empty key takes.
    EXPECT_EQ(run(m.substr(0, 179)), Lines{});
    EXPECT_TRUE(asserted());
    put_be32(m, 172, 8); // says 8 key bytes in a 184-byte message
    EXPECT_EQ(run(m), Lines{});
    EXPECT_TRUE(asserted());
    put_be32(m, 172, 0xfffffffc); // 180 + n wraps a u32 to 176
    // The 180 bytes pass the minimum size, and a wrapped sum of 176 would look as if it fitted.
    // The length check must therefore not add in 32 bits.
    EXPECT_EQ(run(m.substr(0, 180)), Lines{});
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_hadbg_entry_list.count, 0u);

    for (u32 cmd : {FU_HABREAK_CMD_INVALID, FU_HABREAK_CMD_RESERVED}) {
        EXPECT_EQ(run(command(cmd, 1, "E1", "", "a")), Lines{});
        EXPECT_TRUE(asserted()) << cmd;
    }
    // Command 7 gets no answer either, but unlike the two above it is dropped without an assert.
    EXPECT_EQ(run(command(7, 1, "E1", "", "a")), Lines{});
    EXPECT_FALSE(asserted());
}

// Each row has a single fault, so the answer names the check that refused it. S2 exists in the
// table but cannot be asked for by name; an entry for any state is made with an empty state name.
TEST_F(HaBreak, ResolutionFailuresAnswerAndChangeNothing)
{
    const std::string cannot_state = with_nul("Cannot match STATE name.\n");
    const std::string cannot_event = with_nul("Cannot match EVENT name.\n");
    const std::string cannot_fsm = with_nul("Cannot identify fsm.\n");
    struct Case {
        const char *key, *event, *state;
        std::string answer;
    } cases[] = {
        {"a", "E1", "S2", cannot_state},   // state id 2 is "any state"
        {"a", "E1", "nope", cannot_state},
        {"a", "", "S3", cannot_event},
        {"a", "E0", "", cannot_event},     // ids start at 1
        {"a", "E4", "", cannot_event},     // the count itself is no event
        {"unknown", "E1", "", cannot_fsm}, // the hook reports kind 0
    };
    for (const Case &c : cases)
        EXPECT_EQ(add(c.key, c.event, c.state, 1), Lines{c.answer}) << c.key << "/" << c.event << "/" << c.state;
    // Called directly because run() sees only the handler's 0. The error code is returned here
    // even though there is no socket to answer on.
    EXPECT_EQ(fu_fsm_add_delete_hadbg_entry(-1, "a", 1, "E1", "S2", 1, FU_HABREAK_CMD_ADD), FU_ERR_BAD_ARG);

    g_hook_result = -1;
    EXPECT_EQ(add("a", "E1", "", 1), Lines{cannot_fsm});
    g_hook_result = 0;
    // Without a hook the answer is the same as for a hook that fails.
    fu_identify_fsm_fn = nullptr;
    EXPECT_EQ(add("a", "E1", "", 1), Lines{cannot_fsm});
    EXPECT_EQ(fu_hadbg_entry_list.count, 0u);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first);
}

TEST_F(HaBreak, NamesAreTakenAtMostAsLongAsTheirFields)
{
    // An event name that fills its 81-byte field without a NUL, followed by a
    // state name: the event is those 81 characters alone.
    static const std::string long_name(81, 'x');
    // The table keeps only the pointer, and table_ outlives the test body, so the string is
    // static.
    table_.get()->event_names[2] = long_name.c_str();
    std::string m = command(FU_HABREAK_CMD_ADD, 1, "", "S3", "a");
    // Fills bytes 8 to 88, right up to the state name at 89. A reader that ran on to the next NUL
    // would get the 81 characters plus "S3" and match no event.
    std::memset(&m[8], 'x', 81);
    EXPECT_EQ(run(m), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(fu_hadbg_entry_list.count, 1u);
    EXPECT_EQ(fu_hadbg_entry_list.first->event, 2u);
    EXPECT_EQ(fu_hadbg_entry_list.first->state, 3u);
}

TEST_F(HaBreak, ArmingAndBreaking)
{
    ASSERT_EQ(add("a", "E1", "", FU_HABREAK_BEFORE_KESK_WRITE), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("a", "E2", "S4", FU_HABREAK_BEFORE_PAVO_DROP), Lines{with_nul("Entry successfully added.\n")});
    arm(&a_, 2); // a_ is in state 3: not armed
    arm(&b_, 1); // another FSM
    EXPECT_EQ(fu_global_habreak_flag, 0u);
    fu_fsm_test_and_break(FU_HABREAK_BEFORE_KESK_WRITE);
    EXPECT_FALSE(asserted());

    arm(&a_, 1); // any state
    // Each point has its own bit, at the position given by the point's number.
    EXPECT_EQ(fu_global_habreak_flag, 1u << FU_HABREAK_BEFORE_KESK_WRITE);
    a_.kesk_data.state = 4;
    // Arming adds to the flags: the bit set by the earlier event stays.
    arm(&a_, 2);
    EXPECT_EQ(fu_global_habreak_flag, (1u << FU_HABREAK_BEFORE_KESK_WRITE) | (1u << FU_HABREAK_BEFORE_PAVO_DROP));

    fu_fsm_test_and_break(FU_HABREAK_BEFORE_ACTION);
    EXPECT_FALSE(asserted());
    // Breaking does not clear the bit, which is why the next call can break on it again. Only the
    // reset functions take it away.
    fu_fsm_test_and_break(FU_HABREAK_BEFORE_KESK_WRITE);
    EXPECT_TRUE(asserted());
    fu_fsm_test_and_break(FU_HABREAK_BEFORE_KESK_WRITE + 32); // point mod 32
    EXPECT_TRUE(asserted());
    // Switching off leaves the armed bits as they are and only keeps them from breaking.
    fu_global_habreak_enable = 0;
    fu_fsm_test_and_break(FU_HABREAK_BEFORE_KESK_WRITE);
    EXPECT_FALSE(asserted());
    fu_global_habreak_enable = 2; // only exactly 1 enables
    fu_fsm_test_and_break(FU_HABREAK_BEFORE_KESK_WRITE);
    EXPECT_FALSE(asserted());
    fu_global_habreak_enable = 1;

    fu_fsm_reset_ha_break_flag(FU_HABREAK_BEFORE_KESK_WRITE);
    EXPECT_EQ(fu_global_habreak_flag, 1u << FU_HABREAK_BEFORE_PAVO_DROP);
    fu_fsm_reset_ha_break_flags();
    EXPECT_EQ(fu_global_habreak_flag, 0u);
}

TEST_F(HaBreak, TableEntryFiresForEveryFsmOfTheTable)
{
    ASSERT_EQ(add("tbl", "E3", "", FU_HABREAK_BEFORE_ACTION), Lines{with_nul("Entry successfully added.\n")});
    for (fu_fsm_t *f : {&a_, &b_}) {
        // Cleared for each FSM, otherwise the bit armed by a_ would hide a miss for b_.
        fu_fsm_reset_ha_break_flags();
        arm(f, 3);
        EXPECT_EQ(fu_global_habreak_flag, 1u << FU_HABREAK_BEFORE_ACTION) << f->name;
    }
    fu_fsm_t other;
    std::memset(&other, 0, sizeof other);
    kelvo_test::StateTable other_table(6, 4, "other");
    // The event id is the same and the entry holds for any state, so only the different table
    // pointer keeps this FSM from arming.
    other.table = other_table.get();
    fu_fsm_reset_ha_break_flags();
    arm(&other, 3);
    EXPECT_EQ(fu_global_habreak_flag, 0u);
}

TEST_F(HaBreak, DeleteUnlinksAndTheNextAddBecomesTheHead)
{
    ASSERT_EQ(add("a", "E1", "", 1), Lines{with_nul("Entry successfully added.\n")});
    // The point is part of the match: the same event and state at point 2 is not the entry stored
    // at point 1.
    EXPECT_EQ(del("a", "E1", "", 2), Lines{with_nul("Entry not found.\n")});
    EXPECT_EQ(del("a", "E1", "", 1), Lines{with_nul("Entry removed.\n")});
    EXPECT_EQ(fu_hadbg_entry_list.count, 0u);
    EXPECT_EQ(fu_hadbg_entry_list.first, nullptr);
    // The tail must be back on the head slot, or the next add would link its entry where the list
    // cannot reach it.
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first);
    ASSERT_EQ(add("b", "E2", "", 3), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_NE(fu_hadbg_entry_list.first, nullptr);
    EXPECT_EQ(fu_hadbg_entry_list.first->target, &b_);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first->next);

    // Removing the middle and the last of three keeps the links right.
    ASSERT_EQ(add("b", "E2", "", 4), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("b", "E2", "", 5), Lines{with_nul("Entry successfully added.\n")});
    // The list holds points 3, 4 and 5. Taking out 4 links 3 to 5; taking out 5 then has to move
    // the tail back to the next slot of 3.
    EXPECT_EQ(del("b", "E2", "", 4), Lines{with_nul("Entry removed.\n")});
    EXPECT_EQ(del("b", "E2", "", 5), Lines{with_nul("Entry removed.\n")});
    ASSERT_EQ(fu_hadbg_entry_list.count, 1u);
    EXPECT_EQ(fu_hadbg_entry_list.first->point, 3u);
    EXPECT_EQ(fu_hadbg_entry_list.first->next, nullptr);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first->next);
    // 9 is neither add nor delete: it is asserted, yet the call returns 0.
    EXPECT_EQ(fu_fsm_add_delete_hadbg_entry(-1, "b", 1, "E2", "", 3, 9), 0u);
    EXPECT_TRUE(asserted());
}

TEST_F(HaBreak, DumpText)
{
    ASSERT_EQ(add("a", "E1", "S3", FU_HABREAK_AFTER_KESK_CONFIG_DEL), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("tbl", "E2", "", FU_HABREAK_INVALID_LAST), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("b", "E3", "", 40), Lines{with_nul("Entry successfully added.\n")}); // a point beyond the names
    // Written straight into the entry, because add refuses an event that the table does not have.
    fu_hadbg_entry_list.first->next->next->event = 9;                                  // beyond the table
    // The first piece is a bare newline, then one piece follows per entry. An entry for any state
    // is printed with the name of state 2, here S2.
    EXPECT_EQ(run(command(FU_HABREAK_CMD_DUMP, 0, "", "", "")),
              (Lines{with_nul("\n"),
                     with_nul("1) fsm_a - \n    break AFTER_KESK_CONFIG_DEL \n    at state S3\n    on event E1.\n\n"),
                     with_nul("2) bp_table - \n    break INVALID-LAST \n    at state S2\n    on event E2.\n\n"),
                     with_nul("3) fsm_b - \n    break Unknown \n    at state S2\n    on event Unknown.\n\n")}));
}

TEST_F(HaBreak, ShowEventsAndStates)
{
    // A missing name in the table must be listed as Unknown and not read as a string.
    table_.get()->state_names[4] = nullptr;
    // The total is the table's count of 4, while only ids 1 to 3 are listed.
    EXPECT_EQ(run(command(FU_HABREAK_CMD_SHOW_EVENTS, 0, "", "", "a")),
              (Lines{with_nul("Total of 4 events found.\n"), with_nul("    E1\n"), with_nul("    E2\n"),
                     with_nul("    E3\n")}));
    EXPECT_EQ(run(command(FU_HABREAK_CMD_SHOW_STATES, 0, "", "", "tbl")),
              (Lines{with_nul("Total of 6 states found.\n"), with_nul("    S1\n"), with_nul("    S2\n"),
                     with_nul("    S3\n"), with_nul("    Unknown\n"), with_nul("    S5\n")}));
    // An unknown key gets no text here, unlike add, which answers that it cannot identify the FSM.
    EXPECT_EQ(run(command(FU_HABREAK_CMD_SHOW_STATES, 0, "", "", "unknown")), Lines{});
    EXPECT_EQ(fu_fsm_show_fsm_state_table_details(-1, "unknown", 7, 2), FU_ERR_BAD_ARG);
    kelvo_test::DebugSocket sock;
    // The handler asserts on this command, so its text is reached only by a direct call. Both
    // calls share one socket, and the single piece shows that 9 sent nothing.
    EXPECT_EQ(fu_fsm_show_fsm_state_table_details(sock.fd(), "a", 1, FU_HABREAK_CMD_RESERVED), 0u);
    EXPECT_EQ(fu_fsm_show_fsm_state_table_details(sock.fd(), "a", 1, 9), 0u);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(sock.pieces(), Lines{with_nul("Not implemented yet.\n")});
}

TEST_F(HaBreak, OutOfMemoryOnAdd)
{
    // Makes the entry's allocation fail. The direct call below is needed to see the error code,
    // which the handler would not pass on.
    kolt_ctl_fail_alloc(0, 1);
    kelvo_test::DebugSocket sock;
    EXPECT_EQ(fu_fsm_add_delete_hadbg_entry(sock.fd(), "a", 1, "E1", "", 1, FU_HABREAK_CMD_ADD), FU_ERR_NO_MEMORY);
    EXPECT_EQ(sock.pieces(), Lines{with_nul("Not enough memory to complete operation.\n")});
    EXPECT_EQ(fu_hadbg_entry_list.count, 0u);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first);
}

TEST_F(HaBreak, CleanupOfAnFsmRemovesItsEntries)
{
    // The order a, table, a, b makes the clean-up take out the head and an entry from the middle.
    ASSERT_EQ(add("a", "E1", "", 1), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("tbl", "E1", "", 1), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("a", "E2", "", 1), Lines{with_nul("Entry successfully added.\n")});
    ASSERT_EQ(add("b", "E2", "", 1), Lines{with_nul("Entry successfully added.\n")});
    // Counted after the adds, so the drop of 2 below is exactly the two entries of a_. The table's
    // entry stays although a_ uses that table.
    const u32 blocks = kelvo_test::live_blocks();
    fu_fsm_cleanup(&a_);
    ASSERT_EQ(fu_hadbg_entry_list.count, 2u);
    EXPECT_EQ(fu_hadbg_entry_list.first->kind, FU_HABREAK_TARGET_TABLE);
    EXPECT_EQ(fu_hadbg_entry_list.first->next->target, &b_);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks - 2);
    fu_fsm_destroy(&b_);
    ASSERT_EQ(fu_hadbg_entry_list.count, 1u);
    EXPECT_EQ(fu_hadbg_entry_list.last, &fu_hadbg_entry_list.first->next);
    // b_ was destroyed above, so it is built again for TearDown to destroy.
    std::memset(&b_, 0, sizeof b_);
    ASSERT_EQ(fu_fsm_init(&b_, 4, table_.get(), 2, 0, nullptr, "fsm_b"), FU_OK);
}

TEST_F(HaBreak, AnswersGoToAFileUnderRedirection)
{
    kelvo_test::TempFile file;
    // Under redirection the descriptor is treated as a file, and the pieces below carry no closing
    // NUL, unlike those sent to a socket.
    redirect_debug_fd = 1;
    const std::string m = command(FU_HABREAK_CMD_ADD, 1, "E1", "", "a");
    EXPECT_EQ(fu_fsm_handle_habreak(file.fd(), reinterpret_cast<const fu_habreak_msg_t *>(m.data()), (u32)m.size()),
              0u);
    fu_fsm_dump_hadbg_entry(file.fd());
    redirect_debug_fd = 0;
    EXPECT_EQ(file.pieces(),
              (Lines{"Entry successfully added.\n", "\n",
                     "1) fsm_a - \n    break BEFORE_ACTION \n    at state S2\n    on event E1.\n\n"}));
}

}  // namespace
