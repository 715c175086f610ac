#include "foundation_env.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "kolt_ctl.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "syserr2str_ctl.h"
#include "test_env.h"

namespace kelvo_test {

void reset_foundation_stand_ins()
{
    mirbo_ctl_reset();
    loqet_ctl_reset();
    kolt_ctl_reset();
    syserr2str_ctl_reset();
}

void set_debug_history(bool on)
{
    // The value is inverted compared with set_debug_print: on passes 0 here and 1 there.
    mirbo_ctl_set_hist_check(0xffffffffu, on ? 0 : 1);
}

void set_debug_print(bool on)
{
    mirbo_ctl_set_level(0xffffffffu, on ? 1 : 0);
}

std::vector<DebugEvent> debug_events()
{
    std::vector<DebugEvent> out;
    for (uint32_t i = 0; i < mirbo_ctl_event_count(); ++i) {
        DebugEvent e{};
        // The first call only asks for the length; the second fills the buffer sized from it.
        uint32_t len = mirbo_ctl_event_get(i, &e.code, nullptr, 0);
        e.bytes.resize(len);
        mirbo_ctl_event_get(i, nullptr, e.bytes.data(), len);
        e.length = len;
        // The first four bytes are the level and the rest is text up to a NUL or the end, so a
        // 7-byte record has at most 3 characters of text.
        if (len >= 4)
            std::memcpy(&e.level, e.bytes.data(), 4);
        if (len > 4) {
            const char *t = reinterpret_cast<const char *>(e.bytes.data() + 4);
            e.text.assign(t, strnlen(t, len - 4));
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> loqet_lines()
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < loqet_ctl_line_count(); ++i) {
        int n = loqet_ctl_line_get(i, nullptr, 0);
        // One byte more than the line length leaves room for a terminator, which the later resize
        // cuts off.
        std::string s(static_cast<size_t>(n) + 1, '\0');
        loqet_ctl_line_get(i, s.data(), static_cast<uint32_t>(s.size()));
        s.resize(static_cast<size_t>(n));
        out.push_back(std::move(s));
    }
    return out;
}

std::string assert_file_path()
{
    return device_root() + "/log/assert-backtrace";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace kelvo_test

#include <fcntl.h>
#include <unistd.h>

namespace kelvo_test {

// A size of -1 means the file is absent, which keeps a missing file distinct from an empty one.
AssertFileGuard::AssertFileGuard()
    : existed_(file_size(assert_file_path()) >= 0), saved_(read_file(assert_file_path()))
{
}

AssertFileGuard::~AssertFileGuard()
{
    const std::string path = assert_file_path();
    struct stat st;
    // A test may have put a directory in the file's place; it has to go first, since neither
    // unlink nor the stream below can replace it. rmdir removes it only when empty.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        rmdir(path.c_str());
    if (!existed_) {
        unlink(path.c_str());
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << saved_;
}

void AssertFileGuard::clear()
{
    resize(0);
}

void AssertFileGuard::resize(long size)
{
    const std::string path = assert_file_path();
    // O_TRUNC discards the old content, so after ftruncate the file holds only zero bytes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (size > 0 && ftruncate(fd, size) != 0) {
        // leave it empty; the caller's size check shows it
    }
    close(fd);
}

}  // namespace kelvo_test
