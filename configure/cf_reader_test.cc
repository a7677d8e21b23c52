// The configuration reader as a whole: files read through parseConfigFile,
// the defaults, the line rules, the checks with their fatal texts, the
// derived values, passwords in the log, and dumps that read back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "build_config.h"
#include "config/cache_cf.h"
#include "configure/cf_reader.h"
#include "lib/util.h"
#include "lookup/acl.h"
#include "peering/neighbors.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store_dir.h"

namespace {

// Reads the file in binary, so carriage returns and line feeds arrive unchanged. A file that
// cannot be opened gives an empty string instead of an error, so a caller has to check the text
// itself, for example with ASSERT_FALSE(shipped.empty()).
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text from configDumpText belongs to the caller. It is copied into a string and released
// here, so the tests can compare dumps without tracking ownership.
std::string dumpText(void)
{
    char *t = configDumpText();
    std::string s(t);
    xfree(t);
    return s;
}

// Lines that make the path checks pass in a test environment and keep the
// host name lookup away, and the ACL that the default access lines name.
const char *const Preamble = "visible_hostname test.example\n"
                             "mime_table /dev/null\n"
                             "cache_dns_program /bin/true\n"
                             "molvane_program /bin/true\n"
                             "icon_directory /tmp\n"
                             "error_directory /tmp\n"
                             "acl all src 0.0.0.0/0.0.0.0\n";
// Must equal the number of line feeds in Preamble. The config_lineno checks add it, and the
// "Bungled" texts of the death test have it built into their numbers, so a line added to Preamble
// changes both.
const int PreambleLines = 7;
// The defaults-if-none lines fed after a file that sets none of them (the
// whois server has a built-in default, so its line is not fed).
const int DefaultIfNoneLines = 6;

// Each test gets a directory of its own, but the configuration record and the other globals belong
// to the process and outlive a test. parseConfigFile resets the record at its start; a global it
// does not reset, such as accel_virtual_host, has to be put back by the test that changes it.
class ConfigFile : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    // The alias ConfigFileDeathTest makes a second test suite from the same class, so this
    // function runs once per suite in one process. The static flag keeps cbdataInit and memInit to
    // a single run, and both have to come before the first parseConfigFile.
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (!done) {
            cbdataInit();
            memInit();
            done = true;
        }
    }

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/cf_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/test.conf";
    }

    void TearDown() override
    {
        // A failed ASSERT leaves the test body at once, possibly while reconfiguring is still 1.
        // Resetting it here keeps the next test from inheriting the reconfiguration behaviour.
        reconfiguring = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    int parse(const std::string &text, bool preamble = true)
    {
        // The stream is a temporary, destroyed at the end of this statement. The file is therefore
        // flushed and closed before parseConfigFile opens it.
        std::ofstream(path, std::ios::binary) << (preamble ? Preamble : "") << text;
        return parseConfigFile(path.c_str());
    }
};

using ConfigFileDeathTest = ConfigFile;

TEST_F(ConfigFile, OnlyUnknownKeywordsAreCounted)
{
    int n = parse("# a comment\n"
                  "\n"
                  "   \n"
                  "  # blanks before the hash: not a comment\n"
                  "HTTP_PORT 80\n"
                  "no_such_directive on\n"
                  "http_port 8080\n"
                  "http_port 8081\n"
                  "icp_port 1\n"
                  "icp_port 2\n");
    // The three are the indented hash line, HTTP_PORT and no_such_directive: a hash starts a
    // comment just in column one, and keywords are case-sensitive. The line of three blanks holds
    // no keyword and is not counted.
    EXPECT_EQ(n, 3);
    ASSERT_NE(Config.Port.http, nullptr);
    // Repeated http_port lines build a list in file order, while a repeated icp_port replaces the
    // earlier value, so the second one stands.
    EXPECT_EQ(Config.Port.http->i, 8080);
    ASSERT_NE(Config.Port.http->next, nullptr);
    EXPECT_EQ(Config.Port.http->next->i, 8081);
    EXPECT_EQ(Config.Port.http->next->next, nullptr);
    EXPECT_EQ(Config.Port.icp, 2);
    // The reader keeps the part of the path after the last slash, and this short name is what the
    // "Bungled" messages show.
    EXPECT_STREQ(cfg_filename, "test.conf");
}

