/*
 * The body of a message built in memory, held in a MemBuf that the body
 * owns from httpBodySet until httpBodyClean.
 */
#pragma once

#include "runtime/MemBuf.h"

struct Packer;

struct HttpBody {
    MemBuf mb; /* the null MemBuf when there is no body */
};

void httpBodyInit(HttpBody *body);
/* Frees the buffer unless it is the null MemBuf. REQUIRES: body. */
void httpBodyClean(HttpBody *body);
/* Takes over *mb (the caller must not free its copy).
 * REQUIRES: the body is empty. */
void httpBodySet(HttpBody *body, MemBuf *mb);
/* Appends the body bytes, when there are any. REQUIRES: body && p. */
void httpBodyPackInto(const HttpBody *body, Packer *p);
