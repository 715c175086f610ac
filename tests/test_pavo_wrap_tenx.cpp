// Responses of a service that serves every tenx leave on the queue of the
// tenx that sent the request.  (The wrapper keeps the service type once it is
// known, so these tests run in a process of their own.)
#include <cerrno>
#include <ios>
#include <string>

#include "hadro.h"
#include "hadro_ctl.h"
#include "error_log.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

constexpr u32 kSap = 7;
constexpr u32 kOpc = 300;

class TenxResponse : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        hadro_ctl_set_tenx_srv_type(HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL);
        // The transport's index of tenx t is t - 1; queue 100 + t serves it.
        for (u8 t = 1; t <= 5; ++t)
            pavo_ctl_set_tenx_q(kSap, t - 1, 100 + t);
    }

    pavo_msg_t request_from(u32 node_addr)
    {
        pavo_ctl_msg_t m{};
        m.opcode = kOpc;
        m.saddr = pavo_addr_t{node_addr, 3};
        pavo_msg_t req{};
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &req), 0);
        return req;
    }
};

TEST_F(TenxResponse, QueueOfTheSendersTenx)
{
    struct Case {
        u32 addr;
        u32 queue;
    } cases[] = {{0x01020000u, 102}, {0x00000008u, 102}, {0x03050000u, 105}, {0x0000000cu, 103}};
    for (const Case &c : cases) {
        pavo_msg_t req = request_from(c.addr);
        pavo_msg_t sent{};
        ASSERT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, &sent), 0) << std::hex << c.addr;
        EXPECT_EQ(pavo_ctl_sent_last()->sap, c.queue) << std::hex << c.addr;
        EXPECT_EQ(pavo_ctl_sent_last()->dest_addr, FU_PAVO_DEFAULT_DEST);
    }
}

TEST_F(TenxResponse, EveryTenxUsesItsOwnIndex)
{
    // Node addresses of the low form: tenx in bits 2 to 7.
    for (u32 t = 1; t <= 5; ++t) {
        pavo_msg_t req = request_from(t << 2);
        ASSERT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, nullptr), 0) << t;
        EXPECT_EQ(pavo_ctl_sent_last()->sap, 100 + t) << t;
    }
}

TEST_F(TenxResponse, TenxOutsideOneToFiveSendsNothing)
{
    struct Case {
        u32 addr;
        int tenx;
    } cases[] = {{0x00000000u, 0}, {0x00000018u, 6}, {0x01060000u, 6}};
    for (const Case &c : cases) {
        asserted();  // clears the mark
        pavo_msg_t req = request_from(c.addr);
        EXPECT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, nullptr), EINVAL) << std::hex << c.addr;
        EXPECT_EQ(pavo_ctl_sent_count(), 0u) << std::hex << c.addr;
        EXPECT_TRUE(asserted()) << std::hex << c.addr;
        EXPECT_TRUE(kelvo_test::error_logged("Bad TENX q for tenx " + std::to_string(c.tenx) + "/errno 22\n"))
            << std::hex << c.addr;
    }
    EXPECT_EQ(pavo_ctl_call_count("pavo_get_tenx_q"), 0u);
}

TEST_F(TenxResponse, ResponseWithoutReadableSourceIsNotSent)
{
    pavo_msg_t req = request_from(0x01020000u);
    pavo_ctl_fail_next("pavo_saddr_get", -1, EINVAL);
    EXPECT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, nullptr), EINVAL);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_TRUE(asserted());
}

TEST_F(TenxResponse, MissingTenxQueueReturnsItsErrno)
{
    pavo_msg_t req = request_from(0x01020000u);
    pavo_ctl_fail_next("pavo_get_tenx_q", -1, ENOENT);
    EXPECT_EQ(fu_pavo_send_response(kSap, nullptr, 0, &req, nullptr), ENOENT);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
}

TEST_F(TenxResponse, NullRequestIsRefused)
{
    EXPECT_EQ(fu_pavo_send_response(kSap, nullptr, 0, nullptr, nullptr), EINVAL);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
}

}  // namespace
