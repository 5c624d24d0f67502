// The SKYQ link against a node peer on loopback, plain and TLS: the device
// connects, greets the node with its cloud socket identifier and serves the
// link protocol; connect answers by IP-ID, heartbeats both ways, the online
// mark, authentication, disconnect and redirect, and the certificate checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "cloud/SkyqClient.h"
#include "cloud/SkyqLink.h"
#include "cloud/SkyqUtil.h"
#include "link/CloudLink.h"
#include "link/LinkSettings.h"
#include "link/LnpAppLock.h"
#include "link/LnpDesc.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "link/ServiceCalls.h"
#include "support/BoundedCall.h"
#include "support/FakeHostCerts.h"
#include "support/FakeHostConn.h"
#include "support/LinkHandover.h"
#include "support/LoopbackListener.h"
#include "support/Recorder.h"
#include "support/TempRoot.h"
#include "support/Trickle.h"
#include "support/WaitUntil.h"

namespace {
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const int kLinkWaitMs = 5000;
// A stop takes the link's attempts down within about a second.
const auto kStopBound = std::chrono::milliseconds(2000 * WaitScale());

LnpBytes Connect(unsigned ipid, unsigned mode)
{
    // eCONNECT: handle, 2 bytes, IP-ID, mode, 2 bytes, type field.
    return LnpMessage(0x01, {0x00, 0x00, 0x00, 0x00, (unsigned char)(ipid >> 8), (unsigned char)ipid,
                             (unsigned char)mode, 0x00, 0x00, 0x00, 0x00});
}
LnpBytes AlternateConnect(unsigned destination, unsigned mode)
{
    return LnpMessage(0x0A, {(unsigned char)(destination >> 8), (unsigned char)destination, 0x00, 0x00,
                             (unsigned char)mode, 0x00, 0x00, 0x00, 0x00, 0x00});
}
LnpBytes Cat(LnpBytes a, const LnpBytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message type, or -1 for no message.
int TypeOf(const LnpBytes& m) { return m.empty() ? -1 : m[0]; }

LnpBytes Auth(unsigned handle, const std::string& text)
{
    LnpBytes p = {(unsigned char)(handle >> 8), (unsigned char)handle};
    p.insert(p.end(), text.begin(), text.end());
    return LnpMessage(0x0B, p);
}

class SkyqLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without one every step would wait its bound out.
        ASSERT_NE(listener.port(), 0) << "no listener on the loopback";
        m_timings = g_lnpTimings;
        OEM_Set_QeltraInCloud_Enabled(1);
        OEM_Set_SKYQ_VerifyPeer(0);
        Lumaro_GetAppTimer_Started_Notice();
        set_authentication_on(0);
        SkyqSetLinkPeerName("");
        bSKYQ_ConnectStatus = 0;
        bSKYQ_DisConnected = 0;
    }
    void TearDown() override
    {
        ACTIVE_SOCKET_DESC* d = OEM_ConnectedHost_DataStruct(eHOST_QELTRA);
        if (d)
            OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
        node.close();
        EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
        OEM_Set_QeltraInCloud_Enabled(0);
        g_lnpTimings = m_timings;  // once no link thread reads them
    }

    // Connects the device (plain) and attaches the node to the connection.
    ACTIVE_SOCKET_DESC* OpenPlain()
    {
        ACTIVE_SOCKET_DESC* d = example_SKYQTcpConnect(kLoopback, listener.port(), 0);
        const int fd = listener.accept(kLinkWaitMs);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(node.attach(fd, nullptr, false));  // the node owns the connection
        return d;
    }
    // Plain link past the identifier and an accepted connect.
    ACTIVE_SOCKET_DESC* Established(unsigned mode = 0x40)
    {
        ACTIVE_SOCKET_DESC* d = OpenPlain();
        EXPECT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
        node.send(Connect(2, mode));
        EXPECT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x02);
        // The state follows the answer.
        EXPECT_TRUE(WaitUntil([] { return Lumaro_CheckHostConnected(eHOST_QELTRA) == 1; }, kLinkWaitMs));
        return d;
    }
    // The next link, made as the command handler's reconnect makes it
    // (without waiting for the old link's thread), past an accepted connect;
    // its socket on the old link's number oldNumber or not (sameNumber).
    void NextLink(FakeHostConn& next, int oldNumber, bool sameNumber)
    {
        ASSERT_EQ(example_SKYQTcpConnect(kLoopback, listener.port(), 0), &QeltraSocketDesc);
        ASSERT_EQ(QeltraSocketDesc.Socket == oldNumber, sameNumber);
        ASSERT_TRUE(next.attach(listener.accept(kLinkWaitMs), nullptr, false));
        ASSERT_EQ(TypeOf(next.recvMsg(kLinkWaitMs)), 0x1F);
        ASSERT_TRUE(next.send(Connect(2, 0x40)));
        ASSERT_EQ(TypeOf(next.recvMsg(kLinkWaitMs)), 0x02);
    }
    // A plain link brought online by its node's update request, the
    // reports and the link status cleared before (defined with the reports
    // below).
    void OnlineLink();
    // The old link's thread, released while the next link is held, has
    // left (its link's loss noted) having reported nothing of the next link:
    // its own update request, online and end alone.
    void TheOldThreadLeftAlone();
    // The next link (online, its two reports so far) answers its node's
    // heartbeats, holds the status, and ends with its own farewell when the
    // cloud is switched off, its end reported (the second -3 in all).
    void TheNextLinkServesUntilSwitchedOff(FakeHostConn& next);
    // Steps the link timer n ticks, under the link's lock as the tick does.
    void Tick(ACTIVE_SOCKET_DESC* d, int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(example_mutex_lock_qeltra_app(kLinkWaitMs), 0);
            lnp_process_skyq_lnpmsg_timers(d);
            example_mutex_unlock_qeltra_app();
        }
    }

    TempRoot root{"skyqlink"};
    LnpTimings m_timings;
    LoopbackListener listener;
    FakeHostConn node;
};
}  // namespace

