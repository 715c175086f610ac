/*
 * lock.h - typed, exclusive, non-blocking locks on the application's
 * resources, the lock requests a wrapper collects, and the records of every
 * lock, unlock and request removal in the library's event history.
 *
 * A resource is named by its global resource id (grid), fu_lock_grid_size()
 * bytes.  Its lock record (fu_resource_lock_info_t) normally belongs to the
 * application, which hands it out through its lock-information hook; each
 * lock type 0 .. fu_global.lock_types - 1 has one slot in it, free or held by
 * a wrapper or by nobody in particular (a lock taken without a wrapper).
 */
#ifndef FU_LOCK_H
#define FU_LOCK_H

#include <sys/time.h>

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_gwrap_s fu_gwrap_t;
typedef struct fu_fsm_event_s fu_fsm_event_t;
typedef struct fu_cq_s fu_cq_t;

#define FU_ERR_LOCK_HELD       59u /* another holder has the lock */
#define FU_ERR_LOCK_REFUSED    60u /* the application's sanity hook refused it */
#define FU_ERR_LOCK_REQ_EXISTS 61u /* the wrapper already has a matching request */

/* Any type: in the request presence test, the add, the removal and the two
 * per-type queries; every operation that locks, unlocks or names a holder
 * refuses it. */
#define FU_LOCK_TYPE_ANY 0xFFFFFFFFu

/* Slot flag: the lock is held. */
#define FU_LOCK_SLOT_LOCKED 0x1u

/* One lock (one type of one resource). */
typedef struct fu_resource_lock_slot_s {
    u32 flags;            /* FU_LOCK_SLOT_LOCKED */
    u32 type;             /* the lock type; rewritten on every lock and unlock */
    struct timeval tv;    /* initialisation, last lock or last unlock */
    fu_gwrap_t *p_gwrap;  /* holder; NULL when free or held without a wrapper */
} fu_resource_lock_slot_t;

/* The lock record of one resource; the slots lie right behind it in the same
 * block (fu_get_resource_lock_info_sz() bytes in all). */
typedef struct fu_resource_lock_info_s {
    u32 lib_owned;                  /* 1 when fu_resource_lock_info_new made it */
    fu_resource_lock_slot_t *slots; /* slot i belongs to lock type i */
    void *app_data;                 /* handed to the print hook */
    const char *name;               /* for dumps; may be NULL */
} fu_resource_lock_info_t;

FU_ASSERT_SIZE_I386(fu_resource_lock_slot_t, 20);
FU_ASSERT_SIZE_I386(fu_resource_lock_info_t, 16);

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

FU_ASSERT_SIZE_I386(fu_lock_req_list_t, 24);

/* ---- application hooks (found by name: fu_global.name_prefix + suffix) ---- */

typedef fu_resource_lock_info_t *(*fu_get_lock_info_fn_t)(const void *grid);
typedef u32 (*fu_print_resource_fn_t)(int fd, const char *prefix, void *app_data);
typedef int (*fu_lock_sanity_fn_t)(fu_resource_lock_slot_t *slots, u32 num_types, fu_gwrap_t *gwrap,
                                   u32 type);
typedef u32 (*fu_lock_req_app_data_destructor_t)(void *app_data);

FU_EXPORT extern fu_get_lock_info_fn_t get_lock_info_fn;
FU_EXPORT extern fu_print_resource_fn_t print_resource_fn;
FU_EXPORT extern fu_lock_sanity_fn_t lock_sanity_fn;
FU_EXPORT extern fu_lock_req_app_data_destructor_t lock_req_app_data_destructor;

/* ---- set-up and records ---- */

/* Looks the four lock hooks up with dlsym(handle, prefix + suffix); dl_err is
 * not read.  Without the prefixed print hook the library's own printer
 * fu_cb_print_resource_info is used.  0. */
FU_EXPORT u32 fu_lock_global_initialize(const char *dl_err, void *handle);
/* Bytes of a lock-record block for fu_global.lock_types slots. */
FU_EXPORT u32 fu_get_resource_lock_info_sz(void);
/* Zeroes and initialises a record block; 0, FU_ERR_BAD_ARG for NULL. */
FU_EXPORT u32 fu_resource_lock_info_init(fu_resource_lock_info_t *info, const char *name, void *app_data);
/* A library-owned record, or NULL. */
FU_EXPORT fu_resource_lock_info_t *fu_resource_lock_info_new(const char *name, void *app_data);
/* Frees a library-owned record (an application's one is left alone); 0 or FU_ERR_BAD_ARG. */
FU_EXPORT u32 fu_resource_lock_info_destructor(fu_resource_lock_info_t *info);

/* Resource-id length: fu_global.gresource_id_size, else 4. */
FU_EXPORT u32 fu_lock_grid_size(void);
/* Length of a length-prefixed id: fu_global.gresource_id_size + 4, else 8. */
FU_EXPORT u32 fu_get_gresource_id_sz(void);
/* 1 when the first 32-bit words of the two ids are equal, else 0. */
FU_EXPORT int fu_gresource_id_default_comp(const void *a, const void *b);

