#include "console/TestConsole.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/HooksTable.h"
#include "base/Log.h"
#include "link/LnpAppBridge.h"
#include "joins/FeedbackSenders.h"
#include "joins/PropertyType.h"
#include "joins/RowTable.h"
#include "link/AutoDiscovery.h"
#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"

namespace {

constexpr int kSendPauseMs = 100;
constexpr int kLampTextPauseMs = 10;
constexpr int kReleaseDelayMs = 50;
constexpr int kHostGapMs = 1000;
constexpr int kAutoDiscoveryFirstCode = 600;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr int kDiscoveryPort = 41794;
const char kTestHostName[] = "LMX2-LMD-1234";
// Stands for the SDK version text, read when the burst is sent.
const char kSdkVersionText[] = "";

struct Step {
    ConsoleSend call;
    int pauseMs;
};

using E = ConsoleEntry;
constexpr Step V(E e, uint32_t p, uint32_t v, int n = 0) { return {{e, p, v, nullptr, n}, kSendPauseMs}; }
constexpr Step T(E e, uint32_t p, const char* t, int n = 0, int pause = kSendPauseMs)
{
    return {{e, p, 0, t, n}, pause};
}

const Step kAlert[] = {V(E::Alert, ALERT_SUPPORTED, 1), V(E::Alert, ALERT_CODE, 4),
                       T(E::Alert, ALERT_MESSAGE, "er test")};
const Step kAudio[] = {V(E::Audio, VOLUME_UP, 1), V(E::Audio, VOLUME_DOWN, 1),
                       V(E::Audio, VOLUME_LEVEL, 4), V(E::Audio, MUTE, 0)};
const Step kCustomization[] = {
    T(E::Customization, NAME, "My Projector"), T(E::Customization, ASSIGNED_TO, "ASSIGNED_TO:room"),
    T(E::Customization, LOCATION, "LOCATION:here"), T(E::Customization, DEV_POSITION, "room 234"),
    T(E::Customization, ROOM, "Conf room")};
const Step kHelp[] = {T(E::Help, HELP_MESSAGE, "Help me!!!!", 3)};
const Step kLamp[] = {V(E::Lamp, LAMP_HOURS, 25, 2),
                      T(E::Lamp, LAMP_HOURS_TEXT, "lamp hr: five hundred", 4, kLampTextPauseMs),
                      T(E::Lamp, LAMP_HOURS_TEXT, "lamp hr: four hundred", 5),
                      V(E::LampCount, LAMP_COUNT, 20)};
const Step kNetwork[] = {V(E::Network, DHCP, 1), V(E::Network, DHCP, 0),
                         T(E::Network, IP_ADDRESS, "192.168.1.50"),
                         T(E::Network, SUBNET_MASK, "255.255.255.0"),
                         T(E::Network, DEFAULT_GATEWAY, "192.168.1.1"),
                         T(E::Network, DNS_SERVER, "192.168.1.2"),
                         T(E::Network, MAC_ADDRESS, "00.10.7F.12.34.56")};
const Step kPicture1[] = {
    V(E::Picture, IMAGE_MUTE, 1),      V(E::Picture, IMAGE_MUTE, 0),
    V(E::Picture, AV_MUTE, 1),         V(E::Picture, AV_MUTE, 0),
    V(E::Picture, COLOR_UP, 1),        V(E::Picture, COLOR_DOWN, 1),
    V(E::Picture, COLOR_LEVEL, 20),    V(E::Picture, BRIGHTNESS_UP, 1),
    V(E::Picture, BRIGHTNESS_DOWN, 1), V(E::Picture, BRIGHTNESS_LEVEL, 40),
    V(E::Picture, CONTRAST_UP, 1),     V(E::Picture, CONTRAST_DOWN, 1),
    V(E::Picture, CONTRAST_LEVEL, 15)};
const Step kPicture2[] = {
    V(E::Picture, SHARPNESS_UP, 1),         V(E::Picture, SHARPNESS_DOWN, 1),
    V(E::Picture, SHARPNESS_LEVEL, 35),     V(E::Picture, BACK_LIGHT_LEVEL, 35),
    V(E::Picture, FREEZE, 1),               V(E::Picture, FREEZE, 0),
    V(E::Picture, FREEZE_SUPPORTED, 1),     V(E::Picture, IMAGE_MUTE_SUPPORTED, 1),
    V(E::Picture, AV_MUTE_SUPPORTED, 1),    V(E::Picture, BACKLIGHT_SUPPORTED, 1)};
const Step kPower[] = {V(E::Power, POWER, 1),           V(E::Power, POWER, 0),
                       T(E::Power, POWER_STATUS, "Power On"), V(E::Power, COOLING_DOWN_PROG, 12),
                       V(E::Power, WARMING_UP_PROG, 15), V(E::Power, COOLING_DOWN, 1),
                       V(E::Power, WARMING_UP, 1)};
const Step kSource[] = {V(E::Source, SOURCE_COUNT, 14),
                        V(E::Source, SOURCE_SELECTED, 9, 9),
                        T(E::Source, SOURCE_TYPE, "HDMI", 10),
                        T(E::Source, SELECTED_SOURCE_TYPE, "DVI"),
                        T(E::Source, RESOLUTION, "1024x1024"),
                        T(E::Source, PRESET_MODE, "I"),
                        T(E::Source, SOURCE_NAME, "DVD in bedroom", 5),
                        V(E::Source, SOURCE_NAMING_SUPPORTED, 1)};
const Step kSourceNaming[] = {V(E::Source, SOURCE_NAMING_SUPPORTED, 0),
                              V(E::Status, UPDATE_AVAILABLE, 1)};
const Step kStatus[] = {T(E::Status, STATUS, "Connected"),
                        T(E::Status, DEVICE_FW_VERSION, "Proj v2.300,003"),
                        T(E::Status, LUMARO_FW_VERSION, kSdkVersionText),
                        V(E::Status, UPDATE_AVAILABLE, 1),
                        V(E::Status, TEMPERATURE, 27),
                        T(E::Status, DEVICE_ID, "UID00012345")};
const Step kUpdate[] = {V(E::Status, UPDATE_AVAILABLE, 0), V(E::Source, SOURCE_NAMING_SUPPORTED, 0)};

struct Group {
    int32_t first, last;
    RowTable<Step> steps;
};

const Group kGroups[] = {
    {0, 2, MakeRowTable(kAlert)},         {10, 13, MakeRowTable(kAudio)},
    {30, 34, MakeRowTable(kCustomization)}, {40, 40, MakeRowTable(kHelp)},
    {45, 47, MakeRowTable(kLamp)},        {60, 65, MakeRowTable(kNetwork)},
    {70, 80, MakeRowTable(kPicture1)},    {81, 91, MakeRowTable(kPicture2)},
    {100, 105, MakeRowTable(kPower)},     {115, 122, MakeRowTable(kSource)},
    {123, 123, MakeRowTable(kSourceNaming)}, {135, 137, MakeRowTable(kStatus)},
    {138, 138, MakeRowTable(kUpdate)},    {139, 140, MakeRowTable(kStatus)},
};

const Group* GroupOf(int32_t code)
{
    for (const Group& g : kGroups)
        if (code >= g.first && code <= g.last)
            return &g;
    return nullptr;
}

const char* EntryName(ConsoleEntry e)
{
    static const char* const kNames[] = {
        "LumaroAlertFeedback",   "LumaroAudioFeedback",  "LumaroCustomizationFeedback",
        "LumaroHelpEvent",       "LumaroLampFeedback",   "LumaroLampFeedback2",
        "LumaroNetworkFeedback", "LumaroPictureFeedback", "LumaroPowerFeedback",
        "LumaroSourceFeedback",  "LumaroStatusFeedback"};
    return kNames[static_cast<int>(e)];
}

int SendToEntry(uint32_t host, const ConsoleSend& c)
{
    const void* v = c.text ? static_cast<const void*>(c.text) : &c.value;
    switch (c.entry) {
    case E::Alert: return LumaroAlertFeedback(host, 0, c.property, v);
    case E::Audio: return LumaroAudioFeedback(host, 0, c.property, v);
    case E::Customization: return LumaroCustomizationFeedback(host, 0, c.property, c.text);
    case E::Help:
        return LumaroHelpFeedback(host, 0, c.property, static_cast<uint32_t>(c.n), c.text);
    case E::Lamp: return LumaroLampFeedback(0, c.property, v, c.n, host);
    case E::LampCount: return LumaroLampFeedback2(host, 0, c.property, v);
    case E::Network: return LumaroNetworkFeedback(host, 0, c.property, v);
    case E::Picture: return LumaroPictureFeedback(host, 0, c.property, v);
    case E::Power: return LumaroPowerFeedback(host, 0, c.property, v);
    case E::Source: return LumaroSourceFeedback(host, 0, c.property, v, c.n);
    case E::Status: return LumaroStatusFeedback(host, 0, c.property, v);
    }
    return -1;
}

constexpr ConsoleHooks kEntryHooks = {SendToEntry};
HooksTable<ConsoleHooks> g_hooks(kEntryHooks);
std::atomic<int> g_inputFd{STDIN_FILENO};

int Send(uint32_t host, const ConsoleSend& c)
{
    return g_hooks.Entry(&ConsoleHooks::send)(host, c);
}

const char* NameOf(uint32_t property)
{
    const char* n = PropertyName(property);
    return n ? n : "?";
}

// One call with its lines: the value before it, the error after it.
void SendLogged(uint32_t host, const ConsoleSend& c)
{
    const char* entry = EntryName(c.entry);
    const int h = static_cast<int>(host);
    if (c.text)
        LnpLog("%s for host %d, %s: value %s\r\n", entry, h, NameOf(c.property), c.text);
    else
        LnpLog("%s for host %d, %s: value %d\r\n", entry, h, NameOf(c.property),
               static_cast<int>(c.value));
    const int rc = Send(host, c);
    if (rc == 0)
        return;
    if (c.entry == E::Lamp || c.entry == E::LampCount)
        LnpLog("%s for host %d, %s: sent error (%d) !!!!\r\n", entry, h, NameOf(c.property), rc);
    else
        LnpLog("%s for host %d, %s: sent error!!!!\r\n", entry, h, NameOf(c.property));
}

// The up and down presses that a V2 control system expects released.
bool IsRampPress(uint32_t p)
{
    switch (p) {
    case VOLUME_UP: case VOLUME_DOWN: case COLOR_UP: case COLOR_DOWN: case BRIGHTNESS_UP:
    case BRIGHTNESS_DOWN: case CONTRAST_UP: case CONTRAST_DOWN: case SHARPNESS_UP:
    case SHARPNESS_DOWN:
        return true;
    default:
        return false;
    }
}

void SendStep(uint32_t host, const Step& s)
{
    ConsoleSend c = s.call;
    if (c.text == kSdkVersionText)
        c.text = lnp_app_version();
    SendLogged(host, c);
    if (host == eHOST_CONTROLSYS && IsRampPress(c.property) && Lumaro_ControlSys_UseV2Sym()) {
        oem_sleep_ms(kReleaseDelayMs);
        c.value = 0;
        SendLogged(host, c);
    }
    oem_sleep_ms(s.pauseMs);
}

enum class LineRead { Line, TooLong, End };

// One line from fd without its line feed, NUL-terminated in buf (size
// kConsoleLineMax + 1). A longer line is read to its end and refused; a last
// line without a line feed counts as a line.
LineRead ReadLine(int fd, char* buf)
{
    int len = 0;
    bool tooLong = false;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (len == 0 && !tooLong)
                return LineRead::End;
            break;
        }
        if (c == '\n')
            break;
        if (len < kConsoleLineMax)
            buf[len++] = c;
        else
            tooLong = true;
    }
    buf[len] = '\0';
    return tooLong ? LineRead::TooLong : LineRead::Line;
}

