// Standby apply of store sync: the store-sync messages the active mirrors to
// its standby are taken here, their sequence kept, store changes replayed at
// once into the standby's stores and shared-database changes held, newest
// first, until the database's own update notification arrives and drains
// them.  Every payload is checked whole against its received length before
// anything of it is used; every message taken is released exactly once.
#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "fsm.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_tilb.h"
#include "global.h"
#include "kesk.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "pavo.h"

namespace {

constexpr u32 kHdr = sizeof(sync_kesk_to_standby_payload_t);

// The store-message list: the message being replayed, empty between messages.
pavo_ref_list_t *kesk_sync_msgs;

inline u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

inline pavo_ref_list_t *tilb_head()
{
    return static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs);
}

inline bool is_tilb_op(u32 op)
{
    return op == FU_KESK_SYNC_OP_TILB_ADD_DATA || op == FU_KESK_SYNC_OP_TILB_DELETE_KEYS;
}

inline bool is_store_op(u32 op)
{
    return op == FU_KESK_SYNC_OP_ADD_DATA || op == FU_KESK_SYNC_OP_DELETE_KEYS;
}

// The one release of a message the apply took and neither replays nor holds.
u32 drop_taken(fu_fsm_event_t *event, const char *why)
{
    FSM_LOG_ERROR("fu_sync_kesk_to_standby_apply", __LINE__, "KESK SYNC message dropped: %s\n", why);
    fu_pavo_drop(event->sap, &event->msg);
    return FU_MSG_CONSUMED;
}

// One group of a message being drained: its records as cursors into the
// payload, replayed at the group's end into fresh contexts.
struct Drain {
    u16 tenx;
    u32 opcode;
    bool tilb_mark = false;
    std::vector<u8 *> records;

    u32 begin(const fu_sync_kesk_op_hdr_t *group)
    {
        records.clear();
        if (is_tilb_op(group->op))
            tilb_mark = true;
        return FU_OK;
    }

