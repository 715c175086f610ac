// The store stand-in: real files under the test's root that survive a killed
// process, limits, all-or-nothing calls, batches, stale handles, crash points
// and the variables a spawned child gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kesk_ctl.h"
#include "kesk_env.h"
#include "platform_env.h"
#include "test_env.h"

namespace {

using kelvo_test::kesk_root;

// Answers the item count only when the stat call returns 1. A store that is not there gives
// 0xffffffff, so a check for 0 items also proves that the store exists and is merely empty.
uint32_t file_items(const char *uri)
{
    uint32_t n = 0;
    return kesk_ctl_stat(uri, nullptr, &n) == 1 ? n : 0xffffffffu;
}

// The parameter block carries the two limits, a node key count of 0 and version 1. A zero is not a
// literal limit: the node key count of 0 reads back as KESK_DEFAULT_MAX_NODE_KEYS. The code starts
// at 1 so that the check proves the open wrote a 0. The check is not fatal, so a failed open still
// returns its handle to the caller.
kesk_handle_t *create2(const char *uri, uint32_t key = 0, uint32_t value = 0)
{
    kesk2_params_t p{key, value, 0, 1};
    uint32_t code = 1;
    kesk_handle_t *h = kesk2_open(uri, KESK2_OPEN_CREATE, 7, 0, &p, &code);
    EXPECT_EQ(code, 0u);
    return h;
}

// Stores one pair through kesk2_store, so each put counts as a call of that name for scripted
// failures and for the record. A datum is a pointer and a length; the reference parameters keep
// even temporary strings alive until the store returns.
uint32_t put(kesk_handle_t *h, const std::string &k, const std::string &v)
{
    kesk_datum_t kd = kelvo_test::kesk_datum(k), vd = kelvo_test::kesk_datum(v);
    return kesk2_store(h, &kd, &vd);
}

// The stores are files and outlast the test that wrote them, so the root is emptied before each
// test; without that, leftovers would change the item counts. The reset sits in TearDown because
// it also runs when a fatal assertion leaves a test before its closes.
class KeskStandin : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        kelvo_test::empty_kesk_root();
    }
    void TearDown() override { kesk_ctl_reset(); }
};

