// The MIME table: line rules, the lookups with and without looking through
// encoding-only entries, the defaults, icons loaded into the store as
// internal objects (once each, skipped when missing, fatal without a type),
// and the table and icons that brelk ships.
#include "pages/mime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/cache_cf.h"
#include "http/http_test_setup.h"
#include "http/internal_url.h"
#include "runtime/event.h"
#include "store/disk_store_test_setup.h"
#include "store/store_client.h"

namespace {

// These tests run the MIME table against a real disk store set up by the fixture's base class.
// Each test writes icon files and a table into a temporary directory, lets mimeInit read them, and
// then asks the lookups and the store what came out. Stored icons are read back through the
// store's client interface: objectText asks for one piece at a time, and readerGot adds it to a
// Reader and tells the waiting loop to go on. The table, the configuration and the store are
// process-wide, so SetUp and TearDown must leave them empty for the next test.
struct Reader {
    std::string data;
    bool done = false;
    // Set just before each storeClientCopy and cleared by the callback, so the loop can tell an
    // answered request from an outstanding one.
    bool pending = false;
    char buf[4096];
};

// The bytes are already in r->buf, the buffer handed to storeClientCopy, so the buffer argument is
// ignored. A size of zero or less ends the read, for end of object and failure alike; a caller
// that cares must check the text it collected.
void readerGot(void *data, char *, ssize_t size)
{
    Reader *r = (Reader *)data;
    r->pending = false;
    if (size <= 0)
        r->done = true;
    else
        r->data.append(r->buf, (size_t)size);
}

std::string fileText(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One-element port list; its number is the 3128 in the icon URLs the tests expect.
ushort_list testPort = {3128, nullptr};

class MimeTest : public DiskStoreTest {
  protected:
    std::string dir;

    void SetUp() override
    {
        DiskStoreTest::SetUp();
        makeDirs(1, 4, 4, 10240);
        httpTestInit(false);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mime_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Copied to the heap because TearDown, and the test of the shipped table, release it with
        // xfree.
        Config.icon_directory = xstrdup(dir.c_str());
        // Mixed case on purpose: the expected URLs say "proxy.example", so the tests also hold the
        // icon URLs to a lower-case host.
        Config.visible_hostname = xstrdup("Proxy.Example");
        Config.Port.http = &testPort;
        // mimeInit appends to whatever the list already holds, and earlier entries win, so entries
        // left by another test would change the lookups.
        mimeFreeMemory();
    }
    void TearDown() override
    {
        mimeFreeMemory();
        xfree(Config.icon_directory);
        xfree(Config.visible_hostname);
        Config.icon_directory = Config.visible_hostname = nullptr;
        // Only unhooked, never freed: it points at the static testPort.
        Config.Port.http = nullptr;
        /* Icons being swapped out finish before their entries go. */
        runUntil([] { return store_open_disk_files == 0; });
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        DiskStoreTest::TearDown();
    }
    /* Runs due events until done() or seconds pass. */
    template <typename Pred>
    bool runEventsUntil(Pred done, double seconds)
    {
        // Refreshes the clock first, so that the deadline counts from now and not from the last
        // time some other code updated it.
        currentTimeUpdate();
        double end = currentTimeDouble + seconds;
        while (!done()) {
            // The clock is refreshed before each comparison, and done() is asked before the
            // deadline is, so a condition met during the last sleep still counts as success. A
            // condition that is never true turns the call into a plain wait that keeps events
            // running.
            if (currentTimeUpdate(), currentTimeDouble > end)
                return false;
            eventRun();
            usleep(20000);
        }
        return true;
    }
    /* The whole stored object, read as a client of the entry reads it. */
    std::string objectText(StoreEntry *e)
    {
        Reader r;
        // The lock keeps the entry from being released between copies; it is dropped only after
        // the client is unregistered.
        storeLockObject(e);
        storeClientRegister(e, &r);
        while (!r.done) {
            r.pending = true;
            // Both offsets are the number of bytes collected so far, so the pieces join without
            // gap or overlap. An object with a 5000-byte body needs at least two of them, as buf
            // holds 4096.
            int64_t off = (int64_t)r.data.size();
            storeClientCopy(e, off, off, sizeof(r.buf), r.buf, readerGot, &r);
            // If the callback does not come, the loop is left with done still false, and the check
            // below reports it instead of the test hanging.
            if (!runUntil([&] { return !r.pending; }))
                break;
        }
        storeUnregister(e, &r);
        storeUnlockObject(e);
        EXPECT_TRUE(r.done);
        return r.data;
    }
    void load(const std::string &table)
    {
        std::string path = dir + "/mime.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before mimeInit opens it.
        std::ofstream(path) << table;
        mimeInit(path.c_str());
    }
    // Call this before load(): unless a rebuild is going on, mimeInit reads the icon files at
    // once, and one that is missing then is skipped.
    void icon(const char *name, const std::string &bytes)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
};

// Makes NULL results comparable and printable; building a std::string comparison from a null
// pointer would be undefined.
const char *orNone(const char *s)
{
    return s ? s : "(none)";
}

TEST_F(MimeTest, LookupsFollowTheTableRules)
{
    icon("tar.png", "T");
    icon("txt.png", "X");
    // The "\.png$" line is needed by the others: without a type for tar.png and txt.png, mimeInit
    // would end the process. The lines also cover a comment cut off in mid-line, a CR LF ending
    // and a pattern that regcomp refuses.
    load("# a comment line\n"
         "\\.gz$ - - x-gzip binary\n"
         "\\.tar$ application/x-tar tar.png - binary +download\n"
         "\\.txt$ text/plain txt.png - TEXT +view # trailing comment\n"
         "\\.four$ a/b c.png -\n"             /* four words: skipped */
         "\\.bad$ a/b - - ascii +frobnicate\n" /* unknown option dropped */
         "\\.png$ image/png - - binary\n"
         "^README$ text/plain txt.png - ascii +view +download\r\n"
         "\\.bin$ application/octet-stream - - binary\n"
         "\\.bz2$ - - x-bzip2 binary\n"
         "([ unbalanced - - - ascii\n");
    // Compressed names show which lookups look through. For "notes.txt.gz" the first match is the
    // ".gz" entry, which gives encoding x-gzip, mode 'I' and view 0; type and icon come from the
    // name cut to "notes.txt". "a.tar.gz" keeps download 1 because that option looks through too.
    // "plain.gz" is cut to "plain", which matches nothing, so it has an encoding but no type.
    struct {
        const char *name;
        const char *type, *encoding, *icon_file;
        char mode;
        int view, download;
    } cases[] = {
        {"a.tar", "application/x-tar", nullptr, "tar.png", 'I', 0, 1},
        {"a.TAR", "application/x-tar", nullptr, "tar.png", 'I', 0, 1},
        {"a.tar.gz", "application/x-tar", "x-gzip", "tar.png", 'I', 0, 1},
        {"notes.txt", "text/plain", nullptr, "txt.png", 'A', 1, 0},
        {"notes.txt.gz", "text/plain", "x-gzip", "txt.png", 'I', 0, 0},
        {"plain.gz", nullptr, "x-gzip", nullptr, 'I', 0, 0},
        {"gz", nullptr, nullptr, nullptr, 'I', 0, 0},
        {"x.four", nullptr, nullptr, nullptr, 'I', 0, 0},
        {"x.bad", "a/b", nullptr, nullptr, 'A', 0, 0},
        {"README", "text/plain", nullptr, "txt.png", 'A', 1, 1},
        {"x.bin.bz2", "application/octet-stream", "x-bzip2", nullptr, 'I', 0, 0},
        {"nothing.matches", nullptr, nullptr, nullptr, 'I', 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(orNone(mimeGetContentType(c.name)), orNone(c.type)) << c.name;
        EXPECT_STREQ(orNone(mimeGetContentEncoding(c.name)), orNone(c.encoding)) << c.name;
        std::string want_icon = c.icon_file ? std::string("http://proxy.example:3128/brelk-internal-static/icons/") + c.icon_file
                                            : "(none)";
        EXPECT_EQ(orNone(mimeGetIconURL(c.name)), want_icon) << c.name;
        EXPECT_EQ(mimeGetTransferMode(c.name), c.mode) << c.name;
        EXPECT_EQ(mimeGetViewOption(c.name), c.view) << c.name;
        EXPECT_EQ(mimeGetDownloadOption(c.name), c.download) << c.name;
    }
}

TEST_F(MimeTest, IconsBecomeSpecialPublicObjectsLoadedOnce)
{
    const std::string bytes(5000, 'i'); /* more than one read */
    icon("same.png", bytes);
    // Two entries name same.png, so the second load finds the public object and returns early.
    // gone.png has a type but no file, which is logged and skipped rather than fatal.
    load("\\.png$ image/png - - binary\n"
         "\\.a$ a/a same.png - binary\n"
         "\\.b$ b/b same.png - binary\n"
         "\\.c$ c/c gone.png - binary\n");
    const char *url = "http://proxy.example:3128/brelk-internal-static/icons/same.png";
    StoreEntry *e = storeGetPublic(url, METHOD_GET);
    ASSERT_NE(e, nullptr) << logText();
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_SPECIAL));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
    EXPECT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
    EXPECT_EQ(e->store_status, STORE_OK);
    /* Only the swap-out still holds it; the loader let go. */
    runUntil([] { return store_open_disk_files == 0; });
    EXPECT_EQ(e->lock_count, 0);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    std::string text = objectText(e);
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: image/png\r\n"), std::string::npos) << text;
    // The length is that of the icon file alone; the stored text is longer by its headers.
    EXPECT_NE(text.find("Content-Length: 5000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cache-Control: max-age=86400\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Last-Modified: "), std::string::npos) << text;
    // The reply is built with -1 as its expiry time, so freshness rests on max-age alone.
    EXPECT_EQ(text.find("Expires:"), std::string::npos) << text;
    ASSERT_NE(text.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), bytes);
    EXPECT_EQ(storeGetPublic("http://proxy.example:3128/brelk-internal-static/icons/gone.png", METHOD_GET),
              nullptr);
}

