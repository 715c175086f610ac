// Started by test_device_root: fails one assertion and prints its device root
// and the size of its assertion file afterwards.
#include <sys/stat.h>

#include <cstdio>

#include "fsmutils.h"
#include "test_env.h"

int main()
{
    FSM_ASSERT(sizeof(int) == 0);
    const std::string file = kelvo_test::device_root() + "/log/assert-backtrace";
    struct stat st;
    long size = stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    std::printf("root=%s\nfile=%ld\n", kelvo_test::device_root().c_str(), size);
    return 0;
}
