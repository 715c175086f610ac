// Shared helpers of the test programs: the device root of the test process.
#pragma once
#include <string>

namespace kelvo_test {

// Every program that links the test support works on a device root of its own:
// at its start it makes a fresh folder (with "log/" in it) under the system's
// temporary folder, hands it to the library and to the stand-ins (use_device_root)
// and removes it at its end.  The root is also put into the process's environment
// as KELVO_TEST_DEVICE_ROOT, so that a program it starts (a service of a
// multi-process test, a child that restarts on the same stores) takes that root
// instead of making one; a program started with KELVO_TEST_DEVICE_ROOT removed
// from its environment makes a fresh root of its own.
inline constexpr const char kDeviceRootEnv[] = "KELVO_TEST_DEVICE_ROOT";

// The folder that stands for the device's root in this process.
std::string device_root();
// True in the process that made its device root (not in one that took its
// parent's root from the environment).
bool owns_device_root();

// Makes `root` (an existing folder) the device root of this process: creates
// "<root>/log", sets the library's root and hands the root to every stand-in
// that keeps files under it.  The one place where a stand-in's root is set.
void use_device_root(const std::string &root);

// A fresh empty folder under the system's temporary folder ("" on failure);
// the caller removes it (remove_tree).
std::string make_temp_folder();
// Removes a folder and everything in it.
void remove_tree(const std::string &path);

}  // namespace kelvo_test
