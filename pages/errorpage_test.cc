// Error pages: every %-code with and without its data, HTML escaping of
// what comes from outside, masked credentials, the signature rule, the
// "X-Brelk-Error" field, deny_info page ids across a reconfiguration, the
// shipped templates, and pages stored into store entries.
#include "pages/errorpage.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "http/protocol_table.h"
#include "lib/rfc1123.h"
#include "runtime/wordlist.h"
#include "store/store_test_setup.h"

namespace {

std::string tempDir()
{
    char tmpl[] = "/tmp/errorpage_test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string bodyOf(ErrorState *err)
{
    MemBuf mb = errorBuildBody(err);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

std::string packReply(const HttpReply *rep)
{
    MemBuf mb = httpReplyPack(rep);
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

request_t *parsedRequest(method_t m, const char *url, const char *headers = nullptr)
{
    char buf[MAX_URL];
    xstrncpy(buf, url, sizeof(buf));
    request_t *r = urlParse(m, buf);
    EXPECT_NE(r, nullptr) << url;
    if (r) {
        r->http_ver = 1.0f;
        if (headers) {
            EXPECT_EQ(httpRequestParseHeader(r, headers), 1);
        }
    }
    return r;
}

/* The "%B" form of the scheme's row: the FTP module's own form is tested
 * with it (origins/ftp_test.cc). */
static const char *errorTestRowUrl(const request_t *request)
{
    static std::string text;
    text = std::string("row:") + request->host;
    return text.c_str();
}

class ErrorPageTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        storeTestInit();
        httpTestInit(false);
        protocolTableClear();
        protocolRegister({.scheme = PROTO_FTP, .error_url = errorTestRowUrl});
        dir = tempDir();
        for (int i = 1; i < ERR_MAX; i++)
            if (i != ERR_BRELK_SIGNATURE)
                writeFile(dir + "/" + errTypeNames[i], std::string("<p>") + errTypeNames[i] + "</p>");
        Config.error_directory = xstrdup(dir.c_str());
        Config.err_html_text = nullptr;
        Config.cache_mgr = nullptr;
        Config.visible_hostname = xstrdup("Proxy.Example");
        Config.proxy_auth_realm = xstrdup("Test Realm");
        errorFreeAll();
        errorInitialize();
    }
    void TearDown() override
    {
        errorFreeAll();
        xfree(Config.error_directory);
        xfree(Config.visible_hostname);
        xfree(Config.proxy_auth_realm);
        xfree(Config.err_html_text);
        xfree(Config.cache_mgr);
        Config.error_directory = Config.visible_hostname = Config.proxy_auth_realm = nullptr;
        Config.err_html_text = Config.cache_mgr = nullptr;
        storeTestRunEvents();
        storeTestDropAllEntries();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    /* Reloads the templates with one deny_info page of that text; its id. */
    int loadPage(const std::string &text, const char *name = "TEST_PAGE")
    {
        errorFreeAll();
        writeFile(dir + "/" + name, text);
        int id = errorAddDynamicPage(name);
        errorInitialize();
        return id;
    }
};

struct CodeCase {
    const char *code;
    std::function<void(ErrorState *)> fill; /* may be empty */
    std::string expect;
};

TEST_F(ErrorPageTest, EveryCodeExpandsWithItsDataAndItsFallback)
{
    const std::string now_1123 = rfc1123Format(currentSeconds);
    const std::string now_log = httpdLogTime(&currentSeconds);
    const std::vector<CodeCase> cases = {
        {"%B", nullptr, "[no URL]"},
        {"%B", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_GET, "http://h/x")); }, ""},
        {"%B", [](ErrorState *e) {
             e->request = requestLink(parsedRequest(METHOD_GET, "ftp://joe:secret@ftp.example:2121/pub/a?b"));
         }, "row:ftp.example"},
        {"%B", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_GET, "ftp://ftp.example/pub")); },
         "row:ftp.example"},
        {"%e", [](ErrorState *e) { e->xerrno = ENOENT; }, "2"},
        {"%E", nullptr, "[No Error]"},
        {"%E", [](ErrorState *e) { e->xerrno = ENOENT; }, std::string("(2) ") + strerror(ENOENT)},
        {"%f", nullptr, "nothing"},
        {"%F", nullptr, "nothing"},
        {"%f", [](ErrorState *e) { e->ftp.request = (char *)"RETR a<b"; }, "RETR a&lt;b"},
        {"%F", [](ErrorState *e) { e->ftp.request = (char *)"RETR x"; }, ""},
        {"%F", [](ErrorState *e) {
             e->ftp.request = (char *)"RETR x";
             e->ftp.reply = (char *)"550 \"x\" & <y>";
         }, "550 &quot;x&quot; &amp; &lt;y&gt;"},
        {"%g", nullptr, ""},
        {"%h", nullptr, "Proxy.Example"},
        {"%H", nullptr, "[unknown host]"},
        {"%H", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_GET, "http://www.example/")); },
         "www.example"},
        {"%i", [](ErrorState *e) { inet_aton("10.1.2.3", &e->client_addr); }, "10.1.2.3"},
        {"%I", nullptr, "[unknown]"},
        {"%I", [](ErrorState *e) { e->host = xstrdup("a'b\"c"); }, "a&#39;b&quot;c"},
        {"%L", nullptr, "[not available]"},
        {"%L", [](ErrorState *) { Config.err_html_text = xstrdup("<a href=\"/help\">help</a>"); },
         "<a href=\"/help\">help</a>"},
        {"%M", nullptr, "[unkown method]"},
        {"%M", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_HEAD, "http://h/")); }, "HEAD"},
        {"%p", nullptr, "[unknown port]"},
        {"%p", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_GET, "http://h:8080/")); }, "8080"},
        {"%P", nullptr, "[unkown protocol]"},
        {"%P", [](ErrorState *e) { e->request = requestLink(parsedRequest(METHOD_GET, "ftp://h/")); }, "ftp"},
        {"%R", nullptr, "[no request]"},
        {"%T", nullptr, now_1123},
        {"%t", nullptr, now_log},
        {"%U", nullptr, "[no URL]"},
        {"%U", [](ErrorState *e) { e->url = xstrdup("error:request-too-large"); }, "error:request-too-large"},
        {"%U", [](ErrorState *e) {
             e->request = requestLink(parsedRequest(METHOD_GET, "http://joe:secret@h/p"));
             e->url = xstrdup("ignored");
         }, "http://joe:XXXXXXXXXX@h/p"},
        {"%w", nullptr, "[unknown]"},
        {"%w", [](ErrorState *) { Config.cache_mgr = xstrdup("ops@example"); }, "ops@example"},
        {"%z", nullptr, "[unknown]"},
        {"%z", [](ErrorState *e) { e->dns_message = xstrdup("<script>alert(1)</script>"); },
         "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"%%", nullptr, "%"},
        {"%Q", nullptr, "%Q"},
    };
    for (const CodeCase &c : cases) {
        int id = loadPage(std::string("[") + c.code + "]%s");
        ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
        err->page_id = id;
        if (c.fill)
            c.fill(err);
        EXPECT_EQ(bodyOf(err), "[" + c.expect + "]" + fullProgramName) << c.code;
        errorStateRelease(err);
        xfree(Config.err_html_text);
        xfree(Config.cache_mgr);
        Config.err_html_text = Config.cache_mgr = nullptr;
    }
}

