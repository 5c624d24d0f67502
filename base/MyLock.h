// Locks. Every lock call takes a time-out in milliseconds; MY_INFINITE waits
// until the lock is had. Lock calls return 1 when taken, 0 when not.
#pragma once
#include <pthread.h>

#include "base/MyObject.h"

#define MY_INFINITE 0xFFFFFFFFu

// The guard and the condition (on the monotonic clock) of a lock that keeps
// its own state: made and destroyed in one place for each such lock.
class CMyGuardedCond {
public:
    CMyGuardedCond();
    ~CMyGuardedCond();
    pthread_mutex_t guard;
    pthread_cond_t cond;

private:
    CMyGuardedCond(const CMyGuardedCond&) = delete;
    CMyGuardedCond& operator=(const CMyGuardedCond&) = delete;
};

// Plain mutex, not re-entrant.
class CMyMutex : public CMyObject {
public:
    CMyMutex();
    ~CMyMutex() override;
    int Lock(unsigned int timeoutMs = MY_INFINITE);
    void Unlock();

private:
    CMyMutex(const CMyMutex&) = delete;
    CMyMutex& operator=(const CMyMutex&) = delete;
    pthread_mutex_t m_mutex;
};

// Read/write lock; neither hold is re-entrant.
class CMyMutexRW : public CMyObject {
public:
    CMyMutexRW();
    ~CMyMutexRW() override;
    int ReadLock(unsigned int timeoutMs = MY_INFINITE);
    int WriteLock(unsigned int timeoutMs = MY_INFINITE);
    void Unlock();

private:
    CMyMutexRW(const CMyMutexRW&) = delete;
    CMyMutexRW& operator=(const CMyMutexRW&) = delete;
    pthread_rwlock_t m_lock;
};

// Exclusive lock that its owning thread may take again (holds are counted).
// Unlock by a thread that does not hold it changes nothing.
class CMyMutexMyRW : public CMyObject {
public:
    CMyMutexMyRW() = default;
    ~CMyMutexMyRW() override = default;
    int Lock(unsigned int timeoutMs = MY_INFINITE);
    void Unlock();
    // For tests and diagnostics: the hold count, and whether the caller holds it.
    int GetCount();
    bool IsHeldByMe();

private:
    CMyMutexMyRW(const CMyMutexMyRW&) = delete;
    CMyMutexMyRW& operator=(const CMyMutexMyRW&) = delete;
    CMyGuardedCond m_sync;
    int m_nCount = 0;
    bool m_bHasOwner = false;
    pthread_t m_owner{};
};

// Read/write lock with re-entrant holds: readers share, a writer is alone
// (it may take its write hold again, and read holds beside it); a thread that
// is the only reader may become the writer. Waiting writers keep new readers
// out (a thread that already reads may read again).
class CMyMutexMyRW2 : public CMyObject {
public:
    CMyMutexMyRW2() = default;
    ~CMyMutexMyRW2() override = default;
    int ReadLock(unsigned int timeoutMs = MY_INFINITE);
    int WriteLock(unsigned int timeoutMs = MY_INFINITE);
    void ReadUnlock();
    void WriteUnlock();

private:
    CMyMutexMyRW2(const CMyMutexMyRW2&) = delete;
    CMyMutexMyRW2& operator=(const CMyMutexMyRW2&) = delete;
    int MyReads() const;  // read holds of the calling thread (guard held)
    static const int kMaxReaders = 64;
    CMyGuardedCond m_sync;
    int m_nReaders = 0;  // total read holds
    int m_nWriters = 0;  // write holds of the writer
    bool m_bHasWriter = false;
    pthread_t m_writer{};
    int m_nWritersWaiting = 0;
    int m_nReaderSlots = 0;
    pthread_t m_readerIds[kMaxReaders];
    int m_readerCounts[kMaxReaders];
};

// Event: Signal wakes one waiter; a signal while nobody waits is lost.
class CMyEvevt : public CMyObject {
public:
    CMyEvevt() = default;
    ~CMyEvevt() override = default;
    // 1 when signalled within the time-out, 0 when it passed.
    int Wait(unsigned int timeoutMs = MY_INFINITE);
    void Signal();

private:
    CMyEvevt(const CMyEvevt&) = delete;
    CMyEvevt& operator=(const CMyEvevt&) = delete;
    CMyGuardedCond m_sync;
    int m_nWaiters = 0;
    int m_nPending = 0;
};
