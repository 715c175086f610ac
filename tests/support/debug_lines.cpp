/*
 * Searches the lines that loqet_lines returns for a given text, matching case and stopping early.
 */
#include "debug_lines.h"

#include <string>

#include "foundation_env.h"

namespace kelvo_test {

bool printed(const char *text)
{
    for (const std::string &line : loqet_lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace kelvo_test
