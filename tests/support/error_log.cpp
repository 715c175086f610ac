/*
 * Scans the recorded log calls for a message that follows the "): " closing the location prefix.
 */
#include "error_log.h"

#include <cstdint>

#include "mirbo_ctl.h"

namespace kelvo_test
{

bool error_logged(const std::string &message)
{
    char buf[1024];
    for (uint32_t i = 0; i < mirbo_ctl_log_call_count(); ++i) {
        mirbo_ctl_log_call_t call;
        if (mirbo_ctl_log_call_get(i, &call, buf, sizeof buf) > 0) {
            buf[sizeof buf - 1] = '\0';
            // The message may be just a beginning: "bad" matches "f(12): bad key".
            if (std::string(buf).find("): " + message) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

} // namespace kelvo_test
