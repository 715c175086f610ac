// Cost of insert, find (hit) and find (miss) in the fixed-size chained
// hashtable, with 47 buckets and with as many buckets as keys, against
// std::unordered_map.  Arguments: number of keys, bucket count (0 = as many
// as keys).  With a fixed bucket count the chains grow with the key count,
// so lookups grow linearly: that is the design's cost, shown here.
// Inserts allocate one tracked node each; their allocation traces are turned
// off here (debug-history check off) so that the table's own cost shows; the
// queue benchmark shows what the traces add per allocation.
// 100,000 keys in 47 buckets take seconds to insert (each insert walks its
// chain of about 2,000 entries): that row runs one iteration, and the find rows
// reuse the table it filled instead of filling their own on every run.  Every
// row runs for at least 0.1 s (not the default 0.5 s), so that the program
// takes a few seconds.
#include "fsmutils.h"
#include "mirbo_ctl.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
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

// Filled tables per (keys, buckets), kept for the whole run: the first table an
// insert row fills, or one filled here.
std::map<std::pair<int64_t, u32>, fu_hashtable_t> filled_tables;

// Keeps ht as the filled table of its arguments; false when one is kept already.
bool keep_filled(benchmark::State &state, const fu_hashtable_t &ht)
{
    return filled_tables.emplace(std::make_pair(state.range(0), buckets_for(state)), ht).second;
}

fu_hashtable_t *filled_table(benchmark::State &state)
{
    auto it = filled_tables.find(std::make_pair(state.range(0), buckets_for(state)));
    if (it == filled_tables.end()) {
        fu_hashtable_t ht{};
        fu_hashtable_init(&ht, buckets_for(state), nullptr);
        fill(&ht, make_keys(static_cast<size_t>(state.range(0))));
        it = filled_tables.emplace(std::make_pair(state.range(0), buckets_for(state)), ht).first;
    }
    return &it->second;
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
        if (!keep_filled(state, ht))
            fu_hashtable_destroy(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool Hit> void BM_fu_hashtable_find(benchmark::State &state)
{
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    const auto probes = probe_keys(static_cast<size_t>(state.range(0)), Hit);
    fu_hashtable_t *ht = filled_table(state);
    size_t i = 0;
    for (auto _ : state) {
        void *data = nullptr;
        benchmark::DoNotOptimize(fu_hashtable_find(ht, probes[i], &data));
        benchmark::DoNotOptimize(data);
        if (++i == probes.size())
            i = 0;
    }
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

constexpr double kMinTime = 0.1;  // seconds per row

void table_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"keys", "buckets"})->MinTime(kMinTime);
    for (int keys : {1000, 100000}) {
        b->Args({keys, 47});
        b->Args({keys, 0});
    }
}

// The insert rows, without the slow one (registered on its own, one iteration).
void insert_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"keys", "buckets"})->MinTime(kMinTime);
    b->Args({1000, 47})->Args({1000, 0})->Args({100000, 0});
}

void map_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"keys"})->MinTime(kMinTime);
    b->Arg(1000)->Arg(100000);
}

} // namespace

BENCHMARK(BM_fu_hashtable_insert)->Apply(insert_args);
BENCHMARK(BM_fu_hashtable_insert)->ArgNames({"keys", "buckets"})->Args({100000, 47})->Iterations(1);
BENCHMARK(BM_fu_hashtable_find<true>)->Name("BM_fu_hashtable_find_hit")->Apply(table_args);
BENCHMARK(BM_fu_hashtable_find<false>)->Name("BM_fu_hashtable_find_miss")->Apply(table_args);
BENCHMARK(BM_std_unordered_map_insert)->Apply(map_args);
BENCHMARK(BM_std_unordered_map_find<true>)->Name("BM_std_unordered_map_find_hit")->Apply(map_args);
BENCHMARK(BM_std_unordered_map_find<false>)->Name("BM_std_unordered_map_find_miss")->Apply(map_args);

BENCHMARK_MAIN();
