// Fragmentation of large payloads and their reassembly.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "frag.h"
#include "fu_debug.h"
#include "loqet_ctl.h"
#include "error_log.h"
#include "foundation_env.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"

namespace
{

constexpr u32 kSap = 7;
constexpr u32 kFragOpc = 0x4411;
// The 32-byte header counts against the message limit, so a payload of kChunk bytes exactly fills
// one fragment. One byte more needs a second fragment of 33 bytes.
constexpr u32 kChunk = FU_FRAG_MAX_MSG_SIZE - FU_FRAG_HDR_SIZE;

// Takes the index of a 32-bit header word, not a byte offset: word 7 starts at byte 28. Fragments
// are plain byte vectors with no promised alignment, hence the memcpy, and the words are in
// network order, hence the ntohl.
u32 be_at(const u8 *p, size_t word)
{
    u32 v;
    memcpy(&v, p + 4 * word, 4);
    return ntohl(v);
}

// Test bytes that show up misplaced data. i * 7 alone would repeat every 256 bytes, so i >> 8
// shifts each following block. Two different seeds differ at every position: pattern(3, 9) gives
// 9, 16, 23 and pattern(3, 1) gives 1, 8, 15.
std::vector<u8> pattern(size_t n, u8 seed = 1)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    }
    return v;
}

/* A received fragment: header words as given (host order) and its chunk. */
std::vector<u8> fragment_bytes(u32 token, u32 num, const std::vector<u8> &chunk, u32 len_word)
{
    std::vector<u8> out(FU_FRAG_HDR_SIZE + chunk.size());
    // Word 1 is the fragment's number, word 3 the token under which fragments are gathered, and
    // word 7 the chunk length. The length is a separate argument, so a test can make it disagree
    // with the bytes that really follow.
    const u32 words[8] = {0, num, 0x99, token, 0x55, 0, 0, len_word};
    for (size_t i = 0; i < 8; ++i) {
        u32 be = htonl(words[i]);
        memcpy(&out[4 * i], &be, 4);
    }
    std::copy(chunk.begin(), chunk.end(), out.begin() + FU_FRAG_HDR_SIZE);
    return out;
}

