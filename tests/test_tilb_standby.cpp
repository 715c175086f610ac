// Standby update handling of shared databases: a held chain drained by the
// mirrored update notification lands in the standby's database and the
// notification is never taken; events outside the gate write nothing; a
// create/delete notification too short for its message is not decoded; a
// failed write returns its code, writes nothing and leaks nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "error_log.h"
#include "fu_mem.h"
#include "kelvo_client.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "sync_payload.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::tilb_decl;
using kelvo_test::tilb_uri;

namespace {

constexpr u32 kOpc = 500;
constexpr u32 kCrDelOpc = 900;
constexpr u32 kSyncQ = 41;
using kelvo_test::Bytes;

// A store-sync payload of one whole chain with one shared-database add
// group of type.
Bytes tilb_chain(u32 seqno, u32 type, const std::vector<std::pair<std::string, std::string>> &records)
{
    return kelvo_test::sync_payload(seqno, 1, 1, {{type, FU_KESK_SYNC_OP_TILB_ADD_DATA, records}});
}

class TilbStandby : public kelvo_test::TilbEnv {
protected:
    void SetUp() override
    {
        TilbEnv::SetUp();
        ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs_, 0, kCrDelOpc)}), FU_OK);
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        fu_sync_kesk_to_standby_disable();
        fu_sync_kesk_to_standby_seqno_clear();
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    }
    void TearDown() override
    {
        fu_tilb_ha_recover_restart();
        fu_sync_kesk_to_standby_disable();
        fu_sync_kesk_to_standby_seqno_clear();
        fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
        TilbEnv::TearDown();
    }

    static u32 held_count()
    {
        u32 n = 0;
        for (auto *p = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs); p; p = p->next)
            n++;
        return n;
    }

    // A mirrored message as the engine offers it.
    fu_fsm_event_t event(const Bytes &b, u32 sync, u32 opcode)
    {
        fu_fsm_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.category = FU_EVENT_CAT_PAVO_MSG;
        ev.sap = kSyncQ;
        pavo_ctl_msg_t m;
        std::memset(&m, 0, sizeof m);
        m.opcode = opcode;
        m.payload = b.empty() ? nullptr : b.data();
        m.len = (u32)b.size();
        m.sync_event = sync;
        m.tenx_id = 1;
        EXPECT_EQ(pavo_ctl_make_received(kSyncQ, &m, &ev.msg), 0);
        return ev;
    }
    // Holds one chain that writes records into database A.
    void hold(u32 seqno, const std::vector<std::pair<std::string, std::string>> &records)
    {
        fu_fsm_event_t ev = event(tilb_chain(seqno, 30, records), PAVO_EVENT_ENQUEUE_COMMIT, FU_KESK_SYNC_OPCODE);
        ASSERT_EQ(fu_sync_kesk_to_standby_apply(&ev), FU_MSG_CONSUMED);
    }
    // Offers the update notification to the handler and drops it afterwards
    // as the engine's own handling would.
    u32 notify(u32 sync = PAVO_EVENT_ENQUEUE_BEGIN, u32 opcode = kOpc, const Bytes &b = Bytes{1, 2, 3, 4})
    {
        fu_fsm_event_t upd = event(b, sync, opcode);
        const u32 rc = fu_tilb_handle_update(&upd);
        EXPECT_EQ(pavo_ctl_msg_is_live(&upd.msg), 1) << "the notification was taken";
        pavo_drop(kSyncQ, &upd.msg);
        return rc;
    }
    std::string value(const char *key)
    {
        char buf[256];
        u32 len = sizeof buf;
        int r = tilb_ctl_get(tilb_uri(1, "A").c_str(), key, (u32)std::strlen(key), buf, &len);
        if (r != 0)
            return r == 1 ? "<none>" : "<nodb>";
        return std::string(buf, len);
    }

    // A datum that the queued node owns (freed with the context's changes).
    static kesk_datum_t *datum(const std::string &v)
    {
        auto *d = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)v.size();
        d->data = FU_MALLOC(FU_MEM_kesk_datum_t, v.size() ? (u32)v.size() : 1u);
        std::memcpy(d->data, v.data(), v.size());
        return d;
    }

    // A write context that wrote a=1 once: it has its list of database A,
    // and what it holds from then on is what the changes themselves hold.
    void first_write(fu_fsm_context_t *ctx)
    {
        fu_tilb_context_init(ctx);
        ASSERT_EQ(fu_tenx_add_tilb_data(1, ctx, 30, datum("a"), 1, datum("1"), 1), FU_OK);
        ASSERT_EQ(fu_tilb_write_on_standby(1, ctx, kOpc), FU_OK);
        ASSERT_EQ(value("a"), "1");
    }

    std::vector<u32> opcs_{kOpc};
};

