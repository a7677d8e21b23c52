/*
 * Parsing of the server's command line into the option variables.
 */
#include "runtime/cmdline.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"

/* The default ports named in the usage text. */
#define USAGE_HTTP_PORT 3128
#define USAGE_ICP_PORT 3130

// One "-k" word and what it selects. A sig of zero or more is the number handed back for sending,
// so 0 counts as a signal too, while a negative one marks the word that sends nothing.
struct KWordEntry {
    const char *word;
    int sig; /* -1 for "parse" */
};

// The first match wins, so the order decides between words with a common start. Only "reconfigure"
// and "rotate" share a first letter; a new word placed ahead of another can take over its
// abbreviations.
static const KWordEntry kWords[] = {
    {"reconfigure", SIGHUP}, {"rotate", SIGUSR1},   {"debug", SIGUSR2}, {"shutdown", SIGTERM},
    {"interrupt", SIGINT},   {"kill", SIGKILL},     {"check", 0},       {"parse", -1},
};

int cmdlineKWord(const char *arg, int *sig)
{
    size_t len = strlen(arg);
    // A comparison of zero characters matches any word, so without this test an empty argument
    // would select "reconfigure".
    if (len == 0)
        return KWORD_NONE;
    for (const KWordEntry &k : kWords) {
        // Only the argument's own length is compared, which lets "shut" match "shutdown". An
        // argument longer than the word fails at the word's terminating zero: "killx" differs from
        // "kill" at the fifth character.
        if (strncmp(arg, k.word, len) != 0)
            continue;
        // *sig is left untouched here, so a caller may read it only after KWORD_SIGNAL.
        if (k.sig < 0)
            return KWORD_PARSE;
        *sig = k.sig;
        return KWORD_SIGNAL;
    }
    return KWORD_NONE;
}

void usage(void)
{
    // The four conversions are filled in the order of the text: program name, HTTP port,
    // configuration file, ICP port. A line added with a conversion needs its argument at the same
    // place in the list.
    fprintf(stderr,
            "Usage: %s [-dhsvzCDFNRVYX] [-f config-file] [-[au] port] [-k signal]\n"
            "       -a port   Specify HTTP port number (default: %d).\n"
            "       -d level  Write debugging to stderr also.\n"
            "       -f file   Use given config-file instead of\n"
            "                 %s\n"
            "       -h        Print help message.\n"
            "       -k reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse\n"
            "                 Parse configuration file, then send signal to \n"
            "                 running copy (except -k parse) and exit.\n"
            "       -s        Enable logging to syslog.\n"
            "       -u port   Specify ICP port number (default: %d), disable with 0.\n"
            "       -v        Print version.\n"
            "       -z        Create swap directories\n"
            "       -C        Do not catch fatal signals.\n"
            "       -D        Disable initial DNS tests.\n"
            "       -F        Foreground fast store rebuild.\n"
            "       -N        No daemon mode.\n"
            "       -R        Do not set REUSEADDR on port.\n"
            "       -V        Virtual host httpd-accelerator.\n"
            "       -X        Force full debugging.\n"
            "       -Y        Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.\n",
            programName, USAGE_HTTP_PORT, defaultConfigFile, USAGE_ICP_PORT);
    exit(1);
}

void parseCommandLine(int argc, char **argv)
{
    int c;
    // A colon marks a required argument; the two after "m" make it optional, taken only when
    // attached, as in "-mfoo". For an unknown letter or a missing argument getopt returns '?',
    // which ends in usage().
    while ((c = getopt(argc, argv, "CDFNRSVYXa:d:f:hk:m::su:vz?")) != -1) {
        switch (c) {
        case 'C':
            catchSignals = 0;
            break;
        case 'D':
            dnsTestsEnabled = 0;
            break;
        case 'F':
            foregroundRebuild = 1;
            break;
        case 'N':
            noDaemon = 1;
            break;
        case 'R':
            reuseAddress = 0;
            break;
        case 'S':
            storeDoubleCheck = 1;
            break;
        case 'V':
            acceleratorVirtualHost = 1;
            break;
        case 'X':
            debugToggleSignal(0);
            debugToggleRun();
            break;
        case 'Y':
            reloadHitOnly = 1;
            break;
        case 'a':
            httpPortOverride = atoi(optarg);
            break;
        case 'd':
            debugToStderr = atoi(optarg);
            break;
        case 'f':
            // The variable owns a heap copy, so the earlier name is released before a repeated
            // "-f" replaces it.
            xfree(configFileName);
            configFileName = xstrdup(optarg);
            break;
        case 'k': {
            int sig = -1;
            switch (cmdlineKWord(optarg, &sig)) {
            case KWORD_SIGNAL:
                signalToSend = sig;
                break;
            case KWORD_PARSE:
                parseOnly = 1;
                break;
            default:
                // usage() does not return, so signalToSend never receives the initial -1.
                usage();
            }
            break;
        }
        case 'm':
            // optarg is null when "-m" stands alone, hence the two messages.
            if (optarg)
                fatalPrintf("-m%s: memory allocation tracing is not available in this build",
                            optarg);
            fatal("-m: memory allocation debugging is not available in this build");
        case 's':
            break;
        case 'u':
            icpPortOverride = atoi(optarg);
            // A negative number becomes 0, the value that the usage text gives for disabling ICP:
            // "-5" is stored as 0.
            if (icpPortOverride < 0)
                icpPortOverride = 0;
            break;
        case 'v':
            printf("Brelk Cache: Version %s\n", versionString);
            // Options take effect as they are met, so "-v" ahead of a bad option still exits with
            // status 0, and behind it is never reached.
            exit(0);
        case 'z':
            createSwapDirs = 1;
            break;
        // Asking for help takes the same way out as an error: text on stderr and status 1.
        case 'h':
        case '?':
        default:
            usage();
        }
    }
}
