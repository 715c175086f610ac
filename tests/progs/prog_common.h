// What the test services that kelvo_test::HaNode starts share: the start of
// the process, a start-up argument of one queue and the wait of their
// dequeue loops.
#pragma once

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsmutils.h"
#include "hadro.h"
#include "pavo_ctl.h"

namespace kelvo_test::prog {

// The process dies with the test that started it and writes its lines
// unbuffered; false when another process than that test is its parent.
inline bool begin()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char *parent = std::getenv("HA_SERVICE_PARENT");
    if (parent && static_cast<pid_t>(std::atoi(parent)) != getppid())
        return false;
    setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}

// A start-up argument with one queue (the main queue and the only own SAP),
// the callbacks, and the start-up flags of HA_SERVICE_FLAGS.
template <size_t N>
void fill_arg(fu_global_init_arg_t *arg, fu_pavo_msg_info_t (&info)[N], u32 queue, u32 *saps, u32 uuid,
              decltype(arg->dequeue) dequeue, decltype(arg->demux) demux,
              decltype(arg->free_demux_list) free_demux_list)
{
    std::memset(arg, 0, sizeof *arg);
    arg->pavo_msg_info = info;
    arg->pavo_msg_info_count = N;
    arg->dequeue = dequeue;
    arg->demux = demux;
    arg->free_demux_list = free_demux_list;
    arg->pavo_q = queue;
    arg->own_sap_count = 1;
    arg->own_saps = saps;
    arg->uuid = uuid;
    const char *flags = std::getenv("HA_SERVICE_FLAGS");
    arg->flags = flags ? static_cast<u32>(std::strtoul(flags, nullptr, 0)) : 0;
}

// The standby's held messages (requests and responses waiting for their
// pair).
inline u32 held_count()
{
    u32 n = 0, key = 0, next = 0;
    void *data = nullptr;
    if (fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data) != FU_OK)
        return 0;
    do {
        ++n;
        if (fu_hashtable_traverse(&fu_global.stdby_ht, key, &next, &data) != FU_OK)
            break;
        key = next;
    } while (true);
    return n;
}

// What the priority select does at idle until it exists: a due switchover
// reply, and the end of a switchover taken at its first message.
inline void switchover_at_idle()
{
    if (fu_is_swover_in_progress())
        fu_ha_switchover_processed();
    if (fu_global.ha_flags[fu_global.tenx_id - 1] & FU_HA_FLAG_SWOVER_AT_PRE)
        kelvo_pre_switchover_done(fu_global.tenx_id);
}

// One wait of a dequeue loop for its queue: at most 200 ms, cut to the next
// heartbeat (which is sent when due).
inline void wait_for_queue()
{
    u32 wait = 200;
    if (is_parent_hadro && hadro_heartbeat_timeout_get() != 0) {
        u32 left = fu_hadro_update_and_send_heartbeat(0);
        if (left < wait)
            wait = left ? left : 1;
    }
    pavo_ctl_wait(static_cast<int>(wait));
}

}  // namespace kelvo_test::prog
