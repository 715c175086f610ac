// Resource locks: the lock records the application's hook hands out, the lock
// requests of a wrapper, locking and unlocking one request or all of them,
// queries, the record printer and the purge of queued events.
#include "lock.h"
#include "lock_internal.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cqueue.h"
#include "fsm.h"
#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_debug_out.h"
#include "fu_mem.h"
#include "fu_time.h"
#include "global.h"
#include "global_internal.h"
#include "syserr2str.h"

// Tracks which wrapper holds each typed slot of a resource, and which locks a wrapper still wants.
// fu_lock_global_initialize has to fill the hook pointers first: until get_lock_info_fn is set, a
// lock attempt finds no record and answers FU_ERR_NOT_FOUND. A request is queued on a wrapper with
// fu_add_resource_to_lock_req_list_w_type, and fu_lock_all_resources then tries to turn each
// queued request into a held slot, through the record the hook returns for the id. Requests and
// slots are separate state: removing a request does not unlock its slot, and unlocking a slot
// leaves the request on the list.
fu_get_lock_info_fn_t get_lock_info_fn;
fu_print_resource_fn_t print_resource_fn;
fu_lock_sanity_fn_t lock_sanity_fn;
fu_lock_req_app_data_destructor_t lock_req_app_data_destructor;

namespace {

constexpr size_t kPrefixMax = 127;

u32 num_lock_types()
{
    return fu_global.lock_types;
}

// The comparator chosen at start-up; the default one when none was.
bool grid_equal(const void *a, const void *b)
{
    // The comparator answers non-zero for equal ids, the reverse of memcmp. A memcmp-style
    // function installed in grid_comp_fn would invert every match made here.
    int (*cmp)(const void *, const void *) = grid_comp_fn ? grid_comp_fn : fu_gresource_id_default_comp;
    return cmp(a, b) != 0;
}

// The first 32-bit word of an id, for traces.
u32 grid_word(const void *grid)
{
    u32 w = 0;
    // Copies through memcpy because an id need not be aligned for a u32. No length is known here,
    // so a non-NULL id must have at least four readable bytes.
    if (grid)
        memcpy(&w, grid, sizeof w);
    return w;
}

// The first word of a request's id for traces (fewer bytes when it is shorter).
u32 req_grid_word(const fu_lock_req_list_t *req)
{
    u32 w = 0;
    // The word starts at 0 and only the bytes that exist are copied, so a 2-byte id 34 12 prints
    // as 0x1234 on a little-endian machine.
    memcpy(&w, req->grid, req->grid_len < sizeof w ? req->grid_len : sizeof w);
    return w;
}

bool req_matches(const fu_lock_req_list_t *req, const void *grid, u32 type)
{
    // FU_LOCK_TYPE_ANY works as a wildcard only in the type searched for. With requests of types 0
    // and 2 on one id, a search for 2 matches one of them and a search for ANY matches both.
    return grid_equal(grid, req->grid) && (type == FU_LOCK_TYPE_ANY || type == req->type);
}

void stamp(fu_resource_lock_slot_t *slot)
{
    fu_fsm_get_time_of_day(&slot->tv, nullptr);
}

// The slot of a type in a record, or NULL when the type has none.
fu_resource_lock_slot_t *slot_of(fu_resource_lock_info_t *info, u32 type)
{
    // Type numbers double as indexes into the slot array, which has exactly num_lock_types()
    // elements. With 3 types, 0 to 2 give a slot and 3 gives NULL.
    return type < num_lock_types() ? &info->slots[type] : nullptr;
}

void *lookup_hook(void *handle, const char *prefix, const char *suffix)
{
    return fu_global_find_prefixed_hook(handle, prefix, kPrefixMax, suffix);
}

// The lock step that finds the record and the slot: 0 with both, else the
// code the caller answers (no hook or no record: FU_ERR_NOT_FOUND; a type
// without a slot: FU_ERR_BAD_ARG after FSM_ASSERT).
u32 find_slot(const void *grid, u32 type, fu_resource_lock_info_t **info, fu_resource_lock_slot_t **slot)
{
    if (get_lock_info_fn == nullptr)
        return FU_ERR_NOT_FOUND;
    *info = get_lock_info_fn(grid);
    if (*info == nullptr)
        return FU_ERR_NOT_FOUND;
    *slot = slot_of(*info, type);
    if (*slot == nullptr) {
        FSM_ASSERT(type < num_lock_types());
        return FU_ERR_BAD_ARG;
    }
    return FU_OK;
}

// The argument check and the slot search of the lock, the unlock and the
// holder query: a NULL id or FU_LOCK_TYPE_ANY is FU_ERR_BAD_ARG after
// FSM_ASSERT; otherwise as find_slot.
u32 locate(const void *grid, u32 type, fu_resource_lock_info_t **info, fu_resource_lock_slot_t **slot)
{
    // ANY is refused here because locking, unlocking and asking for the holder each act on one
    // slot, and ANY does not name one.
    if (grid == nullptr || type == FU_LOCK_TYPE_ANY) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return find_slot(grid, type, info, slot);
}

// The record of an id for the queries: NULL with *err set when there is none
// (no hook: FSM_ASSERT; no hook or no record: FU_ERR_NOT_FOUND).
fu_resource_lock_info_t *query_info(const void *grid, u32 *err)
{
    *err = FU_OK;
    if (get_lock_info_fn == nullptr) {
        FSM_ASSERT(get_lock_info_fn != nullptr);
        *err = FU_ERR_NOT_FOUND;
        return nullptr;
    }
    fu_resource_lock_info_t *info = get_lock_info_fn(grid);
    if (info == nullptr)
        *err = FU_ERR_NOT_FOUND;
    return info;
}

// A per-type query's type check: 1 when the type names a slot or is ANY.
bool query_type_ok(u32 type, bool any_allowed, u32 *err)
{
    if ((type == FU_LOCK_TYPE_ANY && any_allowed) || type < num_lock_types())
        return true;
    FSM_ASSERT(0);
    *err = FU_ERR_BAD_ARG;
    return false;
}

// Answers 1 at the first locked slot that passes the filters, else 0. by_gwrap is a flag of its
// own because a NULL gwrap cannot stand for "do not filter": a locked slot may really have a NULL
// holder after fu_lock_purge_gwrap.
u32 scan_locked(fu_resource_lock_info_t *info, u32 type, const fu_gwrap_t *gwrap, bool by_gwrap)
{
    for (u32 i = 0; i < num_lock_types(); ++i) {
        const fu_resource_lock_slot_t &s = info->slots[i];
        if (!(s.flags & FU_LOCK_SLOT_LOCKED))
            continue;
        // Compares the type stored in the slot, which fu_resource_lock_info_init sets to the
        // slot's index and which locking and unlocking rewrite with the same value.
        if (type != FU_LOCK_TYPE_ANY && s.type != type)
            continue;
        if (by_gwrap && s.p_gwrap != gwrap)
            continue;
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

// Looks up the application's hooks under the configured name prefix, or "fu_" when none is set.
// Only the print hook gets a fallback; the other three may stay NULL, and the code that uses them
// tests for that.
u32 fu_lock_global_initialize(const char *, void *handle)
{
    const char *prefix = fu_global.name_prefix ? fu_global.name_prefix : "fu_";
    get_lock_info_fn =
        reinterpret_cast<fu_get_lock_info_fn_t>(lookup_hook(handle, prefix, "fu_cb_get_resource_lock_info"));
    print_resource_fn =
        reinterpret_cast<fu_print_resource_fn_t>(lookup_hook(handle, prefix, "fu_cb_print_resource_info"));
    if (print_resource_fn == nullptr)
        print_resource_fn = fu_cb_print_resource_info;
    lock_sanity_fn = reinterpret_cast<fu_lock_sanity_fn_t>(lookup_hook(handle, prefix, "fu_cb_lock_sanity"));
    lock_req_app_data_destructor = reinterpret_cast<fu_lock_req_app_data_destructor_t>(
        lookup_hook(handle, prefix, "fu_cb_lock_req_app_data_destructor"));
    return FU_OK;
}

// Header plus one slot per lock type in a single block: with 3 types, sizeof the header plus 3
// slots. fu_global.lock_types must be final before the first record is made, since an existing
// record has room only for the count at its creation, while the loops here use the current one.
u32 fu_get_resource_lock_info_sz(void)
{
    return static_cast<u32>(sizeof(fu_resource_lock_info_t) + num_lock_types() * sizeof(fu_resource_lock_slot_t));
}

// Prepares memory the caller supplies, which must hold fu_get_resource_lock_info_sz() bytes and
// not just the struct. The name and app_data pointers are stored without a copy, so what they
// point to must outlive the record.
u32 fu_resource_lock_info_init(fu_resource_lock_info_t *info, const char *name, void *app_data)
{
    if (info == nullptr) {
        FSM_ASSERT(info != nullptr);
        return FU_ERR_BAD_ARG;
    }
    memset(info, 0, fu_get_resource_lock_info_sz());
    // The slots lie directly behind the header in the same block. Because this is an absolute
    // pointer, a record copied bytewise to another place would still refer to the slots of the old
    // one.
    info->slots = reinterpret_cast<fu_resource_lock_slot_t *>(info + 1);
    info->name = name;
    info->app_data = app_data;
    for (u32 i = 0; i < num_lock_types(); ++i) {
        info->slots[i].type = i;
        // A slot that was never locked shows the creation time of the record; later stamps mark
        // the last lock or unlock.
        stamp(&info->slots[i]);
    }
    return FU_OK;
}

fu_resource_lock_info_t *fu_resource_lock_info_new(const char *name, void *app_data)
{
    auto *info = static_cast<fu_resource_lock_info_t *>(
        FU_MALLOC(FU_MEM_fu_resource_lock_info_t, fu_get_resource_lock_info_sz()));
    if (info == nullptr) {
        FSM_ASSERT(info != nullptr);
        return nullptr;
    }
    fu_resource_lock_info_init(info, name, app_data);
    // Must follow the init call, whose memset clears the whole record. Without the mark,
    // fu_resource_lock_info_destructor would not free the block.
    info->lib_owned = 1;
    return info;
}

u32 fu_resource_lock_info_destructor(fu_resource_lock_info_t *info)
{
    if (info == nullptr) {
        FSM_ASSERT(info != nullptr);
        return FU_ERR_BAD_ARG;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: destroyed [%s]\n", __func__, info->name ? info->name : "");
    // Only records from fu_resource_lock_info_new are freed. One set up with
    // fu_resource_lock_info_init in the caller's own memory stays the caller's to release.
    if (info->lib_owned)
        FU_FREE(info);
    return FU_OK;
}

// ---- requests ----------------------------------------------------------

fu_lock_req_list_t *fu_lock_req_list_new(u32 app_len)
{
    const u32 g = fu_lock_grid_size();
    auto *node = static_cast<fu_lock_req_list_t *>(
        FU_MALLOC(FU_MEM_fu_lock_req_list_t, static_cast<u32>(sizeof(fu_lock_req_list_t)) + g + app_len));
    if (node == nullptr)
        return nullptr;
    node->grid_len = g;
    node->app_len = app_len;
    node->app_data = app_len > 0 ? node->grid + g : nullptr;
    return node;
}

// Frees the node but does not unlink it, so the caller must have taken it off its list first.
u32 fu_lock_req_list_destroy(fu_lock_req_list_t *node)
{
    if (node == nullptr) {
        FSM_ASSERT(node != nullptr);
        return FU_ERR_BAD_ARG;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[0x%x] grid[0x%x]\n", __func__, node->type,
                  req_grid_word(node));
    u32 rc = FU_OK;
    // Runs before the free because app_data points into the node itself; for the same reason the
    // hook may release what the data refers to, but not app_data. It is also called with NULL when
    // the request has no application data.
    if (lock_req_app_data_destructor)
        rc = lock_req_app_data_destructor(node->app_data);
    FU_FREE(node);
    // The node is gone whatever the hook answered; its code is only passed on.
    return rc;
}

// Compare the result with 1 instead of testing for non-zero, because a missing argument returns
// FU_ERR_BAD_ARG through the same value. node may be NULL when only the answer matters; err may
// not.
u32 fu_is_lock_req_present(fu_gwrap_t *gwrap, const void *grid, u32 type, fu_lock_req_list_t **node,
                           u32 *err)
{
    if (gwrap == nullptr || grid == nullptr || err == nullptr) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *err = FU_OK;
    if (node)
        *node = nullptr;
    for (fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr; r = r->next) {
        if (req_matches(r, grid, type)) {
            if (node)
                *node = r;
            return 1;
        }
    }
    return 0;
}

// Queues a wish for a lock and touches no slot. On success *app_data, if asked for, points at
// app_len bytes inside the new request for the caller to fill; on failure it is left unwritten.
u32 fu_add_resource_to_lock_req_list_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type, u32 app_len,
                                            void **app_data)
{
    if (gwrap == nullptr || grid == nullptr) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 err;
    if (fu_is_lock_req_present(gwrap, grid, type, nullptr, &err) == 1)
        return FU_ERR_LOCK_REQ_EXISTS;
    fu_lock_req_list_t *node = fu_lock_req_list_new(app_len);
    if (node == nullptr)
        return FU_ERR_NO_MEMORY;
    // Reads the full configured id size from the caller's memory, so a shorter id must be padded
    // before the call.
    memcpy(node->grid, grid, node->grid_len);
    node->type = type;
    if (app_data)
        *app_data = node->app_data;
    // New requests go to the head, so fu_lock_all_resources tries the newest first: after adding A
    // and then B, B is attempted before A.
    node->next = gwrap->lock_req_list;
    gwrap->lock_req_list = node;
    gwrap->lock_req_count++;
    return FU_OK;
}

// Removes every matching request, so FU_LOCK_TYPE_ANY drops all types of the id. An empty list
// answers FU_ERR_NOT_FOUND, but a list with no match answers FU_OK. The id is read again after a
// node has been freed, so grid must not point into a request on this list.
u32 fu_rm_resource_from_lock_req_list(fu_gwrap_t *gwrap, const void *grid, u32 type)
{
    if (gwrap == nullptr || grid == nullptr) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (gwrap->lock_req_list == nullptr)
        return FU_ERR_NOT_FOUND;
    // link is the address of the pointer that leads to the current node, either the list head or a
    // next field. Unlinking is then the same for the first node and later ones, and link stays put
    // afterwards to examine the successor.
    fu_lock_req_list_t **link = &gwrap->lock_req_list;
    while (*link != nullptr) {
        fu_lock_req_list_t *r = *link;
        if (!req_matches(r, grid, type)) {
            link = &r->next;
            continue;
        }
        *link = r->next;
        if (gwrap->lock_req_count == 0)
            FSM_ASSERT(gwrap->lock_req_count != 0); // the count never goes below 0
        else
            gwrap->lock_req_count--;
        // Logs the type passed in, so a removal with FU_LOCK_TYPE_ANY is recorded as ANY and not
        // as the type of the request removed.
        fu_log_add_remove_event(gwrap, grid, type, 0);
        fu_lock_req_list_destroy(r);
    }
    return FU_OK;
}

u32 fu_lock_destroy_all_req_list(fu_gwrap_t *gwrap)
{
    if (gwrap == nullptr)
        return FU_OK;
    fu_lock_req_list_t *req = gwrap->lock_req_list;
    // The list is detached before any node is destroyed, so an application destructor that looks
    // at the wrapper finds an empty list and not nodes about to be freed.
    gwrap->lock_req_list = nullptr;
    gwrap->lock_req_count = 0;
    while (req) {
        // The link has to be read before the destroy call frees the node that holds it.
        fu_lock_req_list_t *next = req->next;
        fu_lock_req_list_destroy(req);
        req = next;
    }
    return FU_OK;
}

void fu_lock_purge_gwrap(fu_gwrap_t *gwrap)
{
    if (gwrap == nullptr)
        return;
    // The wrapper goes: a slot it still holds keeps its lock but must not
    // name it any more, or its holder would be freed memory.
    for (fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr && get_lock_info_fn; r = r->next) {
        fu_resource_lock_info_t *info = get_lock_info_fn(r->grid);
        if (info == nullptr || r->type >= num_lock_types())
            continue;
        fu_resource_lock_slot_t *s = &info->slots[r->type];
        // Another wrapper may hold the slot this one only asked for, and that holder must be left
        // alone. Once the holder is cleared, fu_unlock_resource_w_type releases the slot only for
        // a NULL gwrap.
        if ((s->flags & FU_LOCK_SLOT_LOCKED) && s->p_gwrap == gwrap)
            s->p_gwrap = nullptr;
    }
    // Comes last because the requests are what leads to the slots; destroying them earlier would
    // leave nothing to walk.
    fu_lock_destroy_all_req_list(gwrap);
}

// ---- locking -----------------------------------------------------------

u32 fu_lock_resource_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type)
{
    fu_resource_lock_info_t *info = nullptr;
    fu_resource_lock_slot_t *slot = nullptr;
    u32 rc = locate(grid, type, &info, &slot);
    if (rc == FU_ERR_NOT_FOUND)
        return rc;
    if (rc == FU_OK) {
        // Locking again by the same holder succeeds without a count, so one unlock frees the slot
        // however often it was locked. These early answers neither refresh the time stamp nor log
        // an event.
        if (slot->flags & FU_LOCK_SLOT_LOCKED)
            return slot->p_gwrap == gwrap ? FU_OK : FU_ERR_LOCK_HELD;
        // The hook sees the whole slot array before anything changes, so it can refuse one type
        // because of what is held under another. Any non-zero answer refuses and leaves the slot
        // free.
        if (lock_sanity_fn && lock_sanity_fn(info->slots, num_lock_types(), gwrap, type) != 0) {
            rc = FU_ERR_LOCK_REFUSED;
        } else {
            slot->flags |= FU_LOCK_SLOT_LOCKED;
            slot->p_gwrap = gwrap;
            slot->type = type;
            stamp(slot);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[0x%x] gwrap[%p] grid[0x%x]\n", __func__, type,
                          static_cast<void *>(gwrap), grid_word(grid));
        }
    }
    fu_log_lock_event(gwrap, grid, type, rc, 1);
    return rc;
}

u32 fu_lock_resource(fu_gwrap_t *gwrap, const void *grid)
{
    return fu_lock_resource_w_type(gwrap, grid, 0);
}

// Releases a slot for its holder. Unlocking a slot that is already free is FU_OK and changes
// nothing, and each outcome, including FU_ERR_NOT_FOUND, is logged.
u32 fu_unlock_resource_w_type(fu_gwrap_t *gwrap, const void *grid, u32 type)
{
    fu_resource_lock_info_t *info = nullptr;
    fu_resource_lock_slot_t *slot = nullptr;
    u32 rc = locate(grid, type, &info, &slot);
    if (rc == FU_OK && (slot->flags & FU_LOCK_SLOT_LOCKED)) {
        // A NULL gwrap releases the slot whoever holds it; a wrapper that is not the holder gets
        // FU_ERR_BAD_ARG and the lock stays.
        if (gwrap == nullptr || gwrap == slot->p_gwrap) {
            slot->flags &= ~FU_LOCK_SLOT_LOCKED;
            slot->p_gwrap = nullptr;
            slot->type = type;
            stamp(slot);
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[0x%x] gwrap[%p] grid[0x%x]\n", __func__, type,
                          static_cast<void *>(gwrap), grid_word(grid));
        } else {
            rc = FU_ERR_BAD_ARG;
        }
    }
    fu_log_lock_event(gwrap, grid, type, rc, 0);
    return rc;
}