TEST_F(ConfigFile, AFileThatSetsNothingGetsTheDefaults)
{
    EXPECT_EQ(parse("# nothing\n"), 0);
    ASSERT_NE(Config.Port.http, nullptr);
    EXPECT_EQ(Config.Port.http->i, 3128);
    EXPECT_EQ(Config.Port.http->next, nullptr);
    EXPECT_EQ(Config.Port.icp, 3130);
    EXPECT_EQ(Config.Port.htcp, 4827);
    ASSERT_NE(Config.hierarchy_stoplist, nullptr);
    EXPECT_STREQ(Config.hierarchy_stoplist->key, "cgi-bin");
    EXPECT_STREQ(Config.hierarchy_stoplist->next->key, "?");
    ASSERT_EQ(Config.cacheSwap.n_configured, 1);
    EXPECT_STREQ(Config.cacheSwap.swapDirs[0].path, BRELK_LOCALSTATEDIR "/cache/brelk");
    // Directory sizes are held in KB: 100 MB is 100 * 1024 = 102400. cache_swap below is the sum
    // over the directories, here a single one. cache_mem is in bytes, so the reader divides it by
    // 1024 before comparing: 8192 against 102400 passes.
    EXPECT_EQ(Config.cacheSwap.swapDirs[0].max_size, 102400);
    EXPECT_EQ(Config.cache_swap, 102400);
    EXPECT_EQ(Config.cache_mem, 8u * 1024 * 1024);
    EXPECT_EQ(Config.maximum_object_size, 4096u * 1024);
    EXPECT_EQ(Config.quick_abort_min, 16u);
    EXPECT_EQ(Config.quick_abort_max, 16u);
    EXPECT_EQ(Config.reference_age, 31557790);
    EXPECT_EQ(Config.connect_timeout, 120);
    EXPECT_EQ(Config.client_lifetime, 86400);
    EXPECT_EQ(Config.tcp_outgoing_address.s_addr, 0xFFFFFFFFu);
    EXPECT_EQ(Config.tcp_incoming_address.s_addr, 0u);
    EXPECT_EQ(forwarded_for, 1);
    EXPECT_EQ(httpd_accel_uses_host_header, 0);
    EXPECT_EQ(Config.onoff.memory_pools, 1);
    EXPECT_EQ(Config.uri_whitespace, URI_WHITESPACE_DENY);
    EXPECT_STREQ(Config.proxy_auth_realm, "Brelk proxy-caching web server");
    EXPECT_STREQ(Config.err_html_text, "");
    EXPECT_STREQ(Config.as_whois_server, "whois.radb.net");
    EXPECT_STREQ(Config.ftp_user, "Brelk@");
    EXPECT_STREQ(Config.cache_log, BRELK_LOCALSTATEDIR "/log/brelk/cache.log");
    EXPECT_STREQ(Config.cache_access_log, BRELK_LOCALSTATEDIR "/log/brelk/access.log");
    EXPECT_STREQ(Config.pid_filename, BRELK_LOCALSTATEDIR "/run/brelk.pid");
    EXPECT_STREQ(Config.pinger_program, BRELK_LIBEXECDIR "/pinger");
    // The reader puts one year here when the period is not positive and clears onoff.announce in
    // the same branch. The two values have to be checked together, since the period alone looks
    // like a real setting.
    EXPECT_EQ(Config.announce_period, 31536000);
    EXPECT_EQ(Config.onoff.announce, 0);
    EXPECT_EQ(Config.append_domain_len, 0);
    EXPECT_EQ(Config2.accel_on, 0);
    EXPECT_EQ(Config2.accel_prefix, nullptr);
    // The access lists without lines get "deny all".
    ASSERT_NE(Config.http_access, nullptr);
    // The line that supplies this rule names the ACL "all", which the preamble defines.
    EXPECT_EQ(Config.http_access->allow, 0);
    EXPECT_STREQ(Config.http_access->cfgline, "http_access deny all");
    EXPECT_EQ(Config.http_access->next, nullptr);
    // The text is built from the host name, the first http_port and the program name. The preamble
    // fixes the host name, so the result does not depend on the machine.
    EXPECT_EQ(std::string(this_cache_text), std::string("test.example:3128 (") + fullProgramName + ")");
    EXPECT_EQ(std::string(this_cache_text2), std::string(" ") + this_cache_text);
    // The line numbers go on after the file's last line for the
    // defaults-if-none lines.
    EXPECT_EQ(config_lineno, PreambleLines + 1 + DefaultIfNoneLines);
}

