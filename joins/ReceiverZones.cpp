/*
 * Translates a join received from a control system or server-side host into a handler call for one
 * receiver zone. The exported functions fix the join set and type and call RunZoneMap, which reads
 * the container address from the socket, has LookupZoneJoin build a JoinRoute, writes its lines
 * and invokes its event. The lookup takes the first row that fits address and join, and
 * FillZoneEvent derives property, value, extra and zone from that row. RouteZoneJoin uses the same
 * lookup but adds its own lines and returns the route without invoking anything. The row tables
 * are constant, and their property ranges rely on consecutive codes.
 */
#include "joins/ReceiverZones.h"

#include "joins/LinkAccess.h"
#include "joins/PropertyType.h"
#include "joins/RowTable.h"

namespace {

using H = EventHandlerId;

// How a row turns the received value into the handler's value.
enum ZoneValue : uint8_t {
    // For zOn and zOff a press is the value 1 exactly; anything else counts as a release and calls
    // no handler.
    zOn,     // digital, acts on a press only, hands 1
    zOff,    // digital, acts on a press only, hands 0
    // Unlike the two above, a release still reaches the handler, with 0.
    zPress,  // digital press/release: 1 on a press, else 0
    zLevel,  // analog value as received
    zText,   // serial text
};

// How a row fills the handler's extra argument (source or item number).
enum ZoneExtra : uint8_t {
    xNone,
    xFixed,  // the row's base
    xJoin,   // the join (OV: its remainder) minus the row's base
};

// Also stands in rows with fewer than four containers, where there is no fourth ID to compare.
constexpr uint8_t kAnySub = 0xFF;   // V2: any fourth container
// Kept in the row's count field, which holds no container count in the OV tables.
constexpr uint8_t kWholeJoin = 0xFE;  // OV: the row is keyed by the whole join

// One join or join range with the handler it calls. The set decides which fields are read: V1 and
// V2 compare containers, OV only the join.
struct ZoneRow {
    uint8_t count;       // V1, V2: containers around the join
    // A V1 range covers the five zones of a family; V2 rows name a single ID.
    uint8_t idLo, idHi;  // V1, V2: innermost ID range
    uint8_t sub;         // V2 with four containers: the fourth container's ID
    uint16_t first, last;  // join; OV: join modulo 1000
    // With first 7, last 17 and step 2, joins 7, 9 and 11 give the property plus 0, 1 and 2, while
    // join 8 does not match.
    uint8_t step;        // 0: one property for the range; else each step-th join the next code
    uint32_t property;   // the code of the first join
    H handler;
    ZoneValue value;
    ZoneExtra extra;
    // For xJoin it is one below the number-1 join, so join 503 with base 500 is item 3.
    uint16_t base;
};

// V1 rows: count 1, an innermost ID range.
#define G1(lo, hi, f, l, st, p, h, v) {1, lo, hi, kAnySub, f, l, st, p, h, v, xNone, 0}
// V2 rows: container count, innermost ID, fourth container.
#define V2R(c, id, sub, f, l, st, p, h, v) {c, id, id, sub, f, l, st, p, h, v, xNone, 0}
// OV rows: join remainder.
#define OVR(f, l, st, p, h, v) {0, 0, 0, kAnySub, f, l, st, p, h, v, xNone, 0}

// The innermost ID holds family and zone: 1 to 5, 6 to 10 and 11 to 15. The menu rows take all
// fifteen, so a menu join works from any family. The first row has no container, and AddressInRow
// ignores its ID range.
const ZoneRow kV1Digital[] = {
    {0, 0, 255, kAnySub, 6, 6, 0, GET_POWER_CONSUMPTION, H::Status, zPress, xNone, 0},
    G1(1, 5, 1, 1, 0, POWER, H::ExPower, zOn),
    G1(1, 5, 2, 2, 0, POWER, H::ExPower, zOff),
    G1(1, 5, 3, 4, 1, VOLUME_UP, H::ExAudio, zPress),
    G1(1, 5, 5, 5, 0, MUTE_TOGGLE, H::ExAudio, zPress),
    G1(6, 10, 1, 9, 1, KEYPAD_1, H::NumberPad, zPress),
    G1(6, 10, 10, 12, 1, KEYPAD_0, H::NumberPad, zPress),
    G1(6, 10, 13, 16, 1, TUNE_UP, H::Tuner, zPress),  // 320, 321, 322, 323
    G1(6, 10, 17, 18, 1, CATEGORY_UP, H::Tuner, zPress),
    G1(11, 15, 1, 6, 1, PLAY, H::Media, zPress),
    G1(11, 15, 10, 11, 1, THUMBS_UP, H::Media, zPress),
    G1(11, 15, 201, 201, 0, CANCEL_USER_INPUT, H::UserInput, zPress),
    G1(1, 15, 500, 500, 0, MENU_HOME, H::Menu, zPress),
    {1, 1, 15, kAnySub, 501, 550, 0, MENU_SELECT_LIST_ITEM, H::MenuItem, zPress, xJoin, 500},
    G1(1, 15, 580, 580, 0, MENU_BACK, H::Menu, zPress),
};

// Steps of 2 pick out alternate joins: in the media block 2, 4 and 6 give PLAY plus 0, 1 and 2,
// and join 3 is unknown.
const ZoneRow kV2Digital[] = {
    V2R(1, 8, kAnySub, 2, 5, 1, ARROW_UP, H::Navigation, zPress),
    V2R(1, 8, kAnySub, 7, 17, 2, SELECT_KEY, H::Navigation, zPress),
    V2R(2, 1, kAnySub, 2, 2, 0, GET_POWER_CONSUMPTION, H::Status, zPress),
    V2R(3, 1, kAnySub, 1, 1, 0, POWER, H::ExPower, zOn),
    V2R(3, 1, kAnySub, 2, 2, 0, POWER, H::ExPower, zOff),
    V2R(3, 3, kAnySub, 1, 2, 1, VOLUME_UP, H::ExAudio, zPress),
    V2R(3, 3, kAnySub, 3, 3, 0, MUTE, H::ExAudio, zOn),
    V2R(3, 3, kAnySub, 4, 4, 0, MUTE, H::ExAudio, zOff),
    V2R(3, 3, kAnySub, 5, 5, 0, MUTE_TOGGLE, H::ExAudio, zPress),
    V2R(4, 1, kAnySub, 2, 12, 2, PLAY, H::Media, zPress),
    V2R(4, 1, kAnySub, 14, 15, 1, THUMBS_UP, H::Media, zPress),
    V2R(4, 1, kAnySub, 17, 21, 2, REPEAT_STATE_OFF, H::Media, zPress),
    V2R(4, 1, kAnySub, 23, 27, 2, SHUFFLE_STATE_OFF, H::Media, zPress),
    V2R(4, 3, kAnySub, 2, 2, 0, MENU_HOME, H::Menu, zPress),
    V2R(4, 3, kAnySub, 4, 4, 0, MENU_BACK, H::Menu, zPress),
    {4, 3, 3, kAnySub, 101, 150, 0, MENU_SELECT_LIST_ITEM, H::MenuItem, zPress, xJoin, 100},
    V2R(4, 4, kAnySub, 2, 2, 0, CANCEL_USER_INPUT, H::UserInput, zPress),
    V2R(4, 5, kAnySub, 2, 11, 1, KEYPAD_1, H::NumberPad, zPress),
    V2R(4, 5, kAnySub, 13, 23, 2, KEYPAD_ENTER, H::NumberPad, zPress),
    V2R(4, 6, kAnySub, 2, 3, 1, TUNE_UP, H::Tuner, zPress),
    V2R(4, 6, kAnySub, 5, 6, 1, PRESET_UP, H::Tuner, zPress),
    V2R(4, 6, kAnySub, 8, 9, 1, 324, H::Tuner, zPress),
    V2R(4, 6, kAnySub, 11, 12, 1, CATEGORY_UP, H::Tuner, zPress),
};

// One row spans repeat and shuffle: join remainder 145 gives REPEAT_STATE_OFF + 3, the first
// shuffle code. The six codes must stay consecutive for this.
const ZoneRow kOvDigital[] = {
    OVR(5, 5, 0, POWER, H::ExPower, zOn),
    OVR(6, 6, 0, POWER, H::ExPower, zOff),
    OVR(140, 141, 1, PLAY, H::Media, zPress),
    OVR(142, 147, 1, REPEAT_STATE_OFF, H::Media, zPress),  // repeat 168-170, shuffle 171-173
    OVR(215, 216, 1, VOLUME_UP, H::ExAudio, zPress),
    OVR(217, 217, 0, MUTE, H::ExAudio, zOn),
    OVR(218, 218, 0, MUTE, H::ExAudio, zOff),
    OVR(219, 219, 0, MUTE_TOGGLE, H::ExAudio, zPress),
};

const ZoneRow kV1Analog[] = {
    {1, 1, 5, kAnySub, 1, 1, 0, SOURCE_SELECT, H::ExSource, zLevel, xFixed, 0},
    G1(1, 5, 2, 2, 0, VOLUME_LEVEL, H::ExAudio, zLevel),
    G1(1, 5, 5, 5, 0, DECODING_METHOD, H::ExAudio, zLevel),
    G1(6, 10, 1, 1, 0, BAND_SELECT, H::Tuner, zLevel),
    G1(11, 15, 1, 2, 1, 183, H::Search, zLevel),
    G1(11, 15, 200, 200, 0, CURRENT_SEARCH_METHOD, H::Search, zLevel),
    G1(11, 15, 201, 201, 0, USER_INPUT_SELECTED, H::UserInput, zLevel),
};

// Innermost ID 1 occurs in several blocks, so the fourth container tells them apart: 2 selects a
// source, 3 the decoding method.
const ZoneRow kV2Analog[] = {
    V2R(3, 3, kAnySub, 1, 1, 0, VOLUME_LEVEL, H::ExAudio, zLevel),
    {4, 1, 1, 2, 2, 2, 0, SOURCE_SELECT, H::ExSource, zLevel, xFixed, 0},
    V2R(4, 1, 3, 1, 1, 0, DECODING_METHOD, H::ExAudio, zLevel),
    V2R(4, 3, kAnySub, 3, 3, 0, CURRENT_SEARCH_METHOD, H::Search, zLevel),
    V2R(4, 4, kAnySub, 1, 1, 0, USER_INPUT_SELECTED, H::UserInput, zLevel),
    V2R(4, 6, kAnySub, 1, 1, 0, BAND_SELECT, H::Tuner, zLevel),
};

const ZoneRow kOvAnalog[] = {
    OVR(149, 149, 0, BAND_SELECT, H::Tuner, zLevel),
    OVR(150, 150, 0, DECODING_METHOD, H::ExAudio, zLevel),
    OVR(212, 212, 0, VOLUME_LEVEL, H::ExAudio, zLevel),
    {0, 0, 0, kAnySub, 370, 370, 0, SOURCE_SELECT, H::ExSource, zLevel, xFixed, 0},
};

// The source name's extra is the fixed 2, whatever zone it comes from.
const ZoneRow kV1Serial[] = {
    {1, 1, 5, kAnySub, 2, 2, 0, SOURCE_NAME, H::ExSource, zText, xFixed, 2},
    G1(6, 10, 8, 8, 0, FREQUENCY, H::Tuner, zText),
    G1(11, 15, 200, 200, 0, LIST_SEARCH_INPUT, H::Search, zText),
    G1(11, 15, 201, 201, 0, USER_INPUT, H::UserInput, zText),
};

// Under innermost ID 4, join 1 is user input when the fourth container is 9, and the name of
// source 1 when it is 2.
const ZoneRow kV2Serial[] = {
    V2R(1, 6, kAnySub, 1, 5, 1, NAME, H::Customization, zText),
    V2R(4, 3, kAnySub, 3, 3, 0, LIST_SEARCH_INPUT, H::Search, zText),
    V2R(4, 4, 9, 1, 1, 0, USER_INPUT, H::UserInput, zText),
    {4, 4, 4, 2, 1, 70, 0, SOURCE_NAME, H::ExSource, zText, xJoin, 0},
    V2R(4, 6, kAnySub, 1, 1, 0, FREQUENCY, H::Tuner, zText),
};

// The whole-join rows match 5050 but not 6050, which a remainder of 50 would also accept. Source
// names use the remainder: join 2476 is source 476 - 469 = 7 in zone 2.
const ZoneRow kOvSerial[] = {
    {kWholeJoin, 0, 0, kAnySub, 5050, 5053, 1, NAME, H::Customization, zText, xNone, 0},
    {kWholeJoin, 0, 0, kAnySub, 5057, 5057, 0, ROOM, H::Customization, zText, xNone, 0},
    {0, 0, 0, kAnySub, 470, 999, 0, SOURCE_NAME, H::ExSource, zText, xJoin, 469},
};

#undef G1
#undef V2R
#undef OVR

using ZoneMap = RowTable<ZoneRow>;

// The join type indexes the inner array unchecked; LookupZoneJoin has refused types above
// kJoinSerial by then.
ZoneMap MapFor(JoinSet set, uint32_t joinType)
{
    // Rows follow JoinSet in the order V1, V2, OV, and columns the join types digital, analog,
    // serial. Either enumeration out of step would select the wrong map.
    static const ZoneMap kMaps[3][3] = {
        {MakeRowTable(kV1Digital), MakeRowTable(kV1Analog), MakeRowTable(kV1Serial)},
        {MakeRowTable(kV2Digital), MakeRowTable(kV2Analog), MakeRowTable(kV2Serial)},
        {MakeRowTable(kOvDigital), MakeRowTable(kOvAnalog), MakeRowTable(kOvSerial)},
    };
    return kMaps[static_cast<int>(set)][joinType];
}

// The range test comes first so that the unsigned subtraction cannot wrap, and step 0 is handled
// before the modulo, which would otherwise divide by zero.
bool JoinInRow(const ZoneRow& r, uint32_t key)
{
    if (key < r.first || key > r.last)
        return false;
    return r.step == 0 || (key - r.first) % r.step == 0;
}

// Tells whether the containers fit the row.
bool AddressInRow(const ZoneRow& r, JoinSet set, const ZoneAddress& a)
{
    // Has to return before the count comparison, because an OV row's count may be the kWholeJoin
    // mark.
    if (set == JoinSet::OV)
        return true;
    if (r.count != a.hierarchyCount)
        return false;
    if (a.innermostId < r.idLo || a.innermostId > r.idHi)
        return r.count == 0;  // no container: the innermost ID says nothing
    // The rows that name a fourth ID all have a count of 4, so the ID read here belongs to the
    // address.
    return r.sub == kAnySub || a.fourthId == r.sub;
}

// Returns the first fitting row, or null. Join 3212 on the OV side is looked up as 212, unless the
// row asks for the whole join.
const ZoneRow* FindZoneRow(JoinSet set, uint32_t joinType, const ZoneAddress& a, uint32_t join)
{
    for (const ZoneRow& r : MapFor(set, joinType)) {
        const bool whole = set == JoinSet::OV && r.count == kWholeJoin;
        const uint32_t key = set == JoinSet::OV && !whole ? join % 1000 : join;
        if (AddressInRow(r, set, a) && JoinInRow(r, key))
            return &r;
    }
    return nullptr;
}

// The zone a join addresses; 0 where its family has none.
uint32_t ZoneOf(JoinSet set, const ZoneRow& r, const ZoneAddress& a, uint32_t join)
{
    switch (set) {
    case JoinSet::V1:
        // Removes the family offset: innermost IDs 2, 7 and 12 all give zone 2. Matched
        // one-container rows start at ID 1 or higher, so the subtraction does not wrap.
        return a.hierarchyCount == 1 ? (a.innermostId - 1) % 5 + 1 : 0;
    case JoinSet::V2:
        // Device-wide V2 joins have one or two containers and thus no zone. The third ID is passed
        // on without a range check.
        return a.hierarchyCount >= 3 ? a.thirdId : 0;
    case JoinSet::OV:
        // Join 3212 gives zone 3. A whole join such as 5050 would read as zone 5, so it is
        // excluded.
        return r.count == kWholeJoin ? 0 : join / 1000;
    }
    return 0;
}

// Fills the handler call of a matched row; false for the release of an
// on/off row, which does nothing.
bool FillZoneEvent(JoinSet set, const ZoneRow& r, const ZoneAddress& a, uint32_t join,
                   uint32_t value, const char* text, JoinEvent& ev)
{
    // Must form the key just as FindZoneRow did, or property and extra would be computed from a
    // join the row did not match.
    const bool whole = set == JoinSet::OV && r.count == kWholeJoin;
    const uint32_t key = set == JoinSet::OV && !whole ? join % 1000 : join;
    // V2 navigation join 11 in the row from 7 with step 2 gives SELECT_KEY + 2.
    ev.property = r.step ? r.property + (key - r.first) / r.step : r.property;
    switch (r.value) {
    case zOn:
    case zOff:
        // Leaves before the handler, extra and zone are set; LookupZoneJoin then sets the handler
        // to None.
        if (value != 1)
            return false;
        ev.value = r.value == zOn ? 1 : 0;
        break;
    case zPress:
        ev.value = value == 1 ? 1 : 0;
        break;
    case zLevel:
        ev.value = value;
        break;
    case zText:
        // The event's text is thus never null for a serial row.
        ev.text = text ? text : "";
        break;
    }
    // The xJoin rows all start above their base, so the difference is at least 1.
    ev.extra = r.extra == xFixed ? r.base : r.extra == xJoin ? key - r.base : 0;
    ev.zone = ZoneOf(set, r, a, join);
    ev.handler = r.handler;
    return true;
}

// The OV maps' own lines for a join below 1000 (null: none) and for an
// unknown function, per join type.
struct OvLines {
    // Has three cases: null lets a join below 1000 go on to the lookup, an empty text refuses it
    // without a line, and any other text refuses it with that line.
    const char* below;
    const char* unknown;  // with the join and, where it has a second %u, the remainder
};

// Indexed by join type. Only serial has a null first entry, so serial join 475 is still looked up
// and gives source 6 with zone 0.
const OvLines kOvLines[] = {
    {"", "AVR OV ProcessDigitalMessage (1000)- unknown join: %u rem: %u\r\n"},
    {"AVR OV ProcessAnalogMessage (1000) < 0 - unknown join: %u\r\n",
     "AVR OV ProcessAnalogMessage (1000) - unknown join: %u\r\n"},
    {nullptr, "AVR OV ProcessSerialMessage (1000) - unknown join: %u, rem: %u\r\n"},
};

// The map's lines before the lookup; false when the join is refused before it.
bool LeadingLines(JoinSet set, uint32_t joinType, const ZoneAddress& a, uint32_t join,
                  JoinRoute& route)
{
    // Written for addresses deep enough to hold a zone, whether or not a row matches later.
    if (set == JoinSet::V2 && joinType == kJoinDigital &&
        (a.hierarchyCount == 3 || a.hierarchyCount == 4))
        route.lines.push_back({false, FormatJoinLine("AVR V2 ProcessDigitalMessage: RHC = %u, "
                                                     "zone: %u\r\n",
                                                     a.hierarchyCount, a.thirdId)});
    if (set != JoinSet::OV)
        return true;
    // Added before the test for 1000, so a refused digital join is still recorded.
    if (joinType == kJoinDigital)
        route.lines.push_back(
            {false, FormatJoinLine("AVR OV ProcessDigitalMessage - incoming join: %u\r\n", join)});
    const char* below = kOvLines[joinType].below;
    if (join >= 1000 || !below)
        return true;
    if (*below)
        route.lines.push_back({true, FormatJoinLine(below, join)});
    // The route keeps the result of -1 that LookupZoneJoin gave it.
    return false;
}

}  // namespace

