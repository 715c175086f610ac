// The standby's check and walk of one store sync payload fed with arbitrary
// bytes in a buffer of exactly their size: every key and value byte that the
// walk hands out is read, so a length followed past the payload, a crash or
// a sanitizer report fails the run.  Seeds: payloads made by the builder
// (fuzz/kesk_sync_seeds/).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fsmutils.h"

namespace
{

struct Sum {
    uint32_t bytes;
    uint32_t records;
};

u32 read_all(void *arg, const fu_sync_kesk_op_hdr_t *group, const u8 *key, u32 key_len, const u8 *value,
             u32 value_len)
{
    Sum *s = static_cast<Sum *>(arg);
    s->records++;
    s->bytes += group->type + group->op;
    for (u32 i = 0; i < key_len; i++)
        s->bytes += key[i];
    for (u32 i = 0; i < value_len; i++)
        s->bytes += value[i];
    return FU_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > FU_SYNC_KESK_PAYLOAD_SIZE + 16)
        return 0;
    u8 *exact = static_cast<u8 *>(malloc(size ? size : 1));
    if (size)
        memcpy(exact, data, size);
    Sum s{0, 0};
    u32 checked = fu_sync_kesk_payload_check(exact, (u32)size);
    u32 walked = fu_sync_kesk_payload_walk(exact, (u32)size, read_all, &s);
    if (checked != walked || (checked != FU_OK && s.records != 0))
        abort();
    free(exact);
    return 0;
}
