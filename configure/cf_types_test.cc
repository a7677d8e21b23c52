// The value types of the configuration language, one directive line at a
// time: what each parser stores, what each dumper writes, and which values
// end the process with the line error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "configure/cf_types.h"
#include "http/HttpHeader.h"
#include "lib/util.h"
#include "peering/neighbors.h"
#include "peering/peer_digest.h"
#include "runtime/cbdata.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/wordlist.h"
#include "store/store_dir.h"

namespace {

// Static storage matters here: strtok keeps a pointer into this buffer between calls, so the text
// has to stay alive after startLine returns and until the parser under test has taken its words.
char lineBuffer[CONFIG_LINE_SZ];

// Positions the shared tokenizer after the keyword of line, as the
// dispatcher leaves it, and names the line for messages.
void startLine(const char *line)
{
    // bungled() builds its expected message from this same file name and line number, so the two
    // functions have to change together.
    cfg_filename = "test.conf";
    config_lineno = 7;
    // Two copies are needed because strtok writes null bytes into the text it splits. lineBuffer
    // is the one that gets cut up, while config_input_line stays whole, and the line errors are
    // expected to quote the whole line.
    xstrncpy(config_input_line, line, sizeof(config_input_line));
    xstrncpy(lineBuffer, line, sizeof(lineBuffer));
    // Discards the keyword, so the next strtok(nullptr, ...) in a parser yields the first value.
    // strtok swallows exactly one delimiter after the keyword; a second blank stays in the
    // remaining text, which the rest-of-line cases rely on.
    strtok(lineBuffer, w_space);
}

// Runs the callable between the start and end of a dump capture and returns what was written. The
// captured text is heap memory owned by the caller, hence the copy into a std::string before
// xfree. Callers wrap a dumper and its arguments in a lambda that takes nothing.
template <typename F>
std::string dumpOf(F dumper)
{
    cfgDumpCaptureBegin();
    dumper();
    char *text = cfgDumpCaptureEnd();
    std::string s(text);
    xfree(text);
    return s;
}

// The message of the line error for line.
std::string bungled(const std::string &line)
{
    // The result is a regular expression that EXPECT_EXIT searches for in the child's stderr. The
    // dot of the file name is escaped, but line goes in as it is, so a line holding characters
    // such as ( or + would have to be escaped by the caller.
    return "Bungled test\\.conf line 7: " + line;
}

// Shared base of the suites here. The DeathTest aliases give the same class a second suite name,
// because GoogleTest runs suites whose names end that way before the others.
class ValueTypes : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, and several suites use or inherit it, so the static
    // flag limits cbdataInit and memInit to one run per process.
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (!done) {
            cbdataInit();
            memInit();
            done = true;
        }
    }
};

using ValueTypesDeathTest = ValueTypes;

// The result is number times unit, cut to whole seconds: 1.5 minutes gives 90 and 0.5 seconds
// gives 0. Unit names match in either case.
TEST_F(ValueTypes, TimeValuesAndUnits)
{
    // A lone word that is no finite number ("x", "inf") gives 0 and not an error. "3 days 4 hours"
    // stops after the first pair, 3 * 86400 = 259200. 68 years is 68 * 31557790 = 2145929720, the
    // last whole year below the int limit of 2147483647.
    struct Case {
        const char *line;
        int seconds;
    } cases[] = {
        {"t 0", 0},
        {"t 10", 10},
        {"t 2 hours", 7200},
        {"t 1 fortnight", 1209600},
        {"t 1 year", 31557790},
        {"t 1 decade", 315577900},
        {"t 3 days 4 hours", 259200},
        {"t 1.5 minutes", 90},
        {"t 0.5 seconds", 0},
        {"t 1e3 SECONDS", 1000},
        {"t -2 Minutes", -120},
        {"t x", 0},
        {"t inf", 0},
        {"t 68 years", 2145929720},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects -99, so a parser that returned without storing anything would fail the
        // comparison.
        int v = -99;
        startLine(c.line);
        parse_time_t(&v);
        EXPECT_EQ(v, c.seconds);
    }
    // Whatever unit was read, the dump is in seconds, which the parser accepts again as a unit.
    EXPECT_EQ(dumpOf([] { dump_time_t(nullptr, "negative_ttl", 300); }), "negative_ttl 300 seconds\n");
}

