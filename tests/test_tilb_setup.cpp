// Shared databases: declarations, installation per tenx, opcode registration,
// the standby's set-up, the look-ups over the installed databases and write
// contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "error_log.h"
#include "foundation_env.h"
#include "fsmutils.h"
#include "hadro_ctl.h"
#include "kelvo_client.h"
#include "kelvo_client_ctl.h"
#include "kolt_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "tilb_ctl.h"
#include "tilb_env.h"

using kelvo_test::error_logged;
using kelvo_test::tilb_decl;
using kelvo_test::tilb_entry;
using kelvo_test::tilb_uri;

namespace {

// Declarations come from tilb_decl, whose trailing arguments are the flags, the create/delete
// opcode and the token-query opcode. The last two default to 900 and 901, the values an installed
// entry shows, so a test passes them just to change or clear them.
class TilbSetup : public kelvo_test::TilbEnv {
protected:
    // Opcode 11 is in both lists. Databases A and B together therefore carry four opcodes but
    // three distinct ones, which the registration test depends on.
    std::vector<u32> a_opcs{10, 11};
    std::vector<u32> b_opcs{11, 12};
};

// Returns what fn prints on standard output. GoogleTest allows one stdout capture at a time, so
// calls must not be nested, and expectations placed inside fn run while the output is still being
// held back.
std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// ---- declarations ----------------------------------------------------------

TEST_F(TilbSetup, DefaultArgZeroesAndSetsTheDefaultSize)
{
    // The record is filled with 0xab first, so a field the call leaves alone would show up as
    // garbage instead of passing as zero by luck.
    fu_global_tilb_entry_t d;
    std::memset(&d, 0xab, sizeof d);
    EXPECT_EQ(fu_global_tilb_default_arg(&d), FU_OK);
    EXPECT_EQ(d.max_size, FU_TILB_DEFAULT_MAX_SIZE);
    EXPECT_EQ(d.type, 0u);
    EXPECT_EQ(d.name, nullptr);
    EXPECT_EQ(d.update_opc, nullptr);
    EXPECT_EQ(fu_global_tilb_default_arg(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

// Runs a table of declarations through fu_init_arg_add_tilb, each with a fresh init argument.
// Every case differs from a valid declaration in a single respect, so a wrong result points at one
// check.
TEST_F(TilbSetup, DeclarationChecks)
{
    std::vector<u32> one{5};
    struct Case {
        const char *what;
        fu_global_tilb_entry_t decl;
        u32 rc;
        const char *message; // on standard output, or NULL
        // Separate from rc, because some declarations raise an assert and are still accepted, such
        // as a type below 20 or flags above 0x7fff.
        bool asserts;
    };
    // A valid global database has a multicast address and no opcodes at all. The two variants
    // below break one half of that rule each.
    fu_global_tilb_entry_t global = tilb_decl(30, "g", {}, FU_TILB_FLAG_GLOBAL, 0, 0);
    global.mcast_addr = 0xe0000001;
    fu_global_tilb_entry_t global_opc = global;
    global_opc.update_opc = one.data();
    global_opc.num_update_opc = 1;
    fu_global_tilb_entry_t global_no_mcast = global;
    global_no_mcast.mcast_addr = 0;
    fu_global_tilb_entry_t no_query = tilb_decl(30, "n", a_opcs, 0, 900, 0);
    fu_global_tilb_entry_t no_crdel = tilb_decl(30, "n", a_opcs, 0, 0, 901);
    fu_global_tilb_entry_t no_opcs = tilb_decl(30, "n", {}, 0);
    // The common tag stays 0 here while the flag asks for one, and that pair is refused. The
    // tagged variant below sets 4 and passes.
    fu_global_tilb_entry_t tag0 = tilb_decl(30, "n", a_opcs, FU_TILB_FLAG_COMMON_TAG);
    fu_global_tilb_entry_t tag_no_flag = tilb_decl(30, "n", a_opcs);
    tag_no_flag.cmn_tag = 0;
    fu_global_tilb_entry_t tagged = tilb_decl(30, "n", a_opcs, FU_TILB_FLAG_COMMON_TAG);
    tagged.cmn_tag = 4;
    fu_global_tilb_entry_t unnamed = tilb_decl(30, nullptr, a_opcs);
    fu_global_tilb_entry_t low_type = tilb_decl(10, "n", a_opcs);
    fu_global_tilb_entry_t high_flags = tilb_decl(30, "n", a_opcs, 0x8001);
    fu_global_tilb_entry_t huge_count = tilb_decl(30, "n", a_opcs);
    // With four-byte opcodes the array would take 0x40000001 * 4 = 0x100000004 bytes, which wraps
    // to 4 in 32 bits. The declaration must be refused before a tiny block is allocated and
    // overrun by the copy.
    huge_count.num_update_opc = 0x40000001;
    const Case cases[] = {
        {"global, no opcodes", global, FU_OK, "added tilb[30] uri[g]", false},
        {"global with an update opcode", global_opc, FU_ERR_BAD_ARG, "Gldb; mcast=0xe0000001: opc_num=0x1", false},
        {"global without multicast address", global_no_mcast, FU_ERR_BAD_ARG, "Gldb; mcast=0x0", false},
        {"no token-query opcode", no_query, FU_ERR_BAD_ARG, "TILB; opc_num=0x2", false},
        {"no create/delete opcode", no_crdel, FU_ERR_BAD_ARG, "TILB; opc_num=0x2", false},
        {"no update opcodes", no_opcs, FU_ERR_BAD_ARG, "TILB; opc_num=0x0", false},
        {"common tag 0", tag0, FU_ERR_BAD_ARG, "tilb_entry flags = 0x200 common_tag =  0x0", false},
        {"tag without the flag", tag_no_flag, FU_OK, nullptr, false},
        {"common tag", tagged, FU_OK, nullptr, false},
        {"no name", unnamed, FU_ERR_BAD_ARG, "fu_init_arg_add_tilb:tilb_entry or name invalid", false},
        {"type below 20", low_type, FU_OK, "added tilb[10]", true},
        {"flags above 0x7fff", high_flags, FU_OK, nullptr, true},
        {"opcode bytes overflow", huge_count, FU_ERR_BAD_ARG, "TILB; opc_num=0x40000001", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fu_global_init_arg_t arg;
        fu_global_initialize_default_arg(&arg);
        u32 rc = 0;
        std::string out = captured([&] { rc = fu_init_arg_add_tilb(&arg, &c.decl); });
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        // Reading the assert flag also clears it, so an assert raised by one case is not seen by
        // the next.
        EXPECT_EQ(asserted(), c.asserts);
        // The list head tells whether the declaration was queued: a refused one must leave it
        // NULL.
        EXPECT_EQ(arg.tilb_list != nullptr, c.rc == FU_OK);
        // The list is handed to the global record because release_tilb frees from there. Without
        // this step each accepted case would leave its blocks live.
        fu_global.tilb_list = arg.tilb_list; // freed by the tear-down
        release_tilb();
    }
    EXPECT_EQ(fu_init_arg_add_tilb(nullptr, &global), FU_ERR_BAD_ARG);
}

// The list must own its data: the caller's name and opcode array are changed after the add, and
// the queued copy has to keep the old contents.
TEST_F(TilbSetup, AddCopiesTheDeclaration)
{
    std::vector<u32> opcs{7, 8};
    std::string name = "alpha";
    fu_global_tilb_entry_t d = tilb_decl(30, name.c_str(), opcs);
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    ASSERT_EQ(fu_init_arg_add_tilb(&arg, &d), FU_OK);
    fu_global.tilb_list = arg.tilb_list;
    // Overwriting the sources tells a deep copy from a stored pointer: a shared array would now
    // read 99 and a shared name "Xlpha".
    opcs[0] = 99;
    name[0] = 'X';
    fu_global_tilb_entry_t &copy = arg.tilb_list->entry;
    EXPECT_STREQ(copy.name, "alpha");
    EXPECT_NE(copy.update_opc, opcs.data());
    EXPECT_EQ(copy.update_opc[0], 7u);
    EXPECT_EQ(copy.update_opc[1], 8u);
    EXPECT_EQ(copy.num_update_opc, 2u);
    EXPECT_EQ(copy.max_size, FU_TILB_DEFAULT_MAX_SIZE);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_tilb_list_t), 1u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_tilb_entry_pavo_opc_t), 1u);

    // A global declaration carries no opcode array.
    fu_global_tilb_entry_t g = tilb_decl(31, "g", {}, FU_TILB_FLAG_GLOBAL, 0, 0);
    g.mcast_addr = 1;
    ASSERT_EQ(fu_init_arg_add_tilb(&arg, &g), FU_OK);
    // A new declaration becomes the head of the list, so the global record must be pointed at the
    // new head or the tear-down would miss it.
    fu_global.tilb_list = arg.tilb_list;
    EXPECT_EQ(arg.tilb_list->entry.update_opc, nullptr);
    // Still one opcode block, the one from "alpha", since the global declaration added none.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_tilb_entry_pavo_opc_t), 1u);
}

// An add makes two allocations, the list node and the opcode array. Failing the first and then the
// second covers both exits, and the second must also give back the block already made.
TEST_F(TilbSetup, AddOutOfMemoryLeavesNothing)
{
    fu_global_tilb_entry_t d = tilb_decl(30, "a", a_opcs);
    for (u32 skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        fu_global_init_arg_t arg;
        fu_global_initialize_default_arg(&arg);
        u32 live = kelvo_test::tilb_live_blocks();
        // The first argument is how many allocations succeed before the failure, the second how
        // many then fail. The call with two zeros afterwards switches the failure off again.
        kolt_ctl_fail_alloc(skip, 1);
        EXPECT_EQ(fu_init_arg_add_tilb(&arg, &d), FU_ERR_NO_MEMORY);
        kolt_ctl_fail_alloc(0, 0);
        EXPECT_EQ(arg.tilb_list, nullptr);
        EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
    }
}

// ---- installation ----------------------------------------------------------

TEST_F(TilbSetup, TheLastDeclarationAddedIsInstalledFirst)
{
    std::string out = captured([&] {
        EXPECT_EQ(install(1, {tilb_decl(30, "A", a_opcs), tilb_decl(31, "B", b_opcs)}), FU_OK);
    });
    size_t a = out.find("Try TENX[1] init of DB:type[30] name[A]");
    size_t b = out.find("Try TENX[1] init of DB:type[31] name[B]");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    EXPECT_LT(b, a);
    EXPECT_TRUE(error_logged("installed tilb[A]"));
    EXPECT_TRUE(error_logged("installed tilb[B]"));

    // The entry is found by tenx and type together, not by name. Its fields must match declaration
    // A, with the shared flag set although the declaration passed no flags.
    fu_tilb_pentry_t *e = tilb_entry(1, 30);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, 30u);
    EXPECT_EQ(e->flags, FU_TILB_FLAG_SHARED);
    EXPECT_STREQ(e->name, "A");
    EXPECT_EQ(tilb_uri(1, "A"), e->uri);
    EXPECT_EQ(e->num_update_opc, 2u);
    EXPECT_EQ(e->update_opc[1], 11u);
    EXPECT_EQ(e->cr_del_opc, 900u);
    EXPECT_EQ(e->token_query_opc, 901u);
    EXPECT_EQ(e->max_size, FU_TILB_DEFAULT_MAX_SIZE);
    // The entry is a store-entry block.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_entry_t), 2u);
    // The list is used up and the global record no longer points at it.
    EXPECT_EQ(fu_global.tilb_list, nullptr);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_global_tilb_list_t), 0u);
}

