// Allocation-failure sweep: each scenario drives one area of the library as a
// careful service would (every call that allocates is checked, and a failed
// one is tried once more), and is run once per tracked allocation with that
// one allocation failed.  Every run must end with no leak, the library's live
// blocks per memory type back where they were, every transport message
// released, and the objects the scenario still holds usable.
//
// The engine-loop scenario runs in a child process per run, because the loop
// ends only by exiting once SIGTERM is pending; its checks are made in its
// last dequeue.
#include "fsmutils.h"
#include "fsm_test_app.h"
#include "ha.h"
#include "hadro.h"
#include "kesk_ctl.h"
#include "kesk_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The store write, replaced as the engine tests do: the changes of a message
// are only discarded here.
extern "C" u32 fu_kesk_write(fu_fsm_context_t *ctx, fu_fsm_t *, fu_fsm_event_t *)
{
    return fu_clear_kesk_data(ctx, FU_KESK_TYPE_ALL);
}

// The lock-information hook of the service: one lock record per resource,
// held by the locks scenario (found by name with the default prefix).
static fu_resource_lock_info_t *g_lock_records[2] = {nullptr, nullptr};
extern "C" fu_resource_lock_info_t *fu_fu_cb_get_resource_lock_info(const void *grid)
{
    u32 id = 0;
    std::memcpy(&id, grid, sizeof id);
    return id < 2 ? g_lock_records[id] : nullptr;
}

namespace {

using kelvo_test::StateTable;
using kelvo_test::trans;

// ---- the driver -------------------------------------------------------------

constexpr u32 kNoFailure = ~0u;

// One run of a scenario: the allocation to fail (counted from arm()) and what
// the run found wrong.
class Run {
public:
    explicit Run(u32 fail_at) : fail_at_(fail_at) {}

    void arm()
    {
        kolt_ctl_reset();
        if (fail_at_ != kNoFailure)
            kolt_ctl_fail_alloc(fail_at_, 1);
    }
    // Ends the counted part; returns the number of allocations asked for.
    u32 disarm()
    {
        allocs_ = kolt_ctl_alloc_calls();
        kolt_ctl_fail_alloc(0, 0);
        return allocs_;
    }
    u32 allocs() const { return allocs_; }
    u32 fail_at() const { return fail_at_; }
    bool failed_one() const { return fail_at_ != kNoFailure && allocs_ > fail_at_; }
    // The allocation to fail was reached (always true for the counting run).
    bool reached() const { return fail_at_ == kNoFailure || allocs_ > fail_at_; }

    // A call that allocates: it may fail (answer other than `expected`) only
    // through the failure injected while it ran, and then the same call once
    // more succeeds.
    u32 call(const char *what, const std::function<u32()> &fn, u32 expected = FU_OK)
    {
        const u32 before = kolt_ctl_alloc_calls();
        u32 rc = fn();
        if (rc == expected)
            return rc;
        if (!fired_since(before)) {
            fault("%s failed (%u) without a failed allocation", what, (unsigned)rc);
            return rc;
        }
        rc = fn();
        if (rc != expected)
            fault("%s failed again when tried once more (%u)", what, (unsigned)rc);
        return rc;
    }
    // The same for a call that hands out a new object or NULL.
    template <typename T> T *make(const char *what, const std::function<T *()> &fn)
    {
        const u32 before = kolt_ctl_alloc_calls();
        T *p = fn();
        if (p != nullptr)
            return p;
        if (!fired_since(before)) {
            fault("%s gave nothing without a failed allocation", what);
            return nullptr;
        }
        p = fn();
        if (p == nullptr)
            fault("%s gave nothing when tried once more", what);
        return p;
    }

    void expect(bool ok, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        if (ok)
            return;
        va_list ap;
        va_start(ap, fmt);
        add(fmt, ap);
        va_end(ap);
    }
    void fault(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        add(fmt, ap);
        va_end(ap);
    }
    const std::vector<std::string> &faults() const { return faults_; }

private:
    bool fired_since(u32 before) const
    {
        return fail_at_ != kNoFailure && fail_at_ >= before && kolt_ctl_alloc_calls() > fail_at_;
    }
    void add(const char *fmt, va_list ap)
    {
        char buf[256];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        faults_.emplace_back(buf);
    }

    u32 fail_at_;
    u32 allocs_ = 0;
    std::vector<std::string> faults_;
};

// The run in progress, for the actions and callbacks.
Run *g_run = nullptr;

// Live blocks of every memory type of the library.
std::vector<u32> live_by_type()
{
    std::vector<u32> v(kolt_ctl_type_count(FU_UUID));
    for (u32 t = 0; t < v.size(); ++t)
        v[t] = kolt_ctl_live_blocks(FU_UUID, t);
    return v;
}

// "FU_MEM_x +1, FU_MEM_y -2" for the types whose live blocks differ.
std::string live_diff(const std::vector<u32> &before, const std::vector<u32> &after)
{
    std::string out;
    for (u32 t = 0; t < before.size() && t < after.size(); ++t) {
        if (before[t] == after[t])
            continue;
        const char *name = kolt_ctl_type_name(FU_UUID, t);
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %+d", out.empty() ? "" : ", ", name ? name : "?",
                      (int)(after[t] - before[t]));
        out += item;
    }
    return out;
}

// No block has leaked since the last check.  A leaked block stays reported by
// every later check, so only the first run that leaks is named.
bool no_new_leak()
{
#if defined(__SANITIZE_ADDRESS__)
    static bool leaked = false;
    if (!leaked && __lsan_do_recoverable_leak_check() != 0) {
        leaked = true;
        return false;
    }
#endif
    return true;
}

// Checks that a run leaves behind what it found: blocks, messages, leaks.
struct Baseline {
    std::vector<u32> blocks = live_by_type();
    u32 msgs = pavo_ctl_live_count();

    void check(Run &r, const std::vector<u32> &allowed_extra = {}) const
    {
        std::vector<u32> expect = blocks;
        for (u32 t = 0; t < allowed_extra.size() && t < expect.size(); ++t)
            expect[t] += allowed_extra[t];
        const std::vector<u32> now = live_by_type();
        r.expect(now == expect, "live blocks differ: %s", live_diff(expect, now).c_str());
        r.expect(pavo_ctl_live_count() == msgs, "%d transport messages left live",
                 (int)(pavo_ctl_live_count() - msgs));
        r.expect(no_new_leak(), "leak report (above); later runs are not checked for leaks");
    }
};

