// Shared databases: the publisher's write with its update notification, the
// publisher set-up and dump, create and delete notifications, and global
// writes with their completion.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "debug_sock.h"
#include "error_log.h"
#include "fsmutils.h"
#include "hadro.h"
#include "hadro_ctl.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kolt_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

// The application's completion hook of global writes.
namespace {
// One recorded call of the completion hook. The three numbers keep their argument order, so a
// completion given 0, 7, 8 must show up as a = 0, b = 7, c = 8.
struct GlobalResp {
    void *app_ref;
    u32 a, b, c;
};
// Filled by the hook below and shared by the whole process, so SetUp clears it; otherwise a size
// check would count calls from an earlier test.
std::vector<GlobalResp> global_resps;
}  // namespace

// Needs C linkage and a place outside the unnamed namespace, so that callers in other translation
// units link to this definition. It only records its arguments, and the tests check them
// afterwards.
extern "C" u32 fu_cb_handle_tilb_write_global_resp(void *app_ref, u32 a, u32 b, u32 c)
{
    global_resps.push_back({app_ref, a, b, c});
    return 0;
}

using kelvo_test::error_logged;
using kelvo_test::tilb_decl;
using kelvo_test::tilb_entry;
using kelvo_test::tilb_uri;

namespace {

constexpr u32 kOpc = 500;
// Queue of the standby mirror. Only WriteBytes switches the mirror on, which is why one write
// gives two messages there and a single one in the other tests.
constexpr u32 kSyncQ = 41;

// Reads a 32-bit number in network byte order, so the bytes 0, 0, 0, 30 give 30. The copy avoids a
// misaligned access, since a payload pointer plus an offset need not be aligned for a u32.
u32 be32(const u8 *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// Fixture for one publishing process. A test publishes databases, queues changes in ctx_ with
// add(), sends them with write(), and then compares the recorded messages, the recorded service
// calls and the database content.
class TilbWrite : public kelvo_test::TilbEnv {
protected:
    void SetUp() override
    {
        TilbEnv::SetUp();
        pavo_ctl_set_my_addr(kTilbQueue, 0x4);
        global_resps.clear();
        fu_tilb_context_init(&ctx_);
    }
    // The context goes first, while the base environment still stands, and takes with it changes
    // that a refused write left queued. The mirror is switched off even where it was never on, so
    // that a test that ended early cannot leave it enabled.
    void TearDown() override
    {
        fu_tilb_context_destroy(&ctx_);
        fu_sync_kesk_to_standby_disable();
        TilbEnv::TearDown();
    }
    // Databases A (type 30) and B (type 31) published, each with opcode 500.
    void publish_ab(u32 flags = 0, u32 tag_a = 0, u32 tag_b = 0)
    {
        fu_global_tilb_entry_t a = tilb_decl(30, "A", opcs_, flags);
        // B carries opcode 501 besides 500. The shared 500 is what lets one notification cover
        // both databases, because an opcode registered for the first database only is refused.
        fu_global_tilb_entry_t b = tilb_decl(31, "B", opcs_b_, flags);
        a.cmn_tag = tag_a;
        b.cmn_tag = tag_b;
        // A failing ASSERT in a helper leaves only the helper; the calling test goes on without
        // its databases.
        ASSERT_EQ(publish(1, {a, b}), FU_OK);
        // Publishing sends create notifications of its own. Marking after it makes sent(0) the
        // first message that the test itself causes.
        mark_sent();
    }
    // Only queues the change in ctx_; the database sees nothing until write(). The type must
    // belong to a database already published for tenx 1.
    void add(u32 type, const char *key, const std::string &value)
    {
        kesk_datum_t *k = datum(key);
        kesk_datum_t *v = datum(value);
        ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx_, type, k, 1, v, 1), FU_OK);
    }
    // A datum that the queued node owns (freed with the context).
    static kesk_datum_t *datum(const std::string &s)
    {
        auto *d = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)s.size();
        // An empty string still gets a one-byte block, so data is a real allocation even when len
        // is 0.
        d->data = FU_MALLOC(FU_MEM_kesk_datum_t, s.size() ? (u32)s.size() : 1u);
        std::memcpy(d->data, s.data(), s.size());
        return d;
    }
    // Writes everything queued in ctx_ for tenx 1 with the fixed opcode kOpc. Without arguments
    // the notification consists of the header alone, which is 36 bytes for one database.
    u32 write(void *payload = nullptr, u32 len = 0, pavo_send_opts_t *opts = nullptr)
    {
        return fu_tenx_tilb_write_and_notify_local(1, &ctx_, kTilbQueue, FU_PAVO_DEFAULT_DEST, 0, kOpc, payload, len,
                                                   nullptr, opts);
    }
    // Reads a value straight from the service, past the code under test. The two marker strings
    // separate a missing key from the other failures and make a failed comparison readable.
    std::string value(const char *name, const char *key)
    {
        char buf[1024];
        // Goes in as the capacity of buf and comes back as the length of the value, so the string
        // is built from len and not up to a terminator.
        u32 len = sizeof buf;
        int r = tilb_ctl_get(tilb_uri(1, name).c_str(), key, (u32)std::strlen(key), buf, &len);
        if (r != 0)
            return r == 1 ? "<none>" : "<nodb>";
        return std::string(buf, len);
    }
    // Tells whether changes are still queued, not whether the table has entries: a write empties
    // the lists but can leave their nodes in the table, and such nodes count as empty here.
    bool context_empty()
    {
        u32 key;
        void *data;
        // The size is tested first, so a table of size 0 is never searched.
        if (ctx_.kesk_list_ht.size == 0 || fu_hashtable_get_first(&ctx_.kesk_list_ht, &key, &data) != FU_OK)
            return true;
        // The first entry is already in hand, hence the test at the end. The traversal takes the
        // current key and overwrites it with the next one.
        do {
            auto *l = static_cast<fu_kesk_list_t *>(data);
            if (l->data_list || l->delete_key_list)
                return false;
        } while (fu_hashtable_traverse(&ctx_.kesk_list_ht, key, &key, &data) == FU_OK);
        return true;
    }
    // The token of the last staged write of the database.
    u32 staged_token()
    {
        const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_write_ex");
        // Gives 0 when no staged write was recorded or when it carried no token. For a write of
        // several databases this is the first recorded token only.
        return r && r->token_count ? r->tokens[0] : 0;
    }
    // Success is 1 here, whereas tilb_ctl_get reports it as 0. The struct starts zeroed, so its
    // fields have defined values even when the lookup fails.
    tilb_ctl_stat_t stat(const char *name)
    {
        tilb_ctl_stat_t s{};
        EXPECT_EQ(tilb_ctl_stat(tilb_uri(1, name).c_str(), &s), 1);
        return s;
    }

    // What was sent since the last mark.
    void mark_sent() { sent_base_ = pavo_ctl_sent_count(); }
    u32 sent_count() { return pavo_ctl_sent_count() - sent_base_; }
    // The index counts from the last mark: with a base of 2, sent(0) is record 2 of the whole run.
    const pavo_ctl_sent_t *sent(u32 i) { return pavo_ctl_sent_get(sent_base_ + i); }

    u32 sent_base_ = 0;
    std::vector<u32> opcs_{kOpc};
    std::vector<u32> opcs_b_{kOpc, 501};
    // Holds the queued changes. A refused validation leaves them in place, while a write that
    // fails later drops them, so a test that goes on after a failure must know which of the two
    // happened.
    fu_fsm_context_t ctx_;
};

