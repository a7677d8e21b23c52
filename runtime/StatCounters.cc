/*
 * The live statistics counters record and its snapshot rings; the manager's
 * statistics module creates their histograms at start-up (statInit) and
 * fills the rings.
 */
#include "runtime/StatCounters.h"

StatCounters statCounter;
StatCounters CountHist[N_COUNT_HIST];
StatCounters CountHourHist[N_COUNT_HOUR_HIST];
int NCountHist = 0;
int NCountHourHist = 0;

int statRequestsLast5Min(void)
{
    return statCounter.client_http.requests - CountHist[5].client_http.requests;
}
