// The system manager as one service sees it: identity, restart kinds and
// configuration URIs per tenx, the tenx context and the heartbeat.
// The starting values come from the script named by KELVO_HADRO_SCRIPT (read
// at the first call, since the library asks at load time), else from the
// defaults; the control header changes them and records every call.
#include "hadro.h"
#include "hadro_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "standin_calls.hpp"

#include <dlfcn.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <deque>
#include <map>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Each value indexes kNames, the call counters and the log labels, so a new entry must take the
// same position in both lists: F_heartbeat is 1 and kNames[1] is "hadro_heartbeat". Some
// enumerators are shorter than the function's name, as F_condnal_cleanup for
// hadro_conditional_srv_cleanup.
enum Fn : int {
    F_non_disruptive_upgrade_recovered,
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
    F_startup_cfg_uri_get,
    F_running_cfg_uri_get,
    F_debug_cfg_uri_get,
    F_file_prefix_get,
    F_uri_complete,
    F_handshake,
    F_gsync_get,
    F_switchover_done,
    F_dispatch,
    F_started_by,
    F_condnal_handshake_done,
    F_condition_verified,
    F_condnal_start_status,
    F_condnal_stop_status,
    F_condnal_cleanup,
    F_cfg_action_done,
    F_kesk_shrink_done,
    F_strings_append,
    F_gsync_snapshot_done,
    F_gsync_ready_done,
    F_gsync_ready_is_success,
    F_tenx_condition_verified,
    F_service_name_get,
    F_tenx_handshake,
    F_tenx_exit_done,
};

// In the order of Fn. The counters are built from these strings and the log uses them as labels,
// so a swapped pair would count and fail the wrong function.
const char *const kNames[] = {
    "hadro_non_disruptive_upgrade_recovered",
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
    "hadro_startup_cfg_uri_get",
    "hadro_running_cfg_uri_get",
    "hadro_debug_cfg_uri_get",
    "hadro_file_prefix_get",
    "hadro_uri_complete",
    "hadro_handshake",
    "hadro_gsync_get",
    "hadro_switchover_done",
    "hadro_dispatch",
    "hadro_started_by",
    "hadro_conditional_srv_was_handshake_done",
    "hadro_condition_verified",
    "hadro_notify_conditional_srv_start_status",
    "hadro_notify_conditional_srv_stop_status",
    "hadro_conditional_srv_cleanup",
    "hadro_cfg_action_done",
    "hadro_kesk_shrink_done",
    "hadro_strings_append",
    "hadro_gsync_snapshot_done",
    "hadro_gsync_ready_done",
    "hadro_gsync_ready_is_success",
    "hadro_tenx_condition_verified",
    "hadro_service_name_get",
    "hadro_tenx_handshake",
    "hadro_tenx_exit_done",
};

// Highest tenx id. The per-tenx arrays have one slot more, so an id indexes them directly and slot
// 0 is free for the unnamed value. Raising it also needs more ones in the initialiser of
// Settings::handshake, or the added ids would start at 0.
constexpr uint32_t kMaxTenx = 5;

// What the script (or the defaults) set, and what the control setters change.
struct Settings {
    uint32_t tenx = 1;
    uint32_t srv_type = HADRO_SRV_TYPE_ASAP_SRV;
    uint32_t tenx_srv_type = HADRO_TENX_SRV_TYPE_UNAWARE;
    uint32_t supstate = HADRO_SUPSTATE_ACTIVE;
    // In milliseconds; the script key is heartbeat_ms.
    uint32_t hb_timeout = 0;
    // Or-ed HADRO_CTL_RESTART_* bits, so one start can be of several kinds at once.
    std::array<uint32_t, kMaxTenx + 1> restart{};  // by tenx id; [0] unused
    // Configuration base URIs (running, startup, debug) and file prefix by
    // tenx id; [0] holds the own tenx's when it is not named.
    struct Text {
        // False means that this slot has no value, which lets cfg_text fall back to the unnamed
        // slot; set_text keeps it false for an empty text.
        bool set = false;
        std::string text;
    };
    // Default-initialised (each Text starts unset): clang 14 crashes on "{}" here.
    std::array<std::array<Text, 3>, kMaxTenx + 1> cfg_uri;
    std::array<Text, kMaxTenx + 1> prefix;
    std::array<int32_t, kMaxTenx + 1> handshake{{1, 1, 1, 1, 1, 1}};  // card state by tenx id
    // The whole address, tenx bits included; record() sends to it as it stands, while
    // sysmgr_node() takes only the part above the low eight bits.
    uint32_t sysmgr = 0;  // two processes: the driver's node address (0: none)
    // Conditional service by tenx id ([0]: the own tenx when not named): how
    // this start was requested, and whether its conditional handshake is done.
    std::array<uint32_t, kMaxTenx + 1> started_by{};
    // Zero counts as not given here and in started_by, see tenx_fact.
    std::array<uint32_t, kMaxTenx + 1> condnal_hs_done{};
    std::string service_name = "kelvo_service";  // what hadro_service_name_get answers
};

// Second index of Settings::cfg_uri. cfg_key uses the position in its own name table as this
// index, so the values must follow that table: running, startup, debug.
enum CfgUri { CFG_RUNNING = 0, CFG_STARTUP = 1, CFG_DEBUG = 2 };

// Everything that the API calls and the control calls share. st() makes the one instance, and
// hadro_ctl_reset puts it back to the script's values field by field, so a new field needs a line
// there as well.
struct State {
    standin::Calls calls{std::vector<const char *>(std::begin(kNames), std::end(kNames))};
    standin::CallLog log{"hadro"};
    Settings set;
    uint32_t hb_count = 0;
    // While true, hadro_try_sending_heartbeat counts nothing; hadro_heartbeat(0) clears it.
    bool hb_disabled = false;
    uint32_t ctxt = 0;  // 0: the own tenx
    std::string completed;  // the result of hadro_uri_complete
    // A deque, because appending does not move the elements: pointers handed out by
    // hadro_ctl_rec_get stay good until the reset. The same holds for the dispatch list below.
    std::deque<hadro_ctl_rec_t> recs;
    std::deque<hadro_ctl_dispatch_t> dispatched;
    // The driver's side: records of each node not taken yet, and the main
    // queue each node's handshake named.
    std::map<uint32_t, std::deque<hadro_ctl_rec_t>> node_recs;
    // Filled from handshake records; hadro_ctl_sm_send needs an entry here before it can address a
    // node.
    std::map<uint32_t, uint32_t> node_queue;
    // A cleanup request queues a cleanup start on this queue (0: none).
    uint32_t cleanup_start_sap = 0;
    // The handshake-done message each tenx handshake queues: queue (0: none),
    // supervisor state and status.
    uint32_t hs_reply_sap = 0, hs_reply_supstate = 0, hs_reply_status = 0;
    // String lists of hadro_strings_append by list handle.
    std::map<uint32_t, std::map<uint32_t, std::string>> lists;
    // What hadro_gsync_ready_is_success answers, by message id (0 default).
    std::map<uint32_t, uint32_t> gsync_results;
};

[[noreturn]] void script_error(const std::string &path, int line, const std::string &what)
{
    std::fprintf(stderr, "hadro stand-in: %s:%d: %s\n", path.c_str(), line, what.c_str());
    std::abort();
}

