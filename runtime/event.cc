/*
 * The timed event queue: one list sorted by due time, earliest first, run
 * from the main loop. The queue holds a few dozen entries, so insertion walks
 * the list and running takes from its head.
 */
#include "runtime/event.h"

#include <climits>
#include <cstdlib>

#include "lib/util.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

/* Delays at least this long are spread by eventAddJittered. */
#define EVENT_JITTER_MIN_DELAY 3.0

static EventEntry *eventQueue = nullptr;
static int eventRunId = 0;

void eventAdd(const char *name, EventHandler *func, void *arg, double delay, int weight)
{
    EventEntry *event = (EventEntry *)xcalloc(1, sizeof(EventEntry));
    event->func = func;
    event->arg = arg;
    event->name = name;
    event->when = currentTimeDouble + delay;
    event->weight = weight;
    event->id = eventRunId;
    if (arg)
        cbdataLock(arg);
    debug(41, 7)("eventAdd: Adding '%s', in %f seconds\n", name, delay);
    /* Before the first entry due strictly later, so that equal times keep
     * their queueing order. */
    EventEntry **E = &eventQueue;
    while (*E && (*E)->when <= event->when)
        E = &(*E)->next;
    event->next = *E;
    *E = event;
}

void eventAddJittered(const char *name, EventHandler *func, void *arg, double delay, int weight)
{
    if (delay >= EVENT_JITTER_MIN_DELAY) {
        double third2 = delay * 2.0 / 3.0;
        delay = third2 + drand48() * third2;
    }
    eventAdd(name, func, arg, delay, weight);
}

void eventRun(void)
{
    if (!eventQueue || currentTimeDouble < eventQueue->when)
        return;
    eventRunId++;
    debug(41, 5)("eventRun: RUN ID %d\n", eventRunId);
    int weight = 0;
    while (eventQueue) {
        EventEntry *event = eventQueue;
        if (currentTimeDouble < event->when)
            break;
        if (event->id == eventRunId)
            break; /* queued by a handler of this run */
        if (weight)
            break; /* one heavy event per run */
        eventQueue = event->next;
        if (event->arg) {
            int valid = cbdataValid(event->arg);
            cbdataUnlock(event->arg);
            if (!valid) {
                xfree(event);
                return;
            }
        }
        weight += event->weight;
        debug(41, 5)("eventRun: Running '%s', id %d\n", event->name, event->id);
        event->func(event->arg);
        xfree(event);
    }
}

int eventNextDelay(void)
{
    if (!eventQueue)
        return 10;
    double msec = (eventQueue->when - currentTimeDouble) * 1000.0;
    /* A clock that jumped far must not overflow the conversion. */
    if (msec > INT_MAX)
        return INT_MAX;
    if (msec < INT_MIN)
        return INT_MIN;
    return (int)msec;
}

void eventDelete(EventHandler *func, void *arg)
{
    for (EventEntry **E = &eventQueue; *E; E = &(*E)->next) {
        EventEntry *event = *E;
        if (event->func != func || event->arg != arg)
            continue;
        *E = event->next;
        if (event->arg)
            cbdataUnlock(event->arg);
        xfree(event);
        return;
    }
    warnOrDump("eventDelete: event not found");
}

int eventQueued(EventHandler *func, void *arg)
{
    for (EventEntry *event = eventQueue; event; event = event->next)
        if (event->func == func && event->arg == arg)
            return 1;
    return 0;
}

void eventDump(Packer *p)
{
    packerPrintf(p, "%s\t%s\n", "Operation", "Next Execution");
    for (EventEntry *event = eventQueue; event; event = event->next)
        packerPrintf(p, "%s\t%f seconds\n", event->name, event->when - currentTimeDouble);
}