// The helper programs and data files default to absolute paths into the
// installation, fixed at build time.
TEST_F(ConfigFile, BuiltInPathsAreAbsolute)
{
    std::string parser = readFile(std::string(BRELK_BINARY_DIR) + "/configure/cf_parser");
    const char *expected[] = {
        "default_line(\"cache_dns_program " BRELK_LIBEXECDIR "/tarnwick\");",
        "default_line(\"molvane_program " BRELK_LIBEXECDIR "/molvane\");",
        "default_line(\"pinger_program " BRELK_LIBEXECDIR "/pinger\");",
        "default_line(\"mime_table " BRELK_DATADIR "/mime.conf\");",
        "default_line(\"icon_directory " BRELK_DATADIR "/icons\");",
        "default_line(\"error_directory " BRELK_DATADIR "/errors\");",
        "default_line(\"cache_store_log " BRELK_LOCALSTATEDIR "/log/brelk/store.log\");",
    };
    for (const char *e : expected)
        EXPECT_NE(parser.find(e), std::string::npos) << e;
    // A remaining "@BRELK_" would mean that a build-time placeholder was not replaced by its path.
    EXPECT_EQ(parser.find("@BRELK_"), std::string::npos);
    EXPECT_EQ(BRELK_LIBEXECDIR[0], '/');
}

TEST_F(ConfigFile, CarriageReturnLineEndsReadLikeLineFeeds)
{
    // The realm and the HTML text take their value to the end of the line, where a leftover
    // carriage return would show. The preamble is part of the text, so its lines are converted
    // too.
    std::string text = std::string(Preamble) +
                       "proxy_auth_realm My Realm\n"
                       "cache_mgr admin@example.com\n"
                       "http_port 8080 8081\n"
                       "err_html_text <b>x</b>\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    // The line-feed form is read and dumped first as the reference. Comparing whole dumps
    // afterwards also covers the directives that have no check of their own here.
    ASSERT_EQ(parse(text, false), 0);
    std::string lf = dumpText();
    ASSERT_EQ(parse(crlf, false), 0);
    EXPECT_STREQ(Config.proxy_auth_realm, "My Realm");
    EXPECT_STREQ(Config.err_html_text, "<b>x</b>");
    EXPECT_EQ(dumpText(), lf);
}

// fgets stores at most one character less than the buffer holds and leaves the rest for the next
// call. The cases stand on both sides of that limit: 5118 characters and the line feed fit in one
// read, while 5119 characters leave the line feed for a second read.
TEST_F(ConfigFile, LongLinesAreReadInPiecesOf5119Characters)
{
    const std::string keyword = "err_html_text ";
    struct Case {
        size_t length;        // of the line, without its line feed
        size_t value_length;  // of the stored text
        int unrecognized;
        int lines;            // lines counted in the file
    } cases[] = {
        {5118, 5118 - keyword.size(), 0, 1},
        {5119, 5119 - keyword.size(), 0, 2},  // then an empty line
        {5200, 5119 - keyword.size(), 1, 2},  // the rest is a line of its own
    };
    // The keyword and its blank take 14 characters, so the stored values are 5104, 5105 and 5105
    // long. In the 5200 case the remaining 81 characters are read as a line whose first word is no
    // known keyword, which gives the count of one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string line = keyword + std::string(c.length - keyword.size(), 'x');
        EXPECT_EQ(parse(line + "\n"), c.unrecognized);
        EXPECT_EQ(strlen(Config.err_html_text), c.value_length);
        // A second piece advances the counter even when it is empty and skipped, because the
        // reader counts before it looks at the content. For 5119 characters that is 7 + 2 + 6 =
        // 15.
        EXPECT_EQ(config_lineno, PreambleLines + c.lines + DefaultIfNoneLines);
    }
}

