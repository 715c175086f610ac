// Value-name tables of the system manager's enumerations and their lookups.
// Each table lists its rows in the interface's order and ends with {0, ""}.
#include <strings.h>

#include "fu_debug_enum.h"

namespace {

// Translates enumeration values into their spelled names and names back into values, by scanning
// constant tables from the top. find_name and find_value hold all the logic, the tables are plain
// data, and the macro at the end binds one table to a pair of exported C functions. The scans get
// no length and stop at the first row with an empty name, so that row has to stay last in its
// table. No state is kept between calls, and the names handed out are string literals that a
// caller must not free.
struct enum_row {
    // Need not equal the row's position: in hadro_exitcode_rows the value 20 directly follows 15.
    s32 value;
    // Must not be null, because both scans read name[0] before anything else.
    const char *name;
};

// Returns the first row that matches, so if a value were listed twice the earlier name would win.
// With hadro_exitcode_rows, 20 gives "HADRO_EXITCODE_FAILURE_NOZELTA", while 16 runs to the end
// and gives null.
const char *find_name(const enum_row *rows, s32 value)
{
    // The end is recognised by the name because 0 is a real value in these tables; a test on the
    // value would stop at the first row.
    for (; rows->name[0] != '\0'; ++rows)
        if (rows->value == value)
            return rows->name;
    // A caller that prints the result has to replace null first, as the state report does with
    // "Unknown" for the card state.
    return nullptr;
}

// The whole name must match apart from case: "hadro_supstate_active" gives 1, but "active" gives
// 0. A result of 0 is ambiguous, since it is also the value of each table's first row; a caller
// that must know can look the 0 up again and compare the names.
s32 find_value(const enum_row *rows, const char *name)
{
    // strcasecmp needs two real strings, so null is answered before the scan.
    if (!name)
        return 0;
    for (; rows->name[0] != '\0'; ++rows)
        if (strcasecmp(rows->name, name) == 0)
            return rows->value;
    return 0;
}

constexpr enum_row hadro_supstate_rows[] = {
    {0, "HADRO_SUPSTATE_UNKNOWN"},
    {1, "HADRO_SUPSTATE_ACTIVE"},
    {2, "HADRO_SUPSTATE_STANDBY"},
    {3, "HADRO_SUPSTATE_COLD_STANDBY"},
    {4, "HADRO_SUPSTATE_OFFLINE"},
    {0, ""},
};

// Values 0 to 4 parallel hadro_supstate_rows, but 5 and 6 exist only here, so a card state must
// not be looked up in the other table.
constexpr enum_row hadro_cardstate_rows[] = {
    {0, "HADRO_CARDSTATE_UNKNOWN"},
    {1, "HADRO_CARDSTATE_ACTIVE"},
    {2, "HADRO_CARDSTATE_STANDBY"},
    {3, "HADRO_CARDSTATE_COLD_STANDBY"},
    {4, "HADRO_CARDSTATE_OFFLINE"},
    {5, "HADRO_CARDSTATE_LC_NORMAL"},
    {6, "HADRO_CARDSTATE_LC_NON_DISRUPTIVE_UPGRADE"},
    {0, ""},
};

// The values have gaps and are not sorted: 15 is followed by 20, 64, 65, 127 and then 99. Indexing
// by value or a binary search would therefore fail here; only the full scan finds 99 behind 127.
constexpr enum_row hadro_exitcode_rows[] = {
    {0, "HADRO_EXITCODE_SUCCESS"},
    {1, "HADRO_EXITCODE_SYSERR"},
    {2, "HADRO_EXITCODE_NOMEM"},
    {3, "HADRO_EXITCODE_TRANSL_FAILED"},
    {4, "HADRO_EXITCODE_SIGTERM"},
    {5, "HADRO_EXITCODE_PARSEERR"},
    {6, "HADRO_EXITCODE_CFGACTIONERR"},
    {7, "HADRO_EXITCODE_GSYNCERR"},
    {8, "HADRO_EXITCODE_TIMEDOUT"},
    {9, "HADRO_EXITCODE_UPGRADE_FAIL"},
    {10, "HADRO_EXITCODE_GSYNCFAILED"},
    {11, "HADRO_EXITCODE_CORE_CLIENT_ERR"},
    {12, "HADRO_EXITCODE_GSYNCFAILED_NONFATAL"},
    {13, "HADRO_EXITCODE_CFGACTIONTIMEOUT"},
    {14, "HADRO_EXITCODE_RTDBCTRLTIMEOUT"},
    {15, "HADRO_EXITCODE_RTDBCTRL_SRVFAILURE"},
    {20, "HADRO_EXITCODE_FAILURE_NOZELTA"},
    {64, "HADRO_EXITCODE_USERDEF"},
    {65, "HADRO_EXITCODE_FIPS_FAILURE"},
    {127, "HADRO_EXITCODE_DLFAILURE"},
    {99, "HADRO_EXITCODE_COND_SCRIPT_SUCCESS"},
    {0, ""},
};

// Value 0 has a name of its own for an unknown failure, while an unlisted value such as 19 gives
// null.
constexpr enum_row hadro_srv_death_reason_rows[] = {
    {0, "HADRO_DEATH_REASON_FAILURE_UNKNOWN"},
    {1, "HADRO_DEATH_REASON_FAILURE_EXIT"},
    {2, "HADRO_DEATH_REASON_FAILURE_SIGNAL"},
    {3, "HADRO_DEATH_REASON_FAILURE_SIGTERM"},
    {4, "HADRO_DEATH_REASON_SOFTWARE_UPGRADE"},
    {5, "HADRO_DEATH_REASON_CONFIG_UPDATE"},
    {6, "HADRO_DEATH_REASON_CONFIG_REMOVED"},
    {7, "HADRO_DEATH_REASON_SHUTDOWN"},
    {8, "HADRO_DEATH_REASON_ABORT"},
    {9, "HADRO_DEATH_REASON_FAILURE_HEARTBEAT"},
    {10, "HADRO_DEATH_REASON_EXTERNAL_TERMINATED"},
    {11, "HADRO_DEATH_REASON_GRACEFUL_EXIT"},
    {12, "HADRO_DEATH_REASON_FAILURE_NOZELTA"},
    {13, "HADRO_DEATH_REASON_TIMEOUT"},
    {14, "HADRO_DEATH_REASON_FS_UPG"},
    {15, "HADRO_DEATH_REASON_UNAWARE_SRV_CLEANUP"},
    {16, "HADRO_DEATH_REASON_SRVFAILURE"},
    {17, "HADRO_DEATH_REASON_LC_UPG"},
    {18, "HADRO_DEATH_REASON_TENX_DELETE"},
    {0, ""},
};

constexpr enum_row hadro_notification_rows[] = {
    {0, "HADRO_START_NOTIFICATION"},
    {1, "HADRO_STOP_NOTIFICATION"},
    {2, "HADRO_HANDSHAKE_NOTIFICATION"},
    {0, ""},
};

// The unknown entry is 3 here, not 0, so a name that matches nothing comes back as the value of
// HADRO_RESTART_NO.
constexpr enum_row hadro_hap_rows[] = {
    {0, "HADRO_RESTART_NO"},
    {1, "HADRO_RESTART_STATELESS"},
    {2, "HADRO_RESTART_STATEFUL"},
    {3, "HADRO_RESTART_UNKNOWN"},
    {0, ""},
};

// The last named row is the count of the directories 0 to 8, so looking up 9 gives a text and not
// null. A new directory has to move this row and the enumerator in the header together.
constexpr enum_row sysdir_enum_rows[] = {
    {0, "SYSDIR_CONFIG_SUCCESS_LOG_DIR"},
    {1, "SYSDIR_CONFIG_FAIL_LOG_DIR"},
    {2, "SYSDIR_ASCII_CONFIG_DIR"},
    {3, "SYSDIR_SRV_LOG_DIR"},
    {4, "SYSDIR_FTP_DIR"},
    {5, "SYSDIR_TMP_DIR"},
    {6, "SYSDIR_SRV_CORE_DIR"},
    {7, "SYSDIR_TMP_CORE_DIR"},
    {8, "SYSDIR_BIN_CONFIG_DIR"},
    {9, "SYSDIR_TOTAL_NUM_DIRS"},
    {0, ""},
};

constexpr enum_row hadro_swover_reason_rows[] = {
    {0, "HADRO_UNKNOWN_SWOVER"},
    {1, "HADRO_HAP_FAILURE_SWOVER"},
    {2, "HADRO_UPGRADE_FAILURE_SWOVER"},
    {3, "HADRO_FATAL_ERROR_SWOVER"},
    {4, "HADRO_USER_REQ_SWOVER"},
    {5, "HADRO_SUP_REMOVED_SWOVER"},
    {0, ""},
};

constexpr enum_row hadro_redundancy_mode_rows[] = {
    {0, "HADRO_REDUN_MODE_HA"},
    {1, "HADRO_REDUN_MODE_WARM"},
    {2, "HADRO_REDUN_MODE_NONE"},
    {0, ""},
};

constexpr enum_row hadro_srv_start_reason_rows[] = {
    {0, "HADRO_START_FIRST_TIME"},
    {1, "HADRO_START_ON_DEMAND"},
    {2, "HADRO_START_REASON_HAP"},
    {3, "HADRO_START_REASON_UNKNOWN"},
    {4, "HADRO_START_POLL_START"},
    {5, "HADRO_START_SRV_ENABLED"},
    {0, ""},
};

// A misspelled status name yields 0, which equals HADRO_GSYNC_STATUS_DONE, so 0 alone does not
// prove that the name was recognised.
constexpr enum_row hadro_gsync_status_rows[] = {
    {0, "HADRO_GSYNC_STATUS_DONE"},
    {1, "HADRO_GSYNC_STATUS_FAILED"},
    {2, "HADRO_GSYNC_STATUS_IN_PROGRESS"},
    {0, ""},
};

constexpr enum_row hadro_srv_type_rows[] = {
    {0, "HADRO_SRV_TYPE_INVALID_SRV"},
    {1, "HADRO_SRV_TYPE_ASAP_SRV"},
    {2, "HADRO_SRV_TYPE_ON_DEMAND_SRV"},
    {3, "HADRO_SRV_TYPE_CONDITIONAL_SRV"},
    {0, ""},
};

constexpr enum_row hadro_srv_node_rows[] = {
    {0, "HADRO_SRV_NODE_LC"},
    {1, "HADRO_SRV_NODE_SUP"},
    {0, ""},
};

constexpr enum_row hadro_tenx_policy_rows[] = {
    {0, "HADRO_TENX_POLICY_RESET"},
    {1, "HADRO_TENX_POLICY_RESTART"},
    {2, "HADRO_TENX_POLICY_BRINGDOWN"},
    {0, ""},
};

constexpr enum_row hadro_tenx_srv_type_rows[] = {
    {0, "HADRO_TENX_SRV_TYPE_UNAWARE"},
    {1, "HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL"},
    {2, "HADRO_TENX_SRV_TYPE_POLICY_AWARE_LOCAL"},
    {0, ""},
};

constexpr enum_row hadro_tenx_delete_reason_rows[] = {
    {0, "HADRO_TENX_DELETE_GRACEFUL"},
    {1, "HADRO_TENX_DELETE_UNGRACEFUL"},
    {2, "HADRO_TENX_DELETE_SWOVER"},
    {0, ""},
};

}  // namespace

