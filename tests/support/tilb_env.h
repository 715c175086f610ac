// Fixture and helpers of the shared-database tests: a clean database table
// over the tilb stand-in (its files under this test's device root, fsync
// off), declarations whose strings and opcode arrays the test keeps, and
// the release of every installed entry at the end.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fsmutils.h"
#include "msg_env.h"

namespace kelvo_test {

// A declaration of a normal database (global when flags say so), every
// opcode given; the opcode array must outlive the declaration's use.
fu_global_tilb_entry_t tilb_decl(u32 type, const char *name, const std::vector<u32> &opcs, u32 flags = 0,
                                 u32 cr_del_opc = 900, u32 token_query_opc = 901);

// The URI the name service gives (tenx, name).
std::string tilb_uri(u16 tenx, const char *name);

// The installed entry of (tenx, type), or NULL.
fu_tilb_pentry_t *tilb_entry(u16 tenx, u32 type);

// The own tenx 1, uuid 7, queue kTilbQueue, active; the tilb stand-in reset
// and its files wiped; no declaration list.  Tear-down frees every entry,
// opcode array and list node and the table, and checks that the library
// holds no more tracked blocks than at the start.
class TilbEnv : public MsgEnv {
protected:
    static constexpr u32 kTilbQueue = 40;
    void SetUp() override;
    void TearDown() override;

    // Adds the declarations (the last one given ends up at the head) and
    // sets up tenx with them: fu_tenx_tilb_initialize's result.
    u32 install(u16 tenx, const std::vector<fu_global_tilb_entry_t> &decls);
    // install, then the publisher set-up of the tenx (its result).
    u32 publish(u16 tenx, const std::vector<fu_global_tilb_entry_t> &decls);
    // Frees every entry of the table (each opcode array once) and the table.
    static void release_tilb();
    // The opcode-array copies that install() handed to the library.
    static std::set<u32 *> &library_arrays();

    u32 live_at_start_ = 0;
};

// The library's tracked blocks alive now.
u32 tilb_live_blocks();

}  // namespace kelvo_test