// Follows one store from creation through a close to a reopen. The scheme becomes the first folder
// and the rest of the URI the path below it: volatile:/zubo/tmp/rt ends up as
// volatile/zubo/tmp/rt.kesk under the root.
TEST_F(KeskStandin, StoresLiveInFilesUnderTheRoot)
{
    kesk_handle_t *h = create2("volatile:/zubo/tmp/rt");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(put(h, "k1", "v1"), 0u);
    EXPECT_EQ(put(h, "", "empty key"), 0u);
    EXPECT_EQ(put(h, "k2", ""), 0u);
    std::string path = kesk_root() + "/volatile/zubo/tmp/rt.kesk";
    EXPECT_STREQ(kesk_ctl_path("volatile:/zubo/tmp/rt"), path.c_str());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/zubo/tmp/rt", "k1"), "v1");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/zubo/tmp/rt", ""), "empty key");
    EXPECT_EQ(kelvo_test::kesk_value("volatile:/zubo/tmp/rt", "k2"), "");

    std::string k1 = "k1", nope = "nope";
    kesk_datum_t k = kelvo_test::kesk_datum(k1);
    uint32_t code = 1;
    kesk_datum_t *v = kesk2_fetch(h, &k, &code);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(code, 0u);
    // The value is rebuilt from its pointer and length, since nothing here promises a terminating
    // zero.
    EXPECT_EQ(std::string(static_cast<char *>(v->data), v->len), "v1");
    kesk_datum_t missing = kelvo_test::kesk_datum(nope);
    EXPECT_EQ(kesk2_fetch(h, &missing, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_KEY_NOT_FOUND);

    // The map goes with the last handle; a reopen reads the file.
    EXPECT_EQ(kesk_ctl_open_handles(), 1u);
    kesk2_close(h);
    // Closing null is accepted and leaves the handle count alone: the count goes from 1 to 0
    // through the close before it.
    kesk2_close(nullptr);
    EXPECT_EQ(kesk_ctl_open_handles(), 0u);
    h = kesk2_open("volatile:/zubo/tmp/rt", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code);
    ASSERT_NE(h, nullptr);
    v = kesk2_fetch(h, &k, &code);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(v->data), v->len), "v1");
    kesk2_close(h);

    // The two refusals have different codes. A well-formed URI without a store gives NO_STORE,
    // while an open mode of 5 is a bad argument whatever the URI names.
    EXPECT_EQ(kesk2_open("volatile:/nothing", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_NO_STORE);
    EXPECT_EQ(kesk2_open("volatile:/x", 5, 7, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_BAD_ARG);
}

TEST_F(KeskStandin, RefusedUrisTouchNothing)
{
    // Each entry breaks one rule: no scheme separator, a climb with "..", an empty segment, a "."
    // segment, a trailing slash, an empty scheme, a slash inside the scheme, and a scheme with no
    // path.
    const char *bad[] = {"nostore", "volatile:/a/../../outside", "volatile:/a//b", "volatile:/./a", "volatile:/a/",
                         ":/a", "vola/tile:/a", "volatile:"};
    std::string parent = kelvo_test::device_root();
    // Counts every entry below the device root, folders included, so a refused URI that had still
    // made an empty parent folder would change the number.
    auto before = std::distance(std::filesystem::recursive_directory_iterator(parent),
                                std::filesystem::recursive_directory_iterator());
    for (const char *uri : bad) {
        SCOPED_TRACE(uri);
        uint32_t code = 0;
        EXPECT_EQ(kesk2_open(uri, KESK2_OPEN_CREATE, 7, 0, nullptr, &code), nullptr);
        EXPECT_EQ(code, SYSERR_KESK_BAD_ARG);
        EXPECT_EQ(kesk_create(uri, &code), nullptr);
        EXPECT_EQ(code, SYSERR_KESK_BAD_ARG);
        EXPECT_EQ(kesk2_destroy(uri), SYSERR_KESK_BAD_ARG);
        EXPECT_EQ(kesk_ctl_path(uri), nullptr);
    }
    // The prefix has 10 characters, so this URI is 1110 long. It is well formed apart from that,
    // which leaves its length as the reason for the refusal.
    std::string long_uri = "volatile:/" + std::string(1100, 'a');
    uint32_t code = 0;
    EXPECT_EQ(kesk2_open(long_uri.c_str(), KESK2_OPEN_CREATE, 7, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_BAD_ARG);
    auto after = std::distance(std::filesystem::recursive_directory_iterator(parent),
                               std::filesystem::recursive_directory_iterator());
    EXPECT_EQ(before, after);
    EXPECT_FALSE(std::filesystem::exists(parent + "/outside.kesk"));
}

// The store is opened with small limits, 8 bytes for a key and 16 for a value, so that both edges
// can be hit with short strings. The item count is followed through the test: 0, then 1, then
// 4097.
TEST_F(KeskStandin, LimitsAndItemCountsRefuseTheWholeCall)
{
    kesk_handle_t *h = create2("flash:/s", 8, 16);
    kesk2_params_t p{};
    ASSERT_EQ(kesk2_get_params(h, &p), 0u);
    EXPECT_EQ(p.max_key_size, 8u);
    EXPECT_EQ(p.max_value_size, 16u);
    EXPECT_EQ(p.max_node_keys, KESK_DEFAULT_MAX_NODE_KEYS);
    EXPECT_EQ(p.version, 1u);

    std::string big(17, 'v');
    std::vector<std::string> keys = {"a", "b", "c"};
    std::vector<kesk_datum_t> kd, vd;
    for (auto &k : keys) kd.push_back(kelvo_test::kesk_datum(k));
    std::string small = "ok";
    vd = {kelvo_test::kesk_datum(small), kelvo_test::kesk_datum(big), kelvo_test::kesk_datum(small)};
    // The list holds addresses of elements in kd and vd, so it is built after both vectors are
    // complete. A later push_back could move the elements and leave the list dangling.
    std::vector<kesk_datum_list_t> list = {{&kd[0], &vd[0]}, {&kd[1], &vd[1]}, {&kd[2], &vd[2]}};
    // Only the middle value is too long, 17 bytes against 16. The count of 0 afterwards shows that
    // neither the good item before it nor the one after it was kept.
    EXPECT_EQ(kesk2_store_list(h, list.data(), 3), SYSERR_KESK_LIMIT);
    EXPECT_EQ(file_items("flash:/s"), 0u);
    // The limits are inclusive: a key of 9 bytes is refused, while a key of 8 bytes with a value
    // of 16 bytes is stored and becomes the one item counted further down.
    EXPECT_EQ(put(h, "123456789", "x"), SYSERR_KESK_LIMIT);
    EXPECT_EQ(put(h, "12345678", std::string(16, 'x')), 0u);

    // 4097 items are refused whole.
    std::vector<std::string> many(4097);
    // The vectors get their full size up front, so the addresses taken in the loop stay valid.
    // Each string is also assigned before its datum is made, because assigning it later could move
    // its bytes.
    std::vector<kesk_datum_t> mk(4097), mv(4097);
    std::vector<kesk_datum_list_t> ml(4097);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] = std::to_string(i);
        mk[i] = kelvo_test::kesk_datum(many[i]);
        mv[i] = kelvo_test::kesk_datum(small);
        ml[i] = {&mk[i], &mv[i]};
    }
    EXPECT_EQ(kesk2_store_list(h, ml.data(), 4097), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(file_items("flash:/s"), 1u);
    // 4096 is the largest list taken here. Its keys "0" to "4095" are all new beside "12345678",
    // so the file ends with 4096 + 1 = 4097 items; the cap is on the call, not on the store.
    EXPECT_EQ(kesk2_store_list(h, ml.data(), 4096), 0u);
    EXPECT_EQ(file_items("flash:/s"), 4097u);

    // A length without bytes is a bad argument.
    kesk_datum_t nobytes{nullptr, 3};
    kesk_datum_t v = kelvo_test::kesk_datum(small);
    EXPECT_EQ(kesk2_store(h, &nobytes, &v), SYSERR_KESK_BAD_ARG);
    EXPECT_EQ(kesk2_store(nullptr, &v, &v), SYSERR_KESK_BAD_ARG);
    // The address of a local variable is a non-null pointer that no open returned. It must be
    // refused like a null handle.
    int unknown = 0;
    EXPECT_EQ(kesk2_store(&unknown, &v, &v), SYSERR_KESK_BAD_ARG);
    kesk2_close(h);
}

// Deletes differ from stores: a missing key does not stop or undo the call. With a, x and c given
// and x absent, both a and c go, b stays, and the result still reports the missing key.
TEST_F(KeskStandin, DeleteWithAMissingKeyRemovesTheRest)
{
    kesk_handle_t *h = create2("flash:/d");
    put(h, "a", "1");
    put(h, "b", "2");
    put(h, "c", "3");
    std::string a = "a", x = "x", c = "c";
    kesk_datum_t keys[] = {kelvo_test::kesk_datum(a), kelvo_test::kesk_datum(x), kelvo_test::kesk_datum(c)};
    EXPECT_EQ(kesk2_delete(h, keys, 3), SYSERR_KESK_KEY_NOT_FOUND);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/d", "a"), "<none>");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/d", "b"), "2");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/d", "c"), "<none>");
    // The list form takes pairs, with null values since only the keys matter. By now a is already
    // deleted and x never existed, so neither key is found.
    kesk_datum_list_t list[] = {{&keys[0], nullptr}, {&keys[1], nullptr}};
    EXPECT_EQ(kesk_delete_list32(h, list, 2), SYSERR_KESK_KEY_NOT_FOUND);
    std::string b = "b";
    kesk_datum_t kb = kelvo_test::kesk_datum(b);
    EXPECT_EQ(kesk_delete(h, &kb), 0u);
    // A count of 0 here means that the store is still present with no items; deleting its last key
    // does not remove it.
    EXPECT_EQ(file_items("flash:/d"), 0u);
    kesk2_close(h);
}

