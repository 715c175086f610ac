// The end of installed stores: close and destroy of one store (kept URIs,
// lazy-write copies with store sync on and off, the mirrors), of every store
// of a tenx with the release of its tokens, the destroy of a startup copy, and
// the shrink of a tenx's stores in both store generations.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "error_log.h"
#include "hadro_ctl.h"
#include "kelvo_client_ctl.h"
#include "kesk_ctl.h"
#include "kesk_env.h"
#include "standin_journal_ctl.h"

namespace {

using kelvo_test::kesk_entry;
using kelvo_test::kesk_value;

// Each store that install() sets up holds the pair "k" and "v". Reading "k" by URI afterwards
// tells the outcomes apart: "v" means that the store survived, "<nostore>" that it was destroyed.
class KeskClose : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        // The first URI is the directory in which the lazy-write copy is expected, as in
        // "flash:/run/store20_lz".
        hadro_ctl_set_cfg_uris(0, "flash:/run/", nullptr, nullptr);
    }
    // Sync may have been switched on by a test, so it is switched off before the base fixture goes
    // down.
    void TearDown() override
    {
        fu_sync_kesk_to_standby_disable();
        KeskEnv::TearDown();
    }
    // Types from 20 up get a directory of their own and lower ones none. The result is null if no
    // entry was made, so callers can assert on it.
    fu_kesk_entry_t *install(u16 tenx, u32 type, const std::string &name, u32 flags = 0)
    {
        names_.push_back(name);
        fu_global_kesk_service_t d =
            kelvo_test::kesk_desc(type, names_.back().data(), flags, 16, 64, type >= 20 ? "flash:/app/" : nullptr);
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_entry_install(&fu_global, tenx, &d);
        testing::internal::GetCapturedStdout();
        // Checked after the capture has ended, so that the failure message is not swallowed with
        // the install's output.
        EXPECT_EQ(rc, FU_OK) << name;
        fu_kesk_entry_t *e = kesk_entry(tenx, type);
        if (e)
            put(e->service, "k", "v");
        return e;
    }
    // Returns nothing because ASSERT_EQ can only be used in a function returning void.
    static void put(void *h, const std::string &k, const std::string &v)
    {
        kesk_datum_t key = kelvo_test::kesk_datum(k), value = kelvo_test::kesk_datum(v);
        ASSERT_EQ(kesk2_store(h, &key, &value), 0u);
    }
    // Recorded calls of fn by URI, from the record's entry `from` on.
    static std::map<std::string, int> calls_by_uri(const char *fn, u32 from)
    {
        std::map<std::string, int> out;
        kesk_ctl_call_t c;
        // The record is read until the getter returns nonzero, which marks its end. A caller
        // passes the earlier record count as `from` to leave out the calls made while installing.
        for (u32 i = from; kesk_ctl_record_get(i, &c) == 0; ++i)
            if (std::strcmp(c.fn, fn) == 0)
                ++out[c.uri];
        return out;
    }
    // Captures and discards what the shrink prints, and passes on only its return code.
    static u32 quiet_shrink(u16 tenx, s32 threshold)
    {
        testing::internal::CaptureStdout();
        u32 rc = fu_kesk_shrink(tenx, threshold);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    std::vector<std::string> names_ = std::vector<std::string>();
};

