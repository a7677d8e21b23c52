// Store clients: readers at different offsets get exactly the appended
// bytes, a reader asking again from inside its callback is served by the
// zero-delay event, late joiners, the forwarding header wait, unregistering
// with a copy outstanding, and the quick-abort rules.
#include "runtime/StatCounters.h"
#include "store/store_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "store/store_test_setup.h"

namespace {

// Runs the store client functions against entries built in each test, with small reader objects
// whose address serves as callback data. A Reader collects what its callback receives and may ask
// again from there, so its string can be compared with the bytes appended. Appending or completing
// an entry wakes waiting readers, and storeTestRunEvents then serves the copies asked for inside
// callbacks. Tests give up their lock on an entry last, after unregistering its readers. The
// quick-abort tests set sizes and flags by hand and store no data.
std::string pattern(size_t n, size_t start = 0)
{
    std::string s(n, '\0');
    // The letters repeat every 26 bytes, so data shifted by 1 to 25 bytes shows up as a mismatch.
    // pattern(3, 25) gives "ZAB".
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('A' + (start + i) % 26);
    return s;
}

/* Compares without printing kilobytes of pattern on failure. */
::testing::AssertionResult sameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    // When one string is a prefix of the other, the loop stops at the shorter length, and that is
    // the offset reported.
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at offset " << i;
}

/* A reader that collects what it is given and asks for more each time, as
 * the client side does, with a buffer of its own size. */
struct Reader {
    StoreEntry *e = nullptr;
    size_t bufsize = 4096;
    // Added to got.size() to find the next offset, since got holds just the bytes from here on.
    int64_t start_offset = 0;
    std::vector<char> buf;
    std::string got;
    int calls = 0;
    int in_callback = 0;
    int nested = 0;     /* callbacks entered while already in one */
    // Starts at a value that is neither 0 nor -1, so a reader not yet called back cannot pass for
    // one that ended or failed.
    ssize_t last = 99;  /* size of the last callback */
    bool again = true;  /* ask for the next copy from inside the callback */
    bool done = false;

    void start(StoreEntry *entry, int64_t offset = 0)
    {
        e = entry;
        start_offset = offset;
        // Sized before the first request, because the store writes through buf.data() later.
        // Resizing buf with a copy outstanding would leave the store with a stale pointer.
        buf.assign(bufsize, '\0');
        storeClientRegister(e, this);
        next(offset);
    }
    // Seen and wanted offset are the same: the reader has everything before offset and wants what
    // follows, so it waits when offset is the end of the data so far.
    void next(int64_t offset) { storeClientCopy(e, offset, offset, bufsize, buf.data(), callback, this); }
    static void callback(void *data, char *b, ssize_t size)
    {
        Reader *r = (Reader *)data;
        // Checked before the depth is raised, so the outermost callback does not count. Any value
        // above 0 means that a copy was delivered recursively instead of through the event.
        if (r->in_callback)
            r->nested++;
        r->in_callback++;
        r->calls++;
        r->last = size;
        if (size > 0) {
            r->got.append(b, (size_t)size);
            // At this point the store is still inside storeClientCopy2 for this reader, so the new
            // request is queued as an event and not served at once.
            if (r->again)
                r->next(r->start_offset + (int64_t)r->got.size());
        } else {
            // Size 0 and size -1 both end the reading; last tells them apart.
            r->done = true;
        }
        r->in_callback--;
    }
};

