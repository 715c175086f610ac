// The device root of a test process.  This unit is linked into every program
// that uses the test support (not through the support's archive), so that its
// start-up below runs in each of them.
#include "test_env.h"

#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fu_device_root_internal.h"
#include "kesk_ctl.h"
#include "tilb_ctl.h"

namespace kelvo_test {

namespace {

std::string &root_of_process()
{
    static std::string *root = new std::string;  // outlives every static destructor
    return *root;
}

pid_t owner_pid = 0;  // the process that made the root removes it

void remove_own_root()
{
    if (owner_pid == getpid())
        remove_tree(root_of_process());
}

// Runs before main and before the tests' own static set-up.
__attribute__((constructor(101))) void start_with_a_device_root()
{
    const char *given = std::getenv(kDeviceRootEnv);
    std::string root = given != nullptr && *given != '\0' ? given : "";
    if (root.empty()) {
        root = make_temp_folder();
        if (root.empty()) {
            std::perror("test support: no temporary device root");
            std::exit(1);
        }
        owner_pid = getpid();
        std::atexit(remove_own_root);
        setenv(kDeviceRootEnv, root.c_str(), 1);
    }
    use_device_root(root);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

std::string device_root()
{
    return root_of_process();
}

bool owns_device_root()
{
    return owner_pid != 0 && owner_pid == getpid();
}

void use_device_root(const std::string &root)
{
    root_of_process() = root;
    mkdir((root + "/log").c_str(), 0755);
    if (fu_test_set_device_root(root.c_str()) != FU_OK) {
        std::fprintf(stderr, "test support: device root %s refused\n", root.c_str());
        std::exit(1);
    }
    // Stand-ins that keep files under the device root take it here, one line each.
    if (!std::getenv("KELVO_KESK_ROOT") || !*std::getenv("KELVO_KESK_ROOT"))  // else a parent's stores
        kesk_ctl_set_root((root + "/kesk").c_str());
    if (!std::getenv("KELVO_TILB_ROOT") || !*std::getenv("KELVO_TILB_ROOT"))  // else the scenario's databases
        tilb_ctl_set_root((root + "/tilb").c_str());
}

std::string make_temp_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/kelvo-test-XXXXXX";
    return mkdtemp(templ.data()) != nullptr ? templ : "";
}

void remove_tree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace kelvo_test