// A null socket yields the default address instead of being read.
ZoneAddress ZoneAddressOf(const ACTIVE_SOCKET_DESC* desc)
{
    ZoneAddress a;
    if (!desc)
        return a;
    a.hierarchyCount = JoinsRxHierarchyCount(desc);
    a.innermostId = JoinsRxInnermostId(desc);
    // Container indexes count from 0, so 2 and 3 are the third and fourth. Both are read at any
    // depth; the lookup uses them only when the count says they exist.
    a.thirdId = JoinsRxContainerId(desc, 2);
    a.fourthId = JoinsRxContainerId(desc, 3);
    return a;
}

// Builds the complete route without writing a line or calling a handler. The result is 0 as soon
// as a row matches, even if the event then calls nothing.
JoinRoute LookupZoneJoin(JoinSet set, uint32_t joinType, const ZoneAddress& addr, uint32_t join,
                         uint32_t value, const char* text, uint32_t host)
{
    JoinRoute route;
    route.result = -1;
    // Protects the later indexing of kMaps and kOvLines by join type.
    if (joinType > kJoinSerial)
        return route;
    route.event.joinType = joinType;
    route.event.host = set == JoinSet::OV ? host : 0;
    if (!LeadingLines(set, joinType, addr, join, route))
        return route;
    const ZoneRow* row = FindZoneRow(set, joinType, addr, join);
    // An unknown V1 or V2 join adds no line here; only the OV maps have a text for it.
    if (!row) {
        if (set == JoinSet::OV)
            route.lines.push_back(
                {true, FormatJoinLine(kOvLines[joinType].unknown, join, join % 1000)});
        return route;
    }
    route.result = 0;
    // The release of an on/off join is a known join with nothing to do: result 0, but no handler.
    if (!FillZoneEvent(set, *row, addr, join, value, text, route.event))
        route.event.handler = EventHandlerId::None;
    return route;
}

