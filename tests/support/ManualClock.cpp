#include "support/ManualClock.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/Clock.h"

namespace {
// The installed clock; a thread that took the seam just before the clock
// went away falls back to the real clock.
std::atomic<ManualClock*> g_installed{nullptr};
}  // namespace

ManualClock::ManualClock(uint64_t startMs, time_t startWall)
    : m_startMs(startMs), m_startWall(startWall), m_nowMs(startMs)
{
    g_installed.store(this);
    SetClock(Seam());
}

ManualClock::~ManualClock()
{
    SetClock(nullptr);
    std::unique_lock<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
    // Sleepers read this object until they leave Sleep().
    m_changed.wait(hold, [this] { return m_deadlines.empty(); });
    g_installed.store(nullptr);
}

void ManualClock::Advance(uint64_t ms)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_nowMs += ms;
    m_changed.notify_all();
}

uint64_t ManualClock::NowMs() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_nowMs;
}

int ManualClock::SleepersLocked() const
{
    return static_cast<int>(std::count_if(m_deadlines.begin(), m_deadlines.end(),
                                          [this](uint64_t d) { return d > m_nowMs; }));
}

int ManualClock::Sleepers() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return SleepersLocked();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, limit, [&] { return SleepersLocked() >= n; });
}

uint64_t ManualClock::NextDeadlineInMs() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return NextDeadlineLocked();
}

uint64_t ManualClock::NextDeadlineLocked() const
{
    uint64_t next = 0;
    for (uint64_t d : m_deadlines)
        if (d > m_nowMs && (next == 0 || d - m_nowMs < next))
            next = d - m_nowMs;
    return next;
}

uint64_t ManualClock::RunStepping(const std::function<void()>& work)
{
    bool finished = false;
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> hold(m_lock);
        finished = true;
        m_changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(m_lock);
    const uint64_t start = m_nowMs;
    for (;;) {
        m_changed.wait(hold, [&] { return finished || SleepersLocked() > 0; });
        if (finished)
            break;
        m_nowMs += NextDeadlineLocked();
        m_changed.notify_all();
    }
    const uint64_t advanced = m_nowMs - start;
    hold.unlock();
    worker.join();
    return advanced;
}

void ManualClock::Sleep(uint32_t ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (ms == 0 || m_released)
        return;
    const uint64_t deadline = m_nowMs + ms;
    m_deadlines.push_back(deadline);
    m_changed.notify_all();
    m_changed.wait(hold, [&] { return m_released || m_nowMs >= deadline; });
    m_deadlines.erase(std::find(m_deadlines.begin(), m_deadlines.end(), deadline));
    m_changed.notify_all();
}

uint64_t ManualClock::SeamMonotonicMs()
{
    ManualClock* c = g_installed.load();
    return c ? c->NowMs() : RealClock().monotonicMs();
}

time_t ManualClock::SeamWallSeconds()
{
    ManualClock* c = g_installed.load();
    if (!c)
        return RealClock().wallSeconds();
    return c->m_startWall + static_cast<time_t>((c->NowMs() - c->m_startMs) / 1000);
}

void ManualClock::SeamSleepMs(uint32_t ms)
{
    ManualClock* c = g_installed.load();
    if (c)
        c->Sleep(ms);
    else
        RealClock().sleepMs(ms);
}

const ClockSeam* ManualClock::Seam()
{
    static const ClockSeam seam = {SeamMonotonicMs, SeamWallSeconds, SeamSleepMs};
    return &seam;
}
