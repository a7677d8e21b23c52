// Access control through the configuration reader: a file with every ACL
// type, every access-list directive, neighbour access lists and deny_info
// lines parses, dumps to a configuration that reads back to the same dump,
// and is freed without a trace when it is read again; the default "deny
// all" needs the ACL "all".
#include "lookup/acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "configure/cf_reader.h"
#include "lookup/acl_test_setup.h"
#include "pages/errorpage.h"
#include "peering/neighbors.h"
#include "runtime/cbdata.h"
#include "runtime/mem.h"

namespace {

// Lines that make the path checks pass here and keep host lookups away.
const char *const kPreamble = "visible_hostname test.example\n"
                              "mime_table /dev/null\n"
                              "cache_dns_program /bin/true\n"
                              "molvane_program /bin/true\n"
                              "icon_directory /tmp\n"
                              "error_directory /tmp\n";

const char *const kAccessControls = "acl all src 0.0.0.0/0.0.0.0\n"
                                    "acl net src 10.0.0.0 10.1.2.3/24 192.168.0.1-192.168.0.9\n"
                                    "acl target dst 10.2.0.0/16 localhost\n"
                                    "acl me myip 127.0.0.1\n"
                                    "acl clients srcdomain .example.com example.org\n"
                                    "acl sites dstdomain .Example.COM example.com other.example\n"
                                    "acl cre srcdom_regex -i ^a\\.\n"
                                    "acl dre dstdom_regex example\\.(com|org)$\n"
                                    "acl hours time MTWHF 08:00-17:30\n"
                                    "acl hours time A\n"
                                    "acl path urlpath_regex \\.gif$ -i \\.JPG$\n"
                                    "acl url url_regex ^http://x/\n"
                                    "acl ports port 80 1024-65535\n"
                                    "acl who ident alice REQUIRED\n"
                                    "acl proto proto http FTP\n"
                                    "acl methods method GET purge\n"
                                    "acl agents browser Mozilla\n"
                                    "acl users proxy_auth REQUIRED\n"
                                    "acl sas src_as 100 200\n"
                                    "acl das dst_as 300\n"
                                    "cache_peer p.example parent 3128 3130\n"
                                    "cache_peer_access p.example allow net !sites\n"
                                    "cache_peer_access p.example deny all\n"
                                    "no_cache deny path\n"
                                    "http_access allow net hours\n"
                                    "http_access deny !ports\n"
                                    "http_access allow users\n"
                                    "http_access deny all\n"
                                    "icp_access allow clients\n"
                                    "miss_access allow me\n"
                                    "ident_lookup_access allow who\n"
                                    "always_direct allow cre\n"
                                    "never_direct deny dre url\n"
                                    "broken_posts allow agents methods proto sas das target\n"
                                    "deny_info ERR_ONE sites\n"
                                    "deny_info ERR_TWO net Other\n";

class AclConfig : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        aclTestInit();
        char tmpl[] = "/tmp/acl_config_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/brelk.conf";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }

    int parse(const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << kPreamble << text;
        errorFreeAll(); /* as a reconfiguration does first */
        return parseConfigFile(path.c_str());
    }

    static std::string dump(void)
    {
        char *t = configDumpText();
        std::string s(t);
        xfree(t);
        return s;
    }

    // The access-control lines of a dump in their order, and the same
    // sorted within each ACL (tree walks follow the trees' shapes).
    static std::vector<std::string> controlLines(const std::string &text)
    {
        static const char *const keys[] = {"acl ",          "http_access ",   "icp_access ",
                                           "miss_access ",  "ident_lookup_access ", "always_direct ",
                                           "never_direct ", "broken_posts ",  "no_cache ",
                                           "deny_info ",    "cache_peer_access "};
        std::vector<std::string> v;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            for (const char *k : keys) {
                if (l.rfind(k, 0) == 0) {
                    v.push_back(l);
                    break;
                }
            }
        }
        return v;
    }
};

using AclConfigDeathTest = AclConfig;

