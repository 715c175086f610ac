// The standby's receipt of sync-to-standby notices fed with arbitrary
// payloads: every delivered byte is read, so a data pointer or length that
// reaches past the received payload, a crash or a sanitizer report fails the
// run.
//
// Input: [sel][payload...].  sel bits 0-2 pick the sync event (0 to 7); bit 3
// sends the message through the whole standby filter instead of the receipt
// alone; with bit 7 the length word is patched to one that fits, so that the
// search also reaches complete notices.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fsmutils.h"
#include "pavo_ctl.h"

namespace
{

constexpr uint32_t kSap = 21;

void set_up()
{
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    fu_hashtable_init(&fu_global.pavo_msg_info_ht, 7, nullptr);
    static fu_pavo_msg_info_t info{};
    info.opcode = FU_SYNC_TO_STDBY_OPCODE;
    fu_hashtable_insert(&fu_global.pavo_msg_info_ht, info.opcode, &info);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size == 0) {
        return 0;
    }
    const uint8_t sel = data[0];
    std::vector<uint8_t> payload(data + 1, data + size);
    if ((sel & 0x80) != 0 && payload.size() >= 12) {
        uint32_t room = htonl(static_cast<uint32_t>(payload.size() - 12));
        memcpy(payload.data() + 8, &room, 4);
    }
    pavo_ctl_msg_t m{};
    m.opcode = FU_SYNC_TO_STDBY_OPCODE;
    m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
    m.sync_event = sel & 7u;
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = static_cast<uint32_t>(payload.size());
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0) {
        return 0;
    }
    fu_fsm_event_t out;
    fu_fsm_event_init(&out);
    const u32 rc = (sel & 0x08) != 0 ? fu_ha_handle_stdby_msg(&ev, &out) : fu_ha_handle_sync_to_stdby_msg(&ev, &out);
    if (rc == FU_HA_STDBY_EVENT) {
        if (out.category != FU_EVENT_CAT_STDBY_PAVO_MSG || out.sync_info.set != 1) {
            abort();
        }
        volatile uint8_t sink = 0;
        for (u32 i = 0; i < out.sync_info.length; ++i) {
            sink = static_cast<uint8_t>(sink ^ out.sync_info.data[i]);
        }
    }
    pavo_ctl_reset(); /* releases the message */
    return 0;
}
