#include "pyrasdk/PyraThread.h"

#include "pyrasdk/PyraHost.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// A thread object whose loop waits on wait object 0 until asked to stop.
class Looper : public PyraThreadBaseClass_sub {
public:
    Looper() { m_wait = CreateWaitObject(); }
    void exitThread() override
    {
        PyraThreadBaseClass_sub::exitThread();
        SignalObject(m_wait);
    }
    void DumpClassPara(int) override {}
    void ThreadEntry() override
    {
        while (!exitRequested()) {
            countLoop();
            WaitOnObject(m_wait, 1000);
        }
        markThreadEnded();
    }

private:
    int m_wait;
};

TEST(PyraThread, WaitOnObjectTellsSignalledFromTimeoutFromError)
{
    LogCapture log;
    Looper obj;  // holds wait object 0
    int id = obj.CreateWaitObject();
    ASSERT_EQ(1, id);
    struct Row {
        const char* what;
        int signals;
        int waitId;
        int timeoutMs;
        int expected;
    };
    const Row rows[] = {
        {"nothing signalled", 0, id, 10, PYRA_WAIT_TIMEOUT},
        {"signalled", 1, id, 10, PYRA_WAIT_SIGNALLED},
        {"signalled, no time allowed", 1, id, 0, PYRA_WAIT_SIGNALLED},
        {"id out of range", 0, 10, 10, PYRA_WAIT_ERROR},
        {"negative id", 0, -1, 10, PYRA_WAIT_ERROR},
        {"id never created", 0, 5, 10, PYRA_WAIT_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int i = 0; i < row.signals; ++i) {
            ASSERT_EQ(0, obj.SignalObject(id));
        }
        EXPECT_EQ(row.expected, obj.WaitOnObject(row.waitId, row.timeoutMs));
    }
    // Tokens add up: two signals, two immediate waits, then a time-out.
    obj.SignalObject(id);
    obj.SignalObject(id);
    EXPECT_EQ(PYRA_WAIT_SIGNALLED, obj.WaitOnObject(id, 0));
    EXPECT_EQ(PYRA_WAIT_SIGNALLED, obj.WaitOnObject(id, 0));
    EXPECT_EQ(PYRA_WAIT_TIMEOUT, obj.WaitOnObject(id, 0));
    EXPECT_EQ(-1, obj.SignalObject(10));
}

TEST(PyraThread, WaitObjectsAreLimitedAndNotReused)
{
    LogCapture log;
    Looper obj;  // id 0
    for (int expected = 1; expected < PyraThreadBaseClass::kMaxWaitObjects; ++expected) {
        EXPECT_EQ(expected, obj.CreateWaitObject());
    }
    EXPECT_EQ(-1, obj.CreateWaitObject());
    EXPECT_TRUE(log.Contains("CreateWaitObject: Can't create object with ID 10, range is [0 - 9]"));
    obj.DestroyWaitObject(3);
    EXPECT_EQ(-1, obj.CreateWaitObject());
    EXPECT_EQ(PYRA_WAIT_ERROR, obj.WaitOnObject(3, 0));
}

TEST(PyraThread, StartStopJoin)
{
    Looper obj;
    ASSERT_EQ(0, obj.CreateNewThread("looper", nullptr));
    EXPECT_TRUE(obj.isThreadRunning());
    obj.exitThread();
    EXPECT_EQ(0, obj.WaitForThreadToExit());
    EXPECT_FALSE(obj.isThreadRunning());
}

TEST(PyraThread, FailedCreationDoesNotLookRunning)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack no process can map makes pthread_create fail.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, static_cast<size_t>(LLONG_MAX) / 2));
    Looper obj;
    EXPECT_NE(0, obj.CreateNewThread("never", &attr));
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(obj.isThreadRunning());
    EXPECT_EQ(0, obj.WaitForThreadToExit());  // nothing to join
}

void* UserThread(void*) { return nullptr; }

TEST(PyraThread, UserThreadsAreLimited)
{
    LogCapture log;
    Looper obj;
    for (int id = 0; id < PyraThreadBaseClass::kMaxUserThreads; ++id) {
        EXPECT_EQ(id, obj.CreateThreadWithUserFunction("user", nullptr, UserThread));
    }
    EXPECT_EQ(-1, obj.CreateThreadWithUserFunction("user", nullptr, UserThread));
    EXPECT_TRUE(log.Contains("CreateThread: Can't create thread with ID 16, range is [0 - 15]"));
    for (int id = 0; id < PyraThreadBaseClass::kMaxUserThreads; ++id)
        obj.ExitUserThread(id);
}

TEST(PyraThread, MutexFlagFollowsLock)
{
    PyraMutex m;
    m.lock();
    EXPECT_TRUE(m.isLocked());
    m.unlock();
    EXPECT_FALSE(m.isLocked());
    PyraMutex* held = new PyraMutex();
    held->lock();
    delete held;  // unlocks before it is destroyed
}

// The test builds' checks that every test of the library's threads relies
// on: a host callback or a join made with a lock of the library held ends
// the process with a line naming it; with none held nothing happens.
TEST(PyraThreadDeathTest, AHostCallOrAJoinUnderALockEndsATestBuild)
{
    const char* emulated = std::getenv("BRIDGED_DEVICE_EMULATOR");
    if (emulated != nullptr && *emulated != '\0')
        GTEST_SKIP() << "a death test runs the program again, which the emulated program cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PyraMutex m;
    EXPECT_DEATH(
        {
            PyraLock hold(m);
            PyraHostCall call("log");
        },
        "libPyraSdk: the host's log callback called with 1 lock\\(s\\) of the library held");
    EXPECT_DEATH(
        {
            PyraLock hold(m);
            PyraBeforeJoin("a test's thread");
        },
        "libPyraSdk: a test's thread joined with 1 lock\\(s\\) of the library held");
    {
        PyraHostCall call("log");
        EXPECT_STREQ("log", PyraHostCallbackOfThread());
    }
    EXPECT_EQ(nullptr, PyraHostCallbackOfThread());
    PyraBeforeJoin("a test's thread");
    EXPECT_EQ(0, PyraLocksHeld());
}

}  // namespace
