// Test helper for every platform stand-in at once.
#pragma once

#include <string>

namespace kelvo_test {

// Puts every platform stand-in back to its defaults: what it recorded, the
// failures armed through its control header and its settings are forgotten
// (the tracked allocator keeps its accounting of live blocks, as its own
// reset does).  In the process that made its device root the shared
// databases under it are removed too (empty_tilb_root).  Meant for a
// fixture's SetUp and TearDown.
void reset_platform();

// Removes every shared database of the tilb stand-in, unless its root is
// shared with other processes (KELVO_TILB_ROOT, or a device root taken from
// a parent).
void empty_tilb_root();

// The store stand-in's root: "kesk" under the process's device root (see
// use_device_root), or the KELVO_KESK_ROOT that a child was started with.
std::string kesk_root();

}  // namespace kelvo_test
