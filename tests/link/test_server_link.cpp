// The server link against the fake host, plain and TLS, and the accept loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkRig.h"
#include "base/DeviceRoot.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/SdkStart.h"
#include "link/ServerLink.h"
#include "link/ServiceCalls.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/HeldDescriptors.h"
#include "tests/support/LinkHandover.h"
#include "tests/support/LinkPeer.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/ManualClock.h"
#include "tests/support/NetNs.h"

namespace {
const char* kDev = "127.0.0.1";
const Bytes kFarewell = {0x03, 0x00, 0x03, 0x00, 0x00, 0x02};
const Bytes kHeartbeatAnswer = {0x0E, 0x00, 0x02, 0x00, 0x00};
const Bytes kAuthRequested = {0x02, 0x00, 0x04, 0x00, 0x00, 0x40, 0x03};
const Bytes kAuthAccepted = {0x0C, 0x00, 0x03, 0x00, 0x00, 0x04};

class ServerLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseShortLinkTimings();
        SetCallBack(1, (void*)DisplaySide::Callback);
        DisplaySide::Get().clear();
    }
    void TearDown() override
    {
        // Serving threads end when their host goes; let them finish before
        // the next test (or the process exit) so none is cut off half-way.
        WaitUntil([] { return ServingThreadsRunning() == 0; }, 5000);
    }
    // The server's certificate and key, as the device keeps them.
    bool InstallDeviceCertificate()
    {
        const std::string base = m_ca.issue("device", "IP:127.0.0.1");
        if (base.empty())
            return false;
        m_root.write(LNP_SERVER_CERT_FILE, "");
        return RunQuiet("cp '" + base + ".both' '" + DevicePath(LNP_SERVER_CERT_FILE) + "'");
    }
    // Connects a host (from sock when given) and reads the greeting.
    bool Greeted(FakeHost& h, int port, bool tls, int sock = -1)
    {
        return h.connect(kDev, port, tls, 3000, sock) && h.recv() == kProgramReady;
    }
    // A host that connected and was accepted (IPID 3).
    bool Established(FakeHost& h, unsigned mode = 0x40)
    {
        return Greeted(h, 41794, false) && h.sendConnect(3, mode) && h.recv().size() == 7;
    }
    // The accept loop with a plain listener on 41794, until the test ends.
    bool StartPlainServer()
    {
        QeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
        m_server.reset(new LinkThread(ServerBody));
        return WaitForListening(41794, 3000);
    }
    // The accept loop with TLS on 41796 (authentication asked for), until the
    // test ends.
    bool StartTlsServer()
    {
        if (!InstallDeviceCertificate())
            return false;
        QeltraOnOff(1, 41794, 3, 41796, 1, 0, "admin", "s3cret", 0);
        m_server.reset(new LinkThread(ServerBody));
        return WaitForListening(41796, 3000);
    }
    // A heartbeat answered: everything the host sent before it was handled,
    // and nothing was sent to the host before the answer.
    static bool HeartbeatAnswered(FakeHost& h) { return h.sendHeartbeat() && h.recv() == kHeartbeatAnswer; }
    static void ServerBody() { lnp_server_accept_loop(); }
    // The socket number a torn-down host had, and a socket for the next host
    // to connect from, made before the numbers are arranged, so that only the
    // device's accept takes the next number.
    struct Handover {
        int oldNumber = -1;
        int from = -1;
    };
    // A plain server with a host online whose thread is then held in read
    // gate 0 (after `bytes` are sent, when there are any) while its link is
    // torn down on this thread by the server's own farewell (sent by
    // lnp_send_server_resp).
    void OnlineHostHeldAndTornDown(FakeHost& host, const Bytes& bytes, Handover* h)
    {
        DisplaySide::Get().clear();
        ASSERT_TRUE(StartPlainServer());
        ASSERT_TRUE(Established(host));
        ASSERT_TRUE(host.sendUpdateRequest());
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
        h->oldNumber = ServerSocketDesc.Socket;
        ReadGate(0).arm(eHOST_ORVANE);
        if (!bytes.empty()) {
            ASSERT_TRUE(host.send(bytes));
        }
        ASSERT_TRUE(ReadGate(0).waitHeld(3000));
        lnp_send_server_resp(&ServerSocketDesc, eDISCONNECT, 0, 0, -1);
        EXPECT_TRUE(host.waitClosed(3000));
        ASSERT_EQ(ServerSocketDesc.Socket, -1);
        h->from = SocketNotNumbered(h->oldNumber);
        ASSERT_GE(h->from, 0);
    }
    // The plain server's one host served by one thread: its heartbeats
    // answered, then its session ended by a changed IPID with its own
    // farewell, and no serving thread left.
    void OnlyHostServedUntilItsEnd(FakeHost& host)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(HeartbeatAnswered(host)) << i;
        EXPECT_EQ(GetOrvaneLinkCount(), 1);
        EXPECT_EQ(ServingThreadsRunning(), 1);
        QeltraOnOff(1, 41794, 4, 41796, 0, 0, "", "", 0);
        EXPECT_EQ(host.recv(), kFarewell);
        EXPECT_TRUE(host.waitClosed(3000));
        EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 0; }, 3000));
    }
    // A TCP socket on any descriptor number but n; -1 when none could be made.
    static int SocketNotNumbered(int n)
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s != n)
            return s;
        const int moved = fcntl(s, F_DUPFD_CLOEXEC, n + 1);
        close(s);
        return moved;
    }
    TempRoot m_root{"server"};
    TestCa m_ca;
    std::unique_ptr<LinkThread> m_server;
};

}  // namespace

