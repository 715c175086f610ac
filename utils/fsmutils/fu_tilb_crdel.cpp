// Create and delete notifications of the shared databases: the encoded
// create/delete message followed by the database's context (the current
// form), or the encoded message alone (the older form).
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>
#include <string.h>

#include "fsm.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"
#include "kelvo_client.h"
#include "pavo.h"

// Tells others that a database entry was created or deleted, by packing the action and the entry's
// URI into a message and sending it under the entry's cr_del_opc. The current path hands message
// and context to pavo as a two-part iov in the send options, while the older path passes the
// message as a plain payload. Both need the tenx's queue to send and use multicast for entries
// flagged global. The sending function owns the buffers: it frees them after the send, and also
// when preparing them failed partway.
FU_ASSERT_SIZE_I386(fu_tilb_crdel_msg_t, 8);

namespace {

// The encoded create/delete message of the entry in a new buffer (*buf,
// *len); the codec's code after kelvo_tilb_assert when it fails.
u32 encode_message(fu_tilb_pentry_t *entry, u32 action, void **buf, u32 *len, const char *fn, int line)
{
    // The message borrows entry->uri without copying it, so the entry must stay alive until the
    // encoding is done.
    fu_tilb_crdel_msg_t message;
    memset(&message, 0, sizeof message);
    message.action = action;
    message.uri = entry->uri;
    u32 size = fu_tilb_create_del_msg_get_tlv_sz();
    *buf = FU_MALLOC(FU_MEM_tilb_create_del_msg_t, size ? size : 1);
    if (!*buf)
        return FU_ERR_NO_MEMORY;
    *len = size;
    u32 word = 0;
    void *place = *buf; // the codec may move its cursor; the buffer stays ours
    // The codec gets the length by pointer, so the value it leaves in *len is what the callers
    // send. A failed encoding still leaves *buf allocated for the caller to free.
    u32 rc = fu_tilb_create_del_msg_to_tlv(&message, &place, len, 0, &word, 1);
    if (rc != FU_OK)
        kelvo_tilb_assert(0, fn, line);
    return rc;
}

// The notification of a global database to its multicast address: the
// send's result.
u32 send_mcast(const char *fn, u32 queue, const fu_tilb_pentry_t *entry, void *payload, u32 len,
               pavo_send_opts_t *opts)
{
    opts->mode = PAVO_SEND_MODE_MCAST;
    int sent = fu_pavo_send(queue, entry->mcast_addr, 0, entry->cr_del_opc, payload, len, nullptr, nullptr, opts);
    if (sent == -1)
        FSM_LOG_ERROR(fn, __LINE__, "(Error) in pavo_send rcode[%d] to node 0x%x, sap %d\n",
                      pavo_errno_get(fu_global.pavo_q), entry->mcast_addr, 0);
    // A failed send, -1, comes back as 0xffffffff in the unsigned result.
    return (u32)sent;
}

// Skips null, so a sender can call it for both buffers no matter how far the preparation got.
void free_if(void **p)
{
    if (p && *p)
        fu_int_free(__FILE__, __LINE__, "fu_tilb_send_crdel_notif_ver", p);
}

}  // namespace

// Fills iov and opts but sends nothing. On success the caller owns both buffers and must keep them
// and the iov array until the send is over, since opts points at them. After a failure *msg_buf
// may still hold memory, so the caller frees on that path too. Its pointers must start as null,
// because a bad argument returns before either is written.
extern "C" u32 fu_tilb_prepare_create_del_notif(fu_tilb_pentry_t *entry, u32 action, pavo_send_opts_t *opts,
                                               struct iovec iov[2], void **msg_buf, void **ctx_buf)
{
    const char *fn = __func__;
    if (!entry || !opts || !iov || !msg_buf || !ctx_buf) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *ctx_buf = nullptr;
    u32 length = 0;
    u32 rc = encode_message(entry, action, msg_buf, &length, fn, __LINE__);
    if (rc != FU_OK)
        return rc;

