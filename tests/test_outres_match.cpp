// Matching of answers to outstanding responses, multicast recipients and the
// purge of stale records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fsm.h"
#include "fsm_outres_match.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "global.h"
#include "fu_mem.h"
#include "hashtable.h"
#include "kolt_ctl.h"
#include "error_log.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace
{

constexpr u32 kSap = 4;
// The addresses must not be zero, since a zero slot in a stored recipient array means that nobody
// is pending there.
constexpr u32 kA = 0x0a000001;
constexpr u32 kB = 0x0a000002;
constexpr u32 kC = 0x0a000003;

/* The application's clock, so that the purge can be walked through. */
u32 g_now = 1000;
// Has the shape of gettimeofday and ignores the time zone. It reports g_now in whole seconds, so
// record ages in the purge test are exact.
int app_time(struct timeval *tv, struct timezone *)
{
    tv->tv_sec = static_cast<time_t>(g_now);
    tv->tv_usec = 0;
    return 0;
}

// Most tests record a request for tenx 1, build a received answer and match it, then compare what
// is still pending with the list and counter. Only tenx 1 gets a table, which lets tests use tenx
// 2 as one without.
class OutResFixture : public ::testing::Test
{
  protected:
    fu_fsm_context_t ctx{};
    int owner = 0;

    void SetUp() override
    {
        kelvo_test::reset_platform();
        g_now = 1000;
        fu_global.tenx_id = 1;
        // The flag and the function are set as a pair and taken back as a pair in the teardown, so
        // the fake clock does not reach other tests.
        fu_global.flags |= FU_GLOBAL_FLAG_APP_TIME;
        fu_global.time_fn = app_time;
        // The counters are globals that a previous test may have left at another value, and the
        // tests compare them with absolute numbers.
        for (u16 t = 0; t < 5; ++t) {
            debug_global[t] = 0;
        }
        ASSERT_EQ(fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr), FU_OK);
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        // The clear needs the table entries to release list elements, so it has to run before the
        // table is destroyed.
        fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(
            FU_TENX_ALL, &ctx, 0, 0, nullptr, nullptr);
        fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[0]);
        // Done for every test, although only some of them fill this table; a leftover entry would
        // make later multicasts skip that card.
        fu_hashtable_destroy(&lc_upgrade_ht);
        fu_global.flags &= ~FU_GLOBAL_FLAG_APP_TIME;
        fu_global.time_fn = nullptr;
    }

    /* A sent multicast whose recipients are A and B (acknowledged) and C (not). */
    pavo_msg_t sent_mcast(u32 token)
    {
        // The second value is the acknowledgement. C is a recipient of the message but will not be
        // expected to answer.
        const pavo_recipient_t r[] = {{kA, 1}, {kB, 1}, {kC, 0}};
        pavo_ctl_msg_t m{};
        m.opcode = 0x600;
        m.rr_token = token;
        m.msg_type = PAVO_MSG_TYPE_MCAST;
        m.recips = r;
        m.num_recips = 3;
        pavo_msg_t h{};
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &h), 0);
        return h;
    }
    /* An answer to token from the given source. */
    pavo_msg_t answer(u32 token, u32 node_addr, u32 sap = 3)
    {
        pavo_ctl_msg_t m{};
        m.opcode = 0x601;
        m.rr_token = token;
        // The source address is what a multicast match compares with the pending recipients, so
        // this decides who answers.
        m.saddr = {node_addr, sap};
        m.msg_type = PAVO_MSG_TYPE_RESPONSE;
        pavo_msg_t h{};
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &h), 0);
        return h;
    }

    // Shorthand for tenx 1 and the plain multicast kind. The two output pointers are passed on, so
    // a test can see what a failed match leaves in them.
    u32 match(u32 token, u32 from, u32 *ref_type, void **ref, u32 sap = 3)
    {
        pavo_msg_t a = answer(token, from, sap);
        return fu_tenx_fsm_match_outstanding_mcast_response(1, FU_EVENT_CAT_PAVO_MCAST_MSG, &a,
                                                            ref_type, ref);
    }

    /* The pending recipients of a token as {node, sap} pairs. */
    std::vector<std::pair<u32, u32>> pending(u32 token, u32 kind = FU_EVENT_CAT_PAVO_MCAST_MSG)
    {
        u32 outstanding = 0;
        fu_pavo_mcast_recip_t *list = nullptr;
        std::vector<std::pair<u32, u32>> out;
        if (fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, token, kind, &outstanding,
                                                               &list) == FU_OK) {
            for (u32 i = 0; i < list->num_recip; ++i) {
                out.emplace_back(list->recip[i].node_addr, list->recip[i].sap);
            }
            // The list was allocated for the caller, who has to destroy it; the pairs have been
            // copied out by then.
            fu_pavo_mcast_recip_destroy(list);
        }
        return out;
    }
};