class StoreClientTest : public ::testing::Test {
  protected:
    void SetUp() override { storeTestInit(); }
    void TearDown() override
    {
        // Queued copy events refer to client records, so they are run before the entries are
        // dropped.
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
    StoreEntry *create(const char *url)
    {
        request_flags f = {};
        // Without this flag on its request, CheckQuickAbort2 would abort an entry whatever its
        // sizes.
        f.cachable = 1;
        f.hierarchical = 1;
        return storeCreateEntry(url, url, f, METHOD_GET);
    }
};

TEST_F(StoreClientTest, ReadersAtDifferentOffsetsGetExactlyTheAppendedBytes)
{
    StoreEntry *e = create("http://readers/");
    std::string body = pattern(50000);
    struct Spec {
        // The buffers range from 7 bytes to more than the whole body. The reader starting at 20000
        // has to wait through the first appends until that offset is passed.
        size_t bufsize;
        int64_t start;
    } specs[] = {{4096, 0}, {1000, 0}, {7, 123}, {4096, 20000}, {100000, 0}};
    // Created at full size, because the address of each element becomes its callback data and must
    // not move while it is registered.
    std::vector<Reader> readers(sizeof(specs) / sizeof(specs[0]));
    for (size_t i = 0; i < readers.size(); i++) {
        readers[i].bufsize = specs[i].bufsize;
        readers[i].start(e, specs[i].start);
    }
    // The type is fixed at registration: the first reader finds nclients at 1 and becomes a memory
    // client, the next finds 2 and becomes a disk client.
    EXPECT_EQ(readers[0].e->mem_obj->clients->type, STORE_MEM_CLIENT);
    EXPECT_EQ(readers[0].e->mem_obj->clients->next->type, STORE_DISK_CLIENT);
    // odd-sized appends, so copies straddle appends and pages
    size_t pos = 0;
    // The sizes add up to 40206, so the append after the loop brings the last 9794 of the 50000
    // bytes. The first two end exactly at 4096, the third one byte past 8192.
    for (size_t n : {1, 4095, 4097, 3000, 13, 9000, 20000}) {
        storeAppend(e, body.data() + pos, (int64_t)n);
        pos += n;
        // An append answers a waiting reader with one copy at most; the further copies it asks for
        // from its callback need the events.
        storeTestRunEvents();
    }
    storeAppend(e, body.data() + pos, (int64_t)(body.size() - pos));
    storeComplete(e);
    storeTestRunEvents();
    for (size_t i = 0; i < readers.size(); i++) {
        const Reader &r = readers[i];
        std::string want = body.substr((size_t)specs[i].start);
        EXPECT_EQ(r.got.size(), want.size()) << "reader " << i;
        EXPECT_TRUE(sameBytes(r.got, want)) << "reader " << i;
        EXPECT_TRUE(r.done) << "reader " << i;
        // The last callback has to be the end marker of size 0, not a piece of data or an error.
        EXPECT_EQ(r.last, 0) << "reader " << i;
        EXPECT_EQ(r.nested, 0) << "reader " << i;
        EXPECT_EQ(storeUnregister(e, (void *)&readers[i]), 1);
    }
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, CopyFromInsideTheCallbackIsServedByTheEvent)
{
    StoreEntry *e = create("http://reentry/");
    std::string body = pattern(10000);
    storeAppend(e, body.data(), 4000);
    Reader r;
    r.bufsize = 1000;
    r.start(e);
    // the first copy came at once; the one asked inside it waits for the event
    EXPECT_EQ(r.calls, 1);
    EXPECT_TRUE(sameBytes(r.got, body.substr(0, 1000)));
    // The client record itself is the event's argument, and the reader is alone on the list, so
    // the head is the record to look for.
    EXPECT_EQ(eventQueued(storeClientCopyEvent, e->mem_obj->clients), 1);
    // One run serves one copy. The request made inside that copy's callback is queued again, so
    // the count goes from 1 to 2 and no further.
    eventRun();
    EXPECT_EQ(r.calls, 2);
    // Drains the rest of the first 4000 bytes. The reader then asks from 4000 with nothing beyond
    // it, and its request stays outstanding.
    storeTestRunEvents();
    EXPECT_TRUE(sameBytes(r.got, body.substr(0, 4000)));
    EXPECT_EQ(r.nested, 0);
    EXPECT_FALSE(r.done); // waiting for more
    storeAppend(e, body.data() + 4000, 6000);
    storeTestRunEvents();
    storeComplete(e);
    storeTestRunEvents();
    EXPECT_TRUE(sameBytes(r.got, body));
    EXPECT_TRUE(r.done);
    storeUnregister(e, &r);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, WaitingCopyIsAnsweredByTheNextAppend)
{
    StoreEntry *e = create("http://wait/");
    Reader r;
    r.again = false;
    r.start(e);
    // Nothing has been appended, so seen_offset 0 is already at inmem_hi 0 and the request waits.
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(storeClientCopyPending(e, &r), 1);
    // The waiting copy is answered inside the append itself, so no events have to be run before
    // the checks.
    storeAppend(e, "abc", 3);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.got, "abc");
    EXPECT_EQ(storeClientCopyPending(e, &r), 0);
    // seen_offset at inmem_hi: the copy waits even though it asks for offset 0
    storeClientCopy(e, 3, 0, r.bufsize, r.buf.data(), Reader::callback, &r);
    EXPECT_EQ(r.calls, 1);
    // Now 5 bytes are held and 3 were seen, so the copy goes ahead from offset 0. It delivers
    // "abcde" after the earlier "abc".
    storeAppend(e, "de", 2);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(r.got, "abcabcde");
    storeUnregister(e, &r);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, LateJoinerOfAPendingObjectStartsFromTheBeginning)
{
    StoreEntry *e = create("http://late/");
    std::string body = pattern(30000);
    Reader first;
    first.start(e);
    storeAppend(e, body.data(), 6000);
    storeTestRunEvents();
    Reader late;
    late.start(e);
    storeTestRunEvents();
    EXPECT_TRUE(sameBytes(late.got, body.substr(0, 6000)));
    // The object is completed before the events run, so readers still catching up must get all
    // remaining bytes before they are told of the end.
    storeAppend(e, body.data() + 6000, 24000);
    storeComplete(e);
    storeTestRunEvents();
    EXPECT_TRUE(sameBytes(first.got, body));
    EXPECT_TRUE(sameBytes(late.got, body));
    EXPECT_TRUE(late.done);
    // a reader joining the complete object reads from memory, from the start
    Reader after;
    after.start(e);
    storeTestRunEvents();
    // For a complete entry, storeClientType chooses memory only when inmem_lo is 0 and inmem_hi is
    // above 0. The check therefore also shows that the first bytes are still held.
    EXPECT_EQ(e->mem_obj->clients->next->next->type, STORE_MEM_CLIENT);
    EXPECT_TRUE(sameBytes(after.got, body));
    EXPECT_TRUE(after.done);
    storeUnregister(e, &first);
    storeUnregister(e, &late);
    storeUnregister(e, &after);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, HeaderWaitHoldsReadersBack)
{
    StoreEntry *e = create("http://hdrwait/");
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    storeAppend(e, "HTTP/1.0 200 OK\r\n\r\nbody", 23);
    Reader r;
    r.start(e);
    // The append finds a waiting reader, but storeClientCopy2 returns at the flag and leaves the
    // request in place.
    storeAppend(e, "more", 4);
    storeTestRunEvents();
    EXPECT_EQ(r.calls, 0);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    // forwarding wakes the readers after clearing the flag; an empty append does
    storeAppend(e, "", 0);
    storeTestRunEvents();
    EXPECT_EQ(r.got, "HTTP/1.0 200 OK\r\n\r\nbodymore");
    storeUnregister(e, &r);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, DelayedSendingWakesReadersAtTheFlush)
{
    StoreEntry *e = create("http://buffered/");
    Reader r;
    r.start(e);
    storeBuffer(e);
    // The reader is already waiting, so without the buffering this append would answer it with the
    // first line alone.
    storeAppendPrintf(e, "line %d\n", 1);
    storeAppendPrintf(e, "line %d\n", 2);
    EXPECT_EQ(r.calls, 0);
    storeBufferFlush(e);
    storeTestRunEvents();
    EXPECT_EQ(r.got, "line 1\nline 2\n");
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_DELAY_SENDING));
    storeUnregister(e, &r);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, EndOfACompleteObject)
{
    StoreEntry *e = create("http://end/");
    std::string body = pattern(1000);
    storeAppend(e, body.data(), 1000);
    // a reader that stays keeps the object's pages in memory for the others
    Reader holder;
    holder.again = false;
    // The holder registers without asking for a copy, so its offset stays 0. As a memory client it
    // keeps storeLowestMemReaderOffset at 0.
    storeClientRegister(e, &holder);
    storeComplete(e);
    struct Case {
        int64_t offset;
        ssize_t size;
    } cases[] = {{1000, 0}, {2000, 0}, {999, 1}, {0, 1000}};
    for (const Case &c : cases) {
        Reader r;
        r.again = false;
        r.start(e, c.offset);
        EXPECT_EQ(r.calls, 1) << c.offset;
        EXPECT_EQ(r.last, c.size) << c.offset;
        // The holder is still registered, so no reader leaving here is the last one.
        storeUnregister(e, &r);
    }
    storeUnregister(e, &holder);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, UnregisterWithACopyOutstandingCallsBackWithMinusOne)
{
    StoreEntry *e = create("http://unreg/");
    Reader r;
    r.start(e);
    Reader other;
    other.again = false;
    other.start(e);
    // The entry is empty, so the request is still waiting. This is the state in which
    // unregistering owes the reader a -1.
    ASSERT_EQ(storeClientCopyPending(e, &r), 1);
    EXPECT_EQ(storeUnregister(e, &r), 1);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.last, -1);
    EXPECT_EQ(storePendingNClients(e), 1);
    EXPECT_EQ(storeClientListSearch(e->mem_obj, &r), nullptr);
    // The reader is no longer in the index, so a second call finds nothing, returns 0 and makes no
    // callback.
    EXPECT_EQ(storeUnregister(e, &r), 0);
    // registering twice under one pointer changes nothing
    storeClientRegister(e, &other);
    EXPECT_EQ(storePendingNClients(e), 1);
    // An abort ends the object: the waiting reader hears 0, as at a normal end, and not the -1 of
    // unregistering.
    storeAbort(e);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(other.last, 0);
    storeUnregister(e, &other);
    storeUnlockObject(e);
}

