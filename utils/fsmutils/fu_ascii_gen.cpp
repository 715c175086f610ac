// ASCII configuration generation: the generator's registration, the request
// opcode's option on a tenx's queue, the request taken out of the engine's
// message stream and, called back from inside the configuration library, the
// generation itself: the stores of the requesting tenx that have a startup
// copy (live, or their saved copies opened for the request), the generator,
// the closes and the answer.
#include "fu_ascii_gen.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "global_internal.h"
#include "hadro.h"
#include "kesk.h"
#include "kesk_api.h"
#include "kesk_internal.h"
#include "nelt.h"
#include "pavo.h"

extern "C" {
// Stays null until one of the two registration functions stores a generator. A request that
// arrives with it null is still answered, just without a generator run.
FU_EXPORT fu_nelt_gen_fn_t fu_nelt_fn = nullptr;
// Gates the whole feature: while it is 0, fu_tenx_ascii_gen_init sets no queue option and
// fu_handle_ascii_gen_msg claims no message.
FU_EXPORT u32 fu_is_ascii_gen_supported = 0;
}

namespace {

// Room kept per store with a startup copy.
constexpr u32 kRoomPerStore = 192;

// Entries beyond the room counted for the tenx are not added, which keeps writes inside the block.
// The opened_here mark tells the closing loop which services belong to the request.
void add_entry(fu_ascii_gen_info_t *info, u32 room, u32 type, void *service, u32 opened_here)
{
    if (info->count >= room)
        return;
    fu_ascii_gen_entry_t &e = info->entries[info->count++];
    e.type = type;
    e.service = service;
    e.opened_here = opened_here;
}

// The saved copy of a store of the tenx under the prefix, opened; NULL (and
// *rc the failure) when there is none.
void *open_startup_copy(u16 tenx, fu_kesk_entry_t *entry, const char *prefix, u32 *rc)
{
    // The URI is built under the requesting tenx's context and duplicated before that context is
    // reset, so the copy no longer depends on the library's string. The reset runs on the failure
    // path too.
    hadro_set_tenx_ctxt(tenx);
    const char *uri = hadro_uri_complete(prefix, hadro_file_prefix_get(), fu_kesk_uri_saved_get(entry->type, entry));
    char *copy = uri ? strdup(uri) : nullptr;
    hadro_reset_tenx_ctxt();
    if (!copy) {
        FSM_LOG_ERROR("fu_handle_ascii_gen_notification", __LINE__,
                      "(Error) no URI of the startup copy of type[%d]\n", (int)entry->type);
        *rc = FU_ERR_FAILURE;
        return nullptr;
    }
    u32 code = 0;
    void *h = fu_wrap_kesk_open(copy, &code);
    free(copy);
    // A handle that comes with a non-zero code counts as a failure and is closed here. A null
    // handle with code 0 is reported as FU_ERR_FAILURE, so *rc is not left looking like success.
    if (!h || code != 0) {
        if (h)
            kesk2_close(static_cast<kesk_handle_t *>(h));
        *rc = code ? code : FU_ERR_FAILURE;
        return nullptr;
    }
    return h;
}

}  // namespace

extern "C" u32 fu_tenx_ascii_gen_init(u16 tenx)
{
    // Without a registered generator this succeeds and does nothing, so it can be called for a
    // tenx whether or not the feature is in use.
    if (!fu_is_ascii_gen_supported)
        return FU_OK;
    const u32 q = fu_get_tenx_q(fu_global.pavo_q, tenx, 0);
    if (pavo_options_set(q, FU_ASCII_GEN_OPCODE, FU_ASCII_GEN_PAVO_OPTIONS) == -1) {
        printf("%s: err(%d) in pavo_options_set for ascii gen\n", __func__, pavo_errno_get(fu_global.pavo_q));
        return FU_ERR_FAILURE;
    }
    return FU_OK;
}

extern "C" u32 fu_ascii_gen_init(fu_global_init_arg_t *arg)
{
    // Start-up arguments without generator information are valid and leave the feature off.
    if (!arg || !arg->ascii_gen_info)
        return FU_OK;
    fu_global_nelt_init_info_t *info = arg->ascii_gen_info;
    // The function pointer is taken out first, because the block holding it is freed on the next
    // line; this function takes ownership of that block.
    fu_nelt_fn = info->gen_fn;
    FU_FREE(arg->ascii_gen_info);  // clears the argument's word
    // Must be set before the call below, which returns at once while the flag is 0.
    fu_is_ascii_gen_supported = 1;
    return fu_tenx_ascii_gen_init(fu_global.tenx_id);
}

// Registers a generator outside the start-up arguments. In contrast to fu_ascii_gen_init, null
// information is an error and the block stays with the caller.
extern "C" u32 fu_set_nelt_fn(fu_global_nelt_init_info_t *info)
{
    if (!info)
        return FU_ERR_BAD_ARG;
    fu_nelt_fn = info->gen_fn;
    fu_is_ascii_gen_supported = 1;
    return fu_tenx_ascii_gen_init(fu_global.tenx_id);
}

// Returns 0 for a message that is not an ASCII generation request, leaving it to the caller, and
// FU_MSG_CONSUMED once it has been processed and dropped.
extern "C" u32 fu_handle_ascii_gen_msg(fu_fsm_event_t *ev)
{
    if (!ev || !fu_is_ascii_gen_supported || ev->category != FU_EVENT_CAT_PAVO_MSG || ev->event_id != 0)
        return 0;
    if (pavo_opc_get(&ev->msg) != FU_ASCII_GEN_OPCODE)
        return 0;
    // The event is handed over as the cookie and comes back through neltcb_cfg_gen. The drop has
    // to follow, since the notification reads the request inside the event and answers it.
    nelt_process_msg(ev->sap, &ev->msg, ev);
    fu_pavo_drop(ev->sap, &ev->msg);
    return FU_MSG_CONSUMED;
}

