// Store sync payloads on the active: the pending lists of one tenx of a
// context serialised into one or more chained notifications, built in the
// one payload buffer and sent from the sync queue before anything is
// written locally.
#include "fsm.h"
#include "fsm_sup_dep.h"
#include "fu_debug.h"
#include "global.h"
#include "hashtable.h"
#include "kesk_internal.h"
#include "kesk_sync_internal.h"
#include "pavo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr u32 kHdr = sizeof(sync_kesk_to_standby_payload_t);
constexpr u32 kGroupHdr = sizeof(fu_sync_kesk_op_hdr_t);
// The largest record that fits in a payload beside its two headers.
constexpr u64 kMaxRecord = FU_SYNC_KESK_PAYLOAD_SIZE - kHdr - kGroupHdr;

inline void put32(u8 *p, u32 v)
{
    v = htonl(v);
    memcpy(p, &v, 4);
}

// Bytes of the record of an add node (K, key, V, value) and of a delete node (K, key).
inline u64 record_size(const fu_kesk_data_node_t *n)
{
    return (u64)n->key->len + n->data->len + 8;
}

inline u64 record_size(const fu_kesk_delete_key_node_t *n)
{
    return (u64)n->key->len + 4;
}

// One list of the build with its type.
struct BuildList {
    const fu_kesk_list_t *list;
    u32 type;
};

// Walks the lists of the build in order: the own tenx's runtime and config
// lists, then the table lists of tenx in the table's walk order.  fn returns
// false to stop.
template <typename Fn>
void for_each_list(fu_fsm_context_t *ctx, u16 tenx, Fn fn)
{
    if (tenx == fu_global.tenx_id) {
        if (!fn(BuildList{&ctx->kesk_runtime_list, FU_KESK_TYPE_RUNTIME}, false))
            return;
        if (!fn(BuildList{&ctx->kesk_config_list, FU_KESK_TYPE_CONFIG}, false))
            return;
    }
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    if (ht->size == 0)
        return;
    u32 key = 0;
    void *data = nullptr;
    for (u32 rc = fu_hashtable_get_first(ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(ht, key, &key, &data)) {
        if ((key >> 16) != tenx)
            continue;
        const fu_kesk_list_t *l = static_cast<const fu_kesk_list_t *>(data);
        if (!fn(BuildList{l, l->type}, true))
            return;
    }
}

// The payloads of one build in the buffer, with the group being filled.
class Builder {
  public:
    Builder(u8 *buf, u16 tenx, u64 bytes, u32 est, fu_sync_kesk_sink_t sink, void *arg)
        : buf_(buf), tenx_(tenx), bytes_(bytes), est_(est), sink_(sink), arg_(arg)
    {
    }

    void start(u32 is_first)
    {
        u64 want = bytes_ - written_ + est_;
        len_ = want < FU_SYNC_KESK_PAYLOAD_SIZE ? (u32)want : FU_SYNC_KESK_PAYLOAD_SIZE;
        memset(buf_, 0, len_);
        put32(buf_, fu_sync_kesk_to_standby_seqno++);
        put32(buf_ + 4, is_first);
        groups_ = 0;
        slot_ = kHdr;
        cursor_ = kHdr + kGroupHdr;
    }

    // Opens a group at the slot; a header that no longer fits opens the
    // next payload.
    void open_group(u32 type, u32 op, u32 add, const char *trace)
    {
        if (cursor_ > len_)
            next_payload(trace);
        type_ = type;
        op_ = op;
        add_ = add;
        write_group_header();
        groups_++;
        open_ = true;
    }

    // Room for a record of rec bytes at the cursor, moving to the next
    // payload (under the same group header) when this one is full.  False
    // when it does not fit even there.
    bool room(u64 rec, const char *trace)
    {
        if (cursor_ + rec <= len_)
            return true;
        put32(buf_ + slot_ + 12, count_);
        next_payload(trace);
        write_group_header();
        groups_ = 1;
        return cursor_ + rec <= len_;
    }

    void put_datum(const kesk_datum_t *d)
    {
        put32(buf_ + cursor_, d->len);
        if (d->len)
            memcpy(buf_ + cursor_ + 4, d->data, d->len);
        cursor_ += 4 + d->len;
    }

    void record_done(u64 rec)
    {
        count_++;
        written_ += rec;
    }

    void close_group()
    {
        if (!open_)
            return;
        put32(buf_ + slot_ + 12, count_);
        slot_ = cursor_;
        cursor_ += kGroupHdr;
        open_ = false;
    }

    bool group_open() const { return open_; }

    void finish()
    {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "KESK SYNC/last message, tenx_id = %d\n", tenx_);
        send(1);
    }

    u32 result() const { return first_; }
    void fail(u32 rc)
    {
        if (first_ == FU_OK)
            first_ = rc;
    }

  private:
    void write_group_header()
    {
        u8 *h = buf_ + slot_;
        put32(h, type_);
        put32(h + 4, op_);
        put32(h + 8, add_);
        put32(h + 12, 0);
        count_ = 0;
    }

    void next_payload(const char *trace)
    {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, trace, tenx_);
        send(0);
        start(0);
    }

    void send(u32 is_last)
    {
        put32(buf_ + 8, is_last);
        put32(buf_ + 12, groups_);
        u32 rc = sink_(arg_, tenx_, buf_, len_);
        if (rc != FU_OK)
            fail(rc);
    }

    u8 *buf_;
    u16 tenx_;
    u64 bytes_;
    u32 est_;
    fu_sync_kesk_sink_t sink_;
    void *arg_;
    u64 written_ = 0;
    u32 len_ = 0;
    u32 groups_ = 0;
    u32 slot_ = 0;
    u64 cursor_ = 0;
    bool open_ = false;
    u32 type_ = 0, op_ = 0, add_ = 0, count_ = 0;
    u32 first_ = FU_OK;
};