using Pairs = std::vector<std::pair<u32, u32>>;

} // namespace

TEST_F(OutResFixture, MulticastAnsweredByEachPendingRecipient)
{
    pavo_msg_t sent = sent_mcast(0x77);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, FU_EVENT_CAT_PAVO_MCAST_MSG,
                                                         &sent, &expected, FU_OUT_RES_REF_OTHER,
                                                         &owner),
              FU_OK);
    // Three recipients less the unacknowledged C leave two answers to wait for.
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(debug_global[0], 1u);
    ASSERT_EQ(ctx.num_out_res, 1u);
    const u32 *recip = static_cast<const u32 *>(ctx.out_res_list->id.recip);
    EXPECT_EQ(recip[0], kA);
    EXPECT_EQ(recip[1], kB);
    // The slot of C is kept but zeroed, so the array has the length of the recipient list while C
    // can never be matched.
    EXPECT_EQ(recip[2], 0u);
    // This kind stores node addresses only, so the SAP half of each pair is 0.
    EXPECT_EQ((pending(0x77)), (Pairs{{kA, 0}, {kB, 0}}));

    // Preset to a value that is no reference type used here, so that the check below proves it was
    // written.
    u32 ref_type = 99;
    void *ref = nullptr;
    // The match zeroes the slot of A and hands out the owner, but the record stays for as long as
    // another slot is filled.
    EXPECT_EQ(match(0x77, kA, &ref_type, &ref), FU_OK);
    EXPECT_EQ(ref_type, FU_OUT_RES_REF_OTHER);
    EXPECT_EQ(ref, &owner);
    EXPECT_EQ(ctx.num_out_res, 1u) << "B is still pending";
    EXPECT_EQ((pending(0x77)), (Pairs{{kB, 0}}));

    /* A second answer from A changes nothing. */
    EXPECT_EQ(match(0x77, kA, &ref_type, &ref), FU_ERR_FAILURE);
    // The reference still held the owner from the match before, so null here shows that a failed
    // match resets it.
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ((pending(0x77)), (Pairs{{kB, 0}}));

    // With B the last slot is emptied, and now the list element, the table entry and the counter
    // all go together.
    EXPECT_EQ(match(0x77, kB, &ref_type, &ref), FU_OK);
    EXPECT_EQ(ref, &owner);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(ctx.out_res_list, nullptr);
    EXPECT_EQ(debug_global[0], 0u);

    // The reset comes first so that the message looked for below stems from the next call and not
    // from an earlier one.
    mirbo_ctl_reset();
    EXPECT_EQ(match(0x77, kA, &ref_type, &ref), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::error_logged("(error:) not found in htable\n"));
    u32 outstanding = 5;
    EXPECT_EQ(fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, 0x77, 9, &outstanding, nullptr),
              FU_ERR_NOT_FOUND);
}

