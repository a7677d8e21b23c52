// Unit tests of the client side's own decisions: cutting requests out of a
// connection's buffer, the request-framing rules, the credential masking of
// logged headers, the reply header rewriting, the end-of-transfer tests and
// the failure ratio behind hit-only mode. The traffic itself is tested end
// to end (tests/e2e/test_client_side.py).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_side_private.h"
#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/util.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/globals.h"
#include "runtime/tools.h"
#include "store/store_test_setup.h"

namespace {

// One listening port, kept in static storage because Config holds a pointer to it after
// clientTestInit() returns. Its number shows up in expected results such as "proxy.example:3128"
// in X-Cache-Lookup and in the URLs of internal objects.
ushort_list test_port = {3128, nullptr};
char test_hostname[] = "proxy.example";

// Run first in the tests that parse requests or need the store. The accelerator settings are
// globals that some tests change, and a failed ASSERT leaves a test before its own clean-up, so
// they are put back here as well.
void clientTestInit()
{
    storeTestInit();
    Config.Port.http = &test_port;
    Config.visible_hostname = test_hostname;
    Config.append_domain = nullptr;
    Config.append_domain_len = 0;
    Config2.accel_on = 0;
    Config2.accel_prefix = nullptr;
    httpd_accel_uses_host_header = 0;
}

// A connection whose bytes have already been read, so the parser can be run on it without a
// socket. The record that the parser makes points back at conn, so the tests drop that record
// before this object goes out of scope.
struct TestConn {
    ConnStateData conn;
    TestConn(const std::string &bytes)
    {
        memset(&conn, 0, sizeof(conn));
        // There is no descriptor behind this connection; 0 as left by the memset would be a valid
        // one.
        conn.fd = -1;
        // The buffer is larger than its contents by CLIENT_REQ_BUF_SZ and zero-filled, so a NUL
        // follows the last byte of input even when the input has none of its own.
        conn.in.size = (int64_t)bytes.size() + CLIENT_REQ_BUF_SZ;
        conn.in.buf = static_cast<char *>(xcalloc((int)conn.in.size, 1));
        memcpy(conn.in.buf, bytes.data(), bytes.size());
        // The offset counts the bytes held, while size is the room. The two must stay apart, or
        // the parser would take the zero padding for input.
        conn.in.offset = (int64_t)bytes.size();
        conn.me.sin_addr.s_addr = htonl(0x0a000001);
    }
    ~TestConn() { xfree(conn.in.buf); }
};

// A record made by the parser is not on a connection yet: undo what the
// parser did.
void dropParsed(clientHttpRequest *http)
{
    // Null is accepted, so the result of an incomplete parse can be passed as it is.
    if (!http)
        return;
    // The list node lies inside the record, so it has to leave the global list before the record
    // is freed. Otherwise ClientActiveRequests would keep a pointer into freed memory and the next
    // parse would link to it.
    dlinkRemove(&http->active, &ClientActiveRequests);
    xfree(http->uri);
    xfree(http->log_uri);
    stringClean(&http->range_iter.boundary);
    // This comes last because the strings above are reached through the record. The record is
    // cbdata memory and is released with cbdataFree, not xfree.
    cbdataFree(http);
}

// One input and what the parser must make of it. The uri and req_sz are compared for complete and
// refused requests, the version for complete ones only; with status 0 there is no record to
// compare them with.
struct ParseCase {
    const char *bytes;
    int status;             // 1 complete, 0 incomplete, -1 refused
    method_t method;
    const char *uri;        // expected uri (for refusals: the reason)
    float version;
    int64_t req_sz;         // bytes the request takes from the buffer
};

// Each case gets a connection of its own, so no bytes are left over from the case before. The
// cases cover the three outcomes: a complete request, one that needs more bytes, and one that is
// refused with an error text in place of its URL.
TEST(ClientParse, RequestLines)
{
    clientTestInit();
    const ParseCase cases[] = {
        {"GET http://a.example/x HTTP/1.0\r\n\r\n", 1, METHOD_GET, "http://a.example/x", 1.0f, 35},
        {"get http://a.example/ HTTP/1.1\r\nHost: a\r\n\r\nGET /next", 1, METHOD_GET, "http://a.example/", 1.1f,
         43},
        {"Get http://a.example/ HTTP/1.0\n\n", 1, METHOD_GET, "http://a.example/", 1.0f, 32},
        // the version is found from the end: the URL keeps its blank
        {"GET http://a.example/a b HTTP/1.0\r\n\r\n", 1, METHOD_GET, "http://a.example/a b", 1.0f, 37},
        // the fragment is not part of the URL
        {"GET http://a.example/p#frag HTTP/1.0\r\n\r\n", 1, METHOD_GET, "http://a.example/p", 1.0f, 40},
        {"HEAD http://a.example/ HTTP/1.0\r\n\r\n", 1, METHOD_HEAD, "http://a.example/", 1.0f, 35},
        // an absurd version is clamped instead of overflowing
        {"GET http://a.example/ HTTP/1e300\r\n\r\n", 1, METHOD_GET, "http://a.example/", 99.0f, 36},
        {"GET http://a.example/ HTTP/1.0\r\nHost: a\r\n", 0, METHOD_NONE, nullptr, 0.0f, 0},
        {"GET http://a.example/ HTTP/1.0", 0, METHOD_NONE, nullptr, 0.0f, 0},
        {"FOO / HTTP/1.0\r\n\r\n", -1, METHOD_NONE, "error:unsupported-request-method", 0.0f, 18},
        {"GET /x\r\n\r\n", -1, METHOD_GET, "error:missing-http-ident", 0.0f, 10},
        {"GET\r\n\r\n", -1, METHOD_GET, "error:missing-url", 0.0f, 7},
        // a method alone on its line does not take the next line as its URL
        {"GET\nhttp://a.example/ HTTP/1.0\n\n", -1, METHOD_GET, "error:missing-url", 0.0f, 32},
        {"GET http://a.example/HTTP/1.0\r\n\r\n", -1, METHOD_GET, "error:missing-http-ident", 0.0f, 33},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        TestConn t(c.bytes);
        method_t method;
        // The start values are ones that no case expects: 99 is not a status, and -1 cannot pass
        // for a line length. A parser that leaves them unset therefore fails the checks below.
        int status = 99;
        char *prefix = nullptr;
        int64_t req_line_sz = -1;
        clientHttpRequest *http = parseHttpRequest(&t.conn, &method, &status, &prefix, &req_line_sz);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(method, c.method);
        // An incomplete head yields neither a record nor a copy of its bytes, so there is nothing
        // to free before the next case.
        if (c.status == 0) {
            EXPECT_EQ(http, nullptr);
            EXPECT_EQ(prefix, nullptr);
            continue;
        }
        // ASSERT and not EXPECT, since the lines below dereference the record.
        ASSERT_NE(http, nullptr);
        EXPECT_STREQ(http->uri, c.uri);
        EXPECT_EQ(http->req_sz, c.req_sz);
        EXPECT_EQ(http->conn, &t.conn);
        // The parser puts the new record at the front of the global list. The check compares node
        // addresses, because the list links the node embedded in the record.
        EXPECT_EQ(ClientActiveRequests.head, &http->active);
        if (c.status == 1) {
            EXPECT_FLOAT_EQ(http->http_ver, c.version);
            ASSERT_NE(prefix, nullptr);
            // The prefix is a NUL-terminated copy of this request alone. For the 43-byte case it
            // ends after the blank line, without the start of the next request.
            EXPECT_EQ(std::string(prefix), std::string(c.bytes, (size_t)c.req_sz));
            // The line length includes the line's newline, so the last of its bytes must be '\n',
            // whether the line ended in CRLF or in a bare LF.
            EXPECT_EQ(std::string(prefix, (size_t)req_line_sz).back(), '\n');
            EXPECT_FALSE(http->flags.accel);
        } else {
            // a refused request's bytes come back untouched, for its page
            ASSERT_NE(prefix, nullptr);
            EXPECT_EQ(std::string(prefix), std::string(c.bytes));
        }
        // The prefix belongs to the caller and not to the record, so it is freed on its own;
        // dropParsed() does not touch it.
        xfree(prefix);
        dropParsed(http);
    }
}

// With a NUL in the head, no later byte of the buffer is used as a request: the refusal takes
// everything that was read, including the pipelined request behind the head.
TEST(ClientParse, NulByteRefusesTheWholeBuffer)
{
    clientTestInit();
    // An array, because its sizeof counts past the embedded NUL. A std::string made from the plain
    // literal would end at "X: a".
    const char bytes[] = "GET http://a.example/ HTTP/1.0\r\nX: a\0b\r\n\r\nGET /more";
    TestConn t(std::string(bytes, sizeof(bytes) - 1));
    method_t method;
    int status;
    char *prefix;
    int64_t req_line_sz;
    clientHttpRequest *http = parseHttpRequest(&t.conn, &method, &status, &prefix, &req_line_sz);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(http->uri, "error:invalid-request");
    // The head alone is 42 bytes and "GET /more" adds 9, so 51 are taken. Taking only 42 would
    // leave the second request to be parsed next.
    EXPECT_EQ(http->req_sz, (int64_t)sizeof(bytes) - 1);
    xfree(prefix);
    dropParsed(http);
}

// Covers how a path without a host becomes a full URL: from the configured prefix, from the Host
// field, or from the proxy's own name and port for internal objects. Without any of these the path
// stays as it was sent.
TEST(ClientParse, AcceleratorAndInternalRewriting)
{
    clientTestInit();
    struct Case {
        int accel_on;
        int uses_host;
        const char *bytes;
        const char *uri;
        // The flag follows the rewriting and not the mode: a full URL leaves it 0 with accel_on
        // set, and an internal path sets it to 1 with accel_on off.
        int accel;
        int internal;
    };
    // This array lives on the test's stack while Config2 points at it, so the pointer has to be
    // cleared before the test returns.
    char prefix_text[] = "http://origin.example:8080";
    Config2.accel_prefix = prefix_text;
    // The port differs from the 8080 in the prefix and the 99 in the Host value, so each expected
    // URL shows which source its port came from.
    Config.httpd_accel_port = 8081;
    const Case cases[] = {
        {1, 0, "GET /x HTTP/1.0\r\n\r\n", "http://origin.example:8080/x", 1, 0},
        // the port of the Host value is dropped for httpd_accel_port
        {1, 1, "GET /x HTTP/1.0\r\nHost: www.example:99\r\n\r\n", "http://www.example:8081/x", 1, 0},
        {1, 1, "GET /x HTTP/1.0\r\n\r\n", "http://origin.example:8080/x", 1, 0},
        // full URLs are not rewritten, not even in accelerator mode
        {1, 0, "GET http://b.example/ HTTP/1.0\r\n\r\n", "http://b.example/", 0, 0},
        {0, 0, "GET /x HTTP/1.0\r\n\r\n", "/x", 0, 0},
        {0, 0, "GET /brelk-internal-static/icons/a.gif HTTP/1.0\r\n\r\n",
         "http://proxy.example:3128/brelk-internal-static/icons/a.gif", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // The mode is set before the parse because the rewriting happens inside
        // parseHttpRequest().
        Config2.accel_on = c.accel_on;
        httpd_accel_uses_host_header = c.uses_host;
        TestConn t(c.bytes);
        method_t method;
        int status;
        char *prefix;
        int64_t req_line_sz;
        clientHttpRequest *http = parseHttpRequest(&t.conn, &method, &status, &prefix, &req_line_sz);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(status, 1);
        EXPECT_STREQ(http->uri, c.uri);
        EXPECT_EQ((int)http->flags.accel, c.accel);
        EXPECT_EQ((int)http->flags.internal, c.internal);
        xfree(prefix);
        dropParsed(http);
    }
    // Put the globals back, for the tests that follow and because prefix_text is about to go out
    // of scope.
    Config2.accel_on = 0;
    Config2.accel_prefix = nullptr;
    httpd_accel_uses_host_header = 0;
}

// The parser cuts a short head up on the stack and a long one on the heap:
// heads just below, at and above that size parse alike, up to their last
// field, and a NUL byte in their last byte of padding refuses them.
TEST(ClientParse, HeadsAroundTheStackBufferSize)
{
    // Accelerator mode with the Host field in use makes the parser read a field value out of its
    // cut-up copy of the head, so a copy cut short would show in the resulting URL.
    clientTestInit();
    char prefix_text[] = "http://origin.example:8080";
    Config2.accel_on = 1;
    Config2.accel_prefix = prefix_text;
    Config.httpd_accel_port = 8081;
    httpd_accel_uses_host_header = 1;
    const std::string start = "GET /x HTTP/1.0\r\nX-Pad: ";
    // Host is the last field on purpose: its value sits at the very end of the head, where a copy
    // one byte too small would lose something.
    const std::string end = "\r\nHost: h.example\r\n\r\n";
    // The sizes are given relative to the constant, so the test follows the limit when
    // CLIENT_PARSE_STACK_SZ changes.
    for (size_t req_sz : {(size_t)CLIENT_PARSE_STACK_SZ - 2, (size_t)CLIENT_PARSE_STACK_SZ - 1,
                          (size_t)CLIENT_PARSE_STACK_SZ, (size_t)CLIENT_PARSE_STACK_SZ + 1}) {
        for (bool nul : {false, true}) {
            SCOPED_TRACE(std::to_string(req_sz) + (nul ? " with a NUL" : ""));
            // The padding fills what the fixed parts leave. They take 24 and 21 bytes, so a head
            // of req_sz bytes gets req_sz - 45 letters. The size must be above 45, or the unsigned
            // subtraction would wrap.
            std::string head = start + std::string(req_sz - start.size() - end.size(), 'p') + end;
            ASSERT_EQ(head.size(), req_sz);
            // The byte replaced is the last 'p', just before the CRLF that ends the padding field,
            // so the size of the head does not change.
            if (nul)
                head[req_sz - end.size() - 1] = '\0';
            // The second request tells the two outcomes apart: an accepted head takes req_sz
            // bytes, a refused one takes these 9 as well.
            const std::string bytes = head + "GET /next";
            TestConn t(bytes);
            method_t method;
            int status;
            char *prefix;
            int64_t req_line_sz;
            clientHttpRequest *http = parseHttpRequest(&t.conn, &method, &status, &prefix, &req_line_sz);
            ASSERT_NE(http, nullptr);
            ASSERT_NE(prefix, nullptr);
            // The length is given because a NUL may lie inside the head. This holds for both
            // outcomes: a refused request also hands back its bytes unchanged.
            EXPECT_EQ(std::string(prefix, req_sz), head);
            if (nul) {
                EXPECT_EQ(status, -1);
                EXPECT_STREQ(http->uri, "error:invalid-request");
                EXPECT_EQ(http->req_sz, (int64_t)bytes.size());
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(method, METHOD_GET);
                EXPECT_STREQ(http->uri, "http://h.example:8081/x");
                EXPECT_EQ(http->req_sz, (int64_t)req_sz);
                // "GET /x HTTP/1.0" is 15 bytes and its CRLF 2. The length of the request line
                // does not depend on how long the head is.
                EXPECT_EQ(req_line_sz, 17);
            }
            xfree(prefix);
            dropParsed(http);
        }
    }
    Config2.accel_on = 0;
    Config2.accel_prefix = nullptr;
    httpd_accel_uses_host_header = 0;
}

TEST(ClientParse, LogUriIsEscapedAndBounded)
{
    clientTestInit();
    // 17 characters of host and scheme plus 5000 make a URL of 5017, none of which needs escaping,
    // so the length checked below comes from the cut alone.
    std::string long_url = "http://a.example/" + std::string(5000, 'x');
    TestConn t("GET " + long_url + " HTTP/1.0\r\n\r\n");
    method_t method;
    int status;
    char *prefix;
    int64_t req_line_sz;
    clientHttpRequest *http = parseHttpRequest(&t.conn, &method, &status, &prefix, &req_line_sz);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(strlen(http->log_uri), (size_t)CLIENT_MAX_LOG_URI);
    // The second parse reuses these variables, so what the first one returned is freed before it
    // is overwritten.
    xfree(prefix);
    dropParsed(http);

    TestConn t2("GET http://a.example/a b HTTP/1.0\r\n\r\n");
    http = parseHttpRequest(&t2.conn, &method, &status, &prefix, &req_line_sz);
    ASSERT_NE(http, nullptr);
    // The blank is escaped only in the form meant for the log; the uri field keeps it, as the
    // request-line cases show.
    EXPECT_STREQ(http->log_uri, "http://a.example/a%20b");
    xfree(prefix);
    dropParsed(http);
}

// Builds a POST request from bare field lines, each ending in CRLF, and adds the blank line
// itself. The caller owns the result and ends it with requestDestroy().
request_t *requestWithHeader(const char *fields)
{
    request_t *r = requestCreate(METHOD_POST, PROTO_HTTP, "/");
    std::string block = std::string(fields) + "\r\n";
    // EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(httpRequestParseHeader(r, block.c_str())) << fields;
    return r;
}

// The result has three kinds: a length, -1 when the field is absent, and -2 when a field is there
// but cannot be used. An absent length and a bad one must not be mixed up, since they say
// different things about where the body ends.
TEST(ClientFraming, ContentLengthRules)
{
    clientTestInit();
    struct Case {
        const char *fields;
        int64_t expected;
    };
    // 9999999999 does not fit 32 bits and must come through whole, while a value too large for 64
    // bits gives -2 rather than a wrapped number. Repeated fields are accepted only when they
    // agree; "5, 5" inside one field is not a number.
    const Case cases[] = {
        {"", -1},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length: 42\r\n", 42},
        {"Content-Length:  42 \r\n", 42},
        {"Content-Length: 9999999999\r\n", 9999999999LL},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 5},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", -2},
        {"Content-Length: -1\r\n", -2},
        {"Content-Length: 12abc\r\n", -2},
        {"Content-Length: 5, 5\r\n", -2},
        {"Content-Length: \r\n", -2},
        {"Content-Length: +5\r\n", -2},
        {"Content-Length: 99999999999999999999999\r\n", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        request_t *r = requestWithHeader(c.fields);
        EXPECT_EQ(clientRequestContentLength(r), c.expected);
        requestDestroy(r);
    }
}

TEST(ClientFraming, FieldNamesThatAreNoTokensAndFoldedLines)
{
    // The input is the raw field lines without the request line, since the parsed header no longer
    // shows blanks before a colon or folding. A CR that is not followed directly by LF counts as
    // bad too. In the rows with hex escapes the next character is not a hex digit, because C++
    // would otherwise take it into the escape.
    const struct {
        const char *hdrs;
        int bad;
    } cases[] = {
        {"", 0},
        {"Host: a\r\nContent-Length: 5\r\n\r\n", 0},
        {"X-Value: with blanks: and colons\r\n\r\n", 0},
        {"Transfer-Encoding : chunked\r\n\r\n", 1},
        {"Transfer-Encoding\t: chunked\r\n\r\n", 1},
        {"Content Length: 5\r\n\r\n", 1},
        {" Transfer-Encoding: chunked\r\n\r\n", 1},
        {"X-A: 1\r\n\tfolded\r\n\r\n", 1},
        {"X-A: 1\n folded\n\n", 1},
        {"NoColon\r\n\r\n", 0},
        // a name must be a token
        {"Transfer-Encoding\v: chunked\r\n\r\n", 1},
        {"Content-Length\x0b: 5\r\n\r\n", 1},
        {"X\x01Y: 1\r\n\r\n", 1},
        {"X\x7fY: 1\r\n\r\n", 1},
        {"X\x80Y: 1\r\n\r\n", 1},
        {"X\xffY: 1\r\n\r\n", 1},
        {"X(Y): 1\r\n\r\n", 1},
        {"X\"Y: 1\r\n\r\n", 1},
        {": no name\r\n\r\n", 1},
        {"X-!#$%&'*+-.^_`|~09: 1\r\n\r\n", 0},
        {"X-A: a\rSet-Cookie: x\r\n\r\n", 1},
        {"X-A: a\r\r\n\r\n", 1},
        {"X-A: a\nB: b\n\n", 0},
        // what follows the blank line is the body, not the header
        {"X-A: 1\r\n\r\n body: x\r\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clientHeaderHasBadFieldName(c.hdrs), c.bad) << c.hdrs;
}

// The token is matched whole and without regard to case, in a list and across repeated fields.
// "100-continued" is there to catch a mere prefix or substring search.
TEST(ClientFraming, ContinueIsExpectedByToken)
{
    clientTestInit();
    const struct {
        const char *fields;
        int expects;
    } cases[] = {
        {"", 0},
        {"Expect: 100-continue\r\n", 1},
        {"expect: 100-Continue\r\n", 1},
        {"Expect: foo, 100-continue\r\n", 1},
        {"Expect: foo\r\nExpect: 100-continue\r\n", 1},
        {"Expect: 100-continued\r\n", 0},
        {"Expect: something-else\r\n", 0},
    };
    for (const auto &c : cases) {
        request_t *r = requestWithHeader(c.fields);
        EXPECT_EQ(clientExpectsContinue(r), c.expects) << c.fields;
        requestDestroy(r);
    }
}

// The value is replaced by ten X characters whatever its length, so the mask does not tell how
// long it was. The field name keeps its spelling and the line its ending, be it CRLF, LF or none.
TEST(ClientLogging, CredentialsAreMasked)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // Names are compared whole: "Cookie2" and "X-Cookie" contain a masked name but stay readable.
    // A request line in front of the fields passes through unchanged.
    const Case cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz\r\nHost: a\r\n",
         "Authorization: XXXXXXXXXX\r\nHost: a\r\n"},
        {"proxy-authorization: Basic abc\nCookie: s=1\n", "proxy-authorization: XXXXXXXXXX\nCookie: XXXXXXXXXX\n"},
        {"GET / HTTP/1.0\r\nCookie2: v\r\nX-Cookie: v\r\n", "GET / HTTP/1.0\r\nCookie2: v\r\nX-Cookie: v\r\n"},
        {"Cookie: last-line-without-end", "Cookie: XXXXXXXXXX"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // The result is a new heap string that the caller frees, and the input stays as it was.
        char *m = clientMaskedHeaders(c.in);
        EXPECT_STREQ(m, c.out) << c.in;
        xfree(m);
    }
    // Null gives an empty string, not null, so callers can print and free the result without a
    // check of their own.
    char *m = clientMaskedHeaders(nullptr);
    EXPECT_STREQ(m, "");
    xfree(m);
}

// A request record with an entry and a request, as the reply loop sees it.
struct ReplyFixture {
    // Both records are plain members and point at each other, so a fixture must stay where it was
    // made: a copy would still refer to the conn and http of the first one.
    ConnStateData conn;
    clientHttpRequest http;
    StoreEntry *e;
    ReplyFixture(method_t method, log_type tag, int keepalive)
    {
        memset(&conn, 0, sizeof(conn));
        memset(&http, 0, sizeof(http));
        http.conn = &conn;
        conn.chr = &http;
        // The fixture holds a counted reference to the request, which the destructor gives back
        // through requestUnlink().
        http.request = requestLink(requestCreate(method, PROTO_HTTP, "/"));
        // This is what the client asked for. clientRewriteReplyHeader() may clear it, and the
        // tests read it back as the final decision.
        http.request->flags.client_keepalive = keepalive;
        http.log_type = tag;
        // The new entry brings a mem_obj with an empty reply. The tests fill in its fields
        // directly, which stands in for a header received from a server.
        e = storeCreateEntry("http://a.example/", "http://a.example/", null_request_flags, method);
        http.entry = e;
    }
    ~ReplyFixture()
    {
        requestUnlink(http.request);
        // The call takes no entry, so it is not limited to this fixture's. Keep one fixture alive
        // at a time; the loops below make theirs inside the body for that reason.
        storeTestDropAllEntries();
    }
};

// Writes the fields in wire form, without the status line, so a test can compare names, values and
// order in a single string.
std::string packedHeader(const HttpReply *rep)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(&rep->header, &p);
    packerClean(&p);
    // The buffer pointer is tested before use because std::string cannot be built from null. The
    // text is copied out here, since memBufClean() releases the buffer next.
    std::string s(mb.buf ? mb.buf : "");
    memBufClean(&mb);
    return s;
}

// Makes the reply that the tests rewrite, apart from the one stored with the entry. The caller
// destroys it with httpReplyDestroy().
HttpReply *parsedReply(const char *text)
{
    HttpReply *rep = httpReplyCreate();
    EXPECT_TRUE(httpReplyParse(rep, text)) << text;
    return rep;
}

// The rewriting works on two replies: the fields come from the one passed in, while the decision
// on the connection uses the length in the entry's stored reply. The packed result is compared as
// a whole, so a change in the order of the added fields fails here too.
TEST(ClientReply, HeaderRewriting)
{
    clientTestInit();
    struct Case {
        log_type tag;
        int accel;
        int keepalive;
        time_t stored_ago;   // entry timestamp this long ago; -1 none
        long stored_length;  // content length of the stored reply
        // Null means that no lookup result was recorded, and the header then says NONE.
        const char *lookup;
        const char *reply;
        const char *expected; // packed header fields after rewriting
    };
    const Case cases[] = {
        // hop-by-hop fields go, and what Connection names goes with them
        {LOG_TCP_MISS, 0, 1, -1, 5, "MISS",
         "HTTP/1.1 200 OK\r\nConnection: X-Private, close\r\nX-Private: 1\r\nKeep-Alive: 300\r\n"
         "Proxy-Connection: keep-alive\r\nSet-Cookie: a=1\r\nContent-Length: 5\r\n\r\n",
         "Set-Cookie: a=1\r\nContent-Length: 5\r\nX-Cache: MISS from proxy.example\r\n"
         "X-Cache-Lookup: MISS from proxy.example:3128\r\nProxy-Connection: keep-alive\r\n"},
        // but the fields that frame the reply stay, whatever Connection names
        {LOG_TCP_HIT, 0, 1, -1, 5, "HIT",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length, transfer-encoding, X-A\r\nX-A: 1\r\n"
         "Content-Length: 5\r\n\r\n",
         "Content-Length: 5\r\nX-Cache: HIT from proxy.example\r\n"
         "X-Cache-Lookup: HIT from proxy.example:3128\r\nProxy-Connection: keep-alive\r\n"},
        // a hit loses Set-Cookie and carries its age
        {LOG_TCP_HIT, 0, 1, 3600, 5, "HIT",
         "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\nAge: 7\r\nContent-Length: 5\r\n\r\n",
         "Content-Length: 5\r\nAge: 3600\r\nX-Cache: HIT from proxy.example\r\n"
         "X-Cache-Lookup: HIT from proxy.example:3128\r\nProxy-Connection: keep-alive\r\n"},
        // without a stored length the connection cannot stay open
        {LOG_TCP_MISS, 0, 1, -1, -1, nullptr, "HTTP/1.0 200 OK\r\n\r\n",
         "X-Cache: MISS from proxy.example\r\nX-Cache-Lookup: NONE from proxy.example:3128\r\n"
         "Proxy-Connection: close\r\n"},
        // an accelerator announces the decision in Connection
        {LOG_TCP_MEM_HIT, 1, 1, -1, 0, "HIT", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
         "Content-Length: 0\r\nX-Cache: HIT from proxy.example\r\n"
         "X-Cache-Lookup: HIT from proxy.example:3128\r\nConnection: keep-alive\r\n"},
        {LOG_TCP_DENIED, 0, 0, -1, 3, nullptr, "HTTP/1.0 403 Forbidden\r\nContent-Length: 3\r\n\r\n",
         "Content-Length: 3\r\nX-Cache: MISS from proxy.example\r\n"
         "X-Cache-Lookup: NONE from proxy.example:3128\r\nProxy-Connection: close\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        ReplyFixture f(METHOD_GET, c.tag, c.keepalive);
        f.http.flags.accel = c.accel;
        f.http.lookup_type = c.lookup;
        // An age of 3600 puts the timestamp an hour before the test clock, and the row expects
        // "Age: 3600" in place of the "Age: 7" that came with the reply. A timestamp of -1 leads
        // to no Age field.
        f.e->timestamp = c.stored_ago >= 0 ? currentSeconds - c.stored_ago : -1;
        f.e->mem_obj->reply->content_length = c.stored_length;
        HttpReply *rep = parsedReply(c.reply);
        clientRewriteReplyHeader(&f.http, rep);
        EXPECT_EQ(packedHeader(rep), c.expected);
        // Without a known length the client can find the end of the body only by the close, so the
        // flag must be cleared along with the header: 1 with length -1 becomes 0. A client that
        // did not ask for keep-alive is never given it.
        EXPECT_EQ((int)f.http.request->flags.client_keepalive, c.keepalive && c.stored_length >= 0);
        httpReplyDestroy(rep);
    }
}

// The first piece of a reply comes from a copy of the entry's parsed reply,
// for a miss as for a hit, whenever that parse is of the stored header and
// the whole header lies in the piece; otherwise the piece is parsed.
TEST(ClientReply, FirstPieceFromTheParsedReplyOfHitsAndMisses)
{
    clientTestInit();
    const char *head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    // The head is 38 bytes long: 17 for the status line, 19 for the length field and 2 for the
    // blank line. A piece of 38 is just enough and one of 37 is not; the others have 5 body bytes
    // behind the header.
    const int hdr = (int)strlen(head);
    struct Case {
        const char *what;
        log_type tag;
        int stored_header; // reply_is_stored_header
        bool parsed;       // the reply holds the parse
        ssize_t piece;     // bytes of the first piece
        int copy;
    };
    const Case cases[] = {
        {.what = "hit", .tag = LOG_TCP_HIT, .stored_header = 1, .parsed = true, .piece = hdr + 5, .copy = 1},
        {.what = "miss", .tag = LOG_TCP_MISS, .stored_header = 1, .parsed = true, .piece = hdr + 5, .copy = 1},
        {.what = "refreshed miss", .tag = LOG_TCP_REFRESH_MISS, .stored_header = 1, .parsed = true, .piece = hdr,
         .copy = 1},
        {.what = "reply changed since", .tag = LOG_TCP_MISS, .stored_header = 0, .parsed = true, .piece = hdr + 5,
         .copy = 0},
        {.what = "not parsed", .tag = LOG_TCP_MISS, .stored_header = 1, .parsed = false, .piece = hdr + 5, .copy = 0},
        {.what = "header beyond the piece", .tag = LOG_TCP_MISS, .stored_header = 1, .parsed = true,
         .piece = hdr - 1, .copy = 0},
    };
    for (const Case &c : cases) {
        ReplyFixture f(METHOD_GET, c.tag, 1);
        if (c.parsed) {
            // The parse goes into the entry's own reply, the one that would be copied. In the "not
            // parsed" row it stays as it was created, although the flag below is set.
            ASSERT_TRUE(httpReplyParse(f.e->mem_obj->reply, head)) << c.what;
        }
        // The flag is set by hand, apart from the parse, so that a row can hold a parsed reply
        // that no longer matches the stored header.
        f.e->mem_obj->reply_is_stored_header = c.stored_header;
        EXPECT_EQ(clientFirstPieceFromParsedReply(&f.http, c.piece), c.copy) << c.what;
    }
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer build keeps no freed piece: a store client that still
// writes into one is reported.
TEST(ClientReply, AFreedBodyPieceGoesBackToTheHeap)
{
    // Volatile keeps the compiler from dropping a store into memory that is freed right
    // afterwards.
    volatile char *a = clientBodyPieceAlloc();
    a[CLIENT_BODY_PIECE_SZ - 1] = 'a'; /* the whole piece is writable */
    clientFreeBodyPiece(const_cast<char *>(a));
    // No piece may be kept for reuse here: the sanitizer can only report a late write while the
    // memory counts as freed.
    EXPECT_EQ(clientBodyPiecesIdle(), 0);
    char *b = clientBodyPieceAlloc();
    // The write runs in a child process that is expected to die with the sanitizer's message, so
    // this process carries on. The sanitizer holds freed blocks back for a while, so b does not
    // get the address of a, which would make the write valid.
    EXPECT_DEATH(a[100] = 'x', "heap-use-after-free");
    clientFreeBodyPiece(b);
}
#else
TEST(ClientReply, BodyPiecesAreReusedAndFewAreKept)
{
    char *a = clientBodyPieceAlloc();
    memset(a, 'a', CLIENT_BODY_PIECE_SZ); /* the whole piece is writable */
    clientFreeBodyPiece(a);
    const int idle = clientBodyPiecesIdle();
    // At least one and not exactly one, since earlier tests in the same process may have left idle
    // pieces.
    EXPECT_GE(idle, 1);
    EXPECT_EQ(clientBodyPieceAlloc(), a) << "the piece freed last is taken first";
    EXPECT_EQ(clientBodyPiecesIdle(), idle - 1);
    std::vector<char *> many;
    // Five more than may be kept are taken out at once, so freeing them must run into the limit:
    // CLIENT_BODY_PIECE_IDLE_MAX stay idle and the rest are released.
    for (int i = 0; i < CLIENT_BODY_PIECE_IDLE_MAX + 5; i++)
        many.push_back(clientBodyPieceAlloc());
    for (char *p : many)
        clientFreeBodyPiece(p);
    EXPECT_EQ(clientBodyPiecesIdle(), CLIENT_BODY_PIECE_IDLE_MAX) << "the rest go back to the heap";
    // Freeing one more piece while the idle list is full must not make it longer.
    clientFreeBodyPiece(a);
    EXPECT_EQ(clientBodyPiecesIdle(), CLIENT_BODY_PIECE_IDLE_MAX);
}
#endif

// The rest of a body goes from its swap file in one write only when that
// write's count, the head before it included, stays below INT_MAX: an
// object just over 2 GiB has a rest that fits alone but not with the head.
TEST(ClientReply, SwapFileSendOnlyWhenHeadAndRestFitOneWrite)
{
    // 64 bits wide, so that sums such as max + 1000 and 4 * max below do not overflow an int.
    const int64_t max = INT_MAX;
    // The lower limit is inclusive, the upper one is not: 300 + (max - 301) gives max - 1 and
    // fits, one byte more does not. For the object of INT_MAX + 1000 bytes the rest is max - 2800,
    // which fits alone but comes to max + 1296 with the 4096-byte head.
    struct {
        const char *what;
        int64_t head;
        int64_t rest;
        int fits;
    } cases[] = {
        {"too little left", 0, CLIENT_SENDFILE_MIN - 1, 0},
        {"just enough left", 0, CLIENT_SENDFILE_MIN, 1},
        {"with a head, just enough left", 4096, CLIENT_SENDFILE_MIN, 1},
        {"a rest just below INT_MAX", 0, max - 1, 1},
        {"a rest of INT_MAX", 0, max, 0},
        {"a rest above INT_MAX", 0, max + 1000, 0},
        {"head and rest just below INT_MAX", 300, max - 301, 1},
        {"head and rest reach INT_MAX", 300, max - 300, 0},
        {"head and rest just above INT_MAX", 300, max - 299, 0},
        {"the first piece of an object of INT_MAX + 1000 bytes", 4096, max + 1000 - 3800, 0},
        {"the rest of that object after its first piece", 0, max + 1000 - 3800, 1},
        {"an object near 4 GiB", 4096, 4 * max, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clientSwapFileSendFits(c.head, c.rest), c.fits) << c.what;
}

// A reply without a body by the method or its status keeps the connection
// open without a length; one with a body needs its length.
TEST(ClientReply, KeepAliveWithoutALengthOnlyForRepliesWithoutABody)
{
    clientTestInit();
    struct Case {
        method_t method;
        http_status status;
        int64_t stored_length;
        int keepalive;
    };
    const Case cases[] = {
        {METHOD_GET, HTTP_OK, -1, 0},
        {METHOD_GET, HTTP_OK, 5, 1},
        {METHOD_GET, HTTP_NO_CONTENT, -1, 1},
        {METHOD_GET, HTTP_NOT_MODIFIED, -1, 1},
        {METHOD_GET, HTTP_NOT_FOUND, -1, 0},
        {METHOD_HEAD, HTTP_OK, -1, 1},
        {METHOD_HEAD, HTTP_OK, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << " method " << c.method);
        ReplyFixture f(c.method, LOG_TCP_MISS, 1);
        HttpReply *stored = f.e->mem_obj->reply;
        // A header size other than 0 marks the stored reply as parsed, so that its status and
        // length count.
        stored->hdr_sz = 40;
        stored->sline.status = c.status;
        stored->content_length = c.stored_length;
        // The reply to rewrite is the same in each row, a 200 without a length. What differs
        // between the results therefore comes from the method and the stored reply.
        HttpReply *rep = parsedReply("HTTP/1.0 200 OK\r\n\r\n");
        clientRewriteReplyHeader(&f.http, rep);
        EXPECT_EQ((int)f.http.request->flags.client_keepalive, c.keepalive);
        // The header must say the same as the flag, or the client would wait for a connection that
        // is closed, or give up one that stays open.
        EXPECT_STREQ(httpHeaderGetStr(&rep->header, HDR_PROXY_CONNECTION), c.keepalive ? "keep-alive" : "close");
        httpReplyDestroy(rep);
    }
}

TEST(ClientReply, TimestampInTheFutureGivesAgeZero)
{
    clientTestInit();
    ReplyFixture f(METHOD_GET, LOG_TCP_HIT, 0);
    // The plain difference would be -50, as can happen when clocks disagree, and an Age field
    // cannot be negative.
    f.e->timestamp = currentSeconds + 50;
    HttpReply *rep = parsedReply("HTTP/1.0 200 OK\r\n\r\n");
    clientRewriteReplyHeader(&f.http, rep);
    EXPECT_EQ(httpHeaderGetInt(&rep->header, HDR_AGE), 0);
    httpReplyDestroy(rep);
}

// The offset counts header and body together: a header of 100 and a length of 50 end at 150. The
// two questions differ: the first asks whether to stop sending, the second whether the client got
// less than it was promised.
TEST(ClientReply, TransferDoneAndShortDelivery)
{
    clientTestInit();
    struct Case {
        method_t method;
        store_status_t store_status;
        int64_t object_sz; // stored bytes once complete
        int hdr_sz;        // 0: stored reply header not parsed
        http_status status;
        int64_t content_length;
        int copy_done;
        int64_t out_offset;
        int done;
        int short_delivery; // -1: not asked (length unknown)
    };
    // A complete object is measured by its stored size, a pending one by its header size plus its
    // length. With neither known, 5000 bytes sent still do not end the transfer. The NOT_FOUND
    // rows differ only in the method: GET still owes 10 bytes at offset 100, HEAD owes none.
    const Case cases[] = {
        {METHOD_GET, STORE_OK, 150, 100, HTTP_OK, 50, 0, 150, 1, 0},
        {METHOD_GET, STORE_OK, 150, 100, HTTP_OK, 50, 0, 149, 0, 1},
        {METHOD_GET, STORE_PENDING, -1, 0, HTTP_STATUS_NONE, -1, 0, 0, 0, -1},
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_OK, 50, 0, 150, 1, 0},
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_OK, 50, 0, 120, 0, 1},
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_OK, -1, 0, 5000, 0, -1},
        // 204 and 304 have no body: complete after their header
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_NO_CONTENT, -1, 0, 100, 1, -1},
        // and their length, if they give one, is not owed to the client
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_NO_CONTENT, 10, 0, 100, 1, 0},
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_NOT_MODIFIED, 10, 0, 100, 1, 0},
        {METHOD_GET, STORE_OK, 100, 100, HTTP_NOT_MODIFIED, 10, 0, 100, 1, 0},
        {METHOD_GET, STORE_PENDING, -1, 100, HTTP_NOT_FOUND, 10, 0, 100, 0, 1},
        {METHOD_HEAD, STORE_PENDING, -1, 100, HTTP_NOT_FOUND, 10, 0, 100, 1, 0},
        // a HEAD reply is done after its piece, whatever length it gives
        {METHOD_HEAD, STORE_PENDING, -1, 100, HTTP_OK, 10, 1, 100, 1, 0},
        {METHOD_HEAD, STORE_PENDING, -1, 100, HTTP_OK, 0, 1, 100, 1, 0},
        {METHOD_HEAD, STORE_OK, 150, 100, HTTP_OK, 50, 1, 100, 1, 0},
        {METHOD_HEAD, STORE_PENDING, -1, 100, HTTP_OK, -1, 1, 100, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << " offset " << c.out_offset);
        ReplyFixture f(c.method, LOG_TCP_MISS, 1);
        f.e->store_status = c.store_status;
        f.e->mem_obj->object_sz = c.object_sz;
        HttpReply *stored = f.e->mem_obj->reply;
        stored->hdr_sz = c.hdr_sz;
        stored->sline.status = c.status;
        stored->content_length = c.content_length;
        f.http.flags.copy_done = c.copy_done;
        f.http.out.offset = c.out_offset;
        EXPECT_EQ(clientTransferDone(&f.http), c.done);
        // Rows marked -1 leave the second question out, since without a length there is no promise
        // to compare with.
        if (c.short_delivery >= 0) {
            EXPECT_EQ(clientShortDelivery(&f.http), c.short_delivery);
        }
    }
    // A record that has lost its entry must get the answer 0 instead of a crash. The fixture still
    // cleans up properly, as its destructor does not go through http.entry.
    ReplyFixture f(METHOD_GET, LOG_TCP_MISS, 1);
    f.http.entry = nullptr;
    EXPECT_EQ(clientTransferDone(&f.http), 0);
}

