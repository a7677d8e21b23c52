// The timed event queue: ordering, the one-heavy-event-per-run rule, events
// queued during a run, jitter, deletion and events whose data became invalid.
#include "runtime/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/globals.h"

namespace {

// Shared log of handler calls in the order they ran. SetUp empties it, so a test sees only its own
// entries and not those of events drained by the previous TearDown.
std::vector<std::string> calls;

// Expects data to point to an array whose first element is the label to log. It reads that memory,
// so it relies on eventRun dropping events whose data is invalid.
void record(void *data)
{
    calls.push_back(data ? static_cast<const char *>(static_cast<char **>(data)[0]) : "null");
}

void recordA(void *) { calls.push_back("A"); }
void recordB(void *) { calls.push_back("B"); }
void recordC(void *) { calls.push_back("C"); }

// The static flag limits cbdataInit to one call per process. Each test that registers callback
// data calls this first, so it also works when run alone or in another order.
void cbdataOnce()
{
    static bool done = false;
    if (!done)
        cbdataInit();
    done = true;
}

int requeues = 0;
// Runs three times in total: calls 1 and 2 queue it again, call 3 does not. With a delay of 0 the
// new event is due at once, so only its run id keeps it out of the current run.
void requeueSelf(void *)
{
    calls.push_back("self");
    if (++requeues < 3)
        eventAdd("self", requeueSelf, nullptr, 0.0, 0);
}

// The queue is static in event.cc and outlives each test, so the fixture resets the globals before
// a test and drains the queue after it. Time moves only when a test changes currentTimeDouble.
class EventQueueTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        calls.clear();
        requeues = 0;
        currentTimeDouble = 1000.0;
        // With catchSignals set, warnOrDump logs a warning and returns; with 0 it would abort the
        // test process.
        catchSignals = 1;
        Config.onoff.buffered_logs = 0;
    }

    void TearDown() override
    {
        // Run whatever is left, one heavy event per run.
        for (int i = 0; i < 100 && eventNextDelay() != 10; i++) {
            // The large step makes leftover events overdue, and the bound of 100 rounds stops a
            // handler that keeps queueing itself from looping forever.
            currentTimeDouble += 1e6;
            eventRun();
        }
        EXPECT_EQ(eventNextDelay(), 10) << "queue left non-empty";
    }
};

TEST_F(EventQueueTest, EmptyQueueWaitsTenMillisecondsAndRunsNothing)
{
    EXPECT_EQ(eventNextDelay(), 10);
    eventRun();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(eventQueued(recordA, nullptr), 0);
}

TEST_F(EventQueueTest, EventsRunInTimeOrderAndTiesInQueueingOrder)
{
    eventAdd("C", recordC, nullptr, 3.0, 0);
    eventAdd("A", recordA, nullptr, 1.0, 0);
    eventAdd("B1", recordB, nullptr, 2.0, 0);
    // Uses recordA although it is labelled B2, so that the tie at 2 seconds shows in the log as B
    // before A.
    eventAdd("B2", recordA, nullptr, 2.0, 0);
    EXPECT_EQ(eventNextDelay(), 1000);
    currentTimeDouble += 10.0;
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "A", "C"}));
}

TEST_F(EventQueueTest, NothingRunsBeforeItIsDue)
{
    eventAdd("A", recordA, nullptr, 5.0, 0);
    currentTimeDouble += 4.9;
    eventRun();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(eventNextDelay(), 100);
    currentTimeDouble += 0.1;
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
}

TEST_F(EventQueueTest, OverdueEventGivesNegativeDelay)
{
    eventAdd("A", recordA, nullptr, 1.0, 1);
    currentTimeDouble += 3.0;
    // Due at 1001 and now 1003, so (1001 - 1003) * 1000 = -2000. The event stays queued for
    // TearDown to run.
    EXPECT_EQ(eventNextDelay(), -2000);
}