TEST_F(OutResFixture, UnacknowledgedRecipientNeverMatches)
{
    pavo_msg_t sent = sent_mcast(0x78);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    u32 ref_type;
    void *ref;
    // The address of C was never stored, only a zero in its place, so its answer finds no slot.
    EXPECT_EQ(match(0x78, kC, &ref_type, &ref), FU_ERR_FAILURE);
    EXPECT_EQ((pending(0x78)), (Pairs{{kA, 0}, {kB, 0}}));
    u32 outstanding = 0;
    // A caller that only wants to know whether a record exists may pass null for the list.
    EXPECT_EQ(fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, 0x78, 9, &outstanding, nullptr),
              FU_OK);
    // This counts the record, not its recipients: two are still pending, yet the value is 1.
    EXPECT_EQ(outstanding, 1u);
}

TEST_F(OutResFixture, PendingListThatCannotBeBuiltIsNoMemoryNotNotFound)
{
    pavo_msg_t sent = sent_mcast(0x79);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    // Read after the record is stored, so that a difference later can only be something left over
    // by the failed query.
    const u32 blocks = kolt_ctl_module_live_blocks(FU_UUID);
    // Both outputs start with misleading values, to show that the failing call overwrites them
    // with 0 and null and leaves no stale pointer to destroy.
    u32 outstanding = 7;
    fu_pavo_mcast_recip_t *list = reinterpret_cast<fu_pavo_mcast_recip_t *>(&owner);
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, 0x79, 9, &outstanding, &list),
              FU_ERR_NO_MEMORY);
    // The injected failure must be disarmed before pending() is used again, since that builds a
    // list too.
    kolt_ctl_reset();
    EXPECT_EQ(outstanding, 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), blocks);
    // The record is still outstanding with both recipients.
    EXPECT_EQ(ctx.num_out_res, 1u);
    EXPECT_EQ((pending(0x79)), (Pairs{{kA, 0}, {kB, 0}}));
}

TEST_F(OutResFixture, PurgeByAge)
{
    /* Recorded at 1000 and 1500; a third one stamped ahead of the clock. */
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 11,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    g_now = 1500;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 12,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    g_now = 40000;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 13,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    ASSERT_EQ(debug_global[0], 3u);

    // The ages are now 30000, 29500 and minus 9000. The limit itself is not past it, and the
    // negative age must not wrap to a huge unsigned number, which would purge the newest record.
    g_now = 1000 + 30000; /* exactly 30000 seconds old: stays */
    EXPECT_EQ(fu_purge_outstanding_responses(&ctx), FU_OK);
    EXPECT_EQ(ctx.num_out_res, 3u);

    // One second more makes the first record 30001 seconds old, so it alone is purged; the second
    // is at 29501.
    g_now = 1000 + 30001;
    EXPECT_EQ(fu_purge_outstanding_responses(&ctx), FU_OK);
    EXPECT_EQ(ctx.num_out_res, 2u);
    EXPECT_EQ(debug_global[0], 2u);
    u32 ref_type;
    void *ref;
    // The purge must have removed the table entry along with the list element, otherwise this id
    // would still match.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_PAVO_MSG, 11, &ref_type, &ref),
              FU_ERR_FAILURE);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_PAVO_MSG, 12, &ref_type, &ref),
              FU_OK);
    EXPECT_EQ(ref, &owner);
    EXPECT_EQ(ctx.num_out_res, 1u) << "the one ahead of the clock survives";

    // The line number is zeroed beforehand, so a nonzero value afterwards shows that this very
    // call asserted.
    __assert_fsm_line = 0;
    EXPECT_EQ(fu_purge_outstanding_responses(nullptr), FU_ERR_BAD_ARG);
    EXPECT_NE(__assert_fsm_line, 0);
}

