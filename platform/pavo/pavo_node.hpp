// Two-process mode of the transport stand-in: one node per process, an
// AF_UNIX datagram socket per node, a receiver thread that queues arrivals
// per SAP and mirrors them to a peer node.  Used by pavo.cpp only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace pavo_node {

// One message on the wire (all words in host order: both ends run here).
struct Hdr {
    uint32_t magic;
    uint32_t kind;  // kKindMsg or kKindMirrorCtl
    uint32_t dest_sap;
    uint32_t msg_id, rr_token, opcode;
    uint32_t msg_type, sync_event, flags, tenx_idx;
    uint32_t saddr_node, saddr_sap, daddr_node, daddr_sap;
    uint32_t arg;  // mirror control: the new peer (0: none)
    uint32_t len;  // payload bytes after the header
};

constexpr uint32_t kMagic = 0x4f564150;  // "PAVO"
constexpr uint32_t kKindMsg = 1;
constexpr uint32_t kKindMirrorCtl = 2;

struct Frame {
    Hdr h{};
    std::vector<uint8_t> payload;
    bool mirror_deq = false;  // copies 3 and 4 go to the peer
};

bool active();
uint32_t addr();
// Binds <dir>/<addr in hex>.sock (a stale one removed first) and starts the
// receiver thread.  0, or -1 with errno.
int start(const char *dir, uint32_t addr, uint32_t mirror);
void stop();
// The node's ids and tokens carry its node number in their top byte.
uint32_t tagged(uint32_t counter);

// Arrivals of a SAP, oldest first, moved into out; the count still waiting.
void take(uint32_t sap, std::deque<Frame> &out);
size_t waiting(uint32_t sap);
size_t waiting_total();

// Sends a frame to another node: 0, or -1 with errno (ECONNREFUSED: the node
// is gone; EAGAIN: its queue stayed full).
int send_to(uint32_t node_addr, const Hdr &h, const uint8_t *payload);
// A copy of a message with the sync event to the mirror peer's same SAP; a
// copy that cannot be delivered is only recorded.
void mirror(const Hdr &h, const uint8_t *payload, uint32_t sync);
uint32_t mirror_peer();
void set_mirror(uint32_t peer);
uint32_t mirror_failures();

// Notification registrations of the run, one file per (opcode, node, SAP)
// under <run dir>/notify: set or cleared for a SAP of this node, and every
// registered (node, SAP) of an opcode.
void set_notify(uint32_t sap, uint32_t opcode, bool on);
std::vector<std::pair<uint32_t, uint32_t>> notify_targets(uint32_t opcode);

// An eventfd that counts the SAP's waiting arrivals plus `queued` more.
int queue_fd(uint32_t sap, uint64_t queued);
// Blocks until an arrival waits or local() is true, at most ms: true when so.
bool wait(int ms, const std::function<bool()> &local);

}  // namespace pavo_node
