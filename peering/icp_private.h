/*
 * What the two ICP versions' handlers (peering/icp_v2.cc, icp_v3.cc) share:
 * the rules that differ between them and the common handling of one
 * datagram. Only those files include it; everyone else uses
 * peering/icp_v2.h.
 */
#pragma once

#include <netinet/in.h>

/* What differs between the handling of version 2 and version 3 queries. */
struct IcpVersionRules {
    const char *prefix;       /* "icpHandleIcpV2: " or "icpHandleIcpV3: " */
    int measures;             /* source-RTT and reachability steps run */
};

/* Checks and handles one datagram by the rules of its version. */
void icpHandleMessage(int fd, const struct sockaddr_in *from, const char *buf, int len,
                      const IcpVersionRules *rules);
