/*
 * Program entry of the brelk server: the start-up order of every module, the
 * watchdog parent that restarts a dying server, the one-shot "-k" and "-z"
 * commands, the main loop, and the reconfigure, rotate and shutdown
 * sequences that the operator's signals request. The whole order of these
 * sequences lives here.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/client_side.h"
#include "config/cache_cf.h"
#include "configure/cf_reader.h"
#include "forward/forward.h"
#include "forward/pconn.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/url.h"
#include "lib/util.h"
#include "lookup/asn.h"
#include "lookup/authenticate.h"
#include "lookup/dns.h"
#include "lookup/fqdncache.h"
#include "lookup/helper.h"
#include "lookup/ident.h"
#include "lookup/ipcache.h"
#include "lookup/redirect.h"
#include "manager/cache_manager.h"
#include "manager/stat.h"
#include "origins/protocols.h"
#include "pages/errorpage.h"
#include "pages/mime.h"
#include "peering/access_log.h"
#include "peering/client_db.h"
#include "peering/htcp.h"
#include "peering/icmp.h"
#include "peering/icp_v2.h"
#include "peering/neighbors.h"
#include "peering/net_db.h"
#include "peering/peer_select.h"
#include "peering/send_announce.h"
#include "peering/store_digest.h"
#include "runtime/cbdata.h"
#include "runtime/cmdline.h"
#include "runtime/comm.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "runtime/quelmar_registry.h"
#include "runtime/tools.h"
#include "runtime/useragent.h"
#include "store/molvane.h"
#include "store/refresh.h"
#include "store/store.h"
#include "store/store_clean.h"
#include "store/store_dir.h"
#include "store/store_log.h"
#include "store/store_rebuild.h"
#include "store/store_swapin.h"

extern char **environ;

/* Select failures in a row (time-outs between them do not count) that end
 * the process. */
#define MAX_SELECT_ERRORS 10
/* The watchdog: a child that lived at most this many seconds was a short run;
 * this many short runs in a row end the watchdog; seconds between runs. */
#define WATCHDOG_SHORT_RUN 9
#define WATCHDOG_MAX_SHORT_RUNS 5
#define WATCHDOG_RESTART_DELAY 3
/* argv[0] of the server child; its leading "(" tells the child that it is
 * one. */
#define WATCHDOG_CHILD_NAME "(brelk)"
/* What a "-k" command that ends before its signal is sent says in place of
 * the abnormal end, which would read as the running server's death. */
#define SIGNAL_NOT_SENT_NOTE "no signal sent: the running server is unchanged"

static void BrelkShutdown(void *unused);

/* The descriptor of the cache log entered in fd_table; it follows each
 * reopening of the log. */
static int mainLogFd = -1;

static void mainNoteLogDescriptor(void)
{
    int fd = (debug_log && debug_log != stderr) ? fileno(debug_log) : -1;
    if (fd == mainLogFd)
        return;
    if (mainLogFd > 2)
        fd_close(mainLogFd);
    mainLogFd = fd;
    if (fd > 2)
        fd_open(fd, FD_LOG, Config.cache_log);
}

/* A closed standard descriptor would be handed out by the next open, and
 * output meant for the terminal would land in a socket or a file. */
static void mainOpenStandardDescriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int nfd = open("/dev/null", O_RDWR);
        if (nfd >= 0 && nfd != fd) {
            dup2(nfd, fd);
            close(nfd);
        }
    }
}

/* Makes a relative configuration file name absolute: the server reads the
 * file again at each reconfigure, by then in coredump_dir, where the name
 * would mean another file or none. Left as it is when the current directory
 * cannot be read. */
static void mainAbsoluteConfigFileName(void)
{
    if (configFileName[0] == '/')
        return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return;
    size_t size = strlen(cwd) + 1 + strlen(configFileName) + 1;
    char *path = static_cast<char *>(xmalloc(size));
    snprintf(path, size, "%s/%s", cwd, configFileName);
    xfree(configFileName);
    configFileName = path;
}

static void mainSetAddress(struct in_addr *a, const char *text)
{
    memset(a, 0, sizeof(*a));
    inetAddrSafe(text, a);
}

/* Working directory: "coredump_dir" when it is set and usable. */
static void setWorkingDirectory(void)
{
    if (Config.coredump_dir) {
        if (chdir(Config.coredump_dir) == 0) {
            debug(0, 1)("Set Current Directory to %s\n", Config.coredump_dir);
            return;
        }
        debug(50, 0)("chdir: %s: %s\n", Config.coredump_dir, xstrerror());
    }
    if (!Config.cache_effective_user) {
        char dir[PATH_MAX];
        if (getcwd(dir, sizeof(dir)))
            debug(0, 1)("Current Directory is %s\n", dir);
    }
}

/* The neighbours are opened on the outgoing ICP socket unless the cache only
 * accelerates. */
