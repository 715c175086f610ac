// Shared-database client: answers configured per opcode, records every call.
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kelvo_client_tenx.hpp"
#include "standin_calls.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Listed in the same order as the names given to State::calls: F_gsync_ready, value 4, pairs with
// the fifth name. A new entry has to go into both lists at the same position.
enum Fn : int {
    F_tilb_process_msg,
    F_pre_pavo_drop,
    F_dbg_print_all_db,
    F_gsync_snapshot,
    F_gsync_ready,
    F_tilb_get_name,
    F_register_token_query_opc,
    F_retry_sharedb_init,
    F_update_hdr_to_tlv,
    F_crdel_to_tlv,
    F_crdel_to_struct,
    F_destroy_tokens_kesk,
};

// What the calls below answer from and record into, apart from the tenx state.
// kelvo_client_ctl_reset clears it field by field, so a new field needs a line there too; name_buf
// is left out because it is rewritten before its pointer is returned.
struct State {
    standin::Calls calls{{"kelvo_tilb_process_msg", "kelvo_pre_pavo_drop", "kelvo_client_dbg_print_all_db",
                          "kelvo_tilb_gsync_snapshot", "kelvo_tilb_gsync_ready", "kelvo_tilb_get_name",
                          "kelvo_register_token_query_opc", "kelvo_tilb_subscriber_retry_sharedb_init",
                          "fu_tilb_update_msg_hdr_to_tlv", "fu_tilb_create_del_msg_to_tlv",
                          "fu_tilb_create_del_msg_to_struct", "kelvo_destroy_tokens_kesk"}};
    standin::CallLog log{"kelvo_client"};
    // Kept unsigned as the setter takes them; gsync_call casts the chosen one to int.
    uint32_t gsync_result[2] = {0, 0};  // snapshot, ready
    std::vector<std::string> dbs;      // subscriber databases, in the order told
    std::vector<int> print_calls;      // fd of every kelvo_client_dbg_print_all_db
    std::unordered_map<uint32_t, uint32_t> results;  // by opcode, 0: default
    // A deque keeps its elements in place when push_back grows it, so a record pointer handed out
    // by rec_at survives later calls. A vector would move the records.
    std::deque<kelvo_client_ctl_rec_t> processed;
    std::deque<kelvo_client_ctl_rec_t> pre_drops;
    // Gates processed, pre_drops and token_releases only; the log, print_calls, token_queries and
    // the counters go on regardless.
    bool recording = true;
    // Shared databases of the publisher.
    std::string name_buf;
    bool name_override = false;
    bool name_null = false;
    std::string name_answer;
    std::vector<std::pair<uint32_t, uint32_t>> token_queries;  // (queue, opcode)
    uint32_t retries = 0;
    uint32_t asserts = 0;
    std::string assert_fn;
    int assert_line = 0;
    uint32_t publisher = 0;
    std::vector<uint32_t> token_releases;  // tenx of every kelvo_destroy_tokens_kesk
};

State &st()
{
    // Built on first use and not deleted, so calls made while static objects are destroyed at exit
    // still find it.
    static State *s = new State;
    return *s;
}

kelvo_client_ctl_rec_t rec_of(uint32_t sap, const pavo_msg_t *msg, uint32_t result)
{
    // Zeroed first, so a null message leaves a record with opcode 0 and an empty msg.
    kelvo_client_ctl_rec_t r{};
    r.sap = sap;
    if (msg) {
        r.msg = *msg;
        r.opcode = msg->opcode;
    }
    r.result = result;
    return r;
}

void keep(std::deque<kelvo_client_ctl_rec_t> &list, const kelvo_client_ctl_rec_t &r)
{
    if (st().recording) list.push_back(r);
}

const kelvo_client_ctl_rec_t *rec_at(const std::deque<kelvo_client_ctl_rec_t> &list, uint32_t i)
{
    return i < list.size() ? &list[i] : nullptr;
}

}  // namespace