TEST_F(MimeTest, IconsWaitForTheRebuildSoTheyTakeNoLoggedSwapFile)
{
    icon("wait.png", "W");
    // Must be set before load(), as mimeInit tries to store the icons before it returns.
    store_rebuilding = 1;
    load("\\.png$ image/png wait.png - binary\n");
    const char *url = "http://proxy.example:3128/brelk-internal-static/icons/wait.png";
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), nullptr);
    EXPECT_STREQ(mimeGetContentType("wait.png"), "image/png"); /* the table is there */
    // Longer than the one-second wait, so the event fires at least once, finds the rebuild still
    // running and schedules itself again.
    runEventsUntil([] { return false; }, 1.2); /* a wait passes */
    EXPECT_EQ(storeGetPublic(url, METHOD_GET), nullptr);
    store_rebuilding = 0;
    // The next try is at most about a second away; 2.5 seconds leaves room for a slow machine.
    EXPECT_TRUE(runEventsUntil([&] { return storeGetPublic(url, METHOD_GET) != nullptr; }, 2.5));
}

TEST_F(MimeTest, MissingOrUnreadableTableLeavesNoEntries)
{
    mimeInit((dir + "/no-such-table").c_str());
    EXPECT_EQ(mimeGetContentType("a.txt"), nullptr);
    EXPECT_EQ(mimeGetTransferMode("a.txt"), 'I');
    mimeInit(nullptr);
    EXPECT_EQ(mimeGetIconURL("internal-dir"), nullptr);
}

