// Feedback senders and their join map: the join each property takes per join
// set, and the exact messages a host receives.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/LinkFixture.h"
#include "joins/FeedbackJoinMap.h"
#include "joins/FeedbackSenders.h"
#include "joins/PropertyType.h"
#include "link/LnpDesc.h"
#include "support/TempRoot.h"
#include "tests/joins/JoinTables.h"

namespace {

using F = FeedbackFamily;
using K = FeedbackKind;
constexpr uint32_t kIpid = 3, kOvIpid = 2;

struct MapCase {
    F family;
    JoinSet set;
    uint32_t property;
    int n;
    K kind;
    uint32_t join;
    uint32_t offJoin;
    uint32_t levels;
    uint32_t inner;        // second container of a two-level path
    uint32_t destination;  // innermost ID
    const char* line;      // Error / Logged line
};

const MapCase kMap[] = {
    {F::Power, JoinSet::V1, POWER, 0, K::Pulse, 5, 6, 0, 0, kIpid, ""},
    {F::Power, JoinSet::V2, POWER, 0, K::Pulse, 1, 2, 1, 0, 1, ""},
    {F::Power, JoinSet::OV, POWER, 0, K::Pulse, 5, 6, 0, 0, kOvIpid, ""},
    {F::Power, JoinSet::V2, POWER_STATUS, 0, K::Logged, 0, 0, 0, 0, 0,
     "Controlsys FB power status is not supported in V2\r\n"},
    {F::Power, JoinSet::V2, COOLING_DOWN_PROG, 0, K::Analog, 2, 0, 2, 1, 1, ""},
    {F::Power, JoinSet::OV, WARMING_UP, 0, K::Digital, 5160, 0, 0, 0, kOvIpid, ""},
    {F::Power, JoinSet::V1, VOLUME_LEVEL, 0, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Audio, JoinSet::V1, VOLUME_LEVEL, 0, K::Analog, 42, 0, 0, 0, kIpid, ""},
    {F::Audio, JoinSet::V2, VOLUME_UP, 0, K::Logged, 0, 0, 0, 0, 0,
     "Controlsys FB volume up is not supported in V2\r\n"},
    {F::Audio, JoinSet::V1, MUTE_TOGGLE, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Audio feedback Property Type (14)\r\n"},
    {F::Audio, JoinSet::V2, MUTE_TOGGLE, 0, K::Digital, 2, 0, 1, 0, 3, ""},
    {F::Audio, JoinSet::OV, 16, 0, K::Logged, 0, 0, 0, 0, 0,
     "This Audio feedback Property is not support for (1)\r\n"},
    {F::Audio, JoinSet::OV, 17, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Audio feedback Property Type (17)\r\n"},
    {F::Customization, JoinSet::V1, ROOM, 0, K::Serial, 67, 0, 0, 0, kIpid, ""},
    {F::Customization, JoinSet::V2, NAME, 0, K::Serial, 1, 0, 1, 0, 6, ""},
    {F::Customization, JoinSet::OV, DEV_POSITION, 0, K::Serial, 5053, 0, 0, 0, kOvIpid, ""},
    {F::Help, JoinSet::V2, HELP_MESSAGE, 0, K::Serial, 1, 0, 1, 0, 4, ""},
    {F::Help, JoinSet::OV, NAME, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Help feedback Property Type (30)\r\n"},
    {F::Alert, JoinSet::V1, ALERT_SUPPORTED, 0, K::Digital, 22, 0, 0, 0, kIpid, ""},
    {F::Alert, JoinSet::V2, ALERT_MESSAGE, 0, K::Serial, 3, 0, 1, 0, 4, ""},
    {F::Alert, JoinSet::V2, 5, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Alert feedback Property Type (5) V2\r\n"},
    {F::Alert, JoinSet::V1, 5, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Alert feedback Property Type (5) V1\r\n"},
    {F::Alert, JoinSet::OV, 5, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Alert feedback Property Type (5)\r\n"},
    {F::LampCount, JoinSet::V1, LAMP_COUNT, 0, K::NotOnV1, 0, 0, 0, 0, 0, ""},
    {F::LampCount, JoinSet::V1, LAMP_HOURS, 0, K::NotOnV1, 0, 0, 0, 0, 0, ""},
    {F::LampCount, JoinSet::V2, LAMP_COUNT, 0, K::Analog, 1, 0, 2, 7, 1, ""},
    {F::LampCount, JoinSet::OV, LAMP_COUNT, 0, K::Analog, 5062, 0, 0, 0, kOvIpid, ""},
    {F::LampCount, JoinSet::OV, LAMP_HOURS, 1, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Lamp, JoinSet::V1, LAMP_HOURS, 1, K::NotOnV1, 0, 0, 0, 0, 0, ""},
    {F::Lamp, JoinSet::V1, LAMP_HOURS_TEXT, 9, K::Serial, 14, 0, 0, 0, kIpid, ""},
    {F::Lamp, JoinSet::V2, LAMP_HOURS, 1, K::Analog, 1, 0, 2, 7, 1, ""},
    {F::Lamp, JoinSet::V2, LAMP_HOURS, 5, K::Analog, 5, 0, 2, 7, 1, ""},
    {F::Lamp, JoinSet::V2, LAMP_HOURS, 6, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Lamp, JoinSet::OV, LAMP_HOURS, 0, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Lamp, JoinSet::OV, LAMP_HOURS, 5, K::Analog, 5068, 0, 0, 0, kOvIpid, ""},
    {F::Lamp, JoinSet::OV, LAMP_HOURS_TEXT, 1, K::Serial, 5130, 0, 0, 0, kOvIpid, ""},
    {F::Network, JoinSet::V1, DHCP, 0, K::Pulse, 220, 221, 0, 0, kIpid, ""},
    {F::Network, JoinSet::V2, MAC_ADDRESS, 0, K::Serial, 5, 0, 1, 0, 5, ""},
    {F::Network, JoinSet::OV, IP_ADDRESS, 0, K::Serial, 5040, 0, 0, 0, kOvIpid, ""},
    {F::Picture, JoinSet::V1, AV_MUTE, 0, K::Pulse, 201, 200, 0, 0, kIpid, ""},
    {F::Picture, JoinSet::OV, AV_MUTE, 0, K::Pulse, 5191, 5190, 0, 0, kOvIpid, ""},
    {F::Picture, JoinSet::V2, IMAGE_MUTE, 0, K::Pulse, 2, 3, 2, 2, 2, ""},
    {F::Picture, JoinSet::V2, BRIGHTNESS_DOWN, 0, K::Logged, 0, 0, 0, 0, 0,
     "Controlsys FB brightness downis not supported in V2\r\n"},
    {F::Picture, JoinSet::V1, BACK_LIGHT_LEVEL, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Picture feedback Property Type (86)\r\n"},
    {F::Picture, JoinSet::V2, BACK_LIGHT_LEVEL, 0, K::Analog, 5, 0, 2, 2, 3, ""},
    {F::Picture, JoinSet::V2, BACKLIGHT_SUPPORTED, 0, K::Digital, 9, 0, 2, 2, 3, ""},
    {F::Picture, JoinSet::OV, IMAGE_MUTE_SUPPORTED, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Picture feedback Property Type (89)\r\n"},
    {F::Picture, JoinSet::OV, FREEZE_SUPPORTED, 0, K::Digital, 5130, 0, 0, 0, kOvIpid, ""},
    {F::Source, JoinSet::V1, SOURCE_SELECTED, 0, K::Digital, 79, 0, 0, 0, kIpid, ""},
    {F::Source, JoinSet::V1, SOURCE_SELECTED, 4, K::Digital, 83, 0, 0, 0, kIpid, ""},
    {F::Source, JoinSet::V2, SOURCE_SELECTED, 9, K::Analog, 2, 0, 2, 2, 1, ""},
    {F::Source, JoinSet::OV, SOURCE_SELECTED, 0, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Source, JoinSet::OV, SOURCE_SELECTED, 20, K::Digital, 5089, 0, 0, 0, kOvIpid, ""},
    {F::Source, JoinSet::OV, SOURCE_NAME, 21, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Source, JoinSet::V2, SOURCE_TYPE, 10, K::Serial, 19, 0, 2, 2, 1, ""},
    {F::Source, JoinSet::V2, SOURCE_NAME, 5, K::Serial, 5, 0, 2, 2, 4, ""},
    {F::Source, JoinSet::V1, SOURCE_TYPE, 1, K::NotCarried, 0, 0, 0, 0, 0, ""},
    {F::Source, JoinSet::V2, RESOLUTION, 0, K::Serial, 26, 0, 1, 0, 6, ""},
    {F::Source, JoinSet::OV, SOURCE_SELECT, 0, K::Analog, 5061, 0, 0, 0, kOvIpid, ""},
    {F::Status, JoinSet::V1, LUMARO_FW_VERSION, 0, K::Error, 0, 0, 0, 0, 0,
     "Error: Unknown Status feedback Property Type (137)\r\n"},
    {F::Status, JoinSet::OV, DEVICE_ID, 0, K::Serial, 40, 0, 0, 0, kOvIpid, ""},
    {F::Status, JoinSet::V2, UPDATE_AVAILABLE, 0, K::Digital, 1, 0, 1, 0, 6, ""},
    {F::Status, JoinSet::OV, 143, 0, K::Logged, 0, 0, 0, 0, 0,
     "This Status feedback Property is not supported for (1)\r\n"},
};

TEST(FeedbackJoinMap, Table)
{
    for (const MapCase& c : kMap) {
        SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(c.family) << " set "
                                        << static_cast<int>(c.set) << " property " << c.property
                                        << " n " << c.n);
        const FeedbackPlan p = PlanFeedback(c.family, c.set, c.property, c.n, 1, kIpid, kOvIpid);
        ASSERT_EQ(c.kind, p.kind);
        EXPECT_EQ(std::string(c.line), p.line);
        if (c.kind != K::Digital && c.kind != K::Analog && c.kind != K::Serial &&
            c.kind != K::Pulse)
            continue;
        EXPECT_EQ(c.join, p.join);
        EXPECT_EQ(c.offJoin, p.offJoin);
        EXPECT_EQ(c.levels, p.levels);
        EXPECT_EQ(c.destination, p.destination);
        if (c.levels >= 1) {
            EXPECT_EQ(kIpid, p.containers[0]);
        }
        if (c.levels == 2) {
            EXPECT_EQ(c.inner, p.containers[1]);
        }
    }
}

class FeedbackSenders : public LinkFixture {};

struct SendCase {
    const char* what;
    bool v2;
    int host;
    std::function<int()> send;
    int result;
    std::string messages;  // '|'-separated, "" for none
};

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

TEST_F(FeedbackSenders, MessagesOnTheWire)
{
    const std::string name251(251, 'N');
    const std::string text252(252, 'T');
    const SendCase cases[] = {
        {"V1 power on: 5 pressed, then 6 released", false, 0,
         [] { return LumaroPowerFeedback(0, 0, POWER, V(1)); }, 0,
         "05 00 06 00 01 03 00 04 00|05 00 06 00 01 03 00 05 80"},
        {"V1 power 2 counts as off", false, 0, [] { return LumaroPowerFeedback(0, 0, POWER, V(2)); },
         0, "05 00 06 00 01 03 00 05 00|05 00 06 00 01 03 00 04 80"},
        {"V2 power on inside the power block", true, 0,
         [] { return LumaroPowerFeedback(0, 0, POWER, V(1)); }, 0,
         "05 00 09 00 01 06 20 01 03 00 00 00|05 00 09 00 01 06 20 01 03 00 01 80"},
        {"V1 av mute: 201 is the on-join", false, 0,
         [] { return LumaroPictureFeedback(0, 0, AV_MUTE, V(1)); }, 0,
         "05 00 06 00 01 03 00 C8 00|05 00 06 00 01 03 00 C7 80"},
        {"OV mute off", false, 1, [] { return LumaroAudioFeedback(1, 0, MUTE, V(0)); }, 0,
         "05 00 06 00 11 03 00 FD 13|05 00 06 00 11 03 00 FC 93"},
        {"V2 warming up inside two containers", true, 0,
         [] { return LumaroPowerFeedback(0, 0, WARMING_UP, V(1)); }, 0,
         "05 00 0C 00 01 09 20 01 06 20 01 03 00 00 00"},
        {"OV analog value keeps 16 bits", false, 2,
         [] { return LumaroAudioFeedback(2, 1, VOLUME_LEVEL, V(0x12345)); }, 0,
         "05 00 08 00 22 05 14 13 93 23 45"},
        {"V2 help keeps the caller's flags", true, 0,
         [] { return LumaroHelpFeedback(0, 2, HELP_MESSAGE, 0x107, "h"); }, 0,
         "05 00 0B 00 01 08 20 04 05 15 00 00 07 68"},
        {"V1 help has flags 3", false, 0,
         [] { return LumaroHelpFeedback(0, 2, HELP_MESSAGE, 7, "h"); }, 0,
         "05 00 08 00 01 05 15 00 00 03 68"},
        {"lamp hours on OV, host last", false, 1,
         [] { return LumaroLampFeedback(1, LAMP_HOURS, V(300), 2, 1); }, 0,
         "05 00 08 00 11 05 14 13 C8 01 2C"},
        {"lamp count on V1", false, 0, [] { return LumaroLampFeedback2(0, 1, LAMP_COUNT, V(1)); },
         -2, ""},
        {"V2 lamp count shares analog 1 of the lamp block", true, 0,
         [] { return LumaroLampFeedback2(0, 1, LAMP_COUNT, V(2)); }, 0,
         "05 00 0E 00 01 0B 20 07 08 20 01 05 14 00 00 00 02"},
        {"V1 lamp hours text goes to serial 14 for any lamp", false, 0,
         [] { return LumaroLampFeedback(2, LAMP_HOURS_TEXT, "9", 7, 0); }, 0,
         "05 00 08 00 01 05 15 00 0D 03 39"},
        {"V2 volume up is not carried", true, 0,
         [] { return LumaroAudioFeedback(0, 0, VOLUME_UP, V(1)); }, -1, ""},
        {"V2 source name of input 0 is join 0", true, 0,
         [] { return LumaroSourceFeedback(0, 2, SOURCE_NAME, "x", 0); }, -25, ""},
        {"OV source name of input 21", false, 1,
         [] { return LumaroSourceFeedback(1, 2, SOURCE_NAME, "x", 21); }, -1, ""},
        {"host 3", false, 0, [] { return LumaroPowerFeedback(3, 0, POWER, V(1)); }, -1, ""},
        {"a host that is not connected", false, 0,
         [] { return LumaroPowerFeedback(1, 0, POWER, V(1)); }, -1, ""},
        {"reserved sends nothing", false, 0, [] { return LumaroReservedFeedback(0, 0, 0, V(1)); },
         0, ""},
        {"V1 text too long for the link: nothing stale goes out", false, 0,
         [&] { return LumaroCustomizationFeedback(0, 2, NAME, text252.c_str()); }, -27, ""},
        {"V2 name of 251 bytes is cut to what a peer accepts", true, 0,
         [&] { return LumaroCustomizationFeedback(0, 2, NAME, name251.c_str()); }, 0,
         "05 01 02 00 01 FF 20 06 FC 15 00 00 03" + Repeat(" 4E", 248)},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Up(c.host, c.host == 0 ? 0x0001 : c.host == 1 ? 0x0011 : 0x0022, c.v2));
        // leave something in the transmit buffer that must never go out
        m_desc[c.host]->NumBytesUsedInTxBuffer = 5;
        EXPECT_EQ(c.result, c.send());
        EXPECT_EQ(c.messages, JoinedHex(ReadPeer(c.host, 30)));
        Down(c.host);
    }
}

}  // namespace

namespace {

// Two threads reporting power to the same link at once: every message
// arrives whole, and no pulse pair is split by the other thread's messages.
TEST_F(FeedbackSenders, PulsePairsAreNeverInterleaved)
{
    ASSERT_TRUE(Up(0, 0x0001));
    // A sender gives up after 50 ms without the lock; count what went out.
    std::atomic<int> sent{0};
    auto worker = [&sent](uint32_t value) {
        for (int i = 0; i < 15; ++i)
            if (LumaroPowerFeedback(0, 0, POWER, &value) == 0)
                ++sent;
    };
    std::thread a(worker, 1u), b(worker, 0u);
    a.join();
    b.join();
    const std::vector<Bytes> msgs = ReadPeer(0, 100);
    EXPECT_GE(sent.load(), 15);
    ASSERT_EQ(static_cast<size_t>(2 * sent.load()), msgs.size());
    const std::string on = "05 00 06 00 01 03 00 04 00", offRelease = "05 00 06 00 01 03 00 05 80";
    const std::string off = "05 00 06 00 01 03 00 05 00", onRelease = "05 00 06 00 01 03 00 04 80";
    for (size_t i = 0; i < msgs.size(); i += 2) {
        const std::string first = ToHex(msgs[i]), second = ToHex(msgs[i + 1]);
        if (first == on)
            EXPECT_EQ(offRelease, second) << i;
        else
            EXPECT_TRUE(first == off && second == onRelease) << i << ": " << first << " / " << second;
    }
}

// After the link is torn down its feedback touches nothing and fails.
TEST_F(FeedbackSenders, TornDownLinkGetsNothing)
{
    ASSERT_TRUE(Up(0, 0x0001));
    Up(1, 0x0011);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread sender([&] {
        uint32_t one = 1;
        while (!stop) {
            LumaroStatusFeedback(0, 2, STATUS, "Normal");
            LumaroAlertFeedback(0, 0, ALERT_SUPPORTED, &one);
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The sender is busy before the link goes down and goes on after it.
    auto awaitRounds = [&rounds](int n) {
        for (int i = 0; i < 60000 && rounds.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rounds.load() >= n;
    };
    EXPECT_TRUE(awaitRounds(10));
    Down(0);
    EXPECT_TRUE(awaitRounds(rounds.load() + 10));
    stop = true;
    sender.join();
    uint32_t one = 1;
    EXPECT_EQ(-1, LumaroPowerFeedback(0, 0, POWER, &one));
    // The other link is not affected.
    EXPECT_EQ(0, LumaroPowerFeedback(1, 0, POWER, &one));
    EXPECT_EQ(2u, ReadPeer(1).size());
}

// The lines of a property a join set does not carry.
TEST_F(FeedbackSenders, NotCarriedLines)
{
    TempRoot root;
    root.touch("/root/lnp_debug");
    root.touch("/root/lnp_debug_error");
    ASSERT_TRUE(Up(0, 0x0001, true));
    uint32_t one = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, LumaroAudioFeedback(0, 0, VOLUME_UP, &one));
    EXPECT_EQ(-1, LumaroAlertFeedback(0, 0, 9, &one));
    EXPECT_EQ(-1, LumaroPowerFeedback(0, 0, 99, &one));  // no line for power
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Controlsys FB volume up is not supported in V2\r\n"));
    EXPECT_NE(std::string::npos, out.find("Error: Unknown Alert feedback Property Type (9) V2\r\n"));
    EXPECT_EQ(std::string::npos, out.find("(99)"));
    EXPECT_TRUE(ReadPeer(0, 20).empty());
}

// A feedback that cannot have the link's transmit lock within its wait is
// dropped with a line in the error log; once the lock is free it goes out.
TEST_F(FeedbackSenders, ADropForALockNotHadIsLogged)
{
    TempRoot root;
    root.touch("/root/lnp_debug_error");
    for (int host = 0; host < 3; ++host) {
        SCOPED_TRACE(host);
        ACTIVE_SOCKET_DESC* d = Up(host, 0x0011);
        ASSERT_TRUE(d);
        // Another thread holds the link's transmit lock meanwhile.
        LinkLockHolder holder(d);
        ASSERT_TRUE(holder.Held());
        testing::internal::CaptureStdout();
        const int dropped = LumaroPowerFeedback(host, 0, POWER, V(1));
        const std::string out = testing::internal::GetCapturedStdout();
        holder.Release();
        EXPECT_EQ(-1, dropped);
        EXPECT_NE(std::string::npos,
                  out.find("Feedback to host " + std::to_string(host) +
                           " dropped: transmit lock not had within 50 ms\r\n"))
            << out;
        EXPECT_TRUE(ReadPeer(host, 0).empty());  // the sender returns after its sends
        EXPECT_EQ(0, LumaroPowerFeedback(host, 0, POWER, V(1)));
        EXPECT_EQ(2u, ReadPeer(host).size());
        Down(host);
    }
}

}  // namespace
