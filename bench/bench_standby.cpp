// The standby's apply of one store-sync payload of N adds (8-byte keys,
// 16-byte values) into an application store, against N direct kesk2_store
// calls of the same pairs on the same store; fsync off for both, debug
// output off.  The
// message is made outside the timed part.  The stores live in a temporary
// folder.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsmutils.h"
#include "kesk_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"

namespace {

constexpr u32 kSyncQ = 40;
constexpr u32 kType = 20;

void put32(std::vector<u8> &b, u32 v)
{
    v = htonl(v);
    const u8 *p = reinterpret_cast<const u8 *>(&v);
    b.insert(b.end(), p, p + 4);
}

struct Standby {
    fu_kesk_entry_t *app = nullptr;
    Standby()
    {
        // Debug output off: no history record, no print.
        mirbo_ctl_set_hist_check(0xffffffffu, 1);
        mirbo_ctl_set_level(0xffffffffu, 0);
        static char root[] = "/tmp/bench_standby.XXXXXX";
        if (!mkdtemp(root))
            std::abort();
        kesk_ctl_set_root(root);
        kesk_ctl_set_fsync(0);
        fu_global.tenx_id = 1;
        fu_global.uuid = 7;
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
        fu_global_kesk_service_t d;
        fu_global_kesk_service_default_arg(&d);
        d.type = kType;
        d.name = const_cast<char *>("app");
        d.base_uri = const_cast<char *>("flash:/bench/");
        if (fu_kesk_entry_install(&fu_global, 1, &d) != FU_OK)
            std::abort();
        void *e = nullptr;
        fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(1, kType), &e);
        app = static_cast<fu_kesk_entry_t *>(e);
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    }
};

Standby &standby()
{
    static Standby s;
    return s;
}

struct Pairs {
    std::vector<u64> keys;
    std::vector<u8> values;
    std::vector<kesk_datum_t> kd, vd;
    explicit Pairs(u32 n) : keys(n), values(16 * (size_t)n), kd(n), vd(n)
    {
        for (u32 i = 0; i < n; ++i) {
            keys[i] = 0x1000000000ull + i;
            kd[i] = kesk_datum_t{&keys[i], 8};
            vd[i] = kesk_datum_t{&values[16 * (size_t)i], 16};
        }
    }
    // One payload of one add group holding every pair.
    std::vector<u8> payload(u32 seqno) const
    {
        std::vector<u8> b;
        for (u32 w : {seqno, 1u, 1u, 1u, kType, FU_KESK_SYNC_OP_ADD_DATA, 1u, (u32)keys.size()})
            put32(b, w);
        for (size_t i = 0; i < keys.size(); ++i) {
            put32(b, 8);
            const u8 *k = reinterpret_cast<const u8 *>(&keys[i]);
            b.insert(b.end(), k, k + 8);
            put32(b, 16);
            b.insert(b.end(), values.begin() + 16 * i, values.begin() + 16 * (i + 1));
        }
        return b;
    }
};

// The apply of one payload of N adds: check, sequence, replay and drop.
void BM_ApplyStorePayload(benchmark::State &state)
{
    standby();
    Pairs p((u32)state.range(0));
    u32 seqno = 0;
    fu_sync_kesk_to_standby_seqno_clear();
    for (auto _ : state) {
        std::vector<u8> b = p.payload(seqno++);
        pavo_ctl_msg_t m{};
        m.opcode = FU_KESK_SYNC_OPCODE;
        m.payload = b.data();
        m.len = (u32)b.size();
        m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
        fu_fsm_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSyncQ;
        pavo_ctl_make_received(kSyncQ, &m, &ev.msg);
        auto t0 = std::chrono::steady_clock::now();
        if (fu_sync_kesk_to_standby_apply(&ev) != FU_MSG_CONSUMED)
            state.SkipWithError("not applied");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// N kesk2_store calls of the same pairs on the same store.
void BM_DirectStore(benchmark::State &state)
{
    Standby &s = standby();
    Pairs p((u32)state.range(0));
    for (auto _ : state)
        for (size_t i = 0; i < p.keys.size(); ++i)
            benchmark::DoNotOptimize(kesk2_store(static_cast<kesk_handle_t *>(s.app->service), &p.kd[i], &p.vd[i]));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ApplyStorePayload)->Arg(100)->UseManualTime();
BENCHMARK(BM_DirectStore)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