// Tenx and type identify a database, so a second declaration of type 30 is refused even under
// another name and with other opcodes, and the first entry stays in place untouched.
TEST_F(TilbSetup, InstallingTwiceKeepsTheFirstEntry)
{
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    fu_tilb_pentry_t *first = tilb_entry(1, 30);
    fu_global_tilb_entry_t again = tilb_decl(30, "other", b_opcs);
    // The refusal is reported at error level, so that level is raised around the call to make the
    // text visible, then lowered again.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 1, &again), FU_ERR_BAD_ARG);
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 0);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(kelvo_test::printed("fu_tilb_entry_install: other is already in hash table. tenx 1"));
    EXPECT_EQ(tilb_entry(1, 30), first);
    EXPECT_STREQ(first->name, "A");

    // The same set-up again: every declaration is refused, the result is 0.
    EXPECT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(error_logged("ret_val 0xf for A"));
    EXPECT_EQ(tilb_entry(1, 30), first);
}

// A GGTILB database belongs to tenx 1 alone. Another tenx gets a code of its own without an
// assert, while a system whose tenx service type is 0 refuses the flag altogether and asserts.
TEST_F(TilbSetup, GgtilbDeclarations)
{
    fu_global_tilb_entry_t d = tilb_decl(30, "gg", a_opcs, FU_TILB_FLAG_GGTILB);
    hadro_ctl_set_tenx_srv_type(1);
    // fu_tilb_entry_install is called directly here, without the install helper, so the table it
    // inserts into has to be set up by hand first.
    fu_hashtable_init(&fu_global.tilb_ht, 17, nullptr);
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 2, &d), FU_ERR_TILB_GGTILB_NON_DEF_TENX);
    EXPECT_EQ(tilb_entry(2, 30), nullptr);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 1, &d), FU_OK);
    EXPECT_NE(tilb_entry(1, 30), nullptr);
    hadro_ctl_set_tenx_srv_type(0);
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 3, &d), FU_ERR_TILB_GGTILB_NOT_TENX_AWARE);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(tilb_entry(3, 30), nullptr);

    // In the per-tenx set-up a skipped GGTILB database is no error.
    hadro_ctl_set_tenx_srv_type(1);
    EXPECT_EQ(install(2, {d}), FU_OK);
    EXPECT_TRUE(error_logged("skipped ggtilb[gg]"));
    EXPECT_FALSE(asserted());
}

