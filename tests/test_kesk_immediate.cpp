// Immediate store operations: each of the six operations with store sync on
// an active, with sync off, in state 4 and on a store that is not installed
// (what was mirrored, what the store holds, the result); the mirror before
// the local write; refused arguments; ops other than store and delete in both
// generations; the batch of the second generation; the list delete's own
// handle rules; a local failure after the mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fsm_sup_dep.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "kesk_unsaved.h"
#include "pavo_ctl.h"
#include "standin_journal_ctl.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;
using Pairs = std::map<std::string, std::string>;
using Records = std::vector<std::string>;

constexpr u32 kSyncQ = kelvo_test::kKeskSyncQ;

Pairs dump(const std::string &uri)
{
    return kelvo_test::kesk_pairs(uri);
}

// Callback for the payload walk in mirrored(). A null value pointer marks a delete, so a store of
// zero bytes with a non-null pointer still reads as a store. Type 20 with k1 and v1 gives
// "20+k1=v1", and type 20 with k0 and no value gives "20-k0". Returning FU_OK lets the walk finish
// with the result that the caller expects.
u32 collect(void *arg, const fu_sync_kesk_op_hdr_t *g, const u8 *key, u32 kl, const u8 *value, u32 vl)
{
    std::string k((const char *)key, kl);
    std::string rec = std::to_string(g->type) + (value ? "+" + k + "=" + std::string((const char *)value, vl) : "-" + k);
    static_cast<Records *>(arg)->push_back(rec);
    return FU_OK;
}

// Every record of the store sync messages sent since the last reset, as
// "<type>+key=value" and "<type>-key".
Records mirrored()
{
    Records out;
    // Messages are taken in the order sent and their records in the order walked, so callers
    // compare the sequence as well as the content.
    for (u32 i = 0; i < pavo_ctl_sent_count(); i++) {
        const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
        // EXPECT is needed here because the ASSERT macros of GoogleTest work only in functions
        // that return void.
        EXPECT_EQ(s->opcode, FU_KESK_SYNC_OPCODE);
        EXPECT_EQ(fu_sync_kesk_payload_walk(s->payload, s->len, collect, &out), FU_OK);
    }
    return out;
}

class KeskImmediate : public kelvo_test::KeskSyncEnv {
  protected:
    // Setting gen2 turns on a global flag that nothing here turns off again, so a test that needs
    // both generations has to install its first generation store first. The ASSERT at the end
    // leaves only this helper, not the test that called it.
    void install(u32 type, const char *name, bool gen2 = false)
    {
        if (gen2)
            fu_global.flags |= FU_GLOBAL_FLAG_KESK2;
        fu_global_kesk_service_t d = kesk_desc(type, name);
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, 1, &d);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, FU_OK);
    }
    // Writes through the store's own handle, past the fu_tenx_ operations. Nothing is mirrored for
    // it, so a test can prepare its content without adding to the expected records.
    static void put(u32 type, const std::string &k, const std::string &v)
    {
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(kesk_entry(1, type)->service, &kd, &vd), 0u);
    }
    // The entry is dereferenced unchecked, so the type must be installed. The rows for a store
    // that is not installed therefore look at the store of type 20 instead.
    static std::string uri(u32 type) { return kesk_entry(1, type)->uri; }
    // Quiet call of an operation (its error lines on standard output).
    static u32 quiet(const std::function<u32()> &f)
    {
        testing::internal::CaptureStdout();
        u32 rc = f();
        testing::internal::GetCapturedStdout();
        return rc;
    }
};

// Datums of the operations, kept for the whole test.
struct Data {
    // The strings must stay declared above the datums: members are initialised in declaration
    // order, and each datum is made from one of these strings.
    std::string k0 = "k0", k1 = "k1", k2 = "k2", kx = "kx", v1 = "v1", v2 = "v2";
    kesk_datum_t dk0 = kelvo_test::kesk_datum(k0), dk1 = kelvo_test::kesk_datum(k1), dk2 = kelvo_test::kesk_datum(k2),
                 dkx = kelvo_test::kesk_datum(kx), dv1 = kelvo_test::kesk_datum(v1), dv2 = kelvo_test::kesk_datum(v2);
};

