// Cost of one enqueue + dequeue through the queue core, against std::deque of
// the same (data, cookie) pairs.  The queue holds `depth` items in steady state.
// `traces` 1 leaves the allocation traces of the tracked allocator on (each
// node allocation and free formats and records one debug-history line, as
// the history stand-in asks by default); 0 turns the history check off, which
// leaves the cost of the queue and the allocator alone.
#include "fsmutils.h"
#include "mirbo_ctl.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace {

std::vector<int> &items()
{
    static std::vector<int> v(1 << 16);
    return v;
}

// Every debug-history subtype recorded (1) or none (0).
void set_traces(bool on) { mirbo_ctl_set_hist_check(0xffffffffu, on ? 0 : 1); }

void BM_fu_cq_enqueue_dequeue(benchmark::State &state)
{
    const auto depth = static_cast<u32>(state.range(0));
    set_traces(state.range(1) != 0);
    fu_cq_t cq{};
    fu_cq_init(&cq, 0);
    for (u32 i = 0; i < depth; i++)
        fu_cq_enqueue_tail(&cq, &items()[i], i);
    u32 i = 0;
    for (auto _ : state) {
        void *data = nullptr;
        u32 cookie = 0;
        fu_cq_enqueue_tail(&cq, &items()[i & 0xffff], i);
        fu_cq_dequeue_head(&cq, &data, &cookie);
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(cookie);
        i++;
    }
    fu_cq_destroy(&cq);
    set_traces(true);
    mirbo_ctl_reset();
    state.SetItemsProcessed(state.iterations());
}

void BM_std_deque_push_pop(benchmark::State &state)
{
    const auto depth = static_cast<u32>(state.range(0));
    std::deque<std::pair<void *, u32>> q;
    for (u32 i = 0; i < depth; i++)
        q.emplace_back(&items()[i], i);
    u32 i = 0;
    for (auto _ : state) {
        q.emplace_back(&items()[i & 0xffff], i);
        auto front = q.front();
        q.pop_front();
        benchmark::DoNotOptimize(front);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_fu_cq_enqueue_dequeue)
    ->ArgNames({"depth", "traces"})
    ->Args({0, 1})
    ->Args({1000, 1})
    ->Args({0, 0})
    ->Args({1000, 0});
BENCHMARK(BM_std_deque_push_pop)->ArgNames({"depth"})->Arg(0)->Arg(1000);

BENCHMARK_MAIN();