// The client's answer is stored as plain text and cut to fit. One case is too long, the other
// holds printf conversions that would be expanded or would crash if the answer were used as a
// format string.
TEST_F(TilbSetup, UrisAreCopiedAsDataAndCut)
{
    fu_hashtable_init(&fu_global.tilb_ht, 17, nullptr);
    // The prefix has 9 characters, so 291 more make 300. The entry keeps the first 255.
    const std::string long_uri = "tilb:/t1/" + std::string(300 - 9, 'u');
    const std::string percent = "tilb:/t1/100%s%d%n";
    struct Case {
        std::string answer;
        std::string stored;
    } cases[] = {{long_uri, long_uri.substr(0, 255)}, {percent, percent}};
    u32 type = 40;
    for (const Case &c : cases) {
        kelvo_client_ctl_set_tilb_name(1, c.answer.c_str());
        fu_global_tilb_entry_t d = tilb_decl(type, "n", a_opcs);
        ASSERT_EQ(fu_tilb_entry_install(&fu_global, 1, &d), FU_OK);
        EXPECT_EQ(tilb_entry(1, type)->uri, c.stored);
        // Both answers go to tenx 1, so each needs a type of its own, 40 and then 41, or the
        // second would be refused as already installed.
        type++;
    }
}

// With no name from the client there is nothing to open the database by, so the install fails and
// leaves no entry behind.
TEST_F(TilbSetup, NoUriNoEntry)
{
    fu_hashtable_init(&fu_global.tilb_ht, 17, nullptr);
    kelvo_client_ctl_set_tilb_name(1, nullptr);
    fu_global_tilb_entry_t d = tilb_decl(30, "n", a_opcs);
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 1, &d), FU_ERR_FAILURE);
    EXPECT_EQ(tilb_entry(1, 30), nullptr);
}

