// Store sync payloads on the standby: the check of one received payload
// before anything of it is used, and the walk over its records.  Every
// length is checked against the received length before it is followed.
#include "fu_debug.h"
#include "kesk.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr u32 kHdr = sizeof(sync_kesk_to_standby_payload_t);
constexpr u32 kGroupHdr = sizeof(fu_sync_kesk_op_hdr_t);

inline u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

u32 refuse(const char *check, u64 offset)
{
    FSM_LOG_ERROR("fu_sync_kesk_payload_check", __LINE__, "KESK SYNC payload refused: %s at offset %llu\n", check,
                  (unsigned long long)offset);
    return FU_ERR_BAD_ARG;
}

inline bool is_tilb_op(u32 op)
{
    return op == FU_KESK_SYNC_OP_TILB_ADD_DATA || op == FU_KESK_SYNC_OP_TILB_DELETE_KEYS;
}

// The one pass of check and walk: with fn NULL only the check.  Stops at the
// first fault (FU_ERR_BAD_ARG) or non-zero result of fn.
u32 scan(const u8 *p, u32 len, fu_sync_kesk_record_fn_t fn, void *arg)
{
    if (!p)
        return refuse("no payload", 0);
    if (len < kHdr || len > FU_SYNC_KESK_PAYLOAD_SIZE)
        return refuse("payload length", len);
    if (get32(p + 4) > 1)
        return refuse("is_first_in_chain", 4);
    if (get32(p + 8) > 1)
        return refuse("is_last_in_chain", 8);
    u32 groups = get32(p + 12);
    if (groups == 0)
        return refuse("no group", 12);
    u64 off = kHdr;
    int kind = -1; /* 0 store ops, 1 shared-database ops */
    for (u32 g = 0; g < groups; g++) {
        if (off + kGroupHdr > len)
            return refuse("group header past the length", off);
        fu_sync_kesk_op_hdr_t h{get32(p + off), get32(p + off + 4), get32(p + off + 8), get32(p + off + 12)};
        bool add = h.op == FU_KESK_SYNC_OP_ADD_DATA || h.op == FU_KESK_SYNC_OP_TILB_ADD_DATA;
        bool del = h.op == FU_KESK_SYNC_OP_DELETE_KEYS || h.op == FU_KESK_SYNC_OP_TILB_DELETE_KEYS;
        if (!add && !del)
            return refuse("group op", off + 4);
        if (h.add != (add ? 1u : 0u))
            return refuse("group add word", off + 8);
        int k = is_tilb_op(h.op) ? 1 : 0;
        if (kind >= 0 && k != kind)
            return refuse("store and shared-database groups", off + 4);
        kind = k;
        off += kGroupHdr;
        for (u32 r = 0; r < h.count; r++) {
            if (off + 4 > len)
                return refuse("key length past the length", off);
            u64 klen = get32(p + off);
            const u8 *key = p + off + 4;
            off += 4 + klen;
            const u8 *value = nullptr;
            u64 vlen = 0;
            if (add) {
                if (off + 4 > len)
                    return refuse("key or value length past the length", off);
                vlen = get32(p + off);
                value = p + off + 4;
                off += 4 + vlen;
            }
            if (off > len)
                return refuse("record past the length", off);
            if (fn) {
                u32 rc = fn(arg, &h, key, (u32)klen, value, (u32)vlen);
                if (rc != FU_OK)
                    return rc;
            }
        }
    }
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_sync_kesk_payload_check(const void *payload, u32 len)
{
    return scan(static_cast<const u8 *>(payload), len, nullptr, nullptr);
}

extern "C" u32 fu_sync_kesk_payload_walk(const void *payload, u32 len, fu_sync_kesk_record_fn_t fn, void *arg)
{
    u32 rc = fu_sync_kesk_payload_check(payload, len);
    if (rc != FU_OK || !fn)
        return rc;
    return scan(static_cast<const u8 *>(payload), len, fn, arg);
}
