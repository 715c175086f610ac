// Cost of one enqueue + dequeue through the queue core, against std::deque of
// the same (data, cookie) pairs.  The queue holds `depth` items in steady state.
#include "fsmutils.h"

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

void BM_fu_cq_enqueue_dequeue(benchmark::State &state)
{
    const auto depth = static_cast<u32>(state.range(0));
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

BENCHMARK(BM_fu_cq_enqueue_dequeue)->Arg(0)->Arg(1000);
BENCHMARK(BM_std_deque_push_pop)->Arg(0)->Arg(1000);

BENCHMARK_MAIN();