TEST_F(OutResFixture, MatchByKindAndId)
{
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_GTILB_OP, 0x4242,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    u32 ref_type = 0;
    void *ref = nullptr;
    // Kind 1 looks for the bare key 0x4242, but the record sits under the key with 13 in the high
    // word.
    EXPECT_EQ(
        fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_PAVO_MSG, 0x4242, &ref_type, &ref),
        FU_ERR_FAILURE)
        << "another kind is another key";
    EXPECT_EQ(
        fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_GTILB_OP, 0x4242, &ref_type, &ref),
        FU_OK);
    EXPECT_EQ(ref_type, FU_OUT_RES_REF_OTHER);
    EXPECT_EQ(ref, &owner);
    EXPECT_EQ(ctx.num_out_res, 0u);
    // A match consumes the record, so the same answer cannot be matched a second time.
    EXPECT_EQ(
        fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_GTILB_OP, 0x4242, &ref_type, &ref),
        FU_ERR_FAILURE);
    // Reference type and reference are both required outputs, and a null one is refused before any
    // lookup.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(1, 13, 1, nullptr, &ref), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(9, 13, 1, &ref_type, &ref), FU_ERR_FAILURE)
        << "a tenx outside 1 to 5 has no table";

    /* A multicast record needs the responder: by kind and id it matches nothing. */
    pavo_msg_t sent = sent_mcast(0x79);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    // The key 0x79 does exist, but no responder is given, so no slot can be cleared. The record
    // has to survive this with both recipients.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(1, 9, 0x79, &ref_type, &ref), FU_ERR_FAILURE);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ((pending(0x79)), (Pairs{{kA, 0}, {kB, 0}}));
}

TEST_F(OutResFixture, KindsSharingAKeyDoNotMatchEachOther)
{
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 7,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    fu_msg_id_node_t a{};
    pavo_addr_t src = {kA, 3};
    // Kind 9 shares the bare-id key with kind 1, so the lookup for id 7 does hit the record stored
    // above. Only the comparison of the stored kind tells them apart.
    a.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
    a.rr_token = 7;
    a.num_recip = 1;
    a.recip = &src;
    a.tenx_id = 1;
    u32 ref_type;
    void *ref;
    __assert_fsm_line = 0;
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response_node(&a, &ref_type, &ref), FU_ERR_FAILURE);
    // A hit under the key with a different kind is treated as an inconsistency and asserts, unlike
    // a plain miss.
    EXPECT_NE(__assert_fsm_line, 0);
    u32 found = 1;
    // Starts out non-null so that the null below is known to be written by the call.
    fu_msg_id_node_t *stored = &a;
    EXPECT_EQ(fu_fsm_get_outstanding_response_for_msg(&a, &found, &stored), FU_ERR_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(ctx.num_out_res, 1u);

    // A missing table is reported as a failure, whereas a table without a matching record gives
    // not found.
    a.tenx_id = 2; /* its table was never created */
    EXPECT_EQ(fu_fsm_get_outstanding_response_for_msg(&a, &found, &stored), FU_ERR_FAILURE);
}

TEST_F(OutResFixture, FsmOwnerCheckedBeforeAnythingIsCleared)
{
    pavo_msg_t sent = sent_mcast(0x90);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    pavo_msg_t from_a = answer(0x90, kA);
    void *ref = &owner;
    // The record belongs to an owner of type OTHER, so the FSM variant refuses it. Had it cleared
    // the slot of A before looking at the owner, the answer would be lost for the rightful one.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response_for_fsm(1, 9, &from_a, &ref),
              FU_ERR_FAILURE);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ((pending(0x90)), (Pairs{{kA, 0}, {kB, 0}})) << "A is still pending";

    /* The owner's own match still gets A's answer. */
    u32 ref_type;
    // Succeeds only because the refused call above left the slot of A filled.
    EXPECT_EQ(match(0x90, kA, &ref_type, &ref), FU_OK);
    EXPECT_EQ(ref, &owner);

    /* A record owned by an FSM is answered through the FSM variant. */
    int fsm_owner = 0;
    pavo_msg_t sent2 = sent_mcast(0x91);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent2, &expected,
                                                         FU_OUT_RES_REF_FSM, &fsm_owner),
              FU_OK);
    pavo_msg_t b = answer(0x91, kB);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response_for_fsm(1, 9, &b, &ref), FU_OK);
    EXPECT_EQ(ref, &fsm_owner);
    EXPECT_EQ((pending(0x91)), (Pairs{{kA, 0}}));
}

