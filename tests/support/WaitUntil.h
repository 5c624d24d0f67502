// Waiting in tests for a state that another thread or process brings about
// and that offers nothing to block on: the condition is checked again after
// a short pause, until it holds or the time is up.
#pragma once
#include <chrono>
#include <thread>

// Whether cond() held within ms milliseconds of real time; cond is checked
// once more after the deadline, so a late state still counts.
template <class F>
bool WaitUntil(F cond, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (cond())
            return true;
        if (late)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