u32 fu_unlock_resource(fu_gwrap_t *gwrap, const void *grid)
{
    return fu_unlock_resource_w_type(gwrap, grid, 0);
}

// Tries each request even after a failure and keeps the locks it gets, so a caller that gives up
// must release them. A retry is cheap because slots already held by gwrap answer FU_OK. An empty
// list yields FU_OK with *all_locked at 1.
u32 fu_lock_all_resources(fu_gwrap_t *gwrap, u32 *all_locked)
{
    if (gwrap == nullptr || all_locked == nullptr) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *all_locked = 1;
    u32 result = FU_OK;
    for (fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr; r = r->next) {
        const u32 rc = fu_lock_resource_w_type(gwrap, r->grid, r->type);
        // Keeps the outcome with the request, since the single return value cannot tell which of
        // several requests failed.
        r->rcode = rc;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[0x%x] grid[0x%x] rcode[%s]\n", __func__, r->type,
                      req_grid_word(r), syserr2str(rc));
        if (rc == FU_OK)
            continue;
        // These three codes are ordinary outcomes of a lock attempt; anything else, such as a type
        // without a slot, trips the assert.
        if (rc != FU_ERR_NOT_FOUND && rc != FU_ERR_LOCK_HELD && rc != FU_ERR_LOCK_REFUSED)
            FSM_ASSERT(0);
        *all_locked = 0;
        // The first failure wins, except that FU_ERR_NOT_FOUND gives way to a later one. The codes
        // NOT_FOUND, LOCK_HELD, LOCK_REFUSED in that order return FU_ERR_LOCK_HELD.
        if (result == FU_OK || result == FU_ERR_NOT_FOUND)
            result = rc;
    }
    return result;
}