TEST_F(SkyqLink, GreetsTheNodeWithTheCloudSocketIdentifier)
{
    ACTIVE_SOCKET_DESC* d = OpenPlain();
    ASSERT_EQ(d, &QeltraSocketDesc);
    const std::string name = "lobby-display";  // the test hooks' host name, 13 characters
    LnpBytes want = {0x1F, 0x00, 0x17, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), want);
    EXPECT_EQ(d->State, eSOCKET_WAIT_FOR_CONNECT_MSG);
    EXPECT_EQ(d->DevType, 3);
    EXPECT_EQ(d->RepeatTimers[3].Ticks, 80u);
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_QELTRA), 0);
}

TEST_F(SkyqLink, AnswersConnectRequestsByIpIdAndMode)
{
    const struct {
        const char* what;
        LnpBytes request;
        LnpBytes answer;
        bool established;
    } kCases[] = {
        {"IP-ID 2 with heartbeats", Connect(2, 0x40), {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}, true},
        {"IP-ID 2 without heartbeats", Connect(2, 0x00), {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02}, true},
        {"alternate connect to 2", AlternateConnect(2, 0x40), {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}, true},
        {"IP-ID 3", Connect(3, 0x00), {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, false},
        {"IP-ID 3 with heartbeats", Connect(3, 0x40), {0x02, 0x00, 0x04, 0xFF, 0xFF, 0x02, 0x03}, false},
        {"IP-ID 0x102", Connect(0x102, 0x00), {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ACTIVE_SOCKET_DESC* d = OpenPlain();
        ASSERT_TRUE(d);
        ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
        node.send(c.request);
        EXPECT_EQ(node.recvMsg(kLinkWaitMs), c.answer);
        if (c.established) {
            EXPECT_TRUE(WaitUntil([] { return Lumaro_CheckHostConnected(eHOST_QELTRA) == 1; }, kLinkWaitMs));
            OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
        } else {
            EXPECT_TRUE(node.recvMsg(kLinkWaitMs).empty());
            EXPECT_TRUE(node.peerClosed());
        }
        ASSERT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
        EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_QELTRA), 0);
        node.close();
    }
}

TEST_F(SkyqLink, AuthenticationWithAServerLinkEndWithoutTlsRefusesTheConnect)
{
    set_authentication_on(1);
    OpenPlain();
    ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
    node.send(Connect(2, 0x00));
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}));
    set_authentication_on(0);
}

TEST_F(SkyqLink, HeartbeatsAreAnsweredOnlyWhenAgreedAndTheTimerSendsItsOwn)
{
    ACTIVE_SOCKET_DESC* d = Established(0x00);
    ASSERT_TRUE(d);
    // An authentication behind the heartbeat: its answer comes first, so the
    // heartbeat was passed over.
    node.send(Cat({0x0D, 0x00, 0x02, 0x00, 0x09}, Auth(1, "x:y")));
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x0C, 0x00, 0x03, 0x00, 0x01, 0x00}));
    OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
    ASSERT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    node.close();

    d = Established(0x40);
    ASSERT_TRUE(d);
    node.send({0x0D, 0x00, 0x02, 0x00, 0x09});
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x0E, 0x00, 0x02, 0x00, 0x09}));
    // Every message from the node restarts the count-down at 120 ticks.
    ASSERT_TRUE(WaitUntil([&] { return d->RepeatTimers[3].Ticks == 120u; }, kLinkWaitMs));
    Tick(d, 119);
    EXPECT_TRUE(node.recvMsg(0).empty());
    Tick(d, 1);
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x0D, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(d->MissedHeartbeats, 1);
    Tick(d, 3 * 120);
    EXPECT_EQ(d->Socket, -1);  // the fourth miss ends the link
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(bSKYQ_DisConnected, 1);
}

// A node that never sends its connect holds the link only for the connect
// count-down: then the link ends as a silent established one does.
TEST_F(SkyqLink, ANodeThatDoesNotConnectWithinTheCountDownLosesTheLink)
{
    ACTIVE_SOCKET_DESC* d = OpenPlain();
    ASSERT_TRUE(d);
    ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
    Tick(d, 79);
    EXPECT_EQ(d->State, eSOCKET_WAIT_FOR_CONNECT_MSG);
    EXPECT_GE(d->Socket, 0);
    Tick(d, 1);
    EXPECT_EQ(d->Socket, -1);
    EXPECT_EQ(d->State, eSOCKET_LNP_CONNECTION_BROKEN);
    EXPECT_TRUE(node.recvMsg(kLinkWaitMs).empty());
    EXPECT_TRUE(node.peerClosed());
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(bSKYQ_ConnectStatus, 0);
}

// The node's connect and update request in one write: both are handled and
// the link comes online.
TEST_F(SkyqLink, AConnectAndUpdateRequestInOneWritePutTheLinkOnline)
{
    OpenPlain();
    ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
    ASSERT_TRUE(node.sendTogether({Connect(2, 0x40), LnpControlPacket(0x00)}));
    EXPECT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x02);
    EXPECT_TRUE(WaitUntil([] { return bSKYQ_ConnectStatus == 1; }, kLinkWaitMs));
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_QELTRA), 1);
}

