// The kelvo client stand-in's shared-database side: database names, token
// queries, the reader-side retry, assertions, the publisher mark and the two
// fixed-size codecs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "platform_env.h"

namespace {

// Each test starts and ends with a platform reset, so an override, a planned failure or a counter
// set in one test cannot reach the next one. The call counts checked below rely on that fresh
// start.
class KelvoTilb : public ::testing::Test {
  protected:
    void SetUp() override { kelvo_test::reset_platform(); }
    void TearDown() override { kelvo_test::reset_platform(); }
};

TEST_F(KelvoTilb, DatabaseNamesAndTheirOverride)
{
    EXPECT_STREQ(kelvo_tilb_get_name(1, "routes"), "tilb:/t1/routes");
    // The "%s" must come back unchanged: the name is data and must not be used as a format string.
    EXPECT_STREQ(kelvo_tilb_get_name(5, "a%sb"), "tilb:/t5/a%sb");
    const std::string long_name(300, 'n');
    // A first argument of 1 turns the override on. From then on the lookup ignores both its number
    // and its name and returns the given string whole, here 300 characters without a cut.
    kelvo_client_ctl_set_tilb_name(1, long_name.c_str());
    EXPECT_EQ(std::string(kelvo_tilb_get_name(2, "x")), long_name);
    // An override that is on but null is not the same as no override: the lookup then returns
    // null. Only the flag 0 brings back the built names.
    kelvo_client_ctl_set_tilb_name(1, nullptr);
    EXPECT_EQ(kelvo_tilb_get_name(2, "x"), nullptr);
    kelvo_client_ctl_set_tilb_name(0, nullptr);
    EXPECT_STREQ(kelvo_tilb_get_name(2, "x"), "tilb:/t2/x");
    ASSERT_EQ(kelvo_client_ctl_fail_next("kelvo_tilb_get_name", 0, ENOMEM), 0);
    EXPECT_EQ(kelvo_tilb_get_name(2, "x"), nullptr);
    // The six lookups above all count, including the one that returned the null override and the
    // one made to fail.
    EXPECT_EQ(kelvo_client_ctl_call_count("kelvo_tilb_get_name"), 6u);
}

TEST_F(KelvoTilb, TokenQueriesRetryAssertsAndPublisherAreRecorded)
{
    EXPECT_EQ(kelvo_register_token_query_opc(4, 700), KELVO_TILB_OK);
    // A planned failure changes the returned code but not the recording. The query (4, 701) is
    // still stored at index 1, which makes two in all, and index 2 is past the end.
    ASSERT_EQ(kelvo_client_ctl_fail_next("kelvo_register_token_query_opc", 0x41270006, 0), 0);
    EXPECT_EQ(kelvo_register_token_query_opc(4, 701), 0x41270006u);
    ASSERT_EQ(kelvo_client_ctl_token_query_count(), 2u);
    uint32_t q = 0, opc = 0;
    ASSERT_EQ(kelvo_client_ctl_token_query_get(1, &q, &opc), 0);
    EXPECT_EQ(q, 4u);
    EXPECT_EQ(opc, 701u);
    EXPECT_EQ(kelvo_client_ctl_token_query_get(2, &q, &opc), -1);

    kelvo_tilb_retry_arg_t arg{};
    arg.version = KELVO_TILB_RETRY_VERSION;
    EXPECT_EQ(kelvo_tilb_subscriber_retry_sharedb_init(&arg), KELVO_TILB_OK);
    EXPECT_EQ(arg.status, KELVO_TILB_RETRY_STATUS_DONE);
    // This argument is zeroed and its version is not set, so the call refuses it. The error goes
    // both into the status field and into the return value.
    kelvo_tilb_retry_arg_t old{};
    EXPECT_EQ(kelvo_tilb_subscriber_retry_sharedb_init(&old), KELVO_TILB_ERR_BAD_ARG);
    EXPECT_EQ(old.status, KELVO_TILB_ERR_BAD_ARG);
    EXPECT_EQ(kelvo_tilb_subscriber_retry_sharedb_init(nullptr), KELVO_TILB_ERR_BAD_ARG);
    // Refused calls count too: one good, one without its version, one null.
    EXPECT_EQ(kelvo_client_ctl_retry_count(), 3u);

    kelvo_tilb_assert(1, "fine", 1);
    // Only a zero condition is recorded, so the count stays at 1 and the name and line are those
    // of this second call.
    kelvo_tilb_assert(0, "prepare", 42);
    EXPECT_EQ(kelvo_client_ctl_assert_count(), 1u);
    EXPECT_STREQ(kelvo_client_ctl_assert_fn(), "prepare");
    EXPECT_EQ(kelvo_client_ctl_assert_line(), 42);

    EXPECT_EQ(fu_tilb_is_publisher(), 0u);
    fu_tilb_set_publisher(1);
    EXPECT_EQ(fu_tilb_is_publisher(), 1u);
    EXPECT_EQ(kelvo_client_ctl_publisher(), 1u);

    // The reset also runs in mid-test, to show that it clears the state built up above. The assert
    // name becomes an empty string, not null.
    kelvo_test::reset_platform();
    EXPECT_EQ(fu_tilb_is_publisher(), 0u);
    EXPECT_EQ(kelvo_client_ctl_token_query_count(), 0u);
    EXPECT_EQ(kelvo_client_ctl_retry_count(), 0u);
    EXPECT_EQ(kelvo_client_ctl_assert_count(), 0u);
    EXPECT_STREQ(kelvo_client_ctl_assert_fn(), "");
}

TEST_F(KelvoTilb, UpdateHeaderEncoding)
{
    fu_tilb_update_msg_hdr_t rec{16, 36, 46};
    EXPECT_EQ(fu_tilb_update_msg_hdr_get_tlv_sz(&rec), 16u);
    // The 0xee fill shows which bytes the encoder writes. It starts at offset 2 and writes 16
    // bytes, which leaves two filler bytes on each side of the 20.
    std::vector<uint8_t> buf(20, 0xee);
    void *p = buf.data();
    // The length goes in as the room available and comes out as the bytes written: 18 in, 16 out.
    uint32_t len = 18, tlvs = 0;
    ASSERT_EQ(fu_tilb_update_msg_hdr_to_tlv(&rec, &p, &len, 2, &tlvs, 1), KELVO_TILB_OK);
    // The encoder leaves the caller's pointer where it was.
    EXPECT_EQ(p, buf.data());
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(tlvs, 1u);
    // Type 1 and length 12 take two bytes each, then come the three values in four bytes each,
    // high byte first. The length leaves out its own 4-byte header, so 4 + 12 gives the size of
    // 16.
    const std::vector<uint8_t> want = {0xee, 0xee, 0, 1, 0, 12, 0, 0, 0, 16, 0, 0, 0, 36, 0, 0, 0, 46, 0xee, 0xee};
    EXPECT_EQ(buf, want);

    struct Case {
        const char *what;
        const fu_tilb_update_msg_hdr_t *rec;
        bool null_buf;
        uint32_t room;
        uint32_t count;
        uint32_t code;
    };
    const Case cases[] = {
        {"room of 15", &rec, false, 15, 1, KELVO_TILB_ERR_NO_ROOM},
        {"no record", nullptr, false, 16, 1, KELVO_TILB_ERR_BAD_ARG},
        {"no buffer", &rec, true, 16, 1, KELVO_TILB_ERR_BAD_ARG},
        {"no record asked for", &rec, false, 16, 0, KELVO_TILB_ERR_BAD_ARG},
    };
    // Each row spoils one condition of a call that would otherwise work. A refusal must leave both
    // the buffer and the record count as they were.
    for (const Case &c : cases) {
        std::vector<uint8_t> b(16, 0xee);
        void *q = c.null_buf ? nullptr : b.data();
        uint32_t room = c.room, n = 0;
        EXPECT_EQ(fu_tilb_update_msg_hdr_to_tlv(c.rec, &q, &room, 0, &n, c.count), c.code) << c.what;
        EXPECT_EQ(b, std::vector<uint8_t>(16, 0xee)) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
    }
    ASSERT_EQ(kelvo_client_ctl_fail_next("fu_tilb_update_msg_hdr_to_tlv", 0x41270099, 0), 0);
    len = 16;
    EXPECT_EQ(fu_tilb_update_msg_hdr_to_tlv(&rec, &p, &len, 0, &tlvs, 1), 0x41270099u);
}

TEST_F(KelvoTilb, CreateDeleteMessageRoundTrip)
{
    // The size is fixed, however short the URI: 4 bytes of header, 4 of action and 256 of URI
    // field.
    EXPECT_EQ(fu_tilb_create_del_msg_get_tlv_sz(), 264u);
    char uri[] = "tilb:/t1/routes";
    fu_tilb_crdel_msg_t msg{KELVO_TILB_CRDEL_DELETE, uri};
    std::vector<uint8_t> buf(264, 0xee);
    void *p = buf.data();
    uint32_t len = 264, tlvs = 0;
    ASSERT_EQ(fu_tilb_create_del_msg_to_tlv(&msg, &p, &len, 0, &tlvs, 1), KELVO_TILB_OK);
    EXPECT_EQ(len, 264u);
    EXPECT_EQ(tlvs, 1u);
    // Bytes 0 and 1 hold type 2, bytes 2 and 3 the length 1 * 256 + 4, and the action ends at byte
    // 7.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 1);
    EXPECT_EQ(buf[3], 4);  // 260
    EXPECT_EQ(buf[7], 2);
    EXPECT_EQ(std::memcmp(&buf[8], uri, sizeof uri), 0);
    // The URI takes 16 bytes with its NUL, so bytes 24 to 263 must be zero and none of the old
    // buffer content is left in the message.
    for (size_t i = 8 + sizeof uri; i < 264; ++i) ASSERT_EQ(buf[i], 0) << i;

    fu_tilb_crdel_msg_t out{};
    ASSERT_EQ(fu_tilb_create_del_msg_to_struct(&out, buf.data(), 0, 0), KELVO_TILB_OK);
    EXPECT_EQ(out.action, KELVO_TILB_CRDEL_DELETE);
    EXPECT_STREQ(out.uri, uri);
    // The decoded URI points into the message and is not a copy, so the buffer must outlive the
    // struct.
    EXPECT_EQ(static_cast<void *>(out.uri), static_cast<void *>(&buf[8]));

    // The encoder refuses too little room and URIs of 256 bytes or more.
    std::string u255(255, 'u'), u256(256, 'u');
    struct Enc {
        const char *what;
        char *uri;
        uint32_t room;
        uint32_t code;
    };
    // With its NUL, a URI of 255 bytes just fills the 256-byte field, while one of 256 leaves no
    // place for the NUL.
    const Enc encs[] = {
        {"URI of 255 bytes", u255.data(), 264, KELVO_TILB_OK},
        {"URI of 256 bytes", u256.data(), 264, KELVO_TILB_ERR_BAD_ARG},
        {"NULL URI", nullptr, 264, KELVO_TILB_ERR_BAD_ARG},
        {"room of 263", uri, 263, KELVO_TILB_ERR_NO_ROOM},
    };
    for (const Enc &e : encs) {
        fu_tilb_crdel_msg_t m{KELVO_TILB_CRDEL_CREATE, e.uri};
        std::vector<uint8_t> b(264, 0xee);
        void *q = b.data();
        uint32_t room = e.room, n = 0;
        EXPECT_EQ(fu_tilb_create_del_msg_to_tlv(&m, &q, &room, 0, &n, 1), e.code) << e.what;
        if (e.code) {
            EXPECT_EQ(b, std::vector<uint8_t>(264, 0xee)) << e.what;
        }
    }

    // The decoder checks type, length, action and the NUL.
    struct Dec {
        const char *what;
        size_t at;
        uint8_t value;
    };
    // Each row changes one byte of the good message. For the length, a 5 in byte 3 gives 1 * 256 +
    // 5 = 261.
    const Dec decs[] = {
        {"type 1", 1, 1},
        {"length 261", 3, 5},
        {"action 3", 7, 3},
        {"action 0", 7, 0},
    };
    for (const Dec &d : decs) {
        std::vector<uint8_t> b = buf;
        b[d.at] = d.value;
        EXPECT_EQ(fu_tilb_create_del_msg_to_struct(&out, b.data(), 0, 0), KELVO_TILB_ERR_BAD_TLV) << d.what;
    }
    std::vector<uint8_t> full = buf;
    // All 256 bytes of the field are now non-zero. Taken as a string, it would be read past the
    // end of the message.
    std::memset(&full[8], 'x', 256);
    EXPECT_EQ(fu_tilb_create_del_msg_to_struct(&out, full.data(), 0, 0), KELVO_TILB_ERR_BAD_TLV);
    EXPECT_EQ(fu_tilb_create_del_msg_to_struct(nullptr, buf.data(), 0, 0), KELVO_TILB_ERR_BAD_ARG);
    EXPECT_EQ(fu_tilb_create_del_msg_to_struct(&out, nullptr, 0, 0), KELVO_TILB_ERR_BAD_ARG);
    EXPECT_EQ(fu_tilb_create_del_msg_to_struct(&out, buf.data(), 0, 1), KELVO_TILB_ERR_BAD_ARG);
    // At an offset.
    std::vector<uint8_t> shifted(4 + buf.size(), 0);
    // The four zero bytes in front would read as type 0, so this passes only if the decoder
    // applies the offset.
    std::memcpy(&shifted[4], buf.data(), buf.size());
    ASSERT_EQ(fu_tilb_create_del_msg_to_struct(&out, shifted.data(), 4, 0), KELVO_TILB_OK);
    EXPECT_STREQ(out.uri, uri);
}

}  // namespace