// ---- the write ------------------------------------------------------------------

TEST_F(TilbWrite, WriteBytes)
{
    publish_ab();
    ASSERT_EQ(fu_sync_kesk_to_standby_enable(kSyncQ, 1), FU_OK);
    add(30, "k", "value");
    const char payload[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(write(const_cast<char *>(payload), 10), FU_OK);
    ASSERT_EQ(sent_count(), 2u);

    // The mirror first: one shared-database add group of type 30.
    const pavo_ctl_sent_t *sync = sent(0);
    EXPECT_EQ(sync->opcode, FU_KESK_SYNC_OPCODE);
    // Ends the test on a short message, because the checks below read up to byte 31.
    ASSERT_GE(sync->len, 32u);
    EXPECT_EQ(be32(sync->payload + 16), 30u);
    EXPECT_EQ(be32(sync->payload + 20), FU_KESK_SYNC_OP_TILB_ADD_DATA);
    EXPECT_EQ(be32(sync->payload + 24), 1u);
    EXPECT_EQ(be32(sync->payload + 28), 1u);

    const pavo_ctl_sent_t *n = sent(1);
    EXPECT_EQ(n->opcode, kOpc);
    EXPECT_EQ(n->dest_addr, FU_PAVO_DEFAULT_DEST);
    EXPECT_EQ(n->sap, kTilbQueue);
    // 46 is 16 bytes of context, 4 of flag, 16 of TLV and the 10 payload bytes; the first three
    // make up the 36-byte header.
    ASSERT_EQ(n->len, 46u);
    const u8 *p = n->payload;
    const u32 token = staged_token();
    EXPECT_EQ(be32(p), TILB_CONTEXT_MAGIC);
    EXPECT_EQ(be32(p + 4), 1u);
    EXPECT_EQ(be32(p + 8), stat("A").id);
    EXPECT_EQ(be32(p + 12), token);
    // Compared as bytes because the 1 is in the first byte; be32 would read it as 0x01000000.
    const u8 flag[4] = {1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(p + 16, flag, 4), 0);
    // In 16-bit and 32-bit big-endian steps: 1, then 12, the size of the three numbers that
    // follow, then 16, 36 and 46. These match the end of the context, the start of the payload and
    // the length of the whole message.
    const u8 tlv[16] = {0, 1, 0, 12, 0, 0, 0, 16, 0, 0, 0, 36, 0, 0, 0, 46};
    EXPECT_EQ(std::memcmp(p + 20, tlv, 16), 0);
    EXPECT_EQ(std::memcmp(p + 36, payload, 10), 0);
    ASSERT_TRUE(n->has_opts);
    EXPECT_EQ(n->opts.mode, PAVO_SEND_MODE_NOTIFY);
    // One entry for the header and one for the payload; a write without payload sends a single
    // entry.
    EXPECT_EQ(n->opts.iov_count, 2u);
    EXPECT_EQ(n->opts.sync, 1u);
    EXPECT_EQ(n->opts.iov_valid, 1u);

    // The token announced in the message is now the current one of the database and nothing is
    // pending, so the staged write was confirmed after the send.
    EXPECT_EQ(stat("A").token, token);
    EXPECT_EQ(stat("A").has_pending, 0u);
    EXPECT_EQ(value("A", "k"), "value");
    EXPECT_TRUE(context_empty());
    tilb_ctl_update_t u;
    ASSERT_EQ(tilb_ctl_decode_update(n->payload, n->len, &u), 0);
    EXPECT_EQ(u.app_len, 10u);
}

TEST_F(TilbWrite, TwoDatabasesWithOneTagShareOneWrite)
{
    // Both the flag and equal tags are needed for one write to span two databases; with different
    // tags or none the validation returns FU_ERR_TILB_COMMON_TAG.
    publish_ab(FU_TILB_FLAG_COMMON_TAG, 5, 5);
    add(30, "a", "1");
    add(31, "b", "2");
    kesk_datum_t *gone = datum("old");
    ASSERT_EQ(fu_tenx_add_tilb_key_to_delete(1, &ctx_, 31, gone, 1), FU_OK);
    ASSERT_EQ(write(), FU_OK);
    ASSERT_EQ(sent_count(), 1u);
    tilb_ctl_update_t u;
    const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
    ASSERT_EQ(tilb_ctl_decode_update(n->payload, n->len, &u), 0);
    EXPECT_EQ(u.db_count, 2u);
    // 8 bytes for the magic and the count, then 8 for the id and token of each database: 8 + 2 * 8
    // = 24, against 16 for the single database in WriteBytes.
    EXPECT_EQ(u.ctx_size, 24u);
    EXPECT_EQ(n->opts.iov_count, 1u);
    EXPECT_EQ(value("A", "a"), "1");
    EXPECT_EQ(value("B", "b"), "2");
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_write_ex");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->uri_count, 2u);
    // Two adds and one delete travel in the same staged call, so both databases change together.
    EXPECT_EQ(r->op_count, 3u);
}

// Each refusal comes before anything is staged or sent, and the queued changes stay for the
// caller. The second half calls the validation directly, for states that a normal write does not
// reach.
TEST_F(TilbWrite, ValidationRefusals)
{
    fu_global_tilb_entry_t g = tilb_decl(32, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    std::vector<u32> only_b{501};
    fu_global_tilb_entry_t t1 = tilb_decl(33, "T1", opcs_, FU_TILB_FLAG_COMMON_TAG);
    t1.cmn_tag = 1;
    fu_global_tilb_entry_t t2 = tilb_decl(34, "T2", opcs_, FU_TILB_FLAG_COMMON_TAG);
    t2.cmn_tag = 2;
    fu_global_tilb_entry_t t1b = tilb_decl(35, "T1b", only_b, FU_TILB_FLAG_COMMON_TAG);
    t1b.cmn_tag = 1;
    ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs_), tilb_decl(31, "B", opcs_), g, t1, t2, t1b}), FU_OK);
    // Tenx 2 gets its own type 30, so that queuing a change for it succeeds and the refusal in the
    // last case comes from the write, which is made for tenx 1.
    ASSERT_EQ(fu_tenx_tilb_initialize(2, nullptr), FU_OK);
    fu_global_tilb_entry_t other = tilb_decl(30, "X", opcs_);
    ASSERT_EQ(fu_tilb_entry_install(&fu_global, 2, &other), FU_OK);
    mark_sent();
    struct Case {
        const char *what;
        // Pairs of tenx and type; each pair gets one queued change before the write.
        std::vector<std::pair<u16, u32>> dbs;
        u32 opc;
        u32 rc;
    } cases[] = {
        {"global database in a local write", {{1, 32}}, kOpc, FU_ERR_TILB_GLOBAL_NOTIFY},
        {"different tags", {{1, 33}, {1, 34}}, kOpc, FU_ERR_TILB_COMMON_TAG},
        {"no tags", {{1, 30}, {1, 31}}, kOpc, FU_ERR_TILB_COMMON_TAG},
        {"opcode of the first only", {{1, 33}, {1, 35}}, kOpc, FU_ERR_TILB_OPC_NOT_REGISTERED},
        {"opcode of no database", {{1, 30}}, 777, FU_ERR_TILB_OPC_NOT_REGISTERED},
        {"another tenx", {{2, 30}}, kOpc, FU_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case has its own context, because a refused write keeps its changes and they would
        // otherwise join those of the next case.
        fu_fsm_context_t ctx;
        fu_tilb_context_init(&ctx);
        for (auto [tenx, type] : c.dbs)
            ASSERT_EQ(fu_tenx_add_tilb_data(tenx, &ctx, type, datum("k"), 1, datum("v"), 1), FU_OK);
        EXPECT_EQ(fu_tenx_tilb_write_and_notify_local(1, &ctx, kTilbQueue, FU_PAVO_DEFAULT_DEST, 0, c.opc, nullptr, 0,
                                                      nullptr, nullptr),
                  c.rc);
        // The log line carries the code in lower-case hex, so the expected text is built from
        // c.rc. Eight digits and the terminator fit easily into the 16 bytes.
        EXPECT_TRUE(error_logged("(Error) fu_tilb_validate_info returned 0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", c.rc);
            return std::string(b);
        }()));
        EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), 0u);
        EXPECT_EQ(sent_count(), 0u);
        // A failed validation keeps the queued changes.
        u32 key;
        void *data;
        ASSERT_EQ(fu_hashtable_get_first(&ctx.kesk_list_ht, &key, &data), FU_OK);
        EXPECT_NE(static_cast<fu_kesk_list_t *>(data)->data_list, nullptr);
        fu_tilb_context_destroy(&ctx);
        asserted();
    }

    // Missing entries and unshared ones, seen by the validation itself.
    fu_fsm_context_t ctx;
    fu_tilb_context_init(&ctx);
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx, 30, datum("k"), 1, datum("v"), 1), FU_OK);
    // The flag is taken off the installed entry itself, after the change was queued, and put back
    // before the next check, which needs a shared database.
    tilb_entry(1, 30)->flags &= ~FU_TILB_FLAG_SHARED;
    // Starts at a number that no check expects, so the 1 found below has to come from the call.
    u32 count = 9;
    EXPECT_EQ(fu_tilb_validate_info(1, &ctx, 1, kOpc, &count, nullptr), FU_ERR_TILB_WRITE_NOT_SHARED);
    tilb_entry(1, 30)->flags |= FU_TILB_FLAG_SHARED;
    // A third argument of 0 asks for the rules of a global write, under which the local database
    // of type 30 is refused.
    EXPECT_EQ(fu_tilb_validate_info(1, &ctx, 0, 0, &count, nullptr), FU_ERR_TILB_NOT_GLOBAL);
    char **uris = nullptr;
    EXPECT_EQ(fu_tilb_validate_info(1, &ctx, 1, kOpc, &count, &uris), FU_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_NE(uris, nullptr);
    // Comparing two char pointers with EXPECT_EQ compares addresses. The array borrows the string
    // of the entry, so the caller frees the array and not the strings in it.
    EXPECT_EQ(uris[0], tilb_entry(1, 30)->uri);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&uris));
    void *gone = nullptr;
    // Fetched before the delete, since it can no longer be looked up afterwards and is needed to
    // put the entry back.
    fu_tilb_pentry_t *a = tilb_entry(1, 30);
    // Takes the database away while the context still holds a change for it. The entry is inserted
    // again before the context is destroyed.
    fu_hashtable_delete(&fu_global.tilb_ht, kesk_hash_key(1, 30), &gone);
    EXPECT_EQ(fu_tilb_validate_info(1, &ctx, 1, kOpc, &count, nullptr), FU_ERR_TILB_NOT_FOUND);
    fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 30), a);
    fu_tilb_context_destroy(&ctx);
    // An empty context has nothing to check.
    fu_tilb_context_init(&ctx);
    EXPECT_EQ(fu_tilb_validate_info(1, &ctx, 1, kOpc, &count, &uris), FU_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(uris, nullptr);
}