TEST_F(ErrorPageTest, FtpServerMessageLinesEachEndWithANewline)
{
    int id = loadPage("%g%s");
    ErrorState *err = errorStateCreate(ERR_FTP_FAILURE, HTTP_BAD_GATEWAY);
    err->page_id = id;
    wordlist *msg = nullptr;
    wordlistAdd(&msg, "220 <welcome>");
    wordlistAdd(&msg, "230 ok");
    err->ftp_server_msg = msg;
    EXPECT_EQ(bodyOf(err), std::string("220 &lt;welcome&gt;\n230 ok\n") + fullProgramName);
    errorStateRelease(err);
    wordlistDestroy(&msg);
}

TEST_F(ErrorPageTest, RequestTextIsEscapedAndCredentialsAreMasked)
{
    int id = loadPage("%R%s");
    /* A parsed request: request line and fields. */
    ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
    err->page_id = id;
    err->request = requestLink(parsedRequest(
        METHOD_GET, "http://h/<p>",
        "Host: h\r\nProxy-Authorization: Basic c2VjcmV0\r\nCookie: id=1\r\nAccept: a&b\r\n\r\n"));
    EXPECT_EQ(bodyOf(err), std::string("GET /&lt;p&gt; HTTP/1.0\nHost: h\r\n"
                                       "Proxy-Authorization: XXXXXXXXXX\r\nCookie: XXXXXXXXXX\r\n"
                                       "Accept: a&amp;b\r\n") + fullProgramName);
    errorStateRelease(err);

    /* The raw text of a request that did not parse. */
    err = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
    err->page_id = id;
    err->request_hdrs = xstrdup("FOO /<x> HTTP/1.0\r\nauthorization: Basic Zm9v\r\n"
                                "X: \"q\"\r\nCookie:a=b\n\r\n");
    EXPECT_EQ(bodyOf(err), std::string("FOO /&lt;x&gt; HTTP/1.0\r\nauthorization: XXXXXXXXXX\r\n"
                                       "X: &quot;q&quot;\r\nCookie: XXXXXXXXXX\n\r\n") + fullProgramName);
    errorStateRelease(err);
}