// Base 0 takes decimal, 0x and leading-zero octal forms: "0x10" gives 16 and "010" gives 8. Text
// after the number, as in "5ms", is refused, and *out is written only on success.
bool parse_u32(const std::string &text, uint32_t *out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // A number too large for strtoul comes back as ULONG_MAX, which this range check refuses along
    // with other values above 32 bits, so errno need not be looked at.
    if (*end != '\0' || v > 0xffffffffUL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The signed twin of parse_u32, used for handshake answers, which may be negative error numbers
// such as -22.
bool parse_i32(const std::string &text, int32_t *out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// "stateless,upgrade" -> the or-ed restart kinds; "" or "none" -> 0.
bool parse_kinds(const std::string &text, uint32_t *out)
{
    static const struct {
        const char *name;
        uint32_t kind;
    } kinds[] = {{"stateless", HADRO_CTL_RESTART_STATELESS},
                 {"stateful", HADRO_CTL_RESTART_STATEFUL},
                 {"upgrade", HADRO_CTL_RESTART_UPGRADE},
                 {"running_cfg", HADRO_CTL_RESTART_STATELESS_RUNNING_CFG},
                 {"none", 0}};
    uint32_t v = 0;
    size_t pos = 0;
    // For "stateless,upgrade" the first comma is at 9, so the words start at 0 and 10. The <= lets
    // a trailing comma lead to one more, empty word, which matches no kind and is refused. An
    // empty text skips the loop and gives 0.
    while (pos <= text.size() && !text.empty()) {
        size_t comma = text.find(',', pos);
        // The word is not trimmed: "stateless, upgrade" yields " upgrade" and is refused.
        std::string word = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        bool known = false;
        for (const auto &k : kinds)
            if (word == k.name) {
                v |= k.kind;
                known = true;
            }
        // Leaves *out as it was, since the kinds are gathered in v and stored only once every word
        // is known.
        if (!known) return false;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    *out = v;
    return true;
}

// Also strips the carriage return, so a script with CRLF line ends reads the same.
std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Sets a text; an empty one is none.
void set_text(Settings::Text *t, const char *value)
{
    // NULL and "" both clear the slot; a getter then falls back to the unnamed slot or reports
    // none.
    t->set = value && *value;
    t->text = t->set ? value : "";
}

// The configuration keys "running_cfg_uri", "startup_cfg_uri",
// "debug_cfg_uri" and "file_prefix", each optionally ".<tenx>": true when key
// is one of them (*ok false for a bad tenx).
bool cfg_key(const std::string &key, Settings *s, const std::string &value, bool *ok)
{
    // The first three stand at their CfgUri index and the prefix must stay last, because i < 3
    // below tells a URI from the prefix.
    static const char *const names[] = {"running_cfg_uri", "startup_cfg_uri", "debug_cfg_uri", "file_prefix"};
    for (int i = 0; i < 4; ++i) {
        std::string name = names[i];
        if (key.compare(0, name.size(), name) != 0) continue;
        std::string rest = key.substr(name.size());
        // Stays 0, the unnamed slot, when the key has no suffix; "running_cfg_uri.2" ends in
        // cfg_uri[2][0].
        uint32_t tenx = 0;
        if (!rest.empty()) {
            // A longer word that merely begins with a known name, such as "file_prefixes", is not
            // one of these keys; the loop runs out and the caller reports an unknown key.
            if (rest[0] != '.') continue;
            *ok = parse_u32(rest.substr(1), &tenx) && tenx >= 1 && tenx <= kMaxTenx;
            // True with *ok false, so that the caller reports a bad value for a known key and not
            // an unknown key. A written ".0" ends here too, since the unnamed slot is reached only
            // without a suffix.
            if (!*ok) return true;
        }
        set_text(i < 3 ? &s->cfg_uri[tenx][i] : &s->prefix[tenx], value.c_str());
        return true;
    }
    return false;
}

// The settings of the script named by KELVO_HADRO_SCRIPT, else the defaults.
// A script that cannot be read, or a line it does not understand, ends the
// process: a test must never run on the defaults by mistake.
Settings initial_settings()
{
    Settings s;
    const char *path = std::getenv("KELVO_HADRO_SCRIPT");
    // An unset or empty variable is the one case in which the defaults are used as they are.
    if (!path || !*path) return s;
    std::ifstream in(path);
    if (!in) script_error(path, 0, "cannot read the script");
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        std::string text = trimmed(raw);
        // A # starts a comment only as the first character of the trimmed line; later in a line it
        // belongs to the key or value.
        if (text.empty() || text[0] == '#') continue;
        // Splits at the first '=', so the value may contain further ones.
        size_t eq = text.find('=');
        if (eq == std::string::npos) script_error(path, line, "expected key=value");
        std::string key = trimmed(text.substr(0, eq));
        std::string value = trimmed(text.substr(eq + 1));
        // Must start true: cfg_key writes it only for a key with a tenx suffix.
        bool ok = true;
        if (key == "tenx") {
            ok = parse_u32(value, &s.tenx);
        } else if (key == "srv_type") {
            ok = parse_u32(value, &s.srv_type);
        } else if (key == "tenx_srv_type") {
            ok = parse_u32(value, &s.tenx_srv_type);
        } else if (key == "supstate") {
            ok = parse_u32(value, &s.supstate);
        } else if (key == "heartbeat_ms") {
            ok = parse_u32(value, &s.hb_timeout);
        } else if (cfg_key(key, &s, value, &ok)) {
        } else if (key == "handshake") {
            int32_t v = 0;
            ok = parse_i32(value, &v);
            // Overwrites the answer of every tenx, so a plain "handshake" line has to come before
            // the "handshake.<tenx>" lines that refine it.
            s.handshake.fill(v);
        } else if (key.rfind("handshake.", 0) == 0) {
            uint32_t tenx = 0;
            int32_t v = 0;
            // 10 is the length of "handshake.", so "handshake.3" leaves "3" for the tenx number.
            ok = parse_u32(key.substr(10), &tenx) && tenx >= 1 && tenx <= kMaxTenx && parse_i32(value, &v);
            if (ok) s.handshake[tenx] = v;
        } else if (key == "started_by" || key.rfind("started_by.", 0) == 0 || key == "condnal_handshake_done" ||
                   key.rfind("condnal_handshake_done.", 0) == 0) {
            // Both keys share this branch: sb picks the array, and tenx stays 0, the unnamed slot,
            // when the key has no dot.
            bool sb = key.rfind("started_by", 0) == 0;
            size_t dot = key.find('.');
            uint32_t tenx = 0;
            ok = (dot == std::string::npos ||
                  (parse_u32(key.substr(dot + 1), &tenx) && tenx >= 1 && tenx <= kMaxTenx)) &&
                 parse_u32(value, sb ? &s.started_by[tenx] : &s.condnal_hs_done[tenx]);
        } else if (key == "service_name") {
            s.service_name = value;
        } else if (key == "sysmgr") {
            // 0 is refused because it means that there is no driver process, which is said by
            // leaving the key out.
            ok = parse_u32(value, &s.sysmgr) && s.sysmgr != 0;
        } else if (key.rfind("restart.", 0) == 0) {
            // A restart kind always names its tenx in the script; a plain "restart" has no unnamed
            // slot and ends as an unknown key.
            uint32_t tenx = 0;
            ok = parse_u32(key.substr(8), &tenx) && tenx >= 1 && tenx <= kMaxTenx &&
                 parse_kinds(value, &s.restart[tenx]);
        } else {
            script_error(path, line, "unknown key '" + key + "'");
        }
        if (!ok) script_error(path, line, "bad value for '" + key + "': '" + value + "'");
    }
    return s;
}

State &st()
{
    // The script is read while this static is initialised, so on the first call of whichever
    // function comes first. initial_settings must therefore not call st(), not even for an error.
    // The object is never deleted, so calls made during process exit still find it.
    static State *s = [] {
        State *n = new State;
        n->set = initial_settings();
        return n;
    }();
    return *s;
}

// Counts the call; true with errno set when an armed failure hits it.
bool failing(Fn f, standin::Fault *ft)
{
    // Every API function goes through here or through query() exactly once per call, since this is
    // also what counts it. Callers put it first in a condition so that no argument check can skip
    // the count.
    if (!st().calls.fail(f, ft)) return false;
    errno = ft->err;
    return true;
}

// Records a call and hands its result back.
template <class T>
T done(Fn f, const std::string &args, T result)
{
    // Returns the result unchanged so that a function can end with "return done(...)"; all exits,
    // the failed ones included, then show up in the log.
    st().log.add(kNames[f], args, static_cast<int64_t>(result));
    return result;
}

template <class T>
T done(Fn f, T result)
{
    static const std::string none;
    return done(f, none, result);
}

uint32_t query(Fn f, uint32_t value)
{
    // Calls::answer has the last word on the value, so the log holds what the caller got and not
    // merely what the settings say.
    return done(f, st().calls.answer(f, value));
}

// Whether the current start of the context's tenx (or the own tenx) is of
// that kind.
int restart_query(Fn f, uint32_t kind)
{
    standin::Fault ft;
    if (failing(f, &ft)) return done(f, ft.result);
    const State &s = st();
    // A context of 0 means the own tenx, looked up at each call, so a later hadro_ctl_set_tenx
    // takes effect at once.
    uint32_t tenx = s.ctxt ? s.ctxt : s.set.tenx;
    // The bits are tested one kind at a time: a tenx started with stateless and upgrade answers 1
    // to both questions. An own tenx outside 1 to 5 answers 0 and does not index the array.
    return done(f, tenx >= 1 && tenx <= kMaxTenx && (s.set.restart[tenx] & kind) ? 1 : 0);
}

// A configuration text of the context's tenx (or the own tenx): a base URI
// (NULL when none) or, for which -1, the file prefix ("" when none).
const char *cfg_text(Fn f, int which)
{
    standin::Fault ft;
    const State &s = st();
    uint32_t tenx = s.ctxt ? s.ctxt : s.set.tenx;
    const char *out = nullptr;
    // failing() stands first so that the call is counted even when the tenx is out of range. An
    // armed failure gives NULL, for the prefix as well.
    if (!failing(f, &ft) && tenx >= 1 && tenx <= kMaxTenx) {
        const Settings::Text &own = which < 0 ? s.set.prefix[tenx] : s.set.cfg_uri[tenx][which];
        const Settings::Text &unnamed = which < 0 ? s.set.prefix[0] : s.set.cfg_uri[0][which];
        // With own tenx 1 and only the unnamed slot set, tenx 1 gets that text, while a context of
        // tenx 2 gets none: the unnamed value never speaks for another tenx.
        const Settings::Text *t = own.set ? &own : (tenx == s.set.tenx && unnamed.set) ? &unnamed : nullptr;
        // Points into the settings, so the text is good only until a setter changes that slot or
        // hadro_ctl_reset replaces them all.
        out = t ? t->text.c_str() : which < 0 ? "" : nullptr;
    }
    st().log.add(kNames[f], std::string(), out ? 1 : 0);
    return out;
}

// A per-tenx fact of the context's tenx (or the own tenx): its own value, else
// the unnamed one for the own tenx.
uint32_t tenx_fact(Fn f, const std::array<uint32_t, kMaxTenx + 1> &by_tenx)
{
    const State &s = st();
    uint32_t tenx = s.ctxt ? s.ctxt : s.set.tenx;
    uint32_t v = 0;
    // Zero counts as not given: with by_tenx[0] = 3 and own tenx 2, tenx 2 answers 3 even if its
    // own slot was set to 0, while tenx 1 with an empty slot answers 0.
    if (tenx >= 1 && tenx <= kMaxTenx) v = by_tenx[tenx] ? by_tenx[tenx] : tenx == s.set.tenx ? by_tenx[0] : 0;
    return query(f, v);
}

// The slot of a control call's tenx (0: the own tenx's unnamed slot); -1 when
// out of range.
int ctl_slot(uint32_t tenx)
{
    // Unlike the restart and handshake setters, 0 is kept as slot 0 and not turned into the own
    // tenx's number, so the value follows a later change of the own tenx.
    return tenx <= kMaxTenx ? static_cast<int>(tenx) : -1;
}

uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Notes a call for the test. What a and b hold depends on the kind: queue and uuid for a
// handshake, message id and opcode for a finished switchover. live is filled in only by the calls
// that answer a message.
void record(uint32_t kind, uint32_t a, uint32_t b, uint32_t live, int32_t result)
{
    hadro_ctl_rec_t r{};
    r.kind = kind;
    r.a = a;
    r.b = b;
    r.live = live;
    r.result = result;
    r.time_ns = mono_ns();
    // Recording switches off only this local list; the frame to the driver below is sent all the
    // same.
    if (st().log.recording()) st().recs.push_back(r);
    // Across processes the driver plays the system manager: it sees the call.
    uint32_t sm = st().set.sysmgr;
    pavo_node_addr_t self = pavo_ctl_node_addr();
    // Needs both a driver named in the settings and an own node address; in one process neither
    // the address nor the frame is used.
    if (sm != 0 && self != 0) {
        pavo_addr_t src = {self, 0};
        pavo_addr_t dest = {sm, PAVO_SYSMGR_SAP};
        // The struct travels as raw bytes, and take_record_frames drops a frame of another size,
        // so both processes must be built with the same hadro_ctl_rec_t.
        pavo_ctl_node_send_raw(src, dest, HADRO_CTL_OPC_RECORD, PAVO_MSG_TYPE_NOTIFICATION, &r, sizeof r);
    }
}

// The node number of the system manager's address (the address above the
// tenx bits); 0 in one process.
uint32_t sysmgr_node()
{
    // An address holds the node number from bit 8 up and the tenx from bit 2 up: 0x0504 is node 5,
    // tenx 1, and gives 5 here.
    return st().set.sysmgr >> 8;
}

// The arguments of each message callback: how many u32 words, then how many
// NUL-terminated strings the payload carries, and the call's shape.
enum Shape { S_MSG, S_MSG_W, S_MSG_WWWW, S_MSG_S_W, S_MSG_S_S, S_MSG_T, S_T_W_W };

// Ties an opcode to the callback that takes it. words and strings say what decode() reads, shape
// says how call_callback passes it on, so the three must agree. Args has room for four words and
// two strings at most.
struct CbRow {
    uint32_t opcode;
    const char *name;
    Shape shape;
    uint32_t words, strings;
};

// The names are looked up at run time, so a service need not define them all. A new row needs the
// callback's true prototype as its shape, because the call goes through a cast that no compiler
// check covers.
const CbRow kCallbacks[] = {
    {HADRO_SWITCHOVER_OPCODE, "kelvo_hadrocb_switchover", S_MSG_WWWW, 4, 0},
    {HADRO_SWITCHOVER_DONE_OPCODE, "kelvo_hadrocb_switchover_done", S_MSG, 0, 0},
    {HADRO_CTL_OPC_CFG_ACTION, "kelvo_hadrocb_cfg_action", S_MSG_S_W, 1, 1},
    {HADRO_CTL_OPC_CFG_WRITE, "kelvo_hadrocb_cfg_write", S_MSG_S_S, 0, 2},
    {HADRO_CTL_OPC_KESK_SHRINK, "kelvo_hadrocb_kesk_shrink", S_MSG_W, 1, 0},
    {HADRO_CTL_OPC_CONDNAL_CLEANUP_START, "kelvo_hadrocb_conditional_srv_cleanup_start", S_MSG_W, 1, 0},
    {HADRO_CTL_OPC_CONDNAL_CLEANUP_STATUS, "kelvo_hadrocb_conditional_srv_cleanup_status", S_MSG_W, 1, 0},
    {HADRO_CTL_OPC_NDU_RECOVERY, "kelvo_hadrocb_non_disruptive_upgrade_recovery", S_MSG, 0, 0},
    {HADRO_CTL_OPC_NDU_RECOVERED, "kelvo_hadrocb_non_disruptive_upgrade_recovered", S_MSG, 0, 0},
    {HADRO_CTL_OPC_ACTIVE_MARKER, "kelvo_hadrocb_switchover_active_marker", S_MSG, 0, 0},
    {HADRO_CTL_OPC_CFG_SAVED_STANDBY, "kelvo_hadrocb_cfg_saved_standby", S_MSG, 0, 0},
    {HADRO_CTL_OPC_GSYNC_SNAPSHOT, "kelvo_hadrocb_gsync_snapshot", S_MSG_S_W, 1, 1},
    {HADRO_CTL_OPC_GSYNC_READY, "kelvo_hadrocb_gsync_ready", S_MSG_S_W, 1, 1},
    {HADRO_CTL_OPC_GSYNC_FAILED, "kelvo_hadrocb_gsync_failed", S_MSG, 0, 0},
    {HADRO_CTL_OPC_TENX_SPAWN, "kelvo_hadrocb_tenx_spawn", S_MSG_T, 1, 0},
    {HADRO_CTL_OPC_TENX_CLEANUP_START, "kelvo_hadrocb_tenx_cleanup_start", S_MSG_T, 1, 0},
    {HADRO_CTL_OPC_TENX_PRE_UNBIND, "kelvo_hadrocb_tenx_pre_unbind", S_MSG_T, 1, 0},
    {HADRO_CTL_OPC_TENX_HANDSHAKE_DONE, "kelvo_hadrocb_tenx_handshake_done", S_T_W_W, 3, 0},
};

const CbRow *callback_of(uint32_t opcode)
{
    for (const CbRow &r : kCallbacks)
        if (r.opcode == opcode) return &r;
    return nullptr;
}

// Words, then strings, from a payload; what the payload lacks reads as 0 and
// as NULL (nothing is read past its end).
struct Args {
    // Starts as zeros and absent strings, which is what a callback gets for a part that the
    // payload lacks.
    uint32_t w[4] = {0, 0, 0, 0};
    std::string str[2];
    bool has_str[2] = {false, false};
};

Args decode(const uint8_t *p, uint32_t len, const CbRow &row)
{
    Args a;
    uint32_t off = 0;
    // off moves on even when a word is missing. A 2-byte payload for a row with one word leaves
    // off at 4, beyond the end, so the string loop stops and does not take the leftover bytes for
    // text.
    for (uint32_t i = 0; i < row.words; ++i, off += 4)
        if (p && off + 4 <= len) std::memcpy(&a.w[i], p + off, 4);
    for (uint32_t i = 0; i < row.strings; ++i) {
        if (!p || off >= len) break;
        // Searches only the bytes that are left; text without its NUL is treated as absent. With
        // one word and "ab", 7 bytes in all, off is 4, n is 2 and off ends at 7.
        const void *nul = std::memchr(p + off, '\0', len - off);
        if (!nul) break;
        size_t n = static_cast<const uint8_t *>(nul) - (p + off);
        // Copied, so that the callback gets a writable string that does not depend on the message
        // staying alive.
        a.str[i].assign(reinterpret_cast<const char *>(p + off), n);
        a.has_str[i] = true;
        off += static_cast<uint32_t>(n) + 1;
    }
    return a;
}

// The payload of a system-manager message: the words, then each string with
// its NUL (a NULL string as the empty one).
std::vector<uint8_t> sm_payload(const uint32_t *words, uint32_t nwords, const char *const *strings, uint32_t nstrings)
{
    std::vector<uint8_t> payload(nwords * 4u);
    // Skipped for no words, as memcpy must not be given a null pointer even for a length of 0.
    if (nwords) std::memcpy(payload.data(), words, nwords * 4u);
    for (uint32_t i = 0; i < nstrings; ++i) {
        const char *str = strings[i] ? strings[i] : "";
        // The + 1 takes the NUL along, which decode() needs to find the end. One word and "ab"
        // make 4 + 3 = 7 bytes.
        payload.insert(payload.end(), str, str + std::strlen(str) + 1);
    }
    return payload;
}

uint32_t call_callback(void *fn, const CbRow &row, pavo_msg_t *msg, Args &a)
{
    // A string that was absent goes to the callback as NULL, while one sent empty goes as "". The
    // pointers reach into a, which must outlive the call.
    char *s0 = a.has_str[0] ? a.str[0].data() : nullptr;
    char *s1 = a.has_str[1] ? a.str[1].data() : nullptr;
    // Each case casts to the one prototype its shape stands for; a row with the wrong shape would
    // call the function with the wrong arguments.
    switch (row.shape) {
    case S_MSG:
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *)>(fn)(msg);
    case S_MSG_W:
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *, uint32_t)>(fn)(msg, a.w[0]);
    case S_MSG_WWWW:
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *, uint32_t, uint32_t, uint32_t, uint32_t)>(fn)(
            msg, a.w[0], a.w[1], a.w[2], a.w[3]);
    case S_MSG_S_W:
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *, char *, uint32_t)>(fn)(msg, s0, a.w[0]);
    case S_MSG_S_S:
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *, char *, char *)>(fn)(msg, s0, s1);
    case S_MSG_T:
        // The tenx travels as a 32-bit word but the callback takes 16 bits, so only the low half
        // arrives.
        return reinterpret_cast<uint32_t (*)(pavo_msg_t *, uint16_t)>(fn)(msg, static_cast<uint16_t>(a.w[0]));
    case S_T_W_W:
        // The callback takes no message: whatever it answers, the message
        // is for the caller to drop.
        reinterpret_cast<uint32_t (*)(uint16_t, uint32_t, uint32_t)>(fn)(static_cast<uint16_t>(a.w[0]), a.w[1],
                                                                          a.w[2]);
        return 0;
    }
    return 0;
}

}  // namespace

