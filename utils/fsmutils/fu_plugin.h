/*
 * fu_plugin.h - transport options of the opcodes a service receives, and the
 * callbacks a plug-in loader calls when it loads and unloads the service.
 */
#ifndef FU_PLUGIN_H
#define FU_PLUGIN_H

#include "fu_types.h"
#include "fsm.h"

FU_BEGIN_DECLS

/* Sets each record's transport options on queue: FU_OPC_PAVO_OPTION_1,
 * FU_OPC_PAVO_LOG and FU_OPC_PAVO_NOTIF give 0x1, 0x2 and 0x10 (also when
 * none is set); FU_OPC_NO_QUEUE_OPTIONS skips the record, and so does
 * FU_OPC_PAVO_NOTIF without FU_OPC_NOTIFY_ALL_CONTEXTS on a queue of a tenx
 * other than 1 of a global tenx-aware service.  A failed record does not stop
 * the others; always 0. */
FU_EXPORT u32 fu_plugin_reg_opcode(u32 queue, fu_pavo_msg_info_t *records, u32 count);
FU_EXPORT u32 fu_reg_opcode(u32 queue, fu_pavo_msg_info_t *records, u32 count);

/* The plug-in loader's callbacks: load applies the service's own records to
 * fu_global.pavo_q (0); unload does nothing. */
FU_EXPORT u32 plugincb_apps_load_init(void);
FU_EXPORT void plugincb_apps_unload_fini(void);

FU_END_DECLS

#endif /* FU_PLUGIN_H */
