// Whole-store actions: destroy-and-recreate and snapshot on the active (the
// standby told first, in every active-like state, with the exact 32 bytes),
// refused actions that send and touch nothing, failed copies and source
// resets that leave the target open, and the standby's dispatch of received
// action messages onto the source tenx's stores and their lazy-write copies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fsm_sup_dep.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "pavo_ctl.h"
#include "standin_journal_ctl.h"

namespace {

using kelvo_test::kesk_desc;
using kelvo_test::kesk_entry;
using Pairs = std::map<std::string, std::string>;

constexpr u32 kSyncQ = kelvo_test::kKeskSyncQ;
constexpr u32 kLazyFlags = FU_KESK_FLAG_LAZY_WRITE;

// The words of a message as the standby reads them.
std::vector<u32> words_of(const u8 *p, u32 len)
{
    // A length that is not a multiple of 4 loses its tail here, which is why actions_sent checks
    // for exactly 32 bytes.
    std::vector<u32> w(len / 4);
    for (u32 i = 0; i < w.size(); i++) {
        u32 v;
        // The bytes are copied rather than read through a cast pointer, because the payload need
        // not be aligned for a u32.
        std::memcpy(&v, p + 4 * i, 4);
        w[i] = ntohl(v);
    }
    return w;
}

// Reads a store by its URI and not through an entry's handle, so content can be checked even when
// the entry is closed.
Pairs dump(const std::string &uri)
{
    return kelvo_test::kesk_pairs(uri);
}

// Installs four stores for tenx 1: types 20 and 21 plain, 22 and 23 with the lazy-write flag.
// Tests fill them through the entries' handles, run an action, then compare the messages sent and
// the content found under each URI.
class KeskActions : public kelvo_test::KeskSyncEnv {
  protected:
    void SetUp() override
    {
        KeskSyncEnv::SetUp();
        // The configuration URIs are set before the installs, and lz_uri builds the names of the
        // lazy-write copies from the running one.
        hadro_ctl_set_cfg_uris(2, "flash:/run2/", "flash:/start2/", "flash:/dbg2/");
        for (u32 type : {20u, 21u})
            install(1, type, 0);
        for (u32 type : {22u, 23u})
            install(1, type, kLazyFlags);
        kelvo_test::assert_seen();
    }
    void install(u16 tenx, u32 type, u32 flags)
    {
        // The descriptor gets only a pointer to the name, so the string is kept in the fixture. A
        // std::map does not move its elements when others are added, so earlier pointers stay
        // valid. Type 20 gives "app20" for tenx 1 and "t2app20" for tenx 2.
        std::string &name = names_[kesk_hash_key(tenx, type)];
        name = (tenx == 1 ? "app" : "t" + std::to_string(tenx) + "app") + std::to_string(type);
        fu_global_kesk_service_t d = kesk_desc(type, name.c_str(), flags);
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        // A failed ASSERT in a helper leaves only the helper. The test goes on, so a later failure
        // may have its cause here.
        ASSERT_EQ(rc, FU_OK);
    }
    static void put(void *handle, const std::string &k, const std::string &v)
    {
        kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(handle, &kd, &vd), 0u);
    }
    static std::string uri(u32 type, u16 tenx = 1) { return kesk_entry(tenx, type)->uri; }
    // The lazy-write copy's URI: the store's name and "_lz" under the
    // running-configuration URI.
    static std::string lz_uri(u32 type)
    {
        // For type 22 the name is "app22_lz".
        std::string name = std::string(kesk_entry(1, type)->name) + "_lz";
        return hadro_uri_complete(hadro_running_cfg_uri_get(), hadro_file_prefix_get(), name.c_str());
    }
    // Takes the lazy-write copy of a flagged store as global sync does.
    static void open_lazy_copy(u32 type)
    {
        fu_kesk_entry_t *e = kesk_entry(1, type);
        // The snapshot comes before the open, so the copy starts with what the main store holds at
        // that moment. Later writes to one do not show in the other.
        ASSERT_EQ(kesk_snapshot(e->service, 0, lz_uri(type).c_str()), 0u);
        u32 code = 0;
        e->lz_service = kesk_open(lz_uri(type).c_str(), &code);
        ASSERT_NE(e->lz_service, nullptr);
    }
    // The 1528 messages sent since the last reset, as words.
    static std::vector<std::vector<u32>> actions_sent()
    {
        std::vector<std::vector<u32>> out;
        for (u32 i = 0; i < pavo_ctl_sent_count(); i++) {
            const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
            // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function
            // that returns a value.
            EXPECT_EQ(s->opcode, FU_KESK_SYNC_ACTIONS_OPCODE);
            EXPECT_EQ(s->sap, kSyncQ);
            EXPECT_EQ(s->len, 32u);
            out.push_back(words_of(s->payload, s->len));
        }
        return out;
    }
    // Index in the call journal of the first store call from index from on.
    static int32_t first_store_call(u32 from) { return standin_journal_ctl_find("kesk", nullptr, from); }

