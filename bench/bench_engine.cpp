// The cost of running one message through fu_fsm_execute_all, with 1 and 4
// (FSM, event) pairs, no-op actions, no store write and debug output off,
// beside a hand-written baseline that switches on state and event and calls
// the same action.
//
// Two kinds of message: an internal event (nothing to dispose of) and a
// received transport message (opcode check and drop through the transport
// stand-in, which the baseline pays as well).
//
// A second set of rows runs one random stream of events through a 3-state,
// 5-event connection FSM in four ways: fu_fsm_execute once per event,
// fu_fsm_execute_all with one pair per call, one fu_fsm_engine iteration per
// event handed in by dequeue (one reused pair), and one fu_fsm_engine
// iteration per internal event queued on ha_q; beside them a hand-written
// switch runs the same machine on the same stream.  Store writes are on, debug
// history and print off, the FSM history off (each FSM has the default ring),
// and the time comes from the system clock.
//
// `bench_engine --count <internal|pavo> <engine|baseline> <pairs> <n> [counters]` runs n messages
// (with `counters`, the table's transition counters recording), and
// `bench_engine --count <switch|execute|execute_all|engine|ha_q|transport|services> <n>` runs n
// events of the connection FSM (the last two as transport messages, without and with the
// conditional service and the generator), without the benchmark library, for instruction counts under callgrind
// (bench/engine_instructions.sh turns two such runs into instructions per event).
#include "fsmutils.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr u32 kSap = 3;
constexpr u32 kOpc = 4242;
constexpr u16 kState = 0;
constexpr u16 kEvent = 1;

u32 action_calls = 0;

fu_fsm_event_t *noop_action(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    ++action_calls;
    return nullptr;
}

FU_FSM_TRANSITION_LIST(1) idle_list = {1, {{kEvent, FU_FSM_STATE_SAME, noop_action, 0}}};
fu_fsm_transition_list_t *per_state[3] = {(fu_fsm_transition_list_t *)&idle_list, nullptr,
                                          nullptr};
fu_fsm_state_table_t table = {"bench", nullptr, nullptr, 2, 1, per_state, per_state, per_state,
                              nullptr, nullptr};
fu_pavo_msg_info_t info;
fu_fsm_t fsms[4];
fu_fsm_event_pair_t *pair_block = nullptr;

u32 conn_dequeue(fu_fsm_event_t *ev);
u32 conn_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs);
u32 conn_free_demux_list(fu_fsm_event_pair_t *) { return FU_OK; }

// The library started as a service starts it (message-info table, callbacks,
// no system manager), active, with debug output off: no history record, no
// print.
void start_library()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    mirbo_ctl_set_level(0xffffffffu, 0);
    std::memset(&info, 0, sizeof info);
    info.opcode = kOpc;
    fu_global_init_arg_t arg;
    std::memset(&arg, 0, sizeof arg);
    arg.pavo_msg_info = &info;
    arg.pavo_msg_info_count = 1;
    arg.dequeue = conn_dequeue;
    arg.demux = conn_demux;
    arg.free_demux_list = conn_free_demux_list;
    arg.mode = FU_INIT_MODE_NO_HANDSHAKE;
    // A service names its uuid and its transport queue: the start-up refuses
    // a process without them.
    arg.uuid = 1;
    arg.pavo_q = kSap;
    if (fu_global_initialize(&arg) != FU_OK) {
        std::fprintf(stderr, "bench_engine: start-up failed\n");
        std::exit(1);
    }
    is_parent_hadro = 0;
    fu_tenx_global_set_app_state(fu_global.tenx_id, &fu_global, FU_APP_STATE_ACTIVE);
}

// The message rows: four FSMs on a one-transition table, store writes off.
void setup_library()
{
    start_library();
    fu_global.no_kesk_write = 1;
    static bool done = false;
    if (done)
        return;
    done = true;
    for (u32 i = 0; i < 4; ++i)
        fu_fsm_init(&fsms[i], kState, &table, i + 1, 0, nullptr, "bench");
    pair_block = fu_fsm_event_pair_new(4);
}

// A list of n pairs whose events copy `proto`.
fu_fsm_event_pair_t *make_pairs(const fu_fsm_event_t *proto, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(pair_block, i);
        fu_fsm_event_init(&p->event);
        fu_fsm_copy_event(&p->event, const_cast<fu_fsm_event_t *>(proto));
        p->fsm = &fsms[i];
        p->next = i + 1 < n ? fu_fsm_event_pair_at(pair_block, i + 1) : nullptr;
    }
    return pair_block;
}

