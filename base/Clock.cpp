#include "base/Clock.h"

#include <atomic>
#include <cerrno>

namespace {

time_t RealWallSeconds() { return time(nullptr); }

const ClockSeam kRealClock = {RealMonotonicMs, RealWallSeconds, RealSleepMs};

std::atomic<const ClockSeam*> g_clock{&kRealClock};

}  // namespace

uint64_t RealMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void RealSleepMs(uint32_t ms)
{
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

const ClockSeam& RealClock() { return kRealClock; }

void SetClock(const ClockSeam* seam) { g_clock.store(seam ? seam : &kRealClock); }

uint64_t ClockMonotonicMs() { return g_clock.load()->monotonicMs(); }
time_t ClockWallSeconds() { return g_clock.load()->wallSeconds(); }
void ClockSleepMs(uint32_t ms) { g_clock.load()->sleepMs(ms); }