// "no failure" or "allocation N", to name a run in a report.
std::string run_name(u32 fail_at)
{
    return fail_at == kNoFailure ? "no failure" : "allocation " + std::to_string(fail_at);
}

// Per area: the allocations of its scenario, and what the sweep found.
struct AreaResult {
    u32 allocations = 0;
    std::vector<std::string> faults;
};

void report(const char *area, const AreaResult &res)
{
    std::printf("allocation sweep: %s: %u allocations failed in turn\n", area,
                (unsigned)res.allocations);
    std::string text;
    for (size_t i = 0; i < res.faults.size() && i < 40; ++i)
        text += "  " + res.faults[i] + "\n";
    EXPECT_TRUE(res.faults.empty()) << res.faults.size() << " faults in " << area << ":\n" << text;
}

// A scenario: run() holds the service's calls (counted and failed), check()
// uses what it still holds, teardown() releases everything.
struct Scenario {
    virtual ~Scenario() = default;
    virtual void run(Run &r) = 0;
    virtual void check(Run &r) = 0;
    virtual void teardown() = 0;
};

// Runs S once to count its allocations, then once per allocation with that
// one failed.
template <typename S> AreaResult sweep()
{
    AreaResult res;
    auto one = [&res](u32 fail_at) {
        const Baseline base;
        Run r(fail_at);
        g_run = &r;
        {
            S s;
            r.arm();
            s.run(r);
            r.disarm();
            r.expect(r.reached(), "the allocation to fail was not reached");
            s.check(r);
            s.teardown();
        }
        base.check(r);
        g_run = nullptr;
        for (const std::string &f : r.faults())
            res.faults.push_back(run_name(fail_at) + ": " + f);
        return r.allocs();
    };
    res.allocations = one(kNoFailure);
    EXPECT_GT(res.allocations, 0u);
    if (!res.faults.empty())
        return res; // the scenario itself is wrong
    for (u32 k = 0; k < res.allocations; ++k)
        one(k);
    return res;
}

// ---- the service: one state table for every scenario --------------------------

enum : u16 {
    EV_PROBE = 1,  // counts a run: the FSM is usable
    EV_QUEUE = 2,  // queues store changes, follows up with EV_FOLLOW
    EV_FOLLOW = 3, // asks for the store write, follows up with EV_NOP
    EV_HOLD = 4,   // holds the message
    EV_DROP = 5,   // drops the current transaction and asks for the store write
    EV_WRAP = 6,   // queues a store change on the event's wrapper
    EV_OUTRES = 7, // records an outstanding response
    EV_NOP = 8,
};
constexpr u32 kSap = 4;
constexpr u32 kOpc = 700;
constexpr u32 kOtherTenx = 2;
constexpr u32 kAppType = 20;

u32 probes = 0;
u32 next_outres_id = 100;

// A key or value the node takes over (free flag 1).
kesk_datum_t *datum(const char *text)
{
    auto *d = g_run->make<kesk_datum_t>("datum", [] {
        return static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
    });
    if (d == nullptr)
        return nullptr;
    d->len = (u32)std::strlen(text);
    d->data = g_run->make<void>("datum bytes", [d] { return FU_MALLOC(FU_MEM_kesk_data, d->len); });
    if (d->data == nullptr) {
        FU_FREE(d);
        return nullptr;
    }
    std::memcpy(d->data, text, d->len);
    return d;
}

void free_datum(kesk_datum_t *d)
{
    if (d == nullptr)
        return;
    if (d->data != nullptr)
        FU_FREE(d->data);
    FU_FREE(d);
}

// Queues a write of (key, value) on (tenx, type) of ctx; the datums stay the
// caller's when the queueing fails.
void queue_write(fu_fsm_context_t *ctx, u16 tenx, u32 type, const char *key, const char *value)
{
    kesk_datum_t *k = datum(key);
    kesk_datum_t *v = datum(value);
    if (k == nullptr || v == nullptr ||
        g_run->call("store write", [&] { return fu_tenx_add_kesk_data(tenx, ctx, type, k, 1, v, 1); }) !=
            FU_OK) {
        free_datum(k);
        free_datum(v);
    }
}

fu_fsm_event_t *follow_up(u16 id)
{
    fu_fsm_event_t *e = g_run->make<fu_fsm_event_t>("follow-up event", [] { return fu_fsm_event_new(); });
    if (e != nullptr) {
        e->event_id = id;
        e->category = FU_EVENT_CAT_OTHER;
    }
    return e;
}

fu_fsm_event_t *act_probe(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    ++probes;
    return nullptr;
}
fu_fsm_event_t *act_queue(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    queue_write(ctx, (u16)fu_global.tenx_id, FU_KESK_TYPE_RUNTIME, "own", "1");
    queue_write(ctx, (u16)fu_global.tenx_id, kAppType, "app", "2");
    kesk_datum_t kept{const_cast<char *>("gone"), 4}; // copied by the queueing
    g_run->call("store delete", [&] {
        return fu_tenx_add_kesk_key_to_delete(kOtherTenx, ctx, FU_KESK_TYPE_CONFIG, &kept, 0);
    });
    return follow_up(EV_FOLLOW);
}
fu_fsm_event_t *act_follow(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    g_run->call("write flag",
                [&] { return fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr); });
    return follow_up(EV_NOP);
}
fu_fsm_event_t *act_hold(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *)
{
    g_run->call("hold", [&] { return fu_fsm_context_set_out_flag(ctx, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG, ev); });
    return nullptr;
}
fu_fsm_event_t *act_drop(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    g_run->call("drop", [&] {
        return fu_fsm_context_set_out_flag(
            ctx, FU_FSM_CONTEXT_FLAG_DROP_CURR_OPEN_TX | FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA, nullptr);
    });
    return nullptr;
}
fu_gwrap_t *g_wrap = nullptr; // the wrapper of the event EV_WRAP is given
fu_fsm_event_t *act_wrap(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    fu_gwrap_t *w = g_wrap;
    kesk_datum_t *k = datum("wk");
    kesk_datum_t *v = datum("wv");
    if (k == nullptr || v == nullptr ||
        g_run->call("wrapper store write", [&] { return fu_pavo_wrap_add_kesk_data(w, kAppType, k, 1, v, 1); }) !=
            FU_OK) {
        free_datum(k);
        free_datum(v);
    }
    return nullptr;
}
fu_fsm_event_t *act_outres(fu_fsm_event_t *, fu_fsm_context_t *ctx, u32 *)
{
    const u32 id = next_outres_id++;
    g_run->call("outstanding response", [&] {
        return fu_tenx_fsm_add_outstanding_response(1, ctx, FU_EVENT_CAT_PAVO_MSG, id, FU_OUT_RES_REF_FSM,
                                                    ctx->owner);
    });
    return nullptr;
}
fu_fsm_event_t *act_nop(fu_fsm_event_t *, fu_fsm_context_t *, u32 *)
{
    return nullptr;
}

