// The thread count the library tests compare before and after a library's
// life (support/ThreadCount.h).
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

namespace {

// Joins a thread that is still ending for a while after its joiner woke: it
// exits holding some thousands of pipe ends in a descriptor table of its
// own, which the system closes only after waking the joiner. Where there is
// more than one CPU it runs on another than the joiner's, so the joiner
// counts while the system is still closing them.
void JoinASlowlyEndingThread()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t spare = 64;  // for the descriptors the table starts with
    const rlim_t room = limit.rlim_cur > spare ? limit.rlim_cur - spare : 0;
    const int descriptors = static_cast<int>(std::min<rlim_t>(4000, room));
    const int joinerCpu = sched_getcpu();
    std::thread([descriptors, joinerCpu] {
        cpu_set_t others;
        CPU_ZERO(&others);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (cpu != joinerCpu)
                CPU_SET(cpu, &others);
        sched_setaffinity(0, sizeof others, &others);  // with one CPU: stays where it is
        if (unshare(CLONE_FILES) != 0)
            return;
        int ends[2];
        for (int i = 0; i + 2 <= descriptors; i += 2)
            if (pipe2(ends, O_CLOEXEC) != 0)
                break;
    }).join();
}

TEST(ThreadCount, AJoinedThreadIsNotCountedWhileTheSystemEndsIt)
{
    const int before = ThreadCountAtStart();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 5; ++round) {
        JoinASlowlyEndingThread();
        EXPECT_EQ(before, ThreadCountAfterJoins(before)) << "round " << round;
    }
}

// The count opens each listed thread's stat file, then reads it. A thread
// the system takes off the list between the two (a joined one, ending)
// reads as nothing: it is gone, not a running thread.
TEST(ThreadCount, AThreadGoneBetweenTheOpenAndTheReadOfItsStatIsNotCounted)
{
    std::promise<long> tid;
    std::promise<void> end;
    std::thread thread([&] {
        tid.set_value(syscall(SYS_gettid));
        end.get_future().wait();
    });
    const std::string task = "/proc/self/task/" + std::to_string(tid.get_future().get());
    FILE* stat = fopen((task + "/stat").c_str(), "re");
    ASSERT_NE(nullptr, stat);
    end.set_value();
    thread.join();
    EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 10000));
    EXPECT_FALSE(ThreadStatSaysRunning(stat));
    fclose(stat);
}

}  // namespace
