// A hosting program without the shared-database hooks: no publisher hook is
// found, and completions of global writes reach no application hook but
// still take their outstanding responses off.
#include <gtest/gtest.h>

#include "debug_lines.h"
#include "foundation_env.h"
#include "fsmutils.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::tilb_decl;

namespace {

class TilbNoHook : public kelvo_test::TilbEnv {};

TEST_F(TilbNoHook, NoPublisherHook)
{
    ASSERT_EQ(install(1, {tilb_decl(30, "A", {500})}), FU_OK);
    EXPECT_EQ(fu_global.tilb_publisher_cb, nullptr);
}

TEST_F(TilbNoHook, CompletionsWithoutHook)
{
    fu_global_tilb_entry_t g = tilb_decl(32, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    pavo_ctl_set_my_addr(kTilbQueue, 0x4);
    ASSERT_EQ(publish(1, {g}), FU_OK);
    fu_fsm_context_t fsm_ctx;
    fu_fsm_context_init(&fsm_ctx);
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 1);
    for (int i = 0; i < 2; i++) {
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        kesk_datum_t key{const_cast<char *>("k"), 1};
        kesk_datum_t value{const_cast<char *>("v"), 1};
        ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 32, &key, 0, &value, 0), FU_OK);
        int ref = 0;
        ASSERT_EQ(fu_tenx_tilb_write_global(1, &ctx, &fsm_ctx, &ref), FU_OK);
        fu_tilb_context_destroy(&ctx);
        EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&fsm_ctx), 1u);
        const tilb_ctl_call_t *r = tilb_ctl_record_last("gtilb_get_context");
        ASSERT_NE(r, nullptr);
        kelvo_test::reset_foundation_stand_ins();
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 1);
        ASSERT_EQ(tilb_ctl_gtilb_complete(r->arg, 0, 0, 0), 0);
        // The missing hook is reported at the first completion only.
        EXPECT_EQ(kelvo_test::printed("Application callback fu_cb_handle_tilb_write_global_resp no found."), i == 0);
        EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&fsm_ctx), 0u);
    }
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 0);
    fu_fsm_context_cleanup(&fsm_ctx);
}

}  // namespace
