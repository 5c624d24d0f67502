// The receiver profile's zone maps: which handler, property and zone a join
// reaches at the edges of every zone, and that the dispatch uses them when
// the device presents itself as the receiver.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/LinkFixture.h"
#include "joins/JoinDispatch.h"
#include "joins/PropertyType.h"
#include "joins/ReceiverZones.h"
#include "link/DeviceTypes.h"
#include "link/LnpDesc.h"
#include "support/TempRoot.h"
#include "tests/joins/JoinTables.h"

namespace {

using H = EventHandlerId;
// Checks the way from a received join to its handler in three steps. LookupZoneJoin turns join
// set, type, container address and join into a handler, property, zone and value, compared with a
// table and without a link. RouteZoneJoin is checked for the log lines it returns with the route.
// The ReceiverDispatch fixture then names the device as the receiver and calls the Process
// functions on a live link, reading stdout for the event lines and TakeFrames for what is sent on.
// The constant below is the result of a join that no map takes.
constexpr int kNoMatch = -1;

// The first five fields are the call and the rest the expected route. A row without a handler has
// its result and the missing handler compared and nothing else: 0 for a known join whose release
// is dropped, -1 for an unknown one.
struct ZoneCase {
    JoinSet set;
    uint32_t type;
    ZoneAddress addr;  // containers, innermost, third, fourth
    uint32_t join;
    uint32_t value;
    // expected; handler None with result 0 is an on/off release
    int result;
    H handler;
    uint32_t property;
    // 0 for the handlers that act on no zone: status, navigation and customization.
    uint32_t zone;
    // The value after mapping, which can differ from the one received: pressing the power off join
    // 2 comes in as 1 and is handed on as 0.
    uint32_t handed;  // value (digital, analog)
    uint32_t extra;   // source or item number
};

ZoneAddress V1Zone(uint32_t id) { return {1, id, 0, 0}; }
// Clears the levels the hierarchy does not have, so a row cannot claim a zone that no container
// gives: with a count of 1 the zone and sub arguments are both dropped, with 3 just the sub.
ZoneAddress V2Zone(uint32_t count, uint32_t id, uint32_t zone, uint32_t sub = 0)
{
    return {count, id, count >= 3 ? zone : 0, count >= 4 ? sub : 0};
}
// An OV join comes without containers; its zone is in the join number.
const ZoneAddress kOv{};

// Some rows traced: V1 ID 8 with join 550 is zone 8 - 5 = 3 and item 550 - 500 = 50. OV serial
// join 3471 is zone 3 and source 471 - 469 = 2, which would make 3469 source 0, so it has no
// match. OV serial 5050 and 5057 go to customization with zone 0, although their thousands would
// give zone 5. A release is dropped for the power off join, but passed on with value 0 for the
// mute toggle and menu items.
const ZoneCase kZoneCases[] = {
    // V1 digital, zone group: IDs 1-5 are zones 1-5
    {JoinSet::V1, D, V1Zone(1), 1, 1, 0, H::ExPower, POWER, 1, 1, 0},
    {JoinSet::V1, D, V1Zone(5), 2, 1, 0, H::ExPower, POWER, 5, 0, 0},
    {JoinSet::V1, D, V1Zone(5), 2, 0, 0, H::None, 0, 0, 0, 0},
    {JoinSet::V1, D, V1Zone(2), 3, 1, 0, H::ExAudio, VOLUME_UP, 2, 1, 0},
    {JoinSet::V1, D, V1Zone(5), 5, 0, 0, H::ExAudio, MUTE_TOGGLE, 5, 0, 0},
    {JoinSet::V1, D, V1Zone(5), 6, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V1, D, V1Zone(0), 1, 1, kNoMatch, H::None, 0, 0, 0, 0},
    // tuner and keypad group: IDs 6-10, zone = ID - 5
    {JoinSet::V1, D, V1Zone(6), 1, 1, 0, H::NumberPad, KEYPAD_1, 1, 1, 0},
    {JoinSet::V1, D, V1Zone(7), 3, 1, 0, H::NumberPad, KEYPAD_3, 2, 1, 0},
    {JoinSet::V1, D, V1Zone(10), 12, 1, 0, H::NumberPad, KEYPAD_CLEAR, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(10), 14, 1, 0, H::Tuner, TUNE_UP_ALT_321, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(10), 18, 1, 0, H::Tuner, CATEGORY_DOWN, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(10), 19, 1, kNoMatch, H::None, 0, 0, 0, 0},
    // media group: IDs 11-15, zone = ID - 10
    {JoinSet::V1, D, V1Zone(11), 1, 1, 0, H::Media, PLAY, 1, 1, 0},
    {JoinSet::V1, D, V1Zone(15), 6, 1, 0, H::Media, FAST_REVERSE, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(15), 7, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V1, D, V1Zone(15), 11, 1, 0, H::Media, THUMBS_DOWN, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(15), 201, 1, 0, H::UserInput, CANCEL_USER_INPUT, 5, 1, 0},
    {JoinSet::V1, D, V1Zone(16), 1, 1, kNoMatch, H::None, 0, 0, 0, 0},
    // menus in every group
    {JoinSet::V1, D, V1Zone(1), 500, 1, 0, H::Menu, MENU_HOME, 1, 1, 0},
    {JoinSet::V1, D, V1Zone(15), 501, 1, 0, H::MenuItem, MENU_SELECT_LIST_ITEM, 5, 1, 1},
    {JoinSet::V1, D, V1Zone(8), 550, 0, 0, H::MenuItem, MENU_SELECT_LIST_ITEM, 3, 0, 50},
    {JoinSet::V1, D, V1Zone(8), 551, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V1, D, V1Zone(12), 580, 1, 0, H::Menu, MENU_BACK, 2, 1, 0},
    {JoinSet::V1, D, {0, 0, 0, 0}, 6, 1, 0, H::Status, GET_POWER_CONSUMPTION, 0, 1, 0},
    {JoinSet::V1, D, {0, 0, 0, 0}, 5, 1, kNoMatch, H::None, 0, 0, 0, 0},
    // V1 analog: the join as received
    {JoinSet::V1, A, V1Zone(1), 1, 9, 0, H::ExSource, SOURCE_SELECT, 1, 9, 0},
    {JoinSet::V1, A, V1Zone(5), 2, 300, 0, H::ExAudio, VOLUME_LEVEL, 5, 300, 0},
    {JoinSet::V1, A, V1Zone(5), 3, 300, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V1, A, V1Zone(6), 1, 4, 0, H::Tuner, BAND_SELECT, 1, 4, 0},
    {JoinSet::V1, A, V1Zone(11), 2, 4, 0, H::Search, 184, 1, 4, 0},
    {JoinSet::V1, A, V1Zone(15), 201, 4, 0, H::UserInput, USER_INPUT_SELECTED, 5, 4, 0},
    {JoinSet::V1, A, V1Zone(16), 201, 4, kNoMatch, H::None, 0, 0, 0, 0},
    // V1 serial
    {JoinSet::V1, S, V1Zone(1), 2, 0, 0, H::ExSource, SOURCE_NAME, 1, 0, 2},
    {JoinSet::V1, S, V1Zone(5), 2, 0, 0, H::ExSource, SOURCE_NAME, 5, 0, 2},
    {JoinSet::V1, S, V1Zone(6), 2, 0, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V1, S, V1Zone(10), 8, 0, 0, H::Tuner, FREQUENCY, 5, 0, 0},
    {JoinSet::V1, S, V1Zone(11), 200, 0, 0, H::Search, LIST_SEARCH_INPUT, 1, 0, 0},
    {JoinSet::V1, S, V1Zone(15), 202, 0, kNoMatch, H::None, 0, 0, 0, 0},
    // V2 digital: the third container is the zone
    {JoinSet::V2, D, V2Zone(3, 1, 1), 1, 1, 0, H::ExPower, POWER, 1, 1, 0},
    {JoinSet::V2, D, V2Zone(3, 1, 5), 2, 1, 0, H::ExPower, POWER, 5, 0, 0},
    {JoinSet::V2, D, V2Zone(3, 1, 5), 3, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, D, V2Zone(3, 3, 2), 3, 1, 0, H::ExAudio, MUTE, 2, 1, 0},
    {JoinSet::V2, D, V2Zone(3, 3, 2), 5, 1, 0, H::ExAudio, MUTE_TOGGLE, 2, 1, 0},
    {JoinSet::V2, D, V2Zone(3, 3, 2), 6, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, D, V2Zone(4, 1, 1, 9), 2, 1, 0, H::Media, PLAY, 1, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 1, 5, 9), 12, 1, 0, H::Media, FAST_REVERSE, 5, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 1, 5, 9), 13, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, D, V2Zone(4, 1, 5, 9), 27, 1, 0, H::Media, SHUFFLE_STATE_ALBUM, 5, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 3, 4, 9), 150, 1, 0, H::MenuItem, MENU_SELECT_LIST_ITEM, 4, 1, 50},
    {JoinSet::V2, D, V2Zone(4, 3, 4, 9), 151, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, D, V2Zone(4, 5, 1, 9), 11, 1, 0, H::NumberPad, KEYPAD_0, 1, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 5, 1, 9), 23, 1, 0, H::NumberPad, KEYPAD_PERIOD, 1, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 6, 3, 9), 9, 1, 0, H::Tuner, 325, 3, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 6, 3, 9), 12, 1, 0, H::Tuner, CATEGORY_DOWN, 3, 1, 0},
    {JoinSet::V2, D, V2Zone(4, 2, 3, 9), 2, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, D, V2Zone(1, 8, 0), 17, 1, 0, H::Navigation, SEARCH_KEY, 0, 1, 0},
    {JoinSet::V2, D, V2Zone(2, 1, 0), 2, 1, 0, H::Status, GET_POWER_CONSUMPTION, 0, 1, 0},
    // V2 analog: source select needs the fourth container 2 and join 2
    {JoinSet::V2, A, V2Zone(3, 3, 5), 1, 70, 0, H::ExAudio, VOLUME_LEVEL, 5, 70, 0},
    {JoinSet::V2, A, V2Zone(4, 1, 2, 2), 2, 3, 0, H::ExSource, SOURCE_SELECT, 2, 3, 0},
    {JoinSet::V2, A, V2Zone(4, 1, 2, 3), 2, 3, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, A, V2Zone(4, 1, 2, 3), 1, 3, 0, H::ExAudio, DECODING_METHOD, 2, 3, 0},
    {JoinSet::V2, A, V2Zone(4, 6, 1, 7), 1, 3, 0, H::Tuner, BAND_SELECT, 1, 3, 0},
    // V2 serial
    {JoinSet::V2, S, V2Zone(4, 4, 3, 2), 1, 0, 0, H::ExSource, SOURCE_NAME, 3, 0, 1},
    {JoinSet::V2, S, V2Zone(4, 4, 3, 2), 70, 0, 0, H::ExSource, SOURCE_NAME, 3, 0, 70},
    {JoinSet::V2, S, V2Zone(4, 4, 3, 2), 71, 0, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::V2, S, V2Zone(4, 4, 3, 9), 1, 0, 0, H::UserInput, USER_INPUT, 3, 0, 0},
    {JoinSet::V2, S, V2Zone(1, 6, 0), 5, 0, 0, H::Customization, ROOM, 0, 0, 0},
    {JoinSet::V2, S, V2Zone(3, 6, 1), 1, 0, kNoMatch, H::None, 0, 0, 0, 0},
    // OV: zone = join / 1000, function = join % 1000
    {JoinSet::OV, D, kOv, 1005, 1, 0, H::ExPower, POWER, 1, 1, 0},
    {JoinSet::OV, D, kOv, 5006, 1, 0, H::ExPower, POWER, 5, 0, 0},
    {JoinSet::OV, D, kOv, 2217, 1, 0, H::ExAudio, MUTE, 2, 1, 0},
    {JoinSet::OV, D, kOv, 217, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::OV, D, kOv, 5147, 1, 0, H::Media, SHUFFLE_STATE_ALBUM, 5, 1, 0},
    {JoinSet::OV, D, kOv, 5148, 1, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::OV, D, kOv, 1219, 0, 0, H::ExAudio, MUTE_TOGGLE, 1, 0, 0},
    {JoinSet::OV, A, kOv, 1149, 8, 0, H::Tuner, BAND_SELECT, 1, 8, 0},
    {JoinSet::OV, A, kOv, 5370, 8, 0, H::ExSource, SOURCE_SELECT, 5, 8, 0},
    {JoinSet::OV, A, kOv, 5371, 8, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::OV, A, kOv, 212, 8, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::OV, S, kOv, 5050, 0, 0, H::Customization, NAME, 0, 0, 0},
    {JoinSet::OV, S, kOv, 5057, 0, 0, H::Customization, ROOM, 0, 0, 0},
    {JoinSet::OV, S, kOv, 3471, 0, 0, H::ExSource, SOURCE_NAME, 3, 0, 2},
    {JoinSet::OV, S, kOv, 3469, 0, kNoMatch, H::None, 0, 0, 0, 0},
    {JoinSet::OV, S, kOv, 1999, 0, 0, H::ExSource, SOURCE_NAME, 1, 0, 530},
};

