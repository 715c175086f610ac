// Lock history: every lock and unlock result and every removed lock request
// leaves a record in the library's event history (uuid FU_UUID, instance
// type 1, id 0).  Records are built byte by byte at their offsets in one
// scratch buffer that only ever grows.
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "lock.h"
#include "mirbo.h"
#include "pavo.h"

u8 *fu_lock_event_buffer;
u32 fu_lock_event_buffer_size;

namespace {

constexpr u32 kHistInstType = 1;
constexpr u32 kHistInstId = 0;
constexpr u32 kInitialBuffer = 512;
constexpr u32 kMaxKind = 8;
constexpr u32 kLockRecHead = 28;   // result, summary, type, G
constexpr u32 kReqRecHead = 24;    // summary, type, G
constexpr u32 kEntryHead = 12;     // rcode, u16 type, u16 data length, u32 L
constexpr u32 kMaxEntryData = 0xFFFFu;

u32 addr32(const void *p)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

void put32(u8 *buf, u32 off, u32 v)
{
    memcpy(buf + off, &v, sizeof v);
}

void put16(u8 *buf, u32 off, u16 v)
{
    memcpy(buf + off, &v, sizeof v);
}

// Replaces the buffer with a new zero-filled one of `size` bytes; NULL after
// a failed allocation.
void replace_buffer(u32 size)
{
    if (fu_lock_event_buffer != nullptr)
        FU_FREE(fu_lock_event_buffer);
    fu_lock_event_buffer_size = 0;
    fu_lock_event_buffer = static_cast<u8 *>(FU_MALLOC(FU_MEM_fu_lock_ev_buf_t, size));
    if (fu_lock_event_buffer != nullptr)
        fu_lock_event_buffer_size = size;
}

// The buffer for a record of `length` bytes, or NULL when none can be had.
// Every record writes all of its bytes.
u8 *buffer_for(u32 length)
{
    if (fu_lock_event_buffer == nullptr || fu_lock_event_buffer_size < length)
        replace_buffer(length);
    return fu_lock_event_buffer;
}

int hand_over(u32 code, u32 length)
{
    return mirbo_his_log_event_for_uuid_inst(FU_UUID, code, kHistInstType, kHistInstId, length,
                                             fu_lock_event_buffer);
}

// Whether a wrapper of this kind holds a transport message; kinds past the
// last raise FSM_ASSERT.
bool kind_has_msg(const fu_gwrap_t *w)
{
    if (w->type > kMaxKind) {
        FSM_ASSERT(w->type <= kMaxKind);
        return false;
    }
    return w->type == FU_GWRAP_TYPE_PAVO || w->type == FU_GWRAP_TYPE_STDBY_PAVO;
}

// The wrapper's address and kind in a summary; true when its message fields
// are to be filled too.
bool fill_head(u32 *addr, u32 *kind, const fu_gwrap_t *gwrap)
{
    *addr = addr32(gwrap);
    if (gwrap == nullptr)
        return false;
    *kind = gwrap->type;
    return kind_has_msg(gwrap);
}

// The resource id bytes of a record: zeros for a call without an id.
void put_grid(u8 *buf, u32 off, const void *grid, u32 g)
{
    if (grid != nullptr)
        memcpy(buf + off, grid, g);
    else
        memset(buf + off, 0, g);
}

u32 log_gwrap_record(fu_gwrap_t *gwrap, bool with_entries)
{
    u32 length = static_cast<u32>(sizeof(fu_gwrap_info_t));
    u32 count = 0;
    if (with_entries && gwrap != nullptr) {
        for (fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr && count < gwrap->lock_req_count;
             r = r->next, ++count) {
            const u32 data = r->app_len < kMaxEntryData ? r->app_len : kMaxEntryData;
            length += kEntryHead + r->grid_len + data;
        }
    }
    u8 *buf = buffer_for(length);
    if (buf == nullptr)
        return FU_ERR_NO_MEMORY;
    fu_gwrap_info_t info;
    fu_fill_gwrap_info(&info, gwrap);
    memcpy(buf, &info, sizeof info);
    u32 pos = static_cast<u32>(sizeof info);
    u32 entries = 0;
    for (fu_lock_req_list_t *r = gwrap ? gwrap->lock_req_list : nullptr; r != nullptr && entries < count;
         r = r->next, ++entries) {
        const u32 data = r->app_len < kMaxEntryData ? r->app_len : kMaxEntryData;
        put32(buf, pos, r->rcode);
        put16(buf, pos + 4, static_cast<u16>(r->type));
        put16(buf, pos + 6, static_cast<u16>(data));
        put32(buf, pos + 8, r->grid_len);
        memcpy(buf + pos + kEntryHead, r->grid, r->grid_len);
        if (data > 0 && r->app_data != nullptr)
            memcpy(buf + pos + kEntryHead + r->grid_len, r->app_data, data);
        else if (data > 0)
            memset(buf + pos + kEntryHead + r->grid_len, 0, data);
        pos += kEntryHead + r->grid_len + data;
        put32(buf, offsetof(fu_gwrap_info_t, num_entries), entries + 1);
    }
    return static_cast<u32>(hand_over(FU_LOCK_EV_GWRAP_INFO, length));
}

} // namespace

