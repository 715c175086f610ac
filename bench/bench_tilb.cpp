// The publisher's write of shared databases: one write of 1 database with 1
// add, and of 4 databases (one common tag) with 16 adds each, 16-byte keys
// and 64-byte values, each queued into a fresh write context and written
// with its update notification, with store sync to the standby off and on;
// against the same stand-in calls made by hand (write, context length,
// context, header encoding, send, confirmations) in the same run.  The
// databases live in a temporary folder; fsync, every record and the debug
// traces are off.
//
// `bench_tilb --count <library|baseline> <databases> <adds> <sync 0|1> <n>` runs n
// writes without the benchmark library, for instruction counts under
// callgrind (bench/tilb_instructions.sh turns two such runs into
// instructions per write).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "kelvo_client.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"

namespace {

constexpr u32 kQueue = 40;
constexpr u32 kSyncQ = 41;
constexpr u32 kOpc = 500;
constexpr u32 kMaxDbs = 4;
constexpr u32 kKey = 16;
constexpr u32 kValue = 64;

struct Env {
    std::vector<std::string> uris;
    u32 opcs[1] = {kOpc};
    // Keys and values per database, referenced by the queued changes.
    std::vector<std::vector<u8>> bytes;
    std::vector<std::vector<kesk_datum_t>> keys, values;
    u32 round = 0;

    Env()
    {
        static char root[] = "/tmp/bench_tilb.XXXXXX";
        if (!mkdtemp(root))
            std::abort();
        tilb_ctl_set_root(root);
        std::atexit([] {
            std::string cmd = std::string("rm -rf ") + root;
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", root);
        });
        tilb_ctl_set_fsync(0);
        tilb_ctl_set_recording(0);
        // Debug traces off, as the other benchmarks have them.
        mirbo_ctl_set_hist_check(0xffffffffu, 1);
        mirbo_ctl_set_level(0xffffffffu, 0);
        fu_global.tenx_id = 1;
        fu_global.uuid = 7;
        fu_global.pavo_q = kQueue;
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr);
        pavo_ctl_set_my_addr(kQueue, 0x4);
        fu_global_init_arg_t arg;
        fu_global_initialize_default_arg(&arg);
        static const char *names[kMaxDbs] = {"d0", "d1", "d2", "d3"};
        for (u32 i = 0; i < kMaxDbs; i++) {
            fu_global_tilb_entry_t d;
            fu_global_tilb_default_arg(&d);
            d.type = 30 + i;
            d.name = const_cast<char *>(names[i]);
            d.flags = FU_TILB_FLAG_COMMON_TAG | FU_TILB_FLAG_NO_CRDEL_NOTIF;
            d.cmn_tag = 1;
            d.update_opc = opcs;
            d.num_update_opc = 1;
            d.cr_del_opc = 900;
            d.token_query_opc = 901;
            d.max_size = 0x1000000;
            if (fu_init_arg_add_tilb(&arg, &d) != FU_OK)
                std::abort();
        }
        if (fu_tenx_tilb_initialize(1, arg.tilb_list) != FU_OK || fu_tilb_create_and_open_writer_tilb(1) != FU_OK)
            std::abort();
        for (u32 i = 0; i < kMaxDbs; i++) {
            uris.push_back(std::string("tilb:/t1/") + names[i]);
            bytes.emplace_back(16 * (kKey + kValue));
            keys.emplace_back(16);
            values.emplace_back(16);
            for (u32 k = 0; k < 16; k++) {
                u8 *key = &bytes[i][k * (kKey + kValue)];
                std::memset(key, 'a' + (int)k, kKey);
                keys[i][k] = {key, kKey};
                values[i][k] = {key + kKey, kValue};
            }
        }
    }

    void sync(bool on)
    {
        if (on && !fu_is_sync_kesk_to_standby_enabled())
            fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        if (!on && fu_is_sync_kesk_to_standby_enabled())
            fu_sync_kesk_to_standby_disable();
    }

    // One write through the library: queue, write and notify, destroy.
    void library(u32 dbs, u32 adds)
    {
        bump();
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        for (u32 d = 0; d < dbs; d++)
            for (u32 a = 0; a < adds; a++)
                fu_tenx_add_tilb_data(1, &ctx, 30 + d, &keys[d][a], 0, &values[d][a], 0);
        if (fu_tenx_tilb_write_and_notify_local(1, &ctx, kQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc, nullptr, 0, nullptr,
                                                nullptr) != FU_OK)
            std::abort();
        fu_tilb_context_destroy(&ctx);
    }

