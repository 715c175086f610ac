// Dumps of event queues, outstanding responses, resource ids and the lock
// requests of wrappers, with the name tables they use.  The program has the
// lock-information hook, the reference printer fu_dump_out_res_ref and its
// form behind the system manager's file prefix "p_".
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"
#include "hadro_ctl.h"
#include "msg_env.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using kelvo_test::ctime_text;
using kelvo_test::DebugSocket;
using kelvo_test::with_nul;
using Lines = std::vector<std::string>;

namespace {

// A fixed clock value, so that whole lines can be compared, times included.
constexpr time_t kNow = 1700000000;

// Lock records by the four-byte resource id. The map holds plain pointers; record() fills it and
// TearDown destroys what they point to.
std::map<u32, fu_resource_lock_info_t *> g_records;
std::vector<std::string> g_ref_prints;

int fixed_time(struct timeval *tv, struct timezone *)
{
    tv->tv_sec = kNow;
    tv->tv_usec = 0;
    return 0;
}

void ref_print(const char *who, int fd, const char *prefix, void *reference)
{
    char line[100];
    int n = snprintf(line, sizeof line, "%s%s %p\n", prefix, who, reference);
    // Sends n + 1 bytes so that the NUL goes along, as in the other dump lines. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE.
    send(fd, line, (size_t)n + 1, MSG_NOSIGNAL);
    g_ref_prints.push_back(who);
}

}  // namespace

extern "C" {
// Copies the id out with memcpy because grid is an untyped pointer with no promise of alignment.
// An id without a record gives null, which the lock dump shows as "Rid not present."
fu_resource_lock_info_t *fu_fu_cb_get_resource_lock_info(const void *grid)
{
    u32 id;
    std::memcpy(&id, grid, 4);
    auto it = g_records.find(id);
    return it == g_records.end() ? nullptr : it->second;
}
// Found through its name, which the tests read back from dump_response_info_fn. C linkage keeps
// that name unmangled, so renaming the function would break the lookup.
void fu_dump_out_res_ref(int fd, const char *prefix, void *reference)
{
    ref_print("plain", fd, prefix, reference);
}
// The same name with "p_" in front. Its own label in the output lets a test tell which of the two
// printers was called.
void p_fu_dump_out_res_ref(int fd, const char *prefix, void *reference)
{
    ref_print("prefixed", fd, prefix, reference);
}
}

namespace {

class Dumps : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_global.flags |= FU_GLOBAL_FLAG_APP_TIME;
        fu_global.time_fn = fixed_time;
        // Set before fu_lock_global_initialize, which TearDown likewise calls after putting the
        // count back to 0. The tests use lock types 0 and 1.
        fu_global.lock_types = 2;
        fu_global.name_prefix = const_cast<char *>("fu_");
        ASSERT_EQ(fu_lock_global_initialize(nullptr, nullptr), FU_OK);
        for (u32 t = 1; t < 5; ++t)
            fu_hashtable_64_init(&fu_global.outstanding_response_ht[t], 7, nullptr);
        fu_fsm_context_init(&ctx_);
        // Null means that the printer has not been found yet, so each test starts with a fresh
        // lookup and not with the result of an earlier one.
        out_res_ref_print_fn = nullptr;
        g_ref_prints.clear();
        is_parent_hadro = 0;
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx_);
        // Destroys the records first and clears the map afterwards, as clearing alone would lose
        // the only pointers to them.
        for (auto &r : g_records)
            fu_resource_lock_info_destructor(r.second);
        g_records.clear();
        fu_global.lock_types = 0;
        fu_lock_global_initialize(nullptr, nullptr);
        out_res_ref_print_fn = nullptr;
        // Repeats the reset for a test that ended early with the switch still on; otherwise later
        // dumps would go on writing instead of sending.
        redirect_debug_fd = 0;
        is_parent_hadro = 0;
        MsgEnv::TearDown();
    }
    // The record passes to g_records. Use an id once per test, since a second record would replace
    // the first pointer, which then would not be destroyed. The name may be null.
    fu_resource_lock_info_t *record(u32 id, const char *name)
    {
        fu_resource_lock_info_t *r = fu_resource_lock_info_new(name, nullptr);
        g_records[id] = r;
        return r;
    }
    fu_fsm_context_t ctx_;
};

