// Layout and load-time values of the global state and of the records that
// other programs read by layout.
#include "fsmutils.h"

#include <cstddef>

#include <gtest/gtest.h>

// Holds only as long as nothing in the process has changed these globals before the test runs.
TEST(GlobalLayout, ExportedStateStartsAtItsLoadValues)
{
    EXPECT_EQ(is_parent_hadro, 1);
    EXPECT_EQ(is_stateless_restart, 1);
    EXPECT_EQ(is_startup_config_present, 0);
    EXPECT_EQ(currently_in_application_dequeue, 0);
    EXPECT_EQ(fu_is_lib_initialized, 0);
    EXPECT_EQ(respond_reject_enabled, 0);
    EXPECT_EQ(fu_fsm_log_sock_id, -1);
    EXPECT_EQ(redirect_debug_fd, 0);
    EXPECT_EQ(num_pending_nodes, 100u);
    EXPECT_EQ(grid_comp_fn, nullptr);
    EXPECT_EQ(pre_hadro_handshake_init_fn, nullptr);
    // The own tenx (1 without a system-manager script) has its record from
    // the system manager: no restart of any kind, so not stateless.
    EXPECT_EQ(is_tenx_stateless_restart[0].tenx_id, 1u);
    EXPECT_EQ(is_tenx_stateless_restart[0].stateless, 0u);
    // Slot t belongs to tenx t + 1. Only slot 0 has been filled in; the other four keep their load
    // values, with id 0 and stateless 1.
    for (u32 t = 0; t < 5; ++t) {
        EXPECT_EQ(debug_global[t], 0u);
        EXPECT_EQ(fu_tenx_global[t].state, FU_TENX_NO_INFO);
        if (t > 0) {
            EXPECT_EQ(is_tenx_stateless_restart[t].tenx_id, 0u) << t;
            EXPECT_EQ(is_tenx_stateless_restart[t].stateless, 1u) << t;
        }
    }
}

TEST(GlobalLayout, GlobalRecordIsZeroAtLoad)
{
    // Read byte by byte, so that padding and fields not named in any test are covered too.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&fu_global);
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof fu_global; ++i)
        nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
}

TEST(GlobalLayout, FieldOrderAndWidthsOnTheTarget)
{
    // These sizes do not depend on the width of a pointer, so they are checked on every platform;
    // the block further down needs 4-byte pointers.
    EXPECT_EQ(sizeof(fu_global.tenx_id), 2u);
    EXPECT_EQ(sizeof(fu_tenx_global) / sizeof(fu_tenx_global[0]), 5u);
    EXPECT_EQ(sizeof(fu_global.outstanding_response_ht) / sizeof(fu_global.outstanding_response_ht[0]), 5u);
    EXPECT_EQ(sizeof(fu_global.swover_msg), 100u);
    EXPECT_EQ(sizeof(fu_global.reserved_2), 48u);
    EXPECT_EQ(sizeof(fu_global.reserved_3), 320u);
    // Every field lies after the one before it.
    EXPECT_LT(offsetof(fu_global_t, tenx_srv_type), offsetof(fu_global_t, tenx_id));
    EXPECT_LT(offsetof(fu_global_t, global_ctx), offsetof(fu_global_t, ha_flags));
#if defined(__i386__)
    // Readers use these positions directly, so a field that is added, moved or resized has to show
    // up here. The last field, time_fn, starts at 1156 and is a 4-byte pointer, which gives the
    // 1160.
    EXPECT_EQ(sizeof(fu_global_t), 1160u);
    EXPECT_EQ(offsetof(fu_global_t, psel), 52u);
    EXPECT_EQ(offsetof(fu_global_t, global_ctx), 248u);
    EXPECT_EQ(offsetof(fu_global_t, app_state), 404u);
    EXPECT_EQ(offsetof(fu_global_t, flags), 788u);
    EXPECT_EQ(offsetof(fu_global_t, tenx_id), 1140u);
    EXPECT_EQ(offsetof(fu_global_t, time_fn), 1156u);
    EXPECT_EQ(sizeof(fu_tenx_global_t), 68u);
    EXPECT_EQ(sizeof(fu_global_init_arg_t), 148u);
    EXPECT_EQ(sizeof(fu_fsm_context_t), 136u);
    // The store lists are the context's last four fields.
    EXPECT_EQ(offsetof(fu_fsm_context_t, kesk_lists) + 3 * sizeof(fu_kesk_list_t),
              offsetof(fu_fsm_context_t, kesk_list_ht));
    // The hash table ends exactly where the context ends, so nothing follows it, not even padding.
    EXPECT_EQ(offsetof(fu_fsm_context_t, kesk_list_ht) + sizeof(fu_hashtable_t), sizeof(fu_fsm_context_t));
    EXPECT_EQ(sizeof(fu_gwrap_t), 232u);
    EXPECT_EQ(sizeof(fu_fsm_event_t), 104u);
    EXPECT_EQ(sizeof(fu_sync_to_stdby_info_t), 60u);
    EXPECT_EQ(sizeof(fu_pavo_msg_info_t), 56u);
    EXPECT_EQ(sizeof(fu_psel_t), 28u);
#endif
}

TEST(GlobalLayout, ContextKeepsItsStoreListsUnderBothNames)
{
    // Left uninitialised, since only addresses are compared. The named lists and the array share
    // storage: 0 is runtime, 1 is config and 2 is saved.
    fu_fsm_context_t ctx;
    EXPECT_EQ(static_cast<void *>(&ctx.kesk_runtime_list), static_cast<void *>(&ctx.kesk_lists[0]));
    EXPECT_EQ(static_cast<void *>(&ctx.kesk_config_list), static_cast<void *>(&ctx.kesk_lists[1]));
    EXPECT_EQ(static_cast<void *>(&ctx.kesk_saved_list), static_cast<void *>(&ctx.kesk_lists[2]));
}

TEST(GlobalLayout, TimeSourcesFollowTheGlobalFlags)
{
    // The lambda captures nothing, which is what lets it turn into a plain function pointer.
    fu_global.time_fn = [](struct timeval *tv, struct timezone *) {
        tv->tv_sec = 1000;
        tv->tv_usec = 0;
        return 0;
    };
    fu_global.flags = FU_GLOBAL_FLAG_APP_TIME;
    time_t t = 0;
    // The time comes back both as the result and through the pointer.
    EXPECT_EQ(fu_fsm_get_time(&t), 1000);
    EXPECT_EQ(t, 1000);
    // Clearing the flag is enough to leave the application's clock, even with time_fn still set.
    // The null pointer shows that the output argument is optional.
    fu_global.flags = 0;
    EXPECT_NE(fu_fsm_get_time(nullptr), 1000);
    // The globals outlive the test, so the function is taken out again.
    fu_global.time_fn = nullptr;
}