/* The readers of an object in their order of registration. */
std::vector<const void *> readerOrder(const StoreEntry *e)
{
    std::vector<const void *> order;
    const store_client *last = nullptr;
    for (const store_client *sc = e->mem_obj->clients; sc; sc = sc->next) {
        // Checks the backward links along the way: the first client has no predecessor, and each
        // later one must point at the client just passed.
        EXPECT_EQ(sc->prev, last);
        last = sc;
        order.push_back(sc->callback_data);
    }
    // Holds for an empty list too, where last and the tail are both null.
    EXPECT_EQ(e->mem_obj->clients_tail, last);
    return order;
}

TEST_F(StoreClientTest, ManyReadersOfTwoObjectsAreEachFoundAndKeepTheirOrder)
{
    // more readers than slots of the reader index, one callback data reading
    // both objects, readers leaving from the head, the middle and the tail
    StoreEntry *a = create("http://many-a/");
    StoreEntry *b = create("http://many-b/");
    // With 5000 readers of one object and 4096 slots, at least one chain must hold several
    // readers, so searching and removing within a chain are exercised.
    std::vector<Reader> readers(5000);
    std::vector<const void *> want_a, want_b;
    for (size_t i = 0; i < readers.size(); i++) {
        readers[i].again = false;
        readers[i].start(a);
        want_a.push_back(&readers[i]);
        if (i % 2 == 0) {
            // Registered on b without a request, so these records have no callback, and nothing
            // that happens to a can answer them.
            storeClientRegister(b, &readers[i]);
            want_b.push_back(&readers[i]);
        }
    }
    storeClientRegister(a, &readers[7]);
    EXPECT_EQ(storePendingNClients(a), 5000);
    EXPECT_EQ(storePendingNClients(b), 2500);
    for (size_t i = 0; i < readers.size(); i++) {
        const store_client *sc = storeClientListSearch(a->mem_obj, &readers[i]);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->callback_data, &readers[i]);
        EXPECT_EQ(sc->entry, a);
        EXPECT_EQ(storeClientCopyPending(a, &readers[i]), 1);
        const store_client *sb = storeClientListSearch(b->mem_obj, &readers[i]);
        // Odd readers are registered on a alone. Finding one through b would mean that the search
        // matched the callback data without the MemObject.
        EXPECT_EQ(sb != nullptr, i % 2 == 0);
        if (sb) {
            EXPECT_EQ(sb->entry, b);
        }
    }
    EXPECT_EQ(readerOrder(a), want_a);
    EXPECT_EQ(readerOrder(b), want_b);
    // The head, a middle reader, the tail, and then 4998, which became the tail when 4999 left.
    for (size_t i : {size_t(0), size_t(2500), size_t(4999), size_t(4998)}) {
        EXPECT_EQ(storeUnregister(a, &readers[i]), 1);
        // Each of the four was still waiting for data, so leaving calls it back with -1.
        EXPECT_EQ(readers[i].last, -1);
        want_a.erase(std::find(want_a.begin(), want_a.end(), &readers[i]));
    }
    EXPECT_EQ(readerOrder(a), want_a);
    EXPECT_EQ(readerOrder(b), want_b);
    // the tail is kept: a reader joining after the last one left comes last
    readers[4999].start(a);
    want_a.push_back(&readers[4999]);
    EXPECT_EQ(readerOrder(a), want_a);
    // one append answers every waiting reader of a, none of b
    storeAppend(a, "x", 1);
    size_t answered = 0;
    for (const Reader &r : readers)
        answered += r.got == "x";
    // Four readers left and one came back, so 4997 are answered.
    EXPECT_EQ(answered, want_a.size());
    for (Reader &r : readers) {
        // Readers that left earlier, and the odd ones on b, are not found; those calls return 0
        // and change nothing.
        storeUnregister(a, &r);
        storeUnregister(b, &r);
    }
    EXPECT_EQ(a->mem_obj->clients, nullptr);
    EXPECT_EQ(a->mem_obj->clients_tail, nullptr);
    EXPECT_EQ(storePendingNClients(b), 0);
    storeUnlockObject(a);
    storeUnlockObject(b);
}

