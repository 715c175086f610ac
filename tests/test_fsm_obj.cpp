// FSM objects: initialisation with keys, extra keys and rings, the numeric key
// and the debug ids, re-initialisation, clean-up and destruction, and the
// deferred delete list.
#include "fsmutils.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kelvo_test::StateTable;

// Answers for the stretch since __assert_fsm_line was last zeroed, so a test that makes several
// failing calls has to reset in between to tell which of them asserted.
bool asserted_since_reset()
{
    return __assert_fsm_line != 0;
}
void reset_assert()
{
    __assert_fsm_line = 0;
}

// Fixture around one FSM object that is a plain member, not a heap block. The live block count
// therefore moves only with what the library allocates for it, and a test proves full release by
// comparing the count with blocks_before_. table_ is constructed before SetUp runs, so whatever it
// allocates is already part of that baseline.
class FsmObj : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine is reset before the block count is taken; the other way round, blocks
        // released by the reset would make the baseline too high.
        kelvo_test::reset_engine_state();
        std::memset(&fsm_, 0, sizeof fsm_);
        blocks_before_ = kelvo_test::live_blocks();
        reset_assert();
    }
    // The byte order flag lives in a global, so it is cleared here to keep one test's choice out
    // of the next.
    void TearDown() override { fu_global.flags = 0; }

    // Builds a complete argument around the given key and runs fu_fsm_initialize on fsm_. The key
    // info sits on this function's stack while arg_ keeps its address, so afterwards a test may
    // read the ring fields of arg_ but must set key_info anew before passing arg_ to the library
    // again.
    u32 init_with_key(const std::vector<u8> &key, const char *name = "fsm", u32 ring_size = 0,
                      u8 *ring = nullptr)
    {
        fu_fsm_key_info_t ki;
        fu_fsm_initialize_default_fsm_key_info(&ki);
        // An empty vector gives a length of 0 and possibly a null pointer, which is the input the
        // empty key test needs.
        ki.key = key.data();
        ki.key_len = (u32)key.size();
        fu_fsm_initialize_default_arg(&arg_);
        arg_.fsm = &fsm_;
        arg_.state = 3;
        arg_.table = table_.get();
        arg_.key_info = &ki;
        arg_.name = name;
        arg_.log_buf_size = ring_size;
        arg_.log_buf = ring;
        return fu_fsm_initialize(&arg_);
    }

    StateTable table_{8, 8};
    fu_fsm_t fsm_;
    // Kept as a member because initialisation writes the ring pointer, its size and its ownership
    // back into the argument, and tests look at them after the call.
    fu_fsm_init_arg_t arg_;
    u32 blocks_before_ = 0;
};

TEST_F(FsmObj, DefaultArgumentAndKeyInfo)
{
    fu_fsm_init_arg_t a;
    // Filling with 0xff first means that a null or zero found afterwards was written by the call
    // and was not there by chance.
    std::memset(&a, 0xff, sizeof a);
    EXPECT_EQ(fu_fsm_initialize_default_arg(&a), FU_OK);
    EXPECT_EQ(a.fsm, nullptr);
    EXPECT_EQ(a.log_buf, nullptr);
    EXPECT_EQ(a.kesk_type, 1u);
    fu_fsm_key_info_t k;
    std::memset(&k, 0xff, sizeof k);
    EXPECT_EQ(fu_fsm_initialize_default_fsm_key_info(&k), FU_OK);
    EXPECT_EQ(k.key, nullptr);
    EXPECT_EQ(k.key_len, 0u);
}

