// The device root of a test process: a fresh folder of its own that receives
// the library's assertion file; a program the test starts shares it, unless it
// is started without the root in its environment, and then makes and removes
// one of its own.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "foundation_env.h"
#include "fsmutils.h"
#include "fu_device_root_internal.h"
#include "test_env.h"

using kelvo_test::assert_file_path;
using kelvo_test::device_root;
using kelvo_test::file_size;

namespace {

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct ProbeRun {
    std::string root;
    long file_size = -2;
};

// Runs the probe program (`prefix` goes before it on the shell line).
ProbeRun run_probe(const std::string &prefix)
{
    ProbeRun r;
    FILE *p = popen((prefix + KELVO_ROOT_PROBE + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return r;
    char line[PATH_MAX + 16];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (s.rfind("root=", 0) == 0)
            r.root = s.substr(5);
        else if (s.rfind("file=", 0) == 0)
            r.file_size = std::stol(s.substr(5));
    }
    EXPECT_EQ(pclose(p), 0);
    return r;
}

void fail_assertion()
{
    testing::internal::CaptureStdout();
    FSM_ASSERT(sizeof(int) == 0);
    testing::internal::GetCapturedStdout();
}

TEST(DeviceRoot, EachProcessHasAFreshFolderWithLog)
{
    ASSERT_FALSE(device_root().empty());
    EXPECT_NE(device_root().find("/kelvo-test-"), std::string::npos) << device_root();
    EXPECT_TRUE(is_folder(device_root() + "/log"));
    const char *env = getenv(kelvo_test::kDeviceRootEnv);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(device_root(), env);
}

TEST(DeviceRoot, FailedAssertionWritesUnderTheRoot)
{
    kelvo_test::AssertFileGuard guard;
    guard.clear();
    fail_assertion();
    EXPECT_GT(file_size(assert_file_path()), 0);
}

TEST(DeviceRoot, ProgramStartedByTheTestSharesItsRoot)
{
    kelvo_test::AssertFileGuard guard;
    guard.clear();
    const ProbeRun r = run_probe("");
    EXPECT_EQ(r.root, device_root());
    EXPECT_GT(r.file_size, 0);
    EXPECT_EQ(file_size(assert_file_path()), r.file_size);  // the child's record is here
    EXPECT_TRUE(is_folder(device_root() + "/log"));         // and the child left it in place
}

TEST(DeviceRoot, ProgramStartedWithoutTheRootMakesAndRemovesItsOwn)
{
    kelvo_test::AssertFileGuard guard;
    guard.clear();
    const ProbeRun r = run_probe(std::string("env -u ") + kelvo_test::kDeviceRootEnv + " ");
    ASSERT_FALSE(r.root.empty());
    EXPECT_NE(r.root, device_root());
    EXPECT_GT(r.file_size, 0);
    EXPECT_FALSE(is_folder(r.root));
    EXPECT_EQ(file_size(assert_file_path()), 0);
}

TEST(DeviceRoot, SetterRefusesNullAndOverlongRootAndKeepsTheRoot)
{
    EXPECT_EQ(fu_test_set_device_root(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_test_set_device_root(std::string(PATH_MAX, 'r').c_str()), FU_ERR_BAD_ARG);
    kelvo_test::AssertFileGuard guard;
    guard.clear();
    fail_assertion();
    EXPECT_GT(file_size(assert_file_path()), 0);
}

}  // namespace
