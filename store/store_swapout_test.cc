// Swap-out and swap-in: objects written to their swap files with the header
// (decoded here independently), the swap log's ADD record, block rules while
// an object is pending, a full disk, swap files counted in their directory
// while they are written, and reading objects back for a store
// client, also from damaged or foreign files.
#include "store/store_swapout.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "http/HttpReply.h"
#include "runtime/StatCounters.h"
#include "runtime/disk.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "store/disk_store_test_setup.h"
#include "store/stmem.h"
#include "store/store_client.h"
#include "store/store_swapin.h"

namespace {

// The fixture gives one swap directory of 10400 KB with its swap log open. Objects arrive through
// storeAppend and storeComplete, which drive storeCheckSwapOut. Disk work may finish later, so the
// tests run the select loop with runUntil or drain before they look at files.
class SwapOutTest : public DiskStoreTest {
  protected:
    void SetUp() override
    {
        DiskStoreTest::SetUp();
        makeDirs(1, 4, 4, 10400);
        storeDirOpenSwapLogs();
        store_rebuilding = 0;
    }

    // Returns a cachable entry under its public key, holding the creator's lock. Its reply is
    // still unparsed, so the swap-out treats the length as unknown until a test parses a reply
    // into mem_obj. Tests that go on to check hot objects or releases must drop that lock
    // themselves.
    StoreEntry *newEntry(const std::string &url)
    {
        request_flags flags = {};
        flags.cachable = 1;
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), flags, METHOD_GET);
        storeSetPublicKey(e);
        return e;
    }

    // The letter at i is 'a' + 7i mod 26, so the text starts a, h, o, v, c and repeats every 26
    // bytes. Since 4096, 8192 and 65536 are not multiples of 26, a page, block or unit written at
    // the wrong place changes the text and a comparison shows it.
    static std::string data(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s.push_back((char)('a' + (i * 7) % 26));
        return s;
    }

    /* Runs the select loop until no swap-out write is outstanding. */
    bool drain(StoreEntry *e)
    {
        // The test of fd comes first because a swap-out given up closes its file and detaches its
        // control record, after which done_offset need not catch up with queue_offset. It also
        // ends the wait at once when no file was opened.
        return runUntil([&] { return e->mem_obj->swapout.fd < 0 || !storeSwapOutWritesPending(e->mem_obj); });
    }
};

} // namespace

// Each size is below one 64 KB unit, so nothing is written until storeComplete. The completion
// opens the file, queues the header and adds the object in blocks of at most SWAP_BUF: 20000 bytes
// go as 8192, 8192 and 3616, which the disk layer joins with the header into one write.
TEST_F(SwapOutTest, CompleteObjectsAreWrittenWithTheirHeader)
{
    for (size_t n : {1u, 5000u, 8192u, 16384u, 20000u}) {
        SCOPED_TRACE(n);
        std::string url = "http://origin.test/object/" + std::to_string(n);
        StoreEntry *e = newEntry(url);
        std::string body = data(n);
        // Counted from here for each size, because the counter is global and keeps the writes of
        // the earlier passes.
        int writes = statCounter.syscalls.disk.writes;
        storeAppend(e, body.data(), (int64_t)body.size());
        storeComplete(e);
        ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE; }));
        ASSERT_TRUE(runUntil([&] { return e->mem_obj->swapout.fd < 0; }));
        // The ADD record goes through the disk queue as well. Without this wait the count of
        // writes below could miss it.
        ASSERT_TRUE(runUntil([&] { return diskWritesDone(Config.cacheSwap.swapDirs[0].swaplog_fd); }));
        EXPECT_EQ(statCounter.syscalls.disk.writes - writes, 2) << "header and body in one write, then the log";
        // The 62 bytes besides the URL are 5 for the first byte and the length, 5 + 16 for the key
        // record, 5 + 24 for the next one, 5 for the start of the URL record, 1 for the URL's
        // final NUL and 1 last byte. For size 1 the URL has 27 bytes, so H is 89 and the file 90.
        int H = 62 + (int)url.size();
        EXPECT_EQ(e->mem_obj->swap_hdr_sz, H);
        EXPECT_EQ(e->swap_file_sz, n + H);
        // storeSwapOutStart takes a lock and storeSwapOutFileClose drops it, so what is left is
        // the lock of newEntry.
        EXPECT_EQ(e->lock_count, 1) << "the swap-out's lock is gone";
        EXPECT_EQ(store_open_disk_files, 0);
        std::vector<unsigned char> f = readFile(storeSwapFilePath(e->swap_file_number, nullptr));
        ASSERT_EQ(f.size(), n + H);
        EXPECT_EQ(f[0], 0x03);
        // The length counts the whole header, including the five bytes before the first record, so
        // it is also the offset of the object in the file.
        EXPECT_EQ(le32(&f[1]), (uint32_t)H);
        // Records follow one another as a type byte, a 4-byte little-endian length and the value.
        // This one starts at 5 and its 16-byte value ends at 26, where the next type byte stands;
        // that record's 24 bytes start at 31 and end at 55.
        EXPECT_EQ(f[5], 3);
        EXPECT_EQ(le32(&f[6]), 16u);
        EXPECT_EQ(memcmp(&f[10], e->key, 16), 0);
        EXPECT_EQ(f[26], 5);
        EXPECT_EQ(le32(&f[27]), 24u);
        EXPECT_EQ(le32(&f[31 + 4]), (uint32_t)e->lastref);
        // The header is packed in storeSwapOutFileOpened, while swap_file_sz is set by
        // storeSwapOutComplete after the last write, so the size cannot be in the header yet.
        EXPECT_EQ(le32(&f[31 + 16]), 0u) << "first swap-out: the reader takes the file's size";
        EXPECT_EQ(f[55], 4);
        // The stored length includes the terminating NUL, which is why the next check can read the
        // URL as a C string.
        EXPECT_EQ(le32(&f[56]), (uint32_t)url.size() + 1);
        EXPECT_EQ(std::string((const char *)&f[60]), url);
        EXPECT_EQ(f[H - 1], 0x08);
        EXPECT_EQ(std::string(f.begin() + H, f.end()), body);
        EXPECT_EQ(storeDirMapTest(e->swap_file_number), 1);
        // The log is closed while it is read as a plain file and reopened at the end of the pass,
        // because the next object's record and the wait on swaplog_fd need it open.
        storeDirCloseSwapLogs();
        std::vector<unsigned char> log = readFile(paths[0] + "/swap.state");
        ASSERT_GE(log.size(), 48u);
        // Records are 48 bytes, so the last one starts 48 before the end. In it the operation is
        // at 0, the file number at 4, the file size at 24 and the 16-byte key at 32.
        const unsigned char *r = &log[log.size() - 48];
        EXPECT_EQ(r[0], SWAP_LOG_ADD);
        EXPECT_EQ((int)le32(r + 4), e->swap_file_number);
        EXPECT_EQ(le32(r + 24), n + H);
        EXPECT_EQ(memcmp(r + 32, e->key, 16), 0);
        storeDirOpenSwapLogs();
    }
    EXPECT_EQ(n_disk_objects, 5);
}

// While an object grows its memory is counted in whole 4096-byte pages; completion cuts the last
// page down to the bytes used. With the 19-byte reply header, 4096 bytes of body make 4115: two
// pages or 8192 bytes while pending, then 4115.
TEST_F(SwapOutTest, ACompleteObjectHoldsInMemoryExactlyItsBytes)
{
    // Both baselines are taken before the first object, so that memory other code holds does not
    // disturb the sums.
    const int64_t base = store_mem_bytes;
    const int pool_base = memInUse(MEM_STORE_MEM_BUFFER);
    int n = 0;
    for (int64_t size : {1, 1300, 4096, 5000, 20000}) {
        SCOPED_TRACE(size);
        StoreEntry *e = newEntry("http://origin.test/exact/" + std::to_string(n++));
        std::string hdr = "HTTP/1.0 200 OK\r\n\r\n";
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, hdr.c_str()));
        std::string object = hdr + data((size_t)size);
        storeAppend(e, object.data(), (int64_t)object.size());
        EXPECT_EQ(store_mem_bytes - base, (int64_t)(object.size() + 4095) / 4096 * 4096) << "whole pages while pending";
        storeComplete(e);
        EXPECT_EQ(store_mem_bytes - base, (int64_t)object.size());
        // Full pages stay in the pool and the shortened last one does not count there: an object
        // of 20019 bytes leaves 4 pool buffers in use, one of 20 bytes leaves none.
        EXPECT_EQ(memInUse(MEM_STORE_MEM_BUFFER) - pool_base, (int)(object.size() / 4096));
        ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE && e->mem_obj->swapout.fd < 0; }));
        // Dropping the last lock is the moment the store decides between hot object and freed
        // memory, so the swap-out, which holds a lock too, must have ended first.
        storeUnlockObject(e);
        ASSERT_EQ(e->mem_status, IN_MEMORY);
        EXPECT_EQ(store_mem_bytes - base, (int64_t)object.size()) << "a hot object keeps what it holds";
        storeRelease(e);
        EXPECT_EQ(store_mem_bytes, base);
        EXPECT_EQ(memInUse(MEM_STORE_MEM_BUFFER), pool_base);
    }
}

