// ASCII configuration generation: the generator's registration and the
// request opcode's option, the request taken from the engine's stream, the
// stores handed to the generator for a running or a startup request (saved
// copies opened and closed again), the answer on the requesting tenx's queue,
// and a run of the engine loop with a request among other messages.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kesk_api.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "nelt.h"
#include "nelt_ctl.h"
#include "pavo_ctl.h"

namespace {

bool fail_service_ref = false;  // the next store-slot lookup fails

}  // namespace

extern "C" {

// The store-slot lookup, failing once when told.
u32 fu_kesk_service_ref_get(u16 tenx, u32 type, void ***slot)
{
    using fn_t = u32 (*)(u16, u32, void ***);
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "fu_kesk_service_ref_get"));
    if (fail_service_ref) {
        fail_service_ref = false;
        return FU_ERR_HT_NOT_FOUND;
    }
    return real(tenx, type, slot);
}

}  // extern "C"

namespace {

constexpr u32 kQueue = 12;
constexpr char kStartup[] = "volatile:/startup/";
constexpr char kDebugSaved[] = "volatile:/dbgsave/";

// What the generator saw: one "type:opened" per entry, and the calls.
struct Seen {
    int calls = 0;
    u32 cfg_type = 0;
    std::vector<std::string> entries;
    int result = 0;
} seen;

// Writes "type:key=value;" for each of the keys a, b, c that a store holds.
int generator(fu_ascii_gen_info_t *info)
{
    seen.calls++;
    seen.cfg_type = info->cfg_type;
    for (u32 i = 0; i < info->count; ++i) {
        const fu_ascii_gen_entry_t &e = info->entries[i];
        seen.entries.push_back(std::to_string(e.type) + ":" + std::to_string(e.opened_here));
        for (const char *k : {"a", "b", "c"}) {
            std::string key = k;
            kesk_datum_t kd = kelvo_test::kesk_datum(key);
            u32 code = 0;
            kesk_datum_t *v = kesk2_fetch(static_cast<kesk_handle_t *>(e.service), &kd, &code);
            if (code != 0 || !v)
                continue;
            std::string line = std::to_string(e.type) + ":" + key + "=" +
                               std::string(static_cast<const char *>(v->data), v->len) + ";";
            nelt_write(info->handle, line.c_str());
        }
    }
    return seen.result;
}

fu_global_nelt_init_info_t gen_record{generator};

class AsciiGen : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        seen = Seen{};
        fail_service_ref = false;
        fu_global.pavo_q = kQueue;
        fu_global.kesk_saved.name = const_cast<char *>("saved");
        fu_global.kesk_debug.name = strdup("debug");
        fu_nelt_fn = nullptr;
        fu_is_ascii_gen_supported = 0;
    }
    void TearDown() override
    {
        for (fu_fsm_event_t *ev : events_)
            FU_FREE(ev);
        fu_global.kesk_saved.name = nullptr;  // not the store layer's to free
        fu_nelt_fn = nullptr;
        fu_is_ascii_gen_supported = 0;
        KeskEnv::TearDown();
    }

    fu_kesk_entry_t *install(u16 tenx, u32 type, const char *name, u32 flags, const char *base = "volatile:/app/")
    {
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(type, name, flags, 16, 16, base);
        testing::internal::CaptureStdout();
        EXPECT_EQ(fu_kesk_entry_install(&fu_global, tenx, &d), FU_OK) << name;
        testing::internal::GetCapturedStdout();
        return kelvo_test::kesk_entry(tenx, type);
    }
    static void put(fu_kesk_entry_t *e, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(static_cast<kesk_handle_t *>(e->service), &key, &value), 0u);
    }
    // The stores of tenx 1: config and two application stores with startup
    // copies, the debug store, and one application store without a copy.
    void own_stores()
    {
        put(install(1, FU_KESK_TYPE_CONFIG, "cfg", FU_KESK_FLAG_SAVE_TO_STARTUP), "a", "c1");
        put(install(1, 20, "app20", FU_KESK_FLAG_SAVE_TO_STARTUP), "a", "x1");
        put(install(1, 21, "app21", FU_KESK_FLAG_SAVE_TO_STARTUP), "b", "y1");
        put(install(1, FU_KESK_TYPE_DEBUG, "debug", FU_KESK_FLAG_SAVE_TO_STARTUP), "c", "d1");
        put(install(1, 22, "app22", 0), "a", "none");
    }
    // The debug store's saved copy under its own prefix.
    static void save_debug_store()
    {
        fu_kesk_entry_t *d = kelvo_test::kesk_entry(1, FU_KESK_TYPE_DEBUG);
        std::string uri = std::string(kDebugSaved) + "debug";
        ASSERT_EQ(fu_wrap_kesk_snapshot(d->service, const_cast<char *>(uri.c_str())), 0u);
    }
    // A received request, in an event as the engine's dequeue fills it.
    fu_fsm_event_t *request(u32 tenx, u32 type, const char *startup = nullptr, const char *debug = nullptr,
                            u32 queue = kQueue)
    {
        pavo_msg_t m{};
        EXPECT_EQ(nelt_ctl_inject_request(queue, tenx, type, startup, debug, nullptr), 0);
        EXPECT_EQ(pavo_recv(queue, &m, PAVO_RECV_FLAG_NOWAIT), 0);
        fu_fsm_event_t *ev = fu_fsm_event_new();
        fu_fsm_event_init(ev);
        ev->category = FU_EVENT_CAT_PAVO_MSG;
        ev->sap = queue;
        ev->msg = m;
        events_.push_back(ev);
        return ev;
    }
    // The request through the engine's pre-handler, its stdout kept.
    u32 handle(fu_fsm_event_t *ev)
    {
        testing::internal::CaptureStdout();
        u32 r = fu_handle_ascii_gen_msg(ev);
        out_ = testing::internal::GetCapturedStdout();
        return r;
    }
    static std::string answer(u32 i = 0)
    {
        const nelt_ctl_answer_t *a = nelt_ctl_answer_get(i);
        return a ? a->text : "<none>";
    }
    static u32 answer_queue(u32 i = 0)
    {
        const nelt_ctl_answer_t *a = nelt_ctl_answer_get(i);
        return a ? a->queue : 0;
    }

    std::vector<fu_fsm_event_t *> events_;
    std::string out_;
};

