// Receiving ends for the library's debug output: a SOCK_SEQPACKET socket pair
// whose reading end is drained on a thread (one record per piece, so a long
// dump never blocks on a full buffer), a socket whose peer is closed (every
// send fails), and a temporary file for the redirected output.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_test {

class DebugSocket {
public:
    DebugSocket();
    ~DebugSocket();
    DebugSocket(const DebugSocket &) = delete;
    DebugSocket &operator=(const DebugSocket &) = delete;

    // The descriptor the library writes to.
    int fd() const { return fd_[0]; }
    // Closes the writing end and waits until everything sent was read; then
    // the pieces as received, each with its NUL.
    const std::vector<std::string> &pieces();
    // The pieces joined, each without its terminating NUL.
    std::string text();

private:
    void finish();
    int fd_[2] = {-1, -1};
    bool finished_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> pieces_;
};

// A connected socket whose peer is closed: every send on it fails.
class ClosedSocket {
public:
    ClosedSocket();
    ~ClosedSocket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A temporary file under the test's device root, removed when destroyed.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_; }
    // The whole file as written.
    std::string contents() const;
    // The file cut at each NUL: the pieces written, without their NULs.
    std::vector<std::string> pieces() const;

private:
    int fd_ = -1;
    std::string path_;
};

// A text as it goes out: the text and its NUL.
inline std::string with_nul(const std::string &s)
{
    return s + std::string(1, '\0');
}

// ctime's text of the seconds, with its newline or without (cut).
std::string ctime_text(long secs, bool cut);

}  // namespace kelvo_test
