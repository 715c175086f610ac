// The stand-ins' call journal: entries in memory, and optionally one line per
// entry appended to the file named by KELVO_STANDIN_JOURNAL.
#include "standin_journal.h"
#include "standin_journal_ctl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Gives each call, from whatever thread, a sequence number and, while recording is on, stores the
// call in memory and appends its line to a file. The number comes from an atomic before the mutex
// is taken, so two threads can store their entries in the opposite order of their numbers. Each
// Stored owns the text that its pub pointers name, which is why entry pointers handed out hold
// until a reset clears the deque.
struct Stored {
    std::string lib, fn, args;
    standin_journal_entry_t pub{};
};

struct Journal {
    std::atomic<uint64_t> seq{0};
    std::atomic<bool> recording{true};
    std::mutex mu;  // entries and file
    std::deque<Stored> entries;  // a deque never moves what it holds
    bool path_read = false;
    int fd = -1;
};

Journal &jr()
{
    static Journal *j = new Journal;  // never destroyed: stand-ins record until exit
    return *j;
}

// Opens the journal file named by the environment, once per reading.
// Called with the lock held.
void open_file(Journal &j)
{
    if (j.path_read) return;
    // Set before the attempt, so that an unset variable or a failed open is not tried again for
    // each entry; a reset clears it.
    j.path_read = true;
    const char *p = std::getenv("KELVO_STANDIN_JOURNAL");
    if (!p || !*p) return;
    j.fd = ::open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (j.fd < 0) std::fprintf(stderr, "standin_journal: cannot open %s\n", p);
}

void append_line(Journal &j, const standin_journal_entry_t &e)
{
    if (j.fd < 0) return;
    // The blanks go into a copy; the entry kept in memory keeps its tabs and newlines.
    std::string args = e.args;
    for (char &c : args)
        if (c == '\t' || c == '\n') c = ' ';
    char head[96];
    int n = std::snprintf(head, sizeof head, "%d\t%llu\t", (int)e.pid, (unsigned long long)e.seq);
    std::string line(head, n > 0 ? (size_t)n : 0);
    line += e.lib;
    line += '\t';
    line += e.fn;
    line += '\t';
    line += args;
    char tail[32];
    n = std::snprintf(tail, sizeof tail, "\t%lld\n", (long long)e.result);
    line.append(tail, n > 0 ? (size_t)n : 0);
    // One write of the whole line, so lines of several processes never mix.
    ssize_t w = ::write(j.fd, line.data(), line.size());
    (void)w;
}

}  // namespace

extern "C" {

uint64_t standin_journal_next_seq(void)
{
    return jr().seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t standin_journal_record(const char *lib, const char *fn, const char *args, int64_t result)
{
    Journal &j = jr();
    uint64_t seq = standin_journal_next_seq();
    if (!j.recording.load(std::memory_order_relaxed)) return seq;
    std::lock_guard<std::mutex> lock(j.mu);
    open_file(j);
    // The entry is put into the deque first and filled in place, because the c_str pointers stored
    // below must refer to the strings at their final address.
    j.entries.emplace_back();
    Stored &s = j.entries.back();
    s.lib = lib ? lib : "";
    s.fn = fn ? fn : "";
    s.args = args ? args : "";
    s.pub.seq = seq;
    s.pub.pid = (int32_t)::getpid();
    s.pub.lib = s.lib.c_str();
    s.pub.fn = s.fn.c_str();
    s.pub.args = s.args.c_str();
    s.pub.result = result;
    append_line(j, s.pub);
    return seq;
}

int standin_journal_is_recording(void)
{
    return jr().recording.load(std::memory_order_relaxed) ? 1 : 0;
}

void standin_journal_ctl_reset(void)
{
    Journal &j = jr();
    std::lock_guard<std::mutex> lock(j.mu);
    j.entries.clear();
    j.recording.store(true);
    // With the descriptor closed and path_read cleared, the next recorded call opens the file
    // again and O_APPEND continues after its old lines.
    if (j.fd >= 0) ::close(j.fd);
    j.fd = -1;
    j.path_read = false;
}

void standin_journal_ctl_set_recording(int on)
{
    jr().recording.store(on != 0);
}

uint32_t standin_journal_ctl_count(void)
{
    Journal &j = jr();
    std::lock_guard<std::mutex> lock(j.mu);
    return (uint32_t)j.entries.size();
}

const standin_journal_entry_t *standin_journal_ctl_get(uint32_t index)
{
    Journal &j = jr();
    std::lock_guard<std::mutex> lock(j.mu);
    return index < j.entries.size() ? &j.entries[index].pub : nullptr;
}

int32_t standin_journal_ctl_find(const char *lib, const char *fn, uint32_t from)
{
    Journal &j = jr();
    std::lock_guard<std::mutex> lock(j.mu);
    // Passing the last hit plus one as from continues a search; a from past the end gives -1.
    for (size_t i = from; i < j.entries.size(); ++i) {
        const Stored &s = j.entries[i];
        if ((!lib || s.lib == lib) && (!fn || s.fn == fn)) return (int32_t)i;
    }
    return -1;
}

}  // extern "C"
