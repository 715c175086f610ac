// A service killed again and again while it commits: a forked child restarts
// on the same store and shared-database folders, restores as a restart does
// (the shared-database recovery first, then the replay of the unsaved records
// of an interrupted commit), checks its stores and its shared database against
// the model of the messages it finds committed, and goes on with numbered
// messages.  Each message commits its store changes and then makes one write
// to the shared database, which the child publishes; once both returned the
// child tells the parent the message's number.  The parent kills it after a
// seeded random delay, and has it arm a random store or shared-database crash
// point (in the write, or in the recovery of the next restart).  Every restart
// must find the stores exactly as after a or a+1 messages (a being the last
// number the parent heard), never a mixture, and the shared database, on its
// own, exactly as after a or a+1 writes, with no write left pending.  A
// restart that finds the last message's store changes without its write
// writes it again before it goes on.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kesk_ctl.h"
#include "kesk_env.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

namespace {

using Pairs = std::map<std::string, std::string>;
using Stores = std::map<u32, Pairs>;

constexpr u32 kAppType = 20;
constexpr u32 kDbType = 30;
constexpr u32 kQueue = 40;  // the service's transport queue
constexpr u32 kOpc = 500;   // the database's update notification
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

// The shared database after writes 1..m: write i sets "s<i%4>" and the
// progress key "n" to i and deletes "s<(i+2)%4>".
Pairs db_model(u32 m)
{
    Pairs p;
    for (u32 i = 1; i <= m; ++i) {
        p["s" + std::to_string(i % 4)] = std::to_string(i);
        p.erase("s" + std::to_string((i + 2) % 4));
        p["n"] = std::to_string(i);
    }
    return p;
}

std::string text(const Pairs &p)
{
    std::string t;
    for (const auto &[k, v] : p)
        t += " " + k + "=" + v;
    return t;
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

// Runs f with the standard output going nowhere (the store and database
// layers' progress lines).
template <class F>
auto quietly(F f)
{
    fflush(stdout);
    int out = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto rc = f();
    fflush(stdout);
    dup2(out, 1);
    close(null);
    close(out);
    return rc;
}

// The crash point a cycle's child arms: none (the parent's SIGKILL only), a
// store call, a shared-database call of the write, or the shared-database
// recovery of the restart itself (the child then dies before it starts).
enum class Crash { None, Kesk, TilbWrite, TilbRecover };
struct Plan {
    Crash kind = Crash::None;
    const char *fn = "";
    u32 n = 0;
    int when = 0;
};

Plan draw_plan(std::mt19937_64 &rng, bool gen2)
{
    Plan p;
    switch (rng() % 10) {
    case 0: case 1: case 2:
        break;
    case 3: case 4: case 5: {
        const char *fns[] = {"kesk2_store_list", "kesk2_store_list", "kesk2_delete_list", "kesk2_ops_exec"};
        p.kind = Crash::Kesk;
        p.fn = gen2 ? "kesk2_ops_exec" : fns[rng() % 3];
        p.n = 1 + (u32)(rng() % 4);
        p.when = (int)(rng() % 3);
        break;
    }
    case 9:
        p.kind = Crash::TilbRecover;
        p.fn = "tilb_recover";
        p.n = 1;
        p.when = rng() % 2 ? TILB_CTL_CRASH_AFTER : TILB_CTL_CRASH_BEFORE;
        break;
    default: {
        const char *fns[] = {"tilb_write_ex", "tilb_get_context_len", "tilb_set_context", "tilb_write_done"};
        p.kind = Crash::TilbWrite;
        p.fn = fns[rng() % 4];
        p.n = 1 + (u32)(rng() % 4);
        p.when = rng() % 2 ? TILB_CTL_CRASH_AFTER : TILB_CTL_CRASH_BEFORE;
        break;
    }
    }
    return p;
}

std::string describe(const Plan &p)
{
    if (p.kind == Crash::None)
        return "no crash point";
    return std::string("crash point ") + p.fn + ":" + std::to_string(p.n) + ":" + std::to_string(p.when);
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

    // The child's life: start the stores and install the database, restore,
    // check, publish the database, then commit and write numbered messages
    // until killed.  Lines on fd: "S <n> <m> <p> <ok> <why>" once (n messages
    // in the stores, m writes in the database, p 1 when the recovery found a
    // write left pending), "W <n>" when the last message's
    // write was made again, then "A <i>" per message.
    [[noreturn]] void child(int fd, const Plan &plan)
    {
        fu_global.flags = GetParam().flags;
        fu_cq_init(&fu_global.ha_q, 0);
        std::string why;
        if (!start_stores())
            why = "stores not started";
        else if (install_db() != FU_OK)
            why = "database not installed";
        tilb_ctl_stat_t before{};
        const bool had_db = why.empty() && tilb_ctl_stat(uri_.c_str(), &before) == 1;
        if (plan.kind == Crash::TilbRecover)
            tilb_ctl_crash_at(plan.fn, plan.n, plan.when);
        const u32 recovers = tilb_ctl_call_count("tilb_recover");
        const u32 n = why.empty() ? restore_and_check(&why) : 0;
        u32 m = 0;
        if (why.empty())
            m = db_check(n, had_db ? &before : nullptr, recovers, &why);
        if (why.empty() && quietly([] { return fu_tilb_create_and_open_writer_tilb(1); }) != FU_OK)
            why = "database not published";
        dprintf(fd, "S %u %u %d %d %s\n", (unsigned)n, (unsigned)m, had_db && before.has_pending ? 1 : 0,
                why.empty() ? 1 : 0, why.c_str());
        if (!why.empty())
            _exit(1);
        if (plan.kind == Crash::Kesk)
            kesk_ctl_crash_at(plan.fn, plan.n, plan.when);
        else if (plan.kind == Crash::TilbWrite)
            tilb_ctl_crash_at(plan.fn, plan.n, plan.when);
        if (m < n) {
            write_db(n);
            dprintf(fd, "W %u\n", (unsigned)n);
        }
        for (u32 i = n + 1; i <= n + kMaxMessages; ++i) {
            message(i);
            write_db(i);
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
        u32 rc = quietly([&] {
            for (u32 i = 0; i < (gen2() ? 3u : 2u); ++i)
                fu_init_arg_add_kesk_service(&arg, &d[i]);
            fu_global.kesk_service = arg.kesk_service;
            return fu_global_kesk_initialize(arg.kesk_service);
        });
        return rc == FU_OK && fu_global.kesk_runtime.service && fu_global.kesk_config.service;
    }

    // Installs the shared database for tenx 1, as the start-up does before
    // the restart step, and puts the service's transport queue into the main
    // priority select, whose queues the restart recovery walks.
    u32 install_db()
    {
        fu_global.pavo_q = kQueue;
        fu_priority_select_init(&fu_global.psel, nullptr);
        const int qfd = pavo_ctl_queue_fd(kQueue);
        if (qfd < 0 || fu_priority_select_add_queue(&fu_global.psel, FU_PSEL_Q_CAT_PAVO, 1, (u32)qfd, nullptr,
                                                    nullptr, kQueue) != FU_OK)
            return FU_ERR_FAILURE;
        static std::vector<u32> opcs{kOpc};
        fu_global_tilb_entry_t d = kelvo_test::tilb_decl(kDbType, "kill", opcs, FU_TILB_FLAG_NO_CRDEL_NOTIF);
        fu_global_init_arg_t arg;
        fu_global_initialize_default_arg(&arg);
        const u32 rc = quietly([&] {
            const u32 added = fu_init_arg_add_tilb(&arg, &d);
            fu_global.tilb_list = arg.tilb_list;
            return added != FU_OK ? added : fu_tenx_tilb_initialize(1, arg.tilb_list);
        });
        fu_tilb_pentry_t *e = kelvo_test::tilb_entry(1, kDbType);
        if (rc != FU_OK || !e)
            return rc != FU_OK ? rc : FU_ERR_FAILURE;
        uri_ = e->uri;
        return FU_OK;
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
        u32 rc = quietly([] { return fu_global_kesk_restore_n_init(&fu_global); });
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
        for (auto &[t, pairs] : got)
            if (pairs != want[t])
                *why = "store " + std::to_string(t) + " is not the model of " + std::to_string(n) + ":" +
                       text(pairs) + " /" + text(want[t]);
        return n;
    }

    // After the restore: the recovery discarded the write that a killed
    // child left pending (before: the database's state before the restore,
    // NULL when it did not exist yet), nothing is pending, and the database
    // equals the model of m writes, m being n or n-1.  m, or a reason.
    u32 db_check(u32 n, const tilb_ctl_stat_t *before, u32 recovers, std::string *why)
    {
        if (tilb_ctl_call_count("tilb_recover") != recovers + 1) {
            *why = "the restart did not recover the transport queue";
            return 0;
        }
        if (!before)
            return 0;  // no write was ever made
        tilb_ctl_stat_t now{};
        if (tilb_ctl_stat(uri_.c_str(), &now) != 1) {
            *why = "the database is gone";
            return 0;
        }
        if (now.has_pending) {
            *why = "token " + std::to_string(now.pending_token) + " is left pending";
            return 0;
        }
        if (before->has_pending) {
            const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_recover");
            const bool listed = r && std::find(r->tokens, r->tokens + r->token_count, before->pending_token) !=
                                         r->tokens + r->token_count;
            if (!listed || tilb_ctl_token_state(uri_.c_str(), before->pending_token) != TILB_CTL_TOKEN_DISCARDED) {
                *why = "the recovery did not discard token " + std::to_string(before->pending_token);
                return 0;
            }
        }
        Pairs got;
        tilb_ctl_dump(
            uri_.c_str(),
            [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
                (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                    std::string(static_cast<const char *>(v), vl);
            },
            &got);
        const u32 m = got.count("n") ? (u32)std::stoul(got.at("n")) : 0;
        if (got != db_model(m))
            *why = "the database is not the model of " + std::to_string(m) + " writes:" + text(got) + " /" +
                   text(db_model(m));
        else if (m != n && m + 1 != n)
            *why = "the database holds " + std::to_string(m) + " writes, the stores " + std::to_string(n) +
                   " messages";
        return m;
    }

    void message(u32 i)
    {
        fu_fsm_context_t ctx;
        fu_fsm_context_init(&ctx);
        const std::string v = std::to_string(i);
        kelvo_test::kesk_queue_add(&ctx, 1, FU_KESK_TYPE_RUNTIME, "r" + std::to_string(i % 7), v);
        kelvo_test::kesk_queue_add(&ctx, 1, FU_KESK_TYPE_CONFIG, "c" + std::to_string(i % 5), v);
        kelvo_test::kesk_queue_delete(&ctx, 1, FU_KESK_TYPE_CONFIG, "c" + std::to_string((i + 2) % 5));
        if (gen2())
            kelvo_test::kesk_queue_add(&ctx, 1, kAppType, "a" + std::to_string(i % 11), v);
        kelvo_test::kesk_queue_add(&ctx, 1, gen2() ? kAppType : FU_KESK_TYPE_RUNTIME, "n", v);
        quietly([&] { return fu_kesk_write(&ctx, nullptr, nullptr); });
        fu_fsm_context_cleanup(&ctx);
    }

    // Write i of the shared database, published with its update
    // notification; a failure ends the child.
    void write_db(u32 i)
    {
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        const std::string v = std::to_string(i), slot = "s" + std::to_string(i % 4),
                          gone = "s" + std::to_string((i + 2) % 4), n = "n";
        kesk_datum_t vd = kelvo_test::kesk_datum(v), sd = kelvo_test::kesk_datum(slot),
                     gd = kelvo_test::kesk_datum(gone), nd = kelvo_test::kesk_datum(n);
        u32 rc = fu_tenx_add_tilb_data(1, &ctx, kDbType, &sd, 0, &vd, 0);
        if (rc == FU_OK)
            rc = fu_tenx_add_tilb_key_to_delete(1, &ctx, kDbType, &gd, 0);
        if (rc == FU_OK)
            rc = fu_tenx_add_tilb_data(1, &ctx, kDbType, &nd, 0, &vd, 0);
        if (rc == FU_OK)
            rc = quietly([&] {
                return fu_tenx_tilb_write_and_notify_local(1, &ctx, kQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc, nullptr,
                                                           0, nullptr, nullptr);
            });
        fu_tilb_context_destroy(&ctx);
        if (rc != FU_OK)
            _exit(3);
    }

    std::string uri_;
};

// Reads "S n m p ok why", "W n" and "A i" lines of a child until it is gone.
struct Report {
    bool started = false;
    u32 start_n = 0;
    u32 start_m = 0;
    bool was_pending = false;
    bool ok = false;
    std::string why;
    u32 last_ack = 0;
    bool any_ack = false;
    u32 rewritten = 0;  // the message whose write was made again, 0 when none
};

void take_line(const std::string &l, Report *r)
{
    unsigned a = 0, b = 0;
    int pending = 0, ok = 0;
    char why[600] = "";
    if (std::sscanf(l.c_str(), "S %u %u %d %d %599[^\n]", &a, &b, &pending, &ok, why) >= 4) {
        r->started = true;
        r->start_n = a;
        r->start_m = b;
        r->was_pending = pending == 1;
        r->ok = ok == 1;
        r->why = why;
    } else if (std::sscanf(l.c_str(), "W %u", &a) == 1) {
        r->rewritten = a;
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
    tilb_ctl_set_root((root + "/tilb").c_str());
    tilb_ctl_set_fsync(0);
    std::mt19937_64 rng(seed);
    u32 acked = 0;    // messages whose commit and write returned
    u32 written = 0;  // writes that returned
    u32 recovery_crashes = 0, discards = 0, rewrites = 0;
    for (u32 cycle = 0; cycle <= cycles; ++cycle) {
        // The last cycle only checks; the others kill after a random delay
        // unless the child crashes on its own first.
        const bool last = cycle == cycles;
        const Plan plan = last ? Plan{} : draw_plan(rng, gen2());
        SCOPED_TRACE("seed " + std::to_string(seed) + " cycle " + std::to_string(cycle) + ", " + describe(plan));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child(fds[1], plan);
        }
        close(fds[1]);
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
        if (!r.started && plan.kind == Crash::TilbRecover && kelvo_test::killed_by_sigkill(status)) {
            ++recovery_crashes;  // died in its own recovery: the next restart recovers again
            continue;
        }
        ASSERT_TRUE(r.started) << "the child did not start";
        ASSERT_TRUE(r.ok) << r.why;
        EXPECT_TRUE(r.start_n == acked || r.start_n == acked + 1)
            << "found " << r.start_n << " messages, " << acked << " acknowledged";
        EXPECT_TRUE(r.start_m == written || r.start_m == written + 1)
            << "found " << r.start_m << " writes, " << written << " acknowledged";
        if (r.start_n > acked || cycle == 0)
            acked = r.start_n;
        if (r.start_m > written || cycle == 0)
            written = r.start_m;
        discards += r.was_pending;
        if (r.rewritten) {
            written = r.rewritten;
            ++rewrites;
        }
        if (r.any_ack)
            acked = written = r.last_ack;
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("%u cycles: %u messages, %u pending writes discarded, %u writes made again, %u deaths in the "
                "recovery\n",
                (unsigned)cycles, (unsigned)acked, (unsigned)discards, (unsigned)rewrites, (unsigned)recovery_crashes);
    EXPECT_GT(acked, 0u) << "no message was ever committed";
    if (cycles >= 100) {
        // Crash points reach each of these paths in every run of this many.
        EXPECT_GT(discards, 0u) << "no restart found a write left pending";
        EXPECT_GT(rewrites, 0u) << "no restart found a message without its write";
        EXPECT_GT(recovery_crashes, 0u) << "no child died in its recovery";
    }
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Generations, KillRestore,
                         ::testing::Values(Gen{"First", 0}, Gen{"Second", FU_GLOBAL_FLAG_KESK2}),
                         [](const ::testing::TestParamInfo<Gen> &i) { return std::string(i.param.name); });

}  // namespace