// Each test starts with a reset platform and a newly initialised frag_ht, feeds it messages made
// by pavo_ctl_make_received and looks at sizes, assembled bytes and which messages are still live.
// Accepted fragments belong to the table until they are assembled or replaced; refused ones stay
// with the test.
class FragFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kelvo_test::reset_platform();
        ASSERT_EQ(frag_assembly_init(), FU_OK);
    }
    void TearDown() override
    {
        /* Forget whatever a test left gathered, dropping its messages. */
        u64 key;
        void *data;
        // Any result but FU_OK ends the loop. NothingIsKeptBeforeTheTableExists arrives here with
        // the table already destroyed, so the loop also relies on the lookup failing in that case.
        while (fu_hashtable_64_get_first(&frag_ht, &key, &data) == FU_OK) {
            auto *node = static_cast<frag_node_t *>(data);
            // The messages go first, while the node still lists them; then the key leaves the
            // table, and only then is the node freed, so the table never points at freed memory.
            frag_destroy_all_pavo_frag_msg(node);
            fu_hashtable_64_delete(&frag_ht, key, &data);
            free(node);
        }
        fu_hashtable_64_destroy(&frag_ht);
    }

    /* A message as received on kSap from the given sender. */
    pavo_msg_t receive(const std::vector<u8> &bytes, pavo_addr_t from = {0x10, 3})
    {
        pavo_ctl_msg_t m{};
        m.opcode = kFragOpc;
        m.payload = bytes.data();
        m.len = static_cast<u32>(bytes.size());
        m.saddr = from;
        m.msg_type = PAVO_MSG_TYPE_NOTIFICATION;
        pavo_msg_t h{};
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one. A failure is reported, but the test goes on with an empty
        // handle.
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &h), 0);
        return h;
    }
    // A well-formed fragment: its length word matches the chunk. Tests of wrong lengths call
    // fragment_bytes and receive themselves.
    pavo_msg_t receive_fragment(u32 token, u32 num, const std::vector<u8> &chunk,
                                pavo_addr_t from = {0x10, 3})
    {
        return receive(fragment_bytes(token, num, chunk, static_cast<u32>(chunk.size())), from);
    }

    /* A parent message whose id and token the fragments carry. */
    pavo_msg_t parent(u32 msg_id, u32 token, u32 opcode = 0x321)
    {
        // The parent has no payload, because only its identity matters: msg_id ends up in header
        // word 2 of each fragment and rr_token in word 3.
        pavo_ctl_msg_t m{};
        m.opcode = opcode;
        m.msg_id = msg_id;
        m.rr_token = token;
        pavo_msg_t h{};
        EXPECT_EQ(pavo_ctl_make_received(kSap, &m, &h), 0);
        return h;
    }

    /* The fragments sent so far, as bytes. */
    std::vector<std::vector<u8>> sent_fragments()
    {
        std::vector<std::vector<u8>> out;
        for (u32 i = 0; i < pavo_ctl_sent_count(); ++i) {
            const pavo_ctl_sent_t *s = pavo_ctl_sent_get(i);
            // Copies the bytes out, so they can be fed back through receive without depending on
            // the record of sent messages.
            out.emplace_back(s->payload, s->payload + s->len);
        }
        return out;
    }

    // Turns any error into 0xffffffff, so a test that needs the exact error code must call
    // frag_list_get_curr_payload_sz itself. The start value 0xdead would show up in the comparison
    // if the call returned FU_OK without writing a size.
    static u32 gathered(u32 key)
    {
        u32 size = 0xdead;
        u32 rc = frag_list_get_curr_payload_sz(&size, key);
        return rc == FU_OK ? size : 0xffffffffu;
    }

    // Counts lines that contain the text, not occurrences: a line holding it twice counts once.
    static size_t count_lines(const char *needle)
    {
        const std::vector<std::string> lines = kelvo_test::loqet_lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(needle) != std::string::npos;
        }));
    }
};

} // namespace

// The limit is inclusive and takes no account of the fragment header. A payload of kChunk + 1
// bytes therefore needs no fragmentation by this test, although frag_pavo_send, when called with
// it, cuts it in two.
TEST(FragRequired, AboveTheLongestMessageOnly)
{
    EXPECT_EQ(frag_is_frag_required(0), 0u);
    EXPECT_EQ(frag_is_frag_required(FU_FRAG_MAX_MSG_SIZE), 0u);
    EXPECT_EQ(frag_is_frag_required(FU_FRAG_MAX_MSG_SIZE + 1), 1u);
}

