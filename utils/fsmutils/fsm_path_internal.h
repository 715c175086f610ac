// fsm_path_internal.h - inline forms of the steps that every executed event
// takes: the FSM's debug filter, the transition lookup, the event copy, the
// wall-clock reading and the append to the FSM's transition-log ring.
// The exported functions are built on them, and the library's own per-event
// path uses them directly, without a call through the exported symbol.  C++
// only, not installed.
#ifndef FU_FSM_PATH_INTERNAL_H
#define FU_FSM_PATH_INTERNAL_H

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_time.h"
#include "global.h"
#include "mirbo.h"

#include <cstring>
#include <sys/time.h>

namespace fu_path {

// fu_dbg_hist_any: the debug history records level 101 or level 100.
inline bool hist_any()
{
    return mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_ERROR) == 0 ||
           mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_INFO) == 0;
}

// fu_dbg_print_any: the debug print shows level 101 or level 100.
inline bool print_any()
{
    return mirbo_chk_int(FU_DEBUG_LEVEL_ERROR, 0, 0, 1) ||
           mirbo_chk_int(FU_DEBUG_LEVEL_INFO, 0, 0, 1);
}

// fu_dbg_off_levels: the levels (FU_DBG_OFF_BIT) that neither the history
// nor the print wants, level 100 asked first.
inline u32 off_levels()
{
    u32 off = 0;
    if (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_INFO) != 0 &&
        !mirbo_chk_int(FU_DEBUG_LEVEL_INFO, 0, 0, 1))
        off |= FU_DBG_OFF_BIT(FU_DEBUG_LEVEL_INFO);
    if (mirbo_hist_event_subtype_check(FU_DEBUG_HIST_EVENT, FU_DEBUG_LEVEL_ERROR) != 0 &&
        !mirbo_chk_int(FU_DEBUG_LEVEL_ERROR, 0, 0, 1))
        off |= FU_DBG_OFF_BIT(FU_DEBUG_LEVEL_ERROR);
    return off;
}

struct FsmDbgIds {
    u8 id8 = 0;
    u32 id32 = 0;
    u32 id16 = 0;
    u32 spare = 0;
};

// The filter ids of an FSM's key.  Only keys of the types 25 to 27 (the key's
// most significant byte) carry ids; every other key has all four 0, which is
// known without decoding it.
// The decode of a key that carries ids, out of line: the usual key carries
// none, and its zero ids then stay in registers.
[[gnu::noinline]] inline FsmDbgIds decoded_dbg_ids(const u8 *key)
{
    FsmDbgIds ids;
    fu_fsm_get_debug_info_from_key(key, 8, &ids.id8, &ids.id32, &ids.id16, &ids.spare);
    return ids;
}

inline FsmDbgIds dbg_ids(const fu_fsm_t *fsm)
{
    if (fsm == nullptr || fsm->key.len != 8 || fsm->key.data == nullptr)
        return FsmDbgIds{};
    const u8 *key = static_cast<const u8 *>(fsm->key.data);
    const u8 type = (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) != 0 ? key[0] : key[7];
    if (type >= 25 && type <= 27)
        return decoded_dbg_ids(key);
    return FsmDbgIds{};
}

// fu_fsm_dbg_print_on: the print check of one level through the FSM's filter.
inline bool fsm_print_on(const fu_fsm_t *fsm, u32 level)
{
    const FsmDbgIds ids = dbg_ids(fsm);
    return mirbo_chk_int_all(level, ids.id16, ids.id32, ids.spare, ids.id8) != 0;
}

// fu_fsm_dbg_print_any: level 101, then level 100, through the FSM's filter.
inline bool fsm_print_any(const fu_fsm_t *fsm)
{
    const FsmDbgIds ids = dbg_ids(fsm);
    return mirbo_chk_int_all(FU_DEBUG_LEVEL_ERROR, ids.id16, ids.id32, ids.spare, ids.id8) ||
           mirbo_chk_int_all(FU_DEBUG_LEVEL_INFO, ids.id16, ids.id32, ids.spare, ids.id8);
}

inline fu_fsm_transition_t *find_in_list(fu_fsm_transition_list_t *list, u16 event)
{
    if (list == nullptr)
        return nullptr;
    for (u32 i = 0; i < list->num_trans; ++i) {
        if (list->trans[i].event == event)
            return &list->trans[i];
    }
    return nullptr;
}

