/*
 * The descriptor table: the entries of every descriptor the server uses, the
 * count of open ones and the highest, and the reserve of free descriptors
 * below which no new client connection is accepted.
 */
#include "runtime/fd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/util.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

const char *fdTypeNames[] = {"None", "Log", "File", "Socket", "Pipe", "Unknown"};

fd_entry *fd_table = nullptr;
int Open_FD_Count = 0;
int Biggest_Open_FD = -1;
int Opening_FD_Count = 0;
int Reserved_FD_Count = 0;

/* The hooks fd_close calls, in the order they were added. */
static FdFreedHook *freedHooks[FD_FREED_HOOKS_MAX];
static int freedHookCount = 0;

/* Largest reserve the server keeps: this much below the descriptor limit plus
 * the margin, so that some descriptors are always usable. */
#define FD_RESERVE_FLOOR 20

void commInitDescriptors(void)
{
    xassert(Brelk_MaxFD > 0 && Brelk_MaxFD <= BRELK_MAXFD_CEILING);
    fd_table = static_cast<fd_entry *>(xcalloc(Brelk_MaxFD, sizeof(fd_entry)));
    Reserved_FD_Count = std::min(100, Brelk_MaxFD / 4);
}

/* Keeps Biggest_Open_FD right when fd opens or closes. */
static void fdUpdateBiggest(int fd, int opening)
{
    if (fd < Biggest_Open_FD)
        return;
    xassert(fd < Brelk_MaxFD);
    if (fd > Biggest_Open_FD) {
        xassert(opening);
        Biggest_Open_FD = fd;
        return;
    }
    xassert(!opening);
    while (Biggest_Open_FD >= 0 && !fd_table[Biggest_Open_FD].flags.open)
        Biggest_Open_FD--;
}

static void fdCallFreedHooks(void);

void fd_open(int fd, fd_type_t type, const char *desc)
{
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->flags.open) {
        debug(51, 1)("WARNING: Closing open FD %4d\n", fd);
        fd_close(fd);
        xassert(!F->flags.open);
    }
    debug(51, 3)("fd_open FD %d %s\n", fd, desc ? desc : "");
    F->type = type;
    F->flags.open = 1;
    fdUpdateBiggest(fd, 1);
    if (desc)
        xstrncpy(F->description, desc, FD_DESC_SZ);
    Open_FD_Count++;
}

void fd_close(int fd)
{
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->type == FD_FILE) {
        xassert(F->read_handler == NULL);
        xassert(F->write_handler == NULL);
    }
    debug(51, 3)("fd_close FD %d %s\n", fd, F->description);
    F->flags.open = 0;
    fdUpdateBiggest(fd, 0);
    Open_FD_Count--;
    commSelectForget(fd);
    *F = fd_entry{};
    if (freedHookCount > 0)
        fdCallFreedHooks();
}

static int fdFreedHookIndex(FdFreedHook *hook)
{
    for (int i = 0; i < freedHookCount; i++) {
        if (freedHooks[i] == hook)
            return i;
    }
    return -1;
}

/* A hook may add or remove hooks: each of those set now is called unless
 * it was removed by one called before it. */
static void fdCallFreedHooks(void)
{
    FdFreedHook *hooks[FD_FREED_HOOKS_MAX];
    const int n = freedHookCount;
    std::copy(freedHooks, freedHooks + n, hooks);
    for (int i = 0; i < n; i++) {
        if (fdFreedHookIndex(hooks[i]) >= 0)
            hooks[i]();
    }
}

void fdAddFreedHook(FdFreedHook *hook)
{
    if (fdFreedHookIndex(hook) >= 0)
        return;
    xassert(freedHookCount < FD_FREED_HOOKS_MAX);
    freedHooks[freedHookCount++] = hook;
}

void fdRemoveFreedHook(FdFreedHook *hook)
{
    const int i = fdFreedHookIndex(hook);
    if (i < 0)
        return;
    std::copy(freedHooks + i + 1, freedHooks + freedHookCount, freedHooks + i);
    freedHookCount--;
}

void fd_describe(int fd, const char *desc)
{
    xassert(fd >= 0);
    xassert(fd < Brelk_MaxFD);
    xstrncpy(fd_table[fd].description, desc, FD_DESC_SZ);
}

void fd_count_bytes(int fd, int len, int type)
{
    if (len < 0)
        return;
    fd_entry *F = &fd_table[fd];
    xassert(type == FD_READ || type == FD_WRITE);
    if (type == FD_READ)
        F->bytes_read += len;
    else
        F->bytes_written += len;
}

int fdFreeCount(void)
{
    return Brelk_MaxFD - Open_FD_Count - Opening_FD_Count;
}

void fdRaiseReserve(void)
{
    int x = std::min(25, Brelk_MaxFD / 16);
    int wanted = Brelk_MaxFD - Open_FD_Count + x;
    if (wanted <= Reserved_FD_Count)
        return;
    int limit = Brelk_MaxFD - FD_RESERVE_FLOOR - x;
    if (wanted > limit) {
        debug(51, 0)("WARNING: This machine has a serious shortage of filedescriptors.\n");
        wanted = limit;
        if (wanted <= Reserved_FD_Count)
            return; /* never lowered, also with a tiny descriptor limit */
    }
    debug(51, 0)("Reserved FD adjusted from %d to %d due to failures\n", Reserved_FD_Count,
                 wanted);
    Reserved_FD_Count = wanted;
}

void fdLogOpen(void)
{
    int logfd = debug_log ? fileno(debug_log) : -1;
    /* Nothing above Biggest_Open_FD is open; the table may be far larger. */
    for (int i = 0; i <= Biggest_Open_FD; i++) {
        const fd_entry *F = &fd_table[i];
        if (!F->flags.open || i == logfd)
            continue;
        const char *state = "";
        if (F->bytes_read && F->bytes_written)
            state = "READ/WRITE";
        else if (F->bytes_read)
            state = "READING";
        else if (F->bytes_written)
            state = "WRITING";
        debug(51, 1)("Open FD %-10s %4d %s\n", state, i, F->description);
    }
}

void fdFreeTable(void)
{
    xfree(fd_table);
    fd_table = nullptr;
}
