// Store descriptions, the start-up list of them, and the installation of one
// description for one tenx as an entry of fu_global.kesk_entry_ht, with the
// limits of the known store types and the own tenx's mirror records.
#include "kesk.h"
#include "kesk_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hashtable.h"

namespace {

// Stand in for a limit the description leaves at zero. The value default also serves as the key
// limit of the debug type.
constexpr u32 kDefaultKeySize = 16;
constexpr u32 kDefaultValueSize = 256;
constexpr u32 kMaxEntrySize = 0xffff;

// strdup must not be given a null pointer, so a missing string stays null. The copy belongs to the
// caller and is released with free().
char *copy_or_null(const char *s)
{
    return s ? strdup(s) : nullptr;
}


// A limit of u32 arithmetic as the entry keeps it: values over 65535 stand
// at 65535 instead of wrapping to their low 16 bits.
u16 entry_size(u32 value, u32 type, const char *what)
{
    // The bound is inclusive: 65535 is kept silently, while 65536 is logged and becomes 65535,
    // where a bare cast would give 0.
    if (value <= kMaxEntrySize)
        return (u16)value;
    FSM_LOG_ERROR("fu_kesk_init_params_known_types", __LINE__,
                  "kesk[%d] %s size %u over %u, kept as %u\n", (int)type, what, value, kMaxEntrySize,
                  kMaxEntrySize);
    return (u16)kMaxEntrySize;
}

}  // namespace

// The mirror records must not keep strings of an entry that is freed.
void fu_kesk_forget_mirror_strings(const fu_kesk_entry_t *e)
{
    // Strings are matched by pointer, not by text, so a mirror loses only a string this very entry
    // holds. The entry must therefore still be alive: call this before fu_kesk_entry_free.
    fu_global_kesk_info_t *infos[] = {&fu_global.kesk_runtime, &fu_global.kesk_config};
    for (fu_global_kesk_info_t *m : infos) {
        if (m->uri == e->uri)
            m->uri = nullptr;
        if (m->name == e->name)
            m->name = nullptr;
    }
    if (fu_global.kesk_debug.uri == e->uri)
        fu_global.kesk_debug.uri = nullptr;
    if (fu_global.kesk_debug.name == e->name)
        fu_global.kesk_debug.name = nullptr;
}

