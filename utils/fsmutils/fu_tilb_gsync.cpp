// Global sync of the shared databases of a tenx: the active writes a
// snapshot of each database under the system manager's base URI; the standby
// makes sure the database is absent and reads it back from the snapshot (an
// empty database when that fails), and at the completion of the global sync
// opens each one for writing, announces it and lets its own reader side set
// itself up again.  Databases with FU_TILB_FLAG_NO_SNAPSHOT and global
// databases take no part: the publisher set-up handles them.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>

#include "fu_debug.h"
#include "global.h"
#include "hashtable.h"
#include "kelvo_client.h"
#include "pavo.h"

namespace {

// The tenx of the global-sync message (0 without one).
u16 msg_tenx(const pavo_msg_t *msg)
{
    return msg ? static_cast<u16>(pavo_src_tenx_id_get(msg)) : 0;
}

bool table_empty()
{
    u32 key = 0;
    void *data = nullptr;
    return fu_global.tilb_ht.size == 0 || fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK;
}

// Calls step(entry) for each installed database of the tenx that takes part
// in global sync, in walk order, while step returns true.
template <class Step>
void for_each_synced(u16 tenx, Step step)
{
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0)
        return;
    for (u32 rc = fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data); rc == FU_OK;
         rc = fu_hashtable_traverse(&fu_global.tilb_ht, key, &key, &data)) {
        auto *e = static_cast<fu_tilb_pentry_t *>(data);
        if (!e || !e->uri || (u16)(key >> 16) != tenx)
            continue;
        if (e->flags & (FU_TILB_FLAG_NO_SNAPSHOT | FU_TILB_FLAG_GLOBAL))
            continue;
        if (!step(e))
            return;
    }
}

// The standby's copy of a database that is unexpectedly present goes, with
// a delete notification to its readers.
void replace_present(u16 tenx, fu_tilb_pentry_t *e, const char *fn)
{
    FSM_LOG_ERROR(fn, __LINE__, "(Error) tilb_open did not return SYSERR_TILB_NOENT\n");
    tilb_close(e->uri);
    tilb_destroy(e->uri);
    if (e->flags & FU_TILB_FLAG_NO_CRDEL_NOTIF)
        return;
    u32 rc = fu_tilb_send_create_delete_notifn(tenx, e->type, e, FU_TILB_CRDEL_ACTION_DELETE);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in fu_tilb_send_create_delete_notifnfor %s\n", rc, e->uri);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s(%d): 0x%x in fu_tilb_send_create_delete_notifn for %s\n", fn,
                      __LINE__, rc, e->uri);
    }
}

}  // namespace

extern "C" u32 fu_tilb_gsync_snapshot(pavo_msg_t *msg, char *base, u32)
{
    const char *fn = __func__;
    if (table_empty())
        return FU_OK;
    const u16 tenx = msg_tenx(msg);
    u32 first = FU_OK;
    for_each_synced(tenx, [&](fu_tilb_pentry_t *e) {
        u32 rc = tilb_write_snapshot(e->uri, base, fu_global.uuid);
        if (rc != FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) %d for snapshot to \n", (int)rc);
            if (first == FU_OK)
                first = rc;
        } else {
            FSM_LOG_ERROR(fn, __LINE__, "tenx %d kesk %s successful\n", (int)tenx, e->name);
        }
        return true;
    });
    return first;
}

extern "C" u32 fu_tilb_gsync_ready(pavo_msg_t *msg, char *base, u32)
{
    const char *fn = __func__;
    FSM_ASSERT(base != nullptr);
    if (table_empty()) {
        printf("%s: did not find any tilb installed\n", fn);
        return FU_OK;
    }
    const u16 tenx = msg_tenx(msg);
    for_each_synced(tenx, [&](fu_tilb_pentry_t *e) {
        u32 rc = tilb_open(e->uri, FU_TILB_OPEN_PROBE, 0, 0, 0);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s(%d): see if %s exists. ret_val 0x%x\n", fn, __LINE__, e->uri, rc);
        if (rc != SYSERR_TILB_NOENT)
            replace_present(tenx, e, fn);
        rc = tilb_read_snapshot(e->uri, base, fu_global.uuid);
        if (rc == FU_OK) {
            FSM_LOG_ERROR(fn, __LINE__, " tilb_read_snapshot for tenx %d kesk %s successful\n", (int)tenx, e->uri);
            return true;
        }
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_read_snapshot for %s\n", rc, e->uri);
        rc = fu_tilb_create_writer_tilb_on_snapshot_failure(tenx, static_cast<u16>(e->type));
        if (rc != FU_OK)
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in fu_tilb_create_writer_tilb_on_snapshot_failurefor %s\n", rc,
                          e->uri);
        return true;
    });
    return FU_OK;
}

extern "C" u32 fu_tilb_create_writer_tilb_on_snapshot_failure(u16 tenx, u16 type)
{
    const char *fn = __func__;
    fu_tilb_set_publisher(1);
    fu_tilb_pentry_t *e = fu_tilb_entry_find(tenx, type);
    if (!e)
        return FU_ERR_BAD_ARG;
    FSM_ASSERT(e->flags & FU_TILB_FLAG_SHARED);
    const bool global = (e->flags & FU_TILB_FLAG_GLOBAL) != 0;
    FSM_ASSERT(!global);
    u32 rc = tilb_create(e->uri, global ? FU_TILB_CREATE_MODE_GLOBAL : FU_TILB_CREATE_MODE_NORMAL, fu_global.uuid,
                         e->mcast_addr);
    if (rc != FU_OK && rc != SYSERR_KESK_EXISTS)
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_create() for %s\n", rc, e->uri);
    return rc;
}

extern "C" u32 fu_tilb_post_snapshot_open(u16 tenx)
{
    const char *fn = __func__;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s(%d): tenxid %d\n", fn, __LINE__, (int)tenx);
    if (table_empty()) {
        printf("%s: did not find any tilb installed\n", fn);
    } else {
        u32 failed = FU_OK;
        for_each_synced(tenx, [&](fu_tilb_pentry_t *e) {
            // A writer open that is accepted again is as good as a first one.
            u32 rc = tilb_open(e->uri, FU_TILB_OPEN_WRITER, fu_global.uuid, 0, 0);
            if (rc != FU_OK && rc != SYSERR_TILB_OPEN_ACCEPTED) {
                FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_open() for %s\n", rc, e->uri);
                failed = rc;
                return false;
            }
            if (!(e->flags & FU_TILB_FLAG_NO_CRDEL_NOTIF))
                fu_tilb_send_create_delete_notifn(tenx, e->type, e, FU_TILB_CRDEL_ACTION_CREATE);
            return true;
        });
        if (failed != FU_OK)
            return failed;
    }
    kelvo_tilb_retry_arg_t retry_arg = {};
    retry_arg.version = KELVO_TILB_RETRY_VERSION;
    u32 rc = kelvo_tilb_subscriber_retry_sharedb_init(&retry_arg);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO,
                  "%s(%d): kelvo_tilb_subscriber_retry_sharedb_init tilb_rcode 0x%x init_arg->status 0x%x\n", fn,
                  __LINE__, rc, retry_arg.status);
    return FU_OK;
}