TEST_F(ServerLinkTest, IpidCheckAndConnectResponse)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    const struct {
        unsigned ipid, mode;
        Bytes answer;
        bool stays;
    } rows[] = {
        {5, 0x40, {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, false},
        {3, 0x40, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}, true},
        {2, 0x00, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ipid);
        FakeHost h;
        ASSERT_TRUE(Greeted(h, 41794, false));
        h.sendConnect(r.ipid, r.mode);
        EXPECT_EQ(h.recv(), r.answer);
        if (r.stays) {
            EXPECT_TRUE(WaitUntil([] { return GetOrvaneLinkCount() == 1; }, 2000));
            h.sendDisconnect();
            EXPECT_EQ(h.recv(), (Bytes{0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}));
        }
        EXPECT_TRUE(h.waitClosed(2000));
        EXPECT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 2000));
    }
}

TEST_F(ServerLinkTest, JoinsHeartbeatsAndOnlineEvents)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    FakeHost h;
    ASSERT_TRUE(Established(h));
    ClearRecordedJoins();
    // Two messages in one write, then the update request: online once.
    h.send(Concat({LnpDigitalJoin(12, true), LnpDigitalJoin(12, false)}));
    ASSERT_TRUE(WaitForJoins(2, 3000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 12, 1, &ServerSocketDesc}, {'d', 12, 0, &ServerSocketDesc}}));
    // The update request is taken whole even when a join follows it in the
    // same read.
    h.send(Concat({LnpControlPacket(0x00), LnpDigitalJoin(4, true)}));
    h.sendUpdateRequest();
    EXPECT_TRUE(DisplaySide::Get().waitFrames(2, 3000));
    EXPECT_EQ(DisplaySide::Get().frames(), (std::vector<Bytes>{LnpControlPacket(0x00), LnpControlPacket(0x00)}));
    ASSERT_TRUE(WaitForJoins(3, 3000));
    EXPECT_EQ(RecordedJoins()[2], (RecordedJoin{'d', 4, 1, &ServerSocketDesc}));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});  // once
    h.sendHeartbeat();
    EXPECT_EQ(h.recv(), (Bytes{0x0E, 0x00, 0x02, 0x00, 0x00}));
    // An unknown type is skipped whole, the message behind it is handled.
    h.send(Concat({{0x20, 0x00, 0x02, 0x0D, 0x00}, LnpAnalogJoin(7, 9)}));
    ASSERT_TRUE(WaitForJoins(4, 3000));
    EXPECT_EQ(RecordedJoins().back(), (RecordedJoin{'a', 7, 9, &ServerSocketDesc}));
    h.sendDisconnect();
    EXPECT_TRUE(h.waitClosed(2000));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 3000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
}

TEST_F(ServerLinkTest, ASecondHostIsRefusedWhileOneIsServed)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    FakeHost first, second;
    ASSERT_TRUE(Established(first));
    ASSERT_TRUE(second.connect(kDev, 41794, false));
    EXPECT_EQ(second.recv(), kFarewell);
    EXPECT_TRUE(second.waitClosed(3000));
    // The first host is undisturbed.
    first.sendHeartbeat();
    EXPECT_EQ(first.recv(), (Bytes{0x0E, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(GetOrvaneLinkCount(), 1);
}

// A host turned away while another is served gets the farewell and is closed
// once the farewell wait is over, whatever it sends meanwhile (or nothing):
// its thread and its socket are gone, the served host undisturbed.
TEST_F(ServerLinkTest, ATurnedAwayHostIsClosedWhateverItSends)
{
    REQUIRE_PRIVATE_NETNS();
    g_lnpTimings.serverFarewellWaitMs = 1000;  // each row sends well within it
    // A record header announcing 100 bytes, then 10 of them.
    Bytes partialRecord = {0x17, 0x03, 0x03, 0x00, 0x64};
    partialRecord.resize(partialRecord.size() + 10, 0xA5);
    const struct {
        const char* what;
        bool tls;
        std::function<bool(FakeHost&)> send;
    } rows[] = {
        {"TLS record stopped part-way", true, [&](FakeHost& h) { return h.sendRaw(partialRecord); }},
        {"TLS alert record, complete", true,
         [](FakeHost& h) {
             // A warning alert (user canceled): a whole record, and no data.
             const Bytes alert = h.sealedRecord(0x15, {0x01, 0x5A}, 1);
             return !alert.empty() && h.sendRaw(alert);
         }},
        {"TLS renegotiation request", true, [](FakeHost& h) { return h.startRenegotiation(); }},
        {"TLS host silent after the handshake", true, [](FakeHost&) { return true; }},
        {"plain header stopped part-way", false, [](FakeHost& h) { return h.sendRaw({0x05, 0x00}); }},
    };
    // One server and one served host (answering the device's heartbeats)
    // for the rows of each kind of link.
    std::unique_ptr<LinkPeer> first;
    bool firstTls = false;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int port = r.tls ? 41796 : 41794;
        if (!first || firstTls != r.tls) {
            first.reset();
            m_server.reset();
            ASSERT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 0; }, 5000));
            ASSERT_TRUE(r.tls ? StartTlsServer() : StartPlainServer());
            first.reset(new LinkPeer);
            firstTls = r.tls;
            ASSERT_EQ(first->openAsHost(kDev, port, r.tls, 3, r.tls ? "admin:s3cret" : ""), "");
            ASSERT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 1; }, 3000));
        }
        const int descriptors = OpenDescriptorCount();
        {
            FakeHost second;
            ASSERT_TRUE(second.connect(kDev, port, r.tls));
            ASSERT_TRUE(r.send(second));
            EXPECT_TRUE(second.waitClosedRaw(10000));
        }
        EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 1; }, 5000));
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors; }, 5000))
            << OpenDescriptorCount() << " descriptors, " << descriptors << " before";
        // The served host's link goes on: the device's next heartbeat answered.
        const int answered = first->heartbeatsAnswered();
        EXPECT_TRUE(WaitUntil([&] { return first->heartbeatsAnswered() > answered; }, 5000));
        EXPECT_TRUE(first->up());
        EXPECT_EQ(GetOrvaneLinkCount(), 1);
    }
}

