// Store sync to the standby: the switch, the payload buffer and the sequence
// number; the payloads built from a context's pending lists (exact bytes,
// chaining, the sending conditions and failures); the standby's check and walk
// of one payload (round trips, refusals, truncations).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fsm_sup_dep.h"
#include "kesk_env.h"
#include "kesk_sync_internal.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

constexpr u32 kSyncQ = 40;

using Bytes = std::vector<u8>;

u32 word(const Bytes &b, size_t off)
{
    u32 v;
    std::memcpy(&v, b.data() + off, 4);
    return ntohl(v);
}

std::vector<u32> words(const Bytes &b, size_t off, size_t n)
{
    std::vector<u32> w;
    for (size_t i = 0; i < n; i++)
        w.push_back(word(b, off + 4 * i));
    return w;
}

// The bytes of a string of hex digits (spaces and '|' ignored).
Bytes hex(const std::string &s)
{
    Bytes b;
    std::string digits;
    for (char c : s)
        if (std::isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back((u8)std::stoul(digits.substr(i, 2), nullptr, 16));
    return b;
}

bool zero_from(const Bytes &b, size_t off)
{
    for (size_t i = off; i < b.size(); i++)
        if (b[i])
            return false;
    return true;
}

// The sync payloads sent since the last reset.
std::vector<Bytes> sent_payloads()
{
    std::vector<Bytes> out;
    for (u32 i = 0; i < pavo_ctl_sent_count(); i++) {
        const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
        EXPECT_EQ(s->opcode, FU_KESK_SYNC_OPCODE);
        EXPECT_EQ(s->sap, kSyncQ);
        out.emplace_back(s->payload, s->payload + s->len);
    }
    return out;
}

// A context with its own datums: every key and value stays alive with it.
class Ctx {
  public:
    Ctx() { fu_fsm_context_init(&ctx); }
    ~Ctx() { fu_clear_kesk_data(&ctx, FU_KESK_TYPE_ALL); }
    void add(u16 tenx, u32 type, const std::string &k, const std::string &v)
    {
        ASSERT_EQ(fu_tenx_add_kesk_data(tenx, &ctx, type, datum(k), 1, datum(v), 1), FU_OK);
    }
    void del(u16 tenx, u32 type, const std::string &k)
    {
        ASSERT_EQ(fu_tenx_add_kesk_key_to_delete(tenx, &ctx, type, datum(k), 1), FU_OK);
    }
    fu_fsm_context_t ctx;

  private:
    static kesk_datum_t *datum(const std::string &s)
    {
        auto *d = static_cast<kesk_datum_t *>(FU_MALLOC(FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)s.size();
        d->data = s.empty() ? nullptr : FU_MALLOC(FU_MEM_kesk_datum_t, (u32)s.size());
        if (!s.empty())
            std::memcpy(d->data, s.data(), s.size());
        return d;
    }
};

class KeskSync : public kelvo_test::MsgEnv {
  protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        fu_sync_kesk_to_standby_disable();
        fu_sync_kesk_to_standby_seqno_clear();
        fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        asserted();
    }
    void TearDown() override
    {
        fu_sync_kesk_to_standby_disable();
        if (fu_global.tilb_ht.size)
            fu_hashtable_destroy(&fu_global.tilb_ht);
        MsgEnv::TearDown();
    }
    u32 sync(Ctx &c, u16 tenx = 1, u32 mode = FU_KESK_SYNC_MODE_KESK)
    {
        return fu_kesk_write_sync_to_standby(&c.ctx, tenx, mode);
    }
};

TEST_F(KeskSync, SwitchBufferAndRestoreFlag)
{
    fu_sync_kesk_to_standby_disable();
    EXPECT_EQ(fu_is_sync_kesk_to_standby_enabled(), 0u);
    EXPECT_EQ(fu_sync_kesk_to_standby_restore_flag_get(), 0u);
    EXPECT_EQ(kesk_sync_large_pld, nullptr);

    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_is_sync_kesk_to_standby_enabled(), 1u);
    EXPECT_EQ(fu_sync_kesk_to_standby_restore_flag_get(), 1u);
    void *buf = kesk_sync_large_pld;
    ASSERT_NE(buf, nullptr);
    fu_sync_kesk_to_standby_enable(kSyncQ + 1, 1);
    EXPECT_EQ(kesk_sync_large_pld, buf);  // a second enable keeps the buffer

    fu_sync_kesk_to_standby_disable();
    EXPECT_EQ(kesk_sync_large_pld, nullptr);
    EXPECT_EQ(fu_sync_kesk_to_standby_restore_flag_get(), 0u);

    fu_sync_kesk_to_standby_enable(kSyncQ, 0);  // not 1: asserted, still on
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_is_sync_kesk_to_standby_enabled(), 1u);
    EXPECT_EQ(fu_sync_kesk_to_standby_restore_flag_get(), 0u);
    EXPECT_NE(kesk_sync_large_pld, nullptr);
}

