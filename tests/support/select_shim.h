// A select() for the test program that forwards to the system's one and
// records every call; in virtual mode time is the library's fake counter
// (one cycle per nanosecond: fu_cpu_khz 1,000,000) and waits take no real
// time.  Linking this unit replaces select for the whole process, the
// library included.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo_test {

struct SelectCall {
    int nfds;
    std::vector<int> fds;   // the read set handed in
    bool has_timeout;
    int64_t timeout_us;     // as handed in
};

class SelectShim {
public:
    // Forgets the calls and the script; virtual mode off, the real counter back.
    static void reset();
    // Virtual mode: the fake counter starts at start_ns and fu_cpu_khz is
    // set to 1,000,000.  A select polls the real descriptors with timeout 0;
    // when nothing is ready it advances the counter by its timeout (or to the
    // next scripted write, which it then makes), writes back the time not
    // slept, and fails the test on a NULL timeout with nothing scripted.
    static void start_virtual(uint64_t start_ns);
    // A one-byte write to fd at virtual time at_ns (in order of time).
    static void script_write(uint64_t at_ns, int fd);
    // The virtual time (the fake counter).
    static uint64_t now_ns();
    static const std::vector<SelectCall> &calls();
    static void clear_calls();
};

}  // namespace kelvo_test