// Each case breaks one step after the write was staged. In all of them the new token is discarded,
// the database keeps its former token, and the queued changes are gone.
TEST_F(TilbWrite, FailureTable)
{
    publish_ab();
    struct Case {
        const char *what;
        std::function<void()> arm;
        // A failed send returns its error number, so EIO is logged as 0x5. When that number is 0
        // the result is FU_ERR_FAILURE, logged as 0x10, so the failure cannot be taken for
        // success.
        u32 rc;
        const char *message;
    } cases[] = {
        {"context length", [] { tilb_ctl_fail_next("tilb_get_context_len", 0x811a0008u); }, 0x811a0008u,
         "(Error) tilb_get_context_len returned 0x811a0008"},
        {"header buffer", [] { kolt_ctl_fail_alloc(3, 1); }, FU_ERR_NO_MEMORY, "(Error) Malloc failure size 36"},
        {"context", [] { tilb_ctl_fail_next("tilb_set_context", 0x811a0009u); }, 0x811a0009u,
         "(Error) 0x811a0009 returned from tilb_set_context"},
        {"header TLV", [] { kelvo_client_ctl_fail_next("fu_tilb_update_msg_hdr_to_tlv", 0x41270009, 0); },
         0x41270009u, "(Error) fu_tilb_update_msg_hdr_to_tlv returned 0x41270009"},
        {"send", [] { pavo_ctl_fail_next("pavo_send", -1, EIO); }, (u32)EIO, "(Error) 0x5 returned from fu_pavo_send"},
        {"send without an error number", [] { pavo_ctl_fail_next("pavo_send", -1, 0); }, FU_ERR_FAILURE,
         "(Error) 0x10 returned from fu_pavo_send"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 before = stat("A").token;
        add(30, "k", c.what);
        u32 live = kelvo_test::tilb_live_blocks();
        // Armed only when the change is queued and the blocks are counted, so that the failure
        // falls into write() and not into add().
        c.arm();
        EXPECT_EQ(write(), c.rc);
        // Disarms an allocation failure before the checks, which may allocate themselves.
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_TRUE(error_logged(c.message));
        const u32 token = staged_token();
        // A token different from the former one proves that a write was really staged before the
        // step failed.
        EXPECT_NE(token, before);
        EXPECT_EQ(tilb_ctl_token_state(tilb_uri(1, "A").c_str(), token), TILB_CTL_TOKEN_DISCARDED);
        EXPECT_EQ(stat("A").has_pending, 0u);
        EXPECT_EQ(stat("A").token, before);
        EXPECT_TRUE(context_empty());
        // The count covers the whole test, so it stays 0 only if none of the cases reached the
        // confirmation.
        EXPECT_EQ(tilb_ctl_call_count("tilb_write_done"), 0u);
        // Only the queued nodes the write emptied are gone.
        EXPECT_LT(kelvo_test::tilb_live_blocks(), live);
    }
}

// The same EIO that ends a write in FailureTable is tolerated when the supervisor is on standby:
// the write returns FU_OK, the staged token becomes current and nothing is discarded.
TEST_F(TilbWrite, FailedSendOffAnActiveSupervisorConfirms)
{
    publish_ab();
    hadro_ctl_set_supstate(HADRO_SUPSTATE_STANDBY);
    add(30, "k", "v");
    pavo_ctl_fail_next("pavo_send", -1, EIO);
    EXPECT_EQ(write(), FU_OK);
    EXPECT_EQ(stat("A").token, staged_token());
    EXPECT_EQ(value("A", "k"), "v");
    EXPECT_EQ(tilb_ctl_call_count("tilb_discard_token"), 0u);
}

TEST_F(TilbWrite, FailedConfirmation)
{
    publish_ab();
    add(30, "k", "v");
    // The confirmation is the last step, after the send. Its failure is returned and raises an
    // assertion, and the changes have left the context all the same, so a new attempt must queue
    // them again.
    tilb_ctl_fail_next("tilb_write_done", 0x811a0008u);
    EXPECT_EQ(write(), 0x811a0008u);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(error_logged("(Error) 0x811a0008 from tilb_write_done for tilb:/t1/A"));
    EXPECT_TRUE(context_empty());
}

TEST_F(TilbWrite, WriteRefusedByTheService)
{
    publish_ab();
    add(30, "k", "v");
    // Here the staging itself fails. Nothing is sent, yet the queued changes are dropped, unlike
    // after a refused validation.
    tilb_ctl_fail_next("tilb_write_ex", 0x811a0004u);
    EXPECT_EQ(write(), 0x811a0004u);
    EXPECT_TRUE(error_logged("(Error) 0x811a0004 returned from tilb_write_ex"));
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_TRUE(context_empty());

    // The emptied list stays in the context: the same context written again
    // without a new change of that database fails.
    EXPECT_EQ(write(), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

// A send takes at most 8 entries: one for the header, one for a payload if there is one, and then
// those of the caller. Six from the caller give 1 + 1 + 6 = 8 and pass; seven give 9 and are
// refused.
TEST_F(TilbWrite, ScatterLists)
{
    publish_ab();
    char payload[4] = {1, 2, 3, 4};
    std::vector<struct iovec> caller(7);
    std::vector<std::string> parts;
    for (u32 i = 0; i < 7; i++)
        parts.push_back(std::string(1, (char)('a' + i)));
    // A second loop, run only when parts is complete: push_back can move the strings, and a
    // pointer taken earlier to a short string could then dangle.
    for (u32 i = 0; i < 7; i++)
        caller[i] = {const_cast<char *>(parts[i].data()), 1};
    // Copy of the entries as they were, to show after each write that the caller's list was not
    // altered.
    const std::vector<struct iovec> untouched = caller;

    struct Case {
        const char *what;
        bool payload;
        u32 caller;
        u32 rc;
        u32 sent_iov;
    } cases[] = {
        {"header only", false, 0, FU_OK, 1},
        {"payload and two of the caller's", true, 2, FU_OK, 4},
        {"payload and six of the caller's", true, 6, FU_OK, 8},
        {"seven of the caller's and a payload", true, 7, FU_ERR_TILB_TOO_MANY_IOVECS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mark_sent();
        const u32 writes = tilb_ctl_call_count("tilb_write_ex");
        add(30, "k", c.what);
        pavo_send_opts_t opts;
        std::memset(&opts, 0, sizeof opts);
        opts.mode = PAVO_SEND_MODE_NOTIFY;
        opts.iov = caller.data();
        // The list has seven entries in every case; only this count decides how many of them the
        // write may use.
        opts.iov_count = c.caller;
        EXPECT_EQ(write(c.payload ? payload : nullptr, c.payload ? 4 : 0, c.caller ? &opts : nullptr), c.rc);
        if (c.rc != FU_OK) {
            // The limit is checked before the staging, so the service sees no write. The context
            // is emptied nevertheless, and the next case has to add its change anew.
            EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
            EXPECT_EQ(sent_count(), 0u);
            EXPECT_TRUE(error_logged("(Error) iovec entries needed 9, allowed 8"));
            EXPECT_TRUE(context_empty());
        } else {
            ASSERT_EQ(sent_count(), 1u);
            const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
            EXPECT_EQ(n->opts.iov_count, c.sent_iov);
            // For the payload with two caller entries this is 36 + 4 + 2 = 42 bytes.
            EXPECT_EQ(n->len, 36u + (c.payload ? 4u : 0u) + c.caller);
            // The caller's entries come last in the message, so its final bytes must be their
            // content in order: "ab" for two entries. With none, both strings are empty.
            std::string tail((const char *)n->payload + n->len - c.caller, c.caller);
            std::string want;
            for (u32 i = 0; i < c.caller; i++)
                want += parts[i];
            EXPECT_EQ(tail, want);
        }
        EXPECT_EQ(opts.iov, caller.data());
        EXPECT_EQ(opts.iov_count, c.caller);
        for (u32 i = 0; i < 7; i++) {
            EXPECT_EQ(caller[i].iov_base, untouched[i].iov_base);
            EXPECT_EQ(caller[i].iov_len, untouched[i].iov_len);
        }
    }
    // A count without a list is refused before anything is written.
    add(30, "k", "x");
    pavo_send_opts_t opts;
    std::memset(&opts, 0, sizeof opts);
    opts.iov_count = 1;
    const u32 writes = tilb_ctl_call_count("tilb_write_ex");
    EXPECT_EQ(write(nullptr, 0, &opts), FU_ERR_BAD_ARG);
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), writes);
}

// The write sends with its own copy of the options. It sets what it needs there, such as sync, and
// passes the caller's other values on.
TEST_F(TilbWrite, CallerSendOptionsAreCopied)
{
    publish_ab();
    add(30, "k", "v");
    pavo_send_opts_t opts;
    std::memset(&opts, 0, sizeof opts);
    opts.mode = PAVO_SEND_MODE_DEFAULT;
    // A recognisable value in a field that the write has no use for; it must arrive unchanged in
    // the send.
    opts.rsvd7 = 0x1234;
    pavo_send_opts_t copy = opts;
    ASSERT_EQ(write(nullptr, 0, &opts), FU_OK);
    const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
    ASSERT_NE(n, nullptr);
    // The caller's mode is kept; PAVO_SEND_MODE_NOTIFY applies when the caller gives no options.
    EXPECT_EQ(n->opts.mode, PAVO_SEND_MODE_DEFAULT);
    EXPECT_EQ(n->opts.rsvd7, 0x1234u);
    EXPECT_EQ(n->opts.sync, 1u);
    EXPECT_EQ(std::memcmp(&opts, &copy, sizeof opts), 0);
}

// ---- publisher databases ---------------------------------------------------------

TEST_F(TilbWrite, MaximumSizes)
{
    fu_global_tilb_entry_t big = tilb_decl(30, "Big", opcs_);
    big.max_size = 0x100000;
    fu_global_tilb_entry_t small = tilb_decl(31, "Small", opcs_);
    small.max_size = 0x1000;
    fu_global_tilb_entry_t exact = tilb_decl(32, "Exact", opcs_);
    ASSERT_EQ(publish(1, {big, small, exact}), FU_OK);
    // Only Big asks for more than the default. Small asks for 0x1000 and is recorded with the
    // default, so its request causes no call.
    EXPECT_EQ(tilb_ctl_call_count("tilb_set_maxsize"), 1u);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_set_maxsize");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tilb_uri(1, "Big"), r->uris[0]);
    EXPECT_EQ(r->arg, 0x100000u);
    EXPECT_EQ(tilb_entry(1, 31)->max_size, FU_TILB_DEFAULT_MAX_SIZE);
    EXPECT_EQ(tilb_entry(1, 32)->max_size, FU_TILB_DEFAULT_MAX_SIZE);
    EXPECT_EQ(kelvo_client_ctl_publisher(), 1u);

    // 614400 bytes: below the 0x100000 (1048576) of Big, but too much for a database with the
    // default size.
    const std::string value(600 * 1024, 'v');
    add(30, "k", value);
    EXPECT_EQ(write(), FU_OK);
    // The size counts the key as well: 1 byte for "k" plus 614400 for the value.
    EXPECT_EQ(stat("Big").size, 1u + 600 * 1024);
    // The emptied list of type 30 would stay in the context and make the next write fail with
    // FU_ERR_BAD_ARG, so the context is started afresh.
    fu_tilb_context_destroy(&ctx_);
    fu_tilb_context_init(&ctx_);
    add(32, "k", value);
    EXPECT_EQ(write(), TILB_ERR_TOO_BIG);
    EXPECT_EQ(stat("Exact").items, 0u);
}

TEST_F(TilbWrite, GlobalDatabasesAreCreatedBlocking)
{
    fu_global_tilb_entry_t g = tilb_decl(30, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    g.max_size = 0x100000;
    ASSERT_EQ(publish(1, {g}), FU_OK);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_create_blocking");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, FU_TILB_CREATE_MODE_GLOBAL);
    EXPECT_EQ(r->arg, 0xe0000001u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_create"), 0u);
    // A global database gets no separate size call even though it asks for 0x100000; the entry
    // still records the size.
    EXPECT_EQ(tilb_ctl_call_count("tilb_set_maxsize"), 0u);
    EXPECT_EQ(tilb_entry(1, 30)->max_size, 0x100000u);
    // Announced to the multicast address from the active supervisor.
    const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->dest_addr, 0xe0000001u);
    EXPECT_EQ(n->opcode, 950u);
    EXPECT_EQ(n->opts.mode, PAVO_SEND_MODE_MCAST);
}

TEST_F(TilbWrite, GgtilbDatabases)
{
    fu_global_tilb_entry_t g = tilb_decl(30, "GG", {}, FU_TILB_FLAG_GLOBAL | FU_TILB_FLAG_GGTILB, 950, 0);
    g.mcast_addr = 0xe0000001;
    // Must be set before publishing: with service type 0 the set-up refuses a database of this
    // kind, as the end of the test shows.
    hadro_ctl_set_tenx_srv_type(1);
    ASSERT_EQ(publish(1, {g}), FU_OK);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_create_blocking");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, FU_TILB_CREATE_MODE_GGTILB);

    // Installed for tenx 2 by hand: passed over there.
    fu_tilb_pentry_t *e = tilb_entry(1, 30);
    void *data = nullptr;
    // The entry is moved, not copied: it leaves the key of tenx 1 before it goes in under that of
    // tenx 2, so the table holds it only once.
    fu_hashtable_delete(&fu_global.tilb_ht, kesk_hash_key(1, 30), &data);
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(2, 30), e), FU_OK);
    const u32 creates = tilb_ctl_call_count("tilb_create_blocking");
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(2), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_create_blocking"), creates);

    hadro_ctl_set_tenx_srv_type(0);
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(2), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

TEST_F(TilbWrite, PublisherSetUpResults)
{
    fu_global_tilb_entry_t quiet = tilb_decl(30, "Quiet", opcs_, FU_TILB_FLAG_NO_CRDEL_NOTIF);
    ASSERT_EQ(publish(1, {quiet}), FU_OK);
    // No mark was set, so the base is 0 and the publishing itself is included: the flag suppresses
    // even the create notification.
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_open"), 1u);

    // Again: the create reports that the database exists and the open that
    // it is open already; both count as success.
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(1), FU_OK);
    EXPECT_EQ(tilb_ctl_record_last("tilb_create")->result, SYSERR_KESK_EXISTS);
    EXPECT_EQ(tilb_ctl_record_last("tilb_open")->result, SYSERR_TILB_OPEN_ACCEPTED);

    // A global database passed over last leaves the result 0.
    fu_global_tilb_entry_t g = tilb_decl(31, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    ASSERT_EQ(fu_tenx_add_tilb(1, &g), FU_OK);
    asserted();
    tilb_ctl_script_create_blocking(tilb_uri(1, "G").c_str(), SYSERR_TILB_CREATE_SKIPPED, nullptr, 0);
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(1), FU_OK);

    // A failed notification is the result even when later databases went well.
    tilb_ctl_script_create_blocking(nullptr, 0, nullptr, 0);
    // Quiet sends no notification, so the armed failure falls on the announcement of G.
    pavo_ctl_fail_next("pavo_send", -1, EIO);
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(1), (u32)-1);

    // A failed blocking create ends the set-up with its code.
    const tilb_create_err_t pairs[2] = {{1, 2}, {3, 4}};
    // Scripts the create of G to fail with two pairs of node and error, which the set-up prints to
    // standard output as well; hence the capture around the call.
    tilb_ctl_script_create_blocking(tilb_uri(1, "G").c_str(), 0x811a0008u, pairs, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(1), 0x811a0008u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("{node 0x1, err 0x2} {node 0x3, err 0x4} }"), std::string::npos) << out;
    EXPECT_TRUE(error_logged("(Error) 0x811a0008 in tilb_create_blocking() for tilb:/t1/G, errlist {"));
    EXPECT_TRUE(asserted());

    // A failed create of a normal database ends it too.
    tilb_ctl_fail_next("tilb_create", 0x811a0001u);
    // G is still scripted to fail with 0x811a0008. Getting 0x811a0001 shows that Quiet is handled
    // first and that its failure ends the set-up.
    EXPECT_EQ(fu_tilb_create_and_open_writer_tilb(1), 0x811a0001u);
    EXPECT_TRUE(error_logged("(Error) 0x811a0001 in tilb_create() for tilb:/t1/Quiet"));
}

