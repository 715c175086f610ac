// Transition counters: the registry of state tables, the counter matrix of a
// recording table, the fetch reply and the debug tool's requests, and the
// text dump.
#include "fsm_tca.h"

#include <algorithm>
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_debug_out.h"
#include "fu_mem.h"
#include "global.h"
#include "pavo.h"

// Only fu_fsm_tca_record_all and fu_fsm_tca_record_stop_all write this flag here. fu_fsm_tca_init
// reads it after linking a table, so the mode also reaches tables registered later.
int fu_fsm_tca_record_all_flag = 0;

namespace {

// A counter stops here instead of wrapping, so a reading of 65535 means at least that many events.
constexpr u16 kCounterMax = 0xffff;

// The registry's sentinel: the head of the circular list is its link.
fu_fsm_state_table_t tca_sentinel = {"a dummy fsm name", nullptr, nullptr, 0, 0, nullptr, nullptr,
                                     nullptr, nullptr, &tca_sentinel};

// The matrix hangs off the table under an opaque type; this cast is the one place that turns it
// back into u16 cells. The result is null while the table does not record.
u16 *counters(const fu_fsm_state_table_t *t)
{
    return reinterpret_cast<u16 *>(t->tca);
}

// Both factors are widened before the multiplication: a table of 70000 by 70000 has 4,900,000,000
// cells, which would wrap in 32 bits.
u64 cells(const fu_fsm_state_table_t *t)
{
    return (u64)t->num_states * (u64)t->num_events;
}

// A missing array and a missing entry both read as an empty string, so callers can take strlen of
// the result. The index is not checked; it must be below the table's state or event count.
const char *name_or_empty(const char *const *names, u32 i)
{
    if (names == nullptr || names[i] == nullptr)
        return "";
    return names[i];
}

const char *table_name(const fu_fsm_state_table_t *t)
{
    return t->name ? t->name : "";
}

// state * E + event, or -1 outside the table.
inline int index_of(const fu_fsm_state_table_t *t, int state, int event)
{
    // Negative values are rejected before the comparison with the limits. With 5 events per state,
    // state 2 and event 3 give 2 * 5 + 3 = 13, while event 5 gives -1 rather than running into the
    // next state's row.
    if (state < 0 || event < 0 || state >= (int)t->num_states || event >= (int)t->num_events)
        return -1;
    return state * (int)t->num_events + event;
}

// Visits the tables from the newest to the oldest and ends on returning to the sentinel, which is
// itself not visited. An empty registry has the sentinel linked to itself, so fn is not called.
template <typename Fn> void for_each_table(Fn fn)
{
    for (fu_fsm_state_table_t *t = tca_sentinel.tca_next; t != &tca_sentinel;) {
        // The link is read before the call, so the walk does not depend on what fn does to the
        // current table.
        fu_fsm_state_table_t *next = t->tca_next;
        fn(t);
        t = next;
    }
}

// Bytes of the fetch reply; above UINT32_MAX for a table too large to send.
u64 fetch_len(const fu_fsm_state_table_t *t)
{
    // Each cell takes 3 bytes, 2 for its counter and 1 for the event matrix. For 4 states and 3
    // events that is 136 + 36 = 172 bytes before the names.
    u64 len = FU_TCA_FETCH_HDR_SIZE + 3u * cells(t);
    if (len > UINT32_MAX)
        return len;
    // These sums must match the copying in fu_fsm_tca_fetch byte for byte: a missing name still
    // takes one byte for its NUL.
    for (u32 s = 0; s < t->num_states; ++s)
        len += strlen(name_or_empty(t->state_names, s)) + 1u;
    for (u32 e = 0; e < t->num_events; ++e)
        len += strlen(name_or_empty(t->event_names, e)) + 1u;
    return len;
}

fu_fsm_transition_list_t *state_list(fu_fsm_transition_list_t *const *lists, u32 s)
{
    return lists ? lists[s] : nullptr;
}

// The table named by a request payload: its name ends at its NUL or at the
// end of the payload.
fu_fsm_state_table_t *find_by_payload(const char *payload, u32 len, bool *empty)
{
    // The length is bounded by the payload, so a name sent without its NUL still matches.
    // Comparing lengths first keeps a mere prefix of a table name from matching; tables without a
    // name are passed over.
    const size_t n = strnlen(payload, len);
    *empty = n == 0;
    for (fu_fsm_state_table_t *t = tca_sentinel.tca_next; t != &tca_sentinel; t = t->tca_next)
        if (t->name != nullptr && strlen(t->name) == n && memcmp(t->name, payload, n) == 0)
            return t;
    return nullptr;
}

// Leaves len and buf as the caller set them when there is no table or it does not record, which
// makes the answer an empty one.
void fetch_if_recording(const fu_fsm_state_table_t *t, u32 *len, void **buf)
{
    if (t != nullptr && t->tca != nullptr)
        fu_fsm_tca_fetch(t, len, buf);
}

// One piece of the text dump, written with write() alone.
template <typename... Args> void put(int fd, const char *format, Args... args)
{
    char piece[FU_DEBUG_PIECE_SIZE];
    const int n = snprintf(piece, sizeof piece, format, args...);
    fu_debug_out_piece(fd, piece, n, FU_DEBUG_OUT_WRITE_ONLY);
}

// Goes through %s so that a percent sign in the text is not taken as a conversion.
void put_text(int fd, const char *text)
{
    put(fd, "%s", text);
}

}  // namespace

