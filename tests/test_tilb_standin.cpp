// The shared-database stand-in through its control header: databases in
// files, transactional writes with tokens, contexts, global writes, and a
// reader in another process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"
#include "test_env.h"
#include "tilb.h"
#include "tilb_ctl.h"

namespace {

// The completion that the global client calls by name.
std::vector<std::vector<uint32_t>> g_completions;

}  // namespace

// Sits outside the anonymous namespace, which would give it internal linkage, and has C linkage so
// that a caller can bind to the plain name. Each completion becomes one row in argument order,
// which GlobalWriteCompletes compares as {ctx, 0, 5, 6}.
extern "C" void gtilb_op_callback(uint32_t op_ctx, uint32_t a, uint32_t b, uint32_t c)
{
    g_completions.push_back({op_ctx, a, b, c});
}

namespace {

// Passed to create and to writer opens; the stat of a new database must report the same number.
constexpr uint32_t kUuid = 7;
const char *const kA = "tilb:/t1/alpha";
const char *const kB = "tilb:/t1/beta";

// Owns a byte string together with a C descriptor that points into it. A copied or moved Datum
// would keep a descriptor aimed at the old object's buffer, so Changes holds each one behind a
// unique_ptr and passes around only the address of d.
struct Datum {
    std::string bytes;
    kesk_datum_t d{};
    // The descriptor is filled in the body, after bytes has been constructed, so it points at the
    // final buffer and not at the parameter, which is left moved-from.
    explicit Datum(std::string s) : bytes(std::move(s)) { d = kesk_datum_t{bytes.data(), static_cast<uint32_t>(bytes.size())}; }
};

// A list of changes for one database, keeping its bytes alive.
struct Changes {
    // The operations point at the d inside each Datum. Growing this vector moves the unique_ptrs
    // but not the objects they own, so those pointers survive later calls of set and del.
    std::vector<std::unique_ptr<Datum>> data;
    std::vector<tilb_kesk2_list_ops_t> ops;
    // Stores two Datums and one operation that refers to both. The key's address is taken before
    // the second push_back, which is sound because a reallocation leaves the Datum itself in
    // place. Returning the object allows chains such as set("k1", "v1").set("k2", "v2").
    Changes &set(const std::string &k, const std::string &v)
    {
        data.push_back(std::make_unique<Datum>(k));
        kesk_datum_t *key = &data.back()->d;
        data.push_back(std::make_unique<Datum>(v));
        ops.push_back(tilb_kesk2_list_ops_t{TILB_OP_SET, key, &data.back()->d});
        return *this;
    }
    // Stores one Datum and leaves the operation's value pointer null, since a delete has nothing
    // to write.
    Changes &del(const std::string &k)
    {
        data.push_back(std::make_unique<Datum>(k));
        ops.push_back(tilb_kesk2_list_ops_t{TILB_OP_DELETE, &data.back()->d, nullptr});
        return *this;
    }
    // Gives a view that borrows from this object and the URI pointer. Take it after the last set
    // or del: a further change can move the ops array and does not raise the count already copied.
    // The Changes object must outlive every use of the view.
    tilb_uri_list_ops_t list(const char *uri)
    {
        return tilb_uri_list_ops_t{const_cast<char *>(uri), ops.data(), static_cast<uint32_t>(ops.size())};
    }
};

std::string value_of(const char *uri, const std::string &key)
{
    std::vector<char> buf(1 << 20);
    // Goes in as the room in the buffer and comes back as the value's length. The room is 1048576
    // bytes, enough for the 614400-byte value that MaximumSize reads back.
    uint32_t len = static_cast<uint32_t>(buf.size());
    int r = tilb_ctl_get(uri, key.data(), static_cast<uint32_t>(key.size()), buf.data(), &len);
    if (r < 0) return "<nodb>";
    return r ? "<none>" : std::string(buf.data(), len);
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. When the
// database is missing the test is marked failed and carries on with whatever the structure holds,
// zeros at the start.
tilb_ctl_stat_t stat_of(const char *uri)
{
    tilb_ctl_stat_t s{};
    EXPECT_EQ(tilb_ctl_stat(uri, &s), 1) << uri;
    return s;
}

// Assembles a big-endian word regardless of the host's byte order; the bytes 0, 0, 1, 4 give 260.
// Each of the upper bytes is widened to uint32_t first, because shifting a promoted int left by 24
// could reach the sign bit.
uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class TilbStandin : public ::testing::Test {
  protected:
    // The completion rows live in a global that outlasts a single test, so they are cleared along
    // with the platform; otherwise the counts in GlobalWriteCompletes would depend on what ran
    // before.
    void SetUp() override
    {
        kelvo_test::reset_platform();
        g_completions.clear();
    }
    void TearDown() override { kelvo_test::reset_platform(); }

    // Creates and opens a database for writing.
    void writer(const char *uri)
    {
        ASSERT_EQ(tilb_create(uri, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
        ASSERT_EQ(tilb_open(uri, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    }

    // One committed write of the changes; the token it got.
    uint32_t commit(const char *uri, Changes &c)
    {
        tilb_uri_list_ops_t l = c.list(uri);
        EXPECT_EQ(tilb_write_ex(&l, 1), 0u);
        // Read between staging and committing, while the stat still describes the pending write.
        uint32_t token = stat_of(uri).pending_token;
        EXPECT_EQ(tilb_write_done(uri), 0u);
        return token;
    }
};

TEST_F(TilbStandin, CreateOpenAndCloseAnswers)
{
    EXPECT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    // A second create of the same URI is refused and leaves the existing database usable, as the
    // probe after it shows.
    EXPECT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), SYSERR_KESK_EXISTS);
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_PROBE, 0, 0, 0), 0u);
    EXPECT_EQ(tilb_open(kB, TILB_OPEN_PROBE, 0, 0, 0), SYSERR_TILB_NOENT);
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    // Opening again in the process that already writes has its own answer, different from the busy
    // code that a second live process gets in AnotherLiveWriterMakesTheOpenBusy.
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), SYSERR_TILB_OPEN_ACCEPTED);
    EXPECT_EQ(stat_of(kA).writer_pid, getpid());
    EXPECT_EQ(stat_of(kA).max_size, TILB_DEFAULT_MAX_SIZE);
    EXPECT_EQ(stat_of(kA).uuid, kUuid);
    // Close ends the writing, never the database.
    EXPECT_EQ(tilb_close(kA), 0u);
    EXPECT_EQ(stat_of(kA).writer_pid, 0);
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_PROBE, 0, 0, 0), 0u);
    EXPECT_EQ(tilb_close(kB), SYSERR_TILB_NOENT);
    // Global databases live apart, found by the same calls.
    EXPECT_EQ(tilb_create("tilb:/g/one", TILB_CREATE_MODE_GLOBAL, kUuid, 0xe0000001u), 0u);
    // The last argument of create comes back as the stat's multicast address.
    EXPECT_EQ(stat_of("tilb:/g/one").mcast_addr, 0xe0000001u);
    EXPECT_NE(std::string(tilb_ctl_path("tilb:/g/one")).find("/global/"), std::string::npos);
    // The URI is turned into a single file name by percent-encoding: each ':' becomes %3A and each
    // '/' becomes %2F.
    EXPECT_NE(std::string(tilb_ctl_path(kA)).find("/side/a/tilb%3A%2Ft1%2Falpha"), std::string::npos);
    // Ids are never reused, also after a destroy.
    const uint32_t id = stat_of(kA).id;
    EXPECT_EQ(tilb_destroy(kA), 0u);
    // With a null result pointer the call serves as a plain existence check: 0 for no database, 1
    // for one that is there.
    EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 0);
    EXPECT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    EXPECT_GT(stat_of(kA).id, id);
}