    // A received actions message from a queue of the tenx, dispatched.
    static u32 dispatch(const void *payload, u32 len, u32 src_tenx = 1)
    {
        pavo_ctl_msg_t m{};
        m.opcode = FU_KESK_SYNC_ACTIONS_OPCODE;
        m.payload = payload;
        m.len = len;
        m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
        m.sync_event = PAVO_EVENT_ENQUEUE_COMMIT;
        // The source tenx travels in the address, shifted left by two bits, and not in the
        // payload: tenx 1 gives 4 and tenx 6 gives 24.
        m.saddr = pavo_addr_t{src_tenx << 2, kSyncQ};
        fu_fsm_event_t ev{};
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSyncQ;
        EXPECT_EQ(pavo_ctl_make_received(kSyncQ, &m, &ev.msg), 0);
        return fu_sync_kesk_actions_to_standby_apply(&ev);
    }
    static std::vector<u8> action_bytes(u32 action, u32 arg1, u32 arg2, u32 operations = 1)
    {
        // Eight words, sent high byte first. The caller chooses the operation count in word 3, the
        // action in word 5 and its arguments in words 6 and 7. Destroying store 20 gives 0, 1, 1,
        // 1, 12, 4, 20, 0.
        u32 w[8] = {0, 1, 1, operations, 12, action, arg1, arg2};
        std::vector<u8> b(32);
        for (int i = 0; i < 8; i++) {
            u32 v = htonl(w[i]);
            std::memcpy(b.data() + 4 * i, &v, 4);
        }
        return b;
    }

    // Keyed by tenx and type together, so the same type installed for two tenxes keeps two
    // separate names.
    std::map<u32, std::string> names_;
};

