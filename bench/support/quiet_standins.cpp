// Linked into every benchmark program: the platform stand-ins keep no record
// of their calls, so that long runs neither grow memory nor pay for records.
#include "hadro_ctl.h"
#include "kelvo_client_ctl.h"
#include "kesk_ctl.h"
#include "mirbo_ctl.h"
#include "nelt_ctl.h"
#include "pavo_ctl.h"
#include "standin_journal_ctl.h"

namespace {

__attribute__((constructor)) void quiet_standins()
{
    pavo_ctl_set_recording(0);
    hadro_ctl_set_recording(0);
    kelvo_client_ctl_set_recording(0);
    kesk_ctl_set_recording(0);
    mirbo_ctl_set_recording(0);
    nelt_ctl_set_recording(0);
    standin_journal_ctl_set_recording(0);
}

}  // namespace