TEST_F(TilbStandin, RefusedUrisAndModes)
{
    // The two strings straddle the limit: exactly TILB_MAX_URI_LEN characters are accepted, one
    // more is a bad argument.
    const std::string longest(TILB_MAX_URI_LEN, 'u');
    const std::string too_long(TILB_MAX_URI_LEN + 1, 'u');
    EXPECT_EQ(tilb_create(nullptr, TILB_CREATE_MODE_NORMAL, kUuid, 0), TILB_ERR_BAD_ARG);
    EXPECT_EQ(tilb_create("", TILB_CREATE_MODE_NORMAL, kUuid, 0), TILB_ERR_BAD_ARG);
    EXPECT_EQ(tilb_create(too_long.c_str(), TILB_CREATE_MODE_NORMAL, kUuid, 0), TILB_ERR_BAD_ARG);
    EXPECT_EQ(tilb_create(longest.c_str(), TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    EXPECT_EQ(tilb_create(kA, 5, kUuid, 0), TILB_ERR_BAD_ARG);
    EXPECT_EQ(tilb_open(kA, 9, kUuid, 0, 0), TILB_ERR_BAD_ARG);
    // Names that are no plain file names stay inside their side's folder.
    for (const char *odd : {".", "..", "a/../../b", "%41", "with space"}) {
        EXPECT_EQ(tilb_create(odd, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u) << odd;
        EXPECT_EQ(tilb_open(odd, TILB_OPEN_PROBE, 0, 0, 0), 0u) << odd;
        std::string path = tilb_ctl_path(odd);
        // Calling rfind with position 0 can match only at the start, so this is a prefix test on
        // the side's folder.
        EXPECT_EQ(path.rfind(std::string(tilb_ctl_root()) + "/side/a/", 0), 0u) << path;
        // The prefix "/side/a/" is 8 characters long, so the search starts right behind it.
        // Finding no further slash means that even "a/../../b" became one file name directly in
        // the folder.
        EXPECT_EQ(path.find('/', std::string(tilb_ctl_root()).size() + 8), std::string::npos) << path;
    }
    EXPECT_EQ(tilb_open("A", TILB_OPEN_PROBE, 0, 0, 0), SYSERR_TILB_NOENT);  // "%41" is not "A"
}

TEST_F(TilbStandin, WriteCommitDiscardAndTokens)
{
    writer(kA);
    // A database without any commit reports token 0, and its first write gets token 1.
    EXPECT_EQ(tilb_get_curr_token(kA), 0u);
    Changes c1;
    c1.set("k1", "v1").set("k2", "v2");
    tilb_uri_list_ops_t l = c1.list(kA);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    tilb_ctl_stat_t s = stat_of(kA);
    ASSERT_EQ(s.has_pending, 1u);
    EXPECT_EQ(s.pending_token, 1u);
    EXPECT_EQ(s.pending_pid, getpid());
    EXPECT_EQ(s.pending_ops, 2u);
    EXPECT_EQ(tilb_ctl_token_state(kA, 1), TILB_CTL_TOKEN_PENDING);
    EXPECT_EQ(value_of(kA, "k1"), "<none>");  // nothing committed yet
    // Without a callback the dump just counts the pending operations, here the two sets.
    EXPECT_EQ(tilb_ctl_dump_pending(kA, nullptr, nullptr), 2);
    // The context names the pending token, big-endian.
    uint32_t len = 0;
    ASSERT_EQ(tilb_get_context_len(kA, &len), 0u);
    // The context has an 8-byte head and 8 bytes per database, so one database takes 16 bytes:
    // magic at 0, count at 4, id at 8 and token at 12.
    ASSERT_EQ(len, 16u);
    uint8_t ctx[16];
    ASSERT_EQ(tilb_set_context(kA, ctx), 0u);
    EXPECT_EQ(be32_at(ctx), TILB_CONTEXT_MAGIC);
    EXPECT_EQ(be32_at(ctx + 4), 1u);
    EXPECT_EQ(be32_at(ctx + 8), s.id);
    EXPECT_EQ(be32_at(ctx + 12), 1u);
    // A second write waits for the first.
    EXPECT_EQ(tilb_write_ex(&l, 1), TILB_ERR_PENDING);
    ASSERT_EQ(tilb_write_done(kA), 0u);
    EXPECT_EQ(tilb_get_curr_token(kA), 1u);
    EXPECT_EQ(tilb_ctl_token_state(kA, 1), TILB_CTL_TOKEN_COMMITTED);
    EXPECT_EQ(value_of(kA, "k1"), "v1");
    // Once committed, the write can be neither committed again nor discarded; both calls report
    // that nothing is pending.
    EXPECT_EQ(tilb_write_done(kA), TILB_ERR_NO_PENDING);
    EXPECT_EQ(tilb_discard_token(kA), TILB_ERR_NO_PENDING);
    // Without a pending write the context carries the committed token.
    ASSERT_EQ(tilb_set_context(kA, ctx), 0u);
    EXPECT_EQ(be32_at(ctx + 12), 1u);

    // This list is first discarded and later committed. Its delete of k1 and set of k3 make both
    // outcomes visible: after the discard k1 is still "v1" and k3 is absent, after the commit it
    // is the other way round.
    Changes c2;
    c2.del("k1").set("k3", "v3");
    l = c2.list(kA);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    EXPECT_EQ(stat_of(kA).pending_token, 2u);
    ASSERT_EQ(tilb_discard_token(kA), 0u);
    // A discarded token keeps a state of its own, so someone waiting on token 2 can tell a dropped
    // write from one not yet made.
    EXPECT_EQ(tilb_ctl_token_state(kA, 2), TILB_CTL_TOKEN_DISCARDED);
    EXPECT_EQ(value_of(kA, "k1"), "v1");
    EXPECT_EQ(value_of(kA, "k3"), "<none>");
    // Tokens are never reused: the next write gets 3.
    EXPECT_EQ(commit(kA, c2), 3u);
    EXPECT_EQ(value_of(kA, "k1"), "<none>");
    EXPECT_EQ(value_of(kA, "k3"), "v3");
    std::vector<std::string> keys;
    // The callback is a plain C function pointer, so the lambda captures nothing and receives the
    // result vector through the last argument.
    EXPECT_EQ(tilb_ctl_dump(
                  kA,
                  [](const void *k, uint32_t kl, const void *, uint32_t, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(k), kl);
                  },
                  &keys),
              2);
    EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k3"}));
    // Tokens 1 to 3 have been handed out by now, so 4 is the first number with no history.
    EXPECT_EQ(tilb_ctl_token_state(kA, 4), TILB_CTL_TOKEN_UNKNOWN);
}

// A write that covers several databases is checked as a whole before anything is staged. The
// multi-database cases put a valid list for kA first, so a list that fails later would show up as
// a leftover pending write in kA.
TEST_F(TilbStandin, WriteExIsAllOrNothing)
{
    writer(kA);
    ASSERT_EQ(tilb_create(kB, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);  // not opened for writing
    Changes good;
    good.set("k", "v");
    kesk_datum_t key{const_cast<char *>("k"), 1};
    // Claims three bytes but has no pointer to them.
    kesk_datum_t nodata{nullptr, 3};
    tilb_kesk2_list_ops_t bad_op[] = {{7, &key, &key}};
    tilb_kesk2_list_ops_t set_without_value[] = {{TILB_OP_SET, &key, nullptr}};
    tilb_kesk2_list_ops_t key_without_bytes[] = {{TILB_OP_SET, &nodata, &key}};
    struct Case {
        const char *what;
        // The list entries are shallow: they point into good.ops and the local operation arrays,
        // which therefore have to outlive the table of cases.
        std::vector<tilb_uri_list_ops_t> lists;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"second database not written by this process", {good.list(kA), good.list(kB)}, TILB_ERR_NOT_WRITER},
        {"second database missing", {good.list(kA), good.list("tilb:/t1/none")}, SYSERR_TILB_NOENT},
        {"a database twice", {good.list(kA), good.list(kA)}, TILB_ERR_BAD_ARG},
        {"unknown operation", {good.list(kA), {const_cast<char *>(kB), bad_op, 1}}, TILB_ERR_BAD_ARG},
        {"set without value", {{const_cast<char *>(kA), set_without_value, 1}}, TILB_ERR_BAD_ARG},
        {"key without bytes", {{const_cast<char *>(kA), key_without_bytes, 1}}, TILB_ERR_BAD_ARG},
        {"no operations", {{const_cast<char *>(kA), nullptr, 0}}, TILB_ERR_BAD_ARG},
        {"NULL URI", {{nullptr, good.ops.data(), 1}}, TILB_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        // The case is const, so a copy supplies the call with a mutable array; the operations
        // behind it are still shared.
        std::vector<tilb_uri_list_ops_t> lists = c.lists;
        EXPECT_EQ(tilb_write_ex(lists.data(), static_cast<uint8_t>(lists.size())), c.code) << c.what;
        EXPECT_EQ(stat_of(kA).has_pending, 0u) << c.what;
        // The next token stays at 1 through all the cases, so a refused write uses up no number.
        EXPECT_EQ(stat_of(kA).next_token, 1u) << c.what;
    }
    EXPECT_EQ(tilb_write_ex(nullptr, 1), TILB_ERR_BAD_ARG);
    tilb_uri_list_ops_t one = good.list(kA);
    EXPECT_EQ(tilb_write_ex(&one, 0), TILB_ERR_BAD_ARG);
    // Two databases written together: one token each.
    ASSERT_EQ(tilb_open(kB, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    // The same changes go to both databases. Each has its own token sequence, so both pending
    // tokens are 1.
    tilb_uri_list_ops_t both[] = {good.list(kA), good.list(kB)};
    ASSERT_EQ(tilb_write_ex(both, 2), 0u);
    EXPECT_EQ(stat_of(kA).pending_token, 1u);
    EXPECT_EQ(stat_of(kB).pending_token, 1u);
    uint32_t len = 0;
    char *uris[] = {const_cast<char *>(kA), const_cast<char *>(kB)};
    ASSERT_EQ(tilb_get_context_len_ex(uris, 2, &len), 0u);
    // The 8-byte head plus two entries of 8 bytes makes 24. The first entry has its id at 8 and
    // token at 12, the second its id at 16 and token at 20, in the order of the uris array.
    ASSERT_EQ(len, 24u);
    std::vector<uint8_t> ctx(len);
    ASSERT_EQ(tilb_set_context_ex(uris, 2, ctx.data()), 0u);
    EXPECT_EQ(be32_at(&ctx[4]), 2u);
    EXPECT_EQ(be32_at(&ctx[8]), stat_of(kA).id);
    EXPECT_EQ(be32_at(&ctx[16]), stat_of(kB).id);
    EXPECT_EQ(be32_at(&ctx[20]), 1u);
    const tilb_ctl_call_t *rec = tilb_ctl_record_last("tilb_write_ex");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->result, 0u);
    ASSERT_EQ(rec->uri_count, 2u);
    EXPECT_STREQ(rec->uris[1], kB);
    ASSERT_EQ(rec->token_count, 2u);
    ASSERT_EQ(rec->op_count, 2u);
    // The record lists the operations of all databases in one array, and db is the index into
    // uris: operation 1 belongs to uris[1], which is kB.
    EXPECT_EQ(rec->ops[1].db, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec->ops[1].value), rec->ops[1].value_len), "v");
}

// Compares three reasons for refusing a write: an announced destroy, a database that is gone, and
// a database that exists but whose writer has closed it.
TEST_F(TilbStandin, WritesRefusedWhileDestroyingAndAfterClose)
{
    writer(kA);
    Changes c;
    c.set("k", "v");
    tilb_uri_list_ops_t l = c.list(kA);
    ASSERT_EQ(tilb_destroy_begin(kA), 0u);
    EXPECT_EQ(tilb_write_ex(&l, 1), TILB_ERR_DESTROYING);
    // The single-database call obeys the same rule as tilb_write_ex, though it takes the
    // operations without a list around them.
    EXPECT_EQ(tilb_list_ops(kA, c.ops.data(), 1), TILB_ERR_DESTROYING);
    ASSERT_EQ(tilb_destroy_done(kA, 12, 600), 0u);
    EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 0);
    const tilb_ctl_call_t *done = tilb_ctl_record_last("tilb_destroy_done");
    ASSERT_NE(done, nullptr);
    // The two numbers given to destroy_done have no other visible result here, so the test looks
    // for them in the call record.
    EXPECT_EQ(done->arg, 12u);
    EXPECT_EQ(done->arg2, 600u);

    writer(kB);
    ASSERT_EQ(tilb_close(kB), 0u);
    // Points the same operations at kB. Close left the database in place, so the refusal is about
    // the missing writer and not about a missing database.
    l = c.list(kB);
    EXPECT_EQ(tilb_write_ex(&l, 1), TILB_ERR_NOT_WRITER);
}

TEST_F(TilbStandin, MaximumSize)
{
    writer(kA);
    Changes big;
    // The value has 614400 bytes, which is more than a new database may hold until its maximum is
    // raised.
    big.set("key", std::string(600 * 1024, 'x'));
    tilb_uri_list_ops_t l = big.list(kA);
    EXPECT_EQ(tilb_write_ex(&l, 1), TILB_ERR_TOO_BIG);
    EXPECT_EQ(stat_of(kA).has_pending, 0u);
    // Raises the limit to 1048576 bytes. The same list, refused a moment ago, then fits and gets
    // token 1, as the refusal used no token.
    ASSERT_EQ(tilb_set_maxsize(kA, 0x100000), 0u);
    EXPECT_EQ(stat_of(kA).max_size, 0x100000u);
    EXPECT_EQ(commit(kA, big), 1u);
    EXPECT_EQ(value_of(kA, "key").size(), 600u * 1024u);
    // The size counts key and value bytes: 614400 for the value and 3 for "key" make 614403.
    EXPECT_EQ(stat_of(kA).size, 600u * 1024u + 3u);
    // Replacing a value counts the new size only.
    Changes again;
    // The value of 1048573 bytes and the 3-byte key fill the limit exactly. If the old 614403
    // bytes were still counted, the sum would be 1662979 and the write would be refused.
    again.set("key", std::string(0x100000 - 3, 'y'));
    EXPECT_EQ(commit(kA, again), 2u);
    Changes over;
    // Two key bytes and one value byte bring the total to 1048579, three over the limit.
    over.set("k2", "z");
    l = over.list(kA);
    EXPECT_EQ(tilb_write_ex(&l, 1), TILB_ERR_TOO_BIG);
    EXPECT_EQ(tilb_set_maxsize(kA, 0), TILB_ERR_BAD_ARG);
}

TEST_F(TilbStandin, InjectedFailuresHaveNoEffect)
{
    // The scripted failure applies to one call, so the create inside writer() below succeeds for
    // the same URI.
    ASSERT_EQ(tilb_ctl_fail_next("tilb_create", 0x811a00ffu), 0);
    EXPECT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0x811a00ffu);
    EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 0);
    writer(kA);
    Changes c;
    c.set("k", "v");
    tilb_uri_list_ops_t l = c.list(kA);
    // Counting starts when the failure is set up: the first tilb_write_ex passes and the second
    // returns 0x1234, even though other calls are scripted and made in between.
    ASSERT_EQ(tilb_ctl_fail_nth("tilb_write_ex", 2, 0x1234u), 0);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    ASSERT_EQ(tilb_ctl_fail_next("tilb_write_done", 0x99u), 0);
    EXPECT_EQ(tilb_write_done(kA), 0x99u);
    // A failed commit leaves the write staged, so the caller may simply call tilb_write_done
    // again, as the next step does.
    EXPECT_EQ(stat_of(kA).has_pending, 1u);
    ASSERT_EQ(tilb_write_done(kA), 0u);
    Changes c2;
    c2.set("k", "w");
    l = c2.list(kA);
    EXPECT_EQ(tilb_write_ex(&l, 1), 0x1234u);
    EXPECT_EQ(stat_of(kA).has_pending, 0u);
    // Token 1 went to the committed write and the injected failure took none, so 2 is still the
    // next one.
    EXPECT_EQ(stat_of(kA).next_token, 2u);
    // A call that was made to fail is counted and recorded like any other.
    EXPECT_EQ(tilb_ctl_call_count("tilb_write_ex"), 2u);
    EXPECT_EQ(tilb_ctl_record_last("tilb_write_ex")->result, 0x1234u);
    EXPECT_EQ(tilb_ctl_fail_next("tilb_no_such_call", 1), -1);
    // A failed get_context hands out nothing.
    uint32_t len = 77;
    ASSERT_EQ(tilb_ctl_fail_next("tilb_get_context_len", 0x55u), 0);
    EXPECT_EQ(tilb_get_context_len(kA, &len), 0x55u);
    EXPECT_EQ(len, 77u);
}