// storeSwapFileOpenComplete returns a descriptor or -1. The cases separate a refusal that condemns
// the file, where the size differs and the entry is marked for release, from refusals that leave
// the entry usable for later.
TEST_F(SwapOutTest, ACompleteSwapFileIsOpenedOnlyWithTheRightSize)
{
    struct {
        const char *what;
        bool truncate;       /* the file loses its last byte */
        bool unvalidated;    /* the entry's file was not checked since the restart */
        bool double_check;   /* "-S": the validation checks every file first */
        int max_open;        /* max_open_disk_fds */
        bool opened;
        bool released;
    } cases[] = {
        {.what = "as written", .truncate = false, .unvalidated = false, .max_open = 0, .opened = true,
         .released = false},
        {.what = "truncated", .truncate = true, .unvalidated = false, .max_open = 0, .opened = false,
         .released = true},
        {.what = "not validated, with -S", .truncate = false, .unvalidated = true, .double_check = true,
         .max_open = 0, .opened = false, .released = false},
        {.what = "not validated, no record left to read", .truncate = false, .unvalidated = true, .max_open = 0,
         .opened = true, .released = false},
        {.what = "too many files open", .truncate = false, .unvalidated = false, .max_open = -1,
         .opened = false, .released = false},
    };
    // Gives each case its own URL, so that no case meets the entry of the one before.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StoreEntry *e = newEntry("http://origin.test/sendfile/" + std::to_string(n++));
        std::string hdr = "HTTP/1.0 200 OK\r\n\r\n";
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, hdr.c_str()));
        std::string object = hdr + data(50000);
        EXPECT_EQ(storeSwapFileOpenComplete(e), -1) << "no complete file yet";
        storeAppend(e, object.data(), (int64_t)object.size());
        storeComplete(e);
        ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE && e->mem_obj->swapout.fd < 0; }));
        std::string path = storeSwapFilePath(e->swap_file_number, nullptr);
        // Cut after the swap-out has ended, so swap_file_sz still records the full length and the
        // file is one byte short of it.
        if (c.truncate) {
            ASSERT_EQ(truncate(path.c_str(), (off_t)e->swap_file_sz - 1), 0);
        }
        if (c.unvalidated)
            EBIT_CLR(e->flags, ENTRY_VALIDATED);
        storeDoubleCheck = c.double_check;
        // A negative max_open stands for a shortage: the limit becomes 1 and two more files are
        // counted as open. With 0 the limit is 0, which does not stop the open in the other cases.
        Config.max_open_disk_fds = c.max_open < 0 ? 1 : 0;
        store_open_disk_files += c.max_open < 0 ? 2 : 0;
        // Read after the count was raised for the shortage case, so the same comparisons hold for
        // every case.
        const int open_before = store_open_disk_files;
        int fd = storeSwapFileOpenComplete(e);
        EXPECT_EQ(fd >= 0, c.opened);
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.released);
        if (fd >= 0) {
            EXPECT_EQ(store_open_disk_files, open_before + 1);
            std::string back(object.size(), '\0');
            // pread takes its own offset and starts at swap_hdr_sz, since the descriptor gives the
            // whole swap file, header included.
            EXPECT_EQ(pread(fd, back.data(), back.size(), e->mem_obj->swap_hdr_sz), (ssize_t)object.size());
            EXPECT_EQ(back, object) << "the object follows the swap-file header";
            storeSwapFileClose(fd);
        }
        EXPECT_EQ(store_open_disk_files, open_before);
        // These settings are global. They are put back before the next case starts, and before the
        // last lock of this entry is dropped.
        store_open_disk_files -= c.max_open < 0 ? 2 : 0;
        Config.max_open_disk_fds = 0;
        storeDoubleCheck = 0;
        storeUnlockObject(e);
    }
}

// On completion storeCheckSwapOut finds nothing queued and nothing to queue, and the status is not
// SWAPOUT_WRITING, so it takes the path of storeSwapOutAbandon. No file number was allocated, so
// there is none to unlink or clear, and the entry is marked for release.
TEST_F(SwapOutTest, AnEmptyObjectGetsNoSwapFile)
{
    StoreEntry *e = newEntry("http://origin.test/empty");
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(e->swap_file_number, -1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeDirMapBitsInUse(), 0);
}

/* The size of the swap file of e as the disk has it. */
static off_t swapFileSize(const StoreEntry *e)
{
    struct stat sb;
    return stat(storeSwapFilePath(e->swap_file_number, NULL), &sb) == 0 ? sb.st_size : -1;
}

// With this 26-byte URL the header is 88 bytes, by the layout checked in the first test. The first
// write then takes 65536 - 88 = 65448 object bytes, the second ends at object byte 130984, and the
// last 19016 of the 150000 go out on completion.
TEST_F(SwapOutTest, PendingObjectsAreWrittenInWholeUnitsOfTheFile)
{
    const int64_t unit = 64 * 1024;
    StoreEntry *e = newEntry("http://origin.test/pending");
    /* announced too large to be kept whole: memory is freed behind */
    ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n"));
    std::string body = data(200000);
    // One byte less than SWAP_OUT_UNIT: with no file open yet, storeCheckSwapOut compares the
    // object bytes alone with the unit, before any header length is known.
    storeAppend(e, body.data(), unit - 1);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE) << "the first unit is not whole";
    storeAppend(e, body.data() + unit - 1, 1);
    EXPECT_EQ(e->swap_status, SWAPOUT_WRITING);
    ASSERT_TRUE(drain(e));
    const int64_t hdr = e->mem_obj->swap_hdr_sz;
    ASSERT_GT(hdr, 0);
    // The object bytes that the header pushed out of the first unit stay queued in memory. They
    // are the start of the second unit.
    EXPECT_EQ(e->mem_obj->swapout.queue_offset, unit - hdr) << "the header and the object fill the unit";
    EXPECT_EQ(swapFileSize(e), unit);
    /* a unit less a byte, then past the end of the next one: each write ends at a unit */
    storeAppend(e, body.data() + unit, unit - hdr - 1);
    // The second unit would end one byte past inmem_hi, so storeCheckSwapOut returns without
    // queueing and this drain has nothing to wait for.
    ASSERT_TRUE(drain(e));
    EXPECT_EQ(swapFileSize(e), unit);
    storeAppend(e, body.data() + 2 * unit - hdr - 1, 150000 - (2 * unit - hdr - 1));
    ASSERT_TRUE(drain(e));
    EXPECT_EQ(swapFileSize(e), 2 * unit) << "the tail waits for the completion";
    // storeCheckSwapOut frees up to the lower of the lowest reader offset and
    // storeSwapOutBytesOnDisk. No reader is registered, so the bytes on disk, without the header,
    // set the limit.
    EXPECT_EQ(e->mem_obj->inmem_lo, 2 * unit - hdr) << "memory on disk and behind every reader is freed";
    storeComplete(e);
    ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE && e->mem_obj->swapout.fd < 0; }));
    EXPECT_EQ(e->swap_file_sz, 150000u + hdr);
    EXPECT_EQ(swapFileSize(e), 150000 + hdr);
}