// Runs the full product of six operations and four states, 24 cases, each starting from a store
// that holds only k0=v0.
TEST_F(KeskImmediate, EveryOperationInEveryState)
{
    install(20, "imm20");
    // Static, so that the lambdas in the table can use it without a capture.
    static Data d;
    struct Op {
        const char *name;
        std::function<u32(u32 type)> call;
        Records sent;   // mirrored records with sync on the active
        Pairs after;    // the store afterwards (k0=v0 before)
        u32 missing_rc; // the result on a store that is not installed
    } ops[] = {
        {"store", [](u32 t) { return fu_tenx_kesk_store(1, t, &d.dk1, &d.dv1); }, {"20+k1=v1"},
         {{"k0", "v0"}, {"k1", "v1"}}, FU_ERR_HT_NOT_FOUND},
        {"delete", [](u32 t) { return fu_tenx_kesk_delete(1, t, &d.dk0); }, {"20-k0"}, {}, FU_ERR_HT_NOT_FOUND},
        {"store list",
         [](u32 t) {
             // Both list calls are expected to mirror from the last entry to the first: k1, k2
             // goes out as k2, k1. The list ops row below keeps the order of the array.
             kesk_datum_list_t l[] = {{&d.dk1, &d.dv1}, {&d.dk2, &d.dv2}};
             return fu_tenx_kesk_store_list(1, t, l, 2);
         },
         {"20+k2=v2", "20+k1=v1"}, {{"k0", "v0"}, {"k1", "v1"}, {"k2", "v2"}}, FU_ERR_HT_NOT_FOUND},
        {"delete list",
         [](u32 t) {
             // kx is not in the store. The list delete still mirrors it and returns FU_OK, whereas
             // a single delete of a missing key returns SYSERR_KESK_KEY_NOT_FOUND.
             kesk_datum_list_t l[] = {{&d.dk0, nullptr}, {&d.dkx, nullptr}};
             return fu_tenx_kesk_delete_list(1, t, l, 2);
         },
         {"20-kx", "20-k0"}, {}, FU_ERR_BAD_ARG},
        {"list ops",
         [](u32 t) {
             kesk_list_op_t l[] = {{KESK_OP_STORE, &d.dk1, &d.dv1}, {KESK_OP_DELETE, &d.dk0, nullptr}};
             return fu_tenx_kesk_list_ops(1, t, l, 2);
         },
         {"20+k1=v1", "20-k0"}, {{"k1", "v1"}}, FU_ERR_HT_NOT_FOUND},
        {"batch",
         [](u32 t) {
             // The batch takes a store handle rather than a type. For type 30 there is no entry,
             // so a null handle is passed and the result is FU_ERR_BAD_ARG. Its list of sent
             // records is empty even with sync on: the batch only writes locally.
             kesk_list_op_t l[] = {{KESK_OP_STORE, &d.dk1, &d.dv1}, {KESK_OP_DELETE, &d.dk0, nullptr}};
             fu_kesk_entry_t *e = kesk_entry(1, t);
             return fu_kesk2_list_ops(e ? e->service : nullptr, l, 2);
         },
         {}, {{"k1", "v1"}}, FU_ERR_BAD_ARG},
    };
    // Mirroring needs both sync switched on and the active state. The second and third rows each
    // take away one of the two, and the local write must succeed all the same.
    struct State {
        const char *name;
        u32 sync, app_state, type;
        bool mirrors;
    } states[] = {{"sync on, active", 1, FU_APP_STATE_ACTIVE, 20, true},
                  {"sync off", 0, FU_APP_STATE_ACTIVE, 20, false},
                  {"state 4", 1, 4, 20, false},
                  {"not installed", 1, FU_APP_STATE_ACTIVE, 30, false}};
    for (const Op &op : ops) {
        for (const State &st : states) {
            SCOPED_TRACE(std::string(op.name) + ", " + st.name);
            pavo_ctl_reset();
            // Sync is switched off first in every case, so a case with sync off does not inherit
            // the setting of the one before.
            fu_sync_kesk_to_standby_disable();
            if (st.sync)
                fu_sync_kesk_to_standby_enable(kSyncQ, 1);
            fu_global.app_state[0] = st.app_state;
            // Empties the store of what the previous case left. It is type 20 even when the call
            // goes to type 30, because that store must then be shown to be untouched.
            ASSERT_EQ(fu_tenx_kesk_destroy_n_recreate(1, 20), FU_OK);
            put(20, "k0", "v0");
            // This second reset limits the count to messages of the tested call. The journal
            // position below does the same for the order check.
            pavo_ctl_reset();
            u32 from = standin_journal_ctl_count();
            u32 rc = quiet([&] { return op.call(st.type); });
            if (st.type == 30) {
                EXPECT_EQ(rc, op.missing_rc);
                EXPECT_EQ(dump(uri(20)), (Pairs{{"k0", "v0"}}));
                EXPECT_EQ(pavo_ctl_sent_count(), 0u);
                kelvo_test::assert_seen();
                continue;
            }
            EXPECT_EQ(rc, FU_OK);
            EXPECT_EQ(dump(uri(20)), op.after);
            EXPECT_EQ(mirrored(), st.mirrors ? op.sent : Records{});
            if (st.mirrors && !op.sent.empty()) {
                int32_t send = standin_journal_ctl_find("pavo", "pavo_send", from);
                int32_t write = standin_journal_ctl_find("kesk", nullptr, from);
                // A negative index would pass the comparison below, so the send has to be found
                // first. The comparison then shows that the mirror came before the first store
                // call.
                ASSERT_GE(send, 0);
                EXPECT_LT(send, write);
            }
        }
    }
}

