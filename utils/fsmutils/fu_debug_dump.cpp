// Dumps of outstanding responses, resource ids and the lock requests of a
// wrapper, and the name tables they use.
#include "fu_debug_dump.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "fsm.h"
#include "fsm_engine.h"
#include "fu_debug_out.h"
#include "fu_hadro.h"
#include "global.h"
#include "hadro.h"
#include "lock.h"
#include "pavo.h"

// Writes readable dumps of what is still pending: outstanding responses, for one context or across
// every tenx, and the lock requests of a wrapper. Each dump walks a list or hash table and prints
// an entry's message id or resource id, followed by what is known about it. The recipient text and
// the reference printer's name and pointer are shared by all calls, so two dumps running at once
// can overwrite each other's recipient text.
const char *res_str[4] = {"", "FU_OUT_RES_REF_FSM", "FU_OUT_RES_REF_PAVO_MSG", "FU_OUT_RES_REF_OTHER"};
// Looked up at the first dump of an OTHER reference and then kept. A pointer that is already set
// skips the lookup; while it is NULL, each such dump tries again.
fu_out_res_ref_print_fn_t out_res_ref_print_fn = nullptr;
char dump_response_info_fn[80];

namespace {

// Recipients taken from one multicast node at most, and the room of their text.
constexpr u32 kMaxRecipients = 232;
// This room runs out before the recipient limit does: the shortest entry, such as "0x1 ", takes 4
// characters, so at most 63 entries fit beside the NUL.
constexpr size_t kRecipientArea = 256;

// The recipient list of the last node dumped (one area, reused by every call).
char recipient_text[kRecipientArea];

const char *or_empty(const char *s)
{
    return s ? s : "";
}

template <typename... Args> void out(int fd, const char *format, Args... args)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, format, args...);
}

const char *opc_name(u32 opcode)
{
    const char *n = pavo_opc_name_get(opcode);
    return n ? n : "Unknown";
}

// The first recipients of the node, last of them first, as long as each
// entry still fits the area whole.
const char *recipient_list(const fu_msg_id_node_t *node)
{
    recipient_text[0] = '\0';
    // The count is tested as a signed number, so 0xffffffff counts as -1 and gives an empty text.
    if ((s32)node->num_recip <= 0 || node->recip == nullptr)
        return recipient_text;
    // With 300 recipients the walk starts at index 231, and those from 232 on are left out.
    const u32 n = node->num_recip < kMaxRecipients ? node->num_recip : kMaxRecipients;
    size_t used = 0;
    for (u32 i = n; i-- > 0;) {
        char entry[32];
        int len;
        // The message type decides the layout behind recip: an array of plain u32 addresses here,
        // address and sap pairs otherwise.
        if (node->msg_type == FU_EVENT_CAT_PAVO_MCAST_MSG) {
            const u32 *addr = static_cast<const u32 *>(node->recip);
            len = snprintf(entry, sizeof entry, "0x%x ", addr[i]);
        } else {
            const fu_pavo_mnode_info_t *r = static_cast<const fu_pavo_mnode_info_t *>(node->recip);
            len = snprintf(entry, sizeof entry, "0x%x/%d ", r[i].node_addr, (int)r[i].sap);
        }
        // One byte must stay free for the NUL. With 250 characters used, an entry of 5 still fits
        // and one of 6 ends the list, so no address is shown cut in half.
        if (len < 0 || used + (size_t)len >= sizeof recipient_text)
            break;
        // The NUL is copied as well and the next entry overwrites it, so the text is terminated
        // after every step.
        memcpy(recipient_text + used, entry, (size_t)len + 1);
        used += (size_t)len;
    }
    return recipient_text;
}

// The name of the application's reference printer: fu_dump_out_res_ref,
// behind the service's file prefix under the system manager.
void reference_hook_name()
{
    const char *prefix = fu_is_parent_hadro() ? or_empty(hadro_file_prefix_get()) : "";
    snprintf(dump_response_info_fn, sizeof dump_response_info_fn, "%s%s", prefix, "fu_dump_out_res_ref");
}

}  // namespace

