/*
 * Keeps the rows in an array indexed by scheme, with a parallel flag array telling which are set;
 * lookups test the flag, and protocolCachable falls back to the request method.
 */
#include "http/protocol_table.h"

#include "http/HttpRequest.h"
#include "runtime/fatal.h"

static ProtocolRow protocolRows[PROTO_MAX];
static bool protocolRowSet[PROTO_MAX];
static ProtocolStart *protocolNeighbour = nullptr;

void protocolRegister(const ProtocolRow &row)
{
    xassert(row.scheme > PROTO_NONE && row.scheme < PROTO_MAX);
    protocolRows[row.scheme] = row;
    protocolRowSet[row.scheme] = true;
}

const ProtocolRow *protocolRowOf(protocol_t protocol)
{
    if (protocol <= PROTO_NONE || protocol >= PROTO_MAX || !protocolRowSet[protocol])
        return nullptr;
    // Points into the table, so a later protocolRegister of this scheme shows through it.
    return &protocolRows[protocol];
}

int protocolCachable(const request_t *request, const char *url)
{
    const ProtocolRow *row = protocolRowOf(request->protocol);
    if (row && row->cachable)
        return row->cachable(request, url);
    return request->method != METHOD_CONNECT && request->method != METHOD_TRACE;
}

void protocolSetNeighbourStart(ProtocolStart *start)
{
    protocolNeighbour = start;
}

ProtocolStart *protocolNeighbourStart(void)
{
    return protocolNeighbour;
}

void protocolTableClear(void)
{
    // Old row contents stay in place, but with its flag off protocolRowOf no longer returns a row.
    for (int i = 0; i < PROTO_MAX; i++)
        protocolRowSet[i] = false;
    protocolNeighbour = nullptr;
}