// The fixture starts with sync on, so an empty list of sent messages shows that the refusal came
// before the mirror, not that mirroring was off.
TEST_F(KeskImmediate, RefusedArgumentsSendAndWriteNothing)
{
    install(20, "imm20");
    Data d;
    // A length of 3 with no bytes behind it, which must be refused as a value.
    kesk_datum_t hollow{nullptr, 3};
    kesk_datum_list_t good[] = {{&d.dk1, &d.dv1}};
    // The first entry is valid and only the second is not. If entries were handled one at a time,
    // k1 would be sent or stored before the refusal, so this shows that the whole list is checked
    // first.
    kesk_datum_list_t bad[] = {{&d.dk1, &d.dv1}, {&d.dk2, nullptr}};
    kesk_list_op_t bad_ops[] = {{KESK_OP_STORE, &d.dk1, &d.dv1}, {KESK_OP_STORE, &d.dk2, &hollow}};
    struct Row {
        const char *what;
        std::function<u32()> call;
        u32 rc;
    } rows[] = {
        {"store, NULL key", [&] { return fu_tenx_kesk_store(1, 20, nullptr, &d.dv1); }, FU_ERR_BAD_ARG},
        {"store, length without bytes", [&] { return fu_tenx_kesk_store(1, 20, &d.dk1, &hollow); }, FU_ERR_BAD_ARG},
        {"delete, NULL key", [&] { return fu_tenx_kesk_delete(1, 20, nullptr); }, FU_ERR_BAD_ARG},
        {"store list, NULL list", [&] { return fu_tenx_kesk_store_list(1, 20, nullptr, 1); }, FU_ERR_BAD_ARG},
        {"store list, NULL value", [&] { return fu_tenx_kesk_store_list(1, 20, bad, 2); }, FU_ERR_BAD_ARG},
        {"store list, over 16384", [&] { return fu_tenx_kesk_store_list(1, 20, good, 16385); }, FU_ERR_BAD_ARG},
        {"delete list, own type 3", [&] { return fu_tenx_kesk_delete_list(1, 3, good, 1); }, FU_ERR_BAD_ARG},
        {"delete list, type 0", [&] { return fu_tenx_kesk_delete_list(1, 0, good, 1); }, FU_ERR_BAD_ARG},
        {"delete list, other tenx's type 1", [&] { return fu_tenx_kesk_delete_list(2, 1, good, 1); },
         FU_ERR_BAD_ARG},
        {"delete list, runtime not open", [&] { return fu_tenx_kesk_delete_list(1, 1, good, 1); }, FU_ERR_BAD_ARG},
        {"list ops, hollow value", [&] { return fu_tenx_kesk_list_ops(1, 20, bad_ops, 2); }, FU_ERR_BAD_ARG},
        {"list ops, NULL array", [&] { return fu_tenx_kesk_list_ops(1, 20, nullptr, 2); }, FU_ERR_BAD_ARG},
        {"batch, NULL handle", [&] { return fu_kesk2_list_ops(nullptr, bad_ops, 1); }, FU_ERR_BAD_ARG},
        {"batch, over 65535", [&] { return fu_kesk2_list_ops(kesk_entry(1, 20)->service, bad_ops, 65536); },
         FU_ERR_BAD_ARG},
    };
    put(20, "k0", "v0");
    // Each refusal is checked in three ways: no message sent, no further store call recorded, and
    // k0=v0 still the only content.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        pavo_ctl_reset();
        u32 calls = kesk_ctl_record_count();
        EXPECT_EQ(quiet(r.call), r.rc);
        EXPECT_EQ(pavo_ctl_sent_count(), 0u);
        EXPECT_EQ(kesk_ctl_record_count(), calls);
        EXPECT_EQ(dump(uri(20)), (Pairs{{"k0", "v0"}}));
    }
    kelvo_test::assert_seen();
}