StateTable &table()
{
    static StateTable t(4, 10, "sweep");
    static bool filled = false;
    if (!filled) {
        filled = true;
        t.set(FU_FSM_STATE_ANY,
              {trans(EV_PROBE, FU_FSM_STATE_SAME, act_probe), trans(EV_QUEUE, 3, act_queue),
               trans(EV_FOLLOW, FU_FSM_STATE_SAME, act_follow), trans(EV_HOLD, FU_FSM_STATE_SAME, act_hold),
               trans(EV_DROP, FU_FSM_STATE_SAME, act_drop), trans(EV_WRAP, FU_FSM_STATE_SAME, act_wrap),
               trans(EV_OUTRES, FU_FSM_STATE_SAME, act_outres), trans(EV_NOP, FU_FSM_STATE_SAME, act_nop)});
    }
    return t;
}

// An FSM with a key made of `word`, zeroed first so that a failed init
// leaves a record that can still be destroyed.
void make_fsm(Run &r, fu_fsm_t *fsm, u32 word, const char *name)
{
    std::memset(fsm, 0, sizeof *fsm);
    r.call("fsm init", [&] { return fu_fsm_init(fsm, 0, table().get(), word, 0, nullptr, name); });
}

// The FSM runs its next event.
void expect_runs(Run &r, fu_fsm_t *fsm)
{
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.category = FU_EVENT_CAT_OTHER;
    ev.event_id = EV_PROBE;
    const u32 before = probes;
    r.expect(fu_fsm_execute(fsm, &ev) == FU_OK && probes == before + 1, "%s does not run its next event",
             fsm->name);
}

u32 open_txns(fu_fsm_context_t *ctx)
{
    if (ctx->open_txns.first == nullptr)
        return 0;
    u32 n = 0;
    for (fu_fsm_txn_t *t = fu_fsm_get_first_txn(ctx); t != nullptr; t = fu_fsm_get_next_txn(t))
        ++n;
    return n;
}

u32 out_res_listed(const fu_fsm_context_t *ctx)
{
    u32 n = 0;
    for (const fu_msg_id_node_wrap_t *e = ctx->out_res_list; e != nullptr; e = e->next)
        ++n;
    return n;
}

// Held transactions, dropped transactions and outstanding responses of an FSM
// agree with its counts.
void expect_consistent(Run &r, fu_fsm_t *fsm)
{
    fu_fsm_context_t *c = &fsm->ctx;
    r.expect(open_txns(c) == c->num_active_txns, "%s holds %u transactions, counts %u", fsm->name,
             (unsigned)open_txns(c), (unsigned)c->num_active_txns);
    r.expect(c->dropped_txns.first == nullptr && c->num_dropped_txns == 0, "%s has dropped transactions left",
             fsm->name);
    r.expect(out_res_listed(c) == c->num_out_res, "%s lists %u outstanding responses, counts %u", fsm->name,
             (unsigned)out_res_listed(c), (unsigned)c->num_out_res);
}

// A received transport message of opcode kOpc as the first event of pairs.
pavo_msg_t received()
{
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = kOpc;
    pavo_msg_t h;
    pavo_ctl_make_received(kSap, &m, &h);
    return h;
}

// A pair list of (fsm, event id) items that all carry proto; NULL when it
// could not be made.
fu_fsm_event_pair_t *pairs(Run &r, const fu_fsm_event_t &proto, std::vector<std::pair<fu_fsm_t *, u16>> items)
{
    fu_fsm_event_pair_t *block =
        r.make<fu_fsm_event_pair_t>("pair list", [&] { return fu_fsm_event_pair_new((u32)items.size()); });
    if (block == nullptr)
        return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(block, (u32)i);
        fu_fsm_event_init(&p->event);
        fu_fsm_copy_event(&p->event, const_cast<fu_fsm_event_t *>(&proto));
        p->event.event_id = items[i].second;
        p->fsm = items[i].first;
        p->next = i + 1 < items.size() ? fu_fsm_event_pair_at(block, (u32)i + 1) : nullptr;
    }
    return block;
}

// One message over its pairs, as the engine runs it; a message whose pair list
// could not be made is dropped by the service itself.
void execute_message(Run &r, fu_fsm_event_t ev, std::vector<std::pair<fu_fsm_t *, u16>> items)
{
    fu_fsm_event_pair_t *p = pairs(r, ev, std::move(items));
    if (p == nullptr) {
        if (ev.category == FU_EVENT_CAT_PAVO_MSG)
            fu_pavo_drop(ev.sap, &ev.msg);
        return;
    }
    fu_fsm_execute_all(p, 0, ev.category == FU_EVENT_CAT_OTHER);
    FU_FREE(p);
}

fu_fsm_event_t pavo_event()
{
    fu_fsm_event_t ev;
    fu_fsm_event_init(&ev);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    ev.sap = kSap;
    ev.msg = received();
    return ev;
}

// The pacer's callbacks: timers and grants need nothing of the service here.
int pacer_cb(fu_pacer_t *, void *)
{
    return 0;
}