TEST_F(ServerLinkTest, TwoServingThreadsNeverShareTheDescriptor)
{
    // Many claims at once: exactly one wins.
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    std::vector<SockPair> socks(8);
    for (auto& sp : socks)
        ts.emplace_back([&] {
            if (example_Claim_HostDataStruct(eHOST_ORVANE, sp.dev))
                ++wins;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(wins, 1);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, &ServerSocketDesc);
}

TEST_F(ServerLinkTest, TlsServerAuthenticatesBeforeJoinsCount)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(InstallDeviceCertificate());
    QeltraOnOff(1, 41794, 3, 41796, 1, 0, "admin", "s3cret", 0);
    LinkThread server(ServerBody);
    ASSERT_TRUE(WaitForListening(41796, 3000));
    {
        FakeHost h;
        ASSERT_TRUE(Greeted(h, 41796, true));
        h.sendConnect(3);
        EXPECT_EQ(h.recv(), (Bytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x40, 0x03}));
        ClearRecordedJoins();
        h.send(LnpDigitalJoin(1, true));  // before authentication: not dispatched
        h.sendAuthenticate("admin:s3cret");
        EXPECT_EQ(h.recv(), (Bytes{0x0C, 0x00, 0x03, 0x00, 0x00, 0x04}));
        h.send(LnpDigitalJoin(2, true));
        ASSERT_TRUE(WaitForJoins(1, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 2, 1, &ServerSocketDesc}}));
        h.sendDisconnect();
        EXPECT_TRUE(h.waitClosed(3000));
    }
    EXPECT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 3000));
    FakeHost wrong;
    ASSERT_TRUE(Greeted(wrong, 41796, true));
    wrong.sendConnect(3);
    ASSERT_EQ(wrong.recv().size(), 7u);
    wrong.sendAuthenticate("admin:guess");
    EXPECT_EQ(wrong.recv(), (Bytes{0x0C, 0x00, 0x03, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(wrong.waitClosed(3000));
}

// A host opens its link in its order and checks every answer: refused
// credentials, none given where they are asked for, and a peer that never
// greets all leave it without a link.
TEST_F(ServerLinkTest, AHostOpensItsLinkOnlyWhenEveryAnswerIsRight)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartTlsServer());
    {
        LinkPeer host;
        ASSERT_EQ(host.openAsHost(kDev, 41796, true, 3, "admin:s3cret"), "");
        EXPECT_EQ(host.events(), (std::vector<LinkEvent>{LinkEvent::Connected, LinkEvent::Online}));
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 3000));  // its update request: online
        host.close();                                         // eDISCONNECT, answered
        EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 3000));
        EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    }
    ASSERT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 3000));
    LinkPeer wrong;
    EXPECT_EQ(wrong.openAsHost(kDev, 41796, true, 3, "admin:guess"), "the credentials were refused");
    ASSERT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 3000));
    LinkPeer none;
    EXPECT_EQ(none.openAsHost(kDev, 41796, true, 3), "the device asks for credentials and none were given");
    LinkPeerOptions brief;
    brief.answerMs = 300;
    LoopbackListener mute;  // accepts and says nothing
    LinkPeer unanswered(brief);
    EXPECT_EQ(unanswered.openAsHost("127.0.0.1", mute.port(), false, 3), "no program-ready greeting");
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
}

// A host that writes the last message of its opening and its update request
// at once (eCONNECT and the update request in one segment; on TLS its
// eAUTHENTICATE and the update request in one record): the link comes online
// on the update request wherever it falls among what one read returns, and
// the online link holds with the device's heartbeats.
TEST_F(ServerLinkTest, TheLinkComesOnlineWhereverTheUpdateRequestFallsInARead)
{
    REQUIRE_PRIVATE_NETNS();
    const struct {
        const char* what;
        bool tls;
    } rows[] = {
        {"plain: eCONNECT and the update request", false},
        {"TLS: eAUTHENTICATE and the update request", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DisplaySide::Get().clear();
        ASSERT_TRUE(r.tls ? StartTlsServer() : StartPlainServer());
        LinkPeerOptions o;
        o.coalesce = true;
        LinkPeer host(o);
        ASSERT_EQ(host.openAsHost(kDev, r.tls ? 41796 : 41794, r.tls, 3, r.tls ? "admin:s3cret" : ""), "");
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
        EXPECT_TRUE(DisplaySide::Get().waitFrames(1, 3000));
        EXPECT_EQ(DisplaySide::Get().frames(), std::vector<Bytes>{LnpControlPacket(0x00)});
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(host.waitFor(0x0D, 5000), (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00})) << i;
        EXPECT_TRUE(host.up());
        host.close();
        EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 3000));
        EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
        ASSERT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 3000));
        m_server.reset();
    }
}

