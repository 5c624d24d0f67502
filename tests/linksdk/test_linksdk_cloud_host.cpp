// A host program built from the library's public header and the library
// alone (tests/linksdk/linksdk_cloud_host.c) serves a cloud link with the
// library's session, run as a process of its own on one end of a socket
// pair; the test plays the link node on the other end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/JoinsTestUtil.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestDirs.h"
#include "tests/support/WaitUntil.h"

namespace {
const int kWaitMs = 20000;

// The node's connect: IP-ID 2, with heartbeats and repeat digitals (mode
// 0x40) or without them (0x00).
LnpBytes Connect(unsigned char mode)
{
    return LnpMessage(0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, mode, 0x00, 0x00, 0x00, 0x00});
}
const LnpBytes kConnect = Connect(0x40);
const LnpBytes kUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
const LnpBytes kHeartbeat = {0x0D, 0x00, 0x02, 0x00, 0x00};
const std::string kOnline = "event -1, cloud link state 5\n";

// The host program on one end of a socket pair, the test as the node on the
// other, and the control system the library's start-up links to.
class LinkSdkCloudHost : public ::testing::Test {
protected:
    // Starts the host and, once the library's start-up is done, the session
    // (it waits for the node's connect).
    void StartSession()
    {
        m_cs.reset(new FakeControlSystem());
        ASSERT_TRUE(m_cs->listening());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_TRUE(node.attach(sv[0], nullptr, false));
        // The host's end stays open across its start.
        ASSERT_EQ(fcntl(sv[1], F_SETFD, 0), 0);
        host.reset(new ChildPeer(DeviceProgramCommand(TestBinaryDir() + "/tests/linksdk/linksdk_cloud_host") +
                                 " 127.1.0.1 " + std::to_string(sv[1])));
        close(sv[1]);
        ASSERT_TRUE(host->started());
        // The library's start-up has armed the link timer once its client
        // link reaches the control system, which answers the library's update
        // request with its own: that link's online event comes first.
        ASSERT_TRUE(m_cs->waitForConnections(1, wait)) << host->output();
        ASSERT_TRUE(host->waitForOutput("event -1, ", wait)) << host->output();
        beforeSession = host->output().size();
        host->write("start\n");
        ASSERT_TRUE(host->waitForOutput("session start 0, state 1\n", wait)) << host->output();
    }
    // The session's online event, once it came.
    bool WaitOnline()
    {
        return WaitUntil([&] { return host->output().find(kOnline, beforeSession) != std::string::npos; },
                         kWaitMs);
    }
    // n ticks of the session's timer; true when the host printed what
    // followed ("ticked ..." or "session ended ...").
    bool Tick(int n, const std::string& then)
    {
        const size_t from = host->output().size();
        host->write("tick " + std::to_string(n) + "\n");
        return WaitUntil([&] { return host->output().find(then, from) != std::string::npos; }, kWaitMs);
    }

    TempRoot root{"linksdk-cloud-host"};  // the settings script runs under it
    std::unique_ptr<FakeControlSystem> m_cs;
    FakeHostConn node;
    std::unique_ptr<ChildPeer> host;
    size_t beforeSession = 0;
    const int wait = kWaitMs * WaitScale();
};
}  // namespace

TEST_F(LinkSdkCloudHost, ServesACloudSessionUntilFourHeartbeatsGoUnanswered)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_NO_FATAL_FAILURE(StartSession());
    // The library's session greets nobody: the host opened the link.
    ASSERT_TRUE(node.send(kConnect));
    EXPECT_EQ(node.recvMsg(wait), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03})) << host->output();
    // The node's update request: the host's DealData sees it, then the link
    // is online.
    ASSERT_TRUE(node.send(kUpdateRequest));
    const std::string received = "received " + ToHex(kUpdateRequest) + "\n";
    ASSERT_TRUE(WaitOnline()) << host->output();
    EXPECT_LT(host->output().find(received, beforeSession), host->output().find(kOnline, beforeSession))
        << host->output();
    const LnpBytes join = LnpDigitalJoin(5, true);
    ASSERT_TRUE(node.send(join));
    EXPECT_TRUE(host->waitForOutput("received " + ToHex(join) + "\n", wait)) << host->output();
    // 120 ticks after the node's last message a heartbeat goes out, and
    // again 120 ticks after each one; the node answers none.
    host->write("tick 119\n");
    ASSERT_TRUE(host->waitForOutput("ticked 119, state 5, missed 0\n", wait)) << host->output();
    for (int miss = 1; miss <= 3; ++miss) {
        host->write(miss == 1 ? "tick 1\n" : "tick 120\n");
        EXPECT_EQ(node.recvMsg(wait), kHeartbeat) << miss << host->output();
    }
    EXPECT_TRUE(host->waitForOutput("missed 3\n", wait)) << host->output();
    // The fourth miss ends the session: the library closes the link.
    host->write("tick 120\n");
    EXPECT_TRUE(host->waitForOutput("session ended, state 6\n", wait)) << host->output();
    EXPECT_TRUE(node.recvMsg(wait).empty());
    EXPECT_TRUE(node.peerClosed()) << host->output();
    // Online once; the host sees the end in the descriptor.
    const std::string out = host->output();
    EXPECT_EQ(out.find("event ", out.find(kOnline, beforeSession) + kOnline.size()), std::string::npos) << out;
}

