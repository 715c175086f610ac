// Example service: a small key/value front end written as an application of
// the library.
//
// Clients ask for the value of a key (EXAMPLE_GET_REQ).  The service keeps
// one "session" FSM per key, created on the first request: the session holds
// every request for its key as a transaction, asks the backend once
// (EXAMPLE_LOOKUP) and, when the backend's answer arrives
// (EXAMPLE_LOOKUP_REPLY), answers every held request and lets them go.  A
// second state table drives one "stats" FSM that counts requests and answers
// EXAMPLE_STATS_REQ.  Finished sessions are released through the deferred
// delete list after the message that finished them.
//
// On the host the transport is the pavo stand-in: main() puts a built-in
// script of messages into the service's queue, the engine loop runs them, and
// the service prints what happened.  A real service would run until SIGTERM.
#include "fsmutils.h"
#include "pavo_ctl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// ---- messages --------------------------------------------------------------

constexpr u32 kServiceQ = 20; // the service's receive queue
constexpr u32 kServiceUuid = 200; // the service's own id
constexpr u32 OPC_GET_REQ = 5001;
constexpr u32 OPC_LOOKUP = 5002;
constexpr u32 OPC_LOOKUP_REPLY = 5003;
constexpr u32 OPC_STATS_REQ = 5004;
constexpr u32 OPC_UNKNOWN = 5009; // not in the message-info table

struct get_req_t {
    u32 key;
};
struct lookup_reply_t {
    u32 key;
    u32 value;
};
struct stats_reply_t {
    u32 requests;
    u32 answered;
    u32 sessions;
};

fu_pavo_msg_info_t msg_info[] = {
    {OPC_GET_REQ, FU_OPC_PAVO_LOG, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_LOOKUP_REPLY, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
    {OPC_STATS_REQ, 0, {0}, {0, 0}, 0, {0, 0}, {0, 0}},
};

// ---- state tables ------------------------------------------------------------

enum : u16 { ST_IDLE = 0, ST_WAIT_BACKEND = 3, ST_RUNNING = 4, ST_COUNT = 5 };
enum : u16 { EV_GET = 1, EV_REPLY = 2, EV_STATS = 3, EV_START = 4, EV_LAST = 4 };

const char *state_names[ST_COUNT] = {"IDLE", "SAME", "ANY", "WAIT_BACKEND", "RUNNING"};
const char *event_names[EV_LAST + 1] = {"NONE", "GET", "REPLY", "STATS", "START"};

struct session_t {
    fu_fsm_t fsm;
    u32 key;
};
std::map<u32, session_t *> sessions;
fu_fsm_t stats_fsm;
stats_reply_t stats = {0, 0, 0};

fu_fsm_event_t *app_event(u16 id)
{
    fu_fsm_event_t *e = fu_fsm_event_new();
    if (e != nullptr) {
        e->event_id = id;
        e->category = FU_EVENT_CAT_OTHER;
    }
    return e;
}

// Session, IDLE + GET: hold the request and ask the backend.
fu_fsm_event_t *act_first_get(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *error)
{
    session_t *s = static_cast<session_t *>(ctx->owner->app_data);
    *error = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    lookup_reply_t ask = {s->key, 0};
    fu_pavo_send_notify(kServiceQ, OPC_LOOKUP, &ask, sizeof ask, nullptr);
    std::printf("  session %u: holding request msg %u, asked the backend\n", (unsigned)s->key,
                (unsigned)pavo_msg_id_get(&ev->msg));
    return app_event(EV_STATS); // counted by the follow-up below
}

// Session, WAIT_BACKEND + GET: the backend was asked already; hold this one too.
fu_fsm_event_t *act_more_get(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *error)
{
    session_t *s = static_cast<session_t *>(ctx->owner->app_data);
    *error = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev);
    std::printf("  session %u: holding request msg %u as well (%u waiting)\n", (unsigned)s->key,
                (unsigned)pavo_msg_id_get(&ev->msg), (unsigned)ctx->num_active_txns);
    return app_event(EV_STATS);
}

// Session, any state + STATS (a follow-up event): count the request.
fu_fsm_event_t *act_count_request(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    ++stats.requests;
    return nullptr;
}

