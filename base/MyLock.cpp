#include "base/MyLock.h"

#include <cerrno>
#include <ctime>

#include "base/Clock.h"

namespace {

// Polled locking: the blocking call for the unlimited time-out, else up to t
// tries 1 ms apart and one last try. Lock time-outs are real time, never the
// test clock of base/Clock.h: they wait for another thread.
template <typename Lock>
int PolledLock(unsigned int timeoutMs, Lock* lock, int (*tryTake)(Lock*), int (*take)(Lock*))
{
    if (timeoutMs == MY_INFINITE)
        return take(lock) == 0 ? 1 : 0;
    for (unsigned int i = 0; i < timeoutMs; ++i) {
        if (tryTake(lock) == 0)
            return 1;
        RealSleepMs(1);
    }
    return tryTake(lock) == 0 ? 1 : 0;
}

struct timespec DeadlineAfter(unsigned int ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits on cond (guard held) until woken or the deadline; false once it passed.
bool WaitUntil(pthread_cond_t* cond, pthread_mutex_t* guard, unsigned int timeoutMs,
               const struct timespec& deadline)
{
    if (timeoutMs == MY_INFINITE)
        return pthread_cond_wait(cond, guard) == 0;
    return pthread_cond_timedwait(cond, guard, &deadline) != ETIMEDOUT;
}

// With the guard held: take() until it succeeds (1), waiting on the condition
// between tries; 0 at once for a zero time-out, else once the deadline passed.
template <typename TakeFn>
int TakeOrWait(CMyGuardedCond& sync, unsigned int timeoutMs, const struct timespec& deadline,
               TakeFn take)
{
    bool timedOut = false;
    for (;;) {
        if (take())
            return 1;
        if (timeoutMs == 0 || timedOut)
            return 0;
        timedOut = !WaitUntil(&sync.cond, &sync.guard, timeoutMs, deadline);
    }
}

}  // namespace

CMyGuardedCond::CMyGuardedCond()
{
    pthread_mutex_init(&guard, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

CMyGuardedCond::~CMyGuardedCond()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&guard);
}

CMyMutex::CMyMutex() { pthread_mutex_init(&m_mutex, nullptr); }
CMyMutex::~CMyMutex() { pthread_mutex_destroy(&m_mutex); }

int CMyMutex::Lock(unsigned int timeoutMs)
{
    return PolledLock(timeoutMs, &m_mutex, pthread_mutex_trylock, pthread_mutex_lock);
}

void CMyMutex::Unlock() { pthread_mutex_unlock(&m_mutex); }

CMyMutexRW::CMyMutexRW() { pthread_rwlock_init(&m_lock, nullptr); }
CMyMutexRW::~CMyMutexRW() { pthread_rwlock_destroy(&m_lock); }

int CMyMutexRW::ReadLock(unsigned int timeoutMs)
{
    return PolledLock(timeoutMs, &m_lock, pthread_rwlock_tryrdlock, pthread_rwlock_rdlock);
}

int CMyMutexRW::WriteLock(unsigned int timeoutMs)
{
    return PolledLock(timeoutMs, &m_lock, pthread_rwlock_trywrlock, pthread_rwlock_wrlock);
}

void CMyMutexRW::Unlock() { pthread_rwlock_unlock(&m_lock); }

int CMyMutexMyRW::Lock(unsigned int timeoutMs)
{
    pthread_t me = pthread_self();
    struct timespec deadline = DeadlineAfter(timeoutMs == MY_INFINITE ? 0 : timeoutMs);
    pthread_mutex_lock(&m_sync.guard);
    int got = TakeOrWait(m_sync, timeoutMs, deadline, [&] {
        if (m_nCount != 0 && !(m_bHasOwner && pthread_equal(m_owner, me)))
            return false;
        ++m_nCount;
        m_owner = me;
        m_bHasOwner = true;
        return true;
    });
    pthread_mutex_unlock(&m_sync.guard);
    return got;
}

void CMyMutexMyRW::Unlock()
{
    pthread_mutex_lock(&m_sync.guard);
    if (m_nCount > 0 && m_bHasOwner && pthread_equal(m_owner, pthread_self())) {
        if (--m_nCount == 0) {
            m_bHasOwner = false;
            pthread_cond_broadcast(&m_sync.cond);
        }
    }
    pthread_mutex_unlock(&m_sync.guard);
}

int CMyMutexMyRW::GetCount()
{
    pthread_mutex_lock(&m_sync.guard);
    int n = m_nCount;
    pthread_mutex_unlock(&m_sync.guard);
    return n;
}

bool CMyMutexMyRW::IsHeldByMe()
{
    pthread_mutex_lock(&m_sync.guard);
    bool mine = m_nCount > 0 && m_bHasOwner && pthread_equal(m_owner, pthread_self());
    pthread_mutex_unlock(&m_sync.guard);
    return mine;
}

int CMyMutexMyRW2::MyReads() const
{
    pthread_t me = pthread_self();
    for (int i = 0; i < m_nReaderSlots; ++i) {
        if (pthread_equal(m_readerIds[i], me))
            return m_readerCounts[i];
    }
    return 0;
}

int CMyMutexMyRW2::ReadLock(unsigned int timeoutMs)
{
    pthread_t me = pthread_self();
    struct timespec deadline = DeadlineAfter(timeoutMs == MY_INFINITE ? 0 : timeoutMs);
    pthread_mutex_lock(&m_sync.guard);
    int got = TakeOrWait(m_sync, timeoutMs, deadline, [&] {
        bool iWrite = m_bHasWriter && pthread_equal(m_writer, me);
        bool iRead = MyReads() > 0;
        bool writerBlocks = m_bHasWriter && !iWrite;
        bool waitingBlocks = m_nWritersWaiting > 0 && !iRead && !iWrite;
        if (writerBlocks || waitingBlocks)
            return false;
        int slot = -1;
        for (int i = 0; i < m_nReaderSlots; ++i) {
            if (pthread_equal(m_readerIds[i], me))
                slot = i;
        }
        if (slot < 0 && m_nReaderSlots < kMaxReaders) {
            slot = m_nReaderSlots++;
            m_readerIds[slot] = me;
            m_readerCounts[slot] = 0;
        }
        if (slot < 0)
            return false;
        ++m_readerCounts[slot];
        ++m_nReaders;
        return true;
    });
    pthread_mutex_unlock(&m_sync.guard);
    return got;
}

int CMyMutexMyRW2::WriteLock(unsigned int timeoutMs)
{
    pthread_t me = pthread_self();
    struct timespec deadline = DeadlineAfter(timeoutMs == MY_INFINITE ? 0 : timeoutMs);
    pthread_mutex_lock(&m_sync.guard);
    ++m_nWritersWaiting;
    int got = TakeOrWait(m_sync, timeoutMs, deadline, [&] {
        bool iWrite = m_bHasWriter && pthread_equal(m_writer, me);
        bool othersRead = m_nReaders - MyReads() > 0;
        if (!iWrite && (m_bHasWriter || othersRead))
            return false;
        m_writer = me;
        m_bHasWriter = true;
        ++m_nWriters;
        return true;
    });
    --m_nWritersWaiting;
    if (!got)
        pthread_cond_broadcast(&m_sync.cond);  // readers held back by this waiter may go on
    pthread_mutex_unlock(&m_sync.guard);
    return got;
}

void CMyMutexMyRW2::ReadUnlock()
{
    pthread_t me = pthread_self();
    pthread_mutex_lock(&m_sync.guard);
    for (int i = 0; i < m_nReaderSlots; ++i) {
        if (!pthread_equal(m_readerIds[i], me))
            continue;
        --m_nReaders;
        if (--m_readerCounts[i] == 0) {
            --m_nReaderSlots;
            m_readerIds[i] = m_readerIds[m_nReaderSlots];
            m_readerCounts[i] = m_readerCounts[m_nReaderSlots];
        }
        pthread_cond_broadcast(&m_sync.cond);
        break;
    }
    pthread_mutex_unlock(&m_sync.guard);
}

void CMyMutexMyRW2::WriteUnlock()
{
    pthread_mutex_lock(&m_sync.guard);
    if (m_bHasWriter && pthread_equal(m_writer, pthread_self()) && m_nWriters > 0) {
        if (--m_nWriters == 0) {
            m_bHasWriter = false;
            pthread_cond_broadcast(&m_sync.cond);
        }
    }
    pthread_mutex_unlock(&m_sync.guard);
}

int CMyEvevt::Wait(unsigned int timeoutMs)
{
    struct timespec deadline = DeadlineAfter(timeoutMs == MY_INFINITE ? 0 : timeoutMs);
    pthread_mutex_lock(&m_sync.guard);
    ++m_nWaiters;
    int got = TakeOrWait(m_sync, timeoutMs, deadline, [&] {
        if (m_nPending <= 0)
            return false;
        --m_nPending;
        return true;
    });
    --m_nWaiters;
    pthread_mutex_unlock(&m_sync.guard);
    return got;
}

void CMyEvevt::Signal()
{
    pthread_mutex_lock(&m_sync.guard);
    if (m_nPending < m_nWaiters) {
        ++m_nPending;
        pthread_cond_signal(&m_sync.cond);
    }
    pthread_mutex_unlock(&m_sync.guard);
}