// The transition for (state, event) in one of the table's per-state arrays,
// with the fallback to the FU_FSM_STATE_ANY list.
inline fu_fsm_transition_t *lookup(fu_fsm_t *fsm, fu_fsm_state_table_t *table, u16 state,
                                   u16 event, fu_fsm_transition_list_t **per_state)
{
    if (per_state == nullptr) {
        FSM_ASSERT(per_state != nullptr);
        return nullptr;
    }
    if (event > table->num_events)
        return nullptr;
    if (state == FU_FSM_STATE_SAME || state == FU_FSM_STATE_ANY)
        return nullptr;
    if (state <= table->num_states) {
        fu_fsm_transition_t *t = find_in_list(per_state[state], event);
        if (t != nullptr)
            return t;
    }
    // A table whose states end below FU_FSM_STATE_ANY has no entry for it.
    if (table->num_states < FU_FSM_STATE_ANY)
        return nullptr;
    fu_fsm_transition_t *t = find_in_list(per_state[FU_FSM_STATE_ANY], event);
    if (t != nullptr)
        fu_fsm_log_debug_fsm(fsm, FU_DEBUG_LEVEL_ERROR, "fu_fsm_get_transition: transition found in ANY\n");
    return t;
}

inline fu_fsm_state_table_t *table_of(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return nullptr;
    }
    return fsm->table;
}

// fu_fsm_get_transition: the FSM's current transitions.
inline fu_fsm_transition_t *current_transition(fu_fsm_t *fsm, u16 state, u16 event)
{
    fu_fsm_state_table_t *table = table_of(fsm);
    if (table == nullptr)
        return nullptr;
    return lookup(fsm, table, state, event, table->curr_trans);
}

// fu_fsm_context_init for a context that is not NULL: all zero, its two
// transaction lists empty (an empty list's last link is its first).  The
// zeroed list table is a table without buckets, as an init with size 0
// leaves it.
inline void context_init(fu_fsm_context_t *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->open_txns.last = &ctx->open_txns.first;
    ctx->dropped_txns.last = &ctx->dropped_txns.first;
}

// The event's own application data: n bytes right after the fixed part.
inline void own_app_data(fu_fsm_event_t *ev, u32 n)
{
    ev->app_data_len = n;
    if (n > 0)
        ev->app_data = reinterpret_cast<u8 *>(ev + 1);
}

// fu_fsm_event_init for an event that is not NULL: all zero, with the
// process-wide size of application data, which follows the fixed part.
inline void event_init(fu_fsm_event_t *ev)
{
    const u32 n = fu_global.gresource_id_size;
    std::memset(ev, 0, sizeof *ev + n);
    own_app_data(ev, n);
}

// The copy of fu_fsm_copy_event into another event: every byte of the fixed
// part (its size known here) and of the n bytes of application data, which
// the copy then owns.  Two distinct events never overlap.
inline void copy_to_other_event(fu_fsm_event_t *dst, const fu_fsm_event_t *src, u32 n)
{
    std::memcpy(dst, src, sizeof *dst);
    if (n > 0)
        std::memcpy(dst + 1, src + 1, n);
    own_app_data(dst, n);
}

// The copy of fu_fsm_copy_event once its checks are passed; an event copied
// onto itself only gets its application data set.
inline void copy_event(fu_fsm_event_t *dst, fu_fsm_event_t *src, u32 n)
{
    if (dst != src)
        copy_to_other_event(dst, src, n);
    else
        own_app_data(dst, n);
}

// fu_fsm_get_time_of_day: the application's source when the start-up flags
// ask for it and one is set (a flag without a source falls back to the
// system clock rather than calling NULL), otherwise the system clock.
inline fu_time_of_day_fn_t app_time_source()
{
    if (!(fu_global.flags & FU_GLOBAL_FLAG_APP_TIME))
        return nullptr;
    return fu_global.time_fn;
}

inline int time_of_day(struct timeval *tv, struct timezone *tz)
{
    fu_time_of_day_fn_t fn = app_time_source();
    if (!fn)
        return gettimeofday(tv, tz);
    return fn(tv, tz);
}

// The time of a log entry.  The system clock always fills it; the
// application's source gets a zeroed time, so that one that fails leaves 0.
inline void entry_time(struct timeval *tv)
{
    fu_time_of_day_fn_t fn = app_time_source();
    if (!fn) {
        gettimeofday(tv, nullptr);
        return;
    }
    *tv = {0, 0};
    fn(tv, nullptr);
}

// The ring's capacity: bits 0-9 of its 3-byte header, in the first two bytes
// (the byte layout of fu_fsm_log_capacity and its neighbours).
inline u32 ring_capacity(const u8 *ring)
{
    return ((u32)ring[0] | ((u32)ring[1] << 8)) & 0x3ffu;
}

