// The command line: "-k" words by leading part, option values, and the exits
// for "-v", "-h", bad options and bad words.
#include "runtime/cmdline.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/globals.h"
#include "store/store_rebuild.h"

namespace {

TEST(CmdlineKWord, LeadingPartsSelectTheFirstMatchingWord)
{
    // The words are tried in a fixed order, so "r" means reconfigure and rotate needs at least
    // "ro". The argument may be shorter than the word but not longer, which refuses
    // "reconfigures". An empty argument would lead any word and is refused separately.
    const struct {
        const char *arg;
        int result;
        int sig;
    } cases[] = {
        {"r", KWORD_SIGNAL, SIGHUP},
        {"reconfigure", KWORD_SIGNAL, SIGHUP},
        {"ro", KWORD_SIGNAL, SIGUSR1},
        {"rotate", KWORD_SIGNAL, SIGUSR1},
        {"d", KWORD_SIGNAL, SIGUSR2},
        {"s", KWORD_SIGNAL, SIGTERM},
        {"shut", KWORD_SIGNAL, SIGTERM},
        {"i", KWORD_SIGNAL, SIGINT},
        {"k", KWORD_SIGNAL, SIGKILL},
        {"c", KWORD_SIGNAL, 0},
        {"check", KWORD_SIGNAL, 0},
        {"p", KWORD_PARSE, -1},
        {"parse", KWORD_PARSE, -1},
        {"", KWORD_NONE, -1},
        {"x", KWORD_NONE, -1},
        {"reconfigures", KWORD_NONE, -1},
        {"R", KWORD_NONE, -1},
        {"rx", KWORD_NONE, -1},
    };
    for (auto &c : cases) {
        // Starts at -1 to show that sig is written only for a signal word. "check" gives 0, which
        // is a real result and differs from -1.
        int sig = -1;
        EXPECT_EQ(cmdlineKWord(c.arg, &sig), c.result) << "'" << c.arg << "'";
        EXPECT_EQ(sig, c.sig) << "'" << c.arg << "'";
    }
}

/* Runs parseCommandLine on a fresh getopt state. */
void parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "brelk");
    args.push_back(nullptr);
    // Zero makes glibc's getopt start over completely. This is needed because one process parses
    // several command lines here.
    optind = 0;
    // The closing null pointer is not counted in argc, so one is taken off the size.
    parseCommandLine((int)args.size() - 1, const_cast<char **>(args.data()));
}

class CmdlineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The switches begin at the opposite of what their options set, so an option that did
        // nothing would be noticed.
        httpPortOverride = icpPortOverride = 1;
        debugToStderr = signalToSend = -1;
        catchSignals = dnsTestsEnabled = reuseAddress = 1;
        foregroundRebuild = noDaemon = storeDoubleCheck = acceleratorVirtualHost = 0;
        reloadHitOnly = createSwapDirs = parseOnly = 0;
        store_rebuilding = 1;
    }
};

TEST_F(CmdlineTest, FlagsAndValuesFillTheOptionVariables)
{
    parse({"-C", "-D", "-F", "-N", "-R", "-S", "-V", "-Y", "-z", "-s", "-a", "8080", "-d", "3",
           "-f", "/etc/one.conf", "-f", "/etc/two.conf", "-k", "ro"});
    EXPECT_EQ(catchSignals, 0);
    EXPECT_EQ(dnsTestsEnabled, 0);
    EXPECT_EQ(foregroundRebuild, 1);
    EXPECT_EQ(noDaemon, 1);
    EXPECT_EQ(reuseAddress, 0);
    EXPECT_EQ(storeDoubleCheck, 1);
    EXPECT_EQ(acceleratorVirtualHost, 1);
    EXPECT_EQ(reloadHitOnly, 1);
    EXPECT_EQ(createSwapDirs, 1);
    EXPECT_EQ(httpPortOverride, 8080);
    EXPECT_EQ(debugToStderr, 3);
    EXPECT_STREQ(configFileName, "/etc/two.conf") << "a later -f overrides";
    EXPECT_EQ(signalToSend, SIGUSR1);
    EXPECT_EQ(parseOnly, 0);
}

TEST_F(CmdlineTest, PortOverrides)
{
    const struct {
        const char *a, *u;
        // A negative port is stored as 0. "-5" is not read as an option because -u takes the next
        // word whatever it looks like.
        int http, icp;
    } cases[] = {{"1", "1", 1, 1}, {"3129", "0", 3129, 0}, {"80", "-5", 80, 0}, {"1", "3131", 1, 3131}};
    for (auto &c : cases) {
        parse({"-a", c.a, "-u", c.u});
        EXPECT_EQ(httpPortOverride, c.http) << c.a;
        EXPECT_EQ(icpPortOverride, c.icp) << c.u;
    }
}

TEST_F(CmdlineTest, KParseAndKCheck)
{
    parse({"-k", "parse"});
    EXPECT_EQ(parseOnly, 1);
    // Parsing only sends nothing, so the signal stays at -1. The check below asks for signal 0,
    // which tests whether a process exists without disturbing it.
    EXPECT_EQ(signalToSend, -1);
    parse({"-k", "check"});
    EXPECT_EQ(signalToSend, 0);
}

TEST_F(CmdlineTest, VersionPrintsAndExitsZero)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Forked by hand because EXPECT_EXIT looks at standard error, while the version goes to
    // standard output.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        parse({"-v"});
        // Reached only if parse returns. Status 5 then fails the check for 0 below.
        _exit(5);
    }
    // With its own write end open, the parent would wait in read for ever if the child printed
    // nothing.
    close(fds[1]);
    char buf[256] = {0};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf), "Brelk Cache: Version " + std::string(versionString) + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CmdlineTest, UsageAndStatusOneForBadInput)
{
    // Covers the request for help, unknown options, a missing value and bad -k words. They share
    // one usage text on standard error and status 1, so even -h does not end with 0.
    const std::vector<std::vector<const char *>> bad = {
        {"-h"}, {"-q"}, {"-k", ""}, {"-k", "bogus"}, {"-f"}, {"-?"},
    };
    for (auto &args : bad)
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(1),
                    "Usage: brelk \\[-dhsvzCDFNRVYX\\] \\[-f config-file\\] \\[-\\[au\\] port\\] "
                    "\\[-k signal\\]\n"
                    "       -a port   Specify HTTP port number \\(default: 3128\\)\\.\n"
                    "(.|\n)*                 /.*/brelk\\.conf\n"
                    "(.|\n)*disable with 0\\.\n"
                    "(.|\n)*fast reload\\.\n$")
            << args[0];
}

TEST_F(CmdlineTest, DashMIsRefusedThroughTheFatalPath)
{
    EXPECT_EXIT(parse({"-m"}), testing::ExitedWithCode(1), "FATAL: .*not available in this build");
    // Text attached to -m is accepted as its value and repeated in the message, but the option is
    // refused with or without it.
    EXPECT_EXIT(parse({"-mtrace"}), testing::ExitedWithCode(1), "FATAL: -mtrace.*not available");
}

} // namespace
