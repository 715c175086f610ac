// The event-sequence library's record printer: one line per record on the
// debug descriptor, and a record of every call for the tests.
#include "quarn.h"
#include "quarn_ctl.h"
#include "standin_calls.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Stores a copy of each print request first, so even a call that is made to fail leaves a record,
// then counts the call and either returns the armed failure or sends one text line. The enumerator
// is the index of the name in State's call table, so both must keep the same order.
enum Fn : int { F_dump_log_event };

struct State {
    standin::Calls calls{{"quarn_dump_log_event"}};
    std::vector<quarn_ctl_dump_t> dumps;
};

State &st()
{
    static State *s = new State;
    return *s;
}

}  // namespace

extern "C" {

int quarn_dump_log_event(int fd, const void *body, uint32_t word0, uint32_t number)
{
    quarn_ctl_dump_t rec;
    memset(&rec, 0, sizeof rec);
    rec.fd = fd;
    rec.word0 = word0;
    rec.number = number;
    if (body != nullptr)
        memcpy(rec.body, body, sizeof rec.body);
    st().dumps.push_back(rec);
    standin::Fault ft;
    if (st().calls.fail(F_dump_log_event, &ft)) {
        errno = ft.err;
        return ft.result;
    }
    char line[64];
    const int n = snprintf(line, sizeof line, "quarn event 0x%x #%u\n", word0, number);
    // The terminating NUL is sent too: event 0x1f with number 3 gives 21 characters and a length
    // of 22. A descriptor that is no socket gets the same bytes through write.
    const size_t len = (size_t)n + 1;
    ssize_t r = send(fd, line, len, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, line, len);
    return r == (ssize_t)len ? 0 : -1;
}

void quarn_ctl_reset(void)
{
    st().calls.reset();
    st().dumps.clear();
}

uint32_t quarn_ctl_dump_count(void)
{
    return (uint32_t)st().dumps.size();
}

const quarn_ctl_dump_t *quarn_ctl_dump_get(uint32_t index)
{
    return index < st().dumps.size() ? &st().dumps[index] : nullptr;
}

STANDIN_CTL_CALL_FUNCS(quarn, st().calls)

}  // extern "C"