TEST_F(ServerLinkTest, ListenerMovesToTheTlsPortAndAnswersOpensslClient)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(InstallDeviceCertificate());
    QeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
    LinkThread server(ServerBody);
    ASSERT_TRUE(WaitForListening(41794, 3000));
    QeltraOnOff(1, 41794, 3, 41796, 1, 0, "", "", 0);
    ASSERT_TRUE(WaitForListening(41796, 3000));
    EXPECT_TRUE(WaitForListening(41794, 3000, false));
    OpenSslPeer client("s_client -tls1_2 -connect 127.0.0.1:41796 -CAfile '" + m_ca.caCert() + "'");
    EXPECT_TRUE(client.waitForOutput(std::string("\x0F\x00\x01\x02", 4), 5000)) << client.output();
    EXPECT_NE(client.output().find("TLSv1.2"), std::string::npos);
    EXPECT_NE(client.output().find("Verify return code: 0 (ok)"), std::string::npos);
}

TEST_F(ServerLinkTest, AChangedIpidEndsTheServedConnectionWithAFarewell)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    FakeHost h;
    ASSERT_TRUE(Established(h));
    QeltraOnOff(1, 41794, 4, 41796, 0, 0, "", "", 0);
    EXPECT_EQ(h.recv(), kFarewell);
    EXPECT_TRUE(h.waitClosed(3000));
}

// The farewell goes out like every other send on the link, plain or TLS
// (the send's dump shows it).
class ServerFarewellTest : public ServerLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerFarewellTest, GoesOutThroughTheLinksSend)
{
    REQUIRE_PRIVATE_NETNS();
    const bool tls = GetParam();
    m_root.touch("/root/lnp_debug");
    StdoutCapture out;
    const bool started = tls ? StartTlsServer() : StartPlainServer();
    FakeHost h;
    const bool greeted = started && Greeted(h, tls ? 41796 : 41794, tls);
    QeltraOnOff(0, 41794, 3, 41796, tls ? 1 : 0, 0, "", "", 0);
    const Bytes said = greeted ? h.recv() : Bytes();
    const bool closed = h.waitClosed(3000);
    const bool ended = WaitUntil([] { return ServingThreadsRunning() == 0; }, 3000);
    // Checked once standard output is back, where failures are reported.
    const std::string text = out.text();
    ASSERT_TRUE(greeted);
    EXPECT_EQ(said, kFarewell);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ended);
    EXPECT_NE(text.find("send out 6 size data:03 00 03 00 00 02"), std::string::npos) << text;
}
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerFarewellTest, ::testing::Bool());

TEST_F(ServerLinkTest, DisabledServerHasNoListener)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    // Switched off, the listening socket goes, so no host can wait in its
    // backlog for a server that does not serve it.
    QeltraOnOff(0, 41794, 3, 41796, 0, 0, "", "", 0);
    ASSERT_TRUE(WaitForListening(41794, 5000, false));
    FakeHost h;
    EXPECT_FALSE(h.connect(kDev, 41794, false));
    // Switched on again, it listens and greets.
    QeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
    ASSERT_TRUE(WaitForListening(41794, 5000));
    FakeHost again;
    EXPECT_TRUE(Greeted(again, 41794, false));
}

TEST(ListenerRestart, OnlyWhatTheListenerIsMadeWithRestartsIt)
{
    ServerSnapshot base;
    base.port = 41794;
    base.ipid = 3;
    base.user = "admin";
    base.password = "secret";
    ServerSnapshot tlsBase = base;
    tlsBase.tls = 1;
    tlsBase.port = 41796;
    struct Case {
        const char* what;
        ServerSnapshot started;
        void (*change)(ServerSnapshot&);
        int enabled, changedFlag;
        bool restart;
    } cases[] = {
        {"nothing changed", base, [](ServerSnapshot&) {}, 1, 0, false},
        {"IPID", base, [](ServerSnapshot& s) { s.ipid = 4; }, 1, 0, false},
        {"verify", base, [](ServerSnapshot& s) { s.verify = 1; }, 1, 0, false},
        {"password, TLS off", base, [](ServerSnapshot& s) { s.password = "other"; }, 1, 0, false},
        {"password, TLS on", tlsBase, [](ServerSnapshot& s) { s.password = "other"; }, 1, 0, false},
        {"user, TLS on", tlsBase, [](ServerSnapshot& s) { s.user = "other"; }, 1, 0, false},
        {"port", base, [](ServerSnapshot& s) { s.port = 41800; }, 1, 0, true},
        {"TLS switched on", base, [](ServerSnapshot& s) { s.tls = 1, s.port = 41796; }, 1, 0, true},
        {"TLS on, same port", base, [](ServerSnapshot& s) { s.tls = 1; }, 1, 0, true},
        {"server switched off", base, [](ServerSnapshot&) {}, 0, 0, true},
        {"restart asked for", base, [](ServerSnapshot&) {}, 1, 1, true},
    };
    for (const Case& c : cases) {
        ServerSnapshot now = c.started;
        c.change(now);
        EXPECT_EQ(lnp_listener_restart_wanted(c.started, now, c.enabled, c.changedFlag), c.restart) << c.what;
    }
}

