// The debug lines that the library printed, as the print stand-in keeps them.
#pragma once

namespace kelvo_test {

// 1 when a printed debug line contains the text.
bool printed(const char *text);

}  // namespace kelvo_test