TEST_F(KeskSync, SeqnoCountsPayloadsAndSurvivesDisable)
{
    Ctx c;
    for (int i = 0; i < 2; i++) {
        c.add(1, 1, "k", "v");
        ASSERT_EQ(sync(c), FU_OK);
        fu_clear_kesk_data(&c.ctx, FU_KESK_TYPE_ALL);
    }
    fu_sync_kesk_to_standby_disable();
    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    c.add(1, 1, "k", "v");
    ASSERT_EQ(sync(c), FU_OK);
    fu_sync_kesk_to_standby_seqno_clear();
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(word(p[0], 0), 0u);
    EXPECT_EQ(word(p[1], 0), 1u);
    EXPECT_EQ(word(p[2], 0), 2u);
    EXPECT_EQ(word(p[3], 0), 0u);
}

TEST_F(KeskSync, RuntimeAddsAndDeleteGiveTheExactBytes)
{
    Ctx c;
    c.add(1, 1, "a", "1");
    c.add(1, 1, "b", "2");
    c.del(1, 1, "c");
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 1u);
    Bytes want = hex("00000000 00000001 00000001 00000002 | 00000001 00000001 00000001 00000002 |"
                     "00000001 62 00000001 32 00000001 61 00000001 31 |"
                     "00000001 00000002 00000000 00000001 00000001 63");
    ASSERT_EQ(p[0].size(), 105u);
    EXPECT_EQ(Bytes(p[0].begin(), p[0].begin() + want.size()), want);
    EXPECT_TRUE(zero_from(p[0], want.size()));
    EXPECT_EQ(pavo_ctl_sent_get(0)->dest_addr, FU_PAVO_DEFAULT_DEST);
    ASSERT_EQ(sync(c), FU_OK);
    EXPECT_EQ(word(sent_payloads()[1], 0), 1u);
}

TEST_F(KeskSync, OneAddIsItsRecordAndEightyBytes)
{
    Ctx c;
    c.add(1, 2, std::string(7, 'k'), std::string(300, 'v'));
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].size(), 7u + 300 + 88);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 1, 1, 2, 1, 1, 1}));
}

TEST_F(KeskSync, LargeAddsChainOverTwoPayloads)
{
    Ctx c;
    for (int i = 0; i < 3; i++)
        c.add(1, 1, "key" + std::to_string(i), std::string(30000, (char)('a' + i)));
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 65536u);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 0, 1, 1, 1, 1, 2}));
    EXPECT_TRUE(zero_from(p[0], 32 + 2 * 30012));
    EXPECT_EQ(p[1].size(), 30092u);
    EXPECT_EQ(words(p[1], 0, 8), (std::vector<u32>{1, 0, 1, 1, 1, 1, 1, 1}));
    // The oldest add is the last record.
    EXPECT_EQ(word(p[1], 32), 4u);
    EXPECT_EQ(std::string(p[1].begin() + 36, p[1].begin() + 40), "key0");
}