extern "C" {

void fu_alloc_lock_event_buffer(void)
{
    replace_buffer(kInitialBuffer);
}

void fu_fill_gwrap_brief_info(fu_gwrap_brief_info_t *out, fu_gwrap_t *gwrap)
{
    memset(out, 0, sizeof *out);
    if (fill_head(&out->gwrap, &out->type, gwrap)) {
        out->opcode = pavo_opc_get(&gwrap->msg);
        out->msg_id = pavo_msg_id_get(&gwrap->msg);
    }
}

void fu_fill_gwrap_info(fu_gwrap_info_t *out, fu_gwrap_t *gwrap)
{
    memset(out, 0, sizeof *out);
    if (fill_head(&out->gwrap, &out->type, gwrap)) {
        pavo_addr_t a{};
        out->sap = gwrap->sap;
        out->opcode = pavo_opc_get(&gwrap->msg);
        out->msg_id = pavo_msg_id_get(&gwrap->msg);
        out->rr_token = pavo_rr_token_get(&gwrap->msg);
        pavo_saddr_get(&gwrap->msg, &a);
        memcpy(out->saddr, &a, sizeof out->saddr);
        a = pavo_addr_t{};
        pavo_daddr_get(&gwrap->msg, &a);
        memcpy(out->daddr, &a, sizeof out->daddr);
    }
}

void fu_log_lock_event(fu_gwrap_t *gwrap, const void *grid, u32 type, u32 rcode, int is_lock)
{
    const u32 g = fu_lock_grid_size();
    u8 *buf = buffer_for(g + kLockRecHead);
    if (buf == nullptr)
        return;
    fu_gwrap_brief_info_t brief;
    fu_fill_gwrap_brief_info(&brief, gwrap);
    put32(buf, 0, rcode);
    memcpy(buf + 4, &brief, sizeof brief);
    put32(buf, 20, type);
    put32(buf, 24, g);
    put_grid(buf, kLockRecHead, grid, g);
    hand_over(is_lock ? FU_LOCK_EV_LOCK : FU_LOCK_EV_UNLOCK, g + kLockRecHead);
}

void fu_log_add_remove_event(fu_gwrap_t *gwrap, const void *grid, u32 type, int is_add)
{
    const u32 g = fu_lock_grid_size();
    u8 *buf = buffer_for(g + kReqRecHead);
    if (buf == nullptr)
        return;
    fu_gwrap_brief_info_t brief;
    fu_fill_gwrap_brief_info(&brief, gwrap);
    memcpy(buf, &brief, sizeof brief);
    put32(buf, 16, type);
    put32(buf, 20, g);
    put_grid(buf, kReqRecHead, grid, g);
    hand_over(is_add ? FU_LOCK_EV_REQ_ADD : FU_LOCK_EV_REQ_REMOVE, g + kReqRecHead);
}

u32 fu_log_gwrap_brief_info(fu_gwrap_t *gwrap)
{
    return log_gwrap_record(gwrap, false);
}

u32 fu_log_gwrap_info(fu_gwrap_t *gwrap)
{
    return log_gwrap_record(gwrap, true);
}

} // extern "C"