TEST_F(TilbSetup, FailedInsertFreesEverything)
{
    fu_hashtable_init(&fu_global.tilb_ht, 17, nullptr);
    fu_global_tilb_entry_t d = tilb_decl(30, "n", a_opcs);
    // The live count is taken after the table is set up, so the comparison below covers just what
    // the failed install allocated.
    u32 live = kelvo_test::tilb_live_blocks();
    kolt_ctl_fail_alloc(1, 1); // the entry is made, the table's node is not
    EXPECT_EQ(fu_tilb_entry_install(&fu_global, 1, &d), FU_ERR_NO_MEMORY);
    kolt_ctl_fail_alloc(0, 0);
    EXPECT_EQ(tilb_entry(1, 30), nullptr);
    EXPECT_EQ(kelvo_test::tilb_live_blocks(), live);
    EXPECT_TRUE(error_logged("(Error) 0x1 in fu_hashtable_insert for tilb:/t1/n"));
}

// Bytes are printed in unpadded hex, sixteen to a row. Seventeen bytes give the title, a bare
// newline, a full row ending in 10 and a second row holding 11.
TEST_F(TilbSetup, PrintBuf)
{
    std::vector<u8> bytes(17);
    for (u32 i = 0; i < 17; i++)
        bytes[i] = (u8)(i + 1);
    kelvo_test::reset_foundation_stand_ins();
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    print_buf(bytes.data(), 17, "seventeen");
    std::vector<std::string> lines = kelvo_test::loqet_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "seventeen\n");
    EXPECT_EQ(lines[1], "\n");
    EXPECT_EQ(lines[2], "1 2 3 4 5 6 7 8 9 a b c d e f 10 \n");
    EXPECT_EQ(lines[3], "11 \n");
    kelvo_test::reset_foundation_stand_ins();
    // The reset clears the printing level along with the recorded lines, so it is raised once more
    // before the second call.
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 1);
    print_buf(bytes.data(), 0, "none");
    // With no bytes even the bare newline after the title is left out.
    EXPECT_EQ(kelvo_test::loqet_lines(), std::vector<std::string>{"none\n"});
    mirbo_ctl_set_level(FU_DEBUG_LEVEL_ERROR, 0);
}

// ---- set-up per tenx -----------------------------------------------------------