extern "C" {

int hadro_handshake(uint32_t pavo_q, uint32_t uuid)
{
    std::string args = standin::args_text("%u, %u", pavo_q, uuid);
    standin::Fault ft;
    if (failing(F_handshake, &ft)) {
        // A failed handshake is recorded as well, so the driver still learns the queue number from
        // it.
        record(HADRO_CTL_REC_HANDSHAKE, pavo_q, uuid, 0, ft.result);
        return done(F_handshake, args, ft.result);
    }
    const State &s = st();
    uint32_t tenx = s.ctxt ? s.ctxt : s.set.tenx;
    // The configured answer of the context's tenx is passed on as it is, negative ones included;
    // an own tenx outside 1 to 5 gets -EINVAL.
    int32_t answer = tenx >= 1 && tenx <= kMaxTenx ? s.set.handshake[tenx] : -EINVAL;
    // The queue must go in as a: take_record_frames reads it from there to know where
    // hadro_ctl_sm_send has to send.
    record(HADRO_CTL_REC_HANDSHAKE, pavo_q, uuid, 0, answer);
    return done(F_handshake, args, answer);
}

int hadro_gsync_get(uint32_t app_ctx)
{
    std::string args = standin::args_text("%u", app_ctx);
    standin::Fault ft;
    // An armed failure is only logged here, not recorded, so the driver does not see a request
    // that was refused.
    if (failing(F_gsync_get, &ft)) return done(F_gsync_get, args, ft.result);
    record(HADRO_CTL_REC_GSYNC_GET, app_ctx, 0, 0, 0);
    return done(F_gsync_get, args, 0);
}

int hadro_switchover_done(const pavo_msg_t *msg, uint32_t flags)
{
    uint32_t id = msg ? msg->msg_id : 0;
    uint32_t opc = msg ? msg->opcode : 0;
    // Asks the transport whether the message is still held. Answering after the message was
    // dropped gives -EINVAL and a record with live 0, which lets a test catch the wrong order.
    uint32_t live = msg && pavo_ctl_msg_is_live(msg) ? 1 : 0;
    std::string args = standin::args_text("msg %u opcode %u live %u, %u", id, opc, live, flags);
    standin::Fault ft;
    if (failing(F_switchover_done, &ft)) {
        record(HADRO_CTL_REC_SWOVER_DONE, id, opc, live, ft.result);
        return done(F_switchover_done, args, ft.result);
    }
    int rc = live ? 0 : -EINVAL;
    record(HADRO_CTL_REC_SWOVER_DONE, id, opc, live, rc);
    return done(F_switchover_done, args, rc);
}

int hadro_non_disruptive_upgrade_recovered(const pavo_msg_t *msg, uint32_t status, uint32_t flags)
{
    uint32_t id = msg ? msg->msg_id : 0;
    uint32_t live = msg && pavo_ctl_msg_is_live(msg) ? 1 : 0;
    std::string args = standin::args_text("msg %u live %u, %u, %u", id, live, status, flags);
    standin::Fault ft;
    int rc = live ? 0 : -EINVAL;
    // The armed result takes the place of the liveness answer, but the record still says whether
    // the message was live. b holds the status here, not the opcode.
    if (failing(F_non_disruptive_upgrade_recovered, &ft)) rc = ft.result;
    record(HADRO_CTL_REC_NDU_RECOVERED, id, status, live, rc);
    return done(F_non_disruptive_upgrade_recovered, args, rc);
}

int hadro_dispatch(pavo_msg_t *msg)
{
    standin::Fault ft;
    if (failing(F_dispatch, &ft)) return done(F_dispatch, ft.result);
    if (msg == nullptr) return done(F_dispatch, -1);
    pavo_addr_t src{};
    // Takes only messages from the system manager's queue on the expected node. In one process the
    // expected node is 0, which is what hadro_ctl_make_msg puts into the sender address. Others
    // get -1, the sign that the message was not for this function.
    if (pavo_saddr_get(msg, &src) != 0 || src.sap != HADRO_SYSMGR_SAP || (src.node_addr >> 8) != sysmgr_node())
        return done(F_dispatch, standin::args_text("opcode %u", msg->opcode), -1);
    const CbRow *row = callback_of(pavo_opc_get(msg));
    if (row == nullptr) return done(F_dispatch, standin::args_text("opcode %u", msg->opcode), -1);
    Args a = decode(static_cast<const uint8_t *>(pavo_payload_get(msg)), pavo_payload_len_get(msg), *row);
    hadro_ctl_dispatch_t d{};
    d.opcode = row->opcode;
    // Looks through the symbols visible to the whole process, so a callback in the program counts
    // only if it is exported dynamically. A missing one is no error: found stays 0 and the result
    // is 0.
    void *fn = dlsym(RTLD_DEFAULT, row->name);
    d.found = fn ? 1 : 0;
    if (fn) d.raw = call_callback(fn, *row, msg, a);
    // Only an answer of exactly 1 is passed on as 1; a callback returning 2 gives 0. The raw
    // answer is kept so that a test can tell the two apart.
    d.result = fn && d.raw == 1 ? 1 : 0;
    if (st().log.recording()) st().dispatched.push_back(d);
    // The text is built from d and not from msg, because the callback may have dropped the message
    // by now.
    return done(F_dispatch, standin::args_text("opcode %u raw %u", d.opcode, d.raw), d.result);
}

int hadro_heartbeat(uint32_t disable)
{
    std::string args = standin::args_text("%u", disable);
    standin::Fault ft;
    if (failing(F_heartbeat, &ft)) return done(F_heartbeat, args, ft.result);
    State &s = st();
    record(HADRO_CTL_REC_HEARTBEAT, disable, 0, 0, 0);
    // Any nonzero value stops the heartbeat without counting one; 0 turns it on again and counts
    // as a heartbeat itself.
    if (disable) {
        s.hb_disabled = true;
    } else {
        s.hb_disabled = false;
        ++s.hb_count;
    }
    return done(F_heartbeat, args, 0);
}

int hadro_try_sending_heartbeat(void)
{
    standin::Fault ft;
    if (failing(F_try_sending_heartbeat, &ft)) return done(F_try_sending_heartbeat, ft.result);
    // Answers 0 whether or not a heartbeat was counted, so only hadro_ctl_heartbeat_count shows
    // the difference. No record is made.
    if (!st().hb_disabled) ++st().hb_count;
    return done(F_try_sending_heartbeat, 0);
}

// These five ignore the tenx context: hadro_tenx_get gives the own tenx even while
// hadro_set_tenx_ctxt has chosen another.
uint32_t hadro_heartbeat_timeout_get(void) { return query(F_heartbeat_timeout_get, st().set.hb_timeout); }
uint32_t hadro_tenx_get(void) { return query(F_tenx_get, st().set.tenx); }
uint32_t hadro_srv_type_get(void) { return query(F_srv_type_get, st().set.srv_type); }
uint32_t hadro_tenx_srv_type_get(void) { return query(F_tenx_srv_type_get, st().set.tenx_srv_type); }
uint32_t hadro_supstate_get(void) { return query(F_supstate_get, st().set.supstate); }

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
    std::string args = standin::args_text("%u", tenx);
    standin::Fault ft;
    if (failing(F_set_tenx_ctxt, &ft)) return done(F_set_tenx_ctxt, args, ft.result);
    // A refused number leaves the earlier context in force. 0 is refused too; only
    // hadro_reset_tenx_ctxt goes back to the own tenx.
    if (tenx < 1 || tenx > kMaxTenx) {
        errno = EINVAL;
        return done(F_set_tenx_ctxt, args, -EINVAL);
    }
    st().ctxt = tenx;
    return done(F_set_tenx_ctxt, args, 0);
}

