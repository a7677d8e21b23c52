// The store log: the exact line format, URLs written without their login
// password, the "none" setting, and rotation of the numbered copies.
#include "store/store_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "http/HttpReply.h"
#include "runtime/String.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"
#include "store/store.h"
#include "store/store_test_setup.h"

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

class StoreLogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        storeTestInit();
        static bool descriptors_ready = false;
        if (!descriptors_ready) {
            commInitDescriptors();
            commSelectInit();
            descriptors_ready = true;
        }
        char tmpl[] = "/tmp/store_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/store.log";
        Config.cache_store_log = path.data();
    }
    void TearDown() override
    {
        storeLogClose();
        Config.cache_store_log = nullptr;
        storeTestDropAllEntries();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir, path;
};

struct LineCase {
    const char *name;
    int tag;
    int swap_file_number;
    http_status status;
    time_t date, lastmod, expires;
    const char *content_type;
    int64_t content_length;
    int hdr_sz;
    int64_t inmem_hi;
    method_t method;
    const char *log_url;
    const char *line;
};

TEST_F(StoreLogTest, LinesHaveTheExactFormat)
{
    const LineCase cases[] = {
        {"release without swap file", STORE_LOG_RELEASE, -1, HTTP_OK, 1000, -1, -1, "text/html", 5, 20, 25,
         METHOD_GET, "http://h/p",
         "987654321.004 RELEASE FFFFFFFF  200      1000        -1        -1 text/html 5/5 GET http://h/p\n"},
        {"swap-out of an unparsed reply", STORE_LOG_SWAPOUT, 0x0001A2B3, (http_status)0, -1, -1, -1, nullptr, -1,
         0, 77, METHOD_HEAD, "http://h/q",
         "987654321.004 SWAPOUT 0001A2B3    0        -1        -1        -1 unknown -1/77 HEAD http://h/q\n"},
        {"all dates", STORE_LOG_RELEASE, 0x0F000001, HTTP_NOT_FOUND, 900000000, 800000000, 900000300, "image/gif",
         3000000000LL, 100, 3000000100LL, METHOD_POST, "http://big/",
         "987654321.004 RELEASE 0F000001  404 900000000 800000000 900000300 image/gif 3000000000/3000000000 POST "
         "http://big/\n"},
        {"password in the URL", STORE_LOG_RELEASE, -1, HTTP_OK, 1, 1, 1, "a/b", 0, 10, 10, METHOD_GET,
         "ftp://user:secret@ftp.example.com/pub/",
         "987654321.004 RELEASE FFFFFFFF  200         1         1         1 a/b 0/0 GET "
         "ftp://user:XXXXXXXXXX@ftp.example.com/pub/\n"},
        {"at sign inside the password", STORE_LOG_RELEASE, -1, HTTP_OK, 1, 1, 1, "a/b", 0, 10, 10, METHOD_GET,
         "http://u:p@ss@h/x", "987654321.004 RELEASE FFFFFFFF  200         1         1         1 a/b 0/0 GET "
                              "http://u:XXXXXXXXXX@h/x\n"},
        {"login without password", STORE_LOG_RELEASE, -1, HTTP_OK, 1, 1, 1, "a/b", 0, 10, 10, METHOD_GET,
         "http://u@h/x:y@z", "987654321.004 RELEASE FFFFFFFF  200         1         1         1 a/b 0/0 GET "
                             "http://u@h/x:y@z\n"},
        {"colon and at sign only in the path", STORE_LOG_RELEASE, -1, HTTP_OK, 1, 1, 1, "a/b", 0, 10, 10,
         METHOD_GET, "http://h:8080/a:b@c",
         "987654321.004 RELEASE FFFFFFFF  200         1         1         1 a/b 0/0 GET "
         "http://h:8080/a:b@c\n"},
    };
    storeTestSetClock(987654321, 4999);
    for (const LineCase &c : cases) {
        unlink(path.c_str());
        storeLogOpen();
        ASSERT_GE(store_log_fd, 0);
        StoreEntry *e = new_StoreEntry(1, "http://url/", c.log_url);
        e->swap_file_number = c.swap_file_number;
        MemObject *mem = e->mem_obj;
        mem->method = c.method;
        mem->inmem_hi = c.inmem_hi;
        HttpReply *rep = mem->reply;
        rep->sline.status = c.status;
        rep->date = c.date;
        rep->last_modified = c.lastmod;
        rep->expires = c.expires;
        rep->content_length = c.content_length;
        rep->hdr_sz = c.hdr_sz;
        if (c.content_type)
            stringInit(&rep->content_type, c.content_type);
        storeLog(c.tag, e);
        storeLogClose();
        EXPECT_EQ(readFile(path), c.line) << c.name;
        mem->inmem_hi = 0;
        destroy_StoreEntry(e);
    }
}