TEST_F(TilbStandby, HeldChainLandsOnTheUpdateNotificationWhichGoesOn)
{
    hold(0, {{"a", "1"}, {"b", "22"}});
    ASSERT_EQ(held_count(), 1u);
    EXPECT_EQ(value("a"), "<none>");
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    const u32 dones = tilb_ctl_call_count("tilb_write_done");
    EXPECT_EQ(notify(), FU_OK);
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(fu_global.tilb_sync_msgs, nullptr);
    EXPECT_EQ(value("a"), "1");
    EXPECT_EQ(value("b"), "22");
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes + 1);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_done"), dones + 1);
    EXPECT_EQ(pavo_ctl_live_count(), 0u);

    // The next chain and notification write on top of the first.
    hold(1, {{"a", "3"}});
    EXPECT_EQ(notify(), FU_OK);
    EXPECT_EQ(value("a"), "3");
    EXPECT_EQ(value("b"), "22");
    EXPECT_EQ(pavo_ctl_live_count(), 0u);
}

TEST_F(TilbStandby, EventsOutsideTheGateWriteNothing)
{
    hold(0, {{"a", "1"}});
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    struct Case {
        const char *name;
        bool active;
        bool sync_off;
        u32 sync;
        u32 opcode;
    } cases[] = {
        {"active", true, false, PAVO_EVENT_ENQUEUE_BEGIN, kOpc},
        {"sync off", false, true, PAVO_EVENT_ENQUEUE_BEGIN, kOpc},
        {"commit event", false, false, PAVO_EVENT_ENQUEUE_COMMIT, kOpc},
        {"no sync event", false, false, 0, kOpc},
        {"unrelated opcode", false, false, PAVO_EVENT_ENQUEUE_BEGIN, 777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fu_global.app_state[0] = c.active ? FU_APP_STATE_ACTIVE : FU_APP_STATE_STANDBY;
        if (c.sync_off)
            fu_sync_kesk_to_standby_disable();
        EXPECT_EQ(notify(c.sync, c.opcode), FU_OK);
        fu_global.app_state[0] = FU_APP_STATE_STANDBY;
        if (c.sync_off)
            fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        EXPECT_EQ(held_count(), 1u);
        EXPECT_EQ(value("a"), "<none>");
        EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
    }
    // An event that is no message is left alone too.
    fu_fsm_event_t timer;
    std::memset(&timer, 0, sizeof timer);
    timer.category = FU_EVENT_CAT_OTHER;
    EXPECT_EQ(fu_tilb_handle_update(&timer), FU_OK);
    EXPECT_EQ(fu_tilb_handle_update(nullptr), FU_OK);
    EXPECT_EQ(held_count(), 1u);
}

TEST_F(TilbStandby, ShortCreateDeleteNotificationIsNotDecoded)
{
    hold(0, {{"a", "1"}});
    const u32 size = fu_tilb_create_del_msg_get_tlv_sz();
    ASSERT_GT(size, 1u);
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    const u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    // Too short by one byte, and no payload at all: nothing is read past
    // what was sent, the event goes on, nothing is written or replayed.
    for (u32 len : {size - 1, 0u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(notify(PAVO_EVENT_ENQUEUE_BEGIN, kCrDelOpc, Bytes(len, 0xab)), FU_OK);
        EXPECT_EQ(held_count(), 1u);
        EXPECT_EQ(value("a"), "<none>");
        EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
        EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
    }
}

TEST_F(TilbStandby, WholeCreateDeleteNotificationIsOnlyDecoded)
{
    hold(0, {{"a", "1"}});
    const u32 size = fu_tilb_create_del_msg_get_tlv_sz();
    Bytes b(size, 0);
    std::string uri = tilb_uri(1, "A");
    fu_tilb_crdel_msg_t m{KELVO_TILB_CRDEL_DELETE, uri.data()};
    void *buf = b.data();
    u32 len = size, tlvs = 0;
    ASSERT_EQ(fu_tilb_create_del_msg_to_tlv(&m, &buf, &len, 0, &tlvs, 1), 0u);
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    EXPECT_EQ(notify(PAVO_EVENT_ENQUEUE_BEGIN, kCrDelOpc, b), FU_OK);
    EXPECT_EQ(held_count(), 1u);
    EXPECT_EQ(value("a"), "<none>");
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
    EXPECT_EQ(notify(), FU_OK);
    EXPECT_EQ(value("a"), "1");
}

TEST_F(TilbStandby, CommitOfADatabaseNotInstalledKeepsItsChanges)
{
    fu_fsm_context_t ctx;
    fu_tilb_context_init(&ctx);
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("a"), 1, datum("1"), 1), FU_OK);
    // The standby has no database of the name the change gives (its entry
    // is taken out of the table for the call).
    void *entry = nullptr;
    ASSERT_EQ(fu_hashtable_delete(&fu_global.tilb_ht, kesk_hash_key(1, 30), &entry), FU_OK);
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    mirbo_ctl_reset();
    EXPECT_EQ(fu_tilb_write_on_standby(1, &ctx, kOpc), FU_ERR_TILB_NOT_FOUND);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) fu_tilb_validate_info returned 0x6a\n"));
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
    // The change is still queued: once the database is back, the same
    // context writes it.
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 30), entry), FU_OK);
    EXPECT_EQ(fu_tilb_write_on_standby(1, &ctx, kOpc), FU_OK);
    EXPECT_EQ(value("a"), "1");
    fu_tilb_context_destroy(&ctx);
}