// Puts the engine's view of the library back, as a started active service of
// tenx 1 with its opcode and its outstanding-response table.
fu_pavo_msg_info_t msg_info[3];
void reset_service()
{
    kelvo_test::reset_engine_state();
    for (u32 i = 0; i < 3; ++i)
        kelvo_test::add_msg_info(&msg_info[i], kOpc + i);
    fu_hashtable_destroy(&fu_global.stdby_ht);
    fu_hashtable_init(&fu_global.stdby_ht, 127, nullptr);
    fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[0]);
    fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr);
    for (u32 &d : debug_global)
        d = 0;
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE; // clean-ups reach every tenx
    fu_global.lock_types = 2;
    fu_lock_global_initialize(nullptr, nullptr);
    fu_alloc_lock_event_buffer(); // the history buffer lives as long as the process
    static fu_pacer_global_args_t pacer{};
    pacer.unit_type = FU_PACER_UNIT_CREDIT;
    pacer.num_buckets = 1;
    pacer.max_allowed_units = 100;
    pacer.threshold_units = 50;
    pacer.credit_event_cb = pacer.start_timer_cb = pacer.stop_timer_cb = pacer_cb;
    pacer.buckets[0].status = FU_PACER_STATUS_ENABLED;
    pacer.buckets[0].max_allowed_units = 10;
    pacer.buckets[0].threshold_units = 8;
    fu_pacer_global_initialize(&pacer, FU_PACER_STATUS_ENABLED);
    // The application store the scenarios queue into: an entry without a
    // store (changes of a type without one are refused).
    kelvo_test::bare_kesk_entry((u16)fu_global.tenx_id, kAppType);
    __assert_fsm_line = 0;
}

// Takes the application store's entry out again.
void release_service()
{
    kelvo_test::drop_bare_kesk_entries();
}

// ---- scenarios, one per area --------------------------------------------------

// FSM objects with extra keys, a library ring and a caller ring, and the
// deferred delete list.
struct FsmObjects : Scenario {
    fu_fsm_t a{}, b{}, c{};
    u8 ring[200];
    void run(Run &r) override
    {
        fu_fsm_init_arg_t arg;
        fu_fsm_initialize_default_arg(&arg);
        const u8 k1[] = {1, 2, 3}, k2[] = {4, 5, 6, 7, 8};
        const fu_fsm_key_arg_t x1{FU_KESK_TYPE_RUNTIME, k1, sizeof k1}, x2{kAppType, k2, sizeof k2};
        r.call("extra key", [&] { return fu_fsm_add_key_arg(&arg, &x1); });
        r.call("extra key", [&] { return fu_fsm_add_key_arg(&arg, &x2); });
        const u8 key[] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        fu_fsm_key_info_t ki;
        fu_fsm_initialize_default_fsm_key_info(&ki);
        ki.key = key;
        ki.key_len = sizeof key;
        arg.fsm = &a;
        arg.table = table().get();
        arg.key_info = &ki;
        arg.name = "keyed";
        r.call("fsm init with extra keys", [&] { return fu_fsm_initialize(&arg); });
        r.call("fsm init with a caller ring", [&] {
            return fu_fsm_init_with_log_buffer(&b, 0, table().get(), 7, 7, nullptr, "ringed", sizeof ring, ring, 0);
        });
        make_fsm(r, &c, 3, "plain");
        void *obj = r.make<void>("object", [] { return FU_MALLOC(FU_MEM_kesk_data, 24); });
        delete_list_entry_t desc{};
        desc.ptr = obj;
        if (obj != nullptr && r.call("deferred release", [&] { return fu_fsm_add_to_delete_list(0, &desc, nullptr); }) != FU_OK)
            FU_FREE(obj);
    }
    void check(Run &r) override
    {
        u32 keys = 0;
        for (fu_fsm_key_list_t *k = a.extra_keys; k != nullptr; k = k->next)
            ++keys;
        r.expect(keys == 2, "the FSM has %u extra keys", (unsigned)keys);
        expect_runs(r, &a);
        expect_runs(r, &b);
        expect_runs(r, &c);
        r.expect(fu_fsm_log_next(a.log_buf) == 1 && fu_fsm_log_next(ring) == 1, "a transition was not logged");
    }
    void teardown() override
    {
        fu_fsm_process_delete_list();
        fu_fsm_destroy(&a);
        fu_fsm_destroy(&b);
        fu_fsm_destroy(&c);
    }
};

// fu_fsm_execute with a follow-up chain whose actions queue store changes in
// the FSM's own lists and in its list table, and with outstanding responses.
struct Execute : Scenario {
    fu_fsm_t f{};
    fu_fsm_event_t *ev = nullptr;
    void run(Run &r) override
    {
        make_fsm(r, &f, 1, "exec");
        ev = r.make<fu_fsm_event_t>("event", [] { return fu_fsm_event_new(); });
        if (ev == nullptr)
            return;
        ev->category = FU_EVENT_CAT_OTHER;
        ev->event_id = EV_QUEUE;
        r.call("execute", [&] { return fu_fsm_execute(&f, ev); });
        ev->event_id = EV_OUTRES;
        r.call("execute", [&] { return fu_fsm_execute(&f, ev); });
        r.call("execute", [&] { return fu_fsm_execute(&f, ev); });
    }
    void check(Run &r) override
    {
        const fu_fsm_context_t *c = &f.ctx;
        r.expect(f.kesk_data.state == 3, "the chain did not move the FSM");
        r.expect(c->kesk_runtime_list.add_count == 1, "runtime writes: %u", (unsigned)c->kesk_runtime_list.add_count);
        void *own = nullptr, *other = nullptr;
        fu_fsm_context_t *m = &f.ctx;
        fu_hashtable_find(&m->kesk_list_ht, kesk_hash_key((u16)fu_global.tenx_id, kAppType), &own);
        fu_hashtable_find(&m->kesk_list_ht, kesk_hash_key(kOtherTenx, FU_KESK_TYPE_CONFIG), &other);
        r.expect(own != nullptr && static_cast<fu_kesk_list_t *>(own)->add_count == 1, "application-type write lost");
        r.expect(other != nullptr && static_cast<fu_kesk_list_t *>(other)->delete_count == 1,
                 "other tenx's delete lost");
        r.expect(c->num_out_res == 2 && debug_global[0] == 2, "outstanding responses: %u (table %u)",
                 (unsigned)c->num_out_res, (unsigned)debug_global[0]);
        expect_consistent(r, &f);
        expect_runs(r, &f);
    }
    void teardown() override
    {
        if (ev != nullptr)
            FU_FREE(ev);
        fu_fsm_destroy(&f);
    }
};

