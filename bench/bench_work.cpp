// Work control against plain equivalents, with debug levels and stand-in
// recording off:
// - the priority select per event against an epoll loop (maxevents 1) over
//   the same always-readable pipes, each event read and re-armed;
// - lock + unlock of 1,000 resources (lock-information hook on a
//   std::unordered_map, history records on) against insert + erase of the
//   same keys in a std::unordered_map;
// - a pacer request + release with 1, 100 or 1,000 holders against holders
//   kept in a std::unordered_map with the same limit checks (the pacer's
//   progress lines go to /dev/null while it is timed).
#include "fsmutils.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Every benchmark here that calls the library runs this before its timed loop; both calls pass an
// all-ones first argument.
void quiet()
{
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    mirbo_ctl_set_level(0xffffffffu, 0);
}

// Owns both ends of up to n pipes, with r[i] and w[i] belonging to the same pipe. Each pipe starts
// with one byte in it, so every read end is readable at once. Creation stops at the first failure,
// which leaves the vectors shorter than n. Don't copy an instance: both copies would close the
// same descriptors.
struct Pipes {
    std::vector<int> r, w;
    explicit Pipes(int n)
    {
        for (int i = 0; i < n; ++i) {
            int p[2];
            if (pipe(p) != 0)
                break;
            r.push_back(p[0]);
            w.push_back(p[1]);
            const char b = 'x';
            ssize_t k = write(p[1], &b, 1);
            (void)k;
        }
    }
    ~Pipes()
    {
        for (int fd : r)
            close(fd);
        for (int fd : w)
            close(fd);
    }
};

// Reads the event's byte and writes it back, so the pipe stays readable.
inline void rearm(int rfd, int wfd)
{
    char b;
    // The pipe holds exactly one byte between calls, so the read doesn't block and the write has
    // room.
    ssize_t k = read(rfd, &b, 1);
    k = write(wfd, &b, 1);
    (void)k;
}

void BM_psel_event(benchmark::State &state)
{
    quiet();
    const int n = static_cast<int>(state.range(0));
    Pipes p(n);
    // The select hands back an entry with the read descriptor, not the pipe's index, so this table
    // is indexed by descriptor to find the write end. Every read descriptor must therefore be
    // below 1024.
    std::vector<int> write_of(1024, -1);
    fu_psel_t ps;
    fu_priority_select_init(&ps, nullptr);
    for (int i = 0; i < n; ++i) {
        fu_priority_select_add_queue(&ps, FU_PSEL_Q_CAT_FD, 1, static_cast<u32>(p.r[i]), nullptr, nullptr,
                                     static_cast<u32>(i));
        write_of[p.r[i]] = p.w[i];
    }
    const struct timeval tv = {1, 0};
    // Sampled after the queues are added, so set-up allocations stay out of the per-call figure;
    // 2,000 allocations over 1,000 iterations would report 2.0.
    const u32 allocs = kolt_ctl_alloc_calls();
    for (auto _ : state) {
        u32 err;
        fu_psel_q_entry_t *e = fu_priority_select(&ps, &tv, &err);
        rearm(static_cast<int>(e->fd), write_of[e->fd]);
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(kolt_ctl_alloc_calls() - allocs) / static_cast<double>(state.iterations());
    fu_priority_select_destroy(&ps);
    state.SetItemsProcessed(state.iterations());
}

void BM_epoll_event(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Pipes p(n);
    const int ep = epoll_create1(0);
    for (int i = 0; i < n; ++i) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        // The event carries the pipe's index, which leads straight to both ends without a
        // descriptor table.
        ev.data.u32 = static_cast<u32>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, p.r[i], &ev);
    }
    for (auto _ : state) {
        struct epoll_event ev;
        if (epoll_wait(ep, &ev, 1, 1000) == 1)
            rearm(p.r[ev.data.u32], p.w[ev.data.u32]);
    }
    close(ep);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_psel_event)->Arg(8)->Arg(32);
BENCHMARK(BM_epoll_event)->Arg(8)->Arg(32);

// ---- locks ------------------------------------------------------------------

std::unordered_map<u32, fu_resource_lock_info_t *> g_lock_records;

} // namespace

// Defined between the two unnamed namespaces because it needs external linkage for the library to
// reach it by its C name. An id without a record gives null; the map keeps ownership of the
// records.
extern "C" fu_resource_lock_info_t *fu_fu_cb_get_resource_lock_info(const void *grid)
{
    u32 id;
    // Copying the four bytes makes no assumption about the alignment of grid.
    std::memcpy(&id, grid, sizeof id);
    auto it = g_lock_records.find(id);
    return it == g_lock_records.end() ? nullptr : it->second;
}