TEST_F(OutResFixture, LineCardsInUpgradeAreNotExpected)
{
    ASSERT_EQ(fu_hashtable_init(&lc_upgrade_ht, 7, nullptr), FU_OK);
    // Only the presence of the key counts, the value is a mere marker. It is static because the
    // table is destroyed in the teardown, after the test body has returned.
    static int entry;
    ASSERT_EQ(fu_hashtable_insert(&lc_upgrade_ht, kA, &entry), FU_OK);
    pavo_msg_t sent = sent_mcast(0x31);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    // A is in upgrade and C is unacknowledged, which leaves B as the one expected answer.
    EXPECT_EQ(expected, 1);
    EXPECT_EQ((pending(0x31)), (Pairs{{kB, 0}}));

    /* Every acknowledged recipient under upgrade: nothing recorded. */
    ASSERT_EQ(fu_hashtable_insert(&lc_upgrade_ht, kB, &entry), FU_OK);
    pavo_msg_t sent2 = sent_mcast(0x32);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent2, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    // With nobody left to wait for, the add still succeeds but stores nothing. A caller has to
    // look at this count, as no match will ever come for such a message.
    EXPECT_EQ(expected, 0);
    // This one record is that of the first message, 0x31.
    EXPECT_EQ(ctx.num_out_res, 1u);
    EXPECT_EQ(debug_global[0], 1u);
}

TEST_F(OutResFixture, RecipientCountUnknownRecordsNothing)
{
    pavo_msg_t sent = sent_mcast(0x33);
    // Makes the next query for the number of recipients fail with -1 and EIO.
    ASSERT_EQ(pavo_ctl_fail_next("pavo_num_recepients_get", -1, EIO), 0);
    s32 expected = 0;
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_ERR_BAD_ARG);
    // -1 tells an unknown number apart from 0, which means that no answer is expected.
    EXPECT_EQ(expected, -1);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 12, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_ERR_BAD_ARG)
        << "kind 12 goes through the registry add";
}

TEST_F(OutResFixture, RegistryMulticastToTheOpcodesConsumers)
{
    pavo_ctl_set_my_addr(kSap, 0x44);
    // The three consumers become three pairs, each with the own node address 0x44 and one of these
    // SAPs.
    const u32 three[] = {21, 22, 23};
    pavo_ctl_set_opc_consumers(0x600, three, 3);
    pavo_msg_t sent = sent_mcast(0x50);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(
                  1, &ctx, FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG, &sent, FU_OUT_RES_REF_OTHER, &owner,
                  kSap, &expected),
              FU_OK);
    // The number comes from the consumers of the opcode. The recipients in the message, two of
    // them acknowledged, would have given 2.
    EXPECT_EQ(expected, 3);
    const u32 kind = FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
    EXPECT_EQ((pending(0x50, kind)), (Pairs{{0x44, 21}, {0x44, 22}, {0x44, 23}}));

    /* A kind-12 answer needs both the node address and the SAP. */
    u32 ref_type;
    void *ref;
    // The node is right but SAP 99 is no consumer, and comparing the address alone would accept
    // it.
    pavo_msg_t wrong_sap = answer(0x50, 0x44, 99);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response(1, kind, &wrong_sap, &ref_type, &ref),
              FU_ERR_FAILURE);
    pavo_msg_t wrong_node = answer(0x50, 0x45, 22);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response(1, kind, &wrong_node, &ref_type, &ref),
              FU_ERR_FAILURE);
    pavo_msg_t right = answer(0x50, 0x44, 22);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response(1, kind, &right, &ref_type, &ref),
              FU_OK);
    // Only the pair with SAP 22 is gone; the other two share its node address and must not be
    // cleared with it.
    EXPECT_EQ((pending(0x50, kind)), (Pairs{{0x44, 21}, {0x44, 23}}));
}