void new_transport_message(fu_fsm_event_pair_t *pairs)
{
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = kOpc;
    pavo_msg_t h;
    pavo_ctl_make_received(kSap, &m, &h);
    for (fu_fsm_event_pair_t *p = pairs; p != nullptr; p = p->next)
        p->event.msg = h;
}

// The hand-written equivalent: a switch on state and event per FSM, the same
// action, and the message dropped at the end.
void baseline(fu_fsm_event_pair_t *pairs, bool transport)
{
    for (fu_fsm_event_pair_t *p = pairs; p != nullptr; p = p->next) {
        u32 error = 0;
        switch (p->fsm->kesk_data.state) {
        case kState:
            switch (p->event.event_id) {
            case kEvent:
                noop_action(&p->event, &p->fsm->ctx, &error);
                break;
            default:
                break;
            }
            break;
        default:
            break;
        }
    }
    if (transport)
        fu_pavo_drop(pairs->event.sap, &pairs->event.msg);
}

fu_fsm_event_t make_proto(bool transport)
{
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.event_id = kEvent;
    ev.category = transport ? FU_EVENT_CAT_PAVO_MSG : FU_EVENT_CAT_OTHER;
    ev.sap = kSap;
    return ev;
}

// One message through the library, or through the hand-written switch.
void engine_step(fu_fsm_event_pair_t *pairs, bool transport)
{
    benchmark::DoNotOptimize(fu_fsm_execute_all(pairs, 0, transport ? 0 : 1));
}
void baseline_step(fu_fsm_event_pair_t *pairs, bool transport)
{
    baseline(pairs, transport);
    benchmark::ClobberMemory();
}

using step_fn = void (*)(fu_fsm_event_pair_t *, bool);