TEST_F(FsmObj, InitialisesEveryField)
{
    int app = 0;
    ASSERT_EQ(fu_fsm_init(&fsm_, 4, table_.get(), 0x11111111, 0x22222222, &app, "my_fsm"), FU_OK);
    EXPECT_EQ(fsm_.kesk_data.state, 4u);
    EXPECT_EQ(fsm_.kesk_data.restart_skip, 0u);
    EXPECT_EQ(fsm_.prev_state, 4u);
    EXPECT_EQ(fsm_.app_data, &app);
    EXPECT_EQ(fsm_.table, table_.get());
    EXPECT_EQ(fsm_.ctx.owner, &fsm_);
    EXPECT_STREQ(fsm_.name, "my_fsm");
    EXPECT_EQ(fsm_.kesk_type, 1u);
    EXPECT_EQ(fsm_.key.len, 8u);
    EXPECT_EQ(fsm_.key.data, fsm_.key_copy);
    // The two words are stored in host order, so copying the eight bytes back into u32 values
    // compares correctly on a host of either byte order, and memcpy avoids a misaligned read.
    u32 words[2];
    std::memcpy(words, fsm_.key_copy, 8);
    EXPECT_EQ(words[0], 0x11111111u);
    EXPECT_EQ(words[1], 0x22222222u);
    // No ring was passed, so the library allocated one and marked it as owned; that mark is what
    // lets destroy free it, as the block count at the end confirms.
    EXPECT_EQ(fsm_.log_buf_owned, 1u);
    ASSERT_NE(fsm_.log_buf, nullptr);
    EXPECT_EQ(fu_fsm_log_capacity(fsm_.log_buf), 99u);
    EXPECT_EQ(fu_fsm_destroy(&fsm_), FU_OK);
    // Destroy also nulls the pointers it freed, so the object holds no stale address.
    EXPECT_EQ(fsm_.log_buf, nullptr);
    EXPECT_EQ(fsm_.key_copy, nullptr);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
}

TEST_F(FsmObj, NamesAreCutAtThirtyTwoCharacters)
{
    const std::string n32(32, 'a');
    // The first 32 characters and the surplus use different letters, so a name cut one place too
    // late would end in a 'c'. The 32-character name before it is the longest that survives whole.
    const std::string n40 = std::string(32, 'b') + "cccccccc";
    ASSERT_EQ(init_with_key({1, 2}, n32.c_str()), FU_OK);
    EXPECT_EQ(std::string(fsm_.name), n32);
    fu_fsm_destroy(&fsm_);
    ASSERT_EQ(init_with_key({1, 2}, n40.c_str()), FU_OK);
    EXPECT_EQ(std::string(fsm_.name), std::string(32, 'b'));
    // The terminator stands at index 32, so the name field needs room for 33 bytes.
    EXPECT_EQ(fsm_.name[32], '\0');
    fu_fsm_destroy(&fsm_);
}

TEST_F(FsmObj, RefusesAnEmptyKeyWithoutTouchingTheFsm)
{
    // A nonzero pattern makes any write show up, even one that only stores zeros, when the whole
    // object is compared after the refused call.
    std::memset(&fsm_, 0x5a, sizeof fsm_);
    fu_fsm_t before;
    std::memcpy(&before, &fsm_, sizeof before);
    EXPECT_EQ(init_with_key({}), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted_since_reset());
    EXPECT_EQ(std::memcmp(&before, &fsm_, sizeof before), 0);
    EXPECT_EQ(fu_fsm_initialize(nullptr), FU_ERR_BAD_ARG);
}

TEST_F(FsmObj, RingDefaultsAndCallerRings)
{
    // No ring but a size: asserted, then a library ring of 993 bytes.
    ASSERT_EQ(init_with_key({1, 2, 3, 4}, "r", 100, nullptr), FU_OK);
    EXPECT_TRUE(asserted_since_reset());
    // The argument is also an output: the size of 100 that was asked for is replaced by the real
    // ring size, next to the pointer and the ownership mark.
    EXPECT_EQ(arg_.log_buf_size, 993u);
    EXPECT_EQ(arg_.log_buf, fsm_.log_buf);
    EXPECT_EQ(arg_.log_buf_owned, 1u);
    fu_fsm_destroy(&fsm_);

    // Twelve bytes is one short of the smallest ring accepted. Thirteen, tried next, gives a
    // capacity of exactly one entry.
    u8 small[12];
    EXPECT_EQ(init_with_key({1}, "r", sizeof small, small), FU_ERR_LOG_BUF_TOO_SMALL);

    u8 one[13];
    // The ring starts as 0xee so that the zero found in its last byte, one[12], proves the
    // clearing reaches the end of the buffer.
    std::memset(one, 0xee, sizeof one);
    ASSERT_EQ(init_with_key({1}, "r", sizeof one, one), FU_OK);
    EXPECT_EQ(fu_fsm_log_capacity(one), 1u);
    EXPECT_EQ(one[12], 0); // the caller's ring is zeroed
    // With the mark at 0 destroy must not free the ring, which here is an array on the stack.
    EXPECT_EQ(fsm_.log_buf_owned, 0u);
    fu_fsm_destroy(&fsm_);
    EXPECT_EQ(fu_fsm_log_capacity(one), 1u); // a caller ring is left alone
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
}