TEST_F(FragFixture, FragmentSizesAroundOneChunk)
{
    // The sizes include the header. For 2 * kChunk + 5 bytes, two full fragments leave 5 bytes,
    // and 5 + 32 gives the last one 37. An empty payload sends no fragment at all and still
    // returns FU_OK.
    const struct {
        u32 len;
        std::vector<u32> sizes;
    } cases[] = {
        {0, {}},
        {10, {42}},
        {kChunk - 1, {FU_FRAG_MAX_MSG_SIZE - 1}},
        {kChunk, {FU_FRAG_MAX_MSG_SIZE}},
        {kChunk + 1, {FU_FRAG_MAX_MSG_SIZE, 33}},
        {2 * kChunk + 5, {FU_FRAG_MAX_MSG_SIZE, FU_FRAG_MAX_MSG_SIZE, 37}},
    };
    for (const auto &c : cases) {
        // The sent messages are counted from here on. Without the reset, each case would also see
        // the fragments of the cases before it.
        pavo_ctl_reset();
        pavo_msg_t p = parent(0x1234, 0x5678);
        auto payload = pattern(c.len);
        EXPECT_EQ(frag_pavo_send(kSap, 0, 0, 0x321, payload.data(), c.len, 0, &p, nullptr, kFragOpc,
                                 FU_FRAG_OPT_PAVO, 0),
                  FU_OK);
        auto frags = sent_fragments();
        // Must stop the test on a mismatch, because the loop below uses the same index for
        // c.sizes.
        ASSERT_EQ(frags.size(), c.sizes.size()) << c.len;
        size_t offset = 0;
        for (size_t i = 0; i < frags.size(); ++i) {
            const auto &f = frags[i];
            ASSERT_EQ(f.size(), c.sizes[i]) << c.len << " fragment " << i;
            EXPECT_EQ(be_at(f.data(), 0), 0u);
            // Fragment numbers count from 0; assembly later depends on this to find the first
            // chunk.
            EXPECT_EQ(be_at(f.data(), 1), i);
            EXPECT_EQ(be_at(f.data(), 2), 0x1234u);
            EXPECT_EQ(be_at(f.data(), 3), 0x5678u);
            EXPECT_EQ(be_at(f.data(), 4), 0x321u);
            EXPECT_EQ(be_at(f.data(), 5), 0u);
            EXPECT_EQ(be_at(f.data(), 6), 0u);
            // The length word leaves out the header, so adding it up moves offset through the
            // payload only. The sum must reach c.len, which proves that the chunks neither overlap
            // nor leave a gap.
            const u32 len = be_at(f.data(), 7);
            EXPECT_EQ(len, f.size() - FU_FRAG_HDR_SIZE);
            EXPECT_TRUE(
                std::equal(f.begin() + FU_FRAG_HDR_SIZE, f.end(), payload.begin() + offset));
            offset += len;
            const pavo_ctl_sent_t *s = pavo_ctl_sent_get(static_cast<u32>(i));
            EXPECT_EQ(s->opcode, kFragOpc);
            EXPECT_EQ(s->dest_addr, PAVO_DEFAULT_DEST);
        }
        EXPECT_EQ(offset, c.len);
    }
}

// kChunk + 1 bytes make two fragments. With no transport option both still pass through the loop
// and write their log line, which is why two lines are expected while nothing was sent.
TEST_F(FragFixture, WithoutTransportOptionNothingIsSent)
{
    pavo_msg_t p = parent(1, 2);
    auto payload = pattern(kChunk + 1);
    EXPECT_EQ(
        frag_pavo_send(kSap, 0, 0, 1, payload.data(), kChunk + 1, 0, &p, nullptr, kFragOpc, 0, 0),
        FU_OK);
    EXPECT_EQ(pavo_ctl_sent_count(), 0u);
    EXPECT_EQ(count_lines("success sent"), 2u);
}

TEST_F(FragFixture, FailedSendStopsTheRest)
{
    pavo_msg_t p = parent(1, 2);
    auto payload = pattern(2 * kChunk + 1);
    // Makes the second pavo_send fail with EIO. The payload needs three fragments, so there is one
    // before the failure and one after it.
    ASSERT_EQ(pavo_ctl_fail_nth("pavo_send", 2, -1, EIO), 0);
    u32 rc = frag_pavo_send(kSap, 0, 0, 1, payload.data(), 2 * kChunk + 1, 0, &p, nullptr, kFragOpc,
                            FU_FRAG_OPT_PAVO, 0);
    EXPECT_NE(rc, FU_OK);
    char text[64];
    // The log text contains the returned code, so it can only be built after the call. The test
    // fixes that the same code is logged and returned, not what its value is.
    snprintf(text, sizeof text, "error[%x] sending pavo msg\n", rc);
    EXPECT_TRUE(kelvo_test::error_logged(text));
    // Calls count attempts, the failed one included, while the sent count holds only what got
    // through: two calls, one message. The first fragment is not taken back.
    EXPECT_EQ(pavo_ctl_call_count("pavo_send"), 2u) << "the third fragment is never built";
    EXPECT_EQ(pavo_ctl_sent_count(), 1u);
}