// The first file pushes values out of range, the second sits on or inside the limits and omits the
// accelerator and relay lines, to show which derived values a later read clears.
TEST_F(ConfigFile, ChecksClampAndDeriveValues)
{
    ASSERT_EQ(parse("dns_children 40\n"
                    "redirect_program /nonexistent/redirector\n"
                    "redirect_children 0\n"
                    "authenticate_program /nonexistent/authenticator -x\n"
                    "authenticate_children -1\n"
                    "reference_age 4 minutes\n"
                    "maximum_single_addr_tries 0\n"
                    "announce_period 1 day\n"
                    "append_domain .example.com\n"
                    "httpd_accel_host virtual\n"
                    "httpd_accel_port 8000\n"
                    "wais_relay_host relay.example\n"
                    "wais_relay_port 8001\n"),
              0);
    EXPECT_EQ(Config.dns_children, 32);
    // With no children the program is dropped before the path checks run. That is why the
    // nonexistent redirector and authenticator do not end the process here.
    EXPECT_EQ(Config.redirect_program, nullptr);
    EXPECT_EQ(Config.redirect_children, 0);
    EXPECT_EQ(Config.authenticate_program, nullptr);
    EXPECT_EQ(Config.authenticate_children, 0);
    // 4 minutes are 240 seconds, below the minimum of 300, so the value becomes one week and not
    // the minimum. The second file gives exactly 300 seconds, which is kept.
    EXPECT_EQ(Config.reference_age, 604800);
    EXPECT_EQ(Config.maximum_single_addr_tries, 1);
    EXPECT_EQ(Config.announce_period, 86400);
    EXPECT_EQ(Config.onoff.announce, 1);
    // The leading dot counts: ".example.com" has 12 characters.
    EXPECT_EQ(Config.append_domain_len, 12);
    EXPECT_EQ(Config2.accel_on, 1);
    EXPECT_STREQ(Config2.accel_prefix, "http://virtual:8000");
    EXPECT_EQ(accel_virtual_host, 1);
    EXPECT_EQ(acceleratorVirtualHost, 1);
    ASSERT_NE(Config.wais_relay_peer, nullptr);
    EXPECT_STREQ(Config.wais_relay_peer->host, "relay.example");
    EXPECT_EQ(Config.wais_relay_peer->http_port, 8001);
    // Kept to compare the pointer after the second read. A relay is replaced just when the file
    // names a wais_relay_host, and the second file names none.
    peer *relay = Config.wais_relay_peer;

    ASSERT_EQ(parse("redirect_program /bin/true\n"
                    "redirect_children 50\n"
                    "reference_age 5 minutes\n"),
              0);
    EXPECT_STREQ(Config.redirect_program, "/bin/true");
    EXPECT_EQ(Config.redirect_children, 32);
    EXPECT_EQ(Config.reference_age, 300);
    // The accelerator values live in Config2, which the reader clears on each read after releasing
    // the old prefix. Without an httpd_accel_host line they stay zero and null.
    EXPECT_EQ(Config2.accel_on, 0);
    EXPECT_EQ(Config2.accel_prefix, nullptr);
    // Neither the virtual-host switch nor an earlier relay goes away.
    EXPECT_EQ(accel_virtual_host, 1);
    EXPECT_EQ(Config.wais_relay_peer, relay);
    // The reader sets this switch to 1 but does not clear it, so the test resets it for those that
    // follow.
    accel_virtual_host = 0;
}