// Three calls make handles stale: destroy, conversion and shrink. A stale handle refuses work with
// SYSERR_KESK_STALE but still counts as open, so each one has to be closed for the count to reach
// 0.
TEST_F(KeskStandin, StaleHandlesAfterDestroyConversionAndShrink)
{
    kesk_handle_t *h = create2("flash:/st");
    // A second handle on the same store, opened without a place for the code. It shows that a
    // destroy by URI makes every handle of the store stale and not just one.
    kesk_handle_t *h2 = kesk2_open("flash:/st", KESK2_OPEN_EXISTING, 7, 0, nullptr, nullptr);
    ASSERT_NE(h2, nullptr);
    put(h, "k", "v");
    EXPECT_EQ(kesk2_destroy("flash:/st"), 0u);
    EXPECT_EQ(put(h, "k", "v"), SYSERR_KESK_STALE);
    EXPECT_EQ(put(h2, "k", "v"), SYSERR_KESK_STALE);
    // The puts through stale handles must not bring the store back, so the stat finds none and a
    // second destroy reports the same.
    EXPECT_EQ(kesk_ctl_stat("flash:/st", nullptr, nullptr), 0);
    EXPECT_EQ(kesk2_destroy("flash:/st"), SYSERR_KESK_NO_STORE);
    kesk2_close(h);
    kesk2_close(h2);
    EXPECT_EQ(kesk_ctl_open_handles(), 0u);

    // First generation: create, limits, conversion.
    uint32_t code = 1;
    kesk_handle_t *g = kesk_create("flash:/g1", &code);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(kesk_max_key(g, 16), 0u);
    // On an existing store this call returns a usable handle together with the EXISTS code. The
    // caller therefore owns a handle in spite of the code and has to close it, or the count at the
    // end would not be 0.
    kesk_handle_t *again = kesk_create("flash:/g1", &code);
    EXPECT_EQ(code, SYSERR_KESK_EXISTS);
    ASSERT_NE(again, nullptr);
    kesk2_close(again);
    kesk_params_t block{};
    ASSERT_EQ(kesk_get_params(g, &block), 0u);
    EXPECT_EQ(block.max_key_size, 16u);
    block.max_key_size = 32;
    // A zero in the block asks for the default, so the converted store reports
    // KESK_DEFAULT_MAX_VALUE, while its key limit goes from 16 to the 32 given.
    block.max_value_size = 0;
    kesk_handle_t *conv = kesk_convert_layout(g, &block, 0, &code);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(code, 0u);
    // Conversion hands the store over to the new handle. The old one is stale from here on, and g
    // is kept only to be closed at the end.
    EXPECT_EQ(kesk_get_params(g, &block), SYSERR_KESK_STALE);
    ASSERT_EQ(kesk_get_params(conv, &block), 0u);
    EXPECT_EQ(block.max_key_size, 32u);
    EXPECT_EQ(block.max_value_size, KESK_DEFAULT_MAX_VALUE);
    // A failed conversion keeps the old handle valid.
    ASSERT_EQ(kesk_ctl_fail_next("kesk_convert_layout", SYSERR_KESK_IO), 0);
    EXPECT_EQ(kesk_convert_layout(conv, &block, 0, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_IO);
    // A key of 20 bytes would not fit the first limit of 16 but fits 32, so this put shows both
    // that the handle survived the failed call and that the first conversion holds.
    EXPECT_EQ(put(conv, std::string(20, 'k'), "v"), 0u);

    // Shrink gives the space back and replaces the handle.
    for (int i = 0; i < 20; ++i) put(conv, "same", std::to_string(i));
    uint32_t free_bytes = 0;
    ASSERT_EQ(kesk_free_space(conv, &free_bytes), 0u);
    EXPECT_GT(free_bytes, 0u);
    kesk_handle_t *shrunk = kesk2_shrink(conv, &code);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(put(conv, "k", "v"), SYSERR_KESK_STALE);
    ASSERT_EQ(kesk_free_space(shrunk, &free_bytes), 0u);
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/g1", "same"), "19");
    kesk2_close(conv);
    kesk2_close(g);
    kesk2_close(shrunk);
    EXPECT_EQ(kesk_ctl_open_handles(), 0u);
}

// A snapshot replaces its target and does not merge into it: the key "stale" disappears. The
// limits come along as well, so the target opened with zeros reports a key limit of 40, through
// the same handle, which stays valid.
TEST_F(KeskStandin, SnapshotReplacesTheTargetWithContentAndLimits)
{
    kesk_handle_t *src = create2("flash:/src", 40, 50);
    put(src, "a", "1");
    kesk_handle_t *dst = create2("flash:/dst");
    put(dst, "stale", "x");
    EXPECT_EQ(kesk2_snapshot(src, dst), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/dst", "a"), "1");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/dst", "stale"), "<none>");
    kesk2_params_t p{};
    ASSERT_EQ(kesk2_get_params(dst, &p), 0u);
    EXPECT_EQ(p.max_key_size, 40u);
    EXPECT_EQ(kesk2_snapshot(src, nullptr), SYSERR_KESK_BAD_ARG);
    EXPECT_EQ(kesk2_snapshot(nullptr, dst), SYSERR_KESK_BAD_ARG);
    // The first generation copies by URI.
    EXPECT_EQ(kesk_snapshot(src, 0, "flash:/copy"), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/copy", "a"), "1");
    // A failed copy leaves the target as it was.
    put(src, "b", "2");
    ASSERT_EQ(kesk_ctl_fail_next("kesk_snapshot", SYSERR_KESK_IO), 0);
    EXPECT_EQ(kesk_snapshot(src, 0, "flash:/copy"), SYSERR_KESK_IO);
    EXPECT_EQ(file_items("flash:/copy"), 1u);
    kesk2_close(src);
    kesk2_close(dst);
}

TEST_F(KeskStandin, BatchesApplyEveryStoreOrNone)
{
    kesk_handle_t *a = create2("flash:/ba");
    kesk_handle_t *b = create2("flash:/bb", 4, 4);
    // The buffer size is the budget of the batch: a fixed base, two stores and three operations.
    // No other limit is passed in, so these sums decide which add is the first to be refused.
    std::vector<char> buf(KESK2_OPS_BASE_SIZE + 2 * KESK2_OPS_DB_SIZE + 3 * KESK2_OPS_OP_SIZE, 0);
    uint32_t status = 1;
    kesk2_ops_t *ops = kesk2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &status);
    ASSERT_EQ(status, 0u);
    std::string k1 = "k1", v1 = "v1", k2 = "k2", toolong = "toolong";
    kesk_datum_t dk1 = kelvo_test::kesk_datum(k1), dv1 = kelvo_test::kesk_datum(v1), dk2 = kelvo_test::kesk_datum(k2), dlong = kelvo_test::kesk_datum(toolong);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk1, &dv1), SYSERR_KESK_BATCH);  // no store enrolled
    EXPECT_EQ(kesk2_ops_add_db(ops, a), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk1, &dv1), 0u);
    EXPECT_EQ(kesk2_ops_add_db(ops, b), 0u);
    // The value has 7 bytes and store b allows 4. This refusal uses up no budget and does not
    // spoil the batch: two more operations still fit after it, which makes three with the one for
    // a.
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dlong), SYSERR_KESK_LIMIT);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dv1), 0u);
    // Operation 1 is a delete. The key k1 is not in store b, and the later exec with the same
    // operations still succeeds, so a missing key does not fail a batch.
    EXPECT_EQ(kesk2_ops_add(ops, 1, &dk1, nullptr), 0u);
    // The buffer holds three operations: a fourth is refused, and the batch
    // then is applied nowhere.
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk1, &dv1), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(file_items("flash:/ba"), 0u);
    // Going over the budget sticks to the batch. Ignoring the result of an add is therefore
    // harmless to the stores: the exec repeats the refusal and applies none of the accepted
    // operations.
    EXPECT_EQ(kesk2_ops_exec(ops), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(file_items("flash:/ba"), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/bb", "k2"), "<none>");
    EXPECT_EQ(kesk2_ops_exec(ops), SYSERR_KESK_BATCH);  // gone after its exec

    // The same three operations within the budget.
    std::fill(buf.begin(), buf.end(), 0);
    ops = kesk2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &status);
    EXPECT_EQ(kesk2_ops_add_db(ops, a), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk1, &dv1), 0u);
    EXPECT_EQ(kesk2_ops_add_db(ops, b), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dv1), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 1, &dk1, nullptr), 0u);
    EXPECT_EQ(kesk2_ops_exec(ops), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/ba", "k1"), "v1");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/bb", "k2"), "v1");
    EXPECT_EQ(kesk2_ops_exec(ops), SYSERR_KESK_BATCH);  // executed once

    // A store over the budget: its enrolment and the exec fail.
    std::vector<char> small(KESK2_OPS_BASE_SIZE + KESK2_OPS_DB_SIZE + KESK2_OPS_OP_SIZE, 0);
    ops = kesk2_ops_init(small.data(), static_cast<uint32_t>(small.size()), &status);
    EXPECT_EQ(kesk2_ops_add_db(ops, a), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dv1), 0u);
    EXPECT_EQ(kesk2_ops_add_db(ops, b), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(kesk2_ops_exec(ops), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/ba", "k2"), "<none>");
    kesk_ctl_call_t rec;
    bool sized = false;
    // The flag is overwritten at each init instead of stopping at the first match, so what remains
    // is the answer for the latest one. For an init the items field holds the buffer size; the
    // earlier, larger buffers would not match.
    for (uint32_t i = 0; kesk_ctl_record_get(i, &rec) == 0; ++i)
        if (std::strcmp(rec.fn, "kesk2_ops_init") == 0)
            sized = rec.items == small.size();
    EXPECT_TRUE(sized);  // the last init's buffer size is recorded

    // A list with one refused operation is taken back whole.
    std::fill(buf.begin(), buf.end(), 0);
    ops = kesk2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &status);
    kesk2_ops_add_db(ops, b);
    kesk_list_op_t list[] = {{0, &dk1, &dv1}, {0, &dk2, &dlong}};
    EXPECT_EQ(kesk2_ops_addlist(ops, list, 2), SYSERR_KESK_LIMIT);
    // The same list cut to its valid first operation is accepted by the same batch, so a limit
    // refusal does not stick, unlike one for the budget.
    EXPECT_EQ(kesk2_ops_addlist(ops, list, 1), 0u);
    EXPECT_EQ(kesk2_ops_exec(ops), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/bb", "k1"), "v1");

    // A store destroyed before exec: nothing of the batch is applied.
    std::fill(buf.begin(), buf.end(), 0);
    ops = kesk2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &status);
    kesk2_ops_add_db(ops, a);
    kesk2_ops_add(ops, 0, &dk2, &dv1);
    kesk2_ops_add_db(ops, b);
    kesk2_ops_add(ops, 1, &dk2, nullptr);
    // Both enrolments were good when made, so the destroyed store is noticed only at the exec.
    // Store a is still valid, yet its operation is dropped too, because the batch stands or falls
    // as a whole.
    kesk2_destroy("flash:/bb");
    EXPECT_EQ(kesk2_ops_exec(ops), SYSERR_KESK_STALE);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/ba", "k2"), "<none>");
    kesk2_close(a);
    kesk2_close(b);
}

