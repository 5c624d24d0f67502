// For a test of what a process does only once (a start-up, a timer armed for
// the process): the test's body runs in a process of its own, the test
// program started again for this one test (through the device emulator in a
// cross build, as the device's programs are), so it passes whatever tests
// ran before it in this process. The new process runs the test as usual and
// reports on the terminal; its failure fails the test here.
#pragma once
#include <gtest/gtest.h>

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/DeviceProgram.h"
#include "tests/support/TempRoot.h"

extern char** environ;

inline void ExpectInFreshProcess(const std::function<void()>& body)
{
    static const char kMark[] = "BRIDGED_FRESH_PROCESS_TEST";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(info, nullptr);
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* mark = getenv(kMark);
    if (mark != nullptr && name == mark) {
        // This is the new process. Threads the body started may still run:
        // it ends here, before any teardown or static of the process runs
        // under them; the temporary directories its fixture and body made
        // go with it.
        body();
        RemoveTempDirsLeft();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0) << strerror(errno);
    self[n] = '\0';
    // Test names are letters, digits, '_', '/' and '.': quoted as they are.
    const std::string command = DeviceProgramCommand(self) + " '--gtest_filter=" + name + "'";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, kMark, sizeof kMark - 1) != 0 || (*e)[sizeof kMark - 1] != '=')
            env.emplace_back(*e);
    }
    env.push_back(std::string(kMark) + "=" + name);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " in a process of its own ended with status " << status;
}
