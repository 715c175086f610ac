/*
 * Provides descriptors for debug output to be written to and turns what arrived into strings.
 * DebugSocket collects records on its own thread, and asking for them ends the stream, so all
 * writing must come first. TempFile can be read at any time while it exists, since reading leaves
 * it open.
 */
#include "debug_sock.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvo_test {

DebugSocket::DebugSocket()
{
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd_), 0);
    reader_ = std::thread([this] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            ssize_t n = recv(fd_[1], buf.data(), buf.size(), 0);
            // Zero is the end of the stream, but an empty record would look the same and stop the
            // reader too.
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lock(mu_);
            pieces_.emplace_back(buf.data(), static_cast<size_t>(n));
        }
    });
}

DebugSocket::~DebugSocket()
{
    finish();
}

void DebugSocket::finish()
{
    // pieces() and the destructor both come here; the flag keeps the thread from being joined and
    // the descriptors from being closed twice.
    if (finished_)
        return;
    finished_ = true;
    // The reader sees the end of the stream once the writing end is gone.
    shutdown(fd_[0], SHUT_WR);
    close(fd_[0]);
    reader_.join();
    close(fd_[1]);
}

const std::vector<std::string> &DebugSocket::pieces()
{
    finish();
    // The reader has been joined, so the list no longer changes and needs no lock.
    return pieces_;
}

std::string DebugSocket::text()
{
    std::string out;
    for (const std::string &p : pieces()) {
        EXPECT_FALSE(p.empty());
        EXPECT_EQ(p.back(), '\0') << p;
        out.append(p, 0, p.empty() ? 0 : p.size() - 1);
    }
    return out;
}

ClosedSocket::ClosedSocket()
{
    int fd[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0);
    close(fd[1]);
    fd_ = fd[0];
}

ClosedSocket::~ClosedSocket()
{
    close(fd_);
}

TempFile::TempFile()
{
    std::string tmpl = device_root() + "/debug_out_XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    EXPECT_GE(fd_, 0) << tmpl;
    path_ = name.data();
}

TempFile::~TempFile()
{
    close(fd_);
    unlink(path_.c_str());
}

std::string TempFile::contents() const
{
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
        // pread leaves the file offset alone, so later writes through the same descriptor continue
        // where they were.
        ssize_t n = pread(fd_, buf, sizeof buf, off);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

std::vector<std::string> TempFile::pieces() const
{
    std::vector<std::string> out;
    const std::string all = contents();
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            // Only a NUL completes a piece: "a", NUL, NUL, "b" gives "a" and an empty piece,
            // without the "b".
            out.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

std::string ctime_text(long secs, bool cut)
{
    char buf[64];
    time_t t = static_cast<time_t>(secs);
    if (ctime_r(&t, buf) == nullptr)
        return "";
    std::string s = buf;
    if (cut && !s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace kelvo_test
