// The standby report: what the control system and the server-side host
// receive when the display goes to standby (or a link comes up during it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/JoinsFakeApp.h"
#include "tests/support/LinkFixture.h"
#include "joins/StandbyReport.h"
#include "support/ManualClock.h"

namespace {

std::string Prepared(const std::string& hexText)
{
    const std::string m = BuildJoinMessage(0, HexTextToBytes(hexText));
    return ToHex(Bytes(m.begin(), m.end()));
}

std::string Feedback(uint16_t handle, const std::string& packet)
{
    const Bytes p = Hex(packet);
    Bytes m = {0x05, 0, static_cast<uint8_t>(p.size() + 2), static_cast<uint8_t>(handle >> 8),
               static_cast<uint8_t>(handle)};
    m.insert(m.end(), p.begin(), p.end());
    return ToHex(m);
}

std::string Digital(uint16_t handle, uint32_t join, bool press)
{
    const uint32_t j = join - 1;
    char b[32];
    snprintf(b, sizeof b, "03 00 %02X %02X", j & 0xFF, ((j >> 8) & 0x7F) | (press ? 0 : 0x80));
    return Feedback(handle, b);
}

std::string Analog(uint16_t handle, uint32_t join, uint32_t value)
{
    const uint32_t j = join - 1;
    char b[40];
    snprintf(b, sizeof b, "05 14 %02X %02X %02X %02X", j >> 8, j & 0xFF, value >> 8, value & 0xFF);
    return Feedback(handle, b);
}

std::string Serial(uint16_t handle, uint32_t join, const std::string& text)
{
    const uint32_t j = join - 1;
    char b[40];
    snprintf(b, sizeof b, "%02X 15 %02X %02X 03 ", static_cast<unsigned>(text.size() + 4), j >> 8,
             j & 0xFF);
    return Feedback(handle, b + StringToHexText(text));
}

std::vector<std::string> Strings(const std::vector<Bytes>& msgs)
{
    std::vector<std::string> out;
    for (const Bytes& m : msgs)
        out.push_back(ToHex(m));
    return out;
}

class StandbyReport : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        FakeApp& app = TheFakeApp();
        app.identity = {"M1", "S9", "V1.0", "00:11:22:33:44:55", "10.0.0.9", 3, 41794};
        app.network = {"10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", "", 0};
        app.shell["uci get gwconf.@domainname[0].hostname"] = "tv1";
        app.sdkVersion = "SDK9";
    }
};

TEST_F(StandbyReport, ControlSystemPart)
{
    ASSERT_TRUE(Up(0, 0x0001));
    SendShutDownMsgToNet(nullptr);
    const uint16_t h = 1;
    const std::vector<std::string> expected = {
        "05 00 06 00 00 03 00 00 00",
        Serial(h, 40, "M1"),
        Digital(h, 6, true), Digital(h, 5, false),
        Digital(h, 171, true),
        Digital(h, 170, false),
        Analog(h, 41, 65535),
        Analog(h, 40, 0),
        Serial(h, 50, "10.0.0.5"), Serial(h, 51, "255.255.255.0"), Serial(h, 52, "10.0.0.1"),
        Serial(h, 53, "10.0.0.2"), Serial(h, 54, "00:11:22:33:44:55"),
        Serial(h, 66, "V1.0"),
        // LUMARO_FW_VERSION and UPDATE_AVAILABLE are not in the V1 join set
        Digital(h, 221, true), Digital(h, 220, false),  // DHCP off
    };
    EXPECT_EQ(expected, Strings(ReadPeer(0)));
    EXPECT_TRUE(TakeFrames().empty());
}

