// Store URIs: the name and URIs of an entry at its installation, the saved
// copies' URIs of the own tenx, and the URI look-ups.  Under the system
// manager a URI is the completion of a base URI, the file prefix and the
// store name; without it the runtime, config and debug stores of the own
// tenx fall back to "volatile:/zubo/tmp/" followed by the name.
#include "kesk.h"
#include "kesk_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "global.h"
#include "hadro.h"

namespace {

constexpr size_t kFallbackSize = 256;
// "volatile:/zubo/tmp/" takes 19 characters: a name of at most 236 fits
// with its NUL.
constexpr size_t kMaxFallbackName = kFallbackSize - 1 - (sizeof FU_KESK_VOLATILE_URI_PREFIX - 1);

char nonhadro_uri_runtime_info[kFallbackSize];
char nonhadro_uri_runtime_config[kFallbackSize];
char nonhadro_uri_debug[kFallbackSize];
char nonhadro_uri_debug_local[kFallbackSize];

char *copy_or_null(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// The name that completes the URIs of a known store: the own tenx's mirror
// name (the same text as the entry's own name).
const char *known_name(const char *mirror_name, const fu_kesk_entry_t *entry)
{
    return mirror_name ? mirror_name : entry->name;
}

// hadro_uri_complete(base, file prefix, name) as a heap copy, or NULL.
char *complete(const char *base, const char *name)
{
    return copy_or_null(hadro_uri_complete(base, hadro_file_prefix_get(), name));
}

// The local fallback URI of a known store into its buffer, as a heap copy.
// NULL with FU_ERR_BAD_ARG for another tenx (its stores would take the own
// tenx's files) and for a name too long for the buffer.
char *fallback(char *buffer, u16 tenx, const char *name, u32 type, u32 *rc)
{
    if (tenx != fu_global.tenx_id) {
        FSM_LOG_ERROR("fu_kesk_entry_uri_init", __LINE__,
                      "(Error) tenx[%d] kesk[%d] has no uri without the system manager\n", (int)tenx, (int)type);
        *rc = FU_ERR_BAD_ARG;
        return nullptr;
    }
    if (!name || strlen(name) > kMaxFallbackName) {
        FSM_LOG_ERROR("fu_kesk_entry_uri_init", __LINE__, "(Error) kesk[%d] name[%s] too long for a local uri\n",
                      (int)type, fu_kesk_str(name));
        *rc = FU_ERR_BAD_ARG;
        return nullptr;
    }
    snprintf(buffer, kFallbackSize, "%s%s", FU_KESK_VOLATILE_URI_PREFIX, name);
    return strdup(buffer);
}

// True when the system manager gives a running-configuration URI.
bool has_running_uri()
{
    return is_parent_hadro && hadro_running_cfg_uri_get() != nullptr;
}

// Steps 1 to 5 of the runtime and config set-ups.
u32 known_store_uri(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc, fu_global_kesk_info_t *mirror,
                    char *buffer, const char *function)
{
    const bool own = tenx == fu_global.tenx_id;
    entry->name = copy_or_null(desc->name);
    if (own)
        mirror->name = entry->name;
    printf("%s: tenx - %d, name - %s\n", function, (int)tenx, fu_kesk_str(desc->name));
    const char *n = known_name(mirror->name, entry);
    u32 rc = FU_OK;
    char *uri = has_running_uri() ? complete(hadro_running_cfg_uri_get(), n)
                                  : fallback(buffer, tenx, n, entry->type, &rc);
    entry->uri = uri;
    if (own)
        mirror->uri = uri;
    return rc;
}

void print_entry(u16 tenx, const fu_kesk_entry_t *entry)
{
    printf("%s: tenx[%d] uri[%s] name[%s] type[%d] \n", "fu_kesk_entry_uri_init", (int)tenx,
           fu_kesk_str(entry->uri), fu_kesk_str(entry->name), (int)entry->type);
}

}  // namespace

extern "C" u32 fu_kesk_uri_init_runtime_info(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc)
{
    if (!entry || !desc)
        return FU_ERR_BAD_ARG;
    return known_store_uri(tenx, entry, desc, &fu_global.kesk_runtime, nonhadro_uri_runtime_info, __func__);
}

extern "C" u32 fu_kesk_uri_init_runtime_config(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc)
{
    if (!entry || !desc)
        return FU_ERR_BAD_ARG;
    u32 rc = known_store_uri(tenx, entry, desc, &fu_global.kesk_config, nonhadro_uri_runtime_config, __func__);
    fu_global_kesk_saved_t *saved = &fu_global.kesk_saved;
    const char *startup = is_parent_hadro ? hadro_startup_cfg_uri_get() : nullptr;
    if (startup) {
        // Built once, for the own tenx.
        if (!saved->startup_uri && tenx == fu_global.tenx_id)
            saved->startup_uri = complete(startup, saved->name);
    } else {
        free(saved->startup_uri);
        saved->startup_uri = nullptr;
    }
    return rc;
}

extern "C" u32 fu_kesk_uri_init_debug(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc)
{
    if (!entry || !desc)
        return FU_ERR_BAD_ARG;
    const bool own = tenx == fu_global.tenx_id;
    fu_global_kesk_debug_t *dbg = &fu_global.kesk_debug;
    printf("%s: tenx - %d, name - %s\n", __func__, (int)tenx, fu_kesk_str(desc->name));
    entry->name = copy_or_null(desc->name);
    if (own) {
        if (dbg->name != entry->name)
            free(dbg->name);
        dbg->name = entry->name;
    }
    const char *n = known_name(dbg->name, entry);
    u32 rc = FU_OK;
    // The debug store's startup URI: once per process.
    if (!dbg->startup_uri) {
        FSM_ASSERT(own);
        const char *debug_base = is_parent_hadro ? hadro_debug_cfg_uri_get() : nullptr;
        if (debug_base) {
            dbg->startup_uri = complete(debug_base, n);
        } else if (n && strlen(n) <= kMaxFallbackName) {
            snprintf(nonhadro_uri_debug, sizeof nonhadro_uri_debug, "%s%s", FU_KESK_VOLATILE_URI_PREFIX, n);
            dbg->startup_uri = strdup(nonhadro_uri_debug);
        } else {
            rc = FU_ERR_BAD_ARG;
        }
    }
    // The entry's own URI is a heap copy, freed with the entry like any other.
    u32 urc = FU_OK;
    entry->uri = has_running_uri() ? complete(hadro_running_cfg_uri_get(), n)
                                   : fallback(nonhadro_uri_debug_local, tenx, n, entry->type, &urc);
    if (own)
        dbg->uri = entry->uri;
    return rc != FU_OK ? rc : urc;
}

extern "C" u32 fu_kesk_entry_uri_init(u16 tenx, fu_kesk_entry_t *entry, fu_global_kesk_service_t *desc)
{
    if (!entry || !desc)
        return FU_ERR_BAD_ARG;
    u32 rc = FU_OK;
    switch (entry->type) {
    case FU_KESK_TYPE_CONFIG:
        rc = fu_kesk_uri_init_runtime_config(tenx, entry, desc);
        break;
    case FU_KESK_TYPE_RUNTIME:
        rc = fu_kesk_uri_init_runtime_info(tenx, entry, desc);
        break;
    case FU_KESK_TYPE_DEBUG:
        rc = fu_kesk_uri_init_debug(tenx, entry, desc);
        break;
    default: {
        // Application stores: always the system manager's completion.
        const char *base = desc->base_uri ? desc->base_uri : hadro_running_cfg_uri_get();
        entry->base_uri = copy_or_null(base);
        entry->name = copy_or_null(desc->name);
        entry->uri = complete(entry->base_uri, entry->name);
        break;
    }
    }
    print_entry(tenx, entry);
    return rc;
}

extern "C" char *fu_kesk_uri_get(u16 tenx, u16 type, fu_kesk_entry_t *)
{
    fu_kesk_entry_t *e = fu_kesk_entry_find(tenx, type);
    return e ? e->uri : nullptr;
}

extern "C" char *fu_kesk_uri_saved_get(u32 type, fu_kesk_entry_t *entry)
{
    if (type == FU_KESK_TYPE_CONFIG)
        return fu_global.kesk_saved.name;
    if (type == FU_KESK_TYPE_DEBUG)
        return fu_global.kesk_debug.name;
    return entry ? entry->name : nullptr;
}

extern "C" const char *fu_hadro_startup_cfg_uri_get(u32 type)
{
    return type == FU_KESK_TYPE_DEBUG ? hadro_debug_cfg_uri_get() : hadro_startup_cfg_uri_get();
}

char *fu_kesk_lz_wr_uri_get(u32 type, fu_kesk_entry_t *entry)
{
    if (type < FU_KESK_TYPE_APP_MIN)
        return nullptr;
    if (!entry)
        entry = fu_kesk_entry_find(fu_global.tenx_id, type);
    if (!entry || !entry->name)
        return nullptr;
    // The whole name: two stores whose names share a long beginning keep
    // copies of their own.
    size_t len = strlen(entry->name);
    char *name = static_cast<char *>(malloc(len + 4));
    if (!name)
        return nullptr;
    memcpy(name, entry->name, len);
    memcpy(name + len, "_lz", 4);
    char *uri = complete(hadro_running_cfg_uri_get(), name);
    free(name);
    return uri;
}
