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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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

// An act started now on a thread of its own, beside what the test does
// meanwhile, and joined within a bound (times WaitScale()) by finish() or
// the destructor; when it has not returned by then the program ends at once
// with "FAILED: <what> did not return (a deadlock)".
class BoundedThread {
public:
    BoundedThread(std::string what, int seconds, std::function<void()> act)
        : m_what(std::move(what)), m_seconds(seconds)
    {
        m_thread = std::thread([this, act] {
            act();
            std::lock_guard<std::mutex> hold(m_lock);
            m_done = true;
            m_changed.notify_all();
        });
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;
    ~BoundedThread() { finish(); }
    bool done()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_done;
    }
    void finish()
    {
        if (!m_thread.joinable())
            return;
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_changed.wait_for(hold, std::chrono::seconds(m_seconds) * WaitScale(), [this] { return m_done; })) {
            fprintf(stderr, "FAILED: %s did not return (a deadlock)\n", m_what.c_str());
            fflush(stderr);
            std::_Exit(1);
        }
        hold.unlock();
        m_thread.join();
    }

private:
    const std::string m_what;
    const int m_seconds;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};
