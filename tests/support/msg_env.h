// A clean message-handling environment for one test: every stand-in reset,
// the global record empty with tenx 1 active and its outstanding-response
// table and message-info table set up.
#pragma once

#include "fsmutils.h"

#include <gtest/gtest.h>

namespace kelvo_test {

class MsgEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers an opcode record in fu_global.pavo_msg_info_ht.
    void add_msg_info(fu_pavo_msg_info_t *info);
    // A received message of the opcode on the queue.
    pavo_msg_t receive(u32 sap, u32 opcode, u32 msg_type = 0);
    // 1 when an FSM_ASSERT failed since the last call (or SetUp).
    bool asserted();
    // Drops the message of every event held in stdby_ht and frees the events.
    static void release_stdby_ht();
};

}  // namespace kelvo_test
