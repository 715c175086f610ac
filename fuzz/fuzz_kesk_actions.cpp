// The standby's dispatch of whole-store action messages fed with arbitrary
// payloads: nothing may be read past the received bytes, and after every
// message each installed store (and each lazy-write copy that was open) is
// open again, whatever the action named.
//
// Input: [sel][payload...].  sel bits 0-2 pick the source tenx (0 to 7); with
// bit 3 the two argument words are patched to the installed types 20 to 23
// (from the payload's own bytes), so that the search also reaches the
// actions that run.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "pavo_ctl.h"

namespace {

constexpr uint32_t kSap = 40;
constexpr u32 kTypes[] = {20, 21, 22, 23};
std::string root;

fu_kesk_entry_t *entry(u32 type)
{
    void *e = nullptr;
    fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(1, type), &e);
    return static_cast<fu_kesk_entry_t *>(e);
}

void set_up()
{
    char tmpl[] = "/dev/shm/kelvo-fuzz-actions-XXXXXX";
    char fallback[] = "/tmp/kelvo-fuzz-actions-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made)
        made = mkdtemp(fallback);
    if (!made)
        abort();
    root = made;
    atexit([] { std::filesystem::remove_all(root); });
    kesk_ctl_set_root(root.c_str());
    kesk_ctl_set_fsync(0);
    kesk_ctl_set_recording(0);
    pavo_ctl_set_recording(0);
    hadro_ctl_set_cfg_uris(0, "flash:/run/", "flash:/start/", "flash:/dbg/");
    fu_global.tenx_id = 1;
    fu_global.uuid = 7;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
    // Quiet: the store layer prints its progress.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    for (u32 type : kTypes) {
        std::string name = "app" + std::to_string(type);
        fu_global_kesk_service_t d;
        fu_global_kesk_service_default_arg(&d);
        d.type = type;
        d.flags = type >= 22 ? FU_KESK_FLAG_LAZY_WRITE : 0;
        d.name = name.data();
        if (fu_kesk_entry_install(&fu_global, 1, &d) != FU_OK)
            abort();
        fu_kesk_entry_t *e = entry(type);
        if (type >= 22) {
            std::string lz = std::string(e->uri) + "_lz";
            uint32_t code = 0;
            e->lz_service = kesk2_open(lz.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code);
            if (!e->lz_service)
                abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t sel = data[0];
    std::vector<uint8_t> payload(data + 1, data + size);
    if ((sel & 0x08) != 0 && payload.size() >= 32) {
        for (size_t at : {24u, 28u}) {
            uint32_t type = htonl(kTypes[payload[at] & 3]);
            memcpy(payload.data() + at, &type, 4);
        }
    }
    pavo_ctl_msg_t m{};
    m.opcode = FU_KESK_SYNC_ACTIONS_OPCODE;
    m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
    m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
    m.saddr = pavo_addr_t{(uint32_t)(sel & 7u) << 2, kSap};
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = static_cast<uint32_t>(payload.size());
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0)
        return 0;
    fu_sync_kesk_actions_to_standby_apply(&ev);
    pavo_ctl_release(kSap, &ev.msg);
    for (u32 type : kTypes) {
        fu_kesk_entry_t *e = entry(type);
        if (!e->service || (type >= 22 && !e->lz_service))
            abort();
    }
    return 0;
}
