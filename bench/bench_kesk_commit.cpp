// The commit of N changes spread over the runtime, config and one application
// store with store sync on (the transport keeps no record), in the first
// generation with unsaved records and in the second with batches, against
// the same pairs written by one list call per store on the same folder (debug
// output off, fsync off); and
// the store sync encoder (into a sink that only counts) against a memcpy of
// the same bytes, with the allocations it makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "kesk_ctl.h"
#include "kesk_sync_internal.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

namespace {

constexpr u32 kApp = 20;
constexpr u32 kTypes[] = {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kApp};

// N pairs of 8-byte keys and 32-byte values, dealt over the three stores.
struct Items {
    std::vector<u64> keys;
    std::vector<u8> values;
    std::vector<kesk_datum_t> kd, vd;
    std::vector<kesk_datum_list_t> list[3];
    Items(u32 n, u32 vlen) : keys(n), values((size_t)vlen * n, 0x5a), kd(n), vd(n)
    {
        for (u32 i = 0; i < n; ++i) {
            keys[i] = 0x2000000000ull + i;
            kd[i] = kesk_datum_t{&keys[i], 8};
            vd[i] = kesk_datum_t{&values[(size_t)vlen * i], vlen};
            list[i % 3].push_back(kesk_datum_list_t{&kd[i], &vd[i]});
        }
    }
};

struct Stores {
    void *handle[3] = {};
    fu_fsm_context_t ctx;
    Stores()
    {
        static char root[] = "/tmp/bench_kesk_commit.XXXXXX";
        if (!mkdtemp(root))
            std::abort();
        kesk_ctl_set_root(root);
        kesk_ctl_set_fsync(0);
        // Debug output off: no history record, no print.
        mirbo_ctl_set_hist_check(0xffffffffu, 1);
        mirbo_ctl_set_level(0xffffffffu, 0);
        fu_global.tenx_id = 1;
        fu_global.uuid = 7;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        is_parent_hadro = 0;
        fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app", base[] = "flash:/bench/";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d[3];
        const u32 types[] = {kApp, FU_KESK_TYPE_CONFIG, FU_KESK_TYPE_RUNTIME};
        char *names[] = {app, cfg, rt};
        for (int i = 0; i < 3; ++i) {
            fu_global_kesk_service_default_arg(&d[i]);
            d[i].type = types[i];
            d[i].name = names[i];
            d[i].base_uri = i == 0 ? base : nullptr;
            d[i].params.max_key_size = 64;
            d[i].params.max_value_size = 2048;
            fu_init_arg_add_kesk_service(&arg, &d[i]);
        }
        fu_global.kesk_service = arg.kesk_service;
        if (fu_global_kesk_initialize(arg.kesk_service) != FU_OK)
            std::abort();
        for (int i = 0; i < 3; ++i)
            if (fu_tenx_kesk_service_get(1, kTypes[i], &handle[i]) != FU_OK || !handle[i])
                std::abort();
        fu_sync_kesk_to_standby_enable(40, 1);
        fu_fsm_context_init(&ctx);
    }
    void queue(Items &it)
    {
        for (size_t i = 0; i < it.keys.size(); ++i)
            fu_tenx_add_kesk_data(1, &ctx, kTypes[i % 3], &it.kd[i], 0, &it.vd[i], 0);
    }
};

Stores &stores()
{
    static Stores s;
    return s;
}

// fu_kesk_write of N changes (arg 0) in the generation of arg 1 (1 or 2);
// arg 2: 0 everything on, 1 store sync off and (first generation) no unsaved
// records, 2 only store sync off, to show what those steps cost.  The
// queuing is not timed.
void BM_Commit(benchmark::State &state)
{
    Stores &s = stores();
    fu_global.flags = state.range(1) == 2 ? FU_GLOBAL_FLAG_KESK2 : 0;
    if (state.range(2) == 1)
        fu_global.flags |= FU_GLOBAL_FLAG_NO_UNSAVED_KEYS;
    if (state.range(2))
        fu_sync_kesk_to_standby_disable();
    Items it((u32)state.range(0), 32);
    for (auto _ : state) {
        s.queue(it);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fu_kesk_write(&s.ctx, nullptr, nullptr));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    fu_global.flags = 0;
    if (state.range(2))
        fu_sync_kesk_to_standby_enable(40, 1);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same N pairs written with one kesk2_store_list per store.
void BM_ListCalls(benchmark::State &state)
{
    Stores &s = stores();
    Items it((u32)state.range(0), 32);
    for (auto _ : state)
        for (int i = 0; i < 3; ++i)
            if (!it.list[i].empty())
                benchmark::DoNotOptimize(
                    kesk2_store_list(s.handle[i], it.list[i].data(), (u32)it.list[i].size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

u32 count_sink(void *arg, u16, const u8 *payload, u32 len)
{
    *static_cast<u64 *>(arg) += len;
    benchmark::DoNotOptimize(payload);
    return FU_OK;
}

// The encoder over 48 runtime adds of arg 0 value bytes: payload bytes per
// second, and the tracked allocations made while encoding.
void BM_Encode(benchmark::State &state)
{
    Stores &s = stores();
    Items it(48, (u32)state.range(0));
    for (size_t i = 0; i < it.keys.size(); ++i)
        fu_tenx_add_kesk_data(1, &s.ctx, FU_KESK_TYPE_RUNTIME, &it.kd[i], 0, &it.vd[i], 0);
    u64 bytes = 0;
    u32 allocs = kolt_ctl_alloc_calls();
    for (auto _ : state)
        benchmark::DoNotOptimize(fu_sync_kesk_build(&s.ctx, 1, FU_KESK_SYNC_MODE_KESK, count_sink, &bytes));
    state.counters["allocs"] = (double)(kolt_ctl_alloc_calls() - allocs);
    state.SetBytesProcessed((int64_t)bytes);
    fu_clear_kesk_data(&s.ctx, FU_KESK_TYPE_ALL);
}

// memcpy of the bytes that the encoder writes for the same adds (records and
// headers) into a buffer of one payload.
void BM_Memcpy(benchmark::State &state)
{
    const size_t vlen = (size_t)state.range(0);
    const size_t total = 16 + 16 + 48 * (8 + 8 + vlen);
    std::vector<u8> src(total, 0x5a), dst(FU_SYNC_KESK_PAYLOAD_SIZE * 2);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), total);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * total));
}

BENCHMARK(BM_Commit)
    ->ArgsProduct({{1, 10, 100}, {1, 2}, {0}})
    ->ArgsProduct({{10, 100}, {1, 2}, {1}})
    ->ArgsProduct({{10, 100}, {1}, {2}})
    ->UseManualTime();
BENCHMARK(BM_ListCalls)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Encode)->Arg(64)->Arg(1024);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
