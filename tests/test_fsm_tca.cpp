// Transition counters: counting and saturation, the registry and record-all
// mode, the fetch reply and the debug tool's requests, the text dump and the
// debug command.
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"
#include "pavo_ctl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// request() stamps this number on the received message and on the event, and reply() expects the
// answer to leave from the same one.
constexpr u32 kSap = 7;

// The registry keeps every table for the life of the process, so the tables
// of these tests live as long as the program.
std::vector<std::unique_ptr<StateTable>> &kept_tables()
{
    // The vector holds pointers, so when it grows only the pointers move and the table addresses
    // already handed to the registry stay valid.
    static std::vector<std::unique_ptr<StateTable>> tables;
    return tables;
}

// The reference stays good while more tables are added, so a test may create several and use them
// side by side.
StateTable &new_table(u16 states, u16 events, const char *name)
{
    kept_tables().emplace_back(new StateTable(states, events, name));
    return *kept_tables().back();
}

// The first table of the program: the oldest in the registry.
fu_fsm_state_table_t *oldest_table()
{
    // The initialiser runs on the first call only, so the table is registered once however many
    // tests ask for it. SetUp calls this before a test registers tables of its own, which keeps
    // this one at the far end of the walk.
    static fu_fsm_state_table_t *t = [] {
        fu_fsm_state_table_t *p = new_table(3, 2, "oldest").get();
        fu_fsm_tca_init(p);
        return p;
    }();
    return t;
}

// "tbl": 4 states s0..s3, 3 events e0..e2; state 3 has transitions on 1 and 2.
struct FetchTable {
    // The table built below points into this object's own arrays, so a FetchTable must not be
    // copied or moved once it is constructed.
    const char *states[4] = {"s0", "s1", "s2", "s3"};
    const char *events[3] = {"e0", "e1", "e2"};
    // A list type with room for exactly two transitions. The table wants the general list type,
    // hence the cast in the array below.
    FU_FSM_TRANSITION_LIST(2) st3 = {2, {trans(1, 2, nullptr), trans(2, 3, nullptr)}};
    // Indexed by state: slot 3 holds the only list, and a null slot is a state without
    // transitions. There is one slot more than the four states.
    fu_fsm_transition_list_t *active[5] = {nullptr, nullptr, nullptr,
                                           reinterpret_cast<fu_fsm_transition_list_t *>(&st3), nullptr};
    // Zeroed first, so the counter pointer and the registry link start out null.
    fu_fsm_state_table_t table{};
    FetchTable()
    {
        table.name = "tbl";
        table.state_names = states;
        table.event_names = events;
        table.num_states = 4;
        table.num_events = 3;
        table.active_trans = active;
        table.curr_trans = active;
    }
};

// The object is never deleted, so the registry's pointer to its table cannot dangle, not even
// while the program exits.
FetchTable &fetch_table()
{
    static FetchTable *t = new FetchTable;
    return *t;
}

// Counts `n` events of id `event` in state `state` of the table.
void count(fu_fsm_state_table_t *t, u16 state, u16 event, u32 n)
{
    // A throwaway machine: only the table, the state and the event id are set and the rest is
    // zero. Neither id is checked here, so a test can count outside the table on purpose.
    fu_fsm_t fsm;
    std::memset(&fsm, 0, sizeof fsm);
    fsm.table = t;
    fsm.kesk_data.state = state;
    fu_fsm_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event_id = event;
    for (u32 i = 0; i < n; ++i)
        fu_fsm_tca_incr(&fsm, &ev);
}

