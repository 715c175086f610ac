#include "test_env.h"

#include <cstdlib>

namespace kelvo_test {

std::string device_root()
{
    const char *root = std::getenv("KELVO_TEST_DEVICE_ROOT");
    return root ? root : "";
}

}  // namespace kelvo_test