TEST_F(Dumps, NameTables)
{
    // The colon belongs to the name of kind 9 and turns up again in its dump line. 0 and 5 stand
    // for numbers without a name.
    const std::pair<u32, const char *> kinds[] = {{1, "PAVO_MSG"}, {2, "GWRAP"}, {3, "FC2_FRAME"},
                                                  {9, "PAVO_MCAST_MSG:"}, {11, "OTHER"},
                                                  {12, "PAVO_MNODE_MCAST_MSG"}, {0, "Unknown"}, {5, "Unknown"}};
    for (const auto &k : kinds)
        EXPECT_STREQ(fu_debug_msg_type(k.first), k.second) << k.first;
    // The position is the type number, so index 8 is the first one past the named types.
    const char *wraps[] = {"PAVO", "FC2", "TIMER", "STDBY_PAVO", "STDBY_WRAP", "TCP", "TORQ", "OTHER", "Unknown"};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_STREQ(fu_gwrap_type_str(i), wraps[i]) << i;
    EXPECT_STREQ(fu_gwrap_type_str(100), "Unknown");
    // Type 0 gives an empty text and not "Unknown", which is why a response without a reference
    // has nothing after its label in the table dump.
    EXPECT_STREQ(fu_debug_res_type(0), "");
    EXPECT_STREQ(fu_debug_res_type(1), "FU_OUT_RES_REF_FSM");
    EXPECT_STREQ(fu_debug_res_type(2), "FU_OUT_RES_REF_PAVO_MSG");
    EXPECT_STREQ(fu_debug_res_type(3), "FU_OUT_RES_REF_OTHER");
    EXPECT_STREQ(fu_debug_res_type(4), "Unknown");
    // Compares pointers, not text: the function hands out the string of the table itself, so the
    // result needs no freeing.
    EXPECT_EQ(res_str[3], fu_debug_res_type(3));
}

TEST_F(Dumps, EmptyQueueShowsItsHighWaterMark)
{
    fu_cq_t q;
    fu_cq_init(&q, 10);
    int x = 0;
    // The same pointer can be queued more than once; the three entries count separately and bring
    // the high water mark to 3.
    for (int i = 0; i < 3; ++i)
        fu_cq_enqueue_tail(&q, &x, 0);
    for (int i = 0; i < 3; ++i) {
        void *d;
        u32 c;
        fu_cq_dequeue_head(&q, &d, &c);
    }
    DebugSocket sock;
    fu_cq_print_events_to_file(sock.fd(), &q, "ha_q");
    EXPECT_EQ(sock.pieces(), Lines{with_nul("ha_q: len(0), max len(3) [" + ctime_text(kNow, true) + "]\n")});
    DebugSocket none;
    // The null queue gets a socket of its own, so the empty result cannot be confused with the
    // output above.
    fu_cq_dump_events(none.fd(), nullptr, "x", 1);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(none.pieces(), Lines{});
}

