/*
 * URN resolution: "urn:" names become requests of their own protocol, which
 * forwarding later resolves through an N2L resolver. The URL parser hands
 * every "urn:" URL here.
 */
#pragma once

#include "http/url.h"

struct request_t;

/* A new, unlinked request for urn (a text that begins with "urn:"): the
 * method, PROTO_URN and the text after "urn:" as its path. Never fails. */
request_t *urnParse(method_t method, const char *urn);