TEST_F(KeskSync, ThreePayloadChainAndACountZeroLastGroup)
{
    Ctx c;
    // Each record takes 40012 bytes: one per payload, the second and third
    // groups opened when the record no longer fits.
    for (int i = 0; i < 3; i++)
        c.add(1, 1, "key" + std::to_string(i), std::string(40000, 'x'));
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(words(p[1], 0, 8), (std::vector<u32>{1, 0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(words(p[2], 0, 8), (std::vector<u32>{2, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(p[2].size(), 40012u + 80);

    // A delete group opened after a full add group: the add payload ends with
    // the count-0 delete header only when the delete record does not fit.
    Ctx d;
    d.add(1, 1, "k", std::string(65400, 'y'));
    d.del(1, 1, std::string(200, 'z'));
    ASSERT_EQ(sync(d), FU_OK);
    p = sent_payloads();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(words(p[3], 0, 4), (std::vector<u32>{3, 1, 0, 2}));
    EXPECT_EQ(words(p[3], 16 + 16 + 65409, 4), (std::vector<u32>{1, 2, 0, 0}));
    EXPECT_EQ(words(p[4], 0, 8), (std::vector<u32>{4, 0, 1, 1, 1, 2, 0, 1}));
}

TEST_F(KeskSync, GroupHeaderThatNoLongerFitsOpensTheNextPayload)
{
    Ctx c;
    // Two adds end the first group at 65530: the delete group's header would
    // reach past 65536.
    c.add(1, 1, "k000", std::string(32737, 'a'));
    c.add(1, 1, "k001", std::string(32737, 'b'));
    c.del(1, 1, "d");
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 65536u);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 0, 1, 1, 1, 1, 2}));
    EXPECT_TRUE(zero_from(p[0], 65530));
    EXPECT_EQ(p[1].size(), 85u);
    EXPECT_EQ(words(p[1], 0, 9), (std::vector<u32>{1, 0, 1, 1, 1, 2, 0, 1, 1}));
    for (const Bytes &b : p)
        EXPECT_EQ(fu_sync_kesk_payload_check(b.data(), (u32)b.size()), FU_OK);
}

TEST_F(KeskSync, OrderOfListsAndOtherTenx)
{
    Ctx c;
    c.add(1, 2, "c1", "x");
    c.add(1, 1, "r1", "y");
    c.del(1, 2, "c2");
    c.add(2, 1, "t1", "z");  // another tenx: a table list
    c.del(2, 2, "t2");
    ASSERT_EQ(sync(c), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 1u);
    // runtime adds, config adds, config deletes; the other tenx's lists are
    // counted in the estimate only (T = 0 for the own tenx's table lists).
    EXPECT_EQ(word(p[0], 12), 3u);
    EXPECT_EQ(words(p[0], 16, 4), (std::vector<u32>{1, 1, 1, 1}));
    EXPECT_EQ(words(p[0], 16 + 16 + 11, 4), (std::vector<u32>{2, 1, 1, 1}));
    EXPECT_EQ(words(p[0], 16 + 32 + 22, 4), (std::vector<u32>{2, 2, 0, 1}));

    ASSERT_EQ(sync(c, 2), FU_OK);
    p = sent_payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].size(), 11u + 6 + 16 + 32 * 4);
    EXPECT_EQ(words(p[1], 0, 8), (std::vector<u32>{1, 1, 1, 2, 1, 1, 1, 1}));
    EXPECT_EQ(words(p[1], 16 + 16 + 11, 4), (std::vector<u32>{2, 2, 0, 1}));
}

TEST_F(KeskSync, NothingSentWithoutSyncActiveStateOrChanges)
{
    Ctx c;
    c.add(1, 1, "k", "v");
    struct Row {
        u32 enabled, state;
    } rows[] = {{0, FU_APP_STATE_ACTIVE}, {1, 4}, {1, 5}, {1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.state);
        fu_global.app_state[0] = r.state;
        if (r.enabled)
            fu_sync_kesk_to_standby_enable(kSyncQ, 1);
        else
            fu_sync_kesk_to_standby_disable();
        EXPECT_EQ(sync(c), FU_OK);
        EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    }
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_sync_kesk_to_standby_enable(kSyncQ, 1);
    Ctx empty;
    EXPECT_EQ(sync(empty), FU_OK);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    // The state of another tenx is not what decides.
    fu_global.app_state[1] = 4;
    EXPECT_EQ(sync(c), FU_OK);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    EXPECT_EQ(word(sent_payloads()[0], 0), 0u);  // the empty build took no number
}

