// The join layer as the SDK library builds it: where it differs from the
// daemon.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/LinkFixture.h"
#include "joins/ControlEvents.h"
#include "joins/FeedbackSenders.h"
#include "joins/JoinDispatch.h"
#include "joins/PropertyType.h"
#include "joins/ReceiverFeedback.h"
#include "link/LnpDesc.h"
#include "support/TempRoot.h"

namespace {

// The V1 analog map is keyed by the received join itself.
TEST(LinkSdkJoins, V1AnalogKeyIsTheJoin)
{
    struct {
        uint32_t join;
        EventHandlerId handler;
        uint32_t property;
    } const cases[] = {
        {22, EventHandlerId::Alert, ALERT_CODE},
        {21, EventHandlerId::None, 0},
        {35, EventHandlerId::Picture, BACK_LIGHT_LEVEL},
        {42, EventHandlerId::Audio, VOLUME_LEVEL},
        {41, EventHandlerId::None, 0},
    };
    for (const auto& c : cases) {
        const JoinRoute r = RouteJoin(JoinSet::V1, kJoinAnalog, 0, 0, c.join, 5, nullptr, 0, 0);
        EXPECT_EQ(c.handler, r.event.handler) << c.join;
        if (c.handler != EventHandlerId::None) {
            EXPECT_EQ(c.property, r.event.property) << c.join;
        }
    }
}

class LinkSdkEvents : public LinkFixture {};

// Every handler only logs: nothing reaches the display, no alert echo, no
// help pause, even with every link established.
TEST_F(LinkSdkEvents, HandlersOnlyLog)
{
    Up(0, 3);
    Up(1, 0x11);
    Up(2, 0x22);
    uint32_t one = 1;
    LumaroPowerEvent(0, kJoinDigital, POWER, &one);
    LumaroAudioEvent(1, kJoinDigital, MUTE, &one);
    LumaroAlertEvent(1, kJoinAnalog, ALERT_CODE, &one);
    LumaroSourceEvent(2, kJoinDigital, SOURCE_SELECT, &one, 3);
    LumaroCustomizationEvent(0, kJoinSerial, NAME, "x");
    const auto t0 = std::chrono::steady_clock::now();
    LumaroHelpEvent(0, kJoinSerial, HELP_MESSAGE, 3, "help");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_TRUE(TakeFrames().empty());
    for (int h = 0; h < 3; ++h)
        EXPECT_TRUE(ReadPeer(h, 20).empty()) << h;
}

// On a control-system link that announced a V2 symbol joins are not
// dispatched at all; V1 joins are looked up (and only logged).
TEST_F(LinkSdkEvents, V2JoinsAreNotDispatched)
{
    TempRoot root;
    root.touch("/root/lnp_debug");
    root.touch("/root/lnp_debug_error");
    ACTIVE_SOCKET_DESC* d = Up(0, 3, true);
    ASSERT_TRUE(d);
    d->RxHierarchyCount = 1;
    d->RxInnermostID = 1;
    testing::internal::CaptureStdout();
    ProcessDigitalMessage(1, 1, d);
    ProcessAnalogMessage(1, 5, d);
    EXPECT_EQ(0, ProcessSerialMessage(1, "x", 1, 3, d));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("V2")) << out;
    EXPECT_EQ(std::string::npos, out.find("LumaroPowerEvent")) << out;

    d->UseV2Symbol = 0;  // the same link speaking V1: dispatched, and logged only
    testing::internal::CaptureStdout();
    ProcessDigitalMessage(5, 1, d);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ProcessDigitalMessage for: V1")) << out;
    EXPECT_NE(std::string::npos, out.find("LumaroPowerEvent POWER: on")) << out;
    EXPECT_TRUE(TakeFrames().empty());
}

// The SDK library speaks the V1 join set to the control system even after a
// V2 symbol.
TEST_F(LinkSdkEvents, FeedbackToTheControlSystemIsV1)
{
    ASSERT_TRUE(Up(0, 0x0001, true));
    uint32_t one = 1;
    EXPECT_EQ(0, LumaroPowerFeedback(0, kJoinDigital, POWER, &one));
    std::string got;
    for (const Bytes& m : ReadPeer(0))
        got += (got.empty() ? "" : "|") + ToHex(m);
    EXPECT_EQ("05 00 06 00 01 03 00 04 00|05 00 06 00 01 03 00 05 80", got);
}

// So do the receiver profile's zone entries: a V2 control system gets the
// receiver's V1 joins, and nothing of the families that only V2 carries.
TEST_F(LinkSdkEvents, ZoneFeedbackToTheControlSystemIsV1)
{
    ASSERT_TRUE(Up(0, 0x0001, true));
    uint32_t one = 1;
    EXPECT_EQ(0, LumaroTunerFeedback(0, kJoinDigital, 332, &one, 3));  // [IPID] / 8: D 100
    EXPECT_EQ(-1, LumaroNumberPadFeedback(0, kJoinDigital, 276, &one, 3));
    EXPECT_EQ(-1, LumaroNavigationFeedback(0, kJoinDigital, 240, &one));
    std::string got;
    for (const Bytes& m : ReadPeer(0))
        got += (got.empty() ? "" : "|") + ToHex(m);
    EXPECT_EQ("05 00 09 00 01 06 20 08 03 00 63 00", got);
}

}  // namespace
