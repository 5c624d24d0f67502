#include "joins/DisplayReports.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "link/LnpAppBridge.h"
#include "joins/CloudAccess.h"
#include "joins/DisplayStateCache.h"
#include "joins/FeedbackSenders.h"
#include "joins/LinkAccess.h"
#include "joins/PropertyType.h"

namespace {

constexpr uint8_t kPktDigital = 0x00;
constexpr uint8_t kPktAnalog = 0x14;
constexpr uint8_t kPktSerial = 0x15;
constexpr uint8_t kPktSerialLong = 0x34;
constexpr size_t kMaxReportText = 251;
constexpr int kSupportedPairGapMs = 100;

constexpr uint32_t kHosts[] = {eHOST_CONTROLSYS, eHOST_ORVANE, eHOST_QELTRA};

uint32_t Invert(uint32_t v)
{
    return v == 0 ? 1 : 0;
}

// A report that carries its Lumanet part in the long form (two length
// bytes, type 0x34) has no decoder: refuse it rather than read its length
// byte as a type. Also refuse a part that claims more than the frame holds.
// Returns the Lumanet length n, or -1 when the frame is refused.
int CheckedLumanetLength(const char* decoder, const unsigned char* frame, int length)
{
    if (!frame || length < 7)
        return -1;
    if (length >= 8 && frame[7] == kPktSerialLong &&
        ((frame[5] << 8) | frame[6]) + 7 == length) {
        LnpLog("[%s][long serial report refused]\n", decoder);
        return -1;
    }
    const int n = frame[5];
    if (n + 6 > length) {
        LnpLog("[%s][report longer than its frame refused]\n", decoder);
        return -1;
    }
    return n;
}

using Sender = int (*)(uint32_t host, uint32_t joinType, uint32_t property, const void* value);

// The feedback to each established host, in the order control system,
// server-side host, cloud host; the link tests are asked afresh each time.
void ToEachHost(Sender send, uint32_t joinType, uint32_t property, uint32_t value)
{
    for (uint32_t h : kHosts)
        if (JoinsLinkEstablished(h))
            send(h, joinType, property, &value);
}

void ToEachHostText(Sender send, uint32_t property, const char* text)
{
    for (uint32_t h : kHosts)
        if (JoinsLinkEstablished(h))
            send(h, kJoinSerial, property, text);
}

void ToControlSystem(Sender send, uint32_t property, uint32_t value)
{
    if (JoinsLinkEstablished(eHOST_CONTROLSYS))
        send(eHOST_CONTROLSYS, kJoinDigital, property, &value);
}

// The "supported" rows: the control system first gets the opposite value,
// then 100 ms later the value; the other hosts the value.
void SupportedPair(Sender send, uint32_t property, uint32_t value)
{
    for (uint32_t h : kHosts) {
        if (!JoinsLinkEstablished(h))
            continue;
        if (h == eHOST_CONTROLSYS) {
            const uint32_t first = Invert(value);
            send(h, kJoinDigital, property, &first);
            oem_sleep_ms(kSupportedPairGapMs);
        }
        send(h, kJoinDigital, property, &value);
    }
}

int SourceSender(uint32_t host, uint32_t joinType, uint32_t property, const void* value)
{
    return LumaroSourceFeedback(host, joinType, property, value, 0);
}

void Telemetry(uint32_t code)
{
    JoinsSendPyraTelemetry(code);
}

void PowerReport(uint32_t value)
{
    ToEachHost(LumaroPowerFeedback, kJoinDigital, POWER, value);
    g_nPowerState.store(static_cast<int>(value));
    for (uint32_t h : kHosts) {
        if (!JoinsLinkEstablished(h))
            continue;
        const uint32_t coolingDown = value ? 0 : 1;
        const uint32_t warmingUp = value ? 1 : 0;
        LumaroPowerFeedback(h, kJoinDigital, COOLING_DOWN, &coolingDown);
        LumaroPowerFeedback(h, kJoinDigital, WARMING_UP, &warmingUp);
    }
    if (JoinsPyraCloudEnabled())
        Telemetry(POWER);
}

void InputSelectedReport(uint32_t input, uint32_t value)
{
    for (uint32_t h : kHosts) {
        if (!JoinsLinkEstablished(h))
            continue;
        if (h == eHOST_CONTROLSYS) {
            if (value == 1)
                LumaroSourceFeedback(h, kJoinAnalog, SOURCE_SELECTED, &input, 0);
        } else {
            LumaroSourceFeedback(h, kJoinAnalog, SOURCE_SELECTED, &value,
                                 static_cast<int>(input));
        }
    }
}

// One digital join of a report (join number = join index + 1).
void DigitalJoin(uint32_t index, uint32_t value)
{
    const uint32_t join = index + 1;
    if (index >= 5069 && index <= 5083) {
        InputSelectedReport(index - 5068, value);
        return;
    }
    struct Row {
        uint32_t join;
        Sender send;
        uint32_t property;
        bool inverted;
        bool controlSystemOnly;
    };
    static const Row kRows[] = {
        {6, LumaroPowerFeedback, POWER, true, false},
        {22, LumaroAlertFeedback, ALERT_SUPPORTED, false, false},
        {5103, LumaroPictureFeedback, IMAGE_MUTE, false, false},
        {5104, LumaroPictureFeedback, IMAGE_MUTE, true, false},
        {5105, LumaroPictureFeedback, FREEZE, false, false},
        {5106, LumaroPictureFeedback, FREEZE, true, false},
        {5107, LumaroPictureFeedback, COLOR_UP, false, false},
        {5108, LumaroPictureFeedback, COLOR_DOWN, false, false},
        {5109, LumaroPictureFeedback, BRIGHTNESS_UP, false, false},
        {5110, LumaroPictureFeedback, BRIGHTNESS_DOWN, false, false},
        {5111, LumaroPictureFeedback, CONTRAST_UP, false, false},
        {5112, LumaroPictureFeedback, CONTRAST_DOWN, false, false},
        {5113, LumaroPictureFeedback, SHARPNESS_UP, false, false},
        {5114, LumaroPictureFeedback, SHARPNESS_DOWN, false, false},
        {5115, LumaroAudioFeedback, VOLUME_UP, false, false},
        {5116, LumaroAudioFeedback, VOLUME_DOWN, false, false},
        {5117, LumaroAudioFeedback, MUTE, false, false},
        {5118, LumaroAudioFeedback, MUTE, true, false},
        {5119, LumaroAudioFeedback, MUTE_TOGGLE, false, false},
        {5125, LumaroPictureFeedback, BACK_LIGHT_UP, false, false},
        {5126, LumaroPictureFeedback, BACK_LIGHT_DOWN, false, false},
        {5130, LumaroPictureFeedback, FREEZE_SUPPORTED, false, false},
        {5131, LumaroPictureFeedback, IMAGE_MUTE_SUPPORTED, false, true},
        {5133, LumaroPictureFeedback, AV_MUTE_SUPPORTED, false, true},
        {5135, LumaroPictureFeedback, BACKLIGHT_SUPPORTED, false, true},
        {5190, LumaroPictureFeedback, AV_MUTE, true, false},
        {5191, LumaroPictureFeedback, AV_MUTE, false, false},
        {5210, LumaroNetworkFeedback, DHCP, false, false},
        {5211, LumaroNetworkFeedback, DHCP, true, false},
    };
    switch (join) {
    case 5:
        PowerReport(value);
        return;
    case 5132:
        SupportedPair(SourceSender, SOURCE_NAMING_SUPPORTED, value);
        return;
    case 5134:
        SupportedPair(LumaroStatusFeedback, UPDATE_AVAILABLE, value);
        return;
    case 5160:
    case 5161:
        if (JoinsPyraCloudEnabled()) {
            (join == 5160 ? g_nWarmingUp : g_nCoolingDown).store(static_cast<int>(value));
            Telemetry(join == 5160 ? WARMING_UP : COOLING_DOWN);
        }
        return;
    default:
        break;
    }
    for (const Row& r : kRows) {
        if (r.join != join)
            continue;
        const uint32_t v = r.inverted ? Invert(value) : value;
        if (r.controlSystemOnly)
            ToControlSystem(r.send, r.property, v);
        else
            ToEachHost(r.send, kJoinDigital, r.property, v);
        if (join == 5117 && JoinsPyraCloudEnabled()) {
            g_nMuteState.store(static_cast<int>(value));
            Telemetry(MUTE);
        }
        return;
    }
}

// One analog join of a report.
void AnalogJoin(uint32_t join, uint32_t value)
{
    const uint32_t index = join - 1;
    if (index >= 5063 && index <= 5067) {
        for (uint32_t h : kHosts)
            if (JoinsLinkEstablished(h))
                LumaroLampFeedback(kJoinAnalog, LAMP_HOURS, &value, static_cast<int>(index - 5062), h);
        return;
    }
    const bool cloud = JoinsPyraCloudEnabled() != 0;
    switch (join) {
    case 22: ToEachHost(LumaroAlertFeedback, kJoinAnalog, ALERT_CODE, value); break;
    case 5001: ToEachHost(LumaroPictureFeedback, kJoinAnalog, COLOR_LEVEL, value); break;
    case 5002: ToEachHost(LumaroPictureFeedback, kJoinAnalog, BRIGHTNESS_LEVEL, value); break;
    case 5003: ToEachHost(LumaroPictureFeedback, kJoinAnalog, CONTRAST_LEVEL, value); break;
    case 5004: ToEachHost(LumaroPictureFeedback, kJoinAnalog, SHARPNESS_LEVEL, value); break;
    case 5005: ToEachHost(LumaroPictureFeedback, kJoinAnalog, BACK_LIGHT_LEVEL, value); break;
    case 5010:
    case 5011: {
        const bool warm = join == 5010;
        ToEachHost(LumaroPowerFeedback, kJoinAnalog, warm ? WARMING_UP_PROG : COOLING_DOWN_PROG,
                   value ? 65535u : 0u);
        if (cloud) {
            (warm ? g_nWarmUpTime : g_nCoolDownTime).store(static_cast<int>(value));
            Telemetry(warm ? WARMING_UP_PROG : COOLING_DOWN_PROG);
        }
        break;
    }
    case 5012:
        ToEachHost(LumaroAudioFeedback, kJoinAnalog, VOLUME_LEVEL, value);
        if (cloud) {
            g_nVolumePercent.store(VolumePercentOf(value));
            Telemetry(VOLUME_LEVEL);
        }
        break;
    case 5021: ToEachHost(LumaroStatusFeedback, kJoinAnalog, TEMPERATURE, value); break;
    case 5060:
        ToEachHost(SourceSender, kJoinAnalog, SOURCE_COUNT, value);
        if (cloud) {
            g_nSourceCount.store(static_cast<int>(value));
            Telemetry(SOURCE_COUNT);
        }
        break;
    case 5061: ToEachHost(SourceSender, kJoinAnalog, SOURCE_SELECTED, value); break;
    case 5062: ToEachHost(LumaroLampFeedback2, kJoinAnalog, LAMP_COUNT, value); break;
    default: break;
    }
}

void StoreInputText(std::string* array, uint32_t input, const char* text, uint32_t code)
{
    if (!JoinsPyraCloudEnabled() || input < 1 || input > 6)
        return;
    {
        std::lock_guard<std::mutex> g(g_lockDisplayStateCache);
        array[input - 1] = text;
    }
    if (input == 6)
        Telemetry(code);
}

void SerialJoin(uint32_t index, uint32_t flags, const char* text)
{
    const uint32_t join = index + 1;
    if (index >= 5069 && index <= 5083) {
        const int input = static_cast<int>(index - 5068);
        for (uint32_t h : kHosts) {
            if (!JoinsLinkEstablished(h))
                continue;
            LumaroSourceFeedback(h, kJoinSerial, SOURCE_NAME, text, input);
            LumaroSourceFeedback(h, kJoinSerial, SOURCE_TYPE, text, input);
        }
        StoreInputText(g_strSourceName, static_cast<uint32_t>(input), text, SOURCE_NAME);
        return;
    }
    if (index >= 5099 && index <= 5118) {
        StoreInputText(g_strSourceType, index - 5098, text, SOURCE_TYPE);
        return;
    }
    if (index >= 5129 && index <= 5133) {
        for (uint32_t h : kHosts)
            if (JoinsLinkEstablished(h))
                LumaroLampFeedback(kJoinSerial, LAMP_HOURS_TEXT, text, static_cast<int>(index - 5128), h);
        return;
    }
    switch (join) {
    case 1:
        for (uint32_t h : kHosts)
            if (JoinsLinkEstablished(h))
                LumaroHelpFeedback(h, kJoinSerial, HELP_MESSAGE, flags, text);
        break;
    case 22: ToEachHostText(LumaroAlertFeedback, ALERT_MESSAGE, text); break;
    case 40: {
        const std::string model = DeviceTextOf(DeviceText::DisplayModel);
        ToEachHostText(LumaroStatusFeedback, DEVICE_ID, model.c_str());
        break;
    }
    case 5001: ToEachHostText(LumaroStatusFeedback, STATUS, "Normal"); break;
    case 5002: ToEachHostText(LumaroPowerFeedback, POWER_STATUS, text); break;
    case 5010:
        for (uint32_t h : kHosts) {
            if (!JoinsLinkEstablished(h))
                continue;
            LumaroSourceFeedback(h, kJoinSerial, SELECTED_SOURCE_TYPE, text, 0);
            if (h != eHOST_CONTROLSYS)
                continue;
            ACTIVE_SOCKET_DESC* cs = OEM_ConnectedHost_DataStruct(eHOST_CONTROLSYS);
            if (cs && JoinsUsesV2Symbol(cs)) {
                LumaroSourceFeedback(h, kJoinSerial, SOURCE_TYPE, text, 10);
                LumaroSourceFeedback(h, kJoinSerial, SOURCE_NAME, text, 5);
            }
        }
        if (JoinsPyraCloudEnabled())
            Telemetry(SELECTED_SOURCE_TYPE);
        break;
    case 5040: ToEachHostText(LumaroNetworkFeedback, IP_ADDRESS, text); break;
    case 5041: ToEachHostText(LumaroNetworkFeedback, SUBNET_MASK, text); break;
    case 5042: ToEachHostText(LumaroNetworkFeedback, DEFAULT_GATEWAY, text); break;
    case 5043: ToEachHostText(LumaroNetworkFeedback, DNS_SERVER, text); break;
    case 5044: ToEachHostText(LumaroNetworkFeedback, MAC_ADDRESS, text); break;
    case 5050:
    case 5051:
    case 5052:
    case 5053:
        for (uint32_t h : kHosts)
            if (JoinsLinkEstablished(h))
                LumaroCustomizationFeedback(h, kJoinSerial, NAME + (join - 5050), text);
        break;
    case 5057:
        for (uint32_t h : kHosts)
            if (JoinsLinkEstablished(h))
                LumaroCustomizationFeedback(h, kJoinSerial, ROOM, text);
        break;
    case 5054: ToEachHostText(SourceSender, RESOLUTION, text); break;
    case 5055: ToEachHostText(SourceSender, PRESET_MODE, text); break;
    case 5056: ToEachHostText(LumaroStatusFeedback, DEVICE_FW_VERSION, text); break;
    case 5140: ToEachHostText(LumaroStatusFeedback, LUMARO_FW_VERSION, lnp_app_version()); break;
    default: break;
    }
}

}  // namespace

