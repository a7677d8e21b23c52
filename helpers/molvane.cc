/*
 * molvane: the unlink helper. Started by the server on two pipes; argument 1
 * is " R W PR PW". It greets on W, then reads one path per line from R,
 * removes that file, and answers each request with one line on W, in order,
 * unbuffered. It ends when its input ends.
 *
 * Answer lines: "OK\n" when the file was removed, "ERR <errno>\n" otherwise.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ipc.h"

/* Longest request line the server sends, newline included; a longer line is
 * answered without removing anything. */
static const size_t MOLVANE_LINE_MAX = 4096;

static int writeAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t x = write(fd, buf, len);
        if (x < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += x;
        len -= (size_t)x;
    }
    return 0;
}

/* Removes one file and writes the answer line; -1 when the answer could not
 * be written (the server has gone). A line holding a NUL byte names no file
 * of the server's and is refused. */
static int serveOne(int wfd, const char *path, size_t len, int too_long)
{
    char answer[32];
    if (too_long || path[0] == '\0' || strlen(path) != len) {
        snprintf(answer, sizeof(answer), "ERR %d\n", too_long ? ENAMETOOLONG : ENOENT);
    } else if (unlink(path) == 0) {
        snprintf(answer, sizeof(answer), "OK\n");
    } else {
        snprintf(answer, sizeof(answer), "ERR %d\n", errno);
    }
    return writeAll(wfd, answer, strlen(answer));
}

static int parseDescriptor(const char *text, char **end)
{
    errno = 0;
    long v = strtol(text, end, 10);
    if (errno != 0 || *end == text || v < 0 || v > 65535)
        return -1;
    return (int)v;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "%s: must be started by brelk\n", argc > 0 ? argv[0] : "molvane");
        return 1;
    }
    char *p = argv[1];
    int fds[4];
    for (int i = 0; i < 4; i++) {
        fds[i] = parseDescriptor(p, &p);
        if (fds[i] < 0) {
            fprintf(stderr, "molvane: bad descriptor argument '%s'\n", argv[1]);
            return 1;
        }
    }
    int rfd = fds[0];
    int wfd = fds[1];
    /* The parent's own ends must not stay open here, or the end of the
     * server's input would never be seen. */
    for (int i = 2; i < 4; i++) {
        if (fds[i] > 2 && fds[i] != rfd && fds[i] != wfd)
            close(fds[i]);
    }
    if (writeAll(wfd, helperGreeting, HELPER_GREETING_LEN) < 0)
        return 1;
    char *line = (char *)malloc(MOLVANE_LINE_MAX + 1);
    if (!line)
        return 1;
    size_t fill = 0;
    int overflow = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = read(rfd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c != '\n') {
                if (fill < MOLVANE_LINE_MAX)
                    line[fill++] = c;
                else
                    overflow = 1;
                continue;
            }
            line[fill] = '\0';
            if (serveOne(wfd, line, fill, overflow) < 0) {
                free(line);
                return 0;
            }
            fill = 0;
            overflow = 0;
        }
    }
    free(line);
    return 0;
}
