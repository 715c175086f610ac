// Destroy of installed shared databases: one database by its key in the
// current and the legacy form (entry, database and pending write gone, the
// delete notification unless switched off, the removal completed on the
// tenx's queue), tilb failures traced without stopping the destroy, a tenx
// queue that cannot be found, the key installed again afterwards, and the
// destroy of every database of one tenx, also through the tenx clean-up and
// the end of a conditional service.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kelvo_client.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::printed;
using kelvo_test::tilb_decl;
using kelvo_test::tilb_entry;
using kelvo_test::tilb_uri;

namespace {

constexpr u32 kCrDelOpc = 900;

using Destroy = u32 (*)(u32);
struct Form {
    const char *name;
    Destroy destroy;
    bool legacy;
};
const Form kForms[] = {
    {"fu_kesk_tilb_entry_destroy", fu_kesk_tilb_entry_destroy, false},
    {"fu_kesk_tilb_entry_destroy_ver", fu_kesk_tilb_entry_destroy_ver, false},
    {"fu_kesk_tilb_entry_destroy_old", fu_kesk_tilb_entry_destroy_old, true},
};

// The databases are installed from declarations whose opcode arrays the
// test keeps, as a tenx added after the start-up installs them, and
// published, so that the stand-in holds each of them open for writing.
class TilbDestroy : public kelvo_test::TilbEnv {
protected:
    void SetUp() override
    {
        TilbEnv::SetUp();
        ASSERT_EQ(fu_tenx_tilb_initialize(1, nullptr), FU_OK);
    }
    void TearDown() override
    {
        fu_global.tenx_srv_type = 0;
        TilbEnv::TearDown();
    }

    // Installs and publishes (tenx, type) under the name "D<tenx>_<type>".
    void add(u16 tenx, u32 type, u32 flags = 0)
    {
        names_.push_back("D" + std::to_string(tenx) + "_" + std::to_string(type));
        fu_global_tilb_entry_t d = tilb_decl(type, names_.back().c_str(), opcs_, flags, kCrDelOpc);
        ASSERT_EQ(fu_tilb_entry_install(&fu_global, tenx, &d), FU_OK);
        ASSERT_EQ(fu_tilb_create_and_open_writer_tilb(tenx), FU_OK);
        ASSERT_EQ(exists(tenx, type), 1);
    }
    static std::string uri(u16 tenx, u32 type)
    {
        return tilb_uri(tenx, ("D" + std::to_string(tenx) + "_" + std::to_string(type)).c_str());
    }
    // 1 while the stand-in has the database, 0 once it is gone.
    static int exists(u16 tenx, u32 type)
    {
        tilb_ctl_stat_t st;
        return tilb_ctl_stat(uri(tenx, type).c_str(), &st);
    }
    // Stages a write of key=value in the database and leaves it pending.
    static void pend(u16 tenx, u32 type)
    {
        std::string u = uri(tenx, type);
        char k[] = "key", v[] = "value";
        kesk_datum_t key{k, 3}, value{v, 5};
        tilb_kesk2_list_ops_t op{TILB_OP_SET, &key, &value};
        tilb_uri_list_ops_t list{u.data(), &op, 1};
        ASSERT_EQ(tilb_write_ex(&list, 1), 0u);
        tilb_ctl_stat_t st;
        ASSERT_EQ(tilb_ctl_stat(u.c_str(), &st), 1);
        ASSERT_EQ(st.has_pending, 1u);
    }
    // The delete notifications sent since mark().
    void mark() { sent_base_ = pavo_ctl_sent_count(); }
    u32 deletes_sent()
    {
        u32 n = 0;
        for (u32 i = sent_base_; i < pavo_ctl_sent_count(); i++)
            if (pavo_ctl_sent_get(i)->opcode == kCrDelOpc)
                n++;
        return n;
    }

    std::vector<u32> opcs_{500};
    std::vector<std::string> names_;
    u32 sent_base_ = 0;
};

TEST_F(TilbDestroy, KeyNotInstalledIsReportedAndCallsNoTilb)
{
    add(1, 30);
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        const u32 calls = tilb_ctl_record_count();
        mark();
        EXPECT_EQ(f.destroy(kesk_hash_key(1, 31)), FU_ERR_HT_NOT_FOUND);
        EXPECT_EQ(f.destroy(kesk_hash_key(2, 30)), FU_ERR_HT_NOT_FOUND);
        EXPECT_EQ(tilb_ctl_record_count(), calls);
        EXPECT_EQ(pavo_ctl_sent_count(), sent_base_);
    }
    EXPECT_NE(tilb_entry(1, 30), nullptr);
    EXPECT_EQ(exists(1, 30), 1);
    // No table at all: its own code, nothing else either.
    release_tilb();
    const u32 calls = tilb_ctl_record_count();
    for (const Form &f : kForms)
        EXPECT_EQ(f.destroy(kesk_hash_key(1, 30)), FU_ERR_HT_NOT_INIT) << f.name;
    EXPECT_EQ(fu_tenx_tilb_destroy(1), FU_OK);
    EXPECT_EQ(tilb_ctl_record_count(), calls);
}

