// Opening the store of an installed entry: open, or create with the entry's
// limits when it does not exist, or (first generation) convert an existing
// store whose limits are smaller; the reopening of a tenx's stores; store
// copies (snapshots); and the completion of a global sync on the standby.
#include "kesk.h"
#include "kesk_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"

namespace {

// An open is tried first, and whether a handle comes back picks the next step: without one the
// store is created, with one its limits are checked. Both steps write through a pointer to the
// handle slot, so other code sees the new handle at once, or null when creation failed.
// fu_use_kesk2 picks the library generation for creation and conversion. Copying works the other
// way round: the target is destroyed and rebuilt from an open source, so its own handle has to be
// closed beforehand. After a global sync the slots stay closed until fu_kesk_reinit or
// fu_open_kesk_srv fills them.
constexpr u32 kKesk2Version = 1;

// Gives an open handle back and clears the place that held it.
void close_handle(void **h)
{
    // A null slot is accepted and the slot is null afterwards, so error paths can call this
    // whether or not an open succeeded, and a second call does nothing.
    if (*h) {
        kesk2_close(*h);
        *h = nullptr;
    }
}

// The limits go in with the create call itself, so unlike create_kesk1 this needs no separate
// setters and no second open.
u32 create_kesk2(fu_kesk_entry_t *entry, void **slot, char *uri)
{
    kesk2_params_t params = {entry->params.max_key_size, entry->params.max_value_size, entry->params.max_node_keys,
                             kKesk2Version};
    u32 code = 0;
    *slot = kesk2_open(uri, KESK2_OPEN_CREATE, fu_global.uuid, 0, &params, &code);
    // Both conditions count: a handle that comes with an error code is closed below, not handed
    // out.
    if (code == 0 && *slot)
        return FU_OK;
    FSM_LOG_ERROR("fu_kesk_create_n_open", __LINE__, "(Error) %d in kesk2_open for creating  for %s\n", (int)code,
                  uri);
    close_handle(slot);
    // A null handle with code 0 would otherwise be returned as FU_OK, so it gets its own error.
    return code ? code : FU_ERR_KESK_NOT_OPEN;
}

// One limit of a new first-generation store, set when the entry gives it.
void set_limit(u32 (*fn)(kesk_handle_t *, u32), void *h, u32 value, const char *failure)
{
    // A zero in the entry means no limit was given, and the setter is not called.
    if (!value)
        return;
    u32 code = fn(h, value);
    // A refused limit is only logged. Creation goes on, and the store is opened without that limit
    // having been applied.
    if (code)
        FSM_LOG_ERROR("fu_kesk_create_n_open", __LINE__, failure, code, (int)value);
}

// Runs in two stages: create and configure through one handle, close it, then open the store again
// for use. The slot is written only in the second stage, so a failure before that leaves it null
// as the caller set it.
u32 create_kesk1(fu_kesk_entry_t *entry, void **slot, char *uri)
{
    u32 code = 0;
    void *created = kesk_create(uri, &code);
    // An already existing store counts as success as long as a handle came with the code, so a
    // create after a failed open can still end with the existing store open.
    if (!((code == 0 || code == SYSERR_KESK_EXISTS) && created)) {
        FSM_LOG_ERROR("fu_kesk_create_n_open", __LINE__, "(Error) %d in kesk_create for %s\n", (int)code, uri);
        FSM_ASSERT(0);
        close_handle(&created);
        return code ? code : FU_ERR_KESK_NOT_OPEN;
    }
    // Only a store made by this call gets the entry's limits; an existing one keeps its own here.
    if (code != SYSERR_KESK_EXISTS) {
        set_limit(kesk_max_key, created, entry->params.max_key_size, "error[0x%x] in setting maxkey[%d]\n");
        set_limit(kesk_max_value, created, entry->params.max_value_size, "error[0x%x] in setting maxvlu[%d]\n");
        set_limit(kesk_max_node_keys, created, entry->params.max_node_keys,
                  "error[0x%x] in setting maxnodekys[%d]\n");
    }
    // Unlike the limits, the version is set on an existing store too, and a failure here ends the
    // call before the store is reopened.
    code = kesk_version_set(created, 1, 1);
    // The creating handle is not the one the store is used through.
    close_handle(&created);
    if (code) {
        FSM_LOG_ERROR("fu_kesk_create_n_open", __LINE__, "(Error) %d in kesk_version_set for %s\n", (int)code, uri);
        return code;
    }
    *slot = kesk_open(uri, &code);
    if (code || !*slot) {
        FSM_LOG_ERROR("fu_kesk_create_n_open", __LINE__, "(Error) %d in kesk_create for %s\n", (int)code, uri);
        close_handle(slot);
        return code ? code : FU_ERR_KESK_NOT_OPEN;
    }
    printf("%s: kesk[%d] created for uri[%s] service[%x]\n", "fu_kesk_create_n_open", (int)entry->type, uri,
           (unsigned)(uintptr_t)*slot);
    return FU_OK;
}

}  // namespace

