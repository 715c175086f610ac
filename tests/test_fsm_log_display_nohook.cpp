// Display of event-history records of a foreign module in a program that has
// no printer hook for them: the library writes their event id and uuid.
#include "fsmutils.h"
#include "debug_sock.h"
#include "fsm_test_app.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(LogDisplayWithoutHook, ForeignRecordGetsItsIdLine)
{
    kelvo_test::reset_engine_state();
    kelvo_test::StateTable table(4, 2, "nohook");
    fu_fsm_t fsm;
    std::memset(&fsm, 0, sizeof fsm);
    ASSERT_EQ(fu_fsm_init(&fsm, 3, table.get(), 1, 0, nullptr, "plain"), FU_OK);
    ASSERT_EQ(fu_fsm_create_mirbo_log(&fsm, 1, 1, 4, 0), FU_OK);
    u8 rec[38] = {};
    const u32 word0 = (91u << 16) | 0x1234u;
    std::memcpy(rec, &word0, 4);
    ASSERT_EQ(mirbo_his_log_event_for_uuid_inst(FU_UUID, word0, 1, 1, 38, rec), 0);
    fu_global.fsm_mirbo_log = 1;
    kelvo_test::DebugSocket sock;
    fu_fsm_dump_log_to_fd(sock.fd(), &fsm, -1);
    fu_global.fsm_mirbo_log = 0;
    EXPECT_EQ(sock.pieces(),
              (std::vector<std::string>{kelvo_test::with_nul("\n\n>>>>FSM: <plain> has 1 logged transitions<<<<<\n\n"),
                                        kelvo_test::with_nul("1) Event id: 0x1234 UUID 91\n\n"),
                                        kelvo_test::with_nul("\n    Curr state: [S3]\n")}));
    fu_fsm_destroy(&fsm);
}
