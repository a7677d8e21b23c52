/*
 * Operations on whole messages: finding the header block in a message text,
 * deciding whether the connection stays open after a message, and telling
 * the fields that frame it.
 */
#pragma once

#include "http/HttpHeader.h"

enum HttpMsgParseState { psAwaitingStartLine = 0, psAwaitingHeaders = 1, psParsed = 2 };

/*
 * Finds the header block at *parse_start (a terminated text): on success
 * [*blk_start, *blk_end) holds the header lines with their line ends, and
 * *parse_start moves past the empty line that ends the block; returns 1.
 * A text that begins with a line end has no header lines (an empty block).
 * Returns 0, moving nothing, while the block is not complete.
 */
int httpMsgIsolateHeaders(const char **parse_start, const char **blk_start, const char **blk_end);

/* 1 when the connection may stay open after a message of this version and
 * header: from 1.1 on unless "close" is named; before, only with
 * "keep-alive" and never for 3.x Mozilla/Netscape agents without Via. */
int httpMsgIsPersistent(float http_ver, const HttpHeader *hdr);

/* 1 for the name of a field that says where a message ends (Content-Length,
 * Transfer-Encoding), case ignored: a Connection list that names one does
 * not take it away, or the next message on the connection would be read
 * as the rest of this one. REQUIRES: name. */
int httpMsgIsFramingName(const char *name);
