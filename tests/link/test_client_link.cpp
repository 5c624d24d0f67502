// The client link against the fake control system, plain and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkRig.h"
#include "base/DeviceRoot.h"
#include "link/ClientLink.h"
#include "link/LnpPort.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/ServiceCalls.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/LinkHandover.h"
#include "tests/support/NetNs.h"
#include "tests/support/Recorder.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/Trickle.h"

namespace {
const char* kCs = "127.1.0.1";

void ClientBody() { ClientServiceThread(nullptr); }

class ClientLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseShortLinkTimings();
        // A link that is not online yet is dropped after a few empty read
        // passes; reads wait long enough that it stays up, even on a loaded
        // machine, until the test has made it online.
        g_lnpTimings.readWaitMs = 300;
        Lumaro_GetAppTimer_Started_Notice();
        SetCallBack(1, (void*)DisplaySide::Callback);
        DisplaySide::Get().clear();
        g_appIdentity.brlan = "10.99.0.2";
    }
    void SwitchOn(const char* addr, int tls = 0, int verify = 0, const char* room = "", const char* user = "usr",
                  const char* pwd = "pw")
    {
        LumaroOnOff(1, 41794, 3, tls, verify, 41796, room, addr, user, pwd, 0);
    }
    TempRoot m_root{"client"};
};
}  // namespace

TEST_F(ClientLinkTest, ConnectsSendsUpdateRequestAndHandsOnJoins)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    ASSERT_TRUE(cs.listening());
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    const Bytes connect = cs.waitFor(0x01, 3000);
    EXPECT_EQ(connect, (Bytes{0x01, 0x00, 0x0B, 127, 1, 0, 1, 0x00, 0x03, 0x40, 0x00, 0x1E, 0x01, 0x01}));
    // The connect response (heartbeats agreed) is followed by the update request.
    EXPECT_EQ(cs.waitFor(0x05, 3000), kUpdateRequest);
    EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 2000));
    EXPECT_EQ(ClientSocketDesc.Handle, 0);  // the device keeps handle 0
    // The control system answers with its own update request, which makes
    // the link online and goes whole to the display, and its end of update;
    // joins go to the join dispatch.
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
    EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
    EXPECT_TRUE(DisplaySide::Get().waitFrames(1, 3000));
    EXPECT_EQ(DisplaySide::Get().frames(), std::vector<Bytes>{kUpdateRequest});
    EXPECT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 3000));
    ClearRecordedJoins();
    ASSERT_TRUE(cs.send(LnpDigitalJoin(5, true)));
    ASSERT_TRUE(cs.send(LnpAnalogJoin(3, 0x1234)));
    ASSERT_TRUE(WaitForJoins(2, 3000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 5, 1, &ClientSocketDesc},
                                                           {'a', 3, 0x1234, &ClientSocketDesc}}));
    // Silence: the online link sends heartbeats, which are answered.
    EXPECT_EQ(cs.waitFor(0x0D, 3000), (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(cs.connections(), 1);
}

// The control system's answer to the device's update request: its own update
// request (online), the join states it holds, its end of update. The
// device's farewell is answered.
TEST_F(ClientLinkTest, TheControlSystemsUpdateBringsTheJoinsItHolds)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    ASSERT_TRUE(cs.listening());
    cs.setDigital(7, true);  // held before the device connects
    cs.setAnalog(2, 0x0102);
    ClearRecordedJoins();
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
    ASSERT_TRUE(WaitForJoins(2, 3000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 7, 1, &ClientSocketDesc},
                                                           {'a', 2, 0x0102, &ClientSocketDesc}}));
    EXPECT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 3000));
    // A changed setting ends the connection with the device's farewell.
    SwitchOn(kCs, 0, 0, "", "usr", "pw2");
    EXPECT_TRUE(cs.waitForEvents(LinkEvent::LostFarewell, 1, 5000));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    EXPECT_TRUE(cs.waitForEvents(LinkEvent::Online, 2, 5000));
}

TEST_F(ClientLinkTest, DeadPeerIsFoundAndTheLinkReconnects)
{
    REQUIRE_PRIVATE_NETNS();
    // Read waits long enough that the link stays up, even on a loaded
    // machine, until the test has made it online.
    ScopedLinkWait wait(&LnpTimings::readWaitMs, 500);
    FakeControlSystemOptions o;
    o.answerHeartbeats = false;
    FakeControlSystem cs(o);
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_FALSE(cs.waitFor(0x05, 3000).empty());  // the answer makes it online
    // Eleven heartbeats without an answer give the link up: a farewell,
    // -3 for the display, and a new connection.
    for (int i = 0; i < 11; ++i)
        ASSERT_FALSE(cs.waitFor(0x0D, 5000).empty()) << i;
    EXPECT_EQ(cs.waitFor(0x03, 3000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    // The control system brings the new connection online as well.
    EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3, -1}));
}

