// Cost of insert, find (hit) and find (miss) in the fixed-size chained
// hashtable, with 47 buckets and with as many buckets as keys, against
// std::unordered_map.  Arguments: number of keys, bucket count (0 = as many
// as keys).  With a fixed bucket count the chains grow with the key count,
// so lookups grow linearly: that is the design's cost, shown here.
// Inserts allocate one tracked node each; their allocation traces are turned
// off here (debug-history check off) so that the table's own cost shows; the
// queue benchmark shows what the traces add per allocation.
#include "fsmutils.h"
#include "mirbo_ctl.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// 2n distinct pseudo-random keys: the first n are stored, the last n are
// the misses.
std::vector<u32> all_keys(size_t n)
{
    std::mt19937 rng(1);
    std::unordered_set<u32> seen;
    std::vector<u32> keys;
    keys.reserve(2 * n);
    while (keys.size() < 2 * n) {
        u32 k = rng();
        if (seen.insert(k).second)
            keys.push_back(k);
    }
    return keys;
}

std::vector<u32> make_keys(size_t n)
{
    auto keys = all_keys(n);
    keys.resize(n);
    return keys;
}

std::vector<u32> probe_keys(size_t n, bool hit)
{
    auto keys = all_keys(n);
    return hit ? std::vector<u32>(keys.begin(), keys.begin() + n)
               : std::vector<u32>(keys.begin() + n, keys.end());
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
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    const auto keys = make_keys(static_cast<size_t>(state.range(0)));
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
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    const auto keys = make_keys(static_cast<size_t>(state.range(0)));
    const auto probes = probe_keys(keys.size(), Hit);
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
    const auto keys = make_keys(static_cast<size_t>(state.range(0)));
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
    const auto keys = make_keys(static_cast<size_t>(state.range(0)));
    const auto probes = probe_keys(keys.size(), Hit);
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
