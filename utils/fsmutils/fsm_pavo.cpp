// Transport wrappers: receive, send, notify, respond and release through the
// transport, with their event-history records, trace and error injection, and
// the per-opcode filter of the event history.
#include "fsm.h"

#include <arpa/inet.h>
#include <errno.h>

#include "durno.h"
#include "fu_debug.h"
#include "fu_debug_diag.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"
#include "kelvo_client.h"
#include "loqet.h"
#include "mirbo.h"
#include "welk.h"

namespace {

// History kinds and trace directions are separate numberings: a send is 4 in the history and 1 in
// the trace, so the two must not be mixed in a call to record.
constexpr u32 kHistRecv = 3;
constexpr u32 kHistSend = 4;
constexpr u32 kTraceRecv = 0;
constexpr u32 kTraceSend = 1;

// The service type of the response wrapper, asked once it is known.
u32 tenx_srv_type;

// Gives null both for an opcode without an entry and for a failed lookup; callers treat the two
// alike. The entry still belongs to the table.
fu_pavo_msg_info_t *msg_info(u32 opcode)
{
    void *data = nullptr;
    if (fu_hashtable_find(&fu_global.pavo_msg_info_ht, opcode, &data) != FU_OK)
        return nullptr;
    return static_cast<fu_pavo_msg_info_t *>(data);
}

// The history record and trace of a message sent or received successfully,
// unless its opcode is kept out of the history.
void record(u32 kind, u32 opcode, const pavo_msg_t *msg, u32 direction)
{
    // An opcode without an entry is recorded; only the flag keeps it out, and it then suppresses
    // the trace as well.
    const fu_pavo_msg_info_t *info = msg_info(opcode);
    if (info && (info->flags & FU_OPC_NO_EV_HIST))
        return;
    mirbo_hist_pavo_event(kind, msg, 0, 0);
    if (fu_global.pavo_trace == 1)
        loqet_wrap_pavo_all_filter(direction, 0, 0, 0, 0, msg);
}

// Hands the sent message to the caller, or releases it at once.
int hand_over(u32 sap, pavo_msg_t *local, pavo_msg_t *sent_msg)
{
    // The caller gets a plain structure copy and with it the duty to release the message. Without
    // sent_msg the result of the drop becomes the result of the whole send.
    if (sent_msg) {
        *sent_msg = *local;
        return 0;
    }
    return fu_pavo_drop(sap, local);
}

// Sends through the transport; after success records the message and hands
// it over, after a failure lets the caller log it and returns -1 with errno.
template <typename LogFailure>
int send_out(u32 sap, u32 dest_addr, u32 dest_sap, u32 opcode_arg, void *payload, u32 len, pavo_msg_t *request,
             pavo_send_opts_t *opts, u32 hist_opcode, pavo_msg_t *sent_msg, LogFailure log_failure)
{
    pavo_msg_t local{};
    if (pavo_send(sap, dest_addr, dest_sap, opcode_arg, payload, len, &local, request, opts) == -1) {
        // errno is saved around the logger, which may itself change it, so the caller sees the
        // transport's error.
        int err = errno;
        log_failure(err);
        errno = err;
        return -1;
    }
    // Recording comes before the hand-over, which may release the message. hist_opcode is separate
    // from opcode_arg because a response passes 0 to the transport but is recorded under its
    // request's opcode.
    record(kHistSend, hist_opcode, &local, kTraceSend);
    return hand_over(sap, &local, sent_msg);
}

bool injected_drop(u32 opcode, u32 direction, u32 sap, void *handle)
{
    return fu_debug_pavo_rx_tx_drop(opcode, direction, sap, handle) == FU_MSG_CONSUMED;
}

// The tenx that sent a request, from its source node address.
u32 tenx_of_addr(u32 addr)
{
    // Addresses above 0xffffff carry the tenx in bits 16-23, smaller ones in bits 2-7: 0x01030000
    // and 0x0c both give 3.
    return addr > 0xffffffu ? (addr >> 16) & 0xffu : (addr & 0xfcu) >> 2;
}

void apply_ev_hist_filter(const fu_ev_hist_msg_t *req)
{
    u32 opcode = ntohl(req->opcode);
    // Opcodes without a name are ignored, so a request cannot add table entries for them.
    if (!pavo_opc_name_get(opcode))
        return;
    fu_pavo_msg_info_t *info = msg_info(opcode);
    // Flag 0 keeps the opcode out of the history, any other value lets it back in. Only the
    // comparison with zero matters, so the flag needs no byte swap.
    if (req->flag == 0) {
        if (!info) {
            info = static_cast<fu_pavo_msg_info_t *>(FU_MALLOC(FU_MEM_fu_pavo_msg_info_t, sizeof *info));
            if (!info)
                return;
            info->opcode = opcode;
            // Marks an entry that exists only for this filter, which lets the opposite request
            // delete it again.
            info->flags = FU_OPC_EV_HIST_ONLY;
            if (fu_hashtable_insert(&fu_global.pavo_msg_info_ht, opcode, info) != FU_OK) {
                FU_FREE(info);
                return;
            }
        }
        info->flags |= FU_OPC_NO_EV_HIST;
        return;
    }
    if (!info)
        return;
    info->flags &= ~FU_OPC_NO_EV_HIST;
    // With the filter bit cleared, an entry created here is back to exactly this value and goes
    // away; an entry without the mark, or with further flags, stays. It leaves the table before it
    // is freed, so the table never points at released memory.
    if (info->flags == FU_OPC_EV_HIST_ONLY) {
        void *data = nullptr;
        fu_hashtable_delete(&fu_global.pavo_msg_info_ht, opcode, &data);
        FU_FREE(info);
    }
}

}  // namespace

