// The cost of running one message through fu_fsm_execute_all, with 1 and 4
// (FSM, event) pairs, no-op actions, no store write and debug output off,
// beside a hand-written baseline that switches on state and event and calls
// the same action.
//
// Two kinds of message: an internal event (nothing to dispose of) and a
// received transport message (opcode check and drop through the transport
// stand-in, which the baseline pays as well).
//
// `bench_engine --count <internal|pavo> <engine|baseline> <pairs> <n>` runs n messages without the
// benchmark library, for instruction counts under callgrind.
#include "fsmutils.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"

#include <benchmark/benchmark.h>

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

void setup_library()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Debug output off: no history record, no print.
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    mirbo_ctl_set_level(0xffffffffu, 0);
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_global.no_kesk_write = 1;
    is_parent_hadro = 0;
    fu_fsm_context_init(&fu_global.global_ctx);
    fu_hashtable_init(&fu_global.pavo_msg_info_ht, 16, nullptr);
    std::memset(&info, 0, sizeof info);
    info.opcode = kOpc;
    fu_hashtable_insert(&fu_global.pavo_msg_info_ht, kOpc, &info);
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

void run_engine(benchmark::State &state, bool transport)
{
    setup_library();
    const u32 n = (u32)state.range(0);
    const fu_fsm_event_t proto = make_proto(transport);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, n);
    for (auto _ : state) {
        if (transport)
            new_transport_message(pairs);
        benchmark::DoNotOptimize(fu_fsm_execute_all(pairs, 0, transport ? 0 : 1));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_msg"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_baseline(benchmark::State &state, bool transport)
{
    setup_library();
    const u32 n = (u32)state.range(0);
    const fu_fsm_event_t proto = make_proto(transport);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, n);
    for (auto _ : state) {
        if (transport)
            new_transport_message(pairs);
        baseline(pairs, transport);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_msg"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExecuteAll_Internal(benchmark::State &s) { run_engine(s, false); }
void BM_Baseline_Internal(benchmark::State &s) { run_baseline(s, false); }
void BM_ExecuteAll_Transport(benchmark::State &s) { run_engine(s, true); }
void BM_Baseline_Transport(benchmark::State &s) { run_baseline(s, true); }

BENCHMARK(BM_ExecuteAll_Internal)->Arg(1)->Arg(4);
BENCHMARK(BM_Baseline_Internal)->Arg(1)->Arg(4);
BENCHMARK(BM_ExecuteAll_Transport)->Arg(1)->Arg(4);
BENCHMARK(BM_Baseline_Transport)->Arg(1)->Arg(4);

// n messages without the benchmark library (for callgrind).
int count_mode(bool transport, bool engine, u32 npairs, u32 n)
{
    setup_library();
    const fu_fsm_event_t proto = make_proto(transport);
    fu_fsm_event_pair_t *pairs = make_pairs(&proto, npairs);
    for (u32 i = 0; i < n; ++i) {
        if (transport)
            new_transport_message(pairs);
        if (engine)
            fu_fsm_execute_all(pairs, 0, transport ? 0 : 1);
        else
            baseline(pairs, transport);
    }
    return action_calls == n * npairs ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--count") == 0) {
        // --count <internal|pavo> <engine|baseline> <pairs> <n>
        return count_mode(std::strcmp(argv[2], "pavo") == 0, std::strcmp(argv[3], "engine") == 0,
                          (u32)std::atoi(argv[4]), (u32)std::atoi(argv[5]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
