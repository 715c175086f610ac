// Releases transport messages; the transport keeps the messages themselves.
#include "durno.h"
#include "durno_ctl.h"
#include "pavo_ctl.h"
#include "standin_calls.hpp"

namespace {

// Index of each function in the name list that calls() is built with, so both must keep the same
// order.
enum Fn : int { F_drop };

standin::Calls &calls()
{
    static standin::Calls *c = new standin::Calls({"durno_drop"});
    return *c;
}

}  // namespace

extern "C" {

int durno_drop(uint32_t sap, const pavo_msg_t *msg)
{
    standin::Fault ft;
    if (calls().fail(F_drop, &ft)) {
        pavo_ctl_release_failed(sap, msg, ft.err);
        // Set after the transport has been told of the failed release, so that nothing done there
        // can change the errno the caller sees.
        errno = ft.err;
        return ft.result;
    }
    return pavo_ctl_release(sap, msg);
}

void durno_ctl_reset(void)
{
    calls().reset();
}

STANDIN_CTL_CALL_FUNCS(durno, calls())

}  // extern "C"