// The fatal case depends on the name, not on the file: x.ico exists, but only "\.q$" is in the
// table and does not match it.
TEST_F(MimeTest, IconWithoutContentTypeEndsTheProcess)
{
    icon("x.ico", "I");
    std::string path = dir + "/mime.conf";
    std::ofstream(path) << "\\.q$ q/q x.ico - binary\n";
    // The statement runs in a child process, so the exit does not end the test program. Logging
    // goes to stderr there because that is the stream the expected message is matched against.
    EXPECT_EXIT(
        {
            debug_log = stderr;
            mimeInit(path.c_str());
        },
        ::testing::ExitedWithCode(1), "Unknown icon format while reading mime.conf");
}

TEST_F(MimeTest, ShippedTableGivesEveryListingIconAndEveryIconAType)
{
    std::string share = std::string(BRELK_SOURCE_DIR) + "/share";
    xfree(Config.icon_directory);
    Config.icon_directory = xstrdup((share + "/icons").c_str());
    mimeInit((share + "/mime.conf").c_str());
    const char *pseudo[] = {"internal-dirup", "internal-dir", "internal-link", "internal-view",
                            "internal-download", "internal-menu", "internal-text", "internal-index",
                            "internal-image", "internal-sound", "internal-movie", "internal-telnet",
                            "internal-binary", "internal-unknown"};
    // These are names without a real file behind them, which still have to lead to an icon through
    // the table.
    for (const char *p : pseudo) {
        const char *url = mimeGetIconURL(p);
        ASSERT_NE(url, nullptr) << p;
        // Copied because the URL sits in a static buffer that the next mimeGetIconURL call
        // overwrites.
        std::string u = url;
        StoreEntry *e = storeGetPublic(u.c_str(), METHOD_GET);
        ASSERT_NE(e, nullptr) << u;
        std::string file = share + "/icons/" + u.substr(u.rfind('/') + 1);
        std::string text = objectText(e);
        EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), fileText(file)) << file;
        // Checks the file for the PNG signature, so that a damaged or mislabelled icon fails even
        // though stored and shipped bytes agree.
        EXPECT_EQ(fileText(file).rfind("\x89PNG\r\n\x1a\n", 0), 0u) << file;
    }
    struct {
        const char *name, *type, *encoding;
        char mode;
    } cases[] = {
        {"index.html", "text/html", nullptr, 'A'},
        {"src.tar.gz", "application/x-tar", "gzip", 'I'},
        {"README", "text/plain", nullptr, 'A'},
        {"photo.JPG", "image/jpeg", nullptr, 'I'},
        {"some.unknown-thing", "application/octet-stream", nullptr, 'I'},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(orNone(mimeGetContentType(c.name)), orNone(c.type)) << c.name;
        EXPECT_STREQ(orNone(mimeGetContentEncoding(c.name)), orNone(c.encoding)) << c.name;
        EXPECT_EQ(mimeGetTransferMode(c.name), c.mode) << c.name;
    }
}

} // namespace
