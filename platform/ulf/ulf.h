/*
 * ulf: the feature manager's client library.  A conditional service that
 * stands for a feature tells the feature manager whether it is up or down.
 */
#ifndef ULF_H
#define ULF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULF_FEATURE_UP   1u
#define ULF_FEATURE_DOWN 2u

/* The feature's state (ULF_FEATURE_UP or _DOWN) with the service's status,
 * sent from the service's queue.  0, or a negated error number (-EINVAL for
 * another state). */
int ulf_notify_feature_status(uint32_t queue, uint32_t feature, uint32_t state, uint32_t status);

#ifdef __cplusplus
}
#endif

#endif /* ULF_H */
