// The example services: runs the built programs (the example service on its
// script, the README's minimal service) and checks what they report.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_env.h"

namespace {

struct ExampleRun {
    std::string out;
    int status = -1;
};

// Runs a program as a service: the library keeps its configured root, and the
// store stand-in works in a fresh folder under this test's root (KELVO_KESK_ROOT),
// so that no run writes the host's folders or sees an earlier run's stores.
ExampleRun run_example(const char *program = KELVO_EXAMPLE_SERVICE)
{
    static int runs = 0;
    const std::string stores = kelvo_test::device_root() + "/example-stores-" + std::to_string(++runs);
    ExampleRun r;
    FILE *p = popen(("KELVO_KESK_ROOT='" + stores + "' " + program + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        r.out += buf;
    r.status = pclose(p);
    return r;
}

TEST(ExampleService, RunsItsScriptToTheEnd)
{
    const ExampleRun r = run_example();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_NE(r.out.find("summary: 9 messages received, 2 backend lookups, 5 responses, "
                         "0 messages left unreleased, 3 requests answered"),
              std::string::npos)
        << r.out;
}

TEST(ExampleService, InternalEventComesFirstAndRequestsWaitForTheBackend)
{
    const ExampleRun r = run_example();
    const auto pos = [&](const char *s) { return r.out.find(s); };
    ASSERT_NE(pos("stats: started"), std::string::npos) << r.out;
    EXPECT_LT(pos("stats: started"), pos("[rx] msg"));
    // Both key-7 requests are held and answered only when the backend replies.
    const auto held = pos("session 7: holding request msg 65538 as well (2 waiting)");
    const auto reply = pos("LOOKUP_REPLY key 7");
    const auto answered = pos("session 7: answered request msg 65538 with value 700");
    ASSERT_NE(held, std::string::npos) << r.out;
    EXPECT_LT(held, reply);
    EXPECT_LT(reply, answered);
    EXPECT_NE(pos("session 7: answered request msg 65536 with value 700"), std::string::npos);
    EXPECT_LT(answered, pos("session 7 released"));
}

TEST(ExampleService, UnwantedMessagesAreDropped)
{
    const ExampleRun r = run_example();
    EXPECT_NE(r.out.find("no session waits for key 9: the reply is dropped"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("done with msg 65541 (dropped by the library)"), std::string::npos)
        << r.out;
    // The unknown opcode's two error lines come announced, and the message is reported.
    const auto announced = r.out.find("opcode 5009 has no message-info record: the two (Error) "
                                      "lines below are expected");
    const auto error = r.out.find("in fu_hashtable_find for pavo_msg(5009)");
    ASSERT_NE(announced, std::string::npos) << r.out;
    EXPECT_LT(announced, error) << r.out;
    EXPECT_LT(error, r.out.find("done with msg 65542 (dropped by the library)")) << r.out;
    EXPECT_NE(r.out.find("stats: 3 requests, 3 answered, 0 sessions open"), std::string::npos)
        << r.out;
}

TEST(ExampleService, EveryReceivedMessageIsReportedDoneOnce)
{
    const ExampleRun r = run_example();
    for (unsigned id = 65536; id <= 65544; ++id) {
        const std::string rx = "[rx] msg " + std::to_string(id) + " ";
        const std::string done = "done with msg " + std::to_string(id);
        const auto at = r.out.find(rx);
        ASSERT_NE(at, std::string::npos) << rx << "\n" << r.out;
        const auto first = r.out.find(done, at);
        ASSERT_NE(first, std::string::npos) << done << "\n" << r.out;
        EXPECT_EQ(r.out.find(done, first + 1), std::string::npos) << done << "\n" << r.out;
    }
}

TEST(MinimalService, CountsItsThreePingsAndStops)
{
    const ExampleRun r = run_example(KELVO_MINIMAL_SERVICE);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    // After the library's start-up lines.
    const std::string pings = "ping 1\nping 2\nping 3\n3 pings, queue empty: stopping\n";
    ASSERT_GE(r.out.size(), pings.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - pings.size()), pings) << r.out;
}

}  // namespace
