// Resource locks and their history records: the lock-information hook of this
// program keeps one record per resource id, the records reach the mirbo
// stand-in and are read back with mirbo_ctl_log_call_get.
#include "fsmutils.h"
#include "fsm_test_app.h"
#include "debug_sock.h"
#include "error_log.h"

#include "kolt_ctl.h"
#include "mirbo_ctl.h"
#include "syserr2str.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The application side: one lock record per id (the id's bytes), made on demand
// for the ids the test names.
std::map<std::string, fu_resource_lock_info_t *> g_records;
// Number of bytes that make up an id on the application side. It must equal the id size the
// library uses, so a test that sets `fu_global.gresource_id_size` for its locks sets this too, or
// the map keys cover the wrong bytes.
u32 g_grid_len = 4;
// What the sanity hook returns: 0 lets a lock through, 1 refuses it, 2 refuses it and also deletes
// the record being locked.
int g_refuse = 0;
// Counts calls of the request data destructor hook, so a test can check that removed requests went
// through it.
u32 g_destructed = 0;
int g_comp_calls = 0;

// Reads exactly `g_grid_len` bytes, so the buffer must hold that many and must not be null. The
// length is passed explicitly because ids contain zero bytes: 0x11 is a 4-byte key, not a string
// that stops at the first zero.
std::string key_of(const void *grid)
{
    return std::string(static_cast<const char *>(grid), g_grid_len);
}

void clear_records()
{
    // The map holds plain pointers, so each record is destroyed before its entry goes. Clearing
    // the map first would leak the records, and leaving the entries would let the lookup hook
    // return dead ones.
    for (auto &r : g_records)
        fu_resource_lock_info_destructor(r.second);
    g_records.clear();
}

} // namespace

extern "C" {
// Hooks found by name with the default prefix "fu_".
fu_resource_lock_info_t *fu_fu_cb_get_resource_lock_info(const void *grid)
{
    // Uses `find` rather than `operator[]`, which would insert a null entry for every unknown id.
    // The null returned for an unknown id is what the tests see as FU_ERR_NOT_FOUND.
    auto it = g_records.find(key_of(grid));
    return it == g_records.end() ? nullptr : it->second;
}
int fu_fu_cb_lock_sanity(fu_resource_lock_slot_t *slots, u32, fu_gwrap_t *, u32)
{
    if (g_refuse == 2) {
        // Refuses and forgets the resource's record.
        for (auto it = g_records.begin(); it != g_records.end(); ++it) {
            // The hook is given the slot array and no id, so the record is found by comparing slot
            // pointers.
            if (it->second->slots == slots) {
                fu_resource_lock_info_destructor(it->second);
                g_records.erase(it);
                // The loop must end here, because `erase` has invalidated the iterator that the
                // loop would advance.
                break;
            }
        }
    }
    // Both 1 and 2 reach the caller of the lock as FU_ERR_LOCK_REFUSED.
    return g_refuse;
}
u32 fu_fu_cb_lock_req_app_data_destructor(void *)
{
    ++g_destructed;
    return 0;
}
// An application comparator of whole 8-byte ids.
int app_grid_comp(const void *a, const void *b)
{
    ++g_comp_calls;
    // A comparator answers nonzero for equal ids, the reverse of `memcmp`. It reads 8 bytes
    // whatever the configured size, so it is installed only where ids are that long.
    return std::memcmp(a, b, 8) == 0;
}
// Hooks under the prefix "prn_": only a print hook.
u32 prn_fu_cb_print_resource_info(int fd, const char *prefix, void *)
{
    std::string s = std::string(prefix) + "APP";
    // The terminating NUL is sent as well, because the print test searches for "APP" followed by a
    // NUL.
    ssize_t w = write(fd, s.c_str(), s.size() + 1);
    (void)w;
    return 0;
}
}

