/*
 * Gives each store test a clean fu_global and an empty entry table, and frees what the test left
 * there afterwards. SetUp zeroes the global state without freeing anything, so it relies on the
 * previous TearDown, which releases the store layer before it zeroes. KeskSyncEnv adds standby
 * sync around the same steps. The other helpers read stores back, queue changes in an FSM context,
 * or run code in a child process: run_child forks with the current memory, spawn_self starts this
 * program afresh, and both share the deadline in wait_child.
 */
#include "kesk_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "platform_env.h"
#include "test_env.h"

extern char **environ;

namespace kelvo_test {

// The descriptor holds the caller's name and base pointers, not copies, so both strings must
// outlive its use.
fu_global_kesk_service_t kesk_desc(u32 type, const char *name, u32 flags, u16 key, u16 value, const char *base)
{
    fu_global_kesk_service_t d;
    fu_global_kesk_service_default_arg(&d);
    d.type = type;
    d.flags = flags;
    d.name = const_cast<char *>(name);
    d.base_uri = const_cast<char *>(base);
    d.params.max_key_size = key;
    d.params.max_value_size = value;
    return d;
}

void empty_kesk_root()
{
    // A spawned child, or a run given its root from outside, may be there to read stores that
    // another process wrote, so nothing is deleted.
    if (in_spawned_child() || std::getenv("KELVO_KESK_ROOT"))
        return;
    std::string root = kesk_root();
    const std::string dev = device_root();
    if (dev.empty() || root.compare(0, dev.size(), dev) != 0)
        return;  // only ever a folder of this test process
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root, ec))
        std::filesystem::remove_all(e.path(), ec);
}

// Reading clears the mark, so each call reports only an assertion recorded since the last one.
bool assert_seen()
{
    bool a = __assert_fsm_line != 0;
    __assert_fsm_line = 0;
    return a;
}