TEST_F(FsmObj, FailedInitFreesWhatItMadeAndLeavesTheFsmUntouched)
{
    // The library ring is the first allocation of an init, the key copy the second.
    struct Case {
        const char *what;
        // Number of allocations let through before the one that fails: 0 hits the first, 1 the
        // second.
        u32 skip;
        // A ring from the caller removes the first allocation, so the key copy moves up and is hit
        // with a skip of 0 instead of 1.
        bool caller_ring;
        // A library ring that cannot be allocated is reported with the same code as a caller ring
        // that is too small, while a failed key copy gives FU_ERR_NO_MEMORY.
        u32 expect;
    } cases[] = {
        {"library ring", 0, false, FU_ERR_LOG_BUF_TOO_SMALL},
        {"key copy after a library ring", 1, false, FU_ERR_NO_MEMORY},
        {"key copy with a caller ring", 0, true, FU_ERR_NO_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The ring is declared inside the loop body, so it outlives both the initialisation and
        // the destroy of its own round.
        u8 ring[64];
        const u8 key[] = {1, 2, 3, 4};
        fu_fsm_key_info_t ki;
        fu_fsm_initialize_default_fsm_key_info(&ki);
        ki.key = key;
        ki.key_len = sizeof key;
        fu_fsm_initialize_default_arg(&arg_);
        arg_.fsm = &fsm_;
        arg_.key_info = &ki;
        arg_.name = "f";
        if (c.caller_ring) {
            arg_.log_buf = ring;
            arg_.log_buf_size = sizeof ring;
        }
        // The previous round ended with a destroy, so overwriting the object loses nothing it
        // owned.
        std::memset(&fsm_, 0x5a, sizeof fsm_);
        fu_fsm_t before;
        std::memcpy(&before, &fsm_, sizeof before);
        kolt_ctl_fail_alloc(c.skip, 1);
        EXPECT_EQ(fu_fsm_initialize(&arg_), c.expect);
        // Fault injection is switched off before the retry below, which has to be able to
        // allocate.
        kolt_ctl_reset();
        EXPECT_EQ(std::memcmp(&before, &fsm_, sizeof before), 0);
        EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
        // What the call wrote back into the argument is put back: no ring to free twice.
        EXPECT_EQ(arg_.log_buf, c.caller_ring ? ring : nullptr);
        EXPECT_EQ(arg_.log_buf_size, c.caller_ring ? sizeof ring : 0u);
        EXPECT_EQ(arg_.log_buf_owned, 0u);
        // The same argument again succeeds.
        ASSERT_EQ(fu_fsm_initialize(&arg_), FU_OK);
        // Without a caller ring, arg_.log_buf was null before the retry, so this compares the
        // FSM's ring with the one the successful call has just written back.
        EXPECT_EQ(fsm_.log_buf, c.caller_ring ? ring : arg_.log_buf);
        fu_fsm_destroy(&fsm_);
        EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
    }
    // The two-word forms pass a local argument: nothing of a failed call stays live.
    for (u32 skip : {0u, 1u}) {
        kolt_ctl_fail_alloc(skip, 1);
        // Only failure as such is checked, since the two skips stop at different allocations and,
        // as the table above shows, return different codes.
        EXPECT_NE(fu_fsm_init(&fsm_, 0, table_.get(), 1, 2, nullptr, "f"), FU_OK);
        kolt_ctl_reset();
        EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
    }
}

TEST_F(FsmObj, NumericKeyByLengthAndByteOrder)
{
    // One to eight bytes become a number and anything longer gives 0. With the network flag the
    // first byte is the most significant, so 0x12 0x34 reads as 0x1234; without it the first byte
    // is the least significant and the same key reads as 0x3412.
    struct Case {
        std::vector<u8> key;
        bool net;
        u64 key64;
    } cases[] = {
        {{0x12, 0x34}, true, 0x1234},
        {{0x12, 0x34}, false, 0x3412},
        {{0x9a}, false, 0x9a},
        {{1, 2, 3, 4}, true, 0x01020304},
        {{1, 2, 3, 4}, false, 0x04030201},
        {{1, 2, 3, 4, 5, 6, 7, 8}, true, 0x0102030405060708ull},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0},
    };
    for (const Case &c : cases) {
        // The flag has to be set before the initialisation, because that call computes key64.
        fu_global.flags = c.net ? FU_GLOBAL_FLAG_NET_BYTE_ORDER : 0;
        std::memset(&fsm_, 0, sizeof fsm_);
        ASSERT_EQ(init_with_key(c.key), FU_OK);
        EXPECT_EQ(fsm_.key64, c.key64) << c.key.size() << " net " << c.net;
        fu_fsm_destroy(&fsm_);
    }
}