// storeSwapOutKeepsWhole needs three things to hold: a length within 1 MB, a length within an
// eighth of cache_mem, and pages within the budget. The cases break one at a time. At exactly 1 MB
// with 8 MB of cache_mem both length limits are met with equality, and the object is still whole.
TEST_F(SwapOutTest, MediumObjectsStayWholeInMemoryWithinTheBudget)
{
    const int64_t MB = 1024 * 1024;
    struct {
        const char *what;
        int64_t size;           /* bytes appended, in 8192-byte blocks, the first the reply header */
        int64_t announced;      /* header and Content-Length announced, -1 no length */
        uint32_t cache_mem;     /* bytes */
        int budget_pages_taken; /* pages of other objects held beforehand */
        bool whole;
        // The offset of the block after which freeing is checked, 0 for no check. An announced
        // length counts at once, so memory is freed as soon as the first unit is on disk. Without
        // one, the bytes received so far count, and freeing waits until they pass the limit.
        int64_t freed_from;     /* bytes after which memory has been freed, for a part */
    } cases[] = {
        {.what = "100 KB", .size = 100 * 1024, .announced = -1, .cache_mem = 8 * MB, .budget_pages_taken = 0,
         .whole = true},
        {.what = "1 MB, the limit", .size = MB, .announced = -1, .cache_mem = 8 * MB, .budget_pages_taken = 0,
         .whole = true},
        {.what = "over 1 MB", .size = MB + 8192, .announced = -1, .cache_mem = 64 * MB,
         .budget_pages_taken = 0, .whole = false},
        {.what = "announced over 1 MB", .size = MB + 8192, .announced = MB + 8192, .cache_mem = 8 * MB,
         .budget_pages_taken = 0, .whole = false, .freed_from = 64 * 1024},
        {.what = "over an eighth of cache_mem", .size = 200 * 1024, .announced = -1, .cache_mem = MB,
         .budget_pages_taken = 0, .whole = false},
        {.what = "pages over the budget", .size = 100 * 1024, .announced = -1, .cache_mem = 8 * MB,
         .budget_pages_taken = 2048, .whole = false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An eighth of 1 MB is 128 KB, which the 200 KB object passes. The 64 MB of the "over 1
        // MB" case puts the eighth at 8 MB, so there the fixed limit alone decides.
        Config.cache_mem = c.cache_mem;
        storeConfigure();
        // Pages outside any entry still count in store_mem_bytes. 2048 pages of 4096 bytes are the
        // whole 8 MB, so the first page of the object goes over the budget.
        MemPageList other = {};
        std::string page = data(SM_PAGE_SIZE);
        for (int i = 0; i < c.budget_pages_taken; i++)
            memAppend(&other, page.data(), SM_PAGE_SIZE);
        StoreEntry *e = newEntry("http://origin.test/medium/" + std::to_string(n++));
        std::string hdr = "HTTP/1.0 200 OK\r\n";
        // The announced total includes the 64-byte header built here, so 64 is taken off for
        // Content-Length.
        if (c.announced >= 0)
            hdr += "Content-Length: " + std::to_string(c.announced - 64) + "\r\n";
        // Pads the header to exactly 64 bytes: "X: " and the two line ends take 7 of them, and the
        // rest is filler.
        hdr += "X: " + std::string(64 - hdr.size() - 7, 'x') + "\r\n\r\n";
        ASSERT_EQ(hdr.size(), 64u);
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, hdr.c_str()));
        std::string block = data(8192);
        // The header replaces the first 64 bytes of the block, so this append is 8192 bytes like
        // the others and the offsets stay multiples of the block size.
        std::string first = hdr + block.substr(hdr.size());
        for (int64_t off = 0; off < c.size; off += 8192) {
            storeAppend(e, off ? block.data() : first.data(), 8192);
            // Memory is freed by the check that follows a finished write, so inmem_lo means
            // something only after the queued writes are done.
            ASSERT_TRUE(drain(e));
            if (c.freed_from && off == c.freed_from) {
                EXPECT_GT(e->mem_obj->inmem_lo, 0) << "freed behind from the start";
            }
        }
        EXPECT_EQ(e->mem_obj->inmem_lo == 0, c.whole) << "inmem_lo " << e->mem_obj->inmem_lo;
        storeComplete(e);
        ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE && e->mem_obj->swapout.fd < 0; }));
        EXPECT_EQ(e->mem_obj->inmem_lo == 0, c.whole);
        ASSERT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        // The last lock goes here. An object whose start was freed cannot serve a hit from memory,
        // so its MemObject is dropped, while a whole one is kept.
        storeUnlockObject(e);
        EXPECT_EQ(e->mem_status == IN_MEMORY, c.whole) << "a whole object stays a hot object";
        EXPECT_EQ(e->mem_obj != nullptr, c.whole);
        // The extra pages must be gone before the next case, or that object would be over the
        // budget as well.
        memFreeAllPages(&other);
        storeRelease(e);
    }
    Config.cache_mem = 8 * MB;
    storeConfigure();
}

// The last write is finished before storeComplete, so no write callback is left to end the
// swap-out. The completion's own storeCheckSwapOut must see that done_offset equals the object
// plus the header and call storeSwapOutComplete; otherwise it would take the path that gives the
// file up.
TEST_F(SwapOutTest, AWholeNumberOfUnitsWrittenBeforeCompletionFinishes)
{
    StoreEntry *e = newEntry("http://origin.test/exact");
    const int64_t unit = 64 * 1024;
    std::string body = data(2 * unit);
    storeAppend(e, body.data(), unit);
    ASSERT_TRUE(drain(e));
    const int64_t hdr = e->mem_obj->swap_hdr_sz;
    ASSERT_GT(hdr, 0);
    /* the object ends where the second unit of the file does */
    storeAppend(e, body.data() + unit, unit - hdr);
    ASSERT_TRUE(drain(e));
    // done_offset counts file bytes with the header, whereas queue_offset counts object bytes
    // without it.
    ASSERT_EQ(e->mem_obj->swapout.done_offset, 2 * unit);
    storeComplete(e); /* nothing left to write */
    // Waits for any end of the writing state, so that a swap-out given up fails at the next check
    // and does not run into the wait's limit.
    ASSERT_TRUE(runUntil([&] { return e->swap_status != SWAPOUT_WRITING; }));
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    int fileno = e->swap_file_number;
    ASSERT_GE(fileno, 0);
    EXPECT_EQ(storeDirMapTest(fileno), 1);
    struct stat sb;
    ASSERT_EQ(stat(storeSwapFilePath(fileno, nullptr), &sb), 0);
    EXPECT_EQ((uint32_t)sb.st_size, e->swap_file_sz);
    storeDirCloseSwapLogs();
    std::vector<unsigned char> log = readFile(paths[0] + "/swap.state");
    ASSERT_EQ(log.size() % 48, 0u);
    ASSERT_GE(log.size(), 48u);
    EXPECT_EQ(log[log.size() - 48], SWAP_LOG_ADD);
    storeDirOpenSwapLogs();
}

/* The records the swap log holds after its first skip bytes: (op, file
 * number). */
static std::vector<std::pair<int, int>> logTail(const std::vector<unsigned char> &log, size_t skip)
{
    // The first byte of a record is the operation and bytes 4 to 7 are the file number, low byte
    // first. skip must be a multiple of 48, or the fields would be read from the wrong places; an
    // incomplete record at the end is left out.
    std::vector<std::pair<int, int>> v;
    for (size_t off = skip; off + 48 <= log.size(); off += 48)
        v.push_back({log[off], (int)((uint32_t)log[off + 4] | (uint32_t)log[off + 5] << 8 |
                                     (uint32_t)log[off + 6] << 16 | (uint32_t)log[off + 7] << 24)});
    return v;
}

// A new entry under the same key sets the older copy aside without giving up its file. The test
// follows both outcomes, abort and completion, through the file map and through the records that
// each one appends to the swap log.
TEST_F(SwapOutTest, ACopyKeptAsideLeavesTheDiskOnlyOnceTheNewObjectIsThere)
{
    const std::string url = "http://origin.test/reloaded";
    StoreEntry *old = newEntry(url);
    const std::string body = data(9000);
    storeAppend(old, body.data(), (int64_t)body.size());
    storeComplete(old);
    ASSERT_TRUE(runUntil([&] { return old->swap_status == SWAPOUT_DONE && old->mem_obj->swapout.fd < 0; }));
    storeUnlockObject(old);
    const int old_file = old->swap_file_number;
    ASSERT_GE(old_file, 0);
    storeDirCloseSwapLogs();
    // The length so far becomes the starting point for logTail, so that the comparison sees just
    // the records of the reload.
    size_t logged = readFile(paths[0] + "/swap.state").size();
    storeDirOpenSwapLogs();

    // a reload that is abandoned: the copy comes back under its key, the
    // log names its file again
    StoreEntry *lost = newEntry(url);
    EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), lost);
    EXPECT_EQ(storeDisplacedCopy(lost), old);
    // 5000 bytes are less than a unit, so this entry gets no swap file and the log shows nothing
    // but the old file's number.
    storeAppend(lost, body.data(), 5000);
    storeAbort(lost);
    // The abort leaves work for the event queue; it is run here before the test looks for the old
    // copy.
    storeTestRunEvents();
    EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), old);
    EXPECT_EQ(storeDirMapTest(old_file), 1);
    storeUnlockObject(lost);
    storeDirCloseSwapLogs();
    std::vector<unsigned char> log = readFile(paths[0] + "/swap.state");
    using Rec = std::pair<int, int>;
    EXPECT_EQ(logTail(log, logged), (std::vector<Rec>{{SWAP_LOG_DEL, old_file}, {SWAP_LOG_ADD, old_file}}));
    logged = log.size();
    storeDirOpenSwapLogs();

    // a reload that completes: the copy goes once the new file is written
    StoreEntry *neu = newEntry(url);
    EXPECT_EQ(storeDisplacedCopy(neu), old);
    const std::string fresh = data(7000);
    storeAppend(neu, fresh.data(), (int64_t)fresh.size());
    EXPECT_EQ(storeDirMapTest(old_file), 1) << "not before the new object stands";
    storeComplete(neu);
    ASSERT_TRUE(runUntil([&] { return neu->swap_status == SWAPOUT_DONE && neu->mem_obj->swapout.fd < 0; }));
    EXPECT_EQ(storeGetPublic(url.c_str(), METHOD_GET), neu);
    EXPECT_EQ(storeDisplacedCopy(neu), nullptr);
    EXPECT_EQ(storeDirMapTest(old_file), 0) << "the copy's file is given up";
    // The old number was still taken when the new file got its own, so the two cannot be equal.
    EXPECT_NE(neu->swap_file_number, old_file);
    storeDirCloseSwapLogs();
    log = readFile(paths[0] + "/swap.state");
    // The DEL of the old file stands before the ADD of the new one, so someone who replays the log
    // ends with the new file alone.
    EXPECT_EQ(logTail(log, logged), (std::vector<Rec>{{SWAP_LOG_DEL, old_file}, {SWAP_LOG_ADD, neu->swap_file_number}}));
    storeDirOpenSwapLogs();
    storeUnlockObject(neu);
}

