// In-process message transport: queues of live messages per SAP, message
// records behind the 20-byte handles, and the records the control header
// reads back.  Single-threaded, like the services that use it.
#include "pavo.h"
#include "pavo_ctl.h"
#include "pavo_node.hpp"
#include "standin_calls.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Carries messages between SAPs inside one process and, once pavo_node is active, between
// processes. A message is a Msg record in State::msgs, and callers hold a small handle whose ref
// and msg_id find it again. Injection or pull() queues a message, pavo_recv hands out its handle,
// and the record lives until pavo_drop releases it. Sends are not queued locally: they are
// recorded for the control functions and may go out to other nodes. Taking a queue down goes
// through pavo_pre_unbind, which refuses new arrivals, and pavo_unbind, which releases what still
// waits.
enum Fn : int {
    F_recv,
    F_send,
    F_respond_reject,
    F_log,
    F_drop,
    F_get_tenx_q,
    F_get_q_tenx,
    F_options_set,
    F_pre_unbind,
    F_is_pre_unbind,
    F_unbind,
    F_errno_get,
    F_my_addr_get,
    F_opc_num_consumers_get,
    F_opc_consumers_list,
    F_opc_get,
    F_opc_name_get,
    F_msg_id_get,
    F_rr_token_get,
    F_msg_type_get,
    F_is_reject,
    F_is_response,
    F_sync_event_get,
    F_local_event_get,
    F_saddr_get,
    F_daddr_get,
    F_src_tenx_id_get,
    F_payload_get,
    F_payload_len_get,
    F_num_recepients_get,
    F_msg_recepient_get,
    F_sap_get,
    F_flush_sync_queue,
    F_tenx_fd_get,
    F_bind_dup,
};

// The position of a name is its Fn value, because the call table is built from this list and asked
// by Fn. Insert a new function at the same place in both.
const std::vector<const char *> kNames = {
    "pavo_recv",
    "pavo_send",
    "pavo_respond_reject",
    "pavo_log",
    "pavo_drop",
    "pavo_get_tenx_q",
    "pavo_get_q_tenx",
    "pavo_options_set",
    "pavo_pre_unbind",
    "pavo_is_pre_unbind",
    "pavo_unbind",
    "pavo_errno_get",
    "pavo_my_addr_get",
    "pavo_opc_num_consumers_get",
    "pavo_opc_consumers_list",
    "pavo_opc_get",
    "pavo_opc_name_get",
    "pavo_msg_id_get",
    "pavo_rr_token_get",
    "pavo_msg_type_get",
    "pavo_is_reject",
    "pavo_is_response",
    "pavo_sync_event_get",
    "pavo_local_event_get",
    "pavo_saddr_get",
    "pavo_daddr_get",
    "pavo_src_tenx_id_get",
    "pavo_payload_get",
    "pavo_payload_len_get",
    "pavo_num_recepients_get",
    "pavo_msg_recepient_get",
    "pavo_sap_get",
    "pavo_flush_sync_queue",
    "pavo_tenx_fd_get",
    "pavo_bind_dup",
};

constexpr pavo_node_addr_t kDefaultMyAddr = 0x4;  // tenx 1
constexpr uint8_t kMaxTenxIndex = 4;  // tenx 5
// Refs start at 1 because live() takes ref 0 to mean that a handle names no message.
constexpr uint32_t kFirstRef = 1;
constexpr uint32_t kFirstMsgId = 0x10000;
constexpr uint32_t kFirstToken = 0x20000;
constexpr uint32_t kFirstDup = 0x7100;  // ids of the tenx duplicates of queues

// The record behind a handle. Callers get copies of h, while payload, addresses and recipients
// stay here and are reached through live().
struct Msg {
    pavo_msg_t h{};
    uint32_t sap = 0;
    // True from entering a queue until pavo_recv takes the message out. pavo_ctl_release refuses a
    // message in this state with EBUSY, so a queue does not lose an entry that way.
    bool queued = false;
    std::vector<uint8_t> payload;
    pavo_addr_t saddr{};
    pavo_addr_t daddr{};
    std::vector<pavo_recipient_t> recips;
    bool mirror_deq = false;  // two-process mode: copies 3 and 4 go to the peer
};

// Records come into being on first use through operator[], also when an error is merely noted.
// Code that must not create one uses find_queue().
struct Queue {
    std::deque<uint32_t> refs;  // message refs, oldest first
    int fd = -1;
    bool node_fd = false;  // the fd belongs to the node (closed when it stops)
    // Written by note_err() and not cleared by a later success, so it tells the last failure on
    // the queue, not the state of the last call.
    int last_errno = 0;
    bool pre_unbound = false;  // new messages are refused, queued ones still received
    bool unbound = false;      // closed: its queued messages were released
    uint64_t refused = 0;      // messages refused after the pre-unbind
};

// pub.payload points into the payload vector beside it, so a record has to stay where it was
// built. The deque that holds these records does not move them when it grows.
struct SentRec {
    pavo_ctl_sent_t pub{};
    std::vector<uint8_t> payload;
};

struct State {
    standin::Calls calls{kNames};
    std::unordered_map<uint32_t, Msg> msgs;  // live messages by ref
    std::unordered_map<uint32_t, Queue> queues;
    std::deque<SentRec> sent;
    std::deque<pavo_ctl_msg_rec_t> drops;
    std::deque<pavo_ctl_msg_rec_t> logs;
    std::unordered_set<uint32_t> dropped_ids;
    std::unordered_map<uint32_t, std::string> opc_names;
    bool auto_names = false;
    bool recording = true;
    std::unordered_map<uint32_t, pavo_node_addr_t> my_addr;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> tenx_q;
    // Tenx ids here count from 1, while the keys of tenx_q and dups hold the zero-based index.
    // Tenx 2 is value 2 in this map and index 1 in the others.
    std::unordered_map<uint32_t, uint32_t> q_tenx;
    std::unordered_map<uint32_t, std::vector<uint32_t>> consumers;
    std::vector<pavo_recipient_t> mcast_recips;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> options;
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> dups;  // (queue, tenx index) -> duplicate
    uint32_t next_dup = kFirstDup;
    uint32_t next_ref = kFirstRef;
    uint32_t next_msg_id = kFirstMsgId;
    uint32_t next_token = kFirstToken;
};

// Never destroyed: the library may still release messages from its own
// destructors at exit.
uint32_t env_u32(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 0)) : 0;
}

// A child process joins as a node with KELVO_PAVO_RUN_DIR and
// KELVO_PAVO_NODE_ADDR (and KELVO_PAVO_MIRROR_TO).
void join_from_env()
{
    const char *dir = getenv("KELVO_PAVO_RUN_DIR");
    uint32_t a = env_u32("KELVO_PAVO_NODE_ADDR");
    // Both the directory and a non-zero address are needed before a node is started. A failed
    // start aborts the process, since going on without the node would leave it cut off from its
    // peers with no sign of why.
    if (dir && *dir && a && pavo_node::start(dir, a, env_u32("KELVO_PAVO_MIRROR_TO")) != 0) {
        fprintf(stderr, "pavo stand-in: cannot start node 0x%x in %s: %s\n", a, dir, strerror(errno));
        abort();
    }
}