TEST_F(AsciiGen, RegistrationSetsTheOptionOnceAGeneratorIsThere)
{
    u32 options = 0;
    // Nothing in the argument: nothing registered, no option.
    fu_global_init_arg_t arg{};
    EXPECT_EQ(fu_ascii_gen_init(&arg), FU_OK);
    EXPECT_EQ(fu_is_ascii_gen_supported, 0u);
    EXPECT_EQ(fu_tenx_ascii_gen_init(1), FU_OK);
    EXPECT_EQ(pavo_ctl_get_options(kQueue, FU_ASCII_GEN_OPCODE, &options), -1);
    EXPECT_EQ(fu_set_nelt_fn(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_is_ascii_gen_supported, 0u);

    // The start-up's copy is taken over and freed.
    ASSERT_EQ(fu_init_arg_ascii_gen_info(&arg, &gen_record), FU_OK);
    ASSERT_NE(arg.ascii_gen_info, nullptr);
    const u32 live = kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_nelt_init_info_t);
    EXPECT_EQ(fu_ascii_gen_init(&arg), FU_OK);
    EXPECT_EQ(arg.ascii_gen_info, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_nelt_init_info_t), live - 1);
    EXPECT_EQ(fu_nelt_fn, generator);
    EXPECT_EQ(fu_is_ascii_gen_supported, 1u);
    ASSERT_EQ(pavo_ctl_get_options(kQueue, FU_ASCII_GEN_OPCODE, &options), 0);
    EXPECT_EQ(options, 17u);

    // A later record replaces the generator; a NULL one keeps generation on.
    fu_global_nelt_init_info_t none{nullptr};
    EXPECT_EQ(fu_set_nelt_fn(&none), FU_OK);
    EXPECT_EQ(fu_nelt_fn, nullptr);
    EXPECT_EQ(fu_is_ascii_gen_supported, 1u);

    // A queue that refuses the option.
    pavo_ctl_fail_next("pavo_options_set", -1, EPERM);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_ascii_gen_init(1), FU_ERR_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fu_tenx_ascii_gen_init: err(1) in pavo_options_set for ascii gen\n"),
              std::string::npos);

    // A tenx-aware service sets it on the tenx's queue.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kQueue, 2, 33);
    EXPECT_EQ(fu_tenx_ascii_gen_init(3), FU_OK);
    ASSERT_EQ(pavo_ctl_get_options(33, FU_ASCII_GEN_OPCODE, &options), 0);
    EXPECT_EQ(options, 17u);
    fu_global.tenx_srv_type = 0;
}

