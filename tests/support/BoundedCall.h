// A call that must return, run where its hang cannot stop the test program
// for good: on a thread of its own, waited for at most a bound (times
// WaitScale()). When it has not returned by then the program ends at once
// with a line that says what hung: a thread stuck in a lock cannot be
// undone, and the test must not wait for ctest's time-out instead. When it
// returned, its thread is joined: a test that counts threads afterwards
// must not find it still ending.
#pragma once
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

template <class F>
auto BoundedCall(const char* what, int seconds, F fn) -> decltype(fn())
{
    using Result = decltype(fn());
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    std::thread caller([done, fn]() mutable { done->set_value(fn()); });
    if (result.wait_for(std::chrono::seconds(seconds) * WaitScale()) != std::future_status::ready) {
        fprintf(stderr, "FAILED: %s did not return within %d s\n", what, seconds * WaitScale());
        fflush(stderr);
        std::_Exit(1);
    }
    caller.join();
    return result.get();
}
