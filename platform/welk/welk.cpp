// The platform database's chassis type, set by the control header.
#include "welk.h"
#include "standin_calls.hpp"
#include "welk_ctl.h"

namespace {

enum Fn : int { F_get_chassis_type };

struct State {
    standin::Calls calls{{"welk_get_chassis_type"}};
    // Outside the heartbeat range of 23 to 25 until a test sets it.
    int32_t chassis_type = 0;
};

State &st()
{
    static State *s = new State;
    return *s;
}

}  // namespace

extern "C" {

int welk_get_chassis_type(int32_t *type)
{
    standin::Fault ft;
    // Tested before the null check, so an armed failure gives its own errno and result even when
    // type is null.
    if (st().calls.fail(F_get_chassis_type, &ft)) {
        errno = ft.err;
        return ft.result;
    }
    if (type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *type = st().chassis_type;
    return 0;
}

void welk_ctl_reset(void)
{
    st().calls.reset();
    st().chassis_type = 0;
}

void welk_ctl_set_chassis_type(int32_t type)
{
    // Stays in force until set again or reset.
    st().chassis_type = type;
}

STANDIN_CTL_CALL_FUNCS(welk, st().calls)

}  // extern "C"