TEST_F(KeskStandin, OpsAfterFailedOrNullEnrolmentLandNowhere)
{
    kesk_handle_t *a = create2("flash:/ea");
    kesk_handle_t *gone = create2("flash:/gone");
    // Destroying the store while its handle is open gives a stale handle to enrol later.
    kesk2_destroy("flash:/gone");
    std::vector<char> buf(1000, 0);
    uint32_t status = 1;
    kesk2_ops_t *ops = kesk2_ops_init(buf.data(), 1000, &status);
    std::string k = "k", v = "v", k2 = "k2";
    kesk_datum_t dk = kelvo_test::kesk_datum(k), dv = kelvo_test::kesk_datum(v), dk2 = kelvo_test::kesk_datum(k2);
    kesk_list_op_t list[] = {{0, &dk2, &dv}};

    ASSERT_EQ(kesk2_ops_add_db(ops, a), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk, &dv), 0u);
    // A failed enrolment: every op fails until a good one.
    EXPECT_EQ(kesk2_ops_add_db(ops, gone), SYSERR_KESK_STALE);
    // The failed enrolment displaces store a as the current one. If the operation fell back to a,
    // k2 would turn up there, which the check after the exec rules out.
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dv), SYSERR_KESK_BATCH);
    EXPECT_EQ(kesk2_ops_addlist(ops, list, 1), SYSERR_KESK_BATCH);
    // A NULL enrolment (a closed store) takes its ops and drops them.
    EXPECT_EQ(kesk2_ops_add_db(ops, nullptr), 0u);
    EXPECT_EQ(kesk2_ops_add(ops, 0, &dk2, &dv), 0u);
    EXPECT_EQ(kesk2_ops_addlist(ops, list, 1), 0u);
    // Unlike an overrun budget, the stale enrolment and its refused operations do not fail the
    // batch: the exec succeeds and writes the one operation meant for a.
    EXPECT_EQ(kesk2_ops_exec(ops), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/ea", "k"), "v");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/ea", "k2"), "<none>");
    EXPECT_EQ(kesk_ctl_stat("flash:/gone", nullptr, nullptr), 0);
    kesk2_close(a);
    kesk2_close(gone);
}

