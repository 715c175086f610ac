// Restore of a tenx's stores at switchover and restart: the application's
// restore hook.  The restore only hands over to the hook.
#include <dlfcn.h>
#include <stdio.h>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "kesk.h"

// Overwritten by each lookup in fu_restore_kesk_data, with null when the process exports no such
// symbol.
fu_cb_restore_kesk_data_fn_t restore_kesk_data_cb_fn;

extern "C" u32 fu_restore_kesk_data(u16 tenx_id, u32 call_hook)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: restoring kesk data for tenx %d\n", __func__, (int)tenx_id);
    printf("%s: restoring kesk data for tenx %d\n", __func__, (int)tenx_id);
    // Only the value 1 reaches the hook, so FU_OK does not prove that a restore ran.
    if (call_hook != 1)
        return FU_OK;
    FSM_LOG_ERROR(__func__, __LINE__, "Calling application callback\n");
    fu_restore_kesk_data_arg_t arg{};
    arg.tenx_id = tenx_id;
    // Ids count from 1 and the table from 0: id 1 reads entry 0, while id 0 or one above
    // FU_TENX_MAX skips the table and passes 0.
    arg.stateless = tenx_id >= 1 && tenx_id <= FU_TENX_MAX ? is_tenx_stateless_restart[tenx_id - 1].stateless : 0;
    dlerror();
    restore_kesk_data_cb_fn = reinterpret_cast<fu_cb_restore_kesk_data_fn_t>(dlsym(RTLD_DEFAULT, "fu_cb_restore_kesk_data"));
    if (!restore_kesk_data_cb_fn) {
        FSM_ASSERT(0);
        return FU_ERR_APP_HOOK_MISSING;
    }
    hadro_reset_tenx_ctxt();
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: found fu_cb_restore_kesk_data\n", __func__);
    int rc = restore_kesk_data_cb_fn(&arg);
    // Runs whether or not the hook failed, since its code waits in rc.
    hadro_reset_tenx_ctxt();
    return (u32)rc;
}