extern "C" {

// An armed failure wins over the configured results, and its value is returned as it is, even if
// it equals a success code.
uint32_t kelvo_tilb_process_msg(uint32_t sap, const pavo_msg_t *msg)
{
    State &s = st();
    standin::Fault ft;
    uint32_t result = KELVO_TILB_OK;
    if (s.calls.fail(F_tilb_process_msg, &ft)) {
        errno = ft.err;
        result = static_cast<uint32_t>(ft.result);
    } else {
        // A null message is looked up as opcode 0. With results {0: HANDLED, 7: CONSUMED}, opcode
        // 7 gives CONSUMED, opcode 9 falls back to HANDLED, and with no entries at all the answer
        // stays KELVO_TILB_OK.
        auto it = s.results.find(msg ? msg->opcode : 0);
        if (it == s.results.end()) it = s.results.find(0);
        if (it != s.results.end()) result = it->second;
    }
    // Recorded once the result is settled, so a failed call appears with the value its caller saw.
    keep(s.processed, rec_of(sap, msg, result));
    return result;
}

int kelvo_pre_pavo_drop(uint32_t sap, const pavo_msg_t *msg)
{
    State &s = st();
    standin::Fault ft;
    int result = 0;
    if (s.calls.fail(F_pre_pavo_drop, &ft)) {
        errno = ft.err;
        result = ft.result;
    }
    keep(s.pre_drops, rec_of(sap, msg, static_cast<uint32_t>(result)));
    return result;
}

int kelvo_client_dbg_print_all_db(int fd)
{
    State &s = st();
    // Noted before the failure check, which returns early; otherwise failed calls would be missing
    // from the count.
    s.print_calls.push_back(fd);
    standin::Fault ft;
    if (s.calls.fail(F_dbg_print_all_db, &ft)) {
        errno = ft.err;
        return ft.result;
    }
    int result = 0;
    for (const std::string &db : s.dbs) {
        char line[200];
        const int n = snprintf(line, sizeof line, "Subscriber database: %s\n", db.c_str());
        // snprintf returns the length the whole text would have needed, which can exceed the
        // buffer, so it is capped before use as a send length. The 1 takes in the NUL of a short
        // line: name "ab" makes 24 characters and 25 bytes are sent.
        const size_t len = static_cast<size_t>(n < 0 ? 0 : (n > 198 ? 198 : n)) + 1;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. One failed line makes the result -1, but the remaining lines are still
        // tried.
        if (send(fd, line, len, MSG_NOSIGNAL) < 0)
            result = -1;
    }
    return result;
}

void kelvo_client_ctl_add_db(const char *name)
{
    // Constructing a std::string from a null pointer is undefined, so null becomes an empty name,
    // which still prints a line.
    st().dbs.emplace_back(name ? name : "");
}

uint32_t kelvo_client_ctl_print_count(void)
{
    return static_cast<uint32_t>(st().print_calls.size());
}

int kelvo_client_ctl_print_fd(uint32_t index)
{
    const auto &c = st().print_calls;
    return index < c.size() ? c[index] : -1;
}

// Ends the life of the record pointers given out by the process and pre-drop getters; callers must
// fetch them again afterwards.
void kelvo_client_ctl_reset(void)
{
    State &s = st();
    s.calls.reset();
    s.dbs.clear();
    s.print_calls.clear();
    s.results.clear();
    s.processed.clear();
    s.pre_drops.clear();
    s.recording = true;
    s.log.reset();
    s.gsync_result[0] = s.gsync_result[1] = 0;
    s.name_override = s.name_null = false;
    s.name_answer.clear();
    s.token_queries.clear();
    s.retries = 0;
    s.asserts = 0;
    s.assert_fn.clear();
    s.assert_line = 0;
    s.publisher = 0;
    s.token_releases.clear();
    // The per-tenx answers and counts are not part of State and have their own reset.
    kelvo_client_tenx_reset();
}

void kelvo_client_ctl_set_recording(int on)
{
    st().recording = on != 0;
}

void kelvo_client_ctl_set_process_result(uint32_t opcode, uint32_t result)
{
    st().results[opcode] = result;
}

uint32_t kelvo_client_ctl_process_count(void) { return static_cast<uint32_t>(st().processed.size()); }
const kelvo_client_ctl_rec_t *kelvo_client_ctl_process_get(uint32_t index)
{
    return rec_at(st().processed, index);
}
uint32_t kelvo_client_ctl_pre_drop_count(void) { return static_cast<uint32_t>(st().pre_drops.size()); }
const kelvo_client_ctl_rec_t *kelvo_client_ctl_pre_drop_get(uint32_t index)
{
    return rec_at(st().pre_drops, index);
}

// Shared body of both gsync calls. Any f other than F_gsync_snapshot reads the second result slot,
// so a further caller would need a slot of its own.
static int gsync_call(Fn f, const char *name, const pavo_msg_t *msg, const char *uri, uint32_t arg)
{
    std::string args = standin::args_text("msg %u, %s, %u", msg ? msg->msg_id : 0, uri ? uri : "NULL", arg);
    standin::Fault ft;
    int rc = static_cast<int>(st().gsync_result[f == F_gsync_snapshot ? 0 : 1]);
    if (st().calls.fail(f, &ft)) {
        errno = ft.err;
        rc = ft.result;
    }
    // Logged after a failure has replaced rc, so the log shows the value returned.
    st().log.add(name, args, rc);
    return rc;
}

int kelvo_tilb_gsync_snapshot(const pavo_msg_t *msg, const char *uri, uint32_t arg)
{
    return gsync_call(F_gsync_snapshot, "kelvo_tilb_gsync_snapshot", msg, uri, arg);
}

int kelvo_tilb_gsync_ready(const pavo_msg_t *msg, const char *uri, uint32_t arg)
{
    return gsync_call(F_gsync_ready, "kelvo_tilb_gsync_ready", msg, uri, arg);
}

void kelvo_client_ctl_set_gsync_results(uint32_t snapshot, uint32_t ready)
{
    st().gsync_result[0] = snapshot;
    st().gsync_result[1] = ready;
}

/* ---- shared databases of the publisher ---- */

const char *kelvo_tilb_get_name(uint16_t tenx, const char *name)
{
    State &s = st();
    standin::Fault ft;
    if (s.calls.fail(F_tilb_get_name, &ft)) {
        errno = ft.err;
        return nullptr;
    }
    // This pointer refers to name_answer, not name_buf, so it holds until the answer is set again
    // or reset, whatever other names are asked for.
    if (s.name_override) return s.name_null ? nullptr : s.name_answer.c_str();
    // Tenx 3 with name "cfg" gives "tilb:/t3/cfg"; a null name gives "tilb:/t3/".
    s.name_buf = "tilb:/t" + std::to_string(tenx) + "/" + (name ? name : "");
    return s.name_buf.c_str();
}

uint32_t kelvo_register_token_query_opc(uint32_t queue, uint32_t opc)
{
    State &s = st();
    s.token_queries.emplace_back(queue, opc);
    standin::Fault ft;
    uint32_t rc = KELVO_TILB_OK;
    if (s.calls.fail(F_register_token_query_opc, &ft)) {
        errno = ft.err;
        rc = static_cast<uint32_t>(ft.result);
    }
    s.log.add("kelvo_register_token_query_opc", standin::args_text("%u, %u", queue, opc), rc);
    return rc;
}

uint32_t kelvo_tilb_subscriber_retry_sharedb_init(kelvo_tilb_retry_arg_t *arg)
{
    State &s = st();
    ++s.retries;
    standin::Fault ft;
    uint32_t rc = KELVO_TILB_OK;
    // An armed failure leaves the caller's record untouched, status included, unlike the version
    // check below.
    if (s.calls.fail(F_retry_sharedb_init, &ft)) {
        errno = ft.err;
        rc = static_cast<uint32_t>(ft.result);
    } else if (arg == nullptr || arg->version != KELVO_TILB_RETRY_VERSION) {
        rc = KELVO_TILB_ERR_BAD_ARG;
        if (arg) arg->status = rc;
    } else {
        arg->status = KELVO_TILB_RETRY_STATUS_DONE;
    }
    s.log.add("kelvo_tilb_subscriber_retry_sharedb_init", standin::args_text("%u", arg ? arg->version : 0u), rc);
    return rc;
}

void kelvo_tilb_assert(int cond, const char *fn, int line)
{
    State &s = st();
    // A true condition leaves no trace. A false one is only noted and control returns, so the
    // caller runs on past its assertion.
    if (cond) return;
    ++s.asserts;
    s.assert_fn = fn ? fn : "";
    s.assert_line = line;
    s.log.add("kelvo_tilb_assert", standin::args_text("%s, %d", s.assert_fn.c_str(), line), 0);
}

void fu_tilb_set_publisher(uint32_t on)
{
    // Any nonzero value is stored as 1, so readers can compare with 1.
    // kelvo_client_ctl_set_publisher writes the same field.
    st().publisher = on ? 1 : 0;
}

uint32_t fu_tilb_is_publisher(void)
{
    return st().publisher;
}

// Shifts make the byte order independent of the host: 0x0104 is stored as 01 04.
static void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

static void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

static uint16_t get_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

static uint32_t get_be32(const uint8_t *p)
{
    // The high half is widened to uint32_t before the shift; as a promoted int, a value of 0x8000
    // or more would be shifted into the sign bit.
    return (uint32_t{get_be16(p)} << 16) | get_be16(p + 2);
}

uint32_t fu_tilb_update_msg_hdr_get_tlv_sz(const fu_tilb_update_msg_hdr_t *rec)
{
    (void)rec;
    return KELVO_TILB_UPDATE_HDR_TLV_SIZE;
}

uint32_t fu_tilb_create_del_msg_get_tlv_sz(void)
{
    return KELVO_TILB_CRDEL_TLV_SIZE;
}

// The checks every encoder makes; 0 when count records of size fit.
static uint32_t tlv_room(Fn f, const void *rec, void **buf, uint32_t *len, uint32_t *tlvs, uint32_t count,
                         uint32_t size)
{
    // The armed failure is taken before the argument checks, so it is used up even by a call with
    // null arguments.
    standin::Fault ft;
    if (st().calls.fail(f, &ft)) {
        errno = ft.err;
        return static_cast<uint32_t>(ft.result);
    }
    if (rec == nullptr || buf == nullptr || *buf == nullptr || len == nullptr || tlvs == nullptr || count == 0)
        return KELVO_TILB_ERR_BAD_ARG;
    // Dividing avoids the overflow that count * size could have. With 40 bytes of room and size
    // 16, 2 records fit and a count of 3 is refused. Passing also means the encoders' own products
    // cannot wrap. The offset is not subtracted: *len already counts from there.
    if (*len / size < count) return KELVO_TILB_ERR_NO_ROOM;
    return KELVO_TILB_OK;
}

uint32_t fu_tilb_update_msg_hdr_to_tlv(const fu_tilb_update_msg_hdr_t *rec, void **buf, uint32_t *len,
                                       uint32_t offset, uint32_t *tlvs, uint32_t count)
{
    uint32_t rc = tlv_room(F_update_hdr_to_tlv, rec, buf, len, tlvs, count, KELVO_TILB_UPDATE_HDR_TLV_SIZE);
    // Nothing has been written yet, so on an error the buffer, *len and *tlvs are as the caller
    // left them.
    if (rc) return rc;
    uint8_t *p = static_cast<uint8_t *>(*buf) + offset;
    for (uint32_t i = 0; i < count; ++i, p += KELVO_TILB_UPDATE_HDR_TLV_SIZE) {
        put_be16(p, 1);
        // The length leaves out the 4 bytes of type and length: three 32-bit fields are 12. Sizes
        // 8, 28 and 128 encode as 00 01 00 0c, 00 00 00 08, 00 00 00 1c, 00 00 00 80.
        put_be16(p + 2, 12);
        put_be32(p + 4, rec[i].ctx_size);
        put_be32(p + 8, rec[i].hdr_size);
        put_be32(p + 12, rec[i].total_size);
    }
    *len = count * KELVO_TILB_UPDATE_HDR_TLV_SIZE;
    *tlvs += count;
    return KELVO_TILB_OK;
}

uint32_t fu_tilb_create_del_msg_to_tlv(const fu_tilb_crdel_msg_t *msg, void **buf, uint32_t *len, uint32_t offset,
                                       uint32_t *tlvs, uint32_t count)
{
    uint32_t rc = tlv_room(F_crdel_to_tlv, msg, buf, len, tlvs, count, KELVO_TILB_CRDEL_TLV_SIZE);
    if (rc) return rc;
    // All URIs are checked before the first byte is written, so a bad last record cannot leave a
    // half-filled buffer. The longest URI accepted has 255 characters, which leaves one byte for
    // the NUL.
    for (uint32_t i = 0; i < count; ++i)
        if (msg[i].uri == nullptr || strnlen(msg[i].uri, KELVO_TILB_CRDEL_URI_SIZE) >= KELVO_TILB_CRDEL_URI_SIZE)
            return KELVO_TILB_ERR_BAD_ARG;
    uint8_t *p = static_cast<uint8_t *>(*buf) + offset;
    for (uint32_t i = 0; i < count; ++i, p += KELVO_TILB_CRDEL_TLV_SIZE) {
        put_be16(p, 2);
        put_be16(p + 2, KELVO_TILB_CRDEL_TLV_SIZE - 4);
        put_be32(p + 4, msg[i].action);
        // Clearing the whole field supplies both the padding and the terminating NUL, which the
        // memcpy does not copy; without it, old buffer bytes would follow the URI.
        memset(p + 8, 0, KELVO_TILB_CRDEL_URI_SIZE);
        memcpy(p + 8, msg[i].uri, strlen(msg[i].uri));
    }
    *len = count * KELVO_TILB_CRDEL_TLV_SIZE;
    *tlvs += count;
    return KELVO_TILB_OK;
}

uint32_t fu_tilb_create_del_msg_to_struct(fu_tilb_crdel_msg_t *msg, const void *buf, uint32_t offset, uint32_t flags)
{
    standin::Fault ft;
    if (st().calls.fail(F_crdel_to_struct, &ft)) {
        errno = ft.err;
        return static_cast<uint32_t>(ft.result);
    }
    if (msg == nullptr || buf == nullptr || flags != 0) return KELVO_TILB_ERR_BAD_ARG;
    const uint8_t *p = static_cast<const uint8_t *>(buf) + offset;
    const uint32_t action = get_be32(p + 4);
    // msg is written only after all these checks pass, so a rejected encoding leaves it unchanged.
    // The memchr is bounded to the URI field and proves that the URI can be read as a C string.
    if (get_be16(p) != 2 || get_be16(p + 2) != KELVO_TILB_CRDEL_TLV_SIZE - 4 ||
        (action != KELVO_TILB_CRDEL_CREATE && action != KELVO_TILB_CRDEL_DELETE) ||
        memchr(p + 8, 0, KELVO_TILB_CRDEL_URI_SIZE) == nullptr)
        return KELVO_TILB_ERR_BAD_TLV;
    msg->action = action;
    // No copy is made: the buffer must outlive msg->uri, and changing it changes the URI. The cast
    // drops const only to fit the field's type.
    msg->uri = reinterpret_cast<char *>(const_cast<uint8_t *>(p + 8));
    return KELVO_TILB_OK;
}

void kelvo_client_ctl_set_tilb_name(int on, const char *answer)
{
    State &s = st();
    s.name_override = on != 0;
    // Kept apart because name_answer cannot tell null from an empty string. It has an effect only
    // while name_override is set.
    s.name_null = answer == nullptr;
    s.name_answer = answer ? answer : "";
}

uint32_t kelvo_client_ctl_token_query_count(void)
{
    return static_cast<uint32_t>(st().token_queries.size());
}

int kelvo_client_ctl_token_query_get(uint32_t index, uint32_t *queue, uint32_t *opc)
{
    const auto &q = st().token_queries;
    if (index >= q.size()) return -1;
    // Either output may be null when the caller wants just the other; past the end neither is
    // written.
    if (queue) *queue = q[index].first;
    if (opc) *opc = q[index].second;
    return 0;
}

uint32_t kelvo_client_ctl_retry_count(void)
{
    return st().retries;
}

uint32_t kelvo_client_ctl_assert_count(void)
{
    return st().asserts;
}

const char *kelvo_client_ctl_assert_fn(void)
{
    // Points into the state: the next false assertion or a reset changes the text, so copy it to
    // keep it.
    return st().assert_fn.c_str();
}

int kelvo_client_ctl_assert_line(void)
{
    return st().assert_line;
}

uint32_t kelvo_client_ctl_publisher(void)
{
    return st().publisher;
}

void kelvo_client_ctl_set_publisher(uint32_t on)
{
    st().publisher = on ? 1 : 0;
}

int kelvo_destroy_tokens_kesk(uint32_t tenx)
{
    State &s = st();
    standin::Fault ft;
    int rc = 0;
    if (s.calls.fail(F_destroy_tokens_kesk, &ft)) {
        errno = ft.err;
        rc = ft.result;
    }
    // A failed release is recorded too, while recording is on; the log entry below is made either
    // way.
    if (s.recording) s.token_releases.push_back(tenx);
    s.log.add("kelvo_destroy_tokens_kesk", standin::args_text("%u", tenx), rc);
    return rc;
}

uint32_t kelvo_client_ctl_token_release_count(void)
{
    return static_cast<uint32_t>(st().token_releases.size());
}

int64_t kelvo_client_ctl_token_release_get(uint32_t index)
{
    const auto &r = st().token_releases;
    // The 64-bit result keeps -1 distinct from every tenx value: 0xffffffff comes back as
    // 4294967295.
    return index < r.size() ? static_cast<int64_t>(r[index]) : -1;
}

STANDIN_CTL_CALL_FUNCS(kelvo_client, st().calls)

}  // extern "C"