// Tries to unlock for each request and leaves the list as it is, so the same requests can be
// locked again later.
u32 fu_unlock_all_resources(fu_gwrap_t *gwrap)
{
    if (gwrap == nullptr) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    u32 result = FU_OK;
    for (fu_lock_req_list_t *r = gwrap->lock_req_list; r != nullptr; r = r->next) {
        const u32 rc = fu_unlock_resource_w_type(gwrap, r->grid, r->type);
        if (rc != FU_OK && rc != FU_ERR_NOT_FOUND)
            FSM_ASSERT(0);
        // Keeps the very first failure, unlike fu_lock_all_resources: FU_ERR_NOT_FOUND followed by
        // FU_ERR_BAD_ARG returns FU_ERR_NOT_FOUND.
        if (result == FU_OK)
            result = rc;
    }
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: rcode[0x%x]\n", __func__, result);
    return result;
}

// ---- queries -------------------------------------------------------------

u32 fu_is_resource_locked(const void *grid, u32 *err)
{
    if (grid == nullptr || err == nullptr) {
        FSM_ASSERT(0);
        return 0;
    }
    fu_resource_lock_info_t *info = query_info(grid, err);
    return info ? scan_locked(info, FU_LOCK_TYPE_ANY, nullptr, false) : 0;
}

