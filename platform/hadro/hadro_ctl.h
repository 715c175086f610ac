/* Test control of the hadro stand-in. */
#ifndef HADRO_CTL_H
#define HADRO_CTL_H

#include <stdint.h>

#include "pavo_ctl.h"
#include "standin_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Restart kinds of hadro_ctl_set_restart, or-ed. */
#define HADRO_CTL_RESTART_STATELESS 0x1u
#define HADRO_CTL_RESTART_STATEFUL 0x2u
#define HADRO_CTL_RESTART_UPGRADE 0x4u
#define HADRO_CTL_RESTART_STATELESS_RUNNING_CFG 0x8u

/*
 * Starting values.  The library asks the system manager while it is loaded,
 * before any test code runs, so a test that needs other values at load names
 * a script in the environment variable KELVO_HADRO_SCRIPT.  The script is
 * read at the first call; one "key=value" per line, '#' starts a comment:
 *
 *   tenx=3                  own tenx id
 *   srv_type=1              hadro_srv_type_t
 *   tenx_srv_type=1         hadro_tenx_srv_type_t
 *   supstate=2              hadro_supstate_t
 *   heartbeat_ms=500        heartbeat interval
 *   restart.3=stateful,upgrade
 *                           restart kinds of tenx 3: stateless, stateful,
 *                           upgrade, running_cfg (or-ed), or none
 *   startup_cfg_uri=flash:/cfg/   (empty: no startup URI, NULL)
 *   handshake=2             card state hadro_handshake answers (negative:
 *                           that error); handshake.<tenx>=... for one tenx
 *   sysmgr=0x304            two processes: the node address of the driver,
 *                           which plays the system manager
 *   started_by=1            what hadro_started_by answers (0 by default)
 *   condnal_handshake_done=1  what hadro_conditional_srv_was_handshake_done
 *                           answers (0 by default); both may end in ".<tenx>"
 *   service_name=svc        what hadro_service_name_get answers
 *   running_cfg_uri=flash:/run/   debug_cfg_uri=flash:/dbg/   file_prefix=p_
 *                           configuration base URIs and file prefix; each of
 *                           the four keys may end in ".<tenx>" for one tenx,
 *                           without it they are the own tenx's
 *
 * An unreadable script, an unknown key or a bad value ends the process with
 * a message on standard error.  Without the variable the defaults are:
 * tenx 1, ASAP service, tenx-unaware, active supervisor, no heartbeat
 * interval, no restart, no configuration URIs, file prefix "".
 */

/* Back to the script's values (the defaults without a script), supervision
 * on, no tenx context; call counts, the call record, heartbeat counts and
 * armed failures cleared, call recording on. */
void hadro_ctl_reset(void);

void hadro_ctl_set_tenx(uint32_t tenx);
void hadro_ctl_set_srv_type(uint32_t type);
void hadro_ctl_set_tenx_srv_type(uint32_t type);
void hadro_ctl_set_supstate(uint32_t state);
void hadro_ctl_set_heartbeat_timeout(uint32_t ms);
/* Restart kinds reported for a tenx (0: the own tenx). */
void hadro_ctl_set_restart(uint32_t tenx, uint32_t kinds);
/* Startup-configuration URI of the own tenx (NULL or "": none). */
void hadro_ctl_set_startup_cfg_uri(const char *uri);
/* Configuration base URIs reported for a tenx (0: the own tenx); NULL: none. */
void hadro_ctl_set_cfg_uris(uint32_t tenx, const char *running, const char *startup, const char *debug);
/* Configuration file prefix of a tenx (0: the own tenx); NULL: "". */
void hadro_ctl_set_file_prefix(uint32_t tenx, const char *prefix);
/* What hadro_service_name_get answers (script key service_name; default
 * "kelvo_service"); NULL: "".  A NULL answer is armed with hadro_ctl_fail_next. */
void hadro_ctl_set_service_name(const char *name);

/* What hadro_started_by and hadro_conditional_srv_was_handshake_done answer
 * for a tenx (0: the own tenx). */