extern "C" {

const char *fu_debug_msg_type(u32 kind)
{
    switch (kind) {
    case FU_EVENT_CAT_PAVO_MSG: return "PAVO_MSG";
    case FU_EVENT_CAT_GWRAP: return "GWRAP";
    case FU_EVENT_CAT_FC2_FRAME: return "FC2_FRAME";
    case FU_EVENT_CAT_PAVO_MCAST_MSG: return "PAVO_MCAST_MSG:";
    case FU_EVENT_CAT_OTHER: return "OTHER";
    case FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG: return "PAVO_MNODE_MCAST_MSG";
    default: return "Unknown";
    }
}

const char *fu_gwrap_type_str(u32 kind)
{
    static const char *const names[] = {"PAVO", "FC2", "TIMER", "STDBY_PAVO", "STDBY_WRAP", "TCP", "TORQ", "OTHER"};
    // The wrapper type is the index, so the order of the names must follow the type values from 0
    // on.
    return kind < sizeof names / sizeof names[0] ? names[kind] : "Unknown";
}

const char *fu_debug_res_type(u32 type)
{
    // Type 0 gives an empty string, 1 to 3 give their names, and 4 and up give "Unknown".
    return type < sizeof res_str / sizeof res_str[0] ? res_str[type] : "Unknown";
}

void fu_dump_msg_node_id(int fd, const fu_msg_id_node_t *node, const char *prefix)
{
    if (node == nullptr)
        return;
    prefix = or_empty(prefix);
    const fu_ctime_text sent((time_t)node->time, false);
    out(fd, "%s%s sent at %s", prefix, fu_debug_msg_type(node->msg_type), sent.buf);
    switch (node->msg_type) {
    case FU_EVENT_CAT_PAVO_MSG:
        out(fd, "%s  RR token:0x%x\n", prefix, node->rr_token);
        break;
    case FU_EVENT_CAT_FC2_FRAME:
        // For a frame, the rr_token field holds the FC2 handle.
        out(fd, "%s  FC2 hdl:0x%x\n", prefix, node->rr_token);
        break;
    case FU_EVENT_CAT_PAVO_MCAST_MSG:
        out(fd, "%s  RR token 0x%x\n", prefix, node->rr_token);
        // The count is the node's full number, while the list beside it may be cut short.
        out(fd, "%s  Num acks: %d -- %s\n", prefix, (int)node->num_recip, recipient_list(node));
        break;
    case FU_EVENT_CAT_PAVO_MNODE_MCAST_MSG:
        out(fd, "%s  Num acks: %d -- %s\n", prefix, (int)node->num_recip, recipient_list(node));
        break;
    default:
        break;
    }
}

void fu_dump_all_outstanding_resp_for_context(int fd, fu_fsm_context_t *ctx, const char *prefix)
{
    if (ctx == nullptr)
        return;
    out(fd, "%s%d outstanding responses\n", or_empty(prefix), (int)ctx->num_out_res);
    for (const fu_msg_id_node_wrap_t *w = ctx->out_res_list; w != nullptr; w = w->next)
        fu_dump_msg_node_id(fd, &w->id, prefix);
}

void fu_dump_out_resp_ref_data(int fd, const fu_out_res_node_t *ref, const char *prefix)
{
    if (ref == nullptr)
        return;
    prefix = or_empty(prefix);
    // Each case casts app_ref by ref_type alone, so the two must agree and the FSM or message
    // referred to must still exist.
    switch (ref->ref_type) {
    case FU_OUT_RES_REF_FSM: {
        const fu_fsm_t *fsm = static_cast<const fu_fsm_t *>(ref->app_ref);
        out(fd, "%s  %s\n", prefix, fsm ? fsm->name : "Unknown");
        break;
    }
    case FU_OUT_RES_REF_PAVO_MSG: {
        const pavo_msg_t *msg = static_cast<const pavo_msg_t *>(ref->app_ref);
        if (msg == nullptr)
            out(fd, "%s  OPC:%s ID:%u\n", prefix, "Unknown", 0u);
        else
            out(fd, "%s  OPC:%s ID:%u\n", prefix, opc_name(pavo_opc_get(msg)), pavo_msg_id_get(msg));
        break;
    }
    case FU_OUT_RES_REF_OTHER:
        out(fd, "%s  %p\n", prefix, ref->app_ref);
        if (out_res_ref_print_fn == nullptr) {
            reference_hook_name();
            // Drops an older loader error; success is judged below by the pointer alone.
            dlerror();
            out_res_ref_print_fn =
                reinterpret_cast<fu_out_res_ref_print_fn_t>(dlsym(RTLD_DEFAULT, dump_response_info_fn));
        }
        if (out_res_ref_print_fn != nullptr)
            out_res_ref_print_fn(fd, prefix, ref->app_ref);
        break;
    default:
        break;
    }
}

void fu_dump_global_outstanding_responses(int fd, const char *prefix)
{
    prefix = or_empty(prefix);
    for (u32 tenx = 1; tenx <= FU_TENX_MAX; ++tenx) {
        // Tenx numbers start at 1 and the array at 0, so tenx 1 uses slot 0.
        fu_hashtable_64_t *ht = &fu_global.outstanding_response_ht[tenx - 1];
        u64 key = 0;
        void *data = nullptr;
        // Each step continues from the key of the entry just visited, and the first status other
        // than FU_OK ends the walk of this table. The continue below still runs that step, so an
        // entry without data is passed over.
        for (u32 rc = fu_hashtable_64_get_first(ht, &key, &data); rc == FU_OK;
             rc = fu_hashtable_64_traverse(ht, key, &key, &data)) {
            const fu_out_res_node_t *node = static_cast<const fu_out_res_node_t *>(data);
            if (node == nullptr)
                continue;
            // Every entry is labelled with 1, whatever its tenx.
            out(fd, "%s(%u)%s\n", prefix, 1u, fu_debug_res_type(node->ref_type));
            fu_dump_msg_node_id(fd, &node->id, prefix);
            fu_dump_out_resp_ref_data(fd, node, prefix);
        }
    }
}

void fu_dump_rid(int fd, const void *lp_id)
{
    if (lp_id == nullptr)
        return;
    // The id is a host-order u32 length followed by that many bytes, which the caller must
    // provide. It is copied because the pointer may be unaligned.
    u32 len;
    memcpy(&len, lp_id, sizeof len);
    const u8 *bytes = static_cast<const u8 *>(lp_id) + sizeof len;
    // An id of 4 bytes is shown as one host-order number, others byte by byte without leading
    // zeros: the bytes 0a 05 01 come out as "grid[0xa 5 1 ]".
    if (len == 4) {
        u32 word;
        memcpy(&word, bytes, sizeof word);
        out(fd, " grid[0x%x] ", word);
        return;
    }
    out(fd, "%s", " grid[0x");
    for (u32 i = 0; i < len; ++i)
        out(fd, "%x ", (unsigned)bytes[i]);
    out(fd, "%s", "] ");
}

void fu_dump_gwrap_lock_list(int fd, fu_gwrap_t *gwrap, const char *prefix)
{
    if (gwrap == nullptr || gwrap->lock_req_list == nullptr)
        return;
    prefix = or_empty(prefix);
    out(fd, "%sGwrap 0x%p(%s) has %d locks\n", prefix, static_cast<void *>(gwrap), fu_gwrap_type_str(gwrap->type),
        (int)gwrap->lock_req_count);
    // The wrapper's msg is read as a message only for this type.
    if (gwrap->type == FU_GWRAP_TYPE_PAVO) {
        const u32 opcode = pavo_opc_get(&gwrap->msg);
        out(fd, "%s  msg_id: 0x%x, Opc:%s(%d)\n", prefix, pavo_msg_id_get(&gwrap->msg), opc_name(opcode), (int)opcode);
    }
    int i = 1;
    // The number advances in the loop header, so a request that leaves through the continue below
    // is counted too.
    for (const fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr; r = r->next, ++i) {
        out(fd, "%s  %3d:[T:%d] ", prefix, i, (int)r->type);
        // The request's length and id bytes are a length-prefixed id.
        const void *lp_id = &r->grid_len;
        // While no lookup function is registered, each request is treated as one whose resource
        // was not found, and its raw id is printed.
        const fu_resource_lock_info_t *info = get_lock_info_fn ? get_lock_info_fn(r->grid) : nullptr;
        if (info == nullptr) {
            fu_dump_rid(fd, lp_id);
            out(fd, "%s", " Rid not present.\n");
            continue;
        }
        if (info->name != nullptr)
            out(fd, "%s ", info->name);
        else
            fu_dump_rid(fd, lp_id);
        // The call needs a place for its error, but only its return value decides whether "(L)" is
        // printed.
        u32 err = 0;
        out(fd, "%s\n", fu_is_resource_locked_with_gwrap(gwrap, r->grid, r->type, &err) ? "(L)" : "");
    }
}

}  // extern "C"
