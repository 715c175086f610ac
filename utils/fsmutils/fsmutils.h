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

#endif /* FSMUTILS_H */
