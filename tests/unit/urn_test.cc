// URN resolution: the resolver URL and menu form, the nearest choice from
// measured round-trip times, the page (sorted rows, unknown times, cached
// marks, escaped URLs), the first 4096 bytes only, every failure ending in
// an error page, and the access lists applied to the resolver URL.
#include "origins/urn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookup/acl.h"
#include "lookup/acl_test_setup.h"
#include "tests/unit/netdb_test_setup.h"

namespace {

class UrnTest : public NetdbTest {
  protected:
    void TearDown() override
    {
        aclDestroyAccessList(&Config.http_access);
        aclDestroyAccessList(&Config.miss_access);
        aclDestroyAcls(&Config.aclList);
        storeTestRunEvents();
        storeTestDropAllEntries();
        NetdbTest::TearDown();
    }

    /* A complete public entry holding text, as a cached answer; it keeps
     * its creation lock and an idle reader until the test's entries are
     * dropped. */
    static void storeObject(const std::string &url, const std::string &text)
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        f.hierarchical = 1;
        StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), f, METHOD_GET);
        storeSetPublicKey(e);
        EBIT_CLR(e->flags, ENTRY_CACHABLE); /* no cache directory to swap it out to */
        /* A reader that never reads keeps the data in memory. */
        storeClientRegister(e, e);
        if (!text.empty())
            storeAppend(e, text.data(), (int64_t)text.size());
        storeComplete(e);
    }

    struct Answer {
        int status;
        std::string location; /* "" when none */
        std::string body;
        std::string error;    /* X-Brelk-Error name, "" for the page */
        std::string text;
    };

    /* Resolves urn for a client at 127.0.0.1 and reads what the client
     * entry received. */
    Answer resolve(const std::string &urn)
    {
        request_t *r = makeRequest(METHOD_GET, urn.c_str());
        inet_pton(AF_INET, "127.0.0.1", &r->client_addr);
        StoreEntry *e = makeEntry(r);
        urnStart(r, e);
        EXPECT_TRUE(runUntil([&] { return done(e); })) << urn;
        Answer a;
        a.text = stored(e);
        a.status = status(e);
        a.error = errorName(e);
        const char *loc = httpHeaderGetStr(&e->mem_obj->reply->header, HDR_LOCATION);
        a.location = loc ? loc : "";
        size_t hdr = a.text.find("\r\n\r\n");
        a.body = hdr == std::string::npos ? "" : a.text.substr(hdr + 4);
        storeUnlockObject(e);
        requestUnlink(r);
        return a;
    }

    static std::string ok(const std::string &list)
    {
        return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + list;
    }
};

TEST_F(UrnTest, NearestLocationIsChosenAndAllAreListed)
{
    measure("10.70.1.1", {50});
    measure("10.70.2.1", {20});
    measure("10.70.3.1", {20});
    storeObject("http://10.70.9.1/cached.html", "HTTP/1.0 200 OK\r\n\r\nx");
    const std::string a = "http://10.70.1.1/a";
    const std::string b = "http://10.70.2.1/b";
    const std::string c = "http://10.70.3.1/c";
    const std::string u1 = "http://10.71.0.1/unknown1";
    const std::string u2 = "http://10.72.0.1/unknown2";
    const std::string cached = "http://10.70.9.1/cached.html";
    struct {
        const char *urn;
        const char *resolver; /* the URL the answer is stored under */
        std::string list;
        std::string location;
        std::vector<std::string> rows; /* URL and rtt column, in page order */
        bool ordered = true;           /* false: equal times, any order */
    } cases[] = {
        {"urn:near:x", "http://near/uri-res/N2L?urn:near:x", a + "\r\n" + b + "\n", b,
         {b + "|  20 ", a + "|  50 "}},
        {"urn:equal:y", "http://equal/uri-res/N2L?urn:equal:y", b + "\n\n" + c + "\n", c,
         {b + "|  20 ", c + "|  20 "}, false},
        {"urn:single:z", "http://single/uri-res/N2L?urn:single:z", u1 + "\n", u1, {u1 + "|Unknown"}},
        {"urn:nothing:known", "http://nothing/uri-res/N2L?urn:nothing:known", u1 + "\n" + u2 + "\n", "",
         {u1 + "|Unknown", u2 + "|Unknown"}},
        {"urn:MENU.menu:m", "http://menu/uri-res/N2L?urn:menu:m", a + "\n" + b + "\n", "",
         {b + "|  20 ", a + "|  50 "}},
        {"urn:mixed:w", "http://mixed/uri-res/N2L?urn:mixed:w", u1 + "\nno-host-here\n" + a + "\n", a,
         {a + "|  50 ", u1 + "|Unknown"}},
        {"urn:cache:c", "http://cache/uri-res/N2L?urn:cache:c", cached + "\n", cached, {cached + "|Unknown"}},
    };
    for (const auto &k : cases) {
        storeObject(k.resolver, ok(k.list));
        Answer ans = resolve(k.urn);
        EXPECT_EQ(302, ans.status) << k.urn << "\n" << ans.text;
        EXPECT_EQ(k.location, ans.location) << k.urn;
        EXPECT_NE(std::string::npos, ans.body.find("<TITLE>Select URL for " + std::string(k.urn) + "</TITLE>\n"))
            << ans.body;
        size_t pos = 0;
        for (const std::string &row : k.rows) {
            std::string url = row.substr(0, row.find('|'));
            std::string rtt = row.substr(row.find('|') + 1);
            std::string cell = rtt == "Unknown" ? "<TD align=right>Unknown</TD>"
                                                : "<TD align=right>" + rtt + "</it>ms</it></TD>";
            std::string line = "<TR><TD><A HREF=\"" + url + "\">" + url + "</A></TD>" + cell + "<TD>" +
                               (url == cached ? "    [cached]" : " ") + "</TD></TR>\n";
            size_t at = ans.body.find(line, pos);
            EXPECT_NE(std::string::npos, at) << k.urn << ": " << line << "\n" << ans.body;
            if (k.ordered && at != std::string::npos)
                pos = at + line.size();
        }
        EXPECT_NE(std::string::npos, ans.body.find("Generated by ")) << ans.body;
    }
}

