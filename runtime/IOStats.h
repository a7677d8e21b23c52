/*
 * Server-side read statistics: per protocol module, how many reads its
 * server connections made and how large they were. The protocol modules
 * count into the record; the manager's "io" page shows it. A record of its
 * own here, so that the protocol modules count without knowing the manager.
 */
#pragma once

#include <cstdint>

/* Bins of a server read-size histogram: bin 0 holds reads of 1 byte, bin k
 * reads of 2^(k-1)+1 to 2^k bytes; larger reads count in the last bin. */
#define IOSTATS_READ_HIST_BINS 16

/* Reads from the server connections of one protocol. */
struct IoReadStats {
    int reads;
    int read_hist[IOSTATS_READ_HIST_BINS];
};

/* Server-side read statistics, one group per protocol module (the "io"
 * page); whois and the tunnel count none. */
struct iostats {
    IoReadStats Http;
    IoReadStats Ftp;
    IoReadStats Gopher;
    IoReadStats Wais;
};
extern iostats IOStats;

/* The read-size bin of a read of len bytes: the significant bits of len - 1,
 * at most IOSTATS_READ_HIST_BINS - 1. REQUIRES: len > 0. */
int statIOReadBin(int64_t len);

/* Counts one read of len bytes from a server connection into group; a
 * failed or empty read (len <= 0) counts nothing. */
void statIOCountRead(IoReadStats *group, int64_t len);