// The four raw bytes of a number in network order, the form in which the debug command takes its
// operation: 9 becomes 00 00 00 09. Callers pass data() of the temporary string, which lives until
// the end of that call.
std::string be32(u32 v)
{
    const u32 n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

// Tables of earlier tests stay registered, so what each test starts from is a registry in which
// nothing records, not an empty one. A test sends with request() and then looks at the answer with
// reply().
class Tca : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        oldest_table();
        // Drops the counters of every registered table and leaves record-all mode, so a later
        // registration does not start counting by itself.
        fu_fsm_tca_record_stop_all();
        __assert_fsm_line = 0;
    }
    void TearDown() override { fu_fsm_tca_record_stop_all(); }

    // Hands a request to the counters as a received message; 1 when handled.
    u32 request(u32 opcode, const std::string &payload)
    {
        pavo_ctl_msg_t m{};
        m.opcode = opcode;
        m.payload = payload.data();
        // The length is the string's size, so a NUL counts when it is part of the string:
        // std::string("tbl", 4) sends three letters and the NUL.
        m.len = (u32)payload.size();
        fu_fsm_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSap;
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &ev.msg), 0);
        // The message and the send count are kept before the handler runs. They let reply() prove
        // that exactly one message went out and that it answers this request.
        request_ = ev.msg;
        sent_before_ = pavo_ctl_sent_count();
        return fu_fsm_tca_pavo_msg(&ev);
    }
    // The payload of the reply to the last request (checked to be its answer).
    std::string reply()
    {
        // Exactly one send since the request; a second reply would fail here as well as a missing
        // one.
        EXPECT_EQ(pavo_ctl_sent_count(), sent_before_ + 1);
        const pavo_ctl_sent_t *s = pavo_ctl_sent_last();
        // An EXPECT does not end the test, so the null case must return before the fields are
        // read. The text differs from "", which stands for a reply with no payload.
        if (s == nullptr)
            return "<none>";
        EXPECT_EQ(s->kind, (u32)PAVO_CTL_SENT_SEND);
        EXPECT_EQ(s->sap, kSap);
        EXPECT_EQ(s->dest_addr, FU_PAVO_DEFAULT_DEST);
        EXPECT_EQ(s->dest_sap, 0u);
        EXPECT_EQ(s->opcode_arg, 0u);
        EXPECT_TRUE(s->has_request);
        EXPECT_EQ(s->request.msg_id, request_.msg_id);
        EXPECT_FALSE(s->has_opts);
        // Built with the length, because the payload holds NULs that a plain C string would stop
        // at.
        return std::string(reinterpret_cast<const char *>(s->payload), s->len);
    }
    // The table name of a fetch reply ("" for an empty reply).
    std::string fetched_name()
    {
        // reply() is called once and its result kept. c_str() then cuts the record at the first
        // NUL, which ends the name at its start.
        const std::string r = reply();
        return r.empty() ? "" : std::string(r.c_str());
    }

    // Written by request() and read by reply(), so reply() has a meaning only after a request.
    pavo_msg_t request_{};
    u32 sent_before_ = 0;
};

TEST_F(Tca, CountsSaturateAndStayInsideTheTable)
{
    StateTable &st = new_table(4, 3, "counts");
    fu_fsm_state_table_t *t = st.get();
    fu_fsm_tca_init(t);
    // Counting before fu_fsm_tca_record() must be harmless: there is no counter array yet and the
    // count still reads 0.
    count(t, 1, 1, 5); // not recording: nothing counted
    EXPECT_EQ(fu_fsm_tca_cnt_get(t, 1, 1), 0u);
    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK);
    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK); // already recording
    count(t, 1, 1, 5);
    // The counters are 16 bits wide. 65540 events would wrap round to 4, but the counter has to
    // stop at 65535.
    count(t, 2, 0, 65540);
    // One past the last state, then one past the last event. Without a check on each id, (0, 3)
    // would land on index 3, which belongs to state 1, event 0.
    count(t, 4, 0, 1); // state S
    count(t, 0, 3, 1); // event E
    EXPECT_EQ(fu_fsm_tca_cnt_get(t, 1, 1), 5u);
    EXPECT_EQ(fu_fsm_tca_cnt_get(t, 2, 0), 65535u);
    // The index is state * events + event: 1 * 3 + 1 = 4, and 3 * 3 + 2 = 11 for the last of the
    // 12 counters.
    EXPECT_EQ(fu_fsm_tca_index(t, 1, 1), 4);
    EXPECT_EQ(fu_fsm_tca_index(t, 3, 2), 11);
    // Each pair breaks one bound only, so each of the four checks is needed to pass. A count
    // outside reads as 0 and not as an error.
    const int outside[][2] = {{4, 0}, {0, 3}, {-1, 0}, {0, -1}};
    for (const auto &o : outside) {
        EXPECT_EQ(fu_fsm_tca_index(t, o[0], o[1]), -1) << o[0] << "," << o[1];
        EXPECT_EQ(fu_fsm_tca_cnt_get(t, o[0], o[1]), 0u);
    }
    // Clearing zeroes the counts but keeps the array, so recording goes on. Stopping takes the
    // array away, yet the table stays registered and can still be found by name.
    fu_fsm_tca_clear(t);
    EXPECT_EQ(fu_fsm_tca_cnt_get(t, 1, 1), 0u);
    ASSERT_NE(t->tca, nullptr);
    fu_fsm_tca_record_stop(t);
    EXPECT_EQ(t->tca, nullptr);
    EXPECT_EQ(fu_fsm_tca_find_table("counts"), t);
    EXPECT_EQ(fu_fsm_tca_find_table("no such table"), nullptr);
}