void LumaroDigitalCmdToNet(const unsigned char* frame, int length)
{
    const int n = CheckedLumanetLength("LumaroDigitalCmdToNet", frame, length);
    if (n < 0 || frame[6] != kPktDigital || n == 1)
        return;  // a length of 1 carries no pair
    const int count = n - 1;
    if (n == 0 || count % 2 != 0) {
        LnpLog("[%s][Invalid digital cmd]\n", "LumaroDigitalCmdToNet");
        return;
    }
    // Every pair of the report acts, in order.
    for (int i = 0; i < count; i += 2) {
        const uint8_t lo = frame[7 + i];
        const uint8_t hi = frame[8 + i];
        DigitalJoin(static_cast<uint32_t>(lo | ((hi & 0x7F) << 8)), (hi & 0x80) ? 0 : 1);
    }
}

void LumaroAnalogCmdToNet(const unsigned char* frame, int length)
{
    const int n = CheckedLumanetLength("LumaroAnalogCmdToNet", frame, length);
    if (n < 0 || frame[6] != kPktAnalog)
        return;
    const unsigned char* data = frame + 7;
    if (n < 5) {
        // Short forms carry the join number itself in one byte.
        if (n == 3)
            AnalogJoin(data[0], data[1]);
        else if (n == 4)
            AnalogJoin(data[0], static_cast<uint32_t>((data[1] << 8) | data[2]));
        return;  // 0, 1 and 2 carry no whole join
    }
    const int count = n - 1;
    if (count % 4 != 0)
        return;
    // Every group of the report acts, in order.
    for (int i = 0; i < count; i += 4) {
        const uint32_t index = static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
        const uint32_t value = static_cast<uint32_t>((data[i + 2] << 8) | data[i + 3]);
        AnalogJoin(index + 1, value);
    }
}

void LumaroSerialCmdToNet(const unsigned char* frame, int length)
{
    const int n = CheckedLumanetLength("LumaroSerialCmdToNet", frame, length);
    if (n < 0 || frame[6] != kPktSerial)
        return;
    if (n < 4) {
        LnpLog("[%s][serial report too short]\n", "LumaroSerialCmdToNet");
        return;
    }
    const uint32_t index = static_cast<uint32_t>((frame[7] << 8) | frame[8]);
    const uint32_t flags = frame[9];
    size_t textLen = static_cast<size_t>(n - 4);
    if (textLen > kMaxReportText)
        textLen = kMaxReportText;
    char text[kMaxReportText + 1];
    memcpy(text, frame + 10, textLen);
    text[textLen] = '\0';  // a zero byte inside ends it as well
    SerialJoin(index, flags, text);
}