TEST_F(SkyqLink, TheUpdateRequestAsReceivedPutsTheLinkOnline)
{
    Established();
    // The update request with the start of the next message behind it: the
    // parser keeps only that start in its buffer.
    node.send(Cat(LnpControlPacket(0x00), {0x0D, 0x00}));
    EXPECT_TRUE(WaitUntil([] { return bSKYQ_ConnectStatus == 1; }, kLinkWaitMs));
}

TEST_F(SkyqLink, AuthenticationSeesOnlyTheMessageAndNoCredentialIsLogged)
{
    LnpSettingSetText(eLNP_SERVER_USER, "nodeuser");
    LnpSettingSetText(eLNP_SERVER_PASSWORD, "s3cr3tword");
    root.touch(LNP_DEBUG_FLAG);
    root.touch(LNP_DEBUG_ERROR_FLAG);
    Established();
    const std::string good = "nodeuser:s3cr3tword", bad = "nodeuser:wrongword1";
    testing::internal::CaptureStdout();
    // Another message right behind the credentials, with no terminator
    // between them: only the message's own bytes are the credentials.
    node.send(Cat(Auth(7, good), {0x41, 0x00, 0x01, 'x'}));
    const LnpBytes accepted = node.recvMsg(kLinkWaitMs);
    node.send(Auth(8, bad));
    const LnpBytes refused = node.recvMsg(kLinkWaitMs);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, (LnpBytes{0x0C, 0x00, 0x03, 0x00, 0x07, 0x04}));
    EXPECT_EQ(refused, (LnpBytes{0x0C, 0x00, 0x03, 0x00, 0x08, 0x00}));
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(log.find("wrongword"), std::string::npos);
    EXPECT_EQ(log.find("73 33 63"), std::string::npos);  // nor as hex
    EXPECT_EQ(log.find("73|33|63"), std::string::npos);
}

TEST_F(SkyqLink, DisconnectIsAnsweredAndEndsTheLink)
{
    ACTIVE_SOCKET_DESC* d = Established();
    ASSERT_TRUE(d);
    node.send({0x03, 0x00, 0x03, 0x00, 0x05, 0x02});
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x04, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00}));
    EXPECT_TRUE(node.recvMsg(kLinkWaitMs).empty());
    EXPECT_TRUE(node.peerClosed());
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(d->Socket, -1);
    EXPECT_EQ(bSKYQ_DisConnected, 1);
    EXPECT_EQ(bSKYQ_ConnectStatus, 0);
}

TEST_F(SkyqLink, RedirectEndsTheLink)
{
    ACTIVE_SOCKET_DESC* d = Established();
    ASSERT_TRUE(d);
    node.send({0x20, 0x00, 0x00});
    EXPECT_TRUE(node.recvMsg(kLinkWaitMs).empty());
    EXPECT_TRUE(node.peerClosed());
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(d->State, eSOCKET_LNP_CONNECTION_BROKEN);
    EXPECT_EQ(bSKYQ_DisConnected, 1);
}

TEST_F(SkyqLink, SwitchingSkyqOffEndsTheLinkWithAFarewell)
{
    Established();
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_QELTRA), 0);
    EXPECT_EQ(bSKYQ_DisConnected, 0);  // a stop, not a failure
}

TEST_F(SkyqLink, NothingIsStartedWhileALinkIsUpOrSkyqIsOff)
{
    Established();
    EXPECT_EQ(example_SKYQTcpConnect(kLoopback, listener.port(), 0), nullptr);
    EXPECT_FALSE(listener.pending());
    OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, &QeltraSocketDesc);
    ASSERT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_EQ(example_SKYQTcpConnect(kLoopback, listener.port(), 0), nullptr);
    EXPECT_FALSE(listener.pending());
}

// A link of a run that has ended and goes down afterwards reports no loss:
// the next run is not ended by it.
TEST_F(SkyqLink, ALinkOfAnEndedRunThatGoesDownLaterDoesNotEndTheNextRun)
{
    Established();
    SkyqEndRun();
    node.close();
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(bSKYQ_DisConnected, 0);
    // A link of the current run that goes down does report it.
    Established();
    node.close();
    EXPECT_TRUE(WaitUntil([] { return bSKYQ_DisConnected == 1; }, kLinkWaitMs));
}

namespace {
// The link's reports to the display (-1 online, -3 down), with a gate that
// can hold a link thread in one.
Recorder<int>& LinkReports()
{
    static Recorder<int>* r = new Recorder<int>;  // link threads may report while the program ends
    return *r;
}

int GatedReports(const unsigned char*, int length)
{
    ReportGate::Get().Pass(length);
    if (length < 0)
        LinkReports().add(length);
    return 0;
}

long CountOf(const std::vector<int>& reports, int r) { return std::count(reports.begin(), reports.end(), r); }
}  // namespace