TEST(ReceiverZones, MapTable)
{
    const char* text = "txt";
    for (const ZoneCase& c : kZoneCases) {
        SCOPED_TRACE(testing::Message()
                     << "set " << static_cast<int>(c.set) << " type " << c.type << " count "
                     << c.addr.hierarchyCount << " id " << c.addr.innermostId << " zone "
                     << c.addr.thirdId << " sub " << c.addr.fourthId << " join " << c.join);
        const JoinRoute r = LookupZoneJoin(c.set, c.type, c.addr, c.join, c.value,
                                           c.type == S ? text : nullptr, 1);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(c.handler, r.event.handler);
        if (c.handler == H::None)
            continue;
        EXPECT_EQ(c.type, r.event.joinType);
        EXPECT_EQ(c.property, r.event.property);
        EXPECT_EQ(c.zone, r.event.zone);
        EXPECT_EQ(c.extra, r.event.extra);
        // The last argument is 1 in each call, yet a V1 or V2 route must name host 0; the OV
        // routes name host 1.
        EXPECT_EQ(c.set == JoinSet::OV ? 1u : 0u, r.event.host);
        // A serial route hands on the text and a digital or analog route the value, so one of the
        // two is compared.
        if (c.type == S) {
            EXPECT_EQ(text, r.event.text);
        } else {
            EXPECT_EQ(c.handed, r.event.value);
        }
    }
}

