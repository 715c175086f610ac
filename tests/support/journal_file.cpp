/*
 * Splits the tab-separated journal into records and polls it for a wanted call, rereading the
 * whole file each round because other processes may still be adding to it.
 */
#include "journal_file.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "pavo_ctl.h"

namespace kelvo_test {

std::vector<JournalLine> read_journal_file(const std::string &path)
{
    std::vector<JournalLine> lines;
    std::ifstream in(path);
    std::string raw;
    while (std::getline(in, raw)) {
        std::vector<std::string> f;
        std::stringstream ss(raw);
        std::string field;
        while (std::getline(ss, field, '\t'))
            f.push_back(field);
        // Lines without exactly six fields are skipped and take no place in the result, so an
        // index counts parsed records, not lines of the file.
        if (f.size() != 6)
            continue;
        JournalLine l;
        l.pid = std::stoi(f[0]);
        l.seq = std::stoull(f[1]);
        l.lib = f[2];
        l.fn = f[3];
        l.args = f[4];
        l.result = std::stoll(f[5]);
        lines.push_back(l);
    }
    return lines;
}

bool wait_journal_line(const std::string &path, int pid, const std::string &lib, const std::string &fn,
                       const std::string &args, long *index, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A file that does not exist yet reads as an empty list, so the wait simply goes on until
        // it appears.
        std::vector<JournalLine> lines = read_journal_file(path);
        for (size_t i = 0; i < lines.size(); ++i) {
            const JournalLine &l = lines[i];
            if (l.pid == pid && l.lib == lib && l.fn == fn && l.args.find(args) != std::string::npos) {
                *index = static_cast<long>(i);
                return true;
            }
        }
        // Checked after the scan, so a timeout of 0 still reads the file once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pavo_ctl_wait(10);  // the journal file has no descriptor to wait on
    }
}

}  // namespace kelvo_test
