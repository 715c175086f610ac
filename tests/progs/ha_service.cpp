// A small HA service for the two-process tests: one transport queue (also the
// main queue), a message-info table with the standby flags, one FSM, and a
// journal of what it sees on standard output.  Started by kelvo_test::HaNode
// with the pavo node, mirroring and system-manager script in its environment.
//
//   J ready state=<s>                             after the start-up
//   J cat=<c> opc=<o> sync=<s> token=<t> ...      every event demux sees
//   J idle live=<n> held=<n> flags=<x> state=<s>  each idle point (when it changed)
//   J put <store>:<key>=<value> rc=<r>            records written at the start
//   J restore tenx=<t> k=<value>                  the store-restore hook
//   J gsync-done tenx=<t>                         the action of EV_GSYNC_DONE
//
// With HA_SERVICE_STORES set the service has three stores under the running-
// configuration URI: "rt" (runtime), "app" (type 20) and "nog" (type 21, kept
// out of global sync); HA_SERVICE_PUT="rt:k=v,nog:n=w" writes records into
// them once it has started.  The restore hook reads key "k" of "rt".  With
// HA_SERVICE_TILB set it also publishes two shared databases, "sdb" (type 30)
// and "fresh" (type 31, kept out of the global-sync snapshot): an active
// creates them at the start ("J tilb-created rc=<r>"), HA_SERVICE_PUT writes
// into them too, and the action of EV_GSYNC_DONE writes sdb:after=standby
// ("J put ..." as well).
//
// Requests (HA_OPC_REQ) carry one u32 word: answer, hold (until a release
// notice), answer-and-hold, or stall (until killed).  Hold and stall act only
// on a message received without a sync event: a copy handed over after a
// takeover is answered at once.
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fsmutils.h"
#include "ha_service_ops.h"
#include "hadro.h"
#include "kelvo_client.h"
#include "kesk_api.h"
#include "pavo_ctl.h"
#include "prog_common.h"

