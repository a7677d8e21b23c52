// ACL definitions: the type words, every value syntax with its messages,
// word files, repeated names, the dump words and how they read back, and
// the freeing of everything on a second configuration read.
#include "lookup/acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configure/cf_acl.h"
#include "configure/cf_types.h"
#include "lookup/acl_private.h"
#include "lookup/acl_test_setup.h"
#include "runtime/mem.h"

namespace {

using Words = std::vector<std::string>;

class AclDefinitions : public ::testing::Test {
protected:
    void SetUp() override
    {
        aclTestInit();
        cfg_filename = "test.conf";
        config_lineno = 7;
        Config.onoff.enable_purge = 0;
    }
    // Runs after tests that have already destroyed the list too. That works because aclDestroyAcls
    // takes the address of the head, leaves it null and accepts an empty list.
    void TearDown() override { aclDestroyAcls(&Config.aclList); }

    // The only ACL after parsing lines, or nullptr when none was kept.
    static const acl *only()
    {
        // A failure here is recorded but does not stop the test, and the head is still returned.
        // Callers therefore assert that the result is not null before they read through
        // Config.aclList.
        EXPECT_TRUE(Config.aclList == nullptr || Config.aclList->next == nullptr);
        return Config.aclList;
    }
};

using AclDefinitionsDeathTest = AclDefinitions;

TEST_F(AclDefinitions, TypeWordsAndNames)
{
    // Matching is case-sensitive, so "Src" is no type. "srcx" and "prot" are refused as well, yet
    // "protocol" and "protozoa" both give ACL_PROTO: what follows "proto" does not matter there.
    const struct {
        const char *word;
        int type;
    } words[] = {
        {"src", ACL_SRC},           {"dst", ACL_DST},
        {"myip", ACL_MYIP},         {"domain", ACL_DSTDOMAIN},
        {"dstdomain", ACL_DSTDOMAIN}, {"srcdomain", ACL_SRCDOMAIN},
        {"dstdom_regex", ACL_DSTDOM_REGEX}, {"srcdom_regex", ACL_SRCDOM_REGEX},
        {"time", ACL_TIME},         {"pattern", ACL_URLPATH_REGEX},
        {"urlpath_regex", ACL_URLPATH_REGEX}, {"url_regex", ACL_URL_REGEX},
        {"port", ACL_PORT},         {"ident", ACL_IDENT},
        {"proto", ACL_PROTO},       {"protocol", ACL_PROTO},
        {"protozoa", ACL_PROTO},    {"method", ACL_METHOD},
        {"browser", ACL_BROWSER},   {"proxy_auth", ACL_PROXY_AUTH},
        {"src_as", ACL_SRC_AS},     {"dst_as", ACL_DST_AS},
        {"src_rtt", ACL_SRC_RTT},   {"Src", ACL_NONE},
        {"prot", ACL_NONE},         {"srcx", ACL_NONE},
        {"", ACL_NONE},
    };
    for (const auto &w : words)
        EXPECT_EQ(w.type, aclTypeFromWord(w.word)) << w.word;

    // The way back from number to word gives one spelling per type. "domain" and "dstdomain" share
    // ACL_DSTDOMAIN, which is written "dstdomain". Numbers without a type, negative ones included,
    // give "ERROR" and not a null pointer, so the result can be printed directly.
    const struct {
        int type;
        const char *name;
    } names[] = {
        {ACL_NONE, "ERROR"},          {ACL_SRC, "src"},           {ACL_DSTDOMAIN, "dstdomain"},
        {ACL_URLPATH_REGEX, "urlpath_regex"}, {ACL_PROTO, "proto"}, {ACL_DST_AS, "dst_as"},
        {19, "ERROR"},                {20, "ERROR"},              {ACL_SRC_RTT, "src_rtt"},
        {22, "ERROR"},                {-1, "ERROR"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(n.name, aclTypeToStr(n.type)) << n.type;

    // Every keyword's type has a whole row, the test included.
    for (const auto &w : words) {
        // ACL_NONE stands for a word that was not recognised, so no row of handlers is asked for
        // it.
        if (w.type == ACL_NONE)
            continue;
        const AclTypeOps *ops = aclTypeOps(w.type);
        // Fatal, unlike the checks after it, because those read through ops.
        ASSERT_NE(nullptr, ops) << w.word;
        EXPECT_EQ(w.type, ops->type) << w.word;
        EXPECT_TRUE(ops->parse && ops->dump && ops->destroy && ops->match) << w.word;
    }
}

// One value of an address type: what is stored (as the dump writes it), or
// that the value is refused with its message and the new ACL dropped.
TEST_F(AclDefinitions, AddressValues)
{
    const std::string longWord(300, '1');
    const struct {
        std::string value;
        Words stored;  // empty: refused
        // Independent of whether the value is stored. "localhost" is kept and also logs the
        // address it resolved to, and "10.0.0" has two rows because one refusal logs two messages.
        const char *message;
    } cases[] = {
        {"10.0.0.0", {"10.0.0.0/255.0.0.0"}, nullptr},
        {"10.1.0.0", {"10.1.0.0/255.255.0.0"}, nullptr},
        {"10.1.2.0", {"10.1.2.0/255.255.255.0"}, nullptr},
        {"10.1.2.3", {"10.1.2.3"}, nullptr},
        {"0.0.0.0", {"0.0.0.0/0.0.0.0"}, nullptr},
        {"all", {"0.0.0.0/0.0.0.0"}, nullptr},
        {"ALL", {"0.0.0.0/0.0.0.0"}, nullptr},
        {"0.0.0.0/0.0.0.0", {"0.0.0.0/0.0.0.0"}, nullptr},
        {"10.1.2.3/24", {"10.1.2.0/255.255.255.0"}, nullptr},
        {"10.1.2.3/255.255.0.0", {"10.1.0.0/255.255.0.0"}, nullptr},
        {"10.1.2.3/0", {"0.0.0.0/0.0.0.0"}, nullptr},
        {"1.2.3.4/255.255.255.255", {"1.2.3.4"}, nullptr},
        {"1.2.3.4/32", {"1.2.3.4"}, nullptr},
        {"10.0.0.1-10.0.0.9", {"10.0.0.1-10.0.0.9"}, nullptr},
        {"10.0.0.0-10.0.1.0/255.255.255.0", {"10.0.0.0-10.0.1.0/255.255.255.0"}, nullptr},
        {"10.0.0.1-10.0.0.9/255.255.255.0", {"10.0.0.0-10.0.0.0/255.255.255.0"}, nullptr},
        // what follows the last part that reads is ignored
        {"10.0.0.1xyz", {"10.0.0.1"}, nullptr},
        {"10.0.0.1-", {"10.0.0.1"}, nullptr},
        {"localhost", {"127.0.0.1"}, "localhost --> 127.0.0.1"},
        {"10.0.0.0/33", {}, "unknown netmask '33'"},
        {"10.0.0.1/x", {"10.0.0.1"}, nullptr},
        {"10.0.0", {}, "decode_addr: Invalid IP address '10.0.0'"},
        {"10.0.0", {}, "unknown first address '10.0.0'"},
        {"33", {}, "unknown first address '33'"},
        {"10.0.0.1-10.0.0", {}, "unknown second address '10.0.0'"},
        {"host.example/24", {}, "unknown first address 'host.example'"},
        {longWord, {}, "unknown first address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log(ACL_DEBUG_SECTION, 3);
        aclTestAcl("acl t src " + c.value);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
        // An empty list marks a refused value. The line holds no other value, so the ACL would be
        // empty and is not linked into Config.aclList at all. The log then names the ignored line.
        if (c.stored.empty()) {
            EXPECT_EQ(nullptr, Config.aclList);
            EXPECT_TRUE(log.contains("aclParseAclLine: IGNORING invalid ACL: acl t src ")) << log.text();
        } else {
            ASSERT_NE(nullptr, only());
            EXPECT_EQ(c.stored, aclTestWords(Config.aclList));
        }
        // Without this the next row's "acl t src" would append to the ACL already named t, and the
        // comparison would see the values of both rows.
        aclDestroyAcls(&Config.aclList);
    }
}

TEST_F(AclDefinitionsDeathTest, AnOctetAbove255EndsTheProcess)
{
    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program and nothing is added to this process's list. This differs from the refusals above,
    // which log and carry on. The second case shows that the upper end of a range goes through the
    // same octet check.
    EXPECT_EXIT(aclTestAcl("acl t src 10.0.0.300"), ::testing::ExitedWithCode(1),
                "decode_addr: unsafe IP address");
    EXPECT_EXIT(aclTestAcl("acl t dst 10.0.0.1-10.0.0.256"), ::testing::ExitedWithCode(1),
                "decode_addr: unsafe IP address");
}

TEST_F(AclDefinitions, DecodeAddrNaturalMasks)
{
    const struct {
        const char *text;
        int ok;
        const char *addr;
        const char *mask;
    } cases[] = {
        {"0", 1, "0.0.0.0", "0.0.0.0"},
        {"8", 1, "255.0.0.0", "255.0.0.0"},
        {"24", 1, "255.255.255.0", "255.255.255.0"},
        {"32", 1, "255.255.255.255", "255.255.255.255"},
        {"33", 0, nullptr, nullptr},
        {"10.0.0.0", 1, "10.0.0.0", "255.0.0.0"},
        {"10.20.0.0", 1, "10.20.0.0", "255.255.0.0"},
        {"10.20.30.0", 1, "10.20.30.0", "255.255.255.0"},
        {"10.20.30.40", 1, "10.20.30.40", "255.255.255.255"},
        {"0.0.0.1", 1, "0.0.0.1", "255.255.255.255"},
        {"1.2", 0, nullptr, nullptr},
        {"x", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Left uninitialised and read only after a success, so the test asks nothing of their
        // contents when decode_addr returns 0.
        struct in_addr a, m;
        EXPECT_EQ(c.ok, decode_addr(c.text, &a, &m)) << c.text;
        if (c.ok) {
            EXPECT_EQ(aclTestAddr(c.addr).s_addr, a.s_addr) << c.text;
            EXPECT_EQ(aclTestAddr(c.mask).s_addr, m.s_addr) << c.text;
        }
    }
}

TEST_F(AclDefinitions, EqualAddressesAreKeptOnce)
{
    aclTestAcl("acl t src 10.0.0.0/8 10.1.0.0/16 10.0.0.0 10.1.2.3 10.1.2.3");
    ASSERT_NE(nullptr, only());
    // 10.1.0.0/16 and 10.1.2.3 fall inside 10.0.0.0/8, which was first
    EXPECT_EQ(Words{"10.0.0.0/255.0.0.0"}, aclTestWords(Config.aclList));
}

TEST_F(AclDefinitions, DomainWords)
{
    // Domains are stored in lower case. With and without a leading dot they compare equal, so
    // whichever comes first stays and the other is dropped without a warning. A real subdomain is
    // kept beside its parent, in either order, and warned about once. "badexample.com" is no
    // subdomain of "example.com" because no dot stands before the shared ending.
    const struct {
        const char *values;
        Words stored;  // in any order
        int warnings;  // subdomain warnings (three lines each)
    } cases[] = {
        {".Example.COM example.com", {".example.com"}, 0},
        {"example.com .example.com", {"example.com"}, 0},
        {"example.com a.example.com", {"a.example.com", "example.com"}, 1},
        {"a.example.com example.com", {"a.example.com", "example.com"}, 1},
        {"example.com badexample.com", {"badexample.com", "example.com"}, 0},
        {"example.com example.org b.example.org", {"b.example.org", "example.com", "example.org"}, 1},
        {". example.com", {".", "example.com"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values);
        LogCapture log(ACL_DEBUG_SECTION, 0);
        aclTestAcl(std::string("acl Mixed dstdomain ") + c.values);
        ASSERT_NE(nullptr, only());
        Words got = aclTestWords(Config.aclList);
        // The dump follows the shape of the tree and not the order of the line, so the words are
        // sorted before they are compared.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.stored, got);
        std::string text = log.text();
        int n = 0;
        // Counts one phrase that occurs once per warning, since each warning spans several log
        // lines. Stepping at by one past the start of a match keeps find from returning the same
        // match for ever.
        for (size_t at = 0; (at = text.find("is a subdomain of", at)) != std::string::npos; at++)
            n++;
        EXPECT_EQ(c.warnings, n) << text;
        if (c.warnings) {
            EXPECT_NE(std::string::npos, text.find("WARNING: This may break Splay tree searching")) << text;
            EXPECT_NE(std::string::npos, text.find("from the ACL named 'Mixed'")) << text;
        }
        aclDestroyAcls(&Config.aclList);
    }
    LogCapture log(ACL_DEBUG_SECTION, 0);
    aclTestAcl("acl d dstdomain example.com a.example.com");
    // The rows above check fragments. Here the whole sentences are checked, which fixes which name
    // goes where: the longer domain is called the subdomain and is the one to remove.
    EXPECT_TRUE(log.contains("WARNING: a.example.com is a subdomain of example.com\n")) << log.text();
    EXPECT_TRUE(log.contains("WARNING: You should remove 'a.example.com' from the ACL named 'd'\n")) << log.text();
    EXPECT_EQ(nullptr, AclMatchedName) << "cleared at the end of the line";
}

TEST_F(AclDefinitions, TimeSpecifications)
{
    // Day letters set bits from Sunday at bit 0 to Saturday at bit 6, so MTWHF is bits 1 to 5,
    // 0x3e, and SA is 0x01 + 0x40 = 0x41. D means the five weekdays. Times are minutes from
    // midnight: 17:30 is 17 * 60 + 30 = 1050. Without day letters the value is 0x7f, and without a
    // range, or with 00:00-00:00, the day runs from 0 to 1439.
    const struct {
        const char *values;
        // Zero can serve as the refusal mark because a kept record has at least one day set. A bad
        // letter does not refuse the record: MxF logs the x and keeps 0x02 + 0x20 = 0x22. A bad or
        // reversed range drops the whole record, days included.
        int weekbits;  // 0: no record kept
        int start;
        int stop;
        const char *message;
    } cases[] = {
        {"MTWHF 08:00-17:30", 0x3e, 480, 1050, nullptr},
        {"SA", 0x41, 0, 1439, nullptr},
        {"D", 0x3e, 0, 1439, nullptr},
        {"S-M-A", 0x43, 0, 1439, nullptr},
        {"09:15-10:45", 0x7f, 555, 645, nullptr},
        {"00:00-00:00", 0x7f, 0, 1439, nullptr},
        {"08:00-09:00 10:00-11:00", 0x7f, 600, 660, nullptr},
        {"MxF", 0x22, 0, 1439, "aclParseTimeSpec: Bad Day 'x'"},
        {"17:00-08:00", 0, 0, 0, "aclParseTimeSpec: IGNORING Reversed time range"},
        {"M 8:00", 0, 0, 0, "aclParseTimeSpec: IGNORING Bad time range"},
        {"8-9", 0, 0, 0, "aclParseTimeSpec: IGNORING Bad time range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values);
        LogCapture log(ACL_DEBUG_SECTION, 0);
        aclTestAcl(std::string("acl t time ") + c.values);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
            EXPECT_TRUE(log.contains("test.conf line 7: acl t time ")) << log.text();
        }
        if (c.weekbits == 0) {
            EXPECT_EQ(nullptr, Config.aclList);
            // The list is already empty here, so there is nothing to destroy before the next row.
            continue;
        }
        ASSERT_NE(nullptr, only());
        // data is untyped and its layout depends on the ACL's type. This cast holds because the
        // line above was parsed as "time".
        const acl_time_data *t = static_cast<const acl_time_data *>(Config.aclList->data);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.weekbits, t->weekbits);
        EXPECT_EQ(c.start, t->start);
        EXPECT_EQ(c.stop, t->stop);
        // One line makes one record even when it names two ranges. In "08:00-09:00 10:00-11:00"
        // the later range replaces the earlier one, leaving 600 to 660.
        EXPECT_EQ(nullptr, t->next);
        aclDestroyAcls(&Config.aclList);
    }
    // A second line of the same name adds a second record behind the first. The dump writes seven
    // places for the days, with a dash for each day not set, and fills in 00:00-23:59 where no
    // range was given.
    aclTestAcl("acl w time MTWHF 08:00-17:30");
    aclTestAcl("acl w time SA");
    EXPECT_EQ((Words{"-MTWHF- 08:00-17:30", "S-----A 00:00-23:59"}), aclTestWords(Config.aclList));
}

TEST_F(AclDefinitions, PatternsWithCaseSwitches)
{
    LogCapture log(ACL_DEBUG_SECTION, 0);
    // The switches act on the patterns after them and are not stored as patterns: foo respects
    // case, bar ignores it, and baz respects it again after +i. The pattern that does not compile
    // is logged and skipped without losing the others.
    aclTestAcl("acl r url_regex foo -i bar +i baz [unclosed");
    ASSERT_NE(nullptr, only());
    EXPECT_TRUE(log.contains("aclParseRegexList: Invalid regular expression '[unclosed': ")) << log.text();
    EXPECT_EQ((Words{"foo", "bar", "baz"}), aclTestWords(Config.aclList));
    const struct {
        const char *text;
        int match;
    } cases[] = {
        {"xfoox", 1}, {"FOO", 0}, {"BaR", 1}, {"bar", 1}, {"baz", 1}, {"BAZ", 0},
    };
    for (const auto &c : cases) {
        relist *list = static_cast<relist *>(Config.aclList->data);
        EXPECT_EQ(c.match, aclMatchRegex(&list, c.text)) << c.text;
    }
    // each line starts case-sensitive again
    aclTestAcl("acl r url_regex qux");
    relist *list = static_cast<relist *>(Config.aclList->data);
    // The new pattern joined the earlier ones, and none of foo, bar and baz can match "QUX"
    // whatever their case handling. A match could therefore come only from qux compiled to ignore
    // case.
    EXPECT_EQ(0, aclMatchRegex(&list, "QUX"));
}

TEST_F(AclDefinitions, PortsMethodsProtocolsAndNumbers)
{
    // Numbers are read as decimal up to the first character that does not fit, so 443x gives 443,
    // 0x10 gives 0 and x7 gives 0. Unknown methods and protocols are not dropped but stored as
    // NONE. The src_rtt line does make an ACL, although its values have no dumped form.
    const struct {
        const char *line;
        Words dumped;
    } cases[] = {
        {"acl p port 80 1024-65535 8080- 443x 0x10 -5", {"80", "1024-65535", "8080", "443", "0", "-5-5"}},
        {"acl m method GET purge bogus", {"GET", "PURGE", "NONE"}},
        {"acl p proto HTTP ftp cache_object nonsense", {"http", "ftp", "cache_object", "NONE"}},
        {"acl a src_as 100 -2 x7", {"100", "-2", "0"}},
        {"acl a dst_as 200", {"200"}},
        {"acl r src_rtt 10 20", {}},
        {"acl i ident alice REQUIRED", {"alice", "REQUIRED"}},
        {"acl u proxy_auth bob", {"bob"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        aclTestAcl(c.line);
        ASSERT_NE(nullptr, only());
        EXPECT_EQ(c.dumped, aclTestWords(Config.aclList));
        aclDestroyAcls(&Config.aclList);
    }
    aclTestAcl("acl m method GET purge");
    const intlist *i = static_cast<const intlist *>(Config.aclList->data);
    ASSERT_NE(nullptr, i);
    ASSERT_NE(nullptr, i->next);
    // Values keep the order of the line, and the method name is accepted in lower case.
    EXPECT_EQ(METHOD_GET, i->i);
    EXPECT_EQ(METHOD_PURGE, i->next->i);
    EXPECT_EQ(1, Config.onoff.enable_purge);
    const acl_port_range *r = nullptr;
    aclTestAcl("acl p port 8080- 1-65535");
    // The method ACL made above is still first in the list, so the port ACL is reached through
    // next: new ACLs go to the end.
    r = static_cast<const acl_port_range *>(Config.aclList->next->data);
    // A range with nothing after its dash is the single port 8080, with low and high equal, and
    // not every port from 8080 upwards.
    EXPECT_EQ(8080, r->low);
    EXPECT_EQ(8080, r->high);
    EXPECT_EQ(1, r->next->low);
    EXPECT_EQ(65535, r->next->high);
    // The proxy_auth ACL of the loop has been destroyed by now, so the cache outlives the ACL.
    EXPECT_NE(nullptr, proxy_auth_cache) << "made by the first proxy_auth ACL";
}

TEST_F(AclDefinitions, LineErrorsAreReportedAndSkipped)
{
    // The checks run from left to right: name, then type, then values. "sorc" is thus reported as
    // a bad type although a usable address follows it. A valid type without any value gives an
    // empty ACL, which is refused.
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"acl", "aclParseAclLine: missing ACL name.\n"},
        {"acl name", "aclParseAclLine: missing ACL type.\n"},
        {"acl name sorc 1.2.3.4", "aclParseAclLine: Invalid ACL type 'sorc'\n"},
        {"acl name src", "aclParseAclLine: IGNORING invalid ACL: acl name src\n"},
        {"acl name port", "aclParseAclLine: IGNORING invalid ACL: acl name port\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(ACL_DEBUG_SECTION, 0);
        aclTestAcl(c.line);
        EXPECT_EQ(nullptr, Config.aclList);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    LogCapture log(ACL_DEBUG_SECTION, 0);
    aclTestAcl("acl");
    // The message is followed by a line with the file, the line number and the text of the
    // configuration line, so that the user can find the error.
    EXPECT_TRUE(log.contains("| test.conf line 7: acl\n")) << log.text();
}

TEST_F(AclDefinitions, RepeatedNamesAddValues)
{
    LogCapture log(ACL_DEBUG_SECTION, 3);
    // Names compare without regard to case, so these lines meet in one ACL. The second adds a
    // value, and the third is skipped because its type differs. The last has no value, which would
    // refuse a new ACL but leaves this existing one as it was.
    aclTestAcl("acl Net src 10.0.0.1");
    aclTestAcl("acl net src 10.0.0.2");
    aclTestAcl("acl NET dst 10.0.0.3");
    aclTestAcl("acl other src 10.0.0.4");
    aclTestAcl("acl net src");
    ASSERT_NE(nullptr, Config.aclList);
    EXPECT_STREQ("Net", Config.aclList->name) << "spelling of the first line";
    EXPECT_STREQ("acl Net src 10.0.0.1", Config.aclList->cfgline);
    ASSERT_NE(nullptr, Config.aclList->next);
    EXPECT_STREQ("other", Config.aclList->next->name);
    EXPECT_EQ(nullptr, Config.aclList->next->next);
    Words got = aclTestWords(Config.aclList);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((Words{"10.0.0.1", "10.0.0.2"}), got);
    EXPECT_TRUE(log.contains("aclParseAclLine: Appending to 'net'\n")) << log.text();
    EXPECT_TRUE(log.contains("aclParseAclLine: ACL 'Net' already exists with different type, skipping.\n"))
        << log.text();
    EXPECT_EQ(aclFindByName("NET"), Config.aclList);
    // A lookup wants the whole name, so a leading part finds nothing. A null name is answered with
    // null as well.
    EXPECT_EQ(nullptr, aclFindByName("ne"));
    EXPECT_EQ(nullptr, aclFindByName(nullptr));
}

TEST_F(AclDefinitions, LongNamesAreCutTo31Characters)
{
    // The 26 small letters and ABCDE make the 31 characters that are kept. Both lines are cut to
    // the same name, so the second one appends and the ACL ends with two values.
    const std::string name40 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    aclTestAcl("acl " + name40 + " src 10.0.0.1");
    aclTestAcl("acl " + name40 + " src 10.0.0.2");
    ASSERT_NE(nullptr, only());
    EXPECT_EQ(name40.substr(0, 31), Config.aclList->name);
    EXPECT_EQ(2u, aclTestWords(Config.aclList).size());
    EXPECT_EQ(Config.aclList, aclFindByName(name40.substr(0, 31).c_str()));
    // The lookup does not cut its argument. The 40 characters are compared with the 31 stored ones
    // and differ, so a caller has to pass the cut name.
    EXPECT_EQ(nullptr, aclFindByName(name40.c_str()));
}

class AclWordFiles : public AclDefinitions {
protected:
    std::string dir;
    void SetUp() override
    {
        AclDefinitions::SetUp();
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place. The finished path is copied to dir afterwards.
        char tmpl[] = "/tmp/acl_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        AclDefinitions::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // Binary mode keeps "\r\n" and other bytes as given. The stream is a temporary that closes
        // at the end of this statement, so the file is fully written before a parser opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(AclWordFiles, FirstWordOfEveryLineWithLineWordsAround)
{
    // A read takes at most 255 characters. The 300 x are therefore split into a word of 255 and a
    // rest of 45 x followed by ".example", and the two appear as separate domains.
    std::string longLine = std::string(300, 'x') + ".example\n";
    std::string path = write("domains", "# a comment\n"
                                        "\n"
                                        "  a.example   trailing words\n"
                                        "\t#indented comment\n"
                                        "b.example\r\n" +
                                            longLine + "c.example");
    // Both kinds of quotes name a file. Reading the same file a second time adds nothing because
    // equal domains are stored once, which leaves seven words. The carriage return after b.example
    // is not part of the word, and c.example needs no line end.
    aclTestAcl("acl d dstdomain first.example \"" + path + "\" last.example '" + path + "'");
    ASSERT_NE(nullptr, only());
    Words got = aclTestWords(Config.aclList);
    std::sort(got.begin(), got.end());
    // a line longer than a read comes in pieces, each taken as a line
    Words want = {"a.example", "b.example", "c.example", "first.example", "last.example",
                  std::string(255, 'x'), std::string(45, 'x') + ".example"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
}

TEST_F(AclWordFiles, MissingFileEndsTheLine)
{
    LogCapture log(ACL_DEBUG_SECTION, 0);
    // The 80 read before the missing file is kept, while 81 is never reached. The ACL is therefore
    // valid but shorter than the line suggests.
    aclTestAcl("acl p port 80 \"" + dir + "/none\" 81");
    EXPECT_TRUE(log.contains("strtokFile: " + dir + "/none not found\n")) << log.text();
    ASSERT_NE(nullptr, only());
    EXPECT_EQ(Words{"80"}, aclTestWords(Config.aclList));
}

TEST_F(AclWordFiles, AFileLeftOpenByABadLineDoesNotFeedTheNext)
{
    // The first line is a reversed range, so parsing stops there with "MTWHF" still unread in the
    // open file. If that state lasted, the next ACL line would be given "MTWHF" as a port ahead of
    // its own 80.
    std::string path = write("times", "08:00-07:00\nMTWHF\n");
    aclTestAcl("acl t time \"" + path + "\"");
    EXPECT_EQ(nullptr, Config.aclList) << "the reversed range drops the record";
    aclTestAcl("acl p port 80");
    ASSERT_NE(nullptr, only());
    EXPECT_EQ(Words{"80"}, aclTestWords(Config.aclList));
}

// Every type, dumped through the configuration dumper, reads back to the
// same dump; the words dropped on the way are the case switches, src_rtt
// values and duplicate domains.
TEST_F(AclDefinitions, DumpReadsBackToTheSameAcls)
{
    const char *lines[] = {
        "acl all src 0.0.0.0/0.0.0.0",
        "acl net src 10.0.0.0 10.1.2.3/24 192.168.0.1-192.168.0.9 localhost",
        "acl target dst 10.2.0.0/16",
        "acl me myip 127.0.0.1",
        "acl clients srcdomain .example.com example.org",
        "acl sites dstdomain .Example.COM example.com other.example",
        "acl sites domain more.example",
        "acl cre srcdom_regex -i ^a\\.",
        "acl dre dstdom_regex example\\.(com|org)$",
        "acl hours time MTWHF 08:00-17:30",
        "acl hours time A",
        "acl path urlpath_regex \\.gif$ -i \\.JPG$",
        "acl path pattern cgi-bin",
        "acl url url_regex ^http://x/",
        "acl ports port 80 1024-65535",
        "acl who ident alice REQUIRED",
        "acl proto protocol http FTP",
        "acl methods method GET purge",
        "acl agents browser Mozilla",
        "acl users proxy_auth REQUIRED",
        "acl sas src_as 100 200",
        "acl das dst_as 300",
        "acl rtt src_rtt 5",
    };
    for (const char *l : lines)
        aclTestAcl(l);
    auto dump = [] {
        cfgDumpCaptureBegin();
        // The null stream is no obstacle because the output is being captured. The captured text
        // belongs to the caller, so it is copied into a string and then released with xfree.
        dump_acl(nullptr, "acl", Config.aclList);
        char *t = cfgDumpCaptureEnd();
        std::string s(t);
        xfree(t);
        return s;
    };
    std::string first = dump();
    EXPECT_NE(std::string::npos, first.find("acl sites dstdomain .example.com\n")) << first;
    EXPECT_EQ(std::string::npos, first.find("acl sites dstdomain example.com\n")) << first;
    // The dashes for unset days do no harm when the line is read again, since the day parser
    // passes over them.
    EXPECT_NE(std::string::npos, first.find("acl hours time -MTWHF- 08:00-17:30\n")) << first;
    // The pattern is written without its switch, so the text survives a second reading but the
    // ignoring of case does not.
    EXPECT_NE(std::string::npos, first.find("acl path urlpath_regex \\.JPG$\n")) << first;
    EXPECT_EQ(std::string::npos, first.find("-i")) << first;
    // Each value gets a line of its own, and the alias "protocol" comes out as "proto". Reading
    // back thus depends on repeated names adding to one ACL.
    EXPECT_NE(std::string::npos, first.find("acl proto proto http\nacl proto proto ftp\n")) << first;
    EXPECT_NE(std::string::npos, first.find("acl net src 127.0.0.1\n")) << first;
    // With no values to write, the src_rtt ACL leaves no line at all. That is why it is absent
    // from the names expected at the end.
    EXPECT_EQ(std::string::npos, first.find("rtt")) << first;

    // The old ACLs have to go first. Otherwise the dumped lines would be added to them, and the
    // second dump would not show what the text alone produces.
    aclDestroyAcls(&Config.aclList);
    std::istringstream in(first);
    std::string line;
    while (std::getline(in, line))
        aclTestAcl(line);
    // the trees are walked in their current shape, so only the order of
    // words within one ACL may differ
    auto sorted = [](const std::string &text) {
        std::vector<std::string> v;
        std::istringstream is(text);
        std::string l;
        while (std::getline(is, l))
            v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(first), sorted(dump()));
    // Sorting the lines hides the order of the ACLs, so that order is checked separately on the
    // list itself.
    std::vector<std::string> names;
    for (const acl *a = Config.aclList; a; a = a->next)
        names.push_back(a->name);
    EXPECT_EQ((std::vector<std::string>{"all", "net", "target", "me", "clients", "sites", "cre", "dre", "hours",
                                        "path", "url", "ports", "who", "proto", "methods", "agents", "users",
                                        "sas", "das"}),
              names)
        << "the order of definition is kept";
}

}  // namespace