void run(benchmark::State &state, bool transport, step_fn step)
{
    setup_library();
    const fu_fsm_event_t proto = make_proto(transport);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, (u32)state.range(0));
    for (auto _ : state) {
        if (transport)
            new_transport_message(pairs);
        step(pairs, transport);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_msg"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExecuteAll_Internal(benchmark::State &s) { run(s, false, engine_step); }
void BM_Baseline_Internal(benchmark::State &s) { run(s, false, baseline_step); }
void BM_ExecuteAll_Transport(benchmark::State &s) { run(s, true, engine_step); }
void BM_Baseline_Transport(benchmark::State &s) { run(s, true, baseline_step); }

BENCHMARK(BM_ExecuteAll_Internal)->Arg(1)->Arg(4);
BENCHMARK(BM_Baseline_Internal)->Arg(1)->Arg(4);
BENCHMARK(BM_ExecuteAll_Transport)->Arg(1)->Arg(4);
BENCHMARK(BM_Baseline_Transport)->Arg(1)->Arg(4);

// Transition counters: the same internal-event message with the table not
// recording (arg 0) and recording (arg 1); allocs_per_msg counts the tracked
// allocations of one message, which counting must not raise.  The table
// accepts its event id 1 as its event count, but counts only ids below the
// count: here it has two.
void BM_ExecuteAll_Counters(benchmark::State &state)
{
    setup_library();
    table.num_events = 2;
    if (state.range(0))
        fu_fsm_tca_record(&table);
    else
        fu_fsm_tca_record_stop(&table);
    const fu_fsm_event_t proto = make_proto(false);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, 1);
    const u32 allocs = kolt_ctl_alloc_calls();
    for (auto _ : state)
        engine_step(pairs, false);
    state.counters["ns_per_msg"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_msg"] =
        (double)(kolt_ctl_alloc_calls() - allocs) / (double)(state.iterations() ? state.iterations() : 1);
    state.counters["count"] = fu_fsm_tca_cnt_get(&table, kState, kEvent);
    fu_fsm_tca_record_stop(&table);
    table.num_events = 1;
}

BENCHMARK(BM_ExecuteAll_Counters)->Arg(0)->Arg(1)->Arg(0)->Arg(1);

// ---- the connection FSM: 3 states, 5 events ---------------------------------

enum : u16 { ST_CLOSED = 0, ST_CONNECTING = 3, ST_OPEN = 4, ST_LAST = 4 };
enum : u16 { EV_CONNECT = 1, EV_ESTABLISHED = 2, EV_DATA = 3, EV_CLOSE = 4, EV_TIMEOUT = 5 };
constexpr u16 kConnEvents = 5;

const char *conn_state_names[ST_LAST + 1] = {"CLOSED", "SAME", "ANY", "CONNECTING", "OPEN"};
const char *conn_event_names[kConnEvents + 1] = {"NONE",  "CONNECT", "ESTABLISHED",
                                                 "DATA",  "CLOSE",   "TIMEOUT"};

// What the actions do: count their calls per event, as a real action touches
// its FSM's data.
u32 conn_calls[6] = {};

inline void count_call(u16 event)
{
    ++conn_calls[event];
}

fu_fsm_event_t *conn_action(fu_fsm_event_t *ev, fu_fsm_context_t *, u32 *)
{
    count_call(ev->event_id);
    return nullptr;
}

// CLOSED: connect; CONNECTING: established, close, timeout; OPEN: data, close,
// timeout (a keep-alive).  Every other (state, event) has no transition.
FU_FSM_TRANSITION_LIST(1) conn_closed = {1, {{EV_CONNECT, ST_CONNECTING, conn_action, 0}}};
FU_FSM_TRANSITION_LIST(3) conn_connecting = {3,
                                             {{EV_ESTABLISHED, ST_OPEN, conn_action, 0},
                                              {EV_CLOSE, ST_CLOSED, conn_action, 0},
                                              {EV_TIMEOUT, ST_CLOSED, conn_action, 0}}};
FU_FSM_TRANSITION_LIST(3) conn_open = {3,
                                       {{EV_DATA, FU_FSM_STATE_SAME, conn_action, 0},
                                        {EV_CLOSE, ST_CLOSED, conn_action, 0},
                                        {EV_TIMEOUT, FU_FSM_STATE_SAME, conn_action, 0}}};
fu_fsm_transition_list_t *conn_states[ST_LAST + 1] = {
    (fu_fsm_transition_list_t *)&conn_closed, nullptr, nullptr,
    (fu_fsm_transition_list_t *)&conn_connecting, (fu_fsm_transition_list_t *)&conn_open};
fu_fsm_state_table_t conn_table = {"conn",      conn_event_names, conn_state_names,
                                   ST_LAST,     kConnEvents,      nullptr,
                                   conn_states, conn_states,      nullptr,
                                   nullptr};

// The hand-written equivalent of the table.
u16 conn_switch(u16 state, u16 event)
{
    switch (state) {
    case ST_CLOSED:
        if (event == EV_CONNECT) {
            count_call(event);
            return ST_CONNECTING;
        }
        return state;
    case ST_CONNECTING:
        switch (event) {
        case EV_ESTABLISHED:
            count_call(event);
            return ST_OPEN;
        case EV_CLOSE:
            count_call(event);
            return ST_CLOSED;
        case EV_TIMEOUT:
            count_call(event);
            return ST_CLOSED;
        default:
            return state;
        }
    case ST_OPEN:
        switch (event) {
        case EV_DATA:
            count_call(event);
            return state;
        case EV_CLOSE:
            count_call(event);
            return ST_CLOSED;
        case EV_TIMEOUT:
            count_call(event);
            return state;
        default:
            return state;
        }
    default:
        return state;
    }
}

// The random stream: event ids 1 to 5, the same for every row and every run.
constexpr u32 kStreamLen = 1u << 16;
u16 conn_stream[kStreamLen];

inline u16 stream_at(u32 i)
{
    return conn_stream[i % kStreamLen];
}

fu_fsm_t conn_fsm;
fu_fsm_event_t conn_event;         // the event handed to fu_fsm_execute
fu_fsm_event_pair_t *conn_pair;    // the one pair of fu_fsm_execute_all and of demux

void setup_conn()
{
    start_library();
    fu_global.no_kesk_write = 0;
    static bool done = false;
    if (done)
        return;
    done = true;
    u32 x = 2463534242u; // xorshift32
    for (u16 &e : conn_stream) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        e = (u16)(1 + x % kConnEvents);
    }
    fu_global_add_fsm_state_table(&fu_global, &conn_table);
    fu_fsm_init(&conn_fsm, ST_CLOSED, &conn_table, 0x10, 0, nullptr, "conn");
    fu_fsm_event_init(&conn_event);
    conn_event.category = FU_EVENT_CAT_OTHER;
    conn_pair = fu_fsm_event_pair_new(1);
    fu_fsm_event_init(&conn_pair->event);
    conn_pair->event.category = FU_EVENT_CAT_OTHER;
    conn_pair->fsm = &conn_fsm;
    conn_pair->next = nullptr;
}