// fu_fsm_execute_all: a message held by one FSM while another queues store
// changes, then released by a second message; an internal event between them.
struct ExecuteAll : Scenario {
    fu_fsm_t a{}, b{};
    void run(Run &r) override
    {
        make_fsm(r, &a, 1, "A");
        make_fsm(r, &b, 2, "B");
        execute_message(r, pavo_event(), {{&a, EV_HOLD}, {&b, EV_QUEUE}});
        fu_fsm_event_t internal;
        fu_fsm_event_init(&internal);
        internal.category = FU_EVENT_CAT_OTHER;
        execute_message(r, internal, {{&b, EV_OUTRES}, {&a, EV_NOP}});
        execute_message(r, pavo_event(), {{&b, EV_HOLD}, {&a, EV_NOP}});
        execute_message(r, pavo_event(), {{&a, EV_DROP}});
    }
    void check(Run &r) override
    {
        // A pair whose working event cannot be made is not run: what the FSMs
        // hold depends on the run, but it must add up.
        expect_consistent(r, &a);
        expect_consistent(r, &b);
        r.expect(b.ctx.kesk_runtime_list.data_list == nullptr, "B's store changes were not taken");
        expect_runs(r, &a);
        expect_runs(r, &b);
    }
    void teardown() override
    {
        fu_fsm_reinit(&a, 0); // drops what it holds
        fu_fsm_reinit(&b, 0);
        fu_fsm_destroy(&a);
        fu_fsm_destroy(&b);
    }
};

// Wrappers of a kind without a transport message: held by one FSM, given store
// changes by another, then released.
struct Wrappers : Scenario {
    fu_fsm_t a{}, b{};
    fu_gwrap_t *w = nullptr;
    void run(Run &r) override
    {
        make_fsm(r, &a, 1, "A");
        make_fsm(r, &b, 2, "B");
        w = r.make<fu_gwrap_t>("wrapper", [] { return fu_gwrap_new(FU_GWRAP_TYPE_OTHER); });
        if (w == nullptr)
            return;
        w->references = 1;
        g_wrap = w;
        fu_fsm_event_t ev;
        fu_fsm_event_init(&ev);
        ev.category = FU_EVENT_CAT_GWRAP;
        fu_event_msg_ptr_set(&ev, w);
        queue_write(w->ctx, (u16)fu_global.tenx_id, FU_KESK_TYPE_RUNTIME, "direct", "0");
        execute_message(r, ev, {{&a, EV_HOLD}, {&b, EV_WRAP}});
    }
    void check(Run &r) override
    {
        expect_consistent(r, &a);
        expect_consistent(r, &b);
        expect_runs(r, &a);
        expect_runs(r, &b);
        if (w != nullptr && kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t) == 0) {
            // Nobody held it: its drops ended it with the message.
            r.expect(a.ctx.num_active_txns == 0, "A holds a freed wrapper");
            w = nullptr;
        }
        if (w == nullptr)
            return;
        // Held by A only; the drops of the message ended its last reference.
        r.expect(w->references == 0 && w->holds == a.ctx.num_active_txns && w->holds == 1 && w->pending_drops == 0,
                 "wrapper counts: references %u holds %u pending drops %u, A holds %u", (unsigned)w->references,
                 (unsigned)w->holds, (unsigned)w->pending_drops, (unsigned)a.ctx.num_active_txns);
        // A lets go of it: released with the end of the next message.
        execute_message(r, pavo_event(), {{&a, EV_DROP}});
        r.expect(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t) == 0, "the released wrapper was not freed");
        w = nullptr;
    }
    void teardown() override
    {
        fu_fsm_reinit(&a, 0);
        fu_fsm_destroy(&a);
        fu_fsm_destroy(&b);
        if (w != nullptr)
            fu_pavo_wrap_purge(w);
    }
};

// Outstanding responses: plain and multicast records, the pending recipients
// of a multicast, answers matched and the rest cleared.
struct OutstandingResponses : Scenario {
    fu_fsm_t f{};
    void run(Run &r) override
    {
        make_fsm(r, &f, 1, "owner");
        // A line card in upgrade is not expected to answer multicasts.
        r.call("line card in upgrade", [] { return fu_fsm_add_mcast_node_to_upgrade_ht_n_kesk(0, 0x0a000009); });
        for (u32 id : {11u, 12u})
            r.call("outstanding response", [&] {
                return fu_tenx_fsm_add_outstanding_response(1, &f.ctx, FU_EVENT_CAT_PAVO_MSG, id,
                                                            FU_OUT_RES_REF_FSM, &f);
            });
        const pavo_recipient_t rc[] = {{0x0a000001, 1}, {0x0a000002, 1}};
        pavo_ctl_msg_t m{};
        m.opcode = kOpc;
        m.rr_token = 0x77;
        m.msg_type = PAVO_MSG_TYPE_MCAST;
        m.recips = rc;
        m.num_recips = 2;
        pavo_msg_t sent{};
        pavo_ctl_make_received(kSap, &m, &sent);
        s32 expected = 0;
        r.call("multicast response", [&] {
            return fu_tenx_fsm_add_outstanding_mcast_response(1, &f.ctx, FU_EVENT_CAT_PAVO_MCAST_MSG, &sent,
                                                              &expected, FU_OUT_RES_REF_FSM, &f);
        });
        fu_pavo_drop(kSap, &sent);
        u32 outstanding = 0;
        fu_pavo_mcast_recip_t *list = nullptr;
        bool first = true;
        if (r.call("pending recipients", [&] {
                const u32 rc = fu_tenx_fsm_get_outstanding_mcast_response_for_msg(
                    1, 0x77, FU_EVENT_CAT_PAVO_MCAST_MSG, &outstanding, &list);
                // A list that cannot be built is no answer about the record.
                r.expect(!first || rc == FU_OK || (rc == FU_ERR_NO_MEMORY && outstanding == 0 && list == nullptr),
                         "pending recipients failed with %u", (unsigned)rc);
                first = false;
                return rc;
            }) == FU_OK) {
            r.expect(outstanding == 1 && list != nullptr && list->num_recip == 2, "pending recipients wrong");
            fu_pavo_mcast_recip_destroy(list);
        }
        u32 ref_type = 0;
        void *ref = nullptr;
        r.call("match", [&] {
            return fu_tenx_fsm_match_outstanding_response(1, FU_EVENT_CAT_PAVO_MSG, 11, &ref_type, &ref);
        });
    }
    void check(Run &r) override
    {
        r.expect(f.ctx.num_out_res == 2 && debug_global[0] == 2, "outstanding responses: %u (table %u)",
                 (unsigned)f.ctx.num_out_res, (unsigned)debug_global[0]);
        expect_consistent(r, &f);
        expect_runs(r, &f);
    }
    void teardown() override
    {
        fu_fsm_destroy(&f);
        fu_fsm_remove_mcast_node_from_upgrade_ht_n_kesk(0, 0x0a000009);
        fu_clear_kesk_data(&fu_global.global_ctx, FU_KESK_TYPE_RUNTIME);
        fu_hashtable_destroy(&lc_upgrade_ht);
        fu_global.global_ctx.out_flags = 0;
    }
};

