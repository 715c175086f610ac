// The debug tools' requests fed with arbitrary bytes: the HA break-point
// command message and the transition-counter requests 1524 to 1527.  Any read
// past a request, any crash or sanitizer report fails the run.
//
// Input: [sel][request bytes].  sel bit 0 picks the request: 0 the break-point
// command (bits 1-2 then pick the message length: as given, or patched so
// that the key length field matches), 1 a counter request of opcode
// 1524 + (sel >> 1) % 4 with the rest as its payload.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "fsm_engine.h"
#include "fsm_tca.h"
#include "fu_habreak.h"
#include "pavo_ctl.h"

namespace
{

constexpr uint32_t kSap = 11;

const char *g_states[] = {"s0", "s1", "s2", "idle", "busy"};
const char *g_events[] = {"e0", "go", "stop", "tick"};
fu_fsm_state_table_t g_table;
fu_fsm_state_table_t g_other;
fu_fsm_t g_fsm;

// The key names the FSM, the table or nothing, by its first byte.
int identify(const void *key, u32 key_len, fu_fsm_identity_t *out)
{
    const uint8_t k = key_len ? *static_cast<const uint8_t *>(key) : 0;
    switch (k % 3) {
    case 0: *out = {FU_HABREAK_TARGET_FSM, &g_fsm}; break;
    case 1: *out = {FU_HABREAK_TARGET_TABLE, &g_table}; break;
    default: *out = {0, nullptr}; break;
    }
    return 0;
}

void set_up()
{
    g_table.name = "fuzz_table";
    g_table.state_names = g_states;
    g_table.event_names = g_events;
    g_table.num_states = 5;
    g_table.num_events = 3;
    g_other = g_table;
    g_other.name = "other";
    fu_fsm_tca_init(&g_table);
    fu_fsm_tca_init(&g_other);
    fu_fsm_tca_record(&g_table);
    memset(&g_fsm, 0, sizeof g_fsm);
    g_fsm.table = &g_table;
    strcpy(g_fsm.name, "fuzz_fsm");
    fu_identify_fsm_fn = identify;
    pavo_ctl_set_recording(0);
}

void habreak(const uint8_t *data, size_t size, uint8_t sel)
{
    std::vector<uint8_t> msg(data, data + size);
    if ((sel & 0x6) != 0 && msg.size() >= FU_HABREAK_MSG_MIN_LEN) {
        const uint32_t n = htonl((uint32_t)(msg.size() - FU_HABREAK_MSG_MIN_LEN));
        memcpy(&msg[offsetof(fu_habreak_msg_t, key_len)], &n, 4);
    }
    fu_fsm_handle_habreak(-1, reinterpret_cast<const fu_habreak_msg_t *>(msg.data()), (u32)msg.size());
    fu_fsm_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.event_id = size ? data[0] % 4 : 0;
    g_fsm.kesk_data.state = size > 1 ? data[1] % 5 : 0;
    fu_fsm_set_ha_break_flags(&g_fsm, &ev);
    fu_fsm_reset_ha_break_flags();
}

void counters(const uint8_t *data, size_t size, uint8_t sel)
{
    pavo_ctl_msg_t m{};
    m.opcode = FU_TCA_RECORD_ALL_OPCODE + (uint32_t)((sel >> 1) % 4);
    m.payload = data;
    m.len = (uint32_t)size;
    fu_fsm_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0)
        return;
    fu_fsm_tca_pavo_msg(&ev);
    pavo_ctl_release(kSap, &ev.msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t sel = data[0];
    if ((sel & 1) == 0)
        habreak(data + 1, size - 1, sel);
    else
        counters(data + 1, size - 1, sel);
    return 0;
}