namespace {

struct Rec {
    u32 code;
    std::vector<u8> bytes;
};

std::vector<Rec> lock_records()
{
    // Collects the lock history in the order it was written. Records of other instances or with
    // event codes outside the lock range are skipped, so a test can compare counts and indexes
    // without regard to other logging.
    std::vector<Rec> out;
    const u32 n = mirbo_ctl_log_call_count();
    for (u32 i = 0; i < n; ++i) {
        mirbo_ctl_log_call_t c;
        u8 buf[512];
        const u32 len = mirbo_ctl_log_call_get(i, &c, buf, sizeof buf);
        if (c.uuid != FU_UUID || c.inst_type != 1 || c.event < FU_LOCK_EV_LOCK || c.event > FU_LOCK_EV_GWRAP_INFO)
            continue;
        EXPECT_EQ(c.inst_id, 0u);
        EXPECT_EQ(c.length, len);
        // Keeps at most the 512 bytes that the local buffer holds. A test that needs a longer
        // record must read it with its own buffer.
        out.push_back(Rec{c.event, std::vector<u8>(buf, buf + std::min<u32>(len, sizeof buf))});
    }
    return out;
}

u32 word_at(const std::vector<u8> &b, size_t off)
{
    // Copies the word because record fields may lie at offsets that are not aligned for a u32. The
    // caller must know that `off + 4` bytes exist, so the tests check the record's size before
    // they read fields.
    u32 v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Forgets the records and creates the history instance of the lock records.
void reset_history()
{
    mirbo_ctl_reset();
    // Instance type 1 and instance id 0 are the values `lock_records` filters on and checks. The
    // instance is created after the reset, which would otherwise remove it again.
    mirbo_hist_init_for_uuid_inst(FU_UUID, 1, 0, 0x100000, 0, 0);
}

u32 addr32(const void *p)
{
    // Records store a wrapper's address in 32 bits, so the expected value is cut to the low half
    // in the same way on a 64-bit build.
    return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

class Locks : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvo_test::reset_engine_state();
        // Must be set before any record is made, since it decides how many slots a record gets.
        // Valid slot types in these tests are therefore 0 to 3, unless a test changes it.
        fu_global.lock_types = 4;
        fu_global.name_prefix = const_cast<char *>("fu_");
        grid_comp_fn = nullptr;
        g_grid_len = 4;
        g_refuse = 0;
        g_destructed = 0;
        g_comp_calls = 0;
        reset_history();
        // Looks up the application hooks by name, so the prefix has to be in place first. A test
        // that changes the prefix has to call this again.
        ASSERT_EQ(fu_lock_global_initialize(nullptr, nullptr), FU_OK);
        fu_gwrap_init(&w1_, FU_GWRAP_TYPE_OTHER);
        fu_gwrap_init(&w2_, FU_GWRAP_TYPE_TIMER);
        // Drops any assertion noted during set-up, so `asserted` reports only what the test itself
        // causes.
        __assert_fsm_line = 0;
    }
    void TearDown() override
    {
        // Requests go first, while the hooks are still installed and the destructor hook can be
        // called. The records follow, before the wrappers their slots may point to disappear with
        // the fixture.
        fu_lock_destroy_all_req_list(&w1_);
        fu_lock_destroy_all_req_list(&w2_);
        clear_records();
        fu_global.lock_types = 0;
        fu_global.gresource_id_size = 0;
        fu_global.name_prefix = nullptr;
        grid_comp_fn = nullptr;
        // Repeats the hook lookup with the prefix cleared, so the engine is not left with the
        // hooks of this fixture.
        fu_lock_global_initialize(nullptr, nullptr);
        kelvo_test::reset_platform();
    }
    // Makes a library-owned record and files it under the id's current key. The id must have no
    // live record yet, because the map entry is overwritten and the old pointer would be lost.
    fu_resource_lock_info_t *record_for(const void *grid, const char *name = "res")
    {
        fu_resource_lock_info_t *r = fu_resource_lock_info_new(name, nullptr);
        g_records[key_of(grid)] = r;
        return r;
    }
    bool asserted()
    {
        const bool a = __assert_fsm_line != 0;
        // Reading also clears the mark, so each call covers only the time since the previous one.
        // This lets a test tie an assertion to a single library call.
        __assert_fsm_line = 0;
        return a;
    }
    fu_gwrap_t w1_{};
    fu_gwrap_t w2_{};
};

TEST_F(Locks, RecordSizeAndInit)
{
    EXPECT_EQ(fu_get_resource_lock_info_sz(),
              sizeof(fu_resource_lock_info_t) + 4 * sizeof(fu_resource_lock_slot_t));
#if defined(__i386__)
    EXPECT_EQ(fu_get_resource_lock_info_sz(), 16u + 20u * 4u);
#endif
    // The block is filled with 0xee so that the zeros checked below can only come from the init
    // call.
    std::vector<u8> block(fu_get_resource_lock_info_sz(), 0xee);
    auto *info = reinterpret_cast<fu_resource_lock_info_t *>(block.data());
    int app = 7;
    ASSERT_EQ(fu_resource_lock_info_init(info, "a", &app), FU_OK);
    EXPECT_EQ(info->lib_owned, 0u);
    // The slots lie directly behind the header in the same block, which is why the size above is
    // one header plus four slots.
    EXPECT_EQ(static_cast<void *>(info->slots), static_cast<void *>(info + 1));
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(info->slots[i].type, i);
        EXPECT_EQ(info->slots[i].flags, 0u);
        EXPECT_EQ(info->slots[i].p_gwrap, nullptr);
        EXPECT_NE(info->slots[i].tv.tv_sec, 0);
    }
    // Taken before either kind of record is destroyed. The count must not move for the
    // application's block, and must return to this value once the library-owned record made below
    // is destroyed.
    const u32 live = kelvo_test::live_blocks();
    EXPECT_EQ(fu_resource_lock_info_destructor(info), FU_OK); // application's: not freed
    EXPECT_EQ(kelvo_test::live_blocks(), live);
    EXPECT_EQ(fu_resource_lock_info_init(nullptr, "a", nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_resource_lock_info_destructor(nullptr), FU_ERR_BAD_ARG);
    fu_resource_lock_info_t *own = fu_resource_lock_info_new("b", nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->lib_owned, 1u);
    EXPECT_EQ(fu_resource_lock_info_destructor(own), FU_OK);
    EXPECT_EQ(kelvo_test::live_blocks(), live);
    // Makes the next allocation fail, once. The constructor then returns null and raises an
    // assertion.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_resource_lock_info_new("c", nullptr), nullptr);
    EXPECT_TRUE(asserted());
}

TEST_F(Locks, GridSizesAndDefaultComparator)
{
    EXPECT_EQ(fu_lock_grid_size(), 4u);
    EXPECT_EQ(fu_get_gresource_id_sz(), 8u);
    // Without a configured size an id has 4 bytes and the second function gives 8; with 12
    // configured they give 12 and 16. In both cases the second is the first plus 4.
    fu_global.gresource_id_size = 12;
    EXPECT_EQ(fu_lock_grid_size(), 12u);
    EXPECT_EQ(fu_get_gresource_id_sz(), 16u);
    // `a` and `b` differ only in the second word and still compare as equal, while `c` differs in
    // the first. The default comparator therefore looks at the first word alone.
    const u32 a[2] = {1, 2}, b[2] = {1, 3}, c[2] = {2, 2};
    EXPECT_EQ(fu_gresource_id_default_comp(a, b), 1);
    EXPECT_EQ(fu_gresource_id_default_comp(a, c), 0);
}

TEST_F(Locks, LockUnlockResultsAndRecords)
{
    u32 id = 0x11;
    fu_resource_lock_info_t *r = record_for(&id);
    EXPECT_EQ(fu_lock_resource(&w1_, &id), FU_OK);
    EXPECT_EQ(fu_lock_resource(&w1_, &id), FU_OK); // the holder again: no record
    EXPECT_EQ(fu_lock_resource(&w2_, &id), FU_ERR_LOCK_HELD);
    EXPECT_EQ(r->slots[0].p_gwrap, &w1_);
    EXPECT_EQ(r->slots[0].flags, FU_LOCK_SLOT_LOCKED);
    std::vector<Rec> recs = lock_records();
    // Three calls left one record: a repeated lock by the holder and a lock refused because
    // another wrapper holds the slot are both unrecorded.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].code, FU_LOCK_EV_LOCK);
    // Record layout: result at 0, a 16-byte wrapper summary at 4 that starts with address and
    // type, slot type at 20, id length at 24, id at 28. With a 4-byte id that is 4 + 16 + 4 + 4 +
    // 4 = 32.
    ASSERT_EQ(recs[0].bytes.size(), 32u);
    EXPECT_EQ(word_at(recs[0].bytes, 0), 0u);
    EXPECT_EQ(word_at(recs[0].bytes, 4), addr32(&w1_));
    EXPECT_EQ(word_at(recs[0].bytes, 8), FU_GWRAP_TYPE_OTHER);
    EXPECT_EQ(word_at(recs[0].bytes, 20), 0u);
    EXPECT_EQ(word_at(recs[0].bytes, 24), 4u);
    EXPECT_EQ(word_at(recs[0].bytes, 28), 0x11u);

    reset_history();
    EXPECT_EQ(fu_unlock_resource(&w2_, &id), FU_ERR_BAD_ARG); // not the holder
    EXPECT_EQ(r->slots[0].p_gwrap, &w1_);
    EXPECT_EQ(fu_unlock_resource(nullptr, &id), FU_OK);      // without a wrapper: whoever holds it
    EXPECT_EQ(r->slots[0].flags, 0u);
    EXPECT_EQ(fu_unlock_resource(&w1_, &id), FU_OK);         // free slot
    recs = lock_records();
    // Unlike locks, all three unlocks are recorded, including the failed one and the one that
    // found the slot already free.
    ASSERT_EQ(recs.size(), 3u);
    const u32 want[3] = {FU_ERR_BAD_ARG, FU_OK, FU_OK};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].code, FU_LOCK_EV_UNLOCK);
        EXPECT_EQ(word_at(recs[i].bytes, 0), want[i]);
    }
    EXPECT_EQ(word_at(recs[1].bytes, 4), 0u); // no wrapper: 16 zero bytes
    EXPECT_EQ(word_at(recs[1].bytes, 8), 0u);

    // Two locks without a wrapper on one slot both succeed; one unlock frees it.
    EXPECT_EQ(fu_lock_resource(nullptr, &id), FU_OK);
    EXPECT_EQ(fu_lock_resource(nullptr, &id), FU_OK);
    EXPECT_EQ(fu_unlock_resource(nullptr, &id), FU_OK);
    EXPECT_EQ(r->slots[0].flags, 0u);
}

