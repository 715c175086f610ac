// Feature status and command-line registration of a conditional service that
// stands for a feature: the command shell's parse tree and the SNMP agent's
// feature while the service runs, the feature manager's up and down.  Only the
// active node talks to these services; each registration call, which may block
// long, is bracketed by heartbeats.
#include "fu_hadro.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "fu_debug.h"
#include "fu_time.h"
#include "global.h"
#include "hadro.h"
#include "pavo.h"
#include "snmpapi.h"
#include "ulf.h"
#include "yoth.h"

namespace {

// The time of day in ctime form (with its line end).
const char *now_text(char *buf)
{
    struct timeval tv{};
    fu_fsm_get_time_of_day(&tv, nullptr);
    time_t t = tv.tv_sec;
    return ctime_r(&t, buf) ? buf : "\n";
}

// One registration call between two heartbeats, traced and printed.  The
// printed start line ends with "at %s" (start_tail) and the last printed line
// of a finished call with "at %s" (done_tail); the register texts carry a
// blank before their line end.
int bracketed_call(int (*call)(uint32_t, uint32_t), const char *name, bool reg)
{
    static const char fn[] = "fu_ulf_condnal_yothpar_update";
    char tbuf[32];
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: starting %s \n", fn, name);
    printf(reg ? "%s: starting %s at %s \n" : "%s: starting %s at %s\n", fn, name, now_text(tbuf));
    fu_check_n_send_hadro_heartbeat(0);
    int rc = call(fu_global.pavo_q, fu_global.conditional_data.feature);
    fu_check_n_send_hadro_heartbeat(0);
    u32 r = static_cast<u32>(rc);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: done %s rcode[%x][%s] \n", fn, name, r, fu_syserr_text(r).text);
    return rc;
}

u32 register_pair(int (*shell)(uint32_t, uint32_t), const char *shell_name, int (*snmp)(uint32_t, uint32_t),
                  const char *snmp_name, bool reg)
{
    static const char fn[] = "fu_ulf_condnal_yothpar_update";
    char tbuf[32];
    u32 r = static_cast<u32>(bracketed_call(shell, shell_name, reg));
    printf("%s: done %s rcode[%x][%s] \n", fn, shell_name, r, fu_syserr_text(r).text);
    r = static_cast<u32>(bracketed_call(snmp, snmp_name, reg));
    printf(reg ? "%s: done %s rcode[%x][%s] at %s \n" : "%s: done %s rcode[%x][%s] at %s\n", fn, snmp_name, r,
           fu_syserr_text(r).text, now_text(tbuf));
    return r;
}

}  // namespace

extern "C" u32 fu_ulf_condnal_yothpar_update(u32 op)
{
    static const char fn[] = "fu_ulf_condnal_yothpar_update";
    if (!(fu_global.conditional_data.flags & FU_CONDNAL_FLAG_FEATURE))
        return 0;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: register state[%x]\n", fn, op);
    printf("%s: register state[%x]\n", fn, op);
    if (op == 2) {
        if (pavo_is_pre_unbind(fu_global.pavo_q) != 0 || !fu_own_tenx_is_active_like())
            return 0;
        return register_pair(yoth_deregister_parse_tree, "yoth_deregister_parse_tree", snmp_deregister_feature,
                             "snmp_deregister_feature", false);
    }
    if (op == 1) {
        if (pavo_is_pre_unbind(fu_global.pavo_q) != 0 || hadro_conditional_srv_was_handshake_done() == 1 ||
            !fu_own_tenx_is_active_like())
            return 0;
        return register_pair(yoth_register_parse_tree, "yoth_register_parse_tree", snmp_register_feature,
                             "snmp_register_feature", true);
    }
    return 0;
}

extern "C" u32 fu_ulf_notify_feature_status(u32 state, u32 status)
{
    static const char fn[] = "fu_ulf_notify_feature_status";
    if (!(fu_global.conditional_data.flags & FU_CONDNAL_FLAG_FEATURE))
        return 0;
    if (fu_own_tenx_is_active_like()) {
        int rc = ulf_notify_feature_status(fu_global.pavo_q, fu_global.conditional_data.feature, state, status);
        if (rc != 0)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "ulf_notify_feature_status: Error[%s]\n",
                          fu_syserr_text(static_cast<u32>(rc)).text);
    } else {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: ignore ulf as standby\n", fn);
    }
    return 0;
}