// The message id, token and opcode in the header come from the request, not from arguments, so the
// requester can match the fragments to what it asked. The fragments themselves go out as
// notifications.
TEST_F(FragFixture, ResponseCarriesTheRequestsIdentity)
{
    pavo_msg_t req = parent(0xabc, 0xdef, 0x777);
    auto payload = pattern(20);
    EXPECT_EQ(frag_pavo_send_response(kSap, payload.data(), 20, &req, kFragOpc, 0, 0), FU_OK);
    auto frags = sent_fragments();
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(be_at(frags[0].data(), 2), 0xabcu);
    EXPECT_EQ(be_at(frags[0].data(), 3), 0xdefu);
    EXPECT_EQ(be_at(frags[0].data(), 4), 0x777u);
    EXPECT_EQ(pavo_ctl_sent_get(0)->msg_type, static_cast<u32>(PAVO_MSG_TYPE_NOTIFICATION));
}

TEST_F(FragFixture, MultiFragmentPayloadInEveryArrivalOrder)
{
    const u32 token = 0x5678;
    pavo_msg_t p = parent(0x1234, token);
    const u32 len = 2 * kChunk + 5;
    auto payload = pattern(len, 3);
    ASSERT_EQ(frag_pavo_send(kSap, 0, 0, 1, payload.data(), len, 0, &p, nullptr, kFragOpc,
                             FU_FRAG_OPT_PAVO, 0),
              FU_OK);
    auto frags = sent_fragments();
    ASSERT_EQ(frags.size(), 3u);

    // next_permutation visits all six orders only when it starts from the sorted one.
    std::vector<size_t> order = {0, 1, 2};
    do {
        std::vector<pavo_msg_t> kept;
        for (size_t i : order) {
            kept.push_back(receive(frags[i]));
            // A later push_back may move the handles in kept, so this pointer is good for the
            // length of the call only. The test relies on frag_list_add not holding on to it.
            ASSERT_EQ(frag_list_add(&kept.back(), kSap, FU_FRAG_OPT_PAVO), FU_OK);
        }
        EXPECT_EQ(gathered(token), len);
        void *out = nullptr;
        // With FU_FRAG_OPT_ALLOC the call provides the buffer and the caller must free it.
        ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK);
        EXPECT_EQ(memcmp(out, payload.data(), len), 0)
            << "order " << order[0] << order[1] << order[2];
        free(out);
        for (const auto &m : kept) {
            EXPECT_FALSE(pavo_ctl_msg_is_live(&m)) << "every fragment message is dropped";
        }
        void *again = nullptr;
        // Successful assembly also removes the key. This lets the next order start from nothing
        // with the same token.
        EXPECT_EQ(frag_assemble_n_get_payload(&again, FU_FRAG_OPT_ALLOC, token),
                  FU_ERR_HT_NOT_FOUND);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(FragFixture, GatheredSizeAndCallersBuffer)
{
    const u32 token = 0x80000001u; /* top bit set: sign-extended key */
    auto a = pattern(kChunk, 1);
    auto b = pattern(kChunk, 2);
    auto c = pattern(5, 3);
    pavo_msg_t m0 = receive_fragment(token, 0, a);
    pavo_msg_t m1 = receive_fragment(token, 1, b);
    pavo_msg_t m2 = receive_fragment(token, 2, c);
    for (pavo_msg_t *m : {&m0, &m1, &m2}) {
        ASSERT_EQ(frag_list_add(m, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    }
    // The gathered size tells a caller how large its own buffer must be before it asks for
    // assembly without FU_FRAG_OPT_ALLOC.
    EXPECT_EQ(gathered(token), 2 * kChunk + 5);
    EXPECT_TRUE(kelvo_test::error_logged("did not find key[80000001] in ht\n"))
        << "the first fragment of a key";

    void *none = nullptr;
    // Without FU_FRAG_OPT_ALLOC the pointer passed in must already lead to a buffer. A null one is
    // refused before any fragment is used up, so the call can be repeated, as happens below.
    EXPECT_EQ(frag_assemble_n_get_payload(&none, 0, token), FU_ERR_FAILURE) << "no caller's buffer";
    EXPECT_EQ(gathered(token), 2 * kChunk + 5) << "nothing changes";

    std::vector<u8> buf(2 * kChunk + 5);
    void *p = buf.data();
    ASSERT_EQ(frag_assemble_n_get_payload(&p, 0, token), FU_OK);
    // The caller's pointer is left as it was; the chunks are written in place, number n starting
    // at n * kChunk because all but the last are full.
    EXPECT_EQ(p, buf.data());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin() + kChunk));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), buf.begin() + 2 * kChunk));
}

