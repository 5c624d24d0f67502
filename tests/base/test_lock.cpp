/*
 * These tests check mutual exclusion, re-entrance and timeouts by holding a lock on the test
 * thread and trying it from a second one. A lock call returns 1 when it got the lock and 0 when
 * the time ran out, and a timeout of 0 only tries. Most cases run the second thread to its end
 * before going on, so their order is fixed; the contention tests let threads overlap and judge by
 * a final counter or a maximum.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/MyLock.h"
#include "base/SockUtil.h"

namespace {
// Runs fn on another thread and returns its result.
template <typename Fn>
int OnOtherThread(Fn fn)
{
    // The join comes before r is read, so the result is complete and needs no synchronisation of
    // its own. It also means fn must not wait for anything the calling thread does later.
    int r = -1;
    std::thread t([&] { r = fn(); });
    t.join();
    return r;
}
}  // namespace

TEST(MyMutex, TimeoutsTryAndWait)
{
    CMyMutex m;
    EXPECT_EQ(OnOtherThread([&] {
                  int r = m.Lock(0);
                  m.Unlock();
                  return r;
              }),
              1);
    ASSERT_EQ(m.Lock(MY_INFINITE), 1);
    EXPECT_EQ(OnOtherThread([&] { return m.Lock(0); }), 0);
    // The unsigned difference of two tick values stays right even if the tick counter wraps in
    // between.
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(OnOtherThread([&] { return m.Lock(20); }), 0);
    EXPECT_GE(GetTickMs() - t0, 20u);
    m.Unlock();
}

TEST(MyMutexRW, ReadersShareAndKeepWritersOut)
{
    CMyMutexRW rw;
    ASSERT_EQ(rw.ReadLock(), 1);
    EXPECT_EQ(OnOtherThread([&] {
                  int r = rw.ReadLock(0);
                  // The lock is released only if it was obtained, so a refused attempt cannot undo
                  // the hold of the outer thread.
                  if (r)
                      rw.Unlock();
                  return r;
              }),
              1);
    EXPECT_EQ(OnOtherThread([&] { return rw.WriteLock(0); }), 0);
    // The same Unlock ends a read hold and a write hold. Once the last reader is gone, a writer
    // gets in without waiting.
    rw.Unlock();
    EXPECT_EQ(OnOtherThread([&] {
                  int r = rw.WriteLock(0);
                  if (r)
                      rw.Unlock();
                  return r;
              }),
              1);
}

TEST(MyMutexMyRW, ReentrantForOwnerExclusiveForOthers)
{
    CMyMutexMyRW l;
    // Each Lock by the owner raises the count and needs its own Unlock. After two of three unlocks
    // the count is 1 and other threads are still refused; only the third frees the lock.
    ASSERT_EQ(l.Lock(), 1);
    ASSERT_EQ(l.Lock(), 1);
    ASSERT_EQ(l.Lock(), 1);
    EXPECT_EQ(l.GetCount(), 3);
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(OnOtherThread([&] { return l.Lock(10); }), 0);
    EXPECT_GE(GetTickMs() - t0, 10u);
    l.Unlock();
    l.Unlock();
    EXPECT_EQ(OnOtherThread([&] { return l.Lock(0); }), 0);
    l.Unlock();
    EXPECT_EQ(l.GetCount(), 0);
    EXPECT_EQ(OnOtherThread([&] {
                  int r = l.Lock(0);
                  l.Unlock();
                  return r;
              }),
              1);
}

TEST(MyMutexMyRW, UnlockByNonOwnerChangesNothing)
{
    CMyMutexMyRW l;
    l.Unlock();  // free lock
    EXPECT_EQ(l.GetCount(), 0);
    ASSERT_EQ(l.Lock(), 1);
    // Two foreign unlocks are made against a count of 1, so if either were counted, the lock would
    // be freed or the count would change.
    OnOtherThread([&] {
        l.Unlock();
        l.Unlock();
        return 0;
    });
    EXPECT_EQ(l.GetCount(), 1);
    EXPECT_TRUE(l.IsHeldByMe());
    EXPECT_EQ(OnOtherThread([&] { return l.Lock(0); }), 0);
    l.Unlock();
    EXPECT_FALSE(l.IsHeldByMe());
}

// Several threads increment a plain counter under the lock, taking it twice
// (nested) each time; no increment may be lost.
TEST(MyMutexMyRW, MutualExclusionUnderContention)
{
    CMyMutexMyRW l;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                l.Lock();
                l.Lock();
                // Reading and writing back are separate steps, with a yield between them in four
                // of each thread's 2000 passes. This gives another thread the chance to overwrite
                // an update if the lock let it in.
                int v = counter;
                if (i % 500 == 0)
                    std::this_thread::yield();
                counter = v + 1;
                l.Unlock();
                l.Unlock();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 6 * 2000);
    EXPECT_EQ(l.GetCount(), 0);
}

TEST(MyMutexMyRW2, ReadersShareWritersExclude)
{
    CMyMutexMyRW2 l;
    ASSERT_EQ(l.ReadLock(), 1);
    ASSERT_EQ(l.ReadLock(), 1);  // a reader may read again
    EXPECT_EQ(OnOtherThread([&] {
                  int r = l.ReadLock(0);
                  if (r)
                      l.ReadUnlock();
                  return r;
              }),
              1);
    EXPECT_EQ(OnOtherThread([&] { return l.WriteLock(5); }), 0);
    // Both read holds must be given back before WriteLock is called without a timeout.
    l.ReadUnlock();
    l.ReadUnlock();
    ASSERT_EQ(l.WriteLock(), 1);
    ASSERT_EQ(l.WriteLock(), 1);  // re-entrant writer
    ASSERT_EQ(l.ReadLock(), 1);   // the writer may read
    // Ending the nested read must leave both write levels in place, so other threads are still
    // refused for reading and for writing.
    l.ReadUnlock();
    EXPECT_EQ(OnOtherThread([&] { return l.ReadLock(5); }), 0);
    EXPECT_EQ(OnOtherThread([&] { return l.WriteLock(5); }), 0);
    OnOtherThread([&] {
        l.WriteUnlock();  // not the writer: nothing changes
        return 0;
    });
    // This undoes one of two write levels. Readers stay out until the second WriteUnlock.
    l.WriteUnlock();
    EXPECT_EQ(OnOtherThread([&] { return l.ReadLock(0); }), 0);
    l.WriteUnlock();
    EXPECT_EQ(OnOtherThread([&] {
                  int r = l.WriteLock(0);
                  if (r)
                      l.WriteUnlock();
                  return r;
              }),
              1);
}

// Two readers of the same lock must never be able to both become writers.
TEST(MyMutexMyRW2, TwoReadersCannotBothUpgrade)
{
    CMyMutexMyRW2 l;
    std::atomic<int> writersInside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> ready{0};
    auto body = [&] {
        l.ReadLock();
        ++ready;
        // Both threads wait here until each holds the read lock, so both try to upgrade while the
        // other is still a reader.
        while (ready.load() < 2)
            std::this_thread::yield();
        // The wait must be limited: each upgrade is held up by the other's read hold, and two
        // unlimited waits could block each other for good. One thread may succeed after the other
        // gives up, or neither may, hence the check for at most one.
        if (l.WriteLock(50)) {
            int n = ++writersInside;
            if (n > maxInside.load())
                maxInside = n;
            // Staying inside for a while makes an overlap of two writers likely to be seen in the
            // maximum.
            SleepMs(5);
            --writersInside;
            l.WriteUnlock();
        }
        l.ReadUnlock();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_LE(maxInside.load(), 1);
}

TEST(MyMutexMyRW2, CounterUnderWriteLocks)
{
    CMyMutexMyRW2 l;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                l.WriteLock();
                int v = counter;
                counter = v + 1;
                l.WriteUnlock();
                // The read lock between the writes makes writers compete with readers as well as
                // with each other.
                l.ReadLock();
                (void)counter;
                l.ReadUnlock();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 4000);
}

TEST(MyEvevt, TimedWaitWaitsAndSignalWakes)
{
    CMyEvevt e;
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(e.Wait(50), 0);
    EXPECT_GE(GetTickMs() - t0, 50u);
    // Wait gives 0 on a timeout and 1 when woken. A signal is not stored, so the following Wait(0)
    // still gives 0.
    e.Signal();  // nobody waits: lost
    EXPECT_EQ(e.Wait(0), 0);
    // A signal before the wait starts is lost too, so the signaller goes on
    // until the waiter is back.
    std::atomic<bool> back{false};
    std::thread s([&] {
        while (!back.load()) {
            e.Signal();
            SleepMs(1);
        }
    });
    EXPECT_EQ(e.Wait(60000), 1);
    // This must be set before the join, because the signalling thread loops until it sees it.
    back = true;
    s.join();
}