int hadro_reset_tenx_ctxt(void)
{
    standin::Fault ft;
    if (failing(F_reset_tenx_ctxt, &ft)) return done(F_reset_tenx_ctxt, ft.result);
    st().ctxt = 0;
    return done(F_reset_tenx_ctxt, 0);
}

const char *hadro_startup_cfg_uri_get(void) { return cfg_text(F_startup_cfg_uri_get, CFG_STARTUP); }
const char *hadro_running_cfg_uri_get(void) { return cfg_text(F_running_cfg_uri_get, CFG_RUNNING); }
const char *hadro_debug_cfg_uri_get(void) { return cfg_text(F_debug_cfg_uri_get, CFG_DEBUG); }
// The -1 makes cfg_text read the prefix array, where "none" is answered as "" and not as NULL.
const char *hadro_file_prefix_get(void) { return cfg_text(F_file_prefix_get, -1); }

const char *hadro_uri_complete(const char *base, const char *prefix, const char *name)
{
    standin::Fault ft;
    const char *out = nullptr;
    if (!failing(F_uri_complete, &ft) && base && name) {
        // One string serves all calls, so the next completion overwrites the result and a caller
        // has to copy it first. Base "a/", prefix "p_" and name "x" give "a/p_x"; no separator is
        // added, and a NULL prefix adds nothing.
        std::string &c = st().completed;
        c = base;
        c += prefix ? prefix : "";
        c += name;
        out = c.c_str();
    }
    // The tenx context in force is part of the record: the caller is to set it
    // around each completion for another tenx.
    std::string args = standin::args_text("%s, %s, %s, ctxt %u -> %s", base ? base : "NULL", prefix ? prefix : "NULL",
                                          name ? name : "NULL", st().ctxt, out ? out : "NULL");
    st().log.add(kNames[F_uri_complete], args, out ? 1 : 0);
    return out;
}