State &st()
{
    // The environment is read inside the initialiser, so the first call of st() is what joins the
    // node. join_from_env() must not reach st() itself, because re-entering the initialisation of
    // a static is undefined.
    static State *s = [] {
        State *n = new State;
        join_from_env();
        return n;
    }();
    return *s;
}

// In node mode the counter value goes through pavo_node::tagged() before use; the counter itself
// stays plain and rises by one per message.
uint32_t new_msg_id()
{
    uint32_t v = st().next_msg_id++;
    return pavo_node::active() ? pavo_node::tagged(v) : v;
}

uint32_t new_token()
{
    uint32_t v = st().next_token++;
    return pavo_node::active() ? pavo_node::tagged(v) : v;
}

// The wire form of a live message, for the SAP it goes to or came in on.
pavo_node::Hdr hdr_of(const Msg &m, uint32_t sap)
{
    pavo_node::Hdr h{};
    h.magic = pavo_node::kMagic;
    h.kind = pavo_node::kKindMsg;
    h.dest_sap = sap;
    h.msg_id = m.h.msg_id;
    h.rr_token = m.h.rr_token;
    h.opcode = m.h.opcode;
    h.msg_type = m.h.msg_type;
    h.sync_event = m.h.sync_event;
    h.flags = m.h.flags;
    h.tenx_idx = m.h.tenx_idx;
    h.saddr_node = m.saddr.node_addr;
    h.saddr_sap = m.saddr.sap;
    h.daddr_node = m.daddr.node_addr;
    h.daddr_sap = m.daddr.sap;
    h.len = static_cast<uint32_t>(m.payload.size());
    return h;
}

// The sync event is passed beside the header, whose sync_event field keeps the message's own
// value.
void mirror_msg(const Msg &m, uint32_t sap, uint32_t sync)
{
    pavo_node::Hdr h = hdr_of(m, sap);
    pavo_node::mirror(h, m.payload.data(), sync);
}

// Indexing creates the queue record if there is none, so a failed call is enough to make a SAP
// known to find_queue() and known_sap().
void note_err(uint32_t sap, int err)
{
    st().queues[sap].last_errno = err;
}

// Counts the call; on an armed failure sets errno (and the SAP's error) and
// hands back the failure.
bool failing(Fn f, standin::Fault *ft)
{
    if (!st().calls.fail(f, ft)) return false;
    errno = ft->err;
    return true;
}

// The same for a call on a queue, whose last error the failure becomes.
bool failing_on(Fn f, uint32_t sap, standin::Fault *ft)
{
    if (!failing(f, ft)) return false;
    note_err(sap, ft->err);
    return true;
}

// Returns -1 so that callers can leave with one statement, with errno and the queue's last error
// holding the same code.
int fail_sap(uint32_t sap, int err)
{
    errno = err;
    note_err(sap, err);
    return -1;
}

// A call on a queue that was unbound fails with EBADF.
bool closed(uint32_t sap)
{
    auto it = st().queues.find(sap);
    return it != st().queues.end() && it->second.unbound;
}

// Both ref and msg_id must match, so a handle with the right ref but another id is refused. The
// other handle fields are not compared. The pointer stays good while other messages come and go,
// until this record is erased.
Msg *live(const pavo_msg_t *h)
{
    if (h == nullptr || h->ref == 0) return nullptr;
    auto it = st().msgs.find(h->ref);
    if (it == st().msgs.end() || it->second.h.msg_id != h->msg_id) return nullptr;
    return &it->second;
}

const Queue *find_queue(uint32_t q)
{
    auto it = st().queues.find(q);
    return it == st().queues.end() ? nullptr : &it->second;
}

// A SAP the transport has seen: one with a queue record (messages,
// options, a descriptor, an error), an address or a tenx queue set.
bool known_sap(uint32_t sap)
{
    State &s = st();
    if (s.queues.count(sap) || s.my_addr.count(sap) || s.q_tenx.count(sap)) return true;
    for (const auto &t : s.tenx_q)
        if (t.first.first == sap || t.second == sap) return true;
    return false;
}

// A queue with no tenx set belongs to tenx 1, in line with the default address 0x4.
uint32_t queue_tenx(uint32_t q)
{
    auto it = st().q_tenx.find(q);
    return it == st().q_tenx.end() ? 1 : it->second;
}

// An address set for the SAP wins over the node's address, which in turn wins over the default.
pavo_node_addr_t my_addr(uint32_t sap)
{
    auto it = st().my_addr.find(sap);
    if (it != st().my_addr.end()) return it->second;
    return pavo_node::active() ? pavo_node::addr() : kDefaultMyAddr;
}

// Two-process mode: the messages that arrived for the SAP become queued
// live messages of this process (the queue's descriptor already counts them).
void pull(uint32_t sap)
{
    if (!pavo_node::active()) return;
    std::deque<pavo_node::Frame> frames;
    // take() hands the frames over, so whatever is not queued below is gone when this function
    // returns.
    pavo_node::take(sap, frames);
    if (frames.empty()) return;
    State &s = st();
    Queue &q = s.queues[sap];
    // Because of this test, a caller that is about to take the queue down has to pull first and
    // set its flag afterwards; otherwise waiting frames would be counted as refused.
    if (q.pre_unbound || q.unbound) {
        // A queue being taken down takes no new messages.
        q.refused += frames.size();
        return;
    }
    for (pavo_node::Frame &f : frames) {
        // The message gets a ref of this process but keeps the sender's msg_id and rr_token, so
        // that a response built here carries the token the sender is waiting for.
        uint32_t ref = s.next_ref++;
        Msg &m = s.msgs[ref];
        m.sap = sap;
        m.queued = true;
        m.h.ref = ref;
        m.h.msg_id = f.h.msg_id;
        m.h.rr_token = f.h.rr_token;
        m.h.opcode = f.h.opcode;
        m.h.tenx_idx = static_cast<uint8_t>(f.h.tenx_idx);
        m.h.sync_event = static_cast<uint8_t>(f.h.sync_event);
        m.h.msg_type = static_cast<uint8_t>(f.h.msg_type);
        m.h.flags = static_cast<uint8_t>(f.h.flags);
        m.saddr = {f.h.saddr_node, f.h.saddr_sap};
        m.daddr = {f.h.daddr_node, f.h.daddr_sap};
        m.payload = std::move(f.payload);
        m.mirror_deq = f.mirror_deq;
        q.refs.push_back(ref);
    }
}

// Whether a destination lies on another node of the run.
bool remote(pavo_node_addr_t dest)
{
    return pavo_node::active() && dest != 0 && dest != PAVO_DEFAULT_DEST && (dest >> 8) != (pavo_node::addr() >> 8);
}

// Adds n to the descriptor's counter. A queue nobody asked a descriptor for is skipped, and
// pavo_ctl_queue_fd makes up for that by signalling the messages already waiting when it creates
// one.
void signal_fd(Queue &q, uint64_t n)
{
    if (q.fd >= 0 && n > 0) {
        ssize_t w = write(q.fd, &n, sizeof n);
        (void)w;
    }
}

// With the semaphore eventfd that pavo_ctl_queue_fd creates, one read takes the counter down by 1,
// not to 0, so it must be called once per message removed. The descriptor is non-blocking, so a
// counter at 0 does not stall the caller.
void drain_fd(Queue &q)
{
    if (q.fd >= 0) {
        uint64_t v;
        ssize_t r = read(q.fd, &v, sizeof v);
        (void)r;
    }
}