TEST_F(FragFixture, RepeatedNumberReplacesTheEarlierFragment)
{
    const u32 token = 42;
    pavo_msg_t first = receive_fragment(token, 0, pattern(10, 1));
    pavo_msg_t second = receive_fragment(token, 1, pattern(4, 2));
    pavo_msg_t again = receive_fragment(token, 0, pattern(10, 9));
    ASSERT_EQ(frag_list_add(&first, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    ASSERT_EQ(frag_list_add(&second, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    ASSERT_EQ(frag_list_add(&again, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&first)) << "dropped at once";
    // 10 + 4 bytes: fragment 0 counts once although it came twice. Adding without taking off the
    // replaced chunk would give 24.
    EXPECT_EQ(gathered(token), 14u);

    void *out = nullptr;
    ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK);
    // The later arrival wins, so the bytes of seed 9 are expected and not those of seed 1.
    auto expect = pattern(10, 9);
    auto tail = pattern(4, 2);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(memcmp(out, expect.data(), expect.size()), 0);
    free(out);
}

// Fragments 0 and 2 arrive, in reverse order, without number 1. Assembly must fail without
// consuming anything, so that the missing fragment can still come and complete the payload.
TEST_F(FragFixture, MissingFragmentIsAnErrorAndKeepsWhatWasGathered)
{
    const u32 token = 77;
    pavo_msg_t m0 = receive_fragment(token, 0, pattern(8, 1));
    pavo_msg_t m2 = receive_fragment(token, 2, pattern(8, 3));
    ASSERT_EQ(frag_list_add(&m2, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    ASSERT_EQ(frag_list_add(&m0, kSap, FU_FRAG_OPT_PAVO), FU_OK);

    void *out = nullptr;
    EXPECT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_ERR_FAILURE);
    EXPECT_EQ(out, nullptr);
    // Key 77 is logged in hexadecimal as 4d.
    EXPECT_TRUE(kelvo_test::error_logged("fragment [1] of key[4d] missing\n"));
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m0));
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m2));
    // Two chunks of 8 bytes. The size says how much has arrived, not whether the numbers have a
    // gap, so only assembly finds the missing one.
    EXPECT_EQ(gathered(token), 16u);

    pavo_msg_t m1 = receive_fragment(token, 1, pattern(8, 2));
    ASSERT_EQ(frag_list_add(&m1, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK);
    auto expect = pattern(8, 1);
    for (u8 s : {2, 3}) {
        auto p = pattern(8, s);
        expect.insert(expect.end(), p.begin(), p.end());
    }
    EXPECT_EQ(memcmp(out, expect.data(), expect.size()), 0);
    free(out);

    /* Fragments from 1 on only: number 0 is missing. */
    pavo_msg_t late = receive_fragment(token + 1, 1, pattern(8, 2));
    ASSERT_EQ(frag_list_add(&late, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    // The failed assembly leaves this fragment in the table, and TearDown drops it.
    EXPECT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token + 1), FU_ERR_FAILURE);
}

TEST_F(FragFixture, TruncatedAndOverlongFragmentsAreRefused)
{
    const u32 token = 9;
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        bool accepted;
    };
    std::vector<u8> short_hdr = fragment_bytes(token, 0, {}, 0);
    short_hdr.resize(FU_FRAG_HDR_SIZE - 1);
    // The length is checked against what follows the header. In the wrapping case 0xffffffe0 + 32
    // is 0 in 32 bits, so a check that adds the header to the length would let it through. A
    // length below the real payload is accepted, and so is a header with no chunk.
    const Case cases[] = {
        {"empty payload", {}, false},
        {"shorter than its header", short_hdr, false},
        {"length one past the payload", fragment_bytes(token, 0, pattern(10), 11), false},
        {"length far past the payload", fragment_bytes(token, 0, pattern(10), 0xffffffffu), false},
        {"length wrapping the header", fragment_bytes(token, 0, pattern(10), 0xffffffe0u), false},
        {"header alone", fragment_bytes(token, 0, {}, 0), true},
        {"length exactly the payload", fragment_bytes(token, 0, pattern(10), 10), true},
        {"length shorter than the payload", fragment_bytes(token, 0, pattern(10), 4), true},
    };
    for (const auto &c : cases) {
        pavo_msg_t m = receive(c.bytes);
        u32 rc = frag_list_add(&m, kSap, FU_FRAG_OPT_PAVO);
        if (c.accepted) {
            EXPECT_EQ(rc, FU_OK) << c.what;
        } else {
            EXPECT_EQ(rc, FU_ERR_FAILURE) << c.what;
            EXPECT_TRUE(pavo_ctl_msg_is_live(&m)) << c.what << ": stays the caller's";
            // A refused first fragment must not leave an empty node behind under its token.
            EXPECT_EQ(gathered(token), 0xffffffffu) << c.what << ": nothing kept";
            pavo_ctl_release(kSap, &m);
        }
        if (c.accepted) {
            void *out = nullptr;
            // Assembling empties the key, so the next case, which uses the same token, starts
            // afresh.
            ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK) << c.what;
            free(out);
        }
    }
}

