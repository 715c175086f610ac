// Reads back the library's error-log path as the mirbo stand-in saw it.
#pragma once
#include <string>

namespace kelvo_test
{

// True when an error-log record since the last mirbo reset holds the message
// as "<function>(<line>): <message>".
bool error_logged(const std::string &message);

} // namespace kelvo_test