TEST_F(ErrorPageTest, SignatureIsAppendedOnlyToPagesThatDoNotShowTheVersion)
{
    struct {
        const char *tmpl;
        bool signed_page;
    } cases[] = {
        {"plain page", true},
        {"shows %s itself", false},
        {"%%s is no version", false}, /* the text "%s" occurs, so no signature */
    };
    for (const auto &c : cases) {
        int id = loadPage(c.tmpl);
        ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
        err->page_id = id;
        std::string body = bodyOf(err);
        bool has_sig = body.find("<hr noshade size=1>") != std::string::npos;
        EXPECT_EQ(has_sig, c.signed_page) << c.tmpl << " -> " << body;
        if (has_sig) {
            EXPECT_NE(body.find(std::string("Generated ") + rfc1123Format(currentSeconds) +
                                " by Proxy.Example (" + fullProgramName + ")"),
                      std::string::npos)
                << body;
            EXPECT_EQ(body.substr(body.size() - 15), "</BODY></HTML>\n");
        }
        errorStateRelease(err);
    }
}

TEST_F(ErrorPageTest, PercentAtTheEndAndUnknownCodesStayAsWritten)
{
    int id = loadPage("a%Qb%%c%s%");
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
    err->page_id = id;
    EXPECT_EQ(bodyOf(err), std::string("a%Qb%c") + fullProgramName + "%");
    errorStateRelease(err);
}