TEST_F(OutResFixture, RegistryMulticastWhenTheConsumerListChanges)
{
    pavo_ctl_set_my_addr(kSap, 0x44);
    const u32 kind = FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
    const u32 saps[] = {21, 22, 23};
    s32 expected = 0;

    /* Three counted, two listed: the missing pair stays {0, 0}. */
    pavo_ctl_set_opc_consumers(0x600, saps, 2);
    // The count is forced to 3 while the list holds 2, as if a consumer left between the two
    // queries.
    ASSERT_EQ(pavo_ctl_fail_next("pavo_opc_num_consumers_get", 3, 0), 0);
    pavo_msg_t sent = sent_mcast(0x51);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(
                  1, &ctx, kind, &sent, FU_OUT_RES_REF_OTHER, &owner, kSap, &expected),
              FU_OK);
    EXPECT_EQ(expected, 2);
    ASSERT_NE(ctx.out_res_list, nullptr);
    // The array keeps the size that was counted, while the expected answers above cover only the
    // pairs that were filled.
    EXPECT_EQ(ctx.out_res_list->id.num_recip, 3u);
    EXPECT_EQ((pending(0x51, kind)), (Pairs{{0x44, 21}, {0x44, 22}}));

    /* Two counted, three there: only the counted pairs are filled. */
    pavo_ctl_set_opc_consumers(0x600, saps, 3);
    // The reverse case: room for two pairs is made and three consumers are there. Writing the
    // third would run past the array.
    ASSERT_EQ(pavo_ctl_fail_next("pavo_opc_num_consumers_get", 2, 0), 0);
    pavo_msg_t sent2 = sent_mcast(0x52);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(
                  1, &ctx, kind, &sent2, FU_OUT_RES_REF_OTHER, &owner, kSap, &expected),
              FU_OK);
    EXPECT_EQ(expected, 2);
    EXPECT_EQ((pending(0x52, kind)), (Pairs{{0x44, 21}, {0x44, 22}}));
}

TEST_F(OutResFixture, FailedConsumerListingFailsTheBuild)
{
    pavo_ctl_set_my_addr(kSap, 0x44);
    const u32 kind = FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
    const u32 saps[] = {21, 22};
    pavo_ctl_set_opc_consumers(0x600, saps, 2);
    pavo_msg_t sent = sent_mcast(0x52);
    // The count succeeds and only the listing fails, so the array exists already when the build is
    // abandoned.
    ASSERT_EQ(pavo_ctl_fail_next("pavo_opc_consumers_list", -1, EIO), 0);
    s32 expected = 0;
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(
                  1, &ctx, kind, &sent, FU_OUT_RES_REF_OTHER, &owner, kSap, &expected),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(expected, -1);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(debug_global[0], 0u);

    fu_mcast_id_t id{};
    // The failure is armed again because it applies to one call and was used up above.
    EXPECT_EQ(pavo_ctl_fail_next("pavo_opc_consumers_list", -1, EIO), 0);
    EXPECT_EQ(fu_get_pavo_mnode_mcast_id_info(&sent, kSap, &id, &expected), FU_ERR_BAD_ARG);
    // After a failed build the caller gets no array and has nothing to free.
    EXPECT_EQ(id.recip, nullptr);
}

