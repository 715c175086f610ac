// Publisher databases: each installed database of a tenx is created, opened
// for writing, announced to its readers and given its maximum size; and the
// publisher dump of the library state report.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdarg.h>
#include <stdio.h>

#include "fu_debug.h"
#include "fu_debug_out.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"

namespace {

// Set by a failed send of the publisher dump; the rest of that dump is not
// sent.
u32 fu_tilb_dump_failed = 0;

// A database that exists already counts as created, so the set-up can run again and go on to the
// open.
bool created(u32 rc)
{
    return rc == FU_OK || rc == SYSERR_KESK_EXISTS;
}

// The create of a global database; SYSERR_TILB_CREATE_SKIPPED passes over it.
u32 create_global(const fu_tilb_pentry_t *e, u32 mode, const char *fn)
{
    // Stays null or empty unless the call fills it; the loop below tests both before it prints the
    // error of each node.
    tilb_create_err_t *errlist = nullptr;
    u32 errcount = 0;
    u32 rc = tilb_create_blocking(e->uri, mode, fu_global.uuid, e->mcast_addr, &errlist, &errcount);
    if (created(rc) || rc == SYSERR_TILB_CREATE_SKIPPED)
        return rc;
    FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_create_blocking() for %s, errlist {", rc, e->uri);
    for (u32 i = 0; errlist && i < errcount; i++)
        printf("{node 0x%x, err 0x%x} ", errlist[i].node, errlist[i].err);
    printf("}\n");
    FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_create() for %s\n", rc, e->uri);
    FSM_ASSERT(0);
    return rc;
}

}  // namespace

// Works through the entries in walk order. A failed create or open ends the run at once and leaves
// the databases before it set up; a failed notification or size call is only remembered, and the
// remaining databases still get their turn.
extern "C" u32 fu_tilb_create_and_open_writer_tilb(u16 tenx)
{
    const char *fn = __func__;
    u32 key = 0;
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0 || fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) != FU_OK)
        return FU_OK;
    // Without this mark fu_tilb_publisher_invoke_app_callback turns every event away. It is set as
    // soon as the table holds an entry, even if none belongs to this tenx.
    fu_tilb_set_publisher(1);

    // The first real failure of a notification or a size call is the
    // result; a database passed over is no failure.
    u32 first = FU_OK;
    // A success leaves first at FU_OK, so results can be passed in unchecked. If the calls return
    // 0, 5 and 7 in turn, first ends at 5.
    auto keep = [&](u32 rc) {
        if (first == FU_OK)
            first = rc;
    };
    // A continue in this loop jumps to the while condition, which fetches the next entry, so a
    // database passed over does not stall the walk.
    do {
        auto *e = static_cast<fu_tilb_pentry_t *>(data);
        if (!e || !e->uri)
            continue;
        const bool global = (e->flags & FU_TILB_FLAG_GLOBAL) != 0;
        u32 mode = global ? FU_TILB_CREATE_MODE_GLOBAL : FU_TILB_CREATE_MODE_NORMAL;
        // Stands before the tenx test, so entries of other tenxes are checked as well.
        FSM_ASSERT(e->flags & FU_TILB_FLAG_SHARED);
        if ((u16)(key >> 16) != tenx)
            continue;
        u32 rc;
        if (global) {
            // A ggtilb needs service type 1 and is created for tenx 1 alone. For tenx 2, for
            // example, it is passed over without a failure, while another service type ends the
            // run with FU_ERR_BAD_ARG.
            if (e->flags & FU_TILB_FLAG_GGTILB) {
                if (hadro_tenx_srv_type_get() != 1) {
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s(%d):(Error) 0x%x Not a global-tenx-aware for %s\n", fn,
                                  __LINE__, FU_ERR_BAD_ARG, e->uri);
                    FSM_ASSERT(0);
                    return FU_ERR_BAD_ARG;
                }
                if (tenx != 1) {
                    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s(%d):Skipping GGTILB (%s) for tenx (%d)\n", fn, __LINE__,
                                  e->uri, tenx);
                    continue;
                }
                mode = FU_TILB_CREATE_MODE_GGTILB;
            }
            rc = create_global(e, mode, fn);
            if (rc == SYSERR_TILB_CREATE_SKIPPED)
                continue;
            // An earlier remembered failure takes precedence over this one, so the caller learns
            // of the first thing that went wrong.
            if (!created(rc))
                return first != FU_OK ? first : rc;
        } else {
            rc = tilb_create(e->uri, FU_TILB_CREATE_MODE_NORMAL, fu_global.uuid, e->mcast_addr);
            if (!created(rc)) {
                FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_create() for %s\n", rc, e->uri);
                FSM_ASSERT(0);
                return first != FU_OK ? first : rc;
            }
        }
        printf("%s: db_created ret_val[0x%x] uri[%s]\n", fn, rc, e->uri);

        // The open must follow the create and come before the notification, so that readers hear
        // of the database only once its writer side is open.
        rc = tilb_open(e->uri, FU_TILB_OPEN_WRITER, fu_global.uuid, 0, 0);
        if (rc != FU_OK && rc != SYSERR_TILB_OPEN_ACCEPTED) {
            FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in tilb_open() for %s\n", rc, e->uri);
            FSM_ASSERT(0);
            return first != FU_OK ? first : rc;
        }
        if (!(e->flags & FU_TILB_FLAG_NO_CRDEL_NOTIF))
            keep(fu_tilb_send_create_delete_notifn(tenx, e->type, e, FU_TILB_CRDEL_ACTION_CREATE));
        // The size step below is for non-global databases only.
        if (global)
            continue;
        // Only a size above the default is passed to tilb_set_maxsize. A smaller one is raised in
        // the entry without a call, and on a later run it then equals the default and takes
        // neither branch.
        if (e->max_size > FU_TILB_DEFAULT_MAX_SIZE) {
            rc = tilb_set_maxsize(e->uri, e->max_size);
            printf("%s: tilb_set_maxsize ret_val[0x%x] uri[%s], size:%d\n", fn, rc, e->uri, (int)e->max_size);
            keep(rc);
        } else if (e->max_size < FU_TILB_DEFAULT_MAX_SIZE) {
            printf("%s: override user specified size from:%d to :%d\n", fn, (int)e->max_size,
                   (int)FU_TILB_DEFAULT_MAX_SIZE);
            e->max_size = FU_TILB_DEFAULT_MAX_SIZE;
        }
    } while (fu_hashtable_traverse(&fu_global.tilb_ht, key, &key, &data) == FU_OK);
    return first;
}

