// Installation of the declared shared databases per tenx, the registration of
// the tenx's queue and of the update and token-query opcodes, the standby's
// set-up, and the walk and opcode look-ups over the installed databases.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "global_internal.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "pavo.h"

namespace {

constexpr u32 kTableBuckets = 17;

// Set once the publisher hook was looked up, and what was found.
u32 fu_tilb_ht_initialized = 0;
// Kept apart from fu_global.tilb_publisher_cb so that a table built again after its destruction
// gets the same hook back without a second dlsym.
fu_tilb_publisher_cb_t fu_tilb_publisher_cb = nullptr;

// The array is tested first because fu_tilb_is_opc_present asserts on a null one, and a database
// may have been declared without update opcodes.
bool opc_listed(const fu_tilb_pentry_t *e, u32 opc)
{
    return e->update_opc && fu_tilb_is_opc_present(e->update_opc, e->num_update_opc, opc);
}

// Frees the list nodes of a service that is not global-tenx-aware once they
// are installed; the opcode arrays now belong to the entries.  The global
// record must not keep pointing at them.
void use_up_list(fu_global_tilb_list_t *list, u16 tenx)
{
    // The successor is read before the node is freed at the end of the round.
    while (list) {
        fu_global_tilb_list_t *next = list->next;
        if (fu_global.tilb_list == list)
            fu_global.tilb_list = nullptr;
        // An opcode array that no entry of the tenx took over (its install
        // failed) would be lost with the node.
        fu_tilb_pentry_t *e = fu_tilb_entry_find(tenx, list->entry.type);
        // Ownership is decided by comparing pointers: an entry of the same type that holds a
        // different array did not take this one over, so it is freed here.
        if (list->entry.update_opc && (!e || e->update_opc != list->entry.update_opc))
            FU_FREE(list->entry.update_opc);
        // The name goes back through plain free, while the node and its opcode array go through
        // FU_FREE; the two must not be mixed.
        free(list->entry.name);
        FU_FREE(list);
        list = next;
    }
}

}  // namespace

// *queue is written in either case. In a global-tenx-aware service a value of (u32)-1 means that
// the look-up failed; in other services the result is true whatever was found.
bool fu_tilb_tenx_queue(u16 tenx, u32 *queue)
{
    *queue = fu_get_tenx_q(fu_global.pavo_q, tenx, 0);
    return fu_global.tenx_srv_type != GLOBAL_TENX_AWARE_SERVICE || *queue != (u32)-1;
}

// The callback steers the walk: FU_OK goes on, FU_ERR_WALK_STOP ends it early as a success, and
// another code ends it and is returned. The tenx handed to the callback is the upper half of the
// key, so key 0x00030005 gives tenx 3.
extern "C" u32 fu_kesk_db_walk(fu_tilb_walk_cb_t cb, void *arg)
{
    if (!cb || fu_global.tilb_ht.size == 0)
        return FU_OK;
    u32 key = 0;
    void *data = nullptr;
    if (fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK)
        return FU_OK;
    for (;;) {
        auto *entry = static_cast<fu_tilb_pentry_t *>(data);
        if (!entry) {
            FSM_ASSERT(0);
            return FU_OK;
        }
        u32 rc = cb(entry, (u16)(key >> 16), arg);
        // An early stop looks like a complete walk to the caller, so a callback that searches must
        // leave its answer in arg, as fu_tilb_walk_cb_match_update_opc does with not_found.
        if (rc == FU_ERR_WALK_STOP)
            return FU_OK;
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x for %s\n", rc, entry->uri ? entry->uri : "");
            return rc;
        }
        if (fu_hashtable_traverse(&fu_global.tilb_ht, key, &key, &data) != FU_OK)
            return FU_OK;
    }
}

