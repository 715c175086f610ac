// Error injection of the transport wrappers: this program answers the
// library's injection query itself, so that the wrappers see an injected drop.
// A receive then releases the message it does not hand on; a send makes no
// transport call; both return -1 and record nothing.
#include "debug_lines.h"
#include "mirbo_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

u32 inject_answer;
u32 inject_direction;

}  // namespace

// The program's own answer replaces the library's (which never drops).
extern "C" u32 fu_debug_pavo_rx_tx_drop(u32, u32 direction, u32, void *)
{
    inject_direction = direction;
    return inject_answer;
}

namespace {

constexpr u32 kSap = 7;
constexpr u32 kOpc = 300;

using kelvo_test::printed;

class PavoInject : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        inject_answer = FU_MSG_CONSUMED;
        inject_direction = 0;
        mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    }
    void TearDown() override
    {
        inject_answer = 0;
        MsgEnv::TearDown();
    }
};

TEST_F(PavoInject, DroppedReceiveReleasesTheMessage)
{
    pavo_ctl_inject_simple(kSap, kOpc, "ab", 2, nullptr);
    pavo_msg_t msg{};
    EXPECT_EQ(fu_pavo_recv(kSap, &msg, 0), -1);
    EXPECT_EQ(inject_direction, 1u);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);  // nobody else will release it
    EXPECT_EQ(pavo_ctl_was_dropped(pavo_msg_id_get(&msg)), 1);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
    EXPECT_TRUE(printed("fu_pavo_recv: error_injection - fu_pavo_recv pavo recv dropped retval 21\n"));
}

TEST_F(PavoInject, DroppedSendsMakeNoTransportCall)
{
    EXPECT_EQ(fu_pavo_send(kSap, 0x10, 3, kOpc, nullptr, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(inject_direction, 2u);
    EXPECT_TRUE(printed("fu_pavo_send: error_injection - fu_pavo_send send dropped retval 0x15 \n"));
    EXPECT_EQ(fu_pavo_send_notify(kSap, kOpc, nullptr, 0, nullptr), -1);
    EXPECT_EQ(inject_direction, 3u);
    EXPECT_TRUE(printed("fu_pavo_send_notify: error_injection - fu_pavo_recv pavo recv dropped retval 0x15\n"));
    pavo_msg_t req = receive(kSap, kOpc);
    EXPECT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, nullptr), -1);
    EXPECT_EQ(inject_direction, 2u);
    EXPECT_TRUE(
        printed("fu_pavo_send_response: error_injection - fu_pavo_send_resonse pavo recv dropped retval 21\n"));
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_EQ(mirbo_ctl_pavo_event_count(), 0u);
    fu_pavo_drop(kSap, &req);
}

}  // namespace
