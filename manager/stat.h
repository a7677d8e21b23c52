/*
 * Statistics counters: the minute and hour snapshots of the live record
 * (both in runtime/StatCounters.h) taken by the "statAvgTick" event, the
 * values derived from them (rates, hit ratios, CPU usage, median service
 * times) and the pages "counters", "5min" and "60min".
 */
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "runtime/StatCounters.h"
#include "runtime/StatHist.h"
#include "runtime/tools.h"

struct Packer;

/* Kinds of get_median_val. */
enum {
    MEDIAN_HTTP = 0,
    MEDIAN_ICP_QUERY = 1,
    MEDIAN_DNS = 2,
    MEDIAN_HIT = 3,
    MEDIAN_MISS = 4,
    MEDIAN_NM = 5,
    MEDIAN_NH = 6
};

/* Start-up, after the cache manager: initialises the live record and every
 * snapshot, queues "statAvgTick" in 60 s and registers the pages. */
void statInit(void);

/* The event "statAvgTick": queues itself in 60 s, samples the resource usage
 * and shifts the live record into the minute (and every 60th time the hour)
 * ring. */
void statAvgTick(void *notused);

/* The record helpers statCountersInit, statCountersClean and
 * statCountersCopy are in runtime/StatCounters.h. */

/* Derived values over the last `minutes` minutes (REQUIRES minutes < 61). */
double statRequestHitRatio(int minutes);
double statByteHitRatio(int minutes);
double statCPUUsage(int minutes);

/* Median over `interval` minutes (cut to 60, REQUIRES interval > 0) of the
 * histogram of kind `which` (MEDIAN_*), in its own unit; 0 for an unknown
 * kind. */
double get_median_val(int interval, int which);

/* Averaged counters between minute slot 0 and minute slot `minutes` (cut to
 * 60) or hour slot `hours` (cut to 71); exactly one of the two above 0. */
void statAvgDump(Packer *p, int minutes, int hours);

/* The live counters (the "counters" page). */
void statCountersDump(Packer *p);