TEST_F(Dumps, EventQueueWithAWrapperAndItsLocks)
{
    pavo_ctl_set_opc_name(300, "OPC_WRAPPED");
    pavo_ctl_set_opc_name(301, "OPC_PLAIN");
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_PAVO);
    w.msg = receive(5, 300);
    const u32 rid_a = 0xa1, rid_b = 0xb2, rid_c = 0xc3;
    // The three ids cover three outputs: rid_a has a named record and prints the name, rid_b has
    // one without a name and prints the id, rid_c has none and is reported as not present.
    record(rid_a, "res_a");
    record(rid_b, nullptr);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w, &rid_a, 1, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w, &rid_b, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w, &rid_c, 0, 0, nullptr), FU_OK);
    // Only rid_a goes from requested to locked, which gives its line the "(L)". The type must be
    // the 1 it was requested with.
    ASSERT_EQ(fu_lock_resource_w_type(&w, &rid_a, 1), FU_OK);

    fu_fsm_event_t gw{}, pm{}, other{};
    gw.event_id = 7;
    // The category decides how the event is printed: a wrapper through its message, a message
    // directly, and anything else by cookie and event id alone.
    gw.category = FU_EVENT_CAT_GWRAP;
    fu_event_msg_ptr_set(&gw, &w);
    pm.event_id = 8;
    pm.category = FU_EVENT_CAT_PAVO_MSG;
    pm.msg = receive(5, 301);
    other.event_id = 9;
    other.category = FU_EVENT_CAT_OTHER;
    fu_cq_t q;
    fu_cq_init(&q, 0);
    fu_cq_enqueue_tail(&q, &gw, 0x11);
    fu_cq_enqueue_tail(&q, &pm, 0x22);
    fu_cq_enqueue_tail(&q, &other, 0x33);

    const std::string t = ctime_text(kNow, true);
    char wrap_line[120];
    // The address is formatted with the same %p, so the expectation holds however the C library
    // writes pointers.
    snprintf(wrap_line, sizeof wrap_line, "      Gwrap 0x%p(PAVO) has 3 locks\n", static_cast<void *>(&w));
    char ids[2][120];
    snprintf(ids[0], sizeof ids[0], "      OPC_WRAPPED (msg_id %d, rr_token %d)\n", (int)w.msg.msg_id, (int)w.msg.rr_token);
    snprintf(ids[1], sizeof ids[1], "          OPC_PLAIN (msg_id %d, rr_token %d)\n", (int)pm.msg.msg_id,
             (int)pm.msg.rr_token);
    char msg_line[120];
    snprintf(msg_line, sizeof msg_line, "        msg_id: 0x%x, Opc:OPC_WRAPPED(300)\n", w.msg.msg_id);
    // Each element is one send. A lock request takes three of them: its number and type, the name
    // or id, and the ending, so a change in how the dump splits its output fails here even if the
    // text stays the same.
    const Lines with_locks = {
        with_nul("events: len(3), max len(3) [" + t + "]\n"),
        with_nul("     1: [" + t + "] \n      cookie 0x11, event id 7\n"),
        with_nul(ids[0]),
        with_nul(wrap_line),
        with_nul(msg_line),
        // The requests newest first.
        with_nul("          1:[T:0] "), with_nul(" grid[0xc3] "), with_nul(" Rid not present.\n"),
        with_nul("          2:[T:0] "), with_nul(" grid[0xb2] "), with_nul("\n"),
        with_nul("          3:[T:1] "), with_nul("res_a "), with_nul("(L)\n"),
        with_nul("     2: [" + t + "] \n      cookie 0x22, event id 8\n"),
        with_nul(ids[1]),
        with_nul("     3: [" + t + "] \n      cookie 0x33, event id 9\n")};
    DebugSocket sock;
    // The last argument, 1, asks for the lock lists of wrappers; fu_cq_print_events_to_file below
    // gives the same dump without them.
    fu_cq_dump_events(sock.fd(), &q, "events", 1);
    EXPECT_EQ(sock.pieces(), with_locks);

    DebugSocket plain;
    fu_cq_print_events_to_file(plain.fd(), &q, "events");
    Lines without = with_locks;
    // Removes elements 3 to 13: the wrapper line, the message line and three pieces for each of
    // the three requests, 11 in all. The opcode line at index 2 stays, as it is printed either
    // way.
    without.erase(without.begin() + 3, without.begin() + 14);
    EXPECT_EQ(plain.pieces(), without);

    // rid_a is still locked, so the locks are released before the request list that describes them
    // is destroyed.
    fu_unlock_all_resources(&w);
    fu_lock_destroy_all_req_list(&w);
    fu_cq_destroy(&q);
    DebugSocket no_locks;
    // Without requests the dump sends nothing at all, not even a line saying 0 locks.
    fu_dump_gwrap_lock_list(no_locks.fd(), &w, "x");
    EXPECT_EQ(no_locks.pieces(), Lines{});
}