TEST_F(KeskActions, DestroyAndRecreateTellsTheStandbyFirstInEveryActiveLikeState)
{
    // A message needs both sync switched on and an active-like state. States 4 and 5 count as
    // such, state 2 does not, and an active with sync off stays silent. The store is recreated in
    // all five rows.
    struct Row {
        u32 sync;
        u32 state;
        bool sent;
    } rows[] = {{1, FU_APP_STATE_ACTIVE, true}, {1, 4, true}, {1, 5, true}, {0, FU_APP_STATE_ACTIVE, false},
                {1, 2, false}};
    for (const Row &r : rows) {
        // The trace number joins both inputs: state 4 with sync on shows as 41.
        SCOPED_TRACE(r.state * 10 + r.sync);
        pavo_ctl_reset();
        // Sync is switched off first because the setting would otherwise carry over from the row
        // before.
        fu_sync_kesk_to_standby_disable();
        if (r.sync)
            fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        fu_global.app_state[0] = r.state;
        put(kesk_entry(1, 20)->service, "a", "1");
        // Taken after the put, so that its own store call is not mistaken for the first one of the
        // action.
        u32 from = standin_journal_ctl_count();
        EXPECT_EQ(fu_tenx_kesk_destroy_n_recreate(1, 20), FU_OK);
        auto sent = actions_sent();
        if (r.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], (std::vector<u32>{0, 1, 1, 1, 12, 4, 20, 0}));
            int32_t send = standin_journal_ctl_find("pavo", "pavo_send", from);
            // Without this check a send that was not found would give a negative index and pass
            // the order check below.
            ASSERT_GE(send, 0);
            EXPECT_LT(send, first_store_call(from));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        ASSERT_NE(kesk_entry(1, 20)->service, nullptr);
        EXPECT_TRUE(dump(uri(20)).empty());
        put(kesk_entry(1, 20)->service, "b", "2");  // open again
        EXPECT_EQ(dump(uri(20)), (Pairs{{"b", "2"}}));
    }
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskActions, SnapshotMovesTheSourceIntoTheTargetAndEmptiesTheSource)
{
    put(kesk_entry(1, 20)->service, "a", "1");
    put(kesk_entry(1, 20)->service, "b", "2");
    put(kesk_entry(1, 21)->service, "old", "x");
    // This pair must be gone afterwards: a snapshot replaces the target's content and does not
    // merge into it.
    u32 from = standin_journal_ctl_count();
    EXPECT_EQ(fu_tenx_kesk_snapshot(1, 20, 21), FU_OK);
    auto sent = actions_sent();
    ASSERT_EQ(sent.size(), 1u);
    // Action 3 carries the source first and the target second.
    EXPECT_EQ(sent[0], (std::vector<u32>{0, 1, 1, 1, 12, 3, 20, 21}));
    EXPECT_LT(standin_journal_ctl_find("pavo", "pavo_send", from), first_store_call(from));
    EXPECT_EQ(dump(uri(21)), (Pairs{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(dump(uri(20)).empty());
    // Both open on their new content.
    put(kesk_entry(1, 20)->service, "c", "3");
    put(kesk_entry(1, 21)->service, "d", "4");
    EXPECT_EQ(dump(uri(20)), (Pairs{{"c", "3"}}));
    // The three are a and b from the copy plus the new d, so the write went into the copied
    // content.
    EXPECT_EQ(dump(uri(21)).size(), 3u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskActions, TenxAwareServiceTellsFromTheTenxQueue)
{
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    install(2, 20, 0);
    pavo_ctl_set_tenx_q(kSyncQ, 1, 77);
    put(kesk_entry(2, 20)->service, "a", "1");
    EXPECT_EQ(fu_tenx_kesk_destroy_n_recreate(2, 20), FU_OK);
    // actions_sent is not used here because it expects the common queue, while this message must
    // go to the tenx's own queue 77.
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_sent_get(0)->sap, 77u);
    EXPECT_TRUE(dump(uri(20, 2)).empty());

    // No queue for the tenx: nothing sent, the action still done.
    pavo_ctl_reset();
    put(kesk_entry(2, 20)->service, "b", "2");
    // Failing to find the queue costs only the message: the failure is printed, the call still
    // returns FU_OK and the store is emptied.
    ASSERT_EQ(pavo_ctl_fail_next("pavo_get_tenx_q", -1, EINVAL), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_kesk_destroy_n_recreate(2, 20), FU_OK);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pavo_get_tenx_q()failure"), std::string::npos);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_TRUE(dump(uri(20, 2)).empty());
}

TEST_F(KeskActions, RefusedActionsSendAndTouchNothing)
{
    put(kesk_entry(1, 20)->service, "a", "1");
    // Store 21 stays installed but is not open, which differs from type 30, never installed. The
    // handle is cleared as well, since it must not be used after the close.
    kesk2_close(kesk_entry(1, 21)->service);
    kesk_entry(1, 21)->service = nullptr;
    // The codes tell the refusals apart. Type 19 and a foreign tenx are bad arguments, type 30 is
    // not found in the table, and 21 is found but not open. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct Row {
        const char *what;
        u32 (*call)();
        u32 rc;
    } rows[] = {
        {"destroy, not installed", [] { return fu_tenx_kesk_destroy_n_recreate(1, 19); }, FU_ERR_BAD_ARG},
        {"destroy, other tenx", [] { return fu_tenx_kesk_destroy_n_recreate(2, 20); }, FU_ERR_BAD_ARG},
        {"snapshot from 19", [] { return fu_tenx_kesk_snapshot(1, 19, 20); }, FU_ERR_BAD_ARG},
        {"snapshot to 19", [] { return fu_tenx_kesk_snapshot(1, 20, 19); }, FU_ERR_BAD_ARG},
        {"snapshot onto itself", [] { return fu_tenx_kesk_snapshot(1, 20, 20); }, FU_ERR_BAD_ARG},
        {"snapshot to a store not installed", [] { return fu_tenx_kesk_snapshot(1, 20, 30); }, FU_ERR_HT_NOT_FOUND},
        {"snapshot from a store not installed", [] { return fu_tenx_kesk_snapshot(1, 30, 20); }, FU_ERR_HT_NOT_FOUND},
        {"snapshot from a closed store", [] { return fu_tenx_kesk_snapshot(1, 21, 20); }, FU_ERR_KESK_NOT_OPEN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        pavo_ctl_reset();
        // Taken anew for each row and compared before dump reads the store again, so only calls
        // made by the action itself could change it.
        u32 calls = kesk_ctl_record_count();
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(), r.rc);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pavo_ctl_sent_count(), 0u);
        EXPECT_EQ(kesk_ctl_record_count(), calls);
        EXPECT_EQ(dump(uri(20)), (Pairs{{"a", "1"}}));
    }
    kelvo_test::assert_seen();
}

TEST_F(KeskActions, FailedCopyOrSourceResetLeavesTheTargetOpen)
{
    put(kesk_entry(1, 20)->service, "a", "1");
    put(kesk_entry(1, 21)->service, "old", "x");
    // The copy fails: the target was destroyed before it, so it is open and
    // empty; the source keeps its content and stays open.
    ASSERT_EQ(kesk_ctl_fail_next("kesk_snapshot", SYSERR_KESK_IO), 0);
    // The store's own error code is passed on unchanged.
    EXPECT_EQ(fu_tenx_kesk_snapshot(1, 20, 21), SYSERR_KESK_IO);
    EXPECT_TRUE(kelvo_test::assert_seen());
    ASSERT_NE(kesk_entry(1, 21)->service, nullptr);
    EXPECT_TRUE(dump(uri(21)).empty());
    // A non-null handle alone does not prove much, so a write shows that the target can really be
    // used.
    put(kesk_entry(1, 21)->service, "new", "y");
    EXPECT_EQ(dump(uri(20)), (Pairs{{"a", "1"}}));
    // Shows that the source is still open and gives the next snapshot a second pair to copy.
    put(kesk_entry(1, 20)->service, "b", "2");

    // The source cannot be opened again: the target holds the copy and is
    // open, the source is closed.
    ASSERT_EQ(kesk_ctl_fail_next("kesk_open", SYSERR_KESK_IO), 0);
    // Both calls are made to fail, so the source can be neither opened nor created again.
    ASSERT_EQ(kesk_ctl_fail_next("kesk_create", SYSERR_KESK_IO), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_kesk_snapshot(1, 20, 21), SYSERR_KESK_IO);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(kesk_entry(1, 20)->service, nullptr);
    ASSERT_NE(kesk_entry(1, 21)->service, nullptr);
    // The pair "new" written above is gone, so the target was emptied again before this second
    // copy.
    EXPECT_EQ(dump(uri(21)), (Pairs{{"a", "1"}, {"b", "2"}}));
    put(kesk_entry(1, 21)->service, "c", "3");
}

TEST_F(KeskActions, StandbyDispatchActsOnLazyCopiesOfTheSourceTenx)
{
    // The bytes an active sends for a snapshot of 22 into 23 (it acts on its
    // main stores, both empty).
    EXPECT_EQ(fu_tenx_kesk_snapshot(1, 22, 23), FU_OK);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    const pavo_ctl_sent_t *sent = pavo_ctl_sent_get(0);
    std::vector<u8> snap(sent->payload, sent->payload + sent->len);
    // This also ties the helper to what an active really sends, so the messages built by hand
    // further down have the same form.
    EXPECT_EQ(snap, action_bytes(FU_KESK_SYNC_ACTION_SNAPSHOT, 22, 23));

    // From here on the same process plays the standby.
    fu_global.app_state[0] = 2;
    pavo_ctl_reset();
    // These pairs are written before the copies are taken, so each copy starts with its main
    // store's pair.
    put(kesk_entry(1, 22)->service, "main22", "m");
    put(kesk_entry(1, 23)->service, "main23", "m");
    open_lazy_copy(22);
    open_lazy_copy(23);
    // Written to the copy alone, this pair tells the copy's content from that of the main store.
    put(kesk_entry(1, 22)->lz_service, "lazy22", "l");
    put(kesk_entry(1, 20)->service, "a", "1");

    EXPECT_EQ(dispatch(snap.data(), 32), FU_OK);
    // Copy 23 now holds what copy 22 held, and its own "main23" is gone. The main stores 22 and 23
    // keep their pairs, so for flagged stores a snapshot on the standby moves only the copies.
    EXPECT_EQ(dump(lz_uri(23)), (Pairs{{"main22", "m"}, {"lazy22", "l"}}));
    EXPECT_TRUE(dump(lz_uri(22)).empty());
    EXPECT_EQ(dump(uri(22)), (Pairs{{"main22", "m"}}));
    EXPECT_EQ(dump(uri(23)), (Pairs{{"main23", "m"}}));
    ASSERT_NE(kesk_entry(1, 22)->lz_service, nullptr);
    ASSERT_NE(kesk_entry(1, 23)->lz_service, nullptr);
    put(kesk_entry(1, 22)->lz_service, "x", "1");

    // Destroy-and-recreate of a flagged store: the store and its copy.
    auto recreate = action_bytes(FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE, 23, 0);
    // Unlike the snapshot, this action reaches the main store too, so both must be empty
    // afterwards.
    EXPECT_EQ(dispatch(recreate.data(), 32), FU_OK);
    EXPECT_TRUE(dump(uri(23)).empty());
    EXPECT_TRUE(dump(lz_uri(23)).empty());
    ASSERT_NE(kesk_entry(1, 23)->lz_service, nullptr);
    put(kesk_entry(1, 23)->lz_service, "y", "2");

    // Nothing done: no actions, unknown actions, short or missing payloads,
    // a source tenx outside 1 to 5; the failures give their code.
    struct Row {
        std::vector<u8> bytes;
        u32 len;
        u32 src_tenx;
        u32 rc;
    } rows[] = {
        {action_bytes(4, 20, 0, 0), 32, 1, FU_OK},
        {action_bytes(7, 20, 0), 32, 1, FU_OK},
        {action_bytes(4, 20, 0), 31, 1, FU_ERR_BAD_ARG},
        {{}, 0, 1, FU_ERR_BAD_ARG},
        {action_bytes(4, 20, 0), 32, 6, FU_ERR_BAD_ARG},
        {action_bytes(3, 20, 20), 32, 1, FU_ERR_BAD_ARG},
    };
    // Store 20 keeps its one pair through all rows; a destroy carried out by mistake would empty
    // it. An operation count of 0 and the unknown action 7 are passed over with FU_OK, while 31
    // bytes is one short. The last row is a valid message asking for a snapshot of 20 onto itself.
    for (Row &r : rows) {
        SCOPED_TRACE(r.len * 100 + r.src_tenx);
        EXPECT_EQ(dispatch(r.bytes.empty() ? nullptr : r.bytes.data(), r.len, r.src_tenx), r.rc);
        EXPECT_EQ(dump(uri(20)), (Pairs{{"a", "1"}}));
    }
    // Nothing was sent since the reset above: a standby carries out actions without sending them
    // on.
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_EQ(fu_sync_kesk_actions_to_standby_apply(nullptr), FU_ERR_BAD_ARG);

    // A failed action is the dispatch's result.
    auto missing = action_bytes(FU_KESK_SYNC_ACTION_SNAPSHOT, 20, 30);
    EXPECT_EQ(dispatch(missing.data(), 32), FU_ERR_HT_NOT_FOUND);
    kelvo_test::assert_seen();
}

TEST_F(KeskActions, StandbyActsOnTheTenxTheActiveNamed)
{
    fu_global.app_state[0] = 2;
    install(2, 20, 0);
    put(kesk_entry(1, 20)->service, "own", "1");
    put(kesk_entry(2, 20)->service, "other", "2");
    auto recreate = action_bytes(FU_KESK_SYNC_ACTION_DESTROY_N_RECREATE, 20, 0);
    // Both tenxes have a store of type 20, and only the source address, here tenx 2, decides which
    // one is emptied.
    EXPECT_EQ(dispatch(recreate.data(), 32, 2), FU_OK);
    EXPECT_TRUE(dump(uri(20, 2)).empty());
    EXPECT_EQ(dump(uri(20)), (Pairs{{"own", "1"}}));

    // The exported handlers act on the own tenx.
    fu_sync_kesk_actions_payload_t p;
    // The bytes are copied as received, so the handlers get the words still in network byte order.
    std::memcpy(&p, recreate.data(), 32);
    // The same bytes that emptied the store of tenx 2 through the dispatch now empty that of tenx
    // 1, because the payload names no tenx.
    EXPECT_EQ(fu_sync_kesk_destroy_n_create_action(&p), FU_OK);
    EXPECT_TRUE(dump(uri(20)).empty());
    put(kesk_entry(1, 20)->service, "a", "1");
    auto snap = action_bytes(FU_KESK_SYNC_ACTION_SNAPSHOT, 20, 21);
    std::memcpy(&p, snap.data(), 32);
    EXPECT_EQ(fu_sync_kesk_snapshot_action(&p), FU_OK);
    EXPECT_EQ(dump(uri(21)), (Pairs{{"a", "1"}}));
    EXPECT_EQ(fu_sync_kesk_snapshot_action(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_sync_kesk_destroy_n_create_action(nullptr), FU_ERR_BAD_ARG);
}

}  // namespace
