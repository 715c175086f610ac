// The end of a line card's non-disruptive upgrade: the system manager's
// recovery request, answered with the application's hook, and its recovered
// notice, which returns the message's tenx to the normal line-card state.
#include <dlfcn.h>
#include <stdio.h>

#include "fu_debug.h"
#include "fu_hadro.h"
#include "global.h"
#include "global_internal.h"
#include "ha.h"
#include "hadro.h"
#include "pavo.h"

namespace {

constexpr unsigned kPrefixRoom = 126;

typedef u32 (*fu_ndu_hook_t)(pavo_msg_t *msg);

// The hook named by the prefix (its first 126 characters) and the suffix, or NULL.
fu_ndu_hook_t find_hook(const char *suffix)
{
    dlerror();
    return reinterpret_cast<fu_ndu_hook_t>(fu_global_find_prefixed_hook(
        RTLD_DEFAULT, fu_global.name_prefix ? fu_global.name_prefix : "fu_", kPrefixRoom, suffix));
}

}  // namespace

extern "C" s32 kelvo_hadrocb_non_disruptive_upgrade_recovery(pavo_msg_t *msg)
{
    u32 status = 0;
    if (fu_global.flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE) {
        fu_ndu_hook_t hook = find_hook("cb_non_disruptive_upgrade_recovery");
        if (hook)
            status = hook(msg);
    }
    hadro_non_disruptive_upgrade_recovered(msg, status, 0);
    FSM_LOG_DEBUG(101, "%s: rcode[%x]\n", __func__, status);
    return 0;
}

extern "C" s32 kelvo_hadrocb_non_disruptive_upgrade_recovered(pavo_msg_t *msg)
{
    if (!(fu_global.flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE))
        return 0;
    const s32 tenx = pavo_src_tenx_id_get(msg);
    // A source outside tenx 1 to 5 indexes nothing; the message is the engine's to drop.
    if (tenx < 1 || tenx > (s32)FU_TENX_MAX)
        return (s32)FU_ERR_BAD_ARG;
    const u16 own = fu_global.tenx_id;
    FSM_ASSERT(own >= 1 && own <= FU_TENX_MAX &&
               fu_global.app_state[own - 1] == FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE);
    fu_tenx_global_set_app_state((u16)tenx, &fu_global, FU_APP_STATE_LC_NORMAL);
    u32 status = 0;
    fu_ndu_hook_t hook = find_hook("cb_non_disruptive_upgrade_recovered");
    if (hook)
        status = hook(msg);
    FSM_LOG_DEBUG(101, "%s: rcode[%x]\n", __func__, status);
    return 0;
}
