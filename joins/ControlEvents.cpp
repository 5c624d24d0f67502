#include "joins/ControlEvents.h"

#include <atomic>
#include <cstring>

#include "base/Clock.h"
#include "base/Log.h"
#include "joins/BuildVariant.h"
#include "joins/FeedbackSenders.h"
#include "joins/PropertyType.h"
#include "link/OemHooks.h"

namespace {

uint32_t ValueOf(const void* p)
{
    return p ? *static_cast<const uint32_t*>(p) : 0;
}

const char* TextOf(const void* p)
{
    return p ? static_cast<const char*>(p) : "";
}

const char* NameOf(uint32_t code)
{
    if (code == TUNE_UP_ALT_321)
        return "TUNE_UP";
    const char* name = PropertyName(code);
    return name ? name : "?";
}

constexpr uint32_t kHelpPauseMs = 500;
std::atomic<int64_t> g_helpPauseEndMs{0};
std::atomic<uint32_t> g_helpPausesEnded{0};

int64_t NowMs() { return static_cast<int64_t>(ClockMonotonicMs()); }

// ---- picture ----

enum PictureKind { kPicOnOff, kPicRamp, kPicLevel, kPicFeedbackOnly };

struct PictureRow {
    uint32_t property;
    PictureKind kind;
    uint32_t join;     // the on join for on/off rows
    uint32_t offJoin;  // on/off rows only
    const char* onText;
    const char* offText;
};

const PictureRow kPictureRows[] = {
    {IMAGE_MUTE, kPicOnOff, 5103, 5104, "mute", "unmute"},
    {AV_MUTE, kPicOnOff, 5191, 5190, "on", "off"},
    {FREEZE, kPicOnOff, 5105, 5106, "on", "off"},
    {COLOR_UP, kPicRamp, 5107, 0, nullptr, nullptr},
    {COLOR_DOWN, kPicRamp, 5108, 0, nullptr, nullptr},
    {BRIGHTNESS_UP, kPicRamp, 5109, 0, nullptr, nullptr},
    {BRIGHTNESS_DOWN, kPicRamp, 5110, 0, nullptr, nullptr},
    {CONTRAST_UP, kPicRamp, 5111, 0, nullptr, nullptr},
    {CONTRAST_DOWN, kPicRamp, 5112, 0, nullptr, nullptr},
    {SHARPNESS_UP, kPicRamp, 5113, 0, nullptr, nullptr},
    {SHARPNESS_DOWN, kPicRamp, 5114, 0, nullptr, nullptr},
    {BACK_LIGHT_UP, kPicRamp, 5125, 0, nullptr, nullptr},
    {BACK_LIGHT_DOWN, kPicRamp, 5126, 0, nullptr, nullptr},
    {COLOR_LEVEL, kPicLevel, 5001, 0, nullptr, nullptr},
    {BRIGHTNESS_LEVEL, kPicLevel, 5002, 0, nullptr, nullptr},
    {CONTRAST_LEVEL, kPicLevel, 5003, 0, nullptr, nullptr},
    {SHARPNESS_LEVEL, kPicLevel, 5004, 0, nullptr, nullptr},
    {BACK_LIGHT_LEVEL, kPicLevel, 5005, 0, nullptr, nullptr},
    {FREEZE_SUPPORTED, kPicFeedbackOnly, 0, 0, nullptr, nullptr},
};

// Codes a feedback-only row logs, per handler.
bool IsPowerReportOnly(uint32_t p)
{
    return p >= POWER_STATUS && p <= WARMING_UP;
}

bool IsSourceReportOnly(uint32_t p)
{
    switch (p) {
    case SOURCE_COUNT:
    case SOURCE_SELECTED:
    case SOURCE_TYPE:
    case SELECTED_SOURCE_TYPE:
    case RESOLUTION:
    case PRESET_MODE:
    case SOURCE_NAMING_SUPPORTED:
        return true;
    default:
        return false;
    }
}

}  // namespace

