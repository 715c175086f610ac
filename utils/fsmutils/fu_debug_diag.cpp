// Diagnostics used by the engine and the transport wrappers.
#include "fu_debug_diag.h"

#include "fsm_engine.h"
#include "global.h"

// Wraps the packed time fields of a transition-log entry in plain functions and keeps two
// process-wide output settings. The setters hand over to the engine's helpers, while the getters
// take the bytes apart here. The drop query and its two switches keep no state.
int fu_fsm_log_sock_id = -1;
int redirect_debug_fd = 0;

namespace {

const u8 *bytes(const fu_fsm_log_entry_t *e)
{
    return reinterpret_cast<const u8 *>(e);
}

}  // namespace

extern "C" void fu_log_set_usecs(fu_fsm_log_entry_t *entry, u32 usecs)
{
    fu_fsm_log_entry_set_usecs(entry, usecs);
}

extern "C" void fu_log_set_secs(fu_fsm_log_entry_t *entry, u32 secs)
{
    fu_fsm_log_entry_set_secs(entry, secs);
}

extern "C" void fu_log_set_timestamp(fu_fsm_log_entry_t *entry, const struct timeval *tv)
{
    fu_fsm_log_entry_set_usecs(entry, (u32)tv->tv_usec);
    fu_fsm_log_entry_set_secs(entry, (u32)tv->tv_sec);
}

extern "C" u32 fu_log_get_secs(const fu_fsm_log_entry_t *entry)
{
    u32 secs;
    // Copied, since entries are 10 bytes long and so not each one in an array can be 4-byte
    // aligned.
    memcpy(&secs, bytes(entry), sizeof secs);
    return secs;
}

extern "C" u32 fu_log_get_usecs(const fu_fsm_log_entry_t *entry)
{
    const u8 *b = bytes(entry);
    // Twenty bits, low byte first: 0x3f, 0x42 and a low nibble of 0xf give 0xf423f, which is
    // 999999.
    return (u32)b[4] | ((u32)b[5] << 8) | ((u32)(b[6] & 0x0f) << 16);
}

extern "C" u32 fu_debug_pavo_rx_tx_drop(u32, u32, u32, void *)
{
    return 0;
}

extern "C" u32 fu_debug_enable_pavo_rx_tx_drop(void)
{
    return 0;
}

extern "C" u32 fu_debug_disable_pavo_rx_tx_drop(void)
{
    return 0;
}

extern "C" void fu_fsm_trace_pavo_msg(int v)
{
    fu_global.pavo_trace = (u32)v;
}

extern "C" int fu_get_fsm_log_sock_id(void)
{
    return fu_fsm_log_sock_id;
}

extern "C" void fu_fsm_redirect_debug_fd(int value)
{
    redirect_debug_fd = value;
}