TEST_F(Locks, RefusalsAndBadArguments)
{
    u32 id = 0x22, unknown = 0x23;
    record_for(&id);
    g_refuse = 1;
    EXPECT_EQ(fu_lock_resource_w_type(&w1_, &id, 2), FU_ERR_LOCK_REFUSED);
    g_refuse = 0;
    std::vector<Rec> recs = lock_records();
    ASSERT_EQ(recs.size(), 1u);
    // A refusal by the sanity hook is recorded, in contrast to a lock that fails because the slot
    // is held.
    EXPECT_EQ(word_at(recs[0].bytes, 0), FU_ERR_LOCK_REFUSED);
    EXPECT_EQ(word_at(recs[0].bytes, 20), 2u);
    reset_history();

    // One row per kind of bad call: the expected results of lock and unlock, whether the lock
    // leaves a record, and whether both calls raise an assertion.
    struct Case {
        const void *grid;
        u32 type;
        u32 lock_rc;
        u32 unlock_rc;
        bool lock_recorded;
        bool asserts;
    } cases[] = {
        {nullptr, 0, FU_ERR_BAD_ARG, FU_ERR_BAD_ARG, true, true},
        {&id, FU_LOCK_TYPE_ANY, FU_ERR_BAD_ARG, FU_ERR_BAD_ARG, true, true},
        {&id, 4, FU_ERR_BAD_ARG, FU_ERR_BAD_ARG, true, true}, // no slot for type 4
        {&unknown, 0, FU_ERR_NOT_FOUND, FU_ERR_NOT_FOUND, false, false},
    };
    for (const Case &c : cases) {
        reset_history();
        EXPECT_EQ(fu_lock_resource_w_type(&w1_, c.grid, c.type), c.lock_rc);
        // Checked between the two calls, which clears the mark, so the later check speaks for the
        // unlock alone.
        EXPECT_EQ(asserted(), c.asserts);
        EXPECT_EQ(fu_unlock_resource_w_type(&w1_, c.grid, c.type), c.unlock_rc);
        EXPECT_EQ(asserted(), c.asserts);
        recs = lock_records();
        // The unlock is recorded in each row. The lock adds a second record only for bad
        // arguments, so the unknown id yields one record and the other rows two.
        ASSERT_EQ(recs.size(), c.lock_recorded ? 2u : 1u);
        EXPECT_EQ(recs.back().code, FU_LOCK_EV_UNLOCK);
        EXPECT_EQ(word_at(recs.back().bytes, 0), c.unlock_rc);
        if (c.grid == nullptr) {
            EXPECT_EQ(word_at(recs.back().bytes, 28), 0u); // no id: zero id bytes
        }
    }
    // Starts as a non-null pointer so that the null seen at the end proves the function wrote it.
    fu_gwrap_t *holder = &w1_;
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(&id, 0, &holder), FU_ERR_BAD_ARG); // free slot
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(&unknown, 0, &holder), FU_ERR_NOT_FOUND);
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(&id, FU_LOCK_TYPE_ANY, &holder), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(&id, 9, &holder), FU_ERR_BAD_ARG);
    ASSERT_EQ(fu_lock_resource_w_type(nullptr, &id, 1), FU_OK);
    // A slot locked without a wrapper gives FU_OK and a null holder, while a free slot gives
    // FU_ERR_BAD_ARG. Callers must use the result, not the pointer, to tell the two apart.
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(&id, 1, &holder), FU_OK);
    EXPECT_EQ(holder, nullptr);
}

