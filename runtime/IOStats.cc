/*
 * The server-side read statistics record and its counting.
 */
#include "runtime/IOStats.h"

#include "runtime/fatal.h"

iostats IOStats;

int statIOReadBin(int64_t len)
{
    xassert(len > 0);
    int bin = 0;
    // Shifting len - 1 until it is zero counts its bits: 4096 gives 4095 and bin 12, 4097 gives
    // bin 13, and 65536 gives 16, held to 15.
    for (uint64_t v = (uint64_t)(len - 1); v != 0; v >>= 1)
        bin++;
    return bin < IOSTATS_READ_HIST_BINS ? bin : IOSTATS_READ_HIST_BINS - 1;
}

void statIOCountRead(IoReadStats *group, int64_t len)
{
    if (len <= 0)
        return;
    group->reads++;
    group->read_hist[statIOReadBin(len)]++;
}
