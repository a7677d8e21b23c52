// The unlink helper client against the real helper program and against small
// scripted helpers: answers counted, back-pressure, the server removing files
// itself, the request bytes, and numbers kept reserved until answered.
#include "runtime/StatCounters.h"
#include "store/molvane.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>

#include "runtime/ipc.h"
#include "store/disk_store_test_setup.h"
#include "store/store_rebuild.h"

namespace {

// Runs the client against a child process joined to it by pipes: either the built helper or a
// shell script that misbehaves in one chosen way. A test starts its helper through startWith,
// sends paths, sleeps so that the child can act, and then looks at the files, the queue length or
// the reserved numbers. Answers are taken in by a later request, so several tests send one more
// path before they check again. The started flag tells TearDown whether there is a helper to stop.
class MolvaneTest : public DiskStoreTest {
  protected:
    std::string program = std::string(BRELK_BINARY_DIR) + "/helpers/molvane";
    bool started = false;

    void SetUp() override
    {
        DiskStoreTest::SetUp();
        // Writing to a pipe whose reader has exited raises SIGPIPE, which would end the test
        // process. Ignored, it becomes a failed write that the client can handle.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        // molvaneStop needs a running helper, so a test that stops it itself must clear started.
        if (started)
            molvaneStop();
        molvaneSetAnsweredHook(nullptr);
        DiskStoreTest::TearDown();
    }

    void startWith(const std::string &prog)
    {
        Config.molvane_program = (char *)prog.c_str();
        molvaneStart();
        started = true;
    }

    /* A helper written in the shell: greets, then runs body with $r and $w
     * set to its read and write descriptors. */
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = root + "/" + name;
        // Both descriptor numbers arrive in one argument; the unquoted set splits them into $1 and
        // $2.
        std::string text = "#!/bin/sh\nset -- $1\nr=$1\nw=$2\neval \"printf 'BRELK-UP\\n' >&$w\"\n" + body + "\n";
        FILE *fp = fopen(path.c_str(), "w");
        fputs(text.c_str(), fp);
        fclose(fp);
        chmod(path.c_str(), 0755);
        scripts.push_back(path);
        return scripts.back();
    }
    std::vector<std::string> scripts;

    std::string makeFile(const std::string &name)
    {
        std::string p = root + "/" + name;
        writeFile(p, {'x'});
        return p;
    }

    static double now()
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec + tv.tv_usec / 1e6;
    }
};

} // namespace

TEST_F(MolvaneTest, TheHelperRemovesFilesAndAnswersEveryRequest)
{
    ASSERT_TRUE(exists(program)) << program;
    startWith(program);
    int before = statCounter.unlink.requests;
    std::vector<std::string> files;
    for (int i = 0; i < 15; i++) {
        files.push_back(makeFile("f" + std::to_string(i)));
        molvaneUnlink(files.back().c_str());
        /* The helper answers right after removing the file. */
        for (int w = 0; w < 400 && exists(files.back()); w++)
            usleep(5000);
        // The file vanishes before the answer is written, so this pause lets the answer reach the
        // pipe for the next request to count.
        usleep(20000);
        EXPECT_LE(molvaneQueueLength(), 1) << "a helper that answers at once keeps the queue short";
    }
    EXPECT_EQ(statCounter.unlink.requests - before, 15);
    usleep(100000);
    for (auto &f : files)
        EXPECT_FALSE(exists(f)) << f;
}

TEST_F(MolvaneTest, AHelperThatNeverAnswersCostsAWaitPerRequestAboveTwenty)
{
    // Reading the input keeps the pipe open and drained, so writes succeed while no answer ever
    // comes.
    startWith(script("mute", "eval \"cat <&$r >/dev/null\""));
    std::vector<double> took;
    for (int i = 0; i < 25; i++) {
        std::string f = makeFile("m" + std::to_string(i));
        double t0 = now();
        molvaneUnlink(f.c_str());
        took.push_back(now() - t0);
        EXPECT_TRUE(exists(f)) << "only the helper removes it";
    }
    EXPECT_EQ(molvaneQueueLength(), 25);
    // Requests 0 to 19 find at most 19 unanswered and go straight through; request 20 finds 20 and
    // is the first to wait. The bound of 0.09 leaves slack below the 100 ms wait.
    for (int i = 0; i < 20; i++)
        EXPECT_LT(took[i], 0.09) << i;
    for (int i = 20; i < 25; i++)
        EXPECT_GE(took[i], 0.09) << i;
}

