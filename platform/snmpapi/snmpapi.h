/*
 * snmpapi: the SNMP agent's client library; a feature is served by the agent while registered.
 */
#ifndef SNMPAPI_H
#define SNMPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the feature from the service's queue.  0, or a negated error
 * number (-EEXIST when it is registered already). */
int snmp_register_feature(uint32_t queue, uint32_t feature);
/* Removes it again.  0, or a negated error number (-ENOENT when it is not
 * registered). */
int snmp_deregister_feature(uint32_t queue, uint32_t feature);

#ifdef __cplusplus
}
#endif

#endif /* SNMPAPI_H */
