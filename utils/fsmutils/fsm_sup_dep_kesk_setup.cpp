// Store set-up at start-up and restart: the entry table, the installation of
// the described stores and the debug store per tenx, the destroy/refill check
// that every installation makes from the restart kind, the positional set-up
// of legacy services and the run-time adders.
#include "kesk.h"
#include "kesk_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"
#include "hashtable.h"
#include "syserr2str.h"

namespace {

// Sets up the key-value stores of a tenx from a list of descriptions, from the positional
// arguments of a legacy service, or one at a time at run time. All three paths end in
// fu_kesk_entry_install, which needs the entry table, so the table is created first.
// fu_tenx_kesk_initialize records the restart kind of the tenx before installing, because
// fu_kesk_check_for_destroy_n_snapshot reads it to decide whether an old store is destroyed and
// whether the saved configuration is copied into the running one. The largest key and value sizes
// are gathered in two globals along the way.
constexpr u32 kEntryBuckets = 17;

// Ids start at 1, and the per-tenx arrays are indexed with tenx - 1, so this test has to come
// before such an access.
bool tenx_ok(u16 tenx)
{
    return tenx >= 1 && tenx <= FU_TENX_MAX;
}

const char *yes_no(int v)
{
    return v ? "Yes" : "No";
}

// The maxima only grow: after stores of 32/100 and 16/400 bytes they are 32 and 400, which need
// not belong to one store.
void raise_global_sizes(u32 key, u32 value)
{
    if (key > max_global_ksiz)
        max_global_ksiz = key;
    if (value > max_global_vsiz)
        max_global_vsiz = value;
}

u32 create_entry_table()
{
    u32 rc = fu_hashtable_init(&fu_global.kesk_entry_ht, kEntryBuckets, nullptr);
    if (rc != FU_OK) {
        FSM_LOG_ERROR("fu_global_kesk_initialize", __LINE__, "(Error) fu_hashtable_init() failure \n");
        return FU_ERR_FAILURE;
    }
    return FU_OK;
}

void print_base_names(const char *function)
{
    printf("%s: runtime info base kesk name - %s\n", function, fu_kesk_str(fu_global.kesk_runtime.name));
    printf("%s: runtime config base kesk name - %s\n", function, fu_kesk_str(fu_global.kesk_config.name));
    printf("%s: saved config base kesk name - %s\n", function, fu_kesk_str(fu_global.kesk_saved.name));
}

// Installs a description built from its parts (the name is copied by the
// installation).
u32 install_known(u16 tenx, u32 type, u32 flags, const char *name, u32 key, u32 value)
{
    fu_global_kesk_service_t desc;
    memset(&desc, 0, sizeof desc);
    desc.type = type;
    desc.flags = flags;
    desc.name = const_cast<char *>(name);
    desc.params.max_key_size = (u16)key;
    desc.params.max_value_size = (u16)value;
    return fu_kesk_entry_install(&fu_global, tenx, &desc);
}

// The two strings must come from the C library's allocator and the node from the counted one, as
// each is released by its own kind of free.
void free_list_node(fu_global_kesk_service_list_t *node)
{
    free(node->service.name);
    free(node->service.base_uri);
    FU_FREE(node);
}

}  // namespace

extern "C" u32 fu_kesk_init(void)
{
    printf("Initializing kesk for UUID: %d\n", (int)fu_global.uuid);
    // A stateless restart that keeps the running configuration counts as having a startup
    // configuration.
    if (is_stateless_restart && hadro_is_stateless_with_running_cfg_restart())
        is_startup_config_present = 1;
    printf("%s: Opened KESK service for uuid:%d\n", __func__, (int)fu_global.uuid);
    return FU_OK;
}

// Start-up path for services that describe their stores in a list. kesk_initialized is set only
// after fu_kesk_init has succeeded.
extern "C" u32 fu_global_kesk_initialize(fu_global_kesk_service_list_t *list)
{
    u16 tenx = (u16)(hadro_tenx_get() & 0xffffu);
    if (create_entry_table() != FU_OK)
        return FU_ERR_FAILURE;
    // The sizes are gathered before the installation because the installation may free the nodes.
    // Stores flagged as having no unsaved keys do not count towards the maxima.
    for (fu_global_kesk_service_list_t *n = list; n; n = n->next)
        if (!(n->service.flags & FU_KESK_FLAG_NO_UNSAVED_KEYS))
            raise_global_sizes(n->service.params.max_key_size, n->service.params.max_value_size);
    fu_tenx_kesk_initialize(tenx, list);
    print_base_names(__func__);
    u32 rc = fu_kesk_init();
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) %x fu_kesk_init failure \n", rc);
        return rc;
    }
    fu_global.kesk_initialized = 1;
    return FU_OK;
}