TEST_F(StoreClientTest, ObjectDestroyedWithAReaderLeavesNoneInTheIndex)
{
    // the entry lets go of its MemObject before the readers are forgotten
    StoreEntry *e = create("http://destroyed/");
    Reader r;
    r.again = false;
    r.start(e);
    destroy_MemObject(e);
    // The new MemObject may get the address of the old one. A record left in the index would then
    // match on both the callback data and the MemObject.
    storeCreateMemObject(e, "http://destroyed/", nullptr);
    EXPECT_EQ(storeClientListSearch(e->mem_obj, &r), nullptr);
    EXPECT_EQ(storeClientCopyPending(e, &r), 0);
    storeClientRegister(e, &r);
    // The new MemObject starts its own count, so the reader forgotten with the old one is not
    // included.
    EXPECT_EQ(storePendingNClients(e), 1);
    EXPECT_EQ(storeUnregister(e, &r), 1);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, FirstReaderLeavingDropsTheFetchConnection)
{
    StoreEntry *e = create("http://fd/");
    Reader a, b;
    a.again = b.again = false;
    a.start(e);
    b.start(e);
    // The number is just stored for the checks below; the test opens no connection.
    e->mem_obj->fd = 12;
    // b is not at the head of the list, so its leaving does not touch fd. a is the head, and its
    // leaving sets fd to -1.
    storeUnregister(e, &b);
    EXPECT_EQ(e->mem_obj->fd, 12);
    storeUnregister(e, &a);
    EXPECT_EQ(e->mem_obj->fd, -1);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, CallbackMayUnregisterItselfDuringTheWalk)
{
    StoreEntry *e = create("http://selfunreg/");
    struct Quitter {
        StoreEntry *e;
        char buf[64];
        int calls = 0;
        static void cb(void *data, char *, ssize_t)
        {
            Quitter *q = (Quitter *)data;
            q->calls++;
            // The request was cleared before this callback ran, so storeUnregister finds none
            // outstanding and does not call back again. That keeps calls at 1.
            storeUnregister(q->e, q);
        }
    } q1{e}, q2{e};
    Reader keep;
    keep.again = false;
    storeClientRegister(e, &q1);
    storeClientRegister(e, &q2);
    keep.start(e);
    // Nothing is stored yet, so both requests wait and are answered in one walk of InvokeHandlers
    // during the append.
    storeClientCopy(e, 0, 0, sizeof(q1.buf), q1.buf, Quitter::cb, &q1);
    storeClientCopy(e, 0, 0, sizeof(q2.buf), q2.buf, Quitter::cb, &q2);
    storeAppend(e, "x", 1);
    EXPECT_EQ(q1.calls, 1);
    EXPECT_EQ(q2.calls, 1);
    // The reader after the two that left is still reached, because the walk takes the next pointer
    // before each callback.
    EXPECT_EQ(keep.calls, 1);
    EXPECT_EQ(storePendingNClients(e), 1);
    storeUnregister(e, &keep);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, LowestMemReaderOffset)
{
    StoreEntry *e = create("http://lowest/");
    std::string body = pattern(6000);
    storeAppend(e, body.data(), 6000);
    // Without readers nothing lowers the starting value, inmem_hi.
    EXPECT_EQ(storeLowestMemReaderOffset(e), 6000);
    Reader mem_reader, disk_reader;
    mem_reader.again = disk_reader.again = false;
    mem_reader.bufsize = 100;
    mem_reader.start(e, 0);   // memory client, now asks for nothing
    disk_reader.start(e, 10); // disk client: never counted
    EXPECT_EQ(storeLowestMemReaderOffset(e), 0);
    // The new request moves the offset to 5000. The disk reader's 10 is lower but is not
    // considered.
    mem_reader.next(5000);
    EXPECT_EQ(storeLowestMemReaderOffset(e), 5000);
    storeUnregister(e, &disk_reader);
    storeUnregister(e, &mem_reader);
    storeUnlockObject(e);
}