namespace {

constexpr u32 kResources = 1000;

void BM_lock_unlock_1000(benchmark::State &state)
{
    quiet();
    fu_global.lock_types = 1;
    fu_global.gresource_id_size = 0;
    fu_global.name_prefix = const_cast<char *>("fu_");
    fu_lock_global_initialize(nullptr, nullptr);
    // History records on: each is built and handed to the event history (no
    // instance is created, as the library creates none).
    for (u32 i = 0; i < kResources; ++i)
        g_lock_records[i] = fu_resource_lock_info_new("r", nullptr);
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    for (auto _ : state) {
        for (u32 i = 0; i < kResources; ++i)
            benchmark::DoNotOptimize(fu_lock_resource(&w, &i));
        // Unlocking starts only after the whole lock pass, so each iteration goes up to 1,000 held
        // resources and back down.
        for (u32 i = 0; i < kResources; ++i)
            benchmark::DoNotOptimize(fu_unlock_resource(&w, &i));
    }
    for (auto &r : g_lock_records)
        fu_resource_lock_info_destructor(r.second);
    // The map holds raw pointers that the loop above has just destroyed. Clearing it keeps the
    // hook from returning them, and the next run of this function, which the benchmark library may
    // call several times, fills it afresh.
    g_lock_records.clear();
    state.SetItemsProcessed(state.iterations() * kResources);
}

void BM_umap_insert_erase_1000(benchmark::State &state)
{
    std::unordered_map<u32, const void *> held;
    // Buckets are reserved up front so that no rehash falls into the timed loop.
    held.reserve(kResources);
    fu_gwrap_t w;
    for (auto _ : state) {
        for (u32 i = 0; i < kResources; ++i)
            benchmark::DoNotOptimize(held.emplace(i, &w));
        for (u32 i = 0; i < kResources; ++i)
            benchmark::DoNotOptimize(held.erase(i));
    }
    state.SetItemsProcessed(state.iterations() * kResources);
}

BENCHMARK(BM_lock_unlock_1000);
BENCHMARK(BM_umap_insert_erase_1000);

// ---- pacer ------------------------------------------------------------------

int no_cb(fu_pacer_t *, void *)
{
    return 0;
}
const char *pacer_name(fu_pacer_t *, void *)
{
    return "e";
}

// Standard output to /dev/null while it lives.
struct Muted {
    // Redirects descriptor 1 itself, so it catches output whichever way it is written. The flush
    // in the constructor sends earlier text to the real output; the one in the destructor pushes
    // muted text into /dev/null before the descriptor is restored.
    int saved = -1;
    Muted()
    {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Muted()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_pacer_request_release(benchmark::State &state)
{
    quiet();
    const auto holders = static_cast<u32>(state.range(0));
    static fu_pacer_global_args_t args;
    // The static object outlives each run, so it is reset here before being filled again.
    args = fu_pacer_global_args_t{};
    args.num_buckets = 1;
    // Both limits lie far above the 1,001 credits that the largest run asks for at once.
    args.max_allowed_units = 0xffffffffu;
    args.buckets[0].status = FU_PACER_STATUS_ENABLED;
    args.buckets[0].max_allowed_units = 0xffffffffu;
    args.credit_event_cb = no_cb;
    args.start_timer_cb = no_cb;
    args.stop_timer_cb = no_cb;
    args.name_cb = pacer_name;
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_pacer_global_initialize(&args, FU_PACER_STATUS_ENABLED);
    // Sized once and never grown, so the addresses given to the pacer calls stay valid.
    std::vector<fu_pacer_t> held(holders);
    fu_pacer_args_t one{};
    one.credits = 1;
    // Created before the holders make their requests, so set-up lines are muted along with the
    // timed ones.
    Muted muted;
    for (u32 i = 0; i < holders; ++i) {
        fu_pacer_init(&held[i], i + 1, 0, 0, 0);
        fu_pacer_request_credits(&held[i], &one);
    }
    fu_pacer_t e;
    // This id lies far outside the holders' range of 1 to 1,000.
    fu_pacer_init(&e, 0xfffffff0u, 0, 0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fu_pacer_request_credits(&e, &one));
        benchmark::DoNotOptimize(fu_pacer_release_credits(&e, &one, 1, 1));
    }
    // Pairs each set-up request with a release while the pacers in the vector still exist.
    for (fu_pacer_t &h : held)
        fu_pacer_release_credits(&h, &one, 0, 0);
    state.SetItemsProcessed(state.iterations());
}

// The same checks by hand: the holders in a map, the bucket and global limits.
void BM_umap_request_release(benchmark::State &state)
{
    const auto holders = static_cast<u32>(state.range(0));
    struct Holder {
        u32 granted;
    };
    std::unordered_map<u32, Holder> current;
    // Being 64 bits wide, the sum used + r can't wrap before it is compared with the 32-bit
    // limits.
    u64 used = 0;
    const u64 bucket_max = 0xffffffffu, global_max = 0xffffffffu;
    for (u32 i = 0; i < holders; ++i) {
        current.emplace(i + 1, Holder{1});
        ++used;
    }
    const u32 me = 0xfffffff0u;
    for (auto _ : state) {
        const u32 r = 1;
        // With 100 holders, used goes from 100 to 101 here and back to 100 below, so every
        // iteration starts from the same state.
        if (current.find(me) == current.end() && used + r <= bucket_max && used + r <= global_max) {
            current.emplace(me, Holder{r});
            used += r;
        }
        auto it = current.find(me);
        if (it != current.end()) {
            used -= it->second.granted;
            current.erase(it);
        }
        benchmark::DoNotOptimize(used);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_pacer_request_release)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_umap_request_release)->Arg(1)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
