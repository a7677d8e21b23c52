/*
 * Set-up shared by the unit-test fixtures that bring up the runtime's
 * registries: callback data and the memory pools are created once per test
 * program, whichever fixtures the program combines (a second creation
 * would drop the first registries and leak them). Also the reader of the
 * temporary files the fixtures capture the cache log in.
 */
#pragma once

#include <cstdio>
#include <string>

#include "runtime/cbdata.h"
#include "runtime/mem.h"

inline void runtimeTestInitOnce(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cbdataInit();
    memInit();
}

/* Everything written to f so far; f stays open, positioned at its end. */
inline std::string testReadCapture(FILE *f)
{
    fflush(f);
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fseek(f, 0, SEEK_END);
    return text;
}
