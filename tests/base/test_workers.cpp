#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

#include "base/SockUtil.h"
#include "base/WorkerThreads.h"

TEST(CMgr, PlainManagerStartsNothing)
{
    CMgr m;
    m.Start(-1);
    EXPECT_EQ(m.IsRunning(0), 0);
    m.Stop(-1);
}

namespace {
struct CountingItem : CDataSvrItem {
    std::atomic<int> steps{0};
    std::atomic<int> starts{0}, requests{0}, stops{0};
    int DoStep() override
    {
        ++steps;
        return 0;  // the manager keeps going regardless
    }
    void OnStart() override { ++starts; }
    void OnRequestStop() override { ++requests; }
    void OnStop() override { ++stops; }
};
}  // namespace

TEST(CDataSvrMgr, StepsEvery100msUntilStopped)
{
    CountingItem item;
    {
        CDataSvrMgr mgr(&item);
        // Three steps take two pauses of 100 ms (one worker; two would step
        // twice as fast), however long a loaded machine makes them.
        const uint32_t t0 = GetTickMs();
        mgr.Start(0);
        mgr.Start(0);  // already running: no second worker
        for (int i = 0; i < 60000 && item.steps.load() < 3; ++i)
            SleepMs(1);
        const uint32_t took = GetTickMs() - t0;
        EXPECT_EQ(mgr.IsRunning(0), 1);
        mgr.Stop(0);
        EXPECT_EQ(mgr.IsRunning(0), 0);
        int steps = item.steps.load();
        EXPECT_GE(steps, 3);
        EXPECT_GE(took, 199u);  // whole ticks: a rounding off either end
        SleepMs(150);
        EXPECT_EQ(item.steps.load(), steps);  // no worker left
        EXPECT_EQ(item.starts.load(), 2);
        EXPECT_GE(item.requests.load(), 1);
        EXPECT_EQ(item.stops.load(), 1);
        mgr.Start(0);  // can run again
        SleepMs(50);
        EXPECT_EQ(mgr.IsRunning(0), 1);
    }  // the destructor stops the worker before the item goes
    EXPECT_GE(item.stops.load(), 2);
}

namespace {
std::atomic<int> g_handlersDeleted{0};
struct QuitAtOnce : CSocketHandler {
    int Serve(int) override { return 0; }
    ~QuitAtOnce() override { ++g_handlersDeleted; }
};
struct Echo : CSocketHandler {
    int Serve(int s) override
    {
        char b[16];
        int n = readSK(s, b, sizeof b);
        if (n < 0)
            return 0;
        if (n > 0)
            writeSK(s, b, static_cast<unsigned>(n));
        return 1;
    }
    ~Echo() override { ++g_handlersDeleted; }
};
}  // namespace

TEST(CThreadSocket, HandlerEndingClosesSocketAndDeletesItself)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    g_handlersDeleted = 0;
    new CThreadSocket(sv[0], new QuitAtOnce);
    char c;
    EXPECT_EQ(readSK(sv[1], &c, 1), -1);  // the far end sees the close
    for (int i = 0; i < 2000 && g_handlersDeleted.load() == 0; ++i)
        SleepMs(1);
    EXPECT_EQ(g_handlersDeleted.load(), 1);
    close(sv[1]);
}

TEST(CThreadSocket, ServesUntilStopped)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    g_handlersDeleted = 0;
    CThreadSocket* t = new CThreadSocket(sv[0], new Echo);
    ASSERT_EQ(writeSK(sv[1], "hi", 2), 2);
    char b[4] = {};
    EXPECT_EQ(readSK(sv[1], b, 2), 2);
    EXPECT_STREQ(b, "hi");
    t->RequestStop();
    EXPECT_EQ(readSK(sv[1], b, 1), -1);
    for (int i = 0; i < 5000 && g_handlersDeleted.load() == 0; ++i)
        SleepMs(1);
    EXPECT_EQ(g_handlersDeleted.load(), 1);
    close(sv[1]);
}
