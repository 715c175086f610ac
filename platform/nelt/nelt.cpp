// The ASCII configuration library as one service sees it: requests decoded
// from their payload, the service's callback found by name and called while
// the request is processed, generation handles that collect text, and the
// answer sent as a transport response carrying that text.
#include "nelt.h"
#include "nelt_ctl.h"
#include "pavo.h"
#include "pavo_ctl.h"
#include "standin_calls.hpp"

#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Decodes configuration requests from transport messages, finds the service's callback by name and
// keeps the text written to a handle until nelt_respond sends it through pavo_send. Control runs
// from nelt_process_msg into the callback and returns after it, so calls the service makes there
// are logged after the request's own entry. The API functions share one State reached through
// st(): they pass failing() first to let an armed failure replace their result, and add one log
// entry. A handle must come from nelt_hdl_init before text is written, and nelt_respond ends it.
// The nelt_ctl functions build and inject requests and read back the answers.
enum Fn : int {
    F_process_msg,
    F_cfg_type_get,
    F_startup_prefix_get,
    F_debug_prefix_get,
    F_hdl_init,
    F_write,
    F_respond,
};

constexpr uint32_t kHasStartup = 0x1;
constexpr uint32_t kHasDebug = 0x2;
constexpr uint32_t kHeader = 8;

struct Answer {
    nelt_ctl_answer_t pub{};
    std::string text;
};

// Indexed by Fn, both for the log and for the call table built from it in State, so a new function
// must be added at the same position in both lists.
const char *const kNames[] = {"nelt_process_msg", "nelt_cfg_type_get", "nelt_startup_cfg_uri_prefix_get",
                              "nelt_startup_debug_cfg_uri_prefix_get", "nelt_hdl_init", "nelt_write", "nelt_respond"};

struct State {
    standin::Calls calls{std::vector<const char *>(std::begin(kNames), std::end(kNames))};
    standin::CallLog log{"nelt"};
    std::map<nelt_hdl_t, std::string> handles;
    nelt_hdl_t next_handle = 1;
    std::deque<Answer> answers;
    std::string startup_prefix, debug_prefix;  // what the getters handed out last
};

State &st()
{
    static State *s = new State;
    return *s;
}

// Sets errno from the armed failure but leaves the return value to the caller, which finds it in
// ft->result; the prefix getters ignore that and return NULL.
bool failing(Fn f, standin::Fault *ft)
{
    if (!st().calls.fail(f, ft)) return false;
    errno = ft->err;
    return true;
}

// A request as its payload says: type, then the prefixes that are present.
// Nothing is read past the payload; a prefix without its NUL is none.
struct Request {
    bool valid = false;
    uint32_t type = 0;
    bool has[2] = {false, false};
    std::string prefix[2];
};

// Reads the payload through pavo's getters, so the message must still be live there; otherwise the
// payload is NULL and the result stays invalid. With both bits set and the prefixes "a" and "bc",
// the first starts at offset 8, the second at 10, and parsing ends at 13. A startup prefix without
// its NUL ends the loop, so the debug prefix is not looked for either.
Request decode(const pavo_msg_t *msg)
{
    Request r;
    if (msg == nullptr || pavo_opc_get(msg) != NELT_CTL_REQUEST_OPCODE) return r;
    const auto *p = static_cast<const uint8_t *>(pavo_payload_get(msg));
    const uint32_t len = pavo_payload_len_get(msg);
    if (p == nullptr || len < kHeader) return r;
    uint32_t bits = 0;
    std::memcpy(&r.type, p, 4);
    std::memcpy(&bits, p + 4, 4);
    r.valid = true;
    uint32_t off = kHeader;
    for (int i = 0; i < 2; ++i) {
        if (!(bits & (i == 0 ? kHasStartup : kHasDebug))) continue;
        if (off >= len) break;
        const void *nul = std::memchr(p + off, '\0', len - off);
        if (nul == nullptr) break;
        const size_t n = static_cast<const uint8_t *>(nul) - (p + off);
        r.prefix[i].assign(reinterpret_cast<const char *>(p + off), n);
        r.has[i] = true;
        off += static_cast<uint32_t>(n) + 1;
    }
    return r;
}

std::string msg_text(const pavo_msg_t *msg)
{
    return msg ? standin::args_text("msg 0x%x opcode %u", msg->msg_id, msg->opcode) : std::string("NULL");
}