extern "C" {

void fu_fsm_tca_init(fu_fsm_state_table_t *table)
{
    // The list is circular, so a linked table has a non-null link even when it is the last one.
    // That makes the link double as the registered mark and turns a second registration into a
    // no-op.
    if (table == nullptr || table->tca_next != nullptr)
        return;
    // The new table takes over the old head before the sentinel points at it; in the other order
    // the rest of the list would be lost.
    table->tca_next = tca_sentinel.tca_next;
    tca_sentinel.tca_next = table;
    if (fu_fsm_tca_record_all_flag)
        fu_fsm_tca_record(table);
}

void fu_fsm_tca_incr(fu_fsm_t *fsm, const fu_fsm_event_t *event)
{
    const fu_fsm_state_table_t *t = fsm->table;
    if (t == nullptr || t->tca == nullptr)
        return;
    // A state or event outside the table is ignored, since its index would fall outside the matrix
    // or in another state's row.
    const int i = index_of(t, fsm->kesk_data.state, event->event_id);
    if (i < 0)
        return;
    u16 *c = counters(t) + i;
    if (*c != kCounterMax)
        ++*c;
}

u32 fu_fsm_tca_record(fu_fsm_state_table_t *table)
{
    if (table == nullptr) {
        FSM_ASSERT(table != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // Repeating the request keeps the existing matrix and the counts in it.
    if (table->tca != nullptr)
        return FU_OK;
    // A table whose reply would not fit a u32 length cannot be fetched, so it
    // does not record either.
    if (fetch_len(table) > UINT32_MAX)
        return FU_ERR_FAILURE;
    // The narrowing follows the length check above: that length holds 3 bytes per cell, so 2 bytes
    // per cell fit a u32 as well.
    u32 bytes = (u32)(2u * cells(table));
    if (bytes == 0)
        bytes = sizeof(u16); /* a table without cells still shows that it records */
    void *m = FU_MALLOC(FU_MEM_fu_tca_mem_type_t, bytes);
    if (m == nullptr)
        return FU_ERR_FAILURE;
    table->tca = static_cast<fu_tca_mem_type_t *>(m);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for st[%s]\n", __func__, table_name(table));
    return FU_OK;
}

void fu_fsm_tca_record_stop(fu_fsm_state_table_t *table)
{
    if (table == nullptr || table->tca == nullptr)
        return;
    // FU_FREE also clears the pointer it is given, and the null pointer is what marks the table as
    // no longer recording.
    FU_FREE(table->tca);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for st[%s]\n", __func__, table_name(table));
}

void fu_fsm_tca_clear(fu_fsm_state_table_t *table)
{
    if (table == nullptr || table->tca == nullptr)
        return;
    // Zeroes the cells in place; the matrix stays, so the table goes on recording.
    memset(table->tca, 0, (size_t)(2u * cells(table)));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: for st[%s]\n", __func__, table_name(table));
}

void fu_fsm_tca_record_all(void)
{
    // Set ahead of the walk over the tables already registered; a table that fails to start is
    // skipped without a report to the caller.
    fu_fsm_tca_record_all_flag = 1;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", __func__);
    for_each_table([](fu_fsm_state_table_t *t) { fu_fsm_tca_record(t); });
}

void fu_fsm_tca_record_stop_all(void)
{
    fu_fsm_tca_record_all_flag = 0;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", __func__);
    for_each_table(fu_fsm_tca_record_stop);
}

void fu_fsm_tca_clear_all(void)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", __func__);
    for_each_table(fu_fsm_tca_clear);
}

fu_fsm_state_table_t *fu_fsm_tca_find_table(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (fu_fsm_state_table_t *t = tca_sentinel.tca_next; t != &tca_sentinel; t = t->tca_next)
        if (t->name != nullptr && strcmp(t->name, name) == 0)
            return t;
    return nullptr;
}

int fu_fsm_tca_index(const fu_fsm_state_table_t *table, int state, int event)
{
    return table ? index_of(table, state, event) : -1;
}

u32 fu_fsm_tca_cnt_get(const fu_fsm_state_table_t *table, int state, int event)
{
    // A null table yields -1 here, so the test below does not reach table->tca through a null
    // pointer.
    const int i = fu_fsm_tca_index(table, state, event);
    if (i < 0 || table->tca == nullptr)
        return 0;
    return counters(table)[i];
}

void fu_fsm_tca_fetch(const fu_fsm_state_table_t *table, u32 *len, void **buf)
{
    if (len == nullptr || buf == nullptr)
        return;
    *len = 0;
    if (table == nullptr)
        return;
    // The size is settled before anything is allocated, and *buf and a non-zero *len are set only
    // once the block exists. An early return therefore leaves *len at 0.
    const u64 total = fetch_len(table);
    if (total > UINT32_MAX)
        return;
    auto *reply = static_cast<fu_tca_fetch_buf_t *>(malloc((size_t)total));
    if (reply == nullptr)
        return;
    memset(reply, 0, (size_t)total);
    *buf = reply;
    *len = (u32)total;

    const u32 S = table->num_states, E = table->num_events;
    snprintf(reply->name, sizeof reply->name, "%s", table_name(table));
    reply->num_states = S;
    reply->num_events = E;
    // Three regions follow the header without gaps. With 2 states and 3 events the counters start
    // at offset 136, the matrix at 148 and the names at 154.
    u8 *cnt = reply->data;
    u8 *matrix = cnt + 2u * cells(table);
    char *names = reinterpret_cast<char *>(matrix + cells(table));
    for (u32 s = 0; s < S; ++s)
        for (u32 e = 0; e < E; ++e) {
            // Reads 0 for a table that does not record, so a direct caller still gets a full
            // reply.
            const u16 v = (u16)fu_fsm_tca_cnt_get(table, (int)s, (int)e);
            memcpy(cnt + 2u * ((size_t)s * E + e), &v, sizeof v);
        }
    // One pass writes the state names and the event matrix. The event names must wait for the next
    // loop, because names is a running pointer and the reply puts every state name first.
    for (u32 s = 0; s < S; ++s) {
        const char *n = name_or_empty(table->state_names, s);
        const size_t l = strlen(n) + 1u;
        memcpy(names, n, l);
        names += l;
        const fu_fsm_transition_list_t *list = state_list(table->active_trans, s);
        for (u32 i = 0; list != nullptr && i < list->num_trans; ++i) {
            const u16 ev = list->trans[i].event;
            // An event number outside the table is skipped, as it would land in another row or in
            // the names.
            if (ev < E)
                matrix[(size_t)s * E + ev] = (u8)ev;
        }
    }
    for (u32 e = 0; e < E; ++e) {
        const char *n = name_or_empty(table->event_names, e);
        const size_t l = strlen(n) + 1u;
        memcpy(names, n, l);
        names += l;
    }
}

u32 fu_fsm_tca_pavo_msg(const fu_fsm_event_t *event)
{
    if (event == nullptr)
        return 0;
    pavo_msg_t *msg = static_cast<pavo_msg_t *>(fu_event_msg_get(const_cast<fu_fsm_event_t *>(event)));
    if (msg == nullptr)
        return 0;
    const u32 opcode = pavo_opc_get(msg);
    // The four opcodes are consecutive, so this range check leaves only the fetch-next opcode for
    // the default branch below.
    if (opcode < FU_TCA_RECORD_ALL_OPCODE || opcode > FU_TCA_FETCH_NEXT_OPCODE)
        return 0;
    const char *payload = static_cast<const char *>(pavo_payload_get(msg));
    const u32 plen = pavo_payload_len_get(msg);
    // A payload is required even for record-all and clear-all, which do not look at its contents.
    if (payload == nullptr || plen == 0)
        return 0;

    u32 len = 0;
    void *reply = nullptr;
    bool empty = false;
    switch (opcode) {
    case FU_TCA_RECORD_ALL_OPCODE:
        // Unlike fu_fsm_tca_record_all, this leaves the record-all flag alone, so tables
        // registered later do not start by themselves.
        for_each_table([](fu_fsm_state_table_t *t) { fu_fsm_tca_record(t); });
        break;
    case FU_TCA_CLEAR_ALL_OPCODE:
        for_each_table(fu_fsm_tca_clear);
        break;
    case FU_TCA_FETCH_OPCODE:
        fetch_if_recording(find_by_payload(payload, plen, &empty), &len, &reply);
        break;
    default: {
        fu_fsm_state_table_t *t = find_by_payload(payload, plen, &empty);
        fu_fsm_state_table_t *next = nullptr;
        // An empty name asks for the first table. An unknown name leaves next null, and the last
        // table leads to the sentinel; both give an empty answer, which ends a tool's walk through
        // the registry.
        if (empty)
            next = tca_sentinel.tca_next;
        else if (t != nullptr)
            next = t->tca_next;
        if (next != &tca_sentinel)
            fetch_if_recording(next, &len, &reply);
        break;
    }
    }
    // Every request that gets this far is answered, with a null reply of length 0 when there is
    // nothing to return.
    pavo_send(event->sap, FU_PAVO_DEFAULT_DEST, 0, 0, reply, len, nullptr, msg, nullptr);
    free(reply);
    return 1;
}

void fu_fsm_tca_info_dump_st(int fd, const fu_fsm_state_table_t *table)
{
    if (table == nullptr)
        return;
    put(fd, "Application UUID: %d state table: %s\n", (int)fu_global.uuid, table_name(table));
    put_text(fd, "------------------------------------\n");
    if (table->tca == nullptr) {
        put(fd, "Statistics not enabled on table %s\n", table_name(table));
        return;
    }
    const u32 S = table->num_states, E = table->num_events;
    put(fd, "%3d states %3d events\n", (int)S, (int)E);

    size_t ws = 0;
    // The widths are measured from state 2 on because the rows below also start there.
    for (u32 s = 2; s < S; ++s)
        if (table->state_names != nullptr && table->state_names[s] != nullptr)
            ws = std::max(ws, strlen(table->state_names[s]));
    // Starting from ws makes the event column at least as wide as the state column.
    size_t we = ws;
    for (u32 e = 0; e < E; ++e)
        if (table->event_names != nullptr && table->event_names[e] != nullptr)
            we = std::max(we, strlen(table->event_names[e]));

    char st_hdr[32], ev_hdr[32], st_row[32], ev_row[32];
    // The doubled percent signs survive this pass, so the result is itself a format: a ws of 4
    // gives " ID %-5s". The width is a minimum, so a longer heading is not cut.
    snprintf(st_hdr, sizeof st_hdr, " ID %%-%ds", (int)(ws + 1));
    snprintf(ev_hdr, sizeof ev_hdr, " ID %%-%ds", (int)(we + 1));
    snprintf(st_row, sizeof st_row, "%%3d %%-%ds", (int)(ws + 1));
    snprintf(ev_row, sizeof ev_row, "%%3d %%-%ds", (int)(we + 1));
    put(fd, st_hdr, "STATE NAME");
    put_text(fd, " ");
    put(fd, ev_hdr, "EVENT NAME");
    put_text(fd, " Count\n");
    for (size_t i = 0; i < we + 15 + ws; ++i)
        put_text(fd, "-");
    put_text(fd, "\n");

    for (u32 s = 2; s < S; ++s) {
        const fu_fsm_transition_list_t *list = state_list(table->curr_trans, s);
        if (list == nullptr)
            continue;
        if (list->num_trans > E)
            FSM_ASSERT(list->num_trans <= E);
        // The cursor walks the transitions in step with the events and relies on them being in
        // ascending event order. With transitions on events 1 and 3, it moves on at e = 1 and
        // again at e = 3.
        u32 cursor = 0;
        for (u32 e = 0; e < E; ++e) {
            bool row = false;
            if (cursor < list->num_trans && list->trans[cursor].event == e) {
                row = true;
                ++cursor;
            }
            const u32 c = fu_fsm_tca_cnt_get(table, (int)s, (int)e);
            // A row appears for each matched transition, even with a count of 0, and for an event
            // without one that was counted all the same.
            if (!row && c == 0)
                continue;
            put(fd, st_row, (int)s, name_or_empty(table->state_names, s));
            put_text(fd, " ");
            put(fd, ev_row, (int)e, name_or_empty(table->event_names, e));
            put(fd, " %-d ", (int)c);
            put_text(fd, "\n");
        }
        put_text(fd, "\n");
    }
    put_text(fd, "\n");
}

void fu_fsm_tca_info_dump_all(int fd)
{
    for_each_table([fd](fu_fsm_state_table_t *t) { fu_fsm_tca_info_dump_st(fd, t); });
}

void fu_fsm_tca_dump(int fd, const void *req)
{
    if (req == nullptr) {
        FSM_ASSERT(req != nullptr);
        return;
    }
    u32 op;
    // Copied out bytewise, so req needs no alignment, but it must hold at least 4 bytes. The bytes
    // 00 00 00 03 become 3, which dumps all tables.
    memcpy(&op, req, sizeof op);
    op = ntohl(op);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: op[0x%x]\n", __func__, op);
    switch (op) {
    case FU_TCA_OP_RECORD_ALL:
        fu_fsm_tca_record_all();
        break;
    case FU_TCA_OP_STOP_ALL:
        fu_fsm_tca_record_stop_all();
        break;
    case FU_TCA_OP_DUMP_ALL:
        fu_fsm_tca_info_dump_all(fd);
        break;
    case FU_TCA_OP_CLEAR_ALL:
        fu_fsm_tca_clear_all();
        break;
    // An unknown operation has no effect beyond the log line above.
    default:
        break;
    }
}

}  // extern "C"
