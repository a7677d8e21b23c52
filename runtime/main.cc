// Program entry of the brelk server; the start-up sequence lives in the
// process core and is called from here.
#include <cstdio>
#include "build_config.h"

int main()
{
    std::printf("Brelk Cache: Version %s\n", BRELK_VERSION);
    return 0;
}