// EXPECT_EXIT runs its statement in a child process, so fatal() ends the child and the test goes
// on. The messages are regular expressions matched against the child's error output. The reader
// stops at the first failed check, so each case changes as little as it can on top of a preamble
// that passes.
TEST_F(ConfigFileDeathTest, FailedChecksEndTheProcessWithTheirText)
{
    struct Case {
        std::string lines;
        std::string message;
    } cases[] = {
        {"cache_mem 200 MB\ncache_dir " + dir + "/c 100 16 256\n", "FATAL: cache_swap is lower than cache_mem"},
        {"dns_children 0\n", "FATAL: No tarnwicks allocated"},
        {"append_domain example.com\n", "FATAL: append_domain must begin with a '.'"},
        {"maximum_single_addr_tries 11\n", "FATAL: maximum_single_addr_tries cannot be larger than 10"},
        {"minimum_retry_timeout 4 seconds\n", "FATAL: minimum_retry_timeout must be at least 5 seconds"},
        {"mime_table /nonexistent/mime.conf\n", "FATAL: /nonexistent/mime.conf: .*No such file or directory"},
        {"redirect_program /nonexistent/redirector\n", "FATAL: /nonexistent/redirector: "},
        {"authenticate_program /nonexistent/auth x\n", "FATAL: /nonexistent/auth: "},
        {"error_directory /nonexistent/errors\n", "FATAL: /nonexistent/errors: "},
        {"\n# c\nicp_port x\n", "FATAL: Bungled test.conf line 10: icp_port x"},
        {"quelmar_passwd\n", "FATAL: Bungled test.conf line 8: quelmar_passwd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EXIT(parse(c.lines), ::testing::ExitedWithCode(1), c.message);
    }
    // The other checks pass when the values are just in range.
    EXPECT_EXIT((parse("minimum_retry_timeout 5 seconds\nmaximum_single_addr_tries 10\n"
                       "cache_mem 100 MB\ncache_dir " + dir + "/c 100 16 256\n"),
                 fprintf(stderr, "parsed\n"), exit(0)),
                ::testing::ExitedWithCode(0), "parsed");
    EXPECT_EXIT(parseConfigFile("/nonexistent/brelk.conf"), ::testing::ExitedWithCode(1),
                "FATAL: Unable to open configuration file: /nonexistent/brelk.conf: .*No such file");
}

TEST_F(ConfigFile, ReconfigurationKeepsCacheDirectoriesAndUpdatesThem)
{
    std::string c1 = dir + "/c1", c2 = dir + "/c2";
    ASSERT_EQ(parse("cache_dir " + c1 + " 100 16 256\ncache_dir " + c2 + " 100 16 256\n"), 0);
    // The flag has to be set before the second parse, since it decides whether the configured
    // directories are kept or dropped.
    reconfiguring = 1;
    ASSERT_EQ(parse("cache_dir " + c1 + " 50 1 1 read-only\n"), 0);
    reconfiguring = 0;
    // The second file names c1 alone, yet c2 stays. For c1 the size and the read-only flag follow
    // the new line, 50 * 1024 = 51200 KB, while l1 keeps its 16 although the line says 1.
    ASSERT_EQ(Config.cacheSwap.n_configured, 2);
    EXPECT_EQ(Config.cacheSwap.swapDirs[0].max_size, 51200);
    EXPECT_EQ(Config.cacheSwap.swapDirs[0].l1, 16);
    EXPECT_TRUE(Config.cacheSwap.swapDirs[0].flags.read_only);
    EXPECT_STREQ(Config.cacheSwap.swapDirs[1].path, c2.c_str());
    // The total is recomputed from both directories, including the one that the second file does
    // not mention: 153600 KB.
    EXPECT_EQ(Config.cache_swap, 51200 + 102400);
    // Outside a reconfiguration the old directories go.
    ASSERT_EQ(parse("cache_dir " + c2 + " 10 16 256\n"), 0);
    ASSERT_EQ(Config.cacheSwap.n_configured, 1);
    EXPECT_STREQ(Config.cacheSwap.swapDirs[0].path, c2.c_str());
}

// Passwords of the file appear in no logged line, at any level.
TEST_F(ConfigFile, PasswordsNeverReachTheLog)
{
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    // The log stream and the levels are process-wide, so both are saved here and restored right
    // after the parse, before any check can leave the test.
    FILE *saved = debug_log;
    int levels[MAX_DEBUG_SECTIONS];
    memcpy(levels, debugLevels, sizeof(levels));
    debug_log = log;
    for (int &l : debugLevels)
        l = MAX_DEBUG_LEVEL;
    // The upper-case keyword is unknown and takes the path that logs unrecognized lines, so that
    // message is tested for masking as well. It is the one line counted in n.
    int n = parse("quelmar_passwd s3cretA shutdown\n"
                  "QUELMAR_PASSWD s3cretB all\n"
                  "cache_peer p.example parent 3128 3130 login=user:s3cretC\n"
                  "cache_peer_domain p.example .example\n");
    debug_log = saved;
    memcpy(debugLevels, levels, sizeof(levels));
    EXPECT_EQ(n, 1);
    // A stream that was written has to be flushed or repositioned before it is read. Rewinding
    // also starts the read at the first logged line.
    fflush(log);
    rewind(log);
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), log)) > 0)
        text.append(buf, got);
    fclose(log);
    EXPECT_NE(text.find("Processing: 'quelmar_passwd XXXXXXXXXX shutdown'"), std::string::npos);
    // Everything after "login=" is masked, the user name included.
    EXPECT_NE(text.find("parse_line: cache_peer p.example parent 3128 3130 login=XXXXXXXXXX"), std::string::npos);
    EXPECT_NE(text.find("unrecognized: 'QUELMAR_PASSWD XXXXXXXXXX all'"), std::string::npos);
    // The three passwords share this prefix, so one search covers them all, whichever message
    // might carry them.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    std::string dump = dumpText();
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    EXPECT_NE(dump.find("quelmar_passwd XXXXXXXXXX shutdown\n"), std::string::npos);
}

