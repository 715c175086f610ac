// The FSM registry, the library state report and the debug switches.
#include "fsmutils.h"
#include "debug_sock.h"
#include "kelvo_client_ctl.h"
#include "msg_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kelvo_test::with_nul;
using Lines = std::vector<std::string>;

namespace {

// No object lives at the address, so the result may only be passed on as a value to be hashed,
// compared or printed; nothing here may read through it.
fu_fsm_t *fake(uintptr_t p)
{
    return reinterpret_cast<fu_fsm_t *>(p);
}

// The dump goes to standard output, so it is caught between the two gtest calls. They must stay
// paired, because gtest allows one capture of stdout at a time.
std::string dump()
{
    testing::internal::CaptureStdout();
    fu_fsm_hist_dump();
    return testing::internal::GetCapturedStdout();
}

// How %p looks depends on the C library, above all for null, so expected lines are built with the
// same format instead of spelled-out addresses.
std::string ptr_text(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

// The dump's lines of one slot.
std::string slot_text(const std::string &d, int slot)
{
    // The comma belongs to the search text: without it a search for slot 1 would also match slots
    // 10 to 19.
    const std::string head = "FSMHIST: slot " + std::to_string(slot) + ",";
    const size_t a = d.find(head);
    if (a == std::string::npos)
        return "";
    // The search goes on behind this slot's own heading. The last slot has no heading after it,
    // and npos then takes everything up to the end of the dump.
    const size_t b = d.find("FSMHIST: slot", a + head.size());
    return d.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Runs first: the registry is made on its first add.
TEST(FsmRegistry, DumpBeforeAnyAddPrintsNothing)
{
    EXPECT_EQ(dump(), "");
    fu_fsm_hist_del(fake(0x1000)); // no table: not even a miss
}

TEST(FsmRegistry, OneSlotKeepsItsOrder)
{
    // 0x1000, 0x101f and 0x103e all fall into slot 16: (0 + 0x10) % 31, (0x1f + 0x10) % 31, ...
    fu_fsm_t *a = fake(0x1000), *b = fake(0x101f), *c = fake(0x103e);
    fu_fsm_hist_add(a);
    // Null must leave no trace: the dump below still counts one active bucket and shows slot 0
    // with 0 entries.
    fu_fsm_hist_add(nullptr);
    std::string d = dump();
    // The registry lives as long as the process, so 0 misses also shows that the delete in the
    // test before this one was not counted.
    EXPECT_EQ(d.substr(0, d.find('\n') + 1), "FSMHIST: 1 active buckets, 0 search misses\n");
    size_t slots = 0;
    // Stepping by p + 1 leaves the current heading behind; otherwise find would return the same
    // position forever. The total of 31 is the modulus in the slot arithmetic above.
    for (size_t p = d.find("FSMHIST: slot"); p != std::string::npos; p = d.find("FSMHIST: slot", p + 1))
        ++slots;
    EXPECT_EQ(slots, 31u);
    // An empty slot still prints one fsm(0) line, with a null pointer, so the entry count and not
    // the number of lines tells whether it is empty.
    EXPECT_EQ(slot_text(d, 0), "FSMHIST: slot 0, 0 entries\n\tfsm(0) " + ptr_text(nullptr) + "\n");
    EXPECT_EQ(slot_text(d, 16), "FSMHIST: slot 16, 1 entries\n\tfsm(0) " + ptr_text(a) + "\n");

    fu_fsm_hist_add(b);
    fu_fsm_hist_add(c);
    // Removing the oldest entry moves the others up: b goes from index 1 to 0 and c from 2 to 1,
    // still in the order they were added.
    fu_fsm_hist_del(a);
    // By the same arithmetic this address falls into slot 1, (0 + 0x20) % 31, which is empty, and
    // the failed search raises the miss count to 1.
    fu_fsm_hist_del(fake(0x2000)); // never added
    d = dump();
    EXPECT_EQ(d.substr(0, d.find('\n') + 1), "FSMHIST: 1 active buckets, 1 search misses\n");
    EXPECT_EQ(slot_text(d, 16),
              "FSMHIST: slot 16, 2 entries\n\tfsm(0) " + ptr_text(b) + "\n\tfsm(1) " + ptr_text(c) + "\n");

    // This time the newer entry goes first. The last delete empties the bucket, so the active
    // count returns to 0, while the miss count is a running total and stays at 1.
    fu_fsm_hist_del(c);
    fu_fsm_hist_del(b);
    d = dump();
    EXPECT_EQ(d.substr(0, d.find('\n') + 1), "FSMHIST: 0 active buckets, 1 search misses\n");
    EXPECT_EQ(slot_text(d, 16), "FSMHIST: slot 16, 0 entries\n\tfsm(0) " + ptr_text(nullptr) + "\n");
}

// Needs slot 16 empty at the start and leaves it so: each add is matched by one delete, since a
// delete takes out a single entry even when the same pointer is stored twice.
TEST(FsmRegistry, AddingTwiceAssertsAndKeepsBoth)
{
    fu_fsm_t *a = fake(0x1000);
    // A failed assertion leaves its line number here and does not end the process, so the variable
    // is zeroed first to tie a later non-zero value to the adds below.
    __assert_fsm_line = 0;
    fu_fsm_hist_add(a);
    fu_fsm_hist_add(a);
    EXPECT_NE(__assert_fsm_line, 0);
    EXPECT_EQ(slot_text(dump(), 16),
              "FSMHIST: slot 16, 2 entries\n\tfsm(0) " + ptr_text(a) + "\n\tfsm(1) " + ptr_text(a) + "\n");
    fu_fsm_hist_del(a);
    EXPECT_EQ(slot_text(dump(), 16), "FSMHIST: slot 16, 1 entries\n\tfsm(0) " + ptr_text(a) + "\n");
    fu_fsm_hist_del(a);
}

// Compares the library's state report piece by piece as it arrives on a socket. The report is
// built from process-wide variables, so SetUp gives them known values after the base class has
// done its part, and TearDown puts them back before the base class cleans up.
class StateReport : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        is_parent_hadro = 0;
        is_stateless_restart = 0;
        is_startup_config_present = 0;
        for (auto &t : is_tenx_stateless_restart)
            t.stateless = 0;
    }
    void TearDown() override
    {
        redirect_debug_fd = 0;
        is_parent_hadro = 1;
        is_stateless_restart = 1;
        is_startup_config_present = 0;
        for (auto &t : is_tenx_stateless_restart)
            t.stateless = 0;
        for (auto &t : fu_tenx_global)
            t.state = 0;
        MsgEnv::TearDown();
    }
    // The report's pieces; the publisher dump's own line, which its module
    // stops sending for good after a failed send, is taken off the end.
    Lines report()
    {
        // Each report gets a socket of its own, so the pieces read back belong to this one call.
        // Every piece carries its closing NUL, which is why expected texts go through with_nul.
        kelvo_test::DebugSocket sock;
        EXPECT_EQ(fu_debug_state_print_all(sock.fd()), 0u);
        Lines p = sock.pieces();
        // Removing the line only when it is there gives the same result whether or not an earlier
        // test has already made the publisher module fall silent.
        if (!p.empty() && p.back() == with_nul("FU Shared Database Publisher Info:\n"))
            p.pop_back();
        return p;
    }
    // The pieces that end every report. The middle one appears because the test has added the
    // database sub_a, so a test that compares with this must call kelvo_client_ctl_add_db("sub_a")
    // first.
    static Lines tail()
    {
        return {with_nul("Subscriber TILB information\n\n"), with_nul("Subscriber database: sub_a\n"),
                with_nul("Publisher TILB information\n\n")};
    }
};

TEST_F(StateReport, TenxUnawareService)
{
    kelvo_client_ctl_add_db("sub_a");
    fu_global.handshake_done = 1;
    fu_global.card_state = 2;
    is_parent_hadro = 1;
    is_stateless_restart = 1;
    is_startup_config_present = 1;
    // For a service that is not TENX aware the report shows one total, taken from entry 0, hence
    // the 4 in the expected text.
    debug_global[0] = 4;
    Lines expected = {with_nul("Hadro handshake status: Done\n"),
                      with_nul("Hadro card state: HADRO_CARDSTATE_STANDBY\n"),
                      with_nul("Parent is Hadro\n"),
                      with_nul("Default TENX Stateless restart \n"),
                      with_nul("Startup Config: Present\n"),
                      with_nul("TENX service type: "),
                      with_nul("GLOBAL_TENX_UNAWARE_SERVICE or LOCAL_TENX_AWARE_SERVICE\n"),
                      with_nul("Total outstanding responses: 4\n")};
    for (const std::string &t : tail())
        expected.push_back(t);
    // Always sent, also while the debug output is redirected to a file.
    redirect_debug_fd = 1;
    EXPECT_EQ(report(), expected);

    fu_global.handshake_done = 0;
    fu_global.card_state = 77; // no name in the table
    is_parent_hadro = 0;
    is_stateless_restart = 0;
    is_startup_config_present = 0;
    // 9 has no name either. The report then sends "unknown" without a newline and still goes on to
    // the total of outstanding responses.
    fu_global.tenx_srv_type = 9;
    const Lines p = report();
    // Stops the test here if the report is too short, since the checks below index up to p[7].
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p[0], with_nul("Hadro handshake status: Not Done\n"));
    EXPECT_EQ(p[1], with_nul("Hadro card state: Unknown\n"));
    EXPECT_EQ(p[2], with_nul("Parent is not Hadro\n"));
    EXPECT_EQ(p[3], with_nul("Default TENX Stateful restart \n"));
    EXPECT_EQ(p[4], with_nul("Startup Config: Not Present\n"));
    EXPECT_EQ(p[6], with_nul("unknown"));
    EXPECT_EQ(p[7], with_nul("Total outstanding responses: 4\n"));
}

