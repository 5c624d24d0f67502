// Whether the calling thread raised SIGPIPE, for a test that a call of the
// code under test raises none (a send with MSG_NOSIGNAL) although the test
// programs catch the signal (TestMain.cpp). While a watch lives SIGPIPE is
// blocked in the thread, and a blocked signal stays pending, caught or not.
#pragma once
#include <csignal>
#include <ctime>
#include <pthread.h>

class SigpipeWatch {
public:
    SigpipeWatch()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~SigpipeWatch()
    {
        Raised();
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    SigpipeWatch(const SigpipeWatch&) = delete;
    SigpipeWatch& operator=(const SigpipeWatch&) = delete;

    // True when SIGPIPE was raised since the watch began or the last call
    // (the signal is taken).
    bool Raised()
    {
        sigset_t pending;
        if (sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE))
            return false;
        const timespec now{0, 0};
        sigtimedwait(&m_pipe, nullptr, &now);
        return true;
    }

private:
    sigset_t m_pipe;
    sigset_t m_before;
};