TEST_F(AsciiGen, RunningRequestGetsTheLiveStoresAndOpensNothing)
{
    own_stores();
    install(2, 20, "other", FU_KESK_FLAG_SAVE_TO_STARTUP, "volatile:/t2/");
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    const u32 opens = kesk_ctl_call_count("kesk2_open") + kesk_ctl_call_count("kesk_open");
    fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_RUNNING);
    const pavo_msg_t msg = ev->msg;
    EXPECT_EQ(handle(ev), FU_MSG_CONSUMED);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.cfg_type, FU_ASCII_GEN_CFG_RUNNING);
    // The stores of tenx 1 with a startup copy (the debug store too), none of
    // tenx 2, none without the flag.
    std::vector<std::string> entries = seen.entries;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"20:0", "21:0", "2:0", "5:0"}));
    EXPECT_EQ(kesk_ctl_call_count("kesk2_open") + kesk_ctl_call_count("kesk_open"), opens);
    ASSERT_EQ(nelt_ctl_answer_count(), 1u);
    const std::string text = answer();
    for (const char *part : {"2:a=c1;", "20:a=x1;", "21:b=y1;", "5:c=d1;"})
        EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(text.find("none"), std::string::npos);
    EXPECT_EQ(answer_queue(), kQueue);
    EXPECT_EQ(nelt_ctl_open_handles(), 0u);
    // The answer is a response to the request; the request is dropped.
    const pavo_ctl_sent_t *sent = pavo_ctl_sent_last();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->msg_type, PAVO_MSG_TYPE_RESPONSE);
    EXPECT_EQ(sent->request.msg_id, msg.msg_id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sent->payload)), text);
    EXPECT_TRUE(pavo_ctl_was_dropped(msg.msg_id));
    // The block was freed.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_ascii_gen_info_t), 0u);
}

TEST_F(AsciiGen, StartupRequestOpensTheSavedCopiesAndClosesThem)
{
    own_stores();
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_write_mem(1, kStartup), FU_OK);
    testing::internal::GetCapturedStdout();
    save_debug_store();
    // The live stores change after the save: the generator reads the copies.
    put(kelvo_test::kesk_entry(1, 20), "a", "x2");
    put(kelvo_test::kesk_entry(1, FU_KESK_TYPE_DEBUG), "c", "d2");
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);

    struct Row {
        const char *debug_prefix;
        std::vector<std::string> entries;
        std::vector<std::string> parts;
        std::vector<std::string> absent;
    } rows[] = {
        {kDebugSaved, {"20:1", "21:1", "2:1", "5:1"}, {"2:a=c1;", "20:a=x1;", "21:b=y1;", "5:c=d1;"}, {"x2", "d2"}},
        // No debug prefix: the debug store is left out, the others are in.
        {nullptr, {"20:1", "21:1", "2:1"}, {"2:a=c1;", "20:a=x1;", "21:b=y1;"}, {"5:", "x2"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.debug_prefix ? r.debug_prefix : "no debug prefix");
        seen = Seen{};
        nelt_ctl_reset();
        const u32 handles = kesk_ctl_open_handles();
        fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_STARTUP, kStartup, r.debug_prefix);
        EXPECT_EQ(handle(ev), FU_MSG_CONSUMED);
        std::vector<std::string> entries = seen.entries;
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, r.entries);
        ASSERT_EQ(nelt_ctl_answer_count(), 1u);
        for (const std::string &p : r.parts)
            EXPECT_NE(answer().find(p), std::string::npos) << answer();
        for (const std::string &p : r.absent)
            EXPECT_EQ(answer().find(p), std::string::npos) << answer();
        // Every copy opened for the request is closed again.
        EXPECT_EQ(kesk_ctl_open_handles(), handles);
    }
}

TEST_F(AsciiGen, MissingCopiesAndStoresStillGetAnAnswer)
{
    own_stores();
    // No write-mem: no copy to open.  Without a generator the open's code is
    // the result; with one, the generator's.
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_STARTUP, kStartup, kDebugSaved);
    seen.result = 0;
    EXPECT_EQ(fu_handle_ascii_gen_notification(ev), 0u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.entries.empty());
    EXPECT_EQ(nelt_ctl_answer_count(), 1u);
    EXPECT_EQ(answer(), "");

    u32 missing = 0;
    EXPECT_EQ(kesk_open("volatile:/startup/nothing", &missing), nullptr);
    ASSERT_NE(missing, 0u);
    fu_global_nelt_init_info_t none{nullptr};
    ASSERT_EQ(fu_set_nelt_fn(&none), FU_OK);
    EXPECT_EQ(fu_handle_ascii_gen_notification(ev), missing);  // the store's own code
    EXPECT_EQ(seen.calls, 1);                                      // no generator to call
    EXPECT_EQ(nelt_ctl_answer_count(), 2u);

    // A copy whose URI the system manager cannot complete is left out with
    // an error; the others are still opened.
    testing::internal::CaptureStdout();
    ASSERT_EQ(fu_kesk_write_mem(1, kStartup), FU_OK);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    seen = Seen{};
    fu_global.kesk_saved.name = nullptr;  // the config store's copy has no name
    testing::internal::CaptureStdout();
    fu_handle_ascii_gen_notification(ev);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("(Error) no URI of the startup copy of type[2]\n"), std::string::npos) << out;
    std::vector<std::string> entries = seen.entries;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"20:1", "21:1"}));
    EXPECT_EQ(nelt_ctl_answer_count(), 3u);
}

