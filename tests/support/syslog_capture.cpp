// Replaces the system's syslog in a test program so that tests can read what
// the library sent.  Pulled in only by programs that call syslog_lines().
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "foundation_env.h"

namespace {

std::vector<kelvo_test::SyslogLine> &captured()
{
    static std::vector<kelvo_test::SyslogLine> lines;
    return lines;
}

}  // namespace

extern "C" void syslog(int priority, const char *format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    captured().push_back({priority, buf});
}

namespace kelvo_test {

std::vector<SyslogLine> syslog_lines()
{
    return captured();
}

void clear_syslog_lines()
{
    captured().clear();
}

}  // namespace kelvo_test
