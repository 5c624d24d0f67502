// The SKYQ supervisor: a run registers and keeps its workers until SKYQ is
// switched off, its port or registration URL changes or the link reports
// itself lost; then it stops the workers (a transfer in progress included)
// and, while still switched on, starts a new run with a first registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

#include "cloud/CloudTestEnv.h"
#include "tests/support/MiniBson.h"
#include "cloud/SkyqClient.h"
#include "support/FakeHostConn.h"
#include "link/SdkStart.h"
#include "link/LnpDesc.h"
#include "cloud/SkyqLink.h"
#include "tests/support/SkyqTestServer.h"
#include "cloud/SkyqUtil.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "support/LoopbackListener.h"
#include "support/WaitUntil.h"

namespace {
const int kSupervisorWaitMs = 10000;

SkyqTestReply Reply(const std::vector<uint8_t>& body) { return SkyqTestReply{200, "application/bson", body, ""}; }

// A first registration's two replies: the key, then a one-server list with
// an hour between heartbeats.
void ScriptRegistration(SkyqTestServer& s)
{
    s.Script(Reply(MiniWriter().Str("Key", "run-key").End()));
    const auto server = MiniWriter().Str("Host", "127.0.0.1").I32("Port", 1).I32("Secure", 1).End();
    s.Script(Reply(MiniWriter()
                       .Arr("GroupServers", MiniWriter().Doc("0", server).End())
                       .Doc("Reg", MiniWriter().I32("Int", 3600).End())
                       .End()));
}

std::string KeyOf(const SkyqTestRequest& r)
{
    std::vector<MiniElem> d;
    if (!MiniDecode(r.body, &d))
        return "<not BSON>";
    for (const MiniElem& e : d)
        if (e.key == "Key")
            return e.text;
    return "<absent>";
}

class SkyqSupervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = SkyqGetPauses();
        SkyqSetPauses({50, 20});
        SkyqSetKey("");
        bSKYQ_DisConnected = 0;
        OEM_Set_QeltraInCloud_Enabled(0);
    }
    void TearDown() override
    {
        Stop();
        SkyqSetPauses(m_saved);
    }
    void Aim(const std::string& url, int port)
    {
        OEM_Set_SKYQ_UrlPort(port);
        OEM_Set_Cloud_RegistrationUrl(url.c_str());
        SetSKYQProxyUrl(url.c_str());
    }
    void Start()
    {
        OEM_Set_QeltraInCloud_Enabled(1);
        m_thread = std::thread([] { SKYQHttpExampleThread(nullptr); });
    }
    void Stop()
    {
        OEM_Set_QeltraInCloud_Enabled(0);
        if (!m_thread.joinable())
            return;
        g_bExit = 1;
        m_thread.join();
        g_bExit = 0;
    }
    // The supervisor is between runs: no handler, and its pauses wait again.
    static bool Idle() { return g_pCmdHandler.load() == nullptr && !SkyqStopRequested(); }

    std::thread m_thread;
    SkyqPauses m_saved{};
};
}  // namespace

TEST_F(SkyqSupervisor, ALostLinkRestartsTheClientWithAFirstRegistration)
{
    SkyqTestServer server;
    Aim(server.Url(), server.Port());
    ScriptRegistration(server);
    ScriptRegistration(server);
    Start();
    ASSERT_TRUE(server.WaitForRequests(2));
    bSKYQ_DisConnected = 1;
    ASSERT_TRUE(server.WaitForRequests(4));
    const auto req = server.Requests();
    EXPECT_EQ(KeyOf(req[0]), "");
    EXPECT_EQ(KeyOf(req[1]), "run-key");
    EXPECT_EQ(KeyOf(req[2]), "");  // a new run starts over
    EXPECT_EQ(KeyOf(req[3]), "run-key");
    EXPECT_EQ(bSKYQ_DisConnected, 0);
}

TEST_F(SkyqSupervisor, ANewRegistrationUrlRestartsTheClientThere)
{
    SkyqTestServer first, second;
    Aim(first.Url(), first.Port());
    ScriptRegistration(first);
    ScriptRegistration(second);
    Start();
    ASSERT_TRUE(first.WaitForRequests(2));
    Aim(second.Url(), second.Port());
    ASSERT_TRUE(second.WaitForRequests(2));
    EXPECT_EQ(KeyOf(second.Requests()[0]), "");
    EXPECT_EQ(first.Requests().size(), 2u);
}

TEST_F(SkyqSupervisor, SwitchingOffStopsATransferInProgressAndTheSupervisorWaitsAgain)
{
    LoopbackListener peer;  // takes the connection and never answers
    Aim("http://127.0.0.1:" + std::to_string(peer.port()) + "/skyq", peer.port());
    Start();
    const int conn = peer.accept(kSupervisorWaitMs);  // the first registration's POST
    ASSERT_GE(conn, 0);
    OEM_Set_QeltraInCloud_Enabled(0);
    // Well before the transfer's own 60 s time-out, the run has ended.
    EXPECT_TRUE(WaitUntil(Idle, kSupervisorWaitMs));
    close(conn);
}

// A run that ends (here: a loss report, as a late one of an earlier run's
// link would be) while a link of it is online and healthy ends that link
// too, whatever settings the link started with, and the next run starts.
TEST_F(SkyqSupervisor, ARunThatEndsEndsItsOnlineLinkAndTheNextRunStarts)
{
    SkyqTestServer server;
    Aim(server.Url(), server.Port());
    ScriptRegistration(server);
    ScriptRegistration(server);
    Lumaro_GetAppTimer_Started_Notice();
    set_authentication_on(0);
    OEM_Set_SKYQ_VerifyPeer(0);
    SkyqSetLinkPeerName("");
    Start();
    ASSERT_TRUE(server.WaitForRequests(2));
    // A link of this run, online.
    LoopbackListener nodePort;
    FakeHostConn node;
    ASSERT_NE(example_SKYQTcpConnect(htonl(INADDR_LOOPBACK), nodePort.port(), 0), nullptr);
    ASSERT_TRUE(node.attach(nodePort.accept(kSupervisorWaitMs), nullptr, false));
    EXPECT_EQ(node.recvMsg(kSupervisorWaitMs).at(0), 0x1F);
    node.send(LnpMessage(0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(node.recvMsg(kSupervisorWaitMs).at(0), 0x02);
    node.send(LnpControlPacket(0x00));
    ASSERT_TRUE(WaitUntil([] { return bSKYQ_ConnectStatus == 1; }, kSupervisorWaitMs));

    bSKYQ_DisConnected = 1;
    EXPECT_TRUE(SkyqLinkThreadsWaitEnd(kSupervisorWaitMs));
    EXPECT_TRUE(server.WaitForRequests(4));
    EXPECT_EQ(bSKYQ_ConnectStatus, 0);
    EXPECT_EQ(bSKYQ_DisConnected, 0);
}