// A new live message made from an injection record.
Msg &make_msg(uint32_t sap, const pavo_ctl_msg_t *m)
{
    State &s = st();
    uint32_t ref = s.next_ref++;
    Msg &msg = s.msgs[ref];
    msg.sap = sap;
    msg.h.ref = ref;
    msg.h.msg_id = m->msg_id ? m->msg_id : new_msg_id();
    msg.h.opcode = m->opcode;
    msg.h.rr_token = m->rr_token ? m->rr_token : new_token();
    msg.h.tenx_idx = static_cast<uint8_t>((m->tenx_id ? m->tenx_id : 1) - 1);
    msg.h.sync_event = static_cast<uint8_t>(m->sync_event);
    msg.h.msg_type = static_cast<uint8_t>(m->msg_type);
    msg.h.flags = static_cast<uint8_t>((m->is_reject ? PAVO_MSG_FLAG_REJECT : 0) |
                                       (m->is_local ? PAVO_MSG_FLAG_LOCAL : 0));
    if (m->len) {
        const auto *p = static_cast<const uint8_t *>(m->payload);
        msg.payload.assign(p, p + m->len);
    }
    msg.saddr = m->saddr;
    // Node and SAP must both be zero for the default to apply, so a source with just one of them
    // set is kept as given.
    if (msg.saddr.node_addr == 0 && msg.saddr.sap == 0) msg.saddr.node_addr = kDefaultMyAddr;
    msg.daddr = m->daddr;
    if (msg.daddr.node_addr == 0 && msg.daddr.sap == 0) msg.daddr = {my_addr(sap), sap};
    if (m->num_recips && m->recips) msg.recips.assign(m->recips, m->recips + m->num_recips);
    return msg;
}

// A count without its array is refused. An array with count 0 is accepted and ignored.
bool bad_injection(const pavo_ctl_msg_t *m)
{
    return m == nullptr || (m->len != 0 && m->payload == nullptr) ||
           (m->num_recips != 0 && m->recips == nullptr);
}

// A NULL handle is allowed, so that failed calls can be recorded too; the handle, opcode and
// msg_id are then zero.
pavo_ctl_msg_rec_t rec_of(uint32_t sap, const pavo_msg_t *h, int result, int err)
{
    pavo_ctl_msg_rec_t r{};
    r.sap = sap;
    if (h) {
        r.msg = *h;
        r.opcode = h->opcode;
        r.msg_id = h->msg_id;
    }
    r.result = result;
    r.err = err;
    return r;
}

// Records a call unless recording is switched off.
void keep(std::deque<pavo_ctl_msg_rec_t> &list, const pavo_ctl_msg_rec_t &r, const char *fn)
{
    // Leaving here skips the call journal as well as the list.
    if (!st().recording) return;
    list.push_back(r);
    standin_journal_record("pavo", fn,
                           standin::args_text("sap=%u opcode=%u msg_id=0x%x", r.sap, r.opcode, r.msg_id).c_str(),
                           r.result);
}

// Returns the stored record so that pavo_respond_reject can add its arguments, or NULL while
// recording is off, which the caller has to check.
SentRec *record_sent(uint32_t kind, uint32_t sap, const Msg &msg, uint32_t dest_addr,
                     uint32_t dest_sap, uint32_t opcode_arg, const pavo_msg_t *request,
                     const pavo_send_opts_t *opts)
{
    State &s = st();
    if (!s.recording) return nullptr;
    s.sent.emplace_back();
    SentRec &r = s.sent.back();
    r.payload = msg.payload;
    pavo_ctl_sent_t &p = r.pub;
    p.kind = kind;
    p.sap = sap;
    p.dest_addr = dest_addr;
    p.dest_sap = dest_sap;
    p.opcode_arg = opcode_arg;
    p.opcode = msg.h.opcode;
    p.msg_type = msg.h.msg_type;
    p.msg = msg.h;
    if (request) {
        p.has_request = 1;
        p.request = *request;
    }
    if (opts) {
        p.has_opts = 1;
        // Copies the options struct alone; its iov pointer still refers to the caller's array. The
        // bytes that were sent are in the record's payload.
        p.opts = *opts;
    }
    // Points at the record's own copy, because the message itself is destroyed or handed out after
    // this call.
    p.payload = r.payload.empty() ? nullptr : r.payload.data();
    p.len = static_cast<uint32_t>(r.payload.size());
    standin_journal_record("pavo", kind == PAVO_CTL_SENT_SEND ? "pavo_send" : "pavo_respond_reject",
                           standin::args_text("sap=%u dest=0x%x/%u opcode=%u len=%u", sap, dest_addr, dest_sap,
                                              p.opcode, p.len)
                               .c_str(),
                           0);
    return &r;
}

// Two-process mode: a notification to the default destination goes to
// every other node's queue that asked for the opcode's notifications; the
// mirror peer has its mirrored copies instead.  A node that is gone is
// passed over.  0, or -1 with errno.
int notify_others(const Msg &msg)
{
    const pavo_node_addr_t self = pavo_node::addr();
    const pavo_node_addr_t peer = pavo_node::mirror_peer();
    for (const auto &t : pavo_node::notify_targets(msg.h.opcode)) {
        // The own node is recognised by the bits above the low 8, the mirror peer by its full
        // address.
        if ((t.first >> 8) == (self >> 8) || t.first == peer) continue;
        pavo_node::Hdr h = hdr_of(msg, t.second);
        // ECONNREFUSED stands for a node that is gone. Another error ends the loop, and targets
        // served before it have already got their copy.
        if (pavo_node::send_to(t.first, h, msg.payload.data()) != 0 && errno != ECONNREFUSED) return -1;
    }
    return 0;
}

// Keeps the message live for its owner when the caller wants its handle.
void hand_out(Msg &&msg, pavo_msg_t *out)
{
    if (out == nullptr) return;
    *out = msg.h;
    st().msgs.emplace(msg.h.ref, std::move(msg));
}

}  // namespace

