// Fixture and helpers of the store tests: a clean store layer over the kesk
// stand-in, and child processes that work on the same store root.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fsmutils.h"

namespace kelvo_test {

// A description with its strings kept by the test.
fu_global_kesk_service_t kesk_desc(u32 type, const char *name, u32 flags = 0, u16 key = 0, u16 value = 0,
                                   const char *base = nullptr);

// Empties the store root of this test process (not in a child that works on
// its parent's stores), so that every test starts without stores.
void empty_kesk_root();

// True when an FSM_ASSERT failed since the last call (the mark is cleared).
bool assert_seen();

// A datum over a string's bytes (the string must outlive it).
kesk_datum_t kesk_datum(const std::string &s);

// Queues key=value in ctx's list of (tenx, type), copies owned by the node;
// the queuing's code (FU_ERR_NO_MEMORY when a copy cannot be made).
u32 kesk_queue_add(fu_fsm_context_t *ctx, u16 tenx, u32 type, const std::string &key, const std::string &value);
// Queues a deletion of key (the list copies it); the queuing's code.
u32 kesk_queue_delete(fu_fsm_context_t *ctx, u16 tenx, u32 type, const std::string &key);

// Installs the own tenx's stores of the descriptions as the start-up does
// (so that the runtime store is sized for every store's unsaved records);
// the descriptions' list is kept in fu_global.kesk_service.  The start-up's
// code; its standard output in *out when given.
u32 kesk_install_described(std::vector<fu_global_kesk_service_t> descs, std::string *out = nullptr);

// The value of key in the store file of uri (read from the file): the value,
// "<none>" when the key is absent, "<nostore>" when there is no store.
std::string kesk_value(const char *uri, const std::string &key);

// The installed entry of (tenx, type), or NULL.
fu_kesk_entry_t *kesk_entry(u16 tenx, u32 type);

// The installed entries in the order of the library's walk over them.
std::vector<fu_kesk_entry_t *> kesk_walk_order();

// An entry without a store for (tenx, type) in fu_global.kesk_entry_ht (the
// table is made when missing), for tests of the pending lists, which admit
// application types only with an entry; drop_bare_kesk_entries takes them
// out again (and destroys a table left empty).
fu_kesk_entry_t *bare_kesk_entry(u16 tenx, u32 type, u32 flags = 0);
void drop_bare_kesk_entries();

// Sets fu_global up for the store layer: own tenx 1, uuid 7, no parent
// system manager, a stateful start of every tenx, an empty entry table of 17
// buckets; fresh stand-ins and an empty store root.  Tear-down closes every
// handle and frees every entry, mirror string and table.
class KeskEnv : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Every entry closed and freed, the table and mirror strings too (the
    // table is left without buckets).
    static void release_store_layer();
};

// Every pair of the store file of uri (read from the file); empty when there
// is no store.
std::map<std::string, std::string> kesk_pairs(const std::string &uri);

// KeskEnv with the system manager's configuration URIs of the own tenx
// (running "flash:/run/", startup "flash:/start/", debug "flash:/dbg/") and
// store sync to the standby on from queue kKeskSyncQ; off again at tear-down.
constexpr u32 kKeskSyncQ = 40;
class KeskSyncEnv : public KeskEnv {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs body in a forked child; its exit status (body's result), or -1 when it
// did not end within timeout_ms (it is then killed).  The raw wait status in
// *status when given.
int run_child(const std::function<int()> &body, int timeout_ms = 20000, int *status = nullptr);
// Runs this test program again as a child with only the tests of filter and
// the extra environment ("NAME=value"); as run_child.
int spawn_self(const std::string &filter, const std::vector<std::string> &env, int timeout_ms = 20000,
               int *status = nullptr);
// True when a wait status says the child was ended by SIGKILL.
bool killed_by_sigkill(int status);
// True inside a child started by spawn_self.
bool in_spawned_child();

}  // namespace kelvo_test
