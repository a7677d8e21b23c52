// Error pages written straight to a client socket: the page, the callback
// or the close after the write, no authentication field, and a descriptor
// closed while the write is pending.
#include "pages/errorpage.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "http/http_test_setup.h"
#include "runtime/comm_test_setup.h"

namespace {

std::string tempDir()
{
    char tmpl[] = "/tmp/errorsend_test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class ErrorSendTest : public CommTest {
  protected:
    std::string dir;
    void SetUp() override
    {
        CommTest::SetUp();
        httpTestInit(false);
        dir = tempDir();
        for (int i = 1; i < ERR_MAX; i++)
            if (i != ERR_BRELK_SIGNATURE)
                writeFile(dir + "/" + errTypeNames[i], std::string("<p>") + errTypeNames[i] + " %U</p>");
        Config.error_directory = xstrdup(dir.c_str());
        Config.proxy_auth_realm = xstrdup("Test Realm");
        errorFreeAll();
        errorInitialize();
    }
    void TearDown() override
    {
        errorFreeAll();
        xfree(Config.error_directory);
        xfree(Config.proxy_auth_realm);
        Config.error_directory = Config.proxy_auth_realm = nullptr;
        CommTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static std::string readAll(int fd)
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            s.append(buf, (size_t)n);
        return s;
    }
};

struct SendResult {
    int calls = 0;
    int fd = -1;
    int size = -1;
};

void recordSend(int fd, void *data, int size)
{
    SendResult *r = (SendResult *)data;
    r->calls++;
    r->fd = fd;
    r->size = size;
}

TEST_F(ErrorSendTest, PageIsWrittenThenTheCallbackRunsAndNoAuthFieldIsAdded)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "client");
    commSetNonBlocking(sv[0]);
    SendResult result;
    ErrorState *err = errorStateCreate(ERR_CACHE_ACCESS_DENIED, HTTP_PROXY_AUTHENTICATION_REQUIRED);
    err->url = xstrdup("http://h/<x>");
    err->callback = recordSend;
    err->callback_data = &result;
    errorSend(sv[0], err);
    ASSERT_TRUE(runUntil([&] { return result.calls > 0; }));
    EXPECT_EQ(result.fd, sv[0]);
    comm_close(sv[0]);
    std::string text = readAll(sv[1]);
    close(sv[1]);
    EXPECT_EQ(text.rfind("HTTP/1.0 407 ", 0), 0u) << text;
    EXPECT_EQ(result.size, (int)text.size());
    EXPECT_EQ(text.find("Proxy-Authenticate"), std::string::npos) << text;
    EXPECT_NE(text.find("<p>ERR_CACHE_ACCESS_DENIED http://h/&lt;x&gt;</p>"), std::string::npos) << text;
    EXPECT_EQ(result.calls, 1);
}

TEST_F(ErrorSendTest, WithoutCallbackTheDescriptorIsClosedAfterTheWrite)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "client");
    commSetNonBlocking(sv[0]);
    ErrorState *err = errorStateCreate(ERR_LIFETIME_EXP, HTTP_REQUEST_TIMEOUT);
    err->url = xstrdup("N/A");
    int in_use = memInUse(MEM_ERRORSTATE);
    errorSend(sv[0], err);
    ASSERT_TRUE(runUntil([&] { return !fd_table[sv[0]].flags.open; }));
    std::string text = readAll(sv[1]); /* ends: the other side closed */
    close(sv[1]);
    EXPECT_EQ(text.rfind("HTTP/1.0 408 ", 0), 0u) << text;
    EXPECT_NE(text.find("X-Brelk-Error: ERR_LIFETIME_EXP 0\r\n"), std::string::npos);
    EXPECT_EQ(memInUse(MEM_ERRORSTATE), in_use - 1);
}

TEST_F(ErrorSendTest, ClosingBeforeTheWriteEndsFreesTheRecordWithoutCallback)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "client");
    commSetNonBlocking(sv[0]);
    SendResult result;
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
    err->callback = recordSend;
    err->callback_data = &result;
    int in_use = memInUse(MEM_ERRORSTATE);
    errorSend(sv[0], err);
    comm_close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(memInUse(MEM_ERRORSTATE), in_use - 1);
}

} // namespace