const char *hadro_service_name_get(void)
{
    standin::Fault ft;
    const char *out = failing(F_service_name_get, &ft) ? nullptr : st().set.service_name.c_str();
    st().log.add(kNames[F_service_name_get], std::string(), out ? 1 : 0);
    return out;
}

uint32_t hadro_started_by(void) { return tenx_fact(F_started_by, st().set.started_by); }

uint32_t hadro_conditional_srv_was_handshake_done(void)
{
    return tenx_fact(F_condnal_handshake_done, st().set.condnal_hs_done);
}

int hadro_condition_verified(const uint32_t *saps, uint32_t count)
{
    std::string args;
    // At most 16 numbers are written out, but the true count follows, so a shortened list can be
    // recognised. {3, 7} becomes "3 7, 2".
    for (uint32_t i = 0; saps && i < count && i < 16; ++i) args += standin::args_text(i ? " %u" : "%u", saps[i]);
    args += standin::args_text(", %u", count);
    standin::Fault ft;
    if (failing(F_condition_verified, &ft)) return done(F_condition_verified, args, ft.result);
    // NULL is accepted only together with a count of 0.
    return done(F_condition_verified, args, saps || count == 0 ? 0 : -EINVAL);
}

int hadro_notify_conditional_srv_start_status(uint32_t status)
{
    std::string args = standin::args_text("%u", status);
    standin::Fault ft;
    if (failing(F_condnal_start_status, &ft)) return done(F_condnal_start_status, args, ft.result);
    return done(F_condnal_start_status, args, 0);
}

