// The display's settings protocol through the whole daemon: the display asks
// for the module's address and gets the one the emulated device really has;
// it changes the control system IPID and the link connects with it; the
// settings script that change runs holds nothing of the daemon's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/HeldDescriptors.h"
#include "tests/support/LinkPeer.h"
#include "tests/support/NetNs.h"

namespace {

// The listing of the last run recorded in text (after its last "run" line).
std::string LastRun(const std::string& text)
{
    const size_t at = text.rfind("run\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
}

class E2eDisplaySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceNetNs(kDevice, kPeer));
        ASSERT_TRUE(dev.Ok());
        dev.root().touch("/root/lnp_debug");
    }
    // A control system at kPeer:kControlPort that the device is set to reach.
    FakeControlSystemOptions ControlSystem()
    {
        FakeControlSystemOptions o;
        EXPECT_TRUE(ReachControlSystem(dev, &o));
        return o;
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
    const FakeControlSystemOptions o = ControlSystem();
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

// The settings script (run by the daemon through its shell runner when the
// display sets the IPID) first lists what it inherited: with the client link
// online and a host's link up on the link server, the listing holds the
// script's standard streams alone.
TEST_F(E2eDisplaySettings, TheSettingsScriptHoldsNothingOfTheDaemonsWhileEveryLinkIsUp)
{
    const FakeControlSystemOptions o = ControlSystem();
    ASSERT_TRUE(dev.Uci("set gwconf.@lumaroqeltra[0].enable=1"));
    const std::string script = "/etc/clienttsts.lua";
    const std::string held = dev.root().path() + "/tmp/held.txt";
    const std::string list = "echo run >>'" + held + "'; " + ListDescriptorsCommand("$PPID", ">'" + held + "'");
    dev.root().write(script, "os.execute([[" + list + "]])\n" + dev.root().read(script));
    FakeControlSystem cs(o);
    ASSERT_TRUE(cs.listening());
    ASSERT_TRUE(dev.Start());
    ASSERT_TRUE(cs.waitForConnections(1, 60000) && cs.waitForEvents(LinkEvent::Online, 1, 30000)) << dev.Output();
    ASSERT_TRUE(DeviceListening(41794, 60000));
    LinkPeer host;
    ASSERT_EQ(host.openAsHost(kDevice, 41794, false, 3), "") << dev.Output();

    const size_t runsBefore = dev.root().read("/tmp/held.txt").size();
    ASSERT_TRUE(dev.display().Send(DisplaySimulator::BangFrame('0', 'B', "L7")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string text = dev.root().read("/tmp/held.txt");
            return text.size() > runsBefore && text.find("run\n", runsBefore) != std::string::npos &&
                   text.compare(text.size() - 1, 1, "\n") == 0 && !LastRun(text).empty();
        },
        60000))
        << dev.Output();
    const std::string listing = LastRun(dev.root().read("/tmp/held.txt"));
    const std::map<int, std::string> fds = ParseDescriptorListing(listing);
    ASSERT_EQ(fds.count(1), 1u) << listing;
    EXPECT_EQ(BeyondStandardStreams(fds), "") << listing;
}