TEST_F(EventQueueTest, OneHeavyEventEndsTheRun)
{
    eventAdd("A", recordA, nullptr, 0.0, 0);
    eventAdd("B", recordB, nullptr, 0.0, 1);
    // C is due as well, but B has raised the run's weight to 1, so the loop stops before taking C.
    eventAdd("C", recordC, nullptr, 0.0, 0);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(EventQueueTest, TwoHeavyEventsNeedTwoRuns)
{
    eventAdd("A", recordA, nullptr, 0.0, 1);
    eventAdd("B", recordB, nullptr, 0.0, 1);
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
}

TEST_F(EventQueueTest, EventQueuedDuringARunWaitsForTheNextRun)
{
    eventAdd("self", requeueSelf, nullptr, 0.0, 0);
    eventRun();
    EXPECT_EQ(calls.size(), 1u);
    // The requeued event carries the previous run's id; eventRun has now raised the counter, so
    // the ids differ and it may run.
    eventRun();
    EXPECT_EQ(calls.size(), 2u);
    eventRun();
    EXPECT_EQ(calls.size(), 3u);
    eventRun();
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(EventQueueTest, JitterSpreadsLongDelaysOnly)
{
    eventAddJittered("short", recordA, nullptr, 2.9, 0);
    // The tolerance of 1 allows for the conversion to int, which may cut a value just under 2900
    // down to 2899.
    EXPECT_NEAR(eventNextDelay(), 2900, 1) << "below 3 s the delay is kept";
    eventDelete(recordA, nullptr);

    int lo = 1 << 30, hi = 0;
    for (int i = 0; i < 300; i++) {
        eventAddJittered("long", recordB, nullptr, 3600.0, 0);
        int d = eventNextDelay();
        // Emptying the queue each round keeps the new event at the head, where eventNextDelay
        // reads its delay.
        eventDelete(recordB, nullptr);
        // Two thirds of 3600 s is 2400 s, and drand48, in [0, 1), adds less than another 2400 s,
        // giving 2400000 up to but not including 4800000 ms.
        ASSERT_GE(d, 2400000);
        ASSERT_LT(d, 4800000);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_LT(lo, 2800000) << "the spread should reach the lower third";
    EXPECT_GT(hi, 4400000) << "the spread should reach the upper third";
}

TEST_F(EventQueueTest, DeleteRemovesOneMatchingEvent)
{
    eventAdd("A1", recordA, nullptr, 5.0, 0);
    eventAdd("B", recordB, nullptr, 5.0, 0);
    eventAdd("A2", recordA, nullptr, 6.0, 0);
    // The list is A1, B, A2. Only the first match, A1, is unlinked, so recordA is still queued
    // through A2 and B now heads the list.
    eventDelete(recordA, nullptr);
    EXPECT_EQ(eventQueued(recordA, nullptr), 1);
    EXPECT_EQ(eventQueued(recordB, nullptr), 1);
    EXPECT_EQ(eventNextDelay(), 5000);
    eventDelete(recordA, nullptr);
    EXPECT_EQ(eventQueued(recordA, nullptr), 0);
    currentTimeDouble += 10;
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"B"}));
}

TEST_F(EventQueueTest, DeletingAMissingEventWarns)
{
    debugInit(nullptr, "ALL,1");
    testing::internal::CaptureStderr();
    eventDelete(recordC, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("| WARNING: eventDelete: event not found\n"), std::string::npos) << err;
}

TEST_F(EventQueueTest, EventWithInvalidDataIsDroppedAndEndsTheRun)
{
    cbdataOnce();
    char **gone = static_cast<char **>(xcalloc(1, sizeof(char *)));
    char **kept = static_cast<char **>(xcalloc(1, sizeof(char *)));
    gone[0] = const_cast<char *>("gone");
    kept[0] = const_cast<char *>("kept");
    cbdataAdd(gone, cbdataXfree, 0);
    cbdataAdd(kept, cbdataXfree, 0);
    // Taken with both blocks registered, as the baseline for the counts below.
    int registered = cbdataCount;

    eventAdd("gone", record, gone, 0.0, 0);
    eventAdd("kept", record, kept, 0.0, 0);
    eventAdd("plain", recordA, nullptr, 0.0, 0);
    EXPECT_EQ(eventQueued(record, gone), 1);
    EXPECT_EQ(eventQueued(record, kept), 1);
    cbdataFree(gone); // still locked by its event
    EXPECT_EQ(cbdataCount, registered);

    eventRun();
    EXPECT_TRUE(calls.empty()) << "the run ends at the dropped event";
    EXPECT_EQ(cbdataCount, registered - 1) << "the event's lock was released";
    // Both remaining events have weight 0, so one run takes them together.
    eventRun();
    EXPECT_EQ(calls, (std::vector<std::string>{"kept", "A"}));
    // The event's lock went when it ran, so this free removes the entry at once.
    cbdataFree(kept);
    EXPECT_EQ(cbdataCount, registered - 2);
}

TEST_F(EventQueueTest, DeletedEventReleasesItsLock)
{
    cbdataOnce();
    char **data = static_cast<char **>(xcalloc(1, sizeof(char *)));
    cbdataAdd(data, cbdataXfree, 0);
    int registered = cbdataCount;
    eventAdd("x", record, data, 1.0, 0);
    cbdataFree(data);
    EXPECT_EQ(cbdataCount, registered);
    // The match compares pointers only, so data already given to cbdataFree is still found;
    // dropping the last lock then removes its entry.
    eventDelete(record, data);
    EXPECT_EQ(cbdataCount, registered - 1);
}

} // namespace
