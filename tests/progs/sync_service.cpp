// A small service with stores for the two-process store sync tests: one
// transport queue (main queue and sync queue), store sync on, the runtime and
// config stores and the application stores 20 (volatile) and 21.  Started by
// kelvo_test::HaNode with program set, the start-up flags in HA_SERVICE_FLAGS.
//
// On the active, a message of OPC_STORE_OPS carries store changes, each
//   u8 op (1 add, 2 delete), u8 store type, u16 key length, u32 value length,
//   key bytes, value bytes (host order),
// queued on the global context, so that the engine commits them at the end
// of the message and mirrors them to the standby.  On the standby, every
// mirrored store sync payload is noted as it is received (whether the
// sequence numbers run on from 0) and then replayed into the own stores by the
// engine's standby apply.
//
//   J ready state=<s>
//   J store type=<t> uri=<uri>                    each store after the start-up
//   J handled n=<n>                               messages handled so far, at idle
//   J sync seq=<n> first=<f> last=<l> groups=<g> order=<ok|gap>
//   J lazy copies rc=<rc>                         the standby's copies taken
//   J folded rc=<rc>                              the copies folded back
//   J action seen                                 a whole-store action received (the
//                                                 engine's standby apply applies it)
//   J op-failed op=<op> rc=<rc>                   an immediate operation failed
//   J tilb-create rc=<rc>                         the active's databases created
//   J tilb type=<t> uri=<uri>                     each shared database (HA_SERVICE_TILB)
//   J tilb-write rc=<rc>                          a message's database write returned
//   J idle live=<n> held=<n> tilbheld=<n> flags=<x> state=<s>
//                                                 at idle, when it changed: messages
//                                                 alive, held pairs, held database
//                                                 sync messages, HA flags, state
//   J restore tenx=<t>                            the store-restore hook
//   J event ev=<e> arg=<a>                        an internal event (restart,
//                                                 switchover, global sync done)
//
// With HA_SERVICE_TILB the service publishes the shared databases kTilbA and
// kTilbB (one common tag); their update notifications go to HA_SERVICE_READER ("node:sap").
// At idle a due switchover reply is sent.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "fsmutils.h"
#include "hadro.h"
#include "kesk_sync_internal.h"
#include "pavo_ctl.h"
#include "prog_common.h"
#include "sync_service_ops.h"