// A range reply carries the length of what it sends: once its ranges are
// all sent it is whole, however much of the object it left out.
TEST(ClientReply, RangeReplySentWholeIsNoShortDelivery)
{
    clientTestInit();
    struct Case {
        int copy_done; // set by the range packer after the last range
        int64_t out_offset;
        int done;
        int short_delivery;
    };
    // The object is 100 bytes of header and 50 of body. At offset 110 the numbers alone say 40
    // bytes are missing, so copy_done is what tells a finished range from a broken transfer. At
    // 150 the whole object has gone out and the flag is not needed.
    const Case cases[] = {
        {.copy_done = 1, .out_offset = 110, .done = 1, .short_delivery = 0},
        {.copy_done = 0, .out_offset = 110, .done = 0, .short_delivery = 1},
        {.copy_done = 0, .out_offset = 150, .done = 1, .short_delivery = 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "copy_done " << c.copy_done << " offset " << c.out_offset);
        ReplyFixture f(METHOD_GET, LOG_TCP_HIT, 1);
        httpRequestParseHeader(f.http.request, "Range: bytes=0-9\r\n\r\n");
        // The range is attached by hand, as these tests do not run the code that handles a whole
        // request.
        f.http.request->range = httpHeaderGetRange(&f.http.request->header);
        // With no range the rows would test a plain GET, for which offset 110 means something
        // else.
        ASSERT_NE(f.http.request->range, nullptr);
        f.e->store_status = STORE_OK;
        f.e->mem_obj->object_sz = 150;
        HttpReply *stored = f.e->mem_obj->reply;
        stored->hdr_sz = 100;
        stored->sline.status = HTTP_OK;
        stored->content_length = 50;
        f.http.flags.copy_done = c.copy_done;
        f.http.out.offset = c.out_offset;
        EXPECT_EQ(clientTransferDone(&f.http), c.done);
        EXPECT_EQ(clientShortDelivery(&f.http), c.short_delivery);
    }
}

