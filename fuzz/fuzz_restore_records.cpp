// The restart step over arbitrary records left in the runtime store: unsaved
// (atomic-update) records and the line-card upgrade record take any value,
// then the restart restore of an active service runs on them.  A record read
// past its value, a crash or a sanitizer report fails the run; the line-card
// table holds only what a well-formed record lists.
//
// Input: [lc len hi][lc len lo][lc value...] then records of
// [tag][id][n][value len][value...] under the key tag<<56 | id<<48 | n, the
// tag forced to 2 or 4.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "kesk_ctl.h"

namespace
{

char rt_name[] = "rt", cfg_name[] = "cfg";
std::string store_root;

void remove_root()
{
    std::error_code ec;
    std::filesystem::remove_all(store_root, ec);
}

void set_up()
{
    char tmpl[] = "/tmp/kelvo-fuzz-restore-XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (!root)
        abort();
    store_root = root;
    atexit(remove_root);
    kesk_ctl_set_root(root);
    kesk_ctl_set_fsync(0);
    fu_global.tenx_id = 1;
    fu_global.uuid = 7;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    for (u32 i = 0; i < 5; ++i)
        is_tenx_stateless_restart[i] = fu_tenx_stateless_t{i + 1, 0};
    fu_cq_init(&fu_global.ha_q, 0);
    fu_global_init_arg_t arg;
    memset(&arg, 0, sizeof arg);
    fu_global_kesk_service_t d[2];
    fu_global_kesk_service_default_arg(&d[0]);
    d[0].type = FU_KESK_TYPE_RUNTIME;
    d[0].name = rt_name;
    fu_global_kesk_service_default_arg(&d[1]);
    d[1].type = FU_KESK_TYPE_CONFIG;
    d[1].name = cfg_name;
    fu_init_arg_add_kesk_service(&arg, &d[0]);
    fu_init_arg_add_kesk_service(&arg, &d[1]);
    fu_global.kesk_service = arg.kesk_service;
    if (fu_global_kesk_initialize(arg.kesk_service) != FU_OK || !fu_global.kesk_runtime.service)
        abort();
    fu_global_lc_upgrade_init();
}

kesk_handle_t *runtime()
{
    return static_cast<kesk_handle_t *>(fu_global.kesk_runtime.service);
}

} // namespace

extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size < 2)
        return 0;
    size_t lc_len = (size_t)data[0] << 8 | data[1];
    size_t at = 2;
    if (lc_len > size - at)
        lc_len = size - at;
    if (lc_len) {
        kesk_datum_t v{const_cast<uint8_t *>(data + at), (u32)lc_len};
        kesk2_store(runtime(), &lc_upgrade_kesk_key, &v);
    }
    at += lc_len;
    while (at + 4 <= size) {
        uint8_t key[8] = {(uint8_t)((data[at] & 1) ? 4 : 2), data[at + 1], 0, 0, 0, 0, 0, data[at + 2]};
        size_t vlen = data[at + 3];
        at += 4;
        if (vlen > size - at)
            vlen = size - at;
        kesk_datum_t k{key, sizeof key}, v{const_cast<uint8_t *>(data + at), (u32)vlen};
        kesk2_store(runtime(), &k, &v);
        at += vlen;
    }
    fu_global_kesk_restore_n_init(&fu_global);
    // The table lists only the cards of a well-formed record.
    u32 key = 0;
    void *node = nullptr;
    while (lc_upgrade_ht.size && fu_hashtable_get_first(&lc_upgrade_ht, &key, &node) == FU_OK) {
        if (!node || *static_cast<u32 *>(node) != key)
            abort();
        void *gone = nullptr;
        fu_hashtable_delete(&lc_upgrade_ht, key, &gone);
        fu_int_free(__FILE__, __LINE__, __func__, &gone);
    }
    void *ev = nullptr;
    u32 cookie = 0;
    while (fu_cq_dequeue_head(&fu_global.ha_q, &ev, &cookie) == FU_OK)
        fu_int_free(__FILE__, __LINE__, __func__, &ev);
    // Every record goes before the next input: the stores are made again.
    fu_kesk_destroy_n_close_all_open_kesk(1, &fu_global, 0);
    if (fu_kesk_reinit(1, 0) != FU_OK || !fu_global.kesk_runtime.service)
        abort();
    return 0;
}
