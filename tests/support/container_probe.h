// Probes for container tests: count failed assertions, allocations and live
// blocks of a memory type, and make the next allocation fail.  All of them
// go through the stand-ins' control headers.
#ifndef KELVO_TEST_CONTAINER_PROBE_H
#define KELVO_TEST_CONTAINER_PROBE_H

#include <cstdint>

#include "fu_debug.h"
#include "fu_types.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

namespace kelvo_test {

// Failed FSM_ASSERTs since construction: each one writes one record to the
// library's error-log history.  Construction clears what the history stand-in
// has kept, so only one counter may be live at a time.
class AssertCounter {
public:
    AssertCounter() { mirbo_ctl_reset(); }
    int count() const
    {
        int n = 0;
        const uint32_t calls = mirbo_ctl_log_call_count();
        for (uint32_t i = 0; i < calls; i++) {
            mirbo_ctl_log_call_t call{};
            mirbo_ctl_log_call_get(i, &call, nullptr, 0);
            if (call.uuid == FU_UUID && call.event == FU_ERROR_LOG_EVENT)
                n++;
        }
        return n;
    }
};

// Allocation calls (also failed ones) made since construction.
class AllocCounter {
public:
    AllocCounter() : start_(kolt_ctl_alloc_calls()) {}
    int count() const { return static_cast<int>(kolt_ctl_alloc_calls() - start_); }

private:
    uint32_t start_;
};

// Live blocks of one memory type of the library, relative to construction.
class LiveBlocks {
public:
    explicit LiveBlocks(uint32_t type) : type_(type), start_(now(type)) {}
    int count() const { return static_cast<int>(now(type_)) - static_cast<int>(start_); }

private:
    static uint32_t now(uint32_t type) { return kolt_ctl_live_blocks(FU_UUID, type); }
    uint32_t type_;
    uint32_t start_;
};

// The library's next allocation fails; later ones succeed again.
inline void fail_next_alloc() { kolt_ctl_fail_alloc(0, 1); }
// Drops an injected allocation failure that was not used up.
inline void reset_alloc_failures() { kolt_ctl_fail_alloc(0, 0); }

} // namespace kelvo_test

#endif // KELVO_TEST_CONTAINER_PROBE_H