// A node that connected without asking for heartbeats still gets them, one
// when the connect wait runs out and one every 120 ticks after; whatever it
// sends in between answers them, so a node that answers keeps its session
// for good and only a silent one loses it at the fourth heartbeat.
TEST_F(LinkSdkCloudHost, WithoutAgreedHeartbeatsAnyWordOfTheNodeKeepsTheSession)
{
    const struct {
        const char* what;
        LnpBytes reply;  // after each heartbeat; none: silent
    } rows[] = {
        {"answers each heartbeat", {0x0E, 0x00, 0x02, 0x00, 0x00}},
        {"sends a join", LnpDigitalJoin(9, true)},
        {"stays silent", {}},
    };
    REQUIRE_PRIVATE_NETNS();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(StartSession());
        ASSERT_TRUE(node.send(Connect(0x00)));
        const LnpBytes answer = node.recvMsg(wait);
        ASSERT_FALSE(answer.empty()) << host->output();
        EXPECT_EQ(answer[0], 0x02);  // accepted
        ASSERT_TRUE(node.send(kUpdateRequest));
        ASSERT_TRUE(WaitOnline()) << host->output();
        // The wait for the connect (80 ticks from the start) runs on.
        ASSERT_TRUE(Tick(80, "ticked 80, state 5, missed 1\n")) << host->output();
        ASSERT_EQ(node.recvMsg(wait), kHeartbeat) << host->output();
        for (int beat = 2; beat <= 6; ++beat) {
            SCOPED_TRACE(beat);
            // Sent before the ticks are asked for, so the host reads it first.
            if (!r.reply.empty()) {
                ASSERT_TRUE(node.send(r.reply));
            }
            if (r.reply.empty() && beat == 4) {
                ASSERT_TRUE(Tick(120, "session ended, state 6\n")) << host->output();
                EXPECT_TRUE(node.recvMsg(wait).empty());
                EXPECT_TRUE(node.peerClosed()) << host->output();
                break;
            }
            const std::string missed = std::to_string(r.reply.empty() ? beat : 1);
            ASSERT_TRUE(Tick(120, "ticked 120, state 5, missed " + missed + "\n")) << host->output();
            ASSERT_EQ(node.recvMsg(wait), kHeartbeat) << host->output();
        }
        node.close();
        host.reset();
        m_cs.reset();
    }
}

// A node that opens the connection and never connects holds no session: when
// the connect wait runs out the library ends it as it ends a silent one.
TEST_F(LinkSdkCloudHost, ANodeThatDoesNotConnectWithinTheWaitLosesTheSession)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_NO_FATAL_FAILURE(StartSession());
    ASSERT_TRUE(Tick(79, "ticked 79, state 1, missed 0\n")) << host->output();
    ASSERT_TRUE(Tick(1, "session ended, state 6\n")) << host->output();
    EXPECT_TRUE(node.recvMsg(wait).empty());
    EXPECT_TRUE(node.peerClosed()) << host->output();
    EXPECT_EQ(host->output().find("event ", beforeSession), std::string::npos) << host->output();
}

// The node's connect and update request in one write: each is handled, and
// the session comes online.
TEST_F(LinkSdkCloudHost, AConnectAndUpdateRequestWrittenTogetherBringTheSessionOnline)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_NO_FATAL_FAILURE(StartSession());
    ASSERT_TRUE(node.sendTogether({kConnect, kUpdateRequest}));
    EXPECT_EQ(node.recvMsg(wait), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03})) << host->output();
    ASSERT_TRUE(WaitOnline()) << host->output();
    EXPECT_TRUE(host->waitForOutput("received " + ToHex(kUpdateRequest) + "\n", wait)) << host->output();
}
