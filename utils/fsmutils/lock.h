/*
 * lock.h - typed resource locks held by message wrappers or taken for an event,
 * and the lock requests a wrapper collects.
 */
#ifndef FU_LOCK_H
#define FU_LOCK_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_gwrap_s fu_gwrap_t;

#define FU_ERR_LOCK_HELD    59u /* another holder has the lock */
#define FU_ERR_LOCK_REFUSED 60u /* the application's sanity hook refused it */

/* One lock request of a wrapper (memory type FU_MEM_fu_lock_req_list_t): the
 * node, the resource id (grid_len bytes) and the application-data area
 * (app_len bytes, right behind the id) are one allocation. */
typedef struct fu_lock_req_list_s {
    struct fu_lock_req_list_s *next;
    void *app_data; /* the request's data area, or NULL */
    u32 app_len;
    u32 rcode;      /* result of the last lock attempt; 0 when never tried */
    u32 type;       /* lock type */
    u32 grid_len;
    u8 grid[];
} fu_lock_req_list_t;

/* Destructor of a request's application data, found by name at start-up
 * (NULL when the application has none). */
typedef u32 (*fu_lock_req_app_data_destructor_t)(void *app_data);
FU_EXPORT extern fu_lock_req_app_data_destructor_t lock_req_app_data_destructor;

/* Lock of type 0 of the resource whose id grid points to, for the holder gwrap
 * (NULL: a lock taken for an event).  0 taken (or already held by gwrap);
 * FU_ERR_NOT_FOUND no lock information; FU_ERR_LOCK_HELD; FU_ERR_LOCK_REFUSED;
 * FU_ERR_BAD_ARG for a NULL grid. */
FU_EXPORT u32 fu_lock_resource(fu_gwrap_t *gwrap, void *grid);
/* Frees the type-0 lock held by gwrap (NULL: whoever holds it); always 0. */
FU_EXPORT u32 fu_unlock_resource(fu_gwrap_t *gwrap, void *grid);
/* Destroys every lock request of the wrapper; unlocks nothing.  FU_OK. */
FU_EXPORT u32 fu_lock_destroy_all_req_list(fu_gwrap_t *w);
/* Looks up the application's lock hooks (by the name prefix) through the
 * dynamic-loader handle; the first word is not used.  FU_OK. */
FU_EXPORT u32 fu_lock_global_initialize(const char *unused, void *handle);

FU_END_DECLS

#endif /* FU_LOCK_H */