u32 fu_is_resource_locked_w_type(const void *grid, u32 type, u32 *err)
{
    if (grid == nullptr || err == nullptr) {
        FSM_ASSERT(0);
        return 0;
    }
    if (!query_type_ok(type, true, err))
        return 0;
    fu_resource_lock_info_t *info = query_info(grid, err);
    return info ? scan_locked(info, type, nullptr, false) : 0;
}

u32 fu_is_resource_locked_with_gwrap(fu_gwrap_t *gwrap, const void *grid, u32 type, u32 *err)
{
    if (gwrap == nullptr || grid == nullptr || err == nullptr || type == FU_LOCK_TYPE_ANY) {
        FSM_ASSERT(0);
        if (err)
            *err = FU_ERR_BAD_ARG;
        return 0;
    }
    // ANY was already turned away above; this catches types beyond the last slot.
    if (!query_type_ok(type, false, err))
        return 0;
    fu_resource_lock_info_t *info = query_info(grid, err);
    return info ? scan_locked(info, type, gwrap, true) : 0;
}

// Works on a record the caller already has, so it needs no hook. The type is not checked: one
// without a slot simply matches nothing and gives 0.
u32 fu_is_resource_lock_info_locked_w_type(fu_resource_lock_info_t *info, u32 type)
{
    if (info == nullptr) {
        FSM_ASSERT(info != nullptr);
        return 0;
    }
    return scan_locked(info, type, nullptr, false);
}