TEST_F(StoreLogTest, MissingLogUrlIsTakenFromTheUrl)
{
    storeTestSetClock(123456789, 0);
    storeLogOpen();
    StoreEntry *e = new_StoreEntry(1, "http://only-url/", nullptr);
    e->mem_obj->method = METHOD_GET;
    storeLog(STORE_LOG_RELEASE, e);
    ASSERT_NE(e->mem_obj->log_url, nullptr);
    EXPECT_STREQ(e->mem_obj->log_url, "http://only-url/");
    storeLogClose();
    EXPECT_EQ(readFile(path), "123456789.000 RELEASE FFFFFFFF    0        -1        -1        -1 unknown "
                              "-1/0 GET http://only-url/\n");
    destroy_StoreEntry(e);
}

TEST_F(StoreLogTest, NoLineWithoutMemObjectOrOpenLog)
{
    storeLogOpen();
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    storeLog(STORE_LOG_RELEASE, e);
    storeLogClose();
    StoreEntry *m = new_StoreEntry(1, "http://x/", "http://x/");
    storeLog(STORE_LOG_RELEASE, m); // closed: nothing
    EXPECT_EQ(readFile(path), "");
    destroy_StoreEntry(e);
    destroy_StoreEntry(m);
}

TEST_F(StoreLogTest, NoneDisablesTheLog)
{
    char none[] = "none";
    Config.cache_store_log = none;
    storeLogOpen();
    EXPECT_EQ(store_log_fd, -1);
    storeLogRotate();
    EXPECT_EQ(store_log_fd, -1);
    EXPECT_FALSE(exists(dir + "/none"));
    EXPECT_FALSE(exists("none"));
}

TEST_F(StoreLogTest, RotationShiftsTheNumberedCopies)
{
    writeFile(path, "log\n");
    writeFile(path + ".0", "zero\n");
    writeFile(path + ".1", "one\n");
    writeFile(path + ".2", "two\n");
    Config.logfile_rotate = 3;
    storeLogOpen();
    storeLogRotate();
    EXPECT_GE(store_log_fd, 0);
    storeLogClose();
    EXPECT_EQ(readFile(path + ".2"), "one\n");
    EXPECT_EQ(readFile(path + ".1"), "zero\n");
    EXPECT_EQ(readFile(path + ".0"), "log\n");
    EXPECT_EQ(readFile(path), "");
    EXPECT_FALSE(exists(path + ".3"));
}

TEST_F(StoreLogTest, RotationWithoutCopiesReopensInPlace)
{
    writeFile(path, "old line\n");
    Config.logfile_rotate = 0;
    storeLogOpen();
    storeLogRotate();
    ASSERT_GE(store_log_fd, 0);
    storeTestSetClock(123456789, 0);
    StoreEntry *e = new_StoreEntry(1, "http://x/", "http://x/");
    storeLog(STORE_LOG_RELEASE, e);
    storeLogClose();
    std::string text = readFile(path);
    EXPECT_EQ(text.rfind("old line\n123456789.000 RELEASE ", 0), 0u) << text;
    EXPECT_FALSE(exists(path + ".0"));
    destroy_StoreEntry(e);
}

TEST_F(StoreLogTest, RotationLeavesANonRegularPathAlone)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    storeLogRotate();
    EXPECT_EQ(store_log_fd, -1);
    EXPECT_FALSE(exists(path + ".0"));
    rmdir(path.c_str());
}

} // namespace
