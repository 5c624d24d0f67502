// Every test program finds the sources and the build: from the whole
// environment the build helper gives it under ctest, or from the directories
// it was built from when it runs by hand; it outlives a write into a closed
// pipe, as the daemon does; and it leaves no temporary directory behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/FreshProcess.h"
#include "support/TempRoot.h"
#include "support/TestDirs.h"

namespace {

bool Holds(const std::string& dir, const char* file)
{
    struct stat st = {};
    return stat((dir + file).c_str(), &st) == 0;
}

const struct {
    const char* variable;
    const char* fileInside;  // a file that shows the directory is the right one
    std::string (*resolved)();
} kDirs[] = {
    {"BRIDGED_SOURCE_DIR", "/CMakeLists.txt", TestSourceDir},
    {"BRIDGED_BINARY_DIR", "/CMakeCache.txt", TestBinaryDir},
};

// Under ctest every variable is set, none left out of a list of several.
TEST(TestEnvironment, EveryVariableIsSetWhenAnyIs)
{
    bool any = false;
    for (auto c : kDirs)
        any = any || getenv(c.variable);
    if (!any)
        GTEST_SKIP() << "run by hand: no variable set";
    for (auto c : kDirs) {
        const char* dir = getenv(c.variable);
        ASSERT_NE(dir, nullptr) << c.variable << " is not set";
        EXPECT_TRUE(Holds(dir, c.fileInside)) << c.variable << "=" << dir << " holds no " << c.fileInside;
    }
}

// Without the environment the directories the program was built from serve,
// whatever the working directory; a variable that is set wins.
TEST(TestEnvironment, DirectoriesWithAndWithoutTheEnvironment)
{
    for (auto c : kDirs) {
        const char* old = getenv(c.variable);
        const std::string saved = old ? old : "";
        unsetenv(c.variable);
        const std::string builtIn = c.resolved();
        EXPECT_EQ(builtIn[0], '/') << c.variable << ": " << builtIn;
        EXPECT_TRUE(Holds(builtIn, c.fileInside)) << c.variable << ": " << builtIn;
        setenv(c.variable, "/elsewhere", 1);
        EXPECT_EQ(c.resolved(), "/elsewhere") << c.variable;
        if (old)
            setenv(c.variable, saved.c_str(), 1);
        else
            unsetenv(c.variable);
    }
}

// A write into a pipe whose reader is gone fails with EPIPE and the program
// goes on (tests/support/TestMain.cpp): the test that made it fails by what
// it checks, the run does not end there.
TEST(TestEnvironment, AWriteIntoAClosedPipeFailsAndTheProgramGoesOn)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

// ... while a program a test starts gets SIGPIPE as it would on the device:
// not ignored.
TEST(TestEnvironment, AStartedProgramDoesNotIgnoreSigpipe)
{
    FILE* f = popen("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;
    pclose(f);
    ASSERT_TRUE(read);
    const unsigned long long ignored = strtoull(line, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

// A test run in a process of its own ends that process with _exit, past
// every destructor: a temporary directory still alive there (a fixture's
// device root) is removed all the same.
TEST(TestEnvironment, ATestInAProcessOfItsOwnLeavesNoTemporaryDirectory)
{
    TempDir note("fresh-note");
    ASSERT_FALSE(note.path().empty());
    const std::string noteFile = note.path() + "/made";
    setenv("FRESH_PROCESS_NOTE", noteFile.c_str(), 0);  // the new process keeps this one's
    ExpectInFreshProcess([] {
        // Never destroyed, as the fixture of such a test.
        const TempDir* made = new TempDir("fresh");
        std::ofstream(getenv("FRESH_PROCESS_NOTE")) << made->path();
    });
    unsetenv("FRESH_PROCESS_NOTE");
    std::string made;
    std::ifstream(noteFile) >> made;
    ASSERT_FALSE(made.empty());
    struct stat st = {};
    EXPECT_NE(stat(made.c_str(), &st), 0) << made << " is left";
}

}  // namespace
