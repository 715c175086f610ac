// Standby apply of store sync messages: the gate, the sequence and its
// purges, the replay of store messages at once, the held shared-database
// chains and their drain, malformed and unlisted messages, and allocation
// failures in the middle of a drain.  Every message taken is released
// exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_log.h"
#include "fu_tilb.h"
#include "kesk_env.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "sync_payload.h"

namespace {

// The queue on which SetUp enables store sync; event() puts it in the event's sap, and the tests
// name it again when they drop a message by hand.
constexpr u32 kSyncQ = 40;
// SetUp installs two stores from this number: type 20 takes the ordinary adds and deletes, type 21
// carries the no-dedup flag.
constexpr u32 kAppType = 20;
using kelvo_test::Bytes;
using Group = kelvo_test::SyncGroup;

// The two flags place a message in its chain: 1, 0 opens one, 0, 0 continues it, 0, 1 ends it, and
// 1, 1 is a complete chain in one message.
Bytes payload(u32 seqno, u32 first, u32 last, const std::vector<Group> &groups)
{
    return kelvo_test::sync_payload(seqno, first, last, groups);
}

// A test builds bytes with payload(), which event() wraps in a live message and apply() hands to
// the standby apply. The outcome is then read in three places: the store content through app(),
// the held list through held(), and the ownership of the message through the pavo_ctl live and
// drop counts.
class KeskApply : public kelvo_test::KeskEnv {
  protected:
    // The order matters: the stores are set up first, and only then is the unit made standby and
    // sync enabled, so that each test starts at the point where the next message would be applied.
    void SetUp() override
    {
        KeskEnv::SetUp();
        // The table the base fixture leaves is destroyed and zeroed, so the initialization below
        // works on the stores listed here alone.
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
        // Static, so that the names stay valid after SetUp returns, and arrays rather than
        // literals because the descriptors take writable characters.
        static char rt[] = "rt", app[] = "app20", nd[] = "app21";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        // One list, so that the runtime store is sized for the unsaved
        // records of every store.
        fu_global_kesk_service_t d[] = {
            kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt),
            kelvo_test::kesk_desc(kAppType, app, 0, 64, 40000, "flash:/apps/"),
            kelvo_test::kesk_desc(kAppType + 1, nd, FU_KESK_FLAG_NO_DEDUP, 64, 64, "flash:/apps/"),
        };
        testing::internal::CaptureStdout();
        for (auto &x : d)
            ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &x), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        testing::internal::GetCapturedStdout();
        // Checked only after the capture has ended, so that a failure message reaches the real
        // output.
        ASSERT_EQ(rc, FU_OK);
        ASSERT_NE(kelvo_test::kesk_entry(1, kAppType), nullptr);
        ASSERT_NE(kelvo_test::kesk_entry(1, kAppType + 1), nullptr);
        // Kept as strings of their own, because the tests read store content by URI and not
        // through the entry.
        uri_ = kelvo_test::kesk_entry(1, kAppType)->uri;
        nd_uri_ = kelvo_test::kesk_entry(1, kAppType + 1)->uri;
        // Standby is the state in which the apply takes messages; the gate test below overrides it
        // row by row.
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        fu_sync_kesk_to_standby_disable();
        fu_sync_kesk_to_standby_seqno_clear();
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        // The result is unused: the call is there so that an assert raised during setup does not
        // count against the test.
        kelvo_test::assert_seen();
    }
    // Held messages go first, while the message layer is still up; the base fixture is torn down
    // last.
    void TearDown() override
    {
        // What a test left held is released as a restart releases it.
        fu_tilb_ha_recover_restart();
        fu_sync_kesk_to_standby_disable();
        fu_sync_kesk_to_standby_seqno_clear();
        KeskEnv::TearDown();
    }

    // The global holds the chain as an untyped pointer to its first node. The head is the newest
    // message, and null means that nothing is held.
    static pavo_ref_list_t *held() { return static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs); }
    static u32 held_count()
    {
        u32 n = 0;
        for (pavo_ref_list_t *p = held(); p; p = p->next)
            n++;
        return n;
    }

    // A mirrored message as the engine offers it.
    fu_fsm_event_t event(const Bytes &b, u32 sync = PAVO_EVENT_ENQUEUE_COMMIT, u32 opcode = FU_KESK_SYNC_OPCODE,
                         bool with_payload = true)
    {
        fu_fsm_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSyncQ;
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = opcode;
        // Without a payload both the pointer and the length are cleared, which differs from a
        // payload of zero bytes that still has an address.
        m.payload = with_payload ? b.data() : nullptr;
        m.len = with_payload ? (u32)b.size() : 0;
        m.sync_event = sync;
        // Tenx 1 is the one whose stores SetUp looks up.
        m.tenx_id = 1;
        // From here on the message counts as live and must be dropped exactly once, either by the
        // apply or by the test.
        EXPECT_EQ(pavo_ctl_make_received(kSyncQ, &m, &ev.msg), 0);
        return ev;
    }
    // The event is copied out after the call, so a test can still ask whether its message is live
    // once the apply has consumed it.
    u32 apply(const Bytes &b, fu_fsm_event_t *out = nullptr)
    {
        fu_fsm_event_t ev = event(b);
        u32 rc = fu_sync_kesk_to_standby_apply(&ev);
        if (out)
            *out = ev;
        return rc;
    }
    std::string app(const std::string &k) { return kelvo_test::kesk_value(uri_.c_str(), k); }

    std::string uri_, nd_uri_;
};