TEST_F(KeskSync, ModeTwoSendsSharedDatabaseListsOnly)
{
    ASSERT_EQ(fu_hashtable_init(&fu_global.tilb_ht, 7, nullptr), FU_OK);
    static int db;
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 30), &db), FU_OK);
    Ctx c;
    c.add(1, 30, "a", "1");
    c.del(1, 30, "b");
    ASSERT_EQ(fu_send_sync_to_standby(&c.ctx, 1), FU_OK);
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 1, 2, 30, 5, 1, 1}));
    EXPECT_EQ(words(p[0], 16 + 16 + 10, 4), (std::vector<u32>{30, 6, 0, 1}));

    // A store list in a shared-database build (and the reverse) is left out.
    c.add(1, 1, "r", "v");
    EXPECT_EQ(fu_send_sync_to_standby(&c.ctx, 1), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    p = sent_payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(word(p[1], 12), 2u);
    EXPECT_EQ(word(p[1], 16), 30u);
    EXPECT_EQ(sync(c), FU_ERR_BAD_ARG);
    p = sent_payloads();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(words(p[2], 12, 5), (std::vector<u32>{1, 1, 1, 1, 1}));
}

TEST_F(KeskSync, TypeAboveTwoFiftyFiveKeepsItsWholeWord)
{
    ASSERT_EQ(fu_hashtable_init(&fu_global.tilb_ht, 7, nullptr), FU_OK);
    static int db;
    ASSERT_EQ(fu_hashtable_insert(&fu_global.tilb_ht, kesk_hash_key(1, 300), &db), FU_OK);
    Ctx c;
    c.add(1, 300, "a", "1");
    ASSERT_EQ(fu_send_sync_to_standby(&c.ctx, 1), FU_OK);
    EXPECT_EQ(word(sent_payloads()[0], 16), 300u);
}

TEST_F(KeskSync, RecordTooLargeIsRefusedAndTheRestSent)
{
    Ctx c;
    c.add(1, 1, "small", "v");
    c.add(1, 1, "big", std::string(65504 - 8 - 3 + 1, 'x'));
    c.del(1, 1, "gone");
    EXPECT_EQ(sync(c), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
    auto p = sent_payloads();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].size(), 5u + 1 + 8 + 8 + 80);
    EXPECT_EQ(words(p[0], 0, 8), (std::vector<u32>{0, 1, 1, 2, 1, 1, 1, 1}));

    // The largest record that fits goes out alone.
    Ctx d;
    d.add(1, 1, "big", std::string(65504 - 8 - 3, 'x'));
    EXPECT_EQ(sync(d), FU_OK);
    p = sent_payloads();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].size(), 65536u);
    EXPECT_EQ(fu_sync_kesk_payload_check(p[1].data(), 65536), FU_OK);
}

TEST_F(KeskSync, FailedSendsAreReturnedAndTheRestStillSent)
{
    Ctx c;
    for (int i = 0; i < 3; i++)
        c.add(1, 1, "key" + std::to_string(i), std::string(40000, 'x'));
    ASSERT_EQ(pavo_ctl_fail_next("pavo_send", -1, EIO), 0);
    EXPECT_EQ(sync(c), (u32)EIO);
    EXPECT_EQ(pavo_ctl_sent_count(), 2u);  // the second and third went out
    EXPECT_EQ(pavo_ctl_call_count("pavo_send"), 3u);

    // A failure without errno is still a failure.
    ASSERT_EQ(pavo_ctl_fail_nth("pavo_send", 2, -1, 0), 0);
    EXPECT_EQ(sync(c), FU_ERR_FAILURE);
    EXPECT_EQ(pavo_ctl_sent_count(), 4u);
}

TEST_F(KeskSync, TenxAwareServiceSendsFromTheTenxQueue)
{
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    pavo_ctl_set_tenx_q(kSyncQ, 1, kSyncQ);  // tenx 2 (index 1)
    Ctx c;
    c.add(2, 1, "k", "v");
    EXPECT_EQ(sync(c, 2), FU_OK);
    ASSERT_EQ(pavo_ctl_sent_count(), 1u);
    EXPECT_EQ(pavo_ctl_sent_get(0)->sap, kSyncQ);
    EXPECT_EQ(pavo_ctl_call_count("pavo_get_tenx_q"), 1u);

    // No queue for the tenx: nothing sent, the failure returned.
    pavo_ctl_set_tenx_q(kSyncQ, 1, 0xffffffffu);
    testing::internal::CaptureStdout();
    EXPECT_NE(sync(c, 2), FU_OK);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fu_get_tenx_q:Error"), std::string::npos);
    EXPECT_EQ(pavo_ctl_sent_count(), 1u);
}

