// The restart's replay of unsaved records fed with arbitrary record values:
// the input is cut into records of the config adds, the runtime deletes and
// the config deletes (count records included), stored in a runtime store,
// and the three replay calls then read them back into the stores.  A length
// followed past a record, a crash or a sanitizer report fails the run.
//
// Input: a flags byte (bit 0: network byte order), then records of
//   u8 kind (0 config adds, 1 runtime deletes, 2 config deletes), u8 n,
//   u16 value length, value bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <endian.h>

#include <string>

#include "fsmutils.h"
#include "kesk_ctl.h"

namespace
{

const char *const kRuntime = "flash:/fz/rt";
const char *const kConfig = "flash:/fz/cfg";

kesk_handle_t *open_store(const char *uri)
{
    kesk2_destroy(uri);
    kesk2_params_t p{64, 65535, 0, 1};
    uint32_t code = 0;
    return kesk2_open(uri, KESK2_OPEN_CREATE, 7, 0, &p, &code);
}

void put_record(kesk_handle_t *h, u32 tag, u32 id, u32 n, const uint8_t *v, uint32_t len)
{
    u64 word = (u64)tag << 56 | (u64)id << 48 | n;
    if (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER)
        word = htobe64(word);
    kesk_datum_t key{&word, 8};
    // An exact-size copy, so that a read past the value is seen.
    void *copy = malloc(len ? len : 1);
    if (len)
        memcpy(copy, v, len);
    // A count is walked record by record down from its value: kept small, so
    // that one input does not walk 2^32 missing records.
    if (n == 0 && len == 4) {
        uint32_t count;
        memcpy(&count, copy, 4);
        count %= 300;
        memcpy(copy, &count, 4);
    }
    kesk_datum_t value{copy, len};
    kesk2_store(h, &key, &value);
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char root[] = "/tmp/fuzz_kesk_unsaved.XXXXXX";
    if (!mkdtemp(root))
        abort();
    kesk_ctl_set_root(root);
    kesk_ctl_set_recording(0);
    // The replay prints every record it handles.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    fu_global.flags = (data[0] & 1) ? FU_GLOBAL_FLAG_NET_BYTE_ORDER : 0;
    kesk_handle_t *r = open_store(kRuntime);
    kesk_handle_t *c = open_store(kConfig);
    if (!r || !c)
        abort();
    static const u32 tags[] = {FU_KESK_UNSAVED_ADD_TAG, FU_KESK_UNSAVED_DEL_TAG, FU_KESK_UNSAVED_DEL_TAG};
    static const u32 ids[] = {FU_KESK_UNSAVED_ADD_ID_CONFIG, FU_KESK_UNSAVED_DEL_ID_RUNTIME,
                              FU_KESK_UNSAVED_DEL_ID_CONFIG};
    size_t off = 1;
    while (off + 4 <= size) {
        u32 kind = data[off] % 3, n = data[off + 1];
        uint32_t len = (uint32_t)data[off + 2] | (uint32_t)data[off + 3] << 8;
        off += 4;
        if (len > size - off)
            len = (uint32_t)(size - off);
        put_record(r, tags[kind], ids[kind], n, data + off, len);
        off += len;
    }
    fu_restore_unsaved_config_adds(r, c);
    fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, r, r);
    fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_CONFIG, 0, r, c);
    fu_delete_unsaved_config_adds(r);
    fu_delete_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, r, r);
    kesk2_close(r);
    kesk2_close(c);
    fu_global.flags = 0;
    return 0;
}
