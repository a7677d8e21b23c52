/*
 * Set-up shared by the unit tests that run real helper processes and
 * sockets of the name services: the socket layer made once, turns of the
 * select loop until something happened, requesters registered as callback
 * data, and files written for helpers to read.
 */
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cbdata.h"
#include "runtime/comm_select.h"
#include "runtime/fd.h"

/* The descriptor table and the select loop, once per program; SIGPIPE is
 * ignored as the server does. REQUIRES: cbdataInit and memInit have run. */
inline void lookupTestCommInit(void)
{
    static bool once = false;
    if (!once) {
        once = true;
        signal(SIGPIPE, SIG_IGN);
        commInitDescriptors();
        commSelectInit();
    }
}

/* Turns of the select loop (at most rounds, 100 ms each) until done. */
inline bool lookupTestRunUntil(const std::function<bool()> &done, int rounds = 50)
{
    for (int i = 0; i < rounds && !done(); i++)
        comm_select(100);
    return done();
}

/* Registered callback data of a requester that counts its answers; leave()
 * declares it freed, as a requester that goes away is (the memory stays). */
struct TestRequester {
    int calls = 0;
    bool gone = false;
    TestRequester() { cbdataAdd(this, nullptr, 0); }
    ~TestRequester() { leave(); }
    TestRequester(const TestRequester &) = delete;
    TestRequester &operator=(const TestRequester &) = delete;
    void leave()
    {
        if (!gone)
            cbdataFree(this);
        gone = true;
    }
};

/* The start of a scripted helper in Python that follows the helper
 * start-up convention on a stream link: after it, c is the connection to
 * the server, already greeted. */
#define LOOKUP_TEST_SCRIPT_HEAD                                  \
    "#!/usr/bin/python3\n"                                        \
    "import socket, sys, urllib.parse\n"                           \
    "words = sys.argv[-1].split()\n"                               \
    "s = socket.socket(fileno=int(words[words.index('-s') + 1]))\n" \
    "c, _ = s.accept()\n"                                          \
    "c.sendall(b'BRELK-UP\\n')\n"

/* A new file under /tmp holding text, with mode; returns its path (the
 * caller removes it). */
inline std::string lookupTestWriteFile(const char *prefix, const std::string &text, mode_t mode)
{
    std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    fchmod(fd, mode);
    close(fd);
    return path;
}
