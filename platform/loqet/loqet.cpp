// Stand-in for the device's debug print: keeps the printed lines in memory so
// that tests can read them back through loqet_ctl.h.
#include "loqet.h"
#include "loqet_ctl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

// Printed lines and pavo calls go into two in-memory queues, which the control calls read back by
// index. Both queues live in one State made on first use, and both are filled through keep, which
// holds each to kKeep entries. Text is formatted during the call, so a reader sees the arguments
// as they were then. Index 0 is the oldest entry still held, so indexes shift once a queue is
// full, and a reset empties both queues.
constexpr size_t kKeep = 4096;

struct Line {
    uint32_t kind;
    // The address is only stored and handed back, never followed.
    const void *mod;
    uint32_t flags;
    std::string text;
};

struct Pavo {
    uint32_t direction;
    uint8_t handle[20];
};

struct State {
    std::deque<Line> lines;
    std::deque<Pavo> pavo;
};

State &state()
{
    // Never deleted, so a print from a destructor at exit still finds its queues.
    static State *s = new State;
    return *s;
}

template <class T>
void keep(std::deque<T> &q, T &&item)
{
    // At 4096 entries the oldest goes first, so the size never passes kKeep.
    if (q.size() == kKeep)
        q.pop_front();
    q.push_back(std::move(item));
}

}  // namespace

extern "C" {

void loqet(uint32_t kind, const void *mod, uint32_t flags, const char *format, ...)
{
    std::string text;
    if (format) {
        va_list ap;
        va_start(ap, format);
        va_list ap2;
        // The measuring pass uses up ap, so the second pass needs its own copy.
        va_copy(ap2, ap);
        int n = std::vsnprintf(nullptr, 0, format, ap);
        va_end(ap);
        if (n > 0) {
            // The extra byte takes the terminator that vsnprintf writes; "id=%d" with 42 gives n =
            // 5, a buffer of 6, then a text of 5.
            text.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(text.data(), text.size(), format, ap2);
            text.resize(static_cast<size_t>(n));
        }
        va_end(ap2);
    }
    keep(state().lines, Line{kind, mod, flags, std::move(text)});
}

void loqet_wrap_pavo_all_filter(uint32_t direction, uint32_t, uint32_t, uint32_t, uint32_t,
                                const void *handle)
{
    Pavo p{};
    p.direction = direction;
    if (handle)
        std::memcpy(p.handle, handle, sizeof p.handle);
    keep(state().pavo, std::move(p));
}

void loqet_ctl_reset(void)
{
    state() = State();
}

uint32_t loqet_ctl_line_count(void) { return static_cast<uint32_t>(state().lines.size()); }

int loqet_ctl_line_get(uint32_t index, char *buf, uint32_t buflen)
{
    auto &q = state().lines;
    if (index >= q.size())
        return -1;
    const std::string &t = q[index].text;
    if (buf && buflen) {
        // One byte is left for the terminator: "hello" with buflen 4 copies "hel" and still
        // returns 5.
        size_t n = std::min<size_t>(t.size(), buflen - 1);
        std::memcpy(buf, t.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(t.size());
}

int loqet_ctl_line_args(uint32_t index, uint32_t *kind, const void **mod, uint32_t *flags)
{
    auto &q = state().lines;
    if (index >= q.size())
        return -1;
    if (kind)
        *kind = q[index].kind;
    if (mod)
        *mod = q[index].mod;
    if (flags)
        *flags = q[index].flags;
    return 0;
}

uint32_t loqet_ctl_pavo_count(void) { return static_cast<uint32_t>(state().pavo.size()); }

int loqet_ctl_pavo_get(uint32_t index, uint32_t *direction, uint8_t handle[20])
{
    auto &q = state().pavo;
    if (index >= q.size())
        return -1;
    if (direction)
        *direction = q[index].direction;
    if (handle)
        std::memcpy(handle, q[index].handle, sizeof q[index].handle);
    return 0;
}

}  // extern "C"
