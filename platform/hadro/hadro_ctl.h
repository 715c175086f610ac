/* Test control of the hadro stand-in. */
#ifndef HADRO_CTL_H
#define HADRO_CTL_H

#include <stdint.h>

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

/* Heartbeats sent (hadro_heartbeat(0) and successful tries). */
uint32_t hadro_ctl_heartbeat_count(void);
/* 1 while supervision is switched off by hadro_heartbeat(1). */
int hadro_ctl_heartbeat_disabled(void);
/* Tenx of the current context (0 when none is set). */
uint32_t hadro_ctl_tenx_ctxt(void);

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
