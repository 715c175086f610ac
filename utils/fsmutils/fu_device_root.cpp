// The device root: the folder that stands for "/" under the device's paths.
#include <limits.h>

#include <cstdio>
#include <cstring>

#include "fu_device_root_internal.h"

#ifndef FU_DEVICE_ROOT
#define FU_DEVICE_ROOT ""
#endif

namespace {

static_assert(sizeof(FU_DEVICE_ROOT) <= PATH_MAX, "device root longer than a path");
char device_root[PATH_MAX] = FU_DEVICE_ROOT;

}  // namespace

extern "C" {

u32 fu_test_set_device_root(const char *root)
{
    if (root == nullptr || strlen(root) >= sizeof device_root)
        return FU_ERR_BAD_ARG;
    memcpy(device_root, root, strlen(root) + 1);
    return FU_OK;
}

u32 fu_device_path(char *buf, size_t size, const char *path)
{
    int n = snprintf(buf, size, "%s%s", device_root, path);
    return n >= 0 && static_cast<size_t>(n) < size ? FU_OK : FU_ERR_BAD_ARG;
}

}  // extern "C"
