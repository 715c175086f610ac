// The end of a line card's non-disruptive upgrade: the recovery request and
// the recovered notice, their hooks by prefix, and the tenx's state.
#include <gtest/gtest.h>

#include <string>

#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kesk_env.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace {

// Used both to build a message and to drop it, so the two calls in each row name the same value.
constexpr u32 kSap = 3;

// What a hook saw on its last run. The state is taken while the hook runs, which lets a test check
// what was set before the call and not just what is there afterwards.
struct Seen {
    int calls = 0;
    u32 state = 0;
    u32 status = 0; /* what the hook answers */
};
// One record per kind of hook, shared by all prefixes. Which prefix was used shows in the answer,
// since the recovery hooks of the other prefixes add 1 or 2 to the status.
Seen g_recovery, g_recovered;

// Tenx ids start at 1 and the states at index 0, so id 3 reads app_state[2]. An id outside 1 to 5
// has no entry and is noted as 0xff.
u32 hook(Seen &s, pavo_msg_t *msg)
{
    s.calls++;
    const s32 t = pavo_src_tenx_id_get(msg);
    s.state = t >= 1 && t <= 5 ? fu_global.app_state[t - 1] : 0xff;
    return s.status;
}

}  // namespace

// The hooks under the default prefix, "abc_" and a prefix cut to 126 characters.
extern "C" {
// The library reaches a hook through its prefix and the rest of the name, so these functions need
// C linkage and exactly these names.
FU_EXPORT u32 fu_cb_non_disruptive_upgrade_recovery(pavo_msg_t *m) { return hook(g_recovery, m); }
FU_EXPORT u32 fu_cb_non_disruptive_upgrade_recovered(pavo_msg_t *m) { return hook(g_recovered, m); }
// The added 1 tells this hook from the default one: a status of 7 is answered as 8.
FU_EXPORT u32 abc_cb_non_disruptive_upgrade_recovery(pavo_msg_t *m) { return hook(g_recovery, m) + 1; }
FU_EXPORT u32 abc_cb_non_disruptive_upgrade_recovered(pavo_msg_t *m) { return hook(g_recovered, m); }
// The assembler label gives the function a symbol name of 126 x characters followed by the hook's
// name. A prefix of 200 x characters reaches it just when the prefix is cut to 126.
FU_EXPORT u32 long_recovery(pavo_msg_t *m) __asm__("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcb_non_disruptive_upgrade_recovery");
// The added 2 marks this hook: a status of 7 is answered as 9.
FU_EXPORT u32 long_recovery(pavo_msg_t *m) { return hook(g_recovery, m) + 2; }
}

namespace {

const std::string kLong(200, 'x');

class Upgrade : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        g_recovery = g_recovered = Seen{};
        // Makes app_state[0] the state of the own tenx, the entry both tests look at or set.
        fu_global.tenx_id = 1;
        for (u32 &s : fu_global.app_state)
            s = FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE;
        // Called for its effect alone: an assertion noted before this test must not be taken for
        // one raised by its first row.
        kelvo_test::assert_seen();
    }
    void TearDown() override
    {
        // The prefix is a heap copy made by prefix(). Clearing the pointer after the free keeps
        // the next call of prefix() from freeing it twice, and brings back the default prefix.
        free(fu_global.name_prefix);
        fu_global.name_prefix = nullptr;
        fu_global.flags = 0;
        for (u32 &s : fu_global.app_state)
            s = 0;
        kelvo_test::reset_platform();
    }
    // Uses EXPECT because ASSERT would need a function that returns void. The caller has to
    // release the message with pavo_drop.
    static pavo_msg_t message(u32 tenx, u32 opcode)
    {
        pavo_msg_t m{};
        EXPECT_EQ(hadro_ctl_make_msg(kSap, tenx, opcode, nullptr, 0, nullptr, 0, &m), 0);
        return m;
    }
    // Stores its own copy, so the argument need not outlive the call. Null selects the default
    // prefix.
    static void prefix(const char *p)
    {
        free(fu_global.name_prefix);
        fu_global.name_prefix = p ? strdup(p) : nullptr;
    }
    // The answers of recovery requests: (status) of each.
    static std::vector<u32> answers()
    {
        std::vector<u32> out;
        // Other kinds of records are passed over; for this kind, the field b holds the status that
        // was sent.
        for (u32 i = 0; i < hadro_ctl_rec_count(); ++i)
            if (hadro_ctl_rec_get(i)->kind == HADRO_CTL_REC_NDU_RECOVERED)
                out.push_back(hadro_ctl_rec_get(i)->b);
        return out;
    }
};