TEST_F(Tca, FetchReplyLayout)
{
    fu_fsm_state_table_t *t = &fetch_table().table;
    fu_fsm_tca_init(t);
    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK);
    count(t, 3, 1, 7);
    // More than 16 bits hold, so the reply must carry 0xffff for this pair.
    count(t, 3, 2, 70000);

    ASSERT_EQ(request(FU_TCA_FETCH_OPCODE, std::string("tbl", 4)), 1u);
    const std::string r = reply();
    ASSERT_EQ(r.size(), 193u);
    // The fixed part is 172 bytes: 128 for the name, two 4-byte sizes, 12 counters of 2 bytes from
    // 136, and 12 single bytes from 160. It starts as zeros, so padding and pairs never counted
    // are checked too.
    std::string expected(172, '\0');
    std::memcpy(&expected[0], "tbl", 3);
    const u32 s = 4, e = 3;
    std::memcpy(&expected[128], &s, 4);
    std::memcpy(&expected[132], &e, 4);
    const u16 c31 = 7, c32 = 0xffff;
    // State 3 with events 1 and 2 are cells 10 and 11, so the counts lie at 136 + 2 * 10 = 156 and
    // at 158.
    std::memcpy(&expected[156], &c31, 2);
    std::memcpy(&expected[158], &c32, 2);
    // The same cells in the byte map, 160 + 10 and 160 + 11. Only these two pairs have a
    // transition; the other bytes stay 0.
    expected[170] = 1;
    expected[171] = 2;
    // Seven names of two letters, each with its NUL, make 21 bytes and bring the total to 193. The
    // length must be given, or the string would end at the first NUL.
    expected += std::string("s0\0s1\0s2\0s3\0e0\0e1\0e2\0", 21);
    EXPECT_EQ(r, expected);
    // Host order, as the record says.
    EXPECT_EQ(r.substr(128, 4), std::string("\x04\x00\x00\x00", 4));

    // A direct call must give the same bytes as the message. The length starts at a wrong value to
    // show that it is overwritten.
    u32 len = 99;
    void *buf = nullptr;
    fu_fsm_tca_fetch(t, &len, &buf);
    ASSERT_EQ(len, 193u);
    EXPECT_EQ(std::string(static_cast<char *>(buf), len), expected);
    // The buffer belongs to the caller, who releases it with free().
    free(buf);
}