// Puts the lines into one string with E: or I: in front, so a single comparison covers their text,
// order and level.
std::string Joined(const JoinRoute& r)
{
    std::string s;
    for (const LogLine& l : r.lines)
        s += (l.error ? "E:" : "I:") + l.text;
    return s;
}

// The lines the maps and the dispatch write around a join.
TEST(ReceiverZones, Lines)
{
    // The OV texts vary with type and range and are pinned word for word: digital 217 has no
    // thousands and gets the general error alone, digital 2300 first gets a line with its
    // remainder 300, and analog 999 gets a line of its own for a join below 1000.
    struct {
        JoinSet set;
        uint32_t type;
        ZoneAddress addr;
        uint32_t join;
        const char* lines;
    } const cases[] = {
        {JoinSet::V2, D, V2Zone(3, 1, 4), 1,
         "I:ProcessDigitalMessage for: V2\r\nI:AVR V2 ProcessDigitalMessage: RHC = 3, zone: 4\r\n"},
        {JoinSet::V2, D, V2Zone(4, 2, 4, 9), 2,
         "I:ProcessDigitalMessage for: V2\r\nI:AVR V2 ProcessDigitalMessage: RHC = 4, zone: 4\r\n"
         "E:Error: AVR V2 ProcessDigitalMessage for Join(2)\r\n"},
        {JoinSet::V1, A, V1Zone(16), 1,
         "I:ProcessAnalogMessage for: V1\r\nE:Error: AVR V1 ProcessAnalogMessage for Join(1)\r\n"},
        {JoinSet::OV, D, kOv, 217,
         "I:AVR OV ProcessDigitalMessage - incoming join: 217\r\n"
         "E:Error: AVR OV ProcessDigitalMessage for Join(217)\r\n"},
        {JoinSet::OV, D, kOv, 2300,
         "I:AVR OV ProcessDigitalMessage - incoming join: 2300\r\n"
         "E:AVR OV ProcessDigitalMessage (1000)- unknown join: 2300 rem: 300\r\n"
         "E:Error: AVR OV ProcessDigitalMessage for Join(2300)\r\n"},
        {JoinSet::OV, A, kOv, 999,
         "E:AVR OV ProcessAnalogMessage (1000) < 0 - unknown join: 999\r\n"
         "E:Error: AVR OV ProcessAnalogMessage for Join(999)\r\n"},
        {JoinSet::OV, A, kOv, 1000,
         "E:AVR OV ProcessAnalogMessage (1000) - unknown join: 1000\r\n"
         "E:Error: AVR OV ProcessAnalogMessage for Join(1000)\r\n"},
        {JoinSet::OV, S, kOv, 3469,
         "E:AVR OV ProcessSerialMessage (1000) - unknown join: 3469, rem: 469\r\n"
         "E:Error: AVR OV ProcessSerialMessage for Join(3469)\r\n"},
    };
    // Value 1 and the text "t" are passed for all types alike; just the lines are compared, and
    // the join number labels a failure.
    for (const auto& c : cases)
        EXPECT_EQ(c.lines, Joined(RouteZoneJoin(c.set, c.type, c.addr, c.join, 1, "t", 1)))
            << c.join;
}