int hadro_notify_conditional_srv_stop_status(uint32_t status)
{
    std::string args = standin::args_text("%u", status);
    standin::Fault ft;
    if (failing(F_condnal_stop_status, &ft)) return done(F_condnal_stop_status, args, ft.result);
    return done(F_condnal_stop_status, args, 0);
}

int hadro_conditional_srv_cleanup(uint32_t reason)
{
    std::string args = standin::args_text("%u", reason);
    standin::Fault ft;
    if (failing(F_condnal_cleanup, &ft)) return done(F_condnal_cleanup, args, ft.result);
    int rc = 0;
    uint32_t sap = st().cleanup_start_sap;
    if (sap != 0) {
        // Cleared before the message is queued, so each arming by
        // hadro_ctl_cleanup_start_on_request serves one request.
        st().cleanup_start_sap = 0;
        uint32_t tenx = st().ctxt ? st().ctxt : st().set.tenx;
        // The reason travels as the single word that the cleanup-start callback expects. If the
        // message cannot be queued, that result becomes the answer of this call.
        rc = hadro_ctl_make_msg(sap, tenx, HADRO_CTL_OPC_CONDNAL_CLEANUP_START, &reason, 1, nullptr, 0, nullptr);
    }
    return done(F_condnal_cleanup, args, rc);
}

// The answer to a message callback: recorded with the message and the result;
// -EINVAL for a message that is not live.
int answer_msg(Fn f, const pavo_msg_t *msg, uint32_t result)
{
    // Taken before the armed failure is looked at, so the log shows the state of the message in
    // both cases.
    uint32_t live = msg && pavo_ctl_msg_is_live(msg) ? 1 : 0;
    std::string args = standin::args_text("msg %u live %u, %u", msg ? msg->msg_id : 0, live, result);
    standin::Fault ft;
    if (failing(f, &ft)) return done(f, args, ft.result);
    return done(f, args, live ? 0 : -EINVAL);
}

int hadro_cfg_action_done(const pavo_msg_t *msg, uint32_t result) { return answer_msg(F_cfg_action_done, msg, result); }
int hadro_kesk_shrink_done(const pavo_msg_t *msg, uint32_t result) { return answer_msg(F_kesk_shrink_done, msg, result); }

int hadro_strings_append(uint32_t list, const char *string, uint32_t index, uint32_t arg)
{
    std::string args = standin::args_text("%u, %s, %u, %u", list, string ? string : "NULL", index, arg);
    standin::Fault ft;
    if (failing(F_strings_append, &ft)) return done(F_strings_append, args, ft.result);
    // List handle 0 is not a list. Nothing is stored when the call is refused.
    if (list == 0 || string == nullptr) return done(F_strings_append, args, -1);
    // Makes the list on its first string; the same index again replaces the string, so the count
    // does not grow. arg is only logged.
    st().lists[list][index] = string;
    return done(F_strings_append, args, 0);
}

int hadro_gsync_snapshot_done(const pavo_msg_t *msg, uint32_t status, uint32_t app_ctx)
{
    std::string args = standin::args_text("msg %u, %u, %u", msg ? msg->msg_id : 0, status, app_ctx);
    standin::Fault ft;
    if (failing(F_gsync_snapshot_done, &ft)) return done(F_gsync_snapshot_done, args, ft.result);
    // Only a NULL message is refused here and in hadro_gsync_ready_done; whether it is still live
    // is not checked, unlike in answer_msg.
    return done(F_gsync_snapshot_done, args, msg ? 0 : -EINVAL);
}

int hadro_gsync_ready_done(const pavo_msg_t *msg, uint32_t status)
{
    std::string args = standin::args_text("msg %u, %u", msg ? msg->msg_id : 0, status);
    standin::Fault ft;
    if (failing(F_gsync_ready_done, &ft)) return done(F_gsync_ready_done, args, ft.result);
    return done(F_gsync_ready_done, args, msg ? 0 : -EINVAL);
}