extern "C" u32 fu_tenx_kesk_initialize(u16 tenx, fu_global_kesk_service_list_t *list)
{
    if (!tenx_ok(tenx)) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) tenx %d out of range\n", (int)tenx);
        return FU_ERR_BAD_ARG;
    }
    // The context is switched before the restart kind is asked for and reset only after the debug
    // store is installed, so the work in between runs under this tenx.
    hadro_set_tenx_ctxt(tenx);
    fu_tenx_stateless_t &word = is_tenx_stateless_restart[tenx - 1];
    word.tenx_id = tenx;
    // Stored before the installations below, since their destroy/refill check reads this word.
    word.stateless = hadro_is_stateless_restart() ? 1u : 0u;
    FSM_LOG_ERROR(__func__, __LINE__, "TENX id: %d, hadro tenx %s restart state\n", (int)tenx,
                  word.stateless ? "Stateless" : "Stateful");
    // A service that serves only its own tenx installs its list once: the
    // nodes are freed on the way and nothing reads the list afterwards.
    const bool keep = fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE;
    fu_global_kesk_service_list_t *n = list;
    while (n) {
        // Read before the node may be freed at the end of the pass.
        fu_global_kesk_service_list_t *next = n->next;
        fu_global_kesk_service_t *d = &n->service;
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "%s: type[%d] name[%s] base[%s]\n", __func__, (int)d->type,
                      fu_kesk_str(d->name), fu_kesk_str(d->base_uri));
        // The first configuration store with a name supplies the base name of the saved store. It
        // is duplicated because the node's own string may be freed below.
        if (d->type == FU_KESK_TYPE_CONFIG && !fu_global.kesk_saved.name && d->name)
            fu_global.kesk_saved.name = strdup(d->name);
        fu_kesk_entry_install(&fu_global, tenx, d);
        if (!keep)
            free_list_node(n);
        n = next;
    }
    // The global head would otherwise point at freed nodes.
    if (!keep && fu_global.kesk_service == list)
        fu_global.kesk_service = nullptr;
    fu_tenx_kesk_debug_initialization(tenx);
    hadro_reset_tenx_ctxt();
    return FU_OK;
}

// The debug store borrows the size limits held in kesk_config at the time of the call, which is
// why the list is installed before it.
extern "C" u32 fu_tenx_kesk_debug_initialization(u16 tenx)
{
    return install_known(tenx, FU_KESK_TYPE_DEBUG, FU_KESK_FLAG_SAVE_TO_STARTUP, "debug",
                         fu_global.kesk_config.max_key_size, fu_global.kesk_config.max_value_size);
}

// Decides from the restart kind whether the old store behind an entry is destroyed, and then
// whether the running store is filled from the saved one. A failed destroy is only logged, as is a
// saved store that cannot be opened; a failed copy is returned to the caller.
extern "C" u32 fu_kesk_check_for_destroy_n_snapshot(u16 tenx, fu_kesk_entry_t *entry)
{
    if (!entry || !tenx_ok(tenx))
        return FU_ERR_BAD_ARG;
    // During a non-disruptive upgrade the stores are left untouched.
    if (fu_global.flags & FU_GLOBAL_FLAG_NON_DISRUPTIVE_UPGRADE)
        return FU_OK;
    // Both decisions read the tenx's own restart kind.
    const u32 stateless = is_tenx_stateless_restart[tenx - 1].stateless;
    const int with_running = hadro_is_stateless_with_running_cfg_restart();
    // A stateful restart keeps the store. A stateless one destroys it, unless the running
    // configuration is kept: then configuration, debug and specially flagged stores survive, while
    // a runtime store without that flag still goes.
    u32 destroy = 0;
    if (stateless) {
        if (with_running)
            destroy = (entry->type == FU_KESK_TYPE_CONFIG || entry->type == FU_KESK_TYPE_DEBUG ||
                       (entry->flags & FU_KESK_FLAG_RUNNING_CFG_KEEP))
                          ? 0
                          : 1;
        else
            destroy = 1;
    }
    // This flag overrides the decision above for every restart kind.
    if (entry->flags & FU_KESK_FLAG_NO_DESTROY)
        destroy = 0;
    const char *startup = hadro_startup_cfg_uri_get();
    printf("%s: prev_destroy[%x] stless[%x] wt_rcfg[%x] fl[%x] cfg_uri[%s]\n", __func__, destroy, stateless,
           (unsigned)with_running, entry->flags, fu_kesk_str(startup));
    char *running = fu_kesk_uri_get(tenx, (u16)entry->type, entry);
    if (destroy && running) {
        u32 rc = fu_wrap_kesk_destroy(running);
        if (rc)
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) 0x%x. KESK service %s destroy failed.\n", rc, running);
    }
    FSM_LOG_ERROR(__func__, __LINE__,
                  "TENX: %d Stateless restart: %s Use running config: %s \nstartup-config base-URI: %s\n", (int)tenx,
                  yes_no((int)stateless), yes_no(with_running), fu_kesk_str(startup));
    // Refilling makes sense only where the running configuration was not kept, the store is one
    // that is saved to startup, and a startup configuration is known.
    if (stateless && !with_running && (entry->flags & FU_KESK_FLAG_SAVE_TO_STARTUP) && startup) {
        const char *completed = hadro_uri_complete(fu_hadro_startup_cfg_uri_get(entry->type), hadro_file_prefix_get(),
                                                   fu_kesk_uri_saved_get(entry->type, entry));
        char *saved = completed ? strdup(completed) : nullptr;
        u32 code = 0;
        // The saved store is opened only to learn whether it can be read; the handle is closed
        // again before the copy starts.
        void *probe = saved ? fu_wrap_kesk_open(saved, &code) : nullptr;
        // Without a saved URI nothing was opened and code is still 0, so an error is set to keep
        // the copy branch from being taken.
        if (!saved && !code)
            code = FU_ERR_BAD_ARG;
        if (code) {
            FSM_LOG_ERROR(__func__, __LINE__, "ERROR [%x:%s] snapshot saved[%s] to running [%s]\n", code,
                          syserr2str(code), fu_kesk_str(saved), fu_kesk_str(running));
            if (probe)
                kesk2_close(probe);
        } else {
            if (probe)
                kesk2_close(probe);
            FSM_LOG_ERROR(__func__, __LINE__, "snapshot saved[%s] to running [%s]\n", fu_kesk_str(saved),
                          fu_kesk_str(running));
            if (saved && running) {
                code = fu_kesk_kesk_snapshot_uri(saved, running);
                if (code) {
                    FSM_ASSERT(0);
                    free(saved);
                    return code;
                }
            }
        }
        free(saved);
        if (entry->type == FU_KESK_TYPE_CONFIG)
            is_startup_config_present = 1;
    }
    printf("%s: done\n", __func__);
    return FU_OK;
}