// Resource locks: the service's lock records, a wrapper that asks for one
// resource and locks it, and an event's lock of another resource.
struct Locks : Scenario {
    fu_gwrap_t *w = nullptr;
    u32 wrapped = 0, evented = 1;
    void run(Run &r) override
    {
        for (fu_resource_lock_info_t *&rec : g_lock_records)
            rec = r.make<fu_resource_lock_info_t>("lock record", [] { return fu_resource_lock_info_new("res", nullptr); });
        w = r.make<fu_gwrap_t>("wrapper", [] { return fu_gwrap_new(FU_GWRAP_TYPE_OTHER); });
        if (w == nullptr)
            return;
        w->references = 1;
        r.call("lock request", [&] { return fu_add_resource_to_lock_req_list_w_type(w, &wrapped, 0, 0, nullptr); });
        u32 all = 0;
        r.call("lock all", [&] { return fu_lock_all_resources(w, &all); });
        r.call("event lock", [&] { return fu_lock_resource(nullptr, &evented); });
    }
    void check(Run &r) override
    {
        if (w == nullptr || g_lock_records[0] == nullptr || g_lock_records[1] == nullptr)
            return;
        fu_gwrap_t *holder = nullptr;
        r.expect(fu_get_locked_gwrap_for_rid(&wrapped, 0, &holder) == FU_OK && holder == w && w->lock_req_count == 1,
                 "the wrapper's lock is not held");
        u32 err = 0;
        r.expect(fu_is_resource_locked(&evented, &err) == 1, "the event's lock is not held");
        r.expect(fu_unlock_resource(nullptr, &evented) == FU_OK && fu_lock_resource(w, &evented) == FU_OK &&
                     fu_unlock_resource(w, &evented) == FU_OK,
                 "the event's resource cannot be locked again");
    }
    void teardown() override
    {
        if (w != nullptr) {
            fu_unlock_all_resources(w);
            fu_pavo_wrap_drop(w);
            fu_pavo_wrap_purge(w); // its requests go with it
        }
        fu_unlock_resource(nullptr, &evented);
        for (fu_resource_lock_info_t *&rec : g_lock_records) {
            if (rec != nullptr)
                fu_resource_lock_info_destructor(rec);
            rec = nullptr;
        }
    }
};

// The credit pacer: a grant, two requests that wait (one of them low
// priority) and a release that serves them.
struct Pacer : Scenario {
    fu_pacer_t e[3]{};
    u32 request(Run &r, u32 i, u32 credits, u32 priority, u32 expected)
    {
        fu_pacer_args_t a{};
        a.credits = credits;
        a.wait = 1;
        a.priority = priority;
        return r.call("credit request", [&] { return fu_pacer_request_credits(&e[i], &a); }, expected);
    }
    void run(Run &r) override
    {
        for (u32 i = 0; i < 3; ++i)
            fu_pacer_init(&e[i], 200 + i, 0, 0, 0);
        request(r, 0, 7, 2, FU_OK);
        request(r, 1, 5, 2, FU_ERR_PACER_NO_CREDITS);
        request(r, 2, 4, FU_PACER_PRIORITY_LOW, FU_ERR_PACER_NO_CREDITS);
        fu_pacer_args_t a{};
        a.credits = 7;
        r.call("credit release", [&] { return fu_pacer_release_credits(&e[0], &a, 1, 1); });
    }
    void check(Run &r) override
    {
        // Each entity is granted or waits, never lost; the bucket's credits add up.
        u32 used = 0;
        for (fu_pacer_t &x : e) {
            const bool granted = fu_is_pacer_request_granted(&x) != 0;
            const bool pending = fu_is_pacer_request_pending(&x) != 0;
            r.expect(&x == &e[0] ? !granted && !pending : granted != pending, "entity %u: granted %d pending %d",
                     (unsigned)x.cookie, granted, pending);
            used += granted ? fu_pacer_get_granted_credits(&x) : 0;
        }
        r.expect(fu_pacer_get_runtime_bucket_info(&e[0])->used_credits == used, "bucket credits %u, granted %u",
                 (unsigned)fu_pacer_get_runtime_bucket_info(&e[0])->used_credits, (unsigned)used);
    }
    void teardown() override
    {
        fu_pacer_args_t all{};
        all.credits = 0xffffffffu;
        for (fu_pacer_t &x : e)
            fu_pacer_release_credits(&x, &all, 0, 0);
    }
};

// Store set-up: the service's store descriptions added to its start-up
// argument and installed for its own tenx, each run on an empty store root.
class StoreSweep : public kelvo_test::KeskEnv {
protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // The set-up makes the entry table itself.
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
    }

public:
    static void release() { release_store_layer(); }
};

struct StoreSetup : Scenario {
    StoreSetup() { kelvo_test::empty_kesk_root(); }
    void run(Run &r) override
    {
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t descs[] = {kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, "rt"),
                                            kelvo_test::kesk_desc(FU_KESK_TYPE_CONFIG, "cfg"),
                                            kelvo_test::kesk_desc(kAppType, "app", 0, 16, 64, "flash:/a/")};
        for (fu_global_kesk_service_t &d : descs)
            r.call("store description", [&] { return fu_init_arg_add_kesk_service(&arg, &d); });
        fu_global.kesk_service = arg.kesk_service;
        r.call("store set-up", [&] { return fu_global_kesk_initialize(arg.kesk_service); });
    }
    void check(Run &r) override
    {
        // A store that could not be installed is left out; every installed one is open.
        r.expect(fu_global.kesk_initialized == 1, "the store layer is not set up");
        for (u32 type : {(u32)FU_KESK_TYPE_RUNTIME, (u32)FU_KESK_TYPE_CONFIG, kAppType, (u32)FU_KESK_TYPE_DEBUG}) {
            const fu_kesk_entry_t *e = kelvo_test::kesk_entry(1, type);
            r.expect(e == nullptr || e->service != nullptr, "the store of type %u is installed but not open",
                     (unsigned)type);
        }
    }
    void teardown() override { StoreSweep::release(); }
};

