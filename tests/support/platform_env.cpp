#include "platform_env.h"

#include <cstdlib>

#include "brasc_ctl.h"
#include "durno_ctl.h"
#include "foundation_env.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kelvo_client_ctl.h"
#include "nelt_ctl.h"
#include "pavo_ctl.h"
#include "quarn_ctl.h"
#include "snmpapi_ctl.h"
#include "standin_journal_ctl.h"
#include "test_env.h"
#include "tilb_ctl.h"
#include "ulf_ctl.h"
#include "welk_ctl.h"
#include "yoth_ctl.h"

namespace kelvo_test {

void reset_platform()
{
    reset_foundation_stand_ins();
    pavo_ctl_reset();
    durno_ctl_reset();
    kelvo_client_ctl_reset();
    welk_ctl_reset();
    hadro_ctl_reset();
    brasc_ctl_reset();
    kesk_ctl_reset();
    quarn_ctl_reset();
    ulf_ctl_reset();
    yoth_ctl_reset();
    snmpapi_ctl_reset();
    nelt_ctl_reset();
    standin_journal_ctl_reset();
    tilb_ctl_reset();
    empty_tilb_root();
}

void empty_tilb_root()
{
    const char *given = std::getenv("KELVO_TILB_ROOT");
    if (!owns_device_root() || (given && *given))
        return;  // the databases of a scenario that other processes share
    const std::string dev = device_root();
    const std::string root = tilb_ctl_root();
    // The slash added to dev keeps a sibling folder from matching: with dev "/tmp/a", the root
    // "/tmp/a/tilb" is wiped but "/tmp/ab/tilb" is not.
    if (!dev.empty() && root.compare(0, dev.size() + 1, dev + "/") == 0)
        tilb_ctl_wipe();
}

std::string kesk_root()
{
    return kesk_ctl_root();
}

}  // namespace kelvo_test