TEST_F(StateReport, TenxAwareServiceBlocks)
{
    kelvo_client_ctl_add_db("sub_a");
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    // One value per TENX. The third and fifth, 0 and 7, have no name and must come out as
    // "unknown".
    const u32 app[5] = {FU_APP_STATE_ACTIVE, FU_APP_STATE_STANDBY, 0, FU_APP_STATE_LC_NORMAL, 7};
    for (u32 i = 0; i < 5; ++i) {
        fu_global.app_state[i] = app[i];
        // The first four get the states 2 to 5, which have names; the fifth gets 9, which has
        // none. The totals 10 to 14 differ so that a mixed-up index would show.
        fu_tenx_global[i].state = i == 4 ? 9 : i + 2;
        debug_global[i] = 10 + i;
    }
    fu_global.ha_flags[1] = FU_HA_FLAG_GSYNC_DONE;
    is_tenx_stateless_restart[3].stateless = 1;
    Lines expected = {with_nul("Hadro handshake status: Not Done\n"), with_nul("Hadro card state: HADRO_CARDSTATE_UNKNOWN\n"),
                      with_nul("Parent is not Hadro\n"), with_nul("Default TENX Stateful restart \n"),
                      with_nul("Startup Config: Not Present\n"), with_nul("TENX service type: "),
                      with_nul("GLOBAL_TENX_AWARE_SERVICE\n")};
    const char *app_names[] = {"FU_APP_STATE_ACTIVE\n", "FU_APP_STATE_STANDBY\n", "unknown\n", "FU_APP_STATE_LC_NORMAL\n",
                               "unknown\n"};
    const char *tenx_names[] = {"FU_TENX_ACTIVE\n", "FU_TENX_CLEANUP_REQ\n", "FU_TENX_CLEANUP_STARTED\n",
                                "FU_TENX_POSTCLEANUP_STARTED\n", "unknown\n"};
    // A null entry means that no sync line is expected. ACTIVE and LC_NORMAL count as an active
    // supervisor; the other states, unnamed ones included, count as standby and get the line,
    // "Done" only for index 1, where the flag was set.
    const char *gsync[] = {nullptr, "Global Sync: Done\n", "Global Sync: Not Done\n", nullptr, "Global Sync: Not Done\n"};
    for (u32 i = 0; i < 5; ++i) {
        // The report numbers the TENXs from 1 while the arrays start at 0, so the stateless flag
        // set at index 3 shows up under TENX 4.
        expected.push_back(with_nul("\nTENX " + std::to_string(i + 1) + " State:\n"));
        expected.push_back(with_nul(std::string("Sup is: ") + (gsync[i] ? "Standby\n" : "Active\n")));
        expected.push_back(with_nul("App state: "));
        expected.push_back(with_nul(app_names[i]));
        if (gsync[i])
            expected.push_back(with_nul(gsync[i]));
        expected.push_back(with_nul("TENX State: "));
        expected.push_back(with_nul(tenx_names[i]));
        expected.push_back(with_nul(i == 3 ? "Stateless restart \n" : "Stateful restart \n"));
        expected.push_back(with_nul("Total outstanding responses: " + std::to_string(10 + i) + "\n"));
        expected.push_back(with_nul("\n"));
    }
    for (const std::string &t : tail())
        expected.push_back(t);
    EXPECT_EQ(report(), expected);
}