TEST_F(FsmObj, TypeByteOfAKey)
{
    // The two end bytes differ so that the result tells which one was read: the first, 0x19, in
    // network order, and the last, 0x07, otherwise.
    const u8 key4[] = {0x19, 0, 0, 0x07};
    fu_fsm_key_info_t ki{key4, 4, 0};
    fu_global.flags = FU_GLOBAL_FLAG_NET_BYTE_ORDER;
    EXPECT_EQ(fu_kesk_get_type_from_key(&ki), 0x19u);
    fu_global.flags = 0;
    EXPECT_EQ(fu_kesk_get_type_from_key(&ki), 0x07u);
    // Three bytes are too few to carry a type, and the answer is 0. A null key info gives 0 as
    // well, so a caller cannot tell these two cases apart from the result.
    ki.key_len = 3;
    EXPECT_EQ(fu_kesk_get_type_from_key(&ki), 0u);
    reset_assert();
    EXPECT_EQ(fu_kesk_get_type_from_key(nullptr), 0u);
    EXPECT_TRUE(asserted_since_reset());
}

TEST_F(FsmObj, DebugIdsFromEightByteKeys)
{
    fu_global.flags = 0; // type byte is the last byte
    // All outputs start at 9, so an expected 0 shows that the call clears the ids a key type does
    // not carry.
    u8 id8 = 9;
    u32 id32 = 9, id16 = 9, spare = 9;
    // Type 27 carries two ids, stored low byte first: 78 56 34 12 reads as 0x12345678, and cd ab
    // as 0xabcd.
    const u8 k27[8] = {0x78, 0x56, 0x34, 0x12, 0xcd, 0xab, 0, 27};
    fu_fsm_get_debug_info_from_key(k27, 8, &id8, &id32, &id16, &spare);
    EXPECT_EQ(id32, 0x12345678u);
    EXPECT_EQ(id16, 0xabcdu);
    EXPECT_EQ(id8, 0u);
    EXPECT_EQ(spare, 0u);

    // The same bytes under type 26 give only the 32-bit id; the cd ab pair is ignored and id16
    // falls from 0xabcd to 0.
    const u8 k26[8] = {0x78, 0x56, 0x34, 0x12, 0xcd, 0xab, 0, 26};
    fu_fsm_get_debug_info_from_key(k26, 8, &id8, &id32, &id16, &spare);
    EXPECT_EQ(id32, 0x12345678u);
    EXPECT_EQ(id16, 0u);

    // Type 25 uses just the first byte, 0x42, as id8. The outputs were not reset in between, so
    // id32 must be actively cleared of the value left by the previous call.
    const u8 k25[8] = {0x42, 1, 2, 3, 4, 5, 6, 25};
    fu_fsm_get_debug_info_from_key(k25, 8, &id8, &id32, &id16, &spare);
    EXPECT_EQ(id8, 0x42u);
    EXPECT_EQ(id32, 0u);

    id8 = 7;
    id32 = id16 = spare = 7;
    fu_fsm_get_debug_info_from_key(k25, 4, &id8, &id32, &id16, &spare); // not 8 bytes: untouched
    EXPECT_EQ(id8, 7u);
    EXPECT_EQ(id32, 7u);
    reset_assert();
    // One null output is enough to refuse the whole call: the other outputs keep their 7 although
    // the key itself is valid.
    fu_fsm_get_debug_info_from_key(k25, 8, nullptr, &id32, &id16, &spare);
    EXPECT_TRUE(asserted_since_reset());
    EXPECT_EQ(id32, 7u);
}

