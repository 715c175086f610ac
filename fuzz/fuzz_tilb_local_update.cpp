// Local update notifications with arbitrary payloads: each input is offered
// to the publisher hook as a local notification of an update opcode of an
// installed database (which looks the database context up in it), taken apart
// by the update decoder, and read as a create/delete message.  Any read past
// the payload, any crash or sanitizer report fails the run.
//
// Input: [opcode selector][payload...].  Bit 0 of the selector picks the
// update opcode or another one, bit 1 a local event or not.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fsmutils.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"

namespace
{

constexpr uint32_t kSap = 9;
constexpr uint32_t kOpc = 500;

uint32_t taken = 0;

void set_up()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static char root[] = "/tmp/fuzz_tilb-XXXXXX";
    if (!mkdtemp(root))
        abort();
    tilb_ctl_set_root(root);
    atexit([] {
        tilb_ctl_wipe();
        std::string cmd = std::string("rm -rf ") + root;
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root);
    });
    tilb_ctl_set_fsync(0);
    tilb_ctl_set_recording(0);
    pavo_ctl_set_recording(0);
    mirbo_ctl_set_recording(0);
    fu_global.uuid = 7;
    fu_global.pavo_q = kSap;
    fu_global.tenx_id = 1;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    static uint32_t opcs[] = {kOpc};
    fu_global_tilb_entry_t d;
    fu_global_tilb_default_arg(&d);
    d.type = 30;
    d.name = const_cast<char *>("fuzz");
    d.update_opc = opcs;
    d.num_update_opc = 1;
    d.cr_del_opc = 900;
    d.token_query_opc = 901;
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    if (fu_init_arg_add_tilb(&arg, &d) != FU_OK || fu_tenx_tilb_initialize(1, arg.tilb_list) != FU_OK)
        abort();
    fu_tilb_set_publisher(1);
    // A database that exists, so that a context naming it is found.
    if (tilb_create("tilb:/t1/fuzz", TILB_CREATE_MODE_NORMAL, 7, 0) != 0)
        abort();
    fu_global.tilb_publisher_cb = [](fu_fsm_event_t *) -> u32 {
        ++taken;
        return 1;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    if (size == 0)
        return 0;
    const uint8_t sel = data[0];
    // An exact copy, so that a read past the payload is seen.
    std::vector<uint8_t> payload(data + 1, data + size);

    pavo_ctl_msg_t m{};
    m.opcode = (sel & 1) ? kOpc : kOpc + 1;
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = (uint32_t)payload.size();
    m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
    m.is_local = (sel & 2) ? 0 : 1;
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    if (pavo_ctl_make_received(kSap, &m, &ev.msg) != 0)
        abort();
    fu_tilb_publisher_invoke_app_callback(&ev);
    pavo_ctl_release(kSap, &ev.msg);

    tilb_ctl_update_t u;
    if (tilb_ctl_decode_update(payload.data(), (uint32_t)payload.size(), &u) == 0 &&
        (u.app < payload.data() || u.app + u.app_len > payload.data() + payload.size()))
        abort();

    // The create/delete decoder reads a whole message: give it one.
    if (payload.size() >= KELVO_TILB_CRDEL_TLV_SIZE) {
        std::vector<uint8_t> msg(payload.begin(), payload.begin() + KELVO_TILB_CRDEL_TLV_SIZE);
        fu_tilb_crdel_msg_t c;
        if (fu_tilb_create_del_msg_to_struct(&c, msg.data(), 0, 0) == 0) {
            const char *begin = reinterpret_cast<const char *>(msg.data());
            if (c.uri < begin || c.uri >= begin + msg.size() ||
                !memchr(c.uri, 0, (size_t)(begin + msg.size() - c.uri)))
                abort();
        }
    }
    return 0;
}
