// A place one thread (a callback, a host's call) waits at until the test
// opens it: the test holds a window open while another thread acts, instead
// of hoping the scheduler finds it.
#pragma once
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct WindowGate {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> hold(lock);
        reached = true;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
    }
    // Whether a thread arrived within the bound.
    bool waitReached()
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30) * WaitScale(), [this] { return reached; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        reached = false;
        open = false;
    }
};