// Writing through a link to /dev/full makes a real write fail with ENOSPC. storeSwapOutHandle then
// gives the file up and calls storeDirNoteDiskFull, and the directory is held to its present 40 KB
// until storeDirCheckRoom finds room again.
TEST_F(SwapOutTest, AFullDiskHoldsTheDirectoryUntilItsDiskHasRoomAgain)
{
    dirs[0].cur_size = 40;
    // Works out from the hint which number the next swap-out will get, so the link can be put in
    // place before the file is opened.
    int next = storeDirMakeFileno(0, dirs[0].fileno_hint);
    std::string path = storeSwapFilePath(next, nullptr);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    StoreEntry *e = newEntry("http://origin.test/full");
    // More than one unit, so the file is opened and written while the object is still pending.
    std::string body = data(70000);
    storeAppend(e, body.data(), (int64_t)body.size());
    ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_NONE; }));
    EXPECT_NE(logText().find("No space left on device"), std::string::npos) << logText();
    /* the disk claims room it has just refused: the directory keeps to what
     * it holds, and its configured size stays */
    EXPECT_EQ(dirs[0].max_size, 10400);
    // The limit in force is separate from the configured max_size, which must survive so that it
    // can be restored later.
    EXPECT_EQ(storeDirMaxSize(0), 40);
    EXPECT_EQ(Config.cache_swap, 40);
    // storeSwapOutFileClose takes back the KB claimed at the start, which leaves the 40 set by the
    // test.
    EXPECT_EQ(dirs[0].cur_size, 40) << "the failed file no longer counts";
    EXPECT_EQ(dirs[0].pending_size, 0);
    EXPECT_EQ(e->swap_file_number, -1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeDirMapTest(next), 0);
    struct stat sb;
    // lstat looks at the link itself; stat would follow it to /dev/full.
    EXPECT_NE(lstat(path.c_str(), &sb), 0) << "the swap file is removed";
    EXPECT_EQ(e->lock_count, 1);
    EXPECT_EQ(store_open_disk_files, 0);
    storeAbort(e);

    /* meanwhile a miss is served from memory, not kept */
    StoreEntry *m = newEntry("http://origin.test/meanwhile");
    storeAppend(m, body.data(), (int64_t)body.size());
    storeComplete(m);
    EXPECT_EQ(m->swap_status, SWAPOUT_NONE);
    EXPECT_TRUE(EBIT_TEST(m->flags, RELEASE_REQUEST));
    EXPECT_EQ(m->mem_obj->inmem_hi, 70000);

    /* ten seconds on, the disk's free space counts again */
    currentSeconds += 10;
    storeDirCheckRoom();
    EXPECT_EQ(storeDirMaxSize(0), 10400);
    EXPECT_EQ(Config.cache_swap, 10400);
    EXPECT_NE(logText().find("cache_dir #0: the disk has room again: back to 10400 KB"), std::string::npos);
    StoreEntry *a = newEntry("http://origin.test/again");
    storeAppend(a, body.data(), (int64_t)body.size());
    storeComplete(a);
    ASSERT_TRUE(runUntil([&] { return a->swap_status == SWAPOUT_DONE && a->mem_obj->swapout.fd < 0; }));
    EXPECT_FALSE(EBIT_TEST(a->flags, RELEASE_REQUEST));
}

// A file is counted in full when it starts if its length is announced. Here that is 1048576 bytes
// of body, 44 of reply header and about 90 of swap header, rounded up to 1025 KB. Ten make 10250
// KB; an eleventh would make 11275, over the 10400.
TEST_F(SwapOutTest, SwapOutsBegunTogetherStayWithinTheDirectorysSize)
{
    /* twelve objects of 1 MB, their length announced, begun at once in a
     * directory of 10400 KB: ten fit, the others are served but not kept */
    const int64_t size = 1024 * 1024;
    std::string body = data((size_t)size);
    std::vector<StoreEntry *> es;
    int peak = 0;
    for (int i = 0; i < 12; i++) {
        StoreEntry *e = newEntry("http://origin.test/together" + std::to_string(i));
        ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, "HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n"));
        // Exactly one unit, enough to start the swap-out. All twelve are begun before any has
        // finished, when a count of finished files alone would still show an empty directory.
        storeAppend(e, body.data(), 65536);
        es.push_back(e);
        // The largest count is followed through the starts, the appends and the wait below,
        // because an excess that is later taken back would not show in the final numbers.
        peak = std::max(peak, dirs[0].cur_size);
    }
    for (StoreEntry *e : es) {
        for (int64_t at = 65536; at < size; at += 65536) {
            storeAppend(e, body.data() + at, 65536);
            peak = std::max(peak, dirs[0].cur_size);
            ASSERT_TRUE(drain(e));
        }
    }
    for (StoreEntry *e : es)
        storeComplete(e);
    ASSERT_TRUE(runUntil([&] {
        peak = std::max(peak, dirs[0].cur_size);
        for (StoreEntry *e : es)
            if (e->mem_obj->swapout.fd >= 0)
                return false;
        return true;
    }));
    int kept = 0;
    for (StoreEntry *e : es) {
        if (e->swap_status == SWAPOUT_DONE) {
            kept++;
            struct stat sb;
            ASSERT_EQ(stat(storeSwapFilePath(e->swap_file_number, nullptr), &sb), 0);
            EXPECT_EQ((uint32_t)sb.st_size, e->swap_file_sz);
        } else {
            EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
            EXPECT_EQ(e->mem_obj->inmem_hi, size) << "served whole";
        }
    }
    EXPECT_EQ(kept, 10);
    EXPECT_LE(peak, 10400) << "Current Size passed Maximum Size";
    EXPECT_EQ(dirs[0].pending_size, 0);
    // The claim of 1025 KB is replaced by the real size on completion. That is 1048576 bytes and
    // the swap header, which also round up to 1025 KB, so the count does not move.
    EXPECT_EQ(dirs[0].cur_size, kept * 1025);
    EXPECT_EQ(store_swap_size, dirs[0].cur_size);
}

// Without a length the claim grows with each unit. The first takes 64 of the 100 KB left; the
// second would need 64 more and reach 10428, so storeSwapOutClaim returns 0 and the file is given
// up.
TEST_F(SwapOutTest, AnObjectOfUnknownLengthThatOutgrowsTheRoomLeftLeavesTheDisk)
{
    dirs[0].cur_size = 10300;
    StoreEntry *e = newEntry("http://origin.test/unknown");
    std::string body = data(140000);
    storeAppend(e, body.data(), 65536);
    ASSERT_TRUE(drain(e));
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    EXPECT_EQ(dirs[0].cur_size, 10300 + 64) << "the first 64 KB of the file, counted as it is written";
    std::string path = storeSwapFilePath(e->swap_file_number, nullptr);
    // Brings the object to 135536 bytes, past the end of the second unit, so the claim for that
    // unit is tried, and refused, within this call.
    storeAppend(e, body.data() + 65536, 70000);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE) << "written past the directory's size";
    EXPECT_EQ(e->swap_file_number, -1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(dirs[0].cur_size, 10300);
    EXPECT_EQ(dirs[0].pending_size, 0);
    struct stat sb;
    // The removal may finish after storeAppend returns, so the test waits for the path to
    // disappear.
    EXPECT_TRUE(runUntil([&] { return stat(path.c_str(), &sb) != 0; })) << "the swap file stays";
    // The object itself goes on: the refused swap-out stops the writing but not what the entry
    // receives.
    EXPECT_EQ(e->mem_obj->inmem_hi, 135536);
    storeComplete(e);
}

