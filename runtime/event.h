/*
 * The timed event queue: functions to run later, for periodic maintenance,
 * deferred steps and the final shutdown step. The main loop calls eventRun()
 * once per turn and waits in the select loop at most eventNextDelay() ms.
 * Times come from currentTimeDouble; the queue never reads the clock.
 */
#pragma once

struct Packer;

typedef void EventHandler(void *data);

/* One queued event; the queue is a list sorted by when, ties in queueing
 * order. */
struct EventEntry {
    EventHandler *func;
    void *arg;           /* callback data or none; locked while queued */
    const char *name;    /* label owned by the caller, not copied */
    double when;         /* absolute time to run */
    EventEntry *next;
    int weight;          /* 0 light step; above 0 at most one per run */
    int id;              /* eventRunId at queueing time */
};

/* Queues func(arg) delay seconds from now. A non-null arg must be registered
 * callback data; it is locked until the event runs or is deleted, and the
 * event is dropped when arg has become invalid by then. name must live as
 * long as the event. Never calls func before returning. */
void eventAdd(const char *name, EventHandler *func, void *arg, double delay, int weight);

/* As eventAdd, but a delay of 3 s or more is spread uniformly over
 * [2/3, 4/3) of itself. */
void eventAddJittered(const char *name, EventHandler *func, void *arg, double delay, int weight);

/* Runs the due events: every due event of weight 0 and at most one of weight
 * above 0, never one queued during this run. Events with invalid data are
 * dropped and end the run. */
void eventRun(void);

/* Milliseconds until the first event is due (negative when overdue); 10 when
 * the queue is empty. */
int eventNextDelay(void);

/* Removes the first queued event with this func and arg (pointer equality);
 * warnOrDump("eventDelete: event not found") when there is none. */
void eventDelete(EventHandler *func, void *arg);

/* 1 when an event with this func and arg is queued, else 0. */
int eventQueued(EventHandler *func, void *arg);

/* The page "events". */
void eventDump(Packer *p);
