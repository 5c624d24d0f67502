// Start of the whole daemon on an emulated device: what the display sees
// first, and the settings the device's script sends as the link stack starts.
#include <gtest/gtest.h>

#include <string>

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
