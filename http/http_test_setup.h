/*
 * Set-up shared by the HTTP message model's unit tests: the runtime the
 * model relies on (callback data, pools, the field tables), the defaults of
 * the directives it reads, a capture of the cache log, and small helpers
 * that pack headers and replies into text.
 */
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "runtime/MemBuf.h"
#include "runtime/Packer.h"
#include "runtime/cbdata.h"
#include "runtime/debug.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/runtime_test_init.h"

/*
 * Once per test program: the registries and pools (unless another set-up,
 * such as the store's, made them already: own_runtime false) and the model's
 * tables; then the directive defaults for each test.
 */
inline void httpTestInit(bool own_runtime = true)
{
    static bool ready = false;
    if (!ready) {
        if (own_runtime) {
            for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
                debugLevels[i] = -1;
            cbdataInit();
            memInit();
        }
        httpHeaderInitModule();
        httpReplyInitModule();
        urlInitialize();
        ready = true;
    }
    Config.append_domain = nullptr;
    Config.append_domain_len = 0;
    Config.uri_whitespace = URI_WHITESPACE_DENY;
    Config.onoff.strip_query_terms = 1;
    memset(Config.anonymize_headers, 0, sizeof(Config.anonymize_headers));
    currentSeconds = 1000000000;
    currentTime.tv_sec = currentSeconds;
}

/* Collects the cache-log lines of one debug section (or, given only a
 * level, of every section) while it lives. */
class LogCapture {
  public:
    LogCapture(int section, int level)
    {
        start();
        debugLevels[section] = level;
    }
    explicit LogCapture(int level)
    {
        start();
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = level;
    }
    ~LogCapture()
    {
        debug_log = saved_log_;
        memcpy(debugLevels, saved_levels_, sizeof(saved_levels_));
        fclose(file_);
    }
    std::string text() { return testReadCapture(file_); }
    bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

  private:
    void start()
    {
        memcpy(saved_levels_, debugLevels, sizeof(saved_levels_));
        saved_log_ = debug_log;
        file_ = tmpfile();
        debug_log = file_;
    }
    int saved_levels_[MAX_DEBUG_SECTIONS];
    FILE *saved_log_;
    FILE *file_;
};

/* The packed fields of a header. */
inline std::string packHeader(const HttpHeader *hdr)
{
    MemBuf mb;
    Packer p;
    memBufDefInit(&mb);
    packerToMemInit(&p, &mb);
    httpHeaderPackInto(hdr, &p);
    std::string s(mb.buf, mb.size);
    packerClean(&p);
    memBufClean(&mb);
    return s;
}

/* The text of a MemBuf, which is then cleaned. */
inline std::string takeMemBuf(MemBuf mb)
{
    std::string s(mb.buf, mb.size);
    memBufClean(&mb);
    return s;
}

/* Parses a whole block into a fresh request header. */
struct TestHeader {
    HttpHeader hdr;
    explicit TestHeader(HttpHeaderOwner owner = hoRequest) { httpHeaderInit(&hdr, owner); }
    explicit TestHeader(const std::string &block, HttpHeaderOwner owner = hoRequest)
    {
        httpHeaderInit(&hdr, owner);
        httpHeaderParse(&hdr, block.data(), block.data() + block.size());
    }
    ~TestHeader() { httpHeaderClean(&hdr); }
    TestHeader(const TestHeader &) = delete;
    TestHeader &operator=(const TestHeader &) = delete;
};
