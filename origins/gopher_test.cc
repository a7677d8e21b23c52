// The gopher gateway without a server: URLs into item type, selector, host
// and port (and the refused ones), cachability by type, and answer lines
// into HTML for menus and CSO results, with lines split across reads and
// lines too long for the line buffer.
#include "origins/gopher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/fwd_test_setup.h"
#include "pages/mime.h"

namespace {

// Checks URL parsing and the conversion of answers with tables of inputs and exact expected
// results, without any server. The URL tests call the parser directly. The conversion tests share
// a fixture that plays the part of gopherStart: it prepares a GopherStateData by hand, feeds
// answer pieces to GopherHTML and reads back what reached a store entry. The state survives from
// one convert call to the next within a test, so tests reset the flags they depend on.
TEST(GopherUrl, ParsesTypeSelectorHostAndPort)
{
    // A row with ok 0 states just that the URL is refused; its other fields are fillers, because
    // the loop skips them. The refused rows cover line ends both raw and as escapes, a NUL,
    // another scheme, a missing host and a missing "//".
    const struct {
        const char *url;
        int ok;
        char type;
        const char *selector;
        const char *host;
        int port;
    } cases[] = {
        {"gopher://h.example/", 1, '1', "", "h.example", 70},
        {"gopher://h.example", 1, '1', "", "h.example", 70},
        {"GOPHER://h.example:7070/0/a/b.txt", 1, '0', "/a/b.txt", "h.example", 7070},
        {"gopher://h/9", 1, '9', "", "h", 70},
        {"gopher://h/1/dir%20name/%41", 1, '1', "/dir name/A", "h", 70},
        {"gopher://h/7/find?word", 1, '7', "/find?word", "h", 70},
        {"gopher://h/0/100%", 1, '0', "/100%", "h", 70},
        {"gopher://h/0/a%zzb", 1, '0', "/a%zzb", "h", 70},
        {"gopher://h:x/0/a", 1, '0', "/a", "h", 70},
        {"gopher://h/0/one two", 1, '0', "/one", "h", 70},
        {"gopher://h/0/a%0d%0aquit", 0, 0, "", "", 0},
        {"gopher://h/0/a%0Ab", 0, 0, "", "", 0},
        {"gopher://h/0/a%00b", 0, 0, "", "", 0},
        {"gopher://h/0/a\r\nb", 0, 0, "", "", 0},
        {"gopher://h/\n", 0, 0, "", "", 0},
        {"http://h/0/a", 0, 0, "", "", 0},
        {"gopher:///0/a", 0, 0, "", "", 0},
        {"gopher:h/0/a", 0, 0, "", "", 0},
    };
    for (const auto &c : cases) {
        char type = 0;
        char selector[GOPHER_SELECTOR_SZ];
        char host[GOPHER_HOST_SZ + 1];
        int port = 0;
        ASSERT_EQ(c.ok, gopherRequestParse(c.url, &type, selector, host, &port)) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.type, type) << c.url;
        EXPECT_STREQ(c.selector, selector) << c.url;
        EXPECT_STREQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
    }
    // a selector that does not fit is refused, a long host is cut
    std::string long_sel = "gopher://h/0" + std::string(GOPHER_SELECTOR_SZ, 'a');
    // Declared with the exact sizes the parser expects, so the two checks below run at the real
    // limits: 4096 decoded characters are one too many for the selector, and a host of 300 is cut
    // to 128.
    char type, selector[GOPHER_SELECTOR_SZ], host[GOPHER_HOST_SZ + 1];
    int port;
    EXPECT_EQ(0, gopherRequestParse(long_sel.c_str(), &type, selector, host, &port));
    std::string long_host = "gopher://" + std::string(300, 'h') + "/0/x";
    ASSERT_EQ(1, gopherRequestParse(long_host.c_str(), &type, selector, host, &port));
    EXPECT_EQ((size_t)GOPHER_HOST_SZ, strlen(host));
}

