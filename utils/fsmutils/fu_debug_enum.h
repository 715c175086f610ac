/*
 * fu_debug_enum.h - value-name tables of the system manager's enumerations:
 * for each, __<enum>_find (value -> name, NULL when no row has it) and
 * __<enum>_str2enum (name, compared case-insensitively -> value; 0 when no row
 * matches and for NULL).
 */
#ifndef FU_DEBUG_ENUM_H
#define FU_DEBUG_ENUM_H

#include "fu_types.h"

FU_BEGIN_DECLS

/* The system directories. */
typedef enum sysdir_enum_e {
    SYSDIR_CONFIG_SUCCESS_LOG_DIR = 0,
    SYSDIR_CONFIG_FAIL_LOG_DIR = 1,
    SYSDIR_ASCII_CONFIG_DIR = 2,
    SYSDIR_SRV_LOG_DIR = 3,
    SYSDIR_FTP_DIR = 4,
    SYSDIR_TMP_DIR = 5,
    SYSDIR_SRV_CORE_DIR = 6,
    SYSDIR_TMP_CORE_DIR = 7,
    SYSDIR_BIN_CONFIG_DIR = 8,
    SYSDIR_TOTAL_NUM_DIRS = 9
} sysdir_enum_t;

#define FU_ENUM_LOOKUPS(e)                         \
    FU_EXPORT const char *__##e##_find(s32 value); \
    FU_EXPORT s32 __##e##_str2enum(const char *name);

FU_ENUM_LOOKUPS(hadro_supstate_t)
FU_ENUM_LOOKUPS(hadro_cardstate_t)
FU_ENUM_LOOKUPS(hadro_exitcode_t)
FU_ENUM_LOOKUPS(hadro_srv_death_reason_t)
FU_ENUM_LOOKUPS(hadro_notification_t)
FU_ENUM_LOOKUPS(hadro_hap_t)
FU_ENUM_LOOKUPS(sysdir_enum_t)
FU_ENUM_LOOKUPS(hadro_swover_reason_t)
FU_ENUM_LOOKUPS(hadro_redundancy_mode_t)
FU_ENUM_LOOKUPS(hadro_srv_start_reason_t)
FU_ENUM_LOOKUPS(hadro_gsync_status_t)
FU_ENUM_LOOKUPS(hadro_srv_type_t)
FU_ENUM_LOOKUPS(hadro_srv_node_t)
FU_ENUM_LOOKUPS(hadro_tenx_policy_t)
FU_ENUM_LOOKUPS(hadro_tenx_srv_type_t)
FU_ENUM_LOOKUPS(hadro_tenx_delete_reason_t)

#undef FU_ENUM_LOOKUPS

FU_END_DECLS

#endif /* FU_DEBUG_ENUM_H */