const char *prefix_get(Fn f, int which, const pavo_msg_t *request)
{
    standin::Fault ft;
    const char *out = nullptr;
    if (!failing(f, &ft)) {
        Request r = decode(request);
        if (r.has[which]) {
            // The text is copied into State because the decoded Request dies at the end of this
            // block while the caller goes on using the pointer. A prefix that is present but empty
            // gives an empty string, not NULL.
            std::string &keep = which == 0 ? st().startup_prefix : st().debug_prefix;
            keep = r.prefix[which];
            out = keep.c_str();
        }
    }
    st().log.add(kNames[f], msg_text(request) + " -> " + (out ? out : "NULL"), out ? 1 : 0);
    return out;
}

}  // namespace

extern "C" {

int nelt_process_msg(uint32_t queue, const pavo_msg_t *request, void *cookie)
{
    std::string args = standin::args_text("%u, ", queue) + msg_text(request);
    standin::Fault ft;
    if (failing(F_process_msg, &ft)) {
        st().log.add(kNames[F_process_msg], args, ft.result);
        return ft.result;
    }
    if (!decode(request).valid) {
        errno = EINVAL;
        st().log.add(kNames[F_process_msg], args, -1);
        return -1;
    }
    using cb_t = int (*)(uint32_t, uint32_t, void *);
    // Looked up on each call, so nothing is cached between services. RTLD_DEFAULT searches the
    // global symbol scope, which means the callback needs C linkage and must be exported by the
    // program or a loaded library.
    auto cb = reinterpret_cast<cb_t>(dlsym(RTLD_DEFAULT, "neltcb_cfg_gen"));
    if (cb == nullptr) {
        errno = ENOENT;
        st().log.add(kNames[F_process_msg], args, -1);
        return -1;
    }
    // Recorded before the callback, so that its calls follow in the record.
    st().log.add(kNames[F_process_msg], args, 0);
    // The callback's result is discarded: once it has been called, the request counts as processed
    // and 0 is returned.
    cb(0, 0, cookie);
    return 0;
}

uint32_t nelt_cfg_type_get(const pavo_msg_t *request)
{
    standin::Fault ft;
    uint32_t type = 0;
    if (failing(F_cfg_type_get, &ft))
        type = static_cast<uint32_t>(ft.result);
    else
        type = decode(request).type;
    st().log.add(kNames[F_cfg_type_get], msg_text(request), type);
    return type;
}

const char *nelt_startup_cfg_uri_prefix_get(const pavo_msg_t *request)
{
    return prefix_get(F_startup_prefix_get, 0, request);
}

const char *nelt_startup_debug_cfg_uri_prefix_get(const pavo_msg_t *request)
{
    return prefix_get(F_debug_prefix_get, 1, request);
}

int nelt_hdl_init(nelt_hdl_t *handle)
{
    standin::Fault ft;
    int rc = 0;
    if (failing(F_hdl_init, &ft)) {
        rc = ft.result;
    } else if (handle == nullptr) {
        errno = EINVAL;
        rc = -1;
    } else {
        *handle = st().next_handle++;
        // Indexing creates the empty text entry. Without it nelt_write and nelt_respond would
        // treat the new handle as unknown.
        st().handles[*handle];
    }
    st().log.add(kNames[F_hdl_init], handle && rc == 0 ? standin::args_text("-> %u", *handle) : "", rc);
    return rc;
}

int nelt_write(nelt_hdl_t handle, const char *text)
{
    std::string args = standin::args_text("%u, %s", handle, text ? text : "NULL");
    standin::Fault ft;
    int rc = 0;
    auto it = st().handles.find(handle);
    if (failing(F_write, &ft)) {
        rc = ft.result;
    } else if (it == st().handles.end() || text == nullptr) {
        errno = EINVAL;
        rc = -1;
    } else {
        it->second += text;
    }
    st().log.add(kNames[F_write], args, rc);
    return rc;
}

int nelt_respond(nelt_hdl_t handle, uint32_t queue, const pavo_msg_t *request)
{
    std::string args = standin::args_text("%u, %u, ", handle, queue) + msg_text(request);
    State &s = st();
    auto it = s.handles.find(handle);
    // The text is copied out before the erase destroys it. The handle is ended here, ahead of the
    // failure checks, so an armed failure, a NULL request or a failed send leaves no open handle
    // behind.
    std::string text = it == s.handles.end() ? std::string() : it->second;
    const bool known = it != s.handles.end();
    if (known) s.handles.erase(it);
    standin::Fault ft;
    int rc = 0;
    if (failing(F_respond, &ft)) {
        rc = ft.result;
    } else if (!known || request == nullptr) {
        errno = EINVAL;
        rc = -1;
    } else {
        // The answer is a response to the request with the text and its NUL.
        rc = pavo_send(queue, 0, 0, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1), nullptr, request,
                       nullptr);
        // An answer is stored just for a send that succeeded; a failed one keeps the errno that
        // pavo_send set.
        if (rc == 0) {
            s.answers.emplace_back();
            Answer &a = s.answers.back();
            a.text = text;
            a.pub.queue = queue;
            a.pub.request_id = request->msg_id;
        }
    }
    s.log.add(kNames[F_respond], args, rc);
    return rc;
}

