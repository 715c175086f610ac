// Reassembly fed with arbitrary fragment messages: every input is a series
// of received messages, kept with frag_list_add, then every gathered token
// is assembled.  Any read past a received payload, any crash or sanitizer
// report fails the run.
//
// Input: records of [sel][len lo][len hi][len bytes of payload].  sel picks
// the sender (bits 0-1); with bit 7 set the header is patched to a
// plausible one (small token and fragment number, a length that fits; a
// shorter record is first padded to a header and 0, 4, 8 or 12 bytes picked
// by bits 2-3), so that the search also reaches replacements and the
// assembly of complete payloads.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "frag.h"
#include "hashtable.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"

namespace
{

constexpr uint32_t kSap = 9;

void put_be(uint8_t *p, size_t word, uint32_t v)
{
    v = htonl(v);
    memcpy(p + 4 * word, &v, 4);
}

void receive_and_add(const uint8_t *bytes, size_t len, uint8_t sel)
{
    std::vector<uint8_t> payload(bytes, bytes + len);
    if ((sel & 0x80) != 0) {
        /* A plausible header also for a short record: pad it to a header. */
        if (payload.size() < FU_FRAG_HDR_SIZE) {
            payload.resize(FU_FRAG_HDR_SIZE + (sel & 0x0c), 0x5a);
        }
        const uint32_t room = static_cast<uint32_t>(payload.size() - FU_FRAG_HDR_SIZE);
        put_be(payload.data(), 1, payload[4] % 4);  /* fragment number */
        put_be(payload.data(), 3, payload[12] % 3); /* token */
        put_be(payload.data(), 7, room - (payload[28] % (room + 1)));
    }
    pavo_ctl_msg_t m{};
    m.opcode = 0x51;
    m.payload = payload.empty() ? nullptr : payload.data();
    m.len = static_cast<uint32_t>(payload.size());
    m.saddr.node_addr = 0x10 + (sel & 3u);
    m.saddr.sap = 3;
    pavo_msg_t h{};
    if (pavo_ctl_make_received(kSap, &m, &h) != 0) {
        return;
    }
    const uint32_t options = (sel & 0x40) != 0 ? 0 : FU_FRAG_OPT_PAVO;
    (void)frag_list_add(&h, kSap, options);
}

/* Refused fragments write log lines: the stand-ins neither record nor print
 * them (the library's own copy on standard output goes to the run's
 * /dev/null).  Transport recording is switched on again by every reset. */
bool silence_stand_ins()
{
    mirbo_ctl_set_hist_check(0xffffffffu, 1);
    mirbo_ctl_set_level(0xffffffffu, 0);
    mirbo_ctl_set_recording(0);
    pavo_ctl_set_recording(0);
    return true;
}

/* Assembles every gathered token; what cannot be assembled is dropped. */
void drain()
{
    u64 key;
    void *data;
    while (fu_hashtable_64_get_first(&frag_ht, &key, &data) == FU_OK) {
        auto *node = static_cast<frag_node_t *>(data);
        u32 size = 0;
        if (frag_list_get_curr_payload_sz(&size, node->key) != FU_OK) {
            abort();
        }
        /* The gathered size is what the kept fragments carry: assembly then
         * writes every byte of the buffer it hands back. */
        u64 kept = 0;
        for (const frag_entry_t *e = node->entries; e != nullptr; e = e->next) {
            kept += ntohl(e->hdr->len);
        }
        if (kept != size) {
            abort();
        }
        void *out = nullptr;
        if (frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, node->key) == FU_OK) {
            /* Touch every byte: the buffer holds exactly the gathered size. */
            volatile uint8_t sink = 0;
            for (u32 i = 0; i < size; ++i) {
                sink = static_cast<uint8_t>(sink ^ static_cast<uint8_t *>(out)[i]);
            }
            free(out);
            continue;
        }
        frag_destroy_all_pavo_frag_msg(node);
        fu_hashtable_64_delete(&frag_ht, key, &data);
        free(node);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = silence_stand_ins() && frag_assembly_init() == FU_OK;
    if (!ready) {
        abort();
    }
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t sel = data[pos];
        size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
        pos += 3;
        if (len > size - pos) {
            len = size - pos;
        }
        receive_and_add(data + pos, len, sel);
        pos += len;
    }
    drain();
    pavo_ctl_reset(); /* releases the messages that were refused */
    pavo_ctl_set_recording(0);
    return 0;
}