Group adds(u32 type, std::vector<std::pair<std::string, std::string>> r)
{
    return Group{type, FU_KESK_SYNC_OP_ADD_DATA, std::move(r)};
}

// Delete groups carry keys only, so the second half of each record is left empty.
Group dels(u32 type, std::vector<std::string> keys)
{
    Group g{type, FU_KESK_SYNC_OP_DELETE_KEYS, {}};
    for (auto &k : keys)
        g.records.push_back({k, ""});
    return g;
}

// This operation makes the apply hold the message for a later drain. The tests use it with type
// 30, which SetUp does not install as a store.
Group tilb_adds(u32 type, std::vector<std::pair<std::string, std::string>> r)
{
    return Group{type, FU_KESK_SYNC_OP_TILB_ADD_DATA, std::move(r)};
}

// Each row departs from an acceptable event in one respect only, so a row that got through would
// point at the one check that let it pass.
TEST_F(KeskApply, EventsNotForTheApplyAreLeftAlone)
{
    // The payload itself is well formed and starts a sequence, so nothing but the gate can keep
    // "k" out of the store.
    const Bytes b = payload(0, 1, 1, {adds(kAppType, {{"k", "v"}})});
    struct Row {
        const char *what;
        u32 state;
        bool sync_on;
        u32 sync_event;
        u32 opcode;
        u32 category;
    } rows[] = {
        {"active", FU_APP_STATE_ACTIVE, true, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE, FU_EVENT_CAT_PAVO_MSG},
        {"line card normal", FU_APP_STATE_LC_NORMAL, true, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
        {"line card upgrade", FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE, true, PAVO_EVENT_ENQUEUE_COMMIT,
         FU_KESK_SYNC_OPCODE, FU_EVENT_CAT_PAVO_MSG},
        {"sync off", FU_APP_STATE_STANDBY, false, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
        {"enqueue begin", FU_APP_STATE_STANDBY, true, PAVO_EVENT_ENQUEUE_BEGIN, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
        {"dequeue begin", FU_APP_STATE_STANDBY, true, PAVO_EVENT_DEQUEUE_BEGIN, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
        {"dequeue commit", FU_APP_STATE_STANDBY, true, PAVO_EVENT_DEQUEUE_COMMIT, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
        {"other opcode", FU_APP_STATE_STANDBY, true, PAVO_EVENT_ENQUEUE_COMMIT, 777, FU_EVENT_CAT_PAVO_MSG},
        {"not a message", FU_APP_STATE_STANDBY, true, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE,
         FU_EVENT_CAT_OTHER},
        {"whole-store action", FU_APP_STATE_STANDBY, true, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_ACTIONS_OPCODE,
         FU_EVENT_CAT_PAVO_MSG},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fu_global.app_state[0] = r.state;
        if (!r.sync_on)
            fu_sync_kesk_to_standby_disable();
        fu_fsm_event_t ev = event(b, r.sync_event, r.opcode);
        // Set after event() has run, because event() fills in the message category whatever the
        // row says.
        ev.category = r.category;
        EXPECT_EQ(fu_sync_kesk_to_standby_apply(&ev), FU_OK);
        // FU_OK, unlike FU_MSG_CONSUMED, leaves the message with the caller, hence the drop by
        // hand below.
        EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 1);
        EXPECT_EQ(app("k"), "<none>");
        pavo_drop(kSyncQ, &ev.msg);
        // Undoes the "sync off" row, so that the rows after it fail for their own reason and not
        // for that one.
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    }
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// After the sequence has been cleared, even number 0 is reported as a gap. That is harmless to the
// message, which is applied all the same; number 1 then follows without a report.
TEST_F(KeskApply, FirstMessageIsAGapOfZeroThenTheSequenceRuns)
{
    mirbo_ctl_reset();
    fu_fsm_event_t ev;
    EXPECT_EQ(apply(payload(0, 1, 1, {adds(kAppType, {{"a", "1"}})}), &ev), FU_MSG_CONSUMED);
    EXPECT_TRUE(kelvo_test::error_logged("Application crashed on active, freeing list\n"));
    EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 0);
    EXPECT_EQ(app("a"), "1");
    // The log is emptied again, as the line from the first message would otherwise satisfy the
    // next search.
    mirbo_ctl_reset();
    // Two groups in one message: the delete of "a" and the add of "b" must both take effect.
    EXPECT_EQ(apply(payload(1, 1, 1, {dels(kAppType, {"a"}), adds(kAppType, {{"b", "2"}})})), FU_MSG_CONSUMED);
    EXPECT_FALSE(kelvo_test::error_logged("Application crashed on active, freeing list\n"));
    EXPECT_EQ(app("a"), "<none>");
    EXPECT_EQ(app("b"), "2");
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskApply, StoreChainIsReplayedPayloadByPayload)
{
    // A chain of three payloads, each replayed when it arrives, each group in
    // its own commit, each message dropped after its last group.
    std::vector<std::string> vals;
    // Three values of 40000 bytes, the size also given in the store's descriptor, filled with 'x',
    // 'y' and 'z' so that a mix-up between payloads would show.
    for (int i = 0; i < 3; i++)
        vals.push_back(std::string(40000, (char)('x' + i)));
    const std::vector<Bytes> chain = {
        payload(0, 1, 0, {adds(kAppType, {{"big0", vals[0]}})}),
        payload(1, 0, 0, {adds(kAppType, {{"big1", vals[1]}}), adds(FU_KESK_TYPE_RUNTIME, {{"r", "1"}})}),
        payload(2, 0, 1, {adds(kAppType, {{"big2", vals[2]}}), dels(kAppType, {"big0"})}),
    };
    for (size_t i = 0; i < chain.size(); i++) {
        fu_fsm_event_t ev;
        ASSERT_EQ(apply(chain[i], &ev), FU_MSG_CONSUMED);
        EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 0);
        EXPECT_EQ(app("big" + std::to_string(i)), i == 2 ? vals[2] : vals[i]);
        // The key of the following payload must still be absent, and that of the current one
        // present, which shows that replay does not wait for the end of the chain.
        if (i + 1 < chain.size()) {
            EXPECT_EQ(app("big" + std::to_string(i + 1)), "<none>");
        }
    }
    // The last payload's second group deleted what the first payload had added, so deletes reach
    // back across messages of a chain.
    EXPECT_EQ(app("big0"), "<none>");
    EXPECT_EQ(app("big1"), vals[1]);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskApply, RepliesKeepTheActivesOrderZeroLengthsAndEmptyGroups)
{
    // A store without the merge of equal keys: the newest value wins as on
    // the active; empty key and value are legal; a group of count 0 commits
    // nothing and fails nothing.
    const Bytes b = payload(0, 1, 1,
                            {adds(kAppType + 1, {{"k", "new"}, {"k", "old"}}), adds(kAppType, {{"", ""}, {"e", ""}}),
                             adds(kAppType, {}), dels(kAppType, {})});
    EXPECT_EQ(apply(b), FU_MSG_CONSUMED);
    // The payload lists "new" before "old". A replay that simply overwrote in listed order would
    // leave "old" here.
    EXPECT_EQ(kelvo_test::kesk_value(nd_uri_.c_str(), "k"), "new");
    EXPECT_EQ(app(""), "");
    EXPECT_EQ(app("e"), "");
    // The empty key is deleted again like any other.
    EXPECT_EQ(apply(payload(1, 1, 1, {dels(kAppType, {""})})), FU_MSG_CONSUMED);
    EXPECT_EQ(app(""), "<none>");
    EXPECT_EQ(app("e"), "");
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskApply, RecordReadersMoveTheCursorPastEachRecord)
{
    // An add record ("abc" -> "xy"), then delete records of an empty key and
    // of "de", as one group lays them out.
    const Bytes b = payload(0, 1, 1, {adds(kAppType, {{"abc", "xy"}}), dels(kAppType, {"", "de"})});
    // The records start at byte 32, after a message header of 16 bytes and a group header of 16.
    u8 *const add = const_cast<u8 *>(b.data()) + 16 + 16;
    // The add record takes 4 + 3 + 4 + 2 = 13 bytes: a length and "abc", then a length and "xy".
    // The second group's header of 16 follows, so the first delete record is at byte 32 + 13 + 16
    // = 61.
    u8 *const del = add + 4 + 3 + 4 + 2 + 16;

    u8 *cursor = add;
    kesk_datum_t *key = nullptr, *value = nullptr;
    ASSERT_EQ(fu_sync_kesk_get_key_and_value(&cursor, &key, &value), FU_OK);
    EXPECT_EQ(cursor, add + 13);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(key->data), key->len), "abc");
    EXPECT_EQ(std::string(static_cast<char *>(value->data), value->len), "xy");
    EXPECT_NE(key->data, add + 4) << "the key is a copy";
    // The caller owns both data and has two blocks to free for each, the bytes and the datum.
    // These are the four allocations failed one by one below.
    for (kesk_datum_t *d : {key, value}) {
        FU_FREE(d->data);
        FU_FREE(d);
    }

    // A delete record's key points into the payload, an empty one too.
    cursor = del;
    kesk_datum_t k{};
    fu_sync_kesk_get_key(&cursor, &k);
    EXPECT_EQ(k.len, 0u);
    // An empty key is a length field alone: the pointer and the cursor both stop at del + 4, where
    // the length of "de" begins. That key then lies at del + 8 and ends at del + 10.
    EXPECT_EQ(k.data, del + 4);
    EXPECT_EQ(cursor, del + 4);
    fu_sync_kesk_get_key(&cursor, &k);
    EXPECT_EQ(k.len, 2u);
    EXPECT_EQ(k.data, del + 8);
    EXPECT_EQ(std::string(static_cast<char *>(k.data), k.len), "de");
    EXPECT_EQ(cursor, del + 10);

    // Each of the four allocations of an add failing: nothing is handed out
    // or left allocated, and the cursor is past the record all the same.
    for (u32 i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const u32 live = kolt_ctl_module_live_blocks(FU_UUID);
        // The cursor has to be put back for each round, since even a failed read moves it.
        cursor = add;
        // Lets i allocations succeed and fails the next one, so i = 0 hits the first and i = 3 the
        // last.
        kolt_ctl_fail_alloc(i, 1);
        const u32 rc = fu_sync_kesk_get_key_and_value(&cursor, &key, &value);
        // Disarmed before the checks, so that no later allocation can meet the failure.
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(rc, FU_ERR_NO_MEMORY);
        // On the first round key still holds the pointer freed above, so null here means that the
        // call itself cleared it.
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(cursor, add + 13);
        EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
    }
}

TEST_F(KeskApply, MalformedOrUnlistedMessagesAreDroppedOnceAndNothingReplayed)
{
    // The message is 52 bytes long: 32 of headers, then two records of 4 + 1 + 4 + 1 = 10. Cut to
    // 40 it ends within the value length of the first record; without its last byte only the value
    // of "b" is incomplete.
    Bytes good = payload(0, 1, 1, {adds(kAppType, {{"a", "1"}, {"b", "2"}})});
    struct Row {
        const char *what;
        Bytes bytes;
        bool with_payload;
    } rows[] = {
        {"key past the end", Bytes(good.begin(), good.begin() + 40), true},
        {"value past the end", Bytes(good.begin(), good.end() - 1), true},
        {"count above the records", payload(0, 1, 1, {adds(kAppType, {{"a", "1"}})}), true},
        {"fewer than 16 bytes", Bytes(good.begin(), good.begin() + 15), true},
        {"unknown op", payload(0, 1, 1, {Group{kAppType, 3, {}}}), true},
        {"no group", payload(0, 1, 1, {}), true},
        {"no payload", Bytes{}, false},
    };
    // A count above the records: the stated count is 2 for one record.
    rows[2].bytes[16 + 12 + 3] = 2;
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Taken anew for each row, so that a message dropped twice shows up as well as one never
        // dropped.
        const u32 drops = pavo_ctl_drop_count();
        fu_fsm_event_t ev = event(r.bytes, PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE, r.with_payload);
        // A message that cannot be used still counts as consumed, which tells the caller not to
        // drop it again.
        EXPECT_EQ(fu_sync_kesk_to_standby_apply(&ev), FU_MSG_CONSUMED);
        EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 0);
        EXPECT_EQ(pavo_ctl_drop_count(), drops + 1);
        // In the row without the last byte and the row with the raised count, the record of "a" is
        // whole. Its absence shows that a message is checked to its end before anything is stored.
        EXPECT_EQ(app("a"), "<none>");
        kelvo_test::assert_seen();
    }
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

