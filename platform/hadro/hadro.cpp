// The system manager as one service sees it: identity, restart kinds per
// tenx, the tenx context and the heartbeat, all set by the control header.
#include "hadro.h"
#include "hadro_ctl.h"
#include "standin_calls.hpp"

#include <array>

namespace {

enum Fn : int {
    F_heartbeat,
    F_try_sending_heartbeat,
    F_heartbeat_timeout_get,
    F_tenx_get,
    F_srv_type_get,
    F_tenx_srv_type_get,
    F_supstate_get,
    F_is_stateless_restart,
    F_is_stateful_restart,
    F_is_upgrade_restart,
    F_is_stateless_with_running_cfg_restart,
    F_set_tenx_ctxt,
    F_reset_tenx_ctxt,
};

constexpr uint32_t kMaxTenx = 5;

struct State {
    standin::Calls calls{{
        "hadro_heartbeat",
        "hadro_try_sending_heartbeat",
        "hadro_heartbeat_timeout_get",
        "hadro_tenx_get",
        "hadro_srv_type_get",
        "hadro_tenx_srv_type_get",
        "hadro_supstate_get",
        "hadro_is_stateless_restart",
        "hadro_is_stateful_restart",
        "hadro_is_upgrade_restart",
        "hadro_is_stateless_with_running_cfg_restart",
        "hadro_set_tenx_ctxt",
        "hadro_reset_tenx_ctxt",
    }};
    uint32_t tenx = 1;
    uint32_t srv_type = HADRO_SRV_TYPE_ASAP_SRV;
    uint32_t tenx_srv_type = HADRO_TENX_SRV_TYPE_UNAWARE;
    uint32_t supstate = HADRO_SUPSTATE_ACTIVE;
    uint32_t hb_timeout = 0;
    uint32_t hb_count = 0;
    bool hb_disabled = false;
    uint32_t ctxt = 0;                         // 0: the own tenx
    std::array<uint32_t, kMaxTenx + 1> restart{};  // by tenx id; [0] unused
};

State &st()
{
    static State *s = new State;
    return *s;
}

// Counts the call; true with errno set when an armed failure hits it.
bool failing(Fn f, standin::Fault *ft)
{
    if (!st().calls.fail(f, ft)) return false;
    errno = ft->err;
    return true;
}

// Whether the current start of the context's tenx (or the own tenx) is of
// that kind.
int restart_query(Fn f, uint32_t kind)
{
    standin::Fault ft;
    if (failing(f, &ft)) return ft.result;
    const State &s = st();
    uint32_t tenx = s.ctxt ? s.ctxt : s.tenx;
    return tenx <= kMaxTenx && (s.restart[tenx] & kind) ? 1 : 0;
}

}  // namespace

extern "C" {

int hadro_heartbeat(uint32_t disable)
{
    standin::Fault ft;
    if (failing(F_heartbeat, &ft)) return ft.result;
    State &s = st();
    if (disable) {
        s.hb_disabled = true;
    } else {
        s.hb_disabled = false;
        ++s.hb_count;
    }
    return 0;
}

int hadro_try_sending_heartbeat(void)
{
    standin::Fault ft;
    if (failing(F_try_sending_heartbeat, &ft)) return ft.result;
    if (!st().hb_disabled) ++st().hb_count;
    return 0;
}

uint32_t hadro_heartbeat_timeout_get(void) { return st().calls.answer(F_heartbeat_timeout_get, st().hb_timeout); }
uint32_t hadro_tenx_get(void) { return st().calls.answer(F_tenx_get, st().tenx); }
uint32_t hadro_srv_type_get(void) { return st().calls.answer(F_srv_type_get, st().srv_type); }
uint32_t hadro_tenx_srv_type_get(void) { return st().calls.answer(F_tenx_srv_type_get, st().tenx_srv_type); }
uint32_t hadro_supstate_get(void) { return st().calls.answer(F_supstate_get, st().supstate); }

int hadro_is_stateless_restart(void)
{
    return restart_query(F_is_stateless_restart, HADRO_CTL_RESTART_STATELESS);
}

int hadro_is_stateful_restart(void)
{
    return restart_query(F_is_stateful_restart, HADRO_CTL_RESTART_STATEFUL);
}

int hadro_is_upgrade_restart(void)
{
    return restart_query(F_is_upgrade_restart, HADRO_CTL_RESTART_UPGRADE);
}

int hadro_is_stateless_with_running_cfg_restart(void)
{
    return restart_query(F_is_stateless_with_running_cfg_restart,
                         HADRO_CTL_RESTART_STATELESS_RUNNING_CFG);
}

int hadro_set_tenx_ctxt(uint32_t tenx)
{
    standin::Fault ft;
    if (failing(F_set_tenx_ctxt, &ft)) return ft.result;
    if (tenx < 1 || tenx > kMaxTenx) {
        errno = EINVAL;
        return -EINVAL;
    }
    st().ctxt = tenx;
    return 0;
}

int hadro_reset_tenx_ctxt(void)
{
    standin::Fault ft;
    if (failing(F_reset_tenx_ctxt, &ft)) return ft.result;
    st().ctxt = 0;
    return 0;
}

/* ---------------- control ---------------- */

void hadro_ctl_reset(void)
{
    State &s = st();
    s.calls.reset();
    s.tenx = 1;
    s.srv_type = HADRO_SRV_TYPE_ASAP_SRV;
    s.tenx_srv_type = HADRO_TENX_SRV_TYPE_UNAWARE;
    s.supstate = HADRO_SUPSTATE_ACTIVE;
    s.hb_timeout = 0;
    s.hb_count = 0;
    s.hb_disabled = false;
    s.ctxt = 0;
    s.restart.fill(0);
}

void hadro_ctl_set_tenx(uint32_t tenx) { st().tenx = tenx; }
void hadro_ctl_set_srv_type(uint32_t type) { st().srv_type = type; }
void hadro_ctl_set_tenx_srv_type(uint32_t type) { st().tenx_srv_type = type; }
void hadro_ctl_set_supstate(uint32_t state) { st().supstate = state; }
void hadro_ctl_set_heartbeat_timeout(uint32_t ms) { st().hb_timeout = ms; }

void hadro_ctl_set_restart(uint32_t tenx, uint32_t kinds)
{
    uint32_t t = tenx ? tenx : st().tenx;
    if (t >= 1 && t <= kMaxTenx) st().restart[t] = kinds;
}

uint32_t hadro_ctl_heartbeat_count(void) { return st().hb_count; }
int hadro_ctl_heartbeat_disabled(void) { return st().hb_disabled ? 1 : 0; }
uint32_t hadro_ctl_tenx_ctxt(void) { return st().ctxt; }

STANDIN_CTL_CALL_FUNCS(hadro, st().calls)

}  // extern "C"