TEST_F(ClientLinkTest, AControlSystemThatStallsInsideAMessageLosesTheLink)
{
    REQUIRE_PRIVATE_NETNS();
    // Read waits long enough that the link stays up, even on a loaded
    // machine, until the test has made it online.
    ScopedLinkWait wait(&LnpTimings::readWaitMs, 500);
    FakeControlSystem cs;
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_FALSE(cs.waitFor(0x05, 5000).empty());  // the answer makes it online
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
    // The control system's answer to the update request has gone out whole
    // (its end of update came in), so nothing of it follows the header below.
    ASSERT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 5000));
    // Only the header of a message arrives, and then nothing for longer than
    // the read wait: the device gives the link up (farewell, -3 for the
    // display) rather than read the rest later as new messages.
    ASSERT_TRUE(cs.send({0x05, 0x00, 0x08}));
    EXPECT_EQ(cs.waitFor(0x03, 5000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    // The control system brings the new connection online as well.
    EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3, -1}));
}

// A control system that sends a long message a byte at a time, each byte
// well within the read wait: the message has one read wait from its first
// byte, after which the device gives the link up with its farewell as for a
// message that stopped part-way, and a switch-off or a new address given
// meanwhile is honoured then: the device connects again only when still
// switched on for this control system. (Without the one wait, the 5000
// bytes would hold the link thread for 5000 pauses.)
TEST_F(ClientLinkTest, AControlSystemThatTricklesAMessageLosesTheLinkWithinOneReadWait)
{
    REQUIRE_PRIVATE_NETNS();
    const int readWaitMs = 500;
    ScopedLinkWait wait(&LnpTimings::readWaitMs, readWaitMs);
    enum class Meanwhile { kNothing, kSwitchedOff, kNewAddress };
    const struct {
        const char* what;
        Meanwhile meanwhile;
    } rows[] = {
        {"nothing else", Meanwhile::kNothing},
        {"switched off", Meanwhile::kSwitchedOff},
        {"a new address", Meanwhile::kNewAddress},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DisplaySide::Get().clear();
        receivedEndOfUpdate = 0;
        // The trickle is for the first connection alone: its end (told on
        // the control system's thread before it takes the next) stops it.
        SendGate first;
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        cs.onEvent([&first](LinkEvent e) {
            if (e == LinkEvent::LostFarewell || e == LinkEvent::LostClosed || e == LinkEvent::LostSilent)
                first.close();
        });
        const auto sendOnFirst = [&](const Bytes& b) { return first.send([&] { return cs.send(b); }); };
        SwitchOn(kCs);
        {
            LinkThread client(ClientBody);
            std::unique_ptr<Trickle> trickle;
            ASSERT_TRUE(cs.waitForEvents(LinkEvent::Online, 1, 5000));
            ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
            // The control system's update has gone out whole.
            ASSERT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 5000));
            ASSERT_TRUE(cs.send({0x05, 0x13, 0x88}));  // eDATA of 5000 bytes
            trickle.reset(new Trickle(sendOnFirst, Bytes(5000, 0x0D), std::chrono::milliseconds(readWaitMs / 5)));
            if (r.meanwhile == Meanwhile::kSwitchedOff)
                LumaroOnOff(0, 0, 0, 0, 0, 0, "", "", "", "", 0);
            else if (r.meanwhile == Meanwhile::kNewAddress)
                SwitchOn("127.1.0.2");  // nobody listens there
            // Generous: the read wait is half a second.
            EXPECT_TRUE(cs.waitForEvents(LinkEvent::LostFarewell, 1, 20000));
            EXPECT_EQ(cs.waitFor(0x03, 5000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
            EXPECT_LT(trickle->sent(), 5000u);
            EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 5000));
            if (r.meanwhile == Meanwhile::kNothing) {
                EXPECT_TRUE(cs.waitForConnections(2, 5000));
                EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 5000));
            }
            const std::vector<int> expected =
                r.meanwhile == Meanwhile::kNothing ? std::vector<int>{-1, -3, -1} : std::vector<int>{-1, -3};
            EXPECT_EQ(DisplaySide::Get().events(), expected);
            trickle.reset();  // before the link thread is stopped
        }
        // Switched off or sent elsewhere, the device never came back.
        EXPECT_EQ(cs.connections(), r.meanwhile == Meanwhile::kNothing ? 2 : 1);
    }
}

