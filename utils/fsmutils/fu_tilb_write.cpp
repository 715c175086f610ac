// The publisher's transactional write of a write context: validation of its
// databases, the write-call arrays, one write of every database, the mirror
// to the standby, the update notification that carries the databases'
// context in front of the application's payload, and the confirmation (or
// discard) of the pending writes.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "pavo.h"

// One walk over a context's list table drives each stage here: validation counts the databases,
// and the URI array and write-call array are built from it in the same table order, so an index
// means the same database in each. The notify function writes first, mirrors to the standby, then
// lays out one header buffer, sends it and confirms each pending token. The Write record owns what
// is allocated on that path, and its fail() turns an error after the write into a discard. The
// standby commit shares the validation, array filling and array freeing, so a change to their
// ownership rules affects both sides.
FU_ASSERT_SIZE_I386(fu_tilb_update_msg_hdr_t, 12);

namespace {

// Three entries cover the header, the payload and one entry of the caller without an allocation; a
// longer scatter list goes to the heap.
constexpr u32 kLocalIovecs = 3;

// Calls fn(list, key) for each list of the context's list table in table
// order while fn returns true.
template <typename Fn>
void for_each_table_list(fu_fsm_context_t *ctx, Fn fn)
{
    fu_hashtable_t *ht = &ctx->kesk_list_ht;
    u32 key = 0;
    void *data = nullptr;
    // An empty table ends the walk without a call to fn, so callers see a context without lists as
    // zero databases rather than as an error.
    if (ht->size == 0 || fu_hashtable_get_first(ht, &key, &data) != FU_OK)
        return;
    // get_first has already delivered the first list, hence the test at the end. The next step
    // starts from the current key, and a false from fn stops the walk but reports nothing; callers
    // keep the reason in a captured rc.
    do {
        if (!fn(static_cast<fu_kesk_list_t *>(data), key))
            return;
    } while (fu_hashtable_traverse(ht, key, &key, &data) == FU_OK);
}

// The checks of one database of a write beyond the first.
u32 check_further(const fu_tilb_pentry_t *e, u32 opc, u32 tag)
{
    if (!(e->flags & FU_TILB_FLAG_SHARED))
        return FU_ERR_TILB_WRITE_NOT_SHARED;
    if (e->flags & FU_TILB_FLAG_GLOBAL)
        return FU_ERR_TILB_GLOBAL_NOTIFY;
    // The caller refuses a second database while the first has no tag, so tag is non-zero here.
    // With a first tag of 7, a database tagged 7 passes and one tagged 9 ends the write with
    // FU_ERR_TILB_COMMON_TAG.
    if (!(e->flags & FU_TILB_FLAG_COMMON_TAG) || e->cmn_tag != tag)
        return FU_ERR_TILB_COMMON_TAG;
    // Opcode 0 gets no exemption here, unlike for the first database: a write of several databases
    // needs an opcode that each further one has registered.
    if (!e->update_opc || !fu_tilb_is_opc_present(e->update_opc, e->num_update_opc, opc))
        return FU_ERR_TILB_OPC_NOT_REGISTERED;
    return FU_OK;
}

}  // namespace