TEST_F(TilbStandin, BlockingCreateAsScripted)
{
    // Callers without interest in the error list may pass null for both outputs.
    EXPECT_EQ(tilb_create_blocking("tilb:/g/plain", TILB_CREATE_MODE_GLOBAL, kUuid, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(tilb_create_blocking("tilb:/g/plain", TILB_CREATE_MODE_GLOBAL, kUuid, 1, nullptr, nullptr),
              SYSERR_KESK_EXISTS);
    const tilb_create_err_t pairs[] = {{0x104, 0x77}, {0x204, 0x78}};
    tilb_ctl_script_create_blocking("tilb:/g/bad", 0x811a00aau, pairs, 2);
    tilb_ctl_script_create_blocking("tilb:/g/skip", SYSERR_TILB_CREATE_SKIPPED, nullptr, 0);
    tilb_ctl_script_create_blocking("tilb:/g/there", SYSERR_KESK_EXISTS, nullptr, 0);
    tilb_create_err_t *list = nullptr;
    // Starts with a value that no expected answer has, so the check for two entries proves that
    // the call wrote the count.
    uint32_t n = 9;
    // The scripted URI returns its code and the node and error pairs in their given order, and no
    // database comes into being.
    EXPECT_EQ(tilb_create_blocking("tilb:/g/bad", TILB_CREATE_MODE_GGTILB, kUuid, 1, &list, &n), 0x811a00aau);
    ASSERT_EQ(n, 2u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[1].node, 0x204u);
    EXPECT_EQ(list[1].err, 0x78u);
    EXPECT_EQ(tilb_ctl_stat("tilb:/g/bad", nullptr), 0);
    EXPECT_EQ(tilb_create_blocking("tilb:/g/skip", TILB_CREATE_MODE_GLOBAL, kUuid, 1, &list, &n),
              SYSERR_TILB_CREATE_SKIPPED);
    // An outcome without pairs resets the count to 0, so the 2 from the call before does not
    // linger.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tilb_ctl_stat("tilb:/g/skip", nullptr), 0);
    EXPECT_EQ(tilb_create_blocking("tilb:/g/there", TILB_CREATE_MODE_GLOBAL, kUuid, 1, &list, &n),
              SYSERR_KESK_EXISTS);
    // Scripting the "exists" answer also brings the database into being, so a caller that treats
    // this code as success finds something to open.
    EXPECT_EQ(tilb_ctl_stat("tilb:/g/there", nullptr), 1);
    EXPECT_EQ(stat_of("tilb:/g/there").mode, TILB_CREATE_MODE_GLOBAL);
}

TEST_F(TilbStandin, ContextOfAnUpdateNotification)
{
    writer(kA);
    Changes c;
    c.set("k", "v");
    tilb_uri_list_ops_t l = c.list(kA);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    // The notification as a publisher builds it: context, flag word, header TLV, payload.
    fu_tilb_update_msg_hdr_t hdr{16, 16 + 4 + 16, 16 + 4 + 16 + 10};
    // Filled with 0xff so that a field nobody wrote reads as a large number and not as a
    // believable zero.
    std::vector<uint8_t> msg(hdr.total_size, 0xff);
    // Built while the write is still pending, so the context carries token 1 before that token is
    // committed.
    ASSERT_EQ(tilb_set_context(kA, msg.data()), 0u);
    const uint32_t one = 1;
    // The flag is copied in the host's byte order, unlike the big-endian words of the context in
    // front of it.
    std::memcpy(&msg[16], &one, 4);
    void *place = &msg[20];
    // The TLV has bytes 20 to 35 to itself, between the flag word and the payload at 36.
    uint32_t room = 16, tlvs = 0;
    ASSERT_EQ(fu_tilb_update_msg_hdr_to_tlv(&hdr, &place, &room, 0, &tlvs, 1), 0u);
    std::memcpy(&msg[36], "0123456789", 10);

    tilb_ctl_update_t u;
    ASSERT_EQ(tilb_ctl_decode_update(msg.data(), static_cast<uint32_t>(msg.size()), &u), 0);
    EXPECT_EQ(u.db_count, 1u);
    EXPECT_EQ(u.ids[0], stat_of(kA).id);
    EXPECT_EQ(u.tokens[0], 1u);
    EXPECT_EQ(u.flag, 1u);
    EXPECT_EQ(u.hdr_size, 36u);
    EXPECT_EQ(u.total_size, 46u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.app), u.app_len), "0123456789");
    EXPECT_STREQ(tilb_ctl_uri_of_id(u.ids[0]), kA);
    // Sizes that disagree are refused.
    EXPECT_EQ(tilb_ctl_decode_update(msg.data(), static_cast<uint32_t>(msg.size()) - 1, &u), -1);
    EXPECT_EQ(tilb_ctl_decode_update(msg.data(), 20, &u), -1);

    pavo_ctl_msg_t m{};
    m.opcode = 500;
    m.payload = msg.data();
    m.len = static_cast<uint32_t>(msg.size());
    m.is_local = 1;
    pavo_msg_t h;
    ASSERT_EQ(pavo_ctl_make_received(5, &m, &h), 0);
    char *uri = nullptr;
    uint32_t token = 0, count = 0;
    ASSERT_EQ(tilb_get_context(&h, &uri, &token, &count), 0u);
    EXPECT_STREQ(uri, kA);
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(count, 1u);
    // The context is read within the payload only.
    m.len = 12;
    ASSERT_EQ(pavo_ctl_make_received(5, &m, &h), 0);
    EXPECT_EQ(tilb_get_context(&h, &uri, &token, &count), TILB_ERR_BAD_CONTEXT);
    // Laid out like a context with a count of 1, the id 0x7f7f and token 1, so its length is
    // sufficient and the id is what cannot be resolved.
    const uint8_t junk[16] = {0x54, 0x4c, 0x42, 0x43, 0, 0, 0, 1, 0, 0, 0x7f, 0x7f, 0, 0, 0, 1};
    m.payload = junk;
    m.len = sizeof junk;
    ASSERT_EQ(pavo_ctl_make_received(5, &m, &h), 0);
    EXPECT_EQ(tilb_get_context(&h, &uri, &token, &count), TILB_ERR_BAD_CONTEXT);  // no such id
}