extern "C" {

// Takes the oldest message off the queue but leaves its record in msgs, so the payload can be read
// until pavo_drop. An empty or unknown queue gives EAGAIN, an unbound one EBADF. A pre-unbound
// queue still delivers what it holds.
int pavo_recv(uint32_t sap, pavo_msg_t *msg, uint32_t flags)
{
    (void)flags;
    standin::Fault ft;
    if (failing_on(F_recv, sap, &ft)) return ft.result;
    if (msg == nullptr) return fail_sap(sap, EINVAL);
    State &s = st();
    // Has to come before the lookup, because frames from other nodes may be what creates the queue
    // record.
    pull(sap);
    auto qi = s.queues.find(sap);
    if (qi == s.queues.end()) return fail_sap(sap, EAGAIN);
    Queue &q = qi->second;
    if (q.unbound) return fail_sap(sap, EBADF);
    while (!q.refs.empty()) {
        uint32_t ref = q.refs.front();
        q.refs.pop_front();
        // Done for each ref taken off, also one whose record is gone, so that the descriptor's
        // count stays in step with the queue's length.
        drain_fd(q);
        auto it = s.msgs.find(ref);
        if (it == s.msgs.end()) continue;
        it->second.queued = false;
        *msg = it->second.h;
        // Reports the start of the dequeue to the mirror peer; the matching commit follows when
        // pavo_ctl_release releases the message.
        if (it->second.mirror_deq) mirror_msg(it->second, sap, PAVO_EVENT_DEQUEUE_BEGIN);
        return 0;
    }
    return fail_sap(sap, EAGAIN);
}

int pavo_send(uint32_t sap, uint32_t dest_addr, uint32_t dest_sap, uint32_t opcode,
              const void *payload, uint32_t len, pavo_msg_t *sent_msg,
              const pavo_msg_t *request, const pavo_send_opts_t *opts)
{
    standin::Fault ft;
    if (failing_on(F_send, sap, &ft)) return ft.result;
    State &s = st();
    auto qi = s.queues.try_emplace(sap).first;  // the sender's queue is known from now on
    if (qi->second.unbound) return fail_sap(sap, EBADF);
    if (len != 0 && payload == nullptr) return fail_sap(sap, EINVAL);
    if (opts && opts->iov_count != 0 && opts->iov == nullptr) return fail_sap(sap, EINVAL);
    const Msg *req = nullptr;
    if (request) {
        req = live(request);
        if (req == nullptr) return fail_sap(sap, EINVAL);
    }
    // An explicit opcode wins, then the request's. nelt_respond passes 0 and so answers under the
    // request's own opcode. With neither, the send fails with EINVAL.
    uint32_t opc = opcode ? opcode : (req ? req->h.opcode : 0);
    if (opc == 0) return fail_sap(sap, EINVAL);

    Msg msg;
    msg.sap = sap;
    msg.h.ref = s.next_ref++;
    msg.h.msg_id = new_msg_id();
    msg.h.opcode = opc;
    msg.h.tenx_idx = static_cast<uint8_t>(queue_tenx(sap) - 1);
    msg.saddr = {my_addr(sap), sap};
    // A response takes its destination and token from the live request, so dest_addr, dest_sap and
    // the send mode in opts have no influence on it. Reusing the token lets the requester match
    // the answer to what it asked.
    if (req) {
        msg.h.msg_type = PAVO_MSG_TYPE_RESPONSE;
        msg.h.rr_token = req->h.rr_token;
        msg.daddr = req->saddr;
    } else {
        msg.h.rr_token = new_token();
        msg.daddr = {dest_addr, dest_sap};
        // Multicast mode is tested first and so holds even with the default destination. After
        // that, notify mode or the default destination makes a notification, and what is left is a
        // request.
        if (opts && opts->mode == PAVO_SEND_MODE_MCAST) {
            msg.h.msg_type = PAVO_MSG_TYPE_MCAST;
            msg.recips = s.mcast_recips;
        } else if ((opts && opts->mode == PAVO_SEND_MODE_NOTIFY) || dest_addr == PAVO_DEFAULT_DEST) {
            msg.h.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
        } else {
            msg.h.msg_type = PAVO_MSG_TYPE_REQUEST;
        }
    }
    if (len) {
        const auto *p = static_cast<const uint8_t *>(payload);
        msg.payload.assign(p, p + len);
    }
    // The iov pieces follow the plain payload in one buffer: len 4 with pieces of 3, 0 and 5 bytes
    // gives 12. Empty pieces are skipped, so their base pointer is not looked at.
    if (opts && opts->iov) {
        for (uint32_t i = 0; i < opts->iov_count; ++i) {
            const auto *p = static_cast<const uint8_t *>(opts->iov[i].iov_base);
            if (opts->iov[i].iov_len) msg.payload.insert(msg.payload.end(), p, p + opts->iov[i].iov_len);
        }
    }
    if (pavo_node::active()) {
        // Whatever the node sends is mirrored with both enqueue events, then
        // goes to its node when that is another one.
        mirror_msg(msg, sap, PAVO_EVENT_ENQUEUE_BEGIN);
        mirror_msg(msg, sap, PAVO_EVENT_ENQUEUE_COMMIT);
        if (remote(msg.daddr.node_addr)) {
            pavo_node::Hdr h = hdr_of(msg, msg.daddr.sap);
            // A failed transfer returns before the send is recorded and before a handle is given
            // out, but the mirrored copies have already been passed on by then.
            if (pavo_node::send_to(msg.daddr.node_addr, h, msg.payload.data()) != 0) return fail_sap(sap, errno);
        } else if (msg.h.msg_type == PAVO_MSG_TYPE_NOTIFICATION && dest_addr == PAVO_DEFAULT_DEST &&
                   notify_others(msg) != 0) {
            return fail_sap(sap, errno);
        }
    }
    // Must precede hand_out(), which moves the message away together with its payload.
    record_sent(PAVO_CTL_SENT_SEND, sap, msg, dest_addr, dest_sap, opcode, request, opts);
    hand_out(std::move(msg), sent_msg);
    return 0;
}

// Builds an empty response with the reject flag, taking opcode, token and tenx index from the
// request. The request stays live, so the caller still has to drop it.
int pavo_respond_reject(uint32_t sap, uint32_t reject_arg1, uint32_t reject_arg2,
                        const pavo_msg_t *request, pavo_msg_t *reply_msg, uint8_t flag)
{
    standin::Fault ft;
    if (failing_on(F_respond_reject, sap, &ft)) return ft.result;
    if (closed(sap)) return fail_sap(sap, EBADF);
    const Msg *req = live(request);
    if (req == nullptr) return fail_sap(sap, EINVAL);
    State &s = st();
    Msg msg;
    msg.sap = sap;
    msg.h.ref = s.next_ref++;
    msg.h.msg_id = new_msg_id();
    msg.h.opcode = req->h.opcode;
    msg.h.rr_token = req->h.rr_token;
    msg.h.tenx_idx = req->h.tenx_idx;
    msg.h.msg_type = PAVO_MSG_TYPE_RESPONSE;
    msg.h.flags = PAVO_MSG_FLAG_REJECT;
    msg.saddr = {my_addr(sap), sap};
    msg.daddr = req->saddr;
    SentRec *r = record_sent(PAVO_CTL_SENT_REJECT, sap, msg, req->saddr.node_addr, req->saddr.sap, 0,
                             request, nullptr);
    // The reject arguments exist in the sent record alone, so with recording off there is nowhere
    // to put them.
    if (r) {
        r->pub.reject_arg1 = reject_arg1;
        r->pub.reject_arg2 = reject_arg2;
        r->pub.reject_flag = flag;
    }
    hand_out(std::move(msg), reply_msg);
    return 0;
}

// Records the outcome on each path before returning it, so the log list shows failed calls too.
// The message is not released: pavo_drop is still due after a successful log.
int pavo_log(uint32_t sap, const pavo_msg_t *msg)
{
    standin::Fault ft;
    if (failing_on(F_log, sap, &ft)) {
        keep(st().logs, rec_of(sap, msg, ft.result, ft.err), "pavo_log");
        return ft.result;
    }
    if (closed(sap)) {
        keep(st().logs, rec_of(sap, msg, -1, EBADF), "pavo_log");
        return fail_sap(sap, EBADF);
    }
    if (live(msg) == nullptr) {
        keep(st().logs, rec_of(sap, msg, -1, EINVAL), "pavo_log");
        return fail_sap(sap, EINVAL);
    }
    keep(st().logs, rec_of(sap, msg, 0, 0), "pavo_log");
    return 0;
}

int pavo_drop(uint32_t sap, const pavo_msg_t *msg)
{
    standin::Fault ft;
    // failing() is enough here because pavo_ctl_release_failed() sets the queue's last error
    // itself. After an armed failure the message remains live and can be dropped again.
    if (failing(F_drop, &ft)) {
        pavo_ctl_release_failed(sap, msg, ft.err);
        return ft.result;
    }
    return pavo_ctl_release(sap, msg);
}

int32_t pavo_get_tenx_q(uint32_t sap, uint8_t tenx)
{
    standin::Fault ft;
    if (failing_on(F_get_tenx_q, sap, &ft)) return ft.result;
    // The tenx is a zero-based index (tenx id - 1).
    if (tenx > kMaxTenxIndex) {
        errno = EINVAL;
        return -1;
    }
    // A queue set by the control function wins over a bound duplicate, which wins over the queue
    // itself. For a queue of tenx 1 with neither, index 0 returns the queue and index 1 fails with
    // ENOENT.
    auto it = st().tenx_q.find({sap, tenx});
    if (it != st().tenx_q.end()) return static_cast<int32_t>(it->second);
    auto d = st().dups.find({sap, tenx});
    if (d != st().dups.end()) return static_cast<int32_t>(d->second);
    // A queue is its own tenx's queue; another tenx has none until a
    // duplicate is bound for it.
    if (queue_tenx(sap) == uint32_t{tenx} + 1) return static_cast<int32_t>(sap);
    errno = ENOENT;
    return -1;
}

int32_t pavo_bind_dup(uint32_t fd, uint8_t tenx, uint32_t a, uint32_t b)
{
    standin::Fault ft;
    State &s = st();
    std::string args = standin::args_text("%u, %u, %u, %u", fd, unsigned{tenx}, a, b);
    if (failing(F_bind_dup, &ft)) {
        standin_journal_record("pavo", "pavo_bind_dup", args.c_str(), ft.result);
        return ft.result;
    }
    uint32_t sap = 0xffffffffu;
    // The queue is identified by its descriptor, so one for which pavo_ctl_queue_fd has not been
    // called cannot be duplicated and the call ends in EBADF.
    for (const auto &q : s.queues)
        if (q.second.fd >= 0 && static_cast<uint32_t>(q.second.fd) == fd) sap = q.first;
    int32_t rc = -1;
    if (tenx > kMaxTenxIndex) {
        errno = EINVAL;
    } else if (sap == 0xffffffffu) {
        errno = EBADF;
    } else {
        auto d = s.dups.find({sap, tenx});
        // Binding the same tenx again returns the existing duplicate while it is in service. Once
        // that is pre-unbound or unbound, a new id is made and takes its place in dups, so the old
        // id is not reused.
        if (d != s.dups.end() && !s.queues[d->second].unbound && !s.queues[d->second].pre_unbound) {
            rc = static_cast<int32_t>(d->second);
        } else {
            // A queue of its own for the tenx: id, options, messages and
            // unbind state apart from the queue it duplicates.
            const uint32_t dup = s.next_dup++;
            // Creates the record at once, so that the duplicate counts as a known queue before any
            // message reaches it.
            s.queues[dup];
            s.q_tenx[dup] = uint32_t{tenx} + 1;
            s.dups[{sap, tenx}] = dup;
            rc = static_cast<int32_t>(dup);
        }
    }
    standin_journal_record("pavo", "pavo_bind_dup", args.c_str(), rc);
    return rc;
}

int32_t pavo_get_q_tenx(uint32_t queue)
{
    standin::Fault ft;
    if (failing_on(F_get_q_tenx, queue, &ft)) return ft.result;
    return static_cast<int32_t>(queue_tenx(queue));
}

int pavo_options_set(uint32_t queue, uint32_t opcode, uint32_t options)
{
    standin::Fault ft;
    if (failing_on(F_options_set, queue, &ft)) return ft.result;
    if (closed(queue)) return fail_sap(queue, EBADF);
    standin_journal_record("pavo", "pavo_options_set", standin::args_text("%u, %u, %u", queue, opcode, options).c_str(),
                           0);
    st().options[{queue, opcode}] = options;
    // Passes the notify bit on in both directions: setting options without it withdraws an earlier
    // request for this opcode's notifications.
    pavo_node::set_notify(queue, opcode, (options & PAVO_OPT_NOTIFY) != 0);
    return 0;
}

int pavo_pre_unbind(uint32_t queue)
{
    standin::Fault ft;
    if (failing_on(F_pre_unbind, queue, &ft)) return ft.result;
    if (closed(queue)) return fail_sap(queue, EBADF);
    standin_journal_record("pavo", "pavo_pre_unbind", standin::args_text("%u", queue).c_str(), 0);
    // What arrived before stays receivable; later arrivals are refused.
    pull(queue);
    // Set after the pull, since pull() refuses frames for a queue that carries this flag.
    st().queues[queue].pre_unbound = true;
    return 0;
}

int pavo_is_pre_unbind(uint32_t queue)
{
    const Queue *q = find_queue(queue);
    return st().calls.answer(F_is_pre_unbind, q && q->pre_unbound ? 1 : 0);
}

// Releases the messages still in the queue. Those already received keep their records and must be
// dropped as usual. The Queue record itself stays, marked unbound, which is how later calls come
// to fail with EBADF.
int pavo_unbind(uint32_t queue, uint32_t flag)
{
    (void)flag;
    standin::Fault ft;
    if (failing_on(F_unbind, queue, &ft)) return ft.result;
    if (closed(queue)) return fail_sap(queue, EBADF);
    standin_journal_record("pavo", "pavo_unbind", standin::args_text("%u, %u", queue, flag).c_str(), 0);
    State &s = st();
    // Brings in frames that wait at the node, so that they are released and recorded below with
    // the rest.
    pull(queue);
    Queue &q = s.queues[queue];
    // The messages still waiting are released (and recorded as released).
    for (uint32_t ref : q.refs) {
        auto it = s.msgs.find(ref);
        if (it == s.msgs.end()) continue;
        drain_fd(q);
        // Recorded before the erase, since the record is built from the handle stored in the
        // message.
        keep(s.drops, rec_of(queue, &it->second.h, 0, 0), "pavo_unbind_release");
        if (s.recording) s.dropped_ids.insert(it->second.h.msg_id);
        s.msgs.erase(it);
    }
    q.refs.clear();
    q.unbound = true;
    return 0;
}

// Leaves the queue's messages as they are and just reports success or failure; the journal entry
// is written in both cases.
int pavo_flush_sync_queue(uint32_t queue, uint32_t flags)
{
    standin::Fault ft;
    int rc = 0;
    if (failing_on(F_flush_sync_queue, queue, &ft)) rc = ft.result;
    else if (closed(queue)) rc = fail_sap(queue, EBADF);
    standin_journal_record("pavo", "pavo_flush_sync_queue", standin::args_text("%u, %u", queue, flags).c_str(), rc);
    return rc;
}

// The SAP array of a notice as text ("a b c").
static std::string saps_text(uint32_t count, const uint32_t *saps)
{
    std::string t;
    for (uint32_t i = 0; saps && i < count && i < 32; ++i) t += standin::args_text(i ? " %u" : "%u", saps[i]);
    return t;
}

// Common body of the two notices. The queue must have a record, and UINT32_MAX is refused whether
// or not it has one.
static int notice(const char *fn, uint32_t queue, uint32_t count, const uint32_t *saps)
{
    int rc = queue == UINT32_MAX || find_queue(queue) == nullptr ? fail_sap(queue, EBADF) : 0;
    standin_journal_record("pavo", fn, standin::args_text("%u, %u, %s", queue, count, saps_text(count, saps).c_str()).c_str(),
                           rc);
    return rc;
}

int pavo_kesk_snapshot_done(uint32_t queue, uint32_t count, const uint32_t *saps)
{
    return notice("pavo_kesk_snapshot_done", queue, count, saps);
}

int pavo_gsync_done(uint32_t queue, uint32_t count, const uint32_t *saps)
{
    return notice("pavo_gsync_done", queue, count, saps);
}

int pavo_errno_get(uint32_t sap)
{
    const Queue *q = find_queue(sap);
    return st().calls.answer(F_errno_get, q ? q->last_errno : 0);
}

pavo_node_addr_t pavo_my_addr_get(uint32_t sap)
{
    return st().calls.answer(F_my_addr_get, my_addr(sap));
}

// The sap serves for reporting an error and does not narrow the result: consumers are kept per
// opcode.
int pavo_opc_num_consumers_get(uint32_t sap, uint32_t opcode)
{
    standin::Fault ft;
    if (failing_on(F_opc_num_consumers_get, sap, &ft)) return ft.result;
    auto it = st().consumers.find(opcode);
    return it == st().consumers.end() ? 0 : static_cast<int>(it->second.size());
}

int pavo_opc_consumers_list(uint32_t sap, uint32_t opcode, uint32_t *saps, uint32_t max)
{
    standin::Fault ft;
    if (failing_on(F_opc_consumers_list, sap, &ft)) return ft.result;
    if (saps == nullptr && max != 0) return fail_sap(sap, EINVAL);
    auto it = st().consumers.find(opcode);
    if (it == st().consumers.end()) return 0;
    uint32_t n = 0;
    // Stops at whichever is smaller: three consumers with max 2 copies and returns 2.
    // pavo_opc_num_consumers_get gives the full number for sizing the array.
    for (; n < max && n < it->second.size(); ++n) saps[n] = it->second[n];
    return static_cast<int>(n);
}

// Reads the handle itself without asking live(), as do the id, token, type, flag and event
// getters. They therefore work on a copy whose message was already dropped, unlike the payload and
// address getters.
uint32_t pavo_opc_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_opc_get, msg ? msg->opcode : 0u);
}

