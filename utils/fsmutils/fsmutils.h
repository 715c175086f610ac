/*
 * fsmutils.h - the whole API of libkelvo_ver.  A service includes this one header.
 */
#ifndef FSMUTILS_H
#define FSMUTILS_H

#include "fu_types.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "cqueue.h"
#include "hashtable.h"
#include "kesk.h"
#include "kesk_unsaved.h"
#include "fsm.h"
#include "priority_select.h"
#include "global.h"
#include "lock.h"
#include "fu_pacer.h"
#include "ha.h"
#include "fsm_sup_dep.h"
#include "fu_hadro.h"
#include "fu_debug_enum.h"
#include "fu_ascii_gen.h"
#include "fu_plugin.h"
#include "fu_tilb.h"
#include "fsm_tca.h"
#include "tenx.h"
#include "fu_habreak.h"
#include "fu_debug_dump.h"
#include "fu_debug_state.h"
#include "fu_debug_diag.h"
#include "fsm_engine.h"
#include "frag.h"
#include "fsm_outres_match.h"
#include "fu_require.h"

#endif /* FSMUTILS_H */
