#include "platform_env.h"

#include "durno_ctl.h"
#include "foundation_env.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kelvo_client_ctl.h"
#include "pavo_ctl.h"
#include "welk_ctl.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kelvo_test {

namespace {

std::string process_root;
pid_t process_root_owner;
unsigned root_count;

void remove_process_root()
{
    if (getpid() == process_root_owner) {
        std::error_code ec;
        std::filesystem::remove_all(process_root, ec);
    }
}

// A fresh, empty store root for the next test of this process.
void fresh_kesk_root()
{
    const char *inherited = std::getenv("KELVO_KESK_ROOT");
    if (inherited && *inherited)
        return;  // a child works on its parent's stores
    if (process_root.empty()) {
        char tmpl[] = "/tmp/kelvo-kesk-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        process_root = tmpl;
        process_root_owner = getpid();
        std::atexit(remove_process_root);
    }
    std::string root = process_root + "/" + std::to_string(++root_count);
    std::filesystem::create_directories(root);
    kesk_ctl_set_root(root.c_str());
}

}  // namespace

std::string kesk_root()
{
    return kesk_ctl_root();
}

void reset_platform()
{
    reset_foundation_stand_ins();
    pavo_ctl_reset();
    durno_ctl_reset();
    kelvo_client_ctl_reset();
    welk_ctl_reset();
    hadro_ctl_reset();
    kesk_ctl_reset();
    fresh_kesk_root();
}

}  // namespace kelvo_test