TEST_F(TilbSetup, UpdateOpcodesRegisteredOnce)
{
    const uint64_t arrays_before = kolt_ctl_total_allocs(FU_UUID, FU_MEM_pavo_opc_t);
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs), tilb_decl(31, "B", b_opcs)}), FU_OK);
    u32 got[8];
    ASSERT_EQ(tilb_ctl_registered_opcodes(got, 8), 3u);
    std::vector<u32> v(got, got + 3);
    // The order of registration depends on the walk over the table, so the opcodes are sorted
    // before comparing.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<u32>{10, 11, 12}));
    EXPECT_EQ(tilb_ctl_call_count("tilb_register"), 1u);
    EXPECT_TRUE(error_logged("init success"));
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_pavo_opc_t), 0u);
    // One more array than before the install, and none live: the array exists just for the
    // registration. The counter runs on across tests, hence the value saved at the start.
    EXPECT_EQ(kolt_ctl_total_allocs(FU_UUID, FU_MEM_pavo_opc_t), arrays_before + 1);

    // The count pass gives the sum of the counts.
    fu_tilb_opc_walk_arg_t walk = {0, 0, nullptr};
    EXPECT_EQ(fu_kesk_db_walk_cb_get_n_fill_update_opc(tilb_entry(1, 30), 1, &walk), FU_OK);
    EXPECT_EQ(fu_kesk_db_walk_cb_get_n_fill_update_opc(tilb_entry(1, 31), 1, &walk), FU_OK);
    EXPECT_EQ(walk.count, 4u);
    EXPECT_EQ(fu_kesk_db_walk_cb_get_n_fill_update_opc(nullptr, 1, &walk), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

// Update opcodes are registered from the databases of tenx 1. With a database in tenx 2 alone
// there is nothing to register, which counts as success both during the set-up and when asked for
// directly.
TEST_F(TilbSetup, OtherTenxDatabasesRegisterNothing)
{
    ASSERT_EQ(install(2, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_register"), 0u);
    EXPECT_EQ(fu_tilb_register_update_opc(), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_register"), 0u);
}

// A failed opcode registration is logged and asserted but does not undo the set-up: the result
// stays FU_OK and the entry remains installed.
TEST_F(TilbSetup, FailedRegistrationStillSetsUp)
{
    tilb_ctl_fail_next("tilb_register", 0x811a0001u);
    EXPECT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_TRUE(error_logged("(Error) fu_tilb_create_and_open returned 0x811a0001"));
    EXPECT_NE(tilb_entry(1, 30), nullptr);
}

// The notification queue is the service's own unless both conditions hold: the tenx service type
// is 1 and the service is tenx-aware. Only the second case therefore ends on the tenx's queue, 77.
TEST_F(TilbSetup, QueueRegistration)
{
    struct Case {
        const char *what;
        u32 hadro_type;
        u32 srv_type;
        u16 tenx;
        u32 queue;
        bool in_ctxt;
    } cases[] = {
        {"tenx-unaware system manager", 0, 0, 1, kTilbQueue, false},
        {"tenx service type 1, tenx-aware service", 1, GLOBAL_TENX_AWARE_SERVICE, 2, 77, true},
        {"tenx service type 1, plain service", 1, 0, 2, kTilbQueue, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty table and fresh call records, otherwise it could pass on the
        // registration of the case before it.
        release_tilb();
        tilb_ctl_reset();
        hadro_ctl_reset();
        hadro_ctl_set_tenx_srv_type(c.hadro_type);
        fu_global.tenx_srv_type = c.srv_type;
        // Queues are bound under the tenx number less one, so tenx 2 is index 1. The binding to 77
        // is made in every case, to show that the other two ignore it.
        pavo_ctl_set_tenx_q(kTilbQueue, (uint8_t)(c.tenx - 1), 77);
        EXPECT_EQ(install(c.tenx, {tilb_decl(30, "A", a_opcs)}), FU_OK);
        EXPECT_EQ(tilb_ctl_registered_queue(), c.queue);
        const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_register_pavo_queue");
        ASSERT_NE(r, nullptr);
        // The tenx context is set only for the registration and reset after.
        EXPECT_EQ(hadro_ctl_tenx_ctxt(), 0u);
        EXPECT_NE(tilb_entry(c.tenx, 30), nullptr);
        // A tenx-aware service keeps its list for the other tenx.
        EXPECT_EQ(fu_global.tilb_list != nullptr, c.srv_type == GLOBAL_TENX_AWARE_SERVICE);
    }
    // The service type lives in the global record, so it is put back for the tests that follow.
    fu_global.tenx_srv_type = 0;
}

// When the tenx's queue cannot be found, the set-up fails before registering any queue. Databases
// are installed ahead of that step, so the entry is already in the table and stays there.
TEST_F(TilbSetup, FailedTenxQueueLookupRegistersNothing)
{
    hadro_ctl_set_tenx_srv_type(1);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    // The look-up fails with errno ENOENT, which is 2 and appears as 0x2 in the logged text.
    pavo_ctl_fail_next("pavo_get_tenx_q", -1, ENOENT);
    EXPECT_EQ(install(2, {tilb_decl(30, "A", a_opcs)}), FU_ERR_FAILURE);
    EXPECT_EQ(tilb_ctl_call_count("tilb_register_pavo_queue"), 0u);
    EXPECT_TRUE(error_logged("Error (0x2)pavo_get_tenx_q()failure"));
    EXPECT_NE(tilb_entry(2, 30), nullptr);
    fu_global.tenx_srv_type = 0;
}

// A tenx-aware service keeps its declaration list after the first tenx, and later ones install
// from it. Their entries point at the same opcode array, so freeing it for one tenx would leave
// the other with a dangling pointer.
TEST_F(TilbSetup, TenxAwareServiceSharesTheOpcodeArray)
{
    hadro_ctl_set_tenx_srv_type(1);
    fu_global.tenx_srv_type = GLOBAL_TENX_AWARE_SERVICE;
    // Tenx 2's queue, as its spawn would have bound it.
    pavo_ctl_set_tenx_q(fu_global.pavo_q, 1, fu_global.pavo_q);
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    ASSERT_NE(fu_global.tilb_list, nullptr);
    EXPECT_EQ(fu_tenx_tilb_initialize(2, fu_global.tilb_list), FU_OK);
    ASSERT_NE(tilb_entry(1, 30), nullptr);
    ASSERT_NE(tilb_entry(2, 30), nullptr);
    EXPECT_EQ(tilb_entry(1, 30)->update_opc, tilb_entry(2, 30)->update_opc);
    // The opcodes are shared but the URI is not: it is made for tenx 2 and its entry.
    EXPECT_EQ(tilb_uri(2, "A"), tilb_entry(2, 30)->uri);
    fu_global.tenx_srv_type = 0;
}

TEST_F(TilbSetup, MissingUuidOrQueue)
{
    fu_global.uuid = 0;
    EXPECT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), KELVO_TILB_ERR_NO_UUID);
    // Any nonzero uuid passes the first check, so the missing queue is what stops the second call.
    fu_global.uuid = 7;
    fu_global.pavo_q = 0;
    EXPECT_EQ(fu_tenx_tilb_initialize(1, fu_global.tilb_list), KELVO_TILB_ERR_NO_QUEUE);
    // Both checks come before any work: the table was never set up and no queue was registered.
    EXPECT_EQ(fu_global.tilb_ht.size, 0u);
    EXPECT_EQ(tilb_ctl_call_count("tilb_register_pavo_queue"), 0u);
}

// A standby closes its non-global databases and leaves global ones open, so with A and G installed
// there is one close, for A. The entry itself stays in the table.
TEST_F(TilbSetup, StandbySetUpClosesNonGlobalDatabases)
{
    fu_global_tilb_entry_t g = tilb_decl(31, "G", {}, FU_TILB_FLAG_GLOBAL, 0, 0);
    g.mcast_addr = 0xe0000001;
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs), g}), FU_OK);
    EXPECT_EQ(fu_standby_tilb_initialize(), FU_OK);
    EXPECT_EQ(tilb_ctl_call_count("tilb_close"), 1u);
    const tilb_ctl_call_t *r = tilb_ctl_record_last("tilb_close");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tilb_uri(1, "A"), r->uris[0]);
    EXPECT_TRUE(error_logged("Standby tilb initialize completed"));
    EXPECT_NE(tilb_entry(1, 30), nullptr);

    fu_global.flags |= FU_GLOBAL_FLAG_NO_GSYNC;
    EXPECT_EQ(fu_standby_tilb_initialize(), FU_OK);
    // The count is still 1 from the first call: with the no-gsync flag the function succeeds
    // without closing anything.
    EXPECT_EQ(tilb_ctl_call_count("tilb_close"), 1u);
    EXPECT_TRUE(error_logged("Skipping standby tilb initialize as no_gsync flag set"));
    fu_global.flags = 0;

    // Once the databases are gone the function still returns FU_OK and just prints that it found
    // none.
    release_tilb();
    std::string out = captured([] { EXPECT_EQ(fu_standby_tilb_initialize(), FU_OK); });
    EXPECT_NE(out.find("fu_standby_tilb_initialize: did not find any tilb installed"), std::string::npos);
}

