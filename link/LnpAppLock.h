// A re-entrant lock with a time-out that records its owner and hold count.
// An unlock by a thread that does not hold it changes nothing.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

class LnpAppLock {
public:
    // 0 when the caller now holds the lock, non-zero after timeoutMs.
    int Lock(int timeoutMs);
    // Releases one level of the caller's hold; 0.
    int Unlock();
    bool HeldByMe();

    // Test seam: while set, a Lock that finds the lock held by another thread
    // calls it on the waiting thread before it waits. nullptr removes it.
    static void SetWaitHook(void (*hook)());

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread::id m_owner;
    int m_count = 0;
};
