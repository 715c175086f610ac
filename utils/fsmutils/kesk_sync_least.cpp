// Store sync to the standby as the HA paths see it before the store sync
// itself exists: never enabled, restore flag 0.  Weak, so that the store
// sync's own definitions take their place.
#include "kesk.h"

extern "C" __attribute__((weak)) u32 fu_is_sync_kesk_to_standby_enabled(void)
{
    return 0;
}

extern "C" __attribute__((weak)) u32 fu_sync_kesk_to_standby_restore_flag_get(void)
{
    return 0;
}

extern "C" __attribute__((weak)) void fu_sync_kesk_to_standby_seqno_clear(void)
{
}