// The chain is held rather than replayed, so consumed does not mean dropped here: the list owns
// both messages until the drain.
TEST_F(KeskApply, SharedDatabaseChainsAreHeldNewestFirstAndDrained)
{
    fu_fsm_event_t first, second;
    EXPECT_EQ(apply(payload(0, 1, 0, {tilb_adds(30, {{"a", "1"}})}), &first), FU_MSG_CONSUMED);
    EXPECT_EQ(apply(payload(1, 0, 1, {tilb_adds(30, {{"b", "2"}})}), &second), FU_MSG_CONSUMED);
    ASSERT_EQ(held_count(), 2u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&first.msg), 1);
    EXPECT_EQ(pavo_msg_id_get(&held()->msg), pavo_msg_id_get(&second.msg));
    // The node keeps the queue along with the message, since a drop needs both.
    EXPECT_EQ(held()->queue, kSyncQ);

    // The update notification drains them, the newest first, each dropped
    // right after its replay.
    const u32 drops = pavo_ctl_drop_count();
    // The notification is a message of its own and is not part of the list. The drain leaves it
    // live, and the test drops it.
    fu_fsm_event_t upd = event(Bytes{1, 2, 3, 4}, PAVO_EVENT_ENQUEUE_BEGIN, 900);
    EXPECT_EQ(fu_sync_kesk_event_list_drain(held(), &upd, 900), FU_OK);
    EXPECT_EQ(held(), nullptr);
    // Asserted before the two lookups below, which read the drop record at positions drops and
    // drops + 1.
    ASSERT_EQ(pavo_ctl_drop_count(), drops + 2);
    EXPECT_EQ(pavo_ctl_drop_get(drops)->msg_id, pavo_msg_id_get(&second.msg));
    EXPECT_EQ(pavo_ctl_drop_get(drops + 1)->msg_id, pavo_msg_id_get(&first.msg));
    pavo_drop(kSyncQ, &upd.msg);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