TEST_F(MolvaneTest, OneReplyChunkWithThreeNewlinesCountsThree)
{
    // The last cat keeps the helper alive, so that the fourth request can still be written.
    startWith(script("three", "eval \"read a <&$r; read b <&$r; read c <&$r; printf '\\n\\n\\n' >&$w; cat <&$r >/dev/null\""));
    for (int i = 0; i < 3; i++)
        molvaneUnlink(makeFile("t" + std::to_string(i)).c_str());
    EXPECT_EQ(molvaneQueueLength(), 3);
    usleep(300000);
    molvaneUnlink(makeFile("t3").c_str());
    // Three outstanding plus the new one, less three newlines read together, leaves 1.
    EXPECT_EQ(molvaneQueueLength(), 1);
}

TEST_F(MolvaneTest, AfterTheHelperHasEndedTheServerRemovesTheFile)
{
    startWith(script("gone", "exit 0"));
    // Gives the script time to exit, which closes the reading end and makes the next write fail.
    usleep(200000);
    int before = statCounter.unlink.requests;
    std::string f = makeFile("g");
    molvaneUnlink(f.c_str());
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(statCounter.unlink.requests, before);
    EXPECT_NE(logText().find("molvaneUnlink: write FD"), std::string::npos);
}

TEST_F(MolvaneTest, WithoutAHelperTheServerRemovesTheFile)
{
    std::string f = makeFile("n");
    molvaneUnlink(f.c_str());
    EXPECT_FALSE(exists(f));
}

TEST_F(MolvaneTest, ARequestIsThePathAndOneNewline)
{
    std::string out = root + "/requests";
    startWith(script("tee", "eval \"cat <&$r >'" + out + "'\""));
    std::string path = root + "/";
    // Pads the path to exactly 255 characters. No such file is needed, as the script only records
    // the bytes it receives.
    path += std::string(255 - path.size(), 'a');
    ASSERT_EQ(path.size(), 255u);
    molvaneUnlink(path.c_str());
    // Closing the pipe ends the script's cat, so the output is complete after the pause.
    molvaneStop();
    started = false;
    usleep(200000);
    std::vector<unsigned char> got = readFile(out);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(std::string(got.begin(), got.end() - 1), path);
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(MolvaneTest, ANumberStaysReservedUntilItsRemovalIsAnswered)
{
    makeDirs(1, 1, 1, 208); /* 32 numbers */
    startWith(program);
    int n = storeDirAllocateFileno();
    ASSERT_EQ(n, 0);
    writeSwapFile(n, {'x'});
    molvaneUnlink(storeSwapFilePath(n, nullptr));
    storeDirMapClear(n);
    EXPECT_EQ(storeDirMapTest(n), 1) << "the helper has not been heard from yet";
    // Puts the search back at n, so that skipping it can only come from the reservation.
    dirs[0].fileno_hint = 0;
    EXPECT_NE(storeDirAllocateFileno(), n);
    usleep(100000);
    // The next request reads the answer; the number is free from then on.
    molvaneUnlink(makeFile("other").c_str());
    EXPECT_EQ(storeDirMapTest(n), 0);
    dirs[0].fileno_hint = 0;
    EXPECT_EQ(storeDirAllocateFileno(), n);
    EXPECT_FALSE(exists(storeSwapFilePath(n, nullptr)));
}

TEST_F(MolvaneTest, WithoutAnOutstandingRequestTheNumberIsFreeAtOnce)
{
    makeDirs(1, 1, 1, 208);
    int n = storeDirAllocateFileno();
    molvaneUnlink(storeSwapFilePath(n, nullptr)); /* no helper: removed here */
    storeDirMapClear(n);
    // With nothing pending for the path, clearing the map frees the number immediately.
    EXPECT_EQ(storeDirMapTest(n), 0);
}

TEST_F(MolvaneTest, AnUnusableFileFoundByTheScanKeepsItsNumberUntilItsRemovalIsAnswered)
{
    makeDirs(1, 1, 1, 208); /* 32 numbers */
    startWith(script("mute", "eval \"cat <&$r >/dev/null\""));
    writeSwapFile(0, {0x07, 1, 2, 3, 4, 5, 6, 7, 8}); /* not a swap file */
    store_rebuilding = 1;
    storeDirOpenSwapLogs();
    storeRebuildStart();
    ASSERT_TRUE(runRebuild());
    EXPECT_TRUE(exists(storeSwapFilePath(0, nullptr))) << "only the helper removes it";
    EXPECT_EQ(storeDirMapTest(0), 1) << "a new object written there now would be removed later";
    dirs[0].fileno_hint = 0;
    EXPECT_NE(storeDirAllocateFileno(), 0);
}