namespace {

using namespace kelvo_test::ha_service;

fu_pavo_msg_info_t msg_info[] = {
    {OPC_NOTE, FU_OPC_STDBY_ON_COMMIT, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_REQ, FU_OPC_STDBY_WAIT_REQUEST, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_Q, FU_OPC_STDBY_WAIT_RESPONSE, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_SEND_Q, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_RELEASE, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_NOTICE, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {FU_SYNC_TO_STDBY_OPCODE, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
};

u32 own_saps[] = {kQueue};
fu_fsm_t fsm;
std::set<u32> answered;  // tokens of held requests answered already
u32 tilb_put(const std::string &name, const std::string &key, const std::string &value);

u32 word0(pavo_msg_t *m)
{
    u32 w = 0;
    const void *p = pavo_payload_get(m);
    if (p && pavo_payload_len_get(m) >= 4)
        std::memcpy(&w, p, 4);
    return w;
}

void answer(fu_fsm_event_t *ev)
{
    u32 token = pavo_rr_token_get(&ev->msg);
    if (fu_pavo_send_response(ev->sap, &token, sizeof token, &ev->msg, nullptr) != 0)
        std::printf("J answer-failed token=%x\n", (unsigned)token);
    else
        std::printf("J answered token=%x\n", (unsigned)token);
}

fu_fsm_event_t *act_msg(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *error)
{
    if (ev->category != FU_EVENT_CAT_PAVO_MSG)
        return nullptr;
    const bool copy = pavo_sync_event_get(&ev->msg) != PAVO_EVENT_NONE;
    switch (pavo_opc_get(&ev->msg)) {
    case OPC_REQ: {
        if (pavo_is_response(&ev->msg))
            break;
        u32 mode = copy ? REQ_ANSWER : word0(&ev->msg);
        if (mode == REQ_ANSWER || mode == REQ_ANSWER_HOLD) {
            answer(ev);
            answered.insert(pavo_rr_token_get(&ev->msg));
        }
        if (mode == REQ_HOLD || mode == REQ_ANSWER_HOLD) {
            *error = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
            std::printf("J holding token=%x\n", (unsigned)pavo_rr_token_get(&ev->msg));
        }
        if (mode == REQ_STALL) {
            std::printf("J stalled token=%x\n", (unsigned)pavo_rr_token_get(&ev->msg));
            for (;;)
                pause();
        }
        break;
    }
    case OPC_RELEASE:
        for (fu_fsm_txn_t *t = fu_fsm_get_first_txn(ctx); t; t = fu_fsm_get_next_txn(t)) {
            fu_fsm_event_t held;
            fu_fsm_event_init(&held);
            held.sap = t->sap;
            held.msg = t->msg;
            if (!answered.count(pavo_rr_token_get(&t->msg)))
                answer(&held);
            answered.erase(pavo_rr_token_get(&t->msg));
        }
        *error = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN, nullptr);
        break;
    case OPC_SEND_Q: {
        // A request of the service's own to the sender of the trigger.
        pavo_addr_t src{};
        pavo_saddr_get(&ev->msg, &src);
        pavo_msg_t sent{};
        u32 w = word0(&ev->msg);
        if (fu_pavo_send(kQueue, src.node_addr, src.sap, OPC_Q, &w, sizeof w, &sent, nullptr, nullptr) == 0) {
            std::printf("J sent-q token=%x\n", (unsigned)pavo_rr_token_get(&sent));
            fu_pavo_drop(kQueue, &sent);
        }
        break;
    }
    default:
        break;
    }
    return nullptr;
}

fu_fsm_event_t *act_gsync_done(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *)
{
    std::printf("J gsync-done tenx=%u\n", (unsigned)ev->arg);
    if (std::getenv("HA_SERVICE_TILB"))
        std::printf("J put sdb:after=standby rc=%u\n", (unsigned)tilb_put("sdb", "after", "standby"));
    return nullptr;
}

FU_FSM_TRANSITION_LIST(2) any_state = {2,
                                       {{EV_APP_MSG, FU_FSM_STATE_SAME, act_msg, FU_FSM_TRANS_FLAG_NO_LOG},
                                        {EV_GSYNC_DONE, FU_FSM_STATE_SAME, act_gsync_done, 0}}};
fu_fsm_transition_list_t *states[3] = {nullptr, nullptr, (fu_fsm_transition_list_t *)&any_state};
const char *state_names[3] = {"IDLE", "SAME", "ANY"};
const char *event_names[EV_APP_MSG + 1] = {};
fu_fsm_state_table_t table = {"ha_service", event_names, state_names, 2, EV_APP_MSG,
                              nullptr, states, states, nullptr, nullptr};

u16 own_tenx()
{
    return fu_global.tenx_id;
}

std::string last_idle;

// At idle: what the priority select does until it exists, and the journal
// line; waits cut to the heartbeat.
void idle_point()
{
    kelvo_test::prog::switchover_at_idle();
    char line[160];
    std::snprintf(line, sizeof line, "J idle live=%u held=%u flags=%x state=%u\n", (unsigned)pavo_ctl_live_count(),
                  (unsigned)kelvo_test::prog::held_count(), (unsigned)fu_global.ha_flags[own_tenx() - 1],
                  (unsigned)fu_global.app_state[own_tenx() - 1]);
    if (last_idle != line) {
        last_idle = line;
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
            last_idle.clear();
            return FU_OK;
        }
        idle_point();
        kelvo_test::prog::wait_for_queue();
    }
}

fu_fsm_event_pair_t *pair_for(fu_fsm_event_t *ev)
{
    fu_fsm_event_pair_t *p = fu_fsm_event_pair_new(1);
    if (!p)
        return nullptr;
    fu_fsm_event_init(&p->event);
    fu_fsm_copy_event(&p->event, ev);
    p->event.event_id = EV_APP_MSG;
    p->fsm = &fsm;
    return p;
}

void journal(fu_fsm_event_t *ev)
{
    if (ev->category == FU_EVENT_CAT_OTHER) {
        std::printf("J cat=%u ev=%u arg=%u\n", (unsigned)ev->category, (unsigned)ev->event_id, (unsigned)ev->arg);
        return;
    }
    if (ev->category == FU_EVENT_CAT_STDBY_PAVO_WRAP) {
        auto *w = static_cast<fu_stdby_pavo_wrap_t *>(fu_event_msg_ptr_get(ev));
        std::printf("J cat=%u opc=%u sync=0 token=%x last=%u req=%x res=%x res_opc=%u\n", (unsigned)ev->category,
                    (unsigned)pavo_opc_get(&w->request), (unsigned)pavo_rr_token_get(&w->request),
                    (unsigned)w->response_last, (unsigned)pavo_msg_id_get(&w->request),
                    (unsigned)pavo_msg_id_get(&w->response), (unsigned)pavo_opc_get(&w->response));
        return;
    }
    std::printf("J cat=%u opc=%u sync=%u token=%x id=%x", (unsigned)ev->category, (unsigned)pavo_opc_get(&ev->msg),
                (unsigned)pavo_sync_event_get(&ev->msg), (unsigned)pavo_rr_token_get(&ev->msg),
                (unsigned)pavo_msg_id_get(&ev->msg));
    if (ev->category == FU_EVENT_CAT_STDBY_PAVO_MSG && pavo_opc_get(&ev->msg) == FU_SYNC_TO_STDBY_OPCODE) {
        std::printf(" value=%x data=", (unsigned)ev->sync_info.value);
        for (u32 i = 0; i < ev->sync_info.length; ++i)
            std::printf("%02x", ev->sync_info.data[i]);
    }
    std::printf("\n");
}

u32 demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    journal(ev);
    *pairs = nullptr;
    if (ev->category == FU_EVENT_CAT_OTHER && ev->event_id == EV_GSYNC_DONE) {
        *pairs = pair_for(ev);
        if (*pairs)
            (*pairs)->event.event_id = EV_GSYNC_DONE;
        return FU_OK;
    }
    if (ev->category != FU_EVENT_CAT_PAVO_MSG)
        return FU_OK;
    *pairs = pair_for(ev);
    if (*pairs && pavo_opc_get(&ev->msg) == OPC_NOTICE) {
        // A sync-to-standby notice with the value and data of the payload.
        u32 len = pavo_payload_len_get(&ev->msg);
        const u8 *p = static_cast<const u8 *>(pavo_payload_get(&ev->msg));
        u32 value = len >= 4 ? word0(&ev->msg) : 0;
        u32 n = len > 4 ? len - 4 : 0;
        u8 *data = n ? static_cast<u8 *>(FU_MALLOC(FU_MEM_kesk_data, n)) : nullptr;
        if (data)
            std::memcpy(data, p + 4, n);
        fu_fsm_set_sync_to_stdby_info(&(*pairs)->event, kQueue, 0, FU_SYNC_TO_STDBY_FLAG_ENQ_BEGIN, value,
                                      data ? n : 0, data, 1);
    }
    return FU_OK;
}

