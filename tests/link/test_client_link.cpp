// The client link against the fake control system, plain and TLS.
#include <gtest/gtest.h>

#include "LinkRig.h"
#include "base/DeviceRoot.h"
#include "link/ClientLink.h"
#include "link/LnpTls.h"
#include "link/OemHooks.h"
#include "link/ServiceCalls.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/NetNs.h"

namespace {
const char* kCs = "127.1.0.1";
const Bytes kUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};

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
    // The control system's own update request makes the link online and
    // goes whole to the display; joins go to the join dispatch.
    ASSERT_TRUE(cs.send(kUpdateRequest));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
    EXPECT_EQ(DisplaySide::Get().events(), std::vector<int>{-1});
    EXPECT_TRUE(DisplaySide::Get().waitFrames(1, 3000));
    EXPECT_EQ(DisplaySide::Get().frames(), std::vector<Bytes>{kUpdateRequest});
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
    ASSERT_FALSE(cs.waitFor(0x05, 3000).empty());
    ASSERT_TRUE(cs.send(kUpdateRequest));  // online
    // Eleven heartbeats without an answer give the link up: a farewell,
    // -3 for the display, and a new connection.
    for (int i = 0; i < 11; ++i)
        ASSERT_FALSE(cs.waitFor(0x0D, 5000).empty()) << i;
    EXPECT_EQ(cs.waitFor(0x03, 3000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 3000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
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
    ASSERT_FALSE(cs.waitFor(0x05, 5000).empty());
    ASSERT_TRUE(cs.send(kUpdateRequest));  // online
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
    // Only the header of a message arrives, and then nothing for longer than
    // the read wait: the device gives the link up (farewell, -3 for the
    // display) rather than read the rest later as new messages.
    ASSERT_TRUE(cs.send({0x05, 0x00, 0x08}));
    EXPECT_EQ(cs.waitFor(0x03, 5000), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(2, 5000));
    EXPECT_EQ(DisplaySide::Get().events(), (std::vector<int>{-1, -3}));
    EXPECT_TRUE(cs.waitForConnections(2, 5000));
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
    explicit TlsControlSystem(int connectMode, int authResult = 4)
    {
        cert = ca.issue("cs", std::string("IP:") + kCs);
        ca.installHashed(DevicePath(LNP_CLIENT_CA_DIR));
        FakeControlSystemOptions o;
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
    ASSERT_TRUE(t.cs->send(kUpdateRequest));
    EXPECT_TRUE(DisplaySide::Get().waitEvents(1, 3000));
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
    ASSERT_TRUE(cs.send(kUpdateRequest));
    ASSERT_TRUE(DisplaySide::Get().waitEvents(1, 5000));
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