TEST_F(OutResFixture, FindAndClearOnePass)
{
    u32 stored_addrs[] = {5, 0, 5, 9};
    u32 answer_addr = 5;
    fu_mcast_id_t stored = {1, 4, stored_addrs};
    fu_mcast_id_t ans = {1, 1, &answer_addr};
    // The result tells three cases apart: 1 for found with others remaining, here the 9; 0 for not
    // found; -1 for found and nothing left.
    EXPECT_EQ(fu_mcast_id_findnclr_addr(&stored, &ans, 0), 1);
    EXPECT_EQ(stored_addrs[0], 0u);
    EXPECT_EQ(stored_addrs[2], 0u) << "every equal entry is cleared";
    // Both entries of 5 are zero by now, so a repeated answer finds none and changes nothing.
    EXPECT_EQ(fu_mcast_id_findnclr_addr(&stored, &ans, 0), 0);
    answer_addr = 9;
    // 9 was the last nonzero entry. The -1 is what lets a caller know that the whole record is
    // complete.
    EXPECT_EQ(fu_mcast_id_findnclr_addr(&stored, &ans, 0), -1);
    fu_mcast_id_t none = {1, 0, stored_addrs};
    EXPECT_EQ(fu_mcast_id_findnclr_addr(&none, &ans, 0), 0);

    fu_pavo_mnode_info_t pairs[] = {{4, 1}, {4, 2}};
    fu_pavo_mnode_info_t want = {4, 2};
    fu_mcast_id_t mstored = {1, 2, pairs};
    fu_mcast_id_t mans = {1, 1, &want};
    // The pair {4, 1} has the same address but another SAP, so it stays and the result is 1. Both
    // halves of the matched pair are zeroed.
    EXPECT_EQ(fu_mnode_mcast_id_findnclr_addr(&mstored, &mans, 0), 1);
    EXPECT_EQ(pairs[1].node_addr, 0u);
    EXPECT_EQ(pairs[1].sap, 0u);
    want = {4, 1};
    EXPECT_EQ(fu_mnode_mcast_id_findnclr_addr(&mstored, &mans, 0), -1);
}

TEST_F(OutResFixture, ArgumentChecks)
{
    u32 ref_type;
    void *ref;
    u32 outstanding;
    pavo_msg_t sent = sent_mcast(0x60);
    s32 expected;
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response_node(nullptr, &ref_type, &ref),
              FU_ERR_BAD_ARG);
    // Kind 1 is not a multicast kind, and this function takes an answer to a multicast only.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response(1, 1, &sent, &ref_type, &ref),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_mcast_response_for_fsm(1, 9, &sent, nullptr),
              FU_ERR_BAD_ARG);
    // A token of 0 is refused as an argument instead of being looked up.
    EXPECT_EQ(fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, 0, 9, &outstanding, nullptr),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tenx_fsm_get_outstanding_mcast_response_for_msg(1, 5, 1, &outstanding, nullptr),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(
        fu_tenx_fsm_add_outstanding_mcast_response(1, nullptr, 9, &sent, &expected, 3, &owner),
        FU_ERR_BAD_ARG);
    // The registry add does not take kind 9, just as the plain multicast add refuses kind 12.
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(1, &ctx, 9, &sent, 3, &owner, 0,
                                                                  &expected),
              FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_get_mcast_outstanding_info(nullptr, nullptr), FU_ERR_BAD_ARG);
    // Destroying null is accepted, so cleanup code need not check whether a list was built.
    EXPECT_EQ(fu_pavo_mcast_recip_destroy(nullptr), FU_OK);
    EXPECT_EQ(ctx.num_out_res, 0u);
}

TEST_F(OutResFixture, OnlyTheNewestElementOfAnIdentityDecides)
{
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 5,
                                                   FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    fu_msg_id_node_wrap_t *older = ctx.out_res_list;
    /* A newer element with the same kind, tenx and token. */
    auto *newer = static_cast<fu_msg_id_node_wrap_t *>(
        FU_MALLOC(FU_MEM_fu_msg_id_node_wrap_t, sizeof(fu_msg_id_node_wrap_t)));
    ASSERT_NE(newer, nullptr);
    // Copies the whole identity, so both elements answer to the same table key although there is
    // just one table entry. Kind 1 owns no recipient array, so nothing is shared that both would
    // free.
    newer->id = older->id;
    newer->next = older;
    older->prev = newer;
    ctx.out_res_list = newer;
    // The list was extended by hand, so the count has to be raised to agree with it.
    ctx.num_out_res = 2;

    u32 ref_type;
    void *ref;
    // The search stops at the first element with this identity, which is the newest as the list is
    // kept newest first.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_PAVO_MSG, 5, &ref_type, &ref),
              FU_OK);
    EXPECT_EQ(ctx.num_out_res, 1u);
    EXPECT_EQ(ctx.out_res_list, older) << "the newest one was removed";
    EXPECT_EQ(older->prev, nullptr);
    // One table entry existed and one was removed, so the counter reaches 0 although an element is
    // still in the list.
    EXPECT_EQ(debug_global[0], 0u);

    /* The older element has no table entry any more: take it out by hand. */
    ctx.out_res_list = nullptr;
    ctx.num_out_res = 0;
    fu_msg_id_node_wrap_destroy(older);
}