TEST_F(KeskApply, BadChainsStaleChainsAndGapsReleaseWhatTheyHold)
{
    // A continuation without its chain: asserted, dropped once.
    fu_fsm_event_t ev;
    // Neither flag combination nor sequence helps this message: it ends a chain while nothing is
    // held, so there is nothing to attach it to.
    EXPECT_EQ(apply(payload(0, 0, 1, {tilb_adds(30, {{"a", "1"}})}), &ev), FU_MSG_CONSUMED);
    EXPECT_TRUE(kelvo_test::assert_seen());
    EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 0);
    EXPECT_EQ(held_count(), 0u);

    // A chain whose notification never came is replaced by the next chain.
    fu_fsm_event_t stale, fresh;
    EXPECT_EQ(apply(payload(1, 1, 1, {tilb_adds(30, {{"a", "1"}})}), &stale), FU_MSG_CONSUMED);
    // The first flag starts a new chain, so the one message already held is dropped and the count
    // stays at one.
    EXPECT_EQ(apply(payload(2, 1, 1, {tilb_adds(30, {{"b", "2"}})}), &fresh), FU_MSG_CONSUMED);
    EXPECT_EQ(pavo_ctl_msg_is_live(&stale.msg), 0);
    ASSERT_EQ(held_count(), 1u);
    EXPECT_EQ(pavo_msg_id_get(&held()->msg), pavo_msg_id_get(&fresh.msg));

    // A gap drops what is held; the message itself is applied.
    EXPECT_EQ(apply(payload(7, 1, 1, {adds(kAppType, {{"g", "1"}})})), FU_MSG_CONSUMED);
    // Number 7 came after 2, so 3 to 6 never arrived and the held chain can no longer be relied on
    // to be complete.
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&fresh.msg), 0);
    EXPECT_EQ(app("g"), "1");
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

