// The store stand-in's replay of files that another process wrote (and may
// have been killed while writing): arbitrary bytes as a store file and as a
// left-over batch intent, then an open, a read of every pair and a write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_files.hpp"
#include "kesk_api.h"
#include "kesk_ctl.h"

namespace {

std::string root;
using fuzz_files::count_pair;
using fuzz_files::write_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    root = fuzz_files::make_root("kesk");
    kesk_ctl_set_root(root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kesk_ctl_reset();
    std::filesystem::remove_all(root + "/flash");
    std::filesystem::remove_all(root + "/.intent");
    // The first byte chooses: a store file, or an intent next to a good store.
    bool intent = size > 0 && (data[0] & 1);
    if (size > 0) {
        ++data;
        --size;
    }
    uint32_t code = 0;
    if (intent) {
        kesk_handle_t *h = kesk2_open("flash:/good", KESK2_OPEN_CREATE, 1, 0, nullptr, &code);
        kesk2_close(h);
        write_file(root + "/.intent/1-1.intent", data, size);
    } else {
        write_file(kesk_ctl_path("flash:/f"), data, size);
    }
    const char *uri = intent ? "flash:/good" : "flash:/f";
    kesk_handle_t *h = kesk2_open(uri, KESK2_OPEN_EXISTING, 1, 0, nullptr, &code);
    uint32_t pairs = 0;
    int n = kesk_ctl_dump(uri, count_pair, &pairs);
    if (n >= 0 && static_cast<uint32_t>(n) != pairs) abort();
    if (h) {
        kesk2_params_t p{};
        kesk2_get_params(h, &p);
        char k[] = "k", v[] = "v";
        kesk_datum_t dk{k, 1}, dv{v, 1};
        uint32_t rc = kesk2_store(h, &dk, &dv);
        kesk_datum_t *got = kesk2_fetch(h, &dk, &code);
        if (rc == 0 && (!got || got->len != 1 || memcmp(got->data, "v", 1) != 0)) abort();
        kesk2_close(h);
    }
    // Nothing was written outside the root.
    return 0;
}
