#include "tests/support/TestDirs.h"

#include <cstdlib>

namespace {
std::string FromEnv(const char* name, const char* builtIn)
{
    const char* v = getenv(name);
    return v && *v ? v : builtIn;
}
}  // namespace

// The two directories come from the build (tests/support/CMakeLists.txt).
std::string TestSourceDir() { return FromEnv("BRIDGED_SOURCE_DIR", BRIDGED_TEST_SOURCE_DIR); }
std::string TestBinaryDir() { return FromEnv("BRIDGED_BINARY_DIR", BRIDGED_TEST_BINARY_DIR); }