TEST_F(KeskApply, FailedCopyInAStoreReplayLeavesTheMessageToTheEngine)
{
    // Two groups with three records, so that a failure can also strike after the first group has
    // been committed.
    const Bytes b = payload(0, 1, 1, {adds(kAppType, {{"a", "1"}}), adds(kAppType, {{"b", "2"}, {"c", "3"}})});
    // Count the allocations of a clean replay, then fail each in turn.
    const u32 before = kolt_ctl_alloc_calls();
    ASSERT_EQ(apply(b), FU_MSG_CONSUMED);
    // One round for each allocation of the clean run, which covers every point where this replay
    // can run out of memory.
    const u32 n = kolt_ctl_alloc_calls() - before;
    for (u32 i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        // Every round repeats sequence number 0, so the sequence is cleared to put the message on
        // the same path as the clean run.
        fu_sync_kesk_to_standby_seqno_clear();
        // Built before the failure is armed, so that only the apply can meet it.
        fu_fsm_event_t ev = event(b);
        const u32 drops = pavo_ctl_drop_count();
        const u32 nodes = kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_ref_list_t);
        const u32 data = kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_data);
        kolt_ctl_fail_alloc(i, 1);
        const u32 rc = fu_sync_kesk_to_standby_apply(&ev);
        kolt_ctl_fail_alloc(0, 0);
        // Both outcomes are allowed, but each fixes who owns the message: consumed means dropped
        // once, anything else means still live and not dropped at all.
        if (rc == FU_MSG_CONSUMED) {
            EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 0);
            EXPECT_EQ(pavo_ctl_drop_count(), drops + 1);
        } else {
            EXPECT_EQ(rc, FU_ERR_NO_MEMORY);
            EXPECT_EQ(pavo_ctl_msg_is_live(&ev.msg), 1);
            EXPECT_EQ(pavo_ctl_drop_count(), drops);
            fu_pavo_drop(ev.sap, &ev.msg);  // as the engine does
        }
        // Whatever the outcome, no list node and no copied record may be left behind.
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_ref_list_t), nodes);
        EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_data), data);
        kelvo_test::assert_seen();
    }
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