// The slot is cleared without closing what it held, so the caller must have closed any earlier
// handle. Bad arguments are refused before the slot is touched.
extern "C" u32 fu_kesk_create_n_open(fu_kesk_entry_t *entry, void **slot, char *uri)
{
    if (!entry || !slot || !uri) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    *slot = nullptr;
    return fu_use_kesk2() ? create_kesk2(entry, slot, uri) : create_kesk1(entry, slot, uri);
}

// Compares the open store's limits with the entry's and converts only to grow them. On success the
// slot holds the converted handle; a store with equal or larger limits is left alone and FU_OK
// returned.
extern "C" u32 fu_kesk_convert_to_latest_if_reqd(u16 tenx, fu_kesk_entry_t *entry, void **slot, char *uri)
{
    // This comes before the argument checks, so with the second generation even null arguments
    // return FU_OK.
    if (fu_use_kesk2())
        return FU_OK;
    if (!entry || !slot) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    printf("%s: KESK already present.  Opened service %s.\n", __func__, fu_kesk_str(uri));
    kesk_params_t block;
    memset(&block, 0, sizeof block);
    kesk_get_params(*slot, &block);
    // Zero marks a limit that need not grow. With entry limits of 64 and 2048 and store limits of
    // 64 and 1024, key becomes 0 and value 2048, so a conversion follows with those two numbers in
    // the block.
    u16 key = entry->params.max_key_size > block.max_key_size ? entry->params.max_key_size : 0;
    u16 value = entry->params.max_value_size > block.max_value_size ? entry->params.max_value_size : 0;
    if (!key && !value)
        return FU_OK;
    block.max_key_size = key;
    block.max_value_size = value;
    u32 code = 0;
    void *converted = kesk_convert_layout(*slot, &block, 0, &code);
    if (code || !converted) {
        // The old handle stays valid and in the slot: the store stays usable
        // with its old limits.
        if (!code)
            code = FU_ERR_KESK_NOT_OPEN;
        printf("cannot convert: error code %X\n", code);
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x converting %s, kept with its old limits\n", code,
                      fu_kesk_str(uri));
        return code;
    }
    *slot = converted;
    // Called after the slot has changed, since the handle is now a different one. An error here is
    // returned although the converted handle stays in the slot.
    code = fu_set_global_kesk_serv_fields(tenx, entry);
    if (code)
        FSM_LOG_ERROR(__func__, __LINE__, "Error in fu_set_global_kesk_serv_fields status[%x]\n", code);
    printf("%s: type[%d], serv_ref[%x], service[%x], serv_ref[%x], service[%x]", __func__, (int)entry->type,
           (unsigned)(uintptr_t)&entry->service, (unsigned)(uintptr_t)entry->service, (unsigned)(uintptr_t)slot,
           (unsigned)(uintptr_t)*slot);
    return code;
}

// The slot is overwritten without being closed, so a caller replacing an open store closes it
// first, as fold_copy does.
u32 fu_open_kesk_srv(u16 tenx, u32 type)
{
    fu_kesk_entry_t *entry = fu_kesk_entry_find(tenx, type);
    if (!entry) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    printf("%s: begin rcode[%x]\n", __func__, 0u);
    char *uri = fu_kesk_uri_get(tenx, (u16)type, entry);
    printf("%s: begin rcode[%x] uri[%s]\n", __func__, 0u, fu_kesk_str(uri));
    void **slot = nullptr;
    // Yields the address of the handle's place, not the handle, so that open, create and convert
    // can all store into it directly.
    u32 code = fu_kesk_service_ref_get(tenx, type, &slot);
    if (code != FU_OK) {
        fu_kesk_log_call_failure(__func__, code, "fu_kesk_service_ref_get(tenx_id, kesk_type, &kesk_service_ref)");
        return code;
    }
    if (!uri) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    code = 0;
    *slot = fu_wrap_kesk_open(uri, &code);
    // The handle alone decides; the code from the open is only logged. Any failed open therefore
    // leads to a create attempt, not just a missing store.
    if (!*slot) {
        FSM_LOG_ERROR(__func__, __LINE__, "No KESK handle received for tenx id: %d uri: %s rcode: %d\n", (int)tenx,
                      uri, (int)code);
        code = fu_kesk_create_n_open(entry, slot, uri);
    } else {
        code = fu_kesk_convert_to_latest_if_reqd(tenx, entry, slot, uri);
    }
    if (code)
        FSM_LOG_ERROR(__func__, __LINE__, "error[0x%x]\n", code);
    fu_set_global_kesk_serv_fields(tenx, entry);
    // Only a slot left without a handle is a failure: a store that could not
    // be converted is still open with its old limits.
    if (!*slot)
        return code ? code : FU_ERR_KESK_NOT_OPEN;
    return FU_OK;
}

