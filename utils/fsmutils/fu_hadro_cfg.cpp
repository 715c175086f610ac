// The system manager's configuration requests (save, write with the debug
// configuration, store shrink), each answered on its message before the
// callback returns; the two walk callbacks with which the application saves
// its runtime databases; the transport sync-queue flush with the heartbeat
// paused; and the setter that takes the service out of global sync.
#include "fu_hadro.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "kesk.h"
#include "kesk_api.h"
#include "kesk_internal.h"
#include "pavo.h"

namespace {

// The tenx of a request: the tenx of the message's source; 0 when it lies
// outside 1 to 5 (nothing may be indexed with it).
u16 request_tenx(const pavo_msg_t *msg, const char *fn)
{
    s32 t = msg ? pavo_src_tenx_id_get(msg) : -1;
    if (t < 1 || t > (s32)FU_TENX_MAX) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) request from tenx %d\n", (int)t);
        return 0;
    }
    return static_cast<u16>(t);
}

s32 answer(pavo_msg_t *msg, u32 result)
{
    return hadro_cfg_action_done(msg, result) == 0 ? 0 : -1;
}

}  // namespace

extern "C" s32 kelvo_hadrocb_cfg_action(pavo_msg_t *msg, const char *uri, u32 restore)
{
    static const char fn[] = "kelvo_hadrocb_cfg_action";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Hadro config action %s\n", fn, restore ? "restore" : "save");
    u16 tenx = request_tenx(msg, fn);
    if (tenx == 0)
        return answer(msg, FU_ERR_BAD_ARG);
    u32 result = FU_OK;
    if (!restore) {
        result = fu_kesk_write_mem(tenx, uri);
        if (result != FU_OK)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Writing mem failure for uuid: %d\n", fn, (int)fu_global.uuid);
    }
    return answer(msg, result);
}

extern "C" s32 kelvo_hadrocb_cfg_write(pavo_msg_t *msg, const char *uri, const char *debug_uri)
{
    static const char fn[] = "kelvo_hadrocb_cfg_write";
    u16 tenx = request_tenx(msg, fn);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Hadro config write \n", fn);
    if (tenx == 0)
        return answer(msg, FU_ERR_BAD_ARG);
    u32 mem = fu_kesk_write_mem(tenx, uri);
    if (mem != FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Config write failure during basic config save.uuid: %d\n", fn,
                      (int)fu_global.uuid);
    u32 dbg = fu_kesk_write_debug_config(debug_uri);
    if (dbg != FU_OK)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Config write failure during debug config for uuid: %d\n", fn,
                      (int)fu_global.uuid);
    dlerror();
    auto hook = reinterpret_cast<int (*)(pavo_msg_t *, const char *, const char *)>(
        dlsym(RTLD_DEFAULT, "fu_cb_cfg_write"));
    if (hook)
        hook(msg, uri, debug_uri);
    // The first failure is answered: the basic save's before the debug one's.
    return answer(msg, mem != FU_OK ? mem : dbg);
}

extern "C" s32 kelvo_hadrocb_kesk_shrink(pavo_msg_t *msg, u32 threshold)
{
    u16 tenx = request_tenx(msg, __func__);
    hadro_kesk_shrink_done(msg, tenx == 0 ? FU_ERR_BAD_ARG : fu_kesk_shrink(tenx, (s32)threshold));
    return 0;
}

extern "C" u32 fu_kesk_save_runtime_db_fill_names(fu_kesk_entry_t *entry, fu_kesk_save_runtime_db_ctx_t *ctx)
{
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (!entry || !(entry->flags & FU_KESK_FLAG_USER_DATA) || ctx->name_list == 0)
        return FU_OK;
    if (hadro_strings_append(ctx->name_list, entry->uri, ctx->name_count, ctx->append_arg) == -1) {
        ctx->save_status = 1;
        return FU_ERR_FAILURE;
    }
    ++ctx->name_count;
    return FU_OK;
}

extern "C" u32 fu_kesk_save_runtime_db(fu_kesk_entry_t *entry, fu_kesk_save_runtime_db_ctx_t *ctx)
{
    static const char fn[] = "fu_kesk_save_runtime_db";
    if (!entry)
        return FU_ERR_BAD_ARG;
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (entry->flags & FU_KESK_FLAG_USER_DATA) {
        auto save = reinterpret_cast<u32 (*)(u32, u32)>(static_cast<uintptr_t>(entry->user_data));
        if (save) {
            u32 rc = save(entry->type, ctx->save_arg);
            if (rc != FU_OK) {
                FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: rcode[%x][%s]\n", fn, rc, fu_syserr_text(rc).text);
                ctx->save_status = rc;
                return rc;
            }
        }
        ctx->name_bytes += entry->uri ? static_cast<u32>(strlen(entry->uri)) + 1 : 1;
        ++ctx->name_count;
    }
    // The entry's own slot is closed (the process-wide one for the saved
    // type), and the own tenx's mirror of it cleared.
    void **slot = entry->type == FU_KESK_TYPE_SAVED ? &fu_global.kesk_saved.service : &entry->service;
    if (*slot) {
        void *h = *slot;
        kesk2_close(static_cast<kesk_handle_t *>(h));
        *slot = nullptr;
        if (fu_kesk_entry_find(fu_global.tenx_id, entry->type) == entry)
            fu_clear_global_kesk_serv_fields(fu_global.tenx_id, entry);
    }
    return FU_OK;
}

extern "C" u32 fu_pavo_flush_sync_queue(u32 queue, u8 flags)
{
    static const char fn[] = "fu_pavo_flush_sync_queue";
    const bool pause = (flags & FU_PAVO_FLUSH_FLAG_PAUSE_HEARTBEAT) != 0;
    if (pause) {
        hadro_heartbeat(1);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: disabled hadro heartbeat\n", fn);
    }
    int rc = pavo_flush_sync_queue(queue, 0);
    int err = pavo_errno_get(queue);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: ret[%s] in pavo_sync\n", fn, strerror(err));
    if (pause) {
        hadro_heartbeat(0);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: enabled hadro heartbeat\n", fn);
    }
    // A failed flush is answered with the transport's error number.
    return rc == 0 ? FU_OK : static_cast<u32>(err ? err : EIO);
}

extern "C" void fu_set_no_gsync_get(fu_global_t *g)
{
    if (!g) {
        FSM_ASSERT(0);
        return;
    }
    g->flags |= FU_GLOBAL_FLAG_NO_GSYNC;
}
