// What the two-process tests and the HA test service agree on.
#pragma once

#include <cstdint>

namespace kelvo_test::ha_service {

constexpr uint32_t kQueue = 50;  // the service's one queue, also its main queue

constexpr uint32_t OPC_NOTE = 700;     // notification, delivered at both commits
constexpr uint32_t OPC_REQ = 701;      // request the service answers (pair: request last)
constexpr uint32_t OPC_Q = 702;        // request the service sends (pair: response last)
constexpr uint32_t OPC_SEND_Q = 703;   // notification: send OPC_Q to the sender
constexpr uint32_t OPC_RELEASE = 704;  // notification: answer and release what is held
constexpr uint32_t OPC_NOTICE = 705;   // notification: a 1522 notice {value, data...}

// The word of an OPC_REQ payload.
constexpr uint32_t REQ_ANSWER = 0;
constexpr uint32_t REQ_HOLD = 1;
constexpr uint32_t REQ_ANSWER_HOLD = 2;
constexpr uint32_t REQ_STALL = 3;

constexpr uint16_t EV_APP_MSG = 20;

}  // namespace kelvo_test::ha_service
