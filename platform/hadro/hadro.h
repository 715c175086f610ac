/*
 * hadro: the system-manager client library.  The service learns from it who
 * it is (tenx, service type), how it was started (restart kinds), and keeps
 * its heartbeat with it.  Calls that act for a tenx other than the own one
 * are bracketed with hadro_set_tenx_ctxt / hadro_reset_tenx_ctxt.
 */
#ifndef HADRO_H
#define HADRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the system manager's enumerations ---- */

typedef enum hadro_supstate_e {
    HADRO_SUPSTATE_UNKNOWN = 0,
    HADRO_SUPSTATE_ACTIVE = 1,
    HADRO_SUPSTATE_STANDBY = 2,
    HADRO_SUPSTATE_COLD_STANDBY = 3,
    HADRO_SUPSTATE_OFFLINE = 4
} hadro_supstate_t;

typedef enum hadro_cardstate_e {
    HADRO_CARDSTATE_UNKNOWN = 0,
    HADRO_CARDSTATE_ACTIVE = 1,
    HADRO_CARDSTATE_STANDBY = 2,
    HADRO_CARDSTATE_COLD_STANDBY = 3,
    HADRO_CARDSTATE_OFFLINE = 4,
    HADRO_CARDSTATE_LC_NORMAL = 5,
    HADRO_CARDSTATE_LC_NON_DISRUPTIVE_UPGRADE = 6
} hadro_cardstate_t;

typedef enum hadro_exitcode_e {
    HADRO_EXITCODE_SUCCESS = 0,
    HADRO_EXITCODE_SYSERR = 1,
    HADRO_EXITCODE_NOMEM = 2,
    HADRO_EXITCODE_TRANSL_FAILED = 3,
    HADRO_EXITCODE_SIGTERM = 4,
    HADRO_EXITCODE_PARSEERR = 5,
    HADRO_EXITCODE_CFGACTIONERR = 6,
    HADRO_EXITCODE_GSYNCERR = 7,
    HADRO_EXITCODE_TIMEDOUT = 8,
    HADRO_EXITCODE_UPGRADE_FAIL = 9,
    HADRO_EXITCODE_GSYNCFAILED = 10,
    HADRO_EXITCODE_CORE_CLIENT_ERR = 11,
    HADRO_EXITCODE_GSYNCFAILED_NONFATAL = 12,
    HADRO_EXITCODE_CFGACTIONTIMEOUT = 13,
    HADRO_EXITCODE_RTDBCTRLTIMEOUT = 14,
    HADRO_EXITCODE_RTDBCTRL_SRVFAILURE = 15,
    HADRO_EXITCODE_FAILURE_NOZELTA = 20,
    HADRO_EXITCODE_USERDEF = 64,
    HADRO_EXITCODE_FIPS_FAILURE = 65,
    HADRO_EXITCODE_COND_SCRIPT_SUCCESS = 99,
    HADRO_EXITCODE_DLFAILURE = 127
} hadro_exitcode_t;

typedef enum hadro_srv_death_reason_e {
    HADRO_DEATH_REASON_FAILURE_UNKNOWN = 0,
    HADRO_DEATH_REASON_FAILURE_EXIT = 1,
    HADRO_DEATH_REASON_FAILURE_SIGNAL = 2,
    HADRO_DEATH_REASON_FAILURE_SIGTERM = 3,
    HADRO_DEATH_REASON_SOFTWARE_UPGRADE = 4,
    HADRO_DEATH_REASON_CONFIG_UPDATE = 5,
    HADRO_DEATH_REASON_CONFIG_REMOVED = 6,
    HADRO_DEATH_REASON_SHUTDOWN = 7,
    HADRO_DEATH_REASON_ABORT = 8,
    HADRO_DEATH_REASON_FAILURE_HEARTBEAT = 9,
    HADRO_DEATH_REASON_EXTERNAL_TERMINATED = 10,
    HADRO_DEATH_REASON_GRACEFUL_EXIT = 11,
    HADRO_DEATH_REASON_FAILURE_NOZELTA = 12,
    HADRO_DEATH_REASON_TIMEOUT = 13,
    HADRO_DEATH_REASON_FS_UPG = 14,
    HADRO_DEATH_REASON_UNAWARE_SRV_CLEANUP = 15,
    HADRO_DEATH_REASON_SRVFAILURE = 16,
    HADRO_DEATH_REASON_LC_UPG = 17,
    HADRO_DEATH_REASON_TENX_DELETE = 18
} hadro_srv_death_reason_t;

typedef enum hadro_notification_e {
    HADRO_START_NOTIFICATION = 0,
    HADRO_STOP_NOTIFICATION = 1,
    HADRO_HANDSHAKE_NOTIFICATION = 2
} hadro_notification_t;