TEST_F(TilbWrite, CreateTilbsOnlyOnAnActiveSupervisor)
{
    // Installs the declaration without creating the database, so the create counts below belong to
    // fu_create_tilbs alone.
    ASSERT_EQ(install(1, {tilb_decl(30, "A", opcs_)}), FU_OK);
    hadro_ctl_set_supstate(HADRO_SUPSTATE_STANDBY);
    EXPECT_EQ(fu_create_tilbs(1), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_create"), 0u);
    // With this flag the standby supervisor creates its databases too.
    fu_global.flags |= FU_GLOBAL_FLAG_NO_GSYNC;
    EXPECT_EQ(fu_create_tilbs(1), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_create"), 1u);
    // Cleared again, so that the last call creates because of the active state and not because of
    // the flag.
    fu_global.flags = 0;
    hadro_ctl_set_supstate(HADRO_SUPSTATE_ACTIVE);
    tilb_ctl_fail_next("tilb_open", 0x811a0003u);
    EXPECT_EQ(fu_create_tilbs(1), 0x811a0003u);
    EXPECT_TRUE(error_logged("(Error) fu_tilb_create_and_open returned 0x811a0003"));
    asserted();
}

TEST_F(TilbWrite, PublisherDump)
{
    std::vector<u32> opcs{7, 9};
    ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs)}), FU_OK);
    {
        kelvo_test::DebugSocket sock;
        EXPECT_EQ(fu_tilb_dump_publisher_info(sock.fd()), FU_OK);
        // Each piece is sent with its terminating zero, which has to be appended by hand because a
        // std::string built from a literal stops before it.
        const std::vector<std::string> want = {
            std::string("FU Shared Database Publisher Info:\n") + '\0',
            std::string("  A: uri[tilb:/t1/A]\n") + '\0',
            std::string("    type[30] flags[0x100] cmn_tag[0], mcast_addr[0x0]\n") + '\0',
            std::string("    cr_del_opc[900], read_ver [0] update_opc(num 2)[") + '\0',
            std::string("7") + '\0',
            std::string(",") + '\0',
            std::string("9") + '\0',
            std::string("]\n") + '\0',
        };
        EXPECT_EQ(sock.pieces(), want);
    }
    // A failed send ends that dump only.
    {
        kelvo_test::ClosedSocket closed;
        EXPECT_EQ(fu_tilb_dump_publisher_info(closed.fd()), FU_OK);
    }
    kelvo_test::DebugSocket sock;
    EXPECT_EQ(fu_tilb_dump_publisher_info(sock.fd()), FU_OK);
    // Four text lines, then "7", ",", "9" and the closing bracket as pieces of their own. The full
    // count shows that the closed socket did not affect later dumps.
    EXPECT_EQ(sock.pieces().size(), 8u);
}