TEST_F(AclConfig, EveryTypeDumpsToAConfigurationThatReadsBack)
{
    ASSERT_EQ(0, parse(kAccessControls));
    std::string first = dump();
    std::vector<std::string> lines = controlLines(first);
    // the dump order puts every ACL before the lines that name it
    auto at = [&lines](const std::string &l) {
        auto it = std::find(lines.begin(), lines.end(), l);
        EXPECT_NE(lines.end(), it) << l;
        return it - lines.begin();
    };
    auto lastAcl = at("acl das dst_as 300");
    for (const char *l : {"no_cache deny path", "cache_peer_access p.example allow net !sites",
                          "cache_peer_access p.example deny all", "http_access allow net hours",
                          "http_access deny !ports", "broken_posts allow agents methods proto sas das target",
                          "deny_info ERR_TWO net Other"})
        EXPECT_GT(at(l), lastAcl) << l;
    for (const char *l : {"acl sites dstdomain .example.com", "acl hours time -MTWHF- 08:00-17:30",
                          "acl hours time ------A 00:00-23:59", "acl path urlpath_regex \\.JPG$",
                          "acl proto proto ftp", "acl methods method PURGE", "acl target dst 127.0.0.1",
                          "icp_access allow clients", "ident_lookup_access allow who"})
        at(l);
    EXPECT_EQ(std::string::npos, first.find("acl sites dstdomain example.com\n")) << "folded into .example.com";
    EXPECT_EQ(1, Config.onoff.enable_purge);

    // read back: the same ACLs and lines
    ASSERT_EQ(0, parse(first));
    std::string second = dump();
    std::vector<std::string> a = controlLines(first), b = controlLines(second);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    ASSERT_NE(nullptr, Config.deny_info);
    EXPECT_EQ(ERR_MAX, Config.deny_info->err_page_id);
    EXPECT_EQ(ERR_MAX + 1, aclGetDenyInfoPage(Config.deny_info, "Other"));
    ASSERT_NE(nullptr, Config.peers);
    EXPECT_NE(nullptr, Config.peers->access);
}

// A second read frees the first configuration's records: the pools hold
// what one configuration needs, however often it is read.
TEST_F(AclConfig, ReadingAgainFreesEverything)
{
    const mem_type pools[] = {MEM_ACL,       MEM_ACL_IP_DATA, MEM_ACL_TIME_DATA, MEM_ACL_ACCESS, MEM_ACL_LIST,
                              MEM_ACL_NAME_LIST, MEM_ACL_DENY_INFO_LIST, MEM_RELIST, MEM_INTLIST, MEM_WORDLIST};
    ASSERT_EQ(0, parse(kAccessControls));
    std::vector<int> once;
    for (mem_type t : pools)
        once.push_back(memInUse(t));
    EXPECT_GT(once[0], 15);
    int registered = cbdataCount;
    for (int round = 0; round < 3; round++) {
        reconfiguring = 1;
        ASSERT_EQ(0, parse(kAccessControls));
        reconfiguring = 0;
    }
    for (size_t i = 0; i < once.size(); i++)
        EXPECT_EQ(once[i], memInUse(pools[i])) << "pool " << pools[i];
    EXPECT_EQ(registered, cbdataCount) << "access lines are registered once per configuration";

    // a configuration without access controls leaves only the defaults
    ASSERT_EQ(0, parse("acl all src 0.0.0.0/0.0.0.0\n"));
    EXPECT_EQ(1, memInUse(MEM_ACL));
    EXPECT_EQ(3, memInUse(MEM_ACL_ACCESS)) << "deny all for http, icp and ident_lookup";
    EXPECT_EQ(0, memInUse(MEM_ACL_DENY_INFO_LIST));
}

// The lists that default to "deny all" cannot do without the ACL "all";
// leaving the name out would leave them empty, which allows everything.
TEST_F(AclConfigDeathTest, TheDefaultDenyNeedsTheAclAll)
{
    EXPECT_EXIT(parse("http_port 3128\n"), ::testing::ExitedWithCode(1),
                "Bungled brelk.conf line [0-9]+: http_access deny all");
    EXPECT_EXIT(parse("acl all src 0/0\nhttp_access allow Nosuch\n"), ::testing::ExitedWithCode(1),
                "Bungled brelk.conf line 8: http_access allow Nosuch");
}

}  // namespace
