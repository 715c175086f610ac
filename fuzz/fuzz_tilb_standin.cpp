// The shared-database stand-in's reading of bytes that another process
// wrote: arbitrary bytes as one file of a database (its meta, data or
// pending file) followed by the calls that read and change it, and as the
// payload of an update notification handed to the context look-up and the
// notification decoder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_files.hpp"
#include "pavo.h"
#include "pavo_ctl.h"
#include "tilb.h"
#include "tilb_ctl.h"

namespace {

std::string root;
const char *const kUri = "tilb:/t1/fuzz";
using fuzz_files::count_pair;
using fuzz_files::write_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    root = fuzz_files::make_root("tilb");
    tilb_ctl_set_root(root.c_str());
    tilb_ctl_set_fsync(0);
    tilb_ctl_set_recording(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tilb_ctl_reset();
    tilb_ctl_set_recording(0);
    tilb_ctl_wipe();
    // The payload first: a context look-up and the notification decoder.
    pavo_ctl_msg_t m{};
    m.opcode = 500;
    m.payload = data;
    m.len = static_cast<uint32_t>(size);
    pavo_msg_t h;
    if (pavo_ctl_make_received(3, &m, &h) != 0) abort();
    char *uri = nullptr;
    uint32_t token = 0, count = 0;
    tilb_get_context(&h, &uri, &token, &count);
    pavo_ctl_release(3, &h);
    tilb_ctl_update_t u;
    if (tilb_ctl_decode_update(data, static_cast<uint32_t>(size), &u) == 0 &&
        (u.app < data || u.app + u.app_len > data + size))
        abort();

    // Then the bytes as one file of a good database.
    if (tilb_create(kUri, TILB_CREATE_MODE_NORMAL, 1, 0) != 0) abort();
    if (tilb_open(kUri, TILB_OPEN_WRITER, 1, 0, 0) != 0) abort();
    static const char *const kFiles[] = {"meta", "data", "pending"};
    const char *which = kFiles[size ? data[0] % 3 : 0];
    write_file(std::string(tilb_ctl_path(kUri)) + "/" + which, size ? data + 1 : data, size ? size - 1 : 0);
    tilb_ctl_stat_t st;
    tilb_ctl_stat(kUri, &st);
    uint32_t pairs = 0;
    tilb_ctl_dump(kUri, count_pair, &pairs);
    tilb_ctl_dump_pending(kUri, count_pair, &pairs);
    tilb_ctl_token_state(kUri, 1);
    tilb_open(kUri, TILB_OPEN_WRITER, 1, 0, 0);
    kesk_datum_t k{const_cast<char *>("k"), 1}, v{const_cast<char *>("v"), 1};
    tilb_kesk2_list_ops_t op = {TILB_OP_SET, &k, &v};
    tilb_uri_list_ops_t list = {const_cast<char *>(kUri), &op, 1};
    if (tilb_write_ex(&list, 1) == 0) tilb_write_done(kUri);
    tilb_recover(0);
    uint8_t ctx[16];
    tilb_set_context(kUri, ctx);
    tilb_destroy(kUri);
    return 0;
}