// EXPECT_EXIT runs its statement in a child process, so the parser may call exit there. startLine
// sits inside the statement so that line and tokenizer are set up in the child that parses them.
TEST_F(ValueTypesDeathTest, BadTimeValuesAreLineErrors)
{
    // A missing value and unknown unit names fail, abbreviations such as "sec" included. 69 years
    // is 69 * 31557790 = 2177487510, above 2147483647, and -100 decades is far below the int
    // minimum.
    const char *lines[] = {"t", "t 5 sec", "t 5 lightyears", "t 69 years", "t -100 decades"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        int v;
        EXPECT_EXIT((startLine(line), parse_time_t(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
}

// The kb flag chooses the parser, since the two store different scales: "16 KB" becomes 16 through
// parse_size_kb, while "16 Kbytes" becomes 16384 through parse_size_bytes.
TEST_F(ValueTypes, SizeValuesAndUnits)
{
    // Amounts below one kilobyte are cut to 0 by the KB parser, so 100 bytes gives 0. A value of
    // -1 is stored as UINT32_MAX. 4095 MB is 4095 * 1048576 = 4293918720 and still fits in 32 bits
    // as bytes; 4 GB fits only when counted in KB, as 4194304.
    struct Case {
        const char *line;
        bool kb;
        uint32_t value;
    } cases[] = {
        {"s 8 MB", false, 8388608},
        {"s 16 kb", true, 16},
        {"s 16 KB", true, 16},
        {"s 16 Kbytes", false, 16384},
        {"s 1 MB", true, 1024},
        {"s 100 bytes", true, 0},
        {"s 0", false, 0},
        {"s -1", false, UINT32_MAX},
        {"s -1 KB", true, UINT32_MAX},
        {"s 4095 MB", false, 4293918720u},
        {"s 4 GB", true, 4194304},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t v = 12345;
        startLine(c.line);
        if (c.kb)
            parse_size_kb(&v);
        else
            parse_size_bytes(&v);
        EXPECT_EQ(v, c.value);
    }
    // Dumps read back to the same value, the all-ones one included.
    EXPECT_EQ(dumpOf([] { dump_size_bytes(nullptr, "cache_mem", 8388608); }), "cache_mem 8388608 bytes\n");
    EXPECT_EQ(dumpOf([] { dump_size_bytes(nullptr, "x", 4293918720u); }), "x 4293918720 bytes\n");
    // UINT32_MAX is written as -1, the form from which the parser produces it, so the special
    // value survives a dump and a reload.
    EXPECT_EQ(dumpOf([] { dump_size_bytes(nullptr, "x", UINT32_MAX); }), "x -1 bytes\n");
    EXPECT_EQ(dumpOf([] { dump_size_kb(nullptr, "x", 13); }), "x 13 KB\n");
}

TEST_F(ValueTypesDeathTest, SizesThatDoNotFitAreLineErrors)
{
    // 4 GB and 4096 MB are both 4294967296 bytes, one more than a uint32_t holds. Of the negative
    // values, -1 byte is accepted as the special value but -2 bytes is not. "-1 KB" is accepted by
    // parse_size_kb, yet here it means -1024 bytes and is refused.
    const char *lines[] = {"s 4 GB", "s 4096 MB", "s -2 bytes", "s -1 KB", "s 1 TB", "s"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        uint32_t v;
        EXPECT_EXIT((startLine(line), parse_size_bytes(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
}

// A unit written onto the number counts as if it were a word of its own.
TEST_F(ValueTypes, UnitsWrittenOntoTheNumber)
{
    // Selects which of the three parsers reads the line. The expected value is an int64_t so that
    // one column can hold both -172800 and UINT32_MAX.
    enum Kind { TIME, BYTES, KB };
    struct Case {
        Kind kind;
        const char *line;
        int64_t value;
    } cases[] = {
        {.kind = BYTES, .line = "cache_mem 8MB", .value = 8388608},
        {.kind = BYTES, .line = "cache_mem 8 MB", .value = 8388608},
        {.kind = BYTES, .line = "maximum_object_size 4096KB", .value = 4194304},
        {.kind = BYTES, .line = "maximum_object_size 4096 KB", .value = 4194304},
        {.kind = BYTES, .line = "s 2GB", .value = 2147483648},
        {.kind = BYTES, .line = "s 1.5mb", .value = 1572864},
        {.kind = BYTES, .line = "s 16Kbytes", .value = 16384},
        {.kind = BYTES, .line = "s 100bytes", .value = 100},
        {.kind = BYTES, .line = "s 0MB", .value = 0},
        {.kind = KB, .line = "quick_abort_min 16kb", .value = 16},
        {.kind = KB, .line = "quick_abort_min 16 kb", .value = 16},
        {.kind = KB, .line = "s 1MB", .value = 1024},
        {.kind = KB, .line = "s -1KB", .value = UINT32_MAX},
        {.kind = TIME, .line = "negative_ttl 5minutes", .value = 300},
        {.kind = TIME, .line = "negative_ttl 5 minutes", .value = 300},
        {.kind = TIME, .line = "t 10seconds", .value = 10},
        {.kind = TIME, .line = "t 2Hours", .value = 7200},
        {.kind = TIME, .line = "t 1.5minute", .value = 90},
        {.kind = TIME, .line = "t 1e3SECONDS", .value = 1000},
        {.kind = TIME, .line = "t 1fortnight", .value = 1209600},
        {.kind = TIME, .line = "t -2days", .value = -172800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        startLine(c.line);
        // Each branch uses the parser's own result type; the comparison then widens it to int64_t,
        // which keeps the sign of times and the full range of sizes.
        if (c.kind == TIME) {
            int v = -99;
            parse_time_t(&v);
            EXPECT_EQ(v, c.value);
        } else {
            uint32_t v = 12345;
            if (c.kind == KB)
                parse_size_kb(&v);
            else
                parse_size_bytes(&v);
            EXPECT_EQ(v, c.value);
        }
    }
}

// Text on the number that is no unit of the value's table, or a unit given
// twice (on the number and as the next word), ends the process.
TEST_F(ValueTypesDeathTest, TextOnTheNumberThatIsNoUnitIsALineError)
{
    // A unit written onto the number makes the following word a second unit, so "3days 4 hours"
    // fails on "4", whereas the spaced "3 days 4 hours" reads the first pair and ignores the rest.
    // "10MB" fails because each type looks only in its own unit table. Even a zero does not excuse
    // a bad suffix, as "0s" shows.
    const char *timeLines[] = {"t 10s", "t 5sec", "t 3m", "t 10x", "t 0s",
                               "t 1.5.3 hours", "t 2hours minutes", "t 3days 4 hours", "t 10MB"};
    for (const char *line : timeLines) {
        SCOPED_TRACE(line);
        int v;
        EXPECT_EXIT((startLine(line), parse_time_t(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
    // Hexadecimal is not read: "0x10" ends as an error and not as 16. In "1e" the exponent has no
    // digits, so the "e" is left over as text that names no unit.
    const char *sizeLines[] = {"s 8M", "s 16K", "s 8MB KB", "s 8MB bytes", "s 0x10",
                               "s 1e", "s 10seconds"};
    for (const char *line : sizeLines) {
        SCOPED_TRACE(line);
        uint32_t v;
        EXPECT_EXIT((startLine(line), parse_size_bytes(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
}

TEST_F(ValueTypes, IntegersPortsAndSwitches)
{
    // Plain integers tolerate trailing text, unlike times and sizes: "80x" reads as 80. The last
    // case is the largest int.
    struct IntCase {
        const char *line;
        int value;
    } ints[] = {{"i 80", 80}, {"i 80x", 80}, {"i -5", -5}, {"i +7", 7}, {"i 2147483647", 2147483647}};
    for (const IntCase &c : ints) {
        SCOPED_TRACE(c.line);
        int v = 0;
        startLine(c.line);
        parse_int(&v);
        EXPECT_EQ(v, c.value);
    }
    // A negative port is stored as 0 instead of being refused, while 65535 is the upper limit. The
    // variable starts at 1 so that the expected zeros must come from the parser.
    struct PortCase {
        const char *line;
        unsigned short value;
    } ports[] = {{"p -5", 0}, {"p 0", 0}, {"p 3130", 3130}, {"p 65535", 65535}};
    for (const PortCase &c : ports) {
        SCOPED_TRACE(c.line);
        unsigned short v = 1;
        startLine(c.line);
        parse_ushort(&v);
        EXPECT_EQ(v, c.value);
    }
    // "on" and "enable" give 1 in either case. The other words tried give 0 without an error, so
    // "yes" and "true" switch the option off.
    struct OnOffCase {
        const char *line;
        int value;
    } switches[] = {{"o on", 1}, {"o ON", 1}, {"o Enable", 1}, {"o off", 0}, {"o yes", 0}, {"o true", 0}};
    for (const OnOffCase &c : switches) {
        SCOPED_TRACE(c.line);
        int v = 5;
        startLine(c.line);
        parse_onoff(&v);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(dumpOf([] { dump_onoff(nullptr, "client_db", 1); }), "client_db on\n");
}

// Words after a scalar value: the value stands, and only words the type
// did not read count as ignored ("0 seconds" reads its unit).
TEST_F(ValueTypes, WordsAfterAValueAreCountedNotTaken)
{
    // One destination per kind of parser. The lambdas in the table capture nothing and share one
    // signature, which lets them be stored as plain function pointers; each uses the one argument
    // it needs.
    int i = 0;
    uint32_t u = 0;
    char *text = nullptr;
    struct in_addr a;
    // ignored counts lines, not words: "16 KB 4 KB" leaves two words unread and still counts once.
    // Trailing blanks do not count, and parse_rest_of_line leaves nothing behind to count. A value
    // of 0 means that the stored number is not compared.
    struct Case {
        const char *line;
        void (*parse)(int *, uint32_t *, char **, struct in_addr *);
        int64_t value;
        int ignored;
    } cases[] = {
        {"cache_mem 8 MB extra", [](int *, uint32_t *v, char **, struct in_addr *) { parse_size_bytes(v); },
         8388608, 1},
        {"cache_mem 8 MB", [](int *, uint32_t *v, char **, struct in_addr *) { parse_size_bytes(v); }, 8388608,
         0},
        {"cache_mem 8 MB   ", [](int *, uint32_t *v, char **, struct in_addr *) { parse_size_bytes(v); },
         8388608, 0},
        {"request_size 16 KB 4 KB", [](int *, uint32_t *v, char **, struct in_addr *) { parse_size_kb(v); }, 16,
         1},
        {"shutdown_lifetime 1 seconds extra",
         [](int *v, uint32_t *, char **, struct in_addr *) { parse_time_t(v); }, 1, 1},
        {"negative_ttl 3 days 4 hours", [](int *v, uint32_t *, char **, struct in_addr *) { parse_time_t(v); },
         259200, 1},
        {"negative_ttl 0 seconds", [](int *v, uint32_t *, char **, struct in_addr *) { parse_time_t(v); }, 0, 0},
        {"negative_ttl 0 extra", [](int *v, uint32_t *, char **, struct in_addr *) { parse_time_t(v); }, 0, 1},
        {"negative_ttl 0 seconds extra",
         [](int *v, uint32_t *, char **, struct in_addr *) { parse_time_t(v); }, 0, 1},
        {"dns_children 5 more", [](int *v, uint32_t *, char **, struct in_addr *) { parse_int(v); }, 5, 1},
        {"dns_children 5", [](int *v, uint32_t *, char **, struct in_addr *) { parse_int(v); }, 5, 0},
        {"log_fqdn on please", [](int *v, uint32_t *, char **, struct in_addr *) { parse_onoff(v); }, 1, 1},
        {"uri_whitespace chop chop",
         [](int *v, uint32_t *, char **, struct in_addr *) { parse_uri_whitespace(v); }, URI_WHITESPACE_CHOP, 1},
        {"ftp_user me you", [](int *, uint32_t *, char **v, struct in_addr *) { parse_string(v); }, 0, 1},
        {"err_html_text a b c", [](int *, uint32_t *, char **v, struct in_addr *) { parse_rest_of_line(v); }, 0,
         0},
        {"tcp_incoming_address 127.0.0.1 extra",
         [](int *, uint32_t *, char **, struct in_addr *v) { parse_address(v); }, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        startLine(c.line);
        // Cleared before each parse so that the count belongs to this line alone.
        cfgIgnoredWordsLines = 0;
        c.parse(&i, &u, &text, &a);
        EXPECT_EQ(cfgIgnoredWordsLines, c.ignored);
        // The result may be in either i or u, depending on the parser. The unused one is still 0,
        // and 0 is excluded as an expected value, so it cannot produce a false match.
        if (c.value) {
            EXPECT_TRUE(i == c.value || u == c.value) << i << " " << u;
        }
        // Without this reset, a number left by an earlier case could satisfy a later one that
        // expects the same value, such as the repeated 8388608.
        i = 0;
        u = 0;
    }
    // Both the ftp_user and the err_html_text cases write to text; the later one has to have
    // replaced "me" with the rest of its line.
    EXPECT_STREQ(text, "a b c");
    xfree(text);
    // The counter is a global, so it is put back to zero for whatever runs next in this process.
    cfgIgnoredWordsLines = 0;
}

TEST_F(ValueTypesDeathTest, BadNumbersAreLineErrors)
{
    // The third and fourth values lie one step outside the int range at either end, and the last
    // is too large even for 64 bits. A word that is no number is an error here, although the time
    // parser turns it into 0.
    const char *intLines[] = {"i", "i x", "i 2147483648", "i -2147483649", "i 99999999999999999999"};
    for (const char *line : intLines) {
        SCOPED_TRACE(line);
        int v;
        EXPECT_EXIT((startLine(line), parse_int(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
    // Only the upper side is an error for parse_ushort: 65536 is refused, while negative values
    // became 0 in the test above.
    const char *portLines[] = {"p 65536", "p", "p port"};
    for (const char *line : portLines) {
        SCOPED_TRACE(line);
        unsigned short v;
        EXPECT_EXIT((startLine(line), parse_ushort(&v)), ::testing::ExitedWithCode(1), bungled(line));
    }
    // The switch parser accepts unknown words as off, but a line with no word at all still ends
    // the process.
    int v;
    EXPECT_EXIT((startLine("o"), parse_onoff(&v)), ::testing::ExitedWithCode(1), bungled("o"));
}

TEST_F(ValueTypes, PortListsAccumulateInOrder)
{
    // The head has to start as null, since the parser appends to whatever list it finds. A line
    // without ports leaves it null.
    ushort_list *list = nullptr;
    startLine("http_port");
    parse_ushort_list(&list);
    EXPECT_EQ(list, nullptr);
    startLine("http_port 80 8080");
    parse_ushort_list(&list);
    startLine("http_port 3128");
    parse_ushort_list(&list);
    // The second line's port comes after the first line's two, and the dump writes one directive
    // per port, which reads back to the same list.
    EXPECT_EQ(dumpOf([&] { dump_ushort_list(nullptr, "http_port", list); }),
              "http_port 80\nhttp_port 8080\nhttp_port 3128\n");
    // check_null_ushort_list tells whether the list is empty, so its answer flips once
    // free_ushort_list has reset the head.
    EXPECT_FALSE(check_null_ushort_list(list));
    free_ushort_list(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(check_null_ushort_list(list));
}

TEST_F(ValueTypesDeathTest, PortListStopsAtTheFirstBadWord)
{
    // The good port 80 comes first so that the error has to come from a later word. Parsing
    // happens in the child process, so this list stays null and needs no release. 70000 is above
    // the port limit of 65535.
    ushort_list *list = nullptr;
    EXPECT_EXIT((startLine("http_port 80 x"), parse_ushort_list(&list)), ::testing::ExitedWithCode(1),
                bungled("http_port 80 x"));
    EXPECT_EXIT((startLine("http_port 80 70000"), parse_ushort_list(&list)), ::testing::ExitedWithCode(1),
                bungled("http_port 80 70000"));
}

TEST_F(ValueTypes, StringsAndRestOfLine)
{
    // A second line replaces the value instead of adding to it, and a string takes just one word,
    // so "second word" leaves "second".
    char *s = nullptr;
    startLine("cache_mgr first");
    parse_string(&s);
    startLine("cache_mgr second word");
    parse_string(&s);
    EXPECT_STREQ(s, "second");
    EXPECT_EQ(dumpOf([&] { dump_string(nullptr, "cache_mgr", s); }), "cache_mgr second\n");
    // The pointer is reset to null as well as released. That makes the next dump write nothing and
    // lets the same variable be reused by the cases below.
    free_string(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(dumpOf([&] { dump_string(nullptr, "cache_mgr", s); }), "");

    // Everything after the first delimiter is kept as written, including tabs and a "#". The two
    // blanks after debug_options show the rule: one is consumed with the keyword, the other
    // becomes the first character of the value.
    struct Case {
        const char *line;
        const char *value;
    } cases[] = {
        {"proxy_auth_realm Brelk proxy-caching web server", "Brelk proxy-caching web server"},
        {"debug_options  ALL,1", " ALL,1"},
        {"err_html_text a\tb  # not a comment", "a\tb  # not a comment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        startLine(c.line);
        parse_rest_of_line(&s);
        EXPECT_STREQ(s, c.value);
    }
    free_rest_of_line(&s);
}

TEST_F(ValueTypesDeathTest, MissingTextIsALineErrorAndLeavesNoValue)
{
    // The parsers run in child processes, so this copy in the parent still holds "old" and is
    // released here.
    char *s = xstrdup("old");
    EXPECT_EXIT((startLine("cache_mgr"), parse_string(&s)), ::testing::ExitedWithCode(1), bungled("cache_mgr"));
    EXPECT_EXIT((startLine("debug_options"), parse_rest_of_line(&s)), ::testing::ExitedWithCode(1),
                bungled("debug_options"));
    xfree(s);
}

TEST_F(ValueTypes, AddressesAndWhiteSpaceModes)
{
    struct Case {
        const char *line;
        const char *address;
    } cases[] = {
        {"a 10.1.2.3", "10.1.2.3"},
        {"a 255.255.255.255", "255.255.255.255"},
        {"a localhost", "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        struct in_addr a;
        a.s_addr = 0;
        startLine(c.line);
        parse_address(&a);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof(text)), c.address);
    }
    struct in_addr a;
    inet_pton(AF_INET, "192.168.0.1", &a);
    EXPECT_EQ(dumpOf([&] { dump_address(nullptr, "tcp_incoming_address", a); }),
              "tcp_incoming_address 192.168.0.1\n");
    // An address owns no heap memory; freeing it just sets it back to 0.0.0.0.
    free_address(&a);
    EXPECT_EQ(a.s_addr, 0u);

    // Modes are matched without regard to case and dumped in lower case. v starts at -1 so that a
    // mode left unset is noticed.
    struct WsCase {
        const char *line;
        int value;
        const char *dump;
    } modes[] = {
        {"u deny", URI_WHITESPACE_DENY, "u deny\n"},
        {"u Allow", URI_WHITESPACE_ALLOW, "u allow\n"},
        {"u ENCODE", URI_WHITESPACE_ENCODE, "u encode\n"},
        {"u chop", URI_WHITESPACE_CHOP, "u chop\n"},
    };
    for (const WsCase &c : modes) {
        SCOPED_TRACE(c.line);
        int v = -1;
        startLine(c.line);
        parse_uri_whitespace(&v);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(dumpOf([&] { dump_uri_whitespace(nullptr, "u", v); }), c.dump);
    }
}

TEST_F(ValueTypesDeathTest, UnknownWhiteSpaceModeIsALineError)
{
    // Unlike the on/off switch, an unknown mode word is an error and has no fallback value.
    int v;
    EXPECT_EXIT((startLine("u strip"), parse_uri_whitespace(&v)), ::testing::ExitedWithCode(1), bungled("u strip"));
    struct in_addr a;
    EXPECT_EXIT((startLine("a"), parse_address(&a)), ::testing::ExitedWithCode(1), bungled("a"));
}

TEST_F(ValueTypes, WordListsKeepOrderAndCopy)
{
    // Words from later lines go to the end of the list, and the middle line, which has none,
    // changes nothing.
    wordlist *w = nullptr;
    startLine("hierarchy_stoplist cgi-bin ?");
    parse_wordlist(&w);
    startLine("hierarchy_stoplist");
    parse_wordlist(&w);
    startLine("hierarchy_stoplist .php");
    parse_wordlist(&w);
    EXPECT_EQ(dumpOf([&] { dump_wordlist(nullptr, "hierarchy_stoplist", w); }),
              "hierarchy_stoplist cgi-bin\nhierarchy_stoplist ?\nhierarchy_stoplist .php\n");
    // The copy must own its strings. The keys are checked to be different pointers, and the copy
    // is dumped after the original has been freed, which would read released memory if they were
    // shared.
    wordlist *copy = wordlistDup(w);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->key, w->key);
    free_wordlist(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(dumpOf([&] { dump_wordlist(nullptr, "x", copy); }), "x cgi-bin\nx ?\nx .php\n");
    wordlistDestroy(&copy);
    EXPECT_EQ(wordlistDup(nullptr), nullptr);
}

// Rules are appended in file order, with minutes in the file and seconds in memory. The test walks
// the list with an assertion before each dereference, so a missing rule stops it cleanly.
TEST_F(ValueTypes, RefreshRules)
{
    refresh_t *rules = nullptr;
    // Numbers for the first line: 1440 * 60 = 86400, 20 percent is 0.2, and 10080 * 60 = 604800.
    // The percent sign is optional. The third line has a pattern that does not compile, so its
    // rule is dropped without ending the process. In the last line the negative percentage and
    // maximum become 0, but the minimum is kept as -5 * 60 = -300.
    const char *lines[] = {
        "refresh_pattern -i gif$ 1440 20 10080",
        "refresh_pattern +i ^ftp: 60 33% 120 override-expire Override-Lastmod ignore-reload",
        "refresh_pattern (unbalanced 1 2 3",
        "refresh_pattern . -5 -20 -30 reload-into-ims override-lastmod",
    };
    for (const char *line : lines) {
        startLine(line);
        parse_refresh_rule(&rules);
    }
    ASSERT_NE(rules, nullptr);
    EXPECT_TRUE(rules->flags.icase);
    EXPECT_EQ(rules->min, 86400);
    EXPECT_DOUBLE_EQ(rules->pct, 0.2);
    EXPECT_EQ(rules->max, 604800);
    EXPECT_EQ(regexec(&rules->compiled_pattern, "http://x/A.GIF", 0, nullptr, 0), 0);
    refresh_t *second = rules->next;
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->flags.icase);
    EXPECT_TRUE(second->flags.override_expire);
    EXPECT_FALSE(second->flags.override_lastmod); // other case: unknown option, skipped
    EXPECT_TRUE(second->flags.ignore_reload);
    // "+i" makes the pattern case-sensitive, so upper-case FTP must not match; regexec returns
    // nonzero for no match.
    EXPECT_NE(regexec(&second->compiled_pattern, "FTP://x/", 0, nullptr, 0), 0);
    refresh_t *third = second->next; // the rule that did not compile is gone
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->min, -300);
    EXPECT_EQ(third->pct, 0.0);
    EXPECT_EQ(third->max, 0);
    EXPECT_EQ(third->next, nullptr);
    // This is a global and not a field of a rule, so it remains set after the rules are freed.
    EXPECT_EQ(refresh_reload_override, 1);
    // The dump goes back to minutes and writes the options in its own fixed order, so the last
    // rule lists override-lastmod first although the line named it second. "+i" is not written, as
    // case-sensitive is the default, and the unknown option is gone.
    EXPECT_EQ(dumpOf([&] { dump_refresh_rule(nullptr, "refresh_pattern", rules); }),
              "refresh_pattern -i gif$ 1440 20% 10080\n"
              "refresh_pattern ^ftp: 60 33% 120 override-expire ignore-reload\n"
              "refresh_pattern . -5 0% 0 override-lastmod reload-into-ims\n");
    free_refresh_rule(&rules);
    EXPECT_EQ(rules, nullptr);
}

TEST_F(ValueTypesDeathTest, RefreshRuleWithoutItsNumbersIsALineError)
{
    // All three numbers are required and have to be numeric. The last line fails on range:
    // 40000000 minutes is 2400000000 seconds, more than an int holds.
    const char *lines[] = {"refresh_pattern", "refresh_pattern -i", "refresh_pattern x 1 2",
                           "refresh_pattern x 1 two 3", "refresh_pattern x 40000000 0 1"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        refresh_t *rules = nullptr;
        EXPECT_EXIT((startLine(line), parse_refresh_rule(&rules)), ::testing::ExitedWithCode(1), bungled(line));
    }
}

TEST_F(ValueTypes, HeaderMasks)
{
    // The mask starts uninitialized, so free_http_header has to clear it before the first parse. A
    // set bit means that the header is denied, a clear one that it is allowed.
    HttpHeaderMask mask;
    free_http_header(&mask);
    int host = httpHeaderIdByNameDef("Host", 4);
    int agent = httpHeaderIdByNameDef("User-Agent", 10);
    int referer = httpHeaderIdByNameDef("Referer", 7);
    // A negative id would mean the name is unknown, and the bit checks below would then compare
    // against a header that does not exist.
    ASSERT_GE(host, 0);

    // A first line in allow mode starts from a full mask.
    startLine("anonymize_headers allow Host user-agent");
    parse_http_header(&mask);
    // Every bit except the two named headers must be set: the allow line first fills the mask and
    // then clears what it names.
    for (int id = 0; id < HDR_ENUM_END; id++)
        EXPECT_EQ(CBIT_TEST(mask, id), id != host && id != agent) << "id " << id;
    std::string dump = dumpOf([&] { dump_http_header(nullptr, "anonymize_headers", mask); });
    EXPECT_EQ(dump, "anonymize_headers allow Host User-Agent\n");

    // A first line in deny mode sets only what it names; a later allow line
    // clears without filling the mask; unknown names share HDR_OTHER.
    free_http_header(&mask);
    // Step by step: the empty line and the unknown word "permit" change nothing, the deny line
    // sets Referer, the allow line clears Referer and Host without filling the mask, and the last
    // line sets HDR_OTHER because its field name is not known. Just that one bit is left.
    const char *lines[] = {"anonymize_headers", "anonymize_headers permit Host", "anonymize_headers deny Referer",
                           "anonymize_headers allow Referer Host", "anonymize_headers deny X-Unknown-Field"};
    for (const char *line : lines) {
        startLine(line);
        parse_http_header(&mask);
    }
    for (int id = 0; id < HDR_ENUM_END; id++)
        EXPECT_EQ(CBIT_TEST(mask, id), id == HDR_OTHER) << "id " << id;
    EXPECT_EQ(dumpOf([&] { dump_http_header(nullptr, "anonymize_headers", mask); }),
              "anonymize_headers deny Other:\n");
    (void)referer;

    // The dump of any mask reads back to the same mask.
    free_http_header(&mask);
    // Builds the mask by hand from one ordinary id and HDR_OTHER, so the text being read back
    // covers both a named header and the catch-all.
    std::string line = dumpOf([] {
        HttpHeaderMask m;
        memset(m, 0, sizeof(m));
        CBIT_SET(m, 3);
        CBIT_SET(m, HDR_OTHER);
        dump_http_header(nullptr, "anonymize_headers", m);
    });
    // The dump ends in a newline, which a directive line does not have when it reaches the parser.
    line.pop_back();
    startLine(line.c_str());
    parse_http_header(&mask);
    for (int id = 0; id < HDR_ENUM_END; id++)
        EXPECT_EQ(CBIT_TEST(mask, id), id == 3 || id == HDR_OTHER) << "id " << id;
    free_http_header(&mask);
    EXPECT_EQ(dumpOf([&] { dump_http_header(nullptr, "anonymize_headers", mask); }), "");
}

TEST_F(ValueTypes, ManagerPasswordsAreMaskedInDumps)
{
    quelmar_passwd *list = nullptr;
    // Lower-case "disable" and "none" are keywords, and the dump shows them as they are. "None"
    // with a capital is taken as an ordinary password and is therefore masked. The third line also
    // shows that the list of actions may be empty.
    const char *lines[] = {"quelmar_passwd disable shutdown", "quelmar_passwd s3cret info menu",
                           "quelmar_passwd none", "quelmar_passwd None all"};
    for (const char *line : lines) {
        startLine(line);
        parse_quelmar_passwd(&list);
    }
    ASSERT_NE(list, nullptr);
    // The list keeps the password as written; masking happens when it is dumped, with the same ten
    // X characters whatever its length.
    EXPECT_STREQ(list->next->passwd, "s3cret");
    EXPECT_EQ(dumpOf([&] { dump_quelmar_passwd(nullptr, "quelmar_passwd", list); }),
              "quelmar_passwd disable shutdown\n"
              "quelmar_passwd XXXXXXXXXX info menu\n"
              "quelmar_passwd none\n"
              "quelmar_passwd XXXXXXXXXX all\n");
    free_quelmar_passwd(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(ValueTypes, PasswordsAreMaskedInLoggedLines)
{
    // Directive and option names match in either case, and blanks and tabs around the password are
    // kept. "login=" is masked only on cache_peer lines, so the acl line with the same text comes
    // back unchanged. Several logins on one line are each masked.
    struct Case {
        const char *line;
        const char *masked;
    } cases[] = {
        {"quelmar_passwd s3cret shutdown", "quelmar_passwd XXXXXXXXXX shutdown"},
        {"  quelmar_passwd\ts3cret", "  quelmar_passwd\tXXXXXXXXXX"},
        {"QUELMAR_PASSWD s3cret", "QUELMAR_PASSWD XXXXXXXXXX"},
        {"cache_peer h parent 3128 3130 login=u:pw proxy-only", "cache_peer h parent 3128 3130 login=XXXXXXXXXX proxy-only"},
        {"cache_peer h parent 1 2 LOGIN=a login=b", "cache_peer h parent 1 2 LOGIN=XXXXXXXXXX login=XXXXXXXXXX"},
        {"acl login=x src 1.2.3.4", "acl login=x src 1.2.3.4"},
        {"http_port 80", "http_port 80"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(configMaskedLine(c.line), c.masked) << c.line;
}

TEST_F(ValueTypesDeathTest, LineErrorsNeverShowPasswords)
{
    // The bad port comes before the login option, so the parser fails before it gets that far.
    // Masking therefore has to work on the raw line and cannot depend on the option having been
    // parsed.
    peer *peers = nullptr;
    EXPECT_EXIT((startLine("cache_peer h parent x 3130 login=u:pw"), parse_peer(&peers)), ::testing::ExitedWithCode(1),
                bungled("cache_peer h parent x 3130 login=XXXXXXXXXX"));
}

// These tests use the global Config.cache_peer list, because the domain, type and access parsers
// take no argument and look up their peer there. TearDown empties the list so that peers do not
// leak into the next test.
class Peers : public ValueTypes {
protected:
    void TearDown() override { free_peer(&Config.cache_peer); }

    // New peers are added at the end of the list, so the last one is the peer from this line. A
    // bad line ends the process inside parse_peer and does not return here.
    static peer *parse(const char *line)
    {
        startLine(line);
        parse_peer(&Config.cache_peer);
        peer *p = Config.cache_peer;
        while (p->next)
            p = p->next;
        return p;
    }
};

using PeersDeathTest = Peers;

TEST_F(Peers, PeerLinesFillTheConfiguredFields)
{
    // Option names are accepted in either case, and ttl=500 is limited to 128. The icp.version,
    // tcp_up and logged_state values checked below are defaults that the line does not mention.
    peer *p = parse("cache_peer host.example parent 3128 3130 Proxy-Only WEIGHT=3 ttl=500");
    EXPECT_STREQ(p->host, "host.example");
    EXPECT_EQ(p->type, PEER_PARENT);
    EXPECT_EQ(p->http_port, 3128);
    EXPECT_EQ(p->icp.port, 3130);
    EXPECT_TRUE(p->options.proxy_only);
    EXPECT_EQ(p->weight, 3);
    EXPECT_EQ(p->mcast.ttl, 128);
    EXPECT_EQ(p->icp.version, 2);
    EXPECT_EQ(p->tcp_up, 10);
    EXPECT_EQ(p->stats.logged_state, PEER_ALIVE);
    EXPECT_EQ(p->login, nullptr);

    // An unknown type word such as "cousin" becomes a sibling and is no error. Weights of 0, -2
    // and "x" all end as 1, and a ttl of -1 is raised to 0.
    struct Case {
        const char *line;
        peer_type_t type;
        int weight;
        int ttl;
    } cases[] = {
        {"cache_peer a cousin 1 2", PEER_SIBLING, 1, 0},
        {"cache_peer b Neighbour 1 2 weight=0", PEER_SIBLING, 1, 0},
        {"cache_peer c sibling 1 2 weight=-2 ttl=-1", PEER_SIBLING, 1, 0},
        {"cache_peer d multicast 1 2 weight=x ttl=64", PEER_MULTICAST, 1, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        peer *q = parse(c.line);
        EXPECT_EQ(q->type, c.type);
        EXPECT_EQ(q->weight, c.weight);
        EXPECT_EQ(q->mcast.ttl, c.ttl);
    }
    // One peer from the first line and four from the table make five. Config.peers is expected to
    // point at the head of the list after each line has been added.
    EXPECT_EQ(Config.cache_peer_count, 5);
    EXPECT_EQ(Config.npeers, 5);
    EXPECT_EQ(Config.peers, Config.cache_peer);
}

TEST_F(Peers, PeerDumpShowsOptionsButNeverTheLogin)
{
    parse("cache_peer p.example parent 3128 3130 Proxy-Only WEIGHT=3 ttl=500");
    parse("cache_peer m.example multicast 3128 3130 no-netdb-exchange htcp closest-only multicast-responder "
          "round-robin default no-digest no-query login=user:s3cret");
    // Commas and blanks both separate domains, and a leading "!" is kept for the dump.
    startLine("cache_peer_domain m.example !a.example, b.example");
    parse_peer_domain();
    startLine("neighbor_type_domain m.example parent .c.example");
    parse_peer_type_domain();
    std::string dump = dumpOf([] { dump_peer(nullptr, "cache_peer", Config.cache_peer); });
    // Options appear in the dumper's own order, not in that of the line, and ttl shows the limited
    // value 128. Domain lines follow the peers they belong to, one per domain.
    EXPECT_EQ(dump, "cache_peer p.example Parent 3128 3130 proxy-only ttl=128\n"
                    "cache_peer m.example Multicast 3128 3130 no-query no-digest default round-robin "
                    "multicast-responder closest-only htcp no-netdb-exchange login=XXXXXXXXXX\n"
                    "cache_peer_domain m.example !a.example\n"
                    "cache_peer_domain m.example b.example\n"
                    "neighbor_type_domain m.example parent .c.example\n");
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
}

TEST_F(Peers, DigestStateUnlessNoDigest)
{
    peer *with = parse("cache_peer d.example sibling 3128 3130");
    peer *without = parse("cache_peer n.example sibling 3128 3130 no-digest");
    ASSERT_NE(with->digest, nullptr);
    EXPECT_EQ(with->digest->peer, with);
    EXPECT_STREQ(with->digest->host, "d.example");
    EXPECT_EQ(with->digest->flags.needed, 0u) << "nothing is fetched until selection needs it";
    EXPECT_EQ(without->digest, nullptr);
    // Releasing the peers takes their digest states along.
    const int registered = cbdataCount;
    free_peer(&Config.cache_peer);
    EXPECT_EQ(cbdataCount, registered - 3);
}

TEST_F(Peers, DomainLinesReachOnlyEarlierPeers)
{
    // Lines naming a peer that is not yet configured have no effect and are no error; they are not
    // remembered for a peer added later. Peer names compare without regard to case, as the
    // later.EXAMPLE line below shows.
    startLine("cache_peer_domain later.example a.example b.example c.example");
    parse_peer_domain();
    startLine("cache_peer_access later.example allow all");
    parse_peer_access();
    peer *p = parse("cache_peer LATER.example sibling 3128 3130");
    EXPECT_EQ(p->domain_list, nullptr);
    EXPECT_EQ(p->access, nullptr);

    startLine("cache_peer_domain later.EXAMPLE !a.example, b.example");
    parse_peer_domain();
    ASSERT_NE(p->domain_list, nullptr);
    EXPECT_STREQ(p->domain_list->domain, "a.example");
    // The "!" is stripped from the stored name and recorded as do_ping 0; a plain domain gets 1.
    EXPECT_EQ(p->domain_list->do_ping, 0);
    ASSERT_NE(p->domain_list->next, nullptr);
    EXPECT_STREQ(p->domain_list->next->domain, "b.example");
    EXPECT_EQ(p->domain_list->next->do_ping, 1);
    EXPECT_EQ(p->domain_list->next->next, nullptr);

    startLine("neighbor_type_domain nobody.example parent a.example b.example");
    parse_peer_type_domain();
    // An unknown type word falls back to sibling here as well, and a comma without a blank still
    // separates two domains.
    startLine("neighbor_type_domain later.example cousin x.example,y.example");
    parse_peer_type_domain();
    ASSERT_NE(p->type_domains, nullptr);
    EXPECT_EQ(p->type_domains->type, PEER_SIBLING);
    ASSERT_NE(p->type_domains->next, nullptr);
    EXPECT_STREQ(p->type_domains->next->domain, "y.example");
}

TEST_F(PeersDeathTest, BadPeerLinesAreLineErrors)
{
    // The first four lines run out of required words. A port of -1 is an error here, although
    // parse_ushort alone would store 0, and an unknown option such as "fast" is refused instead of
    // skipped.
    const char *lines[] = {
        "cache_peer", "cache_peer h", "cache_peer h parent", "cache_peer h parent 3128",
        "cache_peer h parent x 3130", "cache_peer h parent 3128 70000", "cache_peer h parent 3128 -1",
        "cache_peer h parent 3128 3130 fast",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        // The peer is added in the child process, so the parent's Config list stays empty from one
        // line to the next.
        EXPECT_EXIT(parse(line), ::testing::ExitedWithCode(1), bungled(line));
    }
    EXPECT_EXIT((startLine("cache_peer_domain"), parse_peer_domain()), ::testing::ExitedWithCode(1),
                bungled("cache_peer_domain"));
    EXPECT_EXIT((startLine("neighbor_type_domain h"), parse_peer_type_domain()), ::testing::ExitedWithCode(1),
                bungled("neighbor_type_domain h"));
    EXPECT_EXIT((startLine("cache_peer_access"), parse_peer_access()), ::testing::ExitedWithCode(1),
                bungled("cache_peer_access"));
}

class CacheDirs : public ValueTypes {
protected:
    // Value initialization matters: the parser and free_cachedir both read the array pointer and
    // the counters, which have to start as null and zero.
    CacheSwap swap{};

    void TearDown() override
    {
        // Has to come before the free: while reconfiguring is set, free_cachedir keeps the
        // directories, and a test that stopped early could have left it set.
        reconfiguring = 0;
        free_cachedir(&swap);
    }

    void parse(const char *line)
    {
        startLine(line);
        parse_cachedir(&swap);
    }
};

using CacheDirsDeathTest = CacheDirs;

TEST_F(CacheDirs, LinesWithOnePathMakeOneDirectory)
{
    EXPECT_TRUE(check_null_cachedir(swap));
    parse("cache_dir /c1 100 16 256");
    parse("cache_dir /c2 50 8 8 READ-ONLY");
    // A path that is already known updates its entry instead of adding one. Size and read-only
    // flag are taken from the new line, 200 MB being stored as 200 * 1024 = 204800 KB, but the
    // levels stay at 16 and 256, since they describe the layout already in use.
    parse("cache_dir /c1 200 4 4 read-only");
    ASSERT_EQ(swap.n_configured, 2);
    // Four slots are allocated although two are used, so the fifth directory below is the one that
    // forces the array to grow to eight.
    EXPECT_EQ(swap.n_allocated, 4);
    EXPECT_EQ(swap.swapDirs[0].max_size, 204800);
    EXPECT_EQ(swap.swapDirs[0].l1, 16);
    EXPECT_EQ(swap.swapDirs[0].l2, 256);
    EXPECT_TRUE(swap.swapDirs[0].flags.read_only);
    EXPECT_EQ(swap.swapDirs[0].swaplog_fd, -1);
    EXPECT_EQ(swap.swapDirs[1].max_size, 51200);
    // The dump converts the size back to megabytes, the unit used in the file.
    EXPECT_EQ(dumpOf([&] { dump_cachedir(nullptr, "cache_dir", swap); }),
              "cache_dir /c1 200 16 256 read-only\ncache_dir /c2 50 8 8 read-only\n");

    // The array doubles when full and keeps its entries.
    for (int i = 3; i <= 5; i++)
        parse(("cache_dir /c" + std::to_string(i) + " 1 1 1 other-word").c_str());
    EXPECT_EQ(swap.n_configured, 5);
    EXPECT_EQ(swap.n_allocated, 8);
    EXPECT_STREQ(swap.swapDirs[4].path, "/c5");
    // An unknown word after the levels is skipped and must not set the flag.
    EXPECT_FALSE(swap.swapDirs[4].flags.read_only);
    EXPECT_STREQ(swap.swapDirs[0].path, "/c1");
}

TEST_F(CacheDirs, ReconfigurationKeepsDirectoriesTheFileNoLongerNames)
{
    parse("cache_dir /c1 100 16 256");
    // During reconfiguration the free keeps the entries, so the next parse finds /c1 again and
    // updates it: the size becomes 300 * 1024 = 307200 KB and the old level 1 count of 16 remains.
    // Clearing the flag makes the next free release everything.
    reconfiguring = 1;
    free_cachedir(&swap);
    ASSERT_EQ(swap.n_configured, 1);
    parse("cache_dir /c1 300 1 1");
    EXPECT_EQ(swap.swapDirs[0].max_size, 307200);
    EXPECT_EQ(swap.swapDirs[0].l1, 16);
    reconfiguring = 0;
    free_cachedir(&swap);
    EXPECT_EQ(swap.swapDirs, nullptr);
    EXPECT_EQ(swap.n_configured, 0);
    EXPECT_TRUE(check_null_cachedir(swap));
}

TEST_F(CacheDirsDeathTest, BadSizesAndLevels)
{
    // Numbers that are readable but not positive give a message of their own, while missing or
    // non-numeric words give the line error. 2097152 MB is 2147483648 KB, one more than a 32-bit
    // signed int holds, and counts as a line error. Both kinds exit with code 1.
    struct Case {
        const char *line;
        std::string message;
    } cases[] = {
        {"cache_dir /c 0 16 256", "parse_cachedir: invalid size value"},
        {"cache_dir /c -1 16 256", "parse_cachedir: invalid size value"},
        {"cache_dir /c 1 0 256", "parse_cachedir: invalid level 1 directories value"},
        {"cache_dir /c 1 1 -3", "parse_cachedir: invalid level 2 directories value"},
        {"cache_dir /c 2097152 16 256", bungled("cache_dir /c 2097152 16 256")},
        {"cache_dir /c x 16 256", bungled("cache_dir /c x 16 256")},
        {"cache_dir /c 1 16", bungled("cache_dir /c 1 16")},
        {"cache_dir", bungled("cache_dir")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(parse(c.line), ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