// Checks every list of the context against the rules for one write, then optionally returns the
// URIs. An empty context passes with a count of 0 and a null array. On success the caller owns the
// array and releases it with FU_FREE, but the strings in it still belong to the database entries
// and must not be freed.
extern "C" u32 fu_tilb_validate_info(u16 tenx, fu_fsm_context_t *ctx, u32 notify, u32 opc, u32 *count,
                                    char ***uris)
{
    const char *fn = __func__;
    // Both outputs are reset before the first check, so after a failure the caller finds 0 and
    // null and has nothing to release.
    if (count)
        *count = 0;
    if (uris)
        *uris = nullptr;
    if (!ctx) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 n = 0, tag = 0, rc = FU_OK;
    for_each_table_list(ctx, [&](fu_kesk_list_t *, u32 key) {
        // The table key packs the tenx in its high 16 bits and the list type in its low 16: key
        // 0x00020005 is type 5 of tenx 2.
        const u16 list_tenx = (u16)(key >> 16);
        // Every database of a write belongs to the tenx written: a list of
        // another tenx would be written without being mirrored.
        if (list_tenx != tenx) {
            FSM_ASSERT(0);
            rc = FU_ERR_BAD_ARG;
            return false;
        }
        // Without a notification only a single database may be written; the second list met ends
        // the walk.
        if (n > 0 && notify == 0) {
            rc = FU_ERR_TILB_MULTI_GLOBAL;
            return false;
        }
        // tag still holds the first database's value, and 0 means that it has none to share, so
        // nothing can be written along with it.
        if (n > 0 && tag == 0) {
            rc = FU_ERR_TILB_COMMON_TAG;
            return false;
        }
        fu_tilb_pentry_t *e = fu_tilb_entry_find(list_tenx, key & 0xffffu);
        if (!e) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: tilb key not found for tenx: 0x%x\n", fn, tenx);
            rc = FU_ERR_TILB_NOT_FOUND;
            return false;
        }
        // The first database fixes the kind of write: notify 1 needs a non-global one and notify 0
        // a global one. Its opcode is looked up only when notify is 1 and opc is not 0, so opcode
        // 0 passes for a lone database.
        if (n == 0) {
            if (!(e->flags & FU_TILB_FLAG_SHARED))
                rc = FU_ERR_TILB_WRITE_NOT_SHARED;
            else if ((e->flags & FU_TILB_FLAG_GLOBAL) && notify == 1)
                rc = FU_ERR_TILB_GLOBAL_NOTIFY;
            else if (!(e->flags & FU_TILB_FLAG_GLOBAL) && notify == 0)
                rc = FU_ERR_TILB_NOT_GLOBAL;
            else if (notify == 1 && opc != 0 &&
                     (!e->update_opc || !fu_tilb_is_opc_present(e->update_opc, e->num_update_opc, opc)))
                rc = FU_ERR_TILB_OPC_NOT_REGISTERED;
            tag = (e->flags & FU_TILB_FLAG_COMMON_TAG) ? e->cmn_tag : 0;
        } else {
            rc = check_further(e, opc, tag);
        }
        n++;
        return rc == FU_OK;
    });
    if (rc != FU_OK)
        return rc;
    // The count is stored only after the whole walk has passed, since n also counts a database
    // that failed its check.
    if (count)
        *count = n;
    if (!uris || n == 0)
        return FU_OK;
    char **array = static_cast<char **>(FU_MALLOC(FU_MEM_fu_tilb_uri_array, n * (u32)sizeof(char *)));
    if (!array)
        return FU_ERR_NO_MEMORY;
    u32 filled = 0;
    // A second walk is needed because the array can be sized only once the first has counted the
    // databases. The guard keeps it from writing past n slots.
    for_each_table_list(ctx, [&](fu_kesk_list_t *, u32 key) {
        if (filled == n)
            return false;
        fu_tilb_pentry_t *e = fu_tilb_entry_find((u16)(key >> 16), key & 0xffffu);
        array[filled++] = e ? e->uri : nullptr;
        return true;
    });
    FSM_ASSERT(filled == n);
    *uris = array;
    return FU_OK;
}

// Turns one list into the operations of one database. The operations array becomes the property of
// out, while its keys and data pointers still refer to the list's nodes, so the context must
// outlive the write call.
extern "C" u32 fu_tilb_fill_uri_list_ops_entry(u16 tenx, fu_kesk_list_t *list, tilb_uri_list_ops_t *out)
{
    if (!list || !out) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // Clearing first leaves out->ops null on the failures below, so a failed slot owns nothing.
    memset(out, 0, sizeof *out);
    u32 ops = 0;
    for (const fu_kesk_data_node_t *n = list->data_list; n; n = n->next)
        ops++;
    for (const fu_kesk_delete_key_node_t *n = list->delete_key_list; n; n = n->next)
        ops++;
    // A list with neither data nor deletions has no operation to write and is refused rather than
    // sent as an empty array.
    if (ops == 0) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    auto *array = static_cast<tilb_kesk2_list_ops_t *>(
        FU_MALLOC(FU_MEM_tilb_kesk2_list_ops_t, ops * (u32)sizeof(tilb_kesk2_list_ops_t)));
    if (!array) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) Malloc failure size %d\n", (int)(ops * 12));
        return FU_ERR_NO_MEMORY;
    }
    u32 i = 0;
    // Sets come before deletions, each in list order: two data nodes and one delete key give SET,
    // SET, DELETE.
    for (fu_kesk_data_node_t *n = list->data_list; n; n = n->next)
        array[i++] = {FU_TILB_OP_SET, n->key, n->data};
    for (fu_kesk_delete_key_node_t *n = list->delete_key_list; n; n = n->next)
        array[i++] = {FU_TILB_OP_DELETE, n->key, nullptr};
    fu_tilb_pentry_t *e = fu_tilb_entry_find(tenx, list->type);
    FSM_ASSERT(e && (e->flags & FU_TILB_FLAG_SHARED));
    out->uri = e ? e->uri : nullptr;
    out->ops = array;
    out->num_ops = ops;
    return FU_OK;
}