// A global write is staged by tilb_list_ops and is finished by a completion, not by
// tilb_write_done. gtilb_get_context gives the number that ties the completion to its write.
TEST_F(TilbStandin, GlobalWriteCompletes)
{
    const char *g = "tilb:/g/glob";
    ASSERT_EQ(tilb_create_blocking(g, TILB_CREATE_MODE_GLOBAL, kUuid, 0xe0000002u, nullptr, nullptr), 0u);
    uint32_t ctx = 0;
    EXPECT_EQ(gtilb_get_context(&ctx), TILB_ERR_NO_GLOBAL_OP);
    Changes c;
    c.set("gk", "gv");
    // Creating a global database does not make the process its writer; that still takes an open.
    EXPECT_EQ(tilb_list_ops(g, c.ops.data(), 1), TILB_ERR_NOT_WRITER);
    ASSERT_EQ(tilb_open(g, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    ASSERT_EQ(tilb_list_ops(g, c.ops.data(), 1), 0u);
    ASSERT_EQ(gtilb_get_context(&ctx), 0u);
    EXPECT_NE(ctx, 0u);
    EXPECT_EQ(stat_of(g).has_pending, 1u);
    EXPECT_EQ(value_of(g, "gk"), "<none>");
    // A zero in the second argument means success: the pending write is committed and the callback
    // receives all four numbers.
    EXPECT_EQ(tilb_ctl_gtilb_complete(ctx, 0, 5, 6), 0);
    EXPECT_EQ(value_of(g, "gk"), "gv");
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0], (std::vector<uint32_t>{ctx, 0, 5, 6}));
    // A failed completion drops the write; an unknown context still reaches the program.
    Changes d;
    d.del("gk");
    ASSERT_EQ(tilb_list_ops(g, d.ops.data(), 1), 0u);
    uint32_t ctx2 = 0;
    ASSERT_EQ(gtilb_get_context(&ctx2), 0u);
    EXPECT_GT(ctx2, ctx);
    // The nonzero 3 marks a failure, so the staged delete is dropped and "gk" keeps its value. The
    // callback runs for this outcome too.
    EXPECT_EQ(tilb_ctl_gtilb_complete(ctx2, 3, 0, 0), 0);
    EXPECT_EQ(value_of(g, "gk"), "gv");
    EXPECT_EQ(stat_of(g).has_pending, 0u);
    // This context was used up by the failed completion. The call answers 1 because there is no
    // write for it, yet the callback still runs, which makes three rows in total.
    EXPECT_EQ(tilb_ctl_gtilb_complete(ctx2, 0, 0, 0), 1);
    EXPECT_EQ(g_completions.size(), 3u);
}