// The tick's timer gives the link up (a disconnect that timed out) while the
// link thread is between its look at the descriptor and its read (held in the
// read gate). The socket is only shut down there, and stays the link
// thread's: its number is not free for the next socket the process opens,
// so a join another connection of the process receives on the next number
// stays that connection's. Released, the link thread finds its link lost,
// closes the socket and reports the link down.
TEST_F(ClientLinkTest, ALinkGivenUpByTheTickKeepsItsNumberUntilItsThreadIsDone)
{
    REQUIRE_PRIVATE_NETNS();
    ScopedLinkWait wait(&LnpTimings::readWaitMs, 500);
    FakeControlSystem cs;
    SwitchOn(kCs);
    const ReadGatesInstalled gates;
    LinkThread client(ClientBody);
    ASSERT_TRUE(cs.waitForEvents(LinkEvent::Online, 1, 5000));
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
    ASSERT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 5000));
    ClearRecordedJoins();
    const int oldNumber = ClientSocketDesc.Socket;
    ReadGate(0).arm(eHOST_CONTROLSYS);
    ASSERT_TRUE(ReadGate(0).waitHeld(5000));
    ASSERT_EQ(oem_mutex_lock_controlsys_app(5000), 0);
    lnp_set_client_timer(&ClientSocketDesc, eCLIENT_DISCONNECT_TIMER, 1);
    oem_mutex_unlock_controlsys_app();
    Lumaro_LNP_App_Timer_Handler();
    ASSERT_EQ(ClientSocketDesc.Socket, -1);
    EXPECT_NE(fcntl(oldNumber, F_GETFD), -1) << "the number is free while its reader may read it";
    // The process's next connection: on the old number when it is free.
    int pair[2] = {-1, -1};
    {
        NextDescriptorNumber number(oldNumber, true);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    }
    const Bytes join = LnpDigitalJoin(9, true);
    ASSERT_EQ(write(pair[1], join.data(), join.size()), (ssize_t)join.size());
    ReadGate(0).release();
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    EXPECT_TRUE(RecordedJoins().empty());
    unsigned char held[64];
    EXPECT_EQ(recv(pair[0], held, sizeof held, MSG_PEEK | MSG_DONTWAIT), (ssize_t)join.size());
    // The link thread closed its socket and connects again.
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    close(pair[0]);
    close(pair[1]);
}

TEST_F(ClientLinkTest, ReconnectsWhenThePeerReturns)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_FALSE(cs.waitFor(0x05, 3000).empty());
    cs.stopListening();
    cs.dropConnection();
    EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 0; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connects are refused meanwhile
    ASSERT_TRUE(cs.startListening());
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    EXPECT_FALSE(cs.waitFor(0x05, 3000).empty());
}

TEST_F(ClientLinkTest, AChangedSettingRestartsTheConnection)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_FALSE(cs.waitFor(0x05, 3000).empty());
    SwitchOn(kCs, 0, 0, "", "usr", "other");  // only the password changes
    EXPECT_EQ(cs.waitFor(0x03, 3000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
    // Switched off: the connection ends and no new one starts.
    LumaroOnOff(0, 0, 0, 0, 0, 0, "", "", "", "", 0);
    EXPECT_FALSE(cs.waitFor(0x03, 3000).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cs.connections(), 2);
}

TEST_F(ClientLinkTest, RoomConnectForAKX7Room)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    g_appIdentity.hostname = "lobby";
    SwitchOn(kCs, 0, 0, "ROOM7");
    LinkThread client(ClientBody);
    const Bytes m = cs.waitFor(0x26, 3000);
    ASSERT_EQ(m.size(), 216u);  // no credentials without TLS
    EXPECT_EQ(std::string((const char*)&m[118]), "ROOM7");
    EXPECT_EQ(std::string((const char*)&m[150]), "lobby");
    EXPECT_EQ(cs.waitFor(0x05, 3000), kUpdateRequest);
    EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 2000));
    EXPECT_EQ(ClientSocketDesc.Handle, 5);
}