TEST_F(KeskStandin, ListOpsRunInOrderAsOneWrite)
{
    kesk_handle_t *h = create2("flash:/lo", 0, 4);
    put(h, "gone", "1");
    std::string k = "k", a = "a", b = "b", gone = "gone", big = "toolong";
    kesk_datum_t dk = kelvo_test::kesk_datum(k), da = kelvo_test::kesk_datum(a), db = kelvo_test::kesk_datum(b),
                 dgone = kelvo_test::kesk_datum(gone), dbig = kelvo_test::kesk_datum(big);
    // Store, delete and store again of one key: the last op wins.
    kesk_list_op_t ops[] = {{KESK_OP_STORE, &dk, &da}, {KESK_OP_DELETE, &dk, nullptr},
                            {KESK_OP_STORE, &dk, &db}, {KESK_OP_DELETE, &dgone, nullptr}};
    EXPECT_EQ(kesk_list_ops(h, ops, 4), 0u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/lo", "k"), "b");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/lo", "gone"), "<none>");
    kesk_ctl_call_t c;
    // The newest record is still the list call although two values were read after it, so
    // kesk_value leaves no record of its own.
    ASSERT_EQ(kesk_ctl_record_get(kesk_ctl_record_count() - 1, &c), 0);
    EXPECT_STREQ(c.fn, "kesk_list_ops");
    EXPECT_EQ(c.items, 4u);
    EXPECT_EQ(c.uri, std::string("flash:/lo"));

    // An op other than 0 and 1, or one over a limit: nothing of the list.
    kesk_list_op_t bad[][2] = {{{KESK_OP_STORE, &dgone, &da}, {2, &dk, nullptr}},
                               {{KESK_OP_STORE, &dgone, &da}, {KESK_OP_STORE, &dk, &dbig}}};
    EXPECT_EQ(kesk_list_ops(h, bad[0], 2), SYSERR_KESK_BAD_ARG);
    EXPECT_EQ(kesk_list_ops(h, bad[1], 2), SYSERR_KESK_LIMIT);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/lo", "gone"), "<none>");
    EXPECT_EQ(kelvo_test::kesk_value("flash:/lo", "k"), "b");
    EXPECT_EQ(kesk_list_ops(h, nullptr, 1), SYSERR_KESK_BAD_ARG);
    // A null list is fine as long as the count is 0; with a count of 1 it is a bad argument.
    EXPECT_EQ(kesk_list_ops(h, nullptr, 0), 0u);
    kesk2_close(h);
}

