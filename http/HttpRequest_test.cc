// Requests: link counts, packing the request line and header, the header
// block parser and the filter of fields passed on to the next hop.
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpHdrCc.h"
#include "http/HttpHdrRange.h"
#include "http/http_test_setup.h"
#include "lib/util.h"

namespace {

// Each test starts from the directive defaults that httpTestInit restores, so a test may change
// Config without undoing it. The pools and field tables are built once and shared by the whole
// program, so memory checks compare counts with a baseline taken at the start of the test, not
// with zero.
class HttpRequestTest : public ::testing::Test {
  protected:
    void SetUp() override { httpTestInit(); }
};

TEST_F(HttpRequestTest, TheLastUnlinkFreesEverythingTheRequestOwns)
{
    // Baselines for the pools this test draws from; a leak shows as a count that does not return
    // to its starting value.
    const int requests = memInUse(MEM_REQUEST_T);
    const int ccs = memInUse(MEM_HTTPHDRCC);
    const int ranges = memInUse(MEM_HTTPHDRRANGE);
    const int entries = memInUse(MEM_HTTPHEADERENTRY);

    requestUnlink(nullptr); // ignored

    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/a");
    EXPECT_EQ(r->link_count, 0);
    EXPECT_EQ(r->max_forwards, -1);
    EXPECT_EQ(r->header.owner, hoRequest);
    EXPECT_STREQ(strBuf(r->urlpath), "/a");
    EXPECT_EQ(requestLink(r), r);
    // The second link makes the first unlink below a plain decrement, so the test can tell it
    // apart from the one that frees.
    requestLink(r);
    // The canonical URL and the body must come from the heap, because requestDestroy hands both to
    // xfree. They are outside the pool counts checked below.
    r->canonical = xstrdup("http://x/a");
    r->body = static_cast<char *>(xmalloc(10));
    r->body_sz = 10;
    r->cache_control = httpHdrCcCreate();
    String spec = StringNull;
    stringInit(&spec, "bytes=0-9");
    r->range = httpHdrRangeParseCreate(&spec);
    stringClean(&spec);
    httpHeaderPutStr(&r->header, HDR_HOST, "x");
    EXPECT_EQ(memInUse(MEM_REQUEST_T) - requests, 1);

    requestUnlink(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T) - requests, 1) << "one link is left";
    requestUnlink(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), requests);
    EXPECT_EQ(memInUse(MEM_HTTPHDRCC), ccs);
    EXPECT_EQ(memInUse(MEM_HTTPHDRRANGE), ranges);
    EXPECT_EQ(memInUse(MEM_HTTPHEADERENTRY), entries);

    // This request was never linked, so it goes straight to requestDestroy; requestUnlink asserts
    // a link count above 0.
    request_t *unlinked = requestCreate(METHOD_NONE, PROTO_NONE, nullptr);
    EXPECT_EQ(strBuf(unlinked->urlpath), nullptr);
    requestDestroy(unlinked);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), requests);
}

TEST_F(HttpRequestTest, PackedPrefixAndItsLengthAgree)
{
    struct Case {
        method_t method;
        const char *path;
        const char *block;
        const char *packed;
    } cases[] = {
        {METHOD_GET, "/a", "Host: x\r\nAccept: */*\r\n",
         "GET /a HTTP/1.0\r\nHost: x\r\nAccept: */*\r\n\r\n"},
        {METHOD_TRACE, "/", "", "TRACE / HTTP/1.0\r\n\r\n"},
        {METHOD_POST, "/cgi?x=1", "x-foo:  bar\r\n", "POST /cgi?x=1 HTTP/1.0\r\nx-foo: bar\r\n\r\n"},
    };
    for (const Case &c : cases) {
        request_t *r = requestCreate(c.method, PROTO_HTTP, c.path);
        r->http_ver = 1.1f; // never echoed: the line says 1.0
        // The parser needs the empty line that ends the block. For the TRACE case, with no fields,
        // the text is just "\r\n".
        const std::string text = std::string(c.block) + "\r\n";
        ASSERT_EQ(httpRequestParseHeader(r, text.c_str()), 1) << c.block;
        MemBuf mb;
        Packer p;
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
        httpRequestPackInto(r, &p);
        // The packer is finished before takeMemBuf, which copies the text out and frees the
        // buffer, so mb must not be used after that.
        packerClean(&p);
        const std::string packed = takeMemBuf(mb);
        EXPECT_EQ(packed, c.packed);
        EXPECT_EQ(httpRequestPrefixLen(r), (int)packed.size()) << c.packed;
        requestDestroy(r);
    }
    request_t *r = requestCreate(METHOD_GET, PROTO_HTTP, "/a");
    httpHeaderPutStr(&r->header, HDR_HOST, "x");
    httpHeaderPutStr(&r->header, HDR_ACCEPT, "*/*");
    EXPECT_EQ(httpRequestPrefixLen(r), 41);
    EXPECT_EQ(httpRequestParseHeader(r, "Host: y\r\n"), 0) << "no empty line yet";
    requestDestroy(r);
}

TEST_F(HttpRequestTest, ForwardedFieldsFilter)
{
    CBIT_SET(Config.anonymize_headers, HDR_REFERER);
    TestHeader t("Referer: r\r\nX-Foo: 1\r\nx-foo: 2\r\nX-Foobar: 3\r\nClose: 4\r\nHost: h\r\n"
                 "Connection: close, X-Foo\r\n");
    // The Connection value is fetched as a separate string, which this test must clean after the
    // loop.
    String conn = httpHeaderGetList(&t.hdr, HDR_CONNECTION);
    struct Case {
        const char *name;
        // Expected results with the Connection list and without it. Close is dropped with the list
        // because the token "close" names it, while Connection passes because the list does not
        // name the field itself.
        int with_list, without_list;
    } cases[] = {
        {"Referer", 0, 0}, {"X-Foo", 0, 1}, {"x-foo", 0, 1}, {"X-Foobar", 1, 1},
        {"Close", 0, 1},   {"Host", 1, 1},  {"Connection", 1, 1},
    };
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    size_t i = 0;
    while ((e = httpHeaderGetEntry(&t.hdr, &pos))) {
        // Stops the test before cases[i] could be read past the last row if the header held more
        // fields than expected.
        ASSERT_LT(i, sizeof(cases) / sizeof(cases[0]));
        EXPECT_STREQ(strBuf(e->name), cases[i].name);
        EXPECT_EQ(httpRequestHdrAllowed(e, &conn), cases[i].with_list) << cases[i].name;
        EXPECT_EQ(httpRequestHdrAllowed(e, nullptr), cases[i].without_list) << cases[i].name;
        ++i;
    }
    stringClean(&conn);

    // One bit covers every field outside the table.
    CBIT_SET(Config.anonymize_headers, HDR_OTHER);
    // The first walk ran to the end, so the position starts over. The Referer bit is still set,
    // which is why two ids are expected to be refused.
    pos = HttpHeaderInitPos;
    while ((e = httpHeaderGetEntry(&t.hdr, &pos)))
        EXPECT_EQ(httpRequestHdrAllowed(e, nullptr), e->id != HDR_OTHER && e->id != HDR_REFERER)
            << strBuf(e->name);
}

} // namespace
