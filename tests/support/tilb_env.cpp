/*
 * Sets up shared-database declarations for a test and gives back what the library allocated for
 * them. install() passes the declarations through the library's argument list and notes the opcode
 * arrays that the list nodes hold; release_tilb() later uses these notes to tell the library's
 * arrays from the test's. Tear-down compares the tracked block count with the one taken at set-up,
 * so a block left behind fails the test.
 */
#include "tilb_env.h"

#include <cstdlib>
#include <set>

#include "kelvo_client_ctl.h"
#include "kolt_ctl.h"
#include "platform_env.h"
#include "tilb_ctl.h"

namespace kelvo_test {

fu_global_tilb_entry_t tilb_decl(u32 type, const char *name, const std::vector<u32> &opcs, u32 flags,
                                 u32 cr_del_opc, u32 token_query_opc)
{
    fu_global_tilb_entry_t d;
    fu_global_tilb_default_arg(&d);
    d.type = type;
    d.name = const_cast<char *>(name);
    d.flags = flags;
    // Points into the caller's vector without copying, so growing or destroying that vector leaves
    // the declaration dangling.
    d.update_opc = opcs.empty() ? nullptr : const_cast<u32 *>(opcs.data());
    d.num_update_opc = (u32)opcs.size();
    d.cr_del_opc = cr_del_opc;
    d.token_query_opc = token_query_opc;
    return d;
}

std::string tilb_uri(u16 tenx, const char *name)
{
    return "tilb:/t" + std::to_string(tenx) + "/" + name;
}

fu_tilb_pentry_t *tilb_entry(u16 tenx, u32 type)
{
    void *data = nullptr;
    // A table that was not set up has size 0 and is not searched; the result is then NULL, as for
    // an unknown type.
    if (fu_global.tilb_ht.size == 0 ||
        fu_hashtable_find(&fu_global.tilb_ht, kesk_hash_key(tenx, type), &data) != FU_OK)
        return nullptr;
    return static_cast<fu_tilb_pentry_t *>(data);
}

std::set<u32 *> &TilbEnv::library_arrays()
{
    static std::set<u32 *> arrays;
    return arrays;
}

u32 tilb_live_blocks()
{
    return kolt_ctl_module_live_blocks(FU_UUID);
}

void TilbEnv::SetUp()
{
    // Comes first because it zeroes fu_global, which would wipe the uuid and queue set below.
    MsgEnv::SetUp();
    tilb_ctl_reset();
    empty_tilb_root();  // not the databases of a scenario shared with a parent
    tilb_ctl_set_fsync(0);
    fu_global.uuid = 7;
    fu_global.pavo_q = kTilbQueue;
    // Taken last, so blocks allocated by the set-up itself are not counted against the test.
    live_at_start_ = tilb_live_blocks();
}

void TilbEnv::TearDown()
{
    // Must precede both the count check and MsgEnv::TearDown, which zeroes fu_global and with it
    // the list and table that are walked here.
    release_tilb();
    EXPECT_EQ(tilb_live_blocks(), live_at_start_) << "tracked blocks left behind";
    tilb_ctl_reset();
    MsgEnv::TearDown();
}

void TilbEnv::release_tilb()
{
    // The opcode arrays to free are the library's copies: those of the list
    // nodes and those that entries took over from the nodes of install().
    // An array of the test that an entry points at stays the test's.
    std::set<u32 *> arrays;
    for (fu_global_tilb_list_t *n = fu_global.tilb_list; n;) {
        // The node is freed in this round, so its successor is read first.
        fu_global_tilb_list_t *next = n->next;
        if (n->entry.update_opc)
            arrays.insert(n->entry.update_opc);
        // The name goes back through free, the node through the library's tracked allocator.
        std::free(n->entry.name);
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&n));
        n = next;
    }
    fu_global.tilb_list = nullptr;
    u32 key;
    void *data;
    // The size test ends the loop at once when no table was set up.
    while (fu_global.tilb_ht.size && fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) == FU_OK) {
        fu_hashtable_delete(&fu_global.tilb_ht, key, &data);
        auto *e = static_cast<fu_tilb_pentry_t *>(data);
        if (e->update_opc && library_arrays().count(e->update_opc))
            arrays.insert(e->update_opc);
        std::free(e->uri);
        std::free(e->name);
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&e));
    }
    fu_hashtable_destroy(&fu_global.tilb_ht);
    // Freed only after the list and table are gone, since a node and an entry may hold the same
    // array. The set keeps one copy of each pointer, so an array shared by a node and two entries
    // is freed once.
    for (u32 *a : arrays)
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&a));
    library_arrays().clear();
    fu_global.tilb_publisher_cb = nullptr;
}

u32 TilbEnv::install(u16 tenx, const std::vector<fu_global_tilb_entry_t> &decls)
{
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    for (const fu_global_tilb_entry_t &d : decls)
        EXPECT_EQ(fu_init_arg_add_tilb(&arg, &d), FU_OK);
    // Noted before the set-up call below, while the nodes still hold their arrays.
    for (fu_global_tilb_list_t *n = arg.tilb_list; n; n = n->next)
        if (n->entry.update_opc)
            library_arrays().insert(n->entry.update_opc);
    // Stored in fu_global so that release_tilb() finds the nodes, even when the set-up below
    // fails.
    fu_global.tilb_list = arg.tilb_list;
    return fu_tenx_tilb_initialize(tenx, arg.tilb_list);
}

u32 TilbEnv::publish(u16 tenx, const std::vector<fu_global_tilb_entry_t> &decls)
{
    // A failed install marks the test as failed but does not stop it: the writer set-up still
    // runs, and its code is the one returned.
    u32 rc = install(tenx, decls);
    EXPECT_EQ(rc, FU_OK);
    return fu_tilb_create_and_open_writer_tilb(tenx);
}

}  // namespace kelvo_test
