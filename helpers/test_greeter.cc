// Test helper for the child-process start: follows the helper start-up
// convention of runtime/ipc.h on each link kind and then behaves as the
// environment variable TEST_GREETER_MODE says:
//   echo (default)  greet, then send back every request it receives;
//   args            greet, then answer each request with its argument list
//                   ("argc=N|arg0|arg1|...");
//   fds             greet, then answer each request with the numbers of its
//                   open descriptors other than 0, 1 and 2;
//   wrong           send another 9-byte line instead of the greeting;
//   nonl            send the greeting without its newline;
//   silent          send nothing and wait for the link to close;
//   exit            end at once without sending anything.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/ipc.h"

namespace {

enum LinkKind { LINK_STREAM, LINK_DATAGRAM, LINK_PIPES };

struct Link {
    LinkKind kind;
    int rfd;
    int wfd;
};

bool writeAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t x = write(fd, buf, len);
        if (x <= 0)
            return false;
        buf += x;
        len -= (size_t)x;
    }
    return true;
}

bool sendText(const Link &L, const std::string &text)
{
    if (L.kind == LINK_DATAGRAM)
        return send(L.wfd, text.data(), text.size(), 0) == (ssize_t)text.size();
    return writeAll(L.wfd, text.data(), text.size());
}

std::string openDescriptors()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return "?";
    int own = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own)
            continue;
        if (!out.empty())
            out += ' ';
        out += e->d_name;
    }
    closedir(d);
    return out;
}

/* The link from the command line; false when the arguments do not follow
 * the convention. */
bool parseLink(int argc, char **argv, Link *L)
{
    int s = -1;
    int p = -1;
    if (argc >= 2 && std::sscanf(argv[argc - 1], "-s %d -p %d", &s, &p) == 2) {
        int type = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
            return false;
        L->kind = type == SOCK_DGRAM ? LINK_DATAGRAM : LINK_STREAM;
        L->rfd = L->wfd = s;
        return true;
    }
    int r = -1;
    int w = -1;
    int pr = -1;
    int pw = -1;
    if (argc == 2 && std::sscanf(argv[1], " %d %d %d %d", &r, &w, &pr, &pw) == 4) {
        L->kind = LINK_PIPES;
        L->rfd = r;
        L->wfd = w;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    /* A datagram link never reports the parent's close: end with the parent. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 0;
    const char *env = std::getenv("TEST_GREETER_MODE");
    std::string mode = env ? env : "echo";
    Link L;
    if (!parseLink(argc, argv, &L)) {
        std::fprintf(stderr, "test_greeter: bad arguments\n");
        return 2;
    }
    if (mode == "exit")
        return 0;
    if (L.kind == LINK_STREAM) {
        int c = accept(L.rfd, nullptr, nullptr);
        if (c < 0)
            return 3;
        close(L.rfd);
        L.rfd = L.wfd = c;
    }
    if (mode == "silent") {
        char b;
        while (read(L.rfd, &b, 1) > 0) {
        }
        return 0;
    }
    if (mode == "wrong")
        sendText(L, "HELLO-XY\n");
    else if (mode == "nonl")
        sendText(L, std::string(helperGreeting, HELPER_GREETING_LEN - 1));
    else
        sendText(L, helperGreeting);
    if (mode == "wrong" || mode == "nonl")
        return 0;

    char buf[4096];
    for (;;) {
        ssize_t n = L.kind == LINK_DATAGRAM ? recv(L.rfd, buf, sizeof(buf), 0)
                                            : read(L.rfd, buf, sizeof(buf));
        if (n <= 0)
            return 0;
        std::string reply;
        if (mode == "args") {
            reply = "argc=" + std::to_string(argc);
            for (int i = 0; i < argc; i++)
                reply += std::string("|") + argv[i];
            reply += "\n";
        } else if (mode == "fds") {
            reply = openDescriptors() + "\n";
        } else {
            reply.assign(buf, (size_t)n);
        }
        if (!sendText(L, reply))
            return 0;
    }
}