// ---- create and delete notifications ------------------------------------------------

TEST_F(TilbWrite, CreateAndDeleteNotifications)
{
    publish_ab();
    fu_tilb_pentry_t *a = tilb_entry(1, 30);
    struct Case {
        u32 action;
        // Expected sync option: a create is announced with 0, a delete with 1.
        u8 sync;
    } cases[] = {{FU_TILB_CRDEL_ACTION_CREATE, 0}, {FU_TILB_CRDEL_ACTION_DELETE, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        mark_sent();
        // Taken before the call and compared after it, to show that the message and context
        // buffers are freed once the send is done.
        const u32 live = kelvo_test::tilb_live_blocks();
        EXPECT_EQ(fu_tilb_send_create_delete_notifn(1, 30, a, c.action), FU_OK);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
        ASSERT_EQ(sent_count(), 1u);
        const pavo_ctl_sent_t *n = pavo_ctl_sent_last();
        EXPECT_EQ(n->dest_addr, FU_PAVO_DEFAULT_DEST);
        EXPECT_EQ(n->opcode, 900u);
        EXPECT_EQ(n->opts.mode, PAVO_SEND_MODE_NOTIFY);
        EXPECT_EQ(n->opts.iov_count, 2u);
        EXPECT_EQ(n->opts.iov_valid, 1u);
        EXPECT_EQ(n->opts.sync, c.sync);
        // The encoded message followed by the context of one database, 16 bytes, sent as two
        // entries.
        ASSERT_EQ(n->len, KELVO_TILB_CRDEL_TLV_SIZE + 16u);
        fu_tilb_crdel_msg_t m;
        ASSERT_EQ(fu_tilb_create_del_msg_to_struct(&m, n->payload, 0, 0), 0u);
        EXPECT_EQ(m.action, c.action);
        EXPECT_STREQ(m.uri, a->uri);
        EXPECT_EQ(be32(n->payload + KELVO_TILB_CRDEL_TLV_SIZE), TILB_CONTEXT_MAGIC);
    }
    // The older form: the message alone.
    mark_sent();
    EXPECT_EQ(fu_tilb_send_create_delete_notif_old(1, 30, a, FU_TILB_CRDEL_ACTION_CREATE), FU_OK);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_sent_last()->len, KELVO_TILB_CRDEL_TLV_SIZE);
    EXPECT_EQ(fu_tilb_send_create_delete_notifn(1, 30, nullptr, 1), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_tilb_send_create_delete_notif_old(1, 30, nullptr, 1), FU_ERR_BAD_ARG);
    asserted();
}