TEST_F(Locks, Queries)
{
    u32 id = 0x33, unknown = 0x34;
    record_for(&id);
    // A value no query is expected to return, so the 0 below shows that success also writes the
    // error.
    u32 err = 99;
    EXPECT_EQ(fu_is_resource_locked(&id, &err), 0u);
    EXPECT_EQ(err, 0u);
    ASSERT_EQ(fu_lock_resource_w_type(&w1_, &id, 2), FU_OK);
    EXPECT_EQ(fu_is_resource_locked(&id, &err), 1u);
    EXPECT_EQ(fu_is_resource_locked_w_type(&id, 2, &err), 1u);
    EXPECT_EQ(fu_is_resource_locked_w_type(&id, 1, &err), 0u);
    EXPECT_EQ(fu_is_resource_locked_w_type(&id, FU_LOCK_TYPE_ANY, &err), 1u);
    EXPECT_EQ(fu_is_resource_locked_with_gwrap(&w1_, &id, 2, &err), 1u);
    EXPECT_EQ(fu_is_resource_locked_with_gwrap(&w2_, &id, 2, &err), 0u);
    EXPECT_EQ(fu_is_resource_lock_info_locked_w_type(g_records[key_of(&id)], FU_LOCK_TYPE_ANY), 1u);
    EXPECT_EQ(fu_is_resource_lock_info_locked_w_type(g_records[key_of(&id)], 3), 0u);
    // The answer 0 means either "not locked" or "could not tell", and only the error value
    // separates them. Here it is FU_ERR_NOT_FOUND; for the free slot above it was 0.
    EXPECT_EQ(fu_is_resource_locked(&unknown, &err), 0u);
    EXPECT_EQ(err, FU_ERR_NOT_FOUND);
    EXPECT_EQ(fu_is_resource_locked_w_type(&id, 7, &err), 0u); // a type without a slot
    EXPECT_EQ(err, FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    // The wildcard type works for the plain queries but not when asking about a particular
    // wrapper: the answer is 0 with an assertion, although this wrapper holds slot 2.
    EXPECT_EQ(fu_is_resource_locked_with_gwrap(&w1_, &id, FU_LOCK_TYPE_ANY, &err), 0u);
    EXPECT_TRUE(asserted());
}

TEST_F(Locks, RequestsAddPresentRemove)
{
    u32 id = 0x44;
    void *data = nullptr;
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 0, 6, &data), FU_OK);
    ASSERT_NE(data, nullptr);
    fu_lock_req_list_t *head = w1_.lock_req_list;
    // The application data follows the id inside the same node, so with a 4-byte id it begins at
    // `grid + 4`. It belongs to the request and must not be used after the request is removed.
    EXPECT_EQ(data, static_cast<void *>(head->grid + 4));
    EXPECT_EQ(head->grid_len, 4u);
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 1, 0, &data), FU_OK);
    // With a data length of 0 the output pointer is set to null, so the address from the previous
    // call does not survive in it.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(w1_.lock_req_count, 2u);
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 1, 0, nullptr), FU_ERR_LOCK_REQ_EXISTS);
    // The same id may be requested once per type, but the wildcard overlaps each of those types
    // and is rejected while a request for the id exists.
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, FU_LOCK_TYPE_ANY, 0, nullptr),
              FU_ERR_LOCK_REQ_EXISTS);
    fu_lock_req_list_t *node = nullptr;
    u32 err = 5;
    EXPECT_EQ(fu_is_lock_req_present(&w1_, &id, 0, &node, &err), 1u);
    EXPECT_EQ(err, 0u);
    // New requests are put at the front, so the node saved earlier is now second in the list. The
    // search by type 0 still has to find it there.
    EXPECT_EQ(node, head);
    u32 other = 0x45;
    EXPECT_EQ(fu_is_lock_req_present(&w1_, &other, FU_LOCK_TYPE_ANY, &node, &err), 0u);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(lock_records().size(), 0u); // adding records nothing

    // Removing an id that matches nothing succeeds as long as the list has entries and writes no
    // record. On an empty list the same call gives FU_ERR_NOT_FOUND, as checked further down.
    EXPECT_EQ(fu_rm_resource_from_lock_req_list(&w1_, &other, 0), FU_OK); // nothing matched
    EXPECT_EQ(fu_rm_resource_from_lock_req_list(&w1_, &id, FU_LOCK_TYPE_ANY), FU_OK);
    EXPECT_EQ(w1_.lock_req_count, 0u);
    EXPECT_EQ(w1_.lock_req_list, nullptr);
    // The hook ran for both requests, including the one without application data.
    EXPECT_EQ(g_destructed, 2u);
    std::vector<Rec> recs = lock_records();
    ASSERT_EQ(recs.size(), 2u);
    for (const Rec &r : recs) {
        EXPECT_EQ(r.code, FU_LOCK_EV_REQ_REMOVE);
        // A removal record has no result word: 16 bytes of wrapper summary, then type, id length
        // and id, 16 + 4 + 4 + 4 = 28.
        ASSERT_EQ(r.bytes.size(), 28u);
        EXPECT_EQ(word_at(r.bytes, 0), addr32(&w1_));
        EXPECT_EQ(word_at(r.bytes, 16), FU_LOCK_TYPE_ANY); // the caller's type
        EXPECT_EQ(word_at(r.bytes, 20), 4u);
        EXPECT_EQ(word_at(r.bytes, 24), 0x44u);
    }
    EXPECT_EQ(fu_rm_resource_from_lock_req_list(&w1_, &id, 0), FU_ERR_NOT_FOUND); // empty list
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(nullptr, &id, 0, 0, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_lock_req_list_destroy(nullptr), FU_ERR_BAD_ARG);

    // An allocation failure adds nothing and leaves nothing allocated.
    const u32 live = kelvo_test::live_blocks();
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 0, 0, nullptr), FU_ERR_NO_MEMORY);
    EXPECT_EQ(w1_.lock_req_count, 0u);
    EXPECT_EQ(kelvo_test::live_blocks(), live);
}