// The first fragment kept under a token fixes the sender. Both parts of the address count: b1
// differs in the first part and other_sap in the second, and both are refused, while a1 matches
// and completes the payload.
TEST_F(FragFixture, SendersSharingATokenAreNotMixed)
{
    const u32 token = 5;
    pavo_msg_t a0 = receive_fragment(token, 0, pattern(6, 1), {0x10, 3});
    pavo_msg_t b1 = receive_fragment(token, 1, pattern(6, 2), {0x20, 3});
    pavo_msg_t a1 = receive_fragment(token, 1, pattern(6, 3), {0x10, 3});
    pavo_msg_t other_sap = receive_fragment(token, 1, pattern(6, 4), {0x10, 4});
    ASSERT_EQ(frag_list_add(&a0, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    EXPECT_EQ(frag_list_add(&b1, kSap, FU_FRAG_OPT_PAVO), FU_ERR_FAILURE);
    EXPECT_EQ(frag_list_add(&other_sap, kSap, FU_FRAG_OPT_PAVO), FU_ERR_FAILURE);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&b1));
    ASSERT_EQ(frag_list_add(&a1, kSap, FU_FRAG_OPT_PAVO), FU_OK);
    EXPECT_EQ(gathered(token), 12u);
    void *out = nullptr;
    ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK);
    auto expect = pattern(6, 1);
    auto second = pattern(6, 3);
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(memcmp(out, expect.data(), expect.size()), 0);
    free(out);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&b1)) << "the other sender's fragment was never kept";
}

TEST_F(FragFixture, RefusedWithoutTransportOptionOrPayload)
{
    pavo_msg_t m = receive_fragment(3, 0, pattern(4));
    // Cleared first, so that a value other than zero afterwards shows that an assertion was hit
    // during this call.
    __assert_fsm_line = 0;
    // FU_FRAG_OPT_ALLOC is valid for assembly but names no transport, which adding a fragment
    // requires.
    EXPECT_EQ(frag_list_add(&m, kSap, FU_FRAG_OPT_ALLOC), FU_ERR_FAILURE);
    EXPECT_NE(__assert_fsm_line, 0);
    EXPECT_TRUE(kelvo_test::error_logged("exiting got invalid option [4]\n"));
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m));
    EXPECT_EQ(gathered(3), 0xffffffffu);

    pavo_msg_t none = receive({});
    EXPECT_EQ(frag_list_add(&none, kSap, FU_FRAG_OPT_PAVO), FU_ERR_FAILURE);
}

