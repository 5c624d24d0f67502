// A test thread whose pauses carry meaning (a serial sender's gaps, a
// reader's wait for silence) runs ahead of ordinary threads while this
// object lives, where the system allows it, so a busy machine stretches
// those pauses little. Such a thread always sleeps between its steps, so it
// never holds a CPU.
#pragma once
#include <pthread.h>
#include <sched.h>

class RunAhead {
public:
    RunAhead()
    {
        m_saved = pthread_getschedparam(pthread_self(), &m_policy, &m_param) == 0;
        sched_param fifo{};
        fifo.sched_priority = 1;
        m_on = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    }
    ~RunAhead()
    {
        if (m_on && m_saved)
            pthread_setschedparam(pthread_self(), m_policy, &m_param);
    }
    RunAhead(const RunAhead&) = delete;
    RunAhead& operator=(const RunAhead&) = delete;

private:
    bool m_saved = false;
    bool m_on = false;
    int m_policy = SCHED_OTHER;
    sched_param m_param{};
};