const char *pavo_opc_name_get(uint32_t opcode)
{
    standin::Fault ft;
    if (failing(F_opc_name_get, &ft)) return nullptr;
    State &s = st();
    auto it = s.opc_names.find(opcode);
    if (it != s.opc_names.end()) return it->second.c_str();
    if (!s.auto_names) return nullptr;
    char buf[32];
    std::snprintf(buf, sizeof buf, "OPC_%u", opcode);
    // The generated name, such as "OPC_7663", is stored so that the returned pointer outlives buf.
    // It is found first on later calls, even after automatic names are switched off.
    return s.opc_names.emplace(opcode, buf).first->second.c_str();
}

uint32_t pavo_msg_id_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_msg_id_get, msg ? msg->msg_id : 0u);
}

uint32_t pavo_rr_token_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_rr_token_get, msg ? msg->rr_token : 0u);
}

uint32_t pavo_msg_type_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_msg_type_get, msg ? uint32_t{msg->msg_type} : 0u);
}

int pavo_is_reject(const pavo_msg_t *msg)
{
    return st().calls.answer(F_is_reject, msg && (msg->flags & PAVO_MSG_FLAG_REJECT) ? 1 : 0);
}

int pavo_is_response(const pavo_msg_t *msg)
{
    return st().calls.answer(F_is_response, msg && msg->msg_type == PAVO_MSG_TYPE_RESPONSE ? 1 : 0);
}

