// URLs: the parser's forms and refusals, canonical and clean forms, white
// space modes, domain matching, host extraction and hex decoding.
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpRequest.h"
#include "http/http_test_setup.h"

namespace {

class UrlTest : public ::testing::Test {
  protected:
    void SetUp() override { httpTestInit(); }
};

struct Parsed {
    bool ok;
    protocol_t protocol;
    const char *login;
    const char *host;
    int port;
    const char *path;
    const char *canonical;
    const char *clean;
};

request_t *parse(method_t m, const std::string &url)
{
    std::string copy = url;
    return urlParse(m, copy.data());
}

TEST_F(UrlTest, UrlFormsParseIntoRequests)
{
    struct Case {
        method_t method;
        std::string url;
        Parsed expect;
    } cases[] = {
        {METHOD_GET, "http://WWW.Example.COM./a/b",
         {true, PROTO_HTTP, "", "www.example.com", 80, "/a/b", "http://www.example.com/a/b",
          "http://www.example.com/a/b"}},
        {METHOD_GET, "http://user:pw@host:8080/x",
         {true, PROTO_HTTP, "user:pw", "host", 8080, "/x", "http://user:pw@host:8080/x",
          "http://user:XXXXXXXXXX@host:8080/x"}},
        {METHOD_GET, "http://a@b@host/x",
         {true, PROTO_HTTP, "a@b", "host", 80, "/x", "http://a@b@host/x", "http://a@b@host/x"}},
        {METHOD_GET, "http://host:/x",
         {true, PROTO_HTTP, "", "host", 80, "/x", "http://host/x", "http://host/x"}},
        {METHOD_GET, "http://host:80/x",
         {true, PROTO_HTTP, "", "host", 80, "/x", "http://host/x", "http://host/x"}},
        {METHOD_GET, "http://host:0081abc/x",
         {true, PROTO_HTTP, "", "host", 81, "/x", "http://host:81/x", "http://host:81/x"}},
        {METHOD_GET, "http://host",
         {true, PROTO_HTTP, "", "host", 80, "", "http://host", "http://host"}},
        {METHOD_GET, "http://host:8000",
         {true, PROTO_HTTP, "", "host", 8000, "", "http://host:8000", "http://host:8000"}},
        {METHOD_GET, "HTTPS://h/", {true, PROTO_HTTPS, "", "h", 443, "/", "https://h/", "https://h/"}},
        {METHOD_GET, "File://h/f", {true, PROTO_FTP, "", "h", 21, "/f", "ftp://h/f", "ftp://h/f"}},
        {METHOD_GET, "gopher://h/1", {true, PROTO_GOPHER, "", "h", 70, "/1", "gopher://h/1", "gopher://h/1"}},
        {METHOD_GET, "whois://h/x", {true, PROTO_WHOIS, "", "h", 43, "/x", "whois://h/x", "whois://h/x"}},
        {METHOD_GET, "cache_object://localhost/info",
         {true, PROTO_CACHEOBJ, "", "localhost", 3128, "/info", "cache_object://localhost/info",
          "cache_object://localhost/info"}},
        {METHOD_GET, "cache_object://localhost/shutdown@secret",
         {true, PROTO_CACHEOBJ, "", "localhost", 3128, "/shutdown@secret",
          "cache_object://localhost/shutdown@secret",
          "cache_object://localhost/shutdown@XXXXXXXXXX"}},
        {METHOD_GET, "foo://h:99/x", {true, PROTO_NONE, "", "h", 99, "/x", "NONE://h:99/x", "NONE://h:99/x"}},
        {METHOD_GET, "http://h/a?q=1",
         {true, PROTO_HTTP, "", "h", 80, "/a?q=1", "http://h/a?q=1", "http://h/a?"}},
        {METHOD_GET, "http://h/a\r\nmore", {true, PROTO_HTTP, "", "h", 80, "/a", "http://h/a", "http://h/a"}},
        {METHOD_CONNECT, "Secure.Example.com:8443",
         {true, PROTO_NONE, "", "secure.example.com", 8443, "", "secure.example.com:8443",
          "secure.example.com:8443"}},
        {METHOD_CONNECT, "host", {true, PROTO_NONE, "", "host", 443, "", "host:443", "host:443"}},
        {METHOD_CONNECT, "host:abc", {true, PROTO_NONE, "", "host", 443, "", "host:443", "host:443"}},
        {METHOD_GET, "urn:foo:bar", {true, PROTO_URN, "", "", 0, "foo:bar", "urn:foo:bar", "urn:foo:bar"}},
        // Refusals.
        {METHOD_GET, "foo://h/x", {false}},          // unknown scheme, no port
        {METHOD_GET, "http://host:0/x", {false}},
        {METHOD_GET, "http://host:abc/x", {false}},
        {METHOD_GET, "http://host:65536/x", {false}}, // must not wrap to 0
        {METHOD_GET, "http://host:65535/x", {true, PROTO_HTTP, "", "host", 65535, "/x",
                                             "http://host:65535/x", "http://host:65535/x"}},
        {METHOD_GET, "http://host:-80/x", {false}},
        {METHOD_GET, "http://host:99999999999999999999/x", {false}},
        {METHOD_GET, "http://ho_st/x", {false}},
        {METHOD_GET, "http://ho st/x", {false}},
        {METHOD_GET, "http:/host/x", {false}},
        {METHOD_GET, "http:///x", {false}},
        {METHOD_GET, "://host/x", {false}},
        {METHOD_GET, "hostonly", {false}},
        {METHOD_GET, "URN:foo", {false}}, // "urn:" is matched with its case
        {METHOD_CONNECT, ":443", {false}},
        {METHOD_CONNECT, "", {false}},
        {METHOD_CONNECT, "host:70000", {false}},
        {METHOD_GET, "http://" + std::string(128, 'a') + "/x", {false}}, // not cut to 127
        {METHOD_GET, "http://" + std::string(128, 'u') + "@h/x", {false}},
    };
    for (const Case &c : cases) {
        request_t *r = parse(c.method, c.url);
        EXPECT_EQ(r != nullptr, c.expect.ok) << c.url;
        if (!r)
            continue;
        EXPECT_EQ(r->method, c.method) << c.url;
        EXPECT_EQ(r->protocol, c.expect.protocol) << c.url;
        EXPECT_STREQ(r->login, c.expect.login) << c.url;
        EXPECT_STREQ(r->host, c.expect.host) << c.url;
        EXPECT_EQ(r->port, c.expect.port) << c.url;
        EXPECT_STREQ(strBuf(r->urlpath), c.expect.path) << c.url;
        EXPECT_STREQ(urlCanonicalForm(r), c.expect.canonical) << c.url;
        EXPECT_STREQ(urlCanonicalCleanForm(r), c.expect.clean) << c.url;
        EXPECT_EQ(urlCanonicalForm(r), r->canonical) << "kept in the request";
        requestDestroy(r);
    }
    request_t *r = parse(METHOD_GET, "http://" + std::string(127, 'a') + "/x");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r->host), 127u);
    requestDestroy(r);
}