// Where the engine rows get their events: a count of events left (count
// mode) or the benchmark's state.  The engine loop does not return; the end
// of the run leaves it by an exception thrown from dequeue.
struct ConnFeed {
    benchmark::State *state = nullptr;
    u32 left = 0;
    u32 pos = 0;
    bool ha_q = false;

    bool next(u16 *event)
    {
        if (state != nullptr ? !state->KeepRunning() : left-- == 0)
            return false;
        *event = stream_at(pos++);
        return true;
    }
};
ConnFeed feed;
struct EngineStop {};

void queue_internal(u16 event)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ev->category = FU_EVENT_CAT_OTHER;
    ev->event_id = event;
    fu_add_event_to_ha_q(ev);
}

u32 conn_dequeue(fu_fsm_event_t *ev)
{
    u16 event = 0;
    if (feed.ha_q || !feed.next(&event))
        throw EngineStop{};
    ev->category = FU_EVENT_CAT_OTHER;
    ev->event_id = event;
    return FU_OK;
}

u32 conn_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    fu_fsm_copy_event(&conn_pair->event, ev);
    *pairs = conn_pair;
    u16 event = 0;
    if (feed.ha_q && feed.next(&event))
        queue_internal(event);
    return FU_OK;
}

enum class ConnRow { Switch, Execute, ExecuteAll, Engine, HaQ };

// Runs step(i) for the events of a row: as many as the benchmark asks for, or
// n of them (count mode, a plain loop so that the loop adds little to the counts).
template <typename Step> void conn_loop(benchmark::State *state, u32 n, Step step)
{
    if (state != nullptr) {
        u32 i = 0;
        while (state->KeepRunning())
            step(i++);
        return;
    }
    for (u32 i = 0; i < n; ++i)
        step(i);
}

// n events of the stream (n 0: as many as the benchmark asks for) through one row.
void conn_run(ConnRow row, benchmark::State *state, u32 n)
{
    setup_conn();
    feed = ConnFeed{state, n, 0, row == ConnRow::HaQ};
    switch (row) {
    case ConnRow::Switch: {
        u16 st = ST_CLOSED;
        conn_loop(state, n, [&](u32 i) {
            st = conn_switch(st, stream_at(i));
            benchmark::DoNotOptimize(st);
        });
        break;
    }
    case ConnRow::Execute:
        conn_loop(state, n, [](u32 i) {
            conn_event.event_id = stream_at(i);
            benchmark::DoNotOptimize(fu_fsm_execute(&conn_fsm, &conn_event));
        });
        break;
    case ConnRow::ExecuteAll:
        conn_loop(state, n, [](u32 i) {
            conn_pair->event.event_id = stream_at(i);
            benchmark::DoNotOptimize(fu_fsm_execute_all(conn_pair, 0, 0));
        });
        break;
    case ConnRow::Engine:
    case ConnRow::HaQ:
        try {
            u16 first = 0;
            if (feed.ha_q && feed.next(&first))
                queue_internal(first);
            fu_fsm_engine();
        } catch (const EngineStop &) {
            currently_in_application_dequeue = 0;
        }
        break;
    }
}

