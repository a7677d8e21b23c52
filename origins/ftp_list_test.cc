// FTP listing pages: the parser of Unix, DOS, EPLF and bare-name lines,
// the HTML line of each entry (icons, links, the cut name and its dotted
// leader, sizes, view and download links, escaping), the page head and
// foot, and the listing data split over reads.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "forward/fwd_test_setup.h"
#include "origins/ftp_private.h"
#include "pages/mime.h"
#include "runtime/wordlist.h"

namespace {

// Static storage, because SetUp stores its address in Config.Port.http. The port appears again in
// each icon URL the tests expect.
ushort_list testPort = {3128, nullptr};

// Host and port must agree with the visible_hostname and testPort that SetUp puts into Config;
// change them together.
const char *const DIR_ICON = "http://proxy.example:3128/brelk-internal-static/icons/dir.png";

// Gives each test a store entry and a zeroed FtpStateData, so the listing functions can be called
// directly with no server or data connection behind them. Tests set the flags they need on s and
// read the page back from entry.
class FtpListTest : public FwdTest {
  protected:
    // Config and the MIME table are global, so they are filled again here for each test. The list
    // width is set to 32 each time because one test changes it and TearDown does not put it back.
    void SetUp() override
    {
        FwdTest::SetUp();
        Config.visible_hostname = (char *)"proxy.example";
        Config.Port.http = &testPort;
        Config.ftp_list_width = 32;
        /* The table only: the icons themselves are not needed for URLs. */
        Config.icon_directory = (char *)"/nonexistent-icons";
        // Drops whatever table an earlier test or the base fixture may have left, so that icon,
        // view and download lookups depend on this mime.conf alone.
        mimeFreeMemory();
        mimeInit(BRELK_SOURCE_DIR "/share/mime.conf");
        request = makeRequest(METHOD_GET, "ftp://h/pub/");
        entry = makeEntry(request);
        // Zeroed memory means all flags are off, typecode is 0, and title_url and cwd_message are
        // null until a test sets them.
        s = (FtpStateData *)xcalloc(1, sizeof(FtpStateData));
        s->request = request;
        s->entry = entry;
        // Small on purpose: a test can fill the buffer with a single line, yet one complete
        // listing line and the start of the next still fit.
        s->data.size = 64;
        s->data.buf = (char *)xcalloc(1, s->data.size);
        // Zero would be a valid descriptor number, so the zeroed field is set to -1 to mean that
        // none is open.
        s->data.fd = -1;
    }
    // What s owns goes before s itself. The entry is aborted and the pending store events are run
    // while it is still locked; the lock and the request are given up after that. The Config
    // pointers refer to literals and a static object, so they are set to null and not freed.
    void TearDown() override
    {
        mimeFreeMemory();
        wordlistDestroy(&s->cwd_message);
        xfree(s->title_url);
        xfree(s->data.buf);
        xfree(s);
        storeAbort(entry);
        storeTestRunEvents();
        storeUnlockObject(entry);
        requestUnlink(request);
        Config.Port.http = nullptr;
        Config.visible_hostname = nullptr;
        Config.icon_directory = nullptr;
        FwdTest::TearDown();
    }

    /* Puts bytes into the data buffer as a read would. */
    void feed(const std::string &bytes)
    {
        // Guards the memcpy below. A failed ASSERT in a helper returns from feed only, so the
        // calling test goes on without the bytes.
        ASSERT_LE(s->data.offset + bytes.size(), s->data.size);
        memcpy(s->data.buf + s->data.offset, bytes.data(), bytes.size());
        // Appends behind what the last ftpParseListing left over, which is how a line cut between
        // two reads is joined again.
        s->data.offset += bytes.size();
    }

