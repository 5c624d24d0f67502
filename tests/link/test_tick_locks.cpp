// The tick counts each link's timers down under the link's application lock;
// a link thread that resets or arms those timers takes the same lock. A
// thread-sanitized build reports a write made without it while the tick
// runs; every build checks that the link's work still gets done.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LinkTestUtil.h"
#include "link/ClientLink.h"
#include "link/DeviceTypes.h"
#include "link/SdkStart.h"
#include "link/ServerLink.h"

namespace {
// The next n bytes the peer end receives (fewer when none come for ms).
Bytes ReadExactly(const SockPair& sp, size_t n, int ms = 3000)
{
    Bytes out(n);
    size_t got = 0;
    struct pollfd p = {sp.peer, POLLIN, 0};
    while (got < n && poll(&p, 1, ms) > 0) {
        const ssize_t r = recv(sp.peer, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// Ticks on a thread of its own until Stop(). The thread and the test's
// thread share no lock but the link's: a write the link thread makes
// outside that lock is unordered with the tick's reads.
class Ticker {
public:
    // maxTicksPerStep: ticks allowed between two Step() calls seen, so that
    // no timer the test's steps arm runs out.
    explicit Ticker(int maxTicksPerStep = 1 << 30)
        : m_thread([this, maxTicksPerStep] {
              int seen = 0;
              int ticks = 0;
              for (;;) {
                  const int step = m_steps.load(std::memory_order_relaxed);
                  if (step < 0)
                      return;
                  if (step != seen) {
                      seen = step;
                      ticks = 0;
                  }
                  if (ticks < maxTicksPerStep) {
                      Lumaro_LNP_App_Timer_Handler();
                      ++ticks;
                  } else {
                      std::this_thread::yield();
                  }
              }
          })
    {
    }
    ~Ticker() { Stop(); }
    // The test made one more step (relaxed: no order with the tick's reads).
    void Step() { m_steps.fetch_add(1, std::memory_order_relaxed); }
    void Stop()
    {
        m_steps.store(-1, std::memory_order_relaxed);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<int> m_steps{0};
    std::thread m_thread;
};
}  // namespace

// The serving thread greets each new host on a descriptor it clears first,
// repeat timers included, while the tick walks those timers.
TEST(LnpTickLocks, AServerGreetingClearsTheTimersUnderTheHostLinksLock)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED,
                                       LNP_DEVTYPE_SERVER_PEER);
    constexpr int kGreetings = 200;
    Bytes greetings;
    {
        Ticker ticker;
        for (int i = 0; i < kGreetings; ++i) {
            ASSERT_EQ(Lumaro_GetOrvaneConnected_Notice(d, sp.dev, 0), 0) << i;
            const Bytes got = ReadExactly(sp, kProgramReady.size());
            greetings.insert(greetings.end(), got.begin(), got.end());
        }
    }
    Bytes want;
    for (int i = 0; i < kGreetings; ++i)
        want.insert(want.end(), kProgramReady.begin(), kProgramReady.end());
    EXPECT_EQ(greetings, want);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}

// The client thread arms the connect timer (and the state it goes with) when
// the control system's program is ready, while the tick counts it down.
TEST(LnpTickLocks, TheClientArmsItsConnectTimerUnderTheControlSystemsLock)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_WAIT_FOR_CONNECT_MSG,
                                       LNP_DEVTYPE_CONTROLSYS);
    constexpr int kRounds = 200;
    int connects = 0;
    {
        // 40 ticks at most per round: the connect timer (120) never runs out.
        Ticker ticker(40);
        for (int i = 0; i < kRounds; ++i) {
            Bytes ready = kProgramReady;
            ASSERT_EQ(lnp_handle_client_message(d, ready.data(), ready.size()), 0) << i;
            ticker.Step();
            const Bytes got = ReadExactly(sp, 14);
            ASSERT_EQ(got.size(), 14u) << i;
            connects += got[0] == 0x01;
        }
    }
    EXPECT_EQ(connects, kRounds);
    EXPECT_EQ(d->Socket, sp.dev);
    EXPECT_EQ(static_cast<int>(d->State), eSOCKET_WAIT_FOR_CONNECT_RESPONSE);
    EXPECT_GT(d->ClientConnectTimer, 0);
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
}