TEST_F(UrnTest, OnlyTheFirst4096BytesOfTheAnswerAreRead)
{
    std::string list = "http://10.73.0.1/first\n";
    while (list.size() < 5000)
        list += "padding-without-a-host\n";
    list += "http://10.73.0.2/late\n";
    storeObject("http://long/uri-res/N2L?urn:long:x", ok(list));
    Answer a = resolve("urn:long:x");
    EXPECT_EQ(302, a.status);
    EXPECT_EQ("http://10.73.0.1/first", a.location);
    EXPECT_EQ(std::string::npos, a.body.find("late")) << a.body;
}

TEST_F(UrnTest, UrlsOnThePageAreEscaped)
{
    storeObject("http://esc/uri-res/N2L?urn:esc:x", ok("http://10.74.0.1/<b>\"x\"&y\n"));
    Answer a = resolve("urn:esc:x");
    EXPECT_EQ(std::string::npos, a.body.find("<b>")) << a.body;
    EXPECT_NE(std::string::npos, a.body.find("http://10.74.0.1/&lt;b&gt;&quot;x&quot;&amp;y")) << a.body;
}

TEST_F(UrnTest, EveryFailureEndsInAnErrorPage)
{
    struct {
        const char *urn;
        const char *resolver; /* NULL: nothing stored */
        std::string answer;
        int status;
        const char *error;
    } cases[] = {
        {"urn:fail:x", "http://fail/uri-res/N2L?urn:fail:x", "HTTP/1.0 404 Not Found\r\n\r\nno such URN\n", 404,
         "ERR_URN_RESOLVE"},
        {"urn:garbage:x", "http://garbage/uri-res/N2L?urn:garbage:x", ok("just words\nmore words\n"), 404,
         "ERR_URN_RESOLVE"},
        {"urn:nohdr:x", "http://nohdr/uri-res/N2L?urn:nohdr:x", "HTTP/1.0 200 OK\r\nX: y", 404, "ERR_URN_RESOLVE"},
        {"urn:unreachable:x", nullptr, "", 404, "ERR_URN_RESOLVE"}, /* the name does not resolve */
        {"urn:", nullptr, "", 404, "ERR_URN_RESOLVE"},
    };
    for (const auto &c : cases) {
        if (c.resolver)
            storeObject(c.resolver, c.answer);
        Answer a = resolve(c.urn);
        EXPECT_EQ(c.status, a.status) << c.urn << "\n" << a.text;
        EXPECT_EQ(c.error, a.error) << c.urn;
    }
}

TEST_F(UrnTest, AccessListsApplyToTheResolverUrl)
{
    aclTestAcl("acl resolver dstdomain denied.example");
    aclTestAcl("acl all src 0.0.0.0/0.0.0.0");
    aclTestAccess("http_access deny resolver", &Config.http_access);
    aclTestAccess("http_access allow all", &Config.http_access);
    storeObject("http://denied.example/uri-res/N2L?urn:denied.example:x", ok("http://10.75.0.1/a\n"));
    Answer a = resolve("urn:denied.example:x");
    EXPECT_EQ(403, a.status) << a.text;
    EXPECT_EQ("ERR_ACCESS_DENIED", a.error);

    // a resolver answer the store does not hold is a miss of the client's
    aclTestAcl("acl localclient src 127.0.0.1/255.255.255.255");
    aclTestAccess("miss_access deny localclient", &Config.miss_access);
    a = resolve("urn:uncached.example:x");
    EXPECT_EQ(403, a.status) << a.text;
    EXPECT_EQ("ERR_FORWARDING_DENIED", a.error);
    // while a cached one is still served
    storeObject("http://held.example/uri-res/N2L?urn:held.example:x", ok("http://10.75.0.2/b\n"));
    a = resolve("urn:held.example:x");
    EXPECT_EQ(302, a.status) << a.text;
}

} // namespace
