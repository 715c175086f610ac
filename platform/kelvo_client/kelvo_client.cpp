// Shared-database client: answers configured per opcode, records every call.
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kelvo_client_tenx.hpp"
#include "standin_calls.hpp"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum Fn : int {
    F_tilb_process_msg,
    F_pre_pavo_drop,
    F_dbg_print_all_db,
    F_gsync_snapshot,
    F_gsync_ready,
    F_destroy_tokens_kesk,
};

struct State {
    standin::Calls calls{{"kelvo_tilb_process_msg", "kelvo_pre_pavo_drop", "kelvo_client_dbg_print_all_db",
                          "kelvo_tilb_gsync_snapshot", "kelvo_tilb_gsync_ready", "kelvo_destroy_tokens_kesk"}};
    standin::CallLog log{"kelvo_client"};
    uint32_t gsync_result[2] = {0, 0};  // snapshot, ready
    std::vector<std::string> dbs;      // subscriber databases, in the order told
    std::vector<int> print_calls;      // fd of every kelvo_client_dbg_print_all_db
    std::unordered_map<uint32_t, uint32_t> results;  // by opcode, 0: default
    std::deque<kelvo_client_ctl_rec_t> processed;
    std::deque<kelvo_client_ctl_rec_t> pre_drops;
    bool recording = true;
    std::vector<uint32_t> token_releases;  // tenx of every kelvo_destroy_tokens_kesk
};

State &st()
{
    static State *s = new State;
    return *s;
}

kelvo_client_ctl_rec_t rec_of(uint32_t sap, const pavo_msg_t *msg, uint32_t result)
{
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

uint32_t kelvo_tilb_process_msg(uint32_t sap, const pavo_msg_t *msg)
{
    State &s = st();
    standin::Fault ft;
    uint32_t result = KELVO_TILB_OK;
    if (s.calls.fail(F_tilb_process_msg, &ft)) {
        errno = ft.err;
        result = static_cast<uint32_t>(ft.result);
    } else {
        auto it = s.results.find(msg ? msg->opcode : 0);
        if (it == s.results.end()) it = s.results.find(0);
        if (it != s.results.end()) result = it->second;
    }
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
        const size_t len = static_cast<size_t>(n < 0 ? 0 : (n > 198 ? 198 : n)) + 1;
        if (send(fd, line, len, MSG_NOSIGNAL) < 0)
            result = -1;
    }
    return result;
}

void kelvo_client_ctl_add_db(const char *name)
{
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
    s.token_releases.clear();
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

static int gsync_call(Fn f, const char *name, const pavo_msg_t *msg, const char *uri, uint32_t arg)
{
    std::string args = standin::args_text("msg %u, %s, %u", msg ? msg->msg_id : 0, uri ? uri : "NULL", arg);
    standin::Fault ft;
    int rc = static_cast<int>(st().gsync_result[f == F_gsync_snapshot ? 0 : 1]);
    if (st().calls.fail(f, &ft)) {
        errno = ft.err;
        rc = ft.result;
    }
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

int kelvo_destroy_tokens_kesk(uint32_t tenx)
{
    State &s = st();
    standin::Fault ft;
    int rc = 0;
    if (s.calls.fail(F_destroy_tokens_kesk, &ft)) {
        errno = ft.err;
        rc = ft.result;
    }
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
    return index < r.size() ? static_cast<int64_t>(r[index]) : -1;
}

STANDIN_CTL_CALL_FUNCS(kelvo_client, st().calls)

}  // extern "C"