TEST_F(TilbWrite, GlobalNotificationsOnAStandbySupervisor)
{
    fu_global_tilb_entry_t g = tilb_decl(30, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    ASSERT_EQ(publish(1, {g}), FU_OK);
    mark_sent();
    hadro_ctl_set_supstate(HADRO_SUPSTATE_STANDBY);
    fu_tilb_pentry_t *e = tilb_entry(1, 30);
    const u32 live = kelvo_test::tilb_live_blocks();
    // This total only grows, unlike the live blocks. Two more allocations with no more live blocks
    // mean that both buffers were built and freed although nothing was sent.
    const u64 allocs = kolt_ctl_total_allocs(FU_UUID, FU_MEM_tilb_create_del_msg_t);
    EXPECT_EQ(fu_tilb_send_create_delete_notifn(1, 30, e, FU_TILB_CRDEL_ACTION_DELETE), FU_OK);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(kolt_ctl_total_allocs(FU_UUID, FU_MEM_tilb_create_del_msg_t), allocs + 2);
    EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
    // The older form sends to the multicast address anyway.
    EXPECT_EQ(fu_tilb_send_create_delete_notif_old(1, 30, e, FU_TILB_CRDEL_ACTION_DELETE), FU_OK);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_sent_last()->dest_addr, 0xe0000001u);
    EXPECT_EQ(pavo_ctl_sent_last()->opts.mode, PAVO_SEND_MODE_MCAST);
}

