#include "pyrasdk/PyraTimerClock.h"

#include "base/SockUtil.h"
#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCommon.h"

#include <cerrno>
#include <cstring>
#include <ctime>

PyraTimerClock_sub::PyraTimerClock_sub(int stampCount, int timerCount)
    : m_slots(static_cast<size_t>(timerCount > 0 ? timerCount : 0)),
      m_stamps(static_cast<size_t>(stampCount > 0 ? stampCount : 0))
{
    if (!PyraMakePipe(m_pipe))
        PYRA_LOG(PYRA_LOG_ERROR, "PyraTimerClock_sub ERROR: failed to create m_msgQ_pipe_fd: errno %d\n", errno);
    PYRA_LOG(PYRA_LOG_VERBOSE, "PyraTimerClock_sub: created.\n");
}

PyraTimerClock_sub::~PyraTimerClock_sub()
{
    waitForTimerThread();
    closeAllSig();
}

int PyraTimerClock_sub::quillen_getSysTimeTickInSec() { return PyraTickInSec(); }

int PyraTimerClock_sub::setTimeout(int i, int ms)
{
    if (!validTimer(i))
        return 0;
    PyraLock hold(m_lock);
    m_slots[i].startMs = PyraMonotonicMs();
    m_slots[i].lengthMs = ms;
    PYRA_LOG(m_debugLevel, "QuillonTimerClock_sub: setTimeout[%d].\n", i);
    return 0;
}

int PyraTimerClock_sub::resetTimeout(int i)
{
    if (!validTimer(i))
        return 0;
    PyraLock hold(m_lock);
    m_slots[i].startMs = 0;
    m_slots[i].lengthMs = 0;
    PYRA_LOG(m_debugLevel, "QuillonTimerClock_sub: resetTimeout[%d] sub class.\n", i);
    return 0;
}

bool PyraTimerClock_sub::expireLocked(int i)
{
    Slot& s = m_slots[i];
    if (s.lengthMs <= 0)
        return false;
    uint64_t now = PyraMonotonicMs();
    if (now - s.startMs <= static_cast<uint64_t>(s.lengthMs))
        return false;
    s.startMs = 0;
    s.lengthMs = 0;
    return true;
}

bool PyraTimerClock_sub::isTimeout(int i)
{
    if (!validTimer(i))
        return false;
    PyraLock hold(m_lock);
    return expireLocked(i);
}

int PyraTimerClock_sub::recordEventTimeStamp(int i)
{
    if (i < 0 || i >= static_cast<int>(m_stamps.size()))
        return 0;
    return setEventTimeStamp(i, PyraWallNow());
}

int PyraTimerClock_sub::setEventTimeStamp(int i, const struct timeval& at)
{
    if (i < 0 || i >= static_cast<int>(m_stamps.size()))
        return 0;
    PyraLock hold(m_lock);
    m_stamps[i] = at;
    return 0;
}

bool PyraTimerClock_sub::eventTimeStamp(int i, struct timeval* out)
{
    if (i < 0 || i >= static_cast<int>(m_stamps.size()) || out == nullptr)
        return false;
    PyraLock hold(m_lock);
    *out = m_stamps[i];
    return true;
}

int PyraTimerClock_sub::setTimerCallback(int ms, void (*fn)(void*), void* arg, int i)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "setTimerCallback:: Entry, index %d, maxTimers %d\n", i, static_cast<int>(m_slots.size()));
    if (!validTimer(i))
        return 0;
    PyraLock hold(m_lock);
    m_slots[i].startMs = PyraMonotonicMs();
    m_slots[i].lengthMs = ms;
    m_slots[i].fn = fn;
    m_slots[i].arg = arg;
    if (m_hasPollThread)
        return 0;
    m_TimerThreadEnable = true;
    if (pthread_create(&m_pollThread, nullptr, TimerEventPollThread, this) != 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "setTimerCallback: Couldn't create TimerEventPollThread for index[%d].\n", i);
        m_TimerThreadEnable = false;
        return 0;
    }
    m_hasPollThread = true;
    return 0;
}