extern "C" int neltcb_cfg_gen(u32, u32, void *cookie)
{
    // The result is discarded; the library is told 0 whatever became of the generation.
    fu_handle_ascii_gen_notification(static_cast<fu_fsm_event_t *>(cookie));
    return 0;
}

extern "C" u32 fu_handle_ascii_gen_notification(fu_fsm_event_t *ev)
{
    static const char fn[] = "fu_handle_ascii_gen_notification";
    if (!ev) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    pavo_msg_t *request = &ev->msg;
    const s32 src = pavo_src_tenx_id_get(request);
    const u16 tenx = (u16)src;
    u32 room = 0;
    // The range is tested on the full signed value, not the 16-bit one: 65537 would narrow to 1
    // and pass for another tenx. On failure the request ends without an answer.
    if (src < 1 || src > (s32)FU_TENX_MAX || fu_get_num_kesk_writemem_snapshot(tenx, &room) != FU_OK) {
        FSM_ASSERT(0);
        return FU_OK;
    }
    // room counts stores while size counts bytes, so kRoomPerStore must be no smaller than one
    // entry. Three stores add 3 * 192 = 576 bytes to the fixed part.
    const size_t size = sizeof(fu_ascii_gen_info_t) + (size_t)room * kRoomPerStore;
    fu_ascii_gen_info_t *info = static_cast<fu_ascii_gen_info_t *>(FU_MALLOC(FU_MEM_fu_ascii_gen_info_t, (u32)size));
    if (!info)
        return FU_OK;
    info->request = request;
    nelt_hdl_init(&info->handle);
    info->cfg_type = nelt_cfg_type_get(request);
    const char *startup_prefix = nullptr, *debug_prefix = nullptr;
    // Only a startup request carries the prefixes; for other types they stay null and are not
    // used.
    if (info->cfg_type == FU_ASCII_GEN_CFG_STARTUP) {
        startup_prefix = nelt_startup_cfg_uri_prefix_get(request);
        debug_prefix = nelt_startup_debug_cfg_uri_prefix_get(request);
    }

    u32 rc = FU_OK;
    u32 key = 0;
    void *data = nullptr;
    // A size of 0 means the hash table was not set up, so it is not searched.
    u32 walk = fu_global.kesk_entry_ht.size ? fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data)
                                            : FU_ERR_HT_NOT_INIT;
    if (walk != FU_OK) {
        printf("%s: did not find any kesk installed\n", fn);
        // With no store installed the generator is skipped, but control still reaches the answer
        // at the end.
        rc = walk;
    } else {
        for (; walk == FU_OK; walk = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
            fu_kesk_entry_t *entry = static_cast<fu_kesk_entry_t *>(data);
            // The upper 16 bits of the key are the tenx: 0x00020005 belongs to tenx 2. Stores of
            // other tenxes and those without a startup copy are passed over.
            if (!entry || (key >> 16) != tenx || !(entry->flags & FU_KESK_FLAG_SAVE_TO_STARTUP))
                continue;
            if (info->cfg_type == FU_ASCII_GEN_CFG_RUNNING) {
                void **slot = nullptr;
                const u32 r = fu_kesk_service_ref_get(tenx, entry->type, &slot);
                if (r != FU_OK) {
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: (Error) %s in calling %s\n", fn, fu_syserr_text(r).text,
                                  "fu_kesk_service_ref_get(tenx_id, kesk_entry->type, &kesk_service_ref)");
                    printf("%s: (Error) %s in calling %s\n", fn, fu_syserr_text(r).text,
                           "fu_kesk_service_ref_get(tenx_id, kesk_entry->type, &kesk_service_ref)");
                    // Nothing of this request was opened yet: no generator,
                    // no answer.
                    FU_FREE(info);
                    return r;
                }
                // A store without a live service is left out, and the walk goes on with the next
                // one.
                if (!slot || !*slot) {
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: kesk_service null for type[%d]\n", fn, (int)entry->type);
                    FSM_ASSERT(0);
                    continue;
                }
                // The live service is passed with opened_here 0, so the closing loop leaves it
                // open for its owner.
                add_entry(info, room, entry->type, *slot, 0);
            } else if (info->cfg_type == FU_ASCII_GEN_CFG_STARTUP) {
                const char *prefix = entry->type == FU_KESK_TYPE_DEBUG ? debug_prefix : startup_prefix;
                // Without its prefix only this store is skipped; the debug store and the others
                // use separate ones.
                if (!prefix)
                    continue;
                // A copy that fails to open does not stop the walk. Its code stays in rc only
                // until the generator, if there is one, replaces it with its own result.
                void *h = open_startup_copy(tenx, entry, prefix, &rc);
                if (h)
                    add_entry(info, room, entry->type, h, 1);
            } else {
                // For any other configuration type no entry is added, and the generator is called
                // with an empty list.
                FSM_ASSERT(0);
            }
        }
        // Runs once, after the walk has gathered every entry, and while the startup copies are
        // still open.
        if (fu_nelt_fn)
            rc = (u32)fu_nelt_fn(info);
    }

    for (u32 i = 0; i < info->count; ++i) {
        if (!info->entries[i].opened_here)
            continue;
        kesk2_close(static_cast<kesk_handle_t *>(info->entries[i].service));
        rc = FU_OK;
    }

    // The answer goes to the requesting tenx's queue after the copies are closed. It needs the
    // handle stored in info, so info is freed only afterwards.
    nelt_respond(info->handle, fu_get_tenx_q(ev->sap, tenx, 0), request);
    FU_FREE(info);
    return rc;
}