TEST_F(Tca, FetchWithoutNamesAndOfATableTooLarge)
{
    // A table on the stack must not go to fu_fsm_tca_init(), because the registry would keep its
    // address after the test. Fetching directly needs neither registration nor recording.
    fu_fsm_state_table_t t{};
    t.name = "unnamed";
    t.num_states = 2;
    t.num_events = 2;
    u32 len = 0;
    void *buf = nullptr;
    fu_fsm_tca_fetch(&t, &len, &buf);
    // 136 bytes of header, 4 cells of 2 + 1 bytes, then one NUL for each missing name: 152 in all,
    // with the names starting at 148.
    ASSERT_EQ(len, 136u + 12u + 4u); // four empty names
    EXPECT_EQ(std::string(static_cast<char *>(buf) + 148, 4), std::string(4, '\0'));
    free(buf);

    fu_fsm_state_table_t big{};
    big.name = "big";
    // 65535 * 65535 is 4294836225 cells. That still fits in 32 bits, but two bytes for each cell
    // do not, so the size has to be refused before anything is allocated.
    big.num_states = 65535;
    big.num_events = 65535;
    EXPECT_EQ(fu_fsm_tca_record(&big), FU_ERR_FAILURE);
    EXPECT_EQ(big.tca, nullptr);
    len = 5;
    buf = nullptr;
    fu_fsm_tca_fetch(&big, &len, &buf);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(Tca, FetchNextWalksFromTheNewestTable)
{
    // Registered in the order a, b, c, so the walk must give c, b, a.
    fu_fsm_state_table_t *a = new_table(3, 2, "walk_a").get();
    fu_fsm_state_table_t *b = new_table(3, 2, "walk_b").get();
    fu_fsm_state_table_t *c = new_table(3, 2, "walk_c").get();
    for (auto *t : {a, b, c})
        fu_fsm_tca_init(t);
    // Registering again must neither add a second entry nor move the table to the front; otherwise
    // the walk below would start at walk_a.
    fu_fsm_tca_init(a); // registered once only
    // Every table has to record, since one that does not would answer with an empty reply and look
    // like the end of the walk. The payload is a single NUL because a request without payload is
    // not handled.
    ASSERT_EQ(request(FU_TCA_RECORD_ALL_OPCODE, std::string(1, '\0')), 1u);
    EXPECT_EQ(reply(), "");

    // An empty name asks for the newest table; a name asks for the one registered just before it.
    ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, std::string(1, '\0')), 1u);
    EXPECT_EQ(fetched_name(), "walk_c");
    ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, std::string("walk_c", 7)), 1u);
    EXPECT_EQ(fetched_name(), "walk_b");
    ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, std::string("walk_b", 7)), 1u);
    EXPECT_EQ(fetched_name(), "walk_a");

    // The whole walk ends with the oldest table; after it the reply is empty.
    std::string name;
    std::vector<std::string> seen;
    // Each round sends the name it got last. The bound makes a registry that loops back on itself
    // end the test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, name + std::string(1, '\0')), 1u);
        name = fetched_name();
        if (name.empty())
            break;
        seen.push_back(name);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "oldest");

    // An unknown name is still a handled request: the result is 1 and a reply goes out, but it is
    // empty.
    ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, std::string("nobody", 7)), 1u);
    EXPECT_EQ(reply(), "");
    // A table that is not recording gets an empty reply, by name or by walk.
    fu_fsm_tca_record_stop(b);
    // The table after walk_c is the stopped walk_b. The walk does not skip ahead to walk_a, so a
    // client sees the same empty reply as at the end.
    ASSERT_EQ(request(FU_TCA_FETCH_NEXT_OPCODE, std::string("walk_c", 7)), 1u);
    EXPECT_EQ(reply(), "");
    ASSERT_EQ(request(FU_TCA_FETCH_OPCODE, std::string("walk_b", 7)), 1u);
    EXPECT_EQ(reply(), "");
    ASSERT_EQ(request(FU_TCA_FETCH_OPCODE, std::string("walk_a", 7)), 1u);
    EXPECT_EQ(fetched_name(), "walk_a");
}

TEST_F(Tca, RequestNamesAreReadOnlyUpToThePayloadLength)
{
    fu_fsm_state_table_t *t = new_table(3, 2, "nonul").get();
    fu_fsm_tca_init(t);
    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK);
    ASSERT_EQ(request(FU_TCA_FETCH_OPCODE, "nonul"), 1u); // five bytes, no NUL
    EXPECT_EQ(fetched_name(), "nonul");
    // A prefix must not match: the comparison covers the whole table name and not just the bytes
    // received.
    ASSERT_EQ(request(FU_TCA_FETCH_OPCODE, "nonu"), 1u);
    EXPECT_EQ(reply(), "");
}

TEST_F(Tca, OtherMessagesAreNotHandled)
{
    // Taken once for the whole test: none of these requests may send anything, not even an empty
    // reply.
    const u32 before = pavo_ctl_sent_count();
    EXPECT_EQ(request(FU_TCA_FETCH_OPCODE, ""), 0u);        // no payload
    EXPECT_EQ(request(1523, std::string("tbl", 4)), 0u);     // another opcode
    EXPECT_EQ(request(1528, std::string("tbl", 4)), 0u);
    EXPECT_EQ(pavo_ctl_sent_count(), before);
    fu_fsm_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_fsm_tca_pavo_msg(&ev), 0u);
    EXPECT_EQ(fu_fsm_tca_pavo_msg(nullptr), 0u);
}