TEST_F(UrlTest, RefusalsAreLoggedAsTheyShouldBe)
{
    struct Case {
        const char *url;
        const char *message; // nullptr: silent
    } cases[] = {
        {"foo://h/x", "urlParse: Invalid port == 0\n"},
        {"http://ho_st/x", "urlParse: Illegal character in hostname 'ho_st'\n"},
        {"nothing here", nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log(23, 9);
        EXPECT_EQ(parse(METHOD_GET, c.url), nullptr);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << c.url;
        }
    }
}

TEST_F(UrlTest, TooLongUrlsAreRefusedAndCut)
{
    struct Case {
        size_t length;
        int append_len;
        bool ok;
    } cases[] = {
        {4095, 0, true}, {4096, 0, false}, {4092, 4, false}, {4091, 4, true}, {5000, 0, false},
    };
    for (const Case &c : cases) {
        std::string url = "http://h/" + std::string(c.length - 9, 'p');
        Config.append_domain = c.append_len ? const_cast<char *>(".b.c") : nullptr;
        Config.append_domain_len = c.append_len;
        LogCapture log(23, 1);
        request_t *r = urlParse(METHOD_GET, url.data());
        EXPECT_EQ(r != nullptr, c.ok) << c.length;
        if (r) {
            EXPECT_EQ(strlen(urlCanonicalForm(r)), c.length + c.append_len);
            requestDestroy(r);
        } else {
            EXPECT_TRUE(log.contains("urlParse: URL too large (" + std::to_string(c.length) + " bytes)"));
            EXPECT_EQ(strlen(url.c_str()), std::min<size_t>(c.length, 2048)) << c.length;
        }
    }
}

