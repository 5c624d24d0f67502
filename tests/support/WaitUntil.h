// Waiting in tests for a state that another thread or process brings about
// and that offers nothing to block on: the condition is checked again after
// a short pause, until it holds or the time is up.
#pragma once
#include <chrono>
#include <cstdlib>
#include <thread>

// The factor by which bounds on waits grow: $BRIDGED_WAIT_SCALE (a cross
// build's tests run under emulation, a sanitized build's under the
// sanitizer, several times slower), else 1. Only bounds grow: what a test
// waits for stays the same.
inline int WaitScale()
{
    static const int factor = [] {
        const char* v = std::getenv("BRIDGED_WAIT_SCALE");
        long f = v && *v ? std::strtol(v, nullptr, 10) : 1;
        return f >= 1 && f <= 100 ? static_cast<int>(f) : 1;
    }();
    return factor;
}

// Whether cond() held within ms milliseconds (times WaitScale()) of real
// time; cond is checked once more after the deadline, so a late state still
// counts.
template <class F>
bool WaitUntil(F cond, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(ms) * WaitScale());
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (cond())
            return true;
        if (late)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
