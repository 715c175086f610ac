// Receive profiling per opcode: call counts, total and longest handling time.
#include "fsm.h"

#include <stdio.h>
#include <sys/time.h>

#include "global.h"

namespace {

constexpr u32 kUsecPerSec = 1000000;

}  // namespace

// Stores the start time in the record itself, so a second call on the same record before
// fu_pavo_recv_hook_after overwrites the first start.
extern "C" void fu_pavo_recv_hook_before(fu_pavo_msg_info_t *info)
{
    if (!info)
        return;
    info->prof_calls++;
    struct timeval now;
    gettimeofday(&now, nullptr);
    info->prof_start.tv_sec = (u32)now.tv_sec;
    info->prof_start.tv_usec = (u32)now.tv_usec;
}

extern "C" void fu_pavo_recv_hook_after(fu_pavo_msg_info_t *info)
{
    if (!info)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Both operands are cut to 32 bits, so the difference stays right even if the seconds counter
    // wraps between the two hooks.
    s32 sec = (s32)((u32)now.tv_sec - info->prof_start.tv_sec);
    s32 usec = (s32)((u32)now.tv_usec - info->prof_start.tv_usec);
    // Borrows a second when the microseconds run backwards: 10 s 900000 to 12 s 100000 gives 2 s
    // and -800000, then 1 s 200000.
    if (usec < 0) {
        usec += (s32)kUsecPerSec;
        sec -= 1;
    }
    if (sec > (s32)info->prof_max.tv_sec || (sec == (s32)info->prof_max.tv_sec && usec > (s32)info->prof_max.tv_usec)) {
        info->prof_max.tv_sec = (u32)sec;
        info->prof_max.tv_usec = (u32)usec;
    }
    info->prof_total.tv_sec += (u32)sec;
    info->prof_total.tv_usec += (u32)usec;
    // One carry is enough because both addends are below a million: 700000 + 600000 becomes 300000
    // and one more second.
    if (info->prof_total.tv_usec > kUsecPerSec - 1) {
        info->prof_total.tv_usec -= kUsecPerSec;
        info->prof_total.tv_sec++;
    }
}

// A negative index writes the heading and returns the record count, even without a buffer; other
// indexes return the length of that record's row.
extern "C" int fu_pavo_get_prof_data(char *buf, u32 size, s32 index)
{
    u32 count = fu_global.pavo_msg_info_count;
    if (index < 0) {
        if (buf && size)
            snprintf(buf, size, "pavo_info: %-50s   %-6s   %-14s   %-14s\n", "Opcode", "Calls", "Total Time",
                     "Max Time");
        return (int)count;
    }
    if ((u32)index >= count || !fu_global.pavo_msg_info || !buf || size == 0)
        return 0;
    const fu_pavo_msg_info_t *info = &fu_global.pavo_msg_info[index];
    // An opcode never received yields 0, so a caller walking the indexes must skip it rather than
    // stop there.
    if (info->prof_calls == 0)
        return 0;
    int n = snprintf(buf, size, "pavo_info: %-50s   %-6d   %-7u %-6u   %-7u %-6u", fu_opc_name(info->opcode),
                     (int)info->prof_calls, info->prof_total.tv_sec, info->prof_total.tv_usec, info->prof_max.tv_sec,
                     info->prof_max.tv_usec);
    if (n < 0)
        return 0;
    // What was written, not what would have been.
    return (u32)n < size ? n : (int)(size - 1);
}