// The pacer's change of owner: a holder's grant moves to another entity while
// a third waits, and the new owner's release serves the waiter.
struct PacerOwnerChange : Scenario {
    fu_pacer_t holder{}, waiter{}, taker{};
    void run(Run &r) override
    {
        fu_pacer_init(&holder, 301, 0, 0, 0);
        fu_pacer_init(&waiter, 302, 0, 0, 0);
        fu_pacer_init(&taker, 303, 0, 0, 0);
        fu_pacer_args_t a{};
        a.credits = 6;
        a.wait = 1;
        a.priority = 2;
        r.call("grant", [&] { return fu_pacer_request_credits(&holder, &a); });
        r.call("queued request", [&] { return fu_pacer_request_credits(&waiter, &a); }, FU_ERR_PACER_NO_CREDITS);
        // The move's release stands whatever its new request gives; a failed
        // request is asked again.
        if (fu_pacer_change_owner(&holder, &a, &taker, &a) != FU_OK)
            r.call("owner change's request", [&] { return fu_pacer_request_credits(&taker, &a); });
        fu_pacer_release_credits(&taker, &a, 1, 1);
    }
    void check(Run &r) override
    {
        r.expect(fu_is_pacer_request_granted(&holder) == 0, "the old owner still holds credits");
        r.expect(fu_is_pacer_request_granted(&taker) == 0, "the new owner still holds credits");
        const bool granted = fu_is_pacer_request_granted(&waiter) == 1;
        const bool waits = fu_is_pacer_request_pending(&waiter) == 1;
        r.expect(granted != waits, "the waiting entity is neither granted nor waiting");
        fu_pacer_bucket_stats_t *s = fu_pacer_get_runtime_bucket_info(&waiter);
        r.expect(s != nullptr && s->used_credits == (granted ? 6u : 0u), "the bucket uses %u credits",
                 s ? (unsigned)s->used_credits : 0u);
    }
    void teardown() override
    {
        fu_pacer_args_t all{};
        all.credits = 0xffffffffu;
        for (fu_pacer_t *e : {&holder, &waiter, &taker})
            fu_pacer_release_credits(e, &all, 0, 0);
    }
};

// ---- the engine loop, one child process per run ------------------------------

struct EngineLoop;
using Route = std::vector<std::pair<fu_fsm_t *, u16>>;

// A service that the engine loop runs: what dequeue hands out in turn, and
// where demux sends each event.
struct LoopService {
    const char *area;
    u32 messages;
    void (*setup)();                                                     // before the run
    void (*receive)(EngineLoop &l, Run &r, u32 step, pavo_ctl_msg_t &m); // message number `step`
    Route (*route)(EngineLoop &l, fu_fsm_event_t *ev);
};

struct EngineLoop {
    const LoopService *service = nullptr;
    fu_fsm_t a{}, b{};
    u32 step = 0;
    Baseline base;
    int count_fd = -1;
};
EngineLoop *g_loop = nullptr;

// Ends the child: status 4 (the engine's own) when the run found nothing.
[[noreturn]] void end_child(Run &r)
{
    if (r.faults().empty())
        std::exit(HADRO_EXITCODE_SIGTERM);
    for (const std::string &f : r.faults())
        std::fprintf(stderr, "%s, %s: %s\n", g_loop->service->area, run_name(r.fail_at()).c_str(), f.c_str());
    std::exit(3);
}

// Releases what the standby still holds for pairs that never completed.
void drain_stdby_ht()
{
    u32 key = 0;
    void *data = nullptr;
    while (fu_global.stdby_ht.size != 0 && fu_hashtable_get_first(&fu_global.stdby_ht, &key, &data) == FU_OK) {
        fu_hashtable_delete(&fu_global.stdby_ht, key, &data);
        auto *held = static_cast<fu_fsm_event_t *>(data);
        fu_pavo_drop(held->sap, &held->msg);
        FU_FREE(held);
    }
}

// The last dequeue: the checks, then the shutdown the engine finishes.
u32 finish_loop()
{
    EngineLoop &l = *g_loop;
    Run &r = *g_run;
    const u32 allocs = r.disarm();
    if (write(l.count_fd, &allocs, sizeof allocs) != (ssize_t)sizeof allocs)
        r.fault("count not handed to the parent");
    r.expect(r.reached(), "the allocation to fail was not reached");
    // Without a failure the message that queues store changes reached its FSM.
    r.expect(r.fail_at() != kNoFailure || l.a.kesk_data.state == 3 || l.b.kesk_data.state == 3,
             "no FSM ran the store-queueing event");
    expect_consistent(r, &l.a);
    expect_consistent(r, &l.b);
    expect_runs(r, &l.a);
    expect_runs(r, &l.b);
    fu_fsm_reinit(&l.a, 0);
    fu_fsm_reinit(&l.b, 0);
    fu_fsm_destroy(&l.a);
    fu_fsm_destroy(&l.b);
    drain_stdby_ht();
    // The engine's own two events stay live until it exits.
    std::vector<u32> engine_events(FU_MEM_fu_fsm_event_t + 1, 0);
    engine_events[FU_MEM_fu_fsm_event_t] = 2;
    l.base.check(r, engine_events);
    if (!r.faults().empty())
        end_child(r);
    fu_global.sigterm_pending = 1;
    return FU_ERR_CQ_EMPTY;
}

u32 loop_dequeue(fu_fsm_event_t *ev)
{
    EngineLoop &l = *g_loop;
    Run &r = *g_run;
    if (l.step == 0) {
        make_fsm(r, &l.a, 1, "A");
        make_fsm(r, &l.b, 2, "B");
    }
    if (l.step == l.service->messages)
        return finish_loop();
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    l.service->receive(l, r, l.step++, m);
    pavo_ctl_inject(kSap, &m, nullptr);
    r.expect(fu_pavo_recv(kSap, &ev->msg, 0) == 0, "receive failed");
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kSap;
    return FU_OK;
}

u32 loop_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **out)
{
    const Route items = g_loop->service->route(*g_loop, ev);
    if (items.empty())
        return FU_OK;
    *out = pairs(*g_run, *ev, items);
    return *out != nullptr ? FU_OK : FU_ERR_NO_MEMORY;
}