TEST_F(Dumps, LockListWithoutTheHook)
{
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_TIMER);
    const u32 rid = 0x55;
    record(rid, "named");
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w, &rid, 0, 0, nullptr), FU_OK);
    // The record is still there with its name. With the lookup pointer cleared the dump cannot
    // reach it and falls back to the id and "Rid not present."
    get_lock_info_fn = nullptr;
    DebugSocket sock;
    fu_dump_gwrap_lock_list(sock.fd(), &w, nullptr);
    char head[100];
    snprintf(head, sizeof head, "Gwrap 0x%p(TIMER) has 1 locks\n", static_cast<void *>(&w));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro arguments at the commas between the pieces.
    EXPECT_EQ(sock.pieces(), (Lines{with_nul(head), with_nul("    1:[T:0] "), with_nul(" grid[0x55] "),
                                    with_nul(" Rid not present.\n")}));
    fu_lock_destroy_all_req_list(&w);
}

TEST_F(Dumps, ResourceIds)
{
    // An id starts with four bytes of length, here 6, followed by that many bytes of id.
    const u8 six[] = {6, 0, 0, 0, 0x01, 0x02, 0x0a, 0x0b, 0x0c, 0xff};
    u8 lp[10];
    std::memcpy(lp, six, sizeof six);
    const u32 len6 = 6;
    // Writes the length again in the byte order of the machine, since the literal above has it
    // with the low byte first.
    std::memcpy(lp, &len6, 4);
    DebugSocket sock;
    fu_dump_rid(sock.fd(), lp);
    // Six bytes are printed one by one in hex without leading zeros, so 0x01 becomes "1 " and 0xff
    // becomes "ff ", each in its own piece.
    EXPECT_EQ(sock.pieces(), (Lines{with_nul(" grid[0x"), with_nul("1 "), with_nul("2 "), with_nul("a "), with_nul("b "),
                                    with_nul("c "), with_nul("ff "), with_nul("] ")}));
    u8 four[8];
    // A length of 4 takes another path: the id is read as one u32 and printed whole, in a single
    // piece.
    const u32 len4 = 4, word = 0x12ab;
    std::memcpy(four, &len4, 4);
    std::memcpy(four + 4, &word, 4);
    DebugSocket sock4;
    fu_dump_rid(sock4.fd(), four);
    EXPECT_EQ(sock4.pieces(), Lines{with_nul(" grid[0x12ab] ")});
}

// Zeroes the node first so that fields not set here are defined. recip is stored as a pointer, so
// the array passed in must outlive the node.
fu_msg_id_node_t node_of(u32 kind, u32 id, u32 count, void *recip)
{
    fu_msg_id_node_t n;
    std::memset(&n, 0, sizeof n);
    n.time = (u32)kNow;
    n.msg_type = kind;
    n.rr_token = id;
    n.num_recip = count;
    n.recip = recip;
    return n;
}