fu_kesk_entry_t *fu_kesk_entry_find(u16 tenx, u32 type)
{
    void *data = nullptr;
    // An empty table counts as "not installed" and is not searched.
    if (fu_global.kesk_entry_ht.size == 0 ||
        fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
        return nullptr;
    return static_cast<fu_kesk_entry_t *>(data);
}

void fu_kesk_entry_free(fu_kesk_entry_t *entry)
{
    if (!entry)
        return;
    // The strings go back through free() but the entry through FU_FREE, matching
    // fu_kesk_entry_new. The entry must already be out of the table, or a later look-up would
    // return freed memory.
    free(entry->name);
    free(entry->base_uri);
    free(entry->uri);
    FU_FREE(entry);
}

extern "C" u32 fu_global_kesk_service_default_arg(fu_global_kesk_service_t *desc)
{
    if (!desc) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    // Zero is meaningful later: a zero size limit selects the default at installation, and a null
    // name is refused there.
    memset(desc, 0, sizeof *desc);
    return FU_OK;
}

extern "C" u32 fu_init_arg_add_kesk_service(fu_global_init_arg_t *arg, fu_global_kesk_service_t *desc)
{
    if (!desc || !arg)
        return FU_ERR_BAD_ARG;
    fu_global_kesk_service_list_t *node = static_cast<fu_global_kesk_service_list_t *>(
        FU_MALLOC(FU_MEM_fu_global_kesk_service_list_t, sizeof(fu_global_kesk_service_list_t)));
    if (!node)
        return FU_ERR_NO_MEMORY;
    // The structure copy still shares the caller's strings, so name and base URI are replaced by
    // duplicates. Other pointers, such as user_data, stay shared with the caller.
    node->service = *desc;
    fu_global_kesk_service_t *d = &node->service;
    d->name = copy_or_null(desc->name);
    d->base_uri = copy_or_null(desc->base_uri);
    // Pushed at the head, so the list runs in reverse order of the calls: adding A, then B gives
    // B, A.
    node->next = arg->kesk_service;
    arg->kesk_service = node;
    // From here on the node's copy is adjusted; the caller's description keeps its flags and
    // limits.
    if (d->type == FU_KESK_TYPE_CONFIG)
        d->flags |= FU_KESK_FLAG_SAVE_TO_STARTUP;
    // A maximum below the minimum is raised to it: minimum 32 with maximum 16 gives 32. With both
    // at zero the maximum stays zero, which leaves the choice to the installation.
    if ((u32)d->params.max_key_size < d->min_key_size)
        d->params.max_key_size = (u16)d->min_key_size;
    if ((u32)d->params.max_value_size < d->min_value_size)
        d->params.max_value_size = (u16)d->min_value_size;
    // Lazy writing is left to application types; the flag is dropped for lower type numbers even
    // when the caller set it.
    if (d->type < FU_KESK_TYPE_APP_MIN)
        d->flags &= ~FU_KESK_FLAG_LAZY_WRITE;
    printf("%s: added kesk[%d] name[%s] base[%s]\n", __func__, (int)desc->type, fu_kesk_str(desc->name),
           desc->base_uri ? desc->base_uri : "null");
    return FU_OK;
}

extern "C" fu_kesk_entry_t *fu_kesk_entry_new(void)
{
    return static_cast<fu_kesk_entry_t *>(FU_MALLOC(FU_MEM_fu_kesk_entry_t, sizeof(fu_kesk_entry_t)));
}

extern "C" u32 fu_kesk_init_params_known_types(fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc)
{
    if (!entry || !desc)
        return FU_OK;
    // Read from the description, where zero still means unset; the installation has already put
    // defaults into the entry's own limits.
    const u32 dkey = desc->params.max_key_size;
    const u32 dvalue = desc->params.max_value_size;
    switch (entry->type) {
    case FU_KESK_TYPE_RUNTIME: {
        u32 value = dvalue > kDefaultValueSize ? dvalue : kDefaultValueSize;
        if (max_global_vsiz > value)
            value = max_global_vsiz;
        // The base is the largest of the description's limit, 256 and max_global_vsiz; room for
        // two keys and 8 bytes is added. With a description limit of 100, max_global_vsiz 300 and
        // max_global_ksiz 20, this gives 300 + 48 = 348.
        value += 2 * max_global_ksiz + 8;
        entry->params.max_key_size = entry_size(max_global_ksiz, entry->type, "key");
        entry->params.max_value_size = entry_size(value, entry->type, "value");
        fu_global.kesk_runtime.max_key_size = max_global_ksiz;
        // The mirror is assigned the sum as computed, before the cap that entry_size applies for
        // the entry.
        fu_global.kesk_runtime.max_value_size = value;
        break;
    }
    case FU_KESK_TYPE_CONFIG: {
        u32 key = dkey ? dkey : kDefaultKeySize;
        u32 value = dvalue ? dvalue : kDefaultValueSize;
        // No cap is needed: both numbers are either small defaults or come from params of the same
        // type as the entry's.
        entry->params.max_key_size = (u16)key;
        entry->params.max_value_size = (u16)value;
        fu_global.kesk_config.max_key_size = key;
        fu_global.kesk_config.max_value_size = value;
        break;
    }
    case FU_KESK_TYPE_DEBUG: {
        // Follows the config store's value limit, so the config store has to be set up first;
        // otherwise 256 is used. A nonzero config key limit is the sign that this has happened.
        u32 value = fu_global.kesk_config.max_key_size ? fu_global.kesk_config.max_value_size : kDefaultValueSize;
        entry->params.max_key_size = (u16)kDefaultValueSize;
        entry->params.max_value_size = entry_size(value, entry->type, "value");
        fu_global.kesk_debug.max_key_size = kDefaultValueSize;
        fu_global.kesk_debug.max_value_size = value;
        break;
    }
    default:
        break;
    }
    return FU_OK;
}

extern "C" u32 fu_kesk_entry_install(fu_global_t *g, u16 tenx, fu_global_kesk_service_t *desc)
{
    (void)g;
    // Settled here: a description must name its store, and the saved type
    // has no entry of its own (its one handle slot is fu_global.kesk_saved).
    if (!desc || !desc->name || desc->type == FU_KESK_TYPE_SAVED) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) kesk[%d] name[%s] cannot be installed\n",
                      desc ? (int)desc->type : 0, desc ? fu_kesk_str(desc->name) : "NULL");
        return FU_ERR_BAD_ARG;
    }
    const u32 key = kesk_hash_key(tenx, desc->type);
    void *found = nullptr;
    // One entry per tenx and type: a second installation is refused and the first entry stays
    // untouched.
    if (fu_hashtable_find(&fu_global.kesk_entry_ht, key, &found) == FU_OK) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    fu_kesk_entry_t *entry = fu_kesk_entry_new();
    if (!entry)
        return FU_ERR_NO_MEMORY;
    entry->type = desc->type;
    entry->flags = desc->flags;
    entry->write_mem_cb = desc->write_mem_cb;
    entry->params = desc->params;
    if (desc->flags & FU_KESK_FLAG_USER_DATA)
        entry->user_data = desc->user_data;
    if (entry->params.max_key_size == 0)
        entry->params.max_key_size = kDefaultKeySize;
    if (entry->params.max_value_size == 0)
        entry->params.max_value_size = kDefaultValueSize;
    // Runs after the defaults because it replaces them for the types it knows; other types keep
    // what was set above.
    if (entry->type < FU_KESK_TYPE_APP_MIN)
        fu_kesk_init_params_known_types(entry, desc);

    // The entry goes into the table before the open, which receives only tenx and type and no
    // entry pointer.
    u32 rc = fu_hashtable_insert(&fu_global.kesk_entry_ht, key, entry);
    if (rc != FU_OK) {
        // The URI is not assigned yet: the line names the store.
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x in fu_hashtable_insert for %s\n", rc, desc->name);
        // No string has been assigned to the entry yet, so only the entry itself is released.
        fu_kesk_entry_free(entry);
        return rc;
    }
    printf("%s: type[%d] name[%s] base[%s] flag[%x]\n", __func__, (int)entry->type, desc->name,
           fu_kesk_str(desc->base_uri), entry->flags);

    // The codes of this step and of the destroy check are only printed; the open decides the
    // result.
    rc = fu_kesk_entry_uri_init(tenx, entry, desc);
    printf("%s: uri for kesk[%d] init rcode[%x] done\n", __func__, (int)entry->type, rc);
    entry->runtime_flags = 0;
    // Needs the URI from the step above. make_batches later picks stores for batches by this flag.
    if (entry->uri && strncmp(entry->uri, "volatile", 8) == 0)
        entry->runtime_flags |= FU_KESK_ENTRY_VOLATILE;

    rc = fu_kesk_check_for_destroy_n_snapshot(tenx, entry);
    printf("%s: check destroy for kesk[%d] rcode[%x] done\n", __func__, (int)entry->type, rc);

    rc = fu_open_kesk_srv(tenx, entry->type);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x in fu_open kesk for %s\n", rc, fu_kesk_str(entry->uri));
        // Undone in this order: out of the table so that no look-up finds the entry, then the
        // mirror's handle and strings, which are found through the entry, and the memory last.
        void *removed = nullptr;
        fu_hashtable_delete(&fu_global.kesk_entry_ht, key, &removed);
        fu_clear_global_kesk_serv_fields(tenx, entry);
        fu_kesk_forget_mirror_strings(entry);
        fu_kesk_entry_free(entry);
        return rc;
    }
    FSM_ASSERT(entry->service);
    printf("%s: done success\n", __func__);
    return FU_OK;
}