// Builds one slot per database; count must be the one validation returned for the same unchanged
// context. A count of 0 is refused, so an empty context that passed validation stops here, before
// anything is written.
u32 fu_tilb_fill_uri_list_ops(fu_fsm_context_t *ctx, u32 count, tilb_uri_list_ops_t **out)
{
    if (!ctx || count == 0 || !out) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *out = nullptr;
    auto *array = static_cast<tilb_uri_list_ops_t *>(
        FU_MALLOC(FU_MEM_tilb_uri_list_ops_t, count * (u32)sizeof(tilb_uri_list_ops_t)));
    if (!array) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) Malloc failed size %d\n", (int)(count * 12));
        return FU_ERR_NO_MEMORY;
    }
    u32 filled = 0, rc = FU_OK;
    for_each_table_list(ctx, [&](fu_kesk_list_t *list, u32 key) {
        if (filled == count)
            return false;
        rc = fu_tilb_fill_uri_list_ops_entry((u16)(key >> 16), list, &array[filled]);
        if (rc != FU_OK)
            return false;
        filled++;
        return true;
    });
    if (rc != FU_OK) {
        // Only the slots before the failing one hold an operations array, so filled, not count,
        // bounds the release.
        fu_tilb_free_uri_list_ops(array, filled);
        return rc;
    }
    FSM_ASSERT(filled == count);
    *out = array;
    return FU_OK;
}

// Accepts a null array, which lets clean-up code call it whether or not the filling succeeded. It
// frees the arrays only, not the keys and data they refer to.
void fu_tilb_free_uri_list_ops(tilb_uri_list_ops_t *array, u32 count)
{
    if (!array)
        return;
    for (u32 i = 0; i < count; i++)
        if (array[i].ops)
            FU_FREE(array[i].ops);
    FU_FREE(array);
}

extern "C" u32 fu_discard_tilb_write(char **uris, u32 count)
{
    u32 rc = FU_OK;
    if (!uris)
        return rc;
    // The loop does not stop at a failed token, so the remaining databases still get their
    // discard.
    for (u32 i = 0; i < count; i++) {
        rc = tilb_discard_token(uris[i]);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x from tilb_discard_token for %s\n", rc,
                          uris[i] ? uris[i] : "");
            FSM_ASSERT(0);
        }
    }
    return rc;
}

namespace {

// What one write holds until its clean-up.
struct Write {
    // Borrowed from the caller, yet emptied by the destructor through fu_tilb_context_cleanup.
    fu_fsm_context_t *ctx;
    // Length of both uris and ops; the discard and the release of ops rely on it.
    u32 count = 0;
    char **uris = nullptr;
    tilb_uri_list_ops_t *ops = nullptr;
    u8 *hdr = nullptr;
    struct iovec local_iov[kLocalIovecs];
    struct iovec *heap_iov = nullptr;
    bool written = false; // the service holds a pending write of every database

    explicit Write(fu_fsm_context_t *c) : ctx(c) {}

    // A failure after the write: the pending writes are dropped, so that no
    // database is left neither confirmed nor discarded.
    u32 fail(u32 rc)
    {
        if (written) {
            u32 d = fu_discard_tilb_write(uris, count);
            if (d != FU_OK) {
                fprintf(stderr, "%s(%d): (Error) 0x%x returned from fu_discard_tilb_write\n",
                        "fu_tenx_tilb_write_and_notify_local", __LINE__, d);
                FSM_LOG_ERROR("fu_tenx_tilb_write_and_notify_local", __LINE__,
                              "(Error) 0x%x returned from fu_discard_tilb_write\n", d);
            }
            // Cleared so that a second call cannot discard the same tokens again.
            written = false;
        }
        // The caller gets the error that caused the failure; a discard error is only logged.
        return rc;
    }

    ~Write()
    {
        if (uris)
            FU_FREE(uris);
        if (hdr)
            FU_FREE(hdr);
        if (heap_iov)
            FU_FREE(heap_iov);
        fu_tilb_context_cleanup(ctx);
        // May follow the context's clean-up, because it never reads the keys and data that the
        // operations point to.
        fu_tilb_free_uri_list_ops(ops, count);
    }
};

}  // namespace