TEST_F(TilbWrite, NotificationsOfATenxAwareService)
{
    publish_ab();
    // Makes the notification look up the queue of the tenx, so it leaves from queue 66 and not
    // from kTilbQueue.
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kTilbQueue, 0, 66);
    fu_tilb_pentry_t *a = tilb_entry(1, 30);
    EXPECT_EQ(fu_tilb_send_create_delete_notifn(1, 30, a, FU_TILB_CRDEL_ACTION_CREATE), FU_OK);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_sent_last()->sap, 66u);
    // No queue, nothing sent, and the failure is the result; the buffers go.
    mark_sent();
    const u32 live = kelvo_test::tilb_live_blocks();
    for (auto send : {fu_tilb_send_create_delete_notifn, fu_tilb_send_create_delete_notif_old}) {
        // Armed inside the loop, because each of the two functions makes its own lookup and has to
        // meet the failure.
        pavo_ctl_fail_next("pavo_get_tenx_q", -1, ENOENT);
        EXPECT_EQ(send(1, 30, a, FU_TILB_CRDEL_ACTION_DELETE), FU_ERR_FAILURE);
    }
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
    // fu_global outlives the test, so the service type is put back by hand.
    fu_global.tenx_srv_type = 0;
}

// Breaks each step of a notification in turn and requires the live blocks to return to their
// former number, whether none, one or both of the buffers existed at that moment.
TEST_F(TilbWrite, NotificationFailuresFreeTheBuffers)
{
    publish_ab();
    fu_tilb_pentry_t *a = tilb_entry(1, 30);
    struct Case {
        const char *what;
        std::function<void()> arm;
        // A failed send gives -1 here, not the error number that a write returns.
        u32 rc;
    } cases[] = {
        {"encoding", [] { kelvo_client_ctl_fail_next("fu_tilb_create_del_msg_to_tlv", 0x41270009, 0); }, 0x41270009u},
        {"context length", [] { tilb_ctl_fail_next("tilb_get_context_len", 0x811a0001u); }, 0x811a0001u},
        {"context", [] { tilb_ctl_fail_next("tilb_set_context", 0x811a0001u); }, 0x811a0001u},
        {"message buffer", [] { kolt_ctl_fail_alloc(0, 1); }, FU_ERR_NO_MEMORY},
        {"context buffer", [] { kolt_ctl_fail_alloc(1, 1); }, FU_ERR_NO_MEMORY},
        {"send", [] { pavo_ctl_fail_next("pavo_send", -1, EIO); }, (u32)-1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 live = kelvo_test::tilb_live_blocks();
        const u32 asserts = kelvo_client_ctl_assert_count();
        c.arm();
        EXPECT_EQ(fu_tilb_send_create_delete_notifn(1, 30, a, FU_TILB_CRDEL_ACTION_CREATE), c.rc);
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
        // Only the encoding failure raises an assertion; the other failures are just returned.
        EXPECT_EQ(kelvo_client_ctl_assert_count(), asserts + (c.rc == 0x41270009u ? 1u : 0u));
    }
}

// ---- global writes -----------------------------------------------------------

class TilbGlobalWrite : public TilbWrite {
protected:
    // One local and two global databases, so that a test can queue the wrong kind, a single global
    // one, or two at once. fsm_ctx_ is separate from ctx_: it counts the awaited completions,
    // while ctx_ holds the changes.
    void SetUp() override
    {
        TilbWrite::SetUp();
        fu_global_tilb_entry_t g = tilb_decl(32, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
        g.mcast_addr = 0xe0000001;
        fu_global_tilb_entry_t h = tilb_decl(33, "H", {}, FU_TILB_FLAG_GLOBAL, 951, 0);
        h.mcast_addr = 0xe0000002;
        ASSERT_EQ(publish(1, {tilb_decl(30, "A", opcs_), g, h}), FU_OK);
        fu_fsm_context_init(&fsm_ctx_);
    }
    void TearDown() override
    {
        fu_fsm_context_cleanup(&fsm_ctx_);
        TilbWrite::TearDown();
    }
    // Number of the latest global operation as recorded by the service, needed to complete it from
    // the test; 0 when none was asked for.
    u32 last_op_ctx()
    {
        const tilb_ctl_call_t *r = tilb_ctl_record_last("gtilb_get_context");
        return r ? r->arg : 0;
    }
    fu_fsm_context_t fsm_ctx_;
    // Only its address matters: the hook must get back the same pointer.
    int app_ref_ = 0;
};

TEST_F(TilbGlobalWrite, CompletionReachesTheHook)
{
    add(32, "k", "global");
    // Success means that the service accepted the write. The completion comes later, and until
    // then fsm_ctx_ counts one outstanding response.
    ASSERT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, &app_ref_), FU_OK);
    EXPECT_TRUE(context_empty());
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&fsm_ctx_), 1u);
    const u32 op = last_op_ctx();
    ASSERT_EQ(tilb_ctl_gtilb_complete(op, 0, 7, 8), 0);
    ASSERT_EQ(global_resps.size(), 1u);
    EXPECT_EQ(global_resps[0].app_ref, &app_ref_);
    EXPECT_EQ(global_resps[0].a, 0u);
    EXPECT_EQ(global_resps[0].b, 7u);
    EXPECT_EQ(global_resps[0].c, 8u);
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&fsm_ctx_), 0u);
    char buf[16];
    u32 len = sizeof buf;
    EXPECT_EQ(tilb_ctl_get(tilb_uri(1, "G").c_str(), "k", 1, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "global");
    // A second completion finds nothing.
    gtilb_op_callback(op, 0, 0, 0);
    EXPECT_EQ(global_resps.size(), 1u);
}

