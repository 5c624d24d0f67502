// A clock a test steps by hand, installed through the seam of base/Clock.h
// while it lives. Its monotonic and wall time move only in Advance(); a
// sleep through the seam blocks until the test has advanced past the
// sleeper's deadline. A test steps a timer deterministically: wait until the
// loop sleeps (WaitForSleepers), advance, observe.
//
// One at a time per process. Thread-safe. Destroying it restores the real
// clock and lets every sleeper go.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

class ManualClock {
public:
    explicit ManualClock(uint64_t startMs = 1000000, time_t startWall = 1700000000);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves both times on by ms and wakes the sleepers whose deadline it
    // reached. Those no longer count as sleeping once this returns.
    void Advance(uint64_t ms);
    uint64_t NowMs() const;
    // Threads sleeping on the clock whose deadline is still ahead.
    int Sleepers() const;
    // Waits (real time, up to limit) until at least n threads sleep on the
    // clock; false when they did not in time.
    bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Milliseconds until the earliest sleeper's deadline (0 when none sleeps).
    uint64_t NextDeadlineInMs() const;
    // Runs work on a thread of its own; whenever a thread sleeps on the clock
    // meanwhile, advances the clock to the earliest deadline. Returns the
    // milliseconds advanced until work returned.
    uint64_t RunStepping(const std::function<void()>& work);

private:
    static const struct ClockSeam* Seam();
    static uint64_t SeamMonotonicMs();
    static time_t SeamWallSeconds();
    static void SeamSleepMs(uint32_t ms);
    void Sleep(uint32_t ms);
    int SleepersLocked() const;
    uint64_t NextDeadlineLocked() const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    const uint64_t m_startMs;
    const time_t m_startWall;
    uint64_t m_nowMs;
    bool m_released = false;
    std::vector<uint64_t> m_deadlines;  // one per sleeping thread
};