// The database with its pending write is gone, the entry is freed, and the
// steps are those of the form, with a delete notification unless the
// database asks for none.
TEST_F(TilbDestroy, DatabaseAndPendingWriteGoWithTheFormsSteps)
{
    for (u32 flags : {0u, FU_TILB_FLAG_NO_CRDEL_NOTIF}) {
        for (const Form &f : kForms) {
            SCOPED_TRACE(std::string(f.name) + (flags ? " without notification" : ""));
            const bool notif = flags == 0;
            const u32 live = kelvo_test::tilb_live_blocks();
            add(1, 30, flags);
            pend(1, 30);
            tilb_ctl_reset();
            mark();
            const u32 rc = f.destroy(kesk_hash_key(1, 30));
            // The legacy form's result is its notification's, which names the
            // database just removed.
            EXPECT_EQ(rc, FU_OK);
            EXPECT_EQ(tilb_entry(1, 30), nullptr);
            EXPECT_EQ(exists(1, 30), 0);
            EXPECT_EQ(tilb_ctl_token_state(uri(1, 30).c_str(), 1), -1);
            EXPECT_EQ(kelvo_test::tilb_live_blocks(), live) << "the entry is freed";
            std::vector<std::string> steps;
            for (u32 i = 0; i < tilb_ctl_record_count(); i++)
                steps.push_back(tilb_ctl_record_get(i)->fn);
            std::vector<std::string> want;
            if (f.legacy) {
                want = {"tilb_close", "tilb_destroy"};
                if (notif)
                    want.insert(want.end(), {"tilb_get_context_len", "tilb_set_context"});
            } else {
                want = {"tilb_close", "tilb_destroy_begin"};
                if (notif)
                    want.insert(want.end(), {"tilb_get_context_len", "tilb_set_context"});
                want.push_back("tilb_destroy_done");
            }
            EXPECT_EQ(steps, want);
            EXPECT_EQ(deletes_sent(), notif ? 1u : 0u);
            if (!f.legacy) {
                const tilb_ctl_call_t *done = tilb_ctl_record_last("tilb_destroy_done");
                ASSERT_NE(done, nullptr);
                EXPECT_STREQ(done->uris[0], uri(1, 30).c_str());
                EXPECT_EQ(done->arg, kTilbQueue);
                EXPECT_EQ(done->arg2, kCrDelOpc);
            }
        }
    }
}

TEST_F(TilbDestroy, DeleteNotificationOfTheCurrentForm)
{
    add(1, 30);
    mark();
    ASSERT_EQ(fu_kesk_tilb_entry_destroy(kesk_hash_key(1, 30)), FU_OK);
    ASSERT_EQ(deletes_sent(), 1u);
    const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
    EXPECT_EQ(n->sap, kTilbQueue);
    EXPECT_EQ(n->dest_addr, FU_PAVO_DEFAULT_DEST);
    fu_tilb_crdel_msg_t m;
    ASSERT_EQ(fu_tilb_create_del_msg_to_struct(&m, n->payload, 0, 0), 0u);
    EXPECT_EQ(m.action, FU_TILB_CRDEL_ACTION_DELETE);
    EXPECT_EQ(std::string(m.uri), uri(1, 30));
}

// The legacy form returns what its notification gave; a failed one does not
// keep the database or the entry.
TEST_F(TilbDestroy, LegacyFormReturnsTheNotificationsResult)
{
    add(1, 30);
    tilb_ctl_fail_next("tilb_get_context_len", 0x811a0042u);
    EXPECT_EQ(fu_kesk_tilb_entry_destroy_old(kesk_hash_key(1, 30)), 0x811a0042u);
    EXPECT_EQ(tilb_entry(1, 30), nullptr);
    EXPECT_EQ(exists(1, 30), 0);
}

