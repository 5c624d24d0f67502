/*
 * The socket helpers are tested over connected local socket pairs, with one end driven by the
 * helper and the other by plain system calls or a second thread. The read and write helpers wait
 * about two seconds for progress, so many cases measure elapsed ticks as well as the result.
 * Bounds are loose on both sides: the lower one proves that a wait took place, the upper one
 * leaves room for a busy machine. The last cases cover descriptor modes, the clock and waiting on
 * a flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/SockUtil.h"
#include "tests/support/SigpipeWatch.h"
#include "tests/support/TempRoot.h"

namespace {
struct Pair {
    // The value -1 marks an end as closed. A test that closes an end itself must store -1 here, or
    // the destructor would close that number a second time, perhaps after it was reused.
    int fd[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~Pair()
    {
        for (int f : fd) {
            if (f >= 0)
                close(f);
        }
    }
};
}  // namespace

TEST(ReadSK, DataCloseAndZeroLength)
{
    Pair p;
    ASSERT_EQ(write(p.fd[1], "hello", 5), 5);
    char buf[16] = {};
    // readSK returns what is there and does not wait to fill the buffer: of "hello", 3 bytes come
    // first, then the remaining 2 despite room for 16.
    EXPECT_EQ(readSK(p.fd[0], buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(readSK(p.fd[0], buf, sizeof buf), 2);
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(readSK(p.fd[0], buf, 0), 0);
    EXPECT_LT(GetTickMs() - t0, 1000u);
    // A closed peer gives -1, which callers can tell from the 0 of a zero-length read or a silent
    // peer.
    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(readSK(p.fd[0], buf, sizeof buf), -1);
    EXPECT_EQ(readSK(-1, buf, sizeof buf), -1);
}

TEST(ReadSK, SilentPeerTimesOutAfterTwoSeconds)
{
    Pair p;
    char buf[4];
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(readSK(p.fd[0], buf, sizeof buf), 0);
    uint32_t took = GetTickMs() - t0;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 5000u);
}

namespace {
void NoOpHandler(int) {}
}

// A signal that interrupts the wait must not read as a dropped peer.
TEST(ReadSK, SignalDuringWaitResumes)
{
    struct sigaction sa {};
    sa.sa_handler = NoOpHandler;  // no SA_RESTART: poll returns EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    Pair p;
    // The signal is sent to this very thread. One sent to the process could be handled by the
    // helper thread and would interrupt nothing here.
    pthread_t reader = pthread_self();
    std::thread t([&] {
        // The pauses let readSK start waiting, put the signal at about 100 ms and the byte at
        // about 200 ms, well inside the two-second limit.
        SleepMs(100);
        pthread_kill(reader, SIGUSR1);
        SleepMs(100);
        ssize_t n = write(p.fd[1], "x", 1);
        (void)n;
    });
    char c = 0;
    EXPECT_EQ(readSK(p.fd[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
}

// Descriptors above 1023 are served (no fixed-size descriptor set).
TEST(ReadSK, HighDescriptorNumbers)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1100) {
        // The soft limit can be raised only up to the hard one. If that is still too low, the
        // duplication below fails and the test is skipped.
        rl.rlim_cur = rl.rlim_max < 1100 ? rl.rlim_max : 1100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Pair p;
    // F_DUPFD picks the lowest free number from 1050 up. It is a second descriptor for the same
    // socket and is closed separately from the pair.
    int high = fcntl(p.fd[0], F_DUPFD, 1050);
    if (high < 0)
        GTEST_SKIP() << "cannot open descriptor 1050";
    ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
    char buf[4];
    EXPECT_EQ(readSK(high, buf, sizeof buf), 2);
    EXPECT_EQ(writeSK(high, "yz", 2), 2);
    EXPECT_EQ(read(p.fd[1], buf, 2), 2);
    close(high);
}

TEST(WriteSK, AllBytesZeroBytesAndClosedPeer)
{
    Pair p;
    EXPECT_EQ(writeSK(p.fd[0], "abc", 3), 3);
    char buf[4] = {};
    ASSERT_EQ(read(p.fd[1], buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    uint32_t t0 = GetTickMs();
    EXPECT_EQ(writeSK(p.fd[0], "abc", 0), 0);
    EXPECT_LT(GetTickMs() - t0, 1000u);
    close(p.fd[1]);
    p.fd[1] = -1;
    // The watch starts before the write because sending to a closed stream peer normally raises
    // SIGPIPE; writeSK has to report the failure by its result alone.
    SigpipeWatch sigpipe;
    EXPECT_EQ(writeSK(p.fd[0], "abc", 3), -1);  // the first send fails
    EXPECT_FALSE(sigpipe.Raised());
}

// A peer that stops reading: after 2 s without progress the call returns the
// bytes that went out.
TEST(WriteSK, PeerThatStopsReadingGivesPartialCount)
{
    Pair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Four megabytes are far more than the reduced socket buffers hold, so the write is bound to
    // stall with part of the data sent.
    std::vector<char> big(4 * 1024 * 1024, 'z');
    uint32_t t0 = GetTickMs();
    int n = writeSK(p.fd[0], big.data(), static_cast<unsigned>(big.size()));
    uint32_t took = GetTickMs() - t0;
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 6000u);
    // Everything counted as sent is really there to read.
    SetFdNonBlocking(p.fd[1]);
    std::vector<char> in(big.size());
    long total = 0;
    for (;;) {
        ssize_t r = read(p.fd[1], in.data(), in.size());
        if (r <= 0)
            break;
        total += r;
    }
    EXPECT_EQ(total, n);
}

// A slow but moving reader keeps the loop going past 2 s.
TEST(WriteSK, SlowReaderGetsEverything)
{
    Pair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> data(300000, 'q');
    std::atomic<long> got{0};
    std::thread r([&] {
        char buf[8192];
        // The reader stops by byte count, since no end of stream comes while the pair is open. At
        // no more than 8192 bytes a pass it needs at least 37 passes, and the small send buffer
        // keeps writeSK waiting for it.
        while (got.load() < static_cast<long>(data.size())) {
            ssize_t n = read(p.fd[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got += n;
            SleepMs(2);
        }
    });
    EXPECT_EQ(writeSK(p.fd[0], data.data(), static_cast<unsigned>(data.size())),
              static_cast<int>(data.size()));
    r.join();
    EXPECT_EQ(got.load(), static_cast<long>(data.size()));
}

TEST(SockHelpers, NonBlockAndClose)
{
    Pair p;
    EXPECT_EQ(SetNonBlock(p.fd[0]), 1);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK);
    EXPECT_GE(SetFdNonBlocking(p.fd[1]), 0);
    EXPECT_TRUE(fcntl(p.fd[1], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(CloseSocket(p.fd[0]), 0);
    p.fd[0] = -1;
    // The two helpers report failure differently: SetFdNonBlocking gives -1, SetNonBlock gives 0
    // and logs the error.
    EXPECT_EQ(SetFdNonBlocking(-1), -1);

    TempRoot root;
    // The flag file under the temporary root switches logging on; without it there would be no
    // line to compare.
    root.touch("/root/lnp_debug");
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetNonBlock(-1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error code: " + std::to_string(EBADF) + ", set non block, fcntl get failed\n");
}

TEST(Clock, TickDifferencesAcrossTheWrap)
{
    uint32_t before = 0xFFFFFFF0u;
    uint32_t after = 0x00000010u;
    // Unsigned subtraction works modulo 2^32: from 0xFFFFFFF0 there are 16 ticks to the wrap and
    // 16 more to 0x10, which gives 0x20.
    EXPECT_EQ(after - before, 0x20u);
    uint32_t t0 = GetTickMs();
    SleepMs(30);
    uint32_t d = GetTickMs() - t0;
    EXPECT_GE(d, 30u);
    EXPECT_LT(d, 2000u);
    EXPECT_NEAR(static_cast<double>(GetTimeSec()), static_cast<double>(time(nullptr)), 2.0);
}

TEST(WaitForFlag, SettlesAndTimesOut)
{
    int flag = 1;
    uint32_t t0 = GetTickMs();
    // The flag already has the wanted value, yet the call still lasts the 30 ms of the last
    // argument, and nowhere near the 5000 ms limit.
    WaitForFlag(&flag, 1, 5000, 30);
    uint32_t d = GetTickMs() - t0;
    EXPECT_GE(d, 30u);
    EXPECT_LT(d, 2000u);

    t0 = GetTickMs();
    // Nothing sets the flag to 0 here, so the call ends only when its 40 ms are over.
    WaitForFlag(&flag, 0, 40, 0);
    EXPECT_GE(GetTickMs() - t0, 40u);

    std::thread t([&] {
        SleepMs(20);
        // The store is atomic because the other thread is reading the flag at the same time.
        __atomic_store_n(&flag, 0, __ATOMIC_RELEASE);
    });
    t0 = GetTickMs();
    WaitForFlag(&flag, 0, 10000, 0);
    EXPECT_LT(GetTickMs() - t0, 5000u);
    t.join();
}