    u32 ctx_len = 0;
    // The length comes first because it sizes the buffer that tilb_set_context receives. A length
    // of 0 still asks for one byte, so an empty context does not become a zero-size allocation.
    rc = tilb_get_context_len(entry->uri, &ctx_len);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_get_context_len() for %s\n", rc, entry->uri);
        return rc;
    }
    printf("%s: uri %s ctxtlen %d\n", fn, entry->uri, (int)ctx_len);
    *ctx_buf = FU_MALLOC(FU_MEM_tilb_create_del_msg_t, ctx_len ? ctx_len : 1);
    if (!*ctx_buf) {
        FSM_LOG_ERROR(fn, __LINE__, "failed to alloc mem for %d bytes\n", (int)ctx_len);
        return FU_ERR_NO_MEMORY;
    }
    rc = tilb_set_context(entry->uri, *ctx_buf);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_set_context() for (%s)\n", rc, entry->uri);
        FU_FREE(*ctx_buf);
        return rc;
    }

    // The message goes first and the context second: with 24 and 100 bytes the send carries 124,
    // the message in bytes 0 to 23.
    iov[0] = {*msg_buf, length};
    iov[1] = {*ctx_buf, ctx_len};
    opts->iov = iov;
    opts->iov_count = 2;
    opts->iov_valid = 1;
    // Sets sync for the delete of a shared entry that is neither GLOBAL nor GGTILB, while the
    // supervisor state is 1. Otherwise the field keeps the caller's value, which is why the
    // options must be zeroed beforehand.
    if (action == FU_TILB_CRDEL_ACTION_DELETE && !(entry->flags & (FU_TILB_FLAG_GLOBAL | FU_TILB_FLAG_GGTILB)) &&
        (entry->flags & FU_TILB_FLAG_SHARED) && hadro_supstate_get() == 1)
        opts->sync = 1;
    FSM_LOG_ERROR(fn, __LINE__, "action %d sent out for uri %s (siz %d + %d)\n", (int)action, entry->uri,
                  (int)ctx_len, (int)(length + ctx_len));
    return FU_OK;
}

extern "C" u32 fu_tilb_send_create_delete_notifn(u16 tenx, u32 type, fu_tilb_pentry_t *entry, u32 action)
{
    return fu_tilb_send_crdel_notif_ver(tenx, type, entry, action);
}

extern "C" u32 fu_tilb_send_crdel_notif_ver(u16 tenx, u32, fu_tilb_pentry_t *entry, u32 action)
{
    const char *fn = __func__;
    if (!entry) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    pavo_send_opts_t opts;
    memset(&opts, 0, sizeof opts);
    opts.mode = PAVO_SEND_MODE_NOTIFY;
    struct iovec iov[2];
    void *msg_buf = nullptr, *ctx_buf = nullptr;
    u32 rc = fu_tilb_prepare_create_del_notif(entry, action, &opts, iov, &msg_buf, &ctx_buf);
    if (rc != FU_OK) {
        free_if(&msg_buf);
        free_if(&ctx_buf);
        return rc;
    }

    // A global database is announced from an active supervisor only.  No
    // queue, no send: the failed look-up is the result.
    const bool global = (entry->flags & FU_TILB_FLAG_GLOBAL) != 0;
    u32 queue = 0;
    // A global entry with a supervisor state other than 1 counts as success: nothing is sent, and
    // the queue is not looked up.
    if (global && hadro_supstate_get() != 1) {
        rc = FU_OK;
    } else if (!fu_tilb_tenx_queue(tenx, &queue)) {
        rc = FU_ERR_FAILURE;
    } else if (global) {
        // The payload is null with length 0 because message and context travel through opts.iov.
        // send_mcast replaces the NOTIFY mode set above.
        rc = send_mcast(fn, queue, entry, nullptr, 0, &opts);
    } else {
        int sent = fu_pavo_send(queue, FU_PAVO_DEFAULT_DEST, 0, entry->cr_del_opc, nullptr, 0, nullptr, nullptr,
                                &opts);
        if (sent == -1)
            FSM_LOG_ERROR(fn, __LINE__, "(Error) in pavo_send_notify rcode[%d]\n", pavo_errno_get(fu_global.pavo_q));
        rc = (u32)sent;
    }
    // Every branch above ends here, so the buffers are released whether or not a send took place.
    free_if(&msg_buf);
    free_if(&ctx_buf);
    printf("%s: sent\n", fn);
    return rc;
}

// Sends the message without the database's context. Unlike the current form, it does not consult
// the supervisor state before a multicast.
extern "C" u32 fu_tilb_send_create_delete_notif_old(u16 tenx, u32, fu_tilb_pentry_t *entry, u32 action)
{
    const char *fn = __func__;
    if (!entry) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    void *msg_buf = nullptr;
    u32 length = 0;
    u32 rc = encode_message(entry, action, &msg_buf, &length, fn, __LINE__);
    u32 queue = 0;
    // A failed encoding skips the queue and the send, keeps its code in rc and still reaches the
    // free below.
    if (rc == FU_OK) {
        if (!fu_tilb_tenx_queue(tenx, &queue)) {
            rc = FU_ERR_FAILURE;
        } else if (entry->flags & FU_TILB_FLAG_GLOBAL) {
            pavo_send_opts_t opts;
            memset(&opts, 0, sizeof opts);
            rc = send_mcast(fn, queue, entry, msg_buf, length, &opts);
        } else {
            int sent = fu_pavo_send_notify(queue, entry->cr_del_opc, msg_buf, length, nullptr);
            if (sent == -1)
                FSM_LOG_ERROR(fn, __LINE__, "(Error) in pavo_send_notify rcode[%d]\n",
                              pavo_errno_get(fu_global.pavo_q));
            rc = (u32)sent;
        }
    }
    free_if(&msg_buf);
    printf("%s: action %d sent out for uri %s\n", fn, (int)action, entry->uri ? entry->uri : "");
    return rc;
}
