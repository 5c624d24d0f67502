// The one clock of the daemon's loops and timers: monotonic milliseconds,
// wall time and sleeping all go through the seam below, so that a test can
// install a clock it steps by hand instead of waiting for real time to pass.
//
// Not through the seam, on purpose: the time-outs of waits on a descriptor
// (poll/select, the TLS handshake's poll loop) and of locks (timed condition
// waits and polled try-locks in base/MyLock.cpp). Those wait for a peer or
// another thread to do something, and their bound is real time; a test clock
// that stands still must not keep them waiting forever. They read
// RealMonotonicMs() or the system clock directly.
#pragma once
#include <cstdint>
#include <ctime>

struct ClockSeam {
    // Milliseconds from an arbitrary start; never goes back.
    uint64_t (*monotonicMs)();
    // Seconds since the epoch (what time(nullptr) gives).
    time_t (*wallSeconds)();
    // Suspends the calling thread for ms milliseconds.
    void (*sleepMs)(uint32_t ms);
};

// The system's clock: CLOCK_MONOTONIC, time() and nanosleep (resumed after
// signals).
const ClockSeam& RealClock();
// Installs seam (it must outlive its use); nullptr restores the real clock.
// Safe to call while other threads read the clock.
void SetClock(const ClockSeam* seam);

// Readings and the sleep through the installed seam.
uint64_t ClockMonotonicMs();
time_t ClockWallSeconds();
void ClockSleepMs(uint32_t ms);

// The real monotonic clock, for time-outs of descriptor and lock waits.
uint64_t RealMonotonicMs();
// A real sleep, for polled lock time-outs.
void RealSleepMs(uint32_t ms);