// Each failing tilb call is traced with its code, and the later steps still run.
TEST_F(TilbDestroy, TilbFailuresAreTracedAndTheDestroyGoesOn)
{
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_INFO, 1);
    struct Case {
        Destroy destroy;
        const char *fn;
        const char *fails;
        const char *trace;
        std::vector<std::string> later;
    } cases[] = {
        {fu_kesk_tilb_entry_destroy_ver, "fu_kesk_tilb_entry_destroy_ver", "tilb_close", "tilb_close",
         {"tilb_destroy_begin", "tilb_destroy_done"}},
        {fu_kesk_tilb_entry_destroy_ver, "fu_kesk_tilb_entry_destroy_ver", "tilb_destroy_begin", "tilb_destroy",
         {"tilb_destroy_done"}},
        {fu_kesk_tilb_entry_destroy_ver, "fu_kesk_tilb_entry_destroy_ver", "tilb_destroy_done", "tilb_destroy", {}},
        {fu_kesk_tilb_entry_destroy_old, "fu_kesk_tilb_entry_destroy_old", "tilb_close", "tilb_close",
         {"tilb_destroy"}},
        {fu_kesk_tilb_entry_destroy_old, "fu_kesk_tilb_entry_destroy_old", "tilb_destroy", "tilb_destroy", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " with " + c.fails + " failing");
        const u32 live = kelvo_test::tilb_live_blocks();
        add(1, 30, FU_TILB_FLAG_NO_CRDEL_NOTIF);
        tilb_ctl_reset();
        loqet_ctl_reset();
        tilb_ctl_fail_next(c.fails, 0x811a0042u);
        EXPECT_EQ(c.destroy(kesk_hash_key(1, 30)), FU_OK);
        EXPECT_EQ(tilb_entry(1, 30), nullptr);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
        const std::string line = std::string(c.fn) + ":[";
        const std::string what = std::string("] ") + c.trace + "[" + uri(1, 30) + "] rcode[811a0042] \n";
        EXPECT_TRUE(printed(line.c_str()));
        EXPECT_TRUE(printed(what.c_str())) << what;
        for (const std::string &fn : c.later)
            EXPECT_EQ(tilb_ctl_call_count(fn.c_str()), 1u) << fn;
        // A database whose removal failed in the service is removed here, so
        // that the next case can create it again.
        tilb_destroy(uri(1, 30).c_str());
    }
}

TEST_F(TilbDestroy, KeyCanBeInstalledAgainAfterADestroy)
{
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        add(1, 30);
        pend(1, 30);
        f.destroy(kesk_hash_key(1, 30));
        ASSERT_EQ(tilb_entry(1, 30), nullptr);
        // Installed and published anew: an empty database, writable again.
        add(1, 30);
        tilb_ctl_stat_t st;
        ASSERT_EQ(tilb_ctl_stat(uri(1, 30).c_str(), &st), 1);
        EXPECT_EQ(st.items, 0u);
        EXPECT_EQ(st.has_pending, 0u);
        pend(1, 30);
        EXPECT_EQ(fu_kesk_tilb_entry_destroy(kesk_hash_key(1, 30)), FU_OK);
    }
}

// In a global-tenx-aware service the removal of a database of tenx 4 is
// completed on tenx 4's queue, and its delete notification leaves from it.
TEST_F(TilbDestroy, TenxAwareServiceCompletesOnTheTenxsQueue)
{
    add(4, 30);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kTilbQueue, 3, 77);
    pavo_ctl_set_tenx_q(kTilbQueue, 1, 66);
    mark();
    EXPECT_EQ(fu_kesk_tilb_entry_destroy(kesk_hash_key(4, 30)), FU_OK);
    const tilb_ctl_call_t *done = tilb_ctl_record_last("tilb_destroy_done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->arg, 77u);
    EXPECT_EQ(done->arg2, kCrDelOpc);
    ASSERT_EQ(deletes_sent(), 1u);
    EXPECT_EQ(pavo_ctl_sent_last()->sap, 77u);
    EXPECT_EQ(exists(4, 30), 0);
}

