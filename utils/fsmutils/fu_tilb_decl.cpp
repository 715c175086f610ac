// Shared-database declarations: the start-up list of them, the installation
// of one declaration for one tenx as an entry of fu_global.tilb_ht, and the
// hex dump of a buffer into the debug trace.
#include "fu_tilb.h"
#include "fu_tilb_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "kelvo_client.h"

namespace {

// Turns declarations of shared databases into entries that can be looked up by tenx and type. At
// start-up a declaration is validated and copied in full onto the list in the init argument.
// Installing one asks the name service for the URI, builds an entry around it and puts that into
// the hash table, where it stays until a destroy takes it out and frees it. A separate helper
// traces a buffer as hex.
constexpr u32 kUriMax = 255;

}  // namespace

// Null means not installed. The key combines both arguments, and the destroy code reads the tenx
// back from its upper 16 bits. The entry still belongs to the table, so callers must not free it.
fu_tilb_pentry_t *fu_tilb_entry_find(u16 tenx, u32 type)
{
    void *data = nullptr;
    if (fu_global.tilb_ht.size == 0 ||
        fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
        return nullptr;
    return static_cast<fu_tilb_pentry_t *>(data);
}

// Accepts an entry whose uri or name is still null, as after a failed strdup. update_opc is left
// alone because the entry does not own it. An entry that is in the table must be taken out before
// this call.
void fu_tilb_entry_free(fu_tilb_pentry_t *entry)
{
    if (!entry)
        return;
    free(entry->uri);
    free(entry->name);
    FU_FREE(entry);
}

// The result is a blank to fill in, not yet a valid declaration: with its null name,
// fu_init_arg_add_tilb refuses it.
extern "C" u32 fu_global_tilb_default_arg(fu_global_tilb_entry_t *decl)
{
    if (!decl) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    memset(decl, 0, sizeof *decl);
    decl->max_size = FU_TILB_DEFAULT_MAX_SIZE;
    return FU_OK;
}

// Copies the name and the opcodes, so the caller may reuse or free decl afterwards. Nothing is
// added to the list unless every check and allocation succeeds.
extern "C" u32 fu_init_arg_add_tilb(fu_global_init_arg_t *arg, const fu_global_tilb_entry_t *decl)
{
    const char *fn = __func__;
    if (!decl || !decl->name || !arg) {
        printf("%s:tilb_entry or name invalid\n", fn);
        return FU_ERR_BAD_ARG;
    }
    FSM_ASSERT(decl->type >= FU_KESK_TYPE_APP_MIN);
    FSM_ASSERT(decl->flags <= FU_TILB_FLAG_MAX);
    if ((decl->flags & FU_TILB_FLAG_COMMON_TAG) && decl->cmn_tag == 0) {
        printf("%s:tilb_entry flags = 0x%x common_tag =  0x%x\n", fn, decl->flags, decl->cmn_tag);
        return FU_ERR_BAD_ARG;
    }
    const bool global = (decl->flags & FU_TILB_FLAG_GLOBAL) != 0;
    if (global) {
        // The two kinds exclude each other: a global database needs a multicast address and must
        // have no update opcodes, while any other needs update opcodes plus its cr_del_opc and
        // token_query_opc.
        if (decl->mcast_addr == 0 || decl->num_update_opc != 0 || decl->update_opc) {
            printf("%s:Gldb; mcast=0x%x: opc_num=0x%x, opc=0x%x\n", fn, decl->mcast_addr, decl->num_update_opc,
                   (u32)(uintptr_t)decl->update_opc);
            return FU_ERR_BAD_ARG;
        }
    } else if (!decl->update_opc || decl->num_update_opc == 0 || decl->cr_del_opc == 0 ||
               decl->token_query_opc == 0) {
        printf("%s:TILB; opc_num=0x%x, opc=0x%x\n", fn, decl->num_update_opc, (u32)(uintptr_t)decl->update_opc);
        return FU_ERR_BAD_ARG;
    }
    // The opcode array's size must be a u32 byte count.
    if (!global && decl->num_update_opc > UINT32_MAX / sizeof(u32)) {
        printf("%s:TILB; opc_num=0x%x, opc=0x%x\n", fn, decl->num_update_opc, (u32)(uintptr_t)decl->update_opc);
        return FU_ERR_BAD_ARG;
    }

    auto *node = static_cast<fu_global_tilb_list_t *>(
        FU_MALLOC(FU_MEM_fu_global_tilb_list_t, sizeof(fu_global_tilb_list_t)));
    if (!node)
        return FU_ERR_NO_MEMORY;
    // The struct copy brings along the caller's pointers. Both are replaced at once, so the node
    // never keeps a reference to the caller's memory, and a global one ends up with a null
    // update_opc.
    node->entry = *decl;
    node->entry.name = strdup(decl->name);
    node->entry.update_opc = nullptr;
    if (!node->entry.name) {
        FU_FREE(node);
        return FU_ERR_NO_MEMORY;
    }
    if (!global) {
        // Cannot wrap after the check above: 3 opcodes give 12 bytes, whereas 0x40000000 of them
        // would have come out as 0.
        const u32 bytes = decl->num_update_opc * (u32)sizeof(u32);
        node->entry.update_opc = static_cast<u32 *>(FU_MALLOC(FU_MEM_fu_global_tilb_entry_pavo_opc_t, bytes));
        if (!node->entry.update_opc) {
            free(node->entry.name);
            FU_FREE(node);
            return FU_ERR_NO_MEMORY;
        }
        memcpy(node->entry.update_opc, decl->update_opc, bytes);
    }
    // Added at the head, so declaring A and then B leaves B, A. Duplicates are not looked for
    // here; the install refuses a key that is already present.
    node->next = arg->tilb_list;
    arg->tilb_list = node;
    printf("%s: added tilb[%d] uri[%s]\n", fn, (int)decl->type, decl->name);
    return FU_OK;
}

extern "C" u32 fu_tilb_entry_install(fu_global_t *g, u16 tenx, const fu_global_tilb_entry_t *decl)
{
    const char *fn = __func__;
    if (!g || !decl || !decl->name) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    const u32 key = kesk_hash_key(tenx, decl->type);
    void *present = nullptr;
    if (g->tilb_ht.size && fu_hashtable_find(&g->tilb_ht, key, &present) == FU_OK) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: %s is already in hash table. tenx %d\n", fn, decl->name, tenx);
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // A GGTILB database is accepted for tenx 1 alone, and just when the service type is 1. Tenx 2,
    // for example, gets the error without an assertion.
    if (decl->flags & FU_TILB_FLAG_GGTILB) {
        if (hadro_tenx_srv_type_get() != 1) {
            FSM_ASSERT(0);
            return FU_ERR_TILB_GGTILB_NOT_TENX_AWARE;
        }
        if (tenx != 1) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s:GGTILB (%s) not for non-def TENX =%d\n", fn, decl->name, tenx);
            return FU_ERR_TILB_GGTILB_NON_DEF_TENX;
        }
    }
    // The name service may have no name for the database: nothing to
    // install under a URI that does not exist.
    const char *got = kelvo_tilb_get_name(tenx, decl->name);
    if (!got) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) no URI for %s tenx %d\n", decl->name, tenx);
        return FU_ERR_FAILURE;
    }
    auto *entry = reinterpret_cast<fu_tilb_pentry_t *>(fu_kesk_entry_new());
    if (!entry)
        return FU_ERR_NO_MEMORY;
    entry->type = decl->type;
    // SHARED is forced on here, since queued changes are refused for entries without it.
    entry->flags = decl->flags | FU_TILB_FLAG_SHARED;

    char uri[kUriMax + 1];
    // A longer URI is cut: 300 characters become 255, and the terminator takes uri[255], the last
    // of the 256 bytes.
    size_t n = strnlen(got, kUriMax);
    memcpy(uri, got, n);
    uri[n] = '\0';
    printf("%s: Got URI=%s for tenx %d \n", fn, uri, tenx);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: Got URI = %s for tenx =%d\n", fn, uri, tenx);

    entry->uri = strdup(uri);
    entry->name = strdup(decl->name);
    // One test covers both copies, because the free accepts either of them as null.
    if (!entry->uri || !entry->name) {
        fu_tilb_entry_free(entry);
        return FU_ERR_NO_MEMORY;
    }
    entry->mcast_addr = decl->mcast_addr;
    entry->cmn_tag = decl->cmn_tag;
    entry->cr_del_opc = decl->cr_del_opc;
    entry->token_query_opc = decl->token_query_opc;
    entry->num_update_opc = decl->num_update_opc;
    // The array is shared with the declaration, not copied, so it must stay valid as long as the
    // entry is installed.
    entry->update_opc = decl->update_opc;
    entry->max_size = decl->max_size;

    // Inserted last, so the table never holds a half-filled entry. If this fails, the entry is
    // still ours to free.
    u32 rc = fu_hashtable_insert(&g->tilb_ht, key, entry);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(fn, __LINE__, "(Error) 0x%x in fu_hashtable_insert for %s\n", rc, entry->uri);
        fu_tilb_entry_free(entry);
        return rc;
    }
    printf("%s: type[%d]: uri[%s]: flag[0x%x]\n", fn, (int)entry->type, entry->uri, entry->flags);
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[%d]: uri[%s]: flag[0x%x]\n", fn, (int)entry->type, entry->uri,
                  entry->flags);
    return FU_OK;
}

extern "C" void print_buf(const u8 *buf, u32 len, const char *label)
{
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", label ? label : "");
    if (!buf)
        return;
    char line[100];
    size_t used = 0;
    line[0] = '\0';
    for (u32 i = 0; i < len; i++) {
        // The line is flushed before each 16th byte, also at i = 0, when it is still empty. 20
        // bytes thus trace an empty line, then 16 bytes, and the last 4 after the loop.
        if (i % 16 == 0) {
            FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", line);
            used = 0;
            line[0] = '\0';
        }
        // Each byte takes at most three characters, so a full line needs 48 of the 100. There is
        // no zero padding: 5 prints as "5 ".
        int w = snprintf(line + used, sizeof line - used, "%x ", buf[i]);
        if (w > 0)
            used += (size_t)w;
    }
    if (used)
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s\n", line);
}