// The node ends the link in the write that brings its update request (its
// eDISCONNECT, a redirect, a connect the device refuses): the teardown frees
// the descriptor, and the link's thread, told to report the link online
// after it, is held in that report while the next link is made (as the
// command handler's reconnect makes it, without waiting for the old thread)
// on the socket number the old link had or on another, and comes online.
// Released, the old thread leaves without touching the next link: one thread
// per link, no farewell or status of the old link reaching the next, whose
// heartbeats are answered and whose farewell is its own; the old link's end
// noted once.
TEST_F(SkyqLink, TheThreadOfALinkTornDownLeavesTheNextLinkAlone)
{
    SetCallBack(1, (void*)GatedReports);
    struct Restore {
        ~Restore()
        {
            ReportGate::Get().release();
            SetCallBack(1, nullptr);
        }
    } restore;
    const LnpBytes farewell = {0x03, 0x00, 0x03, 0x00, 0x00, 0x02};
    const struct {
        const char* what;
        LnpBytes ending;  // sent in one write behind the update request
        LnpBytes answer;  // the device's answer (none to a redirect)
        bool sameNumber;
    } rows[] = {
        {"eDISCONNECT, same number", {0x03, 0x00, 0x03, 0x00, 0x05, 0x02}, {0x04, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00}, true},
        {"eDISCONNECT, another number", {0x03, 0x00, 0x03, 0x00, 0x05, 0x02}, {0x04, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00}, false},
        {"redirect, same number", {0x20, 0x00, 0x00}, {}, true},
        {"redirect, another number", {0x20, 0x00, 0x00}, {}, false},
        {"refused connect, same number", Connect(3, 0x00), {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, true},
        {"refused connect, another number", Connect(3, 0x00), {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        LinkReports().clear();
        bSKYQ_ConnectStatus = 0;
        bSKYQ_DisConnected = 0;
        ASSERT_TRUE(Established());
        const int oldNumber = QeltraSocketDesc.Socket;
        ReportGate::Get().arm(-1);
        ASSERT_TRUE(node.sendTogether({LnpControlPacket(0x00), r.ending}));
        if (!r.answer.empty()) {
            EXPECT_EQ(node.recvMsg(kLinkWaitMs), r.answer);
        }
        ASSERT_TRUE(ReportGate::Get().waitHeld(kLinkWaitMs));
        ASSERT_EQ(QeltraSocketDesc.Socket, -1);  // freed by the teardown
        FakeHostConn next;
        {
            NextDescriptorNumber number(oldNumber, r.sameNumber);
            ASSERT_TRUE(number.ok());
            NextLink(next, oldNumber, r.sameNumber);
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(next.send(LnpControlPacket(0x00)));
            ASSERT_TRUE(LinkReports().waitFor([](const std::vector<int>& v) { return v.size() == 1; }));
            ASSERT_EQ(bSKYQ_ConnectStatus, 1);
            ReportGate::Get().release();
            // The old thread reports its link online and down, notes the
            // loss and ends.
            EXPECT_TRUE(WaitUntil([] { return bSKYQ_DisConnected == 1; }, kLinkWaitMs));
            EXPECT_TRUE(WaitUntil([] { return SkyqLinkThreadsRunning() == 1; }, kLinkWaitMs));
            if (!r.sameNumber) {
                EXPECT_TRUE(number.targetStillOpen());  // the old number is another's now
            }
        }
        const std::vector<int> reports = LinkReports().items();
        EXPECT_EQ(CountOf(reports, -1), 2) << ::testing::PrintToString(reports);
        EXPECT_EQ(CountOf(reports, -3), 1) << ::testing::PrintToString(reports);
        EXPECT_EQ(bSKYQ_ConnectStatus, 1);
        // Each heartbeat of the next node answered, and nothing else came.
        for (unsigned char i = 1; i <= 5; ++i) {
            ASSERT_TRUE(next.send({0x0D, 0x00, 0x02, 0x00, i}));
            EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x0E, 0x00, 0x02, 0x00, i}));
        }
        EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_QELTRA), 1);
        EXPECT_EQ(SkyqLinkThreadsRunning(), 1);
        // Its end: its own farewell, once, and its status cleared.
        OEM_Set_QeltraInCloud_Enabled(0);
        EXPECT_EQ(next.recvMsg(kLinkWaitMs), farewell);
        EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
        EXPECT_TRUE(next.recvMsg(kLinkWaitMs).empty());
        EXPECT_EQ(CountOf(LinkReports().items(), -3), 2);
        EXPECT_EQ(bSKYQ_ConnectStatus, 0);
        OEM_Set_QeltraInCloud_Enabled(1);
        node.close();
    }
}

namespace {
// Every report to the display: frames by their length, events (-1, -3).
int RecordReports(const unsigned char*, int length)
{
    LinkReports().add(length);
    return 0;
}

long FramesOf(const std::vector<int>& reports)
{
    return std::count_if(reports.begin(), reports.end(), [](int r) { return r > 0; });
}

void SkyqLink::OnlineLink()
{
    LinkReports().clear();
    bSKYQ_ConnectStatus = 0;
    bSKYQ_DisConnected = 0;
    ASSERT_TRUE(Established());
    ASSERT_TRUE(node.send(LnpControlPacket(0x00)));
    ASSERT_TRUE(LinkReports().waitFor([](const std::vector<int>& v) { return CountOf(v, -1) == 1; }));
}

void SkyqLink::TheOldThreadLeftAlone()
{
    EXPECT_TRUE(WaitUntil([] { return SkyqLinkThreadsRunning() == 1; }, kLinkWaitMs));
    EXPECT_EQ(bSKYQ_DisConnected, 1);
    const std::vector<int> reports = LinkReports().items();
    EXPECT_EQ(FramesOf(reports), 1) << ::testing::PrintToString(reports);
    EXPECT_EQ(CountOf(reports, -1), 1) << ::testing::PrintToString(reports);
    EXPECT_EQ(CountOf(reports, -3), 1) << ::testing::PrintToString(reports);
}

void SkyqLink::TheNextLinkServesUntilSwitchedOff(FakeHostConn& next)
{
    for (unsigned char i = 2; i <= 3; ++i) {
        ASSERT_TRUE(next.send({0x0D, 0x00, 0x02, 0x00, i}));
        EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x0E, 0x00, 0x02, 0x00, i}));
    }
    EXPECT_EQ(FramesOf(LinkReports().items()), 2);
    EXPECT_EQ(bSKYQ_ConnectStatus, 1);
    EXPECT_EQ(SkyqLinkThreadsRunning(), 1);
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    EXPECT_EQ(CountOf(LinkReports().items(), -3), 2);
    OEM_Set_QeltraInCloud_Enabled(1);
}
}  // namespace

