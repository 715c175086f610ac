// Transport options of the opcodes a service receives, from the flags of its
// message-info records, and the plug-in loader's callbacks.
#include "fu_plugin.h"

#include <errno.h>
#include <stdio.h>

#include "global.h"
#include "pavo.h"

namespace {

// Translates the flags of message-info records into a transport option mask for each opcode and
// sets it on a queue. The loader's load callback and fu_reg_opcode both lead to
// fu_plugin_reg_opcode; the callback takes queue and records from fu_global, so those must be
// filled in before the loader calls it. The outcome of a single record is only printed, and
// opc_name supplies an empty string for a nameless opcode so that no null reaches the printouts.
const char *opc_name(u32 opcode)
{
    const char *n = pavo_opc_name_get(opcode);
    return n ? n : "";
}

}  // namespace

extern "C" u32 fu_plugin_reg_opcode(u32 queue, fu_pavo_msg_info_t *records, u32 count)
{
    // A null records pointer ends the loop before its first pass, whatever count says.
    for (u32 i = 0; records && i < count; i++) {
        const u32 opcode = records[i].opcode;
        const u32 flags = records[i].flags;
        if (flags & FU_OPC_NO_QUEUE_OPTIONS)
            continue;
        if (fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE) {
            const int tenx = (int)(pavo_get_q_tenx(queue) & 0xffff);
            if (tenx != 1 && (flags & FU_OPC_PAVO_NOTIF) && !(flags & FU_OPC_NOTIFY_ALL_CONTEXTS)) {
                printf("%s:Skipping pavo-not (%s) registration for tenx%d\n", __func__, opc_name(opcode), tenx);
                continue;
            }
        }
        // The mask starts afresh for each record; FU_OPC_PAVO_OPTION_1 with FU_OPC_PAVO_NOTIF
        // gives 0x11.
        u16 options = 0;
        if (flags & FU_OPC_PAVO_OPTION_1)
            options |= 0x1;
        if (flags & FU_OPC_PAVO_LOG)
            options |= 0x2;
        if (flags & FU_OPC_PAVO_NOTIF)
            options |= 0x10;
        if (pavo_options_set(queue, opcode, options) == -1)
            printf("%s(%d): (Warning) %d in pavo_options_set for %s (%d)\n", __func__, __LINE__, errno,
                   opc_name(opcode), (int)opcode);
        else
            printf("%s(%d): registered %s(%d) with q\n", __func__, __LINE__, opc_name(opcode), (int)opcode);
    }
    return FU_OK;
}

extern "C" u32 fu_reg_opcode(u32 queue, fu_pavo_msg_info_t *records, u32 count)
{
    return fu_plugin_reg_opcode(queue, records, count);
}

extern "C" u32 plugincb_apps_load_init(void)
{
    return fu_plugin_reg_opcode(fu_global.pavo_q, fu_global.pavo_msg_info, fu_global.pavo_msg_info_count);
}

extern "C" void plugincb_apps_unload_fini(void) {}