TEST_F(FragFixture, NothingIsKeptBeforeTheTableExists)
{
    // Undoes the init from SetUp. Adding, asking for the size and assembling must then each report
    // the missing table, not a missing key.
    fu_hashtable_64_destroy(&frag_ht);
    pavo_msg_t m = receive_fragment(3, 0, pattern(4));
    EXPECT_EQ(frag_list_add(&m, kSap, FU_FRAG_OPT_PAVO), FU_ERR_HT_NOT_INIT);
    EXPECT_TRUE(pavo_ctl_msg_is_live(&m));
    u32 size = 0;
    EXPECT_EQ(frag_list_get_curr_payload_sz(&size, 3), FU_ERR_HT_NOT_INIT);
    void *out = nullptr;
    EXPECT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, 3), FU_ERR_HT_NOT_INIT);
    EXPECT_TRUE(kelvo_test::error_logged("could not find entry in ht\n"));
}

TEST_F(FragFixture, InnerStepsRefuseMissingRecords)
{
    frag_entry_t e{};
    frag_entry_t *replaced = &e;
    __assert_fsm_line = 0;
    EXPECT_EQ(frag_find_n_replace(nullptr, &e, &replaced), FU_ERR_FAILURE);
    EXPECT_NE(__assert_fsm_line, 0);
    frag_node_t node{};
    EXPECT_EQ(frag_find_n_replace(&node, nullptr, &replaced), FU_ERR_FAILURE);
}

TEST_F(FragFixture, ReplacementOfAnotherLengthKeepsTheSizeOfWhatIsKept)
{
    /* Fragments 0 (10 bytes) and 1 (4 bytes), then 0 again with a new length:
     * the gathered size follows the kept fragments and assembly fills every
     * byte it hands back. */
    for (u32 again_len : {6u, 10u, 16u}) {
        SCOPED_TRACE(again_len);
        // A key of its own for each length: 306, 310 and 316.
        const u32 token = 300 + again_len;
        pavo_msg_t first = receive_fragment(token, 0, pattern(10, 1));
        pavo_msg_t second = receive_fragment(token, 1, pattern(4, 2));
        pavo_msg_t again = receive_fragment(token, 0, pattern(again_len, 9));
        ASSERT_EQ(frag_list_add(&first, kSap, FU_FRAG_OPT_PAVO), FU_OK);
        ASSERT_EQ(frag_list_add(&second, kSap, FU_FRAG_OPT_PAVO), FU_OK);
        ASSERT_EQ(frag_list_add(&again, kSap, FU_FRAG_OPT_PAVO), FU_OK);
        EXPECT_FALSE(pavo_ctl_msg_is_live(&first));
        // The replaced 10 bytes are taken off and the new length is added. For a length of 6 that
        // is 14 - 10 + 6 = 10, and for 16 it is 20.
        EXPECT_EQ(gathered(token), again_len + 4);

        auto expect = pattern(again_len, 9);
        auto tail = pattern(4, 2);
        expect.insert(expect.end(), tail.begin(), tail.end());
        __assert_fsm_line = 0;
        void *out = nullptr;
        ASSERT_EQ(frag_assemble_n_get_payload(&out, FU_FRAG_OPT_ALLOC, token), FU_OK);
        EXPECT_EQ(__assert_fsm_line, 0) << "the chunks add up to the gathered size";
        EXPECT_EQ(memcmp(out, expect.data(), expect.size()), 0);
        free(out);
        EXPECT_FALSE(pavo_ctl_msg_is_live(&second));
        EXPECT_FALSE(pavo_ctl_msg_is_live(&again));
    }
}