// Needs uuid and pavo_q in fu_global. Unless the service is global-tenx-aware, the list is used up
// here and the caller must not touch it again. A null list skips queue registration and
// installation, but the table is still made and the opcodes are still registered.
extern "C" u32 fu_tenx_tilb_initialize(u16 tenx, fu_global_tilb_list_t *list)
{
    const char *fn = __func__;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: uuid %d pavo_q %d\n", fn, (int)fu_global.uuid, (int)fu_global.pavo_q);
    // Both refusals come before the table is made or the list is touched, so the list still
    // belongs to the caller.
    if (fu_global.uuid == 0)
        return KELVO_TILB_ERR_NO_UUID;
    if (fu_global.pavo_q == 0)
        return KELVO_TILB_ERR_NO_QUEUE;

    // The table and the publisher hook are set up once (again only after the
    // table was destroyed); the hook is looked up once per process.
    if (fu_global.tilb_ht.size == 0) {
        if (fu_hashtable_init(&fu_global.tilb_ht, kTableBuckets, nullptr) != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_hashtable_init() failure \n");
            return FU_ERR_FAILURE;
        }
        if (!fu_tilb_ht_initialized) {
            dlerror();
            // The symbol must be visible to the dynamic linker under this unmangled name. Without
            // it the pointer stays null, and fu_tilb_publisher_invoke_app_callback then returns 0
            // for the event.
            fu_tilb_publisher_cb =
                reinterpret_cast<fu_tilb_publisher_cb_t>(dlsym(RTLD_DEFAULT, "fu_cb_tilb_publisher_app_cb"));
            fu_tilb_ht_initialized = 1;
        }
        fu_global.tilb_publisher_cb = fu_tilb_publisher_cb;
    }

    u32 result = FU_OK;
    if (list) {
        if (hadro_tenx_srv_type_get() != 1) {
            tilb_register_pavo_queue(fu_global.pavo_q);
        } else {
            u32 queue = 0;
            bool found = fu_tilb_tenx_queue(tenx, &queue);
            if (!found)
                FSM_LOG_ERROR(fn, __LINE__, "Error (0x%x)pavo_get_tenx_q()failure\n", errno);
            // A queue that does not exist is not registered; the set-up
            // reports the failure once the databases are installed.
            if (found) {
                // The registration call takes only a queue, so the tenx is set as context around
                // it and reset at once, before the installation below.
                hadro_set_tenx_ctxt(tenx);
                tilb_register_pavo_queue(queue);
                hadro_reset_tenx_ctxt();
            } else {
                result = FU_ERR_FAILURE;
            }
        }
    }

    for (fu_global_tilb_list_t *node = list; node; node = node->next) {
        fu_global_tilb_entry_t *d = &node->entry;
        const char *name = d->name ? d->name : "";
        printf("%s:Try TENX[%d] init of DB:type[%d] name[%s]\n", fn, tenx, (int)d->type, name);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Try TENX[%d] init of DB:type[%d] name[%s] 0x%x\n", fn, tenx,
                      (int)d->type, name, d->flags);
        // A ggtilb outside its tenx is a normal skip. Other failures are logged and asserted but
        // do not enter result, which reports the queue look-up alone.
        u32 rc = fu_tilb_entry_install(&fu_global, tenx, d);
        if (rc == FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "installed tilb[%s]\n", name);
        } else if (rc == FU_ERR_TILB_GGTILB_NON_DEF_TENX) {
            FSM_LOG_ERROR(fn, __LINE__, "skipped ggtilb[%s]\n", name);
        } else {
            FSM_LOG_ERROR(fn, __LINE__, "ret_val 0x%x for %s\n", rc, name);
            FSM_ASSERT(0);
        }
    }
    if (fu_global.tenx_srv_type != GLOBAL_TENX_AWARE_SERVICE)
        use_up_list(list, tenx);

    // The fill walk takes opcodes only from entries of fu_global.tenx_id, so a call for another
    // tenx would have nothing new to register. Entries must be installed by now, since the opcodes
    // are read from them and not from the list.
    if (tenx == fu_global.tenx_id) {
        u32 rc = fu_tilb_register_update_opc();
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) fu_tilb_create_and_open returned 0x%x\n", rc);
            FSM_ASSERT(0);
        }
    }
    return result;
}

