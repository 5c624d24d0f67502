// The example host of linksdk/README.md, a C program built from the
// library's public header and the library alone, run as a process of its
// own: it finds the relay by the header's symbol name, sees the descriptor's
// fields where the library keeps them, and gets a control system's join.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/Shell.h"
#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostCerts.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestDirs.h"

namespace {
std::string Hex(const LnpBytes& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, " %02X", c);
        out += b;
    }
    return out;
}
}  // namespace

TEST(LinkSdkExampleHost, GetsAControlSystemsJoinThroughThePublicInterface)
{
    REQUIRE_PRIVATE_NETNS();
    TempRoot root("linksdk-host");  // the settings script runs under it, not from /etc
    auto cs = std::make_unique<FakeControlSystem>();
    ASSERT_TRUE(cs->listening());
    ChildPeer host(DeviceProgramCommand(TestBinaryDir() + "/tests/linksdk/linksdk_host") + " 127.1.0.1 41794");
    ASSERT_TRUE(host.started());
    const LnpBytes updateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
    ASSERT_EQ(cs->waitFor(0x05, 20000), updateRequest) << host.output();
    // The library's debug line of the control system's greeting, as
    // linksdk/README.md quotes it: the line ends at its last byte.
    EXPECT_TRUE(host.waitForOutput("\nNet Data: 0F 00 01 02\n", 20000)) << host.output();
    // The control system answers with its own update request: the link is
    // up, and the host reads the client descriptor's state itself.
    EXPECT_TRUE(host.waitForOutput("link up, client link state 5\n", 20000)) << host.output();
    // What the link received, read from the descriptor by the host's
    // DealData, then handed over by the relay.
    EXPECT_TRUE(host.waitForOutput("received" + Hex(updateRequest) + "\n", 20000)) << host.output();
    const LnpBytes join = LnpDigitalJoin(5, true);
    ASSERT_TRUE(cs->send(join));
    EXPECT_TRUE(host.waitForOutput("received" + Hex(join) + "\n", 20000)) << host.output();
    EXPECT_TRUE(host.waitForOutput("to serial" + Hex(join) + "\n", 20000)) << host.output();
    // The control system goes away: the link that was up goes down.
    cs.reset();
    EXPECT_TRUE(host.waitForOutput("link down, client link state ", 20000)) << host.output();
}
