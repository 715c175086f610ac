/*
 * Runs one test of the current program again in a separate process and reports how it ended.
 * run_in_child sets an environment variable before the exec, and in_child looks for it, so the
 * same test body can take a different branch in the child. Output and errors come back over two
 * pipes that are read together until both close or time runs out; only then is the process reaped
 * and its status decoded. The remaining helpers prepare input for a child and check the order of
 * its output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_env.h"

namespace kelvo_test {

namespace {

constexpr char kChildVar[] = "KELVO_CHILD_TEST";

// A child's standard output is unbuffered from its start, before any test
// code runs.
struct UnbufferedInChild {
    UnbufferedInChild()
    {
        if (std::getenv(kChildVar))
            std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
} unbuffered_in_child;

// Gives "Suite.Name", the form that --gtest_filter takes, or an empty string when no test is
// running.
std::string current_test()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// Does a single read, which blocks on an empty pipe, so call it only after poll has reported the
// descriptor. End of file or a real error clears *open; EINTR and EAGAIN leave it set for another
// round.
void drain(int fd, std::string *into, bool *open)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into->append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        *open = false;
}

}  // namespace

bool in_child()
{
    return std::getenv(kChildVar) != nullptr;
}

ChildResult run_in_child(const EnvList &env, const std::string &test, int timeout_ms)
{
    ChildResult r;
    std::string name = test.empty() ? current_test() : test;
    // A device root of the child's own, unless the caller hands one in (a
    // child that restarts on the stores of another).
    bool own_root = true;
    for (const auto &kv : env)
        if (kv.first == kDeviceRootEnv) {
            r.device_root = kv.second;
            own_root = false;
        }
    if (own_root)
        r.device_root = make_temp_folder();
    std::string filter = "--gtest_filter=" + name;

    // O_CLOEXEC drops the child's original pipe ends at exec, while the copies that dup2 puts on
    // descriptors 1 and 2 stay open.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        setenv(kChildVar, "1", 1);
        setenv(kDeviceRootEnv, r.device_root.c_str(), 1);
        // Applied last, so an entry of env overrides the two variables set above.
        for (const auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), (char *)nullptr);
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent, which then sees exit code 127.
        _exit(127);
    }
    // While the parent held these write ends, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // The time left is computed anew each round, so neither steady output nor an interrupted
        // poll extends the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(out_pipe[0], &r.out, &out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(err_pipe[0], &r.err, &err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child has been reaped by now, so it no longer uses the folder being removed.
    if (own_root)
        remove_tree(r.device_root);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::string write_temp_file(const std::string &name, const std::string &text)
{
    static unsigned serial = 0;
    std::string dir = device_root() + "/files-" + std::to_string(++serial);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

bool has_in_order(const std::string &out, const std::vector<std::string> &texts, std::string *missing)
{
    size_t pos = 0;
    for (const std::string &t : texts) {
        size_t at = out.find(t, pos);
        if (at == std::string::npos) {
            if (missing)
                *missing = t;
            return false;
        }
        // The search resumes behind the match, so texts cannot overlap: "ab" then "b" fails on
        // "ab" but succeeds on "abb".
        pos = at + t.size();
    }
    return true;
}

}  // namespace kelvo_test