int PyraTimerClock_sub::resetTimerCallback(int i)
{
    if (!validTimer(i))
        return 0;
    PyraLock hold(m_lock);
    m_slots[i] = Slot();
    return 0;
}

int PyraTimerClock_sub::convertTime(void* tv, char* text, int size, long& ms)
{
    if (tv == nullptr || text == nullptr || size <= 0)
        return 0;
    const struct timeval* stamp = static_cast<const struct timeval*>(tv);
    time_t seconds = stamp->tv_sec;
    struct tm local {};
    text[0] = '\0';
    if (localtime_r(&seconds, &local) != nullptr)
        strftime(text, static_cast<size_t>(size), "%Y-%m-%d %H:%M:%S", &local);
    ms = stamp->tv_usec / 1000;
    return 0;
}

void PyraTimerClock_sub::signalTimerThread(int v)
{
    PyraWriteToken(m_pipe[1], v);
    PYRA_LOG(PYRA_LOG_VERBOSE, "PyraTimerClock_sub: signalTimerThread: v[%d]\n", v);
}

bool PyraTimerClock_sub::threadEnabled()
{
    PyraLock hold(m_lock);
    return m_TimerThreadEnable;
}

bool PyraTimerClock_sub::hasPollThread()
{
    PyraLock hold(m_lock);
    return m_hasPollThread;
}

void PyraTimerClock_sub::waitForTimerThread()
{
    m_lock.lock();
    m_TimerThreadEnable = false;
    bool join = m_hasPollThread;
    m_hasPollThread = false;
    m_lock.unlock();
    signalTimerThread(1);
    if (join)
        pthread_join(m_pollThread, nullptr);
}

void PyraTimerClock_sub::closeAllSig() { PyraClosePipe(m_pipe); }

void* PyraTimerClock_sub::TimerEventPollThread(void* self)
{
    static_cast<PyraTimerClock_sub*>(self)->pollLoop();
    return nullptr;
}

bool PyraTimerClock_sub::takeDueCallback(int k, void (**fn)(void*), void** arg)
{
    PyraLock hold(m_lock);
    if (m_slots[k].fn == nullptr || !expireLocked(k))
        return false;
    *fn = m_slots[k].fn;
    *arg = m_slots[k].arg;
    return true;
}

void PyraTimerClock_sub::pollLoop()
{
    PYRA_LOG(PYRA_LOG_DEBUG, "TimerEventPollThread: Entry %d\n", 0);
    for (;;) {
        if (!threadEnabled())
            break;
        if (m_pipe[0] < 0) {
            PYRA_LOG(PYRA_LOG_ERROR, "PyraTimerClock_sub:TimerEventPollThread ERROR: m_msgQ_pipe_readfd is NULL.\n");
            break;
        }
        int r = WaitFdReadable(m_pipe[0], m_pollTimeoutMs);
        if (r < 0) {
            PYRA_LOG(PYRA_LOG_ERROR, "PyraTimerClock_sub:TimerEventPollThread ERROR: poll returns: %d.\n", r);
            continue;
        }
        if (r > 0)
            PyraReadToken(m_pipe[0], nullptr);
        if (!threadEnabled())
            break;
        PYRA_LOG(PYRA_LOG_DEBUG, "TimerEventPollThread: m_TimerThreadEnable true triggering callback(s).\n");
        // The callbacks run without the lock: they may start their slot again.
        for (int k = 0; k < static_cast<int>(m_slots.size()); ++k) {
            void (*fn)(void*) = nullptr;
            void* arg = nullptr;
            if (takeDueCallback(k, &fn, &arg))
                fn(arg);
        }
    }
    PYRA_LOG(PYRA_LOG_DEBUG, "TimerEventPollThread: Exit %d\n", 0);
}
