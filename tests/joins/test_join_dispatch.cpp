// The join maps: which handler a received join reaches, with what, or which
// error lines it writes instead.
#include <gtest/gtest.h>

#include <string>

#include "joins/JoinDispatch.h"
#include "joins/PropertyType.h"
#include "tests/joins/JoinTables.h"

namespace {

using H = EventHandlerId;
constexpr uint32_t kCloudHost = 2;

struct Case {
    JoinSet set;
    uint32_t type;
    uint32_t hierarchy;
    uint32_t innermost;
    uint32_t join;
    uint32_t value;  // digital/analog value, or serial flags
    uint32_t host;   // link host for the OV set
    // expected
    H handler;
    uint32_t property;
    uint32_t handedValue;
    uint32_t extra;
    const char* errors;  // all error lines, concatenated; "" for none
};

const Case kCases[] = {
    // V1 digital: on/off rows act on a press only
    {JoinSet::V1, D, 0, 0, 5, 1, 0, H::Power, POWER, 1, 0, ""},
    {JoinSet::V1, D, 0, 0, 5, 0, 0, H::None, 0, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 6, 1, 0, H::Power, POWER, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 6, 2, 0, H::None, 0, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 79, 1, 0, H::None, 0, 0, 0, "Error: V1 ProcessDigitalMessage for Join(79)\r\n"},
    {JoinSet::V1, D, 0, 0, 80, 1, 0, H::Source, SOURCE_SELECT, 1, 1, ""},
    {JoinSet::V1, D, 0, 0, 94, 0, 0, H::Source, SOURCE_SELECT, 0, 15, ""},
    {JoinSet::V1, D, 0, 0, 95, 1, 0, H::None, 0, 0, 0, "Error: V1 ProcessDigitalMessage for Join(95)\r\n"},
    {JoinSet::V1, D, 0, 0, 113, 1, 0, H::Picture, IMAGE_MUTE, 1, 0, ""},
    {JoinSet::V1, D, 0, 0, 114, 1, 0, H::Picture, IMAGE_MUTE, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 116, 1, 0, H::Picture, FREEZE, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 117, 0, 0, H::Picture, COLOR_UP, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 125, 1, 0, H::Audio, VOLUME_UP, 1, 0, ""},
    {JoinSet::V1, D, 0, 0, 128, 1, 0, H::Audio, MUTE, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 129, 2, 0, H::Audio, MUTE_TOGGLE, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 136, 1, 0, H::Picture, BACK_LIGHT_DOWN, 1, 0, ""},
    {JoinSet::V1, D, 0, 0, 137, 1, 0, H::None, 0, 0, 0, "Error: V1 ProcessDigitalMessage for Join(137)\r\n"},
    {JoinSet::V1, D, 0, 0, 200, 1, 0, H::Picture, AV_MUTE, 0, 0, ""},
    {JoinSet::V1, D, 0, 0, 201, 1, 0, H::Picture, AV_MUTE, 1, 0, ""},
    {JoinSet::V1, D, 0, 0, 5117, 1, 0, H::None, 0, 0, 0, "Error: V1 ProcessDigitalMessage for Join(5117)\r\n"},
    // V1 analog: keyed by the join plus one
    {JoinSet::V1, A, 0, 0, 20, 7, 0, H::None, 0, 0, 0, "Error: V1 ProcessAnalogMessage for Join(20)\r\n"},
    {JoinSet::V1, A, 0, 0, 21, 7, 0, H::Alert, ALERT_CODE, 7, 0, ""},
    {JoinSet::V1, A, 0, 0, 30, 9, 0, H::Picture, COLOR_LEVEL, 9, 0, ""},
    {JoinSet::V1, A, 0, 0, 34, 9, 0, H::Picture, BACK_LIGHT_LEVEL, 9, 0, ""},
    {JoinSet::V1, A, 0, 0, 41, 1000, 0, H::Audio, VOLUME_LEVEL, 1000, 0, ""},
    {JoinSet::V1, A, 0, 0, 42, 1000, 0, H::None, 0, 0, 0, "Error: V1 ProcessAnalogMessage for Join(42)\r\n"},
    // V1 serial
    {JoinSet::V1, S, 0, 0, 1, 5, 0, H::Help, HELP_MESSAGE, 0, 5, ""},
    {JoinSet::V1, S, 0, 0, 22, 3, 0, H::Alert, ALERT_MESSAGE, 0, 0, ""},
    {JoinSet::V1, S, 0, 0, 60, 3, 0, H::Customization, NAME, 0, 0, ""},
    {JoinSet::V1, S, 0, 0, 63, 3, 0, H::Customization, DEV_POSITION, 0, 0, ""},
    {JoinSet::V1, S, 0, 0, 64, 3, 0, H::None, 0, 0, 0, "Error: V1 ProcessSerialMessage for Join(64)\r\n"},
    {JoinSet::V1, S, 0, 0, 67, 3, 0, H::Customization, ROOM, 0, 0, ""},
    {JoinSet::V1, S, 0, 0, 80, 3, 0, H::Source, SOURCE_NAME, 0, 1, ""},
    {JoinSet::V1, S, 0, 0, 94, 3, 0, H::Source, SOURCE_NAME, 0, 15, ""},
    {JoinSet::V1, S, 0, 0, 95, 3, 0, H::None, 0, 0, 0, "Error: V1 ProcessSerialMessage for Join(95)\r\n"},
    // V2 digital: addressed by hierarchy count and innermost ID
    {JoinSet::V2, D, 1, 1, 1, 1, 0, H::Power, POWER, 1, 0, ""},
    {JoinSet::V2, D, 1, 1, 2, 1, 0, H::Power, POWER, 0, 0, ""},
    {JoinSet::V2, D, 1, 3, 5, 1, 0, H::Audio, MUTE_TOGGLE, 1, 0, ""},
    {JoinSet::V2, D, 2, 2, 8, 1, 0, H::Picture, AV_MUTE, 1, 0, ""},
    {JoinSet::V2, D, 2, 2, 9, 1, 0, H::Picture, AV_MUTE, 0, 0, ""},
    {JoinSet::V2, D, 2, 3, 11, 1, 0, H::Picture, BACK_LIGHT_DOWN, 1, 0, ""},
    {JoinSet::V2, D, 2, 3, 9, 1, 0, H::None, 0, 0, 0, "Error: V2 ProcessDigitalMessage for Join(9)\r\n"},
    {JoinSet::V2, D, 0, 1, 1, 1, 0, H::None, 0, 0, 0, "Error: V2 ProcessDigitalMessage for Join(1)\r\n"},
    {JoinSet::V2, D, 3, 1, 1, 1, 0, H::None, 0, 0, 0, "Error: V2 ProcessDigitalMessage for Join(1)\r\n"},
    // V2 analog; the source select value is an input number, bounded
    {JoinSet::V2, A, 1, 3, 1, 500, 0, H::Audio, VOLUME_LEVEL, 500, 0, ""},
    {JoinSet::V2, A, 1, 4, 1, 9, 0, H::Alert, ALERT_CODE, 9, 0, ""},
    {JoinSet::V2, A, 2, 1, 2, 3, 0, H::Source, SOURCE_SELECT, 3, 3, ""},
    {JoinSet::V2, A, 2, 1, 2, 15, 0, H::Source, SOURCE_SELECT, 15, 15, ""},
    {JoinSet::V2, A, 2, 1, 2, 16, 0, H::None, 0, 0, 0,
     "Error: input number 16 out of range 1-15 for Join(2)\r\n"
     "Error: V2 ProcessAnalogMessage for Join(2)\r\n"},
    {JoinSet::V2, A, 2, 1, 2, 36, 0, H::None, 0, 0, 0,
     "Error: input number 36 out of range 1-15 for Join(2)\r\n"
     "Error: V2 ProcessAnalogMessage for Join(2)\r\n"},
    {JoinSet::V2, A, 2, 1, 2, 0, 0, H::None, 0, 0, 0,
     "Error: input number 0 out of range 1-15 for Join(2)\r\n"
     "Error: V2 ProcessAnalogMessage for Join(2)\r\n"},
    {JoinSet::V2, A, 2, 3, 5, 77, 0, H::Picture, BACK_LIGHT_LEVEL, 77, 0, ""},
    {JoinSet::V2, A, 2, 3, 6, 77, 0, H::None, 0, 0, 0, "Error: V2 ProcessAnalogMessage for Join(6)\r\n"},
    // V2 serial; the source name's join is its input number, bounded
    {JoinSet::V2, S, 1, 4, 1, 7, 0, H::Help, HELP_MESSAGE, 0, 7, ""},
    {JoinSet::V2, S, 1, 4, 3, 3, 0, H::Alert, ALERT_MESSAGE, 0, 0, ""},
    {JoinSet::V2, S, 1, 6, 1, 3, 0, H::Customization, NAME, 0, 0, ""},
    {JoinSet::V2, S, 1, 6, 5, 3, 0, H::Customization, ROOM, 0, 0, ""},
    {JoinSet::V2, S, 1, 6, 6, 3, 0, H::None, 0, 0, 0, "Error: V2 ProcessSerialMessage for Join(6)\r\n"},
    {JoinSet::V2, S, 2, 4, 20, 3, 0, H::Source, SOURCE_NAME, 0, 20, ""},
    {JoinSet::V2, S, 2, 4, 21, 3, 0, H::None, 0, 0, 0,
     "Error: input number 21 out of range 1-20 for Join(21)\r\n"
     "Error: V2 ProcessSerialMessage for Join(21)\r\n"},
    // OV digital (server-side host)
    {JoinSet::OV, D, 0, 0, 5, 1, 1, H::Power, POWER, 1, 0, ""},
    {JoinSet::OV, D, 0, 0, 6, 0, 1, H::None, 0, 0, 0, ""},
    {JoinSet::OV, D, 0, 0, 5069, 1, 1, H::None, 0, 0, 0,
     "Error: Unknown Join(5069) in OV\r\nError: ProcessDigitalMessage for Join (5069) in OV\r\n"},
    {JoinSet::OV, D, 0, 0, 5070, 1, 1, H::Source, SOURCE_SELECT, 1, 1, ""},
    {JoinSet::OV, D, 0, 0, 5084, 1, 1, H::Source, SOURCE_SELECT, 1, 15, ""},
    {JoinSet::OV, D, 0, 0, 5085, 1, 1, H::None, 0, 0, 0,
     "Error: Unknown Join(5085) in OV\r\nError: ProcessDigitalMessage for Join (5085) in OV\r\n"},
    {JoinSet::OV, D, 0, 0, 113, 1, 1, H::None, 0, 0, 0,
     "Error: Unknown Join(113) in OV\r\nError: ProcessDigitalMessage for Join (113) in OV\r\n"},
    {JoinSet::OV, D, 0, 0, 5103, 1, 1, H::Picture, IMAGE_MUTE, 1, 0, ""},
    {JoinSet::OV, D, 0, 0, 5116, 1, 1, H::Audio, VOLUME_DOWN, 1, 0, ""},
    {JoinSet::OV, D, 0, 0, 5118, 1, 1, H::Audio, MUTE, 0, 0, ""},
    {JoinSet::OV, D, 0, 0, 5126, 0, 1, H::Picture, BACK_LIGHT_DOWN, 0, 0, ""},
    {JoinSet::OV, D, 0, 0, 5190, 1, 1, H::Picture, AV_MUTE, 0, 0, ""},
    {JoinSet::OV, D, 0, 0, 5191, 1, kCloudHost, H::Picture, AV_MUTE, 1, 0, ""},
    // OV analog (cloud host)
    {JoinSet::OV, A, 0, 0, 22, 4, kCloudHost, H::Alert, ALERT_CODE, 4, 0, ""},
    {JoinSet::OV, A, 0, 0, 5001, 4, kCloudHost, H::Picture, COLOR_LEVEL, 4, 0, ""},
    {JoinSet::OV, A, 0, 0, 5005, 4, kCloudHost, H::Picture, BACK_LIGHT_LEVEL, 4, 0, ""},
    {JoinSet::OV, A, 0, 0, 5006, 4, kCloudHost, H::None, 0, 0, 0,
     "Error: Unkown Join(5006) in LNP server\r\n"
     "Error: ProcessAnalogMessage for Join(5006) in LNP server\r\n"},
    {JoinSet::OV, A, 0, 0, 5012, 65535, kCloudHost, H::Audio, VOLUME_LEVEL, 65535, 0, ""},
    {JoinSet::OV, A, 0, 0, 5061, 4, kCloudHost, H::Source, SOURCE_SELECT, 4, 4, ""},
    {JoinSet::OV, A, 0, 0, 5061, 48, kCloudHost, H::None, 0, 0, 0,
     "Error: input number 48 out of range 1-15 for Join(5061)\r\n"
     "Error: ProcessAnalogMessage for Join(5061) in LNP server\r\n"},
    // OV serial
    {JoinSet::OV, S, 0, 0, 1, 9, 1, H::Help, HELP_MESSAGE, 0, 9, ""},
    {JoinSet::OV, S, 0, 0, 5053, 3, 1, H::Customization, DEV_POSITION, 0, 0, ""},
    {JoinSet::OV, S, 0, 0, 5054, 3, 1, H::None, 0, 0, 0,
     "Error: Unknown Join(5054) in LNP server\r\n"
     "Error: ProcessSerialMessage for Join(5054) in LNP server\r\n"},
    {JoinSet::OV, S, 0, 0, 5057, 3, 1, H::Customization, ROOM, 0, 0, ""},
    {JoinSet::OV, S, 0, 0, 5070, 3, 1, H::Source, SOURCE_NAME, 0, 1, ""},
    {JoinSet::OV, S, 0, 0, 5089, 3, 1, H::Source, SOURCE_NAME, 0, 20, ""},
    {JoinSet::OV, S, 0, 0, 5090, 3, 1, H::None, 0, 0, 0,
     "Error: Unknown Join(5090) in LNP server\r\n"
     "Error: ProcessSerialMessage for Join(5090) in LNP server\r\n"},
};

const char* SetName(JoinSet s)
{
    return s == JoinSet::V1 ? "V1" : s == JoinSet::V2 ? "V2" : "OV";
}

TEST(JoinDispatch, MapTable)
{
    const char* text = "txt";
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << SetName(c.set) << " type " << c.type << " h"
                                        << c.hierarchy << " i" << c.innermost << " join "
                                        << c.join << " value " << c.value);
        const JoinRoute r = RouteJoin(c.set, c.type, c.hierarchy, c.innermost, c.join,
                                      c.type == S ? 0 : c.value, c.type == S ? text : nullptr,
                                      c.type == S ? c.value : 0, c.host);
        std::string errors;
        for (const LogLine& l : r.lines)
            if (l.error)
                errors += l.text;
        EXPECT_EQ(std::string(c.errors), errors);
        EXPECT_EQ(errors.empty() ? 0 : -1, r.result);
        EXPECT_EQ(c.handler, r.event.handler);
        if (c.handler == H::None)
            continue;
        EXPECT_EQ(c.set == JoinSet::OV ? c.host : 0u, r.event.host);
        EXPECT_EQ(c.type, r.event.joinType);
        EXPECT_EQ(c.property, r.event.property);
        EXPECT_EQ(c.extra, r.event.extra);
        if (c.type == S) {
            EXPECT_EQ(text, r.event.text);
        } else {
            EXPECT_EQ(c.handedValue, r.event.value);
        }
    }
}

