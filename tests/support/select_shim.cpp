// The recording select of the test programs that use SelectShim.
#include "select_shim.h"

#include "fsmutils.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);

struct Scripted {
    uint64_t at;
    int fd;
};

// now mirrors the library's fake counter; advance() moves both by the same amount, so they stay
// equal as long as time moves only through it.
struct ShimState {
    bool virtual_mode = false;
    uint64_t now = 0;
    std::vector<kelvo_test::SelectCall> calls;
    std::deque<Scripted> script;
};

// Built on first use, so a select made during another unit's static set-up already finds a valid
// state.
ShimState &state()
{
    static ShimState s;
    return s;
}

select_fn real_select()
{
    // RTLD_NEXT searches past this program's own definition; a plain call to select would come
    // back to the function below.
    static select_fn fn = reinterpret_cast<select_fn>(dlsym(RTLD_NEXT, "select"));
    return fn;
}

void advance(uint64_t ns)
{
    state().now += ns;
    fu_tsc_hook_advance(ns);
}

}  // namespace

extern "C" int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv)
{
    ShimState &s = state();
    kelvo_test::SelectCall c{nfds, {}, tv != nullptr, tv ? tv->tv_sec * 1000000LL + tv->tv_usec : 0};
    for (int fd = 0; rd != nullptr && fd < nfds; ++fd)
        if (FD_ISSET(fd, rd))
            c.fds.push_back(fd);
    // Recorded before the mode is looked at, so forwarded calls are logged too.
    s.calls.push_back(c);
    if (!s.virtual_mode)
        return real_select()(nfds, rd, wr, ex, tv);
    // The real select overwrites the read set, and a poll that finds nothing leaves it empty. The
    // copy lets each later poll ask for the same descriptors again.
    fd_set saved;
    FD_ZERO(&saved);
    if (rd != nullptr)
        saved = *rd;
    struct timeval zero = {0, 0};
    // A ready descriptor or an error returns at once: no virtual time passes and tv keeps its
    // value.
    int rc = real_select()(nfds, rd, wr, ex, &zero);
    if (rc != 0)
        return rc;
    if (tv == nullptr && s.script.empty()) {
        ADD_FAILURE() << "select without a timeout and nothing scripted";
        errno = EINTR;
        return -1;
    }
    // Nanoseconds still to wait; UINT64_MAX stands for no timeout and is never counted down.
    uint64_t left = tv ? static_cast<uint64_t>(tv->tv_sec) * 1000000000ull +
                             static_cast<uint64_t>(tv->tv_usec) * 1000ull
                       : UINT64_MAX;
    // Makes the writes that fall due within the wait, one exactly at its end included. With now
    // 1000, left 5000 and a write at 4000, time advances by 3000 and 2000 stays left. The NULL
    // test comes first, so now + left is not computed with UINT64_MAX.
    while (!s.script.empty() && (tv == nullptr || s.script.front().at <= s.now + left)) {
        const Scripted w = s.script.front();
        s.script.pop_front();
        // A write whose time has already passed is made without moving the clock, which therefore
        // never runs backwards.
        if (w.at > s.now) {
            const uint64_t step = w.at - s.now;
            advance(step);
            if (left != UINT64_MAX)
                left -= step;
        }
        const char b = 'x';
        ssize_t n = write(w.fd, &b, 1);
        (void)n;
        if (rd != nullptr)
            *rd = saved;
        rc = real_select()(nfds, rd, wr, ex, &zero);
        // A write to a descriptor outside the caller's sets leaves rc at 0, and the loop goes on
        // to the next one.
        if (rc != 0) {
            if (tv != nullptr) {
                // Hands back the time not slept, cut to whole microseconds: 2500 ns left becomes 0
                // s and 2 us.
                tv->tv_sec = static_cast<time_t>(left / 1000000000ull);
                tv->tv_usec = static_cast<suseconds_t>((left % 1000000000ull) / 1000ull);
            }
            return rc;
        }
    }
    if (tv == nullptr) {
        ADD_FAILURE() << "select without a timeout and no scripted write made a descriptor ready";
        errno = EINTR;
        return -1;
    }
    // Nothing became ready, so the rest of the timeout passes in one step and the call ends like a
    // timed-out select, with an empty read set.
    advance(left);
    *tv = timeval{0, 0};
    if (rd != nullptr)
        FD_ZERO(rd);
    return 0;
}

namespace kelvo_test {

void SelectShim::reset()
{
    ShimState &s = state();
    s.virtual_mode = false;
    s.calls.clear();
    s.script.clear();
    fu_tsc_hook_restore();
}

void SelectShim::start_virtual(uint64_t start_ns)
{
    ShimState &s = state();
    s.virtual_mode = true;
    s.now = start_ns;
    // 1,000,000 kHz is 10^9 cycles a second, so one counter cycle equals one nanosecond.
    fu_cpu_khz = 1000000;
    fu_tsc_hook_set(start_ns);
}

void SelectShim::script_write(uint64_t at_ns, int fd)
{
    // Appended without sorting, and select looks only at the front: an early write queued behind a
    // later one waits for it.
    state().script.push_back(Scripted{at_ns, fd});
}

uint64_t SelectShim::now_ns()
{
    return state().now;
}

// A reference to the live log: later selects extend it and clear_calls empties it, so copy it to
// keep a snapshot.
const std::vector<SelectCall> &SelectShim::calls()
{
    return state().calls;
}

void SelectShim::clear_calls()
{
    state().calls.clear();
}

}  // namespace kelvo_test