uint32_t pavo_sync_event_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_sync_event_get, msg ? uint32_t{msg->sync_event} : 0u);
}

uint32_t pavo_local_event_get(const pavo_msg_t *msg)
{
    return st().calls.answer(F_local_event_get, msg && (msg->flags & PAVO_MSG_FLAG_LOCAL) ? 1u : 0u);
}

int pavo_saddr_get(const pavo_msg_t *msg, pavo_addr_t *addr)
{
    standin::Fault ft;
    if (failing(F_saddr_get, &ft)) return ft.result;
    const Msg *m = live(msg);
    // The comma expression sets errno and returns -1. The queue's last error is untouched, since
    // the call names no SAP.
    if (m == nullptr || addr == nullptr) return errno = EINVAL, -1;
    *addr = m->saddr;
    return 0;
}

int pavo_daddr_get(const pavo_msg_t *msg, pavo_addr_t *addr)
{
    standin::Fault ft;
    if (failing(F_daddr_get, &ft)) return ft.result;
    const Msg *m = live(msg);
    if (m == nullptr || addr == nullptr) return errno = EINVAL, -1;
    *addr = m->daddr;
    return 0;
}

int32_t pavo_src_tenx_id_get(const pavo_msg_t *msg)
{
    standin::Fault ft;
    if (failing(F_src_tenx_id_get, &ft)) return ft.result;
    const Msg *m = live(msg);
    if (m == nullptr) return errno = EINVAL, -1;
    // Taken from the source address, not from the tenx index in the handle; the two can differ in
    // an injected message.
    return static_cast<int32_t>(pavo_node_addr_tenx(m->saddr.node_addr));
}

// The pointer leads into the message record and ends with it at pavo_drop. NULL comes back for an
// empty payload as well, and then errno is left alone.
void *pavo_payload_get(const pavo_msg_t *msg)
{
    standin::Fault ft;
    if (failing(F_payload_get, &ft)) return nullptr;
    Msg *m = live(msg);
    if (m == nullptr) return errno = EINVAL, nullptr;
    return m->payload.empty() ? nullptr : m->payload.data();
}

uint32_t pavo_payload_len_get(const pavo_msg_t *msg)
{
    const Msg *m = live(msg);
    return st().calls.answer(F_payload_len_get, m ? static_cast<uint32_t>(m->payload.size()) : 0u);
}

int pavo_num_recepients_get(const pavo_msg_t *msg)
{
    standin::Fault ft;
    if (failing(F_num_recepients_get, &ft)) return ft.result;
    const Msg *m = live(msg);
    if (m == nullptr) return errno = EINVAL, -1;
    return static_cast<int>(m->recips.size());
}

const pavo_recipient_t *pavo_msg_recepient_get(const pavo_msg_t *msg, uint32_t index)
{
    standin::Fault ft;
    if (failing(F_msg_recepient_get, &ft)) return nullptr;
    const Msg *m = live(msg);
    if (m == nullptr || index >= m->recips.size()) return nullptr;
    return &m->recips[index];
}

