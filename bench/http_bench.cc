// Costs of the HTTP message model on realistic traffic: parsing and packing
// the header block of a browser request and of a server reply, parsing a
// whole reply, copying a parsed one (a hit), packing a whole reply with its
// status line, the access-log line of a request, and parsing the request
// URL. Each iteration handles one message, so the reported time is the cost
// per message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/url.h"
#include "peering/access_log.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/mem.h"

namespace {

const char browserRequest[] =
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/news/index.html\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; consent=yes\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
    "Cache-Control: max-age=0\r\n";

const char serverReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Date: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
    "Server: Apache/2.4.57 (Debian)\r\n"
    "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "ETag: \"2aa6-5f4b1c3a9e2c0\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Length: 10918\r\n"
    "Vary: Accept-Encoding\r\n"
    "Cache-Control: public, max-age=3600\r\n"
    "Expires: Mon, 07 Nov 1994 09:49:37 GMT\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

const char requestUrl[] = "http://www.example.com/news/2023/11/article.html?id=4711&ref=front";

void setUp()
{
    static bool ready = false;
    if (ready)
        return;
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = -1;
    cbdataInit();
    memInit();
    Config.onoff.memory_pools = 1;
    Config.memory_pools_limit = 0;
    memConfigure(); // idle objects are reused, as in the running server
    httpHeaderInitModule();
    httpReplyInitModule();
    urlInitialize();
    Config.uri_whitespace = URI_WHITESPACE_DENY;
    ready = true;
}

void headerParse(benchmark::State &state, const char *block, HttpHeaderOwner owner)
{
    setUp();
    const char *end = block + strlen(block);
    for (auto _ : state) {
        HttpHeader hdr;
        httpHeaderInit(&hdr, owner);
        benchmark::DoNotOptimize(httpHeaderParse(&hdr, block, end));
        httpHeaderClean(&hdr);
    }
}

void headerPack(benchmark::State &state, const char *block, HttpHeaderOwner owner)
{
    setUp();
    HttpHeader hdr;
    httpHeaderInit(&hdr, owner);
    httpHeaderParse(&hdr, block, block + strlen(block));
    for (auto _ : state) {
        MemBuf mb;
        Packer p;
        memBufDefInit(&mb);
        packerToMemInit(&p, &mb);
        httpHeaderPackInto(&hdr, &p);
        benchmark::DoNotOptimize(mb.buf);
        packerClean(&p);
        memBufClean(&mb);
    }
    httpHeaderClean(&hdr);
}

void BM_RequestHeaderParse(benchmark::State &state)
{
    headerParse(state, browserRequest, hoRequest);
}

void BM_RequestHeaderPack(benchmark::State &state)
{
    headerPack(state, browserRequest, hoRequest);
}

/* The reply's header block, without its status line and empty line. */
const char *replyBlock()
{
    static std::string block;
    if (block.empty()) {
        const char *start = strchr(serverReply, '\n') + 1;
        block.assign(start, strlen(start) - 2);
    }
    return block.c_str();
}

void BM_ReplyHeaderParse(benchmark::State &state)
{
    headerParse(state, replyBlock(), hoReply);
}

void BM_ReplyHeaderPack(benchmark::State &state)
{
    headerPack(state, replyBlock(), hoReply);
}

/* Status line, header block and the cached header values. */
void BM_ReplyParse(benchmark::State &state)
{
    setUp();
    HttpReply *rep = httpReplyCreate();
    for (auto _ : state)
        benchmark::DoNotOptimize(httpReplyParse(rep, serverReply));
    httpReplyDestroy(rep);
}

/* The copy of a parsed reply a hit starts from. */
void BM_ReplyClone(benchmark::State &state)
{
    setUp();
    HttpReply *rep = httpReplyCreate();
    httpReplyParse(rep, serverReply);
    for (auto _ : state) {
        HttpReply *copy = httpReplyClone(rep);
        benchmark::DoNotOptimize(copy);
        httpReplyDestroy(copy);
    }
    httpReplyDestroy(rep);
}

/* The copy a hit on an idle object starts from: the fields parsed again
 * from the stored header, the values taken from the stored reply. */
void BM_ReplyParseStored(benchmark::State &state)
{
    setUp();
    HttpReply *rep = httpReplyCreate();
    httpReplyParse(rep, serverReply);
    for (auto _ : state) {
        HttpReply *copy = httpReplyParseStored(rep, serverReply);
        benchmark::DoNotOptimize(copy);
        httpReplyDestroy(copy);
    }
    httpReplyDestroy(rep);
}

/* Dropping the fields of an idle object's reply and parsing them again. */
void BM_ReplyDropRestore(benchmark::State &state)
{
    setUp();
    HttpReply *rep = httpReplyCreate();
    httpReplyParse(rep, serverReply);
    for (auto _ : state) {
        httpReplyDropFields(rep);
        benchmark::DoNotOptimize(httpReplyRestoreFields(rep, serverReply));
    }
    httpReplyDestroy(rep);
}

/* Status line and header block, as the reply to a client goes out. */
void BM_ReplyPack(benchmark::State &state)
{
    setUp();
    HttpReply *rep = httpReplyCreate();
    httpReplyParse(rep, serverReply);
    for (auto _ : state) {
        MemBuf mb = httpReplyPack(rep);
        benchmark::DoNotOptimize(mb.buf);
        memBufClean(&mb);
    }
    httpReplyDestroy(rep);
}

/* One native access-log line of a hit. */
void BM_AccessLogLine(benchmark::State &state)
{
    setUp();
    AccessLogEntry al = {};
    al.method = METHOD_GET;
    al.status = 200;
    al.version = 1.1f;
    al.client_addr.s_addr = htonl(0x7f000001);
    al.size = 1370;
    al.log_type = LOG_TCP_MEM_HIT;
    al.msec = 0;
    hierarchyNote(&al.hier, HIER_NONE, "-");
    for (auto _ : state) {
        AccessLogEntry line = al;
        line.url = requestUrl;
        line.content_type = "text/html";
        MemBuf mb;
        memBufDefInit(&mb);
        accessLogFormat(&line, &mb);
        benchmark::DoNotOptimize(mb.buf);
        memBufClean(&mb);
    }
}

void BM_UrlParse(benchmark::State &state)
{
    setUp();
    char url[sizeof(requestUrl)];
    for (auto _ : state) {
        memcpy(url, requestUrl, sizeof(requestUrl));
        request_t *r = urlParse(METHOD_GET, url);
        benchmark::DoNotOptimize(urlCanonicalForm(r));
        requestDestroy(r);
    }
}

} // namespace

BENCHMARK(BM_RequestHeaderParse);
BENCHMARK(BM_RequestHeaderPack);
BENCHMARK(BM_ReplyHeaderParse);
BENCHMARK(BM_ReplyHeaderPack);
BENCHMARK(BM_ReplyParse);
BENCHMARK(BM_ReplyClone);
BENCHMARK(BM_ReplyParseStored);
BENCHMARK(BM_ReplyDropRestore);
BENCHMARK(BM_ReplyPack);
BENCHMARK(BM_AccessLogLine);
BENCHMARK(BM_UrlParse);

BENCHMARK_MAIN();