TEST_F(AsciiGen, NoStoreAtAllPrintsTheLineAndAnswers)
{
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    fu_hashtable_destroy(&fu_global.kesk_entry_ht);
    fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_RUNNING);
    EXPECT_EQ(handle(ev), FU_MSG_CONSUMED);
    EXPECT_NE(out_.find("fu_handle_ascii_gen_notification: did not find any kesk installed\n"), std::string::npos);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(nelt_ctl_answer_count(), 1u);
    ASSERT_EQ(fu_hashtable_init(&fu_global.kesk_entry_ht, 17, nullptr), FU_OK);
}

TEST_F(AsciiGen, EventsThatAreNotTaken)
{
    own_stores();
    struct Row {
        const char *what;
        u32 category;
        u16 event_id;
        bool supported;
        u32 opcode;
    } rows[] = {
        {"internal event", FU_EVENT_CAT_OTHER, 0, true, FU_ASCII_GEN_OPCODE},
        {"mirrored message", FU_EVENT_CAT_STDBY_PAVO_MSG, 0, true, FU_ASCII_GEN_OPCODE},
        {"event id", FU_EVENT_CAT_PAVO_MSG, 3, true, FU_ASCII_GEN_OPCODE},
        {"generation off", FU_EVENT_CAT_PAVO_MSG, 0, false, FU_ASCII_GEN_OPCODE},
        {"other opcode", FU_EVENT_CAT_PAVO_MSG, 0, true, 400},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fu_nelt_fn = generator;
        fu_is_ascii_gen_supported = r.supported ? 1 : 0;
        fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_RUNNING);
        ev->category = r.category;
        ev->event_id = r.event_id;
        ev->msg.opcode = r.opcode;
        EXPECT_EQ(handle(ev), 0u);
        EXPECT_EQ(nelt_ctl_call_count("nelt_process_msg"), 0u);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_EQ(pavo_ctl_drop_count(), 0u);
        ev->msg.opcode = FU_ASCII_GEN_OPCODE;
        pavo_drop(kQueue, &ev->msg);
        pavo_ctl_reset();
    }
}

TEST_F(AsciiGen, NullGeneratorAnswersWithoutACall)
{
    own_stores();
    fu_global_nelt_init_info_t none{nullptr};
    ASSERT_EQ(fu_set_nelt_fn(&none), FU_OK);
    EXPECT_EQ(handle(request(1, FU_ASCII_GEN_CFG_RUNNING)), FU_MSG_CONSUMED);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(nelt_ctl_answer_count(), 1u);
    EXPECT_EQ(answer(), "");
}

TEST_F(AsciiGen, TenxRequestIsAnsweredOnItsOwnQueue)
{
    put(install(2, 20, "app20", FU_KESK_FLAG_SAVE_TO_STARTUP, "volatile:/t2/"), "a", "t2");
    own_stores();
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kQueue, 1, 22);  // tenx 2's queue
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    EXPECT_EQ(handle(request(2, FU_ASCII_GEN_CFG_RUNNING)), FU_MSG_CONSUMED);
    EXPECT_EQ(seen.entries, (std::vector<std::string>{"20:0"}));
    ASSERT_EQ(nelt_ctl_answer_count(), 1u);
    EXPECT_EQ(answer(), "20:a=t2;");
    EXPECT_EQ(answer_queue(), 22u);
    fu_global.tenx_srv_type = 0;
}