// The device presents itself as the receiver for one test, and as the
// display again afterwards.
class ReceiverDispatch : public LinkFixture {
protected:
    // The base fixture is set up first and the receiver name given last, with the files that turn
    // on the log lines already in place.
    void SetUp() override
    {
        LinkFixture::SetUp();
        root.touch("/root/lnp_debug");
        root.touch("/root/lnp_debug_error");
        // Stops the test if the name is not taken, since the display's maps would then answer.
        ASSERT_EQ(0, Lumaro_SDK_Init(kReceiverDeviceName));
    }
    void TearDown() override
    {
        // The device name outlives the test, so it is set back here while the fixture is still up;
        // otherwise later tests would run on the receiver's maps.
        Lumaro_SDK_Init("LMX2 Display");
        LinkFixture::TearDown();
    }
    // As a member it lives until after TearDown, so the temporary root is still in place when the
    // device is initialised again.
    TempRoot root;
};

// A control system's zone 2 power command, addressed to the zone group's
// container 2, reaches the receiver's power handler for zone 2 through the
// real dispatch, and not the display's power join.
TEST_F(ReceiverDispatch, ZoneTwoCommandReachesZoneTwo)
{
    ACTIVE_SOCKET_DESC* d = Up(0, 3);
    ASSERT_TRUE(d);
    // The address is written straight into the descriptor, in place of what an incoming message
    // would bring. One container with innermost ID 2 falls in the V1 group 1 to 5, which makes it
    // zone 2.
    d->RxHierarchyCount = 1;
    d->RxHierarchy[0].ID = 3;
    d->RxInnermostID = 2;
    testing::internal::CaptureStdout();
    ProcessDigitalMessage(1, 1, d);  // zone 2 power on
    ProcessDigitalMessage(5, 1, d);  // the display's power join, zone 2's mute toggle here
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("LumaroExPowerEvent POWER: control value - 1, output: 2"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("LumaroExAudioEvent MUTE_TOGGLE: control value - 1, output: 2"))
        << out;
    // The display's map would have sent join 5 to its power handler, so the absence of this event
    // shows that the receiver's map was used.
    EXPECT_EQ(std::string::npos, out.find("LumaroPowerEvent")) << out;
    // Both commands end in the handlers; no frame goes out for them.
    EXPECT_TRUE(TakeFrames().empty());
}

