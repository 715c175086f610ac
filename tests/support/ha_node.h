// Two-process HA tests: a run directory for the transport's node sockets and
// one node of the HA test service (tests/progs/ha_service.cpp) per HaNode.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo_test {

// A fresh folder under the system's temporary folder (short, so that socket
// paths stay within 108 bytes), removed with everything in it when destroyed.
class RunDir {
public:
    RunDir();
    ~RunDir();
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// One node of the HA test service: started with posix_spawn (it dies with
// this process), the node address, mirror peer and system-manager script in
// its environment and a device root of its own.  A reader thread collects its
// standard output lines from the start; the destructor kills and reaps it.
class HaNode {
public:
    struct Options {
        uint32_t addr = 0;
        uint32_t mirror_to = 0;      // 0: none
        int handshake = 1;           // card state the system manager answers
        uint32_t sysmgr = 0;         // the driver's node address
        uint32_t heartbeat_ms = 0;
        uint32_t flags = 0;          // start-up flags of the service
        std::string program;         // "": the HA test service
        std::string kesk_root;       // the store root (KELVO_KESK_ROOT); "": its own
        std::string journal;         // the stand-ins' call journal file; "": none
        std::string script_extra;    // more lines of the system manager's script
        std::vector<std::string> env;  // more "NAME=value" entries (HA_SERVICE_...)

        // A node of a pair whose system manager is the driver's node.
        static Options of(uint32_t addr, int handshake, uint32_t mirror_to, uint32_t sysmgr, uint32_t flags)
        {
            Options o;
            o.addr = addr;
            o.handshake = handshake;
            o.mirror_to = mirror_to;
            o.sysmgr = sysmgr;
            o.flags = flags;
            return o;
        }
    };
    HaNode(const RunDir &run, const Options &opt);
    ~HaNode();
    HaNode(const HaNode &) = delete;
    HaNode &operator=(const HaNode &) = delete;

    uint32_t addr() const { return addr_; }
    pid_t pid() const { return pid_; }
    // The node's own device root (its stores live in <root>/kesk).
    const std::string &root() const { return root_; }

    // Waits for the first line at or after the cursor that contains every
    // one of `parts`; on success the cursor moves past it and the line is
    // returned.  "" at the deadline.
    std::string wait_line(const std::vector<std::string> &parts, int timeout_ms = 10000);
    // The same from the first line on, the cursor untouched.
    std::string find_line(const std::vector<std::string> &parts, int timeout_ms = 10000);
    // Every line so far, and the lines that contain `part`.
    std::vector<std::string> lines() const;
    std::vector<std::string> lines_with(const std::string &part) const;
    // The cursor is at the end of what was read so far.
    void skip_to_end();
    // SIGKILL; the exit is reaped.
    void kill();
    // Waits for the process to end by itself (its output closed), at most
    // timeout_ms, and reaps it; false when it is still running then.
    bool wait_exit(int timeout_ms = 10000);
    bool running() const { return pid_ > 0; }

private:
    void read_loop(int fd);
    std::string search(const std::vector<std::string> &parts, int timeout_ms, bool from_cursor);

    uint32_t addr_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    size_t cursor_ = 0;
    std::string root_;
};

// Prints every line of the nodes (those that contain skip left out, when
// given), each with its node's address: for a failed test.
void print_node_lines(const std::vector<const HaNode *> &nodes, const std::string &skip = "");

// True when the line contains every one of `parts`.
bool line_has_all(const std::string &line, const std::vector<std::string> &parts);

// The value of "key=" in a journal line (hex or decimal as written); 0 when absent.
uint32_t line_field(const std::string &line, const std::string &key, int base = 16);

}  // namespace kelvo_test