// The look-up returns 1 when the opcode belongs to a database of the given tenx, and then tells
// create/delete from update through the last argument. Without a match that argument is left as it
// was.
TEST_F(TilbSetup, CreateDeleteOrUpdateOpcode)
{
    fu_global_tilb_entry_t g = tilb_decl(31, "G", {}, FU_TILB_FLAG_GLOBAL, 950, 0);
    g.mcast_addr = 0xe0000001;
    u32 is_cd = 77;
    // Asked before any install, the look-up has to cope with a table that does not exist yet.
    EXPECT_EQ(fu_tilb_is_create_del_or_update_opcode(1, 900, &is_cd), 0u);
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs), g}), FU_OK);
    struct Case {
        u16 tenx;
        u32 opc;
        u32 result;
        u32 is_create_del;
    } cases[] = {{1, 900, 1, 1}, {1, 11, 1, 0}, {1, 12, 0, 77}, {2, 900, 0, 77}, {1, 950, 0, 77}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opc);
        is_cd = 77;
        EXPECT_EQ(fu_tilb_is_create_del_or_update_opcode(c.tenx, c.opc, &is_cd), c.result);
        EXPECT_EQ(is_cd, c.is_create_del);
    }
}

// Walk callback that counts its calls and ends the walk at once with the stop code.
u32 stop_first(fu_tilb_pentry_t *, u16, void *arg)
{
    ++*static_cast<int *>(arg);
    return FU_ERR_WALK_STOP;
}

// Like stop_first, but ends with an ordinary error code that the walk must pass on.
u32 fail_first(fu_tilb_pentry_t *, u16, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0x1234;
}

// Records the tenx of each entry visited instead of stopping, so a test can see how far the walk
// went.
u32 count_tenx(fu_tilb_pentry_t *, u16 tenx, void *arg)
{
    static_cast<std::vector<u16> *>(arg)->push_back(tenx);
    return FU_OK;
}

// A callback's stop code ends the walk as a success, while any other error ends it and becomes the
// result. Both leave one call although two databases are installed.
TEST_F(TilbSetup, Walks)
{
    int calls = 0;
    EXPECT_EQ(fu_kesk_db_walk(stop_first, &calls), FU_OK);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs), tilb_decl(31, "B", b_opcs)}), FU_OK);
    u32 records = mirbo_ctl_log_call_count();
    EXPECT_EQ(fu_kesk_db_walk(stop_first, &calls), FU_OK);
    EXPECT_EQ(calls, 1);
    // Stopping on purpose must not write a log record, unlike the failure below, which names the
    // entry's URI.
    EXPECT_EQ(mirbo_ctl_log_call_count(), records);
    calls = 0;
    EXPECT_EQ(fu_kesk_db_walk(fail_first, &calls), 0x1234u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(error_logged("(Error) 0x1234 for tilb:/t1/"));
    // A null list is accepted: tenx 3 is set up without databases, and one is then installed
    // directly.
    ASSERT_EQ(fu_tenx_tilb_initialize(3, nullptr), FU_OK);
    fu_global_tilb_entry_t c = tilb_decl(30, "C", a_opcs);
    ASSERT_EQ(fu_tilb_entry_install(&fu_global, 3, &c), FU_OK);
    std::vector<u16> tenxs;
    EXPECT_EQ(fu_kesk_db_walk(count_tenx, &tenxs), FU_OK);
    std::sort(tenxs.begin(), tenxs.end());
    // The walk covers every tenx in table order, which is not fixed, so the numbers are sorted:
    // two databases of tenx 1 and one of tenx 3.
    EXPECT_EQ(tenxs, (std::vector<u16>{1, 1, 3}));
}