TEST_F(ClientLinkTest, UnusableAddressesOpenNoConnection)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystemOptions o;
    o.addr = "127.0.0.1";
    FakeControlSystem loop(o);
    o.addr = "10.99.0.2";
    ASSERT_TRUE(AddDeviceLan());
    FakeControlSystem own(o);
    m_root.touch("/root/lnp_debug_error");
    LinkThread client(ClientBody);
    for (const char* addr : {"127.0.0.1", "10.99.0.2", "controller.local", "255.255.255.255"}) {
        StdoutCapture cap;
        SwitchOn(addr);
        if (std::string(addr) == "controller.local") {
            EXPECT_TRUE(WaitUntil(
                [&] { return cap.sofar().find("not an IPv4 address: controller.local") != std::string::npos; },
                30000));
        } else {
            // Nothing marks an address passed over: a connection would come
            // within this time.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    EXPECT_EQ(loop.connections(), 0);
    EXPECT_EQ(own.connections(), 0);
}

namespace {
// A control system on TLS with a certificate of the test CA, trusted by the
// device.
struct TlsControlSystem {
    TestCa ca;
    std::string cert;
    std::unique_ptr<FakeControlSystem> cs;
    explicit TlsControlSystem(int connectMode, int authResult = 4, FakeControlSystemOptions o = {})
    {
        cert = ca.issue("cs", std::string("IP:") + kCs);
        ca.installHashed(DevicePath(LNP_CLIENT_CA_DIR));
        o.port = 41796;
        o.certFile = cert + ".pem";
        o.keyFile = cert + ".key";
        o.connectMode = connectMode;
        o.authResult = authResult;
        cs.reset(new FakeControlSystem(o));
    }
};
}  // namespace

TEST_F(ClientLinkTest, TlsLinkAuthenticatesWhenAsked)
{
    REQUIRE_PRIVATE_NETNS();
    TlsControlSystem t(0x40);
    ASSERT_TRUE(t.ca.ok() && t.cs->listening());
    SwitchOn(kCs, 1, 1, "", "usr", "pw");
    LinkThread client(ClientBody);
    EXPECT_EQ(t.cs->waitFor(0x0B, 5000), (Bytes{0x0B, 0x00, 0x08, 0x00, 0x00, 'u', 's', 'r', ':', 'p', 'w'}));
    EXPECT_EQ(t.cs->waitFor(0x05, 3000), kUpdateRequest);
    EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 2000));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 3000));  // the control system's answer
    // The peer disappears: no farewell, -3 for the display, a new connection.
    t.cs->dropConnection();
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    EXPECT_TRUE(t.cs->waitForConnections(2, 5000));
}

TEST_F(ClientLinkTest, TlsRoomConnectCarriesTheCredentials)
{
    REQUIRE_PRIVATE_NETNS();
    TlsControlSystem t(0);
    SwitchOn(kCs, 1, 1, "ROOM7", "usr", "pw");
    LinkThread client(ClientBody);
    const Bytes m = t.cs->waitFor(0x26, 5000);
    ASSERT_EQ(m.size(), 216u + 6);
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 12), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(Bytes(m.begin() + 214, m.end()), (Bytes{0x00, 0x06, 'u', 's', 'r', ':', 'p', 'w'}));
}

TEST_F(ClientLinkTest, AuthenticationRefusedEndsTheLink)
{
    REQUIRE_PRIVATE_NETNS();
    TlsControlSystem t(0x40, 0);
    SwitchOn(kCs, 1, 1);
    LinkThread client(ClientBody);
    ASSERT_FALSE(t.cs->waitFor(0x0B, 5000).empty());
    // Given up without an update request; the thread connects anew.
    EXPECT_TRUE(t.cs->waitForConnections(2, 5000));
    EXPECT_TRUE(t.cs->waitFor(0x05, 100).empty());
}

// A control system that writes several messages at once: its update request
// in the same write (TLS record) as its connect response, or its whole
// update (update request, the joins it holds, end of update) in one write.
// The link comes online on the update request wherever it falls among what
// one read returns: the display hears it once, the joins count, and the
// online link holds with its heartbeats.
TEST_F(ClientLinkTest, TheLinkComesOnlineWhereverTheUpdateRequestFallsInARead)
{
    REQUIRE_PRIVATE_NETNS();
    const struct {
        const char* what;
        int tls;
        bool withConnectResponse, wholeUpdate;
    } rows[] = {
        {"TLS, update request with the connect response", 1, true, false},
        {"TLS, the whole update in one record", 1, false, true},
        {"TLS, both", 1, true, true},
        {"plain, both", 0, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DisplaySide::Get().clear();
        ClearRecordedJoins();
        receivedEndOfUpdate = 0;
        FakeControlSystemOptions o;
        o.updateWithConnectResponse = r.withConnectResponse;
        o.coalesceUpdate = r.wholeUpdate;
        std::unique_ptr<TlsControlSystem> tls;
        std::unique_ptr<FakeControlSystem> plain;
        if (r.tls)
            tls.reset(new TlsControlSystem(0, 4, o));
        else
            plain.reset(new FakeControlSystem(o));
        FakeControlSystem& cs = r.tls ? *tls->cs : *plain;
        ASSERT_TRUE(cs.listening());
        cs.setDigital(7, true);
        SwitchOn(kCs, r.tls, r.tls);
        LinkThread client(ClientBody);
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
        ASSERT_TRUE(WaitForJoins(1, 3000));
        EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 7, 1, &ClientSocketDesc}}));
        EXPECT_TRUE(WaitUntil([] { return receivedEndOfUpdate.load() == 1; }, 3000));
        // Online: the device's heartbeats go out, answered, on the one
        // connection.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(cs.waitFor(0x0D, 5000), (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00})) << i;
        EXPECT_EQ(cs.connections(), 1);
        EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
        EXPECT_EQ(cs.events(), (std::vector<LinkEvent>{LinkEvent::Connected, LinkEvent::Online}));
    }
}