// One store that fails to open does not stop the others and does not change the result, which is
// FU_OK once the table has a first entry. An empty table is an error here, while
// fu_kesk_complete_kesk_snapshot accepts it.
extern "C" u32 fu_kesk_reinit(u16 tenx, u32 is_gsync)
{
    printf("%s: begin is_gsync[%x]\n", __func__, is_gsync);
    u32 key = 0;
    void *data = nullptr;
    u32 rc = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data);
    if (rc != FU_OK) {
        FSM_ASSERT(0);
        return rc;
    }
    for (; rc == FU_OK; rc = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        // The upper 16 bits of the key are the tenx: key 0x00020007 belongs to tenx 2. With
        // is_gsync set, this selects the same stores that fu_kesk_complete_kesk_snapshot closes
        // and copies.
        if ((key >> 16) != tenx || !e || (is_gsync && (e->flags & FU_KESK_FLAG_NO_GSYNC)))
            continue;
        u32 code = fu_open_kesk_srv(tenx, e->type);
        if (code) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x in fu_open kesk for %s\n", code, fu_kesk_str(e->uri));
            FSM_ASSERT(0);
        }
    }
    printf("%s: done\n", __func__);
    return FU_OK;
}

u32 fu_kesk_snapshot_service(char *target_uri, void *source)
{
    // Checked before the destroy below, so a call without a source leaves the existing target in
    // place.
    if (!source) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // The old target goes first and its result is not looked at. If the snapshot then fails, the
    // old content is gone, which is why fold_copy keeps the lazy copy open in that case.
    fu_wrap_kesk_destroy(target_uri);
    u32 code = fu_wrap_kesk_snapshot(source, target_uri);
    if (code) {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: (Error) %x tar[%s]\n", __func__, code, fu_kesk_str(target_uri));
        printf("%s: (Error) %x tar[%s]\n", __func__, code, fu_kesk_str(target_uri));
        FSM_ASSERT(0);
    }
    return code;
}

extern "C" u32 fu_kesk_kesk_snapshot_uri(char *src_uri, char *dst_uri)
{
    u32 code = 0;
    void *source = fu_wrap_kesk_open(src_uri, &code);
    // Here the code decides, not the handle. A failed source open returns before the target is
    // destroyed; a null handle with code 0 is refused by fu_kesk_snapshot_service, also before the
    // destroy.
    if (code) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x\n", code);
        close_handle(&source);
        return code;
    }
    code = fu_kesk_snapshot_service(dst_uri, source);
    close_handle(&source);
    return code;
}

extern "C" u32 fu_kesk_complete_kesk_snapshot(u16 tenx, char *base_uri)
{
    FSM_ASSERT(base_uri);
    // The range test guards the index: tenx 1 to 5 map to ha_flags elements 0 to 4. The sync-done
    // flag must not be set yet when the copies are made.
    FSM_ASSERT(!(tenx >= 1 && tenx <= 5 && (fu_global.ha_flags[tenx - 1] & FU_HA_FLAG_GSYNC_DONE)));
    printf("%s: System manager base uri - %s\n", __func__, fu_kesk_str(base_uri));
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Global sync done. Retrieving information from -\n", __func__);
    printf("%s: Global sync done. Retrieving information from -\n", __func__);
    u32 key = 0;
    void *data = nullptr;
    u32 walk = fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data);
    if (walk != FU_OK) {
        printf("%s: did not find any kesk installed\n", __func__);
        return FU_OK;
    }
    // Set once for the whole walk and reset after it, so failures inside the loop use continue; a
    // return there would leave the context set.
    hadro_set_tenx_ctxt(tenx);
    // Every store is handled; the first failure is the result, so that a
    // standby is not taken as in sync over stores it could not copy.
    u32 first = FU_OK;
    for (; walk == FU_OK; walk = fu_hashtable_traverse(&fu_global.kesk_entry_ht, key, &key, &data)) {
        fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
        if ((key >> 16) != tenx || !e || (e->flags & FU_KESK_FLAG_NO_GSYNC))
            continue;
        void **slot = nullptr;
        u32 rc = fu_kesk_service_ref_get(tenx, e->type, &slot);
        if (rc != FU_OK) {
            fu_kesk_log_call_failure(__func__, rc,
                                     "fu_kesk_service_ref_get(tenx_id, kesk_entry->type, &kesk_service_ref)");
            if (first == FU_OK)
                first = rc;
            continue;
        }
        const char *completed = hadro_uri_complete(base_uri, hadro_file_prefix_get(), e->name);
        char *copy_uri = completed ? strdup(completed) : nullptr;
        // The store's own handle is closed before its URI becomes the snapshot target, and the
        // global fields are cleared with it. Nothing in this walk reopens the slot, whether the
        // copy succeeds or fails.
        if (*slot) {
            close_handle(slot);
            fu_clear_global_kesk_serv_fields(tenx, e);
        }
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "%s: Retrieving information from - \n", __func__);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_INFO, "    %s \n", fu_kesk_str(copy_uri));
        printf("%s: Retrieving information from - \n    %s \n", __func__, fu_kesk_str(copy_uri));
        // The source is the store of the same name under base_uri, the target this tenx's own
        // store.
        rc = fu_kesk_kesk_snapshot_uri(copy_uri, fu_kesk_uri_get(tenx, (u16)e->type, e));
        if (rc != FU_OK) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x copying %s\n", rc, fu_kesk_str(copy_uri));
            if (first == FU_OK)
                first = rc;
        }
        free(copy_uri);
    }
    hadro_reset_tenx_ctxt();
    return first;
}