// Pastes the enumeration's name into both function names: hadro_hap_t yields __hadro_hap_t_find
// and __hadro_hap_t_str2enum, matching what FU_ENUM_LOOKUPS declares in the header.
#define FU_ENUM_LOOKUP_DEFS(e, rows)                                                  \
    extern "C" const char *__##e##_find(s32 value) { return find_name(rows, value); } \
    extern "C" s32 __##e##_str2enum(const char *name) { return find_value(rows, name); }

// Enumeration and table are paired by hand, and all tables have the same row type, so a wrong
// pairing would still compile. A new enumeration needs a table, a line here and a line in the
// header.
FU_ENUM_LOOKUP_DEFS(hadro_supstate_t, hadro_supstate_rows)
FU_ENUM_LOOKUP_DEFS(hadro_cardstate_t, hadro_cardstate_rows)
FU_ENUM_LOOKUP_DEFS(hadro_exitcode_t, hadro_exitcode_rows)
FU_ENUM_LOOKUP_DEFS(hadro_srv_death_reason_t, hadro_srv_death_reason_rows)
FU_ENUM_LOOKUP_DEFS(hadro_notification_t, hadro_notification_rows)
FU_ENUM_LOOKUP_DEFS(hadro_hap_t, hadro_hap_rows)
FU_ENUM_LOOKUP_DEFS(sysdir_enum_t, sysdir_enum_rows)
FU_ENUM_LOOKUP_DEFS(hadro_swover_reason_t, hadro_swover_reason_rows)
FU_ENUM_LOOKUP_DEFS(hadro_redundancy_mode_t, hadro_redundancy_mode_rows)
FU_ENUM_LOOKUP_DEFS(hadro_srv_start_reason_t, hadro_srv_start_reason_rows)
FU_ENUM_LOOKUP_DEFS(hadro_gsync_status_t, hadro_gsync_status_rows)
FU_ENUM_LOOKUP_DEFS(hadro_srv_type_t, hadro_srv_type_rows)
FU_ENUM_LOOKUP_DEFS(hadro_srv_node_t, hadro_srv_node_rows)
FU_ENUM_LOOKUP_DEFS(hadro_tenx_policy_t, hadro_tenx_policy_rows)
FU_ENUM_LOOKUP_DEFS(hadro_tenx_srv_type_t, hadro_tenx_srv_type_rows)
FU_ENUM_LOOKUP_DEFS(hadro_tenx_delete_reason_t, hadro_tenx_delete_reason_rows)