// Session, WAIT_BACKEND + REPLY: answer every held request, then let them go.
fu_fsm_event_t *act_answer_all(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *error)
{
    session_t *s = static_cast<session_t *>(ctx->owner->app_data);
    lookup_reply_t reply_copy;
    std::memcpy(&reply_copy, pavo_payload_get(&ev->msg), sizeof reply_copy);
    const lookup_reply_t *reply = &reply_copy;
    for (fu_fsm_txn_t *t = fu_fsm_get_first_txn(ctx); t != nullptr; t = fu_fsm_get_next_txn(t)) {
        lookup_reply_t answer = {s->key, reply->value};
        fu_pavo_send_response(t->sap, &answer, sizeof answer, &t->msg, nullptr);
        std::printf("  session %u: answered request msg %u with value %u\n", (unsigned)s->key,
                    (unsigned)pavo_msg_id_get(&t->msg), (unsigned)reply->value);
        ++stats.answered;
    }
    *error = fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DROP_ALL_OPEN_TXN, nullptr);
    // The session is done: release it after this message.
    delete_list_entry_t d;
    std::memset(&d, 0, sizeof d);
    d.ptr = s;
    d.free_fn = [](void *p, u32) {
        session_t *done = static_cast<session_t *>(p);
        std::printf("  session %u released\n", (unsigned)done->key);
        fu_fsm_destroy(&done->fsm);
        delete done;
    };
    fu_fsm_add_to_delete_list(0, &d, nullptr);
    sessions.erase(s->key);
    return nullptr;
}

// Stats, RUNNING + STATS: answer with the counters.
fu_fsm_event_t *act_stats(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *)
{
    stats.sessions = (u32)sessions.size();
    fu_pavo_send_response(ev->sap, &stats, sizeof stats, &ev->msg, nullptr);
    std::printf("  stats: %u requests, %u answered, %u sessions open\n", (unsigned)stats.requests,
                (unsigned)stats.answered, (unsigned)stats.sessions);
    return nullptr;
}

// Stats, IDLE + START (an internal event): start counting.
fu_fsm_event_t *act_start(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    std::printf("  stats: started\n");
    return nullptr;
}

FU_FSM_TRANSITION_LIST(1) session_idle = {1, {{EV_GET, ST_WAIT_BACKEND, act_first_get, 0}}};
FU_FSM_TRANSITION_LIST(2) session_wait = {2, {{EV_GET, FU_FSM_STATE_SAME, act_more_get, 0},
                                              {EV_REPLY, ST_IDLE, act_answer_all, 0}}};
FU_FSM_TRANSITION_LIST(1) session_any = {
    1, {{EV_STATS, FU_FSM_STATE_SAME, act_count_request, FU_FSM_TRANS_FLAG_NO_LOG}}};
fu_fsm_transition_list_t *session_states[ST_COUNT] = {
    (fu_fsm_transition_list_t *)&session_idle, nullptr, (fu_fsm_transition_list_t *)&session_any,
    (fu_fsm_transition_list_t *)&session_wait, nullptr};
fu_fsm_state_table_t session_table = {"session", event_names, state_names, ST_COUNT - 1, EV_LAST,
                                      nullptr, session_states, session_states, nullptr, nullptr};

FU_FSM_TRANSITION_LIST(1) stats_idle = {1, {{EV_START, ST_RUNNING, act_start, 0}}};
FU_FSM_TRANSITION_LIST(1) stats_running = {
    1, {{EV_STATS, FU_FSM_STATE_SAME, act_stats, FU_FSM_TRANS_FLAG_COLLAPSE_LOG}}};
fu_fsm_transition_list_t *stats_states[ST_COUNT] = {
    (fu_fsm_transition_list_t *)&stats_idle, nullptr, nullptr, nullptr,
    (fu_fsm_transition_list_t *)&stats_running};
fu_fsm_state_table_t stats_table = {"stats", event_names, state_names, ST_COUNT - 1, EV_LAST,
                                    nullptr, stats_states, stats_states, nullptr, nullptr};

// ---- the engine's callbacks ------------------------------------------------