TEST_F(ServerLinkTest, AJoinWaitsForTheLockInsteadOfBeingDropped)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    FakeHost h;
    ASSERT_TRUE(Established(h, 0x00));  // no heartbeats agreed
    ClearRecordedJoins();
    // A feedback sender holds the server lock for a while.
    ASSERT_EQ(oem_mutex_lock_orvane_app(10), 0);
    h.send(LnpDigitalJoin(9, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(RecordedJoins().empty());
    oem_mutex_unlock_orvane_app();
    ASSERT_TRUE(WaitForJoins(1, 3000));
    EXPECT_EQ(RecordedJoins()[0], (RecordedJoin{'d', 9, 1, &ServerSocketDesc}));
    // Heartbeats were not agreed: not answered.
    h.sendHeartbeat();
    EXPECT_TRUE(h.recv(300).empty());
}

TEST_F(ServerLinkTest, ASilentHostCannotHoldTheTlsHandshake)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(InstallDeviceCertificate());
    g_lnpTimings.handshakeTimeoutMs = 300;
    QeltraOnOff(1, 41794, 3, 41796, 1, 0, "", "", 0);
    LinkThread server(ServerBody);
    ASSERT_TRUE(WaitForListening(41796, 3000));
    FakeHost silent;
    ASSERT_TRUE(silent.connect(kDev, 41796, false));  // no handshake from this side
    EXPECT_TRUE(silent.waitClosed(3000));
    // The descriptor was never taken: the next host is served. The timing
    // is changed only once the silent host's serving thread has ended.
    ASSERT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 0; }, 3000));
    g_lnpTimings.handshakeTimeoutMs = 10000;
    FakeHost h;
    EXPECT_TRUE(Greeted(h, 41796, true));
}

TEST_F(ServerLinkTest, ATlsHostGetsNoFeedbackBeforeItAuthenticates)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartTlsServer());
    const size_t eventsBefore = DisplaySide::Get().events().size();
    const Bytes feedback = LnpDigitalJoin(22, true);
    FakeHost h;
    ASSERT_TRUE(Greeted(h, 41796, true));
    h.sendConnect(3);
    ASSERT_EQ(h.recv(), kAuthRequested);
    h.sendUpdateRequest();
    ASSERT_TRUE(HeartbeatAnswered(h));
    ASSERT_TRUE(HeartbeatAnswered(h));  // a pass after the update request's
    EXPECT_EQ(GetOrvaneLinkCount(), 0);
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_ORVANE), 0);
    EXPECT_EQ(DisplaySide::Get().events().size(), eventsBefore);  // not online
    SendCommDataToNetOrvane(feedback.data(), (int)feedback.size());
    EXPECT_TRUE(HeartbeatAnswered(h));  // the feedback did not go out
    h.sendAuthenticate("admin:s3cret");
    ASSERT_EQ(h.recv(), kAuthAccepted);
    EXPECT_TRUE(WaitUntil([] { return GetOrvaneLinkCount() == 1; }, 3000));
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_ORVANE), 1);
    SendCommDataToNetOrvane(feedback.data(), (int)feedback.size());
    EXPECT_EQ(h.recv(), feedback);
    h.sendUpdateRequest();
    EXPECT_TRUE(DisplaySide::Get().waitEvents(eventsBefore + 1, 3000));
    EXPECT_EQ(DisplaySide::Get().events().back(), -1);
    h.sendDisconnect();
    EXPECT_TRUE(h.waitClosed(3000));
}

TEST_F(ServerLinkTest, AHostThatDoesNotAuthenticateInTimeIsDisconnected)
{
    REQUIRE_PRIVATE_NETNS();
    m_root.touch("/root/lnp_debug_error");
    g_lnpTimings.serverAuthTimeoutMs = 300;
    ASSERT_TRUE(StartTlsServer());
    StdoutCapture out;
    for (bool connects : {false, true}) {
        SCOPED_TRACE(connects ? "connected, never authenticates" : "silent after the greeting");
        FakeHost h;
        ASSERT_TRUE(Greeted(h, 41796, true));
        if (connects) {
            h.sendConnect(3);
            ASSERT_EQ(h.recv(), kAuthRequested);
        }
        EXPECT_EQ(h.recv(5000), kFarewell);
        EXPECT_TRUE(h.waitClosed(5000));
        EXPECT_TRUE(WaitUntil([] { return ServerSocketDesc.Socket == -1; }, 3000));
    }
    // A host that authenticates in time keeps the link past the limit.
    FakeHost h;
    ASSERT_TRUE(Greeted(h, 41796, true));
    const auto greeted = std::chrono::steady_clock::now();
    h.sendConnect(3);
    ASSERT_EQ(h.recv(), kAuthRequested);
    h.sendAuthenticate("admin:s3cret");
    ASSERT_EQ(h.recv(), kAuthAccepted);
    EXPECT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() - greeted > std::chrono::milliseconds(900); }, 3000));
    EXPECT_TRUE(HeartbeatAnswered(h));
    EXPECT_EQ(GetOrvaneLinkCount(), 1);
    h.sendDisconnect();
    EXPECT_TRUE(h.waitClosed(3000));
    const std::string text = out.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("LNP server: host did not authenticate within 300 ms, disconnecting", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(ServerLinkTest, ARestartRequestIsKeptForTheServedHostWhenAnotherIsTurnedAway)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartPlainServer());
    FakeHost served;
    ASSERT_TRUE(Established(served, 0x00));
    // The serving thread stays inside its next join until released.
    ClearRecordedJoins();
    HoldJoinHandlers(true);
    served.send(LnpDigitalJoin(9, true));
    ASSERT_TRUE(WaitForJoins(1, 3000));
    OEM_Set_ServerSession_Changed(1);  // restart the served session
    FakeHost turnedAway;
    ASSERT_TRUE(turnedAway.connect(kDev, 41794, false));
    EXPECT_EQ(turnedAway.recv(), kFarewell);
    EXPECT_TRUE(turnedAway.waitClosed(3000));
    EXPECT_EQ(OEM_ServerSession_Changed(), 1);
    HoldJoinHandlers(false);
    // The served session restarts: farewell, closed; the next host is served.
    EXPECT_EQ(served.recv(), kFarewell);
    EXPECT_TRUE(served.waitClosed(3000));
    FakeHost next;
    EXPECT_TRUE(Established(next));
    EXPECT_EQ(OEM_ServerSession_Changed(), 0);
}