extern "C" int fu_pavo_recv(u32 sap, pavo_msg_t *msg, u32 flags)
{
    int rc = pavo_recv(sap, msg, flags);
    if (rc == -1) {
        int err = errno;
        mirbo_hist_pavo_event(kHistRecv, msg, err, 0);
        errno = err;
        return -1;
    }
    u32 opcode = pavo_opc_get(msg);
    FSM_ASSERT(opcode != 0);
    // The injection check needs the received message's opcode, so it runs after the receive but
    // before record: a dropped message leaves no receive record.
    if (injected_drop(opcode, FU_PAVO_DIR_RX, sap, msg)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: error_injection - fu_pavo_recv pavo recv dropped retval %d\n",
                      __func__, (int)FU_MSG_CONSUMED);
        // The message is not handed on: release it here.
        fu_pavo_drop(sap, msg);
        return -1;
    }
    record(kHistRecv, opcode, msg, kTraceRecv);
    return rc;
}

extern "C" int fu_pavo_send(u32 sap, u32 dest_addr, u32 dest_sap, u32 opcode, void *payload, u32 len,
                            pavo_msg_t *sent_msg, pavo_msg_t *request, pavo_send_opts_t *opts)
{
    // No message exists yet, so the injection check gets an empty one; send_out fills its own.
    pavo_msg_t local{};
    if (injected_drop(opcode, FU_PAVO_DIR_TX, sap, &local)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: error_injection - fu_pavo_send send dropped retval 0x%x \n",
                      __func__, FU_MSG_CONSUMED);
        return -1;
    }
    // Starting at -1 keeps the heartbeat off if the query leaves the value untouched. An injected
    // drop has returned by now and triggers no heartbeat.
    int32_t chassis = -1;
    welk_get_chassis_type(&chassis);
    if (chassis >= 23 && chassis <= 25)
        hadro_try_sending_heartbeat();
    return send_out(sap, dest_addr, dest_sap, opcode, payload, len, request, opts, opcode, sent_msg, [&](int err) {
        FSM_LOG_ERROR("fu_pavo_send", __LINE__, "error in pavo_send for opcode %d: 0x%x\n", (int)opcode, err);
    });
}

extern "C" int fu_pavo_send_notify(u32 sap, u32 opcode, void *payload, u32 len, pavo_msg_t *sent_msg)
{
    pavo_msg_t local{};
    if (injected_drop(opcode, FU_PAVO_DIR_NOTIFY, sap, &local)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: error_injection - fu_pavo_recv pavo recv dropped retval 0x%x\n",
                      __func__, FU_MSG_CONSUMED);
        return -1;
    }
    return send_out(sap, FU_PAVO_DEFAULT_DEST, 0, opcode, payload, len, nullptr, nullptr, opcode, sent_msg,
                    [](int err) { FSM_LOG_ERROR("fu_pavo_send_notify", __LINE__, "error in pavo_send_notify: 0x%x\n", err); });
}