TEST_F(Locks, LockAllAndUnlockAll)
{
    u32 held = 0x55, missing = 0x56, free_id = 0x57;
    record_for(&held);
    record_for(&free_id);
    ASSERT_EQ(fu_lock_resource(&w2_, &held), FU_OK);
    // Newest first: free_id, held, missing.
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &missing, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &held, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &free_id, 0, 0, nullptr), FU_OK);
    // Starts at a value that is neither answer, so the 0 below must have been written by the call.
    u32 all = 7;
    // A failure does not stop the pass: each request is tried and keeps its own `rcode`. Here they
    // are OK, held and not found from the head on, and the held code is returned although a
    // different failure comes after it.
    EXPECT_EQ(fu_lock_all_resources(&w1_, &all), FU_ERR_LOCK_HELD);
    EXPECT_EQ(all, 0u);
    fu_lock_req_list_t *r = w1_.lock_req_list;
    EXPECT_EQ(r->rcode, FU_OK);
    EXPECT_EQ(r->next->rcode, FU_ERR_LOCK_HELD);
    EXPECT_EQ(r->next->next->rcode, FU_ERR_NOT_FOUND);
    EXPECT_EQ(g_records[key_of(&free_id)]->slots[0].p_gwrap, &w1_); // taken locks are kept
    EXPECT_FALSE(asserted());

    // Requests whose results are 58 then 59 (head first): 59 wins.
    fu_lock_destroy_all_req_list(&w1_);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &held, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &missing, 0, 0, nullptr), FU_OK);
    EXPECT_EQ(fu_lock_all_resources(&w1_, &all), FU_ERR_LOCK_HELD);
    EXPECT_EQ(all, 0u);
    EXPECT_EQ(w1_.lock_req_list->rcode, FU_ERR_NOT_FOUND);
    EXPECT_EQ(w1_.lock_req_list->next->rcode, FU_ERR_LOCK_HELD);

    // Only missing records: 58.
    fu_lock_destroy_all_req_list(&w1_);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &missing, 0, 0, nullptr), FU_OK);
    EXPECT_EQ(fu_lock_all_resources(&w1_, &all), FU_ERR_NOT_FOUND);
    EXPECT_EQ(fu_unlock_all_resources(&w1_), FU_ERR_NOT_FOUND);
    EXPECT_FALSE(asserted());

    // All locked: lock all and unlock all give 0 without an assertion.
    fu_lock_destroy_all_req_list(&w1_);
    ASSERT_EQ(fu_unlock_resource(&w1_, &free_id), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &free_id, 0, 0, nullptr), FU_OK);
    // The same id with another type is a separate request, so this pass takes slots 0 and 3 of one
    // record.
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &free_id, 3, 0, nullptr), FU_OK);
    EXPECT_EQ(fu_lock_all_resources(&w1_, &all), FU_OK);
    EXPECT_EQ(all, 1u);
    EXPECT_EQ(fu_unlock_all_resources(&w1_), FU_OK);
    EXPECT_EQ(w1_.lock_req_count, 2u); // requests stay
    EXPECT_EQ(g_records[key_of(&free_id)]->slots[3].flags, 0u);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_lock_all_resources(nullptr, &all), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_lock_all_resources(&w1_, nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_unlock_all_resources(nullptr), FU_ERR_BAD_ARG);
}

TEST_F(Locks, LongIdsAndComparators)
{
    // Both sizes change together, so that the library and the lookup hook read the same 8 bytes.
    fu_global.gresource_id_size = 8;
    g_grid_len = 8;
    const u32 a[2] = {9, 1}, b[2] = {9, 2};
    record_for(a);
    record_for(b);
    // The slots are the application's records: the two ids lock apart.
    EXPECT_EQ(fu_lock_resource(&w1_, a), FU_OK);
    EXPECT_EQ(fu_lock_resource(&w2_, b), FU_OK);
    // The default comparator sees one resource in the requests.
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, a, 0, 0, nullptr), FU_OK);
    // Both ids begin with 9 and the default comparator stops there, so the second request counts
    // as a duplicate of the first even though the ids have separate records.
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, b, 0, 0, nullptr), FU_ERR_LOCK_REQ_EXISTS);
    EXPECT_EQ(std::memcmp(w1_.lock_req_list->grid, a, 8), 0);
    std::vector<Rec> recs = lock_records();
    ASSERT_EQ(recs.size(), 2u);
    // The fixed part of 28 bytes plus an 8-byte id gives 36. The second word of the id then sits
    // at 28 + 4 = 32.
    EXPECT_EQ(recs[0].bytes.size(), 36u);
    EXPECT_EQ(word_at(recs[1].bytes, 32), 2u);
    // An application comparator keeps them apart.
    grid_comp_fn = app_grid_comp;
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, b, 0, 0, nullptr), FU_OK);
    EXPECT_GT(g_comp_calls, 0);
    EXPECT_EQ(w1_.lock_req_count, 2u);
}