// With every number up to the configured capacity taken, the allocation has to enlarge the map. It
// doubles, and the first new number equals the old capacity because numbering starts at 0.
TEST_F(SwapOutTest, AFullMapGrowsAndTheObjectIsSwappedOut)
{
    const int configured = file_map_capacity(dirs[0].map);
    for (int n = 0; n < configured; n++)
        storeDirMapSet(n);
    StoreEntry *e = newEntry("http://origin.test/grown");
    std::string body = data(70000);
    storeAppend(e, body.data(), (int64_t)body.size());
    storeComplete(e);
    ASSERT_TRUE(runUntil([&] { return e->swap_status == SWAPOUT_DONE && e->mem_obj->swapout.fd < 0; }));
    EXPECT_EQ(e->swap_file_number, configured) << "the first number beyond the size configured";
    EXPECT_EQ(file_map_capacity(dirs[0].map), 2 * configured);
    EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    std::vector<unsigned char> f = readFile(storeSwapFilePath(e->swap_file_number, nullptr));
    EXPECT_EQ(f.size(), body.size() + e->mem_obj->swap_hdr_sz);
    storeDirCloseSwapLogs();
    std::vector<unsigned char> log = readFile(paths[0] + "/swap.state");
    ASSERT_GE(log.size(), 48u);
    // The record must carry the number beyond the configured capacity, since the log is what names
    // the file later.
    EXPECT_EQ((int)le32(&log[log.size() - 48 + 4]), configured);
    storeDirOpenSwapLogs();
}

// When storeDirAllocateFileno has no number to give, storeSwapOutStart marks the entry for release
// and returns before it takes a lock or a control record, so there is nothing to undo.
TEST_F(SwapOutTest, AFullMapAtItsLimitServesTheObjectWithoutCachingIt)
{
    // Setting bits beyond the present capacity enlarges the map on the way, so the loop ends with
    // the map at its limit and full, as the next line confirms.
    for (int n = 0; n < dirs[0].map->growth_limit; n++)
        storeDirMapSet(n);
    ASSERT_EQ(file_map_capacity(dirs[0].map), dirs[0].map->growth_limit);
    StoreEntry *e = newEntry("http://origin.test/nomap");
    std::string body = data(70000);
    storeAppend(e, body.data(), (int64_t)body.size());
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->mem_obj->inmem_hi, 70000);
    EXPECT_EQ(e->mem_obj->inmem_lo, 0) << "nothing is freed that is not on disk";
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
}

// An unknown length can be judged just by what has arrived, so such a file is started and later
// given up. An announced length is judged before the start, and no file number is used.
TEST_F(SwapOutTest, AnObjectOverTheSizeLimitLeavesTheDisk)
{
    Config.maximum_object_size = 100000;
    /* of unknown length: written while small, given up once past the limit */
    StoreEntry *e = newEntry("http://origin.test/growing");
    std::string body = data(140000);
    storeAppend(e, body.data(), 65536);
    ASSERT_TRUE(drain(e));
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    int fileno = e->swap_file_number;
    std::string path = storeSwapFilePath(fileno, nullptr);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // Brings the object to 105536 bytes, over the limit of 100000. storeCheckSwapOut tests this
    // before it queues more, so the swap-out ends inside this call.
    storeAppend(e, body.data() + 65536, 40000);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE) << "still written past the limit";
    EXPECT_EQ(e->swap_file_number, -1);
    EXPECT_EQ(e->mem_obj->swapout.fd, -1);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(store_open_disk_files, 0);
    EXPECT_TRUE(runUntil([&] { return stat(path.c_str(), &sb) != 0; })) << "the swap file stays";
    // The rest arrives and the entry completes after the swap-out was given up; neither may start
    // a second one.
    storeAppend(e, body.data() + 105536, 140000 - 105536);
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(storeDirMapBitsInUse(), 0);

    /* with a Content-Length over the limit: never started */
    StoreEntry *k = newEntry("http://origin.test/announced");
    ASSERT_TRUE(httpReplyParse(k->mem_obj->reply, "HTTP/1.0 200 OK\r\nContent-Length: 150000\r\n\r\n"));
    // More than a unit, so the size limit and not a lack of data is what keeps the file from being
    // started.
    storeAppend(k, body.data(), 70000);
    EXPECT_EQ(k->swap_status, SWAPOUT_NONE);
    EXPECT_EQ(k->swap_file_number, -1);
    EXPECT_TRUE(EBIT_TEST(k->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeDirMapBitsInUse(), 0);
    storeAbort(k);
    Config.maximum_object_size = 4096 * 1024;
}

namespace {

/* What one copy callback delivered. */
struct CopyResult {
    // Tells a callback with size 0, the end of the object, from one that has not come yet. A size
    // of -1 is a failed copy.
    bool called = false;
    ssize_t size = 0;
    std::string bytes;
};

// Keeps its own copy of the bytes, because the tests use the same buffer again for the next copy.
void copyDone(void *data, char *buf, ssize_t size)
{
    CopyResult *r = (CopyResult *)data;
    r->called = true;
    r->size = size;
    if (size > 0)
        r->bytes.assign(buf, (size_t)size);
}

// Puts hand-made swap files behind entries like those a rebuild restores, then reads them through
// the store client calls. The address of result is both the callback data and the identity under
// which the reader is registered, so a test that adds a reader needs another CopyResult.
class SwapInTest : public DiskStoreTest {
  protected:
    CopyResult result;
    char buf[4096];

    void SetUp() override
    {
        DiskStoreTest::SetUp();
        makeDirs(1, 4, 4, 10400);
        store_rebuilding = 0;
    }

    /* An entry as the rebuild leaves it, validated, for a swap file holding
     * file_bytes. */
    StoreEntry *restored(int k, int fileno, const std::vector<unsigned char> &file_bytes, uint32_t size)
    {
        // The bytes of the file and the recorded size are separate arguments, so a test can make
        // them disagree.
        writeSwapFile(fileno, file_bytes);
        std::vector<unsigned char> kb = key(k);
        StoreEntry *e = StoreAddDiskRestore(kb.data(), fileno, size, -1, 1000, 2000, 900, 1, 0);
        // Marks the file as already checked, so that a test sees the checks of the reading path
        // and not the wait for a validation.
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        storeCreateMemObject(e, "http://x/a", "http://x/a");
        storeLockObject(e);
        storeClientRegister(e, &result);
        return e;
    }

    void copy(StoreEntry *e, int64_t offset, size_t size = sizeof(buf))
    {
        // Clears the last outcome first; otherwise runUntil would end at once on the old callback.
        result = CopyResult();
        storeClientCopy(e, offset, offset, size, buf, copyDone, &result);
        EXPECT_TRUE(runUntil([&] { return result.called; }));
    }

    void done(StoreEntry *e)
    {
        // The reader goes before the lock: the last unlock may free the MemObject in which the
        // reader is registered.
        storeUnregister(e, &result);
        storeUnlockObject(e);
    }

    /* Copies the object from offset on to its end; the bytes read. */
    std::string readFrom(StoreEntry *e, CopyResult *r, char *into, size_t size, int64_t offset)
    {
        // Each copy starts where the last one ended. A size of 0 and a failure both end the loop,
        // so callers compare the text with what they expect to notice a read cut off by an error.
        std::string got;
        for (;;) {
            *r = CopyResult();
            storeClientCopy(e, offset, offset, size, into, copyDone, r);
            EXPECT_TRUE(runUntil([&] { return r->called; }));
            if (r->size <= 0)
                return got;
            got += r->bytes;
            offset += r->size;
        }
    }

    std::vector<unsigned char> fileOf(int k, const std::string &url, const std::string &object)
    {
        std::vector<unsigned char> v = header(k, 0, 0, 2000, url);
        v.insert(v.end(), object.begin(), object.end());
        return v;
    }
};

// 57 bytes: 45 of reply header and 12 of body. It announces no length, so the check of a stored
// reply against its Content-Length does not apply to tests that use it.
const std::string kObject = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, world";

} // namespace

// The first copy also reads the swap header, and from it come swap_hdr_sz, the object's size and
// the parsed reply. Offsets count from the start of the object: 40 gives the last 17 of the 57
// bytes, wherever the header ends in the file.
TEST_F(SwapInTest, ReadsTheObjectBehindTheHeader)
{
    std::vector<unsigned char> f = fileOf(1, "http://x/a", kObject);
    StoreEntry *e = restored(1, 5, f, (uint32_t)f.size());
    copy(e, 0);
    EXPECT_EQ(result.size, (ssize_t)kObject.size());
    EXPECT_EQ(result.bytes, kObject);
    EXPECT_EQ(e->mem_obj->swap_hdr_sz, (int)(f.size() - kObject.size()));
    EXPECT_EQ(e->mem_obj->object_sz, (int64_t)kObject.size());
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_OK);
    copy(e, 40);
    EXPECT_EQ(result.bytes, kObject.substr(40));
    copy(e, (int64_t)kObject.size());
    EXPECT_EQ(result.size, 0) << "end of the object";
    EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    done(e);
}

