// The start-up's shared-database step: the own tenx's declarations are
// installed from the argument, which no longer holds the used-up list, so
// that a repeated start installs only what was added since.
#include <gtest/gtest.h>

#include <vector>

#include "child_process.h"
#include "fsmutils.h"
#include "kolt_ctl.h"
#include "tilb_ctl.h"

namespace {

fu_global_tilb_entry_t decl(u32 type, const char *name, std::vector<u32> &opcs)
{
    fu_global_tilb_entry_t d;
    fu_global_tilb_default_arg(&d);
    d.type = type;
    d.name = const_cast<char *>(name);
    d.update_opc = opcs.data();
    d.num_update_opc = (u32)opcs.size();
    d.cr_del_opc = 900;
    d.token_query_opc = 901;
    return d;
}

u32 installed(u16 tenx, u32 type)
{
    void *data = nullptr;
    return fu_global.tilb_ht.size && fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(tenx, type), &data) == FU_OK;
}

TEST(TilbStartup, RepeatedStartInstallsOnlyWhatWasAdded)
{
    if (!kelvo_test::in_child()) {
        kelvo_test::ChildResult r = kelvo_test::run_in_child();
        EXPECT_TRUE(r.passed()) << r.out << r.err;
        return;
    }
    std::vector<u32> opcs{500};
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    arg.flags = FU_GLOBAL_FLAG_REDUCED_INIT;
    arg.uuid = 31;
    arg.pavo_q = 6;
    fu_global_tilb_entry_t a = decl(30, "A", opcs);
    ASSERT_EQ(fu_init_arg_add_tilb(&arg, &a), FU_OK);
    ASSERT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_TRUE(installed(1, 30));
    EXPECT_EQ(arg.tilb_list, nullptr);
    EXPECT_EQ(fu_global.tilb_list, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_tilb_list_t), 0u);

    // Again: nothing to install, nothing refused as installed twice.
    EXPECT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_EQ(__assert_fsm_line, 0);

    fu_global_tilb_entry_t b = decl(31, "B", opcs);
    ASSERT_EQ(fu_init_arg_add_tilb(&arg, &b), FU_OK);
    EXPECT_EQ(fu_global_initialize(&arg), FU_OK);
    EXPECT_TRUE(installed(1, 31));
    EXPECT_EQ(arg.tilb_list, nullptr);
    EXPECT_EQ(__assert_fsm_line, 0);
}

}  // namespace