// Each sample adds one to some bin, so the sum over the bins is the number of samples, whatever
// their values.
int histTotal(const StatHist &h)
{
    int n = 0;
    for (int i = 0; i < h.capacity; i++)
        n += h.bins[i];
    return n;
}

// The samples of each service-time histogram the client side feeds.
struct HistCounts {
    // The totals are kept as plain numbers, so a snapshot does not change when later samples
    // arrive in the bins.
    int all, hit, miss, nm, nh, icp_query;
    HistCounts()
        : all(histTotal(statCounter.client_http.all_svc_time)), hit(histTotal(statCounter.client_http.hit_svc_time)),
          miss(histTotal(statCounter.client_http.miss_svc_time)), nm(histTotal(statCounter.client_http.nm_svc_time)),
          nh(histTotal(statCounter.client_http.nh_svc_time)), icp_query(histTotal(statCounter.icp.query_svc_time))
    {
    }
};

TEST(ClientCompletion, CountersByTagAndSelectionMethod)
{
    clientTestInit();
    // The histograms have to be set up before a snapshot reads their bins; statCountersClean() at
    // the end releases them.
    statCountersInit(&statCounter);
    // The numbers after the select method are expected differences, 0 or 1, for one request. Their
    // order must match the members, since the rows are filled by position.
    struct Case {
        log_type tag;
        err_type error;
        int select_method;
        int requests, hits, errors, hit_hist, miss_hist, nm_hist, nh_hist;
        int cd_used, icp_used, netdb_used, icp_timeouts, icp_timed;
    };
    const Case cases[] = {
        {LOG_TCP_MEM_HIT, ERR_NONE, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {LOG_TCP_CLIENT_REFRESH_MISS, ERR_NONE, HIER_SELECT_DIGEST, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
        {LOG_TCP_IMS_HIT, ERR_NONE, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {LOG_TCP_REFRESH_HIT, ERR_NONE, HIER_SELECT_NETDB, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0},
        // a negative hit counts as a hit but has no histogram of its own
        {LOG_TCP_NEGATIVE_HIT, ERR_NONE, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {LOG_TCP_DENIED, ERR_ACCESS_DENIED, HIER_SELECT_ICP, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "tag " << c.tag);
        // The counters are global and keep growing from row to row, so each row compares the state
        // before and after its own request.
        StatCounters before = statCounter;
        HistCounts hb;
        ReplyFixture f(METHOD_GET, c.tag, 0);
        f.http.start = currentTime;
        f.http.request->err_type = c.error;
        f.http.request->hier.select_method = c.select_method;
        // The ping lasts one second and is marked as timed out in each row, yet only the row
        // selected by ICP expects a timeout and a query time. This shows that the select method
        // decides, not the ping data.
        f.http.request->hier.ping.start = {currentSeconds - 1, 0};
        f.http.request->hier.ping.stop = {currentSeconds, 0};
        f.http.request->hier.ping.timedout = 1;
        clientRequestCounters(&f.http);
        // A reference to the live counters, while before is a copy; read through the copy, the
        // differences would be 0.
        const StatCounters &a = statCounter;
        HistCounts ha;
        EXPECT_EQ(a.client_http.requests - before.client_http.requests, c.requests);
        EXPECT_EQ(a.client_http.hits - before.client_http.hits, c.hits);
        EXPECT_EQ(a.client_http.errors - before.client_http.errors, c.errors);
        // Each request gives one sample to the overall histogram, also the denied and the negative
        // hit, which go into none of the others.
        EXPECT_EQ(ha.all - hb.all, 1);
        EXPECT_EQ(ha.hit - hb.hit, c.hit_hist);
        EXPECT_EQ(ha.miss - hb.miss, c.miss_hist);
        EXPECT_EQ(ha.nm - hb.nm, c.nm_hist);
        EXPECT_EQ(ha.nh - hb.nh, c.nh_hist);
        EXPECT_EQ(a.cd.times_used - before.cd.times_used, c.cd_used);
        EXPECT_EQ(a.icp.times_used - before.icp.times_used, c.icp_used);
        EXPECT_EQ(a.netdb.times_used - before.netdb.times_used, c.netdb_used);
        EXPECT_EQ(a.icp.query_timeouts - before.icp.query_timeouts, c.icp_timeouts);
        EXPECT_EQ(ha.icp_query - hb.icp_query, c.icp_timed);
    }
    statCountersClean(&statCounter);
}

TEST(ClientCompletion, FailureRatioAndHitOnlyMode)
{
    clientTestInit();
    // Both globals are cleared first, since the exact values below hold only from a ratio of 0
    // with the mode off.
    requestFailureRatio = 0.0;
    hitOnlyModeUntil = 0;
    clientFailureRatioUpdate(ERR_CONNECT_FAIL, HIER_DIRECT);
    // From 0, a single failure of a forwarded request moves the ratio by a hundredth, so one bad
    // server answer is far from starting the mode.
    EXPECT_DOUBLE_EQ(requestFailureRatio, 0.01);
    // requests that were not forwarded change nothing
    clientFailureRatioUpdate(ERR_DNS_FAIL, HIER_NONE);
    EXPECT_DOUBLE_EQ(requestFailureRatio, 0.01);
    // a success moves the ratio back down
    clientFailureRatioUpdate(ERR_NONE, HIER_DIRECT);
    EXPECT_LT(requestFailureRatio, 0.01);
    // other errors count as good outcomes for the ratio
    double before = requestFailureRatio;
    clientFailureRatioUpdate(ERR_ACCESS_DENIED, HIER_DIRECT);
    EXPECT_LT(requestFailureRatio, before);

    // Failures of two kinds alternate to show that both count. The bound of 1000 ends the loop
    // with a failed check, rather than a hang, if the mode never starts.
    int n = 0;
    while (hitOnlyModeUntil == 0 && n < 1000) {
        clientFailureRatioUpdate(n % 2 ? ERR_READ_ERROR : ERR_DNS_FAIL, HIER_DIRECT);
        n++;
    }
    // More than 50 failures in a row are needed, so a short burst of errors does not stop the
    // forwarding of misses.
    EXPECT_GT(n, 50);
    EXPECT_EQ(hitOnlyModeUntil, currentSeconds + 300);
    // Starting the mode also sets the ratio to 0.8, below the 1.0 it had to reach, so that it does
    // not begin the next period at the limit.
    EXPECT_DOUBLE_EQ(requestFailureRatio, 0.8);

    // while the mode lasts the ratio moves but cannot start it again
    for (int i = 0; i < 200; i++)
        clientFailureRatioUpdate(ERR_CONNECT_FAIL, HIER_DIRECT);
    // The ratio has climbed to 1.0 or more again, but the end time is still the first one.
    // Otherwise continued failures would extend the mode without end.
    EXPECT_GE(requestFailureRatio, 1.0);
    EXPECT_EQ(hitOnlyModeUntil, currentSeconds + 300);

    // once it has passed, the next failure starts it again
    storeTestSetClock(currentSeconds + 301);
    // The clock now stands one second past the end of the mode. One failure is enough, because the
    // ratio is still at 1.0 or above from the loop.
    clientFailureRatioUpdate(ERR_CONNECT_FAIL, HIER_DIRECT);
    // currentSeconds has moved on by 301, so this is a new end time, 301 seconds after the first,
    // although the expression is the same.
    EXPECT_EQ(hitOnlyModeUntil, currentSeconds + 300);
    EXPECT_DOUBLE_EQ(requestFailureRatio, 0.8);
    // Leave the globals as a fresh process has them, so that no later test runs in hit-only mode.
    requestFailureRatio = 0.0;
    hitOnlyModeUntil = 0;
}

} // namespace
