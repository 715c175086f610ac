// Reads back the stand-ins' call journal file (KELVO_STANDIN_JOURNAL).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_test {

struct JournalLine {
    int pid = 0;
    uint64_t seq = 0;
    std::string lib, fn, args;
    long long result = 0;
};

// Every well-formed line of the file, in file order.
std::vector<JournalLine> read_journal_file(const std::string &path);

}  // namespace kelvo_test