// Writes builder-made payloads as seeds of the check's fuzz target into the
// folder that KELVO_WRITE_SYNC_SEEDS names (skipped without it).
TEST_F(KeskSync, WriteFuzzSeeds)
{
    const char *dir = std::getenv("KELVO_WRITE_SYNC_SEEDS");
    if (!dir)
        GTEST_SKIP() << "KELVO_WRITE_SYNC_SEEDS not set";
    std::mt19937 rng(5);
    for (int round = 0; round < 6; round++) {
        Ctx c;
        for (int i = 0; i < 2 + round; i++) {
            std::string k = "key" + std::to_string(i);
            if (rng() % 3)
                c.add(1, 1 + rng() % 2, k, std::string(rng() % 24, (char)('a' + i)));
            else
                c.del(1, 1 + rng() % 2, k);
        }
        ASSERT_EQ(sync(c), FU_OK);
    }
    Ctx chain;
    for (int i = 0; i < 2; i++)
        chain.add(1, 1, "k" + std::to_string(i), std::string(33000, 'v'));
    ASSERT_EQ(sync(chain), FU_OK);
    auto p = sent_payloads();
    for (size_t i = 0; i < p.size(); i++) {
        std::ofstream out(std::string(dir) + "/payload_" + std::to_string(i), std::ios::binary);
        out.write((const char *)p[i].data(), (std::streamsize)p[i].size());
    }
}

// ---- the standby's check and walk ----

struct Rec {
    u32 type, op;
    std::string key, value;
    bool operator==(const Rec &o) const = default;
};

u32 collect(void *arg, const fu_sync_kesk_op_hdr_t *g, const u8 *key, u32 klen, const u8 *value, u32 vlen)
{
    auto *out = static_cast<std::vector<Rec> *>(arg);
    out->push_back(Rec{g->type, g->op, std::string((const char *)key, klen),
                       value ? std::string((const char *)value, vlen) : std::string("<del>")});
    return FU_OK;
}

// The end of the last group a checked payload states.
size_t used_bytes(const Bytes &b)
{
    size_t off = 16;
    for (u32 g = 0; g < word(b, 12); g++) {
        u32 op = word(b, off + 4), n = word(b, off + 12);
        off += 16;
        for (u32 r = 0; r < n; r++) {
            off += 4 + word(b, off);
            if (op == 1 || op == 5)
                off += 4 + word(b, off);
        }
    }
    return off;
}