// The pause before each receive pass ends as soon as the control system
// sends: with a pause far longer than the test waits, the connect, the
// update request and a join still go through at once.
TEST_F(ClientLinkTest, DataEndsThePauseBeforeTheReceivePass)
{
    REQUIRE_PRIVATE_NETNS();
    ScopedLinkWait pause(&LnpTimings::clientPlainPassMs, 20000);
    FakeControlSystem cs;
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_EQ(cs.waitFor(0x05, 5000), kUpdateRequest);
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));  // the answer makes it online
    ClearRecordedJoins();
    ASSERT_TRUE(cs.send(LnpDigitalJoin(5, true)));
    ASSERT_TRUE(WaitForJoins(1, 5000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 5, 1, &ClientSocketDesc}}));
    // The link goes when the control system does (the closed socket ends
    // the pause too), so the thread is back in its short retry waits.
    cs.stopListening();
    cs.dropConnection();
    EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 0; }, 5000));
}

namespace {
// The server side of a TLS client link with its session at hand, so a test
// can send one record in two pieces.
class RawTlsControlSystem {
public:
    RawTlsControlSystem(const std::string& cert, const std::string& key)
    {
        m_ctx = FakeTlsServerContext(cert, key);
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(41796);
        inet_pton(AF_INET, kCs, &a.sin_addr);
        m_ok = m_ctx && bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_listen, 1) == 0;
    }
    ~RawTlsControlSystem()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            close(m_fd);
        if (m_listen >= 0)
            close(m_listen);
    }
    bool ok() const { return m_ok; }
    // Accepts the device and runs the handshake (reads and writes time out).
    bool Accept(int ms)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        m_fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return false;
        m_ssl = SSL_new(m_ctx);
        return m_ssl && SSL_set_fd(m_ssl, m_fd) == 1 && SSL_accept(m_ssl) == 1;
    }
    // Accepts the device and brings the link online: greeting, connect
    // response, the update requests both ways, the display told.
    bool BringOnline()
    {
        return Accept(5000) && Send({0x0F, 0x00, 0x01, 0x02}) && !RecvType(0x01).empty() &&
               Send({0x02, 0x00, 0x04, 0x00, 0x05, 0x00, 0x01}) && RecvType(0x05) == kUpdateRequest &&
               Send(kUpdateRequest) && DisplaySide::Get().waitEvents(1, 5000);
    }
    bool Send(const Bytes& m) { return SSL_write(m_ssl, m.data(), static_cast<int>(m.size())) == (int)m.size(); }
    // The next whole message, empty when none came.
    Bytes Recv()
    {
        while (m_in.size() < 3 || m_in.size() < 3u + ((m_in[1] << 8) | m_in[2])) {
            unsigned char b[512];
            const int n = SSL_read(m_ssl, b, sizeof b);
            if (n <= 0)
                return {};
            m_in.insert(m_in.end(), b, b + n);
        }
        const size_t size = 3u + ((m_in[1] << 8) | m_in[2]);
        Bytes m(m_in.begin(), m_in.begin() + static_cast<long>(size));
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(size));
        return m;
    }
    Bytes RecvType(unsigned char type)
    {
        for (Bytes m = Recv(); !m.empty(); m = Recv())
            if (m[0] == type)
                return m;
        return {};
    }
    // The bytes of msg's record as the session would send them; from here on
    // the session writes into memory, and the test puts the bytes on the wire.
    Bytes Record(const Bytes& msg)
    {
        BIO* mem = BIO_new(BIO_s_mem());
        SSL_set0_wbio(m_ssl, mem);
        Bytes out;
        if (SSL_write(m_ssl, msg.data(), static_cast<int>(msg.size())) != (int)msg.size())
            return out;
        unsigned char b[512];
        for (int n; (n = BIO_read(mem, b, sizeof b)) > 0;)
            out.insert(out.end(), b, b + n);
        return out;
    }
    bool Wire(const unsigned char* data, size_t n) { return write(m_fd, data, n) == static_cast<ssize_t>(n); }
    bool Wire(const Bytes& b) { return Wire(b.data(), b.size()); }
    // Asks the device for a new handshake: the session's hello goes out, and
    // from here on the session reads nothing (the device's answer stays on
    // the socket).
    bool Renegotiate()
    {
        BIO* nothing = BIO_new(BIO_s_mem());
        if (!nothing || SSL_renegotiate(m_ssl) != 1) {
            BIO_free(nothing);
            return false;
        }
        BIO_set_mem_eof_return(nothing, -1);
        SSL_set0_rbio(m_ssl, nothing);
        const int r = SSL_do_handshake(m_ssl);
        return r == 1 || SSL_get_error(m_ssl, r) == SSL_ERROR_WANT_READ;
    }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    int m_listen = -1, m_fd = -1;
    bool m_ok = false;
    Bytes m_in;
};
}  // namespace

