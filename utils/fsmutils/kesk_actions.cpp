// Whole-store actions: destroying a store and recreating it empty, and
// copying one application store into another while the source starts
// afresh.  On an active-like copy with store sync on, the standby is told
// first with one FU_KESK_SYNC_ACTIONS_OPCODE message; the standby's dispatch
// runs the same action on its own stores, where flagged application stores
// act on their lazy-write copies.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fsm.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "kesk_unsaved_internal.h"
#include "pavo.h"

namespace {

constexpr u32 kActionsLen = sizeof(fu_sync_kesk_actions_payload_t);
constexpr u32 kActionBytes = 12;

// The standby is told only with store sync on and the own tenx active-like.
bool standby_told()
{
    return fu_is_sync_kesk_to_standby_enabled() && fu_own_tenx_is_active_like();
}

// Sends one action for tenx: FU_OK, FU_ERR_NO_MEMORY (nothing sent), or the
// send's failure.
u32 tell_standby(u16 tenx, u32 action, u32 arg1, u32 arg2)
{
    fu_sync_kesk_actions_payload_t *p = nullptr;
    u32 len = 0;
    u32 rc = fu_sync_kesk_actions_payload_get(&p, &len, 1);
    if (rc != FU_OK)
        return rc;
    p->action = htonl(action);
    p->arg1 = htonl(arg1);
    p->arg2 = htonl(arg2);
    return fu_sync_kesk_actions_send_and_free_payload(tenx, &p, len, 1);
}

// Off active, an application store of the own tenx with
// FU_KESK_FLAG_LAZY_WRITE is written through its lazy-write copy.
bool lazy(u16 tenx, const fu_kesk_entry_t *e)
{
    return tenx == fu_global.tenx_id && !fu_own_tenx_is_active_like() && e->type >= FU_KESK_TYPE_APP_MIN &&
           (e->flags & FU_KESK_FLAG_LAZY_WRITE);
}

void close_slot(void **slot)
{
    if (*slot) {
        kesk2_close(*slot);
        *slot = nullptr;
    }
}

// The installed entry of (tenx, type) with the table's code.
fu_kesk_entry_t *find_entry(u16 tenx, u32 type, u32 *rc)
{
    void *data = nullptr;
    *rc = fu_global.kesk_entry_ht.size ? fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &data)
                                       : FU_ERR_HT_NOT_FOUND;
    if (*rc == FU_OK && !data)
        *rc = FU_ERR_KESK_NOT_OPEN;
    return *rc == FU_OK ? static_cast<fu_kesk_entry_t *>(data) : nullptr;
}

// Destroys the lazy-write copy of an entry and opens it again empty.
u32 recreate_lazy_copy(fu_kesk_entry_t *e)
{
    close_slot(&e->lz_service);
    char *uri = fu_kesk_lz_wr_uri_get(e->type, e);
    if (uri) {
        fu_wrap_kesk_destroy(uri);
        free(uri);
    }
    return fu_open_kesk_lz_wr_srv(e);
}

// Opens a store again: its lazy-write copy, or the store itself.
u32 reopen(u16 tenx, fu_kesk_entry_t *e, bool is_lazy)
{
    return is_lazy ? fu_open_kesk_lz_wr_srv(e) : fu_open_kesk_srv(tenx, e->type);
}

// The action of one received payload on the stores of tenx.
u32 run_action(const char *handler, u16 tenx, const fu_sync_kesk_actions_payload_t *p)
{
    u32 action = ntohl(p->action);
    u32 rc = FU_OK;
    if (action == FU_KESK_SYNC_ACTION_SNAPSHOT)
        rc = fu_tenx_kesk_snapshot(tenx, ntohl(p->arg1), ntohl(p->arg2));
    else if (action == FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE)
        rc = fu_tenx_kesk_destroy_n_recreate(tenx, ntohl(p->arg1));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: rcode[%x] \n", handler, rc);
    return rc;
}

}  // namespace