TEST_F(FsmObj, ExtraKeysStandInReverseOrderAndAreReleased)
{
    fu_fsm_init_arg_t a;
    fu_fsm_initialize_default_arg(&a);
    const u8 ka[] = {0xa};
    const u8 kb[] = {0xb, 0xb};
    // Type, data and length differ between A and B, so the checks below can tell which node stands
    // where in the list.
    fu_fsm_key_arg_t A{1, ka, 1};
    fu_fsm_key_arg_t B{2, kb, 2};
    // Each add puts its node at the head, so after A and then B the list reads B, A.
    EXPECT_EQ(fu_fsm_add_key_arg(&a, &A), FU_OK);
    EXPECT_EQ(fu_fsm_add_key_arg(&a, &B), FU_OK);
    // The three refused adds leave the list as it was; the checks that follow still find B at the
    // head and A behind it.
    fu_fsm_key_arg_t empty{1, ka, 0};
    EXPECT_EQ(fu_fsm_add_key_arg(&a, &empty), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_add_key_arg(&a, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_fsm_add_key_arg(nullptr, &A), FU_ERR_BAD_ARG);
    ASSERT_NE(a.extra_keys, nullptr);
    EXPECT_EQ(a.extra_keys->kesk_type, 2u);
    EXPECT_EQ(a.extra_keys->key.len, 2u);
    EXPECT_NE(a.extra_keys->key.data, (const void *)kb); // a copy
    ASSERT_NE(a.extra_keys->next, nullptr);
    EXPECT_EQ(a.extra_keys->next->kesk_type, 1u);

    const u8 key[] = {1, 2, 3, 4};
    fu_fsm_key_info_t ki{key, 4, 0};
    a.fsm = &fsm_;
    a.key_info = &ki;
    a.name = "x";
    a.kesk_type = 0;
    ASSERT_EQ(fu_fsm_initialize(&a), FU_OK);
    EXPECT_EQ(a.kesk_type, 1u); // 0 is taken as 1 and written back
    // The FSM takes over the very list built on the argument rather than a copy. Destroy then
    // frees the nodes, so a.extra_keys must not be followed or handed to another FSM after that.
    EXPECT_EQ(fsm_.extra_keys, a.extra_keys);
    EXPECT_EQ(fu_fsm_destroy(&fsm_), FU_OK);
    EXPECT_EQ(fsm_.extra_keys, nullptr);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
}

TEST_F(FsmObj, ExtraKeyCopyFailureFreesTheNode)
{
    fu_fsm_init_arg_t a;
    fu_fsm_initialize_default_arg(&a);
    const u8 k[] = {1};
    fu_fsm_key_arg_t K{1, k, 1};
    kolt_ctl_fail_alloc(1, 1); // the node succeeds, the copy fails
    EXPECT_EQ(fu_fsm_add_key_arg(&a, &K), FU_ERR_NO_MEMORY);
    // The node joins the list only once its key copy exists, so a failure leaves the head null and
    // the argument usable.
    EXPECT_EQ(a.extra_keys, nullptr);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
}

TEST_F(FsmObj, ReinitKeepsIdentityAndResetsPersistedWords)
{
    ASSERT_EQ(init_with_key({1, 2, 3, 4, 5, 6, 7, 8}, "keep_me"), FU_OK);
    // Values are put into the persisted words and into prev_state, so the checks can separate what
    // reinit resets from what it keeps.
    fsm_.kesk_data.restart_skip = 1;
    fsm_.kesk_data.last_msg_id = 99;
    fsm_.prev_state = 6;
    u8 *key = fsm_.key_copy;
    fu_fsm_reinit(&fsm_, 2);
    EXPECT_EQ(fsm_.kesk_data.state, 2u);
    EXPECT_EQ(fsm_.kesk_data.restart_skip, 0u);
    EXPECT_EQ(fsm_.kesk_data.last_msg_id, 0u);
    // prev_state lies outside kesk_data and survives: the FSM is now in state 2 while the previous
    // state still reads 6.
    EXPECT_EQ(fsm_.prev_state, 6u);
    EXPECT_STREQ(fsm_.name, "keep_me");
    // The pointer is compared, not the bytes: reinit keeps the same key buffer and makes no new
    // copy.
    EXPECT_EQ(fsm_.key_copy, key);
    EXPECT_EQ(fsm_.ctx.owner, &fsm_);
    fu_fsm_destroy(&fsm_);
    reset_assert();
    // reinit returns nothing, so the assertion line is the only sign of a refused null.
    fu_fsm_reinit(nullptr, 1);
    EXPECT_TRUE(asserted_since_reset());
}

TEST_F(FsmObj, ReinitReleasesHeldTransactionsAndResponses)
{
    ASSERT_EQ(init_with_key({1, 2, 3, 4}), FU_OK);
    fu_fsm_event_t *ev = fu_fsm_event_new();
    pavo_msg_t held;
    kelvo_test::make_pavo_event(ev, 7, 100, 1, &held);
    ASSERT_EQ(fu_fsm_context_set_out_flag(&fsm_.ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev),
              FU_OK);
    // A held wrapper whose only use is the hold.
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    w->references = 1;
    fu_fsm_event_t *wev = fu_fsm_event_new();
    wev->category = FU_EVENT_CAT_GWRAP;
    // The event carries only a pointer to the wrapper, so the hold below acts on w itself and can
    // be watched through its counter.
    fu_event_msg_ptr_set(wev, w);
    ASSERT_EQ(fu_fsm_context_set_out_flag(&fsm_.ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, wev),
              FU_OK);
    EXPECT_EQ(w->holds, 1u);
    ASSERT_EQ(fu_fsm_context_is_curr_txn_open(&fsm_.ctx), 1u);

    fu_fsm_reinit(&fsm_, 0);
    // A single reinit empties the list of both kinds of transaction, the transport message and the
    // wrapper.
    EXPECT_EQ(fu_fsm_context_is_curr_txn_open(&fsm_.ctx), 0u);
    EXPECT_EQ(fsm_.ctx.num_active_txns, 0u);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&held)); // the held message was released
    // The current message was released here: the engine must not drop it again.
    EXPECT_TRUE(fu_fsm_context_is_out_flag_set(&fsm_.ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG));
    fu_fsm_destroy(&fsm_);
    // The context never owned the two events, so the test frees them. It does not free w, because
    // reinit has already done so.
    FU_FREE(ev);
    FU_FREE(wev);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_); // the wrapper was freed by its purge
}