namespace {

// The handle word of the own tenx's mirror record of a type, or NULL.
void **mirror_slot(u32 type, const char **label)
{
    switch (type) {
    case FU_KESK_TYPE_RUNTIME:
        *label = "runtime_ha";
        return &fu_global.kesk_runtime.service;
    case FU_KESK_TYPE_CONFIG:
        *label = "runtime_cfg";
        return &fu_global.kesk_config.service;
    case FU_KESK_TYPE_SAVED:
        *label = "saved_cfg";
        return &fu_global.kesk_saved.service;
    case FU_KESK_TYPE_DEBUG:
        *label = "debug";
        return &fu_global.kesk_debug.service;
    default:
        // The label stays unset here, so callers must test the slot before using it.
        return nullptr;
    }
}

// Sets (or clears) the handle word of the own tenx's mirror record of the
// entry's type; the set prints the handle, without a newline.
u32 mirror_update(u16 tenx, fu_kesk_entry_t *entry, bool set, const char *function)
{
    // Mirrors describe the own tenx alone; for another one the call succeeds without looking at
    // the entry, even a null one.
    if (tenx != fu_global.tenx_id)
        return FU_OK;
    if (!entry)
        return FU_ERR_BAD_ARG;
    const char *label = nullptr;
    void **slot = mirror_slot(entry->type, &label);
    // Types without a mirror record, such as application stores, are a success with nothing to do.
    if (!slot)
        return FU_OK;
    *slot = set ? entry->service : nullptr;
    if (set)
        printf("%s: tenx[%d] type[%s] service[%x]", function, (int)tenx, label, (unsigned)(uintptr_t)entry->service);
    return FU_OK;
}

}  // namespace

extern "C" u32 fu_set_global_kesk_serv_fields(u16 tenx, fu_kesk_entry_t *entry)
{
    // Passing __func__ makes the shared helper's trace carry this function's name.
    return mirror_update(tenx, entry, true, __func__);
}

extern "C" u32 fu_clear_global_kesk_serv_fields(u16 tenx, fu_kesk_entry_t *entry)
{
    return mirror_update(tenx, entry, false, __func__);
}
