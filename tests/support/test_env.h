// Shared helpers of the test programs.
#pragma once
#include <string>

namespace kelvo_test {

// The folder that stands for the device's root in the test build ("" on a device).
std::string device_root();

}  // namespace kelvo_test