TEST_F(KeskImmediate, OtherOpsRefusedInTheFirstGenerationDeletedInTheSecond)
{
    Data d;
    // Op 2 is neither store nor delete. The valid store in front of it shows whether the list is
    // refused as a whole.
    kesk_list_op_t ops[] = {{KESK_OP_STORE, &d.dk1, &d.dv1}, {2, &d.dk0, nullptr}};

    install(20, "gen1");
    put(20, "k0", "v0");
    EXPECT_EQ(quiet([&] { return fu_tenx_kesk_list_ops(1, 20, ops, 2); }), FU_ERR_BAD_ARG);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_EQ(dump(uri(20)), (Pairs{{"k0", "v0"}}));
    kelvo_test::assert_seen();

    install(21, "gen2", true);
    put(21, "k0", "v0");
    // Taken after put(), so that its direct store is not among the calls listed below.
    u32 mark = kesk_ctl_record_count();
    EXPECT_EQ(fu_tenx_kesk_list_ops(1, 21, ops, 2), FU_OK);
    // The unknown op is mirrored as a delete, "21-k0", and k0 is gone from the store as well, so
    // both sides treat it alike.
    EXPECT_EQ(mirrored(), (Records{"21+k1=v1", "21-k0"}));
    EXPECT_EQ(dump(uri(21)), (Pairs{{"k1", "v1"}}));
    EXPECT_FALSE(kelvo_test::assert_seen());
    // One batch of the store and its two operations: 2 x 20 + 10 + 30 bytes.
    std::vector<std::string> fns;
    kesk_ctl_call_t c;
    for (u32 i = mark; kesk_ctl_record_get(i, &c) == 0; ++i) {
        fns.push_back(c.fn);
        if (std::strcmp(c.fn, "kesk2_ops_init") == 0) {
            EXPECT_EQ(c.items, 80u);
        }
        if (std::strcmp(c.fn, "kesk2_ops_exec") == 0 || std::strcmp(c.fn, "kesk2_ops_addlist") == 0) {
            EXPECT_EQ(c.items, 2u);
        }
    }
    // The exact sequence matters: both operations go into one list and one exec, not into a batch
    // for each.
    EXPECT_EQ(fns, (std::vector<std::string>{"kesk2_ops_init", "kesk2_ops_add_db", "kesk2_ops_addlist",
                                             "kesk2_ops_exec"}));
    // The caller's array is left as it was.
    EXPECT_EQ(ops[1].op, 2u);
}