TEST_F(KeskApply, FailedCopyInTheHeldDrainDropsThatMessageAndKeepsTheRest)
{
    fu_fsm_event_t upd = event(Bytes{1, 2, 3, 4}, PAVO_EVENT_ENQUEUE_BEGIN, 900);
    // The allocations of one held message's replay.
    EXPECT_EQ(apply(payload(0, 1, 1, {tilb_adds(30, {{"z", "9"}})})), FU_MSG_CONSUMED);
    const u32 a0 = kolt_ctl_alloc_calls();
    ASSERT_EQ(fu_sync_kesk_event_list_drain(held(), &upd, 900), FU_OK);
    // The messages held later have the same shape, one record with a key and a value of one byte,
    // so this figure holds for each of them.
    const u32 per_message = kolt_ctl_alloc_calls() - a0;
    // With a figure of zero the failure would strike the newest message instead of the second one.
    ASSERT_GT(per_message, 0u);
    fu_global.tilb_sync_msgs = nullptr;

    fu_fsm_event_t m[3];
    EXPECT_EQ(apply(payload(1, 1, 0, {tilb_adds(30, {{"a", "1"}})}), &m[0]), FU_MSG_CONSUMED);
    EXPECT_EQ(apply(payload(2, 0, 0, {tilb_adds(30, {{"b", "2"}})}), &m[1]), FU_MSG_CONSUMED);
    EXPECT_EQ(apply(payload(3, 0, 1, {tilb_adds(30, {{"c", "3"}})}), &m[2]), FU_MSG_CONSUMED);
    ASSERT_EQ(held_count(), 3u);
    // The newest replays; the copy of the next fails at its first allocation.
    const u32 nodes = kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_ref_list_t);
    // The replay of m[2] uses up the allocations let through, so the failure falls on the first
    // one made for m[1].
    kolt_ctl_fail_alloc(per_message, 1);
    const u32 rc = fu_sync_kesk_event_list_drain(held(), &upd, 900);
    kolt_ctl_fail_alloc(0, 0);
    EXPECT_EQ(rc, FU_ERR_NO_MEMORY);
    // The replayed m[2] and the failed m[1] are both dropped; m[0], which the drain had not
    // reached, stays live and becomes the head of the list.
    EXPECT_EQ(pavo_ctl_msg_is_live(&m[2].msg), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&m[1].msg), 0);
    EXPECT_EQ(pavo_ctl_msg_is_live(&m[0].msg), 1);
    ASSERT_EQ(held_count(), 1u);
    EXPECT_EQ(pavo_msg_id_get(&held()->msg), pavo_msg_id_get(&m[0].msg));
    // One node went with each of the two dropped messages. The third is released in TearDown.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_ref_list_t), nodes - 2);
    pavo_drop(kSyncQ, &upd.msg);
    kelvo_test::assert_seen();
}

}  // namespace
