#include "joins/JoinDispatch.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "joins/BuildVariant.h"
#include "joins/ControlEvents.h"
#include "joins/LinkAccess.h"
#include "joins/PropertyType.h"
#include "joins/ReceiverZones.h"
#include "joins/RowTable.h"
#include "link/LumanetHandlers.h"

namespace {

// How a map row turns the received value into the handler's arguments.
enum RowKind : uint8_t {
    kOn,           // digital, acts on a press only, hands 1
    kOff,          // digital, acts on a press only, hands 0
    kPress,        // digital press/release: 1 on a press, else 0
    kSelect,       // digital source select: press/release, input = join - base
    kLevel,        // analog value as received
    kLevelSelect,  // analog source select: the value is the input number
    kText,         // serial text
    kHelpText,     // serial text with the serial flags
    kName,         // serial source name, input = join - base
};

constexpr uint8_t kAny = 0;  // V1 and OV rows have no address

struct MapRow {
    uint8_t hierarchy;  // V2 only
    uint8_t innermost;  // V2 only
    uint32_t first;
    uint32_t last;
    uint32_t property;
    RowKind kind;
    uint32_t inputBase;
};

#define ONE(j, p, k) {kAny, kAny, j, j, p, k, 0}

const MapRow kV1Digital[] = {
    ONE(5, POWER, kOn),
    ONE(6, POWER, kOff),
    {kAny, kAny, 80, 94, SOURCE_SELECT, kSelect, 79},
    ONE(113, IMAGE_MUTE, kOn),
    ONE(114, IMAGE_MUTE, kOff),
    ONE(115, FREEZE, kOn),
    ONE(116, FREEZE, kOff),
    ONE(117, COLOR_UP, kPress),
    ONE(118, COLOR_DOWN, kPress),
    ONE(119, BRIGHTNESS_UP, kPress),
    ONE(120, BRIGHTNESS_DOWN, kPress),
    ONE(121, CONTRAST_UP, kPress),
    ONE(122, CONTRAST_DOWN, kPress),
    ONE(123, SHARPNESS_UP, kPress),
    ONE(124, SHARPNESS_DOWN, kPress),
    ONE(125, VOLUME_UP, kPress),
    ONE(126, VOLUME_DOWN, kPress),
    ONE(127, MUTE, kOn),
    ONE(128, MUTE, kOff),
    ONE(129, MUTE_TOGGLE, kPress),
    ONE(135, BACK_LIGHT_UP, kPress),
    ONE(136, BACK_LIGHT_DOWN, kPress),
    ONE(200, AV_MUTE, kOff),
    ONE(201, AV_MUTE, kOn),
};

// Keyed by the lookup key (see RouteJoin), not by the received join.
const MapRow kV1Analog[] = {
    ONE(22, ALERT_CODE, kLevel),
    ONE(31, COLOR_LEVEL, kLevel),
    ONE(32, BRIGHTNESS_LEVEL, kLevel),
    ONE(33, CONTRAST_LEVEL, kLevel),
    ONE(34, SHARPNESS_LEVEL, kLevel),
    ONE(35, BACK_LIGHT_LEVEL, kLevel),
    ONE(42, VOLUME_LEVEL, kLevel),
};

const MapRow kV1Serial[] = {
    ONE(1, HELP_MESSAGE, kHelpText),
    ONE(22, ALERT_MESSAGE, kText),
    ONE(60, NAME, kText),
    ONE(61, ASSIGNED_TO, kText),
    ONE(62, LOCATION, kText),
    ONE(63, DEV_POSITION, kText),
    ONE(67, ROOM, kText),
    {kAny, kAny, 80, 94, SOURCE_NAME, kName, 79},
};

#define V2(h, i, j, p, k) {h, i, j, j, p, k, 0}

const MapRow kV2Digital[] = {
    V2(1, 1, 1, POWER, kOn),
    V2(1, 1, 2, POWER, kOff),
    V2(1, 3, 1, VOLUME_UP, kPress),
    V2(1, 3, 2, VOLUME_DOWN, kPress),
    V2(1, 3, 3, MUTE, kOn),
    V2(1, 3, 4, MUTE, kOff),
    V2(1, 3, 5, MUTE_TOGGLE, kPress),
    V2(2, 2, 2, IMAGE_MUTE, kOn),
    V2(2, 2, 3, IMAGE_MUTE, kOff),
    V2(2, 2, 5, FREEZE, kOn),
    V2(2, 2, 6, FREEZE, kOff),
    V2(2, 2, 8, AV_MUTE, kOn),
    V2(2, 2, 9, AV_MUTE, kOff),
    V2(2, 3, 1, COLOR_UP, kPress),
    V2(2, 3, 2, COLOR_DOWN, kPress),
    V2(2, 3, 3, BRIGHTNESS_UP, kPress),
    V2(2, 3, 4, BRIGHTNESS_DOWN, kPress),
    V2(2, 3, 5, CONTRAST_UP, kPress),
    V2(2, 3, 6, CONTRAST_DOWN, kPress),
    V2(2, 3, 7, SHARPNESS_UP, kPress),
    V2(2, 3, 8, SHARPNESS_DOWN, kPress),
    V2(2, 3, 10, BACK_LIGHT_UP, kPress),
    V2(2, 3, 11, BACK_LIGHT_DOWN, kPress),
};

const MapRow kV2Analog[] = {
    V2(1, 3, 1, VOLUME_LEVEL, kLevel),
    V2(1, 4, 1, ALERT_CODE, kLevel),
    V2(2, 1, 2, SOURCE_SELECT, kLevelSelect),
    V2(2, 3, 1, COLOR_LEVEL, kLevel),
    V2(2, 3, 2, BRIGHTNESS_LEVEL, kLevel),
    V2(2, 3, 3, CONTRAST_LEVEL, kLevel),
    V2(2, 3, 4, SHARPNESS_LEVEL, kLevel),
    V2(2, 3, 5, BACK_LIGHT_LEVEL, kLevel),
};

const MapRow kV2Serial[] = {
    V2(1, 4, 1, HELP_MESSAGE, kHelpText),
    V2(1, 4, 3, ALERT_MESSAGE, kText),
    V2(1, 6, 1, NAME, kText),
    V2(1, 6, 2, ASSIGNED_TO, kText),
    V2(1, 6, 3, LOCATION, kText),
    V2(1, 6, 4, DEV_POSITION, kText),
    V2(1, 6, 5, ROOM, kText),
    {2, 4, 0, UINT32_MAX, SOURCE_NAME, kName, 0},  // the join is the input number
};

const MapRow kOvDigital[] = {
    ONE(5, POWER, kOn),
    ONE(6, POWER, kOff),
    {kAny, kAny, 5070, 5084, SOURCE_SELECT, kSelect, 5069},
    ONE(5103, IMAGE_MUTE, kOn),
    ONE(5104, IMAGE_MUTE, kOff),
    ONE(5105, FREEZE, kOn),
    ONE(5106, FREEZE, kOff),
    ONE(5107, COLOR_UP, kPress),
    ONE(5108, COLOR_DOWN, kPress),
    ONE(5109, BRIGHTNESS_UP, kPress),
    ONE(5110, BRIGHTNESS_DOWN, kPress),
    ONE(5111, CONTRAST_UP, kPress),
    ONE(5112, CONTRAST_DOWN, kPress),
    ONE(5113, SHARPNESS_UP, kPress),
    ONE(5114, SHARPNESS_DOWN, kPress),
    ONE(5115, VOLUME_UP, kPress),
    ONE(5116, VOLUME_DOWN, kPress),
    ONE(5117, MUTE, kOn),
    ONE(5118, MUTE, kOff),
    ONE(5119, MUTE_TOGGLE, kPress),
    ONE(5125, BACK_LIGHT_UP, kPress),
    ONE(5126, BACK_LIGHT_DOWN, kPress),
    ONE(5190, AV_MUTE, kOff),
    ONE(5191, AV_MUTE, kOn),
};

const MapRow kOvAnalog[] = {
    ONE(22, ALERT_CODE, kLevel),
    ONE(5001, COLOR_LEVEL, kLevel),
    ONE(5002, BRIGHTNESS_LEVEL, kLevel),
    ONE(5003, CONTRAST_LEVEL, kLevel),
    ONE(5004, SHARPNESS_LEVEL, kLevel),
    ONE(5005, BACK_LIGHT_LEVEL, kLevel),
    ONE(5012, VOLUME_LEVEL, kLevel),
    ONE(5061, SOURCE_SELECT, kLevelSelect),
};

const MapRow kOvSerial[] = {
    ONE(1, HELP_MESSAGE, kHelpText),
    ONE(22, ALERT_MESSAGE, kText),
    ONE(5050, NAME, kText),
    ONE(5051, ASSIGNED_TO, kText),
    ONE(5052, LOCATION, kText),
    ONE(5053, DEV_POSITION, kText),
    ONE(5057, ROOM, kText),
    {kAny, kAny, 5070, 5089, SOURCE_NAME, kName, 5069},
};

#undef ONE
#undef V2

using MapTable = RowTable<MapRow>;

MapTable TableFor(JoinSet set, uint32_t joinType)
{
    static const MapTable kTables[3][3] = {
        {MakeRowTable(kV1Digital), MakeRowTable(kV1Analog), MakeRowTable(kV1Serial)},
        {MakeRowTable(kV2Digital), MakeRowTable(kV2Analog), MakeRowTable(kV2Serial)},
        {MakeRowTable(kOvDigital), MakeRowTable(kOvAnalog), MakeRowTable(kOvSerial)},
    };
    return kTables[static_cast<int>(set)][joinType];
}

const MapRow* FindRow(const MapTable& t, bool addressed, uint32_t hierarchy, uint32_t innermost,
                      uint32_t key)
{
    for (size_t i = 0; i < t.count; ++i) {
        const MapRow& r = t.rows[i];
        if (addressed && (r.hierarchy != hierarchy || r.innermost != innermost))
            continue;
        if (key >= r.first && key <= r.last)
            return &r;
    }
    return nullptr;
}

EventHandlerId HandlerFor(uint32_t property)
{
    switch (PropertyFamilyOf(property)) {
    case PropertyFamily::Alert: return EventHandlerId::Alert;
    case PropertyFamily::Audio: return EventHandlerId::Audio;
    case PropertyFamily::Customization: return EventHandlerId::Customization;
    case PropertyFamily::Help: return EventHandlerId::Help;
    case PropertyFamily::Picture: return EventHandlerId::Picture;
    case PropertyFamily::Power: return EventHandlerId::Power;
    case PropertyFamily::Source: return EventHandlerId::Source;
    default: return EventHandlerId::None;
    }
}

// Fills the handler call of a matched row; false when the row refuses the
// join (an input number outside what the display's join map carries).
bool FillEvent(const MapRow& row, uint32_t join, uint32_t value, const char* text,
               uint32_t flags, JoinRoute& route)
{
    JoinEvent& ev = route.event;
    ev.property = row.property;
    switch (row.kind) {
    case kOn:
    case kOff:
        if (value != 1)
            return true;  // the release of an on/off join does nothing
        ev.value = row.kind == kOn ? 1 : 0;
        break;
    case kPress:
        ev.value = value == 1 ? 1 : 0;
        break;
    case kSelect:
        ev.value = value == 1 ? 1 : 0;
        ev.extra = join - row.inputBase;
        break;
    case kLevel:
        ev.value = value;
        break;
    case kLevelSelect:
        if (value < 1 || value > kMaxSelectableInput) {
            route.lines.push_back({true, FormatJoinLine("Error: input number %u out of range 1-%u "
                                                "for Join(%u)\r\n",
                                                value, kMaxSelectableInput, join)});
            return false;
        }
        ev.value = value;
        ev.extra = value;
        break;
    case kText:
        ev.text = text;
        break;
    case kHelpText:
        ev.text = text;
        ev.extra = flags;
        break;
    case kName: {
        const uint32_t input = join - row.inputBase;
        if (input < 1 || input > kMaxNamedInput) {
            route.lines.push_back({true, FormatJoinLine("Error: input number %u out of range 1-%u "
                                                "for Join(%u)\r\n",
                                                input, kMaxNamedInput, join)});
            return false;
        }
        ev.text = text;
        ev.extra = input;
        break;
    }
    }
    ev.handler = HandlerFor(row.property);
    return true;
}

// The map itself: the row for the key and what it hands the handler. The
// lines are the map's own (address trace, refused input numbers).
JoinRoute MapLookup(JoinSet set, uint32_t joinType, uint32_t hierarchyCount,
                    uint32_t innermostId, uint32_t key, uint32_t join, uint32_t value,
                    const char* text, uint32_t flags, uint32_t host)
{
    JoinRoute route;
    route.event.joinType = joinType;
    route.event.host = set == JoinSet::OV ? host : 0;
    const MapRow* row = nullptr;
    if (set == JoinSet::V2) {
        if (joinType == kJoinDigital && hierarchyCount == 1)
            route.lines.push_back({false, FormatJoinLine("  InID: %u ", innermostId)});
        if (hierarchyCount == 1 || hierarchyCount == 2)
            row = FindRow(TableFor(set, joinType), true, hierarchyCount, innermostId, key);
    } else {
        row = FindRow(TableFor(set, joinType), false, 0, 0, key);
    }
    if (row && FillEvent(*row, join, value, text, flags, route))
        return route;
    route.result = row ? -2 : -1;  // -2: in the map, refused
    route.event.handler = EventHandlerId::None;
    return route;
}

int RunMap(JoinSet set, uint32_t joinType, uint32_t key, uint32_t join, uint32_t value,
           const char* text, uint32_t flags, ACTIVE_SOCKET_DESC* desc)
{
    const JoinRoute route = MapLookup(set, joinType, JoinsRxHierarchyCount(desc),
                                      JoinsRxInnermostId(desc), key, join, value, text, flags, 0);
    EmitJoinLines(route.lines);
    InvokeJoinEvent(route.event);
    return route.result == 0 ? 0 : -1;
}

}  // namespace

