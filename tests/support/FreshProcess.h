// For a test of what a process does only once (a start-up, a timer armed for
// the process): the test's body runs in a process of its own, the test
// program started again for this one test, so it passes whatever tests ran
// before it in this process. The body's failures are reported by that
// process on the terminal and fail the test here.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <functional>
#include <string>

inline void ExpectInFreshProcess(const std::function<void()>& body)
{
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            // Threads the body started may still run: no static of the
            // process is torn down under them.
            fflush(stdout);
            fflush(stderr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}