TEST_F(TilbStandin, RegistrationsAndRecord)
{
    uint32_t opcodes[] = {10, 11, 12};
    EXPECT_EQ(tilb_register(opcodes, 3), 0u);
    EXPECT_EQ(tilb_register(nullptr, 3), TILB_ERR_BAD_ARG);
    EXPECT_EQ(tilb_register_pavo_queue(42), 0u);
    // Has one slot more than there are opcodes, so the answer 3 is the number registered and not
    // the room offered.
    uint32_t out[4] = {};
    EXPECT_EQ(tilb_ctl_registered_opcodes(out, 4), 3u);
    EXPECT_EQ(out[2], 12u);
    EXPECT_EQ(tilb_ctl_registered_queue(), 42u);
    EXPECT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0x33), 0u);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_create");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, TILB_CREATE_MODE_NORMAL);
    EXPECT_EQ(r->uuid, kUuid);
    EXPECT_EQ(r->arg, 0x33u);
    EXPECT_STREQ(r->uris[0], kA);
    EXPECT_GT(r->seq, 0u);
    tilb_ctl_set_recording(0);
    EXPECT_EQ(tilb_create(kB, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    // With recording off the create still takes effect but adds no entry, so the last record is
    // the very same object as before.
    EXPECT_EQ(tilb_ctl_record_last("tilb_create"), r);
    // Empties the record and the registrations, so r is not used after this point.
    tilb_ctl_reset();
    EXPECT_EQ(tilb_ctl_record_count(), 0u);
    EXPECT_EQ(tilb_ctl_registered_queue(), 0u);
    EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 1);  // files stay
}