u32 fu_sync_kesk_actions_payload_get(fu_sync_kesk_actions_payload_t **payload, u32 *length, u32 is_first)
{
    *payload = static_cast<fu_sync_kesk_actions_payload_t *>(
        FU_MALLOC(FU_MEM_fu_sync_kesk_actions_payload_t, kActionsLen));
    if (!*payload)
        return FU_ERR_NO_MEMORY;
    fu_sync_kesk_actions_payload_t *p = *payload;
    p->seqno = 0;
    p->is_first_in_chain = is_first;
    p->operations = 1;
    p->length = kActionBytes;
    *length = kActionsLen;
    return FU_OK;
}

u32 fu_sync_kesk_actions_send_and_free_payload(u16 tenx, fu_sync_kesk_actions_payload_t **payload, u32 length,
                                               u32 is_last)
{
    fu_sync_kesk_actions_payload_t *p = *payload;
    p->is_last_in_chain = is_last;
    // Every word of the message is big-endian, is_last_in_chain included.
    p->seqno = htonl(p->seqno);
    p->is_first_in_chain = htonl(p->is_first_in_chain);
    p->is_last_in_chain = htonl(p->is_last_in_chain);
    p->operations = htonl(p->operations);
    p->length = htonl(p->length);
    u32 queue = 0;
    u32 rc = fu_sync_kesk_send_queue(tenx, &queue);
    if (rc == FU_OK && fu_pavo_send_notify(queue, FU_KESK_SYNC_ACTIONS_OPCODE, p, length, nullptr) == -1)
        rc = errno ? (u32)errno : FU_ERR_FAILURE;
    FU_FREE(*payload);
    return rc;
}

extern "C" u32 fu_tenx_kesk_destroy_n_recreate(u16 tenx, u32 type)
{
    u32 rc = FU_OK;
    fu_kesk_entry_t *e = find_entry(tenx, type, &rc);
    if (!e && rc != FU_ERR_KESK_NOT_OPEN) {
        FSM_LOG_ERROR(__func__, __LINE__, "error[0x%x] kesk[%d]\n", rc, (int)type);
        return FU_ERR_BAD_ARG;
    }
    // The handle is checked before the standby is told: a failed action
    // sends nothing.
    void *handle = nullptr;
    rc = fu_tenx_kesk_service_get(tenx, type, &handle);
    if (rc != FU_OK) {
        fu_kesk_log_call_failure(__func__, rc, "fu_tenx_kesk_service_get(tenx_id, kesk_type, &kesk_service)");
        return rc;
    }
    if (standby_told()) {
        u32 sent = tell_standby(tenx, FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE, type, 0);
        if (sent == FU_ERR_NO_MEMORY)
            FSM_LOG_ERROR(__func__, __LINE__, "error[0x%x] kesk[%d]\n", sent, (int)type);
        else if (sent != FU_OK)
            FSM_LOG_ERROR("fu_kesk_sync_destroy_n_create_to_stdby", __LINE__, "error[%x] in sending\n", sent);
    }
    // A restart must not replay a finished commit into the new empty store.
    fu_kesk_unsaved_purge_before_write(tenx, type);
    close_slot(&e->service);
    fu_clear_global_kesk_serv_fields(tenx, e);
    char *uri = fu_kesk_uri_get(tenx, (u16)type, e);
    if (uri)
        fu_wrap_kesk_destroy(uri);
    rc = fu_open_kesk_srv(tenx, type);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "while recreating error[0x%x] kesk[%d]\n", rc, (int)type);
        return FU_ERR_BAD_ARG;
    }
    if (lazy(tenx, e) && e->lz_service) {
        rc = recreate_lazy_copy(e);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "recreate lz wr er[0x%x] kesk[%d]\n", rc, (int)type);
            return rc;
        }
    }
    return FU_OK;
}