// The match record holds the opcode and a not-found mark that starts at 1. A hit clears the mark
// and returns the stop code, which ends the walk around it.
TEST_F(TilbSetup, MatchUpdateOpcodeOfTheCurrentTenx)
{
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
    fu_tilb_pentry_t *e = tilb_entry(1, 30);
    fu_tilb_opc_match_arg_t m = {11, 1};
    EXPECT_EQ(fu_tilb_walk_cb_match_update_opc(e, 1, &m), FU_ERR_WALK_STOP);
    EXPECT_EQ(m.not_found, 0u);
    m = {12, 1};
    EXPECT_EQ(fu_tilb_walk_cb_match_update_opc(e, 1, &m), FU_OK);
    EXPECT_EQ(m.not_found, 1u);
    // Opcode 11 is in the entry, but the current tenx is now 2 and the entry belongs to tenx 1, so
    // it does not count as a match.
    hadro_ctl_set_tenx(2);
    m = {11, 1};
    EXPECT_EQ(fu_tilb_walk_cb_match_update_opc(e, 1, &m), FU_OK);
    EXPECT_EQ(m.not_found, 1u);
}

// Each database's token-query opcode is registered on the queue passed in. G has opcode 0, so it
// is skipped with a message, and one registration of 905 on queue 55 remains.
TEST_F(TilbSetup, TokenQueryRegistration)
{
    fu_global_tilb_entry_t g = tilb_decl(31, "G", {}, FU_TILB_FLAG_GLOBAL, 0, 0);
    g.mcast_addr = 0xe0000001;
    ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs, 0, 900, 905), g}), FU_OK);
    std::string out = captured([] { EXPECT_EQ(fu_setup_tilb_token_query_handler(55), FU_OK); });
    EXPECT_NE(out.find("fu_setup_tilb_token_query_handler called"), std::string::npos);
    EXPECT_NE(out.find("fu_tilb_register_token_query_opc: uri tilb:/t1/G has no query for token handler"),
              std::string::npos)
        << out;
    ASSERT_EQ(kelvo_client_ctl_token_query_count(), 1u);
    u32 q = 0, opc = 0;
    ASSERT_EQ(kelvo_client_ctl_token_query_get(0, &q, &opc), 0);
    EXPECT_EQ(q, 55u);
    EXPECT_EQ(opc, 905u);

    kelvo_client_ctl_fail_next("kelvo_register_token_query_opc", 0x41270008, 0);
    // A failed registration is returned with the client's own code and logged with the URI.
    EXPECT_EQ(fu_setup_tilb_token_query_handler(56), 0x41270008u);
    EXPECT_TRUE(error_logged("(Error) 0x41270008 for tilb:/t1/A"));
}

// ---- write contexts ----------------------------------------------------------

class TilbContext : public TilbSetup {
protected:
    void SetUp() override
    {
        // The base set-up and the install come first, because the write context can only queue
        // changes for a database that is already in the table.
        TilbSetup::SetUp();
        ASSERT_EQ(install(1, {tilb_decl(30, "A", a_opcs)}), FU_OK);
        fu_tilb_context_init(&ctx_);
    }
    void TearDown() override
    {
        // The context is destroyed while the databases it refers to still exist, before the base
        // tear-down removes them.
        fu_tilb_context_destroy(&ctx_);
        TilbSetup::TearDown();
    }
    // The context's list of (1, 30), or NULL.
    fu_kesk_list_t *table_list()
    {
        void *data = nullptr;
        // The context's table is set up by the first queued change, so a size of 0 means there is
        // nothing to search yet.
        if (ctx_.kesk_list_ht.size == 0 || fu_hashtable_find(&ctx_.kesk_list_ht, kesk_hash_key(1, 30), &data) != FU_OK)
            return nullptr;
        return static_cast<fu_kesk_list_t *>(data);
    }
    fu_fsm_context_t ctx_;
    // The key and value belong to the fixture. They are queued with 0 as the ownership argument,
    // so the context must not free them. The casts are needed because a datum holds a non-const
    // pointer.
    kesk_datum_t key_{const_cast<char *>("k1"), 2};
    kesk_datum_t value_{const_cast<char *>("v1"), 2};
};

// An unknown type and a known type under the wrong tenx are both not found. Adding data asserts
// while queueing a delete does not, and neither sets up the context's table.
TEST_F(TilbContext, UnknownDatabase)
{
    EXPECT_EQ(fu_tenx_add_tilb_data(1, &ctx_, 31, &key_, 0, &value_, 0), FU_ERR_TILB_NOT_FOUND);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_tenx_add_tilb_key_to_delete(1, &ctx_, 31, &key_, 0), FU_ERR_TILB_NOT_FOUND);
    EXPECT_FALSE(asserted());
    EXPECT_EQ(fu_tenx_add_tilb_data(2, &ctx_, 30, &key_, 0, &value_, 0), FU_ERR_TILB_NOT_FOUND);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(ctx_.kesk_list_ht.size, 0u);
}