namespace {

using namespace kelvo_test::sync_service;

fu_pavo_msg_info_t msg_info[] = {
    {OPC_STORE_OPS, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {FU_KESK_SYNC_OPCODE, FU_OPC_STORE_SYNC | FU_OPC_STDBY_ON_ENQ_COMMIT, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {FU_KESK_SYNC_ACTIONS_OPCODE, FU_OPC_STORE_SYNC | FU_OPC_STDBY_ON_ENQ_COMMIT, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_FOLD, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
};

u32 own_saps[] = {kQueue};
fu_fsm_t fsm;
u32 handled = 0, printed = ~0u;
u32 next_seq = 0;
u32 reader_node = 0, reader_sap = 0;  // HA_SERVICE_READER
fu_fsm_context_t tilb_ctx;            // the database changes of one message

u32 get32(const u8 *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// The database changes of a message in one write and its notification;
// with fail_send the notification's send fails (the write's store sync
// payload is the send before it).
void write_tilb(bool fail_send)
{
    if (fail_send)
        pavo_ctl_fail_nth("pavo_send", 2, -1, EIO);
    u32 rc = fu_tenx_tilb_write_and_notify_local(fu_global.tenx_id, &tilb_ctx, kQueue, reader_node, reader_sap,
                                                 OPC_TILB_UPDATE, nullptr, 0, nullptr, nullptr);
    std::printf("J tilb-write rc=%u\n", (unsigned)rc);
}

// Queues the changes of one message on the global context (store changes)
// and on the write context (database changes).
fu_fsm_event_t *act_store(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *error)
{
    const u8 *p = static_cast<const u8 *>(pavo_payload_get(&ev->msg));
    u32 len = pavo_payload_len_get(&ev->msg);
    u32 off = 0;
    bool tilb_changes = false, fail_send = false;
    fu_tilb_context_init(&tilb_ctx);  // a fresh one for each write
    while (p && off + 8 <= len) {
        u8 op = p[off], type = p[off + 1];
        u16 klen;
        std::memcpy(&klen, p + off + 2, 2);
        u32 vlen = get32(p + off + 4);
        off += 8;
        if (off + klen + vlen > len)
            break;
        kesk_datum_t k{const_cast<u8 *>(p + off), klen}, v{const_cast<u8 *>(p + off + klen), vlen};
        off += klen + vlen;
        if (op == OP_FAIL_SEND) {
            fail_send = true;
            continue;
        }
        if (op >= OP_STORE_NOW && op <= OP_SNAPSHOT) {
            u16 own = fu_global.tenx_id;
            u32 rc = op == OP_STORE_NOW    ? fu_tenx_kesk_store(own, type, &k, &v)
                     : op == OP_DELETE_NOW ? fu_tenx_kesk_delete(own, type, &k)
                     : op == OP_RECREATE   ? fu_tenx_kesk_destroy_n_recreate(own, type)
                     : vlen                ? fu_tenx_kesk_snapshot(own, type, p[off - vlen])
                                           : FU_ERR_BAD_ARG;
            if (rc != FU_OK)
                std::printf("J op-failed op=%u rc=%u\n", (unsigned)op, (unsigned)rc);
            continue;
        }
        kesk_datum_t *key = nullptr, *value = nullptr;
        u32 rc = fu_kesk_datum_copy(&k, &key);
        if (rc == FU_OK && (op == OP_ADD || op == OP_TILB_SET))
            rc = fu_kesk_datum_copy(&v, &value);
        if (rc == FU_OK && op == OP_TILB_SET)
            rc = fu_tenx_add_tilb_data(fu_global.tenx_id, &tilb_ctx, type, key, 1, value, 1);
        else if (rc == FU_OK && op == OP_TILB_DELETE)
            rc = fu_tenx_add_tilb_key_to_delete(fu_global.tenx_id, &tilb_ctx, type, key, 1);
        else if (rc == FU_OK)
            rc = op == 1 ? fu_tenx_add_kesk_data(fu_global.tenx_id, &fu_global.global_ctx, type, key, 1, value, 1)
                         : fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, &fu_global.global_ctx, type, key, 1);
        if (rc != FU_OK) {
            std::printf("J queue-failed rc=%u\n", (unsigned)rc);
            *error = rc;
        }
        tilb_changes = tilb_changes || op == OP_TILB_SET || op == OP_TILB_DELETE;
    }
    if (tilb_changes)
        write_tilb(fail_send);
    fu_tilb_context_destroy(&tilb_ctx);
    return nullptr;
}

FU_FSM_TRANSITION_LIST(1) any_state = {1, {{EV_STORE_MSG, FU_FSM_STATE_SAME, act_store, FU_FSM_TRANS_FLAG_NO_LOG}}};
fu_fsm_transition_list_t *states[3] = {nullptr, nullptr, (fu_fsm_transition_list_t *)&any_state};
const char *state_names[3] = {"IDLE", "SAME", "ANY"};
const char *event_names[EV_STORE_MSG + 1] = {};
fu_fsm_state_table_t table = {"sync_service", event_names, state_names, 2, EV_STORE_MSG,
                              nullptr, states, states, nullptr, nullptr};

// What the standby receives of a mirrored store sync payload, before the
// engine's standby apply replays it.
void note_sync(fu_fsm_event_t *ev)
{
    if (pavo_sync_event_get(&ev->msg) != PAVO_EVENT_ENQUEUE_COMMIT)
        return;
    if (pavo_opc_get(&ev->msg) == FU_KESK_SYNC_ACTIONS_OPCODE) {
        std::printf("J action seen\n");
        return;
    }
    if (pavo_opc_get(&ev->msg) != FU_KESK_SYNC_OPCODE)
        return;
    const u8 *p = static_cast<const u8 *>(pavo_payload_get(&ev->msg));
    u32 len = pavo_payload_len_get(&ev->msg);
    if (!p || len < 16) {
        std::printf("J sync short len=%u\n", (unsigned)len);
        return;
    }
    u32 seq = ntohl(get32(p));
    bool in_order = seq == next_seq;
    next_seq = seq + 1;
    std::printf("J sync seq=%u first=%u last=%u groups=%u order=%s\n", (unsigned)seq,
                (unsigned)ntohl(get32(p + 4)), (unsigned)ntohl(get32(p + 8)), (unsigned)ntohl(get32(p + 12)),
                in_order ? "ok" : "gap");
}

u32 tilb_held_count()
{
    u32 n = 0;
    for (auto *p = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs); p; p = p->next)
        ++n;
    return n;
}

void idle_point()
{
    kelvo_test::prog::switchover_at_idle();
    static std::string last;
    const u16 own = fu_global.tenx_id;
    char line[160];
    std::snprintf(line, sizeof line, "J idle live=%u held=%u tilbheld=%u flags=%x state=%u\n",
                  (unsigned)pavo_ctl_live_count(), (unsigned)kelvo_test::prog::held_count(),
                  (unsigned)tilb_held_count(), (unsigned)fu_global.ha_flags[own - 1],
                  (unsigned)fu_global.app_state[own - 1]);
    if (last != line) {
        last = line;
        std::fputs(line, stdout);
    }
}

u32 dequeue(fu_fsm_event_t *ev)
{
    for (;;) {
        fu_fsm_process_delete_list();
        if (pavo_ctl_queue_depth(kQueue) > 0 && fu_pavo_recv(kQueue, &ev->msg, 0) == 0) {
            ev->category = FU_EVENT_CAT_PAVO_MSG;
            ev->sap = kQueue;
            note_sync(ev);
            return FU_OK;
        }
        if (printed != handled) {
            printed = handled;
            std::printf("J handled n=%u\n", (unsigned)handled);
        }
        idle_point();
        kelvo_test::prog::wait_for_queue();
    }
}

u32 demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    *pairs = nullptr;
    if (ev->category == FU_EVENT_CAT_OTHER) {
        std::printf("J event ev=%u arg=%u\n", (unsigned)ev->event_id, (unsigned)ev->arg);
        return FU_OK;
    }
    u32 opc = pavo_opc_get(&ev->msg);
    if (ev->category == FU_EVENT_CAT_PAVO_MSG && opc == OPC_FOLD) {
        std::printf("J folded rc=%u\n", (unsigned)fu_kesk_close_n_destroy_all_lazy_write_srv(fu_global.tenx_id));
        return FU_OK;
    }
    if (ev->category != FU_EVENT_CAT_PAVO_MSG || opc != OPC_STORE_OPS)
        return FU_OK;
    ++handled;
    fu_fsm_event_pair_t *pair = fu_fsm_event_pair_new(1);
    if (!pair)
        return FU_OK;
    fu_fsm_event_init(&pair->event);
    fu_fsm_copy_event(&pair->event, ev);
    pair->event.event_id = EV_STORE_MSG;
    pair->fsm = &fsm;
    *pairs = pair;
    return FU_OK;
}

u32 free_demux_list(fu_fsm_event_pair_t *pairs)
{
    if (pairs)
        FU_FREE(pairs);
    return FU_OK;
}

fu_global_kesk_service_t store(u32 type, const char *name, const char *base, u16 key, u16 value)
{
    fu_global_kesk_service_t d;
    std::memset(&d, 0, sizeof d);
    d.type = type;
    d.name = const_cast<char *>(name);
    d.base_uri = const_cast<char *>(base);
    d.params.max_key_size = key;
    d.params.max_value_size = value;
    return d;
}

// HA_SERVICE_TILB: the two databases, published on the own queue.
u32 tilb_update_opc[] = {OPC_TILB_UPDATE};

bool add_tilbs(fu_global_init_arg_t *arg)
{
    const char *reader = std::getenv("HA_SERVICE_READER");
    if (reader) {
        char *end = nullptr;
        reader_node = static_cast<u32>(std::strtoul(reader, &end, 0));
        reader_sap = end && *end == ':' ? static_cast<u32>(std::strtoul(end + 1, nullptr, 0)) : 0;
    }
    const std::pair<u32, const char *> dbs[] = {{kTilbA, "dba"}, {kTilbB, "dbb"}};
    for (const auto &[type, name] : dbs) {
        fu_global_tilb_entry_t d;
        fu_global_tilb_default_arg(&d);
        d.type = type;
        d.name = const_cast<char *>(name);
        // One tag: a message's changes of both go out in one write.
        d.flags = FU_TILB_FLAG_COMMON_TAG;
        d.cmn_tag = 7;
        d.update_opc = tilb_update_opc;
        d.num_update_opc = 1;
        d.cr_del_opc = 721;
        d.token_query_opc = 722;
        if (fu_init_arg_add_tilb(arg, &d) != FU_OK)
            return false;
    }
    return true;
}

}  // namespace

// The store restore at takeover and after global sync: nothing to rebuild.
extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *arg)
{
    std::printf("J restore tenx=%u\n", (unsigned)arg->tenx_id);
    return 0;
}

