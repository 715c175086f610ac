// The standby's apply of one store-sync payload of N adds (8-byte keys,
// 16-byte values) into an application store, against N direct kesk2_store
// calls of the same pairs on the same store; and the replay of a held
// shared-database chain of N such adds, drained when the active's update
// notification arrives mirrored, against one direct tilb_write_ex of the same
// N records and its tilb_write_done.  fsync off for all, debug output and the
// tilb stand-in's call record off.  Messages are made outside the timed part.
// The stores and databases live in temporary folders.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "bench_stores.h"
#include "kesk_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"

namespace {

constexpr u32 kSyncQ = 40;
constexpr u32 kType = 20;
constexpr u32 kTilbQ = 41;
constexpr u32 kTilbType = 30;
constexpr u32 kUpdateOpc = 500;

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
        bench::stores_begin(root, FU_APP_STATE_STANDBY);
        app = bench::install_store(kType, "app");
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    }
};

Standby &standby()
{
    static Standby s;
    return s;
}

// A mirrored message on the sync queue as the engine offers it.
fu_fsm_event_t mirrored(const std::vector<u8> &b, u32 opcode, u32 sync_event)
{
    pavo_ctl_msg_t m{};
    m.opcode = opcode;
    m.payload = b.data();
    m.len = (u32)b.size();
    m.sync_event = sync_event;
    m.tenx_id = 1;
    fu_fsm_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSyncQ;
    pavo_ctl_make_received(kSyncQ, &m, &ev.msg);
    return ev;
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
    std::vector<u8> payload(u32 seqno, u32 type = kType, u32 op = FU_KESK_SYNC_OP_ADD_DATA) const
    {
        std::vector<u8> b;
        for (u32 w : {seqno, 1u, 1u, 1u, type, op, 1u, (u32)keys.size()})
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
        fu_fsm_event_t ev = mirrored(b, FU_KESK_SYNC_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT);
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

// One shared database of tenx 1, created and opened for writing while
// active, then the process is a standby again.
struct TilbStandby {
    std::string uri = "tilb:/t1/bench";
    u32 opcs[1] = {kUpdateOpc};
    TilbStandby()
    {
        standby();
        static char root[] = "/tmp/bench_standby_tilb.XXXXXX";
        if (!mkdtemp(root))
            std::abort();
        std::atexit([] {
            std::string cmd = std::string("rm -rf ") + root;
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", root);
        });
        tilb_ctl_set_root(root);
        tilb_ctl_set_fsync(0);
        tilb_ctl_set_recording(0);
        fu_global.pavo_q = kTilbQ;
        fu_global_init_arg_t arg;
        fu_global_initialize_default_arg(&arg);
        fu_global_tilb_entry_t d;
        fu_global_tilb_default_arg(&d);
        d.type = kTilbType;
        d.name = const_cast<char *>("bench");
        d.flags = FU_TILB_FLAG_NO_CRDEL_NOTIF;
        d.update_opc = opcs;
        d.num_update_opc = 1;
        d.cr_del_opc = 900;
        d.token_query_opc = 901;
        d.max_size = 0x1000000;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        if (fu_init_arg_add_tilb(&arg, &d) != FU_OK || fu_tenx_tilb_initialize(1, arg.tilb_list) != FU_OK ||
            fu_tilb_create_and_open_writer_tilb(1) != FU_OK)
            std::abort();
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    }
};

TilbStandby &tilb_standby()
{
    static TilbStandby s;
    return s;
}

// The held chain of one payload of N shared-database adds, replayed into the
// standby's database when the update notification arrives: the drain of
// fu_tilb_handle_update alone is timed (with_hold 0), or with the apply that
// holds the chain (with_hold 1).
void BM_HeldTilbReplay(benchmark::State &state)
{
    tilb_standby();
    Pairs p((u32)state.range(0));
    const bool with_hold = state.range(1) != 0;
    const std::vector<u8> note{1, 2, 3, 4};
    u32 seqno = 0;
    fu_sync_kesk_to_standby_seqno_clear();
    for (auto _ : state) {
        std::vector<u8> b = p.payload(seqno++, kTilbType, FU_KESK_SYNC_OP_TILB_ADD_DATA);
        fu_fsm_event_t ev = mirrored(b, FU_KESK_SYNC_OPCODE, PAVO_EVENT_ENQUEUE_COMMIT);
        fu_fsm_event_t upd = mirrored(note, kUpdateOpc, PAVO_EVENT_ENQUEUE_BEGIN);
        auto t0 = std::chrono::steady_clock::now();
        if (fu_sync_kesk_to_standby_apply(&ev) != FU_MSG_CONSUMED)
            state.SkipWithError("not held");
        auto t1 = std::chrono::steady_clock::now();
        if (fu_tilb_handle_update(&upd) != FU_OK || fu_global.tilb_sync_msgs != nullptr)
            state.SkipWithError("not replayed");
        auto t2 = std::chrono::steady_clock::now();
        pavo_drop(kSyncQ, &upd.msg);
        state.SetIterationTime(std::chrono::duration<double>(t2 - (with_hold ? t0 : t1)).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One tilb_write_ex of the same N records into the same database and its
// tilb_write_done.
void BM_DirectTilbWrite(benchmark::State &state)
{
    TilbStandby &s = tilb_standby();
    Pairs p((u32)state.range(0));
    std::vector<tilb_kesk2_list_ops_t> ops(p.keys.size());
    for (size_t i = 0; i < ops.size(); ++i)
        ops[i] = {TILB_OP_SET, &p.kd[i], &p.vd[i]};
    tilb_uri_list_ops_t list{s.uri.data(), ops.data(), (u32)ops.size()};
    for (auto _ : state) {
        if (tilb_write_ex(&list, 1) != 0 || tilb_write_done(s.uri.c_str()) != 0)
            state.SkipWithError("not written");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ApplyStorePayload)->Arg(100)->UseManualTime();
BENCHMARK(BM_DirectStore)->Arg(100);
BENCHMARK(BM_HeldTilbReplay)->Args({100, 0})->Args({100, 1})->UseManualTime();
BENCHMARK(BM_DirectTilbWrite)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