    // The same stand-in calls by hand.
    void baseline(u32 dbs, u32 adds)
    {
        bump();
        tilb_kesk2_list_ops_t ops[kMaxDbs][16];
        tilb_uri_list_ops_t lists[kMaxDbs];
        char *list_uris[kMaxDbs];
        for (u32 d = 0; d < dbs; d++) {
            for (u32 a = 0; a < adds; a++)
                ops[d][a] = {TILB_OP_SET, &keys[d][a], &values[d][a]};
            list_uris[d] = const_cast<char *>(uris[d].c_str());
            lists[d] = {list_uris[d], ops[d], adds};
        }
        if (tilb_write_ex(lists, (u8)dbs) != 0)
            std::abort();
        u32 ctx_len = 0;
        if (dbs == 1)
            tilb_get_context_len(list_uris[0], &ctx_len);
        else
            tilb_get_context_len_ex(list_uris, dbs, &ctx_len);
        fu_tilb_update_msg_hdr_t hdr = {ctx_len, 0, 0};
        hdr.hdr_size = ctx_len + 4 + fu_tilb_update_msg_hdr_get_tlv_sz(&hdr);
        hdr.total_size = hdr.hdr_size;
        u8 buf[128];
        std::memset(buf, 0xff, hdr.hdr_size);
        if (dbs == 1)
            tilb_set_context(list_uris[0], buf);
        else
            tilb_set_context_ex(list_uris, dbs, buf);
        const u32 one = 1;
        std::memcpy(buf + ctx_len, &one, 4);
        void *place = buf + ctx_len + 4;
        u32 room = hdr.hdr_size - ctx_len - 4, tlvs = 0;
        fu_tilb_update_msg_hdr_to_tlv(&hdr, &place, &room, 0, &tlvs, 1);
        struct iovec iov = {buf, hdr.hdr_size};
        pavo_send_opts_t opts;
        std::memset(&opts, 0, sizeof opts);
        opts.mode = PAVO_SEND_MODE_NOTIFY;
        opts.iov = &iov;
        opts.iov_count = 1;
        opts.sync = 1;
        opts.iov_valid = 1;
        if (pavo_send(kQueue, PAVO_DEFAULT_DEST, 0, kOpc, nullptr, 0, nullptr, nullptr, &opts) != 0)
            std::abort();
        for (u32 d = 0; d < dbs; d++)
            tilb_write_done(list_uris[d]);
    }

    // Every write changes the values.
    void bump()
    {
        ++round;
        for (auto &b : bytes)
            std::memcpy(&b[kKey], &round, sizeof round);
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_Write(benchmark::State &state)
{
    const u32 dbs = (u32)state.range(0), adds = (u32)state.range(1);
    env().sync(state.range(2) != 0);
    for (auto _ : state)
        env().library(dbs, adds);
    env().sync(false);
}

void BM_Baseline(benchmark::State &state)
{
    const u32 dbs = (u32)state.range(0), adds = (u32)state.range(1);
    for (auto _ : state)
        env().baseline(dbs, adds);
}

BENCHMARK(BM_Write)->ArgNames({"dbs", "adds", "sync"})->Args({1, 1, 0})->Args({1, 1, 1})->Args({4, 16, 0})->Args({4, 16, 1});
BENCHMARK(BM_Baseline)->ArgNames({"dbs", "adds"})->Args({1, 1})->Args({4, 16});

int count_mode(bool library, u32 dbs, u32 adds, bool sync, u32 n)
{
    if (dbs < 1 || dbs > kMaxDbs || adds < 1 || adds > 16)
        return 2;
    env().sync(sync);
    for (u32 i = 0; i < n; i++) {
        if (library)
            env().library(dbs, adds);
        else
            env().baseline(dbs, adds);
    }
    env().sync(false);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--count") == 0)
        return count_mode(std::strcmp(argv[2], "library") == 0, (u32)std::atoi(argv[3]), (u32)std::atoi(argv[4]),
                          std::atoi(argv[5]) != 0, (u32)std::atoi(argv[6]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