TEST_F(KeskSync, RandomContextsRoundTrip)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        pavo_ctl_reset();
        Ctx c;
        std::vector<Rec> adds_rt, adds_cf, dels_rt, dels_cf;
        u64 bytes = 0;
        int n = (int)(rng() % 40) + 1;
        for (int i = 0; i < n; i++) {
            u32 type = 1 + rng() % 2;
            std::string k = "k" + std::to_string(round) + "_" + std::to_string(i) + std::string(rng() % 40, 'q');
            if (rng() % 3) {
                std::string v(rng() % 3 == 0 ? 20000 + rng() % 10000 : rng() % 2048, (char)('a' + rng() % 26));
                c.add(1, type, k, v);
                (type == 1 ? adds_rt : adds_cf).insert((type == 1 ? adds_rt : adds_cf).begin(), Rec{type, 1, k, v});
                bytes += k.size() + v.size() + 8;
            } else {
                c.del(1, type, k);
                (type == 1 ? dels_rt : dels_cf).insert((type == 1 ? dels_rt : dels_cf).begin(), Rec{type, 2, k, "<del>"});
                bytes += k.size() + 4;
            }
        }
        std::vector<Rec> want = adds_rt;
        want.insert(want.end(), adds_cf.begin(), adds_cf.end());
        want.insert(want.end(), dels_rt.begin(), dels_rt.end());
        want.insert(want.end(), dels_cf.begin(), dels_cf.end());

        u32 seq0 = fu_sync_kesk_to_standby_seqno;
        ASSERT_EQ(sync(c), FU_OK);
        auto p = sent_payloads();
        ASSERT_FALSE(p.empty());
        std::vector<Rec> got;
        u64 written = 0;
        for (size_t i = 0; i < p.size(); i++) {
            const Bytes &b = p[i];
            u64 expect_len = std::min<u64>(bytes - written + 80, 65536);
            EXPECT_EQ(b.size(), expect_len);
            EXPECT_EQ(words(b, 0, 3), (std::vector<u32>{seq0 + (u32)i, i == 0, i + 1 == p.size()}));
            // Exact-size copy: a read past the length is caught by asan.
            std::vector<u8> exact(b);
            size_t before = got.size();
            ASSERT_EQ(fu_sync_kesk_payload_walk(exact.data(), (u32)exact.size(), collect, &got), FU_OK);
            for (size_t r = before; r < got.size(); r++)
                written += got[r].key.size() + (got[r].op == 1 ? got[r].value.size() + 8 : 4);
            size_t used = used_bytes(b);
            EXPECT_TRUE(zero_from(b, used));
            // A cut into the stated groups is refused; a cut of the zero tail is not.
            for (size_t cut : {size_t(0), size_t(15), size_t(16), used / 2, used - 1}) {
                std::vector<u8> t(b.begin(), b.begin() + cut);
                EXPECT_EQ(fu_sync_kesk_payload_check(t.data(), (u32)t.size()), FU_ERR_BAD_ARG) << cut;
            }
            if (used < b.size()) {
                std::vector<u8> t(b.begin(), b.begin() + used);
                std::vector<Rec> again;
                EXPECT_EQ(fu_sync_kesk_payload_walk(t.data(), (u32)t.size(), collect, &again), FU_OK);
                EXPECT_EQ(again, std::vector<Rec>(got.begin() + before, got.end()));
            }
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(KeskSync, CheckRefusesEveryFault)
{
    // One valid payload: an add group and a delete group.
    Bytes good = hex("00000005 00000001 00000001 00000002 | 00000001 00000001 00000001 00000001 |"
                     "00000001 61 00000001 31 | 00000001 00000002 00000000 00000001 00000001 63");
    ASSERT_EQ(fu_sync_kesk_payload_check(good.data(), (u32)good.size()), FU_OK);
    auto patched = [&](size_t off, u32 v) {
        Bytes b = good;
        v = htonl(v);
        std::memcpy(b.data() + off, &v, 4);
        return b;
    };
    struct Row {
        const char *what;
        Bytes bytes;
    } rows[] = {
        {"first flag 2", patched(4, 2)},
        {"last flag 7", patched(8, 7)},
        {"no group", patched(12, 0)},
        {"more groups than present", patched(12, 3)},
        {"more records than present", patched(28, 2)},
        {"op 3", patched(20, 3)},
        {"op 0", patched(20, 0)},
        {"add word 0 on an add", patched(24, 0)},
        {"add word 1 on a delete", patched(16 + 16 + 10 + 8, 1)},
        {"shared-database op beside a store op", patched(16 + 16 + 10 + 4, 6)},
        {"key length past the end", patched(32, 0xffffffffu)},
        {"value length past the end", patched(37, 0xfffffff0u)},
        {"delete key past the end", patched(16 + 16 + 10 + 16, 2)},
        {"too long", Bytes(65537, 0)},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Rec> got;
        EXPECT_EQ(fu_sync_kesk_payload_walk(r.bytes.data(), (u32)r.bytes.size(), collect, &got), FU_ERR_BAD_ARG);
        EXPECT_TRUE(got.empty());
    }
    for (u32 len = 0; len < 16; len++)
        EXPECT_EQ(fu_sync_kesk_payload_check(good.data(), len), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_sync_kesk_payload_check(nullptr, 100), FU_ERR_BAD_ARG);
    // A whole 32-bit type word is taken as it is.
    Bytes big = patched(16, 300);
    std::vector<Rec> got;
    ASSERT_EQ(fu_sync_kesk_payload_walk(big.data(), (u32)big.size(), collect, &got), FU_OK);
    EXPECT_EQ(got[0].type, 300u);
}

}  // namespace

