/*
 * fu_device_root_internal.h - the folder under which the library places the
 * device's paths ("/log/assert-backtrace").  Not installed.
 *
 * The root is fixed when the library is built: empty in a device build (the
 * paths are the device's own), the configured host folder otherwise.
 */
#ifndef FU_DEVICE_ROOT_INTERNAL_H
#define FU_DEVICE_ROOT_INTERNAL_H

#include <stddef.h>

#include "fu_types.h"

FU_BEGIN_DECLS

/*
 * Test support only: makes `root` the device root of this process, before the
 * library writes anything under it (each test process works on a fresh root of
 * its own).  FU_ERR_BAD_ARG for NULL or a root longer than a path.  A service
 * never calls it.
 */
FU_EXPORT u32 fu_test_set_device_root(const char *root);

/* The device path `path` under the root, into buf: FU_OK, or FU_ERR_BAD_ARG
 * when it does not fit. */
u32 fu_device_path(char *buf, size_t size, const char *path);

FU_END_DECLS

#endif /* FU_DEVICE_ROOT_INTERNAL_H */
