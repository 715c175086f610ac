// Outstanding responses: the two copies per request, keys per kind, the
// per-tenx tables and counters, filtered clears, counts and node copies.
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "kolt_ctl.h"
#include "msg_env.h"

namespace {

// The key a request has in its tenx's table: kinds 1, 3, 9 and 12 by the id
// alone, every other kind with the kind in the high word.
u64 expected_key(u32 kind, u32 id)
{
    // Kind 13 with id 7 gives 0xD00000007, while kind 9 with id 7 gives just 7. The cast to 64
    // bits has to come before the shift, as shifting a 32-bit value by 32 is undefined. Kind 0
    // takes the second branch but still ends up as the bare id.
    return (kind == 1 || kind == 3 || kind == 9 || kind == 12) ? (u64)id : ((u64)kind << 32) | id;
}

// Two contexts share the same tables, so a test can let one owner collide with the other. Tables
// and counters are indexed by tenx minus one. Tenx 1 and 2 have a table in these tests and tenx 3
// has none, which the argument test relies on.
class OutRes : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_fsm_context_init(&ctx);
        fu_fsm_context_init(&other);
        // Index 1 is the table of tenx 2. Without it an add for tenx 2 would be refused as not
        // initialised.
        fu_hashtable_64_init(&fu_global.outstanding_response_ht[1], 47, nullptr);
        // The vector is static and outlives a test, so entries of the previous one have to go.
        destroyed.clear();
    }
    void TearDown() override
    {
        // The contexts go before the base class is torn down, because their cleanup still has to
        // take their entries out of the tables.
        fu_fsm_context_cleanup(&ctx);
        fu_fsm_context_cleanup(&other);
        MsgEnv::TearDown();
    }

    // Looks up the table copy of a record, or gives null when the key is absent. The result stays
    // the table's property, so callers must not free it. Tenx has to be at least 1 because it is
    // reduced by one for the index.
    fu_out_res_node_t *value(u16 tenx, u32 kind, u32 id)
    {
        void *data = nullptr;
        if (fu_hashtable_64_find(&fu_global.outstanding_response_ht[tenx - 1], expected_key(kind, id), &data) !=
            FU_OK)
            return nullptr;
        return static_cast<fu_out_res_node_t *>(data);
    }

    // Walks the links instead of reading num_out_res, so that a test can hold the stored count
    // against the real length.
    u32 list_length(const fu_fsm_context_t &c)
    {
        u32 n = 0;
        for (const fu_msg_id_node_wrap_t *e = c.out_res_list; e; e = e->next)
            n++;
        return n;
    }

    // Has to be static to be passed as a plain function pointer, and so it can reach only static
    // data. It notes the references in call order and frees nothing, as they are addresses of
    // locals.
    static void destructor(void *ref) { destroyed.push_back(ref); }

    fu_fsm_context_t ctx;
    fu_fsm_context_t other;
    static inline std::vector<void *> destroyed;
};

TEST_F(OutRes, KeyByIdAloneForKinds1_3_9_12)
{
    fu_hashtable_64_t *ht = &fu_global.outstanding_response_ht[1];
    // The first four kinds use the bare id, the rest put the kind in the high word. The last one
    // has its top bit set: its key must be 0x8000000100000007, with no bits lost or sign-extended.
    for (u32 kind : {1u, 3u, 9u, 12u, 0u, 2u, 13u, 4u, 33u, 0x80000001u}) {
        ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(2, &ctx, kind, 7, 0, nullptr), FU_OK) << kind;
        void *data = nullptr;
        EXPECT_EQ(fu_hashtable_64_find(ht, expected_key(kind, 7), &data), FU_OK) << kind;
        // Zero and null filters match everything. The clear is needed in each round: kinds 1, 3,
        // 9, 12 and 0 all map id 7 to key 7, so the next add would otherwise be refused as a
        // duplicate.
        fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(FU_TENX_ALL, &ctx, 0, 0, nullptr,
                                                                                  nullptr);
        EXPECT_EQ(ctx.num_out_res, 0u) << kind;
    }
}

TEST_F(OutRes, TheKeyFunctionIsNotExported)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "fu_out_res_ht_key"), nullptr);
    // The control for the check above: an exported function is found the same way, so the null
    // result there is not just a lookup that finds nothing.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "fu_tenx_fsm_add_outstanding_response"), nullptr);
}

