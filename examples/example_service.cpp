// Example service: a small application of the library.
#include "fsmutils.h"

#include <cstdio>

int main()
{
    std::printf("example service: engine not available yet\n");
    return 0;
}