TEST_F(Locks, GwrapRecords)
{
    u32 ids[2] = {0x61, 0x62};
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &ids[0], 1, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &ids[1], 2, 0, nullptr), FU_OK);
    // Written by hand into the newest request, since no lock is attempted here and the record
    // should show a recognisable result.
    w1_.lock_req_list->rcode = 59;
    EXPECT_EQ(fu_log_gwrap_info(&w1_), 0u);
    EXPECT_EQ(fu_log_gwrap_brief_info(&w2_), 0u);
    fu_gwrap_t none_left{};
    fu_gwrap_init(&none_left, FU_GWRAP_TYPE_OTHER);
    EXPECT_EQ(fu_log_gwrap_info(&none_left), 0u);
    std::vector<Rec> recs = lock_records();
    ASSERT_EQ(recs.size(), 3u);
    const std::vector<u8> &full = recs[0].bytes;
    EXPECT_EQ(recs[0].code, FU_LOCK_EV_GWRAP_INFO);
    // A 44-byte summary with the request count at 40, then one entry per request: result 4, type
    // 2, data length 2, id length 4 and id 4, which is 16 bytes each without application data.
    ASSERT_EQ(full.size(), 44u + 16u + 16u);
    EXPECT_EQ(word_at(full, 0), addr32(&w1_));
    EXPECT_EQ(word_at(full, 4), FU_GWRAP_TYPE_OTHER);
    EXPECT_EQ(word_at(full, 8), 0u); // no message fields for this kind
    EXPECT_EQ(word_at(full, 40), 2u);
    EXPECT_EQ(word_at(full, 44), 59u);                 // newest first: ids[1]
    EXPECT_EQ(full[48] | (full[49] << 8), 2);          // u16 type
    EXPECT_EQ(full[50] | (full[51] << 8), 0);          // u16 data length
    EXPECT_EQ(word_at(full, 52), 4u);
    EXPECT_EQ(word_at(full, 56), 0x62u);
    // The second entry starts at 60, so this word covers its u16 type and u16 data length
    // together. It equals 1 because the type is 1 and the length 0.
    EXPECT_EQ(word_at(full, 64), 1u);
    EXPECT_EQ(word_at(full, 72), 0x61u);
    ASSERT_EQ(recs[1].bytes.size(), 44u);
    EXPECT_EQ(word_at(recs[1].bytes, 4), FU_GWRAP_TYPE_TIMER);
    EXPECT_EQ(word_at(recs[1].bytes, 40), 0u);
    EXPECT_EQ(recs[2].bytes.size(), 44u);

    // A transport wrapper's summary carries its message fields.
    fu_gwrap_t pw{};
    fu_gwrap_init(&pw, FU_GWRAP_TYPE_PAVO);
    pw.sap = 3;
    pavo_ctl_msg_t m{};
    m.opcode = 777;
    // Gives the wrapper a real message to summarise. It is released at the end under the same sap,
    // 3.
    ASSERT_EQ(pavo_ctl_make_received(3, &m, &pw.msg), 0);
    fu_gwrap_brief_info_t brief;
    fu_fill_gwrap_brief_info(&brief, &pw);
    EXPECT_EQ(brief.opcode, 777u);
    EXPECT_EQ(brief.msg_id, pavo_msg_id_get(&pw.msg));
    fu_gwrap_info_t info;
    fu_fill_gwrap_info(&info, &pw);
    EXPECT_EQ(info.sap, 3u);
    EXPECT_EQ(info.opcode, 777u);
    EXPECT_EQ(info.num_entries, 0u);
    pavo_ctl_release(3, &pw.msg);
}

TEST_F(Locks, LongAppDataIsCutInTheRecordOnly)
{
    u32 id = 0x71;
    void *data = nullptr;
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 0, 70000, &data), FU_OK);
    std::memset(data, 0xab, 70000);
    EXPECT_EQ(w1_.lock_req_list->app_len, 70000u);
    // Makes the wrapper record the first one in the history, so it can be read by index 0.
    reset_history();
    EXPECT_EQ(fu_log_gwrap_info(&w1_), 0u);
    mirbo_ctl_log_call_t c;
    // `lock_records` would keep only 512 bytes of this record, so the test reads it directly into
    // a buffer large enough for the uncut data.
    std::vector<u8> buf(70000 + 100);
    const u32 len = mirbo_ctl_log_call_get(0, &c, buf.data(), static_cast<u32>(buf.size()));
    // The data length field has 16 bits, so 70000 bytes are cut to 65535 in the record: 44 + 12 +
    // 4 + 65535 = 65595. The request itself keeps its full length.
    ASSERT_EQ(len, 44u + 12u + 4u + 65535u);
    EXPECT_EQ(buf[50] | (buf[51] << 8), 65535);
    EXPECT_EQ(buf[len - 1], 0xab);
}

