// What the two-process store sync tests and their service agree on.
#pragma once

#include <cstdint>

namespace kelvo_test::sync_service {

constexpr uint32_t kQueue = 51;           // main queue and sync queue
constexpr uint32_t OPC_STORE_OPS = 710;   // notification: store changes to commit
constexpr uint32_t kVolatileStore = 20;   // an application store on a volatile URI
constexpr uint32_t kAppStore = 21;        // an application store on flash
constexpr uint32_t kLazyStore = 22;       // with HA_SERVICE_LAZY: a lazy-write store on flash
constexpr uint32_t OPC_FOLD = 711;        // notification: fold the lazy-write copies (as at takeover)
constexpr uint16_t kMaxKey = 64;
constexpr uint16_t kMaxValue = 32000;

constexpr uint16_t EV_STORE_MSG = 20;

// One change of an OPC_STORE_OPS payload.
constexpr uint8_t OP_ADD = 1;
constexpr uint8_t OP_DELETE = 2;
// Done at once by the action instead of queued: an immediate store or
// delete, a destroy-and-recreate of the type, a snapshot of the type into the
// type in the first value byte.
constexpr uint8_t OP_STORE_NOW = 3;
constexpr uint8_t OP_DELETE_NOW = 4;
constexpr uint8_t OP_RECREATE = 5;
constexpr uint8_t OP_SNAPSHOT = 6;
// With HA_SERVICE_TILB: a set or delete of a key of a shared database (its
// type in the store type byte); the message's database changes go out in one
// write with its update notification to HA_SERVICE_READER at the end of the
// action.  OP_FAIL_SEND makes that notification's send fail.
constexpr uint8_t OP_TILB_SET = 7;
constexpr uint8_t OP_TILB_DELETE = 8;
constexpr uint8_t OP_FAIL_SEND = 9;

// The shared databases of HA_SERVICE_TILB and their update opcode.
constexpr uint32_t kTilbA = 30;  // "dba"
constexpr uint32_t kTilbB = 31;  // "dbb"
constexpr uint32_t OPC_TILB_UPDATE = 720;

}  // namespace kelvo_test::sync_service