TEST_F(FsmObj, ReinitReleasesPendingStoreChanges)
{
    ASSERT_EQ(init_with_key({1, 2, 3, 4}), FU_OK);
    // Taken after the initialisation, since the live FSM goes on holding its ring and key copy;
    // only what comes on top of them has to disappear.
    const u32 after_init = kelvo_test::live_blocks();
    static u8 k[4] = {1, 2, 3, 4}, v[4] = {5, 6, 7, 8};
    kesk_datum_t key{k, 4}, data{v, 4};
    ASSERT_EQ(fu_tenx_add_kesk_data(fu_global.tenx_id, &fsm_.ctx, FU_KESK_TYPE_RUNTIME, &key, 0,
                                    &data, 0),
              FU_OK);
    // Makes sure the pending change really allocated something; without this, the equality after
    // reinit would prove nothing.
    ASSERT_GT(kelvo_test::live_blocks(), after_init);
    fu_fsm_reinit(&fsm_, 0);
    EXPECT_EQ(kelvo_test::live_blocks(), after_init);
    fu_fsm_destroy(&fsm_);
}

TEST_F(FsmObj, ReinitRemovesOutstandingResponsesOfEveryTenx)
{
    ASSERT_EQ(init_with_key({1, 2, 3, 4}), FU_OK);
    // Two tables are set up because responses are added below for two tenx ids, and one reinit has
    // to clear both.
    for (u32 t : {0u, 1u})
        ASSERT_EQ(fu_hashtable_64_init(&fu_global.outstanding_response_ht[t], 47, nullptr), FU_OK);
    // This baseline includes whatever the tables allocated, as they outlive the reinit and are
    // destroyed at the end of the test.
    const u32 after_init = kelvo_test::live_blocks();
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &fsm_.ctx, FU_EVENT_CAT_PAVO_MSG, 11,
                                                   FU_OUT_RES_REF_FSM, &fsm_),
              FU_OK);
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(2, &fsm_.ctx, FU_EVENT_CAT_PAVO_MSG, 12,
                                                   FU_OUT_RES_REF_FSM, &fsm_),
              FU_OK);
    fu_fsm_reinit(&fsm_, 0);
    // The counter in the context and both global counters must return to zero together with the
    // entries; the block count then shows that the entries were freed too.
    EXPECT_EQ(fsm_.ctx.num_out_res, 0u);
    EXPECT_EQ(debug_global[0], 0u);
    EXPECT_EQ(debug_global[1], 0u);
    EXPECT_EQ(kelvo_test::live_blocks(), after_init);
    fu_fsm_destroy(&fsm_);
    for (u32 t : {0u, 1u})
        fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[t]);
}