// A free slot answers FU_ERR_BAD_ARG, the same code as a bad argument, and *gwrap is written only
// on FU_OK. Even then it can be NULL, when the holder was purged while its lock stayed.
u32 fu_get_locked_gwrap_for_rid(const void *grid, u32 type, fu_gwrap_t **gwrap)
{
    if (gwrap == nullptr) {
        FSM_ASSERT(gwrap != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_resource_lock_info_t *info = nullptr;
    fu_resource_lock_slot_t *slot = nullptr;
    const u32 rc = locate(grid, type, &info, &slot);
    if (rc != FU_OK)
        return rc;
    if (!(slot->flags & FU_LOCK_SLOT_LOCKED))
        return FU_ERR_BAD_ARG;
    *gwrap = slot->p_gwrap;
    return FU_OK;
}

// ---- output and purge ------------------------------------------------------

u32 fu_print_resource_lock_info(int fd, const char *prefix, fu_resource_lock_info_t *info)
{
    const fu_debug_out_mode_t m = FU_DEBUG_OUT_WRITE_ONLY;
    if (prefix == nullptr)
        prefix = "";
    if (info == nullptr) {
        fu_debug_out_printf(fd, m, "Lock info is NULL\n");
        return FU_OK;
    }
    fu_debug_out_printf(fd, m, "%sLock Info: resource [%s] \n", prefix, info->name ? info->name : "");
    bool any_locked = false;
    for (u32 i = 0; i < num_lock_types(); ++i) {
        const fu_resource_lock_slot_t &s = info->slots[i];
        const bool locked = (s.flags & FU_LOCK_SLOT_LOCKED) != 0;
        any_locked = any_locked || locked;
        // ctime_r needs room for at least 26 characters and ends its text with a newline. That is
        // why the format below has none at its end and why the fallback text is a bare newline.
        char when[32] = "\n";
        time_t secs = s.tv.tv_sec;
        if (ctime_r(&secs, when) == nullptr)
            strcpy(when, "\n");
        fu_debug_out_printf(fd, m, "%s  type[%d] p_gwrap[%p]\n%s      %s @ %lu usecs after %s", prefix,
                            static_cast<int>(s.type), static_cast<void *>(s.p_gwrap), prefix,
                            locked ? "LOKD" : "FREE", static_cast<unsigned long>(s.tv.tv_usec), when);
    }
    if (any_locked)
        fu_debug_out_printf(fd, m, "%s  LOCKED\n", prefix);
    // The pointer is still NULL if fu_lock_global_initialize has not run, and the record is then
    // printed without its application part.
    if (print_resource_fn)
        print_resource_fn(fd, prefix, info->app_data);
    fu_debug_out_printf(fd, m, "\n");
    return FU_OK;
}

u32 fu_cb_print_resource_info(int fd, const char *prefix, void *app_data)
{
    if (prefix == nullptr)
        prefix = "";
    if (app_data == nullptr)
        fu_debug_out_printf(fd, FU_DEBUG_OUT_WRITE_ONLY, "%s(none)", prefix);
    else
        fu_debug_out_printf(fd, FU_DEBUG_OUT_WRITE_ONLY, "%s0x%x", prefix, grid_word(app_data));
    return FU_OK;
}

u32 fu_purge_lock_req_for_grid(const void *grid, fu_fsm_event_t *event, u32)
{
    // The category is tested first because only wrapper events are asked for a wrapper. The event
    // itself stays as it is; only the wrapper's requests for this id go, whatever their type.
    if (event != nullptr && event->category == FU_EVENT_CAT_GWRAP) {
        fu_gwrap_t *w = fu_event_gwrap(event);
        if (w != nullptr && w->lock_req_list != nullptr)
            fu_rm_resource_from_lock_req_list(w, grid, FU_LOCK_TYPE_ANY);
    }
    return FU_OK;
}

u32 fu_purge_cq_queue_locks_for_rid(fu_cq_t *cq, const void *grid)
{
    // The queue walk's u32 argument cannot carry the id's address on a 64-bit
    // build, so the queue is walked here, head to tail, as that walk would.
    if (cq == nullptr) {
        FSM_ASSERT(cq != nullptr);
        return FU_ERR_BAD_ARG;
    }
    for (fu_cq_node_t *n = cq->head; n != nullptr;) {
        // The successor is fetched before the purge call, so the walk does not depend on the node
        // afterwards. No node is taken off the queue here.
        fu_cq_node_t *next = n->next;
        fu_purge_lock_req_for_grid(grid, static_cast<fu_fsm_event_t *>(n->data), n->cookie);
        n = next;
    }
    return FU_OK;
}

} // extern "C"