// The usual decimal conversion, bounded: an empty or non-numeric line is 0.
int32_t CodeOf(const char* line)
{
    const long v = strtol(line, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

void Banner()
{
    const bool ad = DevAutoDiscoveryEnabled.load() != 0;
    LnpLog("Orvane IPID: %d, AutoDiscovery: %s\r\n", OEM_Orvane_IPID(), ad ? "ON" : "OFF");
    if (ad) {
        LnpLog("AutoDiscovery test host name: %s\r\n", kTestHostName);
        LnpLog("#####  For AutoDiscovery Test use an input value 600 or above  ######\r\n");
    }
    LnpLog("To send a feedback to Control Sys, enter the feedback property enum value.      \r\n");
}

// The console waits while the control system is wanted and has not finished
// its update. The update flag has no notification, so it is looked at every
// 10 ms.
void WaitForControlSystemUpdate()
{
    while (bConnectCS.load() == 1 && receivedEndOfUpdate.load() == 0)
        oem_sleep_ms(10);
}

}  // namespace

void SetConsoleHooks(const ConsoleHooks* hooks)
{
    g_hooks.Set(hooks);
}

void SetConsoleInput(int fd)
{
    g_inputFd.store(fd < 0 ? STDIN_FILENO : fd);
}

int processFeedback(uint32_t host, int32_t property)
{
    const Group* g = GroupOf(property);
    if (!g) {
        LnpLog("Unknown feedback property: %d\r\n", static_cast<int>(property));
        return -1;
    }
    if (Lumaro_CheckHostConnected(static_cast<int>(host)) != 1 || receivedEndOfUpdate.load() != 1)
        return -1;
    for (const Step& s : g->steps)
        SendStep(host, s);
    return 0;
}

void processAutoDiscoveryTest(int32_t input)
{
    LnpLog("##AutoDiscovery query/response examples:                      #################\r\n");
    LnpLog("input value 600:  Send Host name query with default host name %s\r\n", kTestHostName);
    LnpLog("input value 601:  Send Host name query response.\r\n");
    LnpLog("input value 602:  Display Autodiscovery device records on this device.\r\n");
    switch (input) {
    case 601:
        LnpLog("Input %d   Lumaro_SendDevHostNameResponse() \r\n", input);
        if (Lumaro_SendDevHostNameResponse(kBroadcast) < 0)
            LnpLog("Lumaro_SendDevHostNameResponse: error \r\n");
        break;
    case 602:
        dump_discovery_nodes();
        break;
    case 600:
        LnpLog("Input %d   Lumaro_SendHostnameQuery() \r\n", input);
        Lumaro_SendHostnameQuery(kTestHostName, kBroadcast, kDiscoveryPort);
        break;
    default:
        LnpLog("Input %d   Not supported \r\n", input);
        break;
    }
}

void* exampleLumaroFeedbackHandlingThread(void*)
{
    const int fd = g_inputFd.load();
    char line[kConsoleLineMax + 1];
    for (;;) {
        WaitForControlSystemUpdate();
        Banner();
        const LineRead r = ReadLine(fd, line);
        if (r == LineRead::End)
            break;
        if (r == LineRead::TooLong) {
            LnpLog("Input line longer than %d characters, ignored\r\n", kConsoleLineMax);
            continue;
        }
        const int32_t code = CodeOf(line);
        if (DevAutoDiscoveryEnabled.load() != 0 && code >= kAutoDiscoveryFirstCode) {
            processAutoDiscoveryTest(code);
            continue;
        }
        LnpLog("Input was: %s; property value: %d\r\n", line, static_cast<int>(code));
        processFeedback(eHOST_CONTROLSYS, code);
        oem_sleep_ms(kHostGapMs);
        processFeedback(eHOST_ORVANE, code);
        oem_sleep_ms(10);
    }
    LnpLog("Test console: end of input, stopped\r\n");
    return nullptr;
}
