// The shared-database hooks of the engine: the publisher hook, which hands a
// publisher's own local update notifications to the application; and the
// question whether a URI is one of the installed databases.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "pavo.h"

namespace {

u32 match_walk(fu_tilb_pentry_t *entry, u16 tenx, void *arg)
{
    return fu_tilb_walk_cb_match_update_opc(entry, tenx, static_cast<fu_tilb_opc_match_arg_t *>(arg));
}

}  // namespace

extern "C" u32 fu_tilb_publisher_invoke_app_callback(fu_fsm_event_t *event)
{
    const char *fn = __func__;
    // Not a transport message: never the hook's, and never taken.
    if (!event || event->category != FU_EVENT_CAT_PAVO_MSG) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s Bad values app-cb.\n", fn);
        return 0;
    }
    const pavo_msg_t *msg = static_cast<const pavo_msg_t *>(fu_event_msg_get(event));
    const u32 opc = pavo_opc_get(msg);
    if (fu_tilb_is_publisher() == 0) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:App is not a publisher;Bail-out.\n", fn);
        return 0;
    }
    if (pavo_is_reject(msg)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:OPC(%d/%s)is a reject;Bail-out.\n", fn, (int)opc, fu_opc_name(opc));
        return 0;
    }
    if (pavo_local_event_get(msg) != 1) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:OPC(%d/%s) is NOT all-drop;Bail-out.\n", fn, (int)opc,
                      fu_opc_name(opc));
        return 0;
    }
    fu_tilb_opc_match_arg_t match = {opc, 1};
    fu_kesk_db_walk(match_walk, &match);
    if (match.not_found)
        return 0;
    char *uri = nullptr;
    u32 w1 = 0, w2 = 0;
    u32 rc = tilb_get_context(msg, &uri, &w1, &w2);
    if (rc != FU_OK) {
        // A notification that cannot be read is left to the engine, which
        // goes on with it and releases it.
        FSM_LOG_ERROR(fn, __LINE__, "Err (0x%x) for OPC(%d/%s)\n", rc, (int)opc, fu_opc_name(opc));
        return 0;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:OPC(%d/%s) is a pub-update for URI(%s)\n", fn, (int)opc,
                  fu_opc_name(opc), uri ? uri : "");
    if (!fu_global.tilb_publisher_cb)
        return 0;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Invoking app-cb for OPC(%d/%s)\n", fn, (int)opc, fu_opc_name(opc));
    return fu_global.tilb_publisher_cb(event);
}

extern "C" u32 fu_is_tilb_created_by_pblr(const char *uri)
{
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0 || fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK) {
        printf("%s: did not find any tilb installed\n", __func__);
        return 0;
    }
    if (!uri)
        return 0;
    do {
        auto *e = static_cast<fu_tilb_pentry_t *>(data);
        if (e && e->uri && strcmp(e->uri, uri) == 0)
            return 1;
    } while (fu_hashtable_traverse(&fu_global.tilb_ht, key, &key, &data) == FU_OK);
    return 0;
}