TEST_F(TilbContext, NotShared)
{
    // The installed entry is changed directly, since installation sets the shared flag itself.
    tilb_entry(1, 30)->flags &= ~FU_TILB_FLAG_SHARED;
    EXPECT_EQ(fu_tenx_add_tilb_data(1, &ctx_, 30, &key_, 0, &value_, 0), FU_ERR_TILB_NOT_SHARED);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(fu_tenx_add_tilb_key_to_delete(1, &ctx_, 30, &key_, 0), FU_ERR_TILB_NOT_SHARED);
    EXPECT_FALSE(asserted());
}

// A second write of a key already queued replaces the first, so the list holds one node for k1
// with the later value. Deletes are kept in a list of their own.
TEST_F(TilbContext, QueueAndCleanUp)
{
    kesk_datum_t value2{const_cast<char *>("v2"), 2};
    kesk_datum_t gone{const_cast<char *>("gone"), 4};
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx_, 30, &key_, 0, &value_, 0), FU_OK);
    ASSERT_EQ(fu_tenx_add_tilb_data(1, &ctx_, 30, &key_, 0, &value2, 0), FU_OK);
    ASSERT_EQ(fu_tenx_add_tilb_key_to_delete(1, &ctx_, 30, &gone, 0), FU_OK);
    fu_kesk_list_t *list = table_list();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->data_list, nullptr);
    EXPECT_EQ(list->data_list->next, nullptr); // one write of the key
    // The node holds the caller's datum itself, not a copy, so the datum must outlive the queued
    // change.
    EXPECT_EQ(list->data_list->data, &value2);
    ASSERT_NE(list->delete_key_list, nullptr);

    // Clean-up empties both lists but keeps the list object for the next round of changes. It also
    // drops the pointers to value2 and gone before these locals go out of scope.
    EXPECT_EQ(fu_tilb_context_cleanup(&ctx_), FU_OK);
    fu_kesk_list_t *after = table_list();
    EXPECT_EQ(after, list); // the list stays, empty
    EXPECT_EQ(after->data_list, nullptr);
    EXPECT_EQ(after->delete_key_list, nullptr);
    EXPECT_EQ(fu_tilb_context_cleanup(nullptr), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted());
}

// fu_tenx_add_tilb installs a single database after the set-up. Missing update opcodes raise an
// assert even for a global database, where they are normal, but do not stop the install.
TEST_F(TilbContext, AddOneDeclarationLater)
{
    std::vector<u32> none;
    fu_global_tilb_entry_t g = tilb_decl(32, "G", none, FU_TILB_FLAG_GLOBAL, 0, 0);
    g.mcast_addr = 0xe0000001;
    EXPECT_EQ(fu_tenx_add_tilb(1, &g), FU_OK);
    EXPECT_TRUE(asserted()); // no update opcodes
    EXPECT_NE(tilb_entry(1, 32), nullptr);

    fu_global_tilb_entry_t no_mcast = g;
    no_mcast.type = 33;
    no_mcast.mcast_addr = 0;
    EXPECT_EQ(fu_tenx_add_tilb(1, &no_mcast), FU_ERR_BAD_ARG);
    EXPECT_TRUE(asserted()); // no update opcodes either
    EXPECT_EQ(tilb_entry(1, 33), nullptr);

    fu_global_tilb_entry_t tag0 = tilb_decl(34, "T", a_opcs, FU_TILB_FLAG_COMMON_TAG);
    EXPECT_EQ(fu_tenx_add_tilb(1, &tag0), FU_ERR_BAD_ARG);
    // The tag is refused without an assert. This declaration has update opcodes, so nothing else
    // raises one either.
    EXPECT_FALSE(asserted());

    // Type 30 is already installed by the fixture, so the add returns the installer's 0xf and
    // prints it.
    fu_global_tilb_entry_t again = tilb_decl(30, "A", a_opcs);
    std::string out = captured([&] { EXPECT_EQ(fu_tenx_add_tilb(1, &again), FU_ERR_BAD_ARG); });
    EXPECT_NE(out.find("fu_tilb_entry_install returned 0xf for A"), std::string::npos) << out;
    EXPECT_TRUE(asserted());

    // Flags beyond the known ones only assert.
    fu_global_tilb_entry_t odd = tilb_decl(35, "O", a_opcs, FU_TILB_FLAG_NO_CRDEL_NOTIF);
    EXPECT_EQ(fu_tenx_add_tilb(1, &odd), FU_OK);
    EXPECT_TRUE(asserted());
    // The entry points at the caller's array, unlike fu_init_arg_add_tilb, which copies it. A
    // caller must keep the opcodes alive as long as the entry.
    EXPECT_EQ(tilb_entry(1, 35)->update_opc, a_opcs.data());
}

}  // namespace
