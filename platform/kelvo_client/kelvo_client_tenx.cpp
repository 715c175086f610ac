// The shared-database client's per-tenx state: set up and closed for each
// further tenx of a service, with scripted results; every call is recorded.
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kelvo_client_tenx.hpp"
#include "standin_calls.hpp"

#include <array>

namespace {

constexpr uint32_t kMaxTenx = 5;

struct TenxState {
    standin::CallLog log{"kelvo_client"};
    uint32_t init_result = KELVO_TILB_OK;
    uint32_t close_result = KELVO_TILB_OK;
    std::array<uint32_t, kMaxTenx + 1> inits{}, closes{};  // by tenx id; [0]: outside 1 to 5
    std::array<uint32_t, kMaxTenx + 1> queue{};            // queue of the last set-up
};

TenxState &ts()
{
    static TenxState *s = new TenxState;
    return *s;
}

uint32_t slot(uint32_t tenx)
{
    return tenx >= 1 && tenx <= kMaxTenx ? tenx : 0;
}

}  // namespace

void kelvo_client_tenx_reset()
{
    TenxState &s = ts();
    s.log.reset();
    s.init_result = s.close_result = KELVO_TILB_OK;
    s.inits.fill(0);
    s.closes.fill(0);
    s.queue.fill(0);
}

extern "C" {

uint32_t kelvo_tenx_tilb_init(uint16_t tenx, uint32_t queue)
{
    TenxState &s = ts();
    s.inits[slot(tenx)]++;
    s.queue[slot(tenx)] = queue;
    s.log.add("kelvo_tenx_tilb_init", standin::args_text("%u, %u", tenx, queue), s.init_result);
    return s.init_result;
}

uint32_t kelvo_tenx_tilb_close(uint16_t tenx)
{
    TenxState &s = ts();
    s.closes[slot(tenx)]++;
    s.log.add("kelvo_tenx_tilb_close", standin::args_text("%u", tenx), s.close_result);
    return s.close_result;
}

void kelvo_client_ctl_set_tenx_results(uint32_t init, uint32_t close)
{
    ts().init_result = init;
    ts().close_result = close;
}

uint32_t kelvo_client_ctl_tenx_init_count(uint32_t tenx, uint32_t *queue)
{
    if (queue) *queue = ts().queue[slot(tenx)];
    return ts().inits[slot(tenx)];
}

uint32_t kelvo_client_ctl_tenx_close_count(uint32_t tenx)
{
    return ts().closes[slot(tenx)];
}

}  // extern "C"