// A teardown on another thread (the command handler's close) frees the
// descriptor while the link's thread is on its way to its next read, and the
// next link is made, on another socket number: the old one, only shut down,
// stays the old thread's even when it would be the lowest free number.
// The next node's heartbeat and update request reach the device while the
// next link's own thread too is held before its read. Released, the old
// thread reads nothing of the next link and leaves, its link's end noted
// once; the next link's thread then handles all of it: the heartbeat
// answered, the update request handed to the display once, the link online
// once.
TEST_F(SkyqLink, TheThreadOfALinkTornDownReadsNothingOfTheNextLink)
{
    SetCallBack(1, (void*)RecordReports);
    struct Restore {
        ~Restore() { SetCallBack(1, nullptr); }
    } restore;
    const ReadGatesInstalled gates;
    for (int turn = 0; turn < 2; ++turn) {  // the second on the descriptor the first left
        SCOPED_TRACE(turn);
        OnlineLink();
        if (HasFatalFailure())
            return;
        const int oldNumber = QeltraSocketDesc.Socket;
        ReadGate(0).arm(eHOST_QELTRA);
        ASSERT_TRUE(ReadGate(0).waitHeld(kLinkWaitMs));
        OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, &QeltraSocketDesc);
        ASSERT_EQ(QeltraSocketDesc.Socket, -1);
        FakeHostConn next;
        {
            // The teardown only shut the old socket down: its number stays
            // the old thread's, and the next link never gets it.
            NextDescriptorNumber number(oldNumber, true);
            ASSERT_FALSE(number.ok());
            NextLink(next, oldNumber, false);
            if (HasFatalFailure())
                return;
            ReadGate(1).arm(eHOST_QELTRA);
            ASSERT_TRUE(ReadGate(1).waitHeld(kLinkWaitMs));
            ASSERT_TRUE(next.send(Cat({0x0D, 0x00, 0x02, 0x00, 0x01}, LnpControlPacket(0x00))));
            ASSERT_TRUE(WaitReadable(QeltraSocketDesc.Socket, kLinkWaitMs));
            ReadGate(0).release();
            TheOldThreadLeftAlone();
        }
        ReadGate(1).release();
        EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x0E, 0x00, 0x02, 0x00, 0x01}));
        EXPECT_TRUE(LinkReports().waitFor([](const std::vector<int>& v) { return CountOf(v, -1) == 2; }));
        TheNextLinkServesUntilSwitchedOff(next);
        node.close();
    }
}

namespace {
// Message threads arriving at their parse (LnpCloudSetBeforeParseHook): the
// first passes on to the link's lock; every later one is held there until
// opened. The arrivals are counted without synchronising with the test, so
// nothing the first thread did before its arrival is ordered before what the
// test does next.
class ParseWindow {
public:
    static ParseWindow& Get()
    {
        static ParseWindow* w = new ParseWindow;  // link threads may parse while the program ends
        return *w;
    }
    static void Hook(ACTIVE_SOCKET_DESC*) { Get().Arrive(); }
    void Reset()
    {
        m_arrived.store(0, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(m_mu);
        m_open = false;
    }
    bool WaitArrived(int n, int ms)
    {
        return WaitUntil([&] { return m_arrived.load(std::memory_order_relaxed) >= n; }, ms);
    }
    void Open()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_open = true;
        m_cv.notify_all();
    }

private:
    void Arrive()
    {
        if (m_arrived.fetch_add(1, std::memory_order_relaxed) == 0)
            return;
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [&] { return m_open; });
    }
    std::atomic<int> m_arrived{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_open = false;
};
}  // namespace

// The window between a link thread's read and its parse, held open: the
// link's lock is held while the old link's thread, its node's heartbeat just
// read, waits for it; meanwhile a teardown on another thread (the command
// handler's close) frees the descriptor and the next link is made, on
// another socket number (the old one, only shut down, stays the old
// thread's), and fed its node's connect and update
// request, which its own thread reads into the buffer (that thread then held
// before its parse). Given the lock, the old thread parses nothing of them
// and leaves, its link's end noted once; the next link's thread, released,
// answers the connect and comes online, and its end is reported once.
TEST_F(SkyqLink, TheThreadOfALinkTornDownParsesNothingOfTheNextLink)
{
    SetCallBack(1, (void*)RecordReports);
    // The old thread waits for the lock as long as the test holds it.
    g_lnpTimings.cloudParseLockMs = 600000;
    struct Restore {
        bool locked = false;
        void Unlock()
        {
            if (locked)
                example_mutex_unlock_qeltra_app();
            locked = false;
        }
        ~Restore()
        {
            Unlock();
            ParseWindow::Get().Open();
            LnpCloudSetBeforeParseHook(nullptr);
            SetCallBack(1, nullptr);
        }
    } restore;
    for (int turn = 0; turn < 2; ++turn) {  // the second on the descriptor the first left
        SCOPED_TRACE(turn);
        OnlineLink();
        if (HasFatalFailure())
            return;
        const int oldNumber = QeltraSocketDesc.Socket;
        ParseWindow::Get().Reset();
        LnpCloudSetBeforeParseHook(ParseWindow::Hook);
        ASSERT_EQ(example_mutex_lock_qeltra_app(kLinkWaitMs), 0);
        restore.locked = true;
        ASSERT_TRUE(node.send({0x0D, 0x00, 0x02, 0x00, 0x01}));
        ASSERT_TRUE(ParseWindow::Get().WaitArrived(1, kLinkWaitMs));
        OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, &QeltraSocketDesc);
        FakeHostConn next;
        {
            NextDescriptorNumber number(oldNumber, true);
            ASSERT_FALSE(number.ok());
            // Made as the command handler's reconnect makes it, on this
            // thread, which holds the link's lock.
            ASSERT_EQ(example_SKYQTcpConnect(kLoopback, listener.port(), 0), &QeltraSocketDesc);
            ASSERT_NE(QeltraSocketDesc.Socket, oldNumber);
            ASSERT_TRUE(next.attach(listener.accept(kLinkWaitMs), nullptr, false));
            ASSERT_EQ(TypeOf(next.recvMsg(kLinkWaitMs)), 0x1F);
            ASSERT_TRUE(next.sendTogether({Connect(2, 0x40), LnpControlPacket(0x00)}));
            ASSERT_TRUE(ParseWindow::Get().WaitArrived(2, kLinkWaitMs));
            restore.Unlock();
            TheOldThreadLeftAlone();
        }
        ParseWindow::Get().Open();
        // The connect answered once, by the next link's own thread.
        EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}));
        EXPECT_TRUE(LinkReports().waitFor([](const std::vector<int>& v) { return CountOf(v, -1) == 2; }));
        LnpCloudSetBeforeParseHook(nullptr);
        TheNextLinkServesUntilSwitchedOff(next);
        node.close();
    }
}