TEST_F(UrlTest, AppendDomain)
{
    Config.append_domain = const_cast<char *>(".b.c");
    Config.append_domain_len = 4;
    struct Case {
        std::string url;
        std::string host; // empty: refused
    } cases[] = {
        {"http://a/", "a.b.c"},
        {"http://a./", "a.b.c"},
        {"http://x.y/", "x.y"},
        {"http://" + std::string(123, 'a') + "/", std::string(123, 'a') + ".b.c"},
        {"http://" + std::string(124, 'a') + "/", ""}, // would be 128 characters
    };
    for (const Case &c : cases) {
        request_t *r = parse(METHOD_GET, c.url);
        if (c.host.empty()) {
            EXPECT_EQ(r, nullptr) << c.url;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.url;
        EXPECT_EQ(r->host, c.host) << c.url;
        requestDestroy(r);
    }
}

TEST_F(UrlTest, WhiteSpaceModes)
{
    struct Case {
        int mode;
        const char *path; // nullptr: refused
        const char *clean;
    } cases[] = {
        {URI_WHITESPACE_DENY, nullptr, nullptr},
        {URI_WHITESPACE_ALLOW, "/a b\tc", "http://h/a%20b%09c"},
        {URI_WHITESPACE_ENCODE, "/a%20b%09c", "http://h/a%20b%09c"},
        {URI_WHITESPACE_CHOP, "/a", "http://h/a"},
        {99, "/a b\tc", "http://h/a%20b%09c"},
    };
    for (const Case &c : cases) {
        Config.uri_whitespace = c.mode;
        request_t *r = parse(METHOD_GET, "http://h/a b\tc");
        if (!c.path) {
            EXPECT_EQ(r, nullptr) << c.mode;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.mode;
        EXPECT_STREQ(strBuf(r->urlpath), c.path) << c.mode;
        EXPECT_STREQ(urlCanonicalCleanForm(r), c.clean) << c.mode;
        requestDestroy(r);
    }
    // An encoded path that no longer fits is refused, not cut.
    Config.uri_whitespace = URI_WHITESPACE_ENCODE;
    std::string url = "http://h/" + std::string(2000, ' ');
    EXPECT_EQ(urlParse(METHOD_GET, url.data()), nullptr);
}

TEST_F(UrlTest, CleanFormKeepsTheQueryWhenAskedAndMasksPasswords)
{
    Config.onoff.strip_query_terms = 0;
    request_t *r = parse(METHOD_GET, "http://u:p@h/a?q=1");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(urlCanonicalCleanForm(r), "http://u:XXXXXXXXXX@h/a?q=1");
    requestDestroy(r);
    r = parse(METHOD_GET, "cache_object://h/menu@");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(urlCanonicalCleanForm(r), "cache_object://h/menu@");
    requestDestroy(r);
    r = parse(METHOD_GET, "http://h/a@b");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(urlCanonicalCleanForm(r), "http://h/a@b") << "only cache_object paths hide a password";
    requestDestroy(r);
}

TEST_F(UrlTest, MethodsProtocolsPortsAndPermissions)
{
    EXPECT_EQ(urlMethodParse("get"), METHOD_GET);
    EXPECT_EQ(urlMethodParse("PURGE"), METHOD_PURGE);
    EXPECT_EQ(urlMethodParse("Connect"), METHOD_CONNECT);
    EXPECT_EQ(urlMethodParse("OPTIONS"), METHOD_NONE);
    EXPECT_EQ(urlMethodParse("NONE"), METHOD_NONE);
    EXPECT_EQ(urlProtocolParse("FILE"), PROTO_FTP);
    EXPECT_EQ(urlProtocolParse("Cache_Object"), PROTO_CACHEOBJ);
    EXPECT_EQ(urlProtocolParse("icp"), PROTO_NONE);
    EXPECT_STREQ(protocolNames[PROTO_MAX], "TOTAL");
    EXPECT_STREQ(methodNames[METHOD_TRACE], "TRACE");
    EXPECT_EQ(urlDefaultPortOf(PROTO_INTERNAL), 3128);
    EXPECT_EQ(urlDefaultPortOf(PROTO_URN), 0);

    struct Case {
        method_t method;
        protocol_t protocol;
        int allowed;
    } cases[] = {
        {METHOD_POST, PROTO_HTTP, 1},    {METHOD_PUT, PROTO_URN, 1},
        {METHOD_PUT, PROTO_FTP, 1},      {METHOD_POST, PROTO_FTP, 0},
        {METHOD_HEAD, PROTO_GOPHER, 1},  {METHOD_PUT, PROTO_WHOIS, 0},
        {METHOD_GET, PROTO_NONE, 0},     {METHOD_GET, PROTO_INTERNAL, 0},
        {METHOD_TRACE, PROTO_NONE, 1},   {METHOD_PURGE, PROTO_ICP, 1},
        {METHOD_CONNECT, PROTO_NONE, 1}, {METHOD_POST, PROTO_CACHEOBJ, 1},
    };
    for (const Case &c : cases) {
        request_t *r = requestCreate(c.method, c.protocol, "/");
        EXPECT_EQ(urlRequestAllowed(r), c.allowed) << methodNames[c.method] << " " << protocolNames[c.protocol];
        requestDestroy(r);
    }
}

TEST_F(UrlTest, DomainMatching)
{
    struct Case {
        const char *domain;
        const char *host;
        int match;
    } cases[] = {
        {".b.c", "b.c", 0},   {".b.c", "a.b.c", 1}, {"b.c", "a.B.C", 1}, {"b.c", "ab.c", 0},
        {"b.c", "b.c", 1},    {"B.C", "b.c", 1},    {"a.b.c", "b.c", 0}, {"", "x", 0},
        {".c", "x.c", 1},     {"", "", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(urlDomainMatch(c.domain, c.host), c.match) << c.domain << " / " << c.host;
}

TEST_F(UrlTest, HostnameOf)
{
    struct Case {
        const char *url;
        const char *host;
    } cases[] = {
        {"http://user:pw@host.x:81/path", "host.x"},
        {"http://host/a@b", "host"},
        {"host:80", "80"},
        {"nocolon", nullptr},
        {"ftp:host", "host"},
    };
    for (const Case &c : cases) {
        const char *h = urlHostnameOf(c.url);
        if (c.host) {
            EXPECT_STREQ(h, c.host) << c.url;
        } else {
            EXPECT_EQ(h, nullptr) << c.url;
        }
    }
    const std::string longUrl = "http://" + std::string(300, 'h') + "/x";
    EXPECT_EQ(strlen(urlHostnameOf(longUrl.c_str())), (size_t)MAX_HOST_LEN);
}

TEST_F(UrlTest, LogFormMasksEveryPasswordTheSameWay)
{
    struct Case {
        const char *url;
        const char *logged; /* nullptr: the url itself */
    } cases[] = {
        {"http://user:pw@host.x:81/path", "http://user:XXXXXXXXXX@host.x:81/path"},
        {"ftp://a:b:c@h/", "ftp://a:XXXXXXXXXX@h/"},
        {"gopher://u:p@h:70/1", "gopher://u:XXXXXXXXXX@h:70/1"},
        {"http://a:b@c@host/", "http://a:XXXXXXXXXX@host/"}, // the login ends at the last "@"
        {"http://user@host/", nullptr},
        {"http://user:@host/", nullptr},
        {"http://host/a:b@c", nullptr}, // in the path: no login
        {"http://h?x:y@z", nullptr},    // in the query: no login
        {"carl:ConnPw88@host:443", "carl:XXXXXXXXXX@host:443"}, // a CONNECT target
        {"host:443", nullptr},
        {"cache_object://localhost/config@MgrSecret42", "cache_object://localhost/config@XXXXXXXXXX"},
        {"CACHE_OBJECT://localhost/config@pw", "CACHE_OBJECT://localhost/config@XXXXXXXXXX"},
        {"cache_object://localhost/a@b@c", "cache_object://localhost/a@XXXXXXXXXX"},
        {"cache_object://u:p@localhost/info@pw", "cache_object://u:XXXXXXXXXX@localhost/info@XXXXXXXXXX"},
        {"cache_object://localhost/menu@", nullptr},
        {"cache_object://localhost/info", nullptr},
        {"http://host/a@b", nullptr}, // only cache_object paths hide a password
    };
    for (const Case &c : cases) {
        const char *got = urlLogForm(c.url);
        if (c.logged)
            EXPECT_STREQ(got, c.logged) << c.url;
        else
            EXPECT_EQ(got, c.url) << c.url;
    }
    // Texts longer than the room are masked before they are cut.
    const std::string pw(3 * MAX_URL, 'p');
    EXPECT_STREQ(urlLogForm(("http://u:" + pw + "@h/").c_str()), "http://u:XXXXXXXXXX@h/");
    EXPECT_STREQ(urlLogForm(("cache_object://h/a@" + pw).c_str()), "cache_object://h/a@XXXXXXXXXX");
    const std::string long_path = "http://u:secret@h/" + std::string(3 * MAX_URL, 'x');
    const std::string cut = urlLogForm(long_path.c_str());
    EXPECT_EQ(cut.size(), (size_t)URL_LOG_FORM_SZ - 1);
    EXPECT_EQ(cut.rfind("http://u:XXXXXXXXXX@h/xxx", 0), 0u) << cut.substr(0, 40);
}

TEST_F(UrlTest, HexDecoding)
{
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"%41", "A"},
        {"a%41b", "aAb"},
        {"ab%4", "ab%4"},
        {"abc%", "abc%"},
        {"%4g", std::string("\x04", 1)},
        {"%zzq", std::string("\0q", 2)},
        {"%%", "%%"},
        {"no escapes", "no escapes"},
        {"%2541", "%41"},
    };
    for (const Case &c : cases) {
        char *copy = urlHexDecode(const_cast<char *>(c.in), 1);
        const size_t len = c.out.size();
        EXPECT_EQ(std::string(copy, len), c.out) << c.in;
        EXPECT_EQ(copy[len], '\0') << c.in;
        EXPECT_NE(copy, c.in);
        xfree(copy);
        std::string inplace = c.in;
        EXPECT_EQ(urlHexDecode(inplace.data(), 0), inplace.data());
        EXPECT_EQ(std::string(inplace.c_str(), len), c.out) << c.in;
    }
}

} // namespace
