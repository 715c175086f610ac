/*
 * nelt: the device's ASCII configuration library.  A request to write a
 * service's configuration as text arrives as a transport message; the
 * service hands it to nelt_process_msg, which calls back the service's
 * neltcb_cfg_gen with the service's cookie.  The service fills a generation
 * handle with text and answers the request with nelt_respond.
 */
#ifndef NELT_H
#define NELT_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration types of a request. */
#define NELT_CFG_RUNNING 1u
#define NELT_CFG_STARTUP 2u

/* A generation handle: the text written for one request. */
typedef uint32_t nelt_hdl_t;

/* Processes a request received on queue: calls the service's
 * int neltcb_cfg_gen(uint32_t, uint32_t, void *cookie) before it returns.
 * 0, or -1 (EINVAL: no request; ENOENT: the service has no callback). */
int nelt_process_msg(uint32_t queue, const pavo_msg_t *request, void *cookie);

/* What a request asks for: the configuration type (0 when the message is
 * no request), and the URI prefixes of the startup and the debug
 * configuration (NULL when the request carries none; valid until the next
 * call of the same getter). */
uint32_t nelt_cfg_type_get(const pavo_msg_t *request);
const char *nelt_startup_cfg_uri_prefix_get(const pavo_msg_t *request);
const char *nelt_startup_debug_cfg_uri_prefix_get(const pavo_msg_t *request);

/* Makes *handle a new, empty generation handle.  0, or -1. */
int nelt_hdl_init(nelt_hdl_t *handle);
/* Appends text to the handle.  0, or -1 for an unknown handle. */
int nelt_write(nelt_hdl_t handle, const char *text);
/* Answers the request on queue with the handle's text and ends the handle.
 * 0, or -1 (the handle is ended in any case). */
int nelt_respond(nelt_hdl_t handle, uint32_t queue, const pavo_msg_t *request);

#ifdef __cplusplus
}
#endif

#endif /* NELT_H */