TEST_F(Dumps, MessageIdNodes)
{
    const std::string sent = ctime_text(kNow, false);
    // The dump lists recipients from the last to the first, hence 0x303 before 0x101.
    u32 three[] = {0x101, 0x202, 0x303};
    fu_pavo_mnode_info_t pairs[] = {{0x10, 3}, {0x20, 4}};
    // The kind selects the lines: 1 and 3 add an id line under different labels, 9 adds the token
    // and the recipients, 12 the recipients alone with two values each, and 11 nothing.
    struct Case {
        fu_msg_id_node_t node;
        Lines lines;
    } cases[] = {
        {node_of(1, 0x77, 0, nullptr), {with_nul("> PAVO_MSG sent at " + sent), with_nul(">   RR token:0x77\n")}},
        {node_of(3, 0x78, 0, nullptr), {with_nul("> FC2_FRAME sent at " + sent), with_nul(">   FC2 hdl:0x78\n")}},
        {node_of(9, 0x79, 3, three),
         {with_nul("> PAVO_MCAST_MSG: sent at " + sent), with_nul(">   RR token 0x79\n"),
          with_nul(">   Num acks: 3 -- 0x303 0x202 0x101 \n")}},
        {node_of(12, 0x7a, 2, pairs),
         {with_nul("> PAVO_MNODE_MCAST_MSG sent at " + sent), with_nul(">   Num acks: 2 -- 0x20/4 0x10/3 \n")}},
        {node_of(11, 0x7b, 0, nullptr), {with_nul("> OTHER sent at " + sent)}},
    };
    for (const Case &c : cases) {
        DebugSocket sock;
        fu_dump_msg_node_id(sock.fd(), &c.node, "> ");
        EXPECT_EQ(sock.pieces(), c.lines) << c.node.msg_type;
    }
    DebugSocket none;
    fu_dump_msg_node_id(none.fd(), nullptr, "> ");
    EXPECT_EQ(none.pieces(), Lines{});
}

TEST_F(Dumps, LongRecipientListsAreCut)
{
    std::vector<u32> many(300);
    // Values from 0x1000 to 0x112b all print as six digits and letters plus a space, so every
    // entry takes 7 characters.
    for (u32 i = 0; i < 300; ++i)
        many[i] = 0x1000 + i;
    fu_msg_id_node_t n = node_of(9, 1, 300, many.data());
    // The list text on its own: the piece of the line cuts it at 199 characters.
    std::string list;
    // Rebuilds the expected list. It begins at index 231, the 232nd recipient, and stops before
    // 255 characters would be exceeded: 36 entries make 252, and a 37th would make 259.
    for (u32 i = 232; i-- > 0;) {
        char e[16];
        snprintf(e, sizeof e, "0x%x ", many[i]);
        if (list.size() + std::strlen(e) > 255)
            break;
        list += e;
    }
    EXPECT_EQ(list.substr(0, 7), "0x10e7 "); // the 232nd recipient first
    DebugSocket sock;
    fu_dump_msg_node_id(sock.fd(), &n, "");
    const Lines p = sock.pieces();
    ASSERT_EQ(p.size(), 3u);
    const std::string line = "  Num acks: 300 -- " + list + "\n";
    // The text before the list takes 19 characters, so 180 of the list remain: 25 whole entries
    // and five characters of the next. The newline is lost too.
    EXPECT_EQ(p[2], with_nul(line.substr(0, 199)));

    // An empty list after a long one.
    fu_msg_id_node_t empty = node_of(9, 2, 0, many.data());
    // The count is shown as signed, so 0xffffffff reads -1 and lists nobody, although recip points
    // to real data.
    fu_msg_id_node_t negative = node_of(12, 3, 0xffffffffu, many.data());
    DebugSocket sock2;
    fu_dump_msg_node_id(sock2.fd(), &empty, "");
    fu_dump_msg_node_id(sock2.fd(), &negative, "");
    const Lines q = sock2.pieces();
    // Kind 9 sends three pieces and kind 12 two, as it has no token line. The lists are therefore
    // at 2 and 4, and neither may show entries left from the long list.
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[2], with_nul("  Num acks: 0 -- \n"));
    EXPECT_EQ(q[4], with_nul("  Num acks: -1 -- \n"));
}

