// Stand-in for the in-house error-text function: "SYSERR 0x<code>" unless a
// test set another text for the code through syserr2str_ctl.h.
#include "syserr2str.h"
#include "syserr2str_ctl.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// Looks a code up among the texts set by a test and otherwise formats a default text into one of
// eight buffers used in turn. The ninth default text therefore overwrites the first, while a text
// that was set is returned straight from the map and lives until it is replaced or erased.
struct State {
    std::map<uint32_t, std::string> texts;
    uint32_t calls = 0;
    uint32_t last = 0;
    char ring[8][48] = {};
    unsigned next = 0;
};

State &state()
{
    static State *s = new State;
    return *s;
}

}  // namespace

extern "C" {

const char *syserr2str(uint32_t code)
{
    State &s = state();
    ++s.calls;
    s.last = code;
    auto it = s.texts.find(code);
    if (it != s.texts.end())
        return it->second.c_str();
    char *buf = s.ring[s.next];
    // Advances only for default texts: slot 7 is followed by slot 0.
    s.next = (s.next + 1) % 8;
    std::snprintf(buf, sizeof s.ring[0], "SYSERR 0x%x", code);
    return buf;
}

void syserr2str_ctl_reset(void)
{
    State &s = state();
    s.texts.clear();
    s.calls = 0;
    s.last = 0;
}

void syserr2str_ctl_set(uint32_t code, const char *text)
{
    if (text)
        state().texts[code] = text;
    else
        state().texts.erase(code);
}

uint32_t syserr2str_ctl_calls(void) { return state().calls; }
uint32_t syserr2str_ctl_last_code(void) { return state().last; }

}  // extern "C"