// The 3-byte header of a ring that has entries, as one word: capacity in bits
// 0-9, next in bits 10-19, wrapped in bit 20.  The first entry follows the
// header, so the four bytes are read at once; the fourth, in bits 24-31, is
// neither looked at nor written back.
inline u32 ring_header(const u8 *ring)
{
    return (u32)ring[0] | ((u32)ring[1] << 8) | ((u32)ring[2] << 16) | ((u32)ring[3] << 24);
}

// Moves the ring's position in its header word hdr past the entry at next:
// one further (next stays below the capacity, so only the next field
// changes), or back to 0 with the ring marked wrapped.  The capacity and the
// unused bits stay as they were.
inline void advance_ring_position(u8 *ring, u32 hdr, u32 next, u32 capacity)
{
    if (next + 1 < capacity)
        hdr += 1u << 10;
    else
        hdr = (hdr & ~0xffc00u) | (1u << 20);
    ring[1] = (u8)(hdr >> 8);
    ring[2] = (u8)(hdr >> 16);
}

// A new entry, whole: the seconds, then bytes 4 to 7 as one little-endian
// word (microseconds in bits 0-19, the standby bit in bit 20, the state in
// bits 21-31), then the event.
inline void write_entry(fu_fsm_log_entry_t *e, u16 state, u16 event, u32 standby,
                        const struct timeval &tv)
{
    const u32 word = ((u32)tv.tv_usec & 0xfffffu) | ((standby & 1u) << 20) |
                     ((u32)(state & 0x7ffu) << 21);
    fu_fsm_log_entry_set_secs(e, (u32)tv.tv_sec);
    e->bytes[4] = (u8)word;
    e->bytes[5] = (u8)(word >> 8);
    e->bytes[6] = (u8)(word >> 16);
    e->bytes[7] = (u8)(word >> 24);
    std::memcpy(&e->bytes[8], &event, sizeof event);
}

// One append to a ring: a repeat of the newest entry that may collapse only
// gets the new time, anything else the entry at next.  Inlined into the
// per-event path, which appends once per event.
[[gnu::always_inline]] inline void add_log_ring(u8 *ring, u16 state, u16 event, u32 collapse)
{
    if (ring_capacity(ring) == 0)
        return;  // a ring without entries: no clock read either
    // The clock first, the standby bit and the ring's position after it: so
    // little has to be kept across the call.
    struct timeval tv;
    entry_time(&tv);
    const u32 standby = fu_own_tenx_is_active_like() ? 0u : 1u;
    const u32 hdr = ring_header(ring);
    const u32 capacity = hdr & 0x3ffu;
    const u32 next = (hdr >> 10) & 0x3ffu;
    const u32 wrapped = (hdr >> 20) & 1u;
    // Only an entry that may collapse into the newest one looks at it.
    fu_fsm_log_entry_t *newest = nullptr;
    if (collapse && (next != 0 || wrapped)) {
        newest = fu_fsm_log_entry_at(ring, next != 0 ? next - 1 : capacity - 1);
        if (fu_fsm_log_entry_state(newest) != (state & 0x7ffu) ||
            fu_fsm_log_entry_event(newest) != event ||
            fu_fsm_log_entry_standby(newest) != standby)
            newest = nullptr;
    }
    if (newest != nullptr) {
        // The repeat only gets the new time.
        fu_fsm_log_entry_set_usecs(newest, (u32)tv.tv_usec);
        fu_fsm_log_entry_set_secs(newest, (u32)tv.tv_sec);
        return;
    }
    write_entry(fu_fsm_log_entry_at(ring, next < capacity ? next : 0), state, event, standby, tv);
    advance_ring_position(ring, hdr, next, capacity);
}

// The history-instance form of an append (fsm_log.cpp).
void add_log_hist(fu_fsm_t *fsm, u16 state, u16 event, u16 next_state, u32 collapse);

// fu_fsm_add_log for an FSM that is not NULL.
[[gnu::always_inline]] inline void add_log(fu_fsm_t *fsm, u16 state, u16 event, u16 next_state,
                                          u32 collapse)
{
    if (fu_global.fsm_mirbo_log == 1) {
        add_log_hist(fsm, state, event, next_state, collapse);
        return;
    }
    if (fsm->log_buf != nullptr)
        add_log_ring(fsm->log_buf, state, event, collapse);
}

} // namespace fu_path

#endif