// The window between a link thread's parse and its look at what the parse
// saw, held open (read gate 0 placed right after the parse): the old link's
// thread has parsed its node's update request; meanwhile a teardown on
// another thread (the command handler's close) frees the descriptor and the
// next link is made. Released, the old thread neither marks the next link
// online nor reports anything of it, and leaves; the next node's own update
// request then brings the next link online, reported once.
TEST_F(SkyqLink, TheThreadOfALinkTornDownAfterItsParseLeavesTheNextLinksOnlineAlone)
{
    SetCallBack(1, (void*)RecordReports);
    struct Restore {
        ~Restore()
        {
            ReadGate(0).release();
            LnpSetAfterParseHook(nullptr);
            SetCallBack(1, nullptr);
        }
    } restore;
    LinkReports().clear();
    ASSERT_TRUE(Established());
    const int oldNumber = QeltraSocketDesc.Socket;
    ReadGate(0).arm(eHOST_QELTRA);
    LnpSetAfterParseHook(HoldBeforeRead);
    ASSERT_TRUE(node.send(LnpControlPacket(0x00)));
    ASSERT_TRUE(ReadGate(0).waitHeld(kLinkWaitMs));
    OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, &QeltraSocketDesc);
    FakeHostConn next;
    NextLink(next, oldNumber, false);
    if (HasFatalFailure())
        return;
    ReadGate(0).release();
    EXPECT_TRUE(WaitUntil([] { return SkyqLinkThreadsRunning() == 1; }, kLinkWaitMs));
    std::vector<int> reports = LinkReports().items();
    EXPECT_EQ(CountOf(reports, -1), 0) << ::testing::PrintToString(reports);
    EXPECT_EQ(CountOf(reports, -3), 0) << ::testing::PrintToString(reports);
    EXPECT_FALSE(QeltraSocketDesc.CloudOnline.load());
    ASSERT_TRUE(next.send(LnpControlPacket(0x00)));
    EXPECT_TRUE(LinkReports().waitFor([](const std::vector<int>& v) { return CountOf(v, -1) == 1; }));
    EXPECT_EQ(bSKYQ_ConnectStatus, 1);
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_EQ(next.recvMsg(kLinkWaitMs), (LnpBytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    reports = LinkReports().items();
    EXPECT_EQ(CountOf(reports, -1), 1) << ::testing::PrintToString(reports);
    EXPECT_EQ(CountOf(reports, -3), 1) << ::testing::PrintToString(reports);
    OEM_Set_QeltraInCloud_Enabled(1);
}

namespace {
// The old link's thread held in its parse, in its report of a frame to the
// display (under the link's lock, the descriptor checked to hold its link),
// and the next link's start on another thread: whether it waits for the
// link's lock, and whether the parse saw the buffer as it was to the end.
class FrameHold {
public:
    static FrameHold& Get()
    {
        static FrameHold* h = new FrameHold;  // link threads may report while the program ends
        return *h;
    }
    static int Report(const unsigned char* data, int length)
    {
        RecordReports(data, length);
        if (length > 0)
            Get().Hold();
        return 0;
    }
    static void NoteWait()
    {
        FrameHold& h = Get();
        std::lock_guard<std::mutex> lk(h.m_mu);
        if (std::this_thread::get_id() == h.m_starter) {
            h.m_startWaits = true;
            h.m_cv.notify_all();
        }
    }
    void Arm()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_armed = true;
        m_held = m_open = m_startWaits = m_unchanged = false;
    }
    void StartsHere()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_starter = std::this_thread::get_id();
    }
    bool WaitHeld() { return Wait([&] { return m_held; }); }
    bool WaitStartWaits() { return Wait([&] { return m_startWaits; }); }
    void Open()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_open = true;
        m_cv.notify_all();
    }
    bool Unchanged()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_unchanged;
    }

private:
    template <class F>
    bool Wait(F cond)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, std::chrono::milliseconds((long long)kLinkWaitMs * WaitScale()), cond);
    }
    void Hold()
    {
        const ACTIVE_SOCKET_DESC& d = QeltraSocketDesc;
        std::unique_lock<std::mutex> lk(m_mu);
        if (!m_armed)
            return;
        m_armed = false;
        const int n = d.NumBytesInRxBuffer;
        const std::vector<unsigned char> before(d.RxBuffer, d.RxBuffer + SOCK_RX_BUFFER_SIZE);
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lk, [&] { return m_open; });
        m_unchanged = d.NumBytesInRxBuffer == n && std::equal(before.begin(), before.end(), d.RxBuffer);
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread::id m_starter;
    bool m_armed = false, m_held = false, m_open = false, m_startWaits = false, m_unchanged = false;
};
}  // namespace

