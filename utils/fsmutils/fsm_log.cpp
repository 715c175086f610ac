// Transition log of FSM objects: the ring format, appends with collapse of
// repeats, the per-FSM event-history alternative and the newest-entry query.
#include "fsm_engine.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "global.h"
#include "fsm_path_internal.h"
#include "fu_debug_diag.h"
#include "fu_habreak.h"
#include "mirbo.h"

#include <cstring>
#include <dlfcn.h>

extern "C" {

// Stores a limited log of state transitions for each FSM, either in a caller-supplied ring buffer
// or in mirbo event history. The ring must be formatted before use, because its header holds the
// capacity, next slot and wrapped flag that later calls rely on. History logging needs the
// instance type and id stored in the FSM, since they select the record to read, update or append.
// The newest-entry query reads the ring alone, so it fails for an FSM without one.
FU_EXPORT fu_fsm_show_log_fn_t fsm_show_log_fn = nullptr;

}  // extern "C"

namespace {

// The application's display hook and its FSM identification hook are looked
// up once, when the library loads.
__attribute__((constructor)) void find_show_log_hook()
{
    // dlsym yields null when the symbol is not found, so the dump routine tests this pointer
    // before calling it.
    fsm_show_log_fn =
        reinterpret_cast<fu_fsm_show_log_fn_t>(dlsym(RTLD_DEFAULT, "fu_debug_show_fsm_log"));
    fu_identify_fsm_fn = reinterpret_cast<fu_identify_fsm_fn_t>(dlsym(RTLD_DEFAULT, "fu_identify_fsm"));
}

}  // namespace

extern "C" {

u32 fu_fsm_init_log_buffer(u8 *buf, u32 len)
{
    if (buf == nullptr || len <= FU_FSM_LOG_HDR_SIZE) {
        FSM_ASSERT(buf != nullptr && len > FU_FSM_LOG_HDR_SIZE);
        return FU_ERR_LOG_BUF_TOO_SMALL;
    }
    std::memset(buf, 0, len);
    // The capacity must fit the header's 10 bits: 300 entries (0x12c) are stored as 0x2c in byte 0
    // and 1 in byte 1. A quotient of 1024 becomes 0 and is refused below.
    const u32 capacity = ((len - FU_FSM_LOG_HDR_SIZE) / FU_FSM_LOG_ENTRY_SIZE) % 1024u;
    buf[0] = (u8)(capacity & 0xffu);
    buf[1] = (u8)((capacity >> 8) & 0x3u);
    if (capacity == 0) {
        FSM_ASSERT(capacity != 0);
        return FU_ERR_LOG_BUF_TOO_SMALL;
    }
    return FU_OK;
}

void fu_fsm_clear_log_buffer(fu_fsm_t *fsm)
{
    if (fsm == nullptr || fsm->log_buf == nullptr)
        return;
    // Entries and capacity stay in place; next at 0 with the wrapped flag clear is what marks the
    // ring as empty.
    fu_fsm_log_set_next(fsm->log_buf, 0);
    fu_fsm_log_set_wrapped(fsm->log_buf, 0);
}

}  // extern "C"

namespace fu_path {

void add_log_hist(fu_fsm_t *fsm, u16 state, u16 event, u16 next_state, u32 collapse)
{
    fu_fsm_hist_rec_t rec;
    std::memset(&rec, 0, sizeof rec);
    u32 count = 1;
    const int got = mirbo_hist_get_log(FU_UUID, fsm->hist_inst_type, fsm->hist_inst_id,
                                       FU_FSM_HIST_REC_SIZE, &rec, &count);
    // Compare before rec is overwritten below. The newest record counts as a repeat only if the
    // read succeeded, returned something, and matches in UUID, state, event and next state.
    const bool repeat = got == 0 && count != 0 &&
                        ((rec.code >> 16) & 0x7fffu) == FU_UUID && rec.state == state &&
                        rec.event == event && rec.next_state == next_state;
    struct timeval tv = {0, 0};
    fu_fsm_get_time_of_day(&tv, nullptr);
    rec.secs = (u32)tv.tv_sec;
    rec.usecs = (u32)tv.tv_usec;
    // A collapsed repeat adds no record: the previous one is rewritten with just its time changed,
    // so it shows the latest occurrence.
    if (repeat && collapse) {
        mirbo_his_upd_prev_log(FU_UUID, fsm->hist_inst_type, fsm->hist_inst_id,
                               FU_FSM_HIST_REC_SIZE, &rec);
        return;
    }
    rec.code = FU_FSM_HIST_REC_CODE;
    rec.state = state;
    rec.event = event;
    rec.next_state = next_state;
    mirbo_his_log_event_for_uuid_inst(FU_UUID, FU_FSM_HIST_REC_CODE, fsm->hist_inst_type,
                                      fsm->hist_inst_id, FU_FSM_HIST_REC_SIZE, &rec);
}

}  // namespace fu_path