void put_record(Builder &b, const fu_kesk_data_node_t *n)
{
    b.put_datum(n->key);
    b.put_datum(n->data);
}

void put_record(Builder &b, const fu_kesk_delete_key_node_t *n)
{
    b.put_datum(n->key);
}

// A record too large for any payload: not sent (the size pass says so once).
void refuse_record(u64 rec, u16 tenx, u32 type)
{
    FSM_ASSERT(0);
    FSM_LOG_ERROR("fu_kesk_write_sync_to_standby", __LINE__,
                  "KESK SYNC: record of %llu bytes too large, tenx_id = %d, type = %u\n", (unsigned long long)rec,
                  tenx, type);
}

// True when a list belongs in a build of the mode: store lists in mode 1,
// shared-database lists in mode 2.
bool list_fits_mode(u16 tenx, u32 type, bool in_table, u32 mode)
{
    u32 tilb = in_table ? fu_is_tilb(tenx, type) : 0u;
    return mode == FU_KESK_SYNC_MODE_TILB ? tilb != 0 : tilb == 0;
}

// The trace, queue and send of one finished payload.
u32 send_to_standby(void *, u16 tenx, const u8 *payload, u32 len)
{
    sync_kesk_to_standby_payload_t h;
    memcpy(&h, payload, sizeof h);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "Sending KESK SYNC:tenx_id = %d,seqno = %d,numOpers = %d\n", tenx,
                  (int)ntohl(h.seqno), (int)ntohl(h.num_kesk_operations));
    u32 queue = 0;
    u32 rc = fu_sync_kesk_send_queue(tenx, &queue);
    if (rc != FU_OK)
        return rc;
    int ret = fu_pavo_send_notify(queue, FU_KESK_SYNC_OPCODE, const_cast<u8 *>(payload), len, nullptr);
    int err = ret == -1 ? errno : 0;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                  "%s: is_last_in_chain = %d, seqno = %d, is_first_in_chain = %d, num_kesk_operations= %d, "
                  "ret_val = %d, errno = %d \n",
                  "fu_sync_kesk_send_and_free_payload", (int)h.is_last_in_chain, (int)h.seqno,
                  (int)h.is_first_in_chain, (int)h.num_kesk_operations, ret, err);
    if (ret != -1)
        return FU_OK;
    return err ? (u32)err : FU_ERR_FAILURE;
}

}  // namespace

u32 fu_sync_kesk_send_queue(u16 tenx, u32 *queue)
{
    *queue = fu_sync_kesk_queue_get();
    if (fu_global.tenx_srv_type != GLOBAL_TENX_AWARE_SERVICE)
        return FU_OK;
    int32_t q = pavo_get_tenx_q(*queue, (uint8_t)((tenx & 0xff) - 1));
    if (q == -1) {
        // Not sent at all: a message from a queue that is not the tenx's
        // would reach the standby of another tenx.
        int err = errno;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:Error (0x%x)pavo_get_tenx_q()failure\n", "fu_get_tenx_q", err);
        printf("%s:Error (0x%x)pavo_get_tenx_q()failure\n", "fu_get_tenx_q", err);
        return err ? (u32)err : FU_ERR_FAILURE;
    }
    *queue = (u32)q;
    return FU_OK;
}

