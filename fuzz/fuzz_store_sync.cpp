// A standby fed with arbitrary store-sync traffic: 1523 and 1528 messages at
// any sync event and the databases' update notifications (sync event 1),
// which drain the held shared-database chain as the standby update does.
// After each input the chain still held is ended as a restart ends it; every
// message must then have been released exactly once (a double release is an
// error of the transport stand-in, a missing one leaves a live message).
//
// Input: a series of [sel][len hi][len lo][len bytes].  sel bits 0-1: 0 and
// 1 store sync, 2 whole-store action, 3 update notification; bits 2-3: the
// sync event (0 means 2, enqueue commit); bit 4: patch the sequence number to
// the next one expected; bit 5: the message has no payload.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fsmutils.h"
#include "fu_tilb.h"
#include "pavo_ctl.h"

namespace
{

constexpr uint32_t kSap = 40;
constexpr uint32_t kUpdateOpc = 900;

void set_up()
{
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_STANDBY;
    fu_sync_kesk_to_standby_enable(kSap, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    static uint32_t next_seqno = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t sel = data[at];
        size_t len = (size_t)data[at + 1] << 8 | data[at + 2];
        at += 3;
        if (len > size - at)
            len = size - at;
        std::vector<uint8_t> payload(data + at, data + at + len);
        at += len;
        if ((sel & 0x10) != 0 && payload.size() >= 4) {
            uint32_t s = htonl(next_seqno);
            memcpy(payload.data(), &s, 4);
        }
        if (payload.size() >= 4) {
            uint32_t s;
            memcpy(&s, payload.data(), 4);
            next_seqno = ntohl(s) + 1;
        }
        const uint32_t kind = sel & 3u;
        pavo_ctl_msg_t m{};
        m.opcode = kind == 2 ? FU_KESK_SYNC_ACTIONS_OPCODE : kind == 3 ? kUpdateOpc : FU_KESK_SYNC_OPCODE;
        m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
        m.sync_event = kind == 3 ? PAVO_EVENT_ENQUEUE_BEGIN : ((sel >> 2) & 3u) ? ((sel >> 2) & 3u) : 2u;
        const bool no_payload = (sel & 0x20) != 0 || payload.empty();
        m.payload = no_payload ? nullptr : payload.data();
        m.len = no_payload ? 0 : static_cast<uint32_t>(payload.size());
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSap;
        if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0)
            continue;
        u32 rc;
        if (kind == 3) {
            rc = fu_sync_kesk_event_list_drain(static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs), &ev,
                                               kUpdateOpc);
            if (rc == FU_OK)
                fu_global.tilb_sync_msgs = nullptr;
        } else {
            rc = fu_sync_kesk_to_standby_apply(&ev);
        }
        // What the apply did not take is the engine's to drop.
        if (rc != FU_MSG_CONSUMED) {
            if (!pavo_ctl_msg_is_live(&ev.msg))
                abort();
            fu_pavo_drop(kSap, &ev.msg);
        } else if (pavo_ctl_msg_is_live(&ev.msg)) {
            // Taken: released at once unless held.
            bool held = false;
            for (pavo_ref_list_t *n = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs); n; n = n->next)
                held |= memcmp(&n->msg, &ev.msg, sizeof ev.msg) == 0;
            if (!held)
                abort();
        }
    }
    fu_tilb_ha_recover_restart();
    if (fu_global.tilb_sync_msgs != nullptr || pavo_ctl_live_count() != 0)
        abort();
    pavo_ctl_reset();
    return 0;
}