int main()
{
    if (!kelvo_test::prog::begin())
        return 1;

    for (const char *&name : event_names)
        name = "EV";
    fu_global_init_arg_t arg;
    kelvo_test::prog::fill_arg(&arg, msg_info, kQueue, own_saps, 98, dequeue, demux, free_demux_list);
    arg.kesk_sync_enable = 1;
    arg.kesk_sync_q = kQueue;
    arg.kesk_sync_restore = 1;
    fu_global_kesk_service_t stores[] = {
        store(kAppStore, "app", "flash:/apps/", kMaxKey, kMaxValue),
        store(kVolatileStore, "vol", "volatile:/apps/", kMaxKey, kMaxValue),
        store(FU_KESK_TYPE_CONFIG, "cfg", nullptr, kMaxKey, kMaxValue),
        store(FU_KESK_TYPE_RUNTIME, "rt", nullptr, kMaxKey, kMaxValue),
    };
    fu_global_kesk_service_t lazy = store(kLazyStore, "lazy", "flash:/apps/", kMaxKey, kMaxValue);
    lazy.flags = FU_KESK_FLAG_LAZY_WRITE;
    const bool with_lazy = std::getenv("HA_SERVICE_LAZY") != nullptr;
    for (fu_global_kesk_service_t &d : stores)
        if (fu_init_arg_add_kesk_service(&arg, &d) != FU_OK) {
            std::printf("J start-failed store=%u\n", (unsigned)d.type);
            return 2;
        }
    if (with_lazy && fu_init_arg_add_kesk_service(&arg, &lazy) != FU_OK) {
        std::printf("J start-failed store=%u\n", (unsigned)kLazyStore);
        return 2;
    }
    const bool with_tilb = std::getenv("HA_SERVICE_TILB") != nullptr;
    if (with_tilb && !add_tilbs(&arg)) {
        std::printf("J start-failed tilb\n");
        return 2;
    }
    u32 rc = fu_global_initialize(&arg);
    if (rc != FU_OK) {
        std::printf("J start-failed rc=%u\n", (unsigned)rc);
        return 2;
    }
    if (!fu_global.handshake_done)
        fu_hadro_initialize(fu_global.tenx_id, fu_global.no_handshake == 0, fu_global.no_heartbeat == 0);
    fu_global_add_fsm_state_table(&fu_global, &table);
    if (fu_fsm_init(&fsm, 0, &table, 1, 0, nullptr, "sync_service") != FU_OK) {
        std::printf("J fsm-failed\n");
        return 2;
    }
    // A standby without global sync keeps its stores open and takes the
    // copies now; with global sync its completion takes them.
    if (with_lazy && !fu_own_tenx_is_active_like() && (fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC))
        std::printf("J lazy copies rc=%u\n", (unsigned)fu_kesk_open_n_init_all_lazy_write_srv());
    for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kVolatileStore, kAppStore, kLazyStore}) {
        const char *uri = fu_kesk_uri_get(fu_global.tenx_id, (u16)t, nullptr);
        void *h = nullptr;
        fu_tenx_kesk_service_get(fu_global.tenx_id, t, &h);
        std::printf("J store type=%u uri=%s open=%d\n", (unsigned)t, uri ? uri : "-", h ? 1 : 0);
    }
    // The active publishes its databases; a standby opens them for writing
    // at the end of global sync.
    if (with_tilb && fu_own_tenx_is_active_like())
        std::printf("J tilb-create rc=%u\n", (unsigned)fu_create_tilbs(fu_global.tenx_id));
    for (u32 t : {kTilbA, kTilbB}) {
        fu_tilb_pentry_t *e = nullptr;
        void *data = nullptr;
        if (with_tilb && fu_global.tilb_ht.size &&
            fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(fu_global.tenx_id, t), &data) == FU_OK)
            e = static_cast<fu_tilb_pentry_t *>(data);
        if (e)
            std::printf("J tilb type=%u uri=%s\n", (unsigned)t, e->uri);
    }
    std::printf("J ready state=%u\n", (unsigned)fu_global.app_state[fu_global.tenx_id - 1]);
    fu_fsm_engine();
    return 3;
}