uint32_t hadro_gsync_ready_is_success(const pavo_msg_t *msg)
{
    uint32_t id = msg ? msg->msg_id : 0;
    std::string args = standin::args_text("msg %u", id);
    standin::Fault ft;
    if (failing(F_gsync_ready_is_success, &ft)) return done(F_gsync_ready_is_success, args, (uint32_t)ft.result);
    // Uses find so that asking does not add an entry. A NULL message is looked up as id 0.
    auto it = st().gsync_results.find(id);
    return done(F_gsync_ready_is_success, args, it == st().gsync_results.end() ? 0u : it->second);
}

int hadro_tenx_condition_verified(uint32_t tenx, uint32_t a, uint32_t b)
{
    std::string args = standin::args_text("%u, %u, %u", tenx, a, b);
    standin::Fault ft;
    if (failing(F_tenx_condition_verified, &ft)) return done(F_tenx_condition_verified, args, ft.result);
    const int rc = tenx >= 1 && tenx <= kMaxTenx ? 0 : -EINVAL;
    // The record has room for tenx and a; b is found only in the log text.
    record(HADRO_CTL_REC_TENX_CONDITION, tenx, a, 0, rc);
    return done(F_tenx_condition_verified, args, rc);
}

int hadro_tenx_handshake(uint32_t queue, uint32_t tenx)
{
    std::string args = standin::args_text("%u, %u", queue, tenx);
    standin::Fault ft;
    int rc = 0;
    // The order matters: an armed failure or a bad argument must not queue a reply, so the message
    // is made only in the last branch. The record after it is written in every case.
    if (failing(F_tenx_handshake, &ft)) {
        rc = ft.result;
    } else if (tenx < 1 || tenx > kMaxTenx || queue == UINT32_MAX) {
        rc = -EINVAL;
    } else if (st().hs_reply_sap != 0) {
        // In the order in which the S_T_W_W callback takes them: tenx, supervisor state, status.
        const uint32_t words[3] = {tenx, st().hs_reply_supstate, st().hs_reply_status};
        // The reply queue is not cleared, so every later handshake is answered too, unlike the
        // one-shot cleanup start. A message that cannot be queued turns into -EIO.
        rc = hadro_ctl_make_msg(st().hs_reply_sap, tenx, HADRO_CTL_OPC_TENX_HANDSHAKE_DONE, words, 3, nullptr, 0,
                                nullptr) == 0 ? 0 : -EIO;
    }
    record(HADRO_CTL_REC_TENX_HANDSHAKE, queue, tenx, 0, rc);
    return done(F_tenx_handshake, args, rc);
}

int hadro_tenx_exit_done(uint32_t tenx, uint32_t status)
{
    std::string args = standin::args_text("%u, %u", tenx, status);
    standin::Fault ft;
    int rc = 0;
    if (failing(F_tenx_exit_done, &ft))
        rc = ft.result;
    else if (tenx < 1 || tenx > kMaxTenx)
        rc = -EINVAL;
    // Refused and failed calls are recorded as well, with the result the caller got.
    record(HADRO_CTL_REC_TENX_EXIT_DONE, tenx, status, 0, rc);
    return done(F_tenx_exit_done, args, rc);
}

/* ---------------- control ---------------- */

void hadro_ctl_reset(void)
{
    State &s = st();
    s.calls.reset();
    s.log.reset();
    // Reads the script again, so a KELVO_HADRO_SCRIPT changed since then takes effect, and a bad
    // script ends the process here. Values from the control setters are lost, and texts handed out
    // by the configuration getters are no longer valid.
    s.set = initial_settings();
    s.hb_count = 0;
    s.hb_disabled = false;
    s.ctxt = 0;
    s.recs.clear();
    s.dispatched.clear();
    s.node_recs.clear();
    s.node_queue.clear();
    s.cleanup_start_sap = 0;
    s.hs_reply_sap = s.hs_reply_supstate = s.hs_reply_status = 0;
    s.lists.clear();
    s.gsync_results.clear();
}

void hadro_ctl_set_gsync_result(uint32_t msg_id, uint32_t result) { st().gsync_results[msg_id] = result; }