TEST_F(ErrorPageTest, ReplyNamesThePageAndDeclaresItsCharset)
{
    int dyn = loadPage("<p>denied</p>", "ERR_ACCESS_DENIED");
    struct {
        int page_id;
        int xerrno;
        const char *field;
    } cases[] = {
        {ERR_DNS_FAIL, 0, "X-Brelk-Error: ERR_DNS_FAIL 0\r\n"},
        {ERR_CONNECT_FAIL, ECONNREFUSED, "X-Brelk-Error: ERR_CONNECT_FAIL 111\r\n"},
        {dyn, 0, "X-Brelk-Error: ERR_ACCESS_DENIED 0\r\n"},
    };
    for (const auto &c : cases) {
        ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
        err->page_id = c.page_id;
        err->xerrno = c.xerrno;
        HttpReply *rep = errorMakeReply(err);
        std::string text = packReply(rep);
        EXPECT_EQ(text.rfind("HTTP/1.0 403 ", 0), 0u) << text;
        EXPECT_NE(text.find(c.field), std::string::npos) << text;
        EXPECT_NE(text.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(text.find(std::string("Expires: ") + rfc1123Format(currentSeconds)), std::string::npos);
        size_t body = text.find("\r\n\r\n") + 4;
        EXPECT_NE(text.find("Content-Length: " + std::to_string(text.size() - body) + "\r\n"),
                  std::string::npos);
        httpReplyDestroy(rep);
        errorStateRelease(err);
    }
    EXPECT_STREQ(errorPageName(dyn + 1), "ERR_UNKNOWN");
    EXPECT_STREQ(errorPageName(-1), "ERR_UNKNOWN");
}

TEST_F(ErrorPageTest, DenyInfoPagesAreNumberedAfterTheTypesAgainAfterReconfiguration)
{
    errorFreeAll();
    writeFile(dir + "/A", "a");
    writeFile(dir + "/B", "b");
    EXPECT_EQ(errorAddDynamicPage("A"), ERR_MAX);
    EXPECT_EQ(errorAddDynamicPage("B"), ERR_MAX + 1);
    errorInitialize();
    EXPECT_STREQ(errorPageName(ERR_MAX + 1), "B");
    errorFreeAll();
    EXPECT_EQ(errorAddDynamicPage("B"), ERR_MAX);
    errorInitialize();
    EXPECT_STREQ(errorPageName(ERR_MAX), "B");
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
    err->page_id = ERR_MAX;
    EXPECT_EQ(bodyOf(err).substr(0, 1), "b");
    errorStateRelease(err);
}

TEST_F(ErrorPageTest, MissingTemplateFallsBackAndOtherwiseEndsTheProcess)
{
    errorFreeAll();
    std::string missing = dir + "/" + errTypeNames[ERR_DNS_FAIL];
    ASSERT_EQ(unlink(missing.c_str()), 0);
    EXPECT_EXIT(
        {
            debug_log = stderr;
            errorInitialize();
        },
        ::testing::ExitedWithCode(1), "failed to find or read error text file");
}

TEST(ErrorPageShippedTemplates, EveryTemplateLoadsAndShowsItsUrlEscaped)
{
    storeTestInit();
    httpTestInit(false);
    std::string shipped = std::string(BRELK_SOURCE_DIR) + "/share/errors";
    Config.error_directory = xstrdup(shipped.c_str());
    Config.visible_hostname = xstrdup("proxy.example");
    errorFreeAll();
    errorInitialize();
    for (int i = 1; i < ERR_MAX; i++) {
        if (i == ERR_BRELK_SIGNATURE)
            continue;
        ErrorState *err = errorStateCreate((err_type)i, HTTP_BAD_REQUEST);
        err->url = xstrdup("http://x/\"><script>");
        err->request_hdrs = xstrdup("GET /<script> HTTP/1.0\r\n\r\n");
        std::string body = bodyOf(err);
        EXPECT_EQ(body.find("<script>"), std::string::npos) << errTypeNames[i];
        EXPECT_NE(body.find("charset=utf-8"), std::string::npos) << errTypeNames[i];
        EXPECT_EQ(body.substr(body.size() - 15), "</BODY></HTML>\n") << errTypeNames[i];
        EXPECT_EQ(body.find("%"), std::string::npos) << errTypeNames[i] << ": " << body;
        errorStateRelease(err);
    }
    errorFreeAll();
    xfree(Config.error_directory);
    xfree(Config.visible_hostname);
    Config.error_directory = Config.visible_hostname = nullptr;
}

/* ---- into a store entry ---- */

TEST_F(ErrorPageTest, PageStoredIntoAnEntryCompletesAndReleasesIt)
{
    struct {
        http_status status;
        const char *auth_field; /* expected, or none */
    } cases[] = {
        {HTTP_PROXY_AUTHENTICATION_REQUIRED, "Proxy-Authenticate: Basic realm=\"Test Realm\"\r\n"},
        {HTTP_UNAUTHORIZED, "WWW-Authenticate: Basic realm=\"Test Realm\"\r\n"},
        {HTTP_FORBIDDEN, nullptr},
    };
    for (const auto &c : cases) {
        StoreEntry *e = storeCreateEntry("http://h/", "http://h/", null_request_flags, METHOD_GET);
        storeLockObject(e); /* the test's own hold on the data */
        EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
        ErrorState *err = errorStateCreate(ERR_CACHE_ACCESS_DENIED, c.status);
        request_t *r = requestLink(parsedRequest(METHOD_GET, "http://h/"));
        err->request = requestLink(r);
        int in_use = memInUse(MEM_ERRORSTATE);
        errorAppendToEntry(e, err);
        EXPECT_EQ(memInUse(MEM_ERRORSTATE), in_use - 1);
        std::string text = storeTestEntryText(e);
        EXPECT_EQ(text.rfind("HTTP/1.0 " + std::to_string(c.status), 0), 0u) << text;
        EXPECT_NE(text.find("X-Brelk-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"), std::string::npos);
        EXPECT_EQ(text.find("Authenticate:") != std::string::npos, c.auth_field != nullptr) << text;
        if (c.auth_field) {
            EXPECT_NE(text.find(c.auth_field), std::string::npos) << text;
        }
        EXPECT_EQ(e->store_status, STORE_OK);
        EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
        EXPECT_EQ(e->mem_obj->reply->sline.status, c.status);
        EXPECT_EQ(e->mem_obj->reply->content_length, -1);
        EXPECT_EQ(r->err_type, ERR_CACHE_ACCESS_DENIED);
        requestUnlink(r);
        storeUnlockObject(e);
        storeTestRunEvents();
    }
}

TEST_F(ErrorPageTest, PageForAnAbortedEntryOnlyFreesTheRecord)
{
    StoreEntry *e = storeCreateEntry("http://h/", "http://h/", null_request_flags, METHOD_GET);
    storeAbort(e);
    ErrorState *err = errorStateCreate(ERR_READ_ERROR, HTTP_BAD_GATEWAY);
    err->url = xstrdup("http://h/");
    int in_use = memInUse(MEM_ERRORSTATE);
    errorAppendToEntry(e, err);
    EXPECT_EQ(memInUse(MEM_ERRORSTATE), in_use - 1);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    storeUnlockObject(e);
    storeTestRunEvents();
}

} // namespace