TEST_F(OutRes, AddRecordsBothCopiesAndCounts)
{
    int owner = 0;
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 7, FU_OUT_RES_REF_FSM, &owner),
              FU_OK);
    // Kind 1 is keyed by the id alone, so this looks for key 7 in the table of tenx 1.
    fu_out_res_node_t *v = value(1, 1, 7);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ref_type, FU_OUT_RES_REF_FSM);
    EXPECT_EQ(v->app_ref, &owner);
    EXPECT_EQ(v->ctx, &ctx);
    EXPECT_EQ(v->id.rr_token, 7u);
    EXPECT_EQ(v->id.tenx_id, 1u);
    ASSERT_NE(ctx.out_res_list, nullptr);
    EXPECT_NE(&ctx.out_res_list->id, &v->id);  // two copies
    EXPECT_EQ(ctx.out_res_list->id.msg_type, 1u);
    EXPECT_EQ(ctx.num_out_res, 1u);
    EXPECT_EQ(debug_global[0], 1u);
    // One live entry in a table is enough to turn this answer to 0.
    EXPECT_EQ(fu_fsm_no_outstanding_response(), 0u);

    // Newest first; any kind and reference type 0 are accepted.
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(2, &ctx, FU_EVENT_CAT_GTILB_OP, 7, 0, nullptr), FU_OK);
    EXPECT_EQ(ctx.out_res_list->id.msg_type, FU_EVENT_CAT_GTILB_OP);
    EXPECT_EQ(ctx.out_res_list->next->id.msg_type, FU_EVENT_CAT_PAVO_MSG);
    // The back link of the old head must be set when a new element goes in front, or a later
    // unlink from the middle would break the list.
    EXPECT_EQ(ctx.out_res_list->next->prev, ctx.out_res_list);
    EXPECT_EQ(debug_global[1], 1u);
    EXPECT_NE(value(2, 13, 7), nullptr);
    EXPECT_EQ(value(2, 1, 7), nullptr);  // (13 << 32) | 7 is its own key
}

TEST_F(OutRes, SameIdOfTwoIdOnlyKindsIsOneKeyAndTheDuplicateIsRefused)
{
    ASSERT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 7, 1, nullptr), FU_OK);
    // Taken after the first add, so that an equal number later proves that the refused add gave
    // back whatever it had allocated.
    u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    // Kinds 1 and 9 both use the bare id, so this asks for key 7 again, now on behalf of the other
    // context.
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(1, &other, FU_EVENT_CAT_PAVO_MCAST_MSG, 7, 1, nullptr),
              FU_ERR_FAILURE);
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);  // nothing leaked, nothing kept
    EXPECT_EQ(value(1, 1, 7)->ctx, &ctx);                   // the first record stays
    EXPECT_EQ(other.num_out_res, 0u);
    EXPECT_EQ(debug_global[0], 1u);
    // In another tenx the key is free.
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(2, &other, FU_EVENT_CAT_PAVO_MCAST_MSG, 7, 1, nullptr), FU_OK);
}

TEST_F(OutRes, AddRefusesBadArguments)
{
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(1, nullptr, 1, 1, 1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    // Reference type 4 is just past the accepted values; 0 is accepted by this function.
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, 1, 1, 4, nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    // 0 and 6 lie directly outside the valid range of 1 to 5.
    for (u16 tenx : {0, 6, 255})
        EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(tenx, &ctx, 1, 1, 1, nullptr), FU_ERR_BAD_ARG) << tenx;
    // Tenx 3 is in range but has no table, which is told apart from a bad argument by its own
    // error code.
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(3, &ctx, 1, 1, 1, nullptr), FU_ERR_HT_NOT_INIT);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_out_res_node_t), 0u);

    // One allocation is let through and the next one fails, so the list element already exists
    // when the value cannot be had.
    kolt_ctl_fail_alloc(1, 1);  // the value
    EXPECT_EQ(fu_tenx_fsm_add_outstanding_response(1, &ctx, 1, 1, 1, nullptr), FU_ERR_NO_MEMORY);
    // The list element allocated first has to be freed again on this path.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_msg_id_node_wrap_t), 0u);
}

