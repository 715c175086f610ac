/*
 * welk: the platform database.  Only the chassis-type query is offered.
 */
#ifndef WELK_H
#define WELK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chassis types that need a heartbeat before every transport send. */
#define WELK_CHASSIS_TYPE_HB_FIRST 23
#define WELK_CHASSIS_TYPE_HB_LAST  25

/* 0 and *type filled, or -1 with errno (*type untouched). */
int welk_get_chassis_type(int32_t *type);

#ifdef __cplusplus
}
#endif

#endif /* WELK_H */