// A reader's open descriptor can be passed on for sending, which saves a second open. Ownership
// moves with it: the receiver has to call storeSwapFileClose, and the reader opens the file again
// if it copies once more.
TEST_F(SwapInTest, AReaderHandsItsOpenFileOverForSending)
{
    std::vector<unsigned char> f = fileOf(7, "http://x/a", kObject);
    StoreEntry *e = restored(7, 7, f, (uint32_t)f.size());
    EXPECT_EQ(storeSwapFileTakeFromReader(e, &result), -1) << "no file open yet";
    copy(e, 0);
    ASSERT_EQ(result.bytes, kObject);
    const int opens = statCounter.syscalls.disk.opens;
    const int open_files = store_open_disk_files;
    // The fixture's own address is no registered reader, so it has no file to give.
    EXPECT_EQ(storeSwapFileTakeFromReader(e, this), -1) << "not the reader";
    const int fd = storeSwapFileTakeFromReader(e, &result);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(store_open_disk_files, open_files) << "still counted, now the caller's";
    EXPECT_EQ(storeSwapFileTakeFromReader(e, &result), -1) << "handed over once";
    std::string back(kObject.size(), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), e->mem_obj->swap_hdr_sz), (ssize_t)back.size());
    EXPECT_EQ(back, kObject);
    EXPECT_EQ(statCounter.syscalls.disk.opens, opens) << "nothing opened again";
    storeSwapFileClose(fd);
    EXPECT_EQ(store_open_disk_files, open_files - 1);
    /* the reader's next copy still gets its bytes */
    copy(e, 40);
    EXPECT_EQ(result.bytes, kObject.substr(40));
    done(e);
    // open_files included the descriptor handed over. That one is closed, and so is the one the
    // reader opened for its last copy, which leaves one less.
    EXPECT_EQ(store_open_disk_files, open_files - 1) << "the reader closed its own file";
}

// A kept file is found by its swap file number, so it has to be forgotten before that number names
// another file. The test reads through a kept file whose path is gone, then gives the number to a
// second object and reads that one.
TEST_F(SwapInTest, TheFileOfAnObjectHitAgainStaysOpenUntilItsNumberIsGivenUp)
{
    std::vector<unsigned char> f = fileOf(8, "http://x/a", kObject);
    StoreEntry *e = restored(8, 8, f, (uint32_t)f.size());
    // A count of 2 makes the store keep the file; AnObjectHitOnceKeepsNoFileOpen shows the same
    // read without it.
    e->refcount = 2;
    copy(e, 0);
    ASSERT_EQ(result.bytes, kObject);
    ASSERT_EQ(storeSwapFilesKept(), 1);
    /* gone from its directory, the object is still read from the kept file,
     * by a second reader and by a send of the whole file */
    ASSERT_EQ(unlink(storeSwapFilePath(8, nullptr)), 0);
    CopyResult second;
    char buf2[4096];
    storeClientRegister(e, &second);
    storeClientCopy(e, 0, 0, sizeof(buf2), buf2, copyDone, &second);
    ASSERT_TRUE(runUntil([&] { return second.called; }));
    EXPECT_EQ(second.bytes, kObject);
    storeUnregister(e, &second);
    const int fd = storeSwapFileOpenComplete(e);
    ASSERT_GE(fd, 0);
    std::string back(kObject.size(), '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), e->mem_obj->swap_hdr_sz), (ssize_t)back.size());
    EXPECT_EQ(back, kObject);
    storeSwapFileClose(fd);
    EXPECT_EQ(storeSwapFilesKept(), 1) << "one kept file for all its readers";
    /* released: its number is unlinked and given up, the kept file closed */
    storeReleaseRequest(e);
    // The last reader and the last lock go together, and with the release asked for above the
    // entry and its number are given up here.
    done(e);
    EXPECT_EQ(storeSwapFilesKept(), 0);
    /* the number, handed to another object of the same size, reads that
     * object's file */
    const std::string other = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, earth";
    // The body is as long as "hello, world" and the URL as long as the first, so a comparison of
    // sizes could not tell the files apart. Just forgetting the old descriptor gives the right
    // bytes.
    std::vector<unsigned char> g = fileOf(9, "http://x/b", other);
    ASSERT_EQ(g.size(), f.size());
    StoreEntry *b = restored(9, 8, g, (uint32_t)g.size());
    b->refcount = 2;
    copy(b, 0);
    EXPECT_EQ(result.bytes, other);
    EXPECT_EQ(storeSwapFilesKept(), 1);
    done(b);
    // Kept files are global and outlast the entry's reader, so they are closed here for the tests
    // that follow.
    storeSwapFileForgetAll();
    EXPECT_EQ(storeSwapFilesKept(), 0);
}

// Users share one descriptor, and the file closes when the last of them ends. Giving up the number
// merely stops new users from finding it. The descriptor is checked after each of the three users,
// a reader and two sends, is done.
TEST_F(SwapInTest, SendsAndAReaderShareAKeptFileWhichOutlivesItsNumberUntilTheLastEnds)
{
    std::vector<unsigned char> f = fileOf(12, "http://x/a", kObject);
    StoreEntry *e = restored(12, 12, f, (uint32_t)f.size());
    e->refcount = 2;
    copy(e, 0);
    ASSERT_EQ(storeSwapFilesKept(), 1);
    // Taken from the reader's own record, to compare it later with the descriptors that the sends
    // receive.
    const int reader_fd = storeClientListSearch(e->mem_obj, &result)->swapin_fd;
    const int open_files = store_open_disk_files;
    const int a = storeSwapFileOpenComplete(e);
    const int b = storeSwapFileOpenComplete(e);
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a) << "both sends use the kept descriptor, no copy";
    EXPECT_EQ(reader_fd, a) << "the reader that opened the file reads through the kept descriptor";
    // The count follows users, not descriptors: two sends add 2 although both hold the same
    // number.
    EXPECT_EQ(store_open_disk_files, open_files + 2);
    /* given up while the reader and both sends go on: no longer found, still open */
    storeSwapFileForget(12);
    EXPECT_EQ(storeSwapFilesKept(), 0);
    std::string back(kObject.size(), '\0');
    EXPECT_EQ(pread(a, back.data(), back.size(), e->mem_obj->swap_hdr_sz), (ssize_t)back.size());
    EXPECT_EQ(back, kObject);
    storeSwapFileClose(a);
    EXPECT_NE(fcntl(a, F_GETFD), -1) << "one send still uses it";
    EXPECT_TRUE(fd_table[a].flags.open);
    storeSwapFileClose(b);
    EXPECT_TRUE(fd_table[a].flags.open) << "the reader still uses it";
    copy(e, 40);
    EXPECT_EQ(result.bytes, kObject.substr(40)) << "read through the file given up";
    EXPECT_EQ(store_open_disk_files, open_files);
    done(e);
    EXPECT_FALSE(fd_table[a].flags.open) << "closed with its last user";
    EXPECT_EQ(store_open_disk_files, open_files - 1);
}

// Kept files are a spare use of descriptors, so they are the first to go in a shortage. The open
// must still succeed, through the path.
TEST_F(SwapInTest, KeptFilesAreClosedWhenDescriptorsRunShort)
{
    std::vector<unsigned char> f = fileOf(11, "http://x/a", kObject);
    StoreEntry *e = restored(11, 11, f, (uint32_t)f.size());
    e->refcount = 2;
    copy(e, 0);
    ASSERT_EQ(storeSwapFilesKept(), 1);
    const int reserved = Reserved_FD_Count;
    // Reserving as many descriptors as there can be makes any number in use look like a shortage.
    Reserved_FD_Count = Brelk_MaxFD;
    const int fd = storeSwapFileOpenComplete(e);
    // Put back before the checks, so that a failed ASSERT cannot leave the shortage to later
    // tests.
    Reserved_FD_Count = reserved;
    EXPECT_EQ(storeSwapFilesKept(), 0);
    ASSERT_GE(fd, 0) << "opened by its path instead";
    storeSwapFileClose(fd);
    done(e);
}

TEST_F(SwapInTest, AnObjectHitOnceKeepsNoFileOpen)
{
    std::vector<unsigned char> f = fileOf(10, "http://x/a", kObject);
    StoreEntry *e = restored(10, 10, f, (uint32_t)f.size());
    copy(e, 0);
    ASSERT_EQ(result.bytes, kObject);
    EXPECT_EQ(storeSwapFilesKept(), 0);
    done(e);
}