extern "C" u32 fu_tenx_tilb_write_and_notify_local(u16 tenx, fu_fsm_context_t *ctx, u32 app_sap, u32 node, u32 sap,
                                                  u32 opc, void *payload, u32 len, void *out_ref,
                                                  pavo_send_opts_t *send_opts)
{
    const char *fn = __func__;
    u32 count = 0;
    char **uris = nullptr;
    u32 rc = fu_tilb_validate_info(tenx, ctx, 1, opc, &count, &uris);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_validate_info returned 0x%x\n", rc);
        return rc;
    }
    // From here each return frees the URIs and cleans the context up through the destructor. A
    // failed validation has returned before this, leaving the context as it was.
    Write w(ctx);
    w.count = count;
    w.uris = uris;

    // The scatter list is sized before anything is written: a notification
    // that cannot be sent must not leave a write behind.
    const u32 caller_iov = send_opts ? send_opts->iov_count : 0;
    if (caller_iov && !send_opts->iov) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) iovec entries %d without a list\n", (int)caller_iov);
        return FU_ERR_BAD_ARG;
    }
    // Computed in 64 bits so that a huge caller count cannot wrap to a small number and pass the
    // limit. A payload and two caller entries need 1 + 1 + 2 = 4, one more than the local array
    // holds.
    const u64 needed = 1u + (payload ? 1u : 0u) + (u64)caller_iov;
    if (needed > FU_TILB_MAX_IOVEC) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) iovec entries needed %d, allowed 8\n", (int)needed);
        return FU_ERR_TILB_TOO_MANY_IOVECS;
    }

    rc = fu_tilb_fill_uri_list_ops(ctx, count, &w.ops);
    if (rc != FU_OK)
        return rc;
    rc = tilb_write_ex(w.ops, (u8)count);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from tilb_write_ex\n", rc);
        return rc;
    }
    w.written = true;

    // Mirrored before the notification goes out, because the standby replays the messages it holds
    // when that notification reaches it.
    if (fu_is_sync_kesk_to_standby_enabled()) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s:Invoking KESK sync %d\n", fn, tenx);
        fu_send_sync_to_standby(ctx, tenx);
    }

    u32 ctx_size = 0;
    if (count == 1) {
        rc = tilb_get_context_len(uris[0], &ctx_size);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: tilb_get_context_len ret_val 0x%x, context_sz %d \n", fn, rc,
                      (int)ctx_size);
    } else {
        rc = tilb_get_context_len_ex(uris, count, &ctx_size);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: tilb_get_context_len_ex ret_val 0x%x, context_sz %d \n", fn, rc,
                      (int)ctx_size);
    }
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, count == 1 ? "(Error) tilb_get_context_len returned 0x%x\n"
                                               : "(Error) tilb_get_context_len_ex returned 0x%x\n",
                      rc);
        return w.fail(rc);
    }

    // The TLV size is asked for while both size fields are still zero, as they can be filled in
    // only once it is known. With a context of 100 bytes and a TLV of 20 the header is 100 + 4 +
    // 20 = 124, and a 50-byte payload makes the total 174.
    fu_tilb_update_msg_hdr_t record = {ctx_size, 0, 0};
    const u32 tlv_size = fu_tilb_update_msg_hdr_get_tlv_sz(&record);
    const u64 hdr_size = (u64)ctx_size + 4 + tlv_size;
    // The sum is formed in 64 bits, so that the two casts to 32 bits below cannot cut a size
    // short.
    if (hdr_size + len > UINT32_MAX) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) Malloc failure size %d\n", (int)hdr_size);
        return w.fail(FU_ERR_NO_MEMORY);
    }
    record.hdr_size = (u32)hdr_size;
    record.total_size = record.hdr_size + len;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: ret_val[%d] update_hdr_buf_sz[%d]\n", fn, (int)rc,
                  (int)record.hdr_size);
    w.hdr = static_cast<u8 *>(FU_MALLOC_UNCLEARED(FU_MEM_update_msg_hdr_buffer, record.hdr_size));
    if (!w.hdr) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) Malloc failure size %d\n", (int)record.hdr_size);
        return w.fail(FU_ERR_NO_MEMORY);
    }
    // The buffer was allocated uncleared; the fill gives known contents to bytes that the later
    // steps may leave untouched.
    memset(w.hdr, 0xff, record.hdr_size);

    struct iovec *iov = w.local_iov;
    if (needed > kLocalIovecs) {
        w.heap_iov = static_cast<struct iovec *>(
            FU_MALLOC(FU_MEM_update_msg_iovec, (u32)needed * (u32)sizeof(struct iovec)));
        if (!w.heap_iov) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) Malloc failure size %d\n", (int)(needed * sizeof(struct iovec)));
            return w.fail(FU_ERR_NO_MEMORY);
        }
        iov = w.heap_iov;
    }
    u32 filled = 0;
    // The entry refers to the header buffer before its contents exist. Context, flag word and TLV
    // are put in place below, and all three must be there before the send.
    iov[filled++] = {w.hdr, record.hdr_size};
    if (payload)
        iov[filled++] = {payload, len};
    for (u32 i = 0; i < caller_iov; i++)
        iov[filled++] = send_opts->iov[i];
    FSM_ASSERT(filled == needed);

    // The options are copied so that the caller's structure stays unchanged when the list is
    // replaced by the merged one.
    pavo_send_opts_t opts;
    memset(&opts, 0, sizeof opts);
    if (send_opts)
        opts = *send_opts;
    else
        opts.mode = PAVO_SEND_MODE_NOTIFY;
    opts.iov = iov;
    opts.iov_count = filled;

    if (count == 1) {
        rc = tilb_set_context(uris[0], w.hdr);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from tilb_set_context\n", rc);
            return w.fail(rc);
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: called tilb_set_context ret_val 0x%x \n", fn, rc);
    } else {
        rc = tilb_set_context_ex(uris, count, w.hdr);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from tilb_set_context_ex\n", rc);
            return w.fail(rc);
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: called tilb_set_context_ex ret_val 0x%x \n", fn, rc);
    }

    const u32 flag_word = 1;
    // Copied bytewise because ctx_size need not be a multiple of four, so the word may be
    // unaligned.
    memcpy(w.hdr + ctx_size, &flag_word, sizeof flag_word);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: ret_val[%d] update_hdr_buf_sz[%d] tilb_context_sz[%d]\n", fn, (int)rc,
                  (int)record.hdr_size, (int)ctx_size);
    // The TLV takes the rest of the buffer: with the 124-byte header above it starts at offset 104
    // with room for 20 bytes.
    void *place = w.hdr + ctx_size + 4;
    u32 room = record.hdr_size - ctx_size - 4;
    u32 extra = 0;
    rc = fu_tilb_update_msg_hdr_to_tlv(&record, &place, &room, 0, &extra, 1);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_update_msg_hdr_to_tlv returned 0x%x\n", rc);
        return w.fail(rc);
    }

    opts.sync = 1;
    opts.iov_valid = 1;
    // The queue index counts from zero, so tenx 1 uses index 0.
    const u32 queue = pavo_tenx_fd_get(PAVO_TENX_FD_QUEUE, (u8)(tenx - 1), pavo_sap_get((int)app_sap));
    // The direct payload arguments stay null and 0, since header, payload and caller entries all
    // travel in the scatter list.
    int sent = fu_pavo_send(queue, node, sap, opc, nullptr, 0, static_cast<pavo_msg_t *>(out_ref), nullptr,
                            &opts);
    if (sent == -1) {
        // A failed send always fails the write, also when the transport keeps
        // no error number.
        int err = pavo_errno_get(app_sap);
        rc = err ? (u32)err : FU_ERR_FAILURE;
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x returned from fu_pavo_send\n", rc);
        // In state 1 the pending writes are discarded and the send error returned. In other states
        // control falls through to the confirmation, where rc is reset, so the caller sees the
        // result of the confirmation and not the send error.
        if (hadro_supstate_get() == 1)
            return w.fail(rc);
        // Off an active supervisor the write is kept: readers catch up by
        // the token query.
    } else {
        printf("%s: tilburi %s updateopc %d (%s)\n", fn, uris[0] ? uris[0] : "", (int)opc, fu_opc_name(opc));
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Sent notification = %s\n", fu_opc_name(opc));
    }

    // Confirmation starts here, and the tokens must no longer be treated as open to discard.
    w.written = false;
    rc = FU_OK;
    for (u32 i = 0; i < count; i++) {
        u32 d = tilb_write_done(uris[i]);
        if (d != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x from tilb_write_done for %s\n", d, uris[i] ? uris[i] : "");
            FSM_ASSERT(0);
            rc = d;
            break;
        }
    }
    return rc;
}
