// A host program built from the library's public header and the library
// alone (tests/linksdk/linksdk_cloud_host.c) serves a cloud link with the
// library's session, run as a process of its own on one end of a socket
// pair; the test plays the link node on the other end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The node's connect: IP-ID 2, heartbeats and repeat digitals (mode 0x40).
const LnpBytes kConnect = LnpMessage(0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00});
const LnpBytes kUpdateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
const LnpBytes kHeartbeat = {0x0D, 0x00, 0x02, 0x00, 0x00};
}  // namespace

TEST(LinkSdkCloudHost, ServesACloudSessionUntilFourHeartbeatsGoUnanswered)
{
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("linksdk-cloud-host");  // the settings script runs under it
    FakeControlSystem cs;
    ASSERT_TRUE(cs.listening());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FakeHostConn node;
    ASSERT_TRUE(node.attach(sv[0], nullptr, false));
    // The host's end stays open across its start.
    ASSERT_EQ(fcntl(sv[1], F_SETFD, 0), 0);
    ChildPeer host(DeviceProgramCommand(TestBinaryDir() + "/tests/linksdk/linksdk_cloud_host") + " 127.1.0.1 " +
                   std::to_string(sv[1]));
    close(sv[1]);
    ASSERT_TRUE(host.started());
    const int wait = kWaitMs * WaitScale();
    // The library's start-up has armed the link timer once its client link
    // reaches the control system, which answers the library's update request
    // with its own: that link's online event comes first.
    ASSERT_TRUE(cs.waitForConnections(1, wait)) << host.output();
    ASSERT_TRUE(host.waitForOutput("event -1, ", wait)) << host.output();
    const size_t beforeSession = host.output().size();
    host.write("start\n");
    ASSERT_TRUE(host.waitForOutput("session start 0, state 1\n", wait)) << host.output();
    // The library's session greets nobody: the host opened the link.
    ASSERT_TRUE(node.send(kConnect));
    EXPECT_EQ(node.recvMsg(wait), (LnpBytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03})) << host.output();
    // The node's update request: the host's DealData sees it, then the link
    // is online.
    ASSERT_TRUE(node.send(kUpdateRequest));
    const std::string received = "received " + ToHex(kUpdateRequest) + "\n";
    const std::string online = "event -1, cloud link state 5\n";
    ASSERT_TRUE(WaitUntil([&] { return host.output().find(online, beforeSession) != std::string::npos; }, kWaitMs))
        << host.output();
    EXPECT_LT(host.output().find(received, beforeSession), host.output().find(online, beforeSession))
        << host.output();
    const LnpBytes join = LnpDigitalJoin(5, true);
    ASSERT_TRUE(node.send(join));
    EXPECT_TRUE(host.waitForOutput("received " + ToHex(join) + "\n", wait)) << host.output();
    // 120 ticks after the node's last message a heartbeat goes out, and
    // again 120 ticks after each one; the node answers none.
    host.write("tick 119\n");
    ASSERT_TRUE(host.waitForOutput("ticked 119, state 5, missed 0\n", wait)) << host.output();
    for (int miss = 1; miss <= 3; ++miss) {
        host.write(miss == 1 ? "tick 1\n" : "tick 120\n");
        EXPECT_EQ(node.recvMsg(wait), kHeartbeat) << miss << host.output();
    }
    EXPECT_TRUE(host.waitForOutput("missed 3\n", wait)) << host.output();
    // The fourth miss ends the session: the library closes the link.
    host.write("tick 120\n");
    EXPECT_TRUE(host.waitForOutput("session ended, state 6\n", wait)) << host.output();
    EXPECT_TRUE(node.recvMsg(wait).empty());
    EXPECT_TRUE(node.peerClosed()) << host.output();
    // Online once; the host sees the end in the descriptor.
    const std::string out = host.output();
    EXPECT_EQ(out.find("event ", out.find(online, beforeSession) + online.size()), std::string::npos) << out;
}