// The swap header shares the read of the first copy, so the reads follow from the size of the file
// and not of the object. The 9000-byte body needs three copies of 4096 and the 150000-byte one
// three of 65536; the two small ones need one each.
TEST_F(SwapInTest, EachCopyFromAFileInThePageCacheIsOneReadCall)
{
    /* A read that asked for more than the file holds came back short, and
     * the disk layer then read again for the rest, getting 0 bytes: two
     * read calls for a small object, and for the last copy of any other. */
    struct {
        const char *what;
        size_t body;      /* bytes of body after the reply header */
        size_t copy_size; /* of every copy */
    } cases[] = {
        {"a small object, a copy larger than the file", 100, 4096},
        {"an object of several copies, the last one short", 9000, 4096},
        {"an object in body pieces", 150000, 65536},
        {"a small object in a body piece", 2000, 65536},
    };
    std::vector<char> into(65536);
    int k = 500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        const std::string object = "HTTP/1.0 200 OK\r\n\r\n" + std::string(c.body, 'z');
        std::vector<unsigned char> f = fileOf(k, "http://x/a", object);
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        const int reads = statCounter.syscalls.disk.reads;
        int copies = 0, reads_for_data = 0;
        std::string got;
        // The copy that meets the end of the object leaves the loop before the counter goes up, so
        // copies holds just those that brought data.
        for (int64_t offset = 0;; copies++) {
            result = CopyResult();
            storeClientCopy(e, offset, offset, c.copy_size, into.data(), copyDone, &result);
            ASSERT_TRUE(runUntil([&] { return result.called; }));
            if (result.size <= 0)
                break;
            got += result.bytes;
            offset += result.size;
            // Noted after a copy with data, so whatever the final copy at the end of the object
            // costs is left out.
            reads_for_data = statCounter.syscalls.disk.reads - reads;
        }
        EXPECT_EQ(got, object);
        EXPECT_EQ(copies, (int)((f.size() + c.copy_size - 1) / c.copy_size));
        EXPECT_EQ(reads_for_data, copies);
        done(e);
    }
}

TEST_F(SwapInTest, ReadingASwapFileBackLeavesItsAccessTimeAlone)
{
    /* An access time older than the modification time: a read without
     * O_NOATIME updates it even under relatime. */
    struct {
        const char *what;
        bool through_copy; /* the store client's copy, else the open for the whole rest */
    } cases[] = {
        {"read by a store client", true},
        {"opened whole for sending", false},
    };
    int k = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        std::vector<unsigned char> f = fileOf(k, "http://x/a", kObject);
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        std::string path = storeSwapFilePath(k, nullptr);
        // The access time is second 1000000 and the modification time second 2000000, the order in
        // which relatime updates the access time on a plain read.
        struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        if (c.through_copy) {
            copy(e, 0);
            EXPECT_EQ(result.bytes, kObject);
        } else {
            copy(e, 0); /* the header read gives the sizes the open checks */
            int fd = storeSwapFileOpenComplete(e);
            ASSERT_GE(fd, 0);
            char b[64];
            EXPECT_GT(pread(fd, b, sizeof(b), 0), 0);
            storeSwapFileClose(fd);
        }
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_atime, 1000000);
        done(e);
    }
    EXPECT_EQ(store_open_disk_files, 0);
}

// The URL alone takes 6009 bytes, so one read of the 4096-byte buffer cannot hold the swap header.
// The copy has to go on past it and still deliver the object from its first byte.
TEST_F(SwapInTest, AHeaderLongerThanTheCopyBufferIsSkippedWhole)
{
    std::string url = "http://x/" + std::string(6000, 'u');
    std::vector<unsigned char> f = fileOf(2, url, kObject);
    StoreEntry *e = restored(2, 6, f, (uint32_t)f.size());
    copy(e, 0);
    EXPECT_EQ(result.bytes, kObject);
    EXPECT_EQ(e->mem_obj->swap_hdr_sz, (int)(f.size() - kObject.size()));
    done(e);
}

// A file that is missing, empty or holds another key condemns the entry, while a wrong first byte
// fails the copy and leaves the entry alone.
TEST_F(SwapInTest, UnusableFilesFailTheCopy)
{
    struct {
        const char *what;
        int file_key;       /* key written in the file's header */
        bool truncate;      /* the file is emptied */
        bool remove;        /* there is no file */
        bool bad_magic;
        bool released;      /* the entry is marked for release */
    } cases[] = {
        {"another object's file", 99, false, false, false, true},
        {"truncated to 0 bytes", 3, true, false, false, true},
        {"missing", 3, false, true, false, true},
        {"not a swap file", 3, false, false, true, false},
    };
    int k = 10;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        // A file_key of 3 means the entry's own key. The value 99 stays as it is and belongs to
        // none of the entries, whose keys start at 11.
        std::vector<unsigned char> f = fileOf(c.file_key == 3 ? k : c.file_key, "http://x/a", kObject);
        if (c.bad_magic)
            f[0] = 0x04;
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        std::string path = storeSwapFilePath(k, nullptr);
        // The damage follows restored, because that call writes the file. The recorded size
        // therefore stays that of the whole file.
        if (c.truncate) {
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
        }
        if (c.remove) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        copy(e, 0);
        EXPECT_EQ(result.size, -1);
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.released);
        done(e);
    }
    EXPECT_EQ(store_open_disk_files, 0);
}

TEST_F(SwapInTest, AFileOfAnotherSizeThanRecordedFailsTheCopyWhateverTheReadSize)
{
    /* No read asks for more than the recorded size, so none could see a
     * grown file: the open compares the file's size with the record. */
    struct {
        const char *what;
        int change;       /* bytes added to the file (negative: cut off), or */
        bool empty;       /* the file is emptied */
        int copy_extra;   /* the copy size less the file's recorded size */
        bool fails;
    } cases[] = {
        {"as recorded, read beyond it", 0, false, 1, false},
        {"as recorded, read of it all", 0, false, 0, false},
        {"as recorded, read of a part", 0, false, -8, false},
        {"one byte longer, read beyond it", 1, false, 1, true},
        {"one byte longer, read beyond that too", 1, false, 100, true},
        {"one byte longer, read of it all", 1, false, 0, true},
        {"one byte longer, read of a part", 1, false, -8, true},
        {"one byte shorter, read beyond it", -1, false, 1, true},
        {"one byte shorter, read of it all", -1, false, 0, true},
        {"one byte shorter, read of a part", -1, false, -8, true},
        {"emptied, read beyond it", 0, true, 1, true},
        {"emptied, read of a part", 0, true, -8, true},
    };
    int k = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        std::vector<unsigned char> f = fileOf(k, "http://x/a", kObject);
        // Taken before the file is changed, so the entry keeps the size the file should have.
        const uint32_t recorded = (uint32_t)f.size();
        const size_t hdr = f.size() - kObject.size();
        if (c.change > 0)
            f.insert(f.end(), (size_t)c.change, 'x');
        else
            f.resize(f.size() - (size_t)-c.change);
        StoreEntry *e = restored(k, k, f, recorded);
        if (c.empty) {
            ASSERT_EQ(truncate(storeSwapFilePath(k, nullptr), 0), 0);
        }
        // The copy size is set against the size of the whole file, header included, because the
        // header comes in with the first read.
        const size_t size = (size_t)((int)recorded + c.copy_extra);
        ASSERT_LE(size, sizeof(buf));
        copy(e, 0, size);
        if (c.fails) {
            EXPECT_EQ(result.size, -1);
        } else {
            // The header uses part of the first read, so 8 bytes less than the file bring 49 of
            // the 57 object bytes. For a copy size beyond the file, substr stops at the object's
            // end.
            EXPECT_EQ(result.bytes, kObject.substr(0, size - hdr));
            // The object's size comes from the record and the header, so it is right even when the
            // copy took just a part.
            EXPECT_EQ(e->mem_obj->object_sz, (int64_t)kObject.size());
        }
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.fails);
        done(e);
        EXPECT_EQ(store_open_disk_files, 0);
    }
}

TEST_F(SwapInTest, FlagsOfAFetchInProgressDoNotComeBackFromDisk)
{
    /* A damaged swap log, or metadata written while a fetch still held them,
     * may carry them: a reader must get the object all the same. */
    const int k = 390;
    std::vector<unsigned char> f = fileOf(k, "http://x/a", kObject);
    writeSwapFile(k, f);
    std::vector<unsigned char> kb = key(k);
    // Flags that describe a fetch under way. ENTRY_NEGCACHED is passed with them as a control: it
    // says something about the object itself and must survive.
    const uint16_t transient = (1 << ENTRY_FWD_HDR_WAIT) | (1 << ENTRY_DELAY_SENDING) | (1 << ENTRY_ABORTED);
    StoreEntry *e = StoreAddDiskRestore(kb.data(), k, (uint32_t)f.size(), -1, 1000, 2000, 900, 1,
                                        transient | (1 << ENTRY_NEGCACHED));
    EXPECT_EQ(e->flags & transient, 0);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    // From here on the steps of restored are repeated by hand, because that helper passes no flags
    // to StoreAddDiskRestore.
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    storeCreateMemObject(e, "http://x/a", "http://x/a");
    storeLockObject(e);
    storeClientRegister(e, &result);
    copy(e, 0);
    EXPECT_EQ(result.bytes, kObject);
    done(e);
}

