// Internal URLs: the path tests, the URL builders for this proxy and for a
// neighbour (case, port 80, directory), and the 404 page internalStart
// stores for paths it has no producer for.
#include "pages/internal.h"

#include <gtest/gtest.h>

#include <string>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "http/internal_url.h"
#include "pages/errorpage.h"
#include "store/store_test_setup.h"

namespace {

TEST(InternalCheck, PrefixesAreExact)
{
    struct {
        const char *path;
        int internal, is_static;
    } cases[] = {
        {"/brelk-internal-static/icons/dir.png", 1, 1},
        {"/brelk-internal-static", 1, 1},
        {"/brelk-internal-dynamic/netdb", 1, 0},
        {"/brelk-internal-periodic/store_digest", 1, 0},
        {"/brelk-internal-", 1, 0},
        {"/brelk-internal", 0, 0},
        {"/BRELK-INTERNAL-static/x", 0, 0},
        {"/x/brelk-internal-static", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(internalCheck(c.path), c.internal) << c.path;
        EXPECT_EQ(internalStaticCheck(c.path), c.is_static) << c.path;
    }
}

class InternalLocalTest : public ::testing::Test {
  protected:
    ushort_list port = {3128, nullptr};
    void SetUp() override
    {
        storeTestInit();
        httpTestInit(false);
        Config.visible_hostname = xstrdup("My.Proxy.Example");
        Config.Port.http = &port;
    }
    void TearDown() override
    {
        xfree(Config.visible_hostname);
        Config.visible_hostname = nullptr;
        Config.Port.http = nullptr;
        storeTestRunEvents();
        storeTestDropAllEntries();
    }
};

TEST_F(InternalLocalTest, RemoteUrisLowerTheHostAndOmitPort80)
{
    struct {
        const char *host;
        unsigned short port;
        const char *dir, *name, *expect;
    } cases[] = {
        {"Peer.Example", 3128, "/brelk-internal-static/icons/", "dir.png",
         "http://peer.example:3128/brelk-internal-static/icons/dir.png"},
        {"peer.example", 80, "/brelk-internal-periodic/", "store_digest",
         "http://peer.example/brelk-internal-periodic/store_digest"},
        {"PEER", 8080, nullptr, "/brelk-internal-dynamic/netdb",
         "http://peer:8080/brelk-internal-dynamic/netdb"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(internalRemoteUri(c.host, c.port, c.dir, c.name), c.expect) << c.host;
    std::string longhost(200, 'H');
    std::string uri = internalRemoteUri(longhost.c_str(), 80, nullptr, "/x");
    EXPECT_EQ(uri, "http://" + std::string(127, 'h') + "/x");
}

TEST_F(InternalLocalTest, LocalUrisUseThisHostAndTheFirstPort)
{
    EXPECT_STREQ(internalLocalUri("/brelk-internal-static/icons/", "dir.png"),
                 "http://my.proxy.example:3128/brelk-internal-static/icons/dir.png");
    port.i = 80;
    EXPECT_STREQ(internalLocalUri("/brelk-internal-static/icons/", "dir.png"),
                 "http://my.proxy.example/brelk-internal-static/icons/dir.png");
    EXPECT_STREQ(internalLocalUri(nullptr, "/brelk-internal-dynamic/netdb"),
                 "http://my.proxy.example/brelk-internal-dynamic/netdb");
    EXPECT_STREQ(internalHostname(), "my.proxy.example");
}

TEST_F(InternalLocalTest, PathsWithoutAProducerGetA404Page)
{
    char tmpl[] = "/tmp/internal_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (int i = 1; i < ERR_MAX; i++)
        if (i != ERR_BRELK_SIGNATURE) {
            std::string cmd = "printf '<p>%%U</p>' > '" + dir + "/" + errTypeNames[i] + "'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
    Config.error_directory = xstrdup(dir.c_str());
    errorFreeAll();
    errorInitialize();
    for (const char *path : {"/brelk-internal-static/icons/none.png", "/brelk-internal-dynamic/netdb?x",
                             "/brelk-internal-dynamic/netdb/", "/brelk-internal-periodic/store_digest"}) {
        std::string url = std::string("http://my.proxy.example:3128") + path;
        char buf[MAX_URL];
        xstrncpy(buf, url.c_str(), sizeof(buf));
        request_t *r = requestLink(urlParse(METHOD_GET, buf));
        ASSERT_NE(r, nullptr) << url;
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), null_request_flags, METHOD_GET);
        internalStart(r, e);
        std::string text = storeTestEntryText(e);
        EXPECT_EQ(text.rfind("HTTP/1.0 404 ", 0), 0u) << path << ": " << text;
        EXPECT_NE(text.find("X-Brelk-Error: ERR_INVALID_REQ 0\r\n"), std::string::npos) << text;
        EXPECT_EQ(e->store_status, STORE_OK);
        requestUnlink(r);
        storeUnlockObject(e);
        storeTestRunEvents();
    }
    errorFreeAll();
    xfree(Config.error_directory);
    Config.error_directory = nullptr;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
