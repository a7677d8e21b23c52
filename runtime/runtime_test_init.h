/*
 * Set-up shared by the unit-test fixtures that bring up the runtime's
 * registries: callback data and the memory pools are created once per test
 * program, whichever fixtures the program combines (a second creation
 * would drop the first registries and leak them).
 */
#pragma once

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