// A snapshot carries a database from one side to the other. The side is part of where a URI is
// looked up, so the same URI names different databases before and after the switch.
TEST_F(TilbStandin, SnapshotsAcrossSides)
{
    writer(kA);
    Changes c;
    c.set("s", "1");
    EXPECT_EQ(commit(kA, c), 1u);
    EXPECT_EQ(tilb_write_snapshot(kA, "gsync:/base", kUuid), 0u);
    // Reading a snapshot creates the database, so it is refused where that URI already exists.
    EXPECT_EQ(tilb_read_snapshot(kA, "gsync:/base", kUuid), SYSERR_KESK_EXISTS);
    tilb_ctl_set_side("b");
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_PROBE, 0, 0, 0), SYSERR_TILB_NOENT);
    // A snapshot belongs to its source URI as well as to its name: kA wrote one under this name
    // and kB did not. The failed read also leaves no empty database behind.
    EXPECT_EQ(tilb_read_snapshot(kB, "gsync:/base", kUuid), TILB_ERR_NO_SNAPSHOT);
    EXPECT_EQ(tilb_ctl_stat(kB, nullptr), 0);
    ASSERT_EQ(tilb_read_snapshot(kA, "gsync:/base", kUuid), 0u);
    tilb_ctl_stat_t s = stat_of(kA);
    // The copy brings the data and the committed token 1 along, but not the writer of the
    // original.
    EXPECT_EQ(s.writer_pid, 0);
    EXPECT_EQ(s.token, 1u);
    EXPECT_EQ(value_of(kA, "s"), "1");
    // Null selects the default side, which is "a".
    tilb_ctl_set_side(nullptr);
    EXPECT_STREQ(tilb_ctl_side(), "a");
}

// A removed database still names itself in a context (for its delete
// notification) until a new database of the URI takes its place.
TEST_F(TilbStandin, RemovedDatabaseKeepsItsContext)
{
    // Both ways of removal have to leave the same trace, so the whole sequence runs once with
    // tilb_destroy and once with the begin and done pair.
    for (bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "destroy_done" : "destroy");
        writer(kA);
        Changes c;
        c.set("s", "1");
        // Token and id are noted while the database exists; the context read after the removal
        // must repeat them.
        const uint32_t token = commit(kA, c);
        const uint32_t id = stat_of(kA).id;
        if (announced) {
            ASSERT_EQ(tilb_destroy_begin(kA), 0u);
            ASSERT_EQ(tilb_destroy_done(kA, 3, 900), 0u);
        } else {
            ASSERT_EQ(tilb_destroy(kA), 0u);
        }
        EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 0);
        uint32_t len = 0;
        ASSERT_EQ(tilb_get_context_len(kA, &len), 0u);
        EXPECT_EQ(len, 16u);
        uint8_t ctx[16];
        ASSERT_EQ(tilb_set_context(kA, ctx), 0u);
        EXPECT_EQ(be32_at(ctx + 8), id);
        EXPECT_EQ(be32_at(ctx + 12), token);
        // The context remains available, but an open finds nothing: the trace does not bring the
        // database back.
        EXPECT_EQ(tilb_open(kA, TILB_OPEN_PROBE, 0, 0, 0), SYSERR_TILB_NOENT);
        // The new database's context is its own.
        writer(kA);
        ASSERT_EQ(tilb_set_context(kA, ctx), 0u);
        EXPECT_NE(be32_at(ctx + 8), id);
        // The new database has committed nothing, so its context has token 0 and does not inherit
        // the old one.
        EXPECT_EQ(be32_at(ctx + 12), 0u);
        // Frees the URI for the next pass, whose writer() has to create it again.
        ASSERT_EQ(tilb_destroy(kA), 0u);
    }
    // A URI that never had a database has no context.
    uint32_t len = 0;
    EXPECT_EQ(tilb_get_context_len(kB, &len), SYSERR_TILB_NOENT);
}

// ---- other processes ----

// Tests with other processes.  start_node makes this process node 0x104 of
// a fresh run under the device root and gives the run's folder ("" when it
// could not).
class TwoProcess : public ::testing::Test {
  protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override
    {
        // The node works in a folder under the device root, so it is stopped before the platform
        // is reset.
        pavo_ctl_node_stop();
        kelvo_test::reset_platform();
    }
    static std::string start_node()
    {
        // mkdtemp replaces the six X characters in place, so afterwards this string holds the real
        // folder name. If that fails, the short-circuit keeps the node from being started on a
        // folder that does not exist.
        std::string templ = kelvo_test::device_root() + "/run-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr || pavo_ctl_node_start(templ.c_str(), 0x104) != 0) return {};
        return templ;
    }
};

