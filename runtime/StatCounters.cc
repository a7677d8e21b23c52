/*
 * The live statistics counters record; the manager's statistics module
 * creates its histograms at start-up (statInit).
 */
#include "runtime/StatCounters.h"

StatCounters statCounter;
