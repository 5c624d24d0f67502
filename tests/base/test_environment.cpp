// Every test program gets the whole environment the build helper gives it:
// where the sources are and where the build is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

TEST(TestEnvironment, EveryVariableIsSet)
{
    const struct {
        const char* variable;
        const char* fileInside;  // a file that shows the directory is the right one
    } cases[] = {
        {"BRIDGED_SOURCE_DIR", "/CMakeLists.txt"},
        {"BRIDGED_BINARY_DIR", "/CMakeCache.txt"},
    };
    for (auto c : cases) {
        const char* dir = getenv(c.variable);
        ASSERT_NE(dir, nullptr) << c.variable << " is not set";
        struct stat st = {};
        EXPECT_EQ(stat((std::string(dir) + c.fileInside).c_str(), &st), 0)
            << c.variable << "=" << dir << " holds no " << c.fileInside;
    }
}

}  // namespace