// The dump is a configuration of its own: read back, it dumps the same.
TEST_F(ConfigFile, DumpReadsBackToTheSameDump)
{
    ASSERT_EQ(parse("http_port 80\nhttp_port 8080\n"
                    "tcp_outgoing_address 10.0.0.1\n"
                    "cache_peer p.example parent 3128 3130 proxy-only weight=2 login=u:pw\n"
                    "cache_peer m.example multicast 3128 3130 ttl=16\n"
                    "cache_peer_domain p.example !.a.example .b.example\n"
                    "neighbor_type_domain p.example sibling .c.example\n"
                    "cache_mem 16 MB\n"
                    "cache_dir " + dir + "/c1 200 16 256\n"
                    "cache_dir " + dir + "/c2 50 8 8 read-only\n"
                    "range_offset_limit -1\n"
                    "quick_abort_min -1 KB\n"
                    "maximum_object_size 4095 MB\n"
                    "refresh_pattern -i \\.gif$ 1440 20% 10080 override-expire\n"
                    "refresh_pattern . 0 20% 4320\n"
                    "anonymize_headers allow Host Accept\n"
                    "quelmar_passwd s3cret shutdown\n"
                    "quelmar_passwd none info\n"
                    "debug_options ALL,1 28,9\n"
                    "proxy_auth_realm Our  proxy\n"
                    "uri_whitespace encode\n"
                    "negative_ttl 1.5 minutes\n"
                    "dns_nameservers 10.0.0.2 10.0.0.3\n"
                    "forwarded_for off\n"
                    "httpd_accel_uses_host_header on\n"),
              0);
    // The passwords are masked in this text, so reading it back stores the mask as the password.
    // The second dump masks that again, which lets the two texts agree although the real passwords
    // are gone.
    std::string first = dumpText();
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_EQ(first.find(":pw"), std::string::npos);
    // The dump uses its own normal form, not the file's wording: 16 MB appears as 16777216 bytes,
    // 1.5 minutes as 90 seconds, and a line with several domains or name servers becomes one line
    // for each. 4095 MB is 4293918720 bytes, just below the 32-bit limit of 4294967296.
    const char *lines[] = {
        "http_port 80\nhttp_port 8080\n",
        "tcp_outgoing_address 10.0.0.1\n",
        "cache_peer p.example Parent 3128 3130 proxy-only login=XXXXXXXXXX\n"
        "cache_peer_domain p.example !.a.example\n"
        "cache_peer_domain p.example .b.example\n"
        "neighbor_type_domain p.example sibling .c.example\n"
        "cache_peer m.example Multicast 3128 3130 ttl=16\n",
        "cache_mem 16777216 bytes\n",
        "range_offset_limit -1 bytes\n",
        "quick_abort_min -1 KB\n",
        "maximum_object_size 4293918720 bytes\n",
        "refresh_pattern -i \\.gif$ 1440 20% 10080 override-expire\nrefresh_pattern . 0 20% 4320\n",
        "anonymize_headers allow ",
        "quelmar_passwd XXXXXXXXXX shutdown\nquelmar_passwd none info\n",
        "debug_options ALL,1 28,9\n",
        "proxy_auth_realm Our  proxy\n",
        "uri_whitespace encode\n",
        "negative_ttl 90 seconds\n",
        "dns_nameservers 10.0.0.2\ndns_nameservers 10.0.0.3\n",
        "forwarded_for off\n",
        "httpd_accel_uses_host_header on\n",
    };
    for (const char *l : lines)
        EXPECT_NE(first.find(l), std::string::npos) << l << "\n---\n" << first;
    // The file's directories replace the default one.
    EXPECT_EQ(first.find("cache_dir " BRELK_LOCALSTATEDIR), std::string::npos);
    EXPECT_NE(first.find("cache_dir " + dir + "/c2 50 8 8 read-only\n"), std::string::npos);

    // No preamble is needed, because the dump already contains its paths, host name and ACL. A
    // result of zero shows that the reader recognizes each line the dump writes.
    ASSERT_EQ(parse(first, false), 0);
    EXPECT_EQ(dumpText(), first);
}