TEST_F(Tca, RecordAllModeAndRequest1524)
{
    fu_fsm_state_table_t *before = new_table(3, 2, "before").get();
    fu_fsm_tca_init(before);
    // The request starts the tables registered at that moment but leaves the mode flag at 0, so a
    // table that comes later does not record.
    ASSERT_EQ(request(FU_TCA_RECORD_ALL_OPCODE, std::string(1, '\0')), 1u);
    // Called for the checks inside it; the payload is not needed.
    reply();
    EXPECT_NE(before->tca, nullptr);
    EXPECT_EQ(fu_fsm_tca_record_all_flag, 0);
    fu_fsm_state_table_t *after = new_table(3, 2, "after_1524").get();
    fu_fsm_tca_init(after);
    EXPECT_EQ(after->tca, nullptr);

    // Unlike the request, this call also sets the flag: it starts the tables already there and
    // those registered afterwards.
    fu_fsm_tca_record_all();
    EXPECT_EQ(fu_fsm_tca_record_all_flag, 1);
    EXPECT_NE(after->tca, nullptr);
    fu_fsm_state_table_t *late = new_table(3, 2, "in_record_all").get();
    fu_fsm_tca_init(late);
    EXPECT_NE(late->tca, nullptr);

    count(late, 1, 1, 3);
    ASSERT_EQ(request(FU_TCA_CLEAR_ALL_OPCODE, std::string(1, '\0')), 1u);
    EXPECT_EQ(reply(), "");
    EXPECT_EQ(fu_fsm_tca_cnt_get(late, 1, 1), 0u);
    EXPECT_NE(late->tca, nullptr);

    fu_fsm_tca_record_stop_all();
    EXPECT_EQ(fu_fsm_tca_record_all_flag, 0);
    EXPECT_EQ(late->tca, nullptr);
    EXPECT_EQ(before->tca, nullptr);
}

TEST_F(Tca, DebugCommandOperations)
{
    fu_fsm_state_table_t *t = new_table(3, 2, "cmd").get();
    fu_fsm_tca_init(t);
    kelvo_test::TempFile out;
    fu_fsm_tca_dump(out.fd(), be32(FU_TCA_OP_RECORD_ALL).data());
    EXPECT_EQ(fu_fsm_tca_record_all_flag, 1);
    EXPECT_NE(t->tca, nullptr);
    count(t, 1, 1, 2);
    fu_fsm_tca_dump(out.fd(), be32(FU_TCA_OP_CLEAR_ALL).data());
    EXPECT_EQ(fu_fsm_tca_cnt_get(t, 1, 1), 0u);
    // An operation number without a meaning is ignored. The empty file also shows that record-all
    // and clear-all wrote nothing.
    fu_fsm_tca_dump(out.fd(), be32(9).data());
    EXPECT_EQ(out.contents(), "");
    fu_fsm_tca_dump(out.fd(), be32(FU_TCA_OP_DUMP_ALL).data());
    EXPECT_NE(out.contents().find("state table: cmd\n"), std::string::npos);
    EXPECT_NE(out.contents().find("state table: oldest\n"), std::string::npos);
    fu_fsm_tca_dump(out.fd(), be32(FU_TCA_OP_STOP_ALL).data());
    EXPECT_EQ(fu_fsm_tca_record_all_flag, 0);
    EXPECT_EQ(t->tca, nullptr);
}

TEST_F(Tca, TextDumpIsWrittenPieceByPiece)
{
    StateTable &st = new_table(4, 3, "dump");
    // Names of the dumped states and events, longer than the builder's own.
    static const char *states[] = {"s0", "s1", "idle", "busy_long"};
    // Static, because the table outlives the test and keeps pointing at these names. The table has
    // three events, so the fourth name must not show up in the dump.
    static const char *events[] = {"e0", "go", "stop", "unused"};
    fu_fsm_state_table_t *t = st.get();
    t->state_names = states;
    t->event_names = events;
    // With the counts further down, this covers both reasons for a row: state 2, event 0 is
    // counted but has no transition, and state 3, event 2 has a transition but no count. State 2,
    // event 2 has neither and gets no row.
    st.set(2, {trans(1, 3, nullptr)});
    st.set(3, {trans(2, 2, nullptr)});
    fu_fsm_tca_init(t);
    fu_global.uuid = 77;

    kelvo_test::TempFile off;
    fu_fsm_tca_info_dump_st(off.fd(), t);
    EXPECT_EQ(off.pieces(), (std::vector<std::string>{"Application UUID: 77 state table: dump\n",
                                                      "------------------------------------\n",
                                                      "Statistics not enabled on table dump\n"}));

    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK);
    count(t, 2, 1, 5);
    count(t, 2, 0, 1);
    std::vector<std::string> expected = {"Application UUID: 77 state table: dump\n",
                                         "------------------------------------\n",
                                         "  4 states   3 events\n",
                                         " ID STATE NAME", " ", " ID EVENT NAME", " Count\n"};
    // One piece for each dash: 9 for the state column, as wide as busy_long, 15 fixed, and 9 for
    // the event column.
    for (int i = 0; i < 9 + 15 + 9; ++i)
        expected.push_back("-");
    const std::vector<std::string> rows = {
        "\n",
        "  2 idle      ", " ", "  0 e0        ", " 1 ", "\n",
        "  2 idle      ", " ", "  1 go        ", " 5 ", "\n",
        "\n",
        "  3 busy_long ", " ", "  2 stop      ", " 0 ", "\n",
        "\n",
        "\n"};
    expected.insert(expected.end(), rows.begin(), rows.end());
    kelvo_test::TempFile on;
    fu_fsm_tca_info_dump_st(on.fd(), t); // a file: write() alone, also without redirection
    EXPECT_EQ(on.pieces(), expected);
    // The file holds one byte more for each piece than the text itself, so the sum adds 1 per
    // piece.
    EXPECT_EQ(on.contents().size(), [&] {
        size_t n = 0;
        for (auto &p : expected)
            n += p.size() + 1;
        return n;
    }());
    // The global record is shared by the whole process, so the number is put back.
    fu_global.uuid = 0;
}

