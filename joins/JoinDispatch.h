// Join dispatch: every join a host sends ends here. The link decides the
// numbering (V1 or V2 join set on the control-system link, the display's own
// numbers on server-side and cloud links); the join is looked up in that
// numbering's map and handed to the event handler of its property family.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "joins/PropertyType.h"

struct ACTIVE_SOCKET_DESC;

// Entry points, called by the Lumanet parser for each decoded join
// (1-based join numbers) and by the repeat-digital timer for releases.
void ProcessDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
void ProcessAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int ProcessSerialMessage(uint32_t join, const char* text, uint32_t length, uint32_t flags,
                         ACTIVE_SOCKET_DESC* desc);
// Registers the three entry points in the link stack's join handlers
// (link/LumanetHandlers.h); the application calls it at start-up.
void RegisterJoinHandlers();

// The control-system maps: 0 when handled (or a release of an on/off join),
// -1 when the join or its address is not in the map.
int process_controlsys_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int process_controlsys_digital2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int process_controlsys_analog(uint32_t key, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int process_controlsys_analog2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int process_controlsys_serial(uint32_t join, const char* text, uint32_t flags,
                              ACTIVE_SOCKET_DESC* desc);
int process_controlsys_serial2(uint32_t join, const char* text, uint32_t flags,
                               ACTIVE_SOCKET_DESC* desc);

// 1 when the configured device-type name equals name exactly, else 0.
int Lumaro_IfDevNameIs(const char* name);

// ---- The maps as data (used by the functions above, and by tests) ----

enum class EventHandlerId {
    None,
    Alert,
    Audio,
    Customization,
    Help,
    Picture,
    Power,
    Source,
    // the receiver profile's families (joins/ReceiverZones.h)
    Status,
    Navigation,
    Tuner,
    Search,
    NumberPad,
    Menu,
    MenuItem,
    Media,
    UserInput,
    ExAudio,
    ExSource,
    ExPower,
};

// One handler call: the handler, its host, join type, property, value (or
// text) and extra argument (input number for sources, serial flags for help,
// source number and menu item on the receiver profile), and the receiver zone.
struct JoinEvent {
    EventHandlerId handler = EventHandlerId::None;
    uint32_t host = 0;
    uint32_t joinType = 0;
    uint32_t property = 0;
    uint32_t value = 0;
    const char* text = nullptr;
    uint32_t extra = 0;
    uint32_t zone = 0;
};

struct LogLine {
    bool error;  // error log (else information log)
    std::string text;
};

// What one join does: the map's result, the call (handler None when nothing
// is called) and the lines it writes, in order.
struct JoinRoute {
    int result = 0;
    JoinEvent event;
    std::vector<LogLine> lines;
};

// Looks one join up. join is the received 1-based join number; for the V1
// analog map the key is derived inside (join + 1 in the daemon, the join
// itself in the SDK library). host is the link's HostType.
JoinRoute RouteJoin(JoinSet set, uint32_t joinType, uint32_t hierarchyCount,
                    uint32_t innermostId, uint32_t join, uint32_t value, const char* text,
                    uint32_t flags, uint32_t host);

// Calls the handler that the event names; nothing for EventHandlerId::None.
void InvokeJoinEvent(const JoinEvent& ev);

// "ProcessDigitalMessage", "ProcessAnalogMessage" or "ProcessSerialMessage"
// for a join type of at most kJoinSerial.
const char* JoinEntryName(uint32_t joinType);
// A log line of the maps, printf-formatted (at most 159 characters).
std::string FormatJoinLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the lines to the information or error log, in order.
void EmitJoinLines(const std::vector<LogLine>& lines);

// Input numbers the display's join map carries.
constexpr uint32_t kMaxSelectableInput = 15;  // select joins 5070-5084
constexpr uint32_t kMaxNamedInput = 20;       // name joins 5070-5089