TEST_F(OutRes, AddByNodeCopiesTheRecipients)
{
    // The zero in the middle is an empty slot. It must be copied like the others, yet not be
    // counted as a recipient.
    pavo_node_addr_t recips[3] = {5, 0, 9};
    fu_msg_id_node_t node{};
    node.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
    node.rr_token = 40;
    node.num_recip = 3;
    node.recip = recips;
    node.tenx_id = 2;
    int owner = 0;
    ASSERT_EQ(fu_fsm_add_outstanding_response_node(&ctx, &node, FU_OUT_RES_REF_OTHER, &owner), FU_OK);
    fu_out_res_node_t *v = value(2, 9, 40);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->id.recip, nullptr);
    ASSERT_NE(ctx.out_res_list->id.recip, nullptr);
    // Each copy owns its own array, since the table copy and the list copy are released
    // separately. Sharing one would free it twice.
    EXPECT_NE(v->id.recip, ctx.out_res_list->id.recip);
    EXPECT_NE(v->id.recip, static_cast<void *>(recips));
    EXPECT_EQ(std::memcmp(v->id.recip, recips, sizeof recips), 0);
    EXPECT_EQ(v->id.num_recip, 3u);
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&ctx), 1u);
    // The first count is per record, this one looks at recipients: 5, 0 and 9 give 2, as the zero
    // slot is left out.
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses_v2(&ctx), 2u);

    fu_pavo_mnode_info_t mnodes[2] = {{5, 0}, {6, 3}};
    fu_msg_id_node_t mnode{};
    mnode.msg_type = FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG;
    mnode.rr_token = 41;
    mnode.num_recip = 2;
    mnode.recip = mnodes;
    mnode.tenx_id = 2;
    ASSERT_EQ(fu_fsm_add_outstanding_response_node(&ctx, &mnode, FU_OUT_RES_REF_FSM, &owner), FU_OK);
    u32 module = 0, type = 0, size = 0;
    kolt_ctl_block_info(value(2, 12, 41)->id.recip, &module, &type, &size);
    EXPECT_EQ(type, (u32)FU_MEM_fu_pavo_mnode_info_t);
    // Two pairs of 8 bytes each; both the element size and the memory type follow from the kind.
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&ctx), 2u);
    // The second record has two pairs but raises this count by one only, from 2 to 3.
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses_v2(&ctx), 3u);
}

