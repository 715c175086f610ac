/*
 * Runs one service process per HaNode and turns its standard output into lines that tests can wait
 * for. The constructor writes the hadro script, builds the environment, spawns the child with its
 * output on a pipe and starts a reader thread. That thread appends to lines_ under mu_ and wakes
 * waiters through cv_, then sets eof_ when the pipe closes. Waiting goes through search, which
 * looks at what is already collected before it sleeps. kill and wait_exit both reap the child and
 * set pid_ to -1, so either may follow the other.
 */
#include "ha_node.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_env.h"

extern char **environ;

namespace kelvo_test {

namespace {

// The path goes to the shell in single quotes, so it may hold spaces but no single quote.
void remove_all(const std::string &path)
{
    std::string cmd = "rm -rf '" + path + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
}

}  // namespace

RunDir::RunDir()
{
    const char *tmp = std::getenv("TMPDIR");
    // With the longest TMPDIR accepted, 39 characters, the folder's path is 39 + 11 = 50
    // characters; a longer, empty or unset one gives way to /tmp.
    std::string tmpl = std::string(tmp && *tmp && std::strlen(tmp) < 40 ? tmp : "/tmp") + "/kha.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. If it
    // fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path_ = buf.data();
}

RunDir::~RunDir()
{
    if (!path_.empty())
        remove_all(path_);
}

HaNode::HaNode(const RunDir &run, const Options &opt) : addr_(opt.addr)
{
    char name[32];
    std::snprintf(name, sizeof name, "/node-%x", opt.addr);
    root_ = run.path() + name;
    mkdir(root_.c_str(), 0755);
    std::string script = root_ + "/hadro.script";
    {
        // The inner block closes the stream, so the script is completely written before the child
        // starts.
        std::ofstream f(script);
        f << "handshake=" << opt.handshake << "\n";
        if (opt.sysmgr)
            f << "sysmgr=0x" << std::hex << opt.sysmgr << std::dec << "\n";
        if (opt.heartbeat_ms)
            f << "heartbeat_ms=" << opt.heartbeat_ms << "\n";
        f << opt.script_extra;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string v(*e);
        // Settings of this kind in the test's own environment must not reach the node; it gets
        // only those added below.
        if (v.rfind("KELVO_", 0) == 0 || v.rfind("HA_SERVICE_", 0) == 0)
            continue;
        env.push_back(v);
    }
    auto hex = [](uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%x", v);
        return std::string(b);
    };
    env.push_back("KELVO_PAVO_RUN_DIR=" + run.path());
    env.push_back("KELVO_PAVO_NODE_ADDR=" + hex(opt.addr));
    if (opt.mirror_to)
        env.push_back("KELVO_PAVO_MIRROR_TO=" + hex(opt.mirror_to));
    env.push_back("KELVO_HADRO_SCRIPT=" + script);
    env.push_back("KELVO_TEST_DEVICE_ROOT=" + root_);
    env.push_back("HA_SERVICE_FLAGS=" + hex(opt.flags));
    env.push_back("HA_SERVICE_PARENT=" + std::to_string(getpid()));
    if (!opt.kesk_root.empty())
        env.push_back("KELVO_KESK_ROOT=" + opt.kesk_root);
    if (!opt.journal.empty())
        env.push_back("KELVO_STANDIN_JOURNAL=" + opt.journal);
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    std::vector<char *> envp;
    // envp points into the strings of env, so env must not change between here and the spawn.
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps nodes started later from inheriting this write end, which would hold the
    // pipe open after this child is gone. The copy that adddup2 makes on standard output lacks the
    // flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::string prog = opt.program.empty() ? std::string(KELVO_HA_SERVICE) : opt.program;
    char *argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read_loop would never see the end of the output.
    // After a failed spawn this closes the last one, so eof_ is set at once and waits return
    // early.
    close(fds[1]);
    out_fd_ = fds[0];
    reader_ = std::thread([this] { read_loop(out_fd_); });
}

// The order matters: killing the child ends its output, which lets the reader return and be
// joined, and only then is the descriptor it reads from closed.
HaNode::~HaNode()
{
    kill();
    if (reader_.joinable())
        reader_.join();
    if (out_fd_ >= 0)
        close(out_fd_);
}

// Text after the last newline stays in part until the next read: "ab\ncd" followed by "ef\n" gives
// the lines "ab" and "cdef".
void HaNode::read_loop(int fd)
{
    std::string part;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        part.append(buf, static_cast<size_t>(n));
        size_t nl;
        std::lock_guard<std::mutex> g(mu_);
        while ((nl = part.find('\n')) != std::string::npos) {
            lines_.push_back(part.substr(0, nl));
            part.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(mu_);
    // Output that ends without a newline still counts as a line, and is added before eof_ is set
    // so that a waiter sees both together.
    if (!part.empty())
        lines_.push_back(part);
    eof_ = true;
    cv_.notify_all();
}

std::string HaNode::wait_line(const std::vector<std::string> &parts, int timeout_ms)
{
    return search(parts, timeout_ms, true);
}

std::string HaNode::find_line(const std::vector<std::string> &parts, int timeout_ms)
{
    return search(parts, timeout_ms, false);
}

// lines_ only grows, so i carries on after each wakeup and no line is tested twice. A failed
// search leaves cursor_ where it was.
std::string HaNode::search(const std::vector<std::string> &parts, int timeout_ms, bool from_cursor)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> g(mu_);
    size_t i = from_cursor ? cursor_ : 0;
    for (;;) {
        for (; i < lines_.size(); ++i) {
            if (line_has_all(lines_[i], parts)) {
                if (from_cursor)
                    cursor_ = i + 1;
                return lines_[i];
            }
        }
        // Tested only after the scan, so a line that is already there is found even with a timeout
        // of 0 or after the process has ended.
        if (eof_ || std::chrono::steady_clock::now() >= deadline)
            return "";
        cv_.wait_until(g, deadline);
    }
}

std::vector<std::string> HaNode::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::vector<std::string> HaNode::lines_with(const std::string &part) const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string &l : lines_)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

void HaNode::skip_to_end()
{
    std::lock_guard<std::mutex> g(mu_);
    cursor_ = lines_.size();
}

void HaNode::kill()
{
    // Without this check a pid_ of -1 would make ::kill signal every process the test may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool HaNode::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return true;
    {
        // End of output stands for the exit here, because read_loop sets eof_ when the pipe
        // closes. The lock is released before waitpid.
        std::unique_lock<std::mutex> g(mu_);
        if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return eof_; }))
            return false;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return true;
}

void print_node_lines(const std::vector<const HaNode *> &nodes, const std::string &skip)
{
    for (const HaNode *n : nodes)
        if (n)
            for (const std::string &l : n->lines())
                if (skip.empty() || l.find(skip) == std::string::npos)
                    std::printf("[%x] %s\n", n->addr(), l.c_str());
}

bool line_has_all(const std::string &line, const std::vector<std::string> &parts)
{
    for (const std::string &p : parts)
        if (line.find(p) == std::string::npos)
            return false;
    return true;
}

// The leading space keeps a key from matching the tail of a longer one, so a key at the very start
// of the line is not found. For key "op" in "x op=1f", p is 1 and the number starts at 1 + 2 + 2 =
// 5, giving 31 in base 16.
uint32_t line_field(const std::string &line, const std::string &key, int base)
{
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos)
        return 0;
    return static_cast<uint32_t>(std::strtoul(line.c_str() + p + key.size() + 2, nullptr, base));
}

}  // namespace kelvo_test
