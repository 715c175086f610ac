// ASCII-configuration requests with arbitrary payloads: the engine's
// pre-handler takes each one, the configuration library decodes its type and
// prefixes, and the generation walks the stores of the requesting tenx (a
// running and a startup store of tenx 1) and answers.  Any read past a
// payload, any crash or sanitizer report fails the run.
//
// Input: [tenx][payload bytes].  The first byte picks the requesting tenx
// (0 to 7, so that ids outside 1 to 5 come too) and whether the payload is
// taken as it is or behind a well-formed header of type 1 or 2.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "nelt.h"
#include "nelt_ctl.h"
#include "pavo_ctl.h"

namespace
{

constexpr uint32_t kSap = 11;

int generator(fu_ascii_gen_info_t *info)
{
    for (u32 i = 0; i < info->count; ++i)
        nelt_write(info->handle, info->entries[i].opened_here ? "o" : "l");
    return 0;
}

fu_global_nelt_init_info_t g_gen = {generator};

void set_up()
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return;
    static char root[] = "/tmp/kelvo-fuzz-ascii-gen-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return;
    kesk_ctl_set_root(root);
    atexit([] { std::filesystem::remove_all(root); });
    fu_global.tenx_id = 1;
    fu_global.uuid = 7;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_global.pavo_q = kSap;
    is_parent_hadro = 0;
    fu_global.kesk_saved.name = strdup("saved");
    fu_global.kesk_debug.name = strdup("debug");
    fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
    fu_global_kesk_service_t d;
    memset(&d, 0, sizeof d);
    d.type = 20;
    d.flags = FU_KESK_FLAG_SAVE_TO_STARTUP;
    d.name = const_cast<char *>("app");
    d.base_uri = const_cast<char *>("volatile:/fuzz/");
    d.params.max_key_size = 16;
    d.params.max_value_size = 16;
    fu_kesk_entry_install(&fu_global, 1, &d);
    d.type = FU_KESK_TYPE_CONFIG;
    d.name = const_cast<char *>("cfg");
    fu_kesk_entry_install(&fu_global, 1, &d);
    fu_kesk_write_mem(1, "volatile:/fuzzsave/");
    fu_set_nelt_fn(&g_gen);
    pavo_ctl_set_recording(0);
    hadro_ctl_set_recording(0);
    nelt_ctl_set_recording(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t sel = data[0];
    std::vector<uint8_t> payload;
    if (sel & 0x8) {
        // A well-formed header in front: the prefixes come from the input.
        const uint32_t type = (sel & 0x10) ? 2 : 1;
        const uint32_t bits = (sel >> 5) & 3;
        payload.resize(8);
        memcpy(payload.data(), &type, 4);
        memcpy(payload.data() + 4, &bits, 4);
    }
    payload.insert(payload.end(), data + 1, data + size);
    pavo_ctl_msg_t m{};
    m.opcode = FU_ASCII_GEN_OPCODE;
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = (uint32_t)payload.size();
    m.saddr = {0x100u | ((uint32_t)(sel & 7) << 2), 0x77};
    fu_fsm_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0)
        return 0;
    fu_handle_ascii_gen_msg(&ev);
    if (pavo_ctl_msg_is_live(&ev.msg))
        pavo_ctl_release(kSap, &ev.msg);
    nelt_ctl_reset();
    return 0;
}