uint32_t ControlSysHelpPauseRemainingMs()
{
    const int64_t left = g_helpPauseEndMs.load() - NowMs();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool ControlSysHelpPauseInForce() { return g_helpPauseEndMs.load() != 0; }

uint32_t ControlSysHelpPausesEnded() { return g_helpPausesEnded.load(); }

int LumaroAlertEvent(uint32_t host, uint32_t joinType, uint32_t property, const void* valueOrText)
{
    if (property == ALERT_CODE) {
        uint32_t value = ValueOf(valueOrText);
        LnpLog("LumaroAlertEvent -->ALERT_CODE %d\r\n", static_cast<int>(value));
        // The feedback follows only an alert handed on (the SDK library's
        // build hands on none).
        if (ControlSendAnalog(host, 22, value)) {
            LumaroAlertFeedback(host, kJoinAnalog, ALERT_CODE, &value);
        }
    } else if (property == ALERT_MESSAGE) {
        const char* text = TextOf(valueOrText);
        LnpLog("LumaroAlertEvent -->ALERT_MESSAGE %s\r\n", text);
        if (ControlSendSerial(host, 22, text, 3)) {
            LumaroAlertFeedback(host, kJoinSerial, ALERT_MESSAGE, text);
        }
    } else {
        LnpLog("LumaroAlertEvent: Unknown event\r\n");
    }
    return 0;
}

int LumaroAudioEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value)
{
    const uint32_t v = ValueOf(value);
    switch (property) {
    case VOLUME_UP:
    case VOLUME_DOWN:
        if (joinType != kJoinDigital)
            return 0;
        LnpLog("LumaroAudioEvent: Audio volume %s: %d\r\n", property == VOLUME_UP ? "up" : "down",
               static_cast<int>(v));
        ControlSendDigital(host, property == VOLUME_UP ? 5115 : 5116, v);
        break;
    case VOLUME_LEVEL:
        if (joinType != kJoinAnalog)
            return 0;
        LnpLog("LumaroAudioEvent: Audio VOLUME_LEVEL: %d\r\n", static_cast<int>(v));
        ControlSendAnalog(host, 5012, v);
        break;
    case MUTE:
        if (joinType != kJoinDigital)
            return 0;
        if (v == 1) {
            LnpLog("LumaroAudioEvent: Audio Mute\r\n");
            ControlSendDigital(host, 5117, 1);
        } else {
            LnpLog("LumaroAudioEvent: Audio Unmute\r\n");
            ControlSendDigital(host, 5118, 1);
        }
        break;
    case MUTE_TOGGLE:
        if (joinType != kJoinDigital)
            return 0;
        if (v == 1) {
            LnpLog("LumaroAudioEvent: Audio Mute toggle\r\n");
            ControlSendDigital(host, 5119, 1);
        } else {
            ControlSendDigital(host, 5119, 0);
        }
        break;
    default:
        LnpLog("LumaroAudioEvent: Unknown event\r\n");
        break;
    }
    return 0;
}

int LumaroCustomizationEvent(uint32_t host, uint32_t joinType, uint32_t property, const char* text)
{
    static const uint32_t kJoins[] = {5050, 5051, 5052, 5053, 5057};  // NAME .. ROOM
    if (property < NAME || property > ROOM) {
        LnpLog("LumaroCustomizationEvent Unknown event!\r\n");
        return 0;
    }
    const char* t = TextOf(text);
    LnpLog("LumaroCustomizationEvent %s: %s\r\n", NameOf(property), t);
    ControlSendSerial(host, kJoins[property - NAME], t, 3);
    return 0;
}

int LumaroHelpEvent(uint32_t host, uint32_t joinType, uint32_t property, uint32_t flags,
                    const char* text)
{
    if (property != HELP_MESSAGE) {
        LnpLog("LumaroHelpEvent Unknown event!\r\n");
        return 0;
    }
    const char* t = TextOf(text);
    LnpLog("LumaroHelpEvent HELP_MESSAGE: %s\r\n", t);
    // Only after a message handed on (the SDK library's build hands on none).
    if (ControlSendSerial(host, 1, t, flags) && host == 0) {
        LnpLog(" HELP_MESSAGE need sleep 500 ms\r\n");
        g_helpPauseEndMs.store(NowMs() + kHelpPauseMs);
        oem_sleep_ms(kHelpPauseMs);
        g_helpPauseEndMs.store(0);
        g_helpPausesEnded.fetch_add(1);
    }
    return 0;
}

int LumaroPictureEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value)
{
    const uint32_t v = ValueOf(value);
    for (const PictureRow& r : kPictureRows) {
        if (r.property != property)
            continue;
        switch (r.kind) {
        case kPicOnOff:
            LnpLog("LumaroPictureEvent %s: %s\r\n", NameOf(property), v == 1 ? r.onText : r.offText);
            ControlSendDigital(host, v == 1 ? r.join : r.offJoin, 1);
            break;
        case kPicRamp:
            LnpLog("LumaroPictureEvent %s: %d\r\n", NameOf(property), static_cast<int>(v));
            ControlSendDigital(host, r.join, v);
            break;
        case kPicLevel:
            if (joinType != kJoinAnalog)
                return 0;
            LnpLog("LumaroPictureEvent %s: %d\r\n", NameOf(property), static_cast<int>(v));
            ControlSendAnalog(host, r.join, v);
            break;
        case kPicFeedbackOnly:
            LnpLog("LumaroPictureEvent %s: FB only!\r\n", NameOf(property));
            break;
        }
        return 0;
    }
    LnpLog("LumaroPictureEvent Unknown event!\r\n");
    return 0;
}

int LumaroPowerEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value)
{
    if (property == POWER) {
        const bool on = ValueOf(value) == 1;
        LnpLog("LumaroPowerEvent POWER: %s\r\n", on ? "on" : "off");
        ControlSendDigital(host, on ? 5 : 6, 1);
    } else if (IsPowerReportOnly(property)) {
        LnpLog("LumaroPowerEvent %s: FB only\r\n", NameOf(property));
    } else {
        LnpLog("LumaroPowerEvent: Unknown event\r\n");
    }
    return 0;
}

int LumaroSourceEvent(uint32_t host, uint32_t joinType, uint32_t property,
                      const void* valueOrText, uint32_t input)
{
    if (property == SOURCE_SELECT) {
        const uint32_t v = ValueOf(valueOrText);
        // Only the inputs the display's join map carries: any other number
        // would land on an unrelated display join (36 is freeze, 48 mute).
        if (input < 1 || input > 15) {
            LnpLog("LumaroSourceEvent SOURCE_SELECT: input number %u out of range, ignored\r\n",
                   input);
            return 0;
        }
        LnpLog("LumaroSourceEvent SOURCE_SELECT: %d, control value - %d\r\n",
               static_cast<int>(input), static_cast<int>(v));
        ControlSendDigital(host, 5069 + input, v);
    } else if (property == SOURCE_NAME) {
        const char* t = TextOf(valueOrText);
        if (input < 1 || input > 20) {
            LnpLog("LumaroSourceEvent SOURCE_NAME: input number %u out of range, ignored\r\n",
                   input);
            return 0;
        }
        LnpLog("LumaroSourceEvent SOURCE_NAME: %s for source number: %d\r\n", t,
               static_cast<int>(input));
        ControlSendSerial(host, 5069 + input, t, 1);
    } else if (IsSourceReportOnly(property)) {
        LnpLog("LumaroSourceEvent %s: FB  only\r\n", NameOf(property));
    } else {
        LnpLog("LumaroSourceEvent: Unknown event\r\n");
    }
    return 0;
}

// ---- handlers that only log ----

int LumaroStatusEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value)
{
    if (property == GET_POWER_CONSUMPTION)
        LnpLog("LumaroStatusEvent GET_POWER_CONSUMPTION: control value - %d\r\n",
               static_cast<int>(ValueOf(value)));
    else
        LnpLog("LumaroStatusEvent: Unknown event\r\n");
    return 0;
}