// The old link's thread parses its node's update request under the link's
// lock; a teardown on another thread (the command handler's close) frees the
// descriptor meanwhile and the next link is started on a third. The next
// link's claim of the descriptor (which clears the buffer with every other
// field) waits for the lock: the old parse sees its buffer unchanged to the
// end, and the next link starts once it is over.
TEST_F(SkyqLink, TheNextLinksClaimWaitsForTheOldLinksParse)
{
    SetCallBack(1, (void*)FrameHold::Report);
    struct Restore {
        ~Restore()
        {
            FrameHold::Get().Open();
            LnpAppLock::SetWaitHook(nullptr);
            SetCallBack(1, nullptr);
        }
    } restore;
    OnlineLink();
    if (HasFatalFailure())
        return;
    const unsigned oldGen = QeltraSocketDesc.Generation;
    FrameHold::Get().Arm();
    LnpAppLock::SetWaitHook(FrameHold::NoteWait);
    ASSERT_TRUE(node.send(LnpControlPacket(0x00)));
    ASSERT_TRUE(FrameHold::Get().WaitHeld());
    OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, &QeltraSocketDesc);
    auto started = std::async(std::launch::async, [&] {
        FrameHold::Get().StartsHere();
        return example_SKYQTcpConnect(kLoopback, listener.port(), 0);
    });
    EXPECT_TRUE(FrameHold::Get().WaitStartWaits());
    EXPECT_EQ(QeltraSocketDesc.Generation, oldGen);  // not claimed while the parse runs
    FrameHold::Get().Open();
    EXPECT_EQ(started.get(), &QeltraSocketDesc);
    EXPECT_TRUE(FrameHold::Get().Unchanged());
    FakeHostConn next;
    ASSERT_TRUE(next.attach(listener.accept(kLinkWaitMs), nullptr, false));
    EXPECT_EQ(TypeOf(next.recvMsg(kLinkWaitMs)), 0x1F);
    EXPECT_TRUE(WaitUntil([] { return SkyqLinkThreadsRunning() == 1; }, kLinkWaitMs));
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
    OEM_Set_QeltraInCloud_Enabled(1);
    node.close();
}

// ---- TLS -----------------------------------------------------------------

class SkyqTlsLink : public SkyqLink {
protected:
    // Connects the device over TLS with the node presenting `certBase`; the
    // device's descriptor or null.
    ACTIVE_SOCKET_DESC* OpenTls(const std::string& certBase)
    {
        SSL_CTX* ctx = FakeTlsServerContext(certBase + ".pem", certBase + ".key");
        auto device = std::async(std::launch::async,
                                 [&] { return example_SKYQTcpConnect(kLoopback, listener.port(), 1); });
        const int fd = listener.accept(kLinkWaitMs);
        EXPECT_GE(fd, 0);
        node.attach(fd, ctx, true);
        ACTIVE_SOCKET_DESC* d = device.get();
        SSL_CTX_free(ctx);
        return d;
    }

    TestCa ca;
};

TEST_F(SkyqTlsLink, ServesTheLinkOverTls)
{
    ASSERT_TRUE(ca.ok());
    ACTIVE_SOCKET_DESC* d = OpenTls(ca.issue("node", "IP:127.0.0.1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SSLOn, 1);
    EXPECT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
    node.send(Connect(2, 0x40));
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}));
    node.send({0x0D, 0x00, 0x02, 0x00, 0x01});
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x0E, 0x00, 0x02, 0x00, 0x01}));
    node.send({0x03, 0x00, 0x03, 0x00, 0x01, 0x02});
    EXPECT_EQ(node.recvMsg(kLinkWaitMs), (LnpBytes{0x04, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00}));
}

// A node that asks for a new handshake and then sends a handshake record of
// 16 KB a byte a second, each byte well within the send wait. The device
// refuses the renegotiation, and no send waits on the node for longer than
// one send wait (the real one, 2 s) for the whole message: a report of the
// display goes out within it, and a switch-off ends the link within a pass
// and a send wait. (Renegotiating, every write of the device would first
// read the trickled handshake, under the link's send lock.)
TEST_F(SkyqTlsLink, ANodeThatRenegotiatesAndTricklesHoldsNoSend)
{
    ASSERT_EQ(g_lnpTimings.sendWaitMs, 2000);
    // Bounds with room for a loaded machine (a pass rests 500 ms online):
    // the trickle would hold a send for 16384 seconds.
    const int boundMs = 3 * (500 + g_lnpTimings.sendWaitMs);
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(OpenTls(ca.issue("node", "IP:127.0.0.1")));
    ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
    ASSERT_TRUE(node.send(Connect(2, 0x40)));
    ASSERT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x02);
    ASSERT_TRUE(node.send(LnpControlPacket(0x00)));
    ASSERT_TRUE(WaitUntil([] { return bSKYQ_ConnectStatus == 1; }, kLinkWaitMs));

    ASSERT_TRUE(node.startRenegotiation());
    ASSERT_TRUE(node.sendRaw({0x16, 0x03, 0x03, 0x40, 0x00}));
    Trickle trickle([this](const LnpBytes& b) { return node.sendRaw(b); }, LnpBytes(0x4000, 0x00),
                    std::chrono::milliseconds(1000));
    // Past the link thread's first heartbeat on the quiet link.
    ASSERT_TRUE(WaitUntil([&] { return trickle.sent() >= 4; }, 20000));
    const LnpBytes join = LnpDigitalJoin(1, true);
    BoundedThread report("a report of the display", 60, [&join] { SendCommDataToNetQeltra(join.data(), (int)join.size()); });
    EXPECT_TRUE(WaitUntil([&] { return report.done(); }, boundMs));
    EXPECT_EQ(SkyqLinkThreadsRunning(), 1);  // the link was up till here
    OEM_Set_QeltraInCloud_Enabled(0);
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(boundMs * WaitScale()));
    trickle.stop();  // a send still held gives up within its send wait
    report.finish();
}

