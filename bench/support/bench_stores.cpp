/*
 * Prepares the process for store benchmarks: stores_begin sets up the root and the entry table,
 * and install_store then adds to that table, so stores_begin must run first.
 */
#include "bench_stores.h"

#include <cstdlib>

#include "kesk_ctl.h"

namespace bench {

void stores_begin(char *root_template, u32 app_state)
{
    // mkdtemp writes the final name into the buffer, so a string literal won't do.
    if (!mkdtemp(root_template))
        std::abort();
    kesk_ctl_set_root(root_template);
    kesk_ctl_set_fsync(0);
    fu_global.tenx_id = 1;
    fu_global.uuid = 7;
    fu_global.app_state[0] = app_state;
    fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
}

fu_kesk_entry_t *install_store(u32 type, const char *name, u32 flags)
{
    fu_global_kesk_service_t d;
    fu_global_kesk_service_default_arg(&d);
    d.type = type;
    d.flags = flags;
    d.name = const_cast<char *>(name);
    d.base_uri = const_cast<char *>("flash:/bench/");
    if (fu_kesk_entry_install(&fu_global, 1, &d) != FU_OK)
        std::abort();
    void *e = nullptr;
    fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(1, type), &e);
    return static_cast<fu_kesk_entry_t *>(e);
}

}  // namespace bench
