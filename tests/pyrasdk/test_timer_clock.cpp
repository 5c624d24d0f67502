#include "pyrasdk/PyraTimerClock.h"

#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraHost.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

TEST(PyraTimerClock, TimeoutExpiresOnceOnTheLibraryClock)
{
    ManualClock clock;
    PyraTimerClock_sub timers(1, 2);
    timers.setTimeout(0, 100);
    EXPECT_FALSE(timers.isTimeout(0));
    clock.Advance(100);
    EXPECT_FALSE(timers.isTimeout(0));  // not above the length yet
    clock.Advance(1);
    EXPECT_TRUE(timers.isTimeout(0));
    EXPECT_FALSE(timers.isTimeout(0));
    clock.Advance(1000);
    EXPECT_FALSE(timers.isTimeout(0));
}

TEST(PyraTimerClock, MinutesLongTimeoutRunsInSteps)
{
    ManualClock clock;
    PyraTimerClock_sub timers(1, 2);
    timers.setTimeout(1, 15 * 60 * 1000);
    clock.Advance(15 * 60 * 1000);
    EXPECT_FALSE(timers.isTimeout(1));
    timers.resetTimeout(1);
    clock.Advance(1);
    EXPECT_FALSE(timers.isTimeout(1));  // reset: no longer running
}

TEST(PyraTimerClock, IndexesOutsideTheSlotsAreIgnored)
{
    PyraTimerClock_sub timers(1, 2);
    EXPECT_FALSE(timers.isTimeout(5));
    timers.setTimeout(-1, 10);
    EXPECT_FALSE(timers.isTimeout(-1));
    timers.setTimerCallback(10, [](void*) {}, nullptr, 2);
    EXPECT_FALSE(timers.hasPollThread());
}

struct Fired {
    std::mutex lock;
    std::condition_variable cv;
    int count = 0;
};

void OnTimer(void* arg)
{
    Fired* f = static_cast<Fired*>(arg);
    std::lock_guard<std::mutex> hold(f->lock);
    ++f->count;
    f->cv.notify_all();
}

bool WaitForCount(Fired& f, int n)
{
    std::unique_lock<std::mutex> hold(f.lock);
    return f.cv.wait_for(hold, std::chrono::seconds(20), [&] { return f.count >= n; });
}

TEST(PyraTimerClock, CallbackFiresOnceOnThePollThread)
{
    ManualClock clock;
    Fired fired;
    PyraTimerClock_sub timers(1, 2);
    timers.setTimerCallback(1000, OnTimer, &fired, 1);
    EXPECT_TRUE(timers.hasPollThread());
    clock.Advance(1001);
    timers.signalTimerThread(0);  // wake the poll thread instead of waiting its second
    ASSERT_TRUE(WaitForCount(fired, 1));
    // A second single shot, on the same poll thread.
    timers.setTimerCallback(1000, OnTimer, &fired, 1);
    clock.Advance(1001);
    timers.signalTimerThread(0);
    ASSERT_TRUE(WaitForCount(fired, 2));
    timers.signalTimerThread(0);
    timers.waitForTimerThread();  // joins; nothing more fired
    std::lock_guard<std::mutex> hold(fired.lock);
    EXPECT_EQ(2, fired.count);
}

int HostClock(struct timeval* tv, struct timezone*)
{
    tv->tv_sec = 1706702400;  // 2024-01-31 12:00:00 UTC
    tv->tv_usec = 250000;
    return 0;
}

TEST(PyraTimerClock, WallStampsFollowTheHostClock)
{
    PyraHostCallbacks cb;
    cb.getTimeOfDay = HostClock;
    PyraSetHostCallbacks(cb);
    struct Row {
        unsigned size;
        bool iso;
        const char* expected;
    };
    const Row rows[] = {
        {64, true, "2024-01-31T12:00:00"},
        {64, false, "2024.01.31_12.00.00"},
        {33, true, "2024-01-31T12:00:00"},
        {32, true, ""},
    };
    for (const Row& row : rows) {
        char text[64];
        memset(text, 'x', sizeof text);
        getUTCTimestamp(text, row.size, row.iso);
        EXPECT_STREQ(row.expected, text);
    }
    PyraTimerClock_sub timers(1, 1);
    timers.recordEventTimeStamp(0);
    struct timeval stamp {};
    ASSERT_TRUE(timers.eventTimeStamp(0, &stamp));
    EXPECT_EQ(1706702400, stamp.tv_sec);
    long ms = 0;
    char local[64];
    timers.convertTime(&stamp, local, sizeof local, ms);
    EXPECT_EQ(250, ms);
    PyraSetHostCallbacks(PyraHostCallbacks());
}

TEST(PyraClock, SecondsTickAndRandomSourceAreSeams)
{
    ManualClock clock(5000);
    EXPECT_EQ(5, PyraTickInSec());
    clock.Advance(2500);
    EXPECT_EQ(7, PyraTickInSec());
    PyraSetRandomSource([]() -> uint32_t { return 41; });
    EXPECT_EQ(41u, PyraRandom());
    EXPECT_EQ(1u, PyraRandomBelow(20));
    EXPECT_EQ(0u, PyraRandomBelow(0));
    PyraSetRandomSource(nullptr);
}

}  // namespace