u32 received = 0;
// The message that the engine works on until post_action reports it; one that
// no FSM took (or whose opcode has no message-info record) never reaches
// post_action: the library drops it, and the next dequeue reports it.
u32 unreported_msg = 0;
bool unreported = false;

void report_dropped()
{
    if (unreported)
        std::printf("  done with msg %u (dropped by the library)\n", (unsigned)unreported_msg);
    unreported = false;
}

const char *opc_label(u32 opc)
{
    switch (opc) {
    case OPC_GET_REQ: return "GET_REQ";
    case OPC_LOOKUP_REPLY: return "LOOKUP_REPLY";
    case OPC_STATS_REQ: return "STATS_REQ";
    default: return "UNKNOWN";
    }
}

void print_summary()
{
    u32 responses = 0, lookups = 0;
    for (u32 i = 0; i < pavo_ctl_sent_count(); ++i) {
        const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
        if (s->opcode_arg == OPC_LOOKUP)
            ++lookups;
        else
            ++responses;
    }
    std::printf("summary: %u messages received, %u backend lookups, %u responses, "
                "%u messages left unreleased, %u requests answered\n",
                (unsigned)received, (unsigned)lookups, (unsigned)responses,
                (unsigned)pavo_ctl_live_count(), (unsigned)stats.answered);
}

u32 dequeue(fu_fsm_event_t *ev)
{
    // Sessions finished by the previous message are released here, once the
    // engine is done with them.
    fu_fsm_process_delete_list();
    report_dropped();
    if (pavo_ctl_queue_depth(kServiceQ) == 0) {
        // The script is over: report and stop the demo.
        print_summary();
        std::exit(pavo_ctl_live_count() == 0 ? 0 : 1);
    }
    if (fu_pavo_recv(kServiceQ, &ev->msg, 0) != 0)
        return FU_ERR_FAILURE;
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kServiceQ;
    ++received;
    unreported_msg = pavo_msg_id_get(&ev->msg);
    unreported = true;
    const u32 opc = pavo_opc_get(&ev->msg);
    const void *p = pavo_payload_get(&ev->msg);
    u32 key = 0;
    if (p != nullptr && (opc == OPC_GET_REQ || opc == OPC_LOOKUP_REPLY))
        std::memcpy(&key, p, sizeof key);
    std::printf("[rx] msg %u %s key %u\n", (unsigned)pavo_msg_id_get(&ev->msg), opc_label(opc),
                (unsigned)key);
    return FU_OK;
}

fu_fsm_event_pair_t *one_pair(fu_fsm_event_t *ev, fu_fsm_t *fsm, u16 event_id)
{
    fu_fsm_event_pair_t *p = fu_fsm_event_pair_new(1);
    if (p == nullptr)
        return nullptr;
    fu_fsm_event_init(&p->event);
    fu_fsm_copy_event(&p->event, ev);
    p->event.event_id = event_id;
    p->fsm = fsm;
    p->next = nullptr;
    return p;
}

session_t *session_for(u32 key, bool create)
{
    auto it = sessions.find(key);
    if (it != sessions.end())
        return it->second;
    if (!create)
        return nullptr;
    auto *s = new session_t();
    s->key = key;
    if (fu_fsm_init(&s->fsm, ST_IDLE, &session_table, key, 0, s, "session") != FU_OK) {
        delete s;
        return nullptr;
    }
    sessions[key] = s;
    std::printf("  session %u created\n", (unsigned)key);
    return s;
}

u32 demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    if (ev->category == FU_EVENT_CAT_OTHER) { // our own internal events
        *pairs = one_pair(ev, &stats_fsm, ev->event_id);
        return FU_OK;
    }
    const u32 opc = pavo_opc_get(&ev->msg);
    const void *p = pavo_payload_get(&ev->msg);
    u32 key = 0;
    if (p != nullptr)
        std::memcpy(&key, p, sizeof key);
    switch (opc) {
    case OPC_GET_REQ:
        if (session_t *s = session_for(key, true))
            *pairs = one_pair(ev, &s->fsm, EV_GET);
        break;
    case OPC_LOOKUP_REPLY:
        if (session_t *s = session_for(key, false))
            *pairs = one_pair(ev, &s->fsm, EV_REPLY);
        else
            std::printf("  no session waits for key %u: the reply is dropped\n", (unsigned)key);
        break;
    case OPC_UNKNOWN:
        std::printf("  opcode %u has no message-info record: the two (Error) lines below are "
                    "expected\n",
                    (unsigned)opc);
        *pairs = one_pair(ev, &stats_fsm, EV_STATS);
        break;
    case OPC_STATS_REQ:
        *pairs = one_pair(ev, &stats_fsm, EV_STATS);
        break;
    default:
        break;
    }
    return FU_OK;
}