typedef enum hadro_hap_e {
    HADRO_RESTART_NO = 0,
    HADRO_RESTART_STATELESS = 1,
    HADRO_RESTART_STATEFUL = 2,
    HADRO_RESTART_UNKNOWN = 3
} hadro_hap_t;

typedef enum hadro_swover_reason_e {
    HADRO_UNKNOWN_SWOVER = 0,
    HADRO_HAP_FAILURE_SWOVER = 1,
    HADRO_UPGRADE_FAILURE_SWOVER = 2,
    HADRO_FATAL_ERROR_SWOVER = 3,
    HADRO_USER_REQ_SWOVER = 4,
    HADRO_SUP_REMOVED_SWOVER = 5
} hadro_swover_reason_t;

typedef enum hadro_redundancy_mode_e {
    HADRO_REDUN_MODE_HA = 0,
    HADRO_REDUN_MODE_WARM = 1,
    HADRO_REDUN_MODE_NONE = 2
} hadro_redundancy_mode_t;

typedef enum hadro_srv_start_reason_e {
    HADRO_START_FIRST_TIME = 0,
    HADRO_START_ON_DEMAND = 1,
    HADRO_START_REASON_HAP = 2,
    HADRO_START_REASON_UNKNOWN = 3,
    HADRO_START_POLL_START = 4,
    HADRO_START_SRV_ENABLED = 5
} hadro_srv_start_reason_t;

typedef enum hadro_gsync_status_e {
    HADRO_GSYNC_STATUS_DONE = 0,
    HADRO_GSYNC_STATUS_FAILED = 1,
    HADRO_GSYNC_STATUS_IN_PROGRESS = 2
} hadro_gsync_status_t;

typedef enum hadro_srv_type_e {
    HADRO_SRV_TYPE_INVALID_SRV = 0,
    HADRO_SRV_TYPE_ASAP_SRV = 1,
    HADRO_SRV_TYPE_ON_DEMAND_SRV = 2,
    HADRO_SRV_TYPE_CONDITIONAL_SRV = 3
} hadro_srv_type_t;

typedef enum hadro_srv_node_e {
    HADRO_SRV_NODE_LC = 0,
    HADRO_SRV_NODE_SUP = 1
} hadro_srv_node_t;

typedef enum hadro_tenx_policy_e {
    HADRO_TENX_POLICY_RESET = 0,
    HADRO_TENX_POLICY_RESTART = 1,
    HADRO_TENX_POLICY_BRINGDOWN = 2
} hadro_tenx_policy_t;

typedef enum hadro_tenx_srv_type_e {
    HADRO_TENX_SRV_TYPE_UNAWARE = 0,
    HADRO_TENX_SRV_TYPE_POLICY_AWARE_GLOBAL = 1,
    HADRO_TENX_SRV_TYPE_POLICY_AWARE_LOCAL = 2
} hadro_tenx_srv_type_t;

typedef enum hadro_tenx_delete_reason_e {
    HADRO_TENX_DELETE_GRACEFUL = 0,
    HADRO_TENX_DELETE_UNGRACEFUL = 1,
    HADRO_TENX_DELETE_SWOVER = 2
} hadro_tenx_delete_reason_t;

/* ---- the system manager's messages ---- */

struct pavo_msg_s;

/* Opcodes of the switchover messages. */
#define HADRO_SWITCHOVER_OPCODE      1371u
#define HADRO_SWITCHOVER_DONE_OPCODE 1806u

/* The start-up handshake of the service's main queue: the card state of the
 * node (hadro_cardstate_t), or a negated error number. */
int hadro_handshake(uint32_t pavo_q, uint32_t uuid);
/* Asks for a global sync of this standby.  0, or a negated error number. */
int hadro_gsync_get(uint32_t app_ctx);
/* Answers a kept switchover message.  0, or a negated error number. */
int hadro_switchover_done(const struct pavo_msg_s *msg, uint32_t flags);
/* Answers a non-disruptive upgrade recovery request with the service's
 * status.  0, or a negated error number. */
int hadro_non_disruptive_upgrade_recovered(const struct pavo_msg_s *msg, uint32_t status, uint32_t flags);
/* Decodes a message of the system manager and calls its kelvo_hadrocb_*
 * callback: 1 when the callback kept the message, 0 when it may be dropped,
 * -1 when the message is none of the system manager's. */
int hadro_dispatch(struct pavo_msg_s *msg);

/* ---- heartbeat ---- */

/* 0 sends a heartbeat and keeps supervision on; 1 switches supervision off
 * until the next call with 0.  0, or a negated error number. */