TEST_F(SkyqTlsLink, WithVerifyTheCertificateMustChainAndNameTheServer)
{
    ASSERT_TRUE(ca.ok());
    TestCa other("Other CA");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(ca.installHashed(DevicePath("/etc/ssl/certs/skyq")));
    OEM_Set_SKYQ_VerifyPeer(1);
    const struct {
        const char* what;
        std::string cert;
        std::string peerName;
        bool accepted;
    } kCases[] = {
        {"address named", ca.issue("byaddr", "IP:127.0.0.1"), "", true},
        {"host name named", ca.issue("byname", "DNS:node.example"), "node.example", true},
        {"another address", ca.issue("elsewhere", "IP:127.0.0.9"), "", false},
        {"another host name", ca.issue("othername", "DNS:other.example"), "node.example", false},
        {"foreign chain", other.issue("foreign", "IP:127.0.0.1"), "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        SkyqSetLinkPeerName(c.peerName);
        ACTIVE_SOCKET_DESC* d = OpenTls(c.cert);
        EXPECT_EQ(d != nullptr, c.accepted);
        EXPECT_FALSE(listener.pending());  // a refused certificate is not tried again
        if (d) {
            EXPECT_EQ(TypeOf(node.recvMsg(kLinkWaitMs)), 0x1F);
            OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
        }
        ASSERT_TRUE(SkyqLinkThreadsWaitEnd(kLinkWaitMs));
        node.close();
    }
}

TEST_F(SkyqTlsLink, WithVerifyAndNoCaDirectoryNothingIsStarted)
{
    OEM_Set_SKYQ_VerifyPeer(1);
    auto device = std::async(std::launch::async, [&] { return example_SKYQTcpConnect(kLoopback, listener.port(), 1); });
    const int fd = listener.accept(kLinkWaitMs);
    EXPECT_EQ(device.get(), nullptr);
    if (fd >= 0)
        close(fd);
    EXPECT_FALSE(listener.pending());
}

// A stop of the client cuts a connect attempt short: a node that takes the
// connection and never answers the handshake holds the attempt no longer
// than the stop (without it: four attempts of a whole handshake time-out).
TEST_F(SkyqTlsLink, AStopEndsTheAttemptsDuringAHandshake)
{
    const int savedHandshakeMs = g_lnpTimings.handshakeTimeoutMs;
    g_lnpTimings.handshakeTimeoutMs = 120000;
    SkyqStopReset();
    const int port = listener.port();
    auto device = std::async(std::launch::async, [port] { return example_SKYQTcpConnect(kLoopback, port, 1); });
    const int fd = listener.accept(kLinkWaitMs);  // the handshake has begun
    EXPECT_GE(fd, 0);
    SkyqStopRequest();
    EXPECT_EQ(device.wait_for(kStopBound), std::future_status::ready);
    EXPECT_EQ(device.get(), nullptr);
    EXPECT_FALSE(listener.pending());  // no further attempt
    SkyqStopReset();
    g_lnpTimings.handshakeTimeoutMs = savedHandshakeMs;
    if (fd >= 0)
        close(fd);
}

namespace {
// /proc/net/tcp shows an address's four bytes as one number in the
// kernel's byte order, which under an emulator differs from the program's.
bool IsLoopbackAsKernelPrintsIt(unsigned shown)
{
    return shown == 0x0100007Fu || shown == 0x7F000001u;
}

// Whether a TCP connection to 127.0.0.1:port waits for the node's answer to
// its first packet (state SYN_SENT in /proc/net/tcp).
bool ConnectWaitsForAnswer(int port)
{
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned remoteAddr = 0, remotePort = 0, state = 0;
        if (sscanf(line, " %*d: %*x:%*x %x:%x %x", &remoteAddr, &remotePort, &state) == 3)
            found = IsLoopbackAsKernelPrintsIt(remoteAddr) && (int)remotePort == port && state == 0x02;
    }
    fclose(f);
    return found;
}
}  // namespace

// A stop cuts a TCP connect short too: a node whose backlog is full never
// answers the connect, which holds the attempt no longer than the stop
// (without it: four attempts of a whole connect time-out).
TEST_F(SkyqLink, AStopEndsAConnectToANodeThatNeverAnswers)
{
    const int savedConnectMs = g_lnpTimings.connectTimeoutMs;
    g_lnpTimings.connectTimeoutMs = 120000;
    SkyqStopReset();
    // A backlog of none: one connection that nobody accepts fills it, and
    // the node drops every connect after it unanswered.
    LoopbackListener full(0);
    ASSERT_GT(full.port(), 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)full.port());
    a.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pollfd queued = {full.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, kLinkWaitMs * WaitScale()), 1);  // the filler waits in the backlog
    const int port = full.port();
    auto device = std::async(std::launch::async, [port] { return example_SKYQTcpConnect(kLoopback, port, 0); });
    EXPECT_TRUE(WaitUntil([port] { return ConnectWaitsForAnswer(port); }, kLinkWaitMs));
    SkyqStopRequest();
    EXPECT_EQ(device.wait_for(kStopBound), std::future_status::ready);
    EXPECT_EQ(device.get(), nullptr);
    SkyqStopReset();
    g_lnpTimings.connectTimeoutMs = savedConnectMs;
    close(filler);
}
