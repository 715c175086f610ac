// The immediate store of one pair into an application store with store sync
// on (the mirror to the standby, then the store) against kesk2_store of the
// same pair into the same store, and the immediate store with sync off; fsync
// off for all.  The store lives in a temporary folder.  The mirror's share is
// (immediate with sync - kesk2_store) / immediate with sync.  The debug
// history takes no trace lines (as in the other benchmarks) unless arg 1 says
// so.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fsmutils.h"
#include "bench_stores.h"
#include "kesk_ctl.h"
#include "mirbo_ctl.h"

namespace {

constexpr u32 kSyncQ = 40;

struct Store {
    fu_kesk_entry_t *app = nullptr;
    u64 key = 0x1000000000ull;
    u8 value[16] = {1, 2, 3};
    kesk_datum_t kd{&key, 8}, vd{value, 16};
    Store()
    {
        static char root[] = "/tmp/bench_kesk_immediate.XXXXXX";
        bench::stores_begin(root, FU_APP_STATE_ACTIVE);
        app = bench::install_store(20, "app");
    }
};

Store &store()
{
    static Store s;
    return s;
}

void immediate(benchmark::State &state, bool sync)
{
    Store &s = store();
    mirbo_ctl_set_hist_check(0xffffffffu, state.range(0) ? 0 : 1);
    if (sync)
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(fu_tenx_kesk_store(1, 20, &s.kd, &s.vd));
    fu_sync_kesk_to_standby_disable();
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
}

void BM_ImmediateStoreSyncOn(benchmark::State &state)
{
    immediate(state, true);
}

void BM_ImmediateStoreSyncOff(benchmark::State &state)
{
    immediate(state, false);
}

void BM_Kesk2Store(benchmark::State &state)
{
    Store &s = store();
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(kesk2_store(s.app->service, &s.kd, &s.vd));
}

BENCHMARK(BM_ImmediateStoreSyncOn)->Arg(0)->Arg(1);
BENCHMARK(BM_Kesk2Store);
BENCHMARK(BM_ImmediateStoreSyncOff)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