TEST_F(TilbStandby, FailedConfirmationIsTheResultAfterTheWrite)
{
    fu_fsm_context_t ctx;
    first_write(&ctx);
    const u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    const u32 dones = tilb_ctl_call_count("tilb_write_done");

    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("b"), 1, datum("2"), 1), FU_OK);
    mirbo_ctl_reset();
    ASSERT_EQ(tilb_ctl_fail_next("tilb_write_done", 0x4321), 0);
    EXPECT_EQ(fu_tilb_write_on_standby(1, &ctx, kOpc), 0x4321u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes + 1);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_done"), dones + 1);
    EXPECT_TRUE(kelvo_test::error_logged("(Error) 0x4321 from tilb_write_done for " + tilb_uri(1, "A") + "\n"));
    // The changes are emptied as after a confirmed write.
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
    fu_tilb_context_destroy(&ctx);
}

TEST_F(TilbStandby, FailedWriteReturnsItsCodeAndWritesNothing)
{
    fu_fsm_context_t ctx;
    first_write(&ctx);
    const u32 live = kolt_ctl_module_live_blocks(FU_UUID);
    const u32 dones = tilb_ctl_call_count("tilb_write_done");

    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("a"), 1, datum("2"), 1), FU_OK);
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("b"), 1, datum("3"), 1), FU_OK);
    ASSERT_EQ(tilb_ctl_fail_next("tilb_write_ex", 0x1234), 0);
    EXPECT_EQ(fu_tilb_write_on_standby(1, &ctx, kOpc), 0x1234u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_done"), dones);
    EXPECT_EQ(value("a"), "1");
    EXPECT_EQ(value("b"), "<none>");
    // The changes are emptied with every copy they held.
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);

    // The next write goes through.
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("b"), 1, datum("4"), 1), FU_OK);
    EXPECT_EQ(fu_tilb_write_on_standby(1, &ctx, kOpc), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_done"), dones + 1);
    EXPECT_EQ(value("a"), "1");
    EXPECT_EQ(value("b"), "4");
    EXPECT_EQ(kolt_ctl_module_live_blocks(FU_UUID), live);
    fu_tilb_context_destroy(&ctx);
}

}  // namespace