TEST_F(OutRes, AddByNodeRefusesOtherKindsReferencesAndTenxes)
{
    fu_msg_id_node_t node{};
    node.msg_type = 1;
    node.rr_token = 1;
    node.tenx_id = 1;
    // Each case spoils one value and keeps the other two valid: kinds 2 and 13, reference types 0
    // and 4, tenxes 0 and 6. Reference type 0 is refused here although the add by id takes it.
    struct Case {
        u32 kind;
        u32 ref_type;
        u16 tenx;
    } cases[] = {{2, 1, 1}, {13, 1, 1}, {1, 0, 1}, {1, 4, 1}, {1, 1, 0}, {1, 1, 6}};
    for (const Case &c : cases) {
        node.msg_type = c.kind;
        node.tenx_id = c.tenx;
        EXPECT_EQ(fu_fsm_add_outstanding_response_node(&ctx, &node, c.ref_type, nullptr), FU_ERR_BAD_ARG);
        EXPECT_TRUE(asserted());
    }
    // Kind and tenx are made valid again, so that the null context is the one reason left for the
    // refusal.
    node.msg_type = 1;
    node.tenx_id = 1;
    EXPECT_EQ(fu_fsm_add_outstanding_response_node(nullptr, &node, 1, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(ctx.num_out_res, 0u);
}

TEST_F(OutRes, DeleteRemovesOnlyTheTableCopy)
{
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_FC2_FRAME, 8, 1, nullptr);
    // The node is passed by value and its own tenx_id stays 0; the table is chosen by the separate
    // tenx argument.
    fu_msg_id_node_t node{};
    node.msg_type = FU_EVENT_CAT_FC2_FRAME;
    node.rr_token = 8;
    EXPECT_EQ(fu_tenx_delete_outstanding_response(1, node), FU_OK);
    EXPECT_EQ(debug_global[0], 0u);
    EXPECT_EQ(value(1, 3, 8), nullptr);
    EXPECT_EQ(ctx.num_out_res, 1u);  // the list is the caller's to unlink
    // A second delete finds nothing and must leave the counter alone, or it would drop below zero.
    EXPECT_EQ(fu_tenx_delete_outstanding_response(1, node), FU_ERR_HT_NOT_FOUND);
    EXPECT_EQ(debug_global[0], 0u);
    EXPECT_EQ(fu_tenx_delete_outstanding_response(9, node), FU_ERR_BAD_ARG);
    // With its table copy gone, the element would be kept by a clear. It is therefore unlinked,
    // the count reset and the element freed by hand before the teardown walks the list.
    fu_msg_id_node_wrap_t *el = ctx.out_res_list;
    ctx.out_res_list = nullptr;
    ctx.num_out_res = 0;
    fu_msg_id_node_wrap_destroy(el);
}

TEST_F(OutRes, ClearWithATenxFilterLeavesTheCountOfWhatRemains)
{
    // The tenxes alternate, so that the filtered clear has to unlink the head as well as an
    // element between two that stay.
    fu_tenx_fsm_add_outstanding_response(1, &ctx, 1, 1, 1, nullptr);
    fu_tenx_fsm_add_outstanding_response(2, &ctx, 1, 2, 1, nullptr);
    fu_tenx_fsm_add_outstanding_response(1, &ctx, 1, 3, 1, nullptr);
    fu_tenx_fsm_add_outstanding_response(2, &ctx, 1, 4, 1, nullptr);
    EXPECT_EQ(fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(2, &ctx, 0, 0, nullptr,
                                                                                        nullptr),
              FU_OK);
    EXPECT_EQ(ctx.num_out_res, 2u);
    EXPECT_EQ(list_length(ctx), 2u);
    EXPECT_EQ(debug_global[0], 2u);
    EXPECT_EQ(debug_global[1], 0u);
    for (const fu_msg_id_node_wrap_t *e = ctx.out_res_list; e; e = e->next)
        EXPECT_EQ(e->id.tenx_id, 1u);
    // Elements left behind by a filter are a normal outcome and must not trip the assertion on the
    // remaining count.
    EXPECT_FALSE(asserted());

    EXPECT_EQ(fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(FU_TENX_ALL, &ctx, 0, 0,
                                                                                        nullptr, nullptr),
              FU_OK);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(ctx.out_res_list, nullptr);
    EXPECT_EQ(fu_fsm_no_outstanding_response(), 1u);
    EXPECT_FALSE(asserted());
}

TEST_F(OutRes, ClearByKindAndReferenceCallsTheDestructorPerRemoval)
{
    int a = 0, b = 0;
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 1, FU_OUT_RES_REF_FSM, &a);
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 2, FU_OUT_RES_REF_OTHER, &b);
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_FC2_FRAME, 3, FU_OUT_RES_REF_OTHER, &b);
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 4, FU_OUT_RES_REF_OTHER, &a);
    // Walked newest first: 4 matches, 3 has another kind, 2 matches, 1 has another reference type.
    // The destructor thus sees a and then b.
    fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(1, &ctx, FU_EVENT_CAT_PAVO_MSG,
                                                                              FU_OUT_RES_REF_OTHER, nullptr,
                                                                              &OutRes::destructor);
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(destroyed[0], &a);  // newest first
    EXPECT_EQ(destroyed[1], &b);
    EXPECT_EQ(ctx.num_out_res, 2u);
    EXPECT_NE(value(1, 1, 1), nullptr);
    EXPECT_NE(value(1, 3, 3), nullptr);

    destroyed.clear();
    // Now the reference itself is the filter. Of the remaining records 1 and 3, only 1 refers to
    // a.
    fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(FU_TENX_ALL, &ctx, 0, 0, &a,
                                                                              &OutRes::destructor);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(ctx.num_out_res, 1u);
    EXPECT_EQ(value(1, 1, 1), nullptr);
}

TEST_F(OutRes, ClearWhoseEntryIsMissingKeepsTheElement)
{
    fu_tenx_fsm_add_outstanding_response(1, &ctx, FU_EVENT_CAT_PAVO_MSG, 5, FU_OUT_RES_REF_FSM, nullptr);
    fu_msg_id_node_t node{};
    node.msg_type = 1;
    node.rr_token = 5;
    fu_tenx_delete_outstanding_response(1, node);  // the table copy goes first
    // There is no table value to take the reference from, so the clear asserts, calls no
    // destructor and leaves element and count unchanged.
    fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(1, &ctx, 0, FU_OUT_RES_REF_FSM, nullptr,
                                                                              &OutRes::destructor);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(list_length(ctx), 1u);
    EXPECT_EQ(ctx.num_out_res, 1u);
    fu_msg_id_node_wrap_t *el = ctx.out_res_list;
    ctx.out_res_list = nullptr;
    ctx.num_out_res = 0;
    fu_msg_id_node_wrap_destroy(el);
}