// The writer of the two-process case: runs as a node of the parent's run,
// publishes one value and sends the update notification.
TEST(TilbStandinChild, WriterPublishes)
{
    // Runs its body only when a parent test starts it as a child; in an ordinary run of the suite
    // it is skipped.
    if (!kelvo_test::in_child()) GTEST_SKIP() << "runs as the child of TwoProcess.ReaderSeesTheCommittedToken";
    const char *uri = std::getenv("TILB_TEST_URI");
    ASSERT_NE(uri, nullptr);
    ASSERT_EQ(tilb_create(uri, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    ASSERT_EQ(tilb_open(uri, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    Changes c;
    c.set("shared", "from the writer");
    tilb_uri_list_ops_t l = c.list(uri);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    // The same layout as in ContextOfAnUpdateNotification with a 5-byte payload: context to 16,
    // header to 36, 41 bytes in total.
    fu_tilb_update_msg_hdr_t hdr{16, 36, 36 + 5};
    std::vector<uint8_t> msg(hdr.total_size, 0xff);
    ASSERT_EQ(tilb_set_context(uri, msg.data()), 0u);
    const uint32_t one = 1;
    std::memcpy(&msg[16], &one, 4);
    void *place = &msg[20];
    uint32_t room = 16, tlvs = 0;
    ASSERT_EQ(fu_tilb_update_msg_hdr_to_tlv(&hdr, &place, &room, 0, &tlvs, 1), 0u);
    std::memcpy(&msg[36], "hello", 5);
    struct iovec iov = {msg.data(), msg.size()};
    pavo_send_opts_t opts{};
    opts.mode = PAVO_SEND_MODE_NOTIFY;
    opts.iov = &iov;
    opts.iov_count = 1;
    opts.iov_valid = 1;
    ASSERT_EQ(pavo_send(9, PAVO_DEFAULT_DEST, 0, 500, nullptr, 0, nullptr, nullptr, &opts), 0);
    // The commit comes a little after the notification, as on the device.
    usleep(20000);
    ASSERT_EQ(tilb_write_done(uri), 0u);
    if (std::getenv("TILB_TEST_SECOND")) {
        // A second write that the process never finishes: it is killed
        // once the write is on disk.
        Changes d;
        d.set("shared", "never committed");
        l = d.list(uri);
        // One write was already made above, so the count of 1 runs from this line. Crashing after
        // the call leaves the second write staged with token 2.
        ASSERT_EQ(tilb_ctl_crash_at("tilb_write_ex", 1, TILB_CTL_CRASH_AFTER), 0);
        tilb_write_ex(&l, 1);
        // Reached only when the crash point did not fire; the parent would then miss the SIGKILL
        // it expects as well.
        ADD_FAILURE() << "still alive after the crash point";
    }
}

// Sends one notification of opcode 500 and one of 501 from queue 9.
TEST(TilbStandinChild, SendsNotifications)
{
    if (!kelvo_test::in_child()) GTEST_SKIP() << "runs as the child of TwoProcess.NotificationsReach*";
    for (uint32_t opc : {500u, 501u}) {
        // The payload repeats the opcode as a 4-byte word.
        const uint32_t word = opc;
        ASSERT_EQ(pavo_send(9, PAVO_DEFAULT_DEST, 0, opc, &word, 4, nullptr, nullptr, nullptr), 0);
    }
}

// What arrives on the queue: waits for `expected` messages (30 s at most),
// then a little more for any further one (the child has ended: whatever it
// sent is on its way already).
std::vector<pavo_msg_t> arrivals(uint32_t sap, size_t expected)
{
    std::vector<pavo_msg_t> out;
    // Receives without waiting until the queue has nothing more, since one wake-up can stand for
    // several messages.
    auto drain = [&] {
        pavo_msg_t m;
        while (pavo_recv(sap, &m, 0) == 0) out.push_back(m);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
        pavo_ctl_wait(100);
        drain();
    }
    // A last 200 milliseconds in which a surplus message can still show up. Without them a
    // duplicate could go unnoticed, because the loop ends as soon as the expected number is
    // reached.
    pavo_ctl_wait(200);
    drain();
    return out;
}

TEST_F(TwoProcess, NotificationsReachTheQueuesThatAskedForThem)
{
    const std::string run = start_node();
    ASSERT_FALSE(run.empty());
    // Queue 3 asks for notifications of 500 together with a further option bit. Queues 4 and 5 are
    // the counterexamples: one lacks the notification bit, the other had it and lost it when its
    // options were set to 0.
    ASSERT_EQ(pavo_options_set(3, 500, PAVO_OPT_NOTIFY | 1), 0);
    ASSERT_EQ(pavo_options_set(4, 500, 1), 0);                // options without the notification bit
    ASSERT_EQ(pavo_options_set(5, 501, PAVO_OPT_NOTIFY), 0);  // asked, then cleared
    ASSERT_EQ(pavo_options_set(5, 501, 0), 0);
    kelvo_test::ChildResult child =
        kelvo_test::run_in_child({{"KELVO_PAVO_RUN_DIR", run}, {"KELVO_PAVO_NODE_ADDR", "0x204"}},
                                 "TilbStandinChild.SendsNotifications", 60000);
    EXPECT_TRUE(child.passed()) << child.out << child.err;
    // The child sends two notifications, but queue 3 asked for 500 alone, so exactly one may
    // arrive.
    std::vector<pavo_msg_t> got = arrivals(3, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, 500u);
    EXPECT_EQ(got[0].msg_type, PAVO_MSG_TYPE_NOTIFICATION);
    EXPECT_EQ(got[0].sync_event, 0u);
    pavo_addr_t src{};
    ASSERT_EQ(pavo_saddr_get(&got[0], &src), 0);
    EXPECT_EQ(src.node_addr, 0x204u);
    EXPECT_EQ(src.sap, 9u);
    EXPECT_EQ(pavo_ctl_queue_depth(4), 0u);
    EXPECT_EQ(pavo_ctl_queue_depth(5), 0u);
    EXPECT_EQ(pavo_drop(3, &got[0]), 0);

    // The sender's mirror peer gets its two mirrored copies, no direct one.
    child = kelvo_test::run_in_child(
        {{"KELVO_PAVO_RUN_DIR", run}, {"KELVO_PAVO_NODE_ADDR", "0x204"}, {"KELVO_PAVO_MIRROR_TO", "0x104"}},
        "TilbStandinChild.SendsNotifications", 60000);
    EXPECT_TRUE(child.passed()) << child.out << child.err;
    // Two notifications with two copies each make four messages. They arrive on queue 9, the
    // number the sender sent from, as a begin and commit pair for 500 followed by the pair for
    // 501.
    std::vector<pavo_msg_t> mirrored = arrivals(9, 4);
    ASSERT_EQ(mirrored.size(), 4u);
    EXPECT_EQ(mirrored[0].opcode, 500u);
    EXPECT_EQ(mirrored[0].sync_event, PAVO_EVENT_ENQUEUE_BEGIN);
    EXPECT_EQ(mirrored[1].sync_event, PAVO_EVENT_ENQUEUE_COMMIT);
    EXPECT_EQ(mirrored[2].opcode, 501u);
    // Queue 3 still has its request for 500, so an empty queue shows that the mirror peer was left
    // out of the direct delivery.
    EXPECT_EQ(pavo_ctl_queue_depth(3), 0u);
    for (const pavo_msg_t &m : mirrored) EXPECT_EQ(pavo_drop(9, &m), 0);
}

TEST_F(TwoProcess, ReaderSeesTheCommittedToken)
{
    const std::string run = start_node();
    ASSERT_FALSE(run.empty());
    // The reader asks for the opcode's notifications on its queue.
    ASSERT_EQ(pavo_options_set(3, 500, PAVO_OPT_NOTIFY), 0);
    const int fd = pavo_ctl_queue_fd(3);
    ASSERT_GE(fd, 0);
    // Declared before the thread that writes it, so it outlives the thread. If an ASSERT leaves
    // the test early, the jthread joins in its destructor before this object goes away.
    kelvo_test::ChildResult child;
    std::jthread t([&] {
        child = kelvo_test::run_in_child({{"KELVO_PAVO_RUN_DIR", run},
                                          {"KELVO_PAVO_NODE_ADDR", "0x204"},
                                          {"KELVO_TILB_ROOT", tilb_ctl_root()},
                                          {"TILB_TEST_URI", kA}},
                                         "TilbStandinChild.WriterPublishes", 60000);
    });
    ASSERT_EQ(pavo_ctl_wait(30000), 1);
    pavo_msg_t m;
    ASSERT_EQ(pavo_recv(3, &m, 0), 0);
    // The result of the child may be read only after the join, which orders the thread's write
    // before the reads below.
    t.join();
    EXPECT_TRUE(child.passed()) << child.out << child.err;
    EXPECT_EQ(m.opcode, 500u);
    EXPECT_EQ(m.msg_type, PAVO_MSG_TYPE_NOTIFICATION);
    tilb_ctl_update_t u;
    ASSERT_EQ(tilb_ctl_decode_update(pavo_payload_get(&m), pavo_payload_len_get(&m), &u), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.app), u.app_len), "hello");
    char *uri = nullptr;
    uint32_t token = 0, count = 0;
    ASSERT_EQ(tilb_get_context(&m, &uri, &token, &count), 0u);
    EXPECT_STREQ(uri, kA);
    EXPECT_EQ(token, u.tokens[0]);
    // A notification can arrive before its token is committed, so a reader waits for the token's
    // state before it reads the value. Here the join has already let the writer finish, so the 30
    // seconds are just an upper bound.
    EXPECT_EQ(tilb_ctl_wait_token(uri, token, 30000), TILB_CTL_TOKEN_COMMITTED);
    EXPECT_EQ(value_of(kA, "shared"), "from the writer");
    EXPECT_EQ(pavo_drop(3, &m), 0);
}

TEST_F(TwoProcess, DeadWritersPendingWriteStaysUntilTakenOver)
{
    const std::string run = start_node();
    ASSERT_FALSE(run.empty());
    kelvo_test::ChildResult child = kelvo_test::run_in_child({{"KELVO_PAVO_RUN_DIR", run},
                                                              {"KELVO_PAVO_NODE_ADDR", "0x204"},
                                                              {"KELVO_TILB_ROOT", tilb_ctl_root()},
                                                              {"TILB_TEST_URI", kA},
                                                              {"TILB_TEST_SECOND", "1"}},
                                                             "TilbStandinChild.WriterPublishes", 60000);
    // The crash point ends the child with SIGKILL, so there is no clean exit and no chance to
    // discard the second write.
    EXPECT_EQ(child.signal, SIGKILL) << child.out << child.err;
    tilb_ctl_stat_t s = stat_of(kA);
    ASSERT_EQ(s.has_pending, 1u);
    EXPECT_EQ(s.token, 1u);
    EXPECT_EQ(s.pending_token, 2u);
    // The database still carries the dead process's pending write, while the liveness flag tells
    // that no one is left to finish it. Readers go on seeing the value of token 1.
    EXPECT_EQ(s.writer_alive, 0u);
    EXPECT_EQ(tilb_ctl_token_state(kA, 2), TILB_CTL_TOKEN_PENDING);
    EXPECT_EQ(value_of(kA, "shared"), "from the writer");
    // A new writer takes over and drops the dead one's write.
    ASSERT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    const tilb_ctl_call_t *open = tilb_ctl_record_last("tilb_open");
    ASSERT_NE(open, nullptr);
    // The record of the open lists the tokens it dropped, here token 2 alone.
    ASSERT_EQ(open->token_count, 1u);
    EXPECT_EQ(open->tokens[0], 2u);
    EXPECT_EQ(tilb_ctl_token_state(kA, 2), TILB_CTL_TOKEN_DISCARDED);
    // The dropped write used up its number, so the next one gets 3.
    EXPECT_EQ(stat_of(kA).next_token, 3u);
}

// Stages a write and dies at the commit (KELVO_TILB_CRASH of the parent).
TEST(TilbStandinChild, StagesThenDies)
{
    if (!kelvo_test::in_child()) GTEST_SKIP() << "runs as the child of TwoProcess.RecoverDropsTheWritesOfTheDead";
    ASSERT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    ASSERT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    Changes c;
    c.set("k", "staged");
    tilb_uri_list_ops_t l = c.list(kA);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    // The crash point from the environment strikes before this call does anything, so the write
    // stays staged and the line after it is not reached.
    tilb_write_done(kA);
    ADD_FAILURE() << "still alive after the crash point";
}

TEST_F(TwoProcess, RecoverDropsTheWritesOfTheDead)
{
    // No node is started here: parent and child share just the database root, which is enough for
    // databases kept in files.
    kelvo_test::ChildResult child = kelvo_test::run_in_child(
        {{"KELVO_TILB_ROOT", tilb_ctl_root()}, {"KELVO_TILB_CRASH", "tilb_write_done:1:before"}},
        "TilbStandinChild.StagesThenDies", 60000);
    EXPECT_EQ(child.signal, SIGKILL) << child.out << child.err;
    tilb_ctl_stat_t s = stat_of(kA);
    ASSERT_EQ(s.has_pending, 1u);
    EXPECT_EQ(s.token, 0u);  // killed before the commit had any effect
    EXPECT_EQ(s.pending_token, 1u);
    std::vector<std::string> pending;
    EXPECT_EQ(tilb_ctl_dump_pending(
                  kA,
                  [](const void *, uint32_t, const void *v, uint32_t vl, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(v), vl);
                  },
                  &pending),
              1);
    EXPECT_EQ(pending, std::vector<std::string>{"staged"});
    // The writer itself is gone; its pending write stays until recovery.
    EXPECT_EQ(tilb_recover(7), 0u);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_recover");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->arg, 7u);
    ASSERT_EQ(r->token_count, 1u);
    EXPECT_EQ(r->tokens[0], 1u);
    EXPECT_EQ(tilb_ctl_token_state(kA, 1), TILB_CTL_TOKEN_DISCARDED);
    EXPECT_EQ(value_of(kA, "k"), "<none>");
    // A writer of this process keeps its own pending write through recovery.
    ASSERT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    Changes c;
    c.set("k", "mine");
    tilb_uri_list_ops_t l = c.list(kA);
    ASSERT_EQ(tilb_write_ex(&l, 1), 0u);
    EXPECT_EQ(tilb_recover(7), 0u);
    // Token 1 was used up by the dead writer's write, so this one has 2, and it is still pending
    // after the second recovery because its writer is alive.
    EXPECT_EQ(stat_of(kA).pending_token, 2u);
    // Destroy takes the pending write with it.
    EXPECT_EQ(tilb_destroy(kA), 0u);
    EXPECT_EQ(tilb_ctl_stat(kA, nullptr), 0);
    // With the database gone the answer is -1, which differs from the unknown state of a token in
    // an existing database.
    EXPECT_EQ(tilb_ctl_token_state(kA, 2), -1);
}

TEST_F(TwoProcess, AnotherLiveWriterMakesTheOpenBusy)
{
    ASSERT_EQ(tilb_create(kA, TILB_CREATE_MODE_NORMAL, kUuid, 0), 0u);
    // Two one-way channels: the child reports the code of its open through result, and the parent
    // ends the child's wait by closing release.
    int result[2], release[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other writer: opens, tells, and lives until released.
        close(result[0]);
        // The child has to close its own copy of the write end. With that copy open, its read
        // would not see the end of the pipe and it would wait forever.
        close(release[1]);
        const uint32_t rc = tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0);
        // Leaves by _exit so that the forked copy does not run the parent's exit handlers or
        // continue with the remaining tests.
        if (write(result[1], &rc, sizeof rc) != sizeof rc) _exit(2);
        char c;
        // Blocks until the parent closes its end, when read returns 0. The process, and with it
        // the writer, stays alive until then.
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // With the parent's copy of this end closed, a child that dies early makes the read below
    // return short instead of hanging.
    close(result[1]);
    close(release[0]);
    uint32_t child_rc = 1;
    // Also serves as the synchronisation: once the code has arrived, the child's open has finished
    // and the checks on the writer are valid.
    ASSERT_EQ(read(result[0], &child_rc, sizeof child_rc), static_cast<ssize_t>(sizeof child_rc));
    EXPECT_EQ(child_rc, 0u);
    EXPECT_EQ(stat_of(kA).writer_pid, pid);
    EXPECT_EQ(stat_of(kA).writer_alive, 1u);
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), TILB_ERR_BUSY);
    // Answers 0 but changes nothing, as the stat still names the child as the writer.
    EXPECT_EQ(tilb_close(kA), 0u);  // not this process's to end
    EXPECT_EQ(stat_of(kA).writer_pid, pid);
    close(release[1]);
    int status = 0;
    // Waits until the child has ended and been reaped, so the liveness check below does not race
    // with its exit.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(result[0]);
    // Its writer is gone: the next writer may open.
    EXPECT_EQ(stat_of(kA).writer_alive, 0u);
    // The database still names the dead writer up to here; opening replaces it with this process.
    EXPECT_EQ(tilb_open(kA, TILB_OPEN_WRITER, kUuid, 0, 0), 0u);
    EXPECT_EQ(stat_of(kA).writer_pid, getpid());
}

}  // namespace