static void mainOpenNeighbours(void)
{
    if (theOutIcpConnection < 0)
        return;
    if (!Config2.accel_on || Config.onoff.httpd_accel_with_proxy) {
        neighborsOpen(theOutIcpConnection);
    } else {
        debug(1, 1)("ICP port disabled in httpd_accelerator mode\n");
    }
}

/* Opens the listening sockets and starts what works over them or on the
 * neighbours: the same at start-up and after a reconfigure. */
static void mainOpenSocketsAndPeers(void)
{
    clientOpenHttpPorts();
    icpConnectionsOpen();
    htcpInit();
    clientdbInit();
    icmpOpen();
    netdbInit();
    asnInit();
    peerSelectInit();
    mainOpenNeighbours();
}

/* A second server on the pid file of a running one would start its helpers
 * and rebuild the cache directories under the running server before failing
 * on the ports; it stops before any of that. holder is the running server's
 * pid, or -1 when its pid file names none yet. */
static void mainRefuseSecondServer(int holder)
{
    if (holder == 0)
        return;
    if (holder > 0)
        fprintf(stderr, "%s is already running, process %d\n", programName, holder);
    else
        fprintf(stderr, "%s is already running\n", programName);
    exit(1);
}

/* The one-time start-up of every module, in order. */
static void serverInitialize(void)
{
    if (catchSignals) {
        signalInstall(SIGSEGV, deathSignal, 0);
        signalInstall(SIGBUS, deathSignal, 0);
    }
    signalInstall(SIGPIPE, SIG_IGN, 0);
    signalInstall(SIGCHLD, childReapSignal, 0);

    leave_suid();
    /* Taken as the user the server runs as, so that pidFileWrite can write
     * the file it creates. */
    mainRefuseSecondServer(pidFileLock());
    if (pidFileLockDescriptor() >= 0)
        fd_open(pidFileLockDescriptor(), FD_FILE, Config.pid_filename);

    xassert(Config.Port.http);
    if (httpPortOverride != 1)
        Config.Port.http->i = (unsigned short)httpPortOverride;
    if (icpPortOverride != 1)
        Config.Port.icp = (unsigned short)icpPortOverride;

    debugInit(Config.cache_log, Config.debug_options);
    mainNoteLogDescriptor();

    debug(1, 0)("Starting Brelk Cache version %s for %s...\n", versionString, buildPlatform);
    debug(1, 1)("Process ID %d\n", (int)getpid());
    debug(1, 1)("With %d file descriptors available\n", Brelk_MaxFD);

    /* Modules. */
    ipcache_init();
    fqdncacheInit();
    dnsInit();
    redirectInit();
    authenticateInit();
    useragentOpenLog();
    httpHeaderInitModule();
    httpReplyInitModule();
    errorInitialize();
    accessLogOpen();
    identInit();
    molvaneStart();
    urlInitialize();
    quelmarInit();
    statInit();
    storeInit();
    setWorkingDirectory();
    mimeInit(Config.mime_table);
    pconnInit();
    quelmarRegister("events", "Event Queue", eventDump, 0, 1);
    refreshInit();
    fwdInit();
    protocolsInit();

    mainOpenSocketsAndPeers();

    pidFileWrite();

    signalInstall(SIGUSR1, rotateSignal, 0);
    signalInstall(SIGUSR2, debugToggleSignal, 0);
    signalInstall(SIGHUP, reconfigureSignal, 0);
    signalInstall(SIGTERM, shutdownSignal, 0);
    signalInstall(SIGINT, shutdownSignal, 0);

    debug(1, 1)("Ready to serve requests.\n");

    eventAdd("storeMaintain", storeMaintainSwapSpace, nullptr, 1.0, 1);
    eventAdd("storeDirClean", storeDirClean, nullptr, 15.0, 1);
    if (Config.onoff.announce) {
        eventAdd("start_announce", start_announce, nullptr, ANNOUNCE_FIRST_DELAY, 1);
    }
    eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
    eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 15.0, 1);

    configured_once = 1;
}

/* Reconfigure: close what depends on the configuration, read it again, and
 * start those parts again. The store, the memory pools, the queued events
 * and the access, store and user-agent logs stay; the "-a" and "-u" port
 * overrides are not applied again. */
static void serverReconfigure(void)
{
    debug(1, 1)("Restarting Brelk Cache (version %s)...\n", versionString);
    reconfiguring = 1;

    /* the HTTP ports stay open: clientOpenHttpPorts keeps those the new
     * configuration still names */
    icpConnectionShutdown();
    htcpStopIncoming();
    icmpClose();
    asnFreeMemory();
    icpConnectionClose();
    htcpCloseSockets();
    dnsShutdown();
    redirectShutdown();
    authenticateShutdown();
    storeDirCloseSwapLogs();
    errorFreeAll();

    parseConfigFile(configFileName);
    debugInit(Config.cache_log, Config.debug_options);
    mainNoteLogDescriptor();

    ipcache_restart();
    fqdncacheReconfigure();
    errorInitialize();
    dnsInit();
    redirectInit();
    authenticateInit();
    mainOpenSocketsAndPeers();
    storeDirOpenSwapLogs();
    pidFileWrite();

    debug(1, 1)("Ready to serve requests.\n");
    reconfiguring = 0;
}

