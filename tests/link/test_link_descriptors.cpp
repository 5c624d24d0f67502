// What a shell command holds while the links are up: the daemon's commands
// (the one runner) hold their standard streams alone, and a command the
// host program runs by its own means (system()) holds none of the links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "LinkRig.h"
#include "base/DeviceRoot.h"
#include "base/Shell.h"
#include "link/ClientLink.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "link/ServerLink.h"
#include "link/ServiceCalls.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/HeldDescriptors.h"
#include "tests/support/NetNs.h"

namespace {
const char* kHeldCs = "127.1.0.1";
const int kHeldCsPort = 41794;      // the fake control system's
const int kHeldServerPort = 41810;  // the device's link server, apart from it

void HeldClientBody() { ClientServiceThread(nullptr); }
void HeldServerBody() { lnp_server_accept_loop(); }

class LinkDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseShortLinkTimings();
        g_lnpTimings.readWaitMs = 300;  // the client link stays until it is online
        Lumaro_GetAppTimer_Started_Notice();
        SetCallBack(1, (void*)DisplaySide::Callback);
        DisplaySide::Get().clear();
        g_appIdentity.brlan = "10.99.0.2";
    }
    void TearDown() override
    {
        m_client.reset();
        m_server.reset();
        WaitUntil([] { return ServingThreadsRunning() == 0; }, 5000);
    }
    // The client link online with a control system, and a host's link
    // established on the device's link server.
    void BringEveryLinkUp(FakeControlSystem& cs, FakeHost& host)
    {
        ASSERT_TRUE(cs.listening());
        LumaroOnOff(1, kHeldCsPort, 3, 0, 0, 41796, "", kHeldCs, "usr", "pw", 0);
        QeltraOnOff(1, kHeldServerPort, 3, kHeldServerPort + 1, 0, 0, "", "", 0);
        m_client.reset(new LinkThread(HeldClientBody));
        m_server.reset(new LinkThread(HeldServerBody));
        ASSERT_TRUE(cs.waitForEvents(LinkEvent::Online, 1, 5000));
        ASSERT_TRUE(WaitForListening(kHeldServerPort, 3000));
        ASSERT_TRUE(host.connect("127.0.0.1", kHeldServerPort, false));
        ASSERT_EQ(host.recv(), kProgramReady);
        ASSERT_TRUE(host.sendConnect(3, 0x40));
        ASSERT_EQ(host.recv().size(), 7u);
        ASSERT_TRUE(WaitUntil([] { return GetOrvaneLinkCount() == 1 && GetLumaroSysLinkCount() == 1; }, 3000));
    }
    // The link's own sockets: the server's listener and the host's
    // connection it accepted (on the server's port here), the client link's
    // connection (to the control system's port).
    static std::set<std::string> LinkSockets()
    {
        return TcpSocketsWhere([](int local, int remote) { return local == kHeldServerPort || remote == kHeldCsPort; });
    }
    TempRoot m_root{"descriptors"};
    std::unique_ptr<LinkThread> m_client, m_server;
};
}  // namespace

TEST_F(LinkDescriptorsTest, ACommandOfTheRunnerHoldsItsStandardStreamsAlone)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    FakeHost host;
    BringEveryLinkUp(cs, host);
    ASSERT_EQ(LinkSockets().size(), 3u);

    const std::string result = "/tmp/held.txt";
    ASSERT_EQ(RunShell(ListDescriptorsCommand("$$", ShellPath(result))), 0);
    const std::map<int, std::string> held = ParseDescriptorListing(m_root.read(result));
    ASSERT_EQ(held.count(1), 1u) << m_root.read(result);
    EXPECT_EQ(BeyondStandardStreams(held), "");
}

// A host program that links the library runs its commands its own way: the
// link's sockets are close-on-exec, so none reaches them.
TEST_F(LinkDescriptorsTest, ACommandTheHostRunsItselfHoldsNoneOfTheLinks)
{
    REQUIRE_PRIVATE_NETNS();
    FakeControlSystem cs;
    FakeHost host;
    BringEveryLinkUp(cs, host);
    const std::set<std::string> links = LinkSockets();
    ASSERT_EQ(links.size(), 3u);

    const std::string result = "/tmp/held.txt";
    ASSERT_EQ(system(ListDescriptorsCommand("$$", ShellPath(result)).c_str()), 0);
    const std::map<int, std::string> held = ParseDescriptorListing(m_root.read(result));
    ASSERT_EQ(held.count(1), 1u) << m_root.read(result);
    for (const auto& h : held)
        EXPECT_EQ(links.count(h.second), 0u) << "descriptor " << h.first << " -> " << h.second;
}
