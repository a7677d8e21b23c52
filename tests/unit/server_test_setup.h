/*
 * What the tests that fetch through the whole server add to the forwarding
 * fixture (forward/fwd_test_setup.h): the rows of the protocol table, those
 * of the protocol floor and the cache manager's, as the main program fills
 * them at start-up.
 */
#pragma once

#include "manager/cache_manager.h"
#include "origins/protocols.h"

/* Once per program. */
inline void serverTestProtocols(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    quelmarInit();
    protocolsInit();
}