TEST_F(ServerLinkTest, ATlsHostIsServedAfterARestartOfTheSession)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(StartTlsServer());
    FakeHost first;
    ASSERT_TRUE(Greeted(first, 41796, true));
    first.sendConnect(3);
    ASSERT_EQ(first.recv(), kAuthRequested);
    OEM_Set_ServerSession_Changed(1);
    EXPECT_EQ(first.recv(), kFarewell);
    EXPECT_TRUE(first.waitClosed(3000));
    // The request was for the ended session: the next handshake is not cut.
    FakeHost next;
    EXPECT_TRUE(Greeted(next, 41796, true));
    EXPECT_TRUE(WaitUntil([] { return OEM_ServerSession_Changed() == 0; }, 3000));
}

// The pauses of the serving thread end as soon as the host sends: with
// pauses far longer than the test waits, the connect and a join still go
// through at once.
TEST_F(ServerLinkTest, DataEndsThePausesBetweenReceivePasses)
{
    REQUIRE_PRIVATE_NETNS();
    ScopedLinkWait pause(&LnpTimings::serverPassMs, 10000);
    ScopedLinkWait idle(&LnpTimings::serverIdleMs, 10000);
    ASSERT_TRUE(StartPlainServer());
    FakeHost h;
    ASSERT_TRUE(Established(h));
    ClearRecordedJoins();
    ASSERT_TRUE(h.send(LnpDigitalJoin(5, true)));
    ASSERT_TRUE(WaitForJoins(1, 5000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 5, 1, &ServerSocketDesc}}));
    // The host says goodbye: its message ends the pause and the session.
    ASSERT_TRUE(h.sendDisconnect());
    EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 0; }, 5000));
}

// A pass that the socket ended early and that brought nothing (a host that
// closed its end reads that way) still lasts its whole time: the link is
// given up after the idle limit's passes of pass and idle pause, not at once.
TEST_F(ServerLinkTest, AnEmptyPassThatTheSocketEndedEarlyStillLastsItsWholeTime)
{
    REQUIRE_PRIVATE_NETNS();
    // Only the serving thread may sleep on the clock below: the accept loop's
    // pause after starting it would otherwise be stepped too, while the
    // serving thread is between passes, and counted as its time.
    ScopedLinkWait noAcceptPause(&LnpTimings::acceptPauseMs, 0);
    ASSERT_TRUE(StartPlainServer());
    FakeHost h;
    ASSERT_TRUE(Established(h));
    ManualClock clock;
    h.close();
    // Each pass now finds the socket readable at once and sleeps on the
    // clock for the rest of its time; stepped until the link is given up.
    uint64_t stepped = 0;
    while (ServingThreadsRunning() > 0 && stepped < 60000) {
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(200))) {
            const uint64_t step = clock.NextDeadlineInMs();
            clock.Advance(step);
            stepped += step;
        }
    }
    EXPECT_EQ(ServingThreadsRunning(), 0);
    // 30 empty passes sleep before the 31st ends the link; each sleeps
    // nearly its whole time (the readable socket ended its wait at once).
    const int passMs = g_lnpTimings.serverPassMs + g_lnpTimings.serverIdleMs;
    EXPECT_GE(stepped, static_cast<uint64_t>(30 * passMs / 2));
    EXPECT_LE(stepped, static_cast<uint64_t>(31 * passMs));
    m_server.reset();  // the accept loop reads its pause until it ends
}

namespace {
// The display side, with a gate that can hold a link thread in a report.
int GatedDisplay(const unsigned char* data, int len)
{
    ReportGate::Get().Pass(len);
    return DisplaySide::Callback(data, len);
}

long CountOf(const std::vector<int>& events, int e) { return std::count(events.begin(), events.end(), e); }
}  // namespace