extern "C" int fu_pavo_send_response(u32 sap, void *payload, u32 len, pavo_msg_t *request, pavo_msg_t *sent_msg)
{
    // A missing request yields EINVAL as the return value itself, whereas a failed send yields -1
    // with the code in errno.
    if (!request) {
        FSM_ASSERT(0);
        return EINVAL;
    }
    u32 opcode = pavo_opc_get(request);
    pavo_msg_t local{};
    if (injected_drop(opcode, FU_PAVO_DIR_TX, sap, &local)) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: error_injection - fu_pavo_send_resonse pavo recv dropped retval %d\n",
                      __func__, (int)FU_MSG_CONSUMED);
        return -1;
    }
    // Zero means not asked yet; if the query itself answers 0, the next response asks again.
    if (tenx_srv_type == 0)
        tenx_srv_type = hadro_tenx_srv_type_get();
    // Responses leave through the caller's sap unless the service type calls for the queue of the
    // requesting tenx.
    u32 queue = sap;
    if (tenx_srv_type == HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL) {
        pavo_addr_t src{};
        if (pavo_saddr_get(request, &src) != 0) {
            int err = errno;
            FSM_ASSERT(0);
            // The fallback keeps a failure from returning 0, which would read as success.
            return err ? err : EINVAL;
        }
        // The transport takes the tenx as a zero-based index; a tenx outside
        // 1 to 5 has no queue.
        u32 tenx = tenx_of_addr(src.node_addr);
        // Both an out-of-range tenx and a failed queue lookup end as -1 and share the error path
        // below. Source address 0x0c, for example, gives tenx 3 and asks for index 2.
        int32_t q = -1;
        if (tenx >= 1 && tenx <= FU_TENX_MAX)
            q = pavo_get_tenx_q(sap, (u8)(tenx - 1));
        else
            errno = EINVAL;
        if (q == -1) {
            int err = errno;
            FSM_ASSERT(0);
            FSM_LOG_ERROR(__func__, __LINE__, "Bad TENX q for tenx %d/errno %d\n", (int)tenx, err);
            return err;
        }
        queue = (u32)q;
    }
    return send_out(queue, FU_PAVO_DEFAULT_DEST, 0, 0, payload, len, request, nullptr, opcode, sent_msg, [](int err) {
        FSM_LOG_ERROR("fu_pavo_send_response", __LINE__, "error in pavo_send_response: 0x%x\n", err);
    });
}

extern "C" int fu_pavo_drop(u32 sap, pavo_msg_t *msg)
{
    // The opcode is read while the message is still held. A message without one is logged as an
    // error but released all the same.
    u32 opcode = pavo_opc_get(msg);
    if (opcode)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s ref %p opc %d \n", "fu_pavo_drop", (void *)msg, (int)opcode);
    else
        FSM_LOG_ERROR(__func__, __LINE__, "No opcode for ref %p \n", (void *)msg);
    // This hook must precede durno_drop, since it is given the message that the drop releases.
    kelvo_pre_pavo_drop(sap, msg);
    return durno_drop(sap, msg);
}

extern "C" void fu_add_rem_logging_from_ev_hist_msg(const fu_ev_hist_msg_t *req)
{
    if (!req) {
        FSM_ASSERT(0);
        return;
    }
    apply_ev_hist_filter(req);
}

extern "C" void fu_add_rem_logging_from_ev_hist_pavo_msg(const pavo_msg_t *msg)
{
    if (!msg) {
        FSM_ASSERT(0);
        return;
    }
    const void *payload = pavo_payload_get(msg);
    // A payload shorter than the request is ignored silently, which keeps the copy below within
    // bounds; extra bytes after it are not looked at.
    if (!payload || pavo_payload_len_get(msg) < sizeof(fu_ev_hist_msg_t))
        return;
    fu_ev_hist_msg_t req;
    // Copying into a local avoids relying on the payload's alignment. The opcode stays in network
    // order, as apply_ev_hist_filter converts it.
    memcpy(&req, payload, sizeof req);
    apply_ev_hist_filter(&req);
}
