/*
 * URN resolution: turning "urn:" names into requests.
 */
#include "proxy/urn.h"

#include "http/HttpRequest.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

request_t *urnParse(method_t method, const char *urn)
{
    xassert(urn);
    debug(50, 5)("urnParse: %s\n", urn);
    return requestCreate(method, PROTO_URN, urn + 4);
}
