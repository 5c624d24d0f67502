// The display's settings protocol through the whole daemon: the display asks
// for the module's address and gets the one the emulated device really has;
// it changes the control system IPID and the link connects with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/NetNs.h"

namespace {

class E2eDisplaySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceNetNs(kDevice, kPeer));
        ASSERT_TRUE(dev.Ok());
        dev.root().touch("/root/lnp_debug");
    }
    E2eDevice dev;
};
}  // namespace

TEST_F(E2eDisplaySettings, AddressQueryIsAnsweredWithTheDevicesAddress)
{
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(dev.display().WaitForFrames(1, 5000));
    ASSERT_TRUE(dev.display().Send(DisplaySimulator::BangFrame('0', 'A', "A")));
    EXPECT_TRUE(dev.display().WaitForFrame(DisplaySimulator::BangFrame('1', 'A', "0A010099000002"), 20000)) << dev.Output();
}

TEST_F(E2eDisplaySettings, NewIpidIsUsedOnTheNextConnect)
{
    FakeControlSystemOptions o;
    o.addr = kPeer;
    o.port = kControlPort;
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].enable=1"));
    ASSERT_TRUE(dev.Uci("set gwconf.@lumarocontrol[0].ports=" + std::to_string(kControlPort)));
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Start());
    const LnpBytes first = cs.waitFor(0x01, 60000);
    ASSERT_GE(first.size(), 9u) << dev.Output();
    EXPECT_EQ(first[7] * 256 + first[8], 3);

    // The set waits on the line behind the display's state burst until the
    // device's reading thread is done with its start (it asks the display
    // who it is and records each answer with shell commands): on a loaded
    // machine that takes as long as the connect.
    ASSERT_TRUE(dev.display().Send(DisplaySimulator::BangFrame('0', 'B', "L7")));
    ASSERT_TRUE(dev.display().WaitForFrame(DisplaySimulator::BangFrame('1', 'B', "0L7"), 60000)) << dev.Output();
    EXPECT_EQ(dev.Shell("uci -q get gwconf.@lumarocontrol[0].ipid"), "7\n");
    ASSERT_TRUE(dev.WaitStandin("clienttsts.lua lumarocontrol", 0));

    // Whatever the link did meanwhile, its next connect asks for IPID 7.
    LnpBytes next;
    ASSERT_TRUE(WaitUntil(
        [&] {
            cs.dropConnection();
            next = cs.waitFor(0x01, 5000);
            return next.size() >= 9 && next[7] * 256 + next[8] == 7;
        },
        60000))
        << dev.Output();
}
