// A service killed again and again while it commits: a forked child restarts
// on the same store folder, restores (replaying the unsaved records of an
// interrupted commit), checks its stores against the model of the messages
// it finds committed, and goes on committing numbered messages, telling the
// parent each number once its commit returned.  The parent kills it after a
// seeded random delay, or the child arms a random store crash point.  Every
// restart must find the stores exactly as after a or a+1 messages (a being
// the last number the parent heard), never a mixture.
//
// Generation 2: runtime, config and application stores, all volatile, the
// progress key in the application store.  Generation 1: runtime and config
// only, the progress key in the runtime store (written before config); the
// runtime store's unsaved records (8-byte keys whose tag is 0x02 or 0x04) are left
// out of the comparison.
//
// KELVO_KILL_CYCLES (default 100) and KELVO_KILL_SEED run longer or other
// cycles; a failure prints its seed and cycle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "kesk_ctl.h"
#include "kesk_env.h"
#include "platform_env.h"

namespace {

using Pairs = std::map<std::string, std::string>;
using Stores = std::map<u32, Pairs>;

constexpr u32 kAppType = 20;
constexpr u32 kMaxMessages = 60;  // a child that is never killed stops here

struct Gen {
    const char *name;
    u32 flags;
};

// The model after messages 1..n: each message i sets a runtime key and a
// config key, deletes another config key, and (generation 2) sets an
// application key and the progress key.
Stores model(u32 n, bool gen2)
{
    Stores s;
    for (u32 i = 1; i <= n; ++i) {
        s[FU_KESK_TYPE_RUNTIME]["r" + std::to_string(i % 7)] = std::to_string(i);
        s[FU_KESK_TYPE_CONFIG]["c" + std::to_string(i % 5)] = std::to_string(i);
        s[FU_KESK_TYPE_CONFIG].erase("c" + std::to_string((i + 2) % 5));
        if (gen2)
            s[kAppType]["a" + std::to_string(i % 11)] = std::to_string(i);
        s[gen2 ? kAppType : FU_KESK_TYPE_RUNTIME]["n"] = std::to_string(i);
    }
    return s;
}

// An unsaved record's key: a u64 whose top byte is the tag 2 or 4, in host
// order (the last byte here) unless the network byte order is asked for.
bool unsaved_record(const std::string &k)
{
    if (k.size() != 8)
        return false;
    const u8 tag = (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) ? (u8)k[0] : (u8)k[7];
    return tag == 0x02 || tag == 0x04;
}

int restore_hook_calls;

}  // namespace

extern "C" int fu_cb_restore_kesk_data(fu_restore_kesk_data_arg_t *)
{
    ++restore_hook_calls;
    return 0;
}

namespace {

class KillRestore : public kelvo_test::KeskEnv, public ::testing::WithParamInterface<Gen> {
  protected:
    bool gen2() const { return (GetParam().flags & FU_GLOBAL_FLAG_KESK2) != 0; }

    // The child's life: start the stores, restore, check, then commit
    // numbered messages until killed.  Lines on fd: "S <n> <ok>" once, then
    // "A <i>" per committed message.
    [[noreturn]] void child(int fd, u64 seed)
    {
        fu_global.flags = GetParam().flags;
        fu_cq_init(&fu_global.ha_q, 0);
        int rc = start_stores() ? 0 : 1;
        std::string why;
        u32 n = rc == 0 ? restore_and_check(&why) : 0;
        dprintf(fd, "S %u %d %s\n", (unsigned)n, rc == 0 && why.empty() ? 1 : 0, why.c_str());
        if (rc != 0 || !why.empty())
            _exit(1);
        std::mt19937_64 rng(seed);
        if (rng() % 2) {
            const char *fns[] = {"kesk2_store_list", "kesk2_store_list", "kesk2_delete_list", "kesk2_ops_exec"};
            const char *fn = gen2() ? "kesk2_ops_exec" : fns[rng() % 3];
            kesk_ctl_crash_at(fn, 1 + (u32)(rng() % 4), (int)(rng() % 3));
        }
        for (u32 i = n + 1; i <= n + kMaxMessages; ++i) {
            message(i);
            dprintf(fd, "A %u\n", (unsigned)i);
        }
        _exit(0);
    }

