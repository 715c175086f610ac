// The time-stamp counter, read in one place so that tests can stand a fake
// counter in for the CPU's.
#include "fu_time.h"

#include <time.h>
#include <x86intrin.h>

namespace {

enum class Source { cpu, fake, monotonic };

Source source = Source::cpu;
u64 fake_value;
u64 reads;

} // namespace

extern "C" {

u64 fu_tsc_read(void)
{
    ++reads;
    switch (source) {
    case Source::fake:
        return fake_value;
    case Source::monotonic: {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
    }
    case Source::cpu:
        break;
    }
    return __rdtsc();
}

void fu_tsc_hook_set(u64 value)
{
    source = Source::fake;
    fake_value = value;
    reads = 0;
}

void fu_tsc_hook_advance(u64 cycles)
{
    fake_value += cycles;
}

void fu_tsc_hook_follow_monotonic(void)
{
    source = Source::monotonic;
    reads = 0;
}

void fu_tsc_hook_restore(void)
{
    source = Source::cpu;
    reads = 0;
}

u64 fu_tsc_hook_reads(void)
{
    return reads;
}

} // extern "C"