TEST_F(KeskStandin, BatchListTakesExactlyItsBudget)
{
    kesk_handle_t *h = create2("flash:/budget");
    const uint16_t n = 300;
    std::vector<std::string> keys(n + 1);
    std::vector<kesk_datum_t> kd(n + 1);
    std::vector<kesk_list_op_t> ops(n + 1);
    std::string v = "v";
    kesk_datum_t dv = kelvo_test::kesk_datum(v);
    // Runs to n inclusive and so fills 301 entries, "k0" to "k300". The last one is the spare used
    // to go over the budget of 300.
    for (uint32_t i = 0; i <= n; ++i) {
        keys[i] = "k" + std::to_string(i);
        kd[i] = kelvo_test::kesk_datum(keys[i]);
        ops[i] = kesk_list_op_t{KESK_OP_STORE, &kd[i], &dv};
    }
    const uint32_t size = KESK2_OPS_BASE_SIZE + KESK2_OPS_DB_SIZE + n * KESK2_OPS_OP_SIZE;
    std::vector<char> buf(size, 0);
    uint32_t status = 1;
    // Each round needs a new batch because an exec ends the old one, even when it fails. The
    // lambda clears the shared buffer, sets the batch up again and enrols the store, so every
    // round starts with the full 300 operations free.
    auto fresh = [&] {
        std::fill(buf.begin(), buf.end(), 0);
        kesk2_ops_t *b = kesk2_ops_init(buf.data(), size, &status);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(kesk2_ops_add_db(b, h), 0u);
        return b;
    };
    // One op over the budget refuses the whole list, and the batch is then
    // applied nowhere.
    kesk2_ops_t *batch = fresh();
    EXPECT_EQ(kesk2_ops_addlist(batch, ops.data(), n + 1), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(kesk2_ops_exec(batch), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(file_items("flash:/budget"), 0u);
    // Exactly the budget fits; one more operation is refused and fails the exec.
    batch = fresh();
    EXPECT_EQ(kesk2_ops_addlist(batch, ops.data(), n), 0u);
    // The 300 operations were already accepted, yet one refused add afterwards costs them all: the
    // exec fails and the store remains empty.
    EXPECT_EQ(kesk2_ops_add(batch, KESK_OP_STORE, &kd[n], &dv), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(kesk2_ops_exec(batch), SYSERR_KESK_TOO_MANY);
    EXPECT_EQ(file_items("flash:/budget"), 0u);
    batch = fresh();
    EXPECT_EQ(kesk2_ops_addlist(batch, ops.data(), n), 0u);
    EXPECT_EQ(kesk2_ops_exec(batch), 0u);
    EXPECT_EQ(file_items("flash:/budget"), (uint32_t)n);
    kesk_ctl_call_t c;
    // All the inits in this test go through the lambda with the same size, so every matching
    // record has to carry it.
    for (uint32_t i = 0; kesk_ctl_record_get(i, &c) == 0; ++i)
        if (std::string(c.fn) == "kesk2_ops_init") {
            EXPECT_EQ(c.items, size);
        }
    kesk2_close(h);
}

TEST_F(KeskStandin, RecordFailuresAndReboot)
{
    kesk_handle_t *h = create2("volatile:/v");
    kesk_handle_t *f = create2("flash:/f");
    // The failure applies to the next call only and its code comes back unchanged. The call is
    // refused before it writes, so the store keeps 0 items.
    ASSERT_EQ(kesk_ctl_fail_next("kesk2_store", 0x80480099u), 0);
    EXPECT_EQ(put(h, "k", "v"), 0x80480099u);
    EXPECT_EQ(file_items("volatile:/v"), 0u);
    EXPECT_EQ(kesk_ctl_fail_next("no_such_call", 1), -1);
    // The count starts here and not at the first open of the test: the two opens above are not
    // included, so x succeeds and the open after it fails.
    ASSERT_EQ(kesk_ctl_fail_nth("kesk2_open", 2, SYSERR_KESK_IO), 0);
    uint32_t code = 0;
    kesk_handle_t *x = kesk2_open("flash:/f", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code);
    EXPECT_NE(x, nullptr);
    EXPECT_EQ(kesk2_open("flash:/f", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code), nullptr);
    EXPECT_EQ(code, SYSERR_KESK_IO);
    kesk2_close(x);
    // A call that fails on purpose is still counted; the single put so far was that one.
    EXPECT_EQ(kesk_ctl_call_count("kesk2_store"), 1u);
    EXPECT_EQ(kesk_sysctl_set(1, 0x80000003u), 0u);
    EXPECT_EQ(kesk_ctl_sysctl_get(1), 0x80000003u);

    ASSERT_GE(kesk_ctl_record_count(), 3u);
    kesk_ctl_call_t first{}, store{};
    ASSERT_EQ(kesk_ctl_record_get(0, &first), 0);
    EXPECT_STREQ(first.fn, "kesk2_open");
    EXPECT_STREQ(first.uri, "volatile:/v");
    // Records are kept in call order: 0 and 1 are the two opens, 2 is the failed store. Its record
    // carries the injected code, and the sequence number grows with the index.
    ASSERT_EQ(kesk_ctl_record_get(2, &store), 0);
    EXPECT_STREQ(store.fn, "kesk2_store");
    EXPECT_EQ(store.items, 1u);
    EXPECT_EQ(store.code, 0x80480099u);
    EXPECT_GT(store.seq, first.seq);
    EXPECT_EQ(kesk_ctl_record_get(10000, &store), -1);

    // Switching the recording off affects only the record; the put itself still goes through.
    kesk_ctl_set_recording(0);
    uint32_t recorded = kesk_ctl_record_count();
    EXPECT_EQ(put(f, "quiet", "1"), 0u);
    EXPECT_EQ(kesk_ctl_record_count(), recorded);
    kesk_ctl_set_recording(1);

    // A reboot drops what is volatile and makes its handles stale. The flash store keeps its file
    // and even its open handle, which takes another put.
    kesk_ctl_reboot();
    EXPECT_EQ(put(h, "k", "v"), SYSERR_KESK_STALE);
    EXPECT_EQ(kesk_ctl_stat("volatile:/v", nullptr, nullptr), 0);
    EXPECT_EQ(put(f, "k", "v"), 0u);
    EXPECT_EQ(kesk_ctl_stat("flash:/f", nullptr, nullptr), 1);
    kesk2_close(h);
    kesk2_close(f);
}

// The child neither closes its handle nor exits normally, so nothing could be written on the way
// out. All 50 items being there means that each put had reached the file before it returned.
TEST_F(KeskStandin, KilledWriterLeavesExactlyWhatItWrote)
{
    int status = 0;
    int rc = kelvo_test::run_child(
        [] {
            kesk_handle_t *h = create2("flash:/killed");
            for (int i = 0; i < 50; ++i) put(h, "k" + std::to_string(i), "v" + std::to_string(i));
            kesk2_destroy("flash:/never");  // nothing more follows
            kill(getpid(), SIGKILL);
            return 0;
        },
        20000, &status);
    // A child that is killed has no exit code of its own, so the call returns -1 and the signal is
    // read from the wait status.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(kelvo_test::killed_by_sigkill(status));
    uint32_t code = 1;
    kesk_handle_t *h = kesk2_open("flash:/killed", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_items("flash:/killed"), 50u);
    EXPECT_EQ(kelvo_test::kesk_value("flash:/killed", "k49"), "v49");
    kesk2_close(h);
}

// One crash case: the call, where it dies, and whether its change is on disk.
struct CrashCase {
    const char *fn;
    // One of the three KESK_CTL_CRASH values. It also indexes the name table in crash_name.
    int when;
    // True only for a crash after the call; a crash in the middle has to look like one that came
    // before it.
    bool applied;
};

// Inherits the fixture so that each case starts with an empty root. All cases use flash:/c1 and
// flash:/c2 and would otherwise see the files of the case before.
class KeskCrash : public KeskStandin, public ::testing::WithParamInterface<CrashCase> {};

// Before the crash: "a" is stored in flash:/c1 and "b" in flash:/c2.  The
// crashing call then stores "x" (list), copies c1 over c2 (snapshot), or
// stores "y" in both (two-store batch).
int crash_body(const CrashCase &c)
{
    kesk_handle_t *h1 = create2("flash:/c1");
    kesk_handle_t *h2 = create2("flash:/c2");
    put(h1, "a", "1");
    put(h2, "b", "2");
    // Armed for the first call of the named function. The preparation above uses only opens and
    // single stores, which are not among the tested calls, so it cannot set the crash off.
    kesk_ctl_crash_at(c.fn, 1, c.when);
    std::string x = "x", y = "y", v = "9";
    kesk_datum_t dx = kelvo_test::kesk_datum(x), dy = kelvo_test::kesk_datum(y), dv = kelvo_test::kesk_datum(v);
    if (std::string(c.fn) == "kesk2_store_list") {
        // Two items, so that a list written halfway would show as one key present and the other
        // missing.
        kesk_datum_list_t l[] = {{&dx, &dv}, {&dy, &dv}};
        kesk2_store_list(h1, l, 2);
    } else if (std::string(c.fn) == "kesk_list_ops") {
        kesk_list_op_t l[] = {{KESK_OP_STORE, &dx, &dv}, {KESK_OP_STORE, &dy, &dv}};
        kesk_list_ops(h1, l, 2);
    } else if (std::string(c.fn) == "kesk2_snapshot") {
        kesk2_snapshot(h1, h2);
    } else {
        std::vector<char> buf(200, 0);
        uint32_t st = 0;
        // The crash point is on the exec, so the init, enrolments and adds run normally before it.
        // The same key goes to both stores to show whether one was written without the other.
        kesk2_ops_t *ops = kesk2_ops_init(buf.data(), 200, &st);
        kesk2_ops_add_db(ops, h1);
        kesk2_ops_add(ops, 0, &dy, &dv);
        kesk2_ops_add_db(ops, h2);
        kesk2_ops_add(ops, 0, &dy, &dv);
        kesk2_ops_exec(ops);
    }
    return 0;  // not reached: the crash point kills the process
}

// Runs in the parent, which reads what the dead child left on disk. Both keys or both stores are
// held to the same answer, so a partly applied call fails whichever outcome the case expects.
void expect_after_crash(const CrashCase &c)
{
    // Everything before the crashing call is there.
    std::string fn = c.fn;
    EXPECT_EQ(kelvo_test::kesk_value("flash:/c1", "a"), "1");
    if (fn == "kesk2_store_list" || fn == "kesk_list_ops") {
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c1", "x"), c.applied ? "9" : "<none>");
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c1", "y"), c.applied ? "9" : "<none>");
    } else if (fn == "kesk2_snapshot") {
        // The two keys exclude each other: either the old "b" is there alone or the copied "a" is.
        // A target that was emptied or mixed would fail one of the checks.
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c2", "b"), c.applied ? "<none>" : "2");
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c2", "a"), c.applied ? "1" : "<none>");
    } else {
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c1", "y"), c.applied ? "9" : "<none>");
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c2", "y"), c.applied ? "9" : "<none>");
        EXPECT_EQ(kelvo_test::kesk_value("flash:/c2", "b"), "2");
    }
    // A fresh open replays the files (and a left-over intent) the same way.
    uint32_t code = 1;
    kesk_handle_t *h = kesk2_open("flash:/c2", KESK2_OPEN_EXISTING, 7, 0, nullptr, &code);
    ASSERT_NE(h, nullptr);
    std::string y = "y";
    kesk_datum_t dy = kelvo_test::kesk_datum(y);
    kesk_datum_t *v = kesk2_fetch(h, &dy, &code);
    // Only the batch writes "y" to this store, so the fetch is judged for that call alone; for the
    // others the open itself is what is tested.
    if (fn == "kesk2_ops_exec") {
        EXPECT_EQ(v != nullptr, c.applied);
    }
    kesk2_close(h);
}

TEST_P(KeskCrash, LeavesNothingOrAllOfTheCall)
{
    const CrashCase c = GetParam();
    int status = 0;
    kelvo_test::run_child([&] { return crash_body(c); }, 20000, &status);
    // Fatal on purpose: if the child ended in another way, the crash point did not fire and the
    // state on disk says nothing about the case.
    ASSERT_TRUE(kelvo_test::killed_by_sigkill(status));
    expect_after_crash(c);
}

// Four calls with three crash moments each. A row for a new call also needs its branch in
// crash_body and expect_after_crash, where an unknown name falls through to the batch.
constexpr CrashCase kCrashCases[] = {
    {"kesk2_store_list", KESK_CTL_CRASH_BEFORE, false}, {"kesk2_store_list", KESK_CTL_CRASH_DURING, false},
    {"kesk2_store_list", KESK_CTL_CRASH_AFTER, true},   {"kesk2_snapshot", KESK_CTL_CRASH_BEFORE, false},
    {"kesk2_snapshot", KESK_CTL_CRASH_DURING, false},   {"kesk2_snapshot", KESK_CTL_CRASH_AFTER, true},
    {"kesk2_ops_exec", KESK_CTL_CRASH_BEFORE, false},   {"kesk2_ops_exec", KESK_CTL_CRASH_DURING, false},
    {"kesk2_ops_exec", KESK_CTL_CRASH_AFTER, true},     {"kesk_list_ops", KESK_CTL_CRASH_BEFORE, false},
    {"kesk_list_ops", KESK_CTL_CRASH_DURING, false},    {"kesk_list_ops", KESK_CTL_CRASH_AFTER, true},
};

// Drops everything up to the first underscore and appends the moment: kesk2_store_list with the
// first moment becomes store_listBefore. The table relies on the crash constants being 0, 1 and 2
// in this order, and the results have to be unique for the test framework.
std::string crash_name(const ::testing::TestParamInfo<CrashCase> &info)
{
    static const char *when[] = {"Before", "During", "After"};
    std::string fn = info.param.fn;
    return fn.substr(fn.find('_') + 1) + when[info.param.when];
}

INSTANTIATE_TEST_SUITE_P(Calls, KeskCrash, ::testing::ValuesIn(kCrashCases), crash_name);

// The same through the variables of a spawned child: its root, a scheme
// mapped to a shared folder, and the crash point.
TEST_F(KeskStandin, SpawnedChildTakesRootMapAndCrashFromItsEnvironment)
{
    // Both folders lie below this test's root, so they are cleared together with it. A mapped
    // scheme gets no folder of its own: shared:/s/a becomes s/a.kesk directly in the shared
    // folder, while flash:/own keeps its flash folder.
    std::string child_root = kesk_root() + "/child";
    std::string shared = kesk_root() + "/shared";
    int status = 0;
    kelvo_test::spawn_self("KeskChild.WritesThenCrashes",
                           {"KELVO_KESK_ROOT=" + child_root, "KELVO_KESK_MAP=shared=" + shared,
                            "KELVO_KESK_CRASH=kesk2_store_list:2:during"},
                           20000, &status);
    ASSERT_TRUE(kelvo_test::killed_by_sigkill(status));
    // The mapped scheme lands in the shared folder, the other in the child's root.
    EXPECT_TRUE(std::filesystem::exists(shared + "/s/a.kesk"));
    EXPECT_TRUE(std::filesystem::exists(child_root + "/flash/own.kesk"));
    // The child had its mapping from its environment, which does not reach this process, so the
    // scheme is mapped again here before it can be read.
    ASSERT_EQ(kesk_ctl_map_scheme("shared", shared.c_str()), 0);
    EXPECT_EQ(kelvo_test::kesk_value("shared:/s/a", "first"), "1");
    EXPECT_EQ(kelvo_test::kesk_value("shared:/s/a", "second"), "<none>");
    kesk_ctl_map_scheme("shared", nullptr);
    // The dead child's own store, read from its folder in key order.
    std::vector<std::string> pairs;
    // The callback has no captures and so converts to a plain function pointer; the vector reaches
    // it through the last argument. The result is the number of pairs, or -1 if there is no store
    // to read.
    EXPECT_EQ(kesk_ctl_dump_at(child_root.c_str(), "flash:/own",
                               [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
                                   static_cast<std::vector<std::string> *>(arg)->push_back(
                                       std::string(static_cast<const char *>(k), kl) + "=" +
                                       std::string(static_cast<const char *>(v), vl));
                               },
                               &pairs),
              2);
    EXPECT_EQ(pairs, (std::vector<std::string>{"o1=1", "o2=2"}));
    EXPECT_EQ(kesk_ctl_dump_at(child_root.c_str(), "flash:/nothing", nullptr, nullptr), -1);
    EXPECT_EQ(kesk_ctl_dump_at(nullptr, "flash:/own", nullptr, nullptr), -1);
    EXPECT_EQ(kesk_ctl_dump("flash:/own", nullptr, nullptr), -1);  // not under this root
}

// A plain TEST without the fixture, so its SetUp does not reset or empty anything in the child. In
// an ordinary run of the suite the test skips itself.
TEST(KeskChild, WritesThenCrashes)
{
    if (!kelvo_test::in_spawned_child()) GTEST_SKIP() << "runs in a spawned child";
    kesk_handle_t *own = create2("flash:/own");
    // Written in reverse, o2 before o1, so that the parent's dump can show key order and not the
    // order of writing.
    EXPECT_EQ(put(own, "o2", "2"), 0u);
    EXPECT_EQ(put(own, "o1", "1"), 0u);
    kesk_handle_t *h = create2("shared:/s/a");
    std::string first = "first", second = "second", v = "1";
    kesk_datum_t d1 = kelvo_test::kesk_datum(first), d2 = kelvo_test::kesk_datum(second), dv = kelvo_test::kesk_datum(v);
    kesk_datum_list_t l1[] = {{&d1, &dv}};
    kesk_datum_list_t l2[] = {{&d2, &dv}};
    // The crash is set for the second list call, so this one has to be a call of its own and
    // completes. The puts above do not count towards it because they use kesk2_store.
    EXPECT_EQ(kesk2_store_list(h, l1, 1), 0u);
    kesk2_store_list(h, l2, 1);  // killed during this one
    kesk2_close(own);
    kesk2_close(h);
    // Reached only if the process is still alive. The parent would notice as well, since the child
    // would then not have died by SIGKILL.
    ADD_FAILURE() << "the crash point did not fire";
}

}  // namespace