// A host ends its own link in the read that brings its update request (its
// farewell, a connect the device refuses, credentials the device refuses):
// the teardown releases the descriptor, and the host's thread, told to report
// the link online after it, is held in that report while the next host
// connects and takes the descriptor, on the socket number the first host had
// or on another. Released, the old thread leaves without touching the next
// host's link: one thread per host, the next host's heartbeats answered and
// its farewell its own, each host's end reported once, and no socket number
// the old thread no longer owns closed by it.
TEST_F(ServerLinkTest, TheThreadOfAHostThatEndedLeavesTheNextHostsLinkAlone)
{
    REQUIRE_PRIVATE_NETNS();
    SetCallBack(1, (void*)GatedDisplay);
    struct Restore {
        ~Restore()
        {
            ReportGate::Get().release();
            SetCallBack(1, (void*)DisplaySide::Callback);
        }
    } restore;
    const Bytes refusedConnect = LnpMessage(0x01, {0, 0, 0, 0, 0x00, 0x05, 0x40, 0x00, 0x1E, 0x01, 0x01});
    const Bytes wrongCredentials = LnpMessage(0x0B, {0x00, 0x00, 'a', 'd', 'm', 'i', 'n', ':', 'g', 'u', 'e', 's', 's'});
    const struct {
        const char* what;
        bool tls;
        Bytes ending;  // sent in one write behind the update request
        Bytes answer;  // the device's answer to it
        bool sameNumber;
    } rows[] = {
        {"farewell, same number", false, LnpMessage(0x03, {0x00, 0x00, 0x00}), {0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, true},
        {"farewell, another number", false, LnpMessage(0x03, {0x00, 0x00, 0x00}), {0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, false},
        {"refused connect, same number", false, refusedConnect, {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, true},
        {"refused connect, another number", false, refusedConnect, {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, false},
        {"refused credentials, same number", true, wrongCredentials, {0x0C, 0x00, 0x03, 0x00, 0x00, 0x00}, true},
        {"refused credentials, another number", true, wrongCredentials, {0x0C, 0x00, 0x03, 0x00, 0x00, 0x00}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DisplaySide::Get().clear();
        ASSERT_TRUE(r.tls ? StartTlsServer() : StartPlainServer());
        const int port = r.tls ? 41796 : 41794;
        const auto open = [&](FakeHost& h, int sock) {
            ASSERT_TRUE(Greeted(h, port, r.tls, sock));
            ASSERT_TRUE(h.sendConnect(3));
            ASSERT_EQ(h.recv().size(), 7u);
            if (r.tls) {
                ASSERT_TRUE(h.sendAuthenticate("admin:s3cret"));
                ASSERT_EQ(h.recv(), kAuthAccepted);
            }
            ASSERT_TRUE(WaitUntil([] { return GetOrvaneLinkCount() == 1; }, 3000));
        };
        FakeHost first;
        open(first, -1);
        if (HasFatalFailure())
            return;
        const int oldNumber = ServerSocketDesc.Socket;
        ReportGate::Get().arm(-1);
        ASSERT_TRUE(first.send(Concat({LnpControlPacket(0x00), r.ending})));
        EXPECT_EQ(first.recv(), r.answer);
        ASSERT_TRUE(ReportGate::Get().waitHeld(3000));
        ASSERT_EQ(ServerSocketDesc.Socket, -1);  // released by the teardown
        // The next host connects from a socket made before the numbers are
        // arranged, so that only the device's accept takes the next number.
        const int from = SocketNotNumbered(oldNumber);
        ASSERT_GE(from, 0);
        FakeHost next;
        {
            NextDescriptorNumber number(oldNumber, r.sameNumber);
            ASSERT_TRUE(number.ok());
            open(next, from);
            if (HasFatalFailure())
                return;
            ASSERT_EQ(ServerSocketDesc.Socket == oldNumber, r.sameNumber);
            ASSERT_TRUE(next.sendUpdateRequest());
            ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 3000));  // the next host online
            ReportGate::Get().release();
            // The old thread reports its host online and its end, and leaves.
            EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 3000));
            EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 1; }, 3000));
            const std::vector<int> events = DisplaySide::Get().events();
            EXPECT_EQ(CountOf(events, -1), 2) << ::testing::PrintToString(events);
            EXPECT_EQ(CountOf(events, -3), 1) << ::testing::PrintToString(events);
            if (!r.sameNumber) {
                EXPECT_TRUE(number.targetStillOpen());  // the old number is another's now
            }
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(HeartbeatAnswered(next)) << i;
        EXPECT_EQ(GetOrvaneLinkCount(), 1);
        EXPECT_EQ(ServingThreadsRunning(), 1);
        // A changed IPID ends the next host's session: its own farewell.
        QeltraOnOff(1, 41794, 4, 41796, r.tls ? 1 : 0, 0, r.tls ? "admin" : "", r.tls ? "s3cret" : "", 0);
        EXPECT_EQ(next.recv(), kFarewell);
        EXPECT_TRUE(next.waitClosed(3000));
        EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 0; }, 3000));
        EXPECT_TRUE(DisplaySide::Get().waitEvents(4, 3000));
        EXPECT_EQ(CountOf(DisplaySide::Get().events(), -3), 2);
        m_server.reset();
    }
}