TEST_F(AsciiGen, FailuresInsideTheGeneration)
{
    own_stores();
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    struct Row {
        const char *what;
        void (*arm)();
        int calls;
        size_t entries;
        u32 answers;
    } rows[] = {
        // The slot lookup fails: no generator, no answer, the request dropped.
        {"lookup", [] { fail_service_ref = true; }, 0, 0, 0},
        // No block: nothing answered.
        {"no memory", [] { kolt_ctl_fail_alloc(0, 1); }, 0, 0, 0},
        // An unknown configuration type: every store skipped with an
        // assertion, the generator still called and the request answered.
        {"type 3", [] { nelt_ctl_fail_next("nelt_cfg_type_get", 3, 0); }, 1, 0, 1},
        // The configuration library refuses the request: nothing is called.
        {"process", [] { nelt_ctl_fail_next("nelt_process_msg", -1, EIO); }, 0, 0, 0},
        // The answer cannot be sent: the handle is still ended.
        {"respond", [] { nelt_ctl_fail_next("nelt_respond", -1, EIO); }, 1, 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        seen = Seen{};
        nelt_ctl_reset();
        fu_fsm_event_t *ev = request(1, FU_ASCII_GEN_CFG_RUNNING);
        const pavo_msg_t msg = ev->msg;
        r.arm();
        EXPECT_EQ(handle(ev), FU_MSG_CONSUMED);
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(seen.calls, r.calls);
        EXPECT_EQ(seen.entries.size(), r.entries);
        EXPECT_EQ(nelt_ctl_answer_count(), r.answers);
        // Only a lookup failure leaves its generation handle unanswered.
        EXPECT_EQ(nelt_ctl_open_handles(), std::string(r.what) == "lookup" ? 1u : 0u);
        EXPECT_TRUE(pavo_ctl_was_dropped(msg.msg_id));
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_ascii_gen_info_t), 0u);
        kelvo_test::assert_seen();
    }
}

// ---- through the engine loop -------------------------------------------

constexpr u32 kAppOpcode = 400;
std::string trail;

u32 loop_dequeue(fu_fsm_event_t *ev)
{
    pavo_msg_t m{};
    if (pavo_recv(kQueue, &m, PAVO_RECV_FLAG_NOWAIT) != 0) {
        fu_global.sigterm_pending = 1;
        return FU_ERR_CQ_EMPTY;
    }
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = kQueue;
    ev->msg = m;
    return FU_OK;
}

u32 loop_demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs)
{
    trail += "demux:" + std::to_string(pavo_opc_get(&ev->msg)) + " ";
    *pairs = nullptr;
    return FU_OK;
}

u32 loop_free(fu_fsm_event_pair_t *) { return FU_OK; }

void run_loop_and_report()
{
    std::atexit([] {
        std::string answers;
        for (u32 i = 0; i < nelt_ctl_answer_count(); ++i)
            answers += std::to_string(nelt_ctl_answer_get(i)->queue) + "=" + nelt_ctl_answer_get(i)->text + " ";
        std::fprintf(stderr, "TRAIL[%s] ANSWERS[%s] LIVE[%u]\n", trail.c_str(), answers.c_str(),
                     pavo_ctl_live_count());
    });
    fu_fsm_engine();
}

using AsciiGenDeathTest = AsciiGen;

TEST_F(AsciiGenDeathTest, EngineTakesTheRequestsOutOfTheStream)
{
    own_stores();
    ASSERT_EQ(fu_set_nelt_fn(&gen_record), FU_OK);
    fu_pavo_msg_info_t info{};
    info.opcode = kAppOpcode;
    ASSERT_EQ(fu_hashtable_init(&fu_global.pavo_msg_info_ht, 7, nullptr), FU_OK);
    ASSERT_EQ(fu_hashtable_insert(&fu_global.pavo_msg_info_ht, kAppOpcode, &info), FU_OK);
    ASSERT_EQ(fu_hashtable_64_init(&fu_global.outstanding_response_ht[0], 47, nullptr), FU_OK);
    ASSERT_EQ(fu_cq_init(&fu_global.ha_q, 0), FU_OK);
    fu_global.dequeue = loop_dequeue;
    fu_global.demux = loop_demux;
    fu_global.free_demux_list = loop_free;
    fu_global.no_kesk_write = 1;
    trail.clear();
    pavo_ctl_inject_simple(kQueue, kAppOpcode, nullptr, 0, nullptr);
    nelt_ctl_inject_request(kQueue, 1, FU_ASCII_GEN_CFG_RUNNING, nullptr, nullptr, nullptr);
    pavo_ctl_inject_simple(kQueue, kAppOpcode, nullptr, 0, nullptr);
    // Only the two application messages reach demux; the request is answered
    // and every message is released.
    EXPECT_EXIT(run_loop_and_report(), ::testing::ExitedWithCode(4),
                "TRAIL\\[demux:400 demux:400 \\] ANSWERS\\[12=[^ ]*20:a=x1;[^ ]* \\] LIVE\\[0\\]");
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
    fu_hashtable_64_destroy(&fu_global.outstanding_response_ht[0]);
}

}  // namespace
