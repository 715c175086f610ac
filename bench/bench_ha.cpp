// HA paths of the engine's thread, each beside a hand-written baseline of the
// same run:
//   - a paced heartbeat call that is not due, against a counter read and one
//     64-bit division;
//   - a sync-to-standby notice of 64 data bytes, against the transport
//     wrapper's notify of the same 76 bytes;
//   - one request-last exchange on the standby (the response held at enqueue
//     commit, the pair delivered at the request's dequeue commit), against
//     the same allocations, copies and table insert and delete by hand.
// Stand-in recording is off (bench/support/quiet_standins.cpp): long runs
// neither grow memory nor pay for records.
#include <x86intrin.h>

#include <benchmark/benchmark.h>

#include <cstring>

#include "fsmutils.h"
#include "hadro_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"

namespace {

constexpr u32 kSap = 5;
constexpr u32 kOpc = 880;

fu_pavo_msg_info_t info[2];

void quiet()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    mirbo_ctl_set_level(0xffffffffu, 0);
    fu_global.tenx_id = 1;
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    fu_hashtable_init(&fu_global.pavo_msg_info_ht, 17, nullptr);
    info[0].opcode = kOpc;
    info[0].flags = FU_OPC_STDBY_WAIT_REQUEST;
    info[1].opcode = FU_SYNC_TO_STDBY_OPCODE;
    for (auto &i : info)
        fu_hashtable_insert(&fu_global.pavo_msg_info_ht, i.opcode, &i);
}

void BM_Heartbeat_NotDue(benchmark::State &state)
{
    quiet();
    hadro_ctl_set_heartbeat_timeout(1000000);
    fu_hadro_update_and_send_heartbeat(0);  // sent now: the next calls are not due
    u32 left = 0;
    for (auto _ : state) {
        left = fu_hadro_update_and_send_heartbeat(0);
        benchmark::DoNotOptimize(left);
    }
}
BENCHMARK(BM_Heartbeat_NotDue);

void BM_Heartbeat_Baseline(benchmark::State &state)
{
    quiet();
    volatile u32 khz = fu_cpu_khz;
    u64 last = __rdtsc();
    for (auto _ : state) {
        u32 elapsed = (u32)((__rdtsc() - last) / khz);
        benchmark::DoNotOptimize(elapsed);
    }
}
BENCHMARK(BM_Heartbeat_Baseline);

void BM_SyncNotice(benchmark::State &state)
{
    quiet();
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    static u8 data[64];
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    fu_fsm_set_sync_to_stdby_info(&ev, kSap, 0, 0, 7, sizeof data, data, 0);
    for (auto _ : state) {
        ev.sync_info.sent = 0;  // asked again, as a fresh event would
        benchmark::DoNotOptimize(fu_send_sync_stdby_info(&ev));
    }
}
BENCHMARK(BM_SyncNotice);

void BM_SyncNotice_Baseline(benchmark::State &state)
{
    quiet();
    static u8 payload[76];
    for (auto _ : state)
        benchmark::DoNotOptimize(fu_pavo_send_notify(kSap, FU_SYNC_TO_STDBY_OPCODE, payload, sizeof payload, nullptr));
}
BENCHMARK(BM_SyncNotice_Baseline);

// The mirrored request and its response, as the standby receives them.
void mirrored_pair(fu_fsm_event_t *req, fu_fsm_event_t *res)
{
    pavo_ctl_msg_t m{};
    m.opcode = kOpc;
    m.rr_token = 0x77;
    m.sync_event = PAVO_EVENT_DEQUEUE_COMMIT;
    fu_fsm_event_init(req);
    req->category = FU_EVENT_CAT_PAVO_MSG;
    req->sap = kSap;
    pavo_ctl_make_received(kSap, &m, &req->msg);
    m.msg_type = PAVO_MSG_TYPE_RESPONSE;
    m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
    *res = *req;
    pavo_ctl_make_received(kSap, &m, &res->msg);
}

void BM_StandbyExchange(benchmark::State &state)
{
    quiet();
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_fsm_event_t req, res, out;
    mirrored_pair(&req, &res);
    for (auto _ : state) {
        if (fu_ha_handle_stdby_msg(&res, &out) != FU_HA_STDBY_HELD ||
            fu_ha_handle_stdby_msg(&req, &out) != FU_HA_STDBY_EVENT) {
            state.SkipWithError("exchange failed");
            break;
        }
        void *pair = fu_event_msg_ptr_get(&out);
        FU_FREE(pair);
    }
}
BENCHMARK(BM_StandbyExchange);

void BM_StandbyExchange_Baseline(benchmark::State &state)
{
    quiet();
    fu_fsm_event_t req, res;
    mirrored_pair(&req, &res);
    for (auto _ : state) {
        fu_fsm_event_t *held = fu_fsm_event_new();
        fu_fsm_copy_event(held, &res);
        fu_hashtable_insert(&fu_global.stdby_ht, res.msg.rr_token, held);
        fu_fsm_event_t *half = fu_fsm_event_new();
        void *data = nullptr;
        fu_hashtable_delete(&fu_global.stdby_ht, req.msg.rr_token, &data);
        fu_fsm_copy_event(half, static_cast<fu_fsm_event_t *>(data));
        fu_fsm_event_t *taken = static_cast<fu_fsm_event_t *>(data);
        FU_FREE(taken);
        auto *pair =
            static_cast<fu_stdby_pavo_wrap_t *>(FU_MALLOC(FU_MEM_fu_stdby_pavo_wrap_t, sizeof(fu_stdby_pavo_wrap_t)));
        pair->response_last = 0;
        pair->request = req.msg;
        pair->response = half->msg;
        FU_FREE(half);
        benchmark::DoNotOptimize(pair);
        FU_FREE(pair);
    }
}
BENCHMARK(BM_StandbyExchange_Baseline);

}  // namespace

BENCHMARK_MAIN();