// Runs when the supervisor state is 1 or when FU_GLOBAL_FLAG_NO_GSYNC is set. Otherwise it returns
// FU_OK with nothing created, because the databases then come up through global sync.
extern "C" u32 fu_create_tilbs(u16 tenx)
{
    if (hadro_supstate_get() != 1 && !(fu_global.flags & FU_GLOBAL_FLAG_NO_GSYNC))
        return FU_OK;
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: create TILBs on active\n", __func__);
    u32 rc = fu_tilb_create_and_open_writer_tilb(tenx);
    if (rc != FU_OK)
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) fu_tilb_create_and_open returned 0x%x\n", rc);
    return rc;
}

namespace {

// One piece of the dump, unless an earlier piece of this dump failed.
__attribute__((format(printf, 2, 3))) void dump_piece(int sockfd, const char *format, ...)
{
    // Once a send has failed, later pieces are dropped, so the receiver gets a dump that is cut
    // short and not one with gaps.
    if (fu_tilb_dump_failed)
        return;
    char piece[FU_DEBUG_PIECE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    if (fu_debug_out_piece(sockfd, piece, n, FU_DEBUG_OUT_ALWAYS_SEND) == -1)
        fu_tilb_dump_failed = 1;
}

u32 dump_walk(fu_tilb_pentry_t *entry, u16 tenx, void *arg)
{
    return fu_dump_pentry(entry, tenx, *static_cast<int *>(arg));
}

}  // namespace

// A failed send still returns FU_OK, so the walk runs on without output. An entry lacking a name
// or URI returns FU_ERR_BAD_ARG, which ends the walk and leaves out the databases after it.
extern "C" u32 fu_dump_pentry(fu_tilb_pentry_t *entry, u16, int sockfd)
{
    if (!entry || !entry->name || !entry->uri)
        return FU_ERR_BAD_ARG;
    FSM_ASSERT(entry->flags & FU_TILB_FLAG_SHARED);
    dump_piece(sockfd, "  %s: uri[%s]\n", entry->name, entry->uri);
    dump_piece(sockfd, "    type[%d] flags[0x%x] cmn_tag[%d], mcast_addr[0x%x]\n", (int)entry->type, entry->flags,
               (int)entry->cmn_tag, entry->mcast_addr);
    // dump_piece would drop the text by itself, but its arguments are evaluated first; the test
    // here saves the tilb_get_curr_token call after a failed send.
    if (!fu_tilb_dump_failed)
        dump_piece(sockfd, "    cr_del_opc[%d], read_ver [%u] update_opc(num %d)[", (int)entry->cr_del_opc,
                   tilb_get_curr_token(entry->uri), (int)entry->num_update_opc);
    // The comma goes before each opcode but the first, so {10, 11} prints as 10,11 between the
    // brackets; a null array leaves them empty.
    for (u32 i = 0; entry->update_opc && i < entry->num_update_opc; i++) {
        if (i)
            dump_piece(sockfd, ",");
        dump_piece(sockfd, "%d", (int)entry->update_opc[i]);
    }
    dump_piece(sockfd, "]\n");
    return FU_OK;
}

// The result is that of the walk; a failed send does not show in it. The heading is sent even when
// no database is installed.
extern "C" u32 fu_tilb_dump_publisher_info(int sockfd)
{
    // A failed send ends this dump only; the next one starts afresh.
    fu_tilb_dump_failed = 0;
    dump_piece(sockfd, "FU Shared Database Publisher Info:\n");
    return fu_kesk_db_walk(dump_walk, &sockfd);
}
