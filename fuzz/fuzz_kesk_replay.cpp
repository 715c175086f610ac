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

#include "kesk_api.h"
#include "kesk_ctl.h"

namespace {

std::string root;

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

void count_pair(const void *, uint32_t, const void *, uint32_t, void *arg)
{
    ++*static_cast<uint32_t *>(arg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In memory when the machine has a memory file system: the runs are file-bound.
    char tmpl[] = "/dev/shm/kelvo-fuzz-kesk-XXXXXX";
    char fallback[] = "/tmp/kelvo-fuzz-kesk-XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made) made = mkdtemp(fallback);
    if (!made) abort();
    root = made;
    kesk_ctl_set_root(root.c_str());
    atexit([] { std::filesystem::remove_all(root); });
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