TEST_F(Dumps, OutstandingResponsesOfAContext)
{
    // Both are added with reference type 0 and no reference, so the dump has no reference lines
    // after them.
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx_, FU_EVENT_CAT_PAVO_MSG, 0x31, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx_, FU_EVENT_CAT_FC2_FRAME, 0x32, 0, nullptr), FU_OK);
    const std::string sent = ctime_text(kNow, false);
    DebugSocket sock;
    fu_dump_all_outstanding_resp_for_context(sock.fd(), &ctx_, "# ");
    // The count comes first, then the responses from the newest to the oldest, so 0x32 is ahead of
    // 0x31.
    EXPECT_EQ(sock.pieces(), (Lines{with_nul("# 2 outstanding responses\n"), with_nul("# FC2_FRAME sent at " + sent),
                                    with_nul("#   FC2 hdl:0x32\n"), with_nul("# PAVO_MSG sent at " + sent),
                                    with_nul("#   RR token:0x31\n")}));
}

TEST_F(Dumps, ReferenceData)
{
    fu_fsm_t fsm;
    std::memset(&fsm, 0, sizeof fsm);
    std::strcpy(fsm.name, "owner");
    pavo_ctl_set_opc_name(410, "OPC_REF");
    pavo_msg_t msg = receive(5, 410);
    int app = 0;
    char app_text[32];
    snprintf(app_text, sizeof app_text, "%p", static_cast<void *>(&app));
    fu_out_res_node_t r1{FU_OUT_RES_REF_FSM, &fsm, nullptr, {}};
    fu_out_res_node_t r2{FU_OUT_RES_REF_PAVO_MSG, &msg, nullptr, {}};
    fu_out_res_node_t r3{FU_OUT_RES_REF_OTHER, &app, nullptr, {}};
    // Type 0 prints nothing even though the reference is not null: the type alone decides.
    fu_out_res_node_t r0{0, &app, nullptr, {}};
    DebugSocket sock;
    fu_dump_out_resp_ref_data(sock.fd(), &r1, "- ");
    fu_dump_out_resp_ref_data(sock.fd(), &r2, "- ");
    fu_dump_out_resp_ref_data(sock.fd(), &r3, "- ");
    fu_dump_out_resp_ref_data(sock.fd(), &r0, "- ");
    fu_dump_out_resp_ref_data(sock.fd(), nullptr, "- ");
    // Five calls give four pieces: one for the state machine, one for the message and two for the
    // other type, its address and then the line of the application's printer. Type 0 and the null
    // node add none.
    EXPECT_EQ(sock.pieces(), (Lines{with_nul("-   owner\n"), with_nul("-   OPC:OPC_REF ID:" + std::to_string(msg.msg_id) + "\n"),
                                    with_nul(std::string("-   ") + app_text + "\n"),
                                    with_nul(std::string("- plain ") + app_text + "\n")}));
    EXPECT_STREQ(dump_response_info_fn, "fu_dump_out_res_ref");
    // The function found is kept here, so later references can use it without another lookup.
    EXPECT_EQ(out_res_ref_print_fn, &fu_dump_out_res_ref);
}

TEST_F(Dumps, ReferenceHookUnderTheSystemManager)
{
    // With this set, the file prefix of the system manager goes in front of the printer's name;
    // the test before this one has it at 0 and looks for the bare name.
    is_parent_hadro = 1;
    int app = 0;
    fu_out_res_node_t r3{FU_OUT_RES_REF_OTHER, &app, nullptr, {}};
    // No function has this prefixed name, so the lookup fails. The dump still prints the address
    // and leaves the pointer null.
    hadro_ctl_set_file_prefix(0, "none_");
    {
        DebugSocket sock;
        fu_dump_out_resp_ref_data(sock.fd(), &r3, "");
        EXPECT_EQ(sock.pieces().size(), 1u); // only the address line
    }
    EXPECT_STREQ(dump_response_info_fn, "none_fu_dump_out_res_ref");
    EXPECT_EQ(out_res_ref_print_fn, nullptr);
    hadro_ctl_set_file_prefix(0, "p_"); // looked up again at the next reference
    {
        DebugSocket sock;
        fu_dump_out_resp_ref_data(sock.fd(), &r3, "");
        EXPECT_EQ(sock.pieces().size(), 2u);
    }
    // Exactly one entry shows that the failed lookup called no printer and that the second did not
    // fall back to the unprefixed one.
    EXPECT_EQ(g_ref_prints, std::vector<std::string>{"prefixed"});
    // A prefix longer than the name's room is cut, never overrun.
    out_res_ref_print_fn = nullptr;
    // The pointer was cleared above to force a new lookup, as the one found for "p_" would
    // otherwise be used and the name never rebuilt.
    hadro_ctl_set_file_prefix(0, std::string(120, 'q').c_str());
    {
        DebugSocket sock;
        fu_dump_out_resp_ref_data(sock.fd(), &r3, "");
    }
    // The prefix alone fills the room: 79 characters and the NUL, with nothing left for the
    // function's own name.
    EXPECT_EQ(std::string(dump_response_info_fn), std::string(79, 'q'));
}