// Legacy set-up from positional arguments: configuration, debug and runtime stores are installed
// in that order. The saved name is kept by pointer, so the caller's string must outlive the global
// state.
extern "C" u32 fu_global_kesk_init(fu_global_t *g, char *runtime_name, u16 runtime_ksize, u16 runtime_vsize,
                                   char *config_name, u16 config_ksize, u16 config_vsize, char *saved_name,
                                   fu_restore_kesk_data_fn_t restore, u32 uuid)
{
    bool missing = false;
    const void *args[] = {g, runtime_name, config_name, saved_name, (const void *)restore};
    // The loop runs through to the end, so each null argument raises its own assertion before the
    // call is refused.
    for (const void *a : args) {
        FSM_ASSERT(a);
        missing |= a == nullptr;
    }
    FSM_ASSERT(uuid);
    missing |= uuid == 0;
    // Both maxima start again from 0, and this happens even when the arguments are then refused.
    max_global_ksiz = 0;
    max_global_vsiz = 0;
    if (missing)
        return FU_ERR_BAD_ARG;
    u32 own = hadro_tenx_get();
    g->tenx_id = (u16)own;
    g->restore_kesk_data = restore;
    g->kesk_saved.name = saved_name;
    g->uuid = uuid;
    print_base_names(__func__);
    if (create_entry_table() != FU_OK)
        return FU_ERR_FAILURE;
    is_stateless_restart = hadro_is_stateless_restart();
    if (!hadro_startup_cfg_uri_get())
        is_startup_config_present = 0;
    raise_global_sizes(config_ksize, config_vsize);
    install_known(g->tenx_id, FU_KESK_TYPE_CONFIG, FU_KESK_FLAG_SAVE_TO_STARTUP, config_name, config_ksize,
                  config_vsize);
    raise_global_sizes(config_ksize, config_vsize);
    install_known(g->tenx_id, FU_KESK_TYPE_DEBUG, FU_KESK_FLAG_SAVE_TO_STARTUP, "debug", config_ksize, config_vsize);
    // Raising compares with the present maxima, so smaller runtime sizes leave the configuration's
    // sizes standing.
    raise_global_sizes(runtime_ksize, runtime_vsize);
    install_known(g->tenx_id, FU_KESK_TYPE_RUNTIME, 0, runtime_name, runtime_ksize, runtime_vsize);
    g->kesk_initialized = 1;
    return FU_OK;
}

// Run-time adder for application stores; types below FU_KESK_TYPE_APP_MIN and descriptions without
// a name are refused. The store goes to the service's own tenx.
extern "C" u32 fu_global_add_kesk_service(fu_global_kesk_service_t *desc)
{
    if (!desc || desc->type < FU_KESK_TYPE_APP_MIN || !desc->name) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    return fu_kesk_entry_install(&fu_global, fu_global.tenx_id, desc);
}

extern "C" u32 fu_global_add_new_kesk_entry(u32, u32 type, u32 flags, char *name, char *base_uri, u16 max_key_size,
                                            u16 max_value_size)
{
    // Zeroed first so that fields not set below do not carry stack contents into the installation.
    fu_global_kesk_service_t desc;
    memset(&desc, 0, sizeof desc);
    desc.type = type;
    desc.flags = flags;
    desc.name = name;
    desc.base_uri = base_uri;
    desc.params.max_key_size = max_key_size;
    desc.params.max_value_size = max_value_size;
    return fu_global_add_kesk_service(&desc);
}
