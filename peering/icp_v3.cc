/*
 * Version 3 of ICP: queries are answered like version 2 ones, without the
 * source-RTT data and the reachability test, and the answers are version 2
 * messages. Debug section 12.
 */
#include "peering/icp_private.h"
#include "peering/icp_v2.h"

static const IcpVersionRules IcpV3Rules = {"icpHandleIcpV3: ", 0};

void icpHandleIcpV3(int fd, const struct sockaddr_in *from, const char *buf, int len)
{
    icpHandleMessage(fd, from, buf, len, &IcpV3Rules);
}