// The datum points into s without copying, so s must stay alive and unchanged while it is used.
kesk_datum_t kesk_datum(const std::string &s)
{
    return kesk_datum_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

std::string kesk_value(const char *uri, const std::string &key)
{
    std::vector<char> buf(70000);
    uint32_t len = static_cast<uint32_t>(buf.size());
    int r = kesk_ctl_get(uri, key.data(), static_cast<uint32_t>(key.size()), buf.data(), &len);
    if (r < 0)
        return "<nostore>";
    return r > 0 ? "<none>" : std::string(buf.data(), len);
}

fu_kesk_entry_t *kesk_entry(u16 tenx, u32 type)
{
    void *data = nullptr;
    // Size 0 marks a table that is not set up, so it is tested before any lookup; that case and a
    // missing entry both give null.
    if (fu_global.kesk_entry_ht.size == 0 ||
        fu_hashtable_find(&fu_global.kesk_entry_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
        return nullptr;
    return static_cast<fu_kesk_entry_t *>(data);
}

std::vector<fu_kesk_entry_t *> kesk_walk_order()
{
    std::vector<fu_kesk_entry_t *> order;
    fu_kesk_walk_kesk(
        [](fu_kesk_entry_t *e, void *arg) {
            static_cast<std::vector<fu_kesk_entry_t *> *>(arg)->push_back(e);
            return FU_OK;
        },
        &order);
    return order;
}

namespace {
// Remembers each entry with its table key, so that drop_bare_kesk_entries can free them even when
// the table no longer holds them.
std::vector<std::pair<u32, fu_kesk_entry_t *>> bare_entries;
}

// Makes an entry with only type and flags set and no store behind it. It comes from calloc, while
// release_store_layer passes table entries to FU_FREE, so call drop_bare_kesk_entries before the
// fixture's TearDown.
fu_kesk_entry_t *bare_kesk_entry(u16 tenx, u32 type, u32 flags)
{
    if (fu_global.kesk_entry_ht.size == 0)
        fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr);
    auto *e = static_cast<fu_kesk_entry_t *>(std::calloc(1, sizeof(fu_kesk_entry_t)));
    e->type = type;
    e->flags = flags;
    u32 key = kesk_hash_key(tenx, type);
    void *old = nullptr;
    // An entry already at this key is taken out but not freed; if it was a bare one, bare_entries
    // still has it.
    fu_hashtable_delete(&fu_global.kesk_entry_ht, key, &old);
    fu_hashtable_insert(&fu_global.kesk_entry_ht, key, e);
    bare_entries.emplace_back(key, e);
    return e;
}

void drop_bare_kesk_entries()
{
    for (auto &[key, e] : bare_entries) {
        void *data = nullptr;
        // Deletes only when the table still holds this very entry. If two were made for one key,
        // the first is just freed and the second is removed and freed.
        if (fu_global.kesk_entry_ht.size && fu_hashtable_find(&fu_global.kesk_entry_ht, key, &data) == FU_OK &&
            data == e)
            fu_hashtable_delete(&fu_global.kesk_entry_ht, key, &data);
        std::free(e);
    }
    bare_entries.clear();
    u32 key = 0;
    void *data = nullptr;
    // No first entry means the table is empty. It is then destroyed and zeroed, so that size 0
    // again reads as not set up.
    if (fu_global.kesk_entry_ht.size && fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data) != FU_OK) {
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
    }
}

u32 kesk_queue_add(fu_fsm_context_t *ctx, u16 tenx, u32 type, const std::string &key, const std::string &value)
{
    kesk_datum_t *k = nullptr, *v = nullptr;
    // kd and vd only borrow the caller's strings, so the queue is given copies instead.
    kesk_datum_t kd = kesk_datum(key), vd = kesk_datum(value);
    if (fu_kesk_datum_copy(&kd, &k) != FU_OK)
        return FU_ERR_NO_MEMORY;
    if (fu_kesk_datum_copy(&vd, &v) != FU_OK) {
        // A copy is two blocks, the data and the datum itself, and both must go when the value
        // cannot be copied.
        if (k->data)
            FU_FREE(k->data);
        FU_FREE(k);
        return FU_ERR_NO_MEMORY;
    }
    return fu_tenx_add_kesk_data(tenx, ctx, type, k, 1, v, 1);
}

u32 kesk_queue_delete(fu_fsm_context_t *ctx, u16 tenx, u32 type, const std::string &key)
{
    kesk_datum_t kd = kesk_datum(key);
    return fu_tenx_add_kesk_key_to_delete(tenx, ctx, type, &kd, 0);
}

u32 kesk_install_described(std::vector<fu_global_kesk_service_t> descs, std::string *out)
{
    fu_global_init_arg_t arg;
    std::memset(&arg, 0, sizeof arg);
    for (fu_global_kesk_service_t &d : descs) {
        u32 rc = fu_init_arg_add_kesk_service(&arg, &d);
        if (rc != FU_OK)
            return rc;
    }
    // Hung on fu_global before the initialize call, so release_store_layer can free the list even
    // if that call fails.
    fu_global.kesk_service = arg.kesk_service;
    testing::internal::CaptureStdout();
    u32 rc = fu_global_kesk_initialize(arg.kesk_service);
    std::string text = testing::internal::GetCapturedStdout();
    if (out)
        *out = text;
    return rc;
}

void KeskEnv::SetUp()
{
    // The root is emptied only after the platform reset, since empty_kesk_root asks for the
    // current root and device paths.
    reset_platform();
    empty_kesk_root();
    std::memset(&fu_global, 0, sizeof fu_global);
    fu_global.tenx_id = 1;
    fu_global.uuid = 7;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    is_parent_hadro = 0;
    is_stateless_restart = 0;
    is_startup_config_present = 0;
    for (u32 i = 0; i < 5; ++i)
        is_tenx_stateless_restart[i] = fu_tenx_stateless_t{i + 1, 0};
    max_global_ksiz = 0;
    max_global_vsiz = 0;
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr), FU_OK);
    __assert_fsm_line = 0;
}

void KeskEnv::release_store_layer()
{
    // Names freed with the entries are remembered because kesk_debug.name may be the same pointer,
    // and must then not be freed again.
    std::set<void *> owned;
    if (fu_global.kesk_entry_ht.size) {
        u32 key = 0;
        void *data = nullptr;
        // Takes the first entry until none is left, so no position in the table has to survive a
        // deletion. Each entry is unlinked before its stores are closed and its memory is freed.
        while (fu_hashtable_get_first(&fu_global.kesk_entry_ht, &key, &data) == FU_OK) {
            void *gone = nullptr;
            fu_hashtable_delete(&fu_global.kesk_entry_ht, key, &gone);
            fu_kesk_entry_t *e = static_cast<fu_kesk_entry_t *>(data);
            kesk2_close(e->service);
            kesk2_close(e->lz_service);
            owned.insert(e->name);
            std::free(e->name);
            std::free(e->base_uri);
            std::free(e->uri);
            FU_FREE(e);
        }
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
    }
    kesk2_close(fu_global.kesk_saved.service);
    std::free(fu_global.kesk_saved.startup_uri);
    std::free(fu_global.kesk_saved.name);
    std::free(fu_global.kesk_debug.startup_uri);
    if (!owned.count(fu_global.kesk_debug.name))
        std::free(fu_global.kesk_debug.name);
    for (fu_global_kesk_service_list_t *n = fu_global.kesk_service; n;) {
        // The link must be read before FU_FREE(n) releases the node that holds it.
        fu_global_kesk_service_list_t *next = n->next;
        std::free(n->service.name);
        std::free(n->service.base_uri);
        FU_FREE(n);
        n = next;
    }
    // Clears the pointers just freed, so that later code does not find them.
    std::memset(&fu_global.kesk_runtime, 0, sizeof fu_global.kesk_runtime);
    std::memset(&fu_global.kesk_config, 0, sizeof fu_global.kesk_config);
    std::memset(&fu_global.kesk_saved, 0, sizeof fu_global.kesk_saved);
    std::memset(&fu_global.kesk_debug, 0, sizeof fu_global.kesk_debug);
    fu_global.kesk_service = nullptr;
    fu_global.kesk_initialized = 0;
}