    u32 queue_add(fu_fsm_context_t *ctx, fu_fsm_context_t *wctx, u32 op, u32 type, u8 **cursor)
    {
        kesk_datum_t *key = nullptr, *value = nullptr;
        u32 rc = fu_sync_kesk_get_key_and_value(cursor, &key, &value);
        if (rc != FU_OK)
            return rc;
        if (op == FU_KESK_SYNC_OP_ADD_DATA) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "KESK add data\n");
            rc = fu_tenx_add_kesk_data(tenx, ctx, type, key, 1, value, 1);
        } else {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "TILB add data\n");
            rc = fu_tenx_add_tilb_data(tenx, wctx, type, key, 1, value, 1);
        }
        if (rc != FU_OK) {
            // Not queued: the copies are still ours.
            FSM_LOG_ERROR("fu_sync_kesk_event_list_drain", __LINE__,
                          "error[0x%x][%s] queueing sync record of type %u\n", (unsigned)rc,
                          fu_syserr_text(rc).text, (unsigned)type);
            fu_kesk_datum_free(key);
            fu_kesk_datum_free(value);
        }
        return FU_OK;
    }

    void queue_delete(fu_fsm_context_t *ctx, fu_fsm_context_t *wctx, u32 op, u32 type, u8 **cursor)
    {
        kesk_datum_t key{};
        fu_sync_kesk_get_key(cursor, &key);
        u32 rc;
        if (op == FU_KESK_SYNC_OP_DELETE_KEYS) {
            rc = fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, &key, 0);
        } else {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "TILB delete keys\n");
            rc = fu_tenx_add_tilb_key_to_delete(tenx, wctx, type, &key, 0);
        }
        if (rc != FU_OK)
            FSM_LOG_ERROR("fu_sync_kesk_event_list_drain", __LINE__,
                          "error[0x%x][%s] queueing sync delete of type %u\n", (unsigned)rc,
                          fu_syserr_text(rc).text, (unsigned)type);
    }

    void commit(fu_fsm_context_t *ctx, fu_fsm_context_t *wctx)
    {
        if (tilb_mark) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "Initiating TILB write on stby \n");
            u32 rc = fu_tilb_write_on_standby(tenx, wctx, opcode);
            if (rc != FU_OK) {
                FSM_LOG_ERROR("fu_sync_kesk_event_list_drain", __LINE__, "error[0x%x][%s] writing tilb sync info\n",
                              (unsigned)rc, fu_syserr_text(rc).text);
                FSM_ASSERT(0);
            }
            return;
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "Initiating KESK write on stby \n");
        u32 rc = fu_kesk_write(ctx, nullptr, nullptr);
        if (rc != FU_OK) {
            FSM_LOG_ERROR("fu_sync_kesk_event_list_drain", __LINE__, "error[0x%x][%s] writing sync info\n",
                          (unsigned)rc, fu_syserr_text(rc).text);
            FSM_ASSERT(0);
        }
        fu_tenx_clear_kesk_data(fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE ? (u16)FU_TENX_ALL
                                                                                    : fu_global.tenx_id,
                                ctx, FU_KESK_TYPE_ALL);
    }

    // The group's records, oldest first, so that the replayed chains come out
    // as the active's were (a store without the merge of equal keys writes
    // its chain oldest first), then one commit.
    u32 end(const fu_sync_kesk_op_hdr_t *group)
    {
        fu_fsm_context_t ctx, wctx;
        fu_fsm_context_init(&ctx);
        fu_tilb_context_init(&wctx);
        u32 rc = FU_OK;
        for (auto r = records.rbegin(); r != records.rend() && rc == FU_OK; ++r) {
            u8 *cursor = *r;
            if (group->add)
                rc = queue_add(&ctx, &wctx, group->op, group->type, &cursor);
            else
                queue_delete(&ctx, &wctx, group->op, group->type, &cursor);
        }
        // A shared-database group without records (the header of a group
        // carried on to the next payload) has nothing to write: the standby
        // commit would refuse the empty context.
        if (rc == FU_OK && !(tilb_mark && records.empty()))
            commit(&ctx, &wctx);
        fu_fsm_context_cleanup(&ctx);
        fu_tilb_context_destroy(&wctx);
        return rc;
    }
};

const fu_sync_kesk_group_walk_t kDrainWalk = {
    [](void *arg, const fu_sync_kesk_op_hdr_t *g) { return static_cast<Drain *>(arg)->begin(g); },
    [](void *arg, const fu_sync_kesk_op_hdr_t *, const u8 *key, u32, const u8 *, u32) {
        // The record starts at its key length word.
        static_cast<Drain *>(arg)->records.push_back(const_cast<u8 *>(key) - 4);
        return (u32)FU_OK;
    },
    [](void *arg, const fu_sync_kesk_op_hdr_t *g) { return static_cast<Drain *>(arg)->end(g); },
};

// Unlinks the head node, drops its message on sap when asked, frees it.
void release_head(pavo_ref_list_t **head, u32 sap, bool drop, bool through_library)
{
    pavo_ref_list_t *n = *head;
    *head = n->next;
    n->next = nullptr;
    if (drop) {
        if (through_library)
            fu_pavo_drop(sap, &n->msg);
        else
            pavo_drop(sap, &n->msg);
    }
    FU_FREE(n);
}

// The drain over a list whose head the caller keeps: every replayed node
// leaves the list before it is freed, so the list never leads to a freed
// node.  A failing node leaves it too; its message is dropped when
// drop_failed, else left to the caller.
u32 drain_list(pavo_ref_list_t **head, fu_fsm_event_t *event, u32 opcode, bool drop_failed)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "KESK drain-> opc = %s\n", fu_kesk_str(pavo_opc_name_get(opcode)));
    Drain d;
    d.opcode = opcode;
    const u16 event_tenx = (u16)pavo_src_tenx_id_get(&event->msg);
    while (*head) {
        pavo_ref_list_t *n = *head;
        d.tenx = (u16)pavo_src_tenx_id_get(&n->msg);
        FSM_ASSERT(d.tenx == event_tenx);
        u32 rc = fu_sync_kesk_payload_walk_groups(pavo_payload_get(&n->msg), pavo_payload_len_get(&n->msg),
                                                  &kDrainWalk, &d);
        if (rc != FU_OK) {
            release_head(head, event->sap, drop_failed, false);
            return rc;
        }
        release_head(head, event->sap, true, false);
    }
    return FU_OK;
}