// The two outcomes are independent. The store's own URI survives only with the keep flag; the
// lazy-write copy survives only if it was in use and store sync is off. The last row combines both
// flags with sync on and so keeps the URI but loses the copy.
TEST_F(KeskClose, OneStoreKeptUriAndLazyCopyWithSyncOnAndOff)
{
    struct Row {
        u32 flags;
        bool sync;
        const char *content; // what the store's URI holds afterwards
        const char *copy;    // what the lazy-write copy holds afterwards
    } rows[] = {
        {0, false, "<nostore>", "<nostore>"},
        {FU_KESK_FLAG_KEEP_URI, false, "v", "<nostore>"},
        {FU_KESK_FLAG_LAZY_WRITE, false, "<nostore>", "v"},
        {FU_KESK_FLAG_LAZY_WRITE, true, "<nostore>", "<nostore>"},
        {FU_KESK_FLAG_LAZY_WRITE | FU_KESK_FLAG_KEEP_URI, true, "v", "<nostore>"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.flags << " sync " << r.sync);
        // Reset for each row, so that the count of open handles covers this row alone.
        kesk_ctl_reset();
        if (r.sync)
            fu_sync_kesk_to_standby_enable(40, 1);
        else
            fu_sync_kesk_to_standby_disable();
        fu_kesk_entry_t *e = install(1, 20, "store20", r.flags);
        ASSERT_NE(e, nullptr);
        const std::string uri = e->uri, lz = "flash:/run/store20_lz";
        if (r.flags & FU_KESK_FLAG_LAZY_WRITE) {
            u32 code = 0;
            // The test opens the copy itself and puts it in the entry, so the close has a second
            // handle to take care of. The same pair is stored in it, to be looked for afterwards.
            e->lz_service = kesk2_open(lz.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code);
            ASSERT_NE(e->lz_service, nullptr);
            put(e->lz_service, "k", "v");
        }
        EXPECT_EQ(fu_tenx_kesk_close_and_destroy(1, 20), FU_OK);
        EXPECT_EQ(kesk_entry(1, 20), nullptr);
        EXPECT_EQ(kesk_value(uri.c_str(), "k"), r.content);
        EXPECT_EQ(kesk_value(lz.c_str(), "k"), r.copy);
        // Both handles closed.
        EXPECT_EQ(kesk_ctl_open_handles(), 0u);
        // A second close finds no entry and says so, instead of touching the handles again.
        EXPECT_EQ(fu_tenx_kesk_close_and_destroy(1, 20), FU_ERR_HT_NOT_FOUND);
        // All rows use the same two URIs, so whatever a row has kept must go, or the next row
        // would read its content.
        fu_wrap_kesk_destroy(const_cast<char *>(uri.c_str()));
        fu_wrap_kesk_destroy(const_cast<char *>(lz.c_str()));
    }
    EXPECT_FALSE(kelvo_test::assert_seen());
}

// The runtime and config stores are also reachable through fields of fu_global. A field left set
// after the close would point to a closed handle, so the close has to clear them, each store only
// its own.
TEST_F(KeskClose, MirrorsOfTheOwnTenxAreCleared)
{
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt");
    fu_kesk_entry_t *cfg = install(1, FU_KESK_TYPE_CONFIG, "cfg");
    ASSERT_TRUE(rt && cfg);
    ASSERT_NE(fu_global.kesk_runtime.service, nullptr);
    ASSERT_NE(fu_global.kesk_config.service, nullptr);
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy(1, FU_KESK_TYPE_RUNTIME), FU_OK);
    EXPECT_EQ(fu_global.kesk_runtime.service, nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.uri, nullptr);
    EXPECT_EQ(fu_global.kesk_runtime.name, nullptr);
    // Closing the runtime store must not touch the config mirror; that one goes only with the
    // closeout below.
    EXPECT_NE(fu_global.kesk_config.service, nullptr);
    EXPECT_EQ(fu_global_kesk_closeout(), FU_OK);
    EXPECT_EQ(fu_global.kesk_config.service, nullptr);
    EXPECT_EQ(fu_global.kesk_config.uri, nullptr);
    EXPECT_EQ(kesk_entry(1, FU_KESK_TYPE_CONFIG), nullptr);
    EXPECT_FALSE(kelvo_test::assert_seen());
    // The entry layer must be able to start again after a closeout.
    EXPECT_EQ(fu_kesk_entry_init(), FU_OK);
}

TEST_F(KeskClose, AllStoresOfOneTenxAndItsTokens)
{
    // The URIs are copied out now, because the entries they belong to are gone by the time they
    // are checked.
    std::vector<std::string> mine, theirs;
    for (u32 t : {20u, 21u, 22u})
        mine.push_back(install(1, t, "one" + std::to_string(t))->uri);
    // Tenx 2 uses the same type numbers as tenx 1, so a close that matched by type alone would
    // take these stores too.
    for (u32 t : {20u, 21u})
        theirs.push_back(install(2, t, "two" + std::to_string(t))->uri);
    // Marks the end of the installs, so that only destroys made by the close are counted.
    const u32 mark = kesk_ctl_record_count();
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy_all(1), FU_OK);
    EXPECT_FALSE(kelvo_test::assert_seen());
    EXPECT_TRUE(kelvo_test::error_logged("The runtime and cfg kesk services are destroyed for tenx 1.\n"));
    for (u32 t : {20u, 21u, 22u})
        EXPECT_EQ(kesk_entry(1, t), nullptr) << t;
    auto destroyed = calls_by_uri("kesk_destroy", mark);
    // The size has to be checked before the loop, because looking up a missing URI with [] would
    // add it to the map.
    EXPECT_EQ(destroyed.size(), 3u);
    for (const std::string &u : mine) {
        EXPECT_EQ(destroyed[u], 1) << u;
        EXPECT_EQ(kesk_value(u.c_str(), "k"), "<nostore>");
    }
    for (u32 i = 0; i < 2; ++i) {
        fu_kesk_entry_t *e = kesk_entry(2, 20 + i);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->service, nullptr);
        EXPECT_EQ(kesk_value(theirs[i].c_str(), "k"), "v");
    }
    // One release for the tenx as a whole, although it had three stores.
    ASSERT_EQ(kelvo_client_ctl_token_release_count(), 1u);
    EXPECT_EQ(kelvo_client_ctl_token_release_get(0), 1);

    // A tenx without stores: the log line and the tokens only.
    EXPECT_EQ(fu_tenx_kesk_close_and_destroy_all(3), FU_OK);
    EXPECT_EQ(kelvo_client_ctl_token_release_count(), 2u);
    EXPECT_EQ(kelvo_client_ctl_token_release_get(1), 3);
    EXPECT_NE(kesk_entry(2, 20), nullptr);
}