// Serves two passes over the table: without an array it adds up the opcode counts, with one it
// copies the opcodes. Entries of other tenxes are passed over in both.
extern "C" u32 fu_kesk_db_walk_cb_get_n_fill_update_opc(fu_tilb_pentry_t *entry, u16 tenx,
                                                       fu_tilb_opc_walk_arg_t *arg)
{
    if (!entry || !arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (tenx != fu_global.tenx_id)
        return FU_OK;
    if (!arg->array) {
        // Duplicates across databases are counted too, so the sum is an upper bound for the second
        // pass.
        arg->count += entry->num_update_opc;
        return FU_OK;
    }
    return fu_tilb_fill_update_opc(&arg->filled, arg->array, entry);
}

// Merges without duplicates and without a capacity check; the array must hold the sum of the
// counts. With {10, 11} and then {11, 12}, count is 4, but filled ends at 3 with 10, 11, 12.
extern "C" u32 fu_tilb_fill_update_opc(u32 *filled, u32 *array, const fu_tilb_pentry_t *entry)
{
    if (!filled || !array || !entry || !entry->update_opc)
        return FU_OK;
    for (u32 i = 0; i < entry->num_update_opc; i++) {
        u32 opc = entry->update_opc[i];
        if (!fu_tilb_is_opc_present(array, *filled, opc))
            array[(*filled)++] = opc;
    }
    return FU_OK;
}

// A null array asserts even when count is 0, so callers test it first. With count 0 the answer is
// 0, which is how the first opcode gets into an empty array.
extern "C" u32 fu_tilb_is_opc_present(const u32 *array, u32 count, u32 opc)
{
    if (!array) {
        FSM_ASSERT(0);
        return 0;
    }
    for (u32 i = 0; i < count; i++)
        if (array[i] == opc)
            return 1;
    return 0;
}

namespace {

u32 fill_walk(fu_tilb_pentry_t *entry, u16 tenx, void *arg)
{
    return fu_kesk_db_walk_cb_get_n_fill_update_opc(entry, tenx, static_cast<fu_tilb_opc_walk_arg_t *>(arg));
}

}  // namespace

// Walks the table twice, first to size the array and then to fill it, so no entry may be added in
// between. With no opcodes at all it succeeds without calling tilb_register.
extern "C" u32 fu_tilb_register_update_opc(void)
{
    const char *fn = __func__;
    fu_tilb_opc_walk_arg_t walk = {0, 0, nullptr};
    u32 rc = fu_kesk_db_walk(fill_walk, &walk);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x\n", rc);
        return rc;
    }
    if (walk.count == 0)
        return FU_OK;
    // Each entry's opcode count was checked when it was declared.
    if (walk.count > UINT32_MAX / sizeof(u32))
        return FU_ERR_NO_MEMORY;
    walk.array = static_cast<u32 *>(FU_MALLOC(FU_MEM_pavo_opc_t, walk.count * (u32)sizeof(u32)));
    if (!walk.array)
        return FU_ERR_NO_MEMORY;
    rc = fu_kesk_db_walk(fill_walk, &walk);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x\n", rc);
        FSM_ASSERT(0);
    } else {
        // filled and not count is passed on, because the slots after the last distinct opcode were
        // never written.
        rc = tilb_register(walk.array, walk.filled);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x\n", rc);
            FSM_ASSERT(0);
        } else {
            FSM_LOG_ERROR(fn, __LINE__, "init success\n");
        }
    }
    FU_FREE(walk.array);
    return rc;
}