TEST_F(KeskImmediate, BatchSetUpFailuresRunNothing)
{
    install(20, "gen2", true);
    Data d;
    kesk_list_op_t ops[] = {{KESK_OP_STORE, &d.dk1, &d.dv1}};
    void *h = kesk_entry(1, 20)->service;
    // A failure in any step before the exec must come back as the result with no exec made and the
    // store still empty.
    for (const char *fn : {"kesk2_ops_init", "kesk2_ops_add_db", "kesk2_ops_addlist"}) {
        SCOPED_TRACE(fn);
        ASSERT_EQ(kesk_ctl_fail_next(fn, SYSERR_KESK_IO), 0);
        u32 execs = kesk_ctl_call_count("kesk2_ops_exec");
        EXPECT_EQ(quiet([&] { return fu_kesk2_list_ops(h, ops, 1); }), SYSERR_KESK_IO);
        EXPECT_EQ(kesk_ctl_call_count("kesk2_ops_exec"), execs);
        EXPECT_TRUE(dump(uri(20)).empty());
    }
    // The armed failure applies to one call only, so the repeat with the same handle and array
    // succeeds and stores k1.
    ASSERT_EQ(kesk_ctl_fail_next("kesk2_ops_exec", SYSERR_KESK_IO), 0);
    EXPECT_EQ(fu_kesk2_list_ops(h, ops, 1), SYSERR_KESK_IO);
    EXPECT_EQ(fu_kesk2_list_ops(h, ops, 1), FU_OK);
    EXPECT_EQ(dump(uri(20)), (Pairs{{"k1", "v1"}}));
}

// The mirror goes out before the local write, so a failed write leaves its record already sent.
// Exactly one record is expected: no second message takes it back.
TEST_F(KeskImmediate, LocalFailureAfterTheMirrorIsNotCalledBack)
{
    install(20, "imm20");
    Data d;
    ASSERT_EQ(kesk_ctl_fail_next("kesk2_store", SYSERR_KESK_IO), 0);
    EXPECT_EQ(quiet([&] { return fu_tenx_kesk_store(1, 20, &d.dk1, &d.dv1); }), SYSERR_KESK_IO);
    EXPECT_EQ(mirrored(), (Records{"20+k1=v1"}));
    EXPECT_TRUE(dump(uri(20)).empty());
    // A delete of a missing key gives the store's code, after its mirror.
    pavo_ctl_reset();
    EXPECT_EQ(quiet([&] { return fu_tenx_kesk_delete(1, 20, &d.dkx); }), SYSERR_KESK_KEY_NOT_FOUND);
    EXPECT_EQ(mirrored(), (Records{"20-kx"}));
}

// The counterpart of the refused delete lists: with both stores installed, types 1 and 2 are
// accepted for their own tenx. Each pass removes k0 only and mirrors one record, such as "1-k0"
// for the runtime store.
TEST_F(KeskImmediate, DeleteListOfTheOwnRuntimeAndConfigStores)
{
    install(FU_KESK_TYPE_RUNTIME, "rt");
    install(FU_KESK_TYPE_CONFIG, "cfg");
    Data d;
    for (u32 type : {FU_KESK_TYPE_RUNTIME, FU_KESK_TYPE_CONFIG}) {
        SCOPED_TRACE(type);
        pavo_ctl_reset();
        put(type, "k0", "v0");
        put(type, "k1", "v1");
        kesk_datum_list_t l[] = {{&d.dk0, nullptr}};
        EXPECT_EQ(fu_tenx_kesk_delete_list(1, type, l, 1), FU_OK);
        EXPECT_EQ(dump(uri(type)), (Pairs{{"k1", "v1"}}));
        EXPECT_EQ(mirrored(), (Records{std::to_string(type) + "-k0"}));
    }
}

}  // namespace

