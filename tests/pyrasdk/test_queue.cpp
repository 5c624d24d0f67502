#include "pyrasdk/PyraQueue.h"

#include "LogCapture.h"
#include "tests/support/BoundedCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

TEST(PyraQueue, BoundedWithThresholdAndRefusalToldApart)
{
    LogCapture log;
    PyraEventQueueList_sub q(4);  // threshold 3
    struct Row {
        PyraEnqueueResult expected;
        int count;
    };
    const Row rows[] = {
        {PYRA_ENQ_QUEUED, 1},
        {PYRA_ENQ_QUEUED, 2},
        {PYRA_ENQ_QUEUED_OVER_THRESHOLD, 3},
        {PYRA_ENQ_QUEUED_OVER_THRESHOLD, 4},
        {PYRA_ENQ_REFUSED, 4},
    };
    int n = 0;
    for (const Row& row : rows) {
        std::string text = "entry" + std::to_string(++n);
        SCOPED_TRACE(text);
        EXPECT_EQ(row.expected, PyraEnqueueCopy(q, 7, text.c_str(), static_cast<int>(text.size()), 0));
        EXPECT_EQ(row.count, q.GetEvntQueueCount());
    }
    EXPECT_TRUE(log.Contains("Queue reached overflow threshold[3]!"));
    EXPECT_TRUE(log.Contains("Queue overflowed! m_iMaxCount[4] reached!"));
}

TEST(PyraQueue, RefusedEntryStaysWithCallerQueuedEntryPassesToQueue)
{
    PyraEventQueueList_sub q(1);
    _EVNT_QUEUE_STRUCT first;
    first.bufP = new char[2]{'a', 0};
    first.dataSize = 1;
    ASSERT_TRUE(PyraEnqueueTookEntry(q.EnqueueAndSignal(first, true)));
    _EVNT_QUEUE_STRUCT second;
    second.bufP = new char[2]{'b', 0};
    second.dataSize = 1;
    PyraEnqueueResult r = q.EnqueueAndSignal(second, true);
    ASSERT_EQ(PYRA_ENQ_REFUSED, r);
    // The caller still owns what was refused; the queue frees what it took
    // (the sanitizer run reports a leak or a double free otherwise).
    delete[] second.bufP;
}

TEST(PyraQueue, TakesInOrderAndLeavesPointerWhenEmpty)
{
    PyraEventQueueList_sub q(10);
    PyraEnqueueCopy(q, 1, "one", 3, 11);
    PyraEnqueueCopy(q, 2, "two", 3, 22);
    EXPECT_EQ(1, q.waitMsgQueueSignal());
    const char* expected[] = {"one", "two"};
    for (const char* text : expected) {
        _EVNT_QUEUE_STRUCT* e = nullptr;
        ASSERT_TRUE(q.GetFromQueueList(&e, true));
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ(text, e->bufP);
        EXPECT_EQ(3, e->dataSize);
        PyraEventQueueListBase::clearQAndDeleteQ(e);
    }
    _EVNT_QUEUE_STRUCT sentinel;
    _EVNT_QUEUE_STRUCT* e = &sentinel;
    EXPECT_TRUE(q.GetFromQueueList(&e, true));
    EXPECT_EQ(&sentinel, e);
    EXPECT_FALSE(q.GetFromQueueList(nullptr, true));
}

TEST(PyraQueue, EntryWithoutDataHasNoCopy)
{
    PyraEventQueueList_sub q(10);
    PyraEnqueueCopy(q, 0, nullptr, 5, 0);
    PyraEnqueueCopy(q, 0, "x", 0, 0);
    for (int i = 0; i < 2; ++i) {
        _EVNT_QUEUE_STRUCT* e = nullptr;
        q.GetFromQueueList(&e, true);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(nullptr, e->bufP);
        EXPECT_EQ(0, e->dataSize);
        PyraEventQueueListBase::clearQAndDeleteQ(e);
    }
}

TEST(PyraQueue, WaitTimeoutSettingAndEmptyWaitTimesOut)
{
    PyraEventQueueList_sub q(10);
    q.setMsgWaitTimeout(0);
    EXPECT_EQ(1000, q.waitMs());
    q.setMsgWaitTimeout(20);
    EXPECT_EQ(20, q.waitMs());
    EXPECT_EQ(0, q.waitMsgQueueSignal());
}

TEST(PyraQueue, DestroyingFreesQueuedData)
{
    PyraEventQueueList_sub* q = new PyraEventQueueList_sub(10);
    PyraEnqueueCopy(*q, 1, "left behind", 11, 0);
    PyraEnqueueCopy(*q, 1, "and this", 8, 0);
    delete q;  // the sanitizer run reports the data if it leaked
}

TEST(PyraQueue, ManyProducersOneConsumer)
{
    PyraEventQueueList_sub q(100000);
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i)
                PyraEnqueueCopy(q, p, "data", 4, i);
        });
    int taken = 0;
    int lastOf[kProducers] = {-1, -1, -1, -1};
    while (taken < kProducers * kEach) {
        q.waitMsgQueueSignal();
        _EVNT_QUEUE_STRUCT* e = nullptr;
        q.GetFromQueueList(&e, true);
        if (e == nullptr)
            continue;
        EXPECT_EQ(lastOf[e->evnt] + 1, e->iParam);  // each producer's order kept
        lastOf[e->evnt] = e->iParam;
        PyraEventQueueListBase::clearQAndDeleteQ(e);
        ++taken;
    }
    for (std::thread& t : producers)
        t.join();
    EXPECT_EQ(0, q.GetEvntQueueCount());
}

// A host log callback that uses the queue whose lines it is given, as one
// calling PyraConnected_Event uses the agent's queue.
struct QueueUsingLog {
    static PyraEventQueueListBase*& Queue()
    {
        static PyraEventQueueListBase* q = nullptr;
        return q;
    }
    static std::atomic<int>& Calls()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static int Sink(int, const char*, int)
    {
        if (Queue() != nullptr)
            Queue()->GetEvntQueueCount();  // takes the queue's lock
        ++Calls();
        return 0;
    }
};

// Every line the queue logs (the threshold's, the overflow's, one per entry
// at level 6) reaches the host once the queue's lock is let go: a callback
// that uses the queue returns.
TEST(PyraQueue, LogCallbackThatUsesTheQueueReturns)
{
    PyraSdk_sub logger;
    logger.set_PyraLogLevel(PYRA_LOG_EXTRA_VERBOSE);
    PyraHostCallbacks cb;
    cb.log = QueueUsingLog::Sink;
    PyraSetHostCallbacks(cb);
    PyraSetLogger(&logger);
    PyraEventQueueList_sub q(4);  // threshold 3
    QueueUsingLog::Queue() = &q;
    QueueUsingLog::Calls() = 0;
    const int taken = BoundedCall("a log callback using the queue", 20, [&q] {
        for (int i = 0; i < 5; ++i)
            PyraEnqueueCopy(q, 7, "data", 4, i);
        int n = 0;
        for (_EVNT_QUEUE_STRUCT* e = nullptr; q.GetFromQueueList(&e, true) && e != nullptr; e = nullptr) {
            PyraEventQueueListBase::clearQAndDeleteQ(e);
            ++n;
        }
        return n;
    });
    EXPECT_EQ(4, taken);
    EXPECT_GT(QueueUsingLog::Calls().load(), 5);
    PyraSetLogger(nullptr);
    PyraSetHostCallbacks(PyraHostCallbacks());
    QueueUsingLog::Queue() = nullptr;
}

}  // namespace
