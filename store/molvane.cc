/*
 * The unlink helper client: hands the removal of swap files to the helper
 * program over a pipe, one path per line, and counts its one-line answers.
 * The paths of outstanding requests are remembered in order, so that the
 * cache directories can keep their numbers reserved until the answer.
 */
#include "store/molvane.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "config/cache_cf.h"
#include "lib/util.h"
#include "runtime/StatCounters.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/ipc.h"
#include "runtime/tools.h"

/* Longest request line, newline included. */
#define MOLVANE_PATH_MAX 260
/* Bytes of answers read per request at most. */
#define MOLVANE_READ_SZ 511
/* Wait before a request while the queue is full. */
static const long MOLVANE_QUEUE_WAIT_USEC = 100000;

static int molvane_wfd = -1;
static int molvane_rfd = -1;
static int queuelen = 0;

/* The outstanding requests in order, and how many are outstanding per path. */
static std::deque<std::string> *molvaneQueue = NULL;
static std::unordered_map<std::string, int> *molvanePending = NULL;
static MolvaneAnsweredHook *molvaneAnsweredHook = NULL;

static void molvaneQueueInit(void)
{
    if (!molvaneQueue) {
        molvaneQueue = new std::deque<std::string>();
        molvanePending = new std::unordered_map<std::string, int>();
    }
}

/* One request is answered (or known to be over): forget it, then tell the
 * cache directories. */
static void molvaneAnswered(void)
{
    if (queuelen > 0)
        queuelen--;
    if (!molvaneQueue || molvaneQueue->empty())
        return;
    std::string path = molvaneQueue->front();
    molvaneQueue->pop_front();
    auto it = molvanePending->find(path);
    if (it != molvanePending->end() && --it->second <= 0)
        molvanePending->erase(it);
    if (molvaneAnsweredHook)
        molvaneAnsweredHook(path.c_str());
}

/* The helper has gone: its outstanding requests will never be answered, so
 * the server removes those files itself. */
static void molvaneHelperGone(void)
{
    while (molvaneQueue && !molvaneQueue->empty()) {
        safeunlink(molvaneQueue->front().c_str(), 1);
        molvaneAnswered();
    }
    queuelen = 0;
}

static void molvaneReadAnswers(void)
{
    char buf[MOLVANE_READ_SZ];
    ssize_t x = read(molvane_rfd, buf, sizeof(buf));
    if (x == 0) {
        molvaneHelperGone();
        return;
    }
    if (x < 0)
        return;
    for (ssize_t i = 0; i < x; i++) {
        if (buf[i] == '\n' && queuelen > 0)
            molvaneAnswered();
    }
}

void molvaneStart(void)
{
    const char *args[3] = {"(molvane)", NULL, NULL};
    int rfd = -1;
    int wfd = -1;
    molvaneQueueInit();
    /* Requests of an earlier helper will never be answered now. */
    molvaneHelperGone();
    int x = ipcCreate(IPC_FIFO, Config.molvane_program, args, "molvane", &rfd, &wfd);
    if (x < 0)
        fatal("Failed to create molvane subprocess");
    /* ipcCreate has already read the helper's greeting: it is reading its
     * requests, so no pause is needed before the first one. */
    molvane_wfd = wfd;
    molvane_rfd = rfd;
    fd_describe(molvane_wfd, "brelk -> molvane");
    fd_describe(molvane_rfd, "molvane -> brelk");
    commSetTimeout(molvane_rfd, -1, NULL, NULL);
    commSetTimeout(molvane_wfd, -1, NULL, NULL);
    commSetNonBlocking(molvane_rfd);
    debug(12, 1)("Molvane pipe opened on FD %d\n", molvane_wfd);
}

void molvaneUnlink(const char *path)
{
    if (molvane_wfd < 0) {
        warnOrDump("molvaneUnlink: molvane_wfd < 0");
        safeunlink(path, 0);
        return;
    }
    if (queuelen >= MOLVANE_QUEUE_LIMIT && molvane_rfd >= 0 && molvane_rfd < FD_SETSIZE) {
        fd_set R;
        FD_ZERO(&R);
        FD_SET(molvane_rfd, &R);
        struct timeval to = {0, MOLVANE_QUEUE_WAIT_USEC};
        select(molvane_rfd + 1, &R, NULL, NULL, &to);
    }
    if (queuelen > 0)
        molvaneReadAnswers();
    size_t l = strlen(path);
    xassert(l < MOLVANE_PATH_MAX);
    /* A newline would split the request in two and make the helper remove
     * another file; such a path is removed here instead. */
    if (memchr(path, '\n', l) != NULL) {
        safeunlink(path, 0);
        return;
    }
    char buf[MOLVANE_PATH_MAX + 1];
    memcpy(buf, path, l);
    buf[l] = '\n';
    buf[l + 1] = '\0';
    ssize_t x = write(molvane_wfd, buf, l + 1);
    if (x < 0) {
        debug(50, 1)("molvaneUnlink: write FD %d failed: %s\n", molvane_wfd, xstrerror());
        if (errno == EPIPE)
            molvaneHelperGone();
        safeunlink(path, 0);
        return;
    }
    if ((size_t)x < l + 1) {
        debug(50, 1)("molvaneUnlink: FD %d only wrote %d of %d bytes\n", molvane_wfd, (int)x, (int)(l + 1));
        safeunlink(path, 0);
        return;
    }
    statCounter.unlink.requests++;
    queuelen++;
    molvaneQueueInit();
    molvaneQueue->push_back(path);
    (*molvanePending)[path]++;
}

void molvaneStop(void)
{
    xassert(molvane_wfd > -1);
    debug(12, 1)("Closing molvane pipe on FD %d\n", molvane_wfd);
    file_close(molvane_wfd);
    if (molvane_rfd != molvane_wfd)
        file_close(molvane_rfd);
    molvane_wfd = -1;
    molvane_rfd = -1;
}

int molvaneQueueLength(void)
{
    return queuelen;
}

int molvaneUnlinkPending(const char *path)
{
    if (!molvanePending)
        return 0;
    return molvanePending->count(path) ? 1 : 0;
}

void molvaneSetAnsweredHook(MolvaneAnsweredHook *hook)
{
    molvaneAnsweredHook = hook;
}