namespace {

// The unsaved records of a finished commit are purged before an immediate
// write of the config or runtime store, so that a restart's replay does not
// undo the write.
class KeskImmediateUnsaved : public KeskImmediate {
  protected:
    // The base fixture must be up before the stores are installed. TearDown goes the other way and
    // cleans the context while the base environment still stands.
    void SetUp() override
    {
        KeskImmediate::SetUp();
        install(FU_KESK_TYPE_RUNTIME, "rt");
        install(FU_KESK_TYPE_CONFIG, "cfg");
        fu_fsm_context_init(&ctx);
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&ctx);
        KeskImmediate::TearDown();
    }
    // Runs an add through a whole commit, which writes the store and leaves the unsaved records
    // that replay() reads. The key and value are handed over as copies and are not freed here.
    void commit_add(u32 type, const std::string &k, const std::string &v)
    {
        kesk_datum_t *key = nullptr, *value = nullptr;
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        fu_kesk_datum_copy(&kd, &key);
        fu_kesk_datum_copy(&vd, &value);
        ASSERT_EQ(fu_tenx_add_kesk_data(1, &ctx, type, key, 1, value, 1), FU_OK);
        ASSERT_EQ(quiet([&] { return fu_kesk_write(&ctx, nullptr, nullptr); }), FU_OK);
    }
    // Same path for a delete. The key must already be in the store for the case to mean anything,
    // so callers put() it first.
    void commit_delete(u32 type, const std::string &k)
    {
        kesk_datum_t kd = kelvo_test::kesk_datum(k);
        ASSERT_EQ(fu_tenx_add_kesk_key_to_delete(1, &ctx, type, &kd, 0), FU_OK);
        ASSERT_EQ(quiet([&] { return fu_kesk_write(&ctx, nullptr, nullptr); }), FU_OK);
    }
    // The restart's replay of the records.
    static void replay()
    {
        void *r = fu_global.kesk_runtime.service, *c = fu_global.kesk_config.service;
        quiet([&] {
            EXPECT_EQ(fu_restore_unsaved_config_adds(r, c), FU_OK);
            EXPECT_EQ(fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_RUNTIME, 0, r, r), FU_OK);
            EXPECT_EQ(fu_restore_unsaved_deletes(FU_KESK_UNSAVED_DEL_ID_CONFIG, 0, r, c), FU_OK);
            return FU_OK;
        });
    }
    static std::string config(const std::string &k) { return kelvo_test::kesk_value(uri(2).c_str(), k); }
    static std::string runtime(const std::string &k) { return kelvo_test::kesk_value(uri(1).c_str(), k); }
    fu_fsm_context_t ctx;
};

TEST_F(KeskImmediateUnsaved, ReplayDoesNotUndoALaterImmediateWrite)
{
    Data d;
    std::string x = "X";
    kesk_datum_t dx = kelvo_test::kesk_datum(x);
    // Without an immediate write the replay repeats the commit.
    commit_add(2, "X", "1");
    // A direct delete leaves the unsaved records alone, so the replay brings X back as 1. This
    // proves that the records exist and that the next case passes because of the purge.
    kesk2_delete(kesk_entry(1, 2)->service, &dx, 1);
    replay();
    EXPECT_EQ(config("X"), "1");

    commit_add(2, "X", "1");
    // The same delete through the immediate operation purges the record first, so the replay has
    // nothing to bring back.
    EXPECT_EQ(fu_tenx_kesk_delete(1, 2, &dx), FU_OK);
    replay();
    EXPECT_EQ(config("X"), "<none>");

    // A runtime delete of the commit, then an immediate store of the key.
    put(1, "R", "1");
    commit_delete(1, "R");
    std::string r = "R", two = "2";
    kesk_datum_t dr = kelvo_test::kesk_datum(r), d2 = kelvo_test::kesk_datum(two);
    EXPECT_EQ(fu_tenx_kesk_store(1, 1, &dr, &d2), FU_OK);
    replay();
    EXPECT_EQ(runtime("R"), "2");

    // A config delete of the commit, then an immediate list store of it.
    put(2, "k1", "old");
    commit_delete(2, "k1");
    kesk_datum_list_t l[] = {{&d.dk1, &d.dv1}};
    // The list store has to purge as the single store does. Otherwise the replayed delete would
    // take away the new k1=v1.
    EXPECT_EQ(fu_tenx_kesk_store_list(1, 2, l, 1), FU_OK);
    replay();
    EXPECT_EQ(config("k1"), "v1");
}

TEST_F(KeskImmediateUnsaved, ReplayDoesNotRefillARecreatedConfigStore)
{
    commit_add(2, "X", "1");
    commit_add(2, "Y", "2");
    // Recreating the store must drop the pending adds too. If they were kept, the replay would put
    // X=1 and Y=2 into the empty store.
    EXPECT_EQ(quiet([] { return fu_tenx_kesk_destroy_n_recreate(1, 2); }), FU_OK);
    replay();
    EXPECT_TRUE(kelvo_test::kesk_pairs(uri(2)).empty());
}

}  // namespace