// Wraps LookupZoneJoin with an opening and a closing line. Acting on the route is left to the
// caller.
JoinRoute RouteZoneJoin(JoinSet set, uint32_t joinType, const ZoneAddress& addr, uint32_t join,
                        uint32_t value, const char* text, uint32_t host)
{
    // Returns a route without lines, before the type is used to find an entry name.
    if (joinType > kJoinSerial) {
        JoinRoute none;
        none.result = -1;
        return none;
    }
    // Must follow the order of JoinSet, like the rows of kMaps.
    static const char* const kSetNames[] = {"V1", "V2", "OV"};
    const char* setName = kSetNames[static_cast<int>(set)];
    const char* entry = JoinEntryName(joinType);
    JoinRoute route = LookupZoneJoin(set, joinType, addr, join, value, text, host);
    // The lookup has already added its lines, so this one goes in at the front to be read first.
    if (set != JoinSet::OV)
        route.lines.insert(route.lines.begin(),
                           {false, FormatJoinLine("%s for: %s\r\n", entry, setName)});
    // An unknown OV join gets this line after the map's own one.
    if (route.result != 0)
        route.lines.push_back(
            {true, FormatJoinLine("Error: AVR %s %s for Join(%u)\r\n", setName, entry, join)});
    return route;
}

namespace {

// Carries a route out. A null socket gives the default address and host 0.
int RunZoneMap(JoinSet set, uint32_t joinType, uint32_t join, uint32_t value, const char* text,
               ACTIVE_SOCKET_DESC* desc)
{
    const uint32_t host =
        set == JoinSet::OV && desc ? static_cast<uint32_t>(Lumaro_SocketOwnerType(desc)) : 0;
    const JoinRoute route =
        LookupZoneJoin(set, joinType, ZoneAddressOf(desc), join, value, text, host);
    // Written first, so that the map's lines stand ahead of whatever the handler logs.
    EmitJoinLines(route.lines);
    // Called without testing the result, so a route without a match depends on the handler value
    // its event started with.
    InvokeJoinEvent(route.event);
    // Tells whether the join was known, not what the handler made of it.
    return route.result;
}

}  // namespace

