// Runs one test of this program again in a fresh child process: for what runs
// once per process (the library's start-up, the load-time constructor and the
// system manager's script), and for what ends the process (SIGTERM, exits).
//
//     TEST(Startup, Something)
//     {
//         if (!kelvo_test::in_child()) {
//             kelvo_test::ChildResult r = kelvo_test::run_in_child({{"KELVO_HADRO_SCRIPT", path}});
//             EXPECT_TRUE(r.passed()) << r.out << r.err;
//             return;
//         }
//         ... the child's part, with the usual assertions (a failure makes
//         the child's exit status non-zero) ...
//     }
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

struct ChildResult {
    int exit_code = -1;       // exit status; -1 when the child did not exit
    int signal = 0;           // the signal that ended it, 0 when it exited
    bool timed_out = false;   // killed at the deadline
    std::string out;          // its standard output
    std::string err;          // its standard error
    std::string device_root;  // the device root it ran on

    // Exited with 0 after running exactly one test, which passed.
    bool passed() const { return exit_code == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos; }
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// True inside a child started by run_in_child.
bool in_child();

// Runs the test `test` ("Suite.Name"; "" for the test that is running now) of
// this program as a child (/proc/self/exe --gtest_filter=test) with the
// environment of this process plus `env`, and unbuffered standard output (a
// crashing child keeps its last lines).  The child works on a fresh device
// root of its own, removed once it ended, unless `env` names one as
// KELVO_TEST_DEVICE_ROOT (then it is left as it is).  The child is killed at
// the deadline.
ChildResult run_in_child(const EnvList &env = {}, const std::string &test = "", int timeout_ms = 30000);

// Writes `text` to a file in a fresh folder under this process's device root
// and returns its path (for scripts and journals handed to a child).
std::string write_temp_file(const std::string &name, const std::string &text);

// True when every one of `texts` appears in `out` in that order, each after
// the end of the one before (an ordered subsequence; other text may stand
// between).  *missing (may be NULL) gets the first text not found.
bool has_in_order(const std::string &out, const std::vector<std::string> &texts, std::string *missing = nullptr);

}  // namespace kelvo_test
