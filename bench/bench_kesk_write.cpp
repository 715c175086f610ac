// The commit of N pending writes (distinct 8-byte keys, 16-byte values) in
// one context's runtime list against a plain loop of N kesk2_store calls on
// the same store, fsync off for both; one direct kesk2_store_list of the same
// N; the batch mode of a volatile store; queuing with and without the merge
// of equal keys.  The stores live in a temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "bench_stores.h"
#include "kesk_ctl.h"

namespace {

struct Items {
    std::vector<u64> keys;
    std::vector<u8> values;
    std::vector<kesk_datum_t> kd, vd;
    std::vector<kesk_datum_list_t> list;
    explicit Items(u32 n) : keys(n), values(16 * (size_t)n), kd(n), vd(n), list(n)
    {
        for (u32 i = 0; i < n; ++i) {
            keys[i] = 0x1000000000ull + i;
            kd[i] = kesk_datum_t{&keys[i], 8};
            vd[i] = kesk_datum_t{&values[16 * (size_t)i], 16};
            list[i] = kesk_datum_list_t{&kd[i], &vd[i]};
        }
    }
};

// The store layer of tenx 1 with a runtime store and an application store.
struct Stores {
    fu_kesk_entry_t *rt = nullptr;
    fu_kesk_entry_t *app = nullptr;
    fu_kesk_entry_t *nodedup = nullptr;
    Stores()
    {
        static char root[] = "/tmp/bench_kesk_write.XXXXXX";
        bench::stores_begin(root, FU_APP_STATE_ACTIVE);
        rt = bench::install_store(FU_KESK_TYPE_RUNTIME, "rt");
        app = bench::install_store(20, "app");
        nodedup = bench::install_store(21, "nodedup", FU_KESK_FLAG_NO_DEDUP);
        fu_fsm_context_init(&ctx);
    }
    void queue(Items &it, u32 type)
    {
        for (size_t i = 0; i < it.keys.size(); ++i)
            fu_tenx_add_kesk_data(1, &ctx, type, &it.kd[i], 0, &it.vd[i], 0);
    }
    fu_fsm_context_t ctx;
};

Stores &stores()
{
    static Stores s;
    return s;
}

void write_out(benchmark::State &state, u32 flags)
{
    Stores &s = stores();
    fu_global.flags = flags;
    Items it((u32)state.range(0));
    for (auto _ : state) {
        s.queue(it, FU_KESK_TYPE_RUNTIME);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fu_kesk_write(&s.ctx, nullptr, nullptr));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    fu_global.flags = 0;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The commit of N writes in direct mode (the runtime store's own handle).
void BM_WriteOut(benchmark::State &state)
{
    write_out(state, 0);
}

// The same in the second generation: the volatile runtime store in one batch.
void BM_WriteOutBatch(benchmark::State &state)
{
    write_out(state, FU_GLOBAL_FLAG_KESK2);
}

// N kesk2_store calls on the same store for the same keys and values.
void BM_PlainStoreLoop(benchmark::State &state)
{
    Stores &s = stores();
    Items it((u32)state.range(0));
    for (auto _ : state)
        for (size_t i = 0; i < it.keys.size(); ++i)
            benchmark::DoNotOptimize(kesk2_store(s.rt->service, &it.kd[i], &it.vd[i]));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One direct kesk2_store_list of the N pairs.
void BM_DirectStoreList(benchmark::State &state)
{
    Stores &s = stores();
    Items it((u32)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(kesk2_store_list(s.rt->service, it.list.data(), (u32)it.list.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Queuing N writes into an application store with the merge of equal keys
// (arg 1: 0) or without it (NO_DEDUP); the clear is not timed.
void BM_Queue(benchmark::State &state)
{
    Stores &s = stores();
    Items it((u32)state.range(0));
    u32 type = state.range(1) ? 21 : 20;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        s.queue(it, type);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        fu_clear_kesk_data(&s.ctx, FU_KESK_TYPE_ALL);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Only the timed part counts (manual time): the queuing before it is left out.
BENCHMARK(BM_WriteOut)->Arg(1)->Arg(10)->Arg(1000)->UseManualTime();
BENCHMARK(BM_PlainStoreLoop)->Arg(1)->Arg(10)->Arg(1000);
BENCHMARK(BM_DirectStoreList)->Arg(1)->Arg(10)->Arg(1000);
BENCHMARK(BM_WriteOutBatch)->Arg(1)->Arg(10)->Arg(1000)->UseManualTime();
BENCHMARK(BM_Queue)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