namespace {
// A raw TLS control system with a certificate of the test CA.
struct RawTlsRig {
    TestCa ca;
    std::string cert = ca.issue("cs", std::string("IP:") + kCs);
    RawTlsControlSystem cs{cert + ".pem", cert + ".key"};
    bool ok() const { return ca.ok() && cs.ok(); }
};
}  // namespace

// A record that arrives in two pieces: the first wakes the pass but gives
// no message; the pass then waits for the rest instead of sleeping out its
// time, so the join goes through as soon as the rest is there.
TEST_F(ClientLinkTest, TheRestOfASplitTlsRecordEndsThePause)
{
    REQUIRE_PRIVATE_NETNS();
    // Twice the wait below; the thread ends after its pass.
    ScopedLinkWait pause(&LnpTimings::clientTlsPassMs, 6000);
    RawTlsRig rig;
    RawTlsControlSystem& cs = rig.cs;
    ASSERT_TRUE(rig.ok());
    SwitchOn(kCs, 1, 0);
    LinkThread client(ClientBody);
    ASSERT_TRUE(cs.BringOnline());
    ClearRecordedJoins();

    const Bytes record = cs.Record(LnpDigitalJoin(5, true));
    ASSERT_GT(record.size(), 3u);
    ASSERT_TRUE(cs.Wire(record.data(), 3));
    // The device's session has taken the first piece in.
    ASSERT_TRUE(WaitUntil([] { return lnp_desc_tls_partial(&ClientSocketDesc) > 0; }, 5000));
    ASSERT_TRUE(cs.Wire(record.data() + 3, record.size() - 3));
    // Well within the pass: without the wait for the rest, the join would
    // come only when the pass is over.
    ASSERT_TRUE(WaitForJoins(1, 3000));
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 5, 1, &ClientSocketDesc}}));
}

// A control system that asks for a new handshake and then sends a
// handshake record of 16 KB a byte a second, each byte well within the send
// wait. The device refuses the renegotiation, and no send waits on the peer
// for longer than one send wait (the real one, 2 s) for the whole message:
// a report of the display goes out within it, and a switch-off ends the link
// within a pass and a send wait. (Renegotiating, every write of the device
// would first read the trickled handshake, under the link's send lock.)
TEST_F(ClientLinkTest, AControlSystemThatRenegotiatesAndTricklesHoldsNoSend)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_EQ(g_lnpTimings.sendWaitMs, 2000);
    const int passMs = 400;  // heartbeats from the fifth empty pass on
    ScopedLinkWait pass(&LnpTimings::clientTlsPassMs, passMs);
    // Bounds with room for a loaded machine: the trickle would hold a send
    // for 16384 seconds.
    const int boundMs = 3 * (passMs + g_lnpTimings.sendWaitMs);
    RawTlsRig rig;
    RawTlsControlSystem& cs = rig.cs;
    ASSERT_TRUE(rig.ok());
    SwitchOn(kCs, 1, 0);
    LinkThread client(ClientBody);
    ASSERT_TRUE(cs.BringOnline());

    ASSERT_TRUE(cs.Renegotiate());
    ASSERT_TRUE(cs.Wire({0x16, 0x03, 0x03, 0x40, 0x00}));
    Trickle trickle([&cs](const Bytes& b) { return cs.Wire(b); }, Bytes(0x4000, 0x00), std::chrono::milliseconds(1000));
    // Past the device's first heartbeat on the quiet link.
    ASSERT_TRUE(WaitUntil([&] { return trickle.sent() >= 4; }, 20000));
    const Bytes join = LnpDigitalJoin(1, true);
    BoundedThread report("a report of the display", 60, [&join] { SendCommDataToNetLumaroSys(join.data(), (int)join.size()); });
    EXPECT_TRUE(WaitUntil([&] { return report.done(); }, boundMs));
    EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});  // the link was up till here
    LumaroOnOff(0, 0, 0, 0, 0, 0, "", "", "", "", 0);
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, boundMs));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    trickle.stop();  // a send still held gives up within its send wait
    report.finish();
}

namespace {
const Bytes kDeviceFarewell = {0x03, 0x00, 0x03, 0x00, 0x00, 0x02};

size_t CountOfType(const std::vector<LnpBytes>& all, unsigned char type)
{
    size_t n = 0;
    for (const LnpBytes& m : all)
        n += m[0] == type;
    return n;
}
}  // namespace