/* Rotate the logs and write clean swap logs. */
static void mainRotate(void)
{
    icmpClose();
    debugLogRotate();
    mainNoteLogDescriptor();
    storeDirWriteCleanLogs(1);
    storeLogRotate();
    accessLogRotate();
    useragentRotateLog();
    icmpOpen();
}

/* First stage of the shutdown: no new work, active transfers go on until the
 * event "BrelkShutdown". */
static void mainBeginShutdown(void)
{
    int wait = shutdownRequested > 0 ? Config.shutdown_lifetime : 0;
    if (wait < 0)
        wait = 0;
    debug(1, 1)("Preparing for shutdown after %d requests\n", statCounter.client_http.requests);
    debug(1, 1)("Waiting %d seconds for active connections to finish\n", wait);
    shutdownRequested = 0;
    shutting_down = 1;
    clientCloseHttpPorts();
    pconnCloseAll();
    icpConnectionShutdown();
    htcpStopIncoming();
    icmpClose();
    asnFreeMemory();
    dnsShutdown();
    redirectShutdown();
    authenticateShutdown();
    eventAdd("BrelkShutdown", BrelkShutdown, nullptr, (double)wait + 1.0, 1);
}

/* The normal end of the process. */
static void BrelkShutdown(void *)
{
    debug(1, 1)("Shutting down...\n");
    pidFileRemove();
    icpConnectionClose();
    htcpCloseSockets();
    serverSocketsRelease();
    commCloseAllSockets();
    /* helpers stopped while busy have had the whole grace time to answer */
    helperCloseStoppedServers();
    molvaneStop();
    storeDirWriteCleanLogs(0);
    /* the swap files kept open for hits are no descriptors left open */
    storeSwapFileForgetAll();
    rusageReport();
    storeLogClose();
    accessLogClose();
    useragentLogClose();
    file_close(0);
    file_close(1);
    file_close(2);
    fdLogOpen();
    diskDropQueuedWrites();
    fdFreeTable();
    memClean();
    debug(1, 1)("Brelk Cache (Version %s): Exiting normally.\n", versionString);
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = nullptr;
    exit(0);
}

/* Acts on at most one operator request per turn, in this priority. Each
 * flag is cleared before its action, so a request that arrives while the
 * action runs is kept for the next turn; once the shutdown has begun, new
 * requests are ignored. */
static void mainHandleRequests(void)
{
    if (shutting_down) {
        reconfigureRequested = 0;
        rotateRequested = 0;
        shutdownRequested = 0;
        return;
    }
    if (reconfigureRequested) {
        reconfigureRequested = 0;
        serverReconfigure();
    } else if (rotateRequested) {
        rotateRequested = 0;
        mainRotate();
    } else if (shutdownRequested) {
        mainBeginShutdown();
    }
}

[[noreturn]] static void mainLoop(void)
{
    int errcount = 0;
    for (;;) {
        debugToggleRun();
        mainNoteLogDescriptor();
        mainHandleRequests();
        eventRun();
        int delay = eventNextDelay();
        if (delay < 0)
            delay = 0;
        switch (comm_select(delay)) {
        case COMM_OK:
            errcount = 0;
            break;
        case COMM_TIMEOUT:
            break;
        case COMM_ERROR:
            errcount++;
            debug(1, 0)("Select loop Error. Retry %d\n", errcount);
            if (errcount == MAX_SELECT_ERRORS)
                fatalDump("Select Loop failed!");
            break;
        case COMM_SHUTDOWN:
            BrelkShutdown(nullptr);
            break;
        default:
            fatalDump("MAIN: Internal error -- this should never happen.");
        }
    }
}

/* "-k": sends the chosen signal to the copy named by the pid file. */
[[noreturn]] static void signalRunningCopy(void)
{
    debug_log = stderr;
    int pid = pidFileRead();
    if (pid <= 1) {
        fprintf(stderr, "%s: ERROR: No running copy\n", programName);
        exit(1);
    }
    if (kill(pid, signalToSend) == 0)
        exit(0);
    if (signalToSend == 0 && errno == EPERM)
        exit(0);
    int xerrno = errno;
    fprintf(stderr, "%s: ERROR: Could not send ", programName);
    fprintf(stderr, "signal %d to process %d: %s\n", signalToSend, pid, strerror(xerrno));
    exit(1);
}