TEST_F(StandbyReport, OrvanePart)
{
    ASSERT_TRUE(Up(1, 0x0011));
    TheFakeApp().network.dhcp = 1;
    SendShutDownMsgToNet(nullptr);
    const uint16_t h = 0x11;
    const std::vector<std::string> expected = {
        Prepared("00 00 00 "),
        Prepared("15 00 27 03 4D 31 "),
        Prepared("00 02 00 "),
        "05 00 06 00 00 03 00 04 80",
        Prepared("00 05 00 "),
        Prepared("15 13 88 03 50 6f 77 65 72 20 4f 46 46 "),
        Prepared("15 13 89 03 50 6f 77 65 72 20 4f 46 46 "),
        Digital(h, 5161, true),
        Digital(h, 5160, false),
        Analog(h, 5010, 0),
        Analog(h, 5011, 65535),
        Prepared("00 15 00 "), Prepared("00 FC 93 "), Prepared("00 FD 13 "), Prepared("00 FE 93 "),
        Prepared("15 13 AF 03 " + StringToHexText("10.0.0.5")),
        Prepared("15 13 B0 03 " + StringToHexText("255.255.255.0")),
        Prepared("15 13 B1 03 " + StringToHexText("10.0.0.1")),
        Prepared("15 13 B2 03 " + StringToHexText("10.0.0.2")),
        Prepared("15 13 B3 03 " + StringToHexText("00:11:22:33:44:55")),
        Prepared("15 13 B4 03 " + StringToHexText("10.0.0.9")),
        "05 00 08 00 00 05 15 13 B5 03 33",  // IPID 3 as text
        Prepared("15 13 B6 03 34 31 37 39 34 "),
        Prepared("15 13 AE 03 74 76 31 "),  // host name from uci
        Prepared("00 59 14 "), Prepared("00 5A 94 "),  // DHCP on
        Prepared("15 13 91 03 4e 6f 20 53 6f 75 72 63 65 "),
        Prepared("15 13 B9 03 4D 31 "),
        Prepared("15 13 BF 03 " + StringToHexText("V1.0")),
        Prepared("00 EE 93 "), Prepared("00 EF 13 "), Prepared("00 F0 93 "), Prepared("00 F1 13 "),
        Prepared("00 46 94 "), Prepared("00 45 14 "),
    };
    EXPECT_EQ(expected, Strings(ReadPeer(1, 200, 5000)));
}

// Nothing established but the cloud host: every prepared message is dropped
// by the server link's own test, and its pauses still pass.
TEST_F(StandbyReport, OnlyCloudLinkUp)
{
    ASSERT_TRUE(Up(2, 0x0022));
    ManualClock clock;
    EXPECT_GE(clock.RunStepping([] { SendShutDownMsgToNet(nullptr); }), 1500u);
    EXPECT_TRUE(ReadPeer(2, 30).empty());
}

// Without a uci host name the model and serial number stand in; an empty
// model sends no device ID; texts of any length stay within the message.
TEST_F(StandbyReport, FallbacksAndLongTexts)
{
    FakeApp& app = TheFakeApp();
    app.shell.clear();
    app.shell["uci get system.@system[0].modelname"] = std::string(300, 'm');
    app.identity.model = "";
    app.identity.serialNo = "S9";
    app.network.address = std::string(120, '1');
    ASSERT_TRUE(Up(0, 0x0001));
    ASSERT_TRUE(Up(1, 0x0011));
    SendShutDownMsgToNet(nullptr);

    // The model came from uci after the host name was chosen: "-S9".
    const std::vector<std::string> srv = Strings(ReadPeer(1, 200, 5000));
    ASSERT_GE(srv.size(), 25u);
    EXPECT_NE(srv.end(), std::find(srv.begin(), srv.end(), Prepared("15 13 AE 03 2D 53 39 ")));
    // The 300-character model is cut to the 256-byte message.
    bool sawModel = false, sawAddress = false;
    for (const std::string& m : srv) {
        const Bytes b = Hex(m);
        EXPECT_LE(b.size(), 256u);
        if (b.size() > 9 && b[6] == 0x15 && b[7] == 0x00 && b[8] == 0x27) {
            sawModel = true;
            EXPECT_EQ(256u, b.size());
        }
        if (b.size() > 9 && b[6] == 0x15 && b[7] == 0x13 && b[8] == 0xAF) {
            sawAddress = true;
            EXPECT_EQ(6u + 4 + 120, b.size());
        }
    }
    EXPECT_TRUE(sawModel);
    EXPECT_TRUE(sawAddress);
    // A model too long for a V1 serial join is refused by the link's builder:
    // the control system's report goes on with the power state.
    const std::vector<std::string> cs = Strings(ReadPeer(0));
    ASSERT_GE(cs.size(), 2u);
    EXPECT_EQ("05 00 06 00 00 03 00 00 00", cs[0]);
    EXPECT_EQ(Digital(1, 6, true), cs[1]);
}

TEST(StandbyHexText, Conversions)
{
    EXPECT_EQ("30 ", DecimalToHexText(0));
    EXPECT_EQ("33 ", DecimalToHexText(3));
    EXPECT_EQ("34 31 37 39 34 ", DecimalToHexText(41794));
    EXPECT_EQ("", StringToHexText(""));
    EXPECT_EQ(std::string(1, '\x00') + "\x04\x80", HexTextToBytes("00 04 80 "));
    EXPECT_EQ(std::string("\x0f\x00", 2), HexTextToBytes("0f zz 1"));  // short tail ignored
    const std::string m = BuildJoinMessage(0, HexTextToBytes("15 13 B9 03 "));
    EXPECT_EQ("05 00 07 00 00 04 15 13 B9 03", ToHex(Bytes(m.begin(), m.end())));
    EXPECT_EQ(256u, BuildJoinMessage(0, std::string(400, 'x')).size());
}

}  // namespace
