/* Test control of the hadro stand-in. */
#ifndef HADRO_CTL_H
#define HADRO_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Restart kinds of hadro_ctl_set_restart, or-ed. */
#define HADRO_CTL_RESTART_STATELESS 0x1u
#define HADRO_CTL_RESTART_STATEFUL 0x2u
#define HADRO_CTL_RESTART_UPGRADE 0x4u
#define HADRO_CTL_RESTART_STATELESS_RUNNING_CFG 0x8u

/* Back to the defaults: tenx 1, ASAP service, tenx-unaware, active
 * supervisor, no heartbeat interval, no restart, supervision on, no tenx
 * context, no configuration URIs, no file prefix; call counts, heartbeat
 * counts and armed failures cleared. */
void hadro_ctl_reset(void);

void hadro_ctl_set_tenx(uint32_t tenx);
void hadro_ctl_set_srv_type(uint32_t type);
void hadro_ctl_set_tenx_srv_type(uint32_t type);
void hadro_ctl_set_supstate(uint32_t state);
void hadro_ctl_set_heartbeat_timeout(uint32_t ms);
/* Restart kinds reported for a tenx (0: the own tenx). */
void hadro_ctl_set_restart(uint32_t tenx, uint32_t kinds);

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