TEST_F(StateReport, AFailedSendSilencesOnlyItsOwnReport)
{
    kelvo_client_ctl_add_db("sub_a");
    {
        // Sending to this socket fails, yet the report returns 0 and still calls the subscriber
        // print with the same descriptor. The next report must then be complete: 8 pieces for a
        // service that is not TENX aware plus the 3 of tail().
        kelvo_test::ClosedSocket closed;
        EXPECT_EQ(fu_debug_state_print_all(closed.fd()), 0u);
        ASSERT_EQ(kelvo_client_ctl_print_count(), 1u);
        EXPECT_EQ(kelvo_client_ctl_print_fd(0), closed.fd());
    }
    const Lines p = report();
    EXPECT_EQ(kelvo_client_ctl_print_count(), 2u);
    ASSERT_EQ(p.size(), 8u + tail().size());
    EXPECT_EQ(p[0], with_nul("Hadro handshake status: Not Done\n"));
    EXPECT_EQ(Lines(p.end() - 3, p.end()), tail());
}

// The drop check answers 0 before, during and after the enable call, so enabling it drops nothing.
// Both switches are set back to 0 because their variables outlive this test.
TEST(DebugSwitches, InjectionIsOffAndTheSwitchesSetTheirVariables)
{
    EXPECT_EQ(fu_debug_pavo_rx_tx_drop(1, 1, 2, nullptr), 0u);
    EXPECT_EQ(fu_debug_enable_pavo_rx_tx_drop(), 0u);
    EXPECT_EQ(fu_debug_pavo_rx_tx_drop(0xffffffff, 2, 0, nullptr), 0u);
    EXPECT_EQ(fu_debug_disable_pavo_rx_tx_drop(), 0u);
    fu_fsm_redirect_debug_fd(5);
    EXPECT_EQ(redirect_debug_fd, 5);
    fu_fsm_redirect_debug_fd(0);
    fu_fsm_trace_pavo_msg(1);
    EXPECT_EQ(fu_global.pavo_trace, 1u);
    fu_fsm_trace_pavo_msg(0);
    EXPECT_EQ(fu_global.pavo_trace, 0u);
}

}  // namespace