static void watchdogReport(pid_t pid, int status)
{
    if (WIFEXITED(status))
        printf("Brelk Parent: child process %d exited with status %d\n", (int)pid,
               WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        printf("Brelk Parent: child process %d exited due to signal %d\n", (int)pid,
               WTERMSIG(status));
    else
        printf("Brelk Parent: child process %d exited\n", (int)pid);
    fflush(stdout);
}

/* Closes every inherited descriptor from first up: in one call, since the
 * limit may allow a million; one by one up to Brelk_MaxFD on a kernel
 * without close_range. */
static void mainCloseDescriptorsFrom(int first)
{
    if (close_range((unsigned int)first, ~0u, 0) == 0)
        return;
    for (int fd = Brelk_MaxFD; fd >= first; fd--)
        close(fd);
}

/* The watchdog parent: runs the server as a child, again and again. Returns
 * at once in the child. */
static void watchdogRun(char **argv)
{
    if (argv[0][0] == '(')
        return;
    mainCloseDescriptorsFrom(3);
    /* The child is this very program, whatever PATH says. */
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    int by_path = n <= 0;
    if (by_path)
        xstrncpy(self, argv[0], sizeof(self));
    else
        self[n] = '\0';
    argv[0] = const_cast<char *>(WATCHDOG_CHILD_NAME);

    int failcount = 0;
    for (;;) {
        pid_t pid = -1;
        int rc = by_path ? posix_spawnp(&pid, self, nullptr, nullptr, argv, environ)
                         : posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
        if (rc != 0) {
            printf("spawnlp-execvp failed: %s\n", strerror(rc));
            pid = -1;
        } else {
            printf("Brelk Parent: child process %d started\n", (int)pid);
        }
        fflush(stdout);
        time_t start = time(nullptr);
        signal(SIGINT, SIG_IGN);
        int status = 0;
        pid_t ended = -1;
        if (pid > 0) {
            while ((ended = waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        time_t stop = time(nullptr);
        if (ended > 0)
            watchdogReport(ended, status);
        if (stop - start <= WATCHDOG_SHORT_RUN)
            failcount++;
        else
            failcount = 0;
        if (failcount == WATCHDOG_MAX_SHORT_RUNS) {
            printf("Exiting due to repeated, frequent failures\n");
            fflush(stdout);
            exit(1);
        }
        if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            exit(0);
        signal(SIGINT, SIG_DFL);
        sleep(WATCHDOG_RESTART_DELAY);
    }
}

int main(int argc, char **argv)
{
    mainOpenStandardDescriptors();
    debug_log = stderr;

    if (Brelk_MaxFD > BRELK_MAXFD_LIMIT)
        Brelk_MaxFD = BRELK_MAXFD_LIMIT;
    mainSetAddress(&addr_loopback, loopbackAddressText);
    mainSetAddress(&addr_any, "0.0.0.0");
    mainSetAddress(&addr_none, "255.255.255.255");

    currentTimeUpdate();
    startTime = currentTime;

    allocationFailureHook = fatalDump;
    fatalAddHook(storeDirDeathHook);
    storeSetIndexHook(storeDigestInit);
    storeRebuildSetDoneHook(storeDigestNoteStoreReady);

    parseCommandLine(argc, argv);
    if (!configFileName)
        configFileName = xstrdup(defaultConfigFile);
    mainAbsoluteConfigFileName();

    xassert(!configured_once);

    cbdataInit();
    quelmarRegister("cbdata", "Callback Data Registry Contents", cbdataReport, 0, 1);
    memInit();
    quelmarRegister("mem", "Memory Utilization", memStats, 0, 1);

    if (signalToSend >= 0 && !parseOnly)
        fatalSetCommandNote(SIGNAL_NOT_SENT_NOTE);
    int unrecognised = parseConfigFile(configFileName);
    if (parseOnly)
        return unrecognised > 255 ? 255 : unrecognised;
    if (signalToSend >= 0)
        signalRunningCopy();
    if (createSwapDirs) {
        leave_suid();
        debug(0, 0)("Creating Swap Directories\n");
        storeCreateSwapDirectories();
        return 0;
    }

    /* Before the watchdog, which would start the refused server again and
     * again. */
    mainRefuseSecondServer(pidFileLockHolder());
    if (!noDaemon)
        watchdogRun(argv);

    setMaxFD();
    if (catchSignals)
        mainCloseDescriptorsFrom(3);
    commInitDescriptors();
    commSelectInit();
    quelmarRegister("comm_incoming", "comm_incoming() stats", commIncomingStatsPage, 0, 1);
    fd_open(0, FD_LOG, "stdin");
    fd_open(1, FD_LOG, "stdout");
    fd_open(2, FD_LOG, "stderr");

    serverInitialize();
    mainLoop();
}