void conn_bench(benchmark::State &state, ConnRow row)
{
    conn_run(row, &state, 0);
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_event"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Conn_Switch(benchmark::State &s) { conn_bench(s, ConnRow::Switch); }
void BM_Conn_Execute(benchmark::State &s) { conn_bench(s, ConnRow::Execute); }
void BM_Conn_ExecuteAll(benchmark::State &s) { conn_bench(s, ConnRow::ExecuteAll); }
void BM_Conn_EngineDequeue(benchmark::State &s) { conn_bench(s, ConnRow::Engine); }
void BM_Conn_EngineHaQ(benchmark::State &s) { conn_bench(s, ConnRow::HaQ); }

BENCHMARK(BM_Conn_Switch);
BENCHMARK(BM_Conn_Execute);
BENCHMARK(BM_Conn_ExecuteAll);
BENCHMARK(BM_Conn_EngineDequeue);
BENCHMARK(BM_Conn_EngineHaQ);

// ---- transport messages with the conditional service and the generator ------
//
// One fu_fsm_engine iteration per received transport message of the
// service's own opcode (the connection FSM's events), once plain and once
// with a conditional service that takes its request opcode (0x1) and an
// ASCII-configuration generator registered: both add a check of each
// message to the engine's pre-handlers, and neither takes these messages.

int bench_generator(fu_ascii_gen_info_t *) { return 0; }

u32 services_dequeue(fu_fsm_event_t *ev)
{
    u16 event = 0;
    if (!feed.next(&event))
        throw EngineStop{};
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = kOpc;
    pavo_ctl_make_received(kSap, &m, &ev->msg);
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kSap;
    ev->event_id = event;
    return FU_OK;
}

void services_run(benchmark::State *state, u32 n, bool services)
{
    setup_conn();
    static fu_global_nelt_init_info_t generator = {bench_generator};
    const u32 flags = fu_global.conditional_data.flags;
    if (services) {
        fu_global.conditional_data.flags |= FU_CONDNAL_FLAG_REQ_OPCODE;
        fu_set_nelt_fn(&generator);
    }
    feed = ConnFeed{state, n, 0, false};
    fu_global.dequeue = services_dequeue;
    try {
        fu_fsm_engine();
    } catch (const EngineStop &) {
        currently_in_application_dequeue = 0;
    }
    fu_global.dequeue = conn_dequeue;
    fu_global.conditional_data.flags = flags;
    fu_is_ascii_gen_supported = 0;
    fu_nelt_fn = nullptr;
}

void BM_Engine_Transport(benchmark::State &state)
{
    services_run(&state, 0, state.range(0) != 0);
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_msg"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 0: plain; 1: with the conditional service and the generator.
BENCHMARK(BM_Engine_Transport)->Arg(0)->Arg(1)->Arg(0)->Arg(1);

int conn_count_mode(const char *name, u32 n)
{
    if (std::strcmp(name, "transport") == 0 || std::strcmp(name, "services") == 0) {
        services_run(nullptr, n, name[0] == 's');
        std::fprintf(stderr, "%s: %u messages\n", name, (unsigned)n);
        return 0;
    }
    static const struct {
        const char *name;
        ConnRow row;
    } rows[] = {{"switch", ConnRow::Switch},
                {"execute", ConnRow::Execute},
                {"execute_all", ConnRow::ExecuteAll},
                {"engine", ConnRow::Engine},
                {"ha_q", ConnRow::HaQ}};
    for (const auto &r : rows) {
        if (std::strcmp(name, r.name) == 0) {
            conn_run(r.row, nullptr, n);
            u32 calls = 0;
            for (u32 c : conn_calls)
                calls += c;
            std::fprintf(stderr, "%s: %u events, %u actions\n", name, (unsigned)n,
                         (unsigned)calls);
            return 0;
        }
    }
    std::fprintf(stderr, "bench_engine: unknown row %s\n", name);
    return 2;
}

// n messages without the benchmark library (for callgrind).
int count_mode(bool transport, bool engine, u32 npairs, u32 n, bool counting)
{
    setup_library();
    if (counting) {
        table.num_events = 2; /* see BM_ExecuteAll_Counters */
        fu_fsm_tca_record(&table);
    }
    const fu_fsm_event_t proto = make_proto(transport);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, npairs);
    const step_fn step = engine ? engine_step : baseline_step;
    const u32 allocs_before = kolt_ctl_alloc_calls();
    for (u32 i = 0; i < n; ++i) {
        if (transport)
            new_transport_message(pairs);
        step(pairs, transport);
    }
    if (n != 0)
        std::fprintf(stderr, "tracked allocations per message: %.2f\n",
                     (double)(kolt_ctl_alloc_calls() - allocs_before) / n);
    return action_calls == n * npairs ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0)
        return conn_count_mode(argv[2], (u32)std::atoi(argv[3]));
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--count") == 0) {
        // --count <internal|pavo> <engine|baseline> <pairs> <n> [counters]
        return count_mode(std::strcmp(argv[2], "pavo") == 0, std::strcmp(argv[3], "engine") == 0,
                          (u32)std::atoi(argv[4]), (u32)std::atoi(argv[5]),
                          argc == 7 && std::strcmp(argv[6], "counters") == 0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
