// Display of an FSM's transition log: the ring inside the FSM or the FSM's
// records in the event history, as readable lines on a debug descriptor.
#include "fu_debug_diag.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "fsm_engine.h"
#include "fu_debug_dump.h"
#include "fu_debug_out.h"
#include "fu_mem.h"
#include "global.h"
#include "mirbo.h"
#include "quarn.h"

namespace {

// Turns an FSM's logged transitions into text, from one of two sources that
// fu_global.fsm_mirbo_log selects. A ring entry holds the state and the event but no next state,
// so the ring path looks that up again in the transition tables; a history record carries it, and
// that path copies the records into a temporary buffer first. Both paths meet in
// fu_fsm_show_transition, which checks ids against the FSM's table before it takes a name.
constexpr u32 kQuarnUuid = 158;

// The id is not checked here, so callers must bound it first; a missing table or an empty slot
// gives "Unknown".
const char *name_of(const char *const *names, u32 id)
{
    return (names != nullptr && names[id] != nullptr) ? names[id] : "Unknown";
}

const fu_fsm_state_table_t *table_of(const fu_fsm_t *fsm)
{
    return fsm ? fsm->table : nullptr;
}

const char *state_name(const fu_fsm_t *fsm, u32 state)
{
    const fu_fsm_state_table_t *t = table_of(fsm);
    if (t == nullptr || state >= t->num_states)
        return "Unknown";
    return name_of(t->state_names, state);
}

void curr_state_line(int fd, fu_fsm_t *fsm)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "\n    Curr state: [%s]\n", state_name(fsm, fsm->kesk_data.state));
}

void header_line(int fd, const fu_fsm_t *fsm, u32 count)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "\n\n>>>>FSM: <%s> has %d logged transitions<<<<<\n\n", fsm->name,
                        (int)count);
}

void no_transitions_line(int fd, const fu_fsm_t *fsm)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "\n\n>>>>FSM: <%s> has NO logged transitions<<<<<\n\n", fsm->name);
}

// The caller must know that the record reaches past off. The bytes are copied because fields such
// as the u32 at offset 10 are not 4-byte aligned.
template <typename T> T field_at(const u8 *rec, size_t off)
{
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

}  // namespace

extern "C" {

void fu_fsm_show_transition(int fd, fu_fsm_t *fsm, u16 state, u16 event, u16 next_state)
{
    const fu_fsm_state_table_t *t = table_of(fsm);
    // The engine accepts event ids up to and including the event count.
    const char *ev = (t != nullptr && event <= t->num_events) ? name_of(t->event_names, event) : "Unknown";
    const char *next = next_state == 0 ? "No transition found" : state_name(fsm, next_state);
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "    Previous state: [%s]\n", state_name(fsm, state));
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "    Triggered event: [%s]\n", ev);
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "    Next state: [%s]\n\n", next);
}

void fu_fsm_dump_transitions_to_fd(int fd, fu_fsm_t *fsm, const fsm_log_buffer_t *ring, u32 n, int show_curr)
{
    if (fsm == nullptr)
        return;
    const u8 *hdr = ring ? ring->hdr : nullptr;
    const u32 cap = hdr ? fu_fsm_log_capacity(hdr) : 0;
    const u32 next = hdr ? fu_fsm_log_next(hdr) : 0;
    const u32 wrapped = hdr ? fu_fsm_log_wrapped(hdr) : 0;
    // No ring, a ring without room, or an index outside it: nothing to show.
    if (cap == 0 || next >= cap || (!wrapped && next == 0)) {
        no_transitions_line(fd, fsm);
        return;
    }
    // Gives the number of entries the ring holds, even when n asks for fewer: all slots once it
    // has wrapped, else slots 0 to next - 1.
    header_line(fd, fsm, wrapped ? cap : next);
    u32 m = (n == 0 || n > cap) ? cap : n;
    if (!wrapped && m > next)
        m = next;
    // Once the ring has wrapped, the end is counted one lap ahead so that end - m cannot go below
    // zero. With cap 8, next 3 and m 5, end is 11 and the loop visits slots 6, 7, 0, 1 and 2.
    const u32 end = wrapped ? next + cap : next;
    u8 *bytes = const_cast<u8 *>(hdr);
    for (u32 i = 0; i < m; ++i) {
        const fu_fsm_log_entry_t *e = fu_fsm_log_entry_at(bytes, (end - m + i) % cap);
        const u16 state = (u16)fu_fsm_log_entry_state(e);
        const u16 event = fu_fsm_log_entry_event(e);
        // The entry's standby flag decides which of the two transition lookups applies. A NULL
        // result is passed on below as next state 0.
        const fu_fsm_transition_t *t = fu_fsm_log_entry_standby(e) ? fu_fsm_get_standby_transition(fsm, state, event)
                                                                   : fu_fsm_get_active_transition(fsm, state, event);
        const fu_ctime_text when((time_t)fu_log_get_secs(e), false);
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%u) FSM:<%s> Transition at %u usecs after %s", i + 1, fsm->name,
                            fu_log_get_usecs(e), when.buf);
        fu_fsm_show_transition(fd, fsm, state, event, t ? t->next_state : 0);
    }
    if (show_curr)
        curr_state_line(fd, fsm);
}

