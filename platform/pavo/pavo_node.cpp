// Two-process mode of the transport stand-in.  The receiver thread blocks all
// signals, reads datagrams from the node's socket, mirrors them as the rules
// of pavo_ctl.h say and queues them per SAP; the service's thread takes them
// from there (pavo.cpp).  Copies of one node leave through its one socket,
// under one lock, in the order of their events.
#include "pavo_node.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pavo_ctl.h"
#include "standin_journal.h"

namespace pavo_node {
namespace {

// State of this process's one node. sock, dir and addr are set before the receiver thread starts
// and cleared after it is joined, so that thread reads them without a lock. Where both mutexes are
// held, send_mu is taken first and mu second; nesting them the other way round could deadlock
// against receive_loop.
struct Node {
    std::mutex mu;       // inbox, fds, mirror peer
    std::mutex send_mu;  // the socket's order of sends
    std::condition_variable cv;
    int sock = -1;
    std::string dir;
    uint32_t addr = 0;
    uint32_t mirror = 0;
    uint32_t mirror_failures = 0;
    std::map<uint32_t, std::deque<Frame>> inbox;
    std::map<uint32_t, int> fds;
    std::thread rx;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
};

// The object is created on first use and never deleted, so a receiver thread still running at
// process exit does not lose its state, and no destructor meets a joinable std::thread, which
// would call std::terminate.
Node &node()
{
    static Node *n = new Node;
    return *n;
}

// Address 0x104 in run dir /r gives /r/104.sock. Sender and receiver both build the path here, so
// the address alone is enough to find a peer.
std::string sock_path(const std::string &dir, uint32_t a)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%x.sock", a);
    return dir + name;
}

std::string notify_dir(const std::string &dir)
{
    return dir + "/notify";
}

// Opcode 7 on node 0x104 for SAP 12 gives "7-104-12". notify_targets parses this same format, so
// the two must change together.
std::string notify_name(uint32_t opcode, uint32_t node, uint32_t sap)
{
    char name[64];
    std::snprintf(name, sizeof name, "%u-%x-%u", opcode, node, sap);
    return name;
}

// Removes this node's registrations (a node that stops receives nothing).
void clear_notify(const std::string &dir, uint32_t a)
{
    // The name holds exactly two dashes, so a pattern such as "-104-" can match only the node
    // field, never an opcode or a SAP with the same digits.
    DIR *d = opendir(notify_dir(dir).c_str());
    if (d == nullptr) return;
    char mark[32];
    std::snprintf(mark, sizeof mark, "-%x-", a);
    while (struct dirent *e = readdir(d))
        if (std::strstr(e->d_name, mark) != nullptr) unlink((notify_dir(dir) + "/" + e->d_name).c_str());
    closedir(d);
}

bool make_sockaddr(const std::string &path, sockaddr_un *sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // An equal length is refused too, because the terminating NUL copied below needs the last
    // byte.
    if (path.size() >= sizeof sa->sun_path) return false;
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One datagram out of the socket, with a bounded retry while the peer's
// queue is full.
int raw_send(uint32_t to, const Hdr &h, const uint8_t *payload)
{
    // Callers hold send_mu, also during the retry sleeps, so a full peer delays the other senders
    // of this node but cannot reorder their messages. h.len must be the payload's byte count,
    // since the receiver discards a datagram whose length disagrees with its header.
    Node &n = node();
    sockaddr_un sa;
    if (!make_sockaddr(sock_path(n.dir, to), &sa)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<uint8_t> buf(sizeof h + h.len);
    std::memcpy(buf.data(), &h, sizeof h);
    if (h.len) std::memcpy(buf.data() + sizeof h, payload, h.len);
    for (int tries = 0;; ++tries) {
        ssize_t w = sendto(n.sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa),
                           sizeof sa);
        if (w == static_cast<ssize_t>(buf.size())) return 0;
        int err = errno;
        // A missing socket file and a file that no process has bound any more both mean the node
        // is gone, so callers get one error for the two.
        if (err == ENOENT || err == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        // Only a full queue or lack of buffers is worth waiting for. After 500 sleeps of 1 ms,
        // about half a second, the call gives up with EAGAIN; other errors return at once.
        if ((err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) || tries >= 500) {
            errno = (err == EWOULDBLOCK || err == ENOBUFS) ? EAGAIN : err;
            return -1;
        }
        struct timespec ts = {0, 1000000};  // 1 ms
        nanosleep(&ts, nullptr);
    }
}

// The caller holds send_mu. The copy changes only kind and sync_event, so it reaches the peer
// under the same SAP, id and token. A failure is counted and journalled but not returned.
void mirror_locked(const Hdr &h, const uint8_t *payload, uint32_t sync, uint32_t peer)
{
    if (peer == 0) return;
    Hdr c = h;
    c.kind = kKindMsg;
    c.sync_event = sync;
    if (raw_send(peer, c, payload) != 0) {
        int err = errno;
        ++node().mirror_failures;
        char args[96];
        std::snprintf(args, sizeof args, "peer=0x%x sap=%u msg_id=0x%x sync=%u err=%d", peer, c.dest_sap, c.msg_id,
                      sync, err);
        standin_journal_record("pavo", "mirror_failed", args, -1);
    }
}

// Adds one to the queue's eventfd counter, one per message. The descriptor is in semaphore mode,
// so each read takes one off again.
void signal_fd(int fd)
{
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}

// Whether an arriving message is mirrored: not a copy itself, not from the
// system manager's queue.
bool mirrored_kind(const Hdr &h)
{
    // A copy already has a sync event. Without this test, two nodes mirroring to each other would
    // send the same message back and forth without end.
    return h.sync_event == 0 && h.saddr_sap != PAVO_SYSMGR_SAP;
}

void receive_loop()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Node &n = node();
    std::vector<uint8_t> buf(256 * 1024);
    while (!n.stopping.load()) {
        ssize_t r = recv(n.sock, buf.data(), buf.size(), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (n.stopping.load()) break;
            continue;
        }
        // This also catches the 0 that recv may return after shutdown; the loop condition then
        // sees stopping and ends the thread.
        if (static_cast<size_t>(r) < sizeof(Hdr)) continue;
        Frame f;
        std::memcpy(&f.h, buf.data(), sizeof f.h);
        // A datagram larger than buf arrives cut short, so its header length no longer fits the
        // bytes read and it is dropped whole, never queued in part.
        if (f.h.magic != kMagic || f.h.len != static_cast<size_t>(r) - sizeof f.h) continue;
        if (f.h.kind == kKindMirrorCtl) {
            std::lock_guard<std::mutex> g(n.mu);
            n.mirror = f.h.arg;
            continue;
        }
        if (f.h.kind != kKindMsg) continue;
        f.payload.assign(buf.data() + sizeof f.h, buf.data() + r);
        uint32_t peer;
        {
            std::lock_guard<std::mutex> g(n.mu);
            // The peer is copied and mu released before any send, because a send may wait for a
            // full peer and would block everybody who reads the inbox meanwhile.
            peer = n.mirror;
        }
        // Locked only for a mirrored message, but then held to the end of this pass, past the push
        // into the inbox. A thread that takes the message at once and mirrors its dequeue
        // therefore has to wait behind the enqueue copies.
        std::unique_lock<std::mutex> send_lock(n.send_mu, std::defer_lock);
        if (peer && mirrored_kind(f.h)) {
            // Both enqueue copies leave before the message can be received.
            send_lock.lock();
            // Set for responses as well, which get no enqueue copies but still need the dequeue
            // ones.
            f.mirror_deq = true;
            if (f.h.msg_type != PAVO_MSG_TYPE_RESPONSE) {
                mirror_locked(f.h, f.payload.data(), PAVO_EVENT_ENQUEUE_BEGIN, peer);
                mirror_locked(f.h, f.payload.data(), PAVO_EVENT_ENQUEUE_COMMIT, peer);
            }
        }
        {
            std::lock_guard<std::mutex> g(n.mu);
            uint32_t sap = f.h.dest_sap;
            n.inbox[sap].push_back(std::move(f));
            auto it = n.fds.find(sap);
            if (it != n.fds.end()) signal_fd(it->second);
        }
        n.cv.notify_all();
    }
}

}  // namespace

bool active()
{
    return node().running.load();
}

uint32_t addr()
{
    return node().addr;
}

uint32_t tagged(uint32_t counter)
{
    // Node 0x204 with counter 5 gives 0x02000005, so nodes counting independently do not produce
    // equal ids. The counter part wraps after 0xffffff, and only the low eight bits of the node
    // number fit.
    return ((node().addr >> 8) << 24) | (counter & 0xffffffu);
}

int start(const char *dir, uint32_t a, uint32_t mirror)
{
    Node &n = node();
    // The old node is stopped before the arguments are checked, so a failed start leaves no node
    // running.
    if (n.running.load()) stop();
    if (dir == nullptr || a == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string path = sock_path(dir, a);
    sockaddr_un sa;
    if (!make_sockaddr(path, &sa)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    unlink(path.c_str());  // a restarted node finds its old socket
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    n.sock = s;
    n.dir = dir;
    n.addr = a;
    n.mirror = mirror;
    n.mirror_failures = 0;
    // Must be reset before the thread is created: it is still true from an earlier stop, and
    // receive_loop would end immediately.
    n.stopping = false;
    n.running = true;
    n.rx = std::thread(receive_loop);
    return 0;
}

void stop()
{
    Node &n = node();
    if (!n.running.load()) return;
    n.stopping = true;
    shutdown(n.sock, SHUT_RDWR);
    // A datagram to itself wakes the receiver where shutdown does not.
    Hdr h{};
    h.magic = 0;
    sockaddr_un sa;
    std::string path = sock_path(n.dir, n.addr);
    if (make_sockaddr(path, &sa)) {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            // If the queue is full this send fails without waiting, which does no harm: the
            // receiver then has something to read and wakes anyway.
            sendto(s, &h, sizeof h, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            close(s);
        }
    }
    // Joined before mu is taken, because the receiver may need mu to finish its last message. The
    // socket is closed only afterwards, so its descriptor number cannot be reused under a running
    // recv.
    if (n.rx.joinable()) n.rx.join();
    close(n.sock);
    unlink(path.c_str());
    clear_notify(n.dir, n.addr);
    std::lock_guard<std::mutex> g(n.mu);
    n.sock = -1;
    n.inbox.clear();
    // Descriptors handed out by queue_fd belong to the node and become invalid here; messages not
    // yet taken are discarded with the inbox.
    for (auto &fd : n.fds) close(fd.second);
    n.fds.clear();
    n.mirror = 0;
    n.addr = 0;
    n.running = false;
}

// Moves all arrivals of the SAP to the end of out, oldest first. The eventfd counter is left
// alone, so it still counts messages that have moved but not been read off.
void take(uint32_t sap, std::deque<Frame> &out)
{
    Node &n = node();
    std::lock_guard<std::mutex> g(n.mu);
    auto it = n.inbox.find(sap);
    if (it == n.inbox.end()) return;
    while (!it->second.empty()) {
        out.push_back(std::move(it->second.front()));
        it->second.pop_front();
    }
}

size_t waiting(uint32_t sap)
{
    Node &n = node();
    std::lock_guard<std::mutex> g(n.mu);
    auto it = n.inbox.find(sap);
    return it == n.inbox.end() ? 0 : it->second.size();
}

size_t waiting_total()
{
    Node &n = node();
    std::lock_guard<std::mutex> g(n.mu);
    size_t total = 0;
    for (auto &q : n.inbox) total += q.second.size();
    return total;
}

int send_to(uint32_t node_addr, const Hdr &h, const uint8_t *payload)
{
    std::lock_guard<std::mutex> g(node().send_mu);
    return raw_send(node_addr, h, payload);
}

// mu is released before send_mu is taken, which keeps to the lock order of receive_loop.
void mirror(const Hdr &h, const uint8_t *payload, uint32_t sync)
{
    Node &n = node();
    uint32_t peer;
    {
        std::lock_guard<std::mutex> g(n.mu);
        peer = n.mirror;
    }
    if (peer == 0) return;
    std::lock_guard<std::mutex> g(n.send_mu);
    mirror_locked(h, payload, sync, peer);
}

uint32_t mirror_peer()
{
    std::lock_guard<std::mutex> g(node().mu);
    return node().mirror;
}

void set_mirror(uint32_t peer)
{
    std::lock_guard<std::mutex> g(node().mu);
    node().mirror = peer;
}

uint32_t mirror_failures()
{
    std::lock_guard<std::mutex> g(node().mu);
    return node().mirror_failures;
}

void set_notify(uint32_t sap, uint32_t opcode, bool on)
{
    Node &n = node();
    if (!n.running.load()) return;
    std::string dir = notify_dir(n.dir);
    std::string path = dir + "/" + notify_name(opcode, n.addr, sap);
    if (!on) {
        unlink(path.c_str());
        return;
    }
    // The result is ignored since the folder usually exists already. The empty file's existence is
    // the whole registration, so registering twice changes nothing.
    mkdir(dir.c_str(), 0755);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// Lists (node, SAP) pairs, so "7-204-12" gives {0x204, 12} for opcode 7. This node's own entries
// and those of the mirror peer are included; leaving them out is up to the caller.
std::vector<std::pair<uint32_t, uint32_t>> notify_targets(uint32_t opcode)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    Node &n = node();
    if (!n.running.load()) return out;
    DIR *d = opendir(notify_dir(n.dir).c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        unsigned opc = 0, sap = 0, a = 0;
        if (std::sscanf(e->d_name, "%u-%x-%u", &opc, &a, &sap) == 3 && opc == opcode) out.emplace_back(a, sap);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the sending order repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

int queue_fd(uint32_t sap, uint64_t queued)
{
    Node &n = node();
    std::lock_guard<std::mutex> g(n.mu);
    auto it = n.fds.find(sap);
    if (it != n.fds.end()) return it->second;
    int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    auto in = n.inbox.find(sap);
    // With 3 messages in the caller's queue and 2 in the inbox the counter starts at 5. Holding mu
    // from the count to the entry in fds means an arrival is either counted here or signalled
    // later, never both or neither.
    uint64_t count = queued + (in == n.inbox.end() ? 0 : in->second.size());
    if (count) {
        ssize_t w = write(fd, &count, sizeof count);
        (void)w;
    }
    n.fds[sap] = fd;
    return fd;
}

bool wait(int ms, const std::function<bool()> &local)
{
    Node &n = node();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    std::unique_lock<std::mutex> g(n.mu);
    for (;;) {
        for (auto &q : n.inbox)
            if (!q.second.empty()) return true;
        // local runs without mu, so it may call functions of this namespace that lock it. A notice
        // sent in this gap can be missed, but the wait below lasts at most 20 ms before the inbox
        // is looked at again.
        g.unlock();
        bool here = local();
        g.lock();
        if (here) return true;
        // Wake up now and then: a local queue may fill without a notice.
        auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        // With ms 50 the waits are about 20, 20 and 10 ms. Only a timeout at or past the deadline
        // ends the loop, after one last look at both sides; zero or negative ms still checks the
        // queues.
        if (n.cv.wait_until(g, step) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
            for (auto &q : n.inbox)
                if (!q.second.empty()) return true;
            g.unlock();
            return local();
        }
    }
}

}  // namespace pavo_node
