#include "journal_file.h"

#include <fstream>
#include <sstream>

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

}  // namespace kelvo_test