TEST_F(Tca, TextDumpOfATableWithStatesZeroAndOneOnly)
{
    fu_fsm_state_table_t *t = new_table(2, 2, "two_states").get();
    fu_fsm_tca_init(t);
    ASSERT_EQ(fu_fsm_tca_record(t), FU_OK);
    // A count in state 1 must not produce a row: the dump lists states from 2 on, as the piece
    // count below shows.
    count(t, 1, 1, 4);
    kelvo_test::TempFile out;
    fu_fsm_tca_info_dump_st(out.fd(), t);
    const std::vector<std::string> p = out.pieces();
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p[2], "  2 states   2 events\n");
    EXPECT_EQ(p[3], " ID STATE NAME");
    EXPECT_EQ(p[5], " ID EVENT NAME");
    // Widths from no state name and "E0"/"E1": 0 + 15 + 2 dashes.
    EXPECT_EQ(p.size(), 7u + 17u + 1u + 1u);
    EXPECT_EQ(p.back(), "\n");
}

// Every event the engine processes in a state is counted there, an event
// without a transition and the follow-up events of a chain included.
fu_fsm_event_t *act_follow(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    // A new event for each call. It is processed in the state the transition leads to, so this id
    // 3 is counted in state 3 and not in state 4.
    fu_fsm_event_t *e = fu_fsm_event_new();
    e->event_id = 3;
    e->category = FU_EVENT_CAT_OTHER;
    return e;
}

TEST_F(Tca, EngineCountsEveryProcessedEvent)
{
    StateTable &st = new_table(5, 4, "engine");
    st.set(3, {trans(1, 4, nullptr)});
    st.set(4, {trans(2, 3, act_follow)});
    fu_fsm_t fsm;
    std::memset(&fsm, 0, sizeof fsm);
    ASSERT_EQ(fu_fsm_init(&fsm, 3, st.get(), 1, 0, nullptr, "counted"), FU_OK);
    // The test never calls fu_fsm_tca_init() itself, so the link can only come from fu_fsm_init().
    EXPECT_EQ(fsm.table->tca_next != nullptr, true); // registered at FSM set-up
    ASSERT_EQ(fu_fsm_tca_record(st.get()), FU_OK);

    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->category = FU_EVENT_CAT_OTHER;
    // The same event is used for all five rounds and freed once at the end; fu_fsm_execute()
    // leaves it with the caller.
    for (u16 id : {1, 2, 3, 1, 4}) {
        ev->event_id = id;
        fu_fsm_execute(&fsm, ev);
    }
    // 3 -1-> 4, 4 -2-> 3 (+3 in state 3), 3 has nothing on 3, 3 -1-> 4, 4 in 4 (= E).
    EXPECT_EQ(fu_fsm_tca_cnt_get(st.get(), 3, 1), 2u);
    EXPECT_EQ(fu_fsm_tca_cnt_get(st.get(), 4, 2), 1u);
    EXPECT_EQ(fu_fsm_tca_cnt_get(st.get(), 3, 3), 2u);
    // Six events are processed, the follow-up included, but the last has id 4 in a table of four
    // events and is not counted. The sum of 5 shows that it did not land in another cell.
    u32 total = 0;
    for (int s = 0; s < 5; ++s)
        for (int e = 0; e < 4; ++e)
            total += fu_fsm_tca_cnt_get(st.get(), s, e);
    EXPECT_EQ(total, 5u);
    FU_FREE(ev);
    fu_fsm_destroy(&fsm);
}

}  // namespace