TEST_F(Dumps, EveryTenxTableEntryOnce)
{
    fu_fsm_t fsm;
    std::memset(&fsm, 0, sizeof fsm);
    std::strcpy(fsm.name, "ref_fsm");
    for (u16 tenx = 1; tenx <= 5; ++tenx) {
        // The ids are 0x100 * tenx plus 1 or 2, for example 0x301 and 0x302 for tenx 3, so all ten
        // differ and each can be counted by itself.
        ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(tenx, &ctx_, FU_EVENT_CAT_PAVO_MSG, 0x100 * tenx + 1,
                                                       FU_OUT_RES_REF_FSM, &fsm),
                  FU_OK);
        ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(tenx, &ctx_, FU_EVENT_CAT_FC2_FRAME, 0x100 * tenx + 2, 0, nullptr),
                  FU_OK);
    }
    DebugSocket sock;
    fu_dump_global_outstanding_responses(sock.fd(), "g");
    const Lines p = sock.pieces();
    std::map<std::string, int> tokens;
    int labels = 0;
    // Counts lines instead of comparing the whole list, so the test does not depend on the order
    // in which the hash tables are walked.
    for (const std::string &l : p) {
        if (l == with_nul("g(1)FU_OUT_RES_REF_FSM\n") || l == with_nul("g(1)\n"))
            ++labels;
        unsigned v;
        // sscanf returns 1 only when the fixed text before the number matched as well, so other
        // lines are passed over.
        if (sscanf(l.c_str(), "g  RR token:0x%x", &v) == 1 || sscanf(l.c_str(), "g  FC2 hdl:0x%x", &v) == 1)
            ++tokens[std::to_string(v)];
    }
    EXPECT_EQ(labels, 10);
    // Ten different ids, each counted once below, show that no entry was missed and none was
    // printed twice.
    ASSERT_EQ(tokens.size(), 10u);
    for (const auto &t : tokens)
        EXPECT_EQ(t.second, 1) << t.first;
    int owner_lines = 0;
    for (const std::string &l : p)
        owner_lines += l == with_nul("g  ref_fsm\n");
    // Only the first response of each tenx refers to the state machine, which makes five owner
    // lines for ten entries.
    EXPECT_EQ(owner_lines, 5);
}

TEST_F(Dumps, RedirectedDumpGoesToAFile)
{
    fu_cq_t q;
    fu_cq_init(&q, 0);
    kelvo_test::TempFile file;
    // Both dumps below follow the same switch and write to the one file, so their lines are
    // expected in the order of the calls.
    redirect_debug_fd = 1;
    fu_cq_dump_events(file.fd(), &q, "q", 0);
    fu_msg_id_node_t n = node_of(1, 5, 0, nullptr);
    fu_dump_msg_node_id(file.fd(), &n, "");
    redirect_debug_fd = 0;
    EXPECT_EQ(file.pieces(), (Lines{"q: len(0), max len(0) [" + ctime_text(kNow, true) + "]\n",
                                    "PAVO_MSG sent at " + ctime_text(kNow, false), "  RR token:0x5\n"}));
}

}  // namespace