TEST_F(Locks, HistoryBufferGrowsAndAllocationFailureRecordsNothing)
{
    u32 id = 0x81;
    record_for(&id);
    fu_alloc_lock_event_buffer();
    EXPECT_EQ(fu_lock_event_buffer_size, 512u);
    u8 *buf = fu_lock_event_buffer;
    EXPECT_EQ(fu_lock_resource(&w1_, &id), FU_OK);
    EXPECT_EQ(fu_lock_event_buffer, buf); // no new buffer for a short record
    // A longer record needs a bigger buffer; its allocation fails.
    fu_global.gresource_id_size = 600;
    std::vector<u8> long_id(600, 0);
    std::memcpy(long_id.data(), &id, 4);
    g_grid_len = 600;
    record_for(long_id.data());
    const u32 live = kelvo_test::live_blocks();
    reset_history();
    // Set only after the record and the history exist, so that the failure hits the event buffer
    // and not the preparation.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_lock_resource(&w1_, long_id.data()), FU_OK); // the lock's result is kept
    EXPECT_EQ(lock_records().size(), 0u);
    EXPECT_EQ(fu_lock_event_buffer, nullptr);
    // One block fewer: the old buffer is freed before the larger one is requested. After the
    // failure the pointer is null, so the next record starts from nothing.
    EXPECT_EQ(kelvo_test::live_blocks(), live - 1);
    EXPECT_EQ(fu_log_gwrap_brief_info(&w1_), 0u); // the next record makes a buffer again
    // The new buffer is exactly as large as the record that needed it, not 512 again.
    EXPECT_EQ(fu_lock_event_buffer_size, 44u);
    EXPECT_EQ(fu_log_gwrap_info(&w1_), 0u); // 44 bytes fit: no allocation
    EXPECT_EQ(kelvo_test::live_blocks(), live);
    fu_global.gresource_id_size = 600;
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, long_id.data(), 0, 0, nullptr), FU_OK);
    kolt_ctl_fail_alloc(0, 1);
    // The full record now needs 44 + 12 + 600 = 656 bytes and cannot reuse the 44-byte buffer. The
    // logging functions report the failed allocation, whereas the lock above kept its own result.
    EXPECT_EQ(fu_log_gwrap_info(&w1_), FU_ERR_NO_MEMORY);
    // The failed growth has already dropped the buffer, so even this 44-byte record must allocate
    // and can be made to fail.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_log_gwrap_brief_info(&w1_), FU_ERR_NO_MEMORY);
    fu_lock_destroy_all_req_list(&w1_);
    clear_records();
}

TEST_F(Locks, EngineOutFlagsAndThePurge)
{
    fu_global.lock_flags = 1;
    fu_fsm_context_t ctx;
    fu_fsm_context_init(&ctx);
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ASSERT_NE(ev, nullptr);
    // The engine takes the resource id from the start of the event's application data. The area is
    // cleared first so that no stale bytes follow the 4-byte id.
    void *grid = &ev->app_data;
    std::memset(grid, 0, sizeof ev->app_data);
    const u32 id = 0x91;
    std::memcpy(grid, &id, 4);
    fu_resource_lock_info_t *r = record_for(grid);
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE, ev), FU_OK);
    EXPECT_EQ(r->slots[0].flags, FU_LOCK_SLOT_LOCKED);
    // Locking through the context flag names no wrapper, so the slot is locked with a null holder.
    EXPECT_EQ(r->slots[0].p_gwrap, nullptr);

    // A wrapper's requests go with it; the slot it holds stays locked without a holder.
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_OTHER);
    ASSERT_NE(w, nullptr);
    w->references = 1;
    // Frees the slot locked through the context, or the wrapper's attempt below would find it
    // held.
    EXPECT_EQ(fu_unlock_resource(nullptr, grid), FU_OK);
    EXPECT_EQ(fu_add_resource_to_lock_req_list_w_type(w, grid, 0, 0, nullptr), FU_OK);
    u32 all = 0;
    EXPECT_EQ(fu_lock_all_resources(w, &all), FU_OK);
    EXPECT_EQ(r->slots[0].p_gwrap, w);
    fu_pavo_wrap_drop(w);
    // Reset here so that the count below belongs to the purge alone.
    g_destructed = 0;
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(g_destructed, 1u);
    EXPECT_EQ(r->slots[0].flags, FU_LOCK_SLOT_LOCKED);
    // The purge clears the holder pointer, so the slot never refers to the released wrapper. The
    // slot stays closed to other wrappers until an unlock without a wrapper frees it.
    EXPECT_EQ(r->slots[0].p_gwrap, nullptr);
    fu_gwrap_t *holder = &w1_;
    EXPECT_EQ(fu_get_locked_gwrap_for_rid(grid, 0, &holder), FU_OK);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(fu_lock_resource(&w2_, grid), FU_ERR_LOCK_HELD);
    EXPECT_EQ(fu_unlock_resource(nullptr, grid), FU_OK);
    EXPECT_EQ(r->slots[0].flags, 0u);

    // A failed unlock is logged through the error-log path and is the result.
    const u32 unknown = 0x92;
    std::memcpy(grid, &unknown, 4);
    reset_history();
    EXPECT_EQ(fu_fsm_context_set_out_flag(&ctx, FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE, ev), FU_ERR_NOT_FOUND);
    EXPECT_TRUE(kelvo_test::error_logged(std::string("error[") + syserr2str(FU_ERR_NOT_FOUND) + "]\n"));
    // Lock and unlock both fail: the sanity hook refuses the lock (60) and
    // drops the record, so the unlock finds none (58): the unlock's code.
    std::memcpy(grid, &id, 4);
    g_refuse = 2;
    EXPECT_EQ(fu_fsm_context_set_out_flag(
                  &ctx, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE | FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE, ev),
              FU_ERR_NOT_FOUND);
    EXPECT_EQ(g_records.count(key_of(grid)), 0u);
    // A refused lock followed by a successful unlock keeps the lock's code.
    record_for(grid);
    // The lock is refused and the slot stays free, and unlocking a free slot succeeds. Only a
    // failing unlock replaces the lock's code, so the refusal is returned.
    g_refuse = 1;
    EXPECT_EQ(fu_fsm_context_set_out_flag(
                  &ctx, FU_FSM_CONTEXT_FLAG_LOCK_RESOURCE | FU_FSM_CONTEXT_FLAG_UNLOCK_RESOURCE, ev),
              FU_ERR_LOCK_REFUSED);
    g_refuse = 0;
    FU_FREE(ev);
}