// A customization join of the receiver's V2 serial map reaches the display
// as its serial join 5050, as on the display profile.
TEST_F(ReceiverDispatch, CustomizationReachesTheDisplay)
{
    ACTIVE_SOCKET_DESC* d = Up(0, 3, true);
    ASSERT_TRUE(d);
    d->RxHierarchyCount = 1;
    d->RxHierarchy[0].ID = 3;
    // With one container, innermost ID 6 selects customization on V2; no zone is involved.
    d->RxInnermostID = 6;
    ProcessSerialMessage(1, "AB", 2, 3, d);
    const std::vector<Bytes> frames = TakeFrames();
    // An assertion, as the next line reads the first frame.
    ASSERT_EQ(1u, frames.size());
    // 13 B9 is 5049, the join 5050 minus one, high byte first; 41 42 is the text AB.
    EXPECT_EQ("05 00 09 00 03 06 15 13 B9 03 41 42", ToHex(frames[0]));
}

// A server-side host's OV join for zone 3 reaches zone 3 with the link's host.
TEST_F(ReceiverDispatch, OvJoinCarriesZoneAndHost)
{
    // No container address is filled in below, since an OV join brings its zone along.
    ACTIVE_SOCKET_DESC* d = Up(1, 0x11);
    ASSERT_TRUE(d);
    testing::internal::CaptureStdout();
    // 3212 splits into zone 3212 / 1000 = 3 and function 212, the volume level.
    ProcessAnalogMessage(3212, 40, d);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("LumaroExAudioEvent VOLUME_LEVEL: control value - 40, output: 3"))
        << out;
    EXPECT_TRUE(TakeFrames().empty());
}

}  // namespace
