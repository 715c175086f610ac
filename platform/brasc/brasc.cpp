// The platform manager's CPU speed: time-stamp-counter ticks per millisecond,
// measured against CLOCK_MONOTONIC, or forced by the control header or by
// KELVO_BRASC_CPU_KHZ.
#include "brasc.h"
#include "brasc_ctl.h"
#include "standin_calls.hpp"

#include <x86intrin.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

enum Fn : int { F_get_cpu_speed_in_khz };

struct State {
    standin::Calls calls{{"brasc_cmn_get_cpu_speed_in_khz"}};
    bool forced = false;
    int64_t forced_khz = 0;
    uint32_t measured = 0;
};

State &st()
{
    static State *s = new State;
    return *s;
}

uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One end of the window: a counter read between two clock reads that lie less
// than 20 microseconds apart, so that a preemption between the reads does not
// skew the pairing.  The clock time is the middle of the two reads.
void sample(uint64_t *tsc, uint64_t *ns)
{
    constexpr uint64_t kMaxGapNs = 20000;
    for (int tries = 0;; ++tries) {
        uint64_t a = mono_ns();
        uint64_t t = __rdtsc();
        uint64_t b = mono_ns();
        if (b - a < kMaxGapNs || tries >= 1000) {
            *tsc = t;
            *ns = a + (b - a) / 2;
            return;
        }
    }
}

uint32_t measure()
{
    constexpr uint64_t kWindowNs = 5000000;  // 5 ms
    uint64_t t0, n0, t1, n1;
    sample(&t0, &n0);
    do {
        sample(&t1, &n1);
    } while (n1 - n0 < kWindowNs);
    uint64_t khz = (t1 - t0) * 1000000u / (n1 - n0);
    return khz > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(khz);
}

// The answer forced by KELVO_BRASC_CPU_KHZ; false when it is not set.
bool env_forced(int64_t *khz)
{
    const char *v = std::getenv("KELVO_BRASC_CPU_KHZ");
    if (v == nullptr || *v == '\0') return false;
    *khz = std::strtoll(v, nullptr, 10);
    return true;
}

}  // namespace

extern "C" {

int brasc_cmn_get_cpu_speed_in_khz(uint32_t *khz)
{
    State &s = st();
    standin::Fault ft;
    if (s.calls.fail(F_get_cpu_speed_in_khz, &ft)) {
        errno = ft.err;
        return ft.result;
    }
    if (khz == nullptr) return -EINVAL;
    int64_t forced = 0;
    if (s.forced) {
        forced = s.forced_khz;
    } else if (!env_forced(&forced)) {
        if (s.measured == 0) s.measured = measure();
        *khz = s.measured;
        return 0;
    }
    if (forced < 0) return forced < INT32_MIN ? INT32_MIN : static_cast<int>(forced);
    *khz = forced > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(forced);
    return 0;
}

void brasc_ctl_reset(void)
{
    st().calls.reset();
    st().forced = false;
    st().forced_khz = 0;
}

void brasc_ctl_force_cpu_khz(int64_t khz)
{
    st().forced = true;
    st().forced_khz = khz;
}

uint32_t brasc_ctl_measured_cpu_khz(void)
{
    if (st().measured == 0) st().measured = measure();
    return st().measured;
}

STANDIN_CTL_CALL_FUNCS(brasc, st().calls)

}  // extern "C"
