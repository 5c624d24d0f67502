// Numbered one-shot time-outs and timer callbacks on the library's monotonic
// clock (PyraClock.h), and numbered wall-clock event stamps.
#pragma once
#include "pyrasdk/PyraThread.h"

#include <sys/time.h>

#include <cstdint>
#include <vector>

class PyraTimerClockBase {
public:
    virtual ~PyraTimerClockBase() = default;
    virtual int resetTimeout(int i) = 0;
    virtual int setTimeout(int i, int ms) = 0;
    virtual bool isTimeout(int i) = 0;
    virtual int recordEventTimeStamp(int i) = 0;
    virtual int setTimerCallback(int ms, void (*fn)(void*), void* arg, int i) = 0;
    virtual int resetTimerCallback(int i) = 0;
    virtual int convertTime(void* timeval, char* text, int size, long& ms) = 0;

protected:
    int m_debugLevel = 5;
};

class PyraTimerClock_sub : public PyraTimerClockBase {
public:
    PyraTimerClock_sub(int stampCount, int timerCount);
    ~PyraTimerClock_sub() override;
    PyraTimerClock_sub(const PyraTimerClock_sub&) = delete;
    PyraTimerClock_sub& operator=(const PyraTimerClock_sub&) = delete;

    int resetTimeout(int i) override;
    int setTimeout(int i, int ms) override;
    // True once, on the first call after more than the slot's length passed.
    bool isTimeout(int i) override;
    int recordEventTimeStamp(int i) override;
    // Stamp i set to at (a time read before a lock of the caller's).
    int setEventTimeStamp(int i, const struct timeval& at);
    int setTimerCallback(int ms, void (*fn)(void*), void* arg, int i) override;
    int resetTimerCallback(int i) override;
    int convertTime(void* timeval, char* text, int size, long& ms) override;
    bool eventTimeStamp(int i, struct timeval* out);

    // Wakes the poll thread, which then checks the callbacks at once.
    void signalTimerThread(int v);
    void waitForTimerThread();
    void closeAllSig();
    bool hasPollThread();

    static int quillen_getSysTimeTickInSec();

private:
    struct Slot {
        uint64_t startMs = 0;
        int lengthMs = 0;  // 0: not running
        void (*fn)(void*) = nullptr;
        void* arg = nullptr;
    };
    static void* TimerEventPollThread(void* self);
    void pollLoop();
    bool threadEnabled();
    bool validTimer(int i) const { return i >= 0 && i < static_cast<int>(m_slots.size()); }
    bool expireLocked(int i);
    // The callback of slot k when it is due now (its slot reset), or none.
    bool takeDueCallback(int k, void (**fn)(void*), void** arg);

    PyraMutex m_lock;  // guards the slots, stamps and the poll thread's state
    std::vector<Slot> m_slots;
    std::vector<struct timeval> m_stamps;
    pthread_t m_pollThread{};
    bool m_hasPollThread = false;
    bool m_TimerThreadEnable = false;
    int m_pipe[2];
    int m_pollTimeoutMs = 1000;
};