/* ---------------- control ---------------- */

void nelt_ctl_reset(void)
{
    State &s = st();
    s.calls.reset();
    s.log.reset();
    s.handles.clear();
    s.next_handle = 1;
    s.answers.clear();
    s.startup_prefix.clear();
    s.debug_prefix.clear();
}

// Builds the payload in a vector first, so buf is untouched when the result does not fit. Type 2
// with startup prefix "ab" and no debug prefix gives presence bits 1 and 8 + 3 = 11 bytes. Since
// the header alone takes 8, a return of 0 cannot be mistaken for a length.
uint32_t nelt_ctl_request_payload(uint32_t type, const char *startup_prefix, const char *debug_prefix,
                                  uint8_t *buf, uint32_t cap)
{
    std::vector<uint8_t> p(kHeader);
    const uint32_t bits = (startup_prefix ? kHasStartup : 0) | (debug_prefix ? kHasDebug : 0);
    std::memcpy(p.data(), &type, 4);
    std::memcpy(p.data() + 4, &bits, 4);
    for (const char *s : {startup_prefix, debug_prefix})
        if (s) p.insert(p.end(), s, s + std::strlen(s) + 1);
    if (buf == nullptr || p.size() > cap) return 0;
    std::memcpy(buf, p.data(), p.size());
    return static_cast<uint32_t>(p.size());
}

int nelt_ctl_inject_request(uint32_t sap, uint32_t tenx, uint32_t type, const char *startup_prefix,
                            const char *debug_prefix, pavo_msg_t *out)
{
    if (tenx < 1 || tenx > 5) return errno = EINVAL, -1;
    uint8_t buf[1024];
    const uint32_t len = nelt_ctl_request_payload(type, startup_prefix, debug_prefix, buf, sizeof buf);
    if (len == 0) return errno = EINVAL, -1;
    pavo_ctl_msg_t m{};
    m.opcode = NELT_CTL_REQUEST_OPCODE;
    m.payload = buf;
    m.len = len;
    // The tenx sits above the two lowest bits: tenx 3 gives 0x100 | 0xc = 0x10c. The answer goes
    // back to this address, because pavo_send takes a response's destination from the request's
    // source.
    m.saddr = {0x100u | (tenx << 2), 0x77};  // the configuration manager of the tenx
    m.tenx_id = static_cast<uint8_t>(tenx);
    // buf lives on this stack frame, which is enough because the injection copies the payload into
    // the message record.
    return pavo_ctl_inject(sap, &m, out);
}

uint32_t nelt_ctl_answer_count(void) { return static_cast<uint32_t>(st().answers.size()); }

const nelt_ctl_answer_t *nelt_ctl_answer_get(uint32_t index)
{
    if (index >= st().answers.size()) return nullptr;
    Answer &a = st().answers[index];
    // nelt_respond leaves this pointer unset, so it is filled in on reading. The deque does not
    // move its elements when it grows, which keeps earlier results usable until nelt_ctl_reset.
    a.pub.text = a.text.c_str();
    return &a.pub;
}

uint32_t nelt_ctl_open_handles(void) { return static_cast<uint32_t>(st().handles.size()); }

void nelt_ctl_set_recording(int on) { st().log.set_recording(on != 0); }
uint32_t nelt_ctl_call_record_count(void) { return st().log.count(); }
const standin_journal_entry_t *nelt_ctl_call_get(uint32_t index) { return st().log.get(index); }

STANDIN_CTL_CALL_FUNCS(nelt, st().calls)

}  // extern "C"