    bool start_stores()
    {
        static char rt[] = "rt", cfg[] = "cfg", app[] = "app";
        const char *base = "volatile:/kill/";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d[] = {
            kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt),
            kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, cfg),
            kelvo_test::kesk_desc(kAppType, app, 0, 16, 16, base),
        };
        for (u32 i = 0; i < (gen2() ? 3u : 2u); ++i)
            fu_init_arg_add_kesk_service(&arg, &d[i]);
        fu_global.kesk_service = arg.kesk_service;
        int out = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);  // the store layer's progress lines
        u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        fflush(stdout);
        dup2(out, 1);
        close(null);
        close(out);
        return rc == FU_OK && fu_global.kesk_runtime.service && fu_global.kesk_config.service;
    }

    Pairs read(u32 type)
    {
        Pairs p;
        const char *uri = type == FU_KESK_TYPE_RUNTIME  ? fu_global.kesk_runtime.uri
                          : type == FU_KESK_TYPE_CONFIG ? fu_global.kesk_config.uri
                                                        : kelvo_test::kesk_entry(1, type)->uri;
        kesk_ctl_dump(
            uri,
            [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
                std::string key(static_cast<const char *>(k), kl);
                if (!unsaved_record(key))
                    (*static_cast<Pairs *>(arg))[key] = std::string(static_cast<const char *>(v), vl);
            },
            &p);
        return p;
    }

    // Restores as a restart does, then compares every store with the model
    // of the progress key's number; that number, or a reason in *why.
    u32 restore_and_check(std::string *why)
    {
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        int out = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        u32 rc = fu_global_kesk_restore_n_init(&fu_global);
        fflush(stdout);
        dup2(out, 1);
        close(null);
        close(out);
        if (rc != FU_OK || restore_hook_calls != 1) {
            *why = "restore failed";
            return 0;
        }
        Stores got;
        for (u32 t : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG, kAppType})
            if (t != kAppType || gen2())
                got[t] = read(t);
        const Pairs &progress = got[gen2() ? kAppType : FU_KESK_TYPE_RUNTIME];
        u32 n = progress.count("n") ? (u32)std::stoul(progress.at("n")) : 0;
        Stores want = model(n, gen2());
        for (auto &[t, pairs] : got) {
            if (pairs == want[t])
                continue;
            *why = "store " + std::to_string(t) + " is not the model of " + std::to_string(n) + ":";
            for (const auto &[k, v] : pairs)
                *why += " " + k + "=" + v;
            *why += " /";
            for (const auto &[k, v] : want[t])
                *why += " " + k + "=" + v;
        }
        return n;
    }

    void message(u32 i)
    {
        fu_fsm_context_t ctx;
        fu_fsm_context_init(&ctx);
        auto add = [&](u32 type, const std::string &k, const std::string &v) {
            kesk_datum_t kd{const_cast<char *>(k.data()), (u32)k.size()}, vd{const_cast<char *>(v.data()), (u32)v.size()};
            kesk_datum_t *key = nullptr, *val = nullptr;
            fu_kesk_datum_copy(&kd, &key);
            fu_kesk_datum_copy(&vd, &val);
            fu_tenx_add_kesk_data(1, &ctx, type, key, 1, val, 1);
        };
        const std::string v = std::to_string(i);
        add(FU_KESK_TYPE_RUNTIME, "r" + std::to_string(i % 7), v);
        add(FU_KESK_TYPE_CONFIG, "c" + std::to_string(i % 5), v);
        const std::string gone = "c" + std::to_string((i + 2) % 5);
        kesk_datum_t gd{const_cast<char *>(gone.data()), (u32)gone.size()};
        fu_tenx_add_kesk_key_to_delete(1, &ctx, FU_KESK_TYPE_CONFIG, &gd, 0);
        if (gen2())
            add(kAppType, "a" + std::to_string(i % 11), v);
        add(gen2() ? kAppType : FU_KESK_TYPE_RUNTIME, "n", v);
        int out = dup(1), null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        fu_kesk_write(&ctx, nullptr, nullptr);
        fflush(stdout);
        dup2(out, 1);
        close(null);
        close(out);
        fu_fsm_context_cleanup(&ctx);
    }
};

// Reads "S n ok why" and "A i" lines of a child until it is gone.
struct Report {
    bool started = false;
    u32 start_n = 0;
    bool ok = false;
    std::string why;
    u32 last_ack = 0;
    bool any_ack = false;
};

void take_line(const std::string &l, Report *r)
{
    unsigned a = 0;
    int ok = 0;
    char why[400] = "";
    if (std::sscanf(l.c_str(), "S %u %d %399[^\n]", &a, &ok, why) >= 2) {
        r->started = true;
        r->start_n = a;
        r->ok = ok == 1;
        r->why = why;
    } else if (std::sscanf(l.c_str(), "A %u", &a) == 1) {
        r->last_ack = a;
        r->any_ack = true;
    }
}

TEST_P(KillRestore, EveryRestartFindsTheStateAfterAOrAPlusOneMessages)
{
    const char *c = std::getenv("KELVO_KILL_CYCLES");
    const char *s = std::getenv("KELVO_KILL_SEED");
    const u32 cycles = c ? (u32)std::strtoul(c, nullptr, 10) : 100;
    const u64 seed = s ? std::strtoull(s, nullptr, 10) : 20261227;
    const std::string root = kelvo_test::kesk_root() + "/kill-" + GetParam().name;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    kesk_ctl_set_root(root.c_str());
    kesk_ctl_set_fsync(0);
    std::mt19937_64 rng(seed);
    u32 acked = 0;
    for (u32 cycle = 0; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " cycle " + std::to_string(cycle));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const u64 child_seed = rng();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child(fds[1], child_seed);
        }
        close(fds[1]);
        // The last cycle only checks; the others kill after a random delay
        // unless the child crashes on its own first.
        const bool last = cycle == cycles;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto kill_at = std::chrono::steady_clock::time_point::max();
        Report r;
        std::string buf;
        for (;;) {
            if (std::chrono::steady_clock::now() >= kill_at || std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                kill_at = std::chrono::steady_clock::time_point::max();
            }
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 2) > 0) {
                char chunk[256];
                const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
                if (got <= 0)
                    break;
                buf.append(chunk, (size_t)got);
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                    const bool was_started = r.started;
                    take_line(buf.substr(0, nl + 1), &r);
                    if (!was_started && r.started) {
                        if (last)
                            kill(pid, SIGKILL);
                        else
                            kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 15000);
                    }
                }
            }
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(r.started) << "the child did not start";
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_TRUE(r.start_n == acked || r.start_n == acked + 1)
            << "found " << r.start_n << " messages, " << acked << " acknowledged";
        if (r.start_n > acked || cycle == 0)
            acked = r.start_n;
        if (r.any_ack)
            acked = r.last_ack;
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(acked, 0u) << "no message was ever committed";
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Generations, KillRestore,
                         ::testing::Values(Gen{"First", 0}, Gen{"Second", FU_GLOBAL_FLAG_KESK2}),
                         [](const ::testing::TestParamInfo<Gen> &i) { return std::string(i.param.name); });

}  // namespace