extern "C" u32 fu_tenx_kesk_snapshot(u16 tenx, u32 source, u32 target)
{
    // A store copied onto itself would be destroyed before the copy.
    if (source < FU_KESK_TYPE_APP_MIN || target < FU_KESK_TYPE_APP_MIN || source == target)
        return FU_ERR_BAD_ARG;
    u32 rc = FU_OK;
    fu_kesk_entry_t *src = find_entry(tenx, source, &rc);
    if (!src)
        return rc;
    fu_kesk_entry_t *dst = find_entry(tenx, target, &rc);
    if (!dst)
        return rc;
    const bool src_lazy = lazy(tenx, src);
    const bool dst_lazy = lazy(tenx, dst);
    void **src_slot = src_lazy ? &src->lz_service : &src->service;
    if (!*src_slot) {
        FSM_LOG_ERROR(__func__, __LINE__, "kesk[%d] not open, nothing copied\n", (int)source);
        return FU_ERR_KESK_NOT_OPEN;
    }
    if (standby_told()) {
        u32 sent = tell_standby(tenx, FU_KESK_SYNC_ACTION_SNAPSHOT, source, target);
        if (sent != FU_ERR_NO_MEMORY)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: rcode[%x] in sending\n", "fu_kesk_sync_snapshot_to_stdby", sent);
    }

    // The target is closed; the copy replaces the store at its URI.
    char *lz_uri = nullptr;
    char *dst_uri;
    if (dst_lazy) {
        close_slot(&dst->lz_service);
        dst_uri = lz_uri = fu_kesk_lz_wr_uri_get(target, dst);
    } else {
        close_slot(&dst->service);
        dst_uri = fu_kesk_uri_get(tenx, (u16)target, dst);
    }
    rc = fu_kesk_snapshot_service(dst_uri, *src_slot);
    free(lz_uri);
    if (rc == FU_OK) {
        // The source starts afresh.
        close_slot(src_slot);
        if (src_lazy) {
            rc = recreate_lazy_copy(src);
        } else {
            char *uri = fu_kesk_uri_get(tenx, (u16)source, src);
            if (uri)
                fu_wrap_kesk_destroy(uri);
            rc = fu_open_kesk_srv(tenx, source);
        }
        FSM_ASSERT(rc == FU_OK);
    } else {
        FSM_ASSERT(0);
    }
    // The target is opened again in every case: after a failed step it is
    // not left closed (a failed copy leaves it empty, the source as it was).
    u32 reopened = reopen(tenx, dst, dst_lazy);
    FSM_ASSERT(reopened == FU_OK);
    if (rc != FU_OK)
        return rc;
    if (reopened != FU_OK)
        return reopened;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: src[%d] dst[%d] ret_val[%x]\n", __func__, (int)source, (int)target, 0u);
    return FU_OK;
}

extern "C" u32 fu_sync_kesk_destroy_n_create_action(fu_sync_kesk_actions_payload_t *payload)
{
    if (!payload)
        return FU_ERR_BAD_ARG;
    return run_action(__func__, fu_global.tenx_id, payload);
}

extern "C" u32 fu_sync_kesk_snapshot_action(fu_sync_kesk_actions_payload_t *payload)
{
    if (!payload)
        return FU_ERR_BAD_ARG;
    return run_action(__func__, fu_global.tenx_id, payload);
}

extern "C" u32 fu_sync_kesk_actions_to_standby_apply(fu_fsm_event_t *event)
{
    if (!event)
        return FU_ERR_BAD_ARG;
    const pavo_msg_t *msg = static_cast<const pavo_msg_t *>(fu_event_msg_get(event));
    const void *data = pavo_payload_get(msg);
    if (!data || pavo_payload_len_get(msg) < kActionsLen) {
        FSM_LOG_ERROR(__func__, __LINE__, "actions message without its %u bytes, nothing done\n", kActionsLen);
        return FU_ERR_BAD_ARG;
    }
    fu_sync_kesk_actions_payload_t p;
    memcpy(&p, data, sizeof p);
    if (ntohl(p.operations) == 0)
        return FU_OK;
    // The stores of the tenx the active acted on.
    int32_t tenx = pavo_src_tenx_id_get(msg);
    if (tenx < 1 || tenx > (int32_t)FU_TENX_MAX) {
        FSM_LOG_ERROR(__func__, __LINE__, "actions message of tenx %d refused\n", (int)tenx);
        return FU_ERR_BAD_ARG;
    }
    switch (ntohl(p.action)) {
    case FU_KESK_SYNC_ACTION_SNAPSHOT:
        return run_action("fu_sync_kesk_snapshot_action", (u16)tenx, &p);
    case FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE:
        return run_action("fu_sync_kesk_destroy_n_create_action", (u16)tenx, &p);
    default:
        return FU_OK;
    }
}