TEST_F(Locks, PurgeOfQueuedEvents)
{
    u32 id = 0xa1, other = 0xa2;
    fu_cq_t q;
    fu_cq_init(&q, 0);
    fu_fsm_event_t *e1 = kelvo_test::make_wrap_event(&w1_);
    fu_fsm_event_t *e2 = kelvo_test::make_wrap_event(&w2_);
    fu_fsm_event_t *e3 = fu_fsm_event_new();
    // An event without a wrapper, queued between the other two, so the purge has to pass over it
    // to reach the second wrapper.
    e3->category = FU_EVENT_CAT_OTHER;
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w1_, &id, 1, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w2_, &other, 0, 0, nullptr), FU_OK);
    ASSERT_EQ(fu_add_resource_to_lock_req_list_w_type(&w2_, &id, 2, 0, nullptr), FU_OK);
    fu_cq_enqueue_tail(&q, e1, 1);
    fu_cq_enqueue_tail(&q, e3, 2);
    fu_cq_enqueue_tail(&q, e2, 3);
    // Removes requests for this id whatever their type: types 0 and 1 from the first wrapper and
    // type 2 from the second. The request for the other id has to survive.
    EXPECT_EQ(fu_purge_cq_queue_locks_for_rid(&q, &id), FU_OK);
    EXPECT_EQ(w1_.lock_req_count, 0u);
    EXPECT_EQ(w2_.lock_req_count, 1u);
    EXPECT_EQ(std::memcmp(w2_.lock_req_list->grid, &other, 4), 0);
    // Destroying the queue does not free the events in it, so the test frees them itself
    // afterwards.
    fu_cq_destroy(&q);
    FU_FREE(e1);
    FU_FREE(e2);
    FU_FREE(e3);
}

// What one print sends, pieces with their NULs one after the other.
template <typename F> std::string printed(F print)
{
    kelvo_test::DebugSocket sock;
    print(sock.fd());
    std::string all;
    // The pieces still contain their NULs, so joining them keeps the message boundaries visible
    // and expected strings must include them.
    for (const std::string &piece : sock.pieces())
        all += piece;
    return all;
}

TEST_F(Locks, PrintRecord)
{
    EXPECT_EQ(printed([](int fd) { EXPECT_EQ(fu_print_resource_lock_info(fd, "p:", nullptr), FU_OK); }),
              std::string("Lock info is NULL\n\0", 19));

    // Lowered before the record is created, so that it has two slots and the expected output stays
    // short.
    fu_global.lock_types = 2;
    u32 app = 0xbeef;
    fu_resource_lock_info_t *r = fu_resource_lock_info_new("disk", &app);
    u32 id = 0xb1;
    g_records[key_of(&id)] = r;
    ASSERT_EQ(fu_lock_resource_w_type(&w1_, &id, 1), FU_OK);
    const std::string out = printed([r](int fd) { EXPECT_EQ(fu_print_resource_lock_info(fd, "p:", r), FU_OK); });
    // `ctime_r` ends its text with a newline, which is why the formats below have none after the
    // time.
    auto ctime_of = [](const struct timeval &tv) {
        char b[32];
        time_t t = tv.tv_sec;
        ctime_r(&t, b);
        return std::string(b);
    };
    char p1[256], p2[256];
    // The expected time is read from the slot itself, so the comparison does not depend on when
    // the test runs. `%p` goes through the same formatting on both sides, as its text for null
    // varies between platforms.
    snprintf(p1, sizeof p1, "p:  type[0] p_gwrap[%p]\np:      FREE @ %lu usecs after %s", (void *)nullptr,
             (unsigned long)r->slots[0].tv.tv_usec, ctime_of(r->slots[0].tv).c_str());
    snprintf(p2, sizeof p2, "p:  type[1] p_gwrap[%p]\np:      LOKD @ %lu usecs after %s", (void *)&w1_,
             (unsigned long)r->slots[1].tv.tv_usec, ctime_of(r->slots[1].tv).c_str());
    std::string want;
    // Appends the NUL that ends each piece, to match what `printed` returns.
    auto piece = [&want](const std::string &s) { want += s; want.push_back('\0'); };
    piece("p:Lock Info: resource [disk] \n");
    piece(p1);
    piece(p2);
    // Summary line for the whole record: one locked slot out of two is enough.
    piece("p:  LOCKED\n");
    piece("p:0xbeef");
    piece("\n");
    EXPECT_EQ(out, want);

    // The application's print hook under another prefix; the other hooks are then absent.
    fu_global.name_prefix = const_cast<char *>("prn_");
    // Changing the prefix has no effect on hooks already found, so the lookup is run again.
    fu_lock_global_initialize(nullptr, nullptr);
    EXPECT_EQ(get_lock_info_fn, nullptr);
    // The record is still in the map, but without a lookup hook the library cannot reach it and
    // treats the id as unknown.
    EXPECT_EQ(fu_lock_resource(&w1_, &id), FU_ERR_NOT_FOUND);
    EXPECT_EQ(fu_unlock_resource(&w1_, &id), FU_ERR_NOT_FOUND);
    u32 err = 0;
    EXPECT_EQ(fu_is_resource_locked(&id, &err), 0u);
    EXPECT_EQ(err, FU_ERR_NOT_FOUND);
    EXPECT_TRUE(asserted());
    // Cleared so that the text found below cannot come from printing the application data. The
    // hook prints its text without using the data, and the last case needs the pointer null.
    r->app_data = nullptr;
    EXPECT_NE(printed([r](int fd) { fu_print_resource_lock_info(fd, "", r); }).find(std::string("APP\0", 4)),
              std::string::npos);
    // No hook at all: the library's printer, "(none)" without application data.
    fu_global.name_prefix = const_cast<char *>("none_");
    fu_lock_global_initialize(nullptr, nullptr);
    // With no print hook under the prefix, the pointer falls back to the library's own function
    // rather than to null, unlike the lookup hook.
    EXPECT_EQ(print_resource_fn, fu_cb_print_resource_info);
    EXPECT_NE(printed([r](int fd) { fu_print_resource_lock_info(fd, "", r); }).find(std::string("(none)\0", 7)),
              std::string::npos);
}

} // namespace
