// Signals that interrupt a thread (EINTR) never end the transports' waits
// early as if they were errors or time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/CommT418.h"
#include "base/CommUDP.h"
#include "base/DeviceRoot.h"
#include "tests/support/DisplaySimulator.h"
#include "tests/support/TempRoot.h"

namespace {

void OnSignal(int) {}

// Interrupts the thread that built it with SIGUSR1 every 2 ms (handler
// installed without SA_RESTART, so every blocking call sees EINTR).
class SignalBarrage {
public:
    SignalBarrage() : m_target(pthread_self())
    {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &m_old);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pthread_kill(m_target, SIGUSR1);
                ++m_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~SignalBarrage()
    {
        m_stop = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_old, nullptr);
    }
    int Sent() const { return m_sent; }

private:
    pthread_t m_target;
    struct sigaction m_old {};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

int64_t NowMs()
{
    return DisplaySimulator::NowMs();
}

}  // namespace

TEST(CommSignals, SerialPacingAndAFullLineWaitSurviveSignals)
{
    TempRoot root("sig");
    DisplaySimulator sim;
    ASSERT_TRUE(sim.LinkAs(DevicePath("/dev/ttyS0")));
    CCommT418 port;
    SignalBarrage barrage;

    // A write larger than the line holds, while the display does not read
    // for 300 ms: every wait for room is interrupted many times.
    std::vector<unsigned char> big(40 * 1024, 'b');
    sim.PauseReading(true);
    std::thread resume([&sim] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim.PauseReading(false);
    });
    EXPECT_EQ(static_cast<int>(big.size()),
              port.Write(0, 0, reinterpret_cast<const char*>(big.data()), static_cast<int>(big.size())));
    resume.join();
    ASSERT_TRUE(sim.WaitForBytes(big.size(), 5000));

    // Each write still starts at least 100 ms after the previous returned.
    int64_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(3, port.Write(0, 0, "abc", 3));
        int64_t now = NowMs();
        if (i > 0) {
            EXPECT_GE(now - previous, 99) << "write " << i;
        }
        previous = now;
    }
    EXPECT_GT(barrage.Sent(), 50);
}

TEST(CommSignals, UdpReceiveWaitsItsFullTwoSecondsDespiteSignals)
{
    CCommUDP udp;
    udp.m_strHost = "127.0.0.1";
    udp.m_nRemotePort = 9;  // nothing is sent
    udp.m_nLocalPort = 0;
    ASSERT_EQ(1, udp.Open(0, 0));
    SignalBarrage barrage;
    char buf[64];
    int64_t t0 = NowMs();
    int n = udp.ReadRaw(0, 0, buf, sizeof buf);
    int64_t spent = NowMs() - t0;
    EXPECT_EQ(0, n);
    EXPECT_GE(spent, 1900);
    EXPECT_GT(barrage.Sent(), 100);
}