u32 free_demux_list(fu_fsm_event_pair_t *pairs)
{
    if (pairs != nullptr)
        FU_FREE(pairs);
    return FU_OK;
}

u32 post_action(fu_fsm_event_t *ev)
{
    if (ev->category == FU_EVENT_CAT_PAVO_MSG) {
        std::printf("  done with msg %u\n", (unsigned)pavo_msg_id_get(&ev->msg));
        unreported = false;
    }
    return FU_OK;
}

// ---- the built-in script ---------------------------------------------------

void inject(u32 opcode, const void *payload, u32 len)
{
    pavo_ctl_inject_simple(kServiceQ, opcode, payload, len, nullptr);
}

void load_script()
{
    const get_req_t k7 = {7}, k8 = {8};
    const lookup_reply_t r7 = {7, 700}, r8 = {8, 800}, r9 = {9, 900};
    inject(OPC_GET_REQ, &k7, sizeof k7);           // session 7 created, backend asked
    inject(OPC_GET_REQ, &k8, sizeof k8);           // session 8 created, backend asked
    inject(OPC_GET_REQ, &k7, sizeof k7);           // held beside the first one
    inject(OPC_LOOKUP_REPLY, &r7, sizeof r7);      // both key-7 requests answered
    inject(OPC_STATS_REQ, nullptr, 0);             // counters
    inject(OPC_LOOKUP_REPLY, &r9, sizeof r9);      // nobody waits: dropped unclaimed
    inject(OPC_UNKNOWN, nullptr, 0);               // no message-info record: dropped
    inject(OPC_LOOKUP_REPLY, &r8, sizeof r8);      // the key-8 request answered
    inject(OPC_STATS_REQ, nullptr, 0);
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fu_global_init_arg_t arg;
    std::memset(&arg, 0, sizeof arg);
    arg.pavo_msg_info = msg_info;
    arg.pavo_msg_info_count = sizeof msg_info / sizeof msg_info[0];
    arg.dequeue = dequeue;
    arg.demux = demux;
    arg.free_demux_list = free_demux_list;
    arg.post_action = post_action;
    arg.pavo_q = kServiceQ;
    arg.uuid = kServiceUuid;
    arg.mode = FU_INIT_MODE_NO_HANDSHAKE_NO_KESK_WRITE;
    if (fu_global_initialize(&arg) != FU_OK) {
        std::printf("start-up failed\n");
        return 1;
    }
    // Running without a system manager in this demo: the service is active.
    is_parent_hadro = 0;
    fu_tenx_global_set_app_state(fu_global.tenx_id, &fu_global, FU_APP_STATE_ACTIVE);
    fu_global_add_fsm_state_table(&fu_global, &session_table);
    fu_global_add_fsm_state_table(&fu_global, &stats_table);

    if (fu_fsm_init(&stats_fsm, ST_IDLE, &stats_table, 0xffffffffu, 0, nullptr, "stats") != FU_OK)
        return 1;
    fu_add_event_to_ha_q(app_event(EV_START)); // served before any message

    pavo_ctl_set_opc_name(OPC_GET_REQ, "EXAMPLE_GET_REQ");
    pavo_ctl_set_opc_name(OPC_LOOKUP, "EXAMPLE_LOOKUP");
    pavo_ctl_set_opc_name(OPC_LOOKUP_REPLY, "EXAMPLE_LOOKUP_REPLY");
    pavo_ctl_set_opc_name(OPC_STATS_REQ, "EXAMPLE_STATS_REQ");
    load_script();
    std::printf("example service: %u messages queued\n", (unsigned)pavo_ctl_queue_depth(kServiceQ));
    fu_fsm_engine();
    return 1; // the engine returns only when it cannot start
}
