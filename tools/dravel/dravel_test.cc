// Golden-file tests of dravel: runs the built program on small descriptions
// in a fresh directory and compares its messages, exit status and outputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string Dravel = std::string(BRELK_BINARY_DIR) + "/tools/dravel/dravel";
const std::string TestData = std::string(BRELK_SOURCE_DIR) + "/tools/dravel/testdata";

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct DravelRun {
    int status;
    std::string out;
    std::string err;
};

// A fresh working directory per test.
class DravelTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/dravel_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Runs dravel as "dravel" with args, in dir; stdout and stderr collected.
    DravelRun run(const std::vector<std::string> &args)
    {
        std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv;
        std::string name = "dravel";
        argv.push_back(name.data());
        std::vector<std::string> copies(args);
        for (std::string &a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        int rc = posix_spawn(&pid, Dravel.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "cannot start " << Dravel;
        int status = 0;
        waitpid(pid, &status, 0);
        DravelRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
        unlink(outPath.c_str());
        unlink(errPath.c_str());
        return r;
    }

    bool outputsAbsent() { return !exists(dir + "/cf_parser") && !exists(dir + "/brelk.conf"); }
};

// Faulty descriptions: the message, the status, and no output at all.
TEST_F(DravelTest, SyntaxErrorsStopBeforeAnyOutput)
{
    struct Case {
        const char *label;
        const char *input;
        const char *out;
    } cases[] = {
        {"empty file", "", "Error unexpected EOF\n"},
        {"no EOF line", "NAME: a\nTYPE: int\nLOC: x\nDEFAULT: 1\nDOC_NONE\n", "Error unexpected EOF\n"},
        {"documentation never ends", "NAME: a\nDOC_START\n\tx\nEOF\n", "Error unexpected EOF\n"},
        {"no-comment block never ends", "NAME: a\nDOC_START\nNOCOMMENT_START\nDOC_END\nEOF\n",
         "Error unexpected EOF\n"},
        {"name of blanks", "NAME:   \t \nEOF\n", "Error in input file\n"},
        {"stray line between entries", "# c\n\nDOC_END\nEOF\n", "Error on line 3\n--> DOC_END\n"},
        {"blank line between entries", "NAME: a\nDOC_NONE\n \nEOF\n", "Error on line 3\n-->  \n"},
        {"stray line in a header", "NAME: a\nTYPE: int\nDOC_END\nEOF\n", "Error on line 3\n"},
        {"location without a word", "NAME: a\nLOC:  \nEOF\n", "Error on line 2\n"},
        {"type without a word", "NAME: a\nTYPE:\t\nEOF\n", "Error on line 2\n"},
        {"condition without a word", "NAME: a\nIFDEF:\nEOF\n", "Error on line 2\n"},
        {"keyword must be the whole line", "NAME: a\nDOC_NONE \nEOF\n", "Error on line 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir + "/d.txt", c.input);
        DravelRun r = run({"d.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(outputsAbsent());
    }
}

TEST_F(DravelTest, UnreadableInputReportsTheSystemError)
{
    DravelRun r = run({"missing.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "missing.txt: No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(outputsAbsent());

    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid argument\n");
    EXPECT_TRUE(outputsAbsent());
}

// Every part of the grammar: comment blocks, comments, repeated keywords,
// quotes and backslashes in defaults, "none" defaults and locations, IFDEF,
// DEFAULT_IF_NONE, DOC_NONE, no-comment blocks, lines after EOF.
TEST_F(DravelTest, FullDescriptionMatchesGoldenFiles)
{
    writeFile(dir + "/full.txt", readFile(TestData + "/full.txt"));
    DravelRun r = run({"full.txt", "ignored-argument"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir + "/cf_parser"), readFile(TestData + "/full.cf_parser"));
    EXPECT_EQ(readFile(dir + "/brelk.conf"), readFile(TestData + "/full.brelk.conf"));
}

// Entries without a location, type or default: reported, left out of the
// routines, and both files are still written in full.
TEST_F(DravelTest, MissingLocationTypeOrDefaultFailsButWritesBothFiles)
{
    writeFile(dir + "/incomplete.txt", readFile(TestData + "/incomplete.txt"));
    DravelRun r = run({"incomplete.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, readFile(TestData + "/incomplete.stderr"));
    EXPECT_EQ(readFile(dir + "/cf_parser"), readFile(TestData + "/incomplete.cf_parser"));
    EXPECT_EQ(readFile(dir + "/brelk.conf"), readFile(TestData + "/incomplete.brelk.conf"));
}

// A line of more than 1023 characters is read in pieces, each its own line.
TEST_F(DravelTest, LongLinesAreReadInPieces)
{
    std::string longLine(1500, 'x');
    writeFile(dir + "/d.txt", "NAME: a\nTYPE: int\nLOC: x\nDEFAULT: 1\nDOC_START\n" + longLine + "\nDOC_END\nEOF\n");
    DravelRun r = run({"d.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir + "/brelk.conf"),
              "#  TAG: a\n#" + longLine.substr(0, 1023) + "\n#" + longLine.substr(1023) + "\n\n");

    // The piece after the cut is a line of its own, here a stray one.
    writeFile(dir + "/d.txt", std::string(1023, '#') + "DOC_END\nEOF\n");
    r = run({"d.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error on line 2\n--> DOC_END\n");
}

TEST_F(DravelTest, OutputThatCannotBeCreatedFails)
{
    writeFile(dir + "/d.txt", "NAME: a\nTYPE: int\nLOC: x\nDEFAULT: 1\nDOC_NONE\nEOF\n");
    ASSERT_EQ(mkdir((dir + "/cf_parser").c_str(), 0755), 0);
    DravelRun r = run({"d.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cf_parser: Is a directory\n");
    EXPECT_FALSE(exists(dir + "/brelk.conf"));

    ASSERT_EQ(rmdir((dir + "/cf_parser").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/brelk.conf").c_str(), 0755), 0);
    r = run({"d.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brelk.conf: Is a directory\n");
    // The parser source is complete nevertheless.
    std::string parser = readFile(dir + "/cf_parser");
    EXPECT_NE(parser.find("\tfree_int(&x);\n}\n\n"), std::string::npos);
}

}  // namespace
