// Cost of insert, find (hit) and find (miss) in the fixed-size chained
// hashtable, with 47 buckets and with as many buckets as keys, against
// std::unordered_map.  Arguments: number of keys, bucket count (0 = as many
// as keys).  With a fixed bucket count the chains grow with the key count,
// so lookups grow linearly: that is the design's cost, shown here.
#include "fsmutils.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Distinct pseudo-random keys; odd keys are stored, even keys are the misses.
std::vector<u32> make_keys(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u32> keys(n);
    for (auto &k : keys)
        k = rng() | 1u;
    return keys;
}

std::vector<u32> miss_keys(size_t n)
{
    auto keys = make_keys(n, 7);
    for (auto &k : keys)
        k &= ~1u;
    return keys;
}

u32 buckets_for(benchmark::State &state)
{
    return state.range(1) != 0 ? static_cast<u32>(state.range(1)) : static_cast<u32>(state.range(0));
}

int g_value;

void fill(fu_hashtable_t *ht, const std::vector<u32> &keys)
{
    for (u32 k : keys)
        fu_hashtable_insert(ht, k, &g_value);
}

void BM_fu_hashtable_insert(benchmark::State &state)
{
    const auto keys = make_keys(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        fu_hashtable_t ht{};
        fu_hashtable_init(&ht, buckets_for(state), nullptr);
        fill(&ht, keys);
        state.PauseTiming();
        fu_hashtable_destroy(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool Hit> void BM_fu_hashtable_find(benchmark::State &state)
{
    const auto keys = make_keys(static_cast<size_t>(state.range(0)), 1);
    const auto probes = Hit ? keys : miss_keys(keys.size());
    fu_hashtable_t ht{};
    fu_hashtable_init(&ht, buckets_for(state), nullptr);
    fill(&ht, keys);
    size_t i = 0;
    for (auto _ : state) {
        void *data = nullptr;
        benchmark::DoNotOptimize(fu_hashtable_find(&ht, probes[i], &data));
        benchmark::DoNotOptimize(data);
        if (++i == probes.size())
            i = 0;
    }
    fu_hashtable_destroy(&ht);
    state.SetItemsProcessed(state.iterations());
}

void BM_std_unordered_map_insert(benchmark::State &state)
{
    const auto keys = make_keys(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        std::unordered_map<u32, void *> m;
        for (u32 k : keys)
            m[k] = &g_value;
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool Hit> void BM_std_unordered_map_find(benchmark::State &state)
{
    const auto keys = make_keys(static_cast<size_t>(state.range(0)), 1);
    const auto probes = Hit ? keys : miss_keys(keys.size());
    std::unordered_map<u32, void *> m;
    for (u32 k : keys)
        m[k] = &g_value;
    size_t i = 0;
    for (auto _ : state) {
        auto it = m.find(probes[i]);
        benchmark::DoNotOptimize(it);
        if (++i == probes.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void table_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"keys", "buckets"});
    for (int keys : {1000, 100000}) {
        b->Args({keys, 47});
        b->Args({keys, 0});
    }
}

void map_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"keys"});
    b->Arg(1000)->Arg(100000);
}

} // namespace

BENCHMARK(BM_fu_hashtable_insert)->Apply(table_args);
BENCHMARK(BM_fu_hashtable_find<true>)->Name("BM_fu_hashtable_find_hit")->Apply(table_args);
BENCHMARK(BM_fu_hashtable_find<false>)->Name("BM_fu_hashtable_find_miss")->Apply(table_args);
BENCHMARK(BM_std_unordered_map_insert)->Apply(map_args);
BENCHMARK(BM_std_unordered_map_find<true>)->Name("BM_std_unordered_map_find_hit")->Apply(map_args);
BENCHMARK(BM_std_unordered_map_find<false>)->Name("BM_std_unordered_map_find_miss")->Apply(map_args);

BENCHMARK_MAIN();
