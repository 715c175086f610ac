// Global shared-database writes: the changes of one global database go to the
// global client as one list of operations; the completion comes back through
// gtilb_op_callback and reaches the application's hook.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <dlfcn.h>

#include "fsm.h"
#include "fsm_outres_match.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"

namespace {

using fu_cb_handle_tilb_write_global_resp_fn_t = u32 (*)(void *app_ref, u32 a, u32 b, u32 c);

// The application's completion hook, looked up once per process.
fu_cb_handle_tilb_write_global_resp_fn_t global_resp_hook = nullptr;
bool global_resp_hook_looked_up = false;

}  // namespace

extern "C" u32 fu_tenx_tilb_write_global(u16 tenx, fu_fsm_context_t *write_ctx, fu_fsm_context_t *fsm_ctx,
                                        void *app_ref)
{
    const char *fn = __func__;
    if (!write_ctx)
        return FU_ERR_BAD_ARG;
    u32 count = 0;
    char **uris = nullptr;
    u32 rc = fu_tilb_validate_info(tenx, write_ctx, 0, 0, &count, &uris);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_validate_info returned 0x%x\n", rc);
        return rc;
    }
    FSM_ASSERT(count == 1);
    tilb_uri_list_ops_t *ops = nullptr;
    bool accepted = false;
    rc = fu_tilb_fill_uri_list_ops(write_ctx, count, &ops);
    if (rc == FU_OK) {
        rc = tilb_list_ops(ops[0].uri, ops[0].ops, ops[0].num_ops);
        if (rc != FU_OK)
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from tilb_list_ops\n", rc);
        else
            accepted = true;
    }
    if (rc == FU_OK && fsm_ctx) {
        u32 op_ctx = 0;
        rc = gtilb_get_context(&op_ctx);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from gtilb_get_context\n", rc);
        } else {
            rc = fu_tenx_fsm_add_outstanding_response(fu_global.tenx_id, fsm_ctx, FU_EVENT_CAT_GTILB_OP, op_ctx,
                                                      FU_OUT_RES_REF_OTHER, app_ref);
            if (rc != FU_OK)
                FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from fu_fsm_add_outstanding_response\n", rc);
        }
    }
    // Once the service took the write its changes are gone from the context:
    // a retry must not write them a second time.
    if (accepted) {
        u32 c = fu_tilb_context_cleanup(write_ctx);
        if (rc == FU_OK)
            rc = c;
    }
    if (uris)
        FU_FREE(uris);
    fu_tilb_free_uri_list_ops(ops, count);
    return rc;
}

extern "C" void gtilb_op_callback(u32 id, u32 a, u32 b, u32 c)
{
    if (!global_resp_hook_looked_up) {
        global_resp_hook_looked_up = true;
        dlerror();
        global_resp_hook = reinterpret_cast<fu_cb_handle_tilb_write_global_resp_fn_t>(
            dlsym(RTLD_DEFAULT, "fu_cb_handle_tilb_write_global_resp"));
        if (!global_resp_hook) {
            const char *err = dlerror();
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "Application callback %s no found. Err %s\n",
                          "fu_cb_handle_tilb_write_global_resp", err ? err : "");
        }
    }
    u32 type = 0;
    void *app_ref = nullptr;
    // The outstanding response is taken off also without a hook, so that
    // completions do not pile up.
    if (fu_tenx_fsm_match_outstanding_response(fu_global.tenx_id, FU_EVENT_CAT_GTILB_OP, id, &type, &app_ref) != FU_OK)
        return;
    if (global_resp_hook)
        global_resp_hook(app_ref, a, b, c);
}