u32 fu_sync_kesk_build(fu_fsm_context_t *ctx, u16 tenx, u32 mode, fu_sync_kesk_sink_t sink, void *arg)
{
    const u32 add_op = mode == FU_KESK_SYNC_MODE_TILB ? FU_KESK_SYNC_OP_TILB_ADD_DATA : FU_KESK_SYNC_OP_ADD_DATA;
    const u32 del_op = mode == FU_KESK_SYNC_MODE_TILB ? FU_KESK_SYNC_OP_TILB_DELETE_KEYS : FU_KESK_SYNC_OP_DELETE_KEYS;
    u32 first = FU_OK;
    // Sizes in one pass, before anything is written; a list of the other kind
    // is left out.
    u64 bytes = 0;
    u32 tables = 0;
    for_each_list(ctx, tenx, [&](BuildList b, bool in_table) {
        tables += in_table ? 1u : 0u;
        if (!b.list->data_list && !b.list->delete_key_list)
            return true;
        if (!list_fits_mode(tenx, b.type, in_table, mode)) {
            FSM_ASSERT(0);
            if (first == FU_OK)
                first = FU_ERR_BAD_ARG;
            return true;
        }
        auto count = [&](u64 rec) {
            if (rec <= kMaxRecord) {
                bytes += rec;
            } else {
                refuse_record(rec, tenx, b.type);
                if (first == FU_OK)
                    first = FU_ERR_BAD_ARG;
            }
        };
        for (const fu_kesk_data_node_t *n = b.list->data_list; n; n = n->next)
            count(record_size(n));
        for (const fu_kesk_delete_key_node_t *n = b.list->delete_key_list; n; n = n->next)
            count(record_size(n));
        return true;
    });
    if (bytes == 0)
        return first;
    u8 *buf = static_cast<u8 *>(fu_sync_kesk_payload_buffer());
    if (!buf)
        return FU_ERR_NO_MEMORY;

    Builder b(buf, tenx, bytes, kHdr + 2 * kGroupHdr * (2 + tables), sink, arg);
    b.fail(first);
    b.start(1);
    auto kept = [&](const BuildList &l, bool in_table) {
        return (l.list->data_list || l.list->delete_key_list) && list_fits_mode(tenx, l.type, in_table, mode);
    };
    // One pass over one kind of chain of every kept list: a group per
    // non-empty chain, the records that fit in a payload.
    auto pass = [&](auto chain_of, u32 op, u32 add, const char *trace) {
        for_each_list(ctx, tenx, [&](BuildList l, bool in_table) {
            if (!kept(l, in_table))
                return true;
            for (const auto *n = chain_of(l.list); n; n = n->next) {
                u64 rec = record_size(n);
                if (rec > kMaxRecord)
                    continue;
                if (!b.group_open())
                    b.open_group(l.type, op, add, trace);
                if (!b.room(rec, trace))
                    continue; /* cannot happen: every payload has room for one record */
                put_record(b, n);
                b.record_done(rec);
            }
            b.close_group();
            return true;
        });
    };
    pass([](const fu_kesk_list_t *l) { return l->data_list; }, add_op, 1, "KESK SYNC @ add_list ops, tenx_id = %d\n");
    pass([](const fu_kesk_list_t *l) { return l->delete_key_list; }, del_op, 0,
         "KESK SYNC @ del_list ops, tenx_id = %d\n");
    b.finish();
    return b.result();
}

u32 fu_kesk_write_sync_to_standby(fu_fsm_context_t *ctx, u16 tenx, u32 mode)
{
    if (!fu_is_sync_kesk_to_standby_enabled())
        return FU_OK;
    u16 own = fu_global.tenx_id;
    if (own < 1 || own > 5 || fu_global.app_state[own - 1] != FU_APP_STATE_ACTIVE)
        return FU_OK;
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_sync_kesk_build(ctx, tenx, mode, send_to_standby, nullptr);
}

extern "C" u32 fu_send_sync_to_standby(fu_fsm_context_t *ctx, u16 tenx)
{
    return fu_kesk_write_sync_to_standby(ctx, tenx, FU_KESK_SYNC_MODE_TILB);
}