extern "C" {

void fu_fsm_add_log(fu_fsm_t *fsm, u16 state, u16 event, u16 next_state, u32 collapse)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return;
    }
    fu_path::add_log(fsm, state, event, next_state, collapse);
}

u32 fu_fsm_hist_inst_hash(u32 value, u32 kind, u32 buckets)
{
    if (buckets == 1 || buckets == 0)
        return 0;
    // Kind 2 hashes on bits 12 to 18 of the value. For example, 0x15000 gives 21, which lands in
    // bucket 5 of 16.
    if (kind == 2)
        return ((value >> 12) & 127u) % buckets;
    return value % buckets;
}

u32 fu_global_create_mirbo_log(fu_fsm_hist_hash_fn_t hash, u32 buckets)
{
    // With this flag set, fu_fsm_create_mirbo_log skips its own UUID-wide setup, which would use
    // the default hash and 16 buckets.
    fu_global.fsm_mirbo_log = 1;
    return (u32)mirbo_hist_init_for_uuid_multiinst(FU_UUID, hash ? hash : fu_fsm_hist_inst_hash,
                                                   buckets ? buckets : 16u);
}

u32 fu_fsm_create_mirbo_log(fu_fsm_t *fsm, u32 inst_type, u32 inst_id, u32 records, u32 free_ring)
{
    if (fsm == nullptr)
        return FU_ERR_BAD_ARG;
    if (fu_global.fsm_mirbo_log == 0) {
        const int r = mirbo_hist_init_for_uuid_multiinst(FU_UUID, fu_fsm_hist_inst_hash, 16u);
        if (r != 0)
            return (u32)r;
    }
    fsm->hist_inst_type = inst_type;
    fsm->hist_inst_id = inst_id;
    const u32 n = records ? records : FU_FSM_HIST_DEFAULT_RECORDS;
    const int r = mirbo_hist_init_for_uuid_inst(FU_UUID, inst_type, inst_id,
                                                n * FU_FSM_HIST_REC_SIZE, 1, FU_FSM_HIST_REC_SIZE);
    if (r != 0)
        return (u32)r;
    // The ring is released only after the history instance exists, so a failed setup leaves the
    // FSM with its ring. Clearing the pointer makes later ring calls see that there is none.
    if (free_ring && fsm->log_buf != nullptr) {
        void *p = fsm->log_buf;
        FU_FREE(p);
        fsm->log_buf = nullptr;
    }
    return FU_OK;
}

u32 fu_fsm_get_curr_log_info(fu_fsm_context_t *ctx, fu_fsm_curr_log_info_t *info)
{
    if (ctx == nullptr || ctx->owner == nullptr || info == nullptr)
        return FU_ERR_FAILURE;
    fu_fsm_t *fsm = ctx->owner;
    u8 *ring = fsm->log_buf;
    if (ring == nullptr)
        return FU_ERR_FAILURE;
    const u32 capacity = fu_fsm_log_capacity(ring);
    const u32 next = fu_fsm_log_next(ring);
    if (capacity == 0 || (next == 0 && !fu_fsm_log_wrapped(ring)))
        return FU_ERR_FAILURE;
    // Next is the slot to be written, so the newest entry is one behind it. Adding capacity first
    // avoids unsigned underflow: with 8 slots, next 0 gives 7 and next 3 gives 2.
    const fu_fsm_log_entry_t *e = fu_fsm_log_entry_at(ring, (next + capacity - 1) % capacity);
    const u16 state = (u16)fu_fsm_log_entry_state(e);
    const u16 event = fu_fsm_log_entry_event(e);
    // The next state is looked up in the table matching the entry's standby flag. It is reported
    // as 0 when no transition is found.
    const fu_fsm_transition_t *t = fu_fsm_log_entry_standby(e)
                                       ? fu_fsm_get_standby_transition(fsm, state, event)
                                       : fu_fsm_get_active_transition(fsm, state, event);
    info->state = state;
    info->event = event;
    info->next_state = t ? t->next_state : 0;
    info->secs = fu_log_get_secs(e);
    info->usecs = fu_log_get_usecs(e);
    return FU_OK;
}

u32 fu_fsm_dump_fsm_log(int sock, u32 a, u32 b)
{
    if (fsm_show_log_fn != nullptr) {
        // The socket id is global, so it is set before the hook runs and reset to -1 afterwards.
        fu_fsm_log_sock_id = sock;
        fsm_show_log_fn(a, b);
    }
    fu_fsm_log_sock_id = -1;
    return FU_OK;
}

}  // extern "C"
