// Respond-with-reject: answers a request with a transport reject.
#include "fsm.h"

#include <errno.h>
#include <stdio.h>

#include "fu_debug.h"
#include "global.h"
#include "mirbo.h"

// Answers a request with a reject unless one of several checks finds that none is due. The checks
// run in order: null request, sync event, notification, already a reject, state of the tenx. After
// them pavo_respond_reject fills a reply, which is recorded and then either handed to the caller
// or dropped. A declined reject returns 0 just as a sent one can, so the result does not tell them
// apart. The flag here is set and read by the last two functions only; the reject function does
// not consult it, so that check is up to its callers.
int respond_reject_enabled = 0;

namespace {

const char kName[] = "fu_pavo_respond_reject";

// The second word of a handle, as the progress lines print it.
void *second_word(const pavo_msg_t *msg)
{
    // The copy takes 20 bytes, so pavo_msg_t must be at least that large; w[1] is bytes 4 to 7.
    u32 w[5];
    memcpy(w, msg, sizeof w);
    return (void *)(uintptr_t)w[1];
}

}  // namespace

// Each "No Reject sent" line and the error line go to standard output and to
// the trace at level 100.
#define REJECT_NOTE(...)                                \
    do {                                                \
        printf(__VA_ARGS__);                            \
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, __VA_ARGS__); \
    } while (0)

// Returns EINVAL for a null request, errno when the send fails, and otherwise 0 or, without a
// reply_msg, the result of the drop.
extern "C" int fu_pavo_respond_reject(u32 sap, u32 reject_arg1, u32 reject_arg2, pavo_msg_t *request,
                                      pavo_msg_t *reply_msg, u8 flag)
{
    if (!request) {
        FSM_ASSERT(0);
        return EINVAL;
    }
    u32 opcode = pavo_opc_get(request);
    u32 type = pavo_msg_type_get(request);
    printf("%s: %d %d\n", kName, 69, (int)type);
    if (pavo_sync_event_get(request) != 0) {
        REJECT_NOTE("%s: sync-flags set for OPC (%d/%s); No Reject sent.\n", kName, (int)opcode, fu_opc_name(opcode));
        return 0;
    }
    printf("%s: %d %d\n", kName, 82, (int)type);
    if (type == PAVO_MSG_TYPE_NOTIFICATION) {
        REJECT_NOTE("%s: OPC(%d/%s) is a notification; No Reject sent.\n", kName, (int)opcode, fu_opc_name(opcode));
        return 0;
    }
    // Rejecting a reject could leave two ends answering each other without end.
    int is_reject = pavo_is_reject(request);
    printf("%s: %d %d\n", kName, 96, is_reject);
    if (is_reject) {
        REJECT_NOTE("%s: OPC(%d/%s) is already a reject; No Reject sent.\n", kName, (int)opcode, fu_opc_name(opcode));
        return 0;
    }
    u8 raw[sizeof(pavo_msg_t)];
    memcpy(raw, request, sizeof raw);
    // The byte at offset 16 counts from 0 and tenx from 1: a byte of 2 means tenx 3, whose state
    // is app_state[2].
    u32 tenx = (u32)raw[16] + 1;
    // A tenx outside 1 to 5 has no state to look at: no reject for it.
    bool known = tenx >= 1 && tenx <= FU_TENX_MAX;
    // The range test has to come before the index; an unknown tenx gets state 0, which then serves
    // only the log line.
    u32 state = known ? fu_global.app_state[tenx - 1] : 0;
    // Tenx 1 passes in whatever state it is; the others must be active or standby.
    if (!known || (tenx != 1 && state != FU_APP_STATE_ACTIVE && state != FU_APP_STATE_STANDBY)) {
        REJECT_NOTE("%s: OPC(%d/%s)is rxed in tenx(%d)/state(%d); No Reject sent.\n", kName, (int)opcode,
                    fu_opc_name(opcode), (int)tenx, (int)state);
        return 0;
    }
    pavo_msg_t reply{};
    printf("%s: %d %p %p\n", kName, 124, second_word(request), second_word(&reply));
    if (pavo_respond_reject(sap, reject_arg1, reject_arg2, request, &reply, flag) == -1) {
        // Saved first, because the printing and logging in REJECT_NOTE may overwrite errno.
        int err = errno;
        REJECT_NOTE("%s: OPC(%d/%s) reject send error (0x%x)\n", kName, (int)opcode, fu_opc_name(opcode), err);
        return err;
    }
    printf("%s: %d %p %p\n", kName, 139, second_word(request), second_word(&reply));
    mirbo_hist_pavo_event(4, &reply, 0, 1);
    // The caller takes over the reply here, so it is not dropped.
    if (reply_msg) {
        *reply_msg = reply;
        return 0;
    }
    printf("%s: %d %p %p\n", kName, 152, second_word(request), second_word(&reply));
    return fu_pavo_drop(sap, &reply);
}

extern "C" void fu_pavo_respond_reject_enable(void)
{
    respond_reject_enabled = 1;
}

// Only the exact value 1 counts as enabled; another nonzero value in the variable reads as 0.
extern "C" u32 is_fu_pavo_respond_reject_enabled(void)
{
    return respond_reject_enabled == 1 ? 1u : 0u;
}
