// Store sync payloads on the standby: the check of one received payload
// before anything of it is used, the walk over its records and the replay of
// a store payload into the stores.  Every length is checked against the
// received length before it is followed.
#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "kesk.h"
#include "kesk_sync_internal.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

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

// Called at the start of each group by a walk that needs the group bounds.
typedef void (*group_start_fn_t)(void *arg);

// The one pass of check and walk: with fn NULL only the check.  Stops at the
// first fault (FU_ERR_BAD_ARG) or non-zero result of fn.
u32 scan(const u8 *p, u32 len, fu_sync_kesk_record_fn_t fn, void *arg, group_start_fn_t group_fn = nullptr)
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
        if (group_fn)
            group_fn(arg);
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

namespace {

// One record of the group being replayed, as it lies in the payload.
struct ReplayRecord {
    kesk_datum_t key;
    kesk_datum_t value;
    bool add;
};

struct Replay {
    u16 tenx;
    u32 first = FU_OK;
    fu_sync_kesk_op_hdr_t hdr{};
    std::vector<ReplayRecord> records;

    void keep(u32 rc)
    {
        if (first == FU_OK)
            first = rc;
    }

    // Queues owned copies of the gathered records in a fresh context, oldest
    // first so that the chains come out as the active's were, and writes
    // them with one commit.
    void flush()
    {
        if (records.empty())
            return;
        fu_fsm_context_t ctx;
        fu_fsm_context_init(&ctx);
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            kesk_datum_t *key = nullptr, *value = nullptr;
            u32 rc = fu_kesk_datum_copy(&r->key, &key);
            if (rc == FU_OK && r->add)
                rc = fu_kesk_datum_copy(&r->value, &value);
            if (rc == FU_OK)
                rc = r->add ? fu_tenx_add_kesk_data(tenx, &ctx, hdr.type, key, 1, value, 1)
                            : fu_tenx_add_kesk_key_to_delete(tenx, &ctx, hdr.type, key, 1);
            else
                rc = FU_ERR_NO_MEMORY;
            if (rc != FU_OK) {
                // Not queued: the copies are still the replay's.
                for (kesk_datum_t *d : {key, value}) {
                    if (d && d->data)
                        FU_FREE(d->data);
                    if (d)
                        FU_FREE(d);
                }
                keep(rc);
            }
        }
        keep(fu_kesk_write(&ctx, nullptr, nullptr));
        fu_fsm_context_cleanup(&ctx);
        records.clear();
    }
};

u32 gather(void *arg, const fu_sync_kesk_op_hdr_t *group, const u8 *key, u32 key_len, const u8 *value,
           u32 value_len)
{
    Replay *r = static_cast<Replay *>(arg);
    r->hdr = *group;
    bool add = value != nullptr;
    r->records.push_back(ReplayRecord{{const_cast<u8 *>(key), key_len}, {const_cast<u8 *>(value), value_len}, add});
    return FU_OK;
}

}  // namespace

u32 fu_sync_kesk_payload_replay(const void *payload, u32 len, u16 tenx)
{
    u32 rc = fu_sync_kesk_payload_check(payload, len);
    if (rc != FU_OK)
        return rc;
    Replay r;
    r.tenx = tenx;
    rc = scan(static_cast<const u8 *>(payload), len, gather, &r, [](void *a) { static_cast<Replay *>(a)->flush(); });
    r.flush();
    r.keep(rc);
    return r.first;
}
