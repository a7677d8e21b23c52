/*
 * The serving side of the helper start-up convention (runtime/ipc.h) for our
 * line-protocol helpers on a stream link: the last argument "-s S -p P"
 * names the listening socket S; the helper accepts one connection on it,
 * greets, and then answers every request line with exactly one reply line,
 * in order, unbuffered. Without that argument the helper speaks on its
 * standard input and output (for trying it by hand). Header only: each
 * helper program is one source file.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/ipc.h"

struct HelperLink {
    int in_fd = 0;
    int out_fd = 1;
    std::string convention; /* "-s S -p P", or empty */
};

/* Answers one request line (without its newline); too_long says the line
 * was longer than the helper reads, and line then holds only its start. The
 * reply must not contain a line break. */
typedef std::function<std::string(const std::string &line, bool too_long)> HelperLineAnswer;

inline bool helperLinkWriteAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t x = write(fd, buf, len);
        if (x < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += x;
        len -= (size_t)x;
    }
    return true;
}

/*
 * Takes the start-up convention off the command line: returns the arguments
 * before it (argument 0 excluded) and keeps the convention text, if any, in
 * *link for helperLinkOpen.
 */
inline std::vector<std::string> helperLinkArgs(int argc, char **argv, HelperLink *link)
{
    std::vector<std::string> args;
    int last = argc - 1;
    if (argc > 1 && strncmp(argv[last], "-s", 2) == 0)
        link->convention = argv[last];
    else
        last = argc;
    for (int i = 1; i < last; i++)
        args.push_back(argv[i]);
    return args;
}

/*
 * The socket S of a convention text "-s S -p P"; false (after a message on
 * standard error) when the text is malformed. Datagram helpers exchange
 * their messages over S itself.
 */
inline bool helperLinkSocket(const char *name, const std::string &convention, int *fd)
{
    int s = -1;
    int parent_fd = -1;
    char tail;
    if (sscanf(convention.c_str(), "-s %d -p %d %c", &s, &parent_fd, &tail) != 2 || s < 0) {
        fprintf(stderr, "%s: bad start-up argument '%s'\n", name, convention.c_str());
        return false;
    }
    *fd = s;
    return true;
}

/*
 * With the convention, accepts the server's connection and greets on it;
 * without, keeps standard input and output. Returns false (after a message
 * on standard error) when the convention text is malformed or the link
 * cannot be made. A helper that cannot serve should end before this, so
 * that the server sees it fail to start.
 */
inline bool helperLinkOpen(const char *name, HelperLink *link)
{
    if (link->convention.empty())
        return true;
    int listen_fd = -1;
    if (!helperLinkSocket(name, link->convention, &listen_fd))
        return false;
    int fd;
    do {
        fd = accept(listen_fd, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "%s: accept: %s\n", name, strerror(errno));
        return false;
    }
    close(listen_fd);
    link->in_fd = link->out_fd = fd;
    if (!helperLinkWriteAll(fd, helperGreeting, HELPER_GREETING_LEN)) {
        fprintf(stderr, "%s: greeting: %s\n", name, strerror(errno));
        return false;
    }
    return true;
}

/* Calls take(line, lineno) for every line of the file at path, without its
 * line end. Returns false (after a message on standard error) when the file
 * cannot be read. */
inline bool helperLinkReadFile(const char *name, const char *path,
                               const std::function<void(std::string &line, int lineno)> &take)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: cannot read '%s': %s\n", name, path, strerror(errno));
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    int lineno = 0;
    while (getline(&buf, &cap, f) >= 0) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        take(line, ++lineno);
    }
    free(buf);
    fclose(f);
    return true;
}

/*
 * Reads request lines until the input ends and writes answer(line) and a
 * newline for each. Lines are read up to max_line bytes; the rest of a longer
 * line is skipped and the line answered as too long. Every byte of a request
 * is overwritten once it has been answered (requests may carry passwords).
 * Returns when the input ends or an answer cannot be written.
 */
inline void helperLinkServe(const HelperLink &link, size_t max_line, const HelperLineAnswer &answer)
{
    std::string line;
    line.reserve(max_line);
    bool too_long = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(link.in_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                if (line.size() < max_line)
                    line.push_back(buf[i]);
                else
                    too_long = true;
                continue;
            }
            std::string reply = answer(line, too_long) + "\n";
            explicit_bzero(line.data(), line.size());
            line.clear();
            too_long = false;
            if (!helperLinkWriteAll(link.out_fd, reply.data(), reply.size())) {
                explicit_bzero(buf, sizeof(buf));
                return;
            }
        }
        explicit_bzero(buf, sizeof(buf));
    }
    explicit_bzero(line.data(), line.size());
}
