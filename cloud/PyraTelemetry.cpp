#include "cloud/PyraTelemetry.h"

#include <atomic>
#include <mutex>

#include "base/Clock.h"
#include "cloud/PyraConnector.h"
#include "cloud/PyraDeviceModel.h"
#include "cloud/PyraJson.h"
#include "joins/DisplayStateCache.h"
#include "joins/PropertyType.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "pyrasdk/include/PyraSdk.h"

namespace {

std::atomic<int> g_bPyraCloudEnabled{0};
// Held from the online test to the return of PyraConnected_Event, and by the
// stop while it clears the online flag, so no telemetry overlaps the
// library's teardown.
std::mutex g_pyraTelemetryLock;

}  // namespace

int IsPyraCloudEnabled()
{
    return g_bPyraCloudEnabled.load();
}

void SetPyraCloudEnabled(int enabled)
{
    g_bPyraCloudEnabled.store(enabled ? 1 : 0);
}

namespace {

Json::Value Object(const char* key, const Json::Value& value)
{
    Json::Value v(Json::objectValue);
    v[key] = value;
    return v;
}

Json::Value UInt(int v) { return Json::Value(static_cast<Json::UInt>(v)); }

Json::Value PhaseTimes(const char* phase, int seconds)
{
    Json::Value times(Json::objectValue);
    times["TimeInSeconds"] = UInt(seconds);
    times["TimeInSecondsMinimum"] = UInt(seconds);
    return Object(phase, times);
}

Json::Value PowerDevice()
{
    const bool on = g_nPowerState != 0;
    Json::Value device(Json::objectValue);
    device["Power"]["IsOn"] = on;
    device["PowerWarmUpCoolDown"]["WarmUp"]["IsWarmingUp"] = on;
    device["PowerWarmUpCoolDown"]["CoolDown"]["IsCoolingDown"] = !on;
    return device;
}

// The "Device" content of a code; null when the code has none.
Json::Value TelemetryDevice(uint32_t code)
{
    switch (code) {
    case VOLUME_LEVEL:
        return Object("Volume", Object("VolumeLevelPercent", UInt(g_nVolumePercent)));
    case MUTE:
        return Object("Volume", Object("IsMuted", g_nMuteState != 0));
    case HOST_NAME:
        return Object("Ethernet", Object("HostName", std::string(OEM_Hostname())));
    case POWER:
        return PowerDevice();
    case COOLING_DOWN_PROG:
        return Object("PowerWarmUpCoolDown", PhaseTimes("CoolDown", g_nCoolDownTime));
    case WARMING_UP_PROG:
        return Object("PowerWarmUpCoolDown", PhaseTimes("WarmUp", g_nWarmUpTime));
    case COOLING_DOWN:
        return Object("PowerWarmUpCoolDown", Object("CoolDown", Object("IsStatusSupported", UInt(g_nCoolingDown))));
    case WARMING_UP:
        return Object("PowerWarmUpCoolDown", Object("WarmUp", Object("IsStatusSupported", UInt(g_nWarmingUp))));
    case SOURCE_COUNT:
    case SELECTED_SOURCE_TYPE:
        return Object("VideoDisplayInputSelection", BuildSelectedInput());
    case SOURCE_TYPE:
    case SOURCE_NAME:
        return Object("VideoDisplayInputSelection", BuildVideoDisplayInputSelection());
    default:
        return Json::Value();
    }
}

// The event of one code, sent while online.
void SendTelemetryEvent(uint32_t code)
{
    if (g_bPyraOnline != 1)
        return;
    Json::Value event = NewPyraEvent();
    const Json::Value element = PyraTelemetryElement(code);
    if (!element.isNull())
        PyraEventPayload(event).append(element);
    std::lock_guard<std::mutex> g(g_pyraTelemetryLock);
    if (g_bPyraOnline != 1)
        return;
    event["EventPayload"]["PayloadType"] = "PyraCloud_Telemetry";
    const std::string text = PyraCompactJson(event);
    PyraDebugLog(5, "Lan Send Date To Pyra: EventPayload  = %s ", text.c_str());
    if (PyraEventPayload(event).empty())
        return;
    PyraConnected_Event(text.c_str(), static_cast<int>(text.size()));
    PyraDebugLog(5, "Lan Send Date To Pyra Success");
    ClockSleepMs(10);  // paces bursts such as a full update
}

// eDATA, handle 0, a Lumanet control packet asking for an update.
const unsigned char kUpdateRequest[] = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};

}  // namespace

void SendPyraTelemetry(uint32_t propertyCode)
{
    if (IsPyraCloudEnabled())
        SendTelemetryEvent(propertyCode);
}

Json::Value PyraTelemetryElement(uint32_t propertyCode)
{
    Json::Value device = TelemetryDevice(propertyCode);
    if (device.isNull())
        return device;
    return Object("Device", device);
}

void StartPyraTelemetry()
{
    g_bPyraOnline = 1;
}

void StopPyraTelemetry()
{
    std::lock_guard<std::mutex> g(g_pyraTelemetryLock);
    g_bPyraOnline = 0;
}

void RequestFullUpdate()
{
    if (DeviceDisplayStandby()) {
        g_nPowerState = 0;
        SendPyraTelemetry(POWER);
        return;
    }
    PYRACallback(kUpdateRequest, sizeof kUpdateRequest);
}