TEST_F(TilbGlobalWrite, WithoutFsmContextNothingIsExpected)
{
    add(32, "k", "v");
    // Without an fsm context the operation is not registered: the write reaches the service, but
    // no operation number is fetched and no response is awaited.
    ASSERT_EQ(fu_tenx_tilb_write_global(1, &ctx_, nullptr, &app_ref_), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_list_ops"), 1u);
    EXPECT_EQ(tilb_ctl_call_count("gtilb_get_context"), 0u);
    EXPECT_EQ(fu_fsm_no_outstanding_response(), 1u);
    // A completion for a number that nobody registered is ignored and does not reach the hook.
    gtilb_op_callback(12345, 0, 0, 0);
    EXPECT_TRUE(global_resps.empty());
}

TEST_F(TilbGlobalWrite, Refusals)
{
    EXPECT_EQ(fu_tenx_tilb_write_global(1, nullptr, nullptr, nullptr), FU_ERR_BAD_ARG);
    add(30, "k", "v");
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), FU_ERR_TILB_NOT_GLOBAL);
    EXPECT_TRUE(error_logged("(Error) fu_tilb_validate_info returned 0x60"));
    EXPECT_FALSE(context_empty());
    // The refused change of type 30 is still queued and would cause the same refusal again, so the
    // next check starts with a new context.
    fu_tilb_context_destroy(&ctx_);
    fu_tilb_context_init(&ctx_);
    add(32, "k", "v");
    add(33, "k", "v");
    // Each database is valid alone; a global write takes just one, and the refusal comes before
    // the service is called.
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), FU_ERR_TILB_MULTI_GLOBAL);
    EXPECT_EQ(tilb_ctl_call_count("tilb_list_ops"), 0u);
}

TEST_F(TilbGlobalWrite, FailureBeforeAcceptanceKeepsTheChanges)
{
    add(32, "k", "v");
    // The service has taken nothing at this point, so the changes stay queued and the same context
    // can be written again.
    tilb_ctl_fail_next("tilb_list_ops", 0x811a0001u);
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), 0x811a0001u);
    EXPECT_TRUE(error_logged("(Error) 0x811a0001 returned from tilb_list_ops"));
    EXPECT_FALSE(context_empty());
    // The retry writes them.
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), FU_OK);
    EXPECT_TRUE(context_empty());
}

TEST_F(TilbGlobalWrite, FailureAfterAcceptanceEmptiesTheContext)
{
    add(32, "k", "v");
    // Fails after tilb_list_ops has already taken the write. Keeping the changes would let a retry
    // write them twice, so they are dropped although the call returns an error.
    tilb_ctl_fail_next("gtilb_get_context", 0x811a000bu);
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), 0x811a000bu);
    EXPECT_TRUE(error_logged("(Error) 0x811a000b returned from gtilb_get_context"));
    EXPECT_TRUE(context_empty());
    // No operation number was obtained, so no completion could be matched and none may be left
    // outstanding.
    EXPECT_EQ(fu_fsm_context_num_outstanding_responses(&fsm_ctx_), 0u);
    // A retry of the same context has nothing left to write: the database
    // gets the write once.
    EXPECT_EQ(fu_tenx_tilb_write_global(1, &ctx_, &fsm_ctx_, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(tilb_ctl_call_count("tilb_list_ops"), 1u);
    asserted();
}

}  // namespace