TEST(GopherUrl, CachableUnlessSearchOrTelnet)
{
    // The last row does not parse because of its "%0d", and so counts as cachable.
    const struct {
        const char *url;
        int cachable;
    } cases[] = {
        {"gopher://h/", 1},        {"gopher://h/0/a", 1},      {"gopher://h/9/b", 1},
        {"gopher://h/I/pic", 1},   {"gopher://h/2/phone", 0},  {"gopher://h/7/find", 0},
        {"gopher://h/8/login", 0}, {"gopher://h/T/tn", 0},     {"gopher://h/0/a%0d", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.cachable, gopherCachable(c.url)) << c.url;
}

// Owns a hand-made state in place of the one gopherStart allocates. Menu conversion is the
// default, and a test for another kind sets conversion itself before it calls convert.
class GopherConvert : public FwdTest {
  protected:
    GopherStateData state;

    void SetUp() override
    {
        FwdTest::SetUp();
        // Static, because the fixture is built anew for each test while the MIME table needs
        // loading once per process.
        static bool mime_ready = false;
        // Static as well, since Config keeps a pointer to it after SetUp returns.
        static ushort_list port = {3128, nullptr};
        Config.Port.http = &port;
        Config.visible_hostname = (char *)"proxy.test";
        if (!mime_ready) {
            /* The icons' URLs are what the menus need; with no icon files
             * nothing is stored for them (the tests have no cache
             * directory to swap them out to). */
            Config.icon_directory = xstrdup("/nonexistent-icon-directory");
            mimeInit(BRELK_SOURCE_DIR "/share/mime.conf");
            mime_ready = true;
        }
        // Gives the same zeroed start as xcalloc does in gopherStart; the buffer and the
        // conversion must be set after it.
        memset(&state, 0, sizeof(state));
        state.buf = (char *)memAllocate(MEM_4K_BUFFER);
        state.conversion = GOPHER_CONV_MENU;
    }
    void TearDown() override
    {
        memFree(state.buf, MEM_4K_BUFFER);
        FwdTest::TearDown();
    }
    /* What the answer fed in pieces makes of a new entry; without the page
     * head unless whole. */
    std::string convert(const std::vector<std::string> &pieces, bool whole = false)
    {
        // Each call makes a fresh entry and a reader that is started before the data, so the
        // result holds the output of this call alone, though state may carry over a held line or a
        // flag from an earlier one.
        request_t *r = makeRequest(METHOD_GET, "gopher://menu.example/1/");
        StoreEntry *entry = makeEntry(r);
        requestUnlink(r);
        TestReader reader;
        reader.start(entry);
        state.entry = entry;
        for (const auto &p : pieces)
            GopherHTML(&state, p.data(), (int)p.size());
        storeComplete(entry);
        storeTestRunEvents();
        reader.stop();
        storeUnlockObject(entry);
        state.entry = nullptr;
        std::string s = reader.got;
        // Removes the page head so that tests compare converted lines alone. If HTML_header_added
        // was already set, no head was written, the marker is not found and the text is returned
        // as it is.
        size_t pre = s.find("<PRE>\n");
        return whole || pre == std::string::npos ? s : s.substr(pre + 6);
    }
    // Builds the expected icon part from the same lookup the gateway uses, so the tests do not
    // depend on how icon addresses are formed.
    static std::string icon(const char *name)
    {
        return std::string("<IMG BORDER=0 SRC=\"") + mimeGetIconURL(name) + "\"> ";
    }
};

TEST_F(GopherConvert, MenuLinesBecomeLinks)
{
    // The rows pair a rule with a line that shows it: port 0 or no port field gives a host without
    // a port, a fifth field is ignored, a quote in the selector turns into %22 while one in the
    // host turns into &quot;, and lines with one tab or a leading dot show nothing.
    const struct {
        const char *line;
        std::string html; // "" = the line shows nothing
    } cases[] = {
        {"0About\t/about.txt\thost.example\t70\r\n",
         icon("internal-text") + "<A HREF=\"gopher://host.example:70/0/about.txt\">About</A>\n"},
        {"1Sub menu\t/sub\thost.example\t0\r\n",
         icon("internal-menu") + "<A HREF=\"gopher://host.example/1/sub\">Sub menu</A>\n"},
        {"9Blob\t/b b\th\t7070\textra+\r\n",
         icon("internal-binary") + "<A HREF=\"gopher://h:7070/9/b%20b\">Blob</A>\n"},
        {"7Find\t/f\th\n", icon("internal-index") + "<A HREF=\"gopher://h/7/f\">Find</A>\n"},
        {"8Login\tuser\tbbs.example\t23\n",
         icon("internal-telnet") + "<A HREF=\"telnet://user@bbs.example:23/\">Login</A>\n"},
        {"TTerm\t\tbbs.example\t0\n",
         icon("internal-telnet") + "<A HREF=\"telnet://bbs.example/\">Term</A>\n"},
        {"gPicture\t/p.gif\th\t70\n",
         icon("internal-image") + "<A HREF=\"gopher://h:70/g/p.gif\">Picture</A>\n"},
        {"IA <b>&\t/x\"y'\th\"h\t70\n",
         icon("internal-image") +
             "<A HREF=\"gopher://h&quot;h:70/I/x%22y%27\">A &lt;b&gt;&amp;</A>\n"},
        {"3Error text\t\terror.host\t1\n",
         icon("internal-unknown") + "<A HREF=\"gopher://error.host:1/3\">Error text</A>\n"},
        {"iJust one tab\tx\n", ""},
        {"no tabs at all\n", ""},
        {".\r\n", ""},
        {"..dotted\tx\th\t70\n", ""},
    };
    for (const auto &c : cases) {
        // Marks the page head as written, so a line that shows nothing gives an empty string;
        // data_in is cleared so that each row proves whether it sets the flag.
        state.HTML_header_added = 1;
        state.data_in = 0;
        EXPECT_EQ(c.html, convert({c.line})) << c.line;
        EXPECT_EQ(c.html.empty() ? 0 : 1, state.data_in) << c.line;
    }
}

TEST_F(GopherConvert, PageHeadOnceAndLinesSplitAcrossReads)
{
    // The second line arrives in three parts: "0Tw" is held, the next piece has no LF and is
    // joined to it, and the third completes it. The head must appear once although GopherHTML runs
    // three times.
    std::string page = convert({"0One\t/1\th\t70\r\n0Tw", "o\t/2\th", "\t70\r\n0Three\t/3\th\t70\r\n"}, true);
    EXPECT_EQ("<HTML><HEAD><TITLE>Gopher Menu</TITLE></HEAD>\n"
              "<BODY><H1>Gopher Menu</H1>\n<PRE>\n" +
                  icon("internal-text") + "<A HREF=\"gopher://h:70/0/1\">One</A>\n" +
                  icon("internal-text") + "<A HREF=\"gopher://h:70/0/2\">Two</A>\n" +
                  icon("internal-text") + "<A HREF=\"gopher://h:70/0/3\">Three</A>\n",
              page);
    // The last piece ends in LF, so nothing may stay held.
    EXPECT_EQ(0, state.len);
}

TEST_F(GopherConvert, LongLinesAreCutWithoutOverflow)
{
    // a line held across reads grows to the line buffer and no further;
    // complete lines are cut to one byte less
    std::string name(6000, 'n');
    // The first piece holds 3001 bytes, the second fills the buffer to 4096 and loses the rest,
    // and the third brings the LF. The line is then cut to 4095 bytes of name without a tab, so it
    // gives no link.
    std::string html = convert({"0" + name.substr(0, 3000), name.substr(3000), "\t/x\th\t70\r\n"});
    EXPECT_EQ(GOPHER_LINE_SZ, 4096);
    EXPECT_EQ(std::string::npos, html.find("HREF")) << "the cut line kept its fields";
    state.HTML_header_added = 1;
    std::string fits(3000, 'f');
    // Here both lines come whole in one piece: the one with a name of 3000 fits, while the one
    // with 5000 is cut before its first tab and disappears.
    html = convert({"0" + fits + "\t/x\th\t70\r\n" + "0" + std::string(5000, 'x') + "\t/y\th\t70\r\n"});
    EXPECT_NE(std::string::npos, html.find(">" + fits + "</A>"));
    EXPECT_EQ(std::string::npos, html.find("/y"));
    // many short lines make more output than the collecting buffer holds
    state.HTML_header_added = 1;
    std::string many;
    for (int i = 0; i < 2000; i++)
        many += "1M\t/m" + std::to_string(i) + "\th\t70\n";
    html = convert({many});
    // Output beyond GOPHER_OUTPUT_SZ proves that it was appended in more than one piece; finding
    // the last link shows that nothing was lost at the end.
    EXPECT_GT(html.size(), (size_t)GOPHER_OUTPUT_SZ);
    EXPECT_NE(std::string::npos, html.find("gopher://h:70/1/m1999\">M</A>\n"));
}

TEST_F(GopherConvert, CsoResultsByRecord)
{
    state.conversion = GOPHER_CONV_CSO_RESULT;
    // Record 1 arrives as two lines, so the first becomes the heading and the second plain text
    // below it. The "-501" line is dropped because lines with a minus need code 200, and "200:Ok."
    // because without the minus just 102, 501 and 502 are shown.
    std::string html = convert({"102:There were 2 matches to your request.\n",
                                "-200:1:name: Smith, <Ann>\n-200:1:phone: 123\n",
                                "-200:2:name: Smith, Bob\n-501:2:ignored\n",
                                "200:Ok.\n501:No matches to your query.\n"},
                               true);
    EXPECT_EQ("<HTML><HEAD><TITLE>CSO Searchs Result</TITLE></HEAD>\n"
              "<BODY><H1>CSO Searchs Result</H1>\n<PRE>\n"
              "</PRE><HR><H2>There were 2 matches to your request.</H2>\n<PRE>"
              "</PRE><HR><H2>Record# 1<br><i>name: Smith, &lt;Ann&gt;</i></H2>\n<PRE>"
              "phone: 123\n"
              "</PRE><HR><H2>Record# 2<br><i>name: Smith, Bob</i></H2>\n<PRE>"
              "</PRE><HR><H2>No matches to your query.</H2>\n<PRE>",
              html);
}

} // namespace
