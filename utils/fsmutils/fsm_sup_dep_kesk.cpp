// The FSM record under an FSM's keys, and the FSM-record operations on a
// message wrapper's context.
#include "fsm_sup_dep.h"

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"

namespace {

// Converts the persistent part of an FSM to a fixed-size store record and back, and queues that
// record on a context under the FSM's main key and its extra keys. fu_fsm_add_fsm_keys_to_kesk
// builds one record, hands it over for the main key and gives each extra key a copy of its own;
// the delete counterpart queues the same set of keys for removal. The wrapper functions only pick
// the context out of a message wrapper. Byte order is decided by one global flag, which must be
// the same when a record is written and when it is read.
constexpr u32 kRecordLen = sizeof(fu_fsm_kesk_record_t);

inline bool net_order()
{
    return (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) != 0;
}

// The three swaps of the network byte order: the state and the two words.
void swap_record(fu_fsm_kesk_data_t *d)
{
    // Swapping twice restores the value, so the same routine serves writing and reading: a state
    // of 0x0102 becomes 0x0201 and back. Other bytes of the structure stay as they are.
    d->state = __builtin_bswap16(d->state);
    d->restart_skip = __builtin_bswap32(d->restart_skip);
    d->last_msg_id = __builtin_bswap32(d->last_msg_id);
}

// Frees the value buffer and the datum itself, so it suits only datums whose two parts were both
// allocated with the counted allocator.
void free_datum(kesk_datum_t *d)
{
    if (d->data)
        FU_FREE(d->data);
    FU_FREE(d);
}

// An error line at level 100 about one FSM, filtered by the FSM's key.
#define FSM_KEY_DEBUG(fsm, ...)                                                                  \
    do {                                                                                         \
        u8 id8_ = 0;                                                                             \
        u32 id32_ = 0, id16_ = 0, spare_ = 0;                                                    \
        fu_fsm_get_debug_info_from_key(static_cast<const u8 *>((fsm)->key.data), (fsm)->key.len, \
                                       &id8_, &id32_, &id16_, &spare_);                          \
        FSM_LOG_DEBUG_FSM(FU_DEBUG_LEVEL_INFO, id16_, id32_, spare_, id8_, __VA_ARGS__);         \
    } while (0)

void log_failure(fu_fsm_t *fsm, const char *function, const char *step, u32 rc)
{
    FSM_KEY_DEBUG(fsm, "%s: (Error) %s in %s\n", function, fu_syserr_text(rc).text, step);
}

}  // namespace

// Allocates the value buffer and sets free_value to 1 on success only. From then on the buffer
// belongs to whoever holds the datum.
extern "C" u32 fu_fsm_to_kesk_datum(fu_fsm_t *fsm, kesk_datum_t *value, u32 *free_value)
{
    FSM_ASSERT(fsm);
    FSM_ASSERT(value);
    FSM_ASSERT(free_value);
    if (!fsm || !value || !free_value)
        return FU_ERR_BAD_ARG;
    value->len = kRecordLen;
    value->data = FU_MALLOC(FU_MEM_kesk_data, kRecordLen);
    if (!value->data) {
        FSM_LOG_ERROR(__func__, __LINE__, "fu_fsm_to_kesk_datum: (Error) malloc failure - size(%d)\n", (int)kRecordLen);
        return FU_ERR_NO_MEMORY;
    }
    // The swap works on a copy, so the live FSM keeps its values in host order.
    fu_fsm_kesk_data_t persisted = fsm->kesk_data;
    if (net_order())
        swap_record(&persisted);
    // Zero-initialised so that the bytes after the persisted part are written as zeros and not as
    // leftover memory.
    fu_fsm_kesk_record_t rec{};
    static_assert(sizeof persisted == offsetof(fu_fsm_kesk_record_t, zero), "twelve persisted bytes");
    memcpy(&rec, &persisted, sizeof persisted);
    memcpy(value->data, &rec, sizeof rec);
    *free_value = 1;
    return FU_OK;
}