TEST_F(KeskClose, StartupCopyOfALongUri)
{
    // With 100 characters in the name alone, the URI and its copy's URI are both well beyond 80
    // bytes.
    fu_kesk_entry_t *e = install(1, 20, std::string(100, 'n'));
    ASSERT_NE(e, nullptr);
    const std::string uri = e->uri;
    ASSERT_GT(uri.size(), 100u);
    const std::string copy = uri + "_strup_copy";
    // A store whose URI is where an 80-byte name would have been cut.
    const std::string cut = copy.substr(0, 79);
    u32 code = 0;
    // Each store holds its own URI as its value, so the surviving one can be identified by
    // content.
    for (const std::string &u : {copy, cut}) {
        void *h = kesk2_open(u.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code);
        ASSERT_NE(h, nullptr) << u;
        put(h, "k", u);
        kesk2_close(h);
    }
    // A second handle on the installed store. The call closes it and clears the caller's variable
    // through its address, while the store itself keeps its content.
    void *slot = kesk2_open(uri.c_str(), KESK2_OPEN_EXISTING, 7, 0, nullptr, &code);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(fu_kesk_close_n_destroy_startup_copy(&slot, 20), FU_OK);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(kesk_value(copy.c_str(), "k"), "<nostore>");
    EXPECT_EQ(kesk_value(cut.c_str(), "k"), cut);
    EXPECT_EQ(kesk_value(uri.c_str(), "k"), "v");
    // A NULL slot, or a type without a store.
    EXPECT_EQ(fu_kesk_close_n_destroy_startup_copy(nullptr, 20), FU_ERR_BAD_ARG);
    void *none = nullptr;
    EXPECT_EQ(fu_kesk_close_n_destroy_startup_copy(&none, 44), FU_ERR_BAD_ARG);
}

TEST_F(KeskClose, ShrinkByFreeSpaceInTheFirstGeneration)
{
    // The names give the free space set below against a threshold of 1000: exactly 1000 is left
    // alone and 1001 is shrunk, so the comparison is strict.
    fu_kesk_entry_t *at = install(1, 20, "at1000");
    fu_kesk_entry_t *over = install(1, 21, "over1000");
    fu_kesk_entry_t *rt = install(1, FU_KESK_TYPE_RUNTIME, "rt");
    fu_kesk_entry_t *closed = install(1, 22, "closed");
    // An entry whose handle is already closed must be passed over, and must still have none
    // afterwards.
    kesk2_close(closed->service);
    closed->service = nullptr;
    kesk_ctl_set_free_space(at->uri, 1000);
    kesk_ctl_set_free_space(over->uri, 1001);
    // Beyond what a signed 32-bit figure holds: still over the threshold.
    kesk_ctl_set_free_space(rt->uri, 0x80000000ll);
    // A shrink puts a new handle in the entry, so comparing with the old one shows which stores
    // were shrunk.
    void *at_h = at->service, *over_h = over->service, *rt_h = rt->service;
    standin_journal_ctl_reset();
    EXPECT_EQ(quiet_shrink(1, 1000), FU_OK);
    EXPECT_EQ(at->service, at_h);
    EXPECT_NE(over->service, over_h);
    EXPECT_NE(rt->service, rt_h);
    // The runtime mirror has to follow the new handle, or its users would go on with the stale
    // one.
    EXPECT_EQ(fu_global.kesk_runtime.service, rt->service);
    EXPECT_EQ(closed->service, nullptr);
    // The content stays; the old handle is stale.
    EXPECT_EQ(kesk_value(over->uri, "k"), "v");
    put(over->service, "k2", "v2");
    kesk_datum_t key = kelvo_test::kesk_datum(std::string("k3"));
    EXPECT_NE(kesk2_store(over_h, &key, &key), 0u);
    // heartbeat(0) right before and right after each shrink.
    std::vector<std::string> seq;
    for (u32 i = 0; const standin_journal_entry_t *j = standin_journal_ctl_get(i); ++i) {
        std::string fn = j->fn;
        if (fn == "hadro_heartbeat")
            seq.push_back(fn + "(" + j->args + ")");
        else if (fn == "kesk2_shrink")
            seq.push_back(fn);
    }
    // Two shrinks with a heartbeat on either side give six calls. The store at the threshold and
    // the closed one add nothing.
    EXPECT_EQ(seq, (std::vector<std::string>{"hadro_heartbeat(0)", "kesk2_shrink", "hadro_heartbeat(0)",
                                             "hadro_heartbeat(0)", "kesk2_shrink", "hadro_heartbeat(0)"}));
    EXPECT_FALSE(kelvo_test::assert_seen());
}