// The length in the reply is compared with the recorded size less the swap header, so a short body
// shows on the first copy even when it is larger than the buffer: 6000 of 10000 bytes fail
// although 4096 could be delivered. A 204 has no body, whatever its Content-Length says.
TEST_F(SwapInTest, AnObjectOfAnotherLengthThanItsReplySaysFailsTheCopy)
{
    /* The entry records the file's own size, as a scan of the directory
     * does, so only the stored reply can tell a file cut short or grown. */
    const std::string body(10000, 'b');
    struct {
        const char *what;
        std::string object;
        bool fails;
    } cases[] = {
        {"as long as it says", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
        {"one byte short", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhell", true},
        {"one byte more", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello!", true},
        {"no body at all", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"larger than a read, cut short",
         "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 6000), true},
        {"larger than a read, whole", "HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body, false},
        {"no length announced", "HTTP/1.0 200 OK\r\n\r\nany length", false},
        {"a 204 says nothing of a body", "HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\n", false},
    };
    int k = 400;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        k++;
        std::vector<unsigned char> f = fileOf(k, "http://x/a", c.object);
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        copy(e, 0);
        // The first reader parses the reply into the entry. The second then finds it there, and
        // its copy must fail all the same.
        if (c.fails) {
            EXPECT_EQ(result.size, -1);
            /* a reader that came meanwhile finds the reply parsed already */
            CopyResult second;
            char second_buf[4096];
            storeClientRegister(e, &second);
            storeClientCopy(e, 0, 0, sizeof(second_buf), second_buf, copyDone, &second);
            EXPECT_TRUE(runUntil([&] { return second.called; }));
            EXPECT_EQ(second.size, -1);
            storeUnregister(e, &second);
        } else {
            EXPECT_GT(result.size, 0);
            // An object larger than the buffer arrives in part, so the comparison covers as many
            // bytes as came.
            EXPECT_EQ(result.bytes, c.object.substr(0, (size_t)result.size));
        }
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, c.fails);
        done(e);
        EXPECT_EQ(store_open_disk_files, 0);
    }
}

namespace {

/* A reply of exactly n bytes, its header then filler. */
std::string replyOf(size_t n)
{
    // The header alone is 45 bytes, so n must be at least that for the result to have exactly n
    // bytes.
    std::string s = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    while (s.size() < n)
        s.push_back((char)('a' + s.size() % 26));
    return s;
}

} // namespace

// An object read from disk becomes a hot one if a single copy from offset 0 brought all of it and
// it fits the limits. 3000 bytes fit the 4096-byte buffer together with the swap header and 6000
// do not; 16 KB of cache_mem gives an eighth of 2048, too little for 3000.
TEST_F(SwapInTest, AnObjectReadBackWholeStaysAHotObjectWithinTheBudget)
{
    const uint32_t MB = 1024 * 1024;
    struct {
        const char *what;
        size_t size;        /* bytes of the object */
        uint32_t cache_mem; /* bytes */
        int64_t from;       /* offset of the first copy */
        bool to_the_end;    /* copies follow until the end, else one copy */
        bool kept;
    } cases[] = {
        {.what = "read whole in one copy", .size = 3000, .cache_mem = 8 * MB, .from = 0, .to_the_end = true,
         .kept = true},
        {.what = "larger than one copy", .size = 6000, .cache_mem = 8 * MB, .from = 0, .to_the_end = true,
         .kept = false},
        {.what = "read in part", .size = 6000, .cache_mem = 8 * MB, .from = 0, .to_the_end = false,
         .kept = false},
        {.what = "read from past its start", .size = 3000, .cache_mem = 8 * MB, .from = 40, .to_the_end = true,
         .kept = false},
        {.what = "over an eighth of cache_mem", .size = 3000, .cache_mem = 16 * 1024, .from = 0,
         .to_the_end = true, .kept = false},
    };
    int k = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config.cache_mem = c.cache_mem;
        storeConfigure();
        k++;
        std::string object = replyOf(c.size);
        std::vector<unsigned char> f = fileOf(k, "http://x/a", object);
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        // Taken after restored, so the differences below come from the reading alone.
        const int64_t bytes_before = store_mem_bytes;
        const int hot_before = store_hot_objects;
        if (c.to_the_end) {
            EXPECT_EQ(readFrom(e, &result, buf, sizeof(buf), c.from), object.substr((size_t)c.from));
        } else {
            copy(e, c.from);
            EXPECT_EQ(result.bytes, object.substr(0, result.bytes.size()));
        }
        done(e);
        EXPECT_EQ(store_open_disk_files, 0);
        if (!c.kept) {
            EXPECT_EQ(e->mem_obj, nullptr) << "nothing of it stays in memory";
            EXPECT_EQ(store_mem_bytes, bytes_before);
            EXPECT_EQ(store_hot_objects, hot_before);
            continue;
        }
        ASSERT_NE(e->mem_obj, nullptr);
        EXPECT_EQ(e->mem_status, IN_MEMORY);
        EXPECT_EQ(store_hot_objects, hot_before + 1);
        EXPECT_EQ(store_mem_bytes, bytes_before + (int64_t)c.size) << "its pages hold exactly its bytes";
        /* the next hit is a reader of memory, answered without the file */
        CopyResult next;
        storeLockObject(e);
        storeClientRegister(e, &next);
        storeClientCopy(e, 0, 0, sizeof(buf), buf, copyDone, &next);
        // The callback comes from within storeClientCopy, without a turn of the select loop, which
        // shows that no disk read was involved.
        EXPECT_TRUE(next.called) << "answered at once";
        EXPECT_EQ(next.bytes, object.substr(0, sizeof(buf)));
        EXPECT_EQ(store_open_disk_files, 0);
        storeUnregister(e, &next);
        storeUnlockObject(e);
        EXPECT_EQ(e->mem_status, IN_MEMORY);
    }
    Config.cache_mem = 8 * MB;
    storeConfigure();
}

// An eighth of 32 KB is 4096, so each object of 3000 bytes may be kept, but twelve make 36000
// bytes and at most ten fit in 32768. Later objects must therefore push out earlier ones, and the
// total is checked after each.
TEST_F(SwapInTest, ObjectsReadBackPushOutTheColdestWithinCacheMem)
{
    Config.cache_mem = 32 * 1024;
    storeConfigure();
    std::vector<StoreEntry *> read_back;
    for (int k = 200; k < 212; k++) {
        std::string object = replyOf(3000);
        std::vector<unsigned char> f = fileOf(k, "http://x/a", object);
        StoreEntry *e = restored(k, k, f, (uint32_t)f.size());
        EXPECT_EQ(readFrom(e, &result, buf, sizeof(buf), 0), object);
        done(e);
        read_back.push_back(e);
        EXPECT_LE(store_mem_bytes, (int64_t)Config.cache_mem) << "after object " << k;
    }
    EXPECT_EQ(read_back.front()->mem_obj, nullptr) << "the first one read made room for later ones";
    EXPECT_EQ(read_back.back()->mem_status, IN_MEMORY);
    int hot = 0;
    // Counted from the entries themselves, then compared with the store's counter and with its
    // bytes, 3000 for each hot object.
    for (StoreEntry *e : read_back)
        hot += e->mem_status == IN_MEMORY;
    EXPECT_EQ(hot, store_hot_objects);
    EXPECT_EQ(store_mem_bytes, (int64_t)hot * 3000);
    Config.cache_mem = 8 * 1024 * 1024;
    storeConfigure();
}

// Adding the reply header to the largest 64-bit length would overflow. A sum that wrapped to a
// negative number would lose to inmem_hi, which is 0 here, in storeSwapOutKeepsWhole, and the
// object would pass as a small one. The end of the body therefore has to stay large.
TEST_F(SwapOutTest, TheLargestAnnouncedLengthIsNotKeptWhole)
{
    StoreEntry *e = newEntry("http://origin.test/largest");
    ASSERT_TRUE(httpReplyParse(e->mem_obj->reply, "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n"));
    ASSERT_EQ(e->mem_obj->reply->content_length, INT64_MAX);
    EXPECT_FALSE(storeSwapOutKeepsWhole(e));
    storeRelease(e);
}