// The control system leaves a live link with eDISCONNECT. The device answers
// nothing on its client link and takes the link as broken at once (no link
// counted, so no feedback goes there), and the link comes back: when the
// control system hangs up the device connects again at once; when it keeps
// the connection open and waits, the device's receive passes give the quiet
// link up, the device says goodbye itself and connects again. The display
// hears the link go down and come online again.
TEST_F(ClientLinkTest, AControlSystemThatSaysGoodbyeIsLeftAndTheLinkComesBack)
{
    REQUIRE_PRIVATE_NETNS();
    struct Case {
        const char* name;
        bool hangUp;
    };
    for (const Case& c : {Case{"the control system hangs up", true}, Case{"the control system waits", false}}) {
        SCOPED_TRACE(c.name);
        DisplaySide::Get().clear();
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        SwitchOn(kCs);
        LinkThread client(ClientBody);
        ASSERT_TRUE(cs.waitForEvents(LinkEvent::Online, 1, 5000));
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
        ASSERT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 3000));
        ASSERT_TRUE(cs.sayGoodbye(c.hangUp));
        if (!c.hangUp) {
            // Broken, not closed: the device stays on the connection until
            // its supervision gives the link up with its own farewell.
            ASSERT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 0; }, 3000));
            EXPECT_EQ(cs.connections(), 1);
            EXPECT_EQ(cs.waitFor(0x03, 5000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
            EXPECT_TRUE(cs.waitForEvents(LinkEvent::LostFarewell, 1, 5000));
        }
        EXPECT_TRUE(cs.waitForConnections(2, 5000));
        EXPECT_TRUE(cs.waitForEvents(LinkEvent::Online, 2, 5000));
        EXPECT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 3000));
        EXPECT_TRUE(DisplaySide::Get().waitEvents(3, 5000));
        EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3, -1}));
        // The client side never answers a goodbye (eDISCONNECT_RESPONSE).
        EXPECT_EQ(CountOfType(cs.received(), 0x04), 0u);
    }
}

// A TLS connect that fails closes its socket itself: the link's thread
// closes nothing more of that connection, so a descriptor that took the
// number at once is still open after the thread has gone on.
TEST_F(ClientLinkTest, TheSocketOfAFailedTlsConnectIsClosedOnce)
{
    REQUIRE_PRIVATE_NETNS();
    // Plain on the TLS port: the device's handshake fails.
    FakeControlSystemOptions o;
    o.port = 41796;
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    // After the failure the thread waits until it is ended.
    g_lnpTimings.connectFailWaitMs = 600000;
    m_root.touch("/root/lnp_debug");
    StdoutCapture log;
    SwitchOn(kCs, 1, 0);
    int fd = -1;
    {
        LinkThread client(ClientBody);
        const std::string mark = "OEM_ConnectToControlSys_Handler: socket ->";
        ASSERT_TRUE(WaitUntil([&] { return log.sofar().find(mark) != std::string::npos; }, 30000));
        const std::string text = log.sofar();
        const int sock = atoi(text.c_str() + text.find(mark) + mark.size());
        // The number the connect closed, taken at once.
        const int any = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(any, 0);
        fd = any == sock ? any : fcntl(any, F_DUPFD_CLOEXEC, sock);
        if (fd != any)
            close(any);
        ASSERT_EQ(sock, fd) << "another part of the process took the number first";
    }
    // The thread has ended, past its end of the failed connection.
    EXPECT_EQ(0, eventfd_write(fd, 7)) << "the link's thread closed its failed connect's socket again";
    eventfd_t value = 0;
    EXPECT_EQ(0, eventfd_read(fd, &value));
    EXPECT_EQ(7u, value);
    close(fd);
}

