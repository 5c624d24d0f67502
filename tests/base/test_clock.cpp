// The clock seam and the test clock every timer test steps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/MyLock.h"
#include "base/MyTime.h"
#include "base/SockUtil.h"
#include "support/ManualClock.h"

namespace {
// A thread that sleeps ms through the product's sleep helper.
struct Sleeper {
    explicit Sleeper(unsigned int ms) : thread([this, ms] { SleepMs(ms); woke = true; }) {}
    ~Sleeper() { Join(); }
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }
    std::atomic<bool> woke{false};
    std::thread thread;
};
}  // namespace

TEST(ManualClock, WakesASleeperExactlyAtItsDeadline)
{
    ManualClock clock;
    Sleeper s(100);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(100u, clock.NextDeadlineInMs());
    clock.Advance(99);
    EXPECT_EQ(1, clock.Sleepers());
    EXPECT_FALSE(s.woke);
    clock.Advance(1);
    EXPECT_EQ(0, clock.Sleepers());
    s.Join();
    EXPECT_TRUE(s.woke);
}

// Sleepers of different lengths wake one deadline at a time.
TEST(ManualClock, WakesOnlyTheSleepersWhoseDeadlinePassed)
{
    ManualClock clock;
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    for (unsigned int ms : {10u, 50u, 50u, 200u})
        sleepers.emplace_back(new Sleeper(ms));
    ASSERT_TRUE(clock.WaitForSleepers(4));
    const struct {
        uint64_t advance;
        int stillAsleep;
    } steps[] = {{9, 4}, {1, 3}, {39, 3}, {1, 1}, {149, 1}, {1, 0}};
    for (const auto& step : steps) {
        clock.Advance(step.advance);
        EXPECT_EQ(step.stillAsleep, clock.Sleepers()) << "at " << clock.NowMs();
    }
}

TEST(ManualClock, ReadingsMoveOnlyWhenAdvanced)
{
    ManualClock clock(5000, 1700000000);
    EXPECT_EQ(5000u, GetTickMs());
    EXPECT_EQ(1700000000, GetTimeSec());
    EXPECT_EQ(1700000000, CMyTime().GetTime());
    clock.Advance(2500);
    EXPECT_EQ(7500u, GetTickMs());
    EXPECT_EQ(1700000002, GetTimeSec());
    EXPECT_EQ(1700000002, CMyTime().GetTime());
}

// Going away, the test clock lets its sleepers go and the real clock is back.
TEST(ManualClock, UninstallReleasesSleepersAndRestoresTheRealClock)
{
    std::unique_ptr<Sleeper> s;
    {
        ManualClock clock(0, 0);
        s.reset(new Sleeper(1000000));
        ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    s.reset();
    const time_t now = time(nullptr);
    EXPECT_LE(now, GetTimeSec());
    EXPECT_GE(now + 5, GetTimeSec());
    const uint64_t real = RealMonotonicMs();
    const uint64_t seam = ClockMonotonicMs();
    EXPECT_LE(real, seam);
    EXPECT_GT(real + 5000, seam);
}

// Lock time-outs and the bounded flag wait wait for another thread: they run
// on real time while the test clock stands still.
TEST(ManualClock, LockAndFlagTimeoutsStayOnRealTime)
{
    ManualClock clock;
    CMyMutex mutex;
    ASSERT_EQ(1, mutex.Lock());
    std::thread other([&] { EXPECT_EQ(0, mutex.Lock(20)); });
    other.join();
    mutex.Unlock();
    int flag = 0;
    WaitForFlag(&flag, 1, 20, 5);
    EXPECT_EQ(0, clock.Sleepers());
}

// Stepping runs the work to its end, one sleeper's deadline at a time.
TEST(ManualClock, RunSteppingAdvancesThroughEverySleep)
{
    ManualClock clock(0, 0);
    std::vector<uint32_t> woke;
    const uint64_t advanced = clock.RunStepping([&] {
        for (unsigned int ms : {30u, 20u, 50u}) {
            SleepMs(ms);
            woke.push_back(GetTickMs());
        }
    });
    EXPECT_EQ(100u, advanced);
    EXPECT_EQ((std::vector<uint32_t>{30, 50, 100}), woke);
}
