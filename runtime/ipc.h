/*
 * Child process start: ipcCreate makes a two-way link, starts a helper
 * program on it without waiting for it, and accepts the child only after it
 * has sent the greeting line. This header is also the start-up convention
 * every helper program follows; helpers include it for helperGreeting only.
 *
 * What a helper receives and must do:
 * - IPC_TCP_SOCKET: its last argument is one text "-s S -p P": S is the
 *   descriptor of a listening stream socket (local to the host); the helper
 *   accepts one connection on S, writes helperGreeting on it and then serves
 *   requests over that connection. P is the parent's own descriptor number
 *   (informational).
 * - IPC_UDP_SOCKET: the same argument; S is a datagram socket already
 *   connected to the parent's; the helper sends helperGreeting as one
 *   datagram, then exchanges datagrams over S.
 * - IPC_FIFO: argument 1 is " R W PR PW" (a leading blank, four decimal
 *   numbers): the helper reads requests from R, writes helperGreeting and
 *   then its replies to W. PR and PW are the parent's numbers (informational).
 * The helper holds no other descriptor of the server than these and 0, 1, 2.
 */
#pragma once

/* The kind of link. */
enum ipc_type_t {
    IPC_NONE = 0,       /* passing it is an assertion */
    IPC_TCP_SOCKET = 1, /* a stream connection */
    IPC_UDP_SOCKET = 2, /* a pair of connected datagram sockets over loopback */
    IPC_FIFO = 3        /* two pipes */
};

/* The first thing a helper sends; 9 bytes, the last a newline. */
inline constexpr char helperGreeting[] = "BRELK-UP\n";
#define HELPER_GREETING_LEN 9

/* How long ipcCreate waits for the greeting, in milliseconds. */
extern int ipcGreetingTimeoutMsec;

/*
 * Starts program (a path; the program is not searched for) on a new link of
 * the given type. args is the child's argument list, argument 0 first, ended
 * by a null entry (socket kinds only; the IPC_FIFO child gets arguments of
 * its own); it is not changed. name describes the socket kinds' descriptors.
 * Blocks until the child has greeted, failed or ipcGreetingTimeoutMsec has
 * passed. On success returns the parent's write descriptor and stores the
 * parent's read and write descriptors in *rfd and *wfd (either may be none;
 * the same socket for the socket kinds): non-blocking, no time-out, marked
 * helper_link. On any failure every descriptor made for the link is closed,
 * a child already started is sent SIGTERM, *rfd and *wfd are -1 and -1 is
 * returned. The child's process id is not returned (SIGCHLD reaps it).
 */
int ipcCreate(int type, const char *program, const char *const args[], const char *name,
              int *rfd, int *wfd);
