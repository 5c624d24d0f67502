// Start of the whole daemon on an emulated device: what the display sees
// first, and the settings the device's script sends as the link stack starts.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "tests/e2e/E2eDevice.h"
#include "tests/support/NetNs.h"

namespace {
const DisplaySimulator::Bytes kStartNotice = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02,
                                              0x30, 0x51, 0x03, 0x17, 0x0D};
const char* const kSections[] = {"tcpserver", "lumarocontrol", "tcpclient", "lumaroqeltraskyq",
                                 "lumaroqeltra", "auto", "amx", "hostname", "pyracloud"};

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
// Every frame the display has seen, one a line, for a failure's message.
std::string SeenFrames(const DisplaySimulator& display)
{
    std::string text = "the display saw:\n";
    for (const DisplaySimulator::Frame& f : display.Frames())
        text += "  " + FrameText(f.bytes) + "\n";
    return text;
}
}  // namespace

TEST(E2eStart, DisplayHearsTheStartNoticeFirstAndEverySectionIsApplied)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    E2eDevice dev;
    ASSERT_TRUE(dev.Ok());
    dev.root().touch("/root/lnp_debug");
    ASSERT_TRUE(dev.Start());

    ASSERT_TRUE(dev.display().WaitForFrames(1, 5000));
    EXPECT_EQ(dev.display().Frames()[0].bytes, kStartNotice);

    EXPECT_TRUE(dev.WaitOutput("settings [pyracloud] applied", 60000)) << dev.Output();
    std::string out = dev.Output();
    for (const char* s : kSections) {
        EXPECT_EQ(Count(out, std::string("settings [") + s + "] applied"), 1) << s;
        EXPECT_TRUE(dev.WaitStandin(std::string("clienttsts.lua ") + s, 0)) << s;
    }
    // The channel listened before the script ran: no section was refused.
    EXPECT_EQ(out.find("settings channel:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Hello0"), out.rfind("Hello0"));
    EXPECT_LT(out.find("Hello0"), out.find("Hello1"));
    EXPECT_LT(out.find("Hello1"), out.find("Hello2"));
    // The identity the display reported is the device's host name.
    DisplayIdentity id;
    EXPECT_TRUE(WaitUntil([&] { return dev.Shell("uci -q get gwconf.@domainname[0].hostname") ==
                                       id.model + "-" + id.serial + "\n"; },
                          10000));
}

// The display acknowledges each notice of the module with '0', as a display
// does, while the identity queries and the host-name notice are under way:
// every query is answered once, the host name goes out once, and no
// acknowledgement is answered. A set of the display's own sent afterwards
// is answered, so every acknowledgement before it has been taken.
TEST(E2eStart, TheDisplaysAcknowledgementsAreTakenWithoutAnAnswer)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    DisplayIdentity id;
    E2eDevice dev(id);
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Start());
    DisplaySimulator& display = dev.display();
    const DisplaySimulator::Bytes hostName = DisplaySimulator::BangFrame('1', 'B', "e" + id.model + "-" + id.serial);
    // The host name follows the settings script's hostname section: the
    // same bound as the whole script's in the row above.
    ASSERT_TRUE(display.WaitForFrame(hostName, 60000)) << SeenFrames(display) << dev.Output();

    ASSERT_TRUE(display.Send(DisplaySimulator::BangFrame('0', 'B', "U1")));
    ASSERT_TRUE(display.WaitForFrame(DisplaySimulator::BangFrame('1', 'B', "0U1"), 10000));

    int notices = 0, hostNames = 0;
    std::string queries;
    for (const DisplaySimulator::Frame& f : display.Frames()) {
        if (!NoticeAcknowledgement(f.bytes).empty())
            ++notices;
        if (f.bytes == hostName)
            ++hostNames;
        for (char letter : std::string("STRO"))
            if (f.bytes == ModuleQuery(letter))
                queries += letter;
        // A reply of the module carries a status and the letter it answers:
        // an answered acknowledgement would show the letter '0'.
        EXPECT_FALSE(f.bytes.size() > 8 && f.bytes[1] == '1' && f.bytes[2] == 'B' && f.bytes[7] == '0' &&
                     (f.bytes[6] == '0' || f.bytes[6] == '1'))
            << FrameText(f.bytes);
    }
    EXPECT_EQ("STRO", queries);
    EXPECT_EQ(1, hostNames);
    EXPECT_GE(notices, 2);  // the start notice and the host name at least
}

// The daemon's output is a file here, as on the device: a settings message
// without the serial speed is reported by a line that is in the file as soon
// as the message is handled, not when later output fills a buffer.
TEST(E2eStart, ASettingsChannelLineReachesTheOutputFileAtOnce)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceNetNs());
    E2eDevice dev;
    ASSERT_TRUE(dev.Ok());
    ASSERT_TRUE(dev.Start());
    int s = -1;
    {
        InDeviceNetNs in;
        s = DialTcp("127.0.0.1", 3333);
    }
    ASSERT_GE(s, 0);
    const std::string msg = "enable=\"0\";mode=\"none\";";
    ASSERT_EQ(write(s, msg.data(), msg.size()), (ssize_t)msg.size());
    close(s);
    EXPECT_TRUE(dev.WaitOutput("Error: [key = baud] not found.", 30000)) << dev.Output();
    EXPECT_TRUE(dev.Running());
}