/* An entry as quick abort sees it when its last reader leaves. */
struct QuickAbortCase {
    const char *name;
    int quick_abort_min, quick_abort_max, quick_abort_pct; /* KB, KB, percent */
    int64_t content_length;
    int hdr_sz;
    int64_t received;
    bool private_key;
    int request_cachable; /* -1: no request */
    int abort;
};

TEST_F(StoreClientTest, QuickAbortRules)
{
    // In the first row about 400 bytes are left, under the minimum of 16384. With 960000 received
    // of about 1000000, some 40000 are left: over a maximum of 16 KB, so aborted, but within 64
    // KB, where 96 percent beats the limit of 95. With 500000 received the share is 50 percent, so
    // that row is aborted.
    const QuickAbortCase cases[] = {
        {"only a little left", 16, 16, 95, 9800, 200, 9600, false, 1, 0},
        {"no content length", 16, 16, 95, -1, 200, 9600, false, 1, 1},
        {"no content length, disabled", -1, 16, 95, -1, 200, 9600, false, 1, 0},
        {"private key", 16, 16, 95, 9800, 200, 9600, true, 1, 1},
        {"request not cachable", 16, 16, 95, 9800, 200, 9600, false, 0, 1},
        {"too much left", 16, 16, 95, 999800, 200, 960000, false, 1, 1},
        {"past the point of no return", 16, 64, 95, 999800, 200, 960000, false, 1, 0},
        {"below the percentage", 16, 1024, 95, 999800, 200, 500000, false, 1, 1},
        {"small object", 0, 16, 95, 50, 40, 10, false, -1, 0},
        {"more received than announced", 16, 16, 95, 100, 100, 300, false, 1, 1},
        {"large object, 64-bit sizes", 16, 64, 95, 5000000000LL, 200, 4999990000LL, false, 1, 0},
    };
    for (const QuickAbortCase &c : cases) {
        // Stored unsigned, so the -1 of the disabled row becomes 4294967295, which
        // CheckQuickAbort2 turns back into -1.
        Config.quick_abort_min = (uint32_t)c.quick_abort_min;
        Config.quick_abort_max = (uint32_t)c.quick_abort_max;
        Config.quick_abort_pct = c.quick_abort_pct;
        StoreEntry *e = new_StoreEntry(1, "http://qa/", nullptr);
        e->store_status = STORE_PENDING;
        // Taken by hand, as storeUnregister asserts that the entry is locked. storeUnlockObject
        // gives it up below.
        e->lock_count = 1;
        if (c.private_key)
            storeSetPrivateKey(e);
        else
            storeSetPublicKey(e);
        MemObject *mem = e->mem_obj;
        mem->reply->content_length = c.content_length;
        mem->reply->hdr_sz = c.hdr_sz;
        // Only the counter is set; no bytes are stored. It goes back to 0 before the entry is
        // released.
        mem->inmem_hi = c.received;
        // Without a request, the rule about uncachable requests is skipped.
        if (c.request_cachable >= 0) {
            mem->request = requestLink(requestCreate(METHOD_GET, PROTO_HTTP, "/"));
            mem->request->flags.cachable = (unsigned int)c.request_cachable;
        }
        EXPECT_EQ(CheckQuickAbort2(e), c.abort) << c.name;
        // the last reader leaving applies the rule
        int before = statCounter.aborted_requests;
        // Its address alone serves as callback data. No copy is requested, so it is never called
        // back.
        int reader;
        storeClientRegister(e, &reader);
        storeUnregister(e, &reader);
        EXPECT_EQ(!!EBIT_TEST(e->flags, ENTRY_ABORTED), c.abort == 1) << c.name;
        // The difference to the earlier count is checked, because the counter keeps running across
        // the rows.
        EXPECT_EQ(statCounter.aborted_requests - before, c.abort) << c.name;
        e->store_status = STORE_OK;
        mem->inmem_hi = 0;
        storeUnlockObject(e);
        EXPECT_EQ(storeGet(storeKeyPublic("http://qa/", METHOD_GET)), nullptr) << c.name;
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
}

// A reply without a body by the method or its status is complete at its
// header: its last reader leaving does not abort it, with or without a
// length, while the same header of a reply with a body is aborted.
TEST_F(StoreClientTest, QuickAbortKeepsRepliesCompleteAtTheirHeader)
{
    struct Case {
        method_t method;
        http_status status;
        int64_t content_length;
        int64_t received; /* the header is 100 bytes */
        int abort;
    };
    // GET and HEAD with status 200, no length and 100 bytes received differ by method alone, yet
    // only GET is aborted. For HEAD with 500000 announced, the rules on sizes would find far more
    // than 16384 bytes left, so the header rule has to come before them.
    const Case cases[] = {
        {METHOD_GET, HTTP_NO_CONTENT, -1, 100, 0},
        {METHOD_GET, HTTP_NOT_MODIFIED, -1, 100, 0},
        {METHOD_GET, HTTP_NOT_MODIFIED, 500000, 100, 0},
        {METHOD_HEAD, HTTP_OK, -1, 100, 0},
        {METHOD_HEAD, HTTP_OK, 500000, 100, 0},
        {METHOD_GET, HTTP_OK, -1, 100, 1},
        {METHOD_GET, HTTP_NOT_FOUND, -1, 100, 1},
    };
    Config.quick_abort_min = 16;
    Config.quick_abort_max = 16;
    Config.quick_abort_pct = 95;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << " method " << c.method
                                          << " length " << c.content_length);
        StoreEntry *e = new_StoreEntry(1, "http://qa/", nullptr);
        e->store_status = STORE_PENDING;
        e->lock_count = 1;
        storeSetPublicKey(e);
        MemObject *mem = e->mem_obj;
        // Set on the MemObject because there is no request here, and CheckQuickAbort2 takes the
        // method from it.
        mem->method = c.method;
        mem->reply->sline.status = c.status;
        mem->reply->content_length = c.content_length;
        mem->reply->hdr_sz = 100;
        mem->inmem_hi = c.received;
        EXPECT_EQ(CheckQuickAbort2(e), c.abort);
        e->store_status = STORE_OK;
        mem->inmem_hi = 0;
        storeUnlockObject(e);
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
}