u32 loop_free_demux_list(fu_fsm_event_pair_t *p)
{
    if (p != nullptr)
        FU_FREE(p);
    return FU_OK;
}

// The active service: a message that A holds while B queues store changes
// (the service also queues an internal event for B on ha_q), a message that
// nobody takes, and one that makes A let go of its hold.
const LoopService kActive = {
    "engine loop", 3, [] {},
    [](EngineLoop &, Run &r, u32 step, pavo_ctl_msg_t &m) {
        m.opcode = kOpc + step;
        if (step != 0)
            return;
        fu_fsm_event_t *e = r.make<fu_fsm_event_t>("internal event", [] { return fu_fsm_event_new(); });
        if (e == nullptr)
            return;
        e->category = FU_EVENT_CAT_OTHER;
        e->event_id = EV_OUTRES;
        if (r.call("queue on ha_q", [e] { return fu_add_event_to_ha_q(e); }) != FU_OK)
            FU_FREE(e);
    },
    [](EngineLoop &l, fu_fsm_event_t *ev) -> Route {
        if (ev->category == FU_EVENT_CAT_OTHER)
            return {{&l.b, ev->event_id}};
        if (pavo_opc_get(&ev->msg) == kOpc)
            return {{&l.a, EV_HOLD}, {&l.b, EV_QUEUE}};
        if (pavo_opc_get(&ev->msg) == kOpc + 2)
            return {{&l.a, EV_DROP}};
        return {};
    },
};

// The standby: mirrored copies of a request held until its response pairs
// with it, a message delivered at its commit, and a request whose response
// never comes.
const LoopService kStandby = {
    "standby", 4,
    [] {
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        msg_info[0].flags = FU_OPC_STDBY_WAIT_RESPONSE;
        msg_info[1].flags = FU_OPC_STDBY_ON_COMMIT;
    },
    [](EngineLoop &, Run &, u32 step, pavo_ctl_msg_t &m) {
        static const struct {
            u32 opcode, sync, type, token;
        } script[] = {
            {kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 5},
            {kOpc, PAVO_EVENT_DEQUEUE_COMMIT, PAVO_MSG_TYPE_RESPONSE, 5},
            {kOpc + 1, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 0},
            {kOpc, PAVO_EVENT_ENQUEUE_COMMIT, PAVO_MSG_TYPE_REQUEST, 6},
        };
        m.opcode = script[step].opcode;
        m.sync_event = script[step].sync;
        m.msg_type = script[step].type;
        m.rr_token = script[step].token;
    },
    [](EngineLoop &l, fu_fsm_event_t *ev) -> Route {
        if (ev->category == FU_EVENT_CAT_STDBY_PAVO_WRAP)
            return {{&l.a, EV_QUEUE}};
        if (ev->category == FU_EVENT_CAT_STDBY_PAVO_MSG)
            return {{&l.b, EV_NOP}};
        return {};
    },
};

[[noreturn]] void loop_child(const LoopService &service, u32 fail_at, int count_fd)
{
    alarm(30); // a loop that never reaches its last dequeue
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        dup2(devnull, STDOUT_FILENO); // the engine's own shutdown lines
    service.setup();
    EngineLoop l;
    l.service = &service;
    l.count_fd = count_fd;
    g_loop = &l;
    Run r(fail_at);
    g_run = &r;
    fu_global.dequeue = loop_dequeue;
    fu_global.demux = loop_demux;
    fu_global.free_demux_list = loop_free_demux_list;
    r.arm();
    const u32 rc = fu_fsm_engine();
    // Back only when the engine could not make its own two events.
    r.disarm();
    r.expect(rc == FU_ERR_NO_MEMORY && r.failed_one(), "the engine returned %u", (unsigned)rc);
    l.base.check(r);
    end_child(r);
}

// One run in a child; the number of allocations it counted (0 when it did
// not reach its last dequeue).
u32 loop_run(const LoopService &service, u32 fail_at, AreaResult &res)
{
    int fds[2];
    if (pipe(fds) != 0) {
        res.faults.push_back("no pipe");
        return 0;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        loop_child(service, fail_at, fds[1]);
    }
    close(fds[1]);
    u32 allocs = 0;
    if (read(fds[0], &allocs, sizeof allocs) != (ssize_t)sizeof allocs)
        allocs = 0;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != HADRO_EXITCODE_SIGTERM) {
        char buf[96];
        std::snprintf(buf, sizeof buf, ": the child ended with %s %d (its report is above)",
                      WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        res.faults.push_back(run_name(fail_at) + buf);
    }
    return allocs;
}

// The engine loop's sweep: counted in a first child, then one child per allocation.
void loop_sweep(const LoopService &service)
{
    AreaResult res;
    res.allocations = loop_run(service, kNoFailure, res);
    EXPECT_GT(res.allocations, 0u);
    for (u32 k = 0; k < res.allocations; ++k)
        loop_run(service, k, res);
    report(service.area, res);
}

class AllocSweep : public ::testing::Test {
protected:
    void SetUp() override { reset_service(); }
    void TearDown() override { release_service(); }
};

TEST_F(AllocSweep, FsmObjects) { report("FSM objects", sweep<FsmObjects>()); }
TEST_F(AllocSweep, ExecuteWithFollowUpChains) { report("fu_fsm_execute", sweep<Execute>()); }
TEST_F(AllocSweep, ExecuteAllWithHoldAndDrop) { report("fu_fsm_execute_all", sweep<ExecuteAll>()); }
TEST_F(AllocSweep, WrappersWithoutTransportMessage) { report("wrappers", sweep<Wrappers>()); }
TEST_F(AllocSweep, OutstandingResponses) { report("outstanding responses", sweep<OutstandingResponses>()); }

TEST_F(AllocSweep, ResourceLocks) { report("resource locks", sweep<Locks>()); }

TEST_F(AllocSweep, CreditPacer) { report("credit pacer", sweep<Pacer>()); }
TEST_F(AllocSweep, CreditPacerOwnerChange) { report("pacer owner change", sweep<PacerOwnerChange>()); }
TEST_F(StoreSweep, StoreSetUp) { report("store set-up", sweep<StoreSetup>()); }

TEST_F(AllocSweep, EngineLoopWithDequeueAndDemux) { loop_sweep(kActive); }
TEST_F(AllocSweep, StandbyHandlingOfMirroredMessages) { loop_sweep(kStandby); }

} // namespace