uint32_t hadro_ctl_strings_count(uint32_t list)
{
    auto it = st().lists.find(list);
    // An unknown list counts 0 and is not created by the question.
    return it == st().lists.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

const char *hadro_ctl_strings_get(uint32_t list, uint32_t index)
{
    auto it = st().lists.find(list);
    if (it == st().lists.end()) return nullptr;
    auto s = it->second.find(index);
    return s == it->second.end() ? nullptr : s->second.c_str();
}

void hadro_ctl_set_started_by(uint32_t tenx, uint32_t started_by)
{
    int t = ctl_slot(tenx);
    // A tenx above 5 is ignored without a sign to the caller.
    if (t >= 0) st().set.started_by[t] = started_by;
}

void hadro_ctl_set_condnal_handshake_done(uint32_t tenx, uint32_t done_)
{
    int t = ctl_slot(tenx);
    if (t >= 0) st().set.condnal_hs_done[t] = done_;
}

// Arms a single reply to the next hadro_conditional_srv_cleanup that is not made to fail; 0
// disarms it.
void hadro_ctl_cleanup_start_on_request(uint32_t sap) { st().cleanup_start_sap = sap; }

void hadro_ctl_tenx_handshake_reply(uint32_t sap, uint32_t supstate, uint32_t status)
{
    // 0 turns the replies off; the other two values are then unused.
    st().hs_reply_sap = sap;
    st().hs_reply_supstate = supstate;
    st().hs_reply_status = status;
}

// Also moves the unnamed texts and facts in slot 0 to the new own tenx. Restart kinds and
// handshake answers are stored by number and stay where they were.
void hadro_ctl_set_tenx(uint32_t tenx) { st().set.tenx = tenx; }
void hadro_ctl_set_srv_type(uint32_t type) { st().set.srv_type = type; }
void hadro_ctl_set_tenx_srv_type(uint32_t type) { st().set.tenx_srv_type = type; }
void hadro_ctl_set_supstate(uint32_t state) { st().set.supstate = state; }
void hadro_ctl_set_heartbeat_timeout(uint32_t ms) { st().set.hb_timeout = ms; }

void hadro_ctl_set_restart(uint32_t tenx, uint32_t kinds)
{
    // 0 is turned into the own tenx's number now, so hadro_ctl_set_tenx has to come first if it is
    // to matter.
    uint32_t t = tenx ? tenx : st().set.tenx;
    if (t >= 1 && t <= kMaxTenx) st().set.restart[t] = kinds;
}

void hadro_ctl_set_startup_cfg_uri(const char *uri)
{
    // Goes to the unnamed slot, so a startup URI set for the own tenx by number still wins over
    // it.
    set_text(&st().set.cfg_uri[0][CFG_STARTUP], uri);
}

void hadro_ctl_set_cfg_uris(uint32_t tenx, const char *running, const char *startup, const char *debug)
{
    int t = ctl_slot(tenx);
    if (t < 0) return;
    // All three are replaced together: passing NULL for one clears it and does not keep the old
    // text.
    set_text(&st().set.cfg_uri[t][CFG_RUNNING], running);
    set_text(&st().set.cfg_uri[t][CFG_STARTUP], startup);
    set_text(&st().set.cfg_uri[t][CFG_DEBUG], debug);
}

void hadro_ctl_set_file_prefix(uint32_t tenx, const char *prefix)
{
    int t = ctl_slot(tenx);
    if (t >= 0) set_text(&st().set.prefix[t], prefix);
}

void hadro_ctl_set_service_name(const char *name) { st().set.service_name = name ? name : ""; }

uint32_t hadro_ctl_heartbeat_count(void) { return st().hb_count; }
int hadro_ctl_heartbeat_disabled(void) { return st().hb_disabled ? 1 : 0; }
uint32_t hadro_ctl_tenx_ctxt(void) { return st().ctxt; }

// One switch for the call log, the records and the dispatch list. Call counts, armed failures and
// the frames to the driver do not depend on it.
void hadro_ctl_set_recording(int on) { st().log.set_recording(on != 0); }
uint32_t hadro_ctl_call_record_count(void) { return st().log.count(); }
const standin_journal_entry_t *hadro_ctl_call_get(uint32_t index) { return st().log.get(index); }

void hadro_ctl_set_handshake(uint32_t tenx, int32_t answer)
{
    // As in hadro_ctl_set_restart, 0 is resolved to the own tenx at this moment and not at the
    // time of the handshake.
    uint32_t t = tenx ? tenx : st().set.tenx;
    if (t >= 1 && t <= kMaxTenx) st().set.handshake[t] = answer;
}

uint32_t hadro_ctl_rec_count(void) { return static_cast<uint32_t>(st().recs.size()); }

const hadro_ctl_rec_t *hadro_ctl_rec_get(uint32_t index)
{
    // NULL past the end, so a test can loop until it gets one.
    return index < st().recs.size() ? &st().recs[index] : nullptr;
}

uint32_t hadro_ctl_dispatch_count(void) { return static_cast<uint32_t>(st().dispatched.size()); }

const hadro_ctl_dispatch_t *hadro_ctl_dispatch_get(uint32_t index)
{
    return index < st().dispatched.size() ? &st().dispatched[index] : nullptr;
}

int hadro_ctl_make_msg(uint32_t sap, uint32_t tenx, uint32_t opcode, const uint32_t *words, uint32_t nwords,
                       const char *const *strings, uint32_t nstrings, pavo_msg_t *out)
{
    // The tenx has six bits, 2 to 7, in the address. 0x40 shifted by two would be 0x100 and change
    // the node number.
    if ((nwords && !words) || (nstrings && !strings) || tenx > 0x3f) return -1;
    std::vector<uint8_t> payload = sm_payload(words, nwords, strings, nstrings);
    pavo_ctl_msg_t m{};
    m.opcode = opcode;
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = static_cast<uint32_t>(payload.size());
    // Built to pass the sender check in hadro_dispatch. In one process tenx 2 gives node address
    // 8, and 8 >> 8 is 0, the expected node.
    m.saddr = {(sysmgr_node() << 8) | (tenx << 2), HADRO_SYSMGR_SAP};
    m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
    // The message field gets 1 for a tenx outside 1 to 5, while the sender address keeps the
    // number that was asked for.
    m.tenx_id = static_cast<uint8_t>(tenx >= 1 && tenx <= kMaxTenx ? tenx : 1);
    return pavo_ctl_inject(sap, &m, out);
}

// Moves the record frames that reached the system manager's queue into the
// per-node lists.
static void take_record_frames()
{
    State &s = st();
    pavo_msg_t m;
    // Does not wait: takes what is there and ends at the first failed receive, so it can be called
    // at any time.
    while (pavo_recv(PAVO_SYSMGR_SAP, &m, PAVO_RECV_FLAG_NOWAIT) == 0) {
        pavo_addr_t src{};
        const void *p = pavo_payload_get(&m);
        // The exact size is required before the bytes are copied into a record; any other frame is
        // dropped unread.
        if (pavo_opc_get(&m) == HADRO_CTL_OPC_RECORD && p && pavo_payload_len_get(&m) == sizeof(hadro_ctl_rec_t) &&
            pavo_saddr_get(&m, &src) == 0) {
            hadro_ctl_rec_t r;
            std::memcpy(&r, p, sizeof r);
            // A later handshake from the same node replaces the queue, so a restarted service is
            // reached on its new one.
            if (r.kind == HADRO_CTL_REC_HANDSHAKE) s.node_queue[src.node_addr] = r.a;
            s.node_recs[src.node_addr].push_back(r);
        }
        // Dropped whether or not it was a record; r is a copy and does not need the message any
        // more.
        pavo_drop(PAVO_SYSMGR_SAP, &m);
    }
}

int hadro_ctl_sm_next(uint32_t node, hadro_ctl_rec_t *rec, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Done before the time is checked, so a timeout of 0 still finds a record that has already
        // arrived.
        take_record_frames();
        auto &list = st().node_recs[node];
        if (!list.empty()) {
            // rec may be NULL to throw the record away; it is taken off the list in both cases.
            if (rec) *rec = list.front();
            list.pop_front();
            return 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        // Waits at most 50 ms at a time and then looks again, so the wait does not hang on one
        // wake-up: with 120 ms left it waits 50.
        pavo_ctl_wait(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

int hadro_ctl_sm_send(uint32_t node, uint32_t tenx, uint32_t opcode, const uint32_t *words, uint32_t nwords,
                      const char *const *strings, uint32_t nstrings)
{
    // Comes before the look-up, so a handshake that has arrived but was not yet taken by
    // hadro_ctl_sm_next is enough to make the node known.
    take_record_frames();
    auto q = st().node_queue.find(node);
    pavo_node_addr_t self = pavo_ctl_node_addr();
    if (q == st().node_queue.end() || self == 0 || (nwords && !words) || (nstrings && !strings) || tenx > 0x3f)
        return errno = EINVAL, -1;
    std::vector<uint8_t> payload = sm_payload(words, nwords, strings, nstrings);
    // The own address loses its low eight bits and gets the tenx there instead: 0x0304 with tenx 2
    // becomes 0x0308. The node number stays, which is what the receiving hadro_dispatch compares.
    pavo_addr_t src = {((self >> 8) << 8) | (tenx << 2), PAVO_SYSMGR_SAP};
    pavo_addr_t dest = {node, q->second};
    return pavo_ctl_node_send_raw(src, dest, opcode, PAVO_MSG_TYPE_NOTIFICATION, payload.data(),
                                  static_cast<uint32_t>(payload.size()));
}

void hadro_ctl_no_hadro(void)
{
    auto fn = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, "kelvo_hadrocb_no_hadro"));
    // A service without this callback is left alone.
    if (fn) fn();
}

int hadro_ctl_tenx_handshake_done(uint32_t tenx, uint32_t supstate, uint32_t status)
{
    // Calls the callback directly, with no message: nothing is queued, logged or added to the
    // dispatch list, and its answer comes back as it is. -1 also stands for a missing callback.
    auto fn = reinterpret_cast<int (*)(uint16_t, uint32_t, uint32_t)>(
        dlsym(RTLD_DEFAULT, "kelvo_hadrocb_tenx_handshake_done"));
    return fn ? fn(static_cast<uint16_t>(tenx), supstate, status) : -1;
}

STANDIN_CTL_CALL_FUNCS(hadro, st().calls)

}  // extern "C"