// Drops and frees every node of a list.
void purge_list(pavo_ref_list_t **head, u32 sap, bool through_library)
{
    while (*head)
        release_head(head, sap, true, through_library);
}

u32 sequence_check(fu_fsm_event_t *event, u32 seqno, u32 is_first)
{
    if (seqno != fu_sync_kesk_to_standby_seqno + 1) {
        if (seqno != 0)
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Current seqno %d, rcvd seqno %d, freeing list\n",
                          "fu_sync_kesk_to_standby_apply", (int)fu_sync_kesk_to_standby_seqno, (int)seqno);
        else
            FSM_LOG_ERROR("fu_sync_kesk_to_standby_apply", __LINE__, "Application crashed on active, freeing list\n");
        purge_list(&kesk_sync_msgs, event->sap, true);
        pavo_ref_list_t *t = tilb_head();
        purge_list(&t, event->sap, false);
        fu_global.tilb_sync_msgs = nullptr;
        FSM_ASSERT(is_first != 0);
    }
    fu_sync_kesk_to_standby_seqno = seqno;
    return FU_OK;
}

// A shared-database message: held at the head of the list, newest first.
u32 hold_tilb(fu_fsm_event_t *event, pavo_ref_list_t *node, u32 is_first)
{
    const char *fn = "fu_sync_kesk_to_standby_apply";
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Save to TILB list\n", fn);
    pavo_ref_list_t *head = tilb_head();
    if (!head && !is_first) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: TILB list empty,but rx msg has bad flags\n", fn);
        FSM_ASSERT(0);
        FU_FREE(node);
        return drop_taken(event, "continuation without its chain");
    }
    if (head && is_first) {
        // The held chain never got its notification: the new chain replaces it.
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: TILB list NOT empty; New Seq of TILB msgs;\n", fn);
        FSM_LOG_ERROR(fn, __LINE__, "KESK SYNC: a held TILB chain was never applied and is dropped\n");
        purge_list(&head, event->sap, false);
    }
    if (!head)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Add first msg to TILB list\n", fn);
    else
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: TILB list: Subsequent insert of TILB msgs;\n", fn);
    node->next = head;
    fu_global.tilb_sync_msgs = node;
    return FU_MSG_CONSUMED;
}

}  // namespace

void fu_sync_kesk_held_release(pavo_ref_list_t **link)
{
    pavo_ref_list_t *n = *link;
    *link = n->next;
    pavo_drop(n->queue, &n->msg);
    FU_FREE(n);
}

extern "C" u32 fu_sync_kesk_get_key_and_value(u8 **cursor, kesk_datum_t **key, kesk_datum_t **value)
{
    u8 *p = *cursor;
    const u32 klen = get32(p);
    u8 *kbytes = p + 4;
    const u32 vlen = get32(kbytes + klen);
    u8 *vbytes = kbytes + klen + 4;
    *cursor = vbytes + vlen;
    *key = nullptr;
    *value = nullptr;
    kesk_datum_t *k = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof *k));
    kesk_datum_t *v = k ? static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof *v)) : nullptr;
    bool ok = k && v;
    // A zero-length key or value is legal: it has no bytes to hold.
    if (ok && vlen && !(v->data = FU_MALLOC(FU_MEM_kesk_data, vlen)))
        ok = false;
    if (ok && klen && !(k->data = FU_MALLOC(FU_MEM_kesk_data, klen)))
        ok = false;
    if (!ok) {
        fu_kesk_datum_free(v);
        fu_kesk_datum_free(k);
        return FU_ERR_NO_MEMORY;
    }
    k->len = klen;
    v->len = vlen;
    if (klen)
        memcpy(k->data, kbytes, klen);
    if (vlen)
        memcpy(v->data, vbytes, vlen);
    *key = k;
    *value = v;
    return FU_OK;
}