TEST_F(KeskClose, ShrinkInTheSecondGenerationOnlyBelowZero)
{
    // Set before the installs, so that these stores are created in the second generation.
    fu_global.flags = FU_GLOBAL_FLAG_KESK2;
    fu_kesk_entry_t *e = install(1, 20, "s20");
    fu_kesk_entry_t *t2 = install(2, 20, "t2s20");
    // In the first generation 5000 would be over the threshold of 1000. Here the store is left
    // alone, and its free space is not even asked for.
    kesk_ctl_set_free_space(e->uri, 5000);
    void *h = e->service;
    EXPECT_EQ(quiet_shrink(1, 1000), FU_OK);
    EXPECT_EQ(e->service, h);
    EXPECT_EQ(kesk_ctl_call_count("kesk_free_space"), 0u);
    // A negative threshold is what makes the second generation shrink, whatever the free space.
    EXPECT_EQ(quiet_shrink(1, -1), FU_OK);
    EXPECT_NE(e->service, h);
    // Another tenx's stores: each in its own slot.
    void *h2 = t2->service;
    EXPECT_EQ(quiet_shrink(2, -1), FU_OK);
    EXPECT_NE(t2->service, h2);
    EXPECT_EQ(kesk_value(t2->uri, "k"), "v");
    // Nothing installed.
    release_store_layer();
    EXPECT_EQ(quiet_shrink(1, -1), FU_OK);
}

TEST_F(KeskClose, ShrinkReturnsTheFirstFailureAndGoesOn)
{
    fu_kesk_entry_t *a = install(1, 20, "a20");
    fu_kesk_entry_t *b = install(1, 21, "b21");
    fu_kesk_entry_t *c = install(1, 22, "c22");
    // Ten is above the threshold of 0 used here, so all three stores are due for a shrink.
    for (fu_kesk_entry_t *e : {a, b, c})
        kesk_ctl_set_free_space(e->uri, 10);
    // The walk's order decides which store meets the failure.
    std::vector<fu_kesk_entry_t *> order = kelvo_test::kesk_walk_order();
    ASSERT_EQ(order.size(), 3u);
    void *first_h = order[0]->service, *third_h = order[2]->service;
    // The first store walked fails in its shrink, and the second already in the query of its free
    // space. The call must return the first code, 0x80480007, and still reach the third store.
    kesk_ctl_fail_next("kesk2_shrink", 0x80480007u);
    kesk_ctl_fail_nth("kesk_free_space", 2, 0x80480001u);
    EXPECT_EQ(quiet_shrink(1, 0), 0x80480007u);
    // After a failed shrink the entry keeps its old handle.
    EXPECT_EQ(order[0]->service, first_h);
    EXPECT_NE(order[2]->service, third_h);
    // The second failure is not returned, so the log is the only place where it shows.
    EXPECT_TRUE(kelvo_test::error_logged("rcode[0x80480001] in kesk_free_space\n"));
    // The free-space failure alone.
    kesk_ctl_fail_next("kesk_free_space", 0x80480001u);
    EXPECT_EQ(quiet_shrink(1, 0), 0x80480001u);
}

}  // namespace