// A tenx queue that cannot be found is not handed to the tilb service: the
// removal is not completed, the destroy fails, and the entry still goes.
TEST_F(TilbDestroy, TenxQueueThatCannotBeFoundFailsTheDestroy)
{
    add(4, 31);
    const u32 live = kelvo_test::tilb_live_blocks();
    add(4, 30);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kTilbQueue, 3, 77);
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    testing::internal::CaptureStdout();
    // The first look-up is the notification's, the second the destroy's own.
    pavo_ctl_fail_nth("pavo_get_tenx_q", 2, -1, ENOENT);
    mark();
    EXPECT_EQ(fu_kesk_tilb_entry_destroy(kesk_hash_key(4, 30)), FU_ERR_FAILURE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tilb_ctl_call_count("tilb_destroy_done"), 0u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_destroy_begin"), 1u);
    EXPECT_EQ(deletes_sent(), 1u);
    EXPECT_EQ(tilb_entry(4, 30), nullptr);
    EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
    EXPECT_NE(out.find("fu_get_tenx_q:Error (0x2)pavo_get_tenx_q()failure\n"), std::string::npos) << out;
    EXPECT_TRUE(printed("fu_get_tenx_q:Error (0x2)pavo_get_tenx_q()failure\n"));

    // Through the per-tenx destroy: traced and asserted, the result still 0.
    pavo_ctl_fail_nth("pavo_get_tenx_q", 2, -1, ENOENT);
    asserted();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tenx_tilb_destroy(4), FU_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(printed("fu_tenx_tilb_destroy:del TILB fail for TENX = 4/0x10\n"));
    EXPECT_EQ(tilb_entry(4, 31), nullptr);
    EXPECT_EQ(tilb_ctl_call_count("tilb_destroy_done"), 0u);
}

// Databases of tenx 1 and 2 share buckets and chains: the per-tenx destroy
// of tenx 2 takes exactly tenx 2's, whatever the order they were installed
// in, and goes on past each one it removed.
TEST_F(TilbDestroy, PerTenxDestroyTakesExactlyThatTenxsDatabases)
{
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    // With 17 buckets (tenx, type) lands in bucket (tenx + type) mod 17: all
    // of these but (2, 40) and (1, 22) share one chain.
    struct Db {
        u16 tenx;
        u32 type;
    };
    const std::vector<Db> dbs = {{2, 30}, {2, 47}, {1, 31}, {2, 64}, {1, 48}, {2, 40}, {1, 22}};
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "installed in reverse" : "installed in order");
        std::vector<Db> order = dbs;
        if (reversed)
            order.assign(dbs.rbegin(), dbs.rend());
        const u32 base = kelvo_test::tilb_live_blocks();
        for (const Db &d : order)
            add(d.tenx, d.type);
        loqet_ctl_reset();
        const u32 full = kelvo_test::tilb_live_blocks();
        const u32 each = (full - base) / (u32)dbs.size();
        asserted();
        EXPECT_EQ(fu_tenx_tilb_destroy(2), FU_OK);
        EXPECT_FALSE(asserted());
        for (const Db &d : dbs) {
            SCOPED_TRACE(uri(d.tenx, d.type));
            EXPECT_EQ(tilb_entry(d.tenx, d.type) != nullptr, d.tenx == 1);
            EXPECT_EQ(exists(d.tenx, d.type), d.tenx == 1 ? 1 : 0);
        }
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), full - 4 * each);
        EXPECT_TRUE(printed("fu_tenx_tilb_destroy:Destroy TILBs for TENX=2\n"));
        EXPECT_TRUE(printed("fu_tenx_tilb_destroy:Skipped TILB/TENX miss = 2/1\n"));
        // Nothing of tenx 2 is left to destroy; then tenx 1 goes too.
        EXPECT_EQ(fu_tenx_tilb_destroy(2), FU_OK);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), full - 4 * each);
        EXPECT_EQ(fu_tenx_tilb_destroy(1), FU_OK);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), base);
        for (const Db &d : dbs)
            EXPECT_EQ(exists(d.tenx, d.type), 0);
    }
}

// The tenx clean-up and the end of a conditional service (its tenx the
// system manager's) really destroy the tenx's databases.
TEST_F(TilbDestroy, TenxCleanupAndConditionalServiceEndDestroy)
{
    struct Case {
        const char *name;
        std::function<void()> run;
    } cases[] = {
        {"tenx clean-up", [] { EXPECT_EQ(fu_tenx_cleanup_done(2), FU_OK); }},
        {"conditional service end",
         [] {
             hadro_ctl_set_tenx(2);
             EXPECT_EQ(fu_condnal_cleanup_done_wo_hadro_cleanup_rdy(8), FU_OK);
             hadro_ctl_set_tenx(1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        add(1, 30);
        add(2, 30);
        add(2, 31);
        testing::internal::CaptureStdout();
        c.run();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(tilb_entry(2, 30), nullptr);
        EXPECT_EQ(tilb_entry(2, 31), nullptr);
        EXPECT_EQ(exists(2, 30), 0);
        EXPECT_EQ(exists(2, 31), 0);
        EXPECT_NE(tilb_entry(1, 30), nullptr);
        EXPECT_EQ(exists(1, 30), 1);
        EXPECT_EQ(fu_kesk_tilb_entry_destroy(kesk_hash_key(1, 30)), FU_OK);
    }
}

}  // namespace