u32 free_demux_list(fu_fsm_event_pair_t *pairs)
{
    if (pairs)
        FU_FREE(pairs);
    return FU_OK;
}

// The stores of HA_SERVICE_STORES: name, type, flags.
struct StoreDesc {
    const char *name;
    u32 type;
    u32 flags;
} const stores[] = {{"rt", FU_KESK_TYPE_RUNTIME, 0}, {"app", 20, 0}, {"nog", 21, FU_KESK_FLAG_NO_GSYNC}};

void add_stores(fu_global_init_arg_t *arg)
{
    for (const StoreDesc &sd : stores) {
        fu_global_kesk_service_t d;
        fu_global_kesk_service_default_arg(&d);
        d.type = sd.type;
        d.flags = sd.flags;
        d.name = const_cast<char *>(sd.name);
        d.params.max_key_size = 32;
        d.params.max_value_size = 64;
        if (fu_init_arg_add_kesk_service(arg, &d) != FU_OK)
            std::printf("J store-failed %s\n", sd.name);
    }
}

kesk_datum_t datum(const std::string &s)
{
    kesk_datum_t d{};
    d.data = const_cast<char *>(s.data());
    d.len = static_cast<u32>(s.size());
    return d;
}

// The shared databases of HA_SERVICE_TILB: name, type, flags.
u32 tilb_opcs[] = {710};
const StoreDesc tilbs[] = {{"sdb", 30, 0}, {"fresh", 31, FU_TILB_FLAG_NO_SNAPSHOT}};

void add_tilbs(fu_global_init_arg_t *arg)
{
    for (const StoreDesc &sd : tilbs) {
        fu_global_tilb_entry_t d;
        fu_global_tilb_default_arg(&d);
        d.type = sd.type;
        d.flags = sd.flags;
        d.name = const_cast<char *>(sd.name);
        d.update_opc = tilb_opcs;
        d.num_update_opc = 1;
        d.cr_del_opc = 711;
        d.token_query_opc = 712;
        if (fu_init_arg_add_tilb(arg, &d) != FU_OK)
            std::printf("J tilb-failed %s\n", sd.name);
    }
}