// What the device makes of each capability flag of the control system's
// connect response: the link is established and online with every one, the
// device agrees to heartbeats when offered and never to Unicode or extended
// length, and with or without agreement its receive passes beat on a quiet
// link, which the answers keep.
TEST_F(ClientLinkTest, EachFlagsOfTheConnectResponseGiveAnOnlineLink)
{
    REQUIRE_PRIVATE_NETNS();
    struct Case {
        const char* name;
        int flags;  // -1: a response without the flags byte
        int heartbeats, maxExtended;
    };
    const Case cases[] = {
        {"no flags byte", -1, 0, 0},
        {"no flags", 0x00, 0, 0},
        {"heartbeats", 0x01, 1, 0},
        {"heartbeats and Unicode", 0x05, 1, 0},
        {"extended length of 256", 0x09, 1, 256},
        {"extended length of 1024 without heartbeats", 0x18, 0, 1024},
        {"Unicode and extended length of 2048", 0x2C, 0, 2048},
        {"heartbeats and extended length of 4096", 0x39, 1, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplaySide::Get().clear();
        FakeControlSystemOptions o;
        o.connectFlags = c.flags;
        FakeControlSystem cs(o);
        ASSERT_TRUE(cs.listening());
        SwitchOn(kCs);
        LinkThread client(ClientBody);
        EXPECT_EQ(cs.waitFor(0x05, 5000), kUpdateRequest);
        ASSERT_TRUE(WaitUntil([] { return GetLumaroSysLinkCount() == 1; }, 3000));
        EXPECT_EQ(ClientSocketDesc.HeartbeatAndRepeatDigitals, c.heartbeats);
        EXPECT_EQ(ClientSocketDesc.Unicode, 0);
        EXPECT_EQ(ClientSocketDesc.ExtendedLength, 0);
        EXPECT_EQ(ClientSocketDesc.MaxExtendedSerialSize, c.maxExtended);
        ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
        EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
        ClearRecordedJoins();
        ASSERT_TRUE(cs.send(LnpDigitalJoin(5, true)));
        ASSERT_TRUE(WaitForJoins(1, 3000));
        EXPECT_TRUE(WaitUntil([&] { return cs.heartbeatsAnswered() >= 1; }, 10000));
        EXPECT_EQ(cs.connections(), 1);
        EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
    }
}

// A control system whose program is not ready greets with another mode than
// 2: the device sends nothing and waits for the greeting of a ready program,
// then connects and the link comes online.
TEST_F(ClientLinkTest, AProgramNotReadyGreetingIsWaitedOut)
{
    REQUIRE_PRIVATE_NETNS();
    // Long enough that the link, not online yet, is not given up while the
    // test answers.
    ScopedLinkWait wait(&LnpTimings::readWaitMs, 2000);
    m_root.touch("/root/lnp_debug");
    StdoutCapture log;
    FakeControlSystemOptions o;
    o.programReadyMode = 1;
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    SwitchOn(kCs);
    LinkThread client(ClientBody);
    ASSERT_TRUE(WaitUntil(
        [&] { return log.sofar().find("Rx:ePROGRAM_READY Did not receive 'Program Ready in status'") != std::string::npos; },
        5000));
    ASSERT_TRUE(cs.send(LnpMessage(0x0F, {0x02})));
    EXPECT_FALSE(cs.waitFor(0x01, 5000).empty());
    EXPECT_EQ(cs.waitFor(0x05, 5000), kUpdateRequest);
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
    EXPECT_EQ(CountOfType(cs.received(), 0x01), 1u);  // none for the first greeting
    EXPECT_EQ(cs.connections(), 1);
}

// Greetings and connect responses that give no link: the device sends no
// update request and no credentials, and tries again on a new connection.
// A program that stays not ready and a demand for credentials on a plain
// link leave the link quiet until the device gives it up with its farewell;
// a refusal (a mode other than 0 without the credentials bit) ends the
// connection at once.
TEST_F(ClientLinkTest, GreetingsAndConnectResponsesThatGiveNoLinkAreTriedAgain)
{
    REQUIRE_PRIVATE_NETNS();
    struct Case {
        const char* name;
        int programReadyMode, connectMode;
        bool farewell;
    };
    const Case cases[] = {
        {"a program that stays not ready", 1, 0, true},
        {"credentials asked for on a plain link", 2, 0x40, true},
        {"the connect refused", 2, 0x01, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplaySide::Get().clear();
        FakeControlSystemOptions o;
        o.programReadyMode = c.programReadyMode;
        o.connectMode = c.connectMode;
        // What the device sent on the first connection, taken as it ends
        // (on the control system's thread, before it takes the next one).
        Recorder<std::vector<LnpBytes>> firstConnection;
        FakeControlSystem cs(o);
        ASSERT_TRUE(cs.listening());
        cs.onEvent([&](LinkEvent e) {
            if ((e == LinkEvent::LostFarewell || e == LinkEvent::LostClosed) && firstConnection.items().empty())
                firstConnection.add(cs.received());
        });
        SwitchOn(kCs);
        LinkThread client(ClientBody);
        ASSERT_TRUE(cs.waitForConnections(2, 10000));
        ASSERT_EQ(firstConnection.items().size(), 1u);
        const std::vector<LnpBytes> got = firstConnection.items()[0];
        EXPECT_EQ(CountOfType(got, 0x01), c.programReadyMode == 2 ? 1u : 0u);
        EXPECT_EQ(CountOfType(got, 0x05), 0u);
        EXPECT_EQ(CountOfType(got, 0x0B), 0u);
        ASSERT_FALSE(got.empty() && c.farewell);
        EXPECT_EQ(got.back() == kDeviceFarewell, c.farewell);
        EXPECT_EQ(CountOfType(got, 0x03), c.farewell ? 1u : 0u);
        EXPECT_EQ(GetLumaroSysLinkCount(), 0);
        EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{});
    }
}
