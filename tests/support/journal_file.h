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

// Waits, at most timeout_ms, for the first line of the process with lib.fn
// whose arguments contain args; true with its index in *index.
bool wait_journal_line(const std::string &path, int pid, const std::string &lib, const std::string &fn,
                       const std::string &args, long *index, int timeout_ms);

}  // namespace kelvo_test