void KeskEnv::TearDown()
{
    // Must come before fu_global is zeroed, as the pointers to free are found only there.
    release_store_layer();
    kesk_ctl_reset();
    std::memset(&fu_global, 0, sizeof fu_global);
    is_parent_hadro = 1;
    is_stateless_restart = 1;
    for (auto &t : is_tenx_stateless_restart)
        t = fu_tenx_stateless_t{0, 1};
    max_global_ksiz = 0;
    max_global_vsiz = 0;
}

// Keys and values are built from their lengths, so embedded NUL bytes are kept. If a key were
// reported twice, the later value would win.
std::map<std::string, std::string> kesk_pairs(const std::string &uri)
{
    std::map<std::string, std::string> out;
    kesk_ctl_dump(
        uri.c_str(),
        [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
            (*static_cast<std::map<std::string, std::string> *>(arg))[std::string((const char *)k, kl)] =
                std::string((const char *)v, vl);
        },
        &out);
    return out;
}

void KeskSyncEnv::SetUp()
{
    // The base goes first because it zeroes fu_global, which would undo settings made earlier.
    // Sync is switched off before it is switched on, so every test starts from the same state.
    KeskEnv::SetUp();
    hadro_ctl_set_cfg_uris(0, "flash:/run/", "flash:/start/", "flash:/dbg/");
    fu_sync_kesk_to_standby_disable();
    fu_sync_kesk_to_standby_enable(kKeskSyncQ, 1);
}

void KeskSyncEnv::TearDown()
{
    // Sync goes off while the store layer still exists; the base then frees it.
    fu_sync_kesk_to_standby_disable();
    KeskEnv::TearDown();
}

namespace {

// Polls every millisecond and returns the exit code, or -1 for a child ended by a signal or still
// running at the deadline. The latter is killed and reaped, so its status normally shows SIGKILL
// too, and killed_by_sigkill alone cannot tell a timeout from a child that killed itself.
int wait_child(pid_t pid, int timeout_ms, int *status)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            if (status)
                *status = st;
            return -1;
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    if (status)
        *status = st;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int run_child(const std::function<int()> &body, int timeout_ms, int *status)
{
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    // _exit skips exit handlers and does not flush stdio, so the child never runs the test
    // program's own cleanup; body must flush any output it wants kept.
    if (pid == 0)
        _exit(body());
    return wait_child(pid, timeout_ms, status);
}

int spawn_self(const std::string &filter, const std::vector<std::string> &env, int timeout_ms, int *status)
{
    fflush(stdout);
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e)
        vars.emplace_back(*e);
    for (const std::string &v : env)
        vars.push_back(v);
    // This mark makes in_spawned_child true in the new process, which keeps its SetUp from
    // emptying the store root.
    vars.emplace_back("KELVO_KESK_CHILD=1");
    pid_t pid = fork();
    if (pid == 0) {
        std::string f = "--gtest_filter=" + filter;
        std::vector<char *> argv = {const_cast<char *>("/proc/self/exe"), f.data(), nullptr};
        std::vector<char *> envp;
        for (std::string &v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        execve("/proc/self/exe", argv.data(), envp.data());
        // Reached only when execve fails, so a result of 127 can mean that the program never
        // started.
        _exit(127);
    }
    return wait_child(pid, timeout_ms, status);
}

bool killed_by_sigkill(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool in_spawned_child()
{
    const char *c = std::getenv("KELVO_KESK_CHILD");
    return c && *c;
}

}  // namespace kelvo_test