extern "C" void fu_sync_kesk_get_key(u8 **cursor, kesk_datum_t *key)
{
    u8 *p = *cursor;
    key->len = get32(p);
    key->data = p + 4;
    *cursor = p + 4 + key->len;
}

extern "C" u32 fu_sync_kesk_event_list_drain(pavo_ref_list_t *list, fu_fsm_event_t *event, u32 opcode)
{
    if (!event) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // The held list is drained in place, so that a failure leaves its head
    // on the first message not yet replayed.
    if (list && list == tilb_head()) {
        pavo_ref_list_t *head = list;
        u32 rc = drain_list(&head, event, opcode, true);
        fu_global.tilb_sync_msgs = head;
        return rc;
    }
    if (list && list == kesk_sync_msgs)
        return drain_list(&kesk_sync_msgs, event, opcode, false);
    return drain_list(&list, event, opcode, true);
}

namespace {

// The apply of a transport message, out of line: the engine offers every
// event, and the others return without its frame.
[[gnu::noinline]] u32 apply_pavo(fu_fsm_event_t *event)
{
    const char *fn = "fu_sync_kesk_to_standby_apply";
    const u32 opc = pavo_opc_get(&event->msg);
    if (fu_own_tenx_is_active_like() || !fu_is_sync_kesk_to_standby_enabled() ||
        pavo_sync_event_get(&event->msg) != PAVO_EVENT_ENQUEUE_COMMIT ||
        (opc != FU_KESK_SYNC_OPCODE && opc != FU_KESK_SYNC_ACTIONS_OPCODE)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:Set of checks failed\n", fn);
        return FU_OK;
    }
    if (opc == FU_KESK_SYNC_ACTIONS_OPCODE)
        return fu_sync_kesk_actions_to_standby_apply(event);

    const u8 *p = static_cast<const u8 *>(pavo_payload_get(&event->msg));
    if (!p) {
        FSM_ASSERT_IN(fn, 0);
        return drop_taken(event, "no payload");
    }
    if (fu_sync_kesk_payload_check(p, pavo_payload_len_get(&event->msg)) != FU_OK)
        return drop_taken(event, "malformed payload");
    const u32 seqno = get32(p), is_first = get32(p + 4);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: fu_sync_kesk_to_standby_seqno = %d, seqno = %d, is_first_in_chain = %d, \n",
                  fn, (int)fu_sync_kesk_to_standby_seqno, (int)seqno, (int)is_first);
    sequence_check(event, seqno, is_first);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: KESK Sync rxed: seq_no = %d, numOpers = %d\n", fn, (int)seqno,
                  (int)get32(p + 12));

    pavo_ref_list_t *node = static_cast<pavo_ref_list_t *>(FU_MALLOC(FU_MEM_pavo_ref_list_t, sizeof *node));
    if (!node) {
        FSM_ASSERT_IN(fn, 0);
        return drop_taken(event, "no list node");
    }
    node->queue = event->sap;
    node->msg = event->msg;
    node->next = nullptr;

    const u32 op = get32(p + kHdr + 4);
    if (is_store_op(op)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: save to KESK list\n", fn);
        if (kesk_sync_msgs) {
            FSM_ASSERT_IN(fn, 0);
            purge_list(&kesk_sync_msgs, event->sap, true);
        }
        kesk_sync_msgs = node;
        // A failed replay leaves the message to the engine, which drops it.
        u32 rc = fu_sync_kesk_event_list_drain(kesk_sync_msgs, event, 0);
        return rc == FU_OK ? FU_MSG_CONSUMED : rc;
    }
    // The check admits store and shared-database ops only.
    return hold_tilb(event, node, is_first);
}

}  // namespace

extern "C" u32 fu_sync_kesk_to_standby_apply(fu_fsm_event_t *event)
{
    if (event && event->category == FU_EVENT_CAT_PAVO_MSG)
        return apply_pavo(event);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:Input event not PAVO msg\n", "fu_sync_kesk_to_standby_apply");
    return FU_OK;
}
