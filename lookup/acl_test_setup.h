/*
 * Set-up shared by the access-control unit tests: the runtime and the HTTP
 * model (through the HTTP tests' set-up), "acl" and access lines fed to the
 * parsers as the configuration reader feeds them, requests made from URLs,
 * and checks filled by hand.
 */
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/cache_cf.h"
#include "http/HttpRequest.h"
#include "http/http_test_setup.h"
#include "lookup/acl.h"
#include "lookup/fqdncache.h"
#include "lookup/ipcache.h"
#include "lookup/lookup_test_setup.h"
#include "lookup/namecache_test_setup.h"
#include "runtime/StatCounters.h"
#include "runtime/globals.h"
#include "runtime/wordlist.h"

inline void aclTestInit(void)
{
    static bool ready = false;
    httpTestInit();
    if (!ready) {
        statCountersInit(&statCounter); /* the caches count into the statistics histograms */
        dnsTestsEnabled = 0;
        namecacheTestConfigDefaults();
        ready = true;
    }
}

/* Feeds one configuration line to a parser as the reader does: the line is
 * the current input line and the keyword has been taken with strtok. */
template <typename Parser>
inline void aclTestFeed(const std::string &line, Parser parse)
{
    xstrncpy(config_input_line, line.c_str(), CONFIG_LINE_SZ);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    strtok(buf.data(), w_space);
    parse();
}

/* "acl name type values..." into Config.aclList. */
inline void aclTestAcl(const std::string &line)
{
    aclTestFeed(line, [] { aclParseAclLine(&Config.aclList); });
}

/* "keyword allow|deny names..." appended to *head. */
inline void aclTestAccess(const std::string &line, acl_access **head)
{
    aclTestFeed(line, [head] { aclParseAccessLine(head); });
}

/* The dump words of an ACL, one string each. */
inline std::vector<std::string> aclTestWords(const acl *a)
{
    std::vector<std::string> v;
    wordlist *w = aclDumpGeneric(a);
    for (const wordlist *p = w; p; p = p->next)
        v.push_back(p->key);
    wordlistDestroy(&w);
    return v;
}

inline struct in_addr aclTestAddr(const char *dotted)
{
    struct in_addr a;
    a.s_addr = 0;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

/* A linked request for url with method (the caller unlinks it). */
inline request_t *aclTestRequest(const char *url, method_t method = METHOD_GET)
{
    std::vector<char> buf(url, url + strlen(url) + 1);
    request_t *r = urlParse(method, buf.data());
    return r ? requestLink(r) : nullptr;
}

/* A check filled by hand, as fast-check callers may do. */
inline aclCheck_t aclTestChecklist(request_t *r, const char *src = "10.0.0.1", const char *me = "10.9.9.9")
{
    aclCheck_t c;
    memset(&c, 0, sizeof(c));
    c.request = r;
    c.src_addr = aclTestAddr(src);
    c.my_addr = aclTestAddr(me);
    return c;
}

/* A requester of full checks: registered callback data that records the
 * answers it is given (aclTestRecordAnswer). */
struct AclTestRequester : TestRequester {
    int answer = -1;
};

inline void aclTestRecordAnswer(int answer, void *data)
{
    AclTestRequester *who = static_cast<AclTestRequester *>(data);
    who->calls++;
    who->answer = answer;
}