const char* JoinEntryName(uint32_t joinType)
{
    static const char* const kNames[] = {"ProcessDigitalMessage", "ProcessAnalogMessage",
                                         "ProcessSerialMessage"};
    return kNames[joinType];
}

std::string FormatJoinLine(const char* fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void EmitJoinLines(const std::vector<LogLine>& lines)
{
    for (const LogLine& l : lines) {
        if (l.error)
            LnpLogError("%s", l.text.c_str());
        else
            LnpLog("%s", l.text.c_str());
    }
}

JoinRoute RouteJoin(JoinSet set, uint32_t joinType, uint32_t hierarchyCount,
                    uint32_t innermostId, uint32_t join, uint32_t value, const char* text,
                    uint32_t flags, uint32_t host)
{
    if (joinType > kJoinSerial) {
        JoinRoute none;
        none.result = -1;
        return none;
    }
    const char* entry = JoinEntryName(joinType);
    std::vector<LogLine> lines;
    if (set != JoinSet::OV)
        lines.push_back({false, FormatJoinLine("%s for: %s\r\n", entry, set == JoinSet::V2 ? "V2" : "V1")});

    uint32_t key = join;
    if (set == JoinSet::V1 && joinType == kJoinAnalog)
        key = V1AnalogMapKey(join);  // the daemon's V1 analog map: the join plus one
    JoinRoute route = MapLookup(set, joinType, hierarchyCount, innermostId, key, join, value, text,
                                flags, host);
    lines.insert(lines.end(), route.lines.begin(), route.lines.end());
    route.lines.swap(lines);
    if (route.result == 0)
        return route;

    const int mapResult = route.result;
    route.result = -1;
    if (set != JoinSet::OV) {
        route.lines.push_back({true, FormatJoinLine("Error: %s %s for Join(%u)\r\n",
                                            set == JoinSet::V2 ? "V2" : "V1", entry, join)});
        return route;
    }
    if (mapResult == -1) {  // no row at all
        if (joinType == kJoinDigital)
            route.lines.push_back({true, FormatJoinLine("Error: Unknown Join(%u) in OV\r\n", join)});
        else if (joinType == kJoinAnalog)
            route.lines.push_back({true, FormatJoinLine("Error: Unkown Join(%u) in LNP server\r\n", join)});
        else
            route.lines.push_back({true, FormatJoinLine("Error: Unknown Join(%u) in LNP server\r\n", join)});
    }
    if (joinType == kJoinDigital)
        route.lines.push_back(
            {true, FormatJoinLine("Error: ProcessDigitalMessage for Join (%u) in OV\r\n", join)});
    else
        route.lines.push_back(
            {true, FormatJoinLine("Error: %s for Join(%u) in LNP server\r\n", entry, join)});
    return route;
}

void InvokeJoinEvent(const JoinEvent& ev)
{
    const uint32_t v = ev.value;
    const void* valueOrText = ev.joinType == kJoinSerial ? static_cast<const void*>(ev.text) : &v;
    switch (ev.handler) {
    case EventHandlerId::None:
        break;
    case EventHandlerId::Alert:
        LumaroAlertEvent(ev.host, ev.joinType, ev.property, valueOrText);
        break;
    case EventHandlerId::Audio:
        LumaroAudioEvent(ev.host, ev.joinType, ev.property, &v);
        break;
    case EventHandlerId::Customization:
        LumaroCustomizationEvent(ev.host, ev.joinType, ev.property, ev.text);
        break;
    case EventHandlerId::Help:
        LumaroHelpEvent(ev.host, ev.joinType, ev.property, ev.extra, ev.text);
        break;
    case EventHandlerId::Picture:
        LumaroPictureEvent(ev.host, ev.joinType, ev.property, &v);
        break;
    case EventHandlerId::Power:
        LumaroPowerEvent(ev.host, ev.joinType, ev.property, &v);
        break;
    case EventHandlerId::Source:
        LumaroSourceEvent(ev.host, ev.joinType, ev.property, valueOrText, ev.extra);
        break;
    case EventHandlerId::Status:
        LumaroStatusEvent(ev.host, ev.joinType, ev.property, &v);
        break;
    case EventHandlerId::Navigation:
        LumaroNavigationEvent(ev.host, ev.joinType, ev.property, &v);
        break;
    case EventHandlerId::Tuner:
        LumaroTunerEvent(ev.host, ev.joinType, ev.property, valueOrText, ev.zone);
        break;
    case EventHandlerId::Search:
        LumaroSearchEvent(ev.host, ev.joinType, ev.property, valueOrText, ev.zone);
        break;
    case EventHandlerId::NumberPad:
        LumaroNumberPadEvent(ev.host, ev.joinType, ev.property, &v, ev.zone);
        break;
    case EventHandlerId::Menu:
        LumaroMenuEvent(ev.host, ev.joinType, ev.property, &v, ev.zone);
        break;
    case EventHandlerId::MenuItem:
        LumaroMenuItemEvent(ev.host, ev.joinType, ev.property, ev.extra, &v, ev.zone);
        break;
    case EventHandlerId::Media:
        LumaroMediaEvent(ev.host, ev.joinType, ev.property, &v, ev.zone);
        break;
    case EventHandlerId::UserInput:
        LumaroUserInputEvent(ev.host, ev.joinType, ev.property, valueOrText, ev.zone);
        break;
    case EventHandlerId::ExAudio:
        LumaroExAudioEvent(ev.host, ev.joinType, ev.property, &v, ev.zone);
        break;
    case EventHandlerId::ExSource:
        LumaroExSourceEvent(ev.host, ev.joinType, ev.property, valueOrText, ev.extra, ev.zone);
        break;
    case EventHandlerId::ExPower:
        LumaroExPowerEvent(ev.host, ev.joinType, ev.property, &v, ev.zone);
        break;
    }
}

namespace {

int Dispatch(uint32_t joinType, uint32_t join, uint32_t value, const char* text, uint32_t flags,
             ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return -1;
    JoinSet set = JoinSet::OV;
    uint32_t host = 0;
    if (JoinsIsClientRole(desc)) {
        set = JoinsUsesV2Symbol(desc) ? JoinSet::V2 : JoinSet::V1;
        if (set == JoinSet::V2 && !DispatchesV2Joins())
            return 0;
    } else {
        host = static_cast<uint32_t>(Lumaro_SocketOwnerType(desc));
    }
    // The receiver profile's zone maps take the place of the display's.
    const JoinRoute route =
        Lumaro_IfDevNameIs(kReceiverDeviceName)
            ? RouteZoneJoin(set, joinType, ZoneAddressOf(desc), join, value, text, host)
            : RouteJoin(set, joinType, JoinsRxHierarchyCount(desc), JoinsRxInnermostId(desc),
                        join, value, text, flags, host);
    EmitJoinLines(route.lines);
    InvokeJoinEvent(route.event);
    return route.result;
}

}  // namespace

void ProcessDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    Dispatch(kJoinDigital, join, value, nullptr, 0, desc);
}

void ProcessAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    Dispatch(kJoinAnalog, join, value, nullptr, 0, desc);
}

int ProcessSerialMessage(uint32_t join, const char* text, uint32_t length, uint32_t flags,
                         ACTIVE_SOCKET_DESC* desc)
{
    return Dispatch(kJoinSerial, join, 0, text ? text : "", flags, desc);
}

void RegisterJoinHandlers()
{
    static const LumanetJoinHandlers kHandlers = {ProcessDigitalMessage, ProcessAnalogMessage,
                                                  ProcessSerialMessage};
    Lumanet_SetJoinHandlers(&kHandlers);
}

int process_controlsys_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V1, kJoinDigital, join, join, value, nullptr, 0, desc);
}

int process_controlsys_digital2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V2, kJoinDigital, join, join, value, nullptr, 0, desc);
}

int process_controlsys_analog(uint32_t key, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V1, kJoinAnalog, key, key, value, nullptr, 0, desc);
}

int process_controlsys_analog2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V2, kJoinAnalog, join, join, value, nullptr, 0, desc);
}

int process_controlsys_serial(uint32_t join, const char* text, uint32_t flags,
                              ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V1, kJoinSerial, join, join, 0, text ? text : "", flags, desc);
}

int process_controlsys_serial2(uint32_t join, const char* text, uint32_t flags,
                               ACTIVE_SOCKET_DESC* desc)
{
    return RunMap(JoinSet::V2, kJoinSerial, join, join, 0, text ? text : "", flags, desc);
}

int Lumaro_IfDevNameIs(const char* name)
{
    const char* configured = Lumaro_ConnectedDev_Name();
    if (!name || !configured)
        return 0;
    return strlen(configured) == strlen(name) && strcmp(configured, name) == 0 ? 1 : 0;
}