int LumaroNavigationEvent(uint32_t host, uint32_t joinType, uint32_t property,
                          const uint32_t* value)
{
    if (property >= ARROW_UP && property <= SEARCH_KEY)
        LnpLog("LumaroNavigationEvent %s: control value - %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(value)));
    else
        LnpLog("LumaroNavigationEvent: Unknown event\r\n");
    return 0;
}

int LumaroTunerEvent(uint32_t host, uint32_t joinType, uint32_t property,
                     const void* valueOrText, uint32_t zone)
{
    const bool known = (property >= TUNE_UP && property <= PRESET_DOWN) ||
                       (property >= CATEGORY_UP && property <= FREQUENCY);
    if (!known)
        LnpLog("LumaroTunerEvent: Unknown event\r\n");
    else if (property == FREQUENCY)
        LnpLog("LumaroTunerEvent %s: control value - %s, output: %d\r\n", NameOf(property),
               TextOf(valueOrText), static_cast<int>(zone));
    else
        LnpLog("LumaroTunerEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(valueOrText)), static_cast<int>(zone));
    return 0;
}

int LumaroSearchEvent(uint32_t host, uint32_t joinType, uint32_t property,
                      const void* valueOrText, uint32_t zone)
{
    if (property == LIST_SEARCH_INPUT)
        LnpLog("LumaroSearchEvent LIST_SEARCH_INPUT: control value - %s, output: %d\r\n",
               TextOf(valueOrText), static_cast<int>(zone));
    else if (property == CURRENT_SEARCH_METHOD)
        LnpLog("LumaroSearchEvent CURRENT_SEARCH_METHOD: control value - %d, output: %d\r\n",
               static_cast<int>(ValueOf(valueOrText)), static_cast<int>(zone));
    else
        LnpLog("LumaroSearchEvent: Unknown event\r\n");
    return 0;
}

int LumaroNumberPadEvent(uint32_t host, uint32_t joinType, uint32_t property,
                         const uint32_t* value, uint32_t zone)
{
    if (property >= KEYPAD_1 && property <= KEYPAD_PERIOD)
        LnpLog("LumaroNumberPadEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(value)), static_cast<int>(zone));
    else
        LnpLog("LumaroNumberPadEvent: Unknown event\r\n");
    return 0;
}

int LumaroMenuEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value,
                    uint32_t zone)
{
    if (property == MENU_HOME || property == MENU_BACK)
        LnpLog("LumaroMenuEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(value)), static_cast<int>(zone));
    else
        LnpLog("LumaroMenuEvent: Unknown event\r\n");
    return 0;
}

int LumaroMenuItemEvent(uint32_t host, uint32_t joinType, uint32_t property, uint32_t item,
                        const uint32_t* value, uint32_t zone)
{
    if (property == MENU_SELECT_LIST_ITEM)
        LnpLog("LumaroMenuItemEvent MENU_SELECT_LIST_ITEM: control value - %d, item: %d ,"
               "output: %d\r\n",
               static_cast<int>(ValueOf(value)), static_cast<int>(item), static_cast<int>(zone));
    else
        LnpLog("LumaroMenuItemEvent: Unknown event\r\n");
    return 0;
}

int LumaroMediaEvent(uint32_t host, uint32_t joinType, uint32_t property, const uint32_t* value,
                     uint32_t zone)
{
    if (property >= PLAY && property <= SHUFFLE_STATE_ALBUM)
        LnpLog("LumaroMediaEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(value)), static_cast<int>(zone));
    else
        LnpLog("LumaroMediaEvent: Unknown event\r\n");
    return 0;
}

int LumaroUserInputEvent(uint32_t host, uint32_t joinType, uint32_t property,
                         const void* valueOrText, uint32_t zone)
{
    if (property == USER_INPUT)
        LnpLog("LumaroUserInputEvent USER_INPUT: control value - %s, output: %d\r\n",
               TextOf(valueOrText), static_cast<int>(zone));
    else if (property == USER_INPUT_SELECTED || property == CANCEL_USER_INPUT)
        LnpLog("LumaroUserInputEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(valueOrText)), static_cast<int>(zone));
    else
        LnpLog("LumaroUserInputEvent: Unknown event\r\n");
    return 0;
}

int LumaroExAudioEvent(uint32_t host, uint32_t joinType, uint32_t property,
                       const uint32_t* value, uint32_t zone)
{
    if (property >= VOLUME_UP && property <= DECODING_METHOD)
        LnpLog("LumaroExAudioEvent %s: control value - %d, output: %d\r\n", NameOf(property),
               static_cast<int>(ValueOf(value)), static_cast<int>(zone));
    else
        LnpLog("LumaroExAudioEvent: Unknown event\r\n");
    return 0;
}

int LumaroExSourceEvent(uint32_t host, uint32_t joinType, uint32_t property,
                        const void* valueOrText, uint32_t source, uint32_t zone)
{
    if (property == SOURCE_NAME)
        LnpLog("LumaroExSourceEvent SOURCE_NAME: control value - %s, source nu. %d,output: %d\r\n",
               TextOf(valueOrText), static_cast<int>(source), static_cast<int>(zone));
    else if (property == SOURCE_SELECT)
        LnpLog("LumaroExSourceEvent SOURCE_SELECT: control value - %d, source nu. %d,output: "
               "%d\r\n",
               static_cast<int>(ValueOf(valueOrText)), static_cast<int>(source),
               static_cast<int>(zone));
    else
        LnpLog("LumaroExSourceEvent: Unknown event\r\n");
    return 0;
}

int LumaroExPowerEvent(uint32_t host, uint32_t joinType, uint32_t property,
                       const uint32_t* value, uint32_t zone)
{
    if (property == POWER)
        LnpLog("LumaroExPowerEvent POWER: control value - %d, output: %d\r\n",
               static_cast<int>(ValueOf(value)), static_cast<int>(zone));
    else
        LnpLog("LumaroExPowerEvent: Unknown event\r\n");
    return 0;
}