void hadro_ctl_set_started_by(uint32_t tenx, uint32_t started_by);
void hadro_ctl_set_condnal_handshake_done(uint32_t tenx, uint32_t done);
/* Makes the next hadro_conditional_srv_cleanup(r) queue the system manager's
 * cleanup start(r) on sap (as hadro_ctl_make_msg does); 0: none.  Once. */
void hadro_ctl_cleanup_start_on_request(uint32_t sap);

/* The strings hadro_strings_append put in a list: their number, and the
 * string at an index (NULL when none). */
uint32_t hadro_ctl_strings_count(uint32_t list);
const char *hadro_ctl_strings_get(uint32_t list, uint32_t index);

/* What hadro_gsync_ready_is_success answers for the message with that id
 * (0 when not set). */
void hadro_ctl_set_gsync_result(uint32_t msg_id, uint32_t result);

/* Every call of hadro_uri_complete is recorded (hadro_ctl_call_get) with the
 * arguments "<base>, <prefix>, <name>, ctxt <tenx context, 0: none> -> <result>"
 * (NULL for a NULL one) and result 1, or 0 for a NULL answer; every call of
 * hadro_heartbeat with its argument, also in the call journal. */

/* Heartbeats sent (hadro_heartbeat(0) and successful tries). */
uint32_t hadro_ctl_heartbeat_count(void);
/* 1 while supervision is switched off by hadro_heartbeat(1). */
int hadro_ctl_heartbeat_disabled(void);
/* Tenx of the current context (0 when none is set). */
uint32_t hadro_ctl_tenx_ctxt(void);

/* ---- the system manager's side ---- */

/* The SAP of the system manager's queue; in one process its node address is
 * the tenx alone (tenx << 2), across processes the driver's node with the
 * tenx in bits 2-7. */
#define HADRO_SYSMGR_SAP PAVO_SYSMGR_SAP
/* Opcode of the record frames a child sends to the system manager. */
#define HADRO_CTL_OPC_RECORD 1405u

/* Opcodes of the message callbacks other than the two switchover ones. */
#define HADRO_CTL_OPC_CFG_ACTION            1390u /* word restore flag, string URI */
#define HADRO_CTL_OPC_CFG_WRITE             1391u /* strings URI, debug URI */
#define HADRO_CTL_OPC_KESK_SHRINK           1392u /* word threshold */
#define HADRO_CTL_OPC_CONDNAL_CLEANUP_START 1393u /* word termination reason */
#define HADRO_CTL_OPC_CONDNAL_CLEANUP_STATUS 1394u /* word status */
#define HADRO_CTL_OPC_NDU_RECOVERY          1395u
#define HADRO_CTL_OPC_NDU_RECOVERED         1396u
#define HADRO_CTL_OPC_ACTIVE_MARKER         1397u
#define HADRO_CTL_OPC_CFG_SAVED_STANDBY     1398u
#define HADRO_CTL_OPC_GSYNC_SNAPSHOT        1399u /* word argument, string URI */
#define HADRO_CTL_OPC_GSYNC_READY           1400u /* word argument, string URI */
#define HADRO_CTL_OPC_GSYNC_FAILED          1401u
#define HADRO_CTL_OPC_TENX_SPAWN            1402u /* word tenx */
#define HADRO_CTL_OPC_TENX_CLEANUP_START    1403u /* word tenx */
#define HADRO_CTL_OPC_TENX_PRE_UNBIND       1404u /* word tenx */
#define HADRO_CTL_OPC_TENX_HANDSHAKE_DONE   1406u /* words tenx, supervisor state, status */

/* The card state hadro_handshake answers for a tenx (0: the own tenx);
 * negative: that error.  1 when not set. */
void hadro_ctl_set_handshake(uint32_t tenx, int32_t answer);

/* One call the system manager saw. */
typedef enum hadro_ctl_rec_kind_e {
    HADRO_CTL_REC_HANDSHAKE = 1,  /* a: queue, b: uuid, result: the answer */
    HADRO_CTL_REC_HEARTBEAT = 2,  /* a: the disable argument, time_ns: CLOCK_MONOTONIC */
    HADRO_CTL_REC_GSYNC_GET = 3,  /* a: the application context */
    HADRO_CTL_REC_SWOVER_DONE = 4, /* a: msg id, b: opcode, live: still live, result */
    HADRO_CTL_REC_NDU_RECOVERED = 5, /* a: msg id, b: status, live: still live, result */
    HADRO_CTL_REC_TENX_HANDSHAKE = 6, /* a: queue, b: tenx, result */
    HADRO_CTL_REC_TENX_EXIT_DONE = 7, /* a: tenx, b: status, result */
    HADRO_CTL_REC_TENX_CONDITION = 8  /* a: tenx, b: the first word, result */
} hadro_ctl_rec_kind_t;