/* ---- requests of a wrapper ---- */

FU_EXPORT fu_lock_req_list_t *fu_lock_req_list_new(u32 app_len);
FU_EXPORT u32 fu_lock_req_list_destroy(fu_lock_req_list_t *node);
FU_EXPORT u32 fu_add_resource_to_lock_req_list_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type,
                                                      u32 app_len, void **app_data);
FU_EXPORT u32 fu_is_lock_req_present(fu_gwrap_t *gwrap, const void *grid, u32 type,
                                     fu_lock_req_list_t **node, u32 *err);
FU_EXPORT u32 fu_rm_resource_from_lock_req_list(fu_gwrap_t *gwrap, const void *grid, u32 type);
/* Destroys every lock request of the wrapper; unlocks nothing.  FU_OK. */
FU_EXPORT u32 fu_lock_destroy_all_req_list(fu_gwrap_t *gwrap);

/* ---- locking ---- */

FU_EXPORT u32 fu_lock_resource_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type);
FU_EXPORT u32 fu_lock_resource(fu_gwrap_t *gwrap, const void *grid);
FU_EXPORT u32 fu_lock_all_resources(fu_gwrap_t *gwrap, u32 *all_locked);
FU_EXPORT u32 fu_unlock_resource_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type);
FU_EXPORT u32 fu_unlock_resource(fu_gwrap_t *gwrap, const void *grid);
FU_EXPORT u32 fu_unlock_all_resources(fu_gwrap_t *gwrap);

/* ---- queries (1 or 0; *err set) ---- */

FU_EXPORT u32 fu_is_resource_locked(const void *grid, u32 *err);
FU_EXPORT u32 fu_is_resource_locked_w_type(const void *grid, u32 type, u32 *err);
FU_EXPORT u32 fu_is_resource_locked_with_gwrap(fu_gwrap_t *gwrap, const void *grid, u32 type, u32 *err);
FU_EXPORT u32 fu_is_resource_lock_info_locked_w_type(fu_resource_lock_info_t *info, u32 type);
FU_EXPORT u32 fu_get_locked_gwrap_for_rid(const void *grid, u32 type, fu_gwrap_t **gwrap);

/* ---- output and purge ---- */

FU_EXPORT u32 fu_print_resource_lock_info(int fd, const char *prefix, fu_resource_lock_info_t *info);
FU_EXPORT u32 fu_cb_print_resource_info(int fd, const char *prefix, void *app_data);
FU_EXPORT u32 fu_purge_lock_req_for_grid(const void *grid, fu_fsm_event_t *event, u32 cookie);
FU_EXPORT u32 fu_purge_cq_queue_locks_for_rid(fu_cq_t *cq, const void *grid);

/* ---- history records ---- */

#define FU_LOCK_EV_LOCK       0x350000u
#define FU_LOCK_EV_UNLOCK     0x350001u
#define FU_LOCK_EV_REQ_ADD    0x350002u
#define FU_LOCK_EV_REQ_REMOVE 0x350003u
#define FU_LOCK_EV_GWRAP_INFO 0x350004u

/* Wrapper summary inside the lock and request records (addresses as their
 * low 32 bits). */
typedef struct fu_gwrap_brief_info_s {
    u32 gwrap;
    u32 type;
    u32 opcode;
    u32 msg_id;
} fu_gwrap_brief_info_t;

/* The wrapper record. */
typedef struct fu_gwrap_info_s {
    u32 gwrap;
    u32 type;
    u32 sap;
    u32 opcode;
    u32 msg_id;
    u32 rr_token;
    u8 saddr[8];
    u8 daddr[8];
    u32 num_entries;
} fu_gwrap_info_t;

FU_ASSERT_SIZE_I386(fu_gwrap_brief_info_t, 16);
FU_ASSERT_SIZE_I386(fu_gwrap_info_t, 44);

/* The one scratch buffer of the records. */
FU_EXPORT extern u8 *fu_lock_event_buffer;
FU_EXPORT extern u32 fu_lock_event_buffer_size;

FU_EXPORT void fu_alloc_lock_event_buffer(void);
FU_EXPORT void fu_fill_gwrap_brief_info(fu_gwrap_brief_info_t *out, fu_gwrap_t *gwrap);
FU_EXPORT void fu_fill_gwrap_info(fu_gwrap_info_t *out, fu_gwrap_t *gwrap);
FU_EXPORT void fu_log_lock_event(fu_gwrap_t *gwrap, const void *grid, u32 type, u32 rcode, int is_lock);
FU_EXPORT void fu_log_add_remove_event(fu_gwrap_t *gwrap, const void *grid, u32 type, int is_add);
/* The wrapper record alone; the history's result, FU_ERR_NO_MEMORY without a buffer. */
FU_EXPORT u32 fu_log_gwrap_brief_info(fu_gwrap_t *gwrap);
/* The wrapper record with its request entries; the same results. */
FU_EXPORT u32 fu_log_gwrap_info(fu_gwrap_t *gwrap);

FU_END_DECLS

#endif /* FU_LOCK_H */