extern "C" u32 fu_kesk_datum_to_fsm(const kesk_datum_t *value, fu_fsm_t *fsm)
{
    FSM_ASSERT(value);
    FSM_ASSERT(fsm);
    // A value too short for the record is refused as well.
    if (!value || !fsm || !value->data || value->len < sizeof(fu_fsm_kesk_data_t))
        return FU_ERR_BAD_ARG;
    // Only the persisted part is read; a value that ends right after it, without the zero tail, is
    // accepted too.
    memcpy(&fsm->kesk_data, value->data, sizeof fsm->kesk_data);
    if (net_order())
        swap_record(&fsm->kesk_data);
    // The list of outstanding responses is not part of the record, so the restored FSM starts with
    // none. The old pointer is overwritten without being freed.
    fsm->ctx.num_out_res = 0;
    fsm->ctx.out_res_list = nullptr;
    return FU_OK;
}

// Stops at the first failure and returns its code; keys queued before that point are not withdrawn
// here.
extern "C" u32 fu_fsm_add_fsm_keys_to_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm)
{
    if (!ctx || !fsm) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    kesk_datum_t *record = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
    if (!record) {
        FSM_KEY_DEBUG(fsm, "%s: (Error) malloc failure, size(%d)\n", __func__, 8);
        return FU_ERR_NO_MEMORY;
    }
    u32 free_data = 0;
    u32 rc = fu_fsm_to_kesk_datum(fsm, record, &free_data);
    if (rc != FU_OK) {
        // The conversion fails before a buffer is attached, so only the datum itself needs
        // freeing.
        FU_FREE(record);
        log_failure(fsm, __func__, "fu_fsm_to_kesk_datum", rc);
        return rc;
    }
    rc = fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, fsm->kesk_type, &fsm->key, 0, record, free_data);
    if (rc != FU_OK) {
        // A refused add leaves the datum with this function; after a successful one the context
        // owns it.
        free_datum(record);
        log_failure(fsm, __func__, "fu_add_kesk_data", rc);
        return rc;
    }
    for (fu_fsm_key_list_t *k = fsm->extra_keys; k; k = k->next) {
        // A separate copy for each key, because each queued datum is handed over with its free
        // flag set and so needs its own buffer.
        kesk_datum_t *copy = nullptr;
        rc = fu_kesk_datum_copy(record, &copy);
        if (rc != FU_OK) {
            FSM_ASSERT(0);
            log_failure(fsm, __func__, "fu_add_kesk_data", rc);
            return rc;
        }
        rc = fu_tenx_add_kesk_data(fu_global.tenx_id, ctx, k->kesk_type, &k->key, 0, copy, 1);
        if (rc != FU_OK) {
            free_datum(copy);
            log_failure(fsm, __func__, "fu_add_kesk_data", rc);
            return rc;
        }
    }
    return FU_OK;
}

extern "C" u32 fu_fsm_del_fsm_keys_from_kesk(fu_fsm_context_t *ctx, fu_fsm_t *fsm)
{
    if (!ctx || !fsm) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 rc = fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, ctx, fsm->kesk_type, &fsm->key, 0);
    // The loop condition ends the walk at the first failure, so rc still holds that failure for
    // the log line and the caller.
    for (fu_fsm_key_list_t *k = fsm->extra_keys; rc == FU_OK && k; k = k->next)
        rc = fu_tenx_add_kesk_key_to_delete(fu_global.tenx_id, ctx, k->kesk_type, &k->key, 0);
    if (rc != FU_OK)
        log_failure(fsm, __func__, "fu_add_kesk_data", rc);
    return rc;
}

extern "C" u32 fu_pavo_wrap_add_fsm_kesk_data(fu_gwrap_t *wrapper, fu_fsm_t *fsm)
{
    // Only the wrapper and its context are checked here; a null fsm is refused by the function
    // called below.
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_fsm_add_fsm_keys_to_kesk(wrapper->ctx, fsm);
}

extern "C" u32 fu_pavo_wrap_add_fsm_kesk_key_to_delete(fu_gwrap_t *wrapper, fu_fsm_t *fsm)
{
    if (!wrapper || !wrapper->ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_fsm_del_fsm_keys_from_kesk(wrapper->ctx, fsm);
}