// One committed write of key = value into a shared database of HA_SERVICE_TILB:
// the code, FU_ERR_NOT_FOUND for another name.
u32 tilb_put(const std::string &name, const std::string &key, const std::string &value)
{
    for (const StoreDesc &sd : tilbs) {
        if (name != sd.name || !std::getenv("HA_SERVICE_TILB"))
            continue;
        std::string uri = kelvo_tilb_get_name(own_tenx(), sd.name);
        kesk_datum_t k = datum(key), v = datum(value);
        tilb_kesk2_list_ops_t op{TILB_OP_SET, &k, &v};
        tilb_uri_list_ops_t list{uri.data(), &op, 1};
        u32 rc = tilb_write_ex(&list, 1);
        return rc != FU_OK ? rc : tilb_write_done(uri.c_str());
    }
    return FU_ERR_NOT_FOUND;
}

kesk_handle_t *store_of(u16 tenx, u32 type)
{
    void *h = nullptr;
    return fu_tenx_kesk_service_get(tenx, type, &h) == FU_OK ? static_cast<kesk_handle_t *>(h) : nullptr;
}

// HA_SERVICE_PUT: "store:key=value" items separated by ','.
void put_records(const char *spec)
{
    std::string all(spec);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(',', at);
        std::string item = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? all.size() : end + 1;
        size_t colon = item.find(':'), eq = item.find('=');
        if (colon == std::string::npos || eq == std::string::npos || eq < colon)
            continue;
        std::string name = item.substr(0, colon), key = item.substr(colon + 1, eq - colon - 1),
                    value = item.substr(eq + 1);
        u32 rc = tilb_put(name, key, value);
        for (const StoreDesc &sd : stores) {
            kesk_handle_t *h = name == sd.name ? store_of(own_tenx(), sd.type) : nullptr;
            if (h) {
                kesk_datum_t k = datum(key), v = datum(value);
                rc = kesk2_store(h, &k, &v);
            }
        }
        std::printf("J put %s rc=%u\n", item.c_str(), (unsigned)rc);
    }
}

}  // namespace

// The store restore after a global sync: what the runtime store holds now.
extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *arg)
{
    std::string value = "<none>";
    if (kesk_handle_t *h = store_of(arg->tenx_id, FU_KESK_TYPE_RUNTIME)) {
        std::string key = "k";
        kesk_datum_t k = datum(key);
        u32 code = 0;
        kesk_datum_t *v = kesk2_fetch(h, &k, &code);
        if (code == 0 && v)
            value.assign(static_cast<const char *>(v->data), v->len);
    }
    std::printf("J restore tenx=%u k=%s\n", (unsigned)arg->tenx_id, value.c_str());
    return 0;
}

int main()
{
    if (!kelvo_test::prog::begin())
        return 1;

    for (const char *&name : event_names)
        name = "EV";
    fu_global_init_arg_t arg;
    kelvo_test::prog::fill_arg(&arg, msg_info, kQueue, own_saps, 99, dequeue, demux, free_demux_list);
    if (std::getenv("HA_SERVICE_STORES"))
        add_stores(&arg);
    if (std::getenv("HA_SERVICE_TILB"))
        add_tilbs(&arg);
    u32 rc = fu_global_initialize(&arg);
    if (rc != FU_OK) {
        std::printf("J start-failed rc=%u\n", (unsigned)rc);
        return 2;
    }
    if (!fu_global.handshake_done)
        fu_hadro_initialize(fu_global.tenx_id, fu_global.no_handshake == 0, fu_global.no_heartbeat == 0);
    fu_global_add_fsm_state_table(&fu_global, &table);
    if (fu_fsm_init(&fsm, 0, &table, 1, 0, nullptr, "ha_service") != FU_OK) {
        std::printf("J fsm-failed\n");
        return 2;
    }
    if (std::getenv("HA_SERVICE_TILB") && fu_global.app_state[own_tenx() - 1] == FU_APP_STATE_ACTIVE)
        std::printf("J tilb-created rc=%u\n", (unsigned)fu_create_tilbs(own_tenx()));
    if (const char *put = std::getenv("HA_SERVICE_PUT"))
        put_records(put);
    std::printf("J ready state=%u\n", (unsigned)fu_global.app_state[own_tenx() - 1]);
    fu_fsm_engine();
    return 3;
}
