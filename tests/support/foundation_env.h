// Test helpers for the foundation: reset and read back the mirbo, loqet and
// kolt stand-ins, and reach the assertion file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_test {

// Forgets what mirbo, loqet, kolt and syserr2str recorded and injected; the
// checks go back to their defaults (history: record; level checks: off).
void reset_foundation_stand_ins();

// Switches every debug-history subtype and every print level on or off.
void set_debug_history(bool on);
void set_debug_print(bool on);

// One debug-history event (mirbo_hist_event).
struct DebugEvent {
    uint32_t code;
    uint32_t length;       // length handed with the record
    uint32_t level;        // the record's level word
    std::string text;      // the text up to its NUL
    std::vector<uint8_t> bytes;
};
std::vector<DebugEvent> debug_events();

// Lines printed with loqet, oldest first.
std::vector<std::string> loqet_lines();

// "<device root>/log/assert-backtrace".
std::string assert_file_path();
// The whole file ("" when missing), and its size (-1 when missing).
std::string read_file(const std::string &path);
long file_size(const std::string &path);

}  // namespace kelvo_test

namespace kelvo_test {

// Keeps the assertion file as it was: saves it when made, puts it back
// (contents, or absence) when destroyed, so that the tests of one program do
// not see each other's records.
class AssertFileGuard {
public:
    AssertFileGuard();
    ~AssertFileGuard();
    AssertFileGuard(const AssertFileGuard &) = delete;
    AssertFileGuard &operator=(const AssertFileGuard &) = delete;

    // Empties the file (creates it when missing).
    void clear();
    // Sets the file to `size` bytes (its contents then are not looked at).
    void resize(long size);

private:
    bool existed_;
    std::string saved_;
};

// One syslog call seen by this test program (linking syslog_capture.cpp
// replaces the system's syslog for the whole process, the library included).
struct SyslogLine {
    int priority;
    std::string text;
};
std::vector<SyslogLine> syslog_lines();
void clear_syslog_lines();

}  // namespace kelvo_test