// The queue whose descriptor fd is, or the queue fd names itself.
uint32_t pavo_sap_get(int fd)
{
    standin::Fault ft;
    if (failing(F_sap_get, &ft)) return static_cast<uint32_t>(ft.result);
    if (fd < 0) return 0xffffffffu;
    // A descriptor match comes first: if descriptor 7 belongs to queue 0x200, the answer is 0x200
    // even when a SAP 7 exists.
    for (const auto &q : st().queues)
        if (q.second.fd == fd) return q.first;
    return known_sap(static_cast<uint32_t>(fd)) ? static_cast<uint32_t>(fd) : 0xffffffffu;
}

// Looks in the same order as pavo_get_tenx_q, but falls back to the given sap for a tenx that has
// no queue of its own instead of failing with ENOENT.
uint32_t pavo_tenx_fd_get(uint32_t kind, uint8_t tenx, uint32_t sap)
{
    standin::Fault ft;
    if (failing(F_tenx_fd_get, &ft)) return static_cast<uint32_t>(ft.result);
    if (sap == 0xffffffffu) return errno = EBADF, 0xffffffffu;
    if (kind != PAVO_TENX_FD_QUEUE || tenx > kMaxTenxIndex) return errno = EINVAL, 0xffffffffu;
    auto it = st().tenx_q.find({sap, tenx});
    if (it != st().tenx_q.end()) return it->second;
    auto d = st().dups.find({sap, tenx});
    return d == st().dups.end() ? sap : d->second;
}

/* ---------------- control ---------------- */

void pavo_ctl_reset(void)
{
    State &s = st();
    pavo_node::stop();
    // Has to run before the queues are cleared, which would lose the descriptors. Those owned by
    // the node are left out because the node closes them when it stops.
    for (auto &q : s.queues)
        if (q.second.fd >= 0 && !q.second.node_fd) close(q.second.fd);
    s.calls.reset();
    s.msgs.clear();
    s.queues.clear();
    s.sent.clear();
    s.drops.clear();
    s.logs.clear();
    s.dropped_ids.clear();
    s.opc_names.clear();
    s.auto_names = false;
    s.recording = true;
    s.my_addr.clear();
    s.tenx_q.clear();
    s.q_tenx.clear();
    s.consumers.clear();
    s.mcast_recips.clear();
    s.options.clear();
    s.dups.clear();
    s.next_dup = kFirstDup;
    s.next_ref = kFirstRef;
    s.next_msg_id = kFirstMsgId;
    s.next_token = kFirstToken;
}

int pavo_ctl_inject(uint32_t sap, const pavo_ctl_msg_t *m, pavo_msg_t *out)
{
    if (bad_injection(m)) return errno = EINVAL, -1;
    // A message for a tenx whose duplicate of the queue is bound lands there;
    // the system manager's messages stay on the queue they are sent to.
    if (m->tenx_id >= 1 && m->saddr.sap != PAVO_SYSMGR_SAP) {
        // tenx_id counts from 1 and the key from 0, hence the subtraction. A tenx_id of 0 is not
        // diverted, although make_msg() later treats it as tenx 1.
        auto d = st().dups.find({sap, static_cast<uint8_t>(m->tenx_id - 1)});
        if (d != st().dups.end()) sap = d->second;
    }
    const Queue *down = find_queue(sap);
    if (down && (down->pre_unbound || down->unbound)) {
        // Counted on the queue the message would have reached, which is the duplicate if it was
        // diverted above.
        st().queues[sap].refused++;
        return errno = ECONNREFUSED, -1;
    }
    Msg &msg = make_msg(sap, m);
    msg.queued = true;
    Queue &q = st().queues[sap];
    q.refs.push_back(msg.h.ref);
    signal_fd(q, 1);
    if (out) *out = msg.h;
    return 0;
}

int pavo_ctl_inject_simple(uint32_t sap, uint32_t opcode, const void *payload, uint32_t len,
                           pavo_msg_t *out)
{
    pavo_ctl_msg_t m{};
    m.opcode = opcode;
    m.payload = payload;
    m.len = len;
    return pavo_ctl_inject(sap, &m, out);
}

// Gives a message as it would be after pavo_recv: live but in no queue, so it can be read and
// dropped at once without touching a descriptor.
int pavo_ctl_make_received(uint32_t sap, const pavo_ctl_msg_t *m, pavo_msg_t *out)
{
    if (bad_injection(m)) return errno = EINVAL, -1;
    Msg &msg = make_msg(sap, m);
    if (out) *out = msg.h;
    return 0;
}

// Pulls first, so frames that have arrived from other nodes are part of the count.
uint32_t pavo_ctl_queue_depth(uint32_t sap)
{
    pull(sap);
    const Queue *q = find_queue(sap);
    return q ? static_cast<uint32_t>(q->refs.size()) : 0;
}

int pavo_ctl_queue_fd(uint32_t sap)
{
    Queue &q = st().queues[sap];
    if (pavo_node::active()) {
        if (q.fd < 0) {
            q.fd = pavo_node::queue_fd(sap, q.refs.size());
            q.node_fd = q.fd >= 0;
        }
        return q.fd;
    }
    if (q.fd < 0) {
        q.fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (q.fd < 0) return -1;
        // Messages queued before the descriptor existed were not signalled, so they are added now.
        // With three waiting, the counter starts at 3 and the descriptor is readable at once.
        signal_fd(q, q.refs.size());
    }
    return q.fd;
}

int pavo_ctl_msg_is_live(const pavo_msg_t *msg)
{
    return live(msg) ? 1 : 0;
}

// Counts messages in queues, received ones not yet dropped and sent ones whose handle was handed
// out, plus frames still waiting at the node.
uint32_t pavo_ctl_live_count(void)
{
    return static_cast<uint32_t>(st().msgs.size() + (pavo_node::active() ? pavo_node::waiting_total() : 0));
}

int pavo_ctl_msg_set_recipients(const pavo_msg_t *msg, const pavo_recipient_t *r, uint32_t n)
{
    Msg *m = live(msg);
    if (m == nullptr || (n != 0 && r == nullptr)) return errno = EINVAL, -1;
    m->recips.assign(r, r + n);
    return 0;
}

// Ends a message's life. The attempt is recorded whatever its outcome, and a message that is
// unknown (EINVAL) or still queued (EBUSY) is left alone.
int pavo_ctl_release(uint32_t sap, const pavo_msg_t *msg)
{
    State &s = st();
    Msg *m = live(msg);
    int err = m == nullptr ? EINVAL : (m->queued ? EBUSY : 0);
    keep(s.drops, rec_of(sap, msg, err ? -1 : 0, err), "pavo_drop");
    if (err) return fail_sap(sap, err);
    if (s.recording) s.dropped_ids.insert(m->h.msg_id);
    // Uses the SAP the message came in on, not the sap argument, so the commit matches the dequeue
    // event sent by pavo_recv.
    if (m->mirror_deq) mirror_msg(*m, m->sap, PAVO_EVENT_DEQUEUE_COMMIT);
    // Comes last because m points into the record being erased.
    s.msgs.erase(m->h.ref);
    return 0;
}

void pavo_ctl_release_failed(uint32_t sap, const pavo_msg_t *msg, int err)
{
    keep(st().drops, rec_of(sap, msg, -1, err), "pavo_drop");
    note_err(sap, err);
}