TEST_F(Upgrade, RecoveryIsAnsweredWithTheHooksStatus)
{
    struct Row {
        bool flag;
        const char *prefix;
        u32 hook_status;
        int calls;
        u32 answer;
    } rows[] = {
        {false, nullptr, 7, 0, 0},  // no flag: answered with 0, no hook looked up
        {true, nullptr, 7, 1, 7},   // default prefix
        {true, "fu_", 0, 1, 0},
        {true, "abc_", 7, 1, 8},
        {true, kLong.c_str(), 7, 1, 9},  // the first 126 characters
        {true, "nohook_", 7, 0, 0},      // no hook: 0
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.flag << " " << (r.prefix ? std::string(r.prefix).substr(0, 8) : "-"));
        // Empties the records, or the answers of earlier rows would still be counted in this one.
        hadro_ctl_reset();
        g_recovery = Seen{};
        g_recovery.status = r.hook_status;
        fu_global.flags = r.flag ? FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE : 0;
        prefix(r.prefix);
        pavo_msg_t m = message(1, HADRO_CTL_OPC_NDU_RECOVERY);
        // The callback returns 0 whatever the hook says; the hook's status travels in the answer.
        // The comparison with a vector of one element also demands exactly one answer, even
        // without the flag or without a hook.
        EXPECT_EQ(kelvo_hadrocb_non_disruptive_upgrade_recovery(&m), 0);
        EXPECT_EQ(g_recovery.calls, r.calls);
        EXPECT_EQ(answers(), std::vector<u32>{r.answer});
        // The request changes no state.
        EXPECT_EQ(fu_global.app_state[0], FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE);
        pavo_drop(kSap, &m);
    }
}

// The rows vary the own tenx's state apart from the message's tenx, because the two have different
// parts: the own one decides about the assertion, the message's one is set to normal.
TEST_F(Upgrade, RecoveredSetsTheMessagesTenxNormalBeforeTheHook)
{
    struct Row {
        bool flag;
        const char *prefix;
        u32 own_state;
        u32 msg_tenx;
        s32 result;
        int calls;
        u32 tenx_state;  // of the message's tenx afterwards
        bool asserted;
    } rows[] = {
        {false, nullptr, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 1, 0, 0, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, false},
        {true, nullptr, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 1, 0, 1, FU_APP_STATE_LC_NORMAL, false},
        {true, "abc_", FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 1, 0, 1, FU_APP_STATE_LC_NORMAL, false},
        {true, "nohook_", FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 1, 0, 0, FU_APP_STATE_LC_NORMAL, false},
        // The own tenx is not upgrading: the assertion, and the state is still set.
        {true, nullptr, FU_APP_STATE_ACTIVE, 1, 0, 1, FU_APP_STATE_LC_NORMAL, true},
        // Another tenx: its state changes, the own tenx is the one tested.
        {true, nullptr, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 3, 0, 1, FU_APP_STATE_LC_NORMAL, false},
        {true, nullptr, FU_APP_STATE_ACTIVE, 3, 0, 1, FU_APP_STATE_LC_NORMAL, true},
        // A source outside tenx 1 to 5 indexes nothing.
        {true, nullptr, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 6, (s32)FU_ERR_BAD_ARG, 0, 0, false},
        {true, nullptr, FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, 0, (s32)FU_ERR_BAD_ARG, 0, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.flag << " " << (r.prefix ? r.prefix : "-") << " own " << r.own_state
                                          << " tenx " << r.msg_tenx);
        // The order matters: all entries get the upgrade state first, and then the own tenx's
        // entry is overwritten. When the message names tenx 1, both are the same entry.
        for (u32 &s : fu_global.app_state)
            s = FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE;
        fu_global.app_state[0] = r.own_state;
        g_recovered = Seen{};
        fu_global.flags = r.flag ? FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE : 0;
        prefix(r.prefix);
        hadro_ctl_reset();
        pavo_msg_t m = message(r.msg_tenx, HADRO_CTL_OPC_NDU_RECOVERED);
        EXPECT_EQ(kelvo_hadrocb_non_disruptive_upgrade_recovered(&m), r.result);
        EXPECT_EQ(g_recovered.calls, r.calls);
        // The hook must already see the normal state, which proves that the state is set before
        // the call. Without a call there is nothing noted to compare.
        if (r.calls) {
            EXPECT_EQ(g_recovered.state, FU_APP_STATE_LC_NORMAL);
        }
        // For ids 0 and 6 there is no entry to look at, and 0 - 1 would wrap to a huge index in
        // this unsigned type. The tenx_state of those rows is not read.
        if (r.msg_tenx >= 1 && r.msg_tenx <= 5) {
            EXPECT_EQ(fu_global.app_state[r.msg_tenx - 1], r.tenx_state);
        }
        // Expected to be true for a row's own assertion alone, so the note must be gone again by
        // the next row: the fifth row asserts and the sixth must not.
        EXPECT_EQ(kelvo_test::assert_seen(), r.asserted);
        // Unlike the recovery request, the recovered notice sends no answer.
        EXPECT_TRUE(answers().empty());
        pavo_drop(kSap, &m);
    }
}

}  // namespace
