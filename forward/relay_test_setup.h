/*
 * Set-up shared by the unit tests of the request-body pump and the tunnel:
 * the socket layer's fixture with the store and HTTP tables under it,
 * socket pairs whose proxy end is in
 * the descriptor table and whose other end the test drives by hand, and a
 * loop that runs the select loop and the due events.
 */
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/comm_test_setup.h"
#include "store/store_test_setup.h"

/* Once per program: the store's runtime first; the socket layer's fixture
 * adds the counters and the addresses. */
inline void relayTestProcessSetup(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    storeTestInit();
    signal(SIGPIPE, SIG_IGN);
}

/* size bytes that differ from one offset to the next, reproducibly. */
inline std::string relayTestBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto &c : s)
        c = (char)(gen() & 0xff);
    return s;
}

/* The socket layer's fixture (runtime/comm_test_setup.h) with the store
 * under it, the tunnel's timeouts and debug sections, and the raw ends. */
class RelayTest : public CommTest {
  protected:
    int baseOpen = 0; /* descriptors the process had open before the test */

    void SetUp() override
    {
        relayTestProcessSetup();
        storeTestInit();
        CommTest::SetUp();
        Config.read_timeout = 900;
        Config.client_lifetime = 86400;
        Config.connect_timeout = 120;
        for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
            debugLevels[i] = 0;
        debugLevels[61] = 4;
        debugLevels[26] = 3;
        baseOpen = commTestOpenDescriptors();
    }

    /* Closes every socket the test left open through the socket layer, so
     * that their close handlers run. */
    void closeAllSockets()
    {
        shutting_down = 1;
        for (int fd = 3; fd <= Biggest_Open_FD; fd++)
            if (fd_table[fd].flags.open && fd_table[fd].type != FD_LOG && fd_table[fd].type != FD_FILE &&
                fd_table[fd].type != FD_UNKNOWN) /* the select loop's wait set */
                comm_close(fd);
        shutting_down = 0;
    }

    void TearDown() override
    {
        closeAllSockets();
        CommTest::TearDown();
        for (int fd : rawPeers)
            close(fd);
        rawPeers.clear();
        storeTestRunEvents();
        storeTestDropAllEntries();
    }

    std::vector<int> rawPeers;

    /* A connected pair: *proxy_fd is entered in the descriptor table as a
     * socket (non-blocking), the returned end is the test's own. */
    int socketPair(int *proxy_fd, const char *desc)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_open(sv[0], FD_SOCKET, desc);
        commSetNonBlocking(sv[0]);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        *proxy_fd = sv[0];
        rawPeers.push_back(sv[1]);
        return sv[1];
    }

    /* Closes one of the test's own ends. */
    void closePeer(int fd)
    {
        for (auto it = rawPeers.begin(); it != rawPeers.end(); ++it)
            if (*it == fd) {
                rawPeers.erase(it);
                break;
            }
        close(fd);
    }

    /* Reads whatever the raw end has; returns 0 at its end (of file, or a
     * reset), -1 when nothing is there now, else the bytes appended. */
    static ssize_t drain(int fd, std::string *into)
    {
        char buf[65536];
        ssize_t total = -1;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                into->append(buf, (size_t)n);
                total = (total < 0 ? 0 : total) + n;
                continue;
            }
            /* A reset (the other end closed with data unread) ends it too. */
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return total > 0 ? total : 0;
            return total;
        }
    }

    /* Writes as much of data[*offset..] as the raw end takes now. */
    static void feed(int fd, const std::string &data, size_t *offset)
    {
        while (*offset < data.size()) {
            ssize_t n = write(fd, data.data() + *offset, data.size() - *offset);
            if (n <= 0)
                return;
            *offset += (size_t)n;
        }
    }

    /* One turn: the select loop once (at most 20 ms), then the due events. */
    void turn() override
    {
        /* The select loop refuses to wait with nothing to wait for. */
        bool waiting = false;
        for (int fd = 0; fd <= Biggest_Open_FD && !waiting; fd++)
            waiting = fd_table[fd].flags.open && (fd_table[fd].read_handler || fd_table[fd].write_handler);
        if (waiting)
            comm_select(20);
        else
            usleep(5000);
        storeTestRunEvents();
    }

    static bool isOpen(int fd) { return fd >= 0 && fd_table[fd].flags.open; }
};