    request_t *request = nullptr;
    StoreEntry *entry = nullptr;
    // Owns data.buf, title_url and cwd_message, which TearDown releases. A test must therefore
    // fill them with xstrdup or wordlistAdd, not with literals.
    FtpStateData *s = nullptr;
};

TEST_F(FtpListTest, ParsesUnixDosEplfAndBareNames)
{
    // ftpParseEplf formats times with ctime_r, whose text depends on the local time zone. The
    // expected text is made the same way, so the test passes in any zone.
    auto local = [](time_t t) {
        char when[64];
        ctime_r(&t, when);
        when[strcspn(when, "\n")] = '\0';
        return std::string(when);
    };
    const std::string when = local(825718503);
    // An absent date or link is written as an empty string. The NetWare line shows what skip_ws
    // changes: four blanks follow the time, and without the flag one is taken as the separator and
    // three stay in the name. An EPLF name ends at the next comma, so "name,more" gives "name",
    // and an EPLF line with a date but no name is rejected.
    const struct {
        const char *line;
        int nlst, skip_ws;
        bool parsed;
        char type;
        int64_t size;
        std::string date, name, link;
    } cases[] = {
        {"drwxr-xr-x   2 0  0   512 Jan  1  1999 pub", 0, 0, true, 'd', 512, "Jan  1  1999", "pub", ""},
        {"-rw-r--r--   1 ftp ftp 1025 Mar 15 10:30 file.txt", 0, 0, true, '-', 1025, "Mar 15 10:30",
         "file.txt", ""},
        {"lrwxrwxrwx   1 0  0     7 Jan  1  1999 bin -> usr/bin", 0, 0, true, 'l', 7, "Jan  1  1999",
         "bin", "usr/bin"},
        {"-rw-r--r--   1 0  0  5 jan 01 10:30 two  blanks", 0, 0, true, '-', 5, "jan 01 10:30",
         "two  blanks", ""},
        // a year in the time column's place, left-aligned
        {"-rw-r--r-- 1 0 0 5 Jan  1 1999  y", 0, 0, true, '-', 5, "Jan  1 1999 ", "y", ""},
        // NetWare puts more blanks before the name
        {"- [RWCEAFMS] joe 1024 Feb 12 13:01    name", 0, 1, true, '-', 1024, "Feb 12 13:01", "name", ""},
        {"- [RWCEAFMS] joe 1024 Feb 12 13:01    name", 0, 0, true, '-', 1024, "Feb 12 13:01", "   name", ""},
        {"01-02-99  10:30AM       <DIR>          Temp", 0, 0, true, 'd', 0, "01-02-99 10:30AM", "Temp", ""},
        {"01-02-99  10:31pm                 1234 a b.txt", 0, 0, true, '-', 1234, "01-02-99 10:31pm",
         "a b.txt", ""},
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", 0, 0, true, '-', 280, when, "djb.html", ""},
        {"+i8388621.50690,m824255907,/,\t514", 0, 0, true, 'd', 0, local(824255907), "514", ""},
        {"+r,s280,\tname,more", 0, 0, true, '-', 280, "", "name", ""},
        {"any line at all", 1, 0, true, 0, 0, "", "any line at all", ""},
        {"total 12", 0, 0, false, 0, 0, "", "", ""},
        {"hello world how are you", 0, 0, false, 0, 0, "", "", ""},
        {"+i1,m5", 0, 0, false, 0, 0, "", "", ""},
        {"", 1, 0, false, 0, 0, "", "", ""},
    };
    for (const auto &c : cases) {
        FtpListParts *p = ftpListParseParts(c.line, c.nlst, c.skip_ws);
        ASSERT_EQ(c.parsed, p != nullptr) << c.line;
        if (!p)
            continue;
        EXPECT_EQ(c.type, p->type) << c.line;
        EXPECT_EQ(c.size, p->size) << c.line;
        // std::string cannot be built from a null pointer, and p->date stays null for bare names
        // and for EPLF lines without an "m" fact.
        EXPECT_EQ(c.date, p->date ? p->date : "") << c.line;
        EXPECT_EQ(c.name, p->name) << c.line;
        EXPECT_EQ(c.link, p->link ? p->link : "") << c.line;
        ftpListPartsFree(p);
    }
}

TEST_F(FtpListTest, EntryLines)
{
    // A directory's links end in a slash, and the ALT text is padded to six columns, hence the
    // blank after "[DIR]".
    const std::string dir = std::string("<A HREF=\"pub/\"><IMG BORDER=0 SRC=\"") + DIR_ICON +
                            "\" ALT=\"[DIR] \"></A> <A HREF=\"pub/\">pub</A>";
    // columns 3 to 31 after a three-letter name: dots in the odd ones
    const std::string leader29 = ". . . . . . . . . . . . . . .";
    // Sizes are in kilobytes, rounded up: 1025 gives 1 + 1 = 2k, 0 stays 0k. The size column is
    // eight wide and blank for a directory; a longer number is not cut. The rows that want an
    // empty string need the exact comparison, since an empty string is found in any text.
    const struct {
        const char *line;
        std::string want; // the whole line, or a part of it with partial
        bool partial;
    } cases[] = {
        {"drwxr-xr-x 2 0 0 512 Jan  1  1999 pub", dir + leader29 + " Jan  1  1999        \n", false},
        {"-rw-r--r-- 1 0 0 1025 Jan  1  1999 f.z", "Jan  1  1999      2k", true},
        {"-rw-r--r-- 1 0 0 0 Jan  1  1999 empty", "Jan  1  1999      0k", true},
        {"-rw-r--r-- 1 0 0 1024 Jan  1  1999 f.z", "Jan  1  1999      1k", true},
        // the largest size a listing may give is rounded up without overflow
        {"-rw-r--r-- 1 0 0 9223372036854775807 Jan  1  1999 f.z", "Jan  1  1999 9007199254740992k",
         true},
        {"lrwxrwxrwx 1 0 0 7 Jan  1  1999 bin -> usr/bin", " -> <A HREF=\"usr/bin\">usr/bin</A>\n", true},
        {"lrwxrwxrwx 1 0 0 7 Jan  1  1999 bin -> usr/bin", "ALT=\"[LINK]\"", true},
        {"-rw-r--r-- 1 0 0 9 Jan  1  1999 notes.txt",
         " <A HREF=\"notes.txt;type=a\"><IMG BORDER=0 SRC=\"http://proxy.example:3128/"
         "brelk-internal-static/icons/view.png\" ALT=\"[VIEW]\"></A>",
         true},
        {"-rw-r--r-- 1 0 0 9 Jan  1  1999 x.tar", "<A HREF=\"x.tar;type=i\">", true},
        {"-rw-r--r-- 1 0 0 9 Jan  1  1999 a <b>&\".txt",
         "<A HREF=\"a%20%3cb%3e&%22.txt\">a &lt;b&gt;&amp;&quot;.txt</A>", true},
        {"drwxr-xr-x 2 0 0 512 Jan  1  1999 .", "", false},
        {"drwxr-xr-x 2 0 0 512 Jan  1  1999 ..", "", false},
        {"this is <no> listing", "this is &lt;no&gt; listing\n", false},
    };
    for (const auto &c : cases) {
        // Copied at once, because the function returns a pointer into a static string that its
        // next call overwrites.
        std::string got = ftpHtmlifyListEntry(c.line, s);
        if (c.partial)
            EXPECT_NE(std::string::npos, got.find(c.want)) << c.line << "\n" << got;
        else
            EXPECT_EQ(c.want, got) << c.line;
    }
}

TEST_F(FtpListTest, NamesAfterTheYearOrTimeAreShownAndLinkedWhole)
{
    // The date shows which form matched. For "Jan 01 2020 keepme.txt" the right-aligned "Jan 01
    // 2020" is not in the line, so the left-aligned "Jan 01 2020 " is used. Its padding is already
    // the blank before the name, so nothing more may be skipped or the "k" would be at risk. With
    // two blanks after the year, the second is skipped as the separator.
    const struct {
        const char *line;
        const char *date;
        int skip_ws;
    } cases[] = {
        {"-rw-r--r-- 1 u g 10 Jan 01 2020 keepme.txt", "Jan 01 2020 ", 0},
        {"-rw-r--r-- 1 u g 10 Jan 01  2020 keepme.txt", "Jan 01  2020", 0},
        {"-rw-r--r-- 1 u g 10 Jan 01 2020  keepme.txt", "Jan 01 2020 ", 0},
        {"-rw-r--r-- 1 u g 10 Jan  1 9:05 keepme.txt", "Jan  1 9:05 ", 0},
        {"-rw-r--r-- 1 u g 10 Jan  1  9:05 keepme.txt", "Jan  1  9:05", 0},
        {"-rw-r--r-- 1 u g 10 Jan  1 19:05 keepme.txt", "Jan  1 19:05", 0},
        {"-rw-r--r-- 1 u g 10 Jan 01 2020 keepme.txt", "Jan 01 2020 ", 1},
        {"-rw-r--r-- 1 u g 10 Jan 01  2020 keepme.txt", "Jan 01  2020", 1},
    };
    for (const auto &c : cases) {
        // ftpHtmlifyListEntry takes the setting from the flags, while the direct parser call takes
        // it as an argument; both must get the same value.
        s->flags.skip_whitespace = c.skip_ws;
        FtpListParts *p = ftpListParseParts(c.line, 0, c.skip_ws);
        ASSERT_NE(nullptr, p) << c.line;
        EXPECT_STREQ("keepme.txt", p->name) << c.line;
        EXPECT_STREQ(c.date, p->date) << c.line;
        ftpListPartsFree(p);
        const std::string got = ftpHtmlifyListEntry(c.line, s);
        EXPECT_NE(std::string::npos, got.find("<A HREF=\"keepme.txt\">keepme.txt</A>"))
            << c.line << "\n" << got;
    }
    s->flags.skip_whitespace = 0;
}

TEST_F(FtpListTest, NamesAreCutToTheColumnWithADottedLeader)
{
    const std::string name40(40, 'n');
    std::string got = ftpHtmlifyListEntry(("-rw-r--r-- 1 0 0 5 Jan  1  1999 " + name40).c_str(), s);
    // The name fills all 32 columns: 31 letters and the ">" that marks the cut, counted before
    // escaping. No column is left for a leader, so one blank comes before the date.
    EXPECT_NE(std::string::npos, got.find(">" + std::string(31, 'n') + "&gt;</A> Jan")) << got;
    got = ftpHtmlifyListEntry("-rw-r--r-- 1 0 0 5 Jan  1  1999 ten_chars_", s);
    // Ten characters leave columns 10 to 31. Even columns are blank and odd ones hold a dot, which
    // makes eleven pairs of blank and dot.
    std::string leader22;
    for (int i = 0; i < 11; i++)
        leader22 += " .";
    EXPECT_NE(std::string::npos, got.find(">ten_chars_</A>" + leader22 + " Jan")) << got;
    // the width is kept within its bounds
    Config.ftp_list_width = 0;
    EXPECT_EQ(FTP_LIST_WIDTH_MIN, ftpListWidth());
    got = ftpHtmlifyListEntry("-rw-r--r-- 1 0 0 5 Jan  1  1999 abc", s);
    // At the lower bound only one column is left, so the cut mark replaces the whole name.
    EXPECT_NE(std::string::npos, got.find(">&gt;</A> Jan")) << got;
    Config.ftp_list_width = 100000;
    EXPECT_EQ(FTP_LIST_WIDTH_MAX, ftpListWidth());
}

TEST_F(FtpListTest, BareNamesAndUnknownLines)
{
    s->flags.tried_nlst = 1;
    std::string got = ftpHtmlifyListEntry("README", s);
    EXPECT_NE(std::string::npos, got.find("ALT=\"[UNKNOWN]\"")) << got;
    // With a bare name the type is unknown, so the line also offers the name as a directory. This
    // ALT text is written directly and gets no padding, unlike that of the leading icon.
    EXPECT_NE(std::string::npos,
              got.find(std::string(" <A HREF=\"README/;type=d\"><IMG BORDER=0 SRC=\"") + DIR_ICON +
                       "\" ALT=\"[DIR]\"></A>"))
        << got;
    EXPECT_EQ(std::string::npos, got.find("Jan")) << got;
    EXPECT_FALSE(s->flags.listformat_unknown);
    s->flags.tried_nlst = 0;
    EXPECT_STREQ("   \n", ftpHtmlifyListEntry("   ", s));
    EXPECT_FALSE(s->flags.listformat_unknown) << "white space is not a listing format";
    // One character over the limit, so the line is returned before any parsing. The letter needs
    // no escaping, which lets the output be compared with the input.
    const std::string raw(FTP_LIST_RAW_MAX + 1, 'r');
    EXPECT_EQ(raw + "\n", ftpHtmlifyListEntry(raw.c_str(), s));
    EXPECT_FALSE(s->flags.listformat_unknown) << "long lines are shown unparsed";
    // Must come last: ftpHtmlifyListEntry sets listformat_unknown but never clears it, so the
    // checks for false have to run first.
    ftpHtmlifyListEntry("no form", s);
    EXPECT_TRUE(s->flags.listformat_unknown);
}

TEST_F(FtpListTest, ParentDirectoryLineByPlace)
{
    // Either flag alone changes the link to "%2e%2e/" and adds a second link in brackets. Both
    // together bring back the plain "../" and change only the text.
    const struct {
        bool root_dir, no_dotdot;
        const char *link, *text, *extra;
    } cases[] = {
        {false, false, "../", "Parent Directory", ""},
        {true, false, "%2e%2e/", "Parent Directory", "(<A HREF=\"%2f/\">Root Directory</A>)"},
        {false, true, "%2e%2e/", "Parent Directory", "(<A HREF=\"../\">Back</A>)"},
        {true, true, "../", "Home Directory", ""},
    };
    for (const auto &c : cases) {
        s->flags.root_dir = c.root_dir;
        s->flags.no_dotdot = c.no_dotdot;
        // The icon and the text carry the same link. The blank after the second link is there even
        // when nothing follows it.
        std::string want = std::string("<A HREF=\"") + c.link +
                           "\"><IMG BORDER=0 SRC=\"http://proxy.example:3128/brelk-internal-static/"
                           "icons/dirup.png\" ALT=\"[DIRUP]\"></A> <A HREF=\"" +
                           c.link + "\">" + c.text + "</A> " + c.extra + "\n";
        EXPECT_EQ(want, ftpHtmlifyListEntry("<internal-dirup>", s)) << c.root_dir << c.no_dotdot;
    }
}

TEST_F(FtpListTest, PageHeadAndFoot)
{
    // The angle brackets in the path check the escaping in the title, the base address and the
    // level links alike.
    s->title_url = xstrdup("ftp://joe@h/pub/<dir>/");
    s->flags.use_base = 1;
    wordlistAdd(&s->cwd_message, "Welcome <b>here</b>");
    wordlistAdd(&s->cwd_message, "second");
    ftpListingStart(s);
    EXPECT_TRUE(s->flags.html_header_sent);
    // ftpListingStart uses the message up: once written to the page, the list is destroyed and the
    // pointer cleared.
    EXPECT_EQ(nullptr, s->cwd_message);
    std::string page = stored(entry);
    for (const std::string &want : {
             std::string("<HTML><HEAD><TITLE>\nFTP Directory: ftp://joe@h/pub/&lt;dir&gt;/\n</TITLE>\n"),
             std::string("<BASE HREF=\"ftp://joe@h/pub/&lt;dir&gt;/\">\n</HEAD><BODY>\n"),
             std::string("<PRE>\nWelcome &lt;b&gt;here&lt;/b&gt;\nsecond\n</PRE>\n<HR>\n"),
             std::string("<H2>\nFTP Directory: <A HREF=\"ftp://joe@h/\">ftp://joe@h</A>/"
                         "<A HREF=\"ftp://joe@h/pub/\">pub</A>/"
                         "<A HREF=\"ftp://joe@h/pub/&lt;dir&gt;/\">&lt;dir&gt;</A>/</H2>\n<PRE>\n"),
             std::string(">Parent Directory</A>"),
         })
        EXPECT_NE(std::string::npos, page.find(want)) << want << "\n---\n" << page;
    EXPECT_EQ(0u, page.find("<!-- HTML listing generated by Brelk ")) << page;

    // The first row takes the plain directory link. In the second tried_nlst rules that link out
    // although the format is unknown, so typecode 'D' decides. The last row meets neither
    // condition and gets no link.
    const struct {
        bool unknown, nlst;
        char typecode;
        const char *link; // nullptr: none
    } feet[] = {
        {true, false, 0, "<A HREF=\"./;type=d\">[As plain directory]</A>\n"},
        {true, true, 'D', "<A HREF=\"./\">[As extended directory]</A>\n"},
        {false, true, 'D', "<A HREF=\"./\">[As extended directory]</A>\n"},
        {false, false, 0, nullptr},
    };
    for (const auto &f : feet) {
        // All feet are appended to the same entry, so the size before the call marks where the new
        // one begins.
        size_t before = stored(entry).size();
        s->flags.listformat_unknown = f.unknown;
        s->flags.tried_nlst = f.nlst;
        s->typecode = f.typecode;
        ftpListingFinish(s);
        std::string foot = stored(entry).substr(before);
        EXPECT_EQ(0u, foot.find("</PRE>\n")) << foot;
        if (f.link)
            EXPECT_NE(std::string::npos, foot.find(f.link)) << foot;
        else
            EXPECT_EQ(std::string::npos, foot.find("directory]")) << foot;
        EXPECT_NE(std::string::npos, foot.find("<HR>\n<ADDRESS>\nGenerated ")) << foot;
        EXPECT_NE(std::string::npos, foot.find(" by proxy.example (Brelk/")) << foot;
        // Finding the closing tags at exactly this offset proves that nothing is written after
        // them.
        EXPECT_EQ(foot.size() - strlen("</ADDRESS></BODY></HTML>\n"),
                  foot.rfind("</ADDRESS></BODY></HTML>\n"))
            << foot;
    }
}

TEST_F(FtpListTest, ListingSplitOverReads)
{
    // This prefix is 32 bytes long, so the first feed is 9 + 32 + 3 + 10 = 54 bytes and fits the
    // 64-byte buffer.
    const std::string line = "-rw-r--r-- 1 0 0 5 Jan  1  1999 ";
    // a complete line, "total", and the start of a line that the next read ends
    feed("total 3\r\n" + line + "a\r\n" + line.substr(0, 10));
    ftpParseListing(s, 0);
    std::string page = stored(entry);
    EXPECT_NE(std::string::npos, page.find(">a</A>")) << page;
    EXPECT_EQ(std::string::npos, page.find("total")) << page;
    // Parsing stops after the last line end, at byte 44, and the ten bytes behind it are moved to
    // the front of the buffer.
    EXPECT_EQ(10u, s->data.offset);
    feed(line.substr(10) + "b\n");
    ftpParseListing(s, 0);
    // The name can only appear as a link if the ten bytes kept and the new ones were parsed as one
    // line.
    EXPECT_NE(std::string::npos, stored(entry).find(">b</A>"));
    EXPECT_EQ(0u, s->data.offset);
    // no line end yet: wait for more
    feed(line.substr(0, 20));
    ftpParseListing(s, 0);
    EXPECT_EQ(20u, s->data.offset);
    // a last line without a line end is still shown at the end
    feed(line.substr(20) + "c");
    // The search below starts here, so that only text added by this call counts.
    size_t before = stored(entry).size();
    ftpParseListing(s, 1);
    EXPECT_NE(std::string::npos, stored(entry).find(">c</A>", before));
    EXPECT_EQ(0u, s->data.offset);
    // a buffer full of one line is shown rather than left to stall the reads
    feed(std::string(s->data.size, 'x'));
    before = stored(entry).size();
    // at_end is 0 and there is no line end, but the offset equals the buffer size, and that alone
    // makes the whole buffer count as a line.
    ftpParseListing(s, 0);
    EXPECT_EQ(std::string(s->data.size, 'x') + "\n", stored(entry).substr(before));
    EXPECT_EQ(0u, s->data.offset);
}

} // namespace