// The shipped configuration file reads without unknown lines, and its dump
// reads back too.
TEST_F(ConfigFile, GeneratedConfigurationFileParses)
{
    std::string shipped = readFile(std::string(BRELK_BINARY_DIR) + "/configure/brelk.conf");
    ASSERT_FALSE(shipped.empty());
    // The line feed in front ties the match to the start of a line, so a commented "#http_access
    // deny all" would not satisfy it.
    EXPECT_NE(shipped.find("\nhttp_access deny all\n"), std::string::npos);
    EXPECT_NE(shipped.find("\nicp_access deny all\n"), std::string::npos);
    EXPECT_EQ(shipped.find("@BRELK_"), std::string::npos);
    // The checked paths of the installation may not exist here.
    ASSERT_EQ(parse(shipped + Preamble, false), 0);
    std::string first = dumpText();
    ASSERT_EQ(parse(first, false), 0);
    EXPECT_EQ(dumpText(), first);
}

// In the shipped file every commented directive line stands after a
// "Default:" label (the value in force without the line) or an "Example:"
// label (not in force), every directive says what its default is, and the
// lines labelled as defaults, made active all at once, change nothing.
TEST_F(ConfigFile, GeneratedConfigurationFileSaysWhichLinesAreDefaults)
{
    std::string shipped = readFile(std::string(BRELK_BINARY_DIR) + "/configure/brelk.conf");
    ASSERT_FALSE(shipped.empty());
    const std::string tagMark = "#  TAG: ";
    // A first pass collects the directive names. The second pass needs the full set to tell a
    // commented directive from other text, also when an entry mentions a directive described
    // further down.
    std::set<std::string> keywords;
    std::istringstream scan(shipped);
    for (std::string line; std::getline(scan, line);) {
        if (line.compare(0, tagMark.size(), tagMark) == 0)
            keywords.insert(line.substr(tagMark.size(), line.find_first_of(" \t", tagMark.size()) - tagMark.size()));
    }
    // Guards the checks below: if the tag lines changed their form, the set would be empty and the
    // second pass would find nothing to complain about.
    ASSERT_GT(keywords.size(), 100u);

    enum Label { NONE, DEFAULT, EXAMPLE };
    // The comparison ignores case, so "Example:" matches "example:". The size test comes first
    // because a shorter string would put the pointer before its start.
    auto endsWith = [](const std::string &s, const std::string &end) {
        return s.size() >= end.size() && strcasecmp(s.c_str() + s.size() - end.size(), end.c_str()) == 0;
    };
    std::string tag;
    Label label = NONE;
    bool saysDefault = false;
    std::string defaults;
    // Closes the current entry: it must have stated its default by now. Clearing the tag makes a
    // repeated call harmless, as when an empty line is followed by the next tag line.
    auto endEntry = [&] {
        if (!tag.empty()) {
            EXPECT_TRUE(saysDefault) << tag << ": no \"Default:\" line";
        }
        tag.clear();
    };
    std::istringstream in(shipped);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, tagMark.size(), tagMark) == 0) {
            // The old entry has to be closed before tag and saysDefault are overwritten, or its
            // check would look at the new entry.
            endEntry();
            // Takes the word after the mark up to the next blank. When no blank follows,
            // find_first_of gives npos; the difference is still larger than the line, and substr
            // stops at its end.
            tag = line.substr(tagMark.size(), line.find_first_of(" \t", tagMark.size()) - tagMark.size());
            label = NONE;
            saysDefault = false;
            continue;
        }
        if (line.empty())
            endEntry();
        // An active line and anything outside an entry are skipped. After an empty line the tag is
        // clear, so comments up to the next tag line are not examined.
        if (line.empty() || line[0] != '#' || tag.empty())
            continue;
        std::string text = line.substr(1);
        // A blank after the hash marks prose, such as a label. Text directly after the hash, as in
        // "#cache_mem 8 MB", may be a commented directive and is handled below.
        if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) {
            // For a line of blanks find_first_not_of gives npos, and substr would throw. Limiting
            // the position to the size yields an empty string instead.
            std::string prose = text.substr(std::min(text.size(), text.find_first_not_of(" \t")));
            // A line such as "Default: none" states the default but does not end in the label, so
            // it satisfies the entry without marking the lines after it. A bare "Default:" does
            // both, and its label holds until another label or the next tag.
            if (prose.compare(0, 8, "Default:") == 0)
                saysDefault = true;
            if (endsWith(prose, "Default:"))
                label = DEFAULT;
            else if (endsWith(prose, "example:") || endsWith(prose, "examples:"))
                label = EXAMPLE;
            continue;
        }
        std::string word = text.substr(0, text.find_first_of(" \t"));
        if (!keywords.count(word))
            continue;
        EXPECT_NE(label, NONE) << tag << ": \"" << line << "\" is labelled neither a default nor an example";
        // A line in force by default must belong to the directive being described. It is collected
        // without its hash, ready to be read as an active line, while examples are left out.
        if (label == DEFAULT) {
            EXPECT_EQ(word, tag) << line;
            defaults += text + "\n";
        }
    }
    endEntry();
    // Shows that lines were really collected; with an empty string the final comparison would pass
    // without testing anything.
    EXPECT_NE(defaults.find("cache_mem 8 MB\n"), std::string::npos) << defaults;
    EXPECT_EQ(defaults.find("refresh_pattern"), std::string::npos) << "no refresh rule is built in";

    // The checked paths of the installation may not exist here: the
    // preamble, read last, replaces them.
    ASSERT_EQ(parse(Preamble, false), 0);
    // The reference is a file with nothing but the preamble, so the other values in it come from
    // the built-in defaults.
    std::string builtIn = dumpText();
    ASSERT_EQ(parse(defaults + Preamble, false), 0);
    EXPECT_EQ(dumpText(), builtIn);
}

}  // namespace