typedef struct hadro_ctl_rec_s {
    uint32_t kind; /* hadro_ctl_rec_kind_t */
    uint32_t a, b;
    uint32_t live;
    int32_t result;
    uint64_t time_ns;
} hadro_ctl_rec_t;

/* Records of this process, oldest first (NULL past the end); kept while call
 * recording is on (hadro_ctl_set_recording), also the dispatch records. */
uint32_t hadro_ctl_rec_count(void);
const hadro_ctl_rec_t *hadro_ctl_rec_get(uint32_t index);

/* One message hadro_dispatch handled. */
typedef struct hadro_ctl_dispatch_s {
    uint32_t opcode;
    int32_t found;      /* 1 when the callback was found */
    uint32_t raw;       /* what the callback returned */
    int32_t result;     /* what hadro_dispatch returned */
} hadro_ctl_dispatch_t;
uint32_t hadro_ctl_dispatch_count(void);
const hadro_ctl_dispatch_t *hadro_ctl_dispatch_get(uint32_t index);

/* Queues in sap a message of the system manager for the tenx (its source
 * address carries the tenx): the words (host order) then the strings (each
 * with its NUL) as payload.  0 and *out (may be NULL), or -1. */
int hadro_ctl_make_msg(uint32_t sap, uint32_t tenx, uint32_t opcode, const uint32_t *words, uint32_t nwords,
                       const char *const *strings, uint32_t nstrings, struct pavo_msg_s *out);
/* Across processes (pavo two-process mode), on the driver: the next call a
 * node's system manager saw (each child sends a record frame to the sysmgr
 * address of its script for every handshake, heartbeat, global-sync request
 * and switchover reply), in order; 0, or -1 at the deadline. */
int hadro_ctl_sm_next(uint32_t node, hadro_ctl_rec_t *rec, int timeout_ms);
/* Sends a system-manager message for the tenx to the main queue the node's
 * handshake named (words, then NUL-terminated strings).  0, or -1 (EINVAL
 * before that handshake record arrived). */
int hadro_ctl_sm_send(uint32_t node, uint32_t tenx, uint32_t opcode, const uint32_t *words, uint32_t nwords,
                      const char *const *strings, uint32_t nstrings);

/* Makes every following hadro_tenx_handshake queue on sap (0: none) the
 * system manager's handshake-done message for its tenx with the supervisor
 * state and status; its dispatch calls kelvo_hadrocb_tenx_handshake_done and
 * answers 0 whatever the callback returns. */
void hadro_ctl_tenx_handshake_reply(uint32_t sap, uint32_t supstate, uint32_t status);

/* Calls the message-less callbacks as the system manager's library does. */
void hadro_ctl_no_hadro(void);
int hadro_ctl_tenx_handshake_done(uint32_t tenx, uint32_t supstate, uint32_t status);

/* Every API call in order with its arguments as text and its result (a
 * pointer result as 1 or 0); each is also entered in the stand-ins' call
 * journal, whose sequence number it carries.  Entries stay valid until
 * reset.  Recording is on after reset; with on 0 nothing is recorded (for
 * long benchmark runs). */
void hadro_ctl_set_recording(int on);
uint32_t hadro_ctl_call_record_count(void);
const standin_journal_entry_t *hadro_ctl_call_get(uint32_t index); /* NULL past the end */

/* Number of calls of an API function by name (e.g. "hadro_heartbeat"). */
uint32_t hadro_ctl_call_count(const char *fn);
/* Makes the next (nth following) call of fn return result with errno err;
 * it then does nothing else.  0, or -1 for an unknown name. */
int hadro_ctl_fail_next(const char *fn, int result, int err);
int hadro_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* HADRO_CTL_H */