// A teardown on another thread (the server's own farewell, sent by
// lnp_send_server_resp) releases the descriptor while the host's thread is
// on its way to its next read, and the next host claims the descriptor. The
// old socket is only shut down until the old thread is done, so the next
// host's socket gets another number even when the old one would be the
// lowest free number. The next host's heartbeat and join reach the device
// while its own thread too is held before its read. Released, the old
// thread reads nothing of the next host's connection and leaves, its host's end noted once; the next host's thread
// then handles all of it: the heartbeat answered, the join delivered once.
TEST_F(ServerLinkTest, TheThreadOfAHostTornDownReadsNothingOfTheNextHost)
{
    REQUIRE_PRIVATE_NETNS();
    const ReadGatesInstalled gates;
    for (int turn = 0; turn < 2; ++turn) {  // the second on the descriptor the first left
        SCOPED_TRACE(turn);
        FakeHost first;
        Handover h;
        OnlineHostHeldAndTornDown(first, {}, &h);
        if (HasFatalFailure())
            return;
        FakeHost next;
        {
            // The teardown only shut the old socket down: its number stays
            // the old thread's, and the next host never gets it.
            NextDescriptorNumber number(h.oldNumber, true);
            ASSERT_FALSE(number.ok());
            ASSERT_TRUE(Greeted(next, 41794, false, h.from));
            ASSERT_TRUE(next.sendConnect(3));
            ASSERT_EQ(next.recv().size(), 7u);
            ASSERT_NE(ServerSocketDesc.Socket, h.oldNumber);
            ReadGate(1).arm(eHOST_ORVANE);
            ASSERT_TRUE(ReadGate(1).waitHeld(3000));
            ClearRecordedJoins();
            ASSERT_TRUE(next.send(Concat({LnpMessage(0x0D, {0x00, 0x00}), LnpDigitalJoin(7, true)})));
            ASSERT_TRUE(WaitReadable(ServerSocketDesc.Socket, 3000));
            ReadGate(0).release();
            EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 1; }, 3000));
            EXPECT_TRUE(RecordedJoins().empty());
            const std::vector<int> events = DisplaySide::Get().events();
            EXPECT_EQ(events, (std::vector<int>{-1, -3}));
        }
        ReadGate(1).release();
        EXPECT_EQ(next.recv(), kHeartbeatAnswer);
        EXPECT_TRUE(WaitForJoins(1, 3000));
        OnlyHostServedUntilItsEnd(next);
        EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 7, 1, &ServerSocketDesc}}));
        EXPECT_EQ(CountOf(DisplaySide::Get().events(), -3), 1);
        m_server.reset();
    }
}

namespace {
// The two read gates (tests/support/LinkHandover.h), placed instead right
// before a link thread's parse while the object lives: gate 0 can hold the
// old host's thread, its read done, while gate 1 holds the next host's.
struct ParseGatesInstalled {
    ParseGatesInstalled() { LnpSetBeforeParseHook(HoldBeforeRead); }
    ~ParseGatesInstalled()
    {
        ReadGate(0).release();
        ReadGate(1).release();
        LnpSetBeforeParseHook(nullptr);
    }
    ParseGatesInstalled(const ParseGatesInstalled&) = delete;
    ParseGatesInstalled& operator=(const ParseGatesInstalled&) = delete;
};
}  // namespace

// The window between the host's thread's read and its parse, held open: the
// host's heartbeat just read, its thread is held before the parse; meanwhile
// a teardown on another thread (the server's own farewell, sent by
// lnp_send_server_resp) releases the descriptor and the next host connects,
// on another socket number (the old one stays the old thread's even when it
// would be the lowest free number), and sends its connect and update
// request, which its own thread reads into the buffer (that thread then
// held before its parse). Released, the old thread parses nothing of them and
// leaves, its host's end reported once; the next host's thread, released,
// answers the connect and brings the link online, and its end is reported
// once.
TEST_F(ServerLinkTest, TheThreadOfAHostTornDownParsesNothingOfTheNextHost)
{
    REQUIRE_PRIVATE_NETNS();
    const ParseGatesInstalled gates;
    const Bytes connect = LnpMessage(0x01, {0, 0, 0, 0, 0x00, 0x03, 0x40, 0x00, 0x1E, 0x01, 0x01});
    for (int turn = 0; turn < 2; ++turn) {  // the second on the descriptor the first left
        SCOPED_TRACE(turn);
        FakeHost first;
        Handover h;
        OnlineHostHeldAndTornDown(first, LnpMessage(0x0D, {0x00, 0x00}), &h);
        if (HasFatalFailure())
            return;
        FakeHost next;
        {
            NextDescriptorNumber number(h.oldNumber, true);
            ASSERT_FALSE(number.ok());
            ASSERT_TRUE(Greeted(next, 41794, false, h.from));
            ASSERT_NE(ServerSocketDesc.Socket, h.oldNumber);
            ReadGate(1).arm(eHOST_ORVANE);
            ASSERT_TRUE(next.send(Concat({connect, LnpControlPacket(0x00)})));
            ASSERT_TRUE(ReadGate(1).waitHeld(3000));
            ReadGate(0).release();
            EXPECT_TRUE(WaitUntil([] { return ServingThreadsRunning() == 1; }, 3000));
            EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
            // Nothing of the next host's connect has been acted on yet.
            EXPECT_EQ(ServerSocketDesc.State, eSOCKET_WAIT_FOR_CONNECT_MSG);
        }
        ReadGate(1).release();
        // The connect answered once, by the next host's own thread: the next
        // answer is the heartbeat's.
        EXPECT_EQ(next.recv().size(), 7u);
        EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 3000));
        OnlyHostServedUntilItsEnd(next);
        EXPECT_TRUE(DisplaySide::Get().waitEvents(4, 3000));
        EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3, -1, -3}));
        m_server.reset();
    }
}