TEST_F(StoreClientTest, SpecialEntriesAreNeverQuickAborted)
{
    StoreEntry *e = create("http://special/");
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    int reader;
    storeClientRegister(e, &reader);
    // The last reader leaves a pending entry, which leads to CheckQuickAbort. It returns at
    // ENTRY_SPECIAL before the rules on sizes are asked.
    storeUnregister(e, &reader);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_EQ(e->store_status, STORE_PENDING);
    // Ends the entry explicitly, as it is still pending after the reader has left.
    storeAbort(e);
    storeUnlockObject(e);
}

TEST_F(StoreClientTest, TooManyOpenFilesFailsAReaderThatNeedsTheSwapFile)
{
    StoreEntry *e = create("http://toomany/");
    std::string body = pattern(9000);
    Reader first, second;
    first.again = second.again = false;
    first.start(e);
    second.start(e);
    ASSERT_EQ(e->mem_obj->clients->next->type, STORE_DISK_CLIENT);
    // Both readers were waiting and get their first copy here. With again off they ask for nothing
    // more, so the second is free for the request below.
    storeAppend(e, body.data(), 5000);
    // the second reader wants bytes that left memory
    e->mem_obj->inmem_lo = memFreeUpto(&e->mem_obj->data, 4096);
    Config.max_open_disk_fds = 1;
    // One above the limit of 1, as a count equal to the limit would still pass.
    store_open_disk_files = 2;
    // Offset 0 now lies below inmem_lo, and the reader has no swap file open, so the request
    // reaches the check on open files and fails at once.
    storeClientCopy(e, 0, 0, second.bufsize, second.buf.data(), Reader::callback, &second);
    EXPECT_EQ(second.last, -1);
    // The count is global, so it is put back before the readers leave and later tests run.
    store_open_disk_files = 0;
    storeUnregister(e, &first);
    storeUnregister(e, &second);
    storeUnlockObject(e);
}

} // namespace
