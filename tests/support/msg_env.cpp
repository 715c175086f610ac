#include "msg_env.h"

#include <cstring>

#include "pavo_ctl.h"
#include "platform_env.h"

namespace kelvo_test {

void MsgEnv::SetUp()
{
    reset_platform();
    std::memset(&fu_global, 0, sizeof fu_global);
    std::memset(debug_global, 0, sizeof(u32) * 5);
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_fsm_context_init(&fu_global.global_ctx);
    fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr);
    fu_hashtable_init(&fu_global.pavo_msg_info_ht, 17, nullptr);
    pavo_ctl_set_auto_opc_names(1);
    __assert_fsm_line = 0;
}

void MsgEnv::TearDown()
{
    // Covers tables that a test set up itself; SetUp initializes element 0 alone.
    for (auto &ht : fu_global.outstanding_response_ht)
        fu_hashtable_64_destroy(&ht);
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
    // Has to precede the memset, which overwrites the lists in global_ctx.
    fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_ALL);
    std::memset(&fu_global, 0, sizeof fu_global);
    fu_global.tenx_id = 0;
}

void MsgEnv::add_msg_info(fu_pavo_msg_info_t *info)
{
    ASSERT_EQ(fu_hashtable_insert(&fu_global.pavo_msg_info_ht, info->opcode, info), FU_OK);
}

pavo_msg_t MsgEnv::receive(u32 sap, u32 opcode, u32 msg_type)
{
    pavo_ctl_msg_t m{};
    m.opcode = opcode;
    m.msg_type = msg_type;
    pavo_msg_t out{};
    EXPECT_EQ(pavo_ctl_make_received(sap, &m, &out), 0);
    return out;
}

void MsgEnv::release_stdby_ht()
{
    u32 key;
    void *data;
    // Each round asks for the first entry afresh, so deleting it cannot upset the walk.
    while (fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data) == FU_OK) {
        fu_hashtable_delete(&fu_global.stdby_ht, key, &data);
        fu_fsm_event_t *ev = static_cast<fu_fsm_event_t *>(data);
        // The message lies inside the event, so it is dropped before the event is freed.
        fu_pavo_drop(ev->sap, &ev->msg);
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
    }
}

bool MsgEnv::asserted()
{
    bool a = __assert_fsm_line != 0;
    __assert_fsm_line = 0;
    return a;
}

}  // namespace kelvo_test