uint32_t pavo_ctl_sent_count(void)
{
    return static_cast<uint32_t>(st().sent.size());
}

// The pointer stays good while more sends are recorded, until pavo_ctl_reset clears the list.
const pavo_ctl_sent_t *pavo_ctl_sent_get(uint32_t index)
{
    return index < st().sent.size() ? &st().sent[index].pub : nullptr;
}

const pavo_ctl_sent_t *pavo_ctl_sent_last(void)
{
    return st().sent.empty() ? nullptr : &st().sent.back().pub;
}

uint32_t pavo_ctl_drop_count(void)
{
    return static_cast<uint32_t>(st().drops.size());
}

const pavo_ctl_msg_rec_t *pavo_ctl_drop_get(uint32_t index)
{
    return index < st().drops.size() ? &st().drops[index] : nullptr;
}

// Covers messages released by pavo_unbind as well as dropped ones, but just those released while
// recording was on.
int pavo_ctl_was_dropped(uint32_t msg_id)
{
    return st().dropped_ids.count(msg_id) ? 1 : 0;
}

uint32_t pavo_ctl_log_count(void)
{
    return static_cast<uint32_t>(st().logs.size());
}

const pavo_ctl_msg_rec_t *pavo_ctl_log_get(uint32_t index)
{
    return index < st().logs.size() ? &st().logs[index] : nullptr;
}

void pavo_ctl_set_opc_name(uint32_t opcode, const char *name)
{
    if (name)
        st().opc_names[opcode] = name;
    else
        st().opc_names.erase(opcode);
}

void pavo_ctl_set_auto_opc_names(int on)
{
    st().auto_names = on != 0;
}

void pavo_ctl_set_recording(int on)
{
    st().recording = on != 0;
}

void pavo_ctl_set_my_addr(uint32_t sap, pavo_node_addr_t addr)
{
    st().my_addr[sap] = addr;
}

void pavo_ctl_set_tenx_q(uint32_t sap, uint8_t tenx, uint32_t queue)
{
    st().tenx_q[{sap, tenx}] = queue;
}

void pavo_ctl_set_q_tenx(uint32_t queue, uint32_t tenx)
{
    st().q_tenx[queue] = tenx;
}

// An empty list removes the entry, so the opcode is back to having no consumers.
void pavo_ctl_set_opc_consumers(uint32_t opcode, const uint32_t *saps, uint32_t n)
{
    if (n == 0 || saps == nullptr)
        st().consumers.erase(opcode);
    else
        st().consumers[opcode].assign(saps, saps + n);
}

void pavo_ctl_set_mcast_recipients(const pavo_recipient_t *r, uint32_t n)
{
    if (n == 0 || r == nullptr)
        st().mcast_recips.clear();
    else
        st().mcast_recips.assign(r, r + n);
}

int pavo_ctl_get_options(uint32_t queue, uint32_t opcode, uint32_t *options)
{
    auto it = st().options.find({queue, opcode});
    if (it == st().options.end()) return -1;
    if (options) *options = it->second;
    return 0;
}

// Looks at bound duplicates alone, so a queue set with pavo_ctl_set_tenx_q does not show here.
int32_t pavo_ctl_dup_of(uint32_t sap, uint8_t tenx)
{
    auto d = st().dups.find({sap, tenx});
    return d == st().dups.end() ? -1 : static_cast<int32_t>(d->second);
}

int pavo_ctl_is_unbound(uint32_t queue)
{
    const Queue *q = find_queue(queue);
    return q && q->unbound ? 1 : 0;
}

uint32_t pavo_ctl_refused_count(uint32_t queue)
{
    const Queue *q = find_queue(queue);
    return q ? static_cast<uint32_t>(q->refused) : 0;
}

int pavo_ctl_node_start(const char *dir, pavo_node_addr_t addr)
{
    State &s = st();
    if (pavo_node::start(dir, addr, 0) != 0) return -1;
    // Options set before the node started count for it too.
    for (const auto &o : s.options)
        if (o.second & PAVO_OPT_NOTIFY) pavo_node::set_notify(o.first.first, o.first.second, true);
    return 0;
}

void pavo_ctl_node_stop(void)
{
    pavo_node::stop();
}

pavo_node_addr_t pavo_ctl_node_addr(void)
{
    // Called for its side effect: the first use of st() joins the node named in the environment,
    // and active() would be asked too early without it.
    st();
    return pavo_node::active() ? pavo_node::addr() : 0;
}

int pavo_ctl_node_set_mirror(pavo_node_addr_t node, pavo_node_addr_t peer)
{
    st();
    if (!pavo_node::active()) return errno = EINVAL, -1;
    // The own node is switched directly; another node gets a control frame that carries the peer
    // in arg.
    if (node == pavo_node::addr()) {
        pavo_node::set_mirror(peer);
        return 0;
    }
    pavo_node::Hdr h{};
    h.magic = pavo_node::kMagic;
    h.kind = pavo_node::kKindMirrorCtl;
    h.arg = peer;
    return pavo_node::send_to(node, h, nullptr);
}

pavo_node_addr_t pavo_ctl_node_mirror(void)
{
    return pavo_node::active() ? pavo_node::mirror_peer() : 0;
}

uint32_t pavo_ctl_node_mirror_failures(void)
{
    return pavo_node::mirror_failures();
}

// Sends a message with a source address of the caller's choosing straight to the destination node.
// It passes by the sent record and the mirror, and no live message is kept here.
int pavo_ctl_node_send_raw(pavo_addr_t src, pavo_addr_t dest, uint32_t opcode, uint32_t msg_type,
                           const void *payload, uint32_t len)
{
    st();
    if (!pavo_node::active() || (len && !payload)) return errno = EINVAL, -1;
    pavo_node::Hdr h{};
    h.magic = pavo_node::kMagic;
    h.kind = pavo_node::kKindMsg;
    h.dest_sap = dest.sap;
    h.msg_id = new_msg_id();
    h.rr_token = new_token();
    h.opcode = opcode;
    h.msg_type = msg_type;
    uint32_t tenx = pavo_node_addr_tenx(src.node_addr);
    // Turns the source's tenx into a zero-based index: tenx 3 gives 2, and a value outside 1 to 5
    // gives 0.
    h.tenx_idx = tenx >= 1 && tenx <= 5 ? tenx - 1 : 0;
    h.saddr_node = src.node_addr;
    h.saddr_sap = src.sap;
    h.daddr_node = dest.node_addr;
    h.daddr_sap = dest.sap;
    h.len = len;
    return pavo_node::send_to(dest.node_addr, h, static_cast<const uint8_t *>(payload));
}

int pavo_ctl_wait(int ms)
{
    State &s = st();
    auto local = [&s]() {
        for (auto &q : s.queues)
            if (!q.second.refs.empty()) return true;
        return false;
    };
    // Without a node nothing can arrive while this single thread waits, so the answer is given at
    // once and ms is ignored.
    if (!pavo_node::active()) return local() ? 1 : 0;
    return pavo_node::wait(ms, local) ? 1 : 0;
}

STANDIN_CTL_CALL_FUNCS(pavo, st().calls)

}  // extern "C"
