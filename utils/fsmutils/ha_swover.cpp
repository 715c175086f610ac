// Switchover state as the priority select asks for it.  The replies
// themselves belong to the system manager's switchover handling; until it
// keeps the switchover messages, answering marks the reply as sent.
#include "global.h"
#include "ha.h"

namespace {

bool swover_pending(u32 tenx_index)
{
    const u32 f = fu_global.ha_flags[tenx_index];
    return (f & FU_HA_FLAG_SWOVER_PENDING) && !(f & FU_HA_FLAG_SWOVER_DONE_SENT);
}

} // namespace

extern "C" u32 fu_is_swover_in_progress(void)
{
    if (fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE) {
        for (u16 t = 1; t <= 5; ++t)
            if (!fu_tenx_is_active_like(t) && swover_pending(t - 1u))
                return 1;
        return 0;
    }
    const u16 own = fu_global.tenx_id;
    if (own < 1 || own > 5 || fu_tenx_is_active_like(own))
        return 0;
    return swover_pending(own - 1u) ? 1 : 0;
}

extern "C" void fu_ha_switchover_processed(void)
{
    for (u16 t = 1; t <= 5; ++t) {
        if (!swover_pending(t - 1u))
            continue;
        if (fu_tenx_is_active_like(t) && !(fu_global.flags & FU_GLOBAL_FLAG_SWOVER_AT_PRE))
            continue;
        fu_global.ha_flags[t - 1u] |= FU_HA_FLAG_SWOVER_DONE_SENT;
    }
}