// A token_query_opc of 0 means that the database has no such query; it counts as success so that
// the walk goes on to the next one.
extern "C" u32 fu_tilb_register_token_query_opc(fu_tilb_pentry_t *entry, u16, u32 queue)
{
    if (!entry) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    if (entry->token_query_opc == 0) {
        printf("%s: uri %s has no query for token handler\n", __func__, entry->uri ? entry->uri : "");
        return FU_OK;
    }
    return kelvo_register_token_query_opc(queue, entry->token_query_opc);
}

namespace {

u32 token_query_walk(fu_tilb_pentry_t *entry, u16 tenx, void *arg)
{
    return fu_tilb_register_token_query_opc(entry, tenx, *static_cast<u32 *>(arg));
}

}  // namespace

extern "C" u32 fu_setup_tilb_token_query_handler(u32 queue)
{
    printf("%s called\n", __func__);
    // Entries of every tenx are registered on this one queue. The first failure ends the walk,
    // leaving the databases after it unregistered, and is returned.
    return fu_kesk_db_walk(token_query_walk, &queue);
}

namespace {

// The result of tilb_close is not looked at, so one failed close does not keep the others from
// being closed.
u32 close_walk(fu_tilb_pentry_t *entry, u16, void *)
{
    if (!(entry->flags & FU_TILB_FLAG_GLOBAL) && entry->uri)
        tilb_close(entry->uri);
    return FU_OK;
}

}  // namespace

// Closes the non-global databases of all tenxes; the entries stay installed, so global sync can
// still find them.
extern "C" u32 fu_standby_tilb_initialize(void)
{
    const char *fn = __func__;
    if (fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC) {
        FSM_LOG_ERROR(fn, __LINE__, "Skipping standby tilb initialize as no_gsync flag set\n");
        return FU_OK;
    }
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0 || fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK) {
        printf("%s: did not find any tilb installed\n", fn);
        return FU_OK;
    }
    fu_kesk_db_walk(close_walk, nullptr);
    FSM_LOG_ERROR(fn, __LINE__, "Standby tilb initialize completed\n");
    return FU_OK;
}

// Returns 1 when a non-global database of the tenx uses the opcode, and only then writes
// *is_create_del. With cr_del_opc 20 and update opcodes {21}, opcode 20 gives 1 with the flag at
// 1, opcode 21 gives 1 with the flag at 0, and opcode 22 gives 0 with the flag untouched.
extern "C" u32 fu_tilb_is_create_del_or_update_opcode(u16 tenx, u32 opc, u32 *is_create_del)
{
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0 || fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK)
        return 0;
    do {
        auto *e = static_cast<fu_tilb_pentry_t *>(data);
        if (e && (u16)(key >> 16) == tenx && !(e->flags & FU_TILB_FLAG_GLOBAL)) {
            // Tested before the update list, so an opcode that one entry has in both places is
            // reported as create/delete.
            if (e->cr_del_opc == opc) {
                if (is_create_del)
                    *is_create_del = 1;
                return 1;
            }
            if (opc_listed(e, opc)) {
                if (is_create_del)
                    *is_create_del = 0;
                return 1;
            }
        }
    } while (fu_hashtable_traverse(&fu_global.tilb_ht, key, &key, &data) == FU_OK);
    return 0;
}

// The caller starts not_found at 1; a match sets it to 0 and stops the walk. The tenx is compared
// with the current hadro context and not with fu_global.tenx_id, and global databases are matched
// too.
extern "C" u32 fu_tilb_walk_cb_match_update_opc(fu_tilb_pentry_t *entry, u16 tenx, fu_tilb_opc_match_arg_t *arg)
{
    if (!entry || !arg)
        return FU_OK;
    if (tenx != (u16)hadro_tenx_get() || arg->not_found == 0)
        return FU_OK;
    if (opc_listed(entry, arg->opc)) {
        arg->not_found = 0;
        return FU_ERR_WALK_STOP;
    }
    return FU_OK;
}