TEST_F(FsmObj, CleanupAndDestroyCheckTheirArgument)
{
    reset_assert();
    EXPECT_EQ(fu_fsm_cleanup(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted_since_reset());
    reset_assert();
    EXPECT_EQ(fu_fsm_destroy(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted_since_reset());
    ASSERT_EQ(init_with_key({1}), FU_OK);
    EXPECT_EQ(fu_fsm_cleanup(&fsm_), FU_OK);
    EXPECT_EQ(fu_fsm_key_cleanup(&fsm_), FU_OK);
    EXPECT_EQ(fsm_.key_copy, nullptr);
    EXPECT_EQ(fu_fsm_key_cleanup(&fsm_), FU_OK); // twice is harmless
    // Destroy still has to work when the key is already gone: it meets a null key_copy and frees
    // the rest, which brings the count back to the baseline.
    fu_fsm_destroy(&fsm_);
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_);
}

TEST_F(FsmObj, PersistedBytes)
{
    fu_fsm_kesk_data_t d;
    std::memset(&d, 0xff, sizeof d);
    fu_fsm_kesk_data_init(&d, 9);
    EXPECT_EQ(d.state, 9u);
    EXPECT_EQ(d.reserved, 0u);
    EXPECT_EQ(d.restart_skip, 0u);
    EXPECT_EQ(d.last_msg_id, 0u);
    fu_fsm_kesk_data_t c;
    d.last_msg_id = 5;
    // The destination comes first and the source second. c is uninitialised before the call, so
    // the comparison shows that the whole struct is copied.
    fu_fsm_kesk_data_copy(&c, &d);
    EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0);
    reset_assert();
    fu_fsm_kesk_data_init(nullptr, 1);
    EXPECT_TRUE(asserted_since_reset());
}

// The delete list calls a plain function with a pointer and a number, which leaves no way to pass
// a collector, so the results gather in this namespace variable. A test must clear it before use.
std::vector<std::string> released;
void release_fn(void *ptr, u32 arg)
{
    // The pointer is read as a C string, so an entry whose function really runs must carry one;
    // "a" with argument 1 is recorded as "a1".
    released.push_back(std::string(static_cast<const char *>(ptr)) + std::to_string(arg));
}

TEST_F(FsmObj, DeleteListRunsInOrderAndKeepsCallerEntries)
{
    released.clear();
    EXPECT_EQ(fu_fsm_process_delete_list(), FU_OK); // empty: nothing
    static char a[] = "a", b[] = "b";
    delete_list_entry_t d1{1, release_fn, a, nullptr, 0};
    delete_list_entry_t d2{2, release_fn, b, nullptr, 0};
    delete_list_entry_t mine;
    std::memset(&mine, 0, sizeof mine);
    // The library bit is set on purpose beforehand. Were it kept, processing would take this stack
    // entry for one of the library's own and free it.
    mine.flags = 0x6 | FU_DELETE_LIST_FLAG_LIB_ALLOC;
    // With no entry supplied, the library allocates one and fills it from d1; the next call uses
    // the caller's entry instead.
    EXPECT_EQ(fu_fsm_add_to_delete_list(0, &d1, nullptr), FU_OK);
    EXPECT_EQ(fu_fsm_add_to_delete_list(0, &d2, &mine), FU_OK);
    EXPECT_EQ(mine.flags, 0x6u); // the library bit is cleared, the caller's kept
    void *block = FU_MALLOC(FU_MEM_NONE, 16);
    // An entry without a function means that the pointer itself is a block to be freed.
    delete_list_entry_t d3{0, nullptr, block, nullptr, 0};
    EXPECT_EQ(fu_fsm_add_to_delete_list(0, &d3, nullptr), FU_OK);
    EXPECT_EQ(fu_fsm_process_delete_list(), FU_OK);
    EXPECT_EQ(fdl_head, nullptr);
    EXPECT_EQ(released, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(kelvo_test::live_blocks(), blocks_before_); // library entries and the block freed
}

TEST_F(FsmObj, DeleteListAllocationFailure)
{
    // The null pointer is never turned into a string by release_fn, because the failed add queues
    // nothing.
    delete_list_entry_t d{0, release_fn, nullptr, nullptr, 0};
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_fsm_add_to_delete_list(0, &d, nullptr), FU_ERR_NO_MEMORY);
    EXPECT_EQ(fdl_head, nullptr);
}

}  // namespace
