/*
 * tenx.h - the tenx life cycle: further tenx instances of a service.
 */
#ifndef FU_TENX_H
#define FU_TENX_H

#include "fu_types.h"

FU_BEGIN_DECLS

/* Restores the stores of every other tenx that is already active (tenx 1 to
 * 5, the own one skipped): the result of the last restore that ran, 0 when
 * none ran. */
FU_EXPORT u32 fu_restore_kesk_for_non_default_active_tenx(void);

FU_END_DECLS

#endif /* FU_TENX_H */