TEST_F(OutResFixture, RemovedLineCardAnswersForItsRecords)
{
    /* What the line-card removal does: an answer node naming the card. */
    pavo_msg_t sent = sent_mcast(0x40);
    s32 expected = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_OK);
    u32 card = kB;
    fu_msg_id_node_t a{};
    a.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
    a.rr_token = 0x40;
    a.num_recip = 1;
    // The node points at the local variable, so assigning another address to card below changes
    // who answers without building a new node.
    a.recip = &card;
    a.tenx_id = 1;
    u32 ref_type;
    void *ref;
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response_node(&a, &ref_type, &ref), FU_OK);
    EXPECT_EQ(ref, &owner);
    card = kC; /* never acknowledged: not pending */
    // B was cleared before and A is still pending, so this failure concerns C alone and must not
    // disturb the record.
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response_node(&a, &ref_type, &ref), FU_ERR_FAILURE);
    card = kA;
    EXPECT_EQ(fu_tenx_fsm_match_outstanding_response_node(&a, &ref_type, &ref), FU_OK);
    EXPECT_EQ(ctx.num_out_res, 0u) << "the last pending card removes the record";
    EXPECT_EQ(debug_global[0], 0u);
}

TEST_F(OutResFixture, RegistryMulticastSkipsANodeInUpgrade)
{
    ASSERT_EQ(fu_hashtable_init(&lc_upgrade_ht, 7, nullptr), FU_OK);
    static int entry;
    // The node in upgrade is the sender's own address, which all pairs of a registry multicast
    // share.
    ASSERT_EQ(fu_hashtable_insert(&lc_upgrade_ht, 0x44, &entry), FU_OK);
    pavo_ctl_set_my_addr(kSap, 0x44);
    const u32 saps[] = {21, 22};
    pavo_ctl_set_opc_consumers(0x600, saps, 2);
    pavo_msg_t sent = sent_mcast(0x41);
    // Preset so that the 0 below is seen to be written.
    s32 expected = 5;
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_registry_mcast_response(
                  1, &ctx, FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG, &sent, FU_OUT_RES_REF_OTHER, &owner,
                  kSap, &expected),
              FU_OK);
    // Both pairs carry node 0x44 and drop out together, so the call succeeds with nothing expected
    // and nothing recorded.
    EXPECT_EQ(expected, 0);
    EXPECT_EQ(ctx.num_out_res, 0u);
}

TEST_F(OutResFixture, RecipientArrayAllocationFailureRecordsNothing)
{
    pavo_msg_t sent = sent_mcast(0x42);
    const uint32_t live_before = kolt_ctl_module_live_blocks(FU_UUID);
    kolt_ctl_fail_alloc(1, 1); /* the temporary node succeeds, its recipients fail */
    s32 expected = 7;
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_mcast_response(1, &ctx, 9, &sent, &expected,
                                                         FU_OUT_RES_REF_OTHER, &owner),
              FU_ERR_NO_MEMORY);
    // Zero failures disarms the injection, so later allocations are not affected.
    kolt_ctl_fail_alloc(0, 0);
    // The number of answers is reported as 0 here, unlike the -1 given when the recipients could
    // not be counted.
    EXPECT_EQ(expected, 0);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(debug_global[0], 0u);
    // 12 bytes are three addresses of four bytes: the array is sized for all recipients, the
    // unacknowledged C included.
    EXPECT_TRUE(kelvo_test::error_logged("(Error) malloc failure - size(12)\n"));
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live_before) << "the temporary node is freed";
}