// Join 3 with innermost ID 2 and one container is VOLUME_UP for zone 2.
int AVR_proc_controlsys_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V1, kJoinDigital, join, value, nullptr, desc);
}

// The same join number means something else here: join 3 in a three-container address with
// innermost ID 3 sets MUTE on, and the third container gives the zone.
int AVR_proc_controlsys_digital2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V2, kJoinDigital, join, value, nullptr, desc);
}

// Join 3217 with value 1 sets MUTE to 1 in zone 3; its release returns 0 and calls nothing.
int AVR_proc_orvane_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::OV, kJoinDigital, join, value, nullptr, desc);
}

int AVR_proc_controlsys_analog(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V1, kJoinAnalog, join, value, nullptr, desc);
}

int AVR_proc_controlsys_analog2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V2, kJoinAnalog, join, value, nullptr, desc);
}

// Join 2212 sets the level of zone 2, while a plain 212 is refused with -1.
int AVR_proc_orvane_analog(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::OV, kJoinAnalog, join, value, nullptr, desc);
}

// Serial rows take their value from the text alone, so the numeric value is passed as 0.
int AVR_proc_controlsys_serial(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V1, kJoinSerial, join, 0, text, desc);
}

int AVR_proc_controlsys_serial2(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::V2, kJoinSerial, join, 0, text, desc);
}

int AVR_proc_orvane_serial(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc)
{
    return RunZoneMap(JoinSet::OV, kJoinSerial, join, 0, text, desc);
}