TEST_F(FragFixture, GatheredSizeNeverWraps)
{
    /* A node that already holds nearly 4 GiB by its count (made by hand: a
     * real one would need that many bytes received). */
    std::vector<u8> hdr_a = fragment_bytes(1, 0, {}, 0x10);
    std::vector<u8> hdr_b = fragment_bytes(1, 1, {}, 0x0f);
    std::vector<u8> hdr_c = fragment_bytes(1, 1, {}, 0x10);
    auto *a = reinterpret_cast<frag_hdr_t *>(hdr_a.data());
    auto *b = reinterpret_cast<frag_hdr_t *>(hdr_b.data());
    auto *c = reinterpret_cast<frag_hdr_t *>(hdr_c.data());
    frag_node_t node{};
    node.key = 1;
    node.payload_sz = 0xffffffe0u;
    pavo_msg_t ma = receive(hdr_a);
    pavo_msg_t mb = receive(hdr_b);
    pavo_msg_t mc = receive(hdr_c);
    pavo_msg_t md = receive(hdr_a);

    ASSERT_EQ(frag_add_entry(&ma, kSap, a, &node), FU_OK);
    EXPECT_EQ(node.payload_sz, 0xfffffff0u);
    ASSERT_EQ(frag_add_entry(&mb, kSap, b, &node), FU_OK);
    EXPECT_EQ(node.payload_sz, 0xffffffffu) << "exactly the largest size";
    /* Replacing fragment 1 by a longer one would pass it. */
    EXPECT_EQ(frag_add_entry(&mc, kSap, c, &node), FU_ERR_FAILURE);
    EXPECT_TRUE(kelvo_test::error_logged("fragment [1] of key[1] would overflow the payload size\n"));
    EXPECT_TRUE(pavo_ctl_msg_is_live(&mb)) << "the kept fragment stays";
    EXPECT_TRUE(pavo_ctl_msg_is_live(&mc)) << "the refused one stays the caller's";
    EXPECT_EQ(node.payload_sz, 0xffffffffu);
    /* A replacement of the same length fits. */
    ASSERT_EQ(frag_add_entry(&md, kSap, a, &node), FU_OK);
    EXPECT_FALSE(pavo_ctl_msg_is_live(&ma));
    EXPECT_EQ(node.payload_sz, 0xffffffffu);

    frag_destroy_all_pavo_frag_msg(&node);
    // The node never took over mc, so dropping the node's messages does not cover it.
    pavo_ctl_release(kSap, &mc);
}

TEST_F(FragFixture, FillLeavesNoUnwrittenTail)
{
    /* Entries put into a node by hand, whose chunks fall short of the
     * gathered size: the rest of the buffer is zeroed, not left as it was. */
    std::vector<u8> bytes = fragment_bytes(2, 0, pattern(5, 3), 5);
    pavo_msg_t m = receive(bytes);
    auto *entry = static_cast<frag_entry_t *>(calloc(1, sizeof(frag_entry_t)));
    ASSERT_NE(entry, nullptr);
    entry->msg = m;
    entry->sap = kSap;
    entry->hdr = static_cast<frag_hdr_t *>(pavo_payload_get(&m));
    frag_node_t node{};
    node.key = 2;
    // Claims 12 bytes where the only chunk has 5, which leaves a tail of 7.
    node.payload_sz = 12;
    frag_entry_t *replaced = nullptr;
    // From here the node holds the entry, and the test leaves its cleanup to
    // frag_destroy_all_pavo_frag_msg.
    ASSERT_EQ(frag_find_n_replace(&node, entry, &replaced), FU_OK);

    // Filled with a value other than zero, so that any byte the fill skips can be told from a
    // zeroed one.
    std::vector<u8> out(12, 0xa5);
    __assert_fsm_line = 0;
    // The mismatch hits an assertion but is not returned as an error: the caller gets FU_OK and a
    // fully written buffer.
    EXPECT_EQ(frag_fill_payload_data(out.data(), &node), FU_OK);
    EXPECT_NE(__assert_fsm_line, 0) << "the chunks do not add up";
    std::vector<u8> expect = pattern(5, 3);
    expect.resize(12, 0);
    EXPECT_EQ(out, expect);
    frag_destroy_all_pavo_frag_msg(&node);
}