void fu_fsm_dump_trns_to_fd_mirbo_log(int fd, fu_fsm_t *fsm, int n)
{
    if (fsm == nullptr)
        return;
    uint32_t info[3] = {0, 0, 0};
    if (mirbo_hist_get_log_info(FU_UUID, fsm->hist_inst_type, fsm->hist_inst_id, info) != 0 || info[0] == 0 ||
        info[1] == 0)
        return;
    // Here info[1] is used as the number of records and the low half of info[2] as the size of
    // one.
    const u32 rec_size = info[2] & 0xffffu;
    if (rec_size < FU_FSM_HIST_REC_SIZE)
        return;
    u32 count = info[1];
    // A negative or too large n keeps the full count. An n of 0 ends the dump without output,
    // whereas the ring dump takes 0 as all entries.
    if (n >= 0 && (u32)n < count)
        count = (u32)n;
    // Multiplied in 64 bits because the allocation and the history call take a u32 size: 0x20000
    // records of 0x8000 bytes make 2^32, which would wrap to 0.
    const u64 bytes = (u64)count * rec_size;
    if (count == 0 || bytes > UINT32_MAX)
        return;
    u8 *buf = static_cast<u8 *>(FU_MALLOC(FU_MEM_fsm_log_buffer_t, (u32)bytes));
    if (buf == nullptr)
        return;
    uint32_t got = count;
    if (mirbo_hist_get_log(FU_UUID, fsm->hist_inst_type, fsm->hist_inst_id, (u32)bytes, buf, &got) != 0) {
        FU_FREE(buf);
        return;
    }
    // Only a smaller number is taken over, so the loop stays within the records the buffer has
    // room for.
    if (got < count)
        count = got;
    header_line(fd, fsm, count);
    for (u32 i = 0; i < count; ++i) {
        // Walks the buffer from its last record to its first: with count 3, number 1 is the record
        // at index 2.
        const u8 *rec = buf + (size_t)(count - 1 - i) * rec_size;
        const u32 number = i + 1;
        const u32 word0 = field_at<u32>(rec, 0);
        // The upper half of the first word carries the uuid in its low 15 bits, and the lower half
        // the event id. The word 0x809e0006 gives uuid 158 and event id 6.
        const u32 uuid = (word0 >> 16) & 0x7fffu;
        if (uuid == FU_UUID) {
            const fu_ctime_text when((time_t)field_at<u32>(rec, 10), false);
            fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%u) FSM:<%s> Transition at %lu usecs after %s", number,
                                fsm->name, (unsigned long)field_at<u32>(rec, 14), when.buf);
            fu_fsm_show_transition(fd, fsm, field_at<u16>(rec, 4), field_at<u16>(rec, 6), field_at<u16>(rec, 8));
            continue;
        }
        if (uuid == kQuarnUuid) {
            quarn_dump_log_event(fd, rec + 4, word0, number);
            continue;
        }
        // The hosting program may print the records of its other modules.
        auto hook = reinterpret_cast<fu_cb_dump_fsm_mirbo_log_fn_t>(dlsym(RTLD_DEFAULT, "fu_cb_dump_fsm_mirbo_log"));
        // A non-zero result means that the hook did not print the record, so it still gets the
        // plain line below, as it does without a hook.
        if (hook != nullptr && hook(fd, rec_size, number, rec) == 0)
            continue;
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%u) Event id: 0x%x UUID %d\n\n", number, word0 & 0xffffu,
                            (int)uuid);
    }
    curr_state_line(fd, fsm);
    FU_FREE(buf);
}

void fu_fsm_dump_log_to_fd(int fd, fu_fsm_t *fsm, int n)
{
    if (fsm == nullptr)
        return;
    if (fu_global.fsm_mirbo_log) {
        fu_fsm_dump_trns_to_fd_mirbo_log(fd, fsm, n);
        return;
    }
    const fsm_log_buffer_t *ring = reinterpret_cast<const fsm_log_buffer_t *>(fsm->log_buf);
    // A negative n becomes the ring's capacity. Without a ring it becomes 0, and the call below
    // then reports that there are no transitions.
    const u32 last = n < 0 ? (ring ? fu_fsm_log_capacity(ring->hdr) : 0) : (u32)n;
    fu_fsm_dump_transitions_to_fd(fd, fsm, ring, last, 1);
}

void fu_fsm_show_log(fu_fsm_t *fsm)
{
    if (fu_fsm_log_sock_id == -1 || fsm == nullptr)
        return;
    fu_fsm_dump_log_to_fd(fu_fsm_log_sock_id, fsm, -1);
}

void fu_fsm_show_log_last(fu_fsm_t *fsm, u32 n)
{
    if (fu_fsm_log_sock_id == -1 || fsm == nullptr)
        return;
    if (fu_global.fsm_mirbo_log) {
        // The cast makes an n above 0x7fffffff negative, which shows all records.
        fu_fsm_dump_trns_to_fd_mirbo_log(fu_fsm_log_sock_id, fsm, (int)n);
        return;
    }
    fu_fsm_dump_transitions_to_fd(fu_fsm_log_sock_id, fsm, reinterpret_cast<const fsm_log_buffer_t *>(fsm->log_buf),
                                  n, 1);
}

}  // extern "C"
