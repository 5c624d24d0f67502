// Every test program finds the sources and the build: from the whole
// environment the build helper gives it under ctest, or from the directories
// it was built from when it runs by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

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

}  // namespace