int hadro_heartbeat(uint32_t disable);
/* Sends a heartbeat unless supervision is switched off.  0, or a negated
 * error number. */
int hadro_try_sending_heartbeat(void);
/* Heartbeat interval in milliseconds; 0 when no heartbeat is expected. */
uint32_t hadro_heartbeat_timeout_get(void);

/* ---- who the service is ---- */

uint32_t hadro_tenx_get(void);             /* own tenx id, 1 to 5 */
uint32_t hadro_srv_type_get(void);         /* hadro_srv_type_t */
uint32_t hadro_tenx_srv_type_get(void);    /* hadro_tenx_srv_type_t */
uint32_t hadro_supstate_get(void);         /* hadro_supstate_t of this supervisor */

/* ---- how this start came about (for the tenx of the current context) ---- */

int hadro_is_stateless_restart(void);      /* 1 or 0 */
int hadro_is_stateful_restart(void);
int hadro_is_upgrade_restart(void);
int hadro_is_stateless_with_running_cfg_restart(void);

/* ---- configuration URIs (for the tenx of the current context) ---- */

/* Base URIs of the running, startup and debug configuration (each ending in
 * "/"), NULL when the system manager has none. */
const char *hadro_running_cfg_uri_get(void);
const char *hadro_startup_cfg_uri_get(void);
const char *hadro_debug_cfg_uri_get(void);
/* The configuration file prefix ("" when none). */
const char *hadro_file_prefix_get(void);
/* base, prefix and name joined with nothing added, in static storage that the
 * next call overwrites; NULL when base or name is NULL. */
const char *hadro_uri_complete(const char *base, const char *prefix, const char *name);
/* The service's name as the system manager knows it (for traces); NULL when
 * it has none. */
const char *hadro_service_name_get(void);

/* ---- conditional service (for the tenx of the current context) ---- */

/* Non-zero when this start was requested for the service, 0 when the system
 * manager started it on its own. */
uint32_t hadro_started_by(void);
/* 1 when the system manager has already completed the conditional handshake. */
uint32_t hadro_conditional_srv_was_handshake_done(void);
/* Tells the system manager that the service's condition holds, with the
 * service's own SAPs.  0, or a negated error number. */
int hadro_condition_verified(const uint32_t *saps, uint32_t count);
/* Reports the start and the stop of the conditional service. */
int hadro_notify_conditional_srv_start_status(uint32_t status);
int hadro_notify_conditional_srv_stop_status(uint32_t status);
/* Asks the system manager to start the service's cleanup. */
int hadro_conditional_srv_cleanup(uint32_t reason);

/* ---- global sync ---- */

/* The global-sync result of a failure that makes it non-fatal. */
#define HADRO_GSYNC_NONFATAL_ERR 0x401E0011u

/* The active's report of its snapshot, the standby's ready-done.  0, or a
 * negated error number. */
int hadro_gsync_snapshot_done(const struct pavo_msg_s *msg, uint32_t status, uint32_t app_ctx);
int hadro_gsync_ready_done(const struct pavo_msg_s *msg, uint32_t status);
/* The global-sync result carried by a failure message. */
uint32_t hadro_gsync_ready_is_success(const struct pavo_msg_s *msg);
/* Reports the condition of another tenx of the service. */
int hadro_tenx_condition_verified(uint32_t tenx, uint32_t a, uint32_t b);

/* ---- further tenx instances of a tenx-aware service ---- */

/* Starts the handshake of a spawned tenx on its queue; its completion comes
 * back as kelvo_hadrocb_tenx_handshake_done.  0, or a negated error number. */
int hadro_tenx_handshake(uint32_t queue, uint32_t tenx);
/* Reports that the tenx's instance is gone (after its pre-unbind).  0, or a
 * negated error number. */
int hadro_tenx_exit_done(uint32_t tenx, uint32_t status);

/* ---- answers of configuration requests ---- */

/* Answer a configuration action or write, and a store shrink, on the kept
 * message.  0, or a negated error number. */
int hadro_cfg_action_done(const struct pavo_msg_s *msg, uint32_t result);
int hadro_kesk_shrink_done(const struct pavo_msg_s *msg, uint32_t result);
/* Puts string at index of the system manager's string list.  0, or -1. */
int hadro_strings_append(uint32_t list, const char *string, uint32_t index, uint32_t arg);

/* The following calls act for that tenx, until hadro_reset_tenx_ctxt.
 * 0, or a negated error number for a tenx outside 1 to 5. */
int hadro_set_tenx_ctxt(uint32_t tenx);
int hadro_reset_tenx_ctxt(void);

#ifdef __cplusplus
}
#endif

#endif /* HADRO_H */