TEST_F(OutRes, ContextCleanupClearsEveryTenx)
{
    fu_tenx_fsm_add_outstanding_response(1, &ctx, 1, 1, 1, nullptr);
    fu_tenx_fsm_add_outstanding_response(2, &ctx, 1, 2, 1, nullptr);
    // The teardown cleans the same context up once more, so the cleanup has to bear being repeated
    // on an empty one.
    EXPECT_EQ(fu_fsm_context_cleanup(&ctx), 0u);
    EXPECT_EQ(ctx.num_out_res, 0u);
    EXPECT_EQ(fu_fsm_no_outstanding_response(), 1u);  // no value still points at the context
    EXPECT_EQ(debug_global[0] + debug_global[1], 0u);
}

TEST_F(OutRes, NoOutstandingResponseWithoutTables)
{
    fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[0]);
    fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[1]);
    // Destroyed tables count as nothing outstanding, not as an error.
    EXPECT_EQ(fu_fsm_no_outstanding_response(), 1u);
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(nullptr), 0u);
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses_v2(nullptr), 0u);
}

TEST_F(OutRes, DeepAndShallowCopies)
{
    pavo_node_addr_t src_recip[2] = {1, 2};
    pavo_node_addr_t dst_recip[2] = {0, 0};
    fu_msg_id_node_t src{};
    src.time = 5;
    src.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
    src.rr_token = 70;
    src.num_recip = 2;
    src.recip = src_recip;
    src.tenx_id = 3;

    fu_msg_id_node_t shallow{};
    fu_msg_id_node_copy(&shallow, &src);
    EXPECT_EQ(shallow.time, 5u);
    // The shallow copy shares the recipient array with its source, so only one of the two may ever
    // free it.
    EXPECT_EQ(shallow.recip, static_cast<void *>(src_recip));

    fu_msg_id_node_t deep{};
    // The deep copy writes into an array supplied by the caller and allocates none. It must have
    // room for all recipients of the source, here two.
    deep.recip = dst_recip;
    EXPECT_EQ(fu_msg_id_node_deep_copy(&deep, &src), FU_OK);
    EXPECT_NE(deep.time, 5u);  // the time of the copy
    EXPECT_EQ(deep.rr_token, 70u);
    EXPECT_EQ(deep.tenx_id, 3u);
    EXPECT_EQ(dst_recip[1], 2u);

    // Without a destination array there is nowhere to copy the two recipients to, so the copy is
    // refused.
    fu_msg_id_node_t missing{};
    EXPECT_EQ(fu_msg_id_node_deep_copy(&missing, &src), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    // Kind 2 is not one the deep copy handles, even with both arrays in place.
    src.msg_type = 2;
    EXPECT_EQ(fu_msg_id_node_deep_copy(&deep, &src), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_msg_id_node_deep_copy(nullptr, &src), FU_ERR_BAD_ARG);
    fu_msg_id_node_copy(nullptr, &src);
    EXPECT_TRUE(asserted());
}

TEST_F(OutRes, DestroyFreesTheRecipientsOfMulticastKindsOnly)
{
    fu_msg_id_node_t node{};
    node.msg_type = FU_EVENT_CAT_PAVO_MCAST_MSG;
    node.num_recip = 1;
    // The array has to come from the library's allocator, because the destroy hands it back there.
    // Four bytes hold one address.
    node.recip = fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_pavo_node_addr_t, 4);
    EXPECT_EQ(fu_msg_id_node_destroy(&node), FU_OK);
    EXPECT_EQ(node.recip, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_node_addr_t), 0u);
    int keep = 0;
    node.msg_type = FU_EVENT_CAT_PAVO_MSG;
    // For kind 1 the pointer is not owned. It refers to a local here, so an attempt to free it
    // would be an error, and it must come back unchanged.
    node.recip = &keep;
    EXPECT_EQ(fu_msg_id_node_destroy(&node), FU_OK);
    EXPECT_EQ(node.recip, &keep);
}

}  // namespace
