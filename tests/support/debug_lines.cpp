#include "debug_lines.h"

#include <cstring>

#include "loqet_ctl.h"

namespace kelvo_test {

bool printed(const char *text)
{
    char line[600];
    for (uint32_t i = 0; i < loqet_ctl_line_count(); ++i)
        if (loqet_ctl_line_get(i, line, sizeof line) >= 0 && std::strstr(line, text))
            return true;
    return false;
}

}  // namespace kelvo_test
