// The system manager as one service sees it: identity, restart kinds per
// tenx, the tenx context and the heartbeat, all set by the control header.
#include "hadro.h"
#include "hadro_ctl.h"
#include "standin_calls.hpp"

#include <array>
#include <string>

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
    F_running_cfg_uri_get,
    F_startup_cfg_uri_get,
    F_debug_cfg_uri_get,
    F_file_prefix_get,
    F_uri_complete,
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
        "hadro_running_cfg_uri_get",
        "hadro_startup_cfg_uri_get",
        "hadro_debug_cfg_uri_get",
        "hadro_file_prefix_get",
        "hadro_uri_complete",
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
    // Configuration base URIs and file prefix by tenx id ([0] unused).
    struct CfgUri {
        bool set = false;
        std::string text;
    };
    std::array<std::array<CfgUri, 3>, kMaxTenx + 1> cfg_uris{};
    std::array<std::string, kMaxTenx + 1> file_prefix{};
    std::string completed;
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

// Tenx of the current context, or the own tenx; 0 when out of range.
uint32_t context_tenx()
{
    const State &s = st();
    uint32_t tenx = s.ctxt ? s.ctxt : s.tenx;
    return tenx <= kMaxTenx ? tenx : 0;
}

const char *cfg_uri(Fn f, int which)
{
    standin::Fault ft;
    if (failing(f, &ft)) return nullptr;
    uint32_t tenx = context_tenx();
    const State::CfgUri &u = st().cfg_uris[tenx][which];
    return tenx && u.set ? u.text.c_str() : nullptr;
}

void set_cfg_uri(uint32_t tenx, int which, const char *text)
{
    State::CfgUri &u = st().cfg_uris[tenx][which];
    u.set = text != nullptr;
    u.text = text ? text : "";
}

// The tenx a control call names (0: the own tenx); 0 when out of range.
uint32_t ctl_tenx(uint32_t tenx)
{
    uint32_t t = tenx ? tenx : st().tenx;
    return t >= 1 && t <= kMaxTenx ? t : 0;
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

const char *hadro_running_cfg_uri_get(void) { return cfg_uri(F_running_cfg_uri_get, 0); }
const char *hadro_startup_cfg_uri_get(void) { return cfg_uri(F_startup_cfg_uri_get, 1); }
const char *hadro_debug_cfg_uri_get(void) { return cfg_uri(F_debug_cfg_uri_get, 2); }

const char *hadro_file_prefix_get(void)
{
    standin::Fault ft;
    if (failing(F_file_prefix_get, &ft)) return nullptr;
    return st().file_prefix[context_tenx()].c_str();
}

const char *hadro_uri_complete(const char *base, const char *prefix, const char *name)
{
    standin::Fault ft;
    if (failing(F_uri_complete, &ft)) return nullptr;
    if (!base || !name) return nullptr;
    std::string &out = st().completed;
    out = base;
    out += prefix ? prefix : "";
    out += name;
    return out.c_str();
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
    for (auto &t : s.cfg_uris)
        for (auto &u : t) u = State::CfgUri{};
    for (auto &p : s.file_prefix) p.clear();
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

void hadro_ctl_set_cfg_uris(uint32_t tenx, const char *running, const char *startup, const char *debug)
{
    uint32_t t = ctl_tenx(tenx);
    if (!t) return;
    set_cfg_uri(t, 0, running);
    set_cfg_uri(t, 1, startup);
    set_cfg_uri(t, 2, debug);
}

void hadro_ctl_set_file_prefix(uint32_t tenx, const char *prefix)
{
    uint32_t t = ctl_tenx(tenx);
    if (t) st().file_prefix[t] = prefix ? prefix : "";
}

uint32_t hadro_ctl_heartbeat_count(void) { return st().hb_count; }
int hadro_ctl_heartbeat_disabled(void) { return st().hb_disabled ? 1 : 0; }
uint32_t hadro_ctl_tenx_ctxt(void) { return st().ctxt; }

STANDIN_CTL_CALL_FUNCS(hadro, st().calls)

}  // extern "C"