namespace {

// ---- replay of checked payloads into the stores ----

using Payloads = std::vector<Bytes>;

u32 keep_payload(void *arg, u16, const u8 *payload, u32 len)
{
    static_cast<Payloads *>(arg)->emplace_back(payload, payload + len);
    return FU_OK;
}

class KeskSyncReplay : public kelvo_test::KeskEnv {
  protected:
    void SetUp() override
    {
        KeskEnv::SetUp();
        fu_hashtable_destroy(&fu_global.kesk_entry_ht);
        std::memset(&fu_global.kesk_entry_ht, 0, sizeof fu_global.kesk_entry_ht);
        static char rt[] = "rt", app[] = "app20";
        fu_global_init_arg_t arg;
        std::memset(&arg, 0, sizeof arg);
        fu_global_kesk_service_t d = kelvo_test::kesk_desc(FU_KESK_TYPE_RUNTIME, rt);
        fu_global_kesk_service_t a = kelvo_test::kesk_desc(20, app, 0, 64, 40000, "flash:/apps/");
        testing::internal::CaptureStdout();
        // Both described at start-up: the runtime store is sized for the
        // application store's unsaved records.
        ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &a), FU_OK);
        ASSERT_EQ(fu_init_arg_add_kesk_service(&arg, &d), FU_OK);
        fu_global.kesk_service = arg.kesk_service;
        u32 rc = fu_global_kesk_initialize(arg.kesk_service);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, FU_OK) << out;
        ASSERT_NE(kelvo_test::kesk_entry(1, 20), nullptr);
        uri_ = kelvo_test::kesk_entry(1, 20)->uri;
        rt_uri_ = kelvo_test::kesk_entry(1, FU_KESK_TYPE_RUNTIME)->uri;
    }
    void TearDown() override
    {
        fu_sync_kesk_to_standby_disable();
        KeskEnv::TearDown();
    }
    Payloads build(Ctx &c)
    {
        Payloads p;
        EXPECT_EQ(fu_sync_kesk_build(&c.ctx, 1, FU_KESK_SYNC_MODE_KESK, keep_payload, &p), FU_OK);
        return p;
    }
    u32 replay(const Bytes &b) { return fu_sync_kesk_payload_replay(b.data(), (u32)b.size(), 1); }
    std::string app(const std::string &k) { return kelvo_test::kesk_value(uri_.c_str(), k); }
    std::string uri_, rt_uri_;
};

TEST_F(KeskSyncReplay, CheckedPayloadsReachTheStores)
{
    {
        Ctx c;
        c.add(1, 20, "c", "3");
        c.add(1, 20, "a", "old");
        for (const Bytes &b : build(c))
            ASSERT_EQ(replay(b), FU_OK);
    }
    EXPECT_EQ(app("c"), "3");
    Ctx c;
    c.add(1, 20, "a", "1");
    c.add(1, 20, "b", "2");
    c.del(1, 20, "c");
    c.add(1, FU_KESK_TYPE_RUNTIME, "r", "rv");
    for (int i = 0; i < 3; i++)
        c.add(1, 20, "big" + std::to_string(i), std::string(30000, (char)('x' + i)));
    Payloads p = build(c);
    ASSERT_EQ(p.size(), 2u);

    // A payload cut into its groups is refused whole: nothing applied.
    Bytes cut(p[0].begin(), p[0].begin() + 40000);
    EXPECT_EQ(replay(cut), FU_ERR_BAD_ARG);
    EXPECT_EQ(app("a"), "old");
    EXPECT_EQ(app("big2"), "<none>");

    for (const Bytes &b : p)
        ASSERT_EQ(replay(b), FU_OK);
    EXPECT_EQ(app("a"), "1");
    EXPECT_EQ(app("b"), "2");
    EXPECT_EQ(app("c"), "<none>");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(app("big" + std::to_string(i)), std::string(30000, (char)('x' + i)));
    EXPECT_EQ(kelvo_test::kesk_value(rt_uri_.c_str(), "r"), "rv");
}

TEST_F(KeskSyncReplay, GroupOfAnUnknownStoreFailsAndTheOthersAreWritten)
{
    Bytes b = hex("00000000 00000001 00000001 00000002 | 00000063 00000001 00000001 00000001 |"
                  "00000001 61 00000001 31 | 00000014 00000001 00000001 00000001 00000001 62 00000001 32");
    EXPECT_NE(replay(b), FU_OK);
    EXPECT_EQ(app("b"), "2");
    EXPECT_EQ(app("a"), "<none>");
}

}  // namespace
