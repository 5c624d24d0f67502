// Link supervision: a heartbeat after idle passes, a dead peer found after
// unanswered heartbeats, each link judged on its own answers.
#include <gtest/gtest.h>

#include <thread>

#include "LinkTestUtil.h"
#include "link/OemHooks.h"
#include "link/LnpRecv.h"

namespace {
const Bytes kHeartbeat = {0x0D, 0x00, 0x02, 0x00, 0x00};

// Empty unframed passes until the pass result is negative; the count of
// passes made (limit when it never ends).
int PassesUntilLost(int sock, ACTIVE_SOCKET_DESC* d, LnpLinkCounters& c, int online, int limit,
                    bool answer = false)
{
    for (int i = 1; i <= limit; ++i) {
        if (RecvAndPreDeal(sock, d, c, Lumaro_SocketOwnerType(d), 0, online) < 0)
            return i;
        if (answer)
            lnp_note_heartbeat_response(d);  // as the link's parser does on eHEARTBEAT_RESPONSE
    }
    return limit;
}
}  // namespace

TEST(LnpSupervision, HeartbeatAfterFiveEmptyPassesOnAnEstablishedOnlineLink)
{
    SockPair sp;
    sp.nonBlockingDev();
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    LnpLinkCounters c;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 0, 1), 0);
    }
    EXPECT_TRUE(sp.recvAll(20).empty());
    EXPECT_EQ(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 0, 1), 0);
    EXPECT_EQ(sp.recvAll(50), kHeartbeat);
    EXPECT_EQ(c.idle, 0);
    EXPECT_EQ(c.missed, 1);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}

TEST(LnpSupervision, NoHeartbeatBeforeTheLinkIsOnlineOrEstablished)
{
    struct Case {
        int state;
        int online;
    } cases[] = {{eSOCKET_LNP_CONNECTION_ESTABLISHED, 0}, {eSOCKET_WAIT_FOR_CONNECT_MSG, 1}};
    for (const Case& k : cases) {
        SockPair sp;
        sp.nonBlockingDev();
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, k.state, 1);
        LnpLinkCounters c;
        // An unframed link that hears nothing is lost on the 31st empty pass.
        EXPECT_EQ(PassesUntilLost(sp.dev, d, c, k.online, 40), 31);
        EXPECT_TRUE(sp.recvAll(20).empty());
        example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
    }
}

TEST(LnpSupervision, AnAnswerOnOneLinkDoesNotKeepAnotherAlive)
{
    SockPair healthy, dead;
    healthy.nonBlockingDev();
    dead.nonBlockingDev();
    ACTIVE_SOCKET_DESC* h = AttachDesc(eHOST_ORVANE, healthy.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    ACTIVE_SOCKET_DESC* x = AttachDesc(eHOST_CONTROLSYS, dead.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
    LnpLinkCounters ch, cx;
    bool deadLost = false;
    int passes = 0;
    for (; passes < 80 && !deadLost; ++passes) {
        ASSERT_GE(RecvAndPreDeal(healthy.dev, h, ch, eHOST_ORVANE, 0, 1), 0) << "pass " << passes;
        lnp_note_heartbeat_response(h);  // only the healthy link answers
        deadLost = RecvAndPreDeal(dead.dev, x, cx, eHOST_CONTROLSYS, 0, 1) < 0;
        healthy.recvAll(0);
        dead.recvAll(0);
    }
    EXPECT_TRUE(deadLost);
    // Eleven unanswered heartbeats, one every five passes.
    EXPECT_EQ(passes, 55);
    EXPECT_EQ(cx.missed, 0);  // restarts after the loss
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, h);
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, x);
}

TEST(LnpSupervision, DataResetsTheCountersAndAFailedHeartbeatEndsTheLink)
{
    SockPair sp;
    sp.nonBlockingDev();
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    LnpLinkCounters c;
    c.idle = 4;
    c.passes = 4;
    sp.send(kHeartbeat);
    usleep(20000);
    EXPECT_EQ(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 0, 1), 5);
    EXPECT_EQ(c.idle, 0);
    EXPECT_EQ(c.passes, 0);
    // The peer goes away: the heartbeat cannot be sent.
    d->NumBytesInRxBuffer = 0;
    shutdown(sp.dev, SHUT_WR);
    c.passes = 4;
    EXPECT_EQ(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 0, 1), -1);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}

TEST(LnpSendPath, ConcurrentSendersNeverInterleaveMessages)
{
    SockPair sp;
    sp.nonBlockingDev();
    const int small = 4096;
    setsockopt(sp.dev, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    const int kThreads = 4, kEach = 100;
    const size_t total = (size_t)kThreads * kEach * 262;
    Bytes got;
    std::thread reader([&] {
        unsigned char buf[8192];
        while (got.size() < total) {
            struct pollfd p = {sp.peer, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                break;
            const ssize_t n = recv(sp.peer, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            const Bytes m = Msg(0x05, 259, (unsigned char)(0x10 + t));
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(OEM_SendToHost(eHOST_ORVANE, d, m.data(), (int)m.size()), 262);
            }
        });
    for (auto& s : senders)
        s.join();
    reader.join();
    ASSERT_EQ(got.size(), total);
    for (size_t pos = 0; pos < got.size(); pos += 262) {
        ASSERT_EQ(got[pos], 0x05) << pos;
        const Bytes body(got.begin() + pos + 3, got.begin() + pos + 262);
        ASSERT_EQ(body, Bytes(259, body[0])) << pos;  // one sender's message, whole
    }
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}

namespace {
// Reads the peer's end until the device closes the stream (true) or nothing
// comes for quietMs (false).
bool ReadToEnd(int fd, Bytes& out, int quietMs)
{
    unsigned char buf[8192];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, quietMs) > 0) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return n == 0;
        out.insert(out.end(), buf, buf + n);
    }
    return false;
}
}  // namespace

TEST(LnpSendPath, APeerThatStopsReadingGetsWholeMessagesAndTheLinkGoesDown)
{
    SockPair sp;
    sp.nonBlockingDev();
    const int small = 4096;
    setsockopt(sp.dev, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(sp.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ScopedLinkWait wait(&LnpTimings::sendWaitMs, 50);
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    const Bytes m = Msg(0x05, 4997, 0x5A);
    const int size = (int)m.size();
    // The peer reads nothing: sends go out whole until one cannot.
    size_t whole = 0;
    int r = size;
    while (whole < 1000 && (r = OEM_SendToHost(eHOST_ORVANE, d, m.data(), size)) == size)
        ++whole;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(OEM_SendToHost(eHOST_ORVANE, d, m.data(), size), -1);  // nothing more on a broken stream
    // The peer gets the whole messages, at most the head of the failed one,
    // and then the end of the stream.
    Bytes got;
    EXPECT_TRUE(ReadToEnd(sp.peer, got, 1000));
    ASSERT_GE(got.size(), whole * m.size());
    EXPECT_LT(got.size(), (whole + 1) * m.size());
    for (size_t i = 0; i < whole; ++i)
        ASSERT_EQ(Bytes(got.begin() + (long)(i * m.size()), got.begin() + (long)((i + 1) * m.size())), m) << i;
    // The link thread's next pass finds the link lost.
    LnpLinkCounters c;
    EXPECT_EQ(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 1, 1), -1);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
}