// The information lines name the join set; the V2 digital map traces the
// innermost ID of a one-level address.
TEST(JoinDispatch, InformationLines)
{
    JoinRoute r = RouteJoin(JoinSet::V2, D, 1, 3, 1, 1, nullptr, 0, 0);
    ASSERT_EQ(2u, r.lines.size());
    EXPECT_EQ("ProcessDigitalMessage for: V2\r\n", r.lines[0].text);
    EXPECT_EQ("  InID: 3 ", r.lines[1].text);
    EXPECT_FALSE(r.lines[1].error);

    r = RouteJoin(JoinSet::V1, S, 0, 0, 60, 0, "x", 3, 0);
    ASSERT_EQ(1u, r.lines.size());
    EXPECT_EQ("ProcessSerialMessage for: V1\r\n", r.lines[0].text);

    r = RouteJoin(JoinSet::OV, A, 0, 0, 5012, 1, nullptr, 0, 1);
    EXPECT_TRUE(r.lines.empty());
}

TEST(PropertyType, FamiliesAndGaps)
{
    struct {
        uint32_t code;
        PropertyFamily family;
    } const cases[] = {
        {0, PropertyFamily::Alert},      {3, PropertyFamily::None},
        {21, PropertyFamily::Audio},     {22, PropertyFamily::None},
        {40, PropertyFamily::Help},      {47, PropertyFamily::Lamp},
        {66, PropertyFamily::Network},   {93, PropertyFamily::Picture},
        {94, PropertyFamily::None},      {105, PropertyFamily::Power},
        {125, PropertyFamily::Source},   {126, PropertyFamily::UserInput},
        {130, PropertyFamily::Source},   {131, PropertyFamily::None},
        {143, PropertyFamily::Status},   {183, PropertyFamily::Search},
        {185, PropertyFamily::Media},    {219, PropertyFamily::Menu},
        {246, PropertyFamily::Navigation}, {282, PropertyFamily::NumberPad},
        {303, PropertyFamily::Search},   {336, PropertyFamily::Tuner},
        {337, PropertyFamily::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.family, PropertyFamilyOf(c.code)) << c.code;
    EXPECT_STREQ("SOURCE_NAMING_SUPPORTED", PropertyName(123));
    EXPECT_STREQ("KEYPAD_0", PropertyName(269));
    EXPECT_EQ(nullptr, PropertyName(16));
}

}  // namespace

#include "link/DeviceTypes.h"

namespace {

// The device-type test compares the whole configured name.
TEST(JoinDispatch, DeviceNameTest)
{
    ASSERT_EQ(0, Lumaro_SDK_Init("LMX2 Display"));
    EXPECT_EQ(1, Lumaro_IfDevNameIs("LMX2 Display"));
    EXPECT_EQ(0, Lumaro_IfDevNameIs("LMX2 Displa"));
    EXPECT_EQ(0, Lumaro_IfDevNameIs("LMX2 Display "));
    EXPECT_EQ(0, Lumaro_IfDevNameIs("LMX2 AVR"));
    EXPECT_EQ(0, Lumaro_IfDevNameIs(nullptr));
}

}  // namespace
