// The paced heartbeat of a service running as its own process under the
// system manager that this program plays: every 200 ms, never closer than
// 160 ms, at least one per 600 ms.  Runs alone: it measures time.
#include <gtest/gtest.h>

#include <vector>

#include "ha_node.h"
#include "hadro_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace {

constexpr uint32_t kA = 0x104, kDriver = 0x304;

TEST(HaHeartbeat, PacedEveryInterval)
{
    kelvo_test::reset_platform();
    kelvo_test::RunDir run;
    ASSERT_EQ(pavo_ctl_node_start(run.path().c_str(), kDriver), 0);
    {
        kelvo_test::HaNode::Options o;
        o.addr = kA;
        o.sysmgr = kDriver;
        o.heartbeat_ms = 200;
        kelvo_test::HaNode a(run, o);
        hadro_ctl_rec_t r{};
        ASSERT_EQ(hadro_ctl_sm_next(kA, &r, 10000), 0);
        EXPECT_EQ(r.kind, (uint32_t)HADRO_CTL_REC_HANDSHAKE);
        // The handshake's heartbeat and the first paced one go out back to
        // back; the pacing counts from the first paced one.
        std::vector<uint64_t> beats;
        while (beats.size() < 12 && hadro_ctl_sm_next(kA, &r, 2000) == 0)
            if (r.kind == HADRO_CTL_REC_HEARTBEAT && r.a == 0)
                beats.push_back(r.time_ns);
        ASSERT_EQ(beats.size(), 12u);
        for (size_t i = 2; i < beats.size(); ++i) {
            uint64_t gap_ms = (beats[i] - beats[i - 1]) / 1000000;
            EXPECT_GE(gap_ms, 160u) << i;
            EXPECT_LE(gap_ms, 600u) << i;
        }
    }
    kelvo_test::reset_platform();
}

}  // namespace
