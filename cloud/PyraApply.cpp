#include "cloud/PyraApply.h"

#include "base/Shell.h"
#include "cloud/PyraConnector.h"
#include "cloud/PyraJson.h"
#include "cloud/PyraTelemetry.h"
#include "joins/DisplayJoinFrame.h"
#include "joins/DisplayStateCache.h"

namespace {

const char* Enabled(bool v) { return v ? "Enabled" : "Disabled"; }
const char* TrueFalse(bool v) { return v ? "True" : "False"; }

// The host name as the device keeps it: up to a NUL, at most 15 bytes.
std::string BoundedHostName(const std::string& name)
{
    std::string bounded = name.substr(0, name.find('\0'));
    if (bounded.size() > kPyraHostNameMax)
        bounded.resize(kPyraHostNameMax);
    return bounded;
}

void StoreHostName(const std::string& name)
{
    RunShell("uci set gwconf.@domainname[0].hostname=" + ShellQuote(name));
    RunShell("uci commit");
    DeviceHostNameNotice();
}

void ApplyIpv4(const Json::Value& ipv4, Json::Value& echo)
{
    bool dhcp = false;
    if (PyraMemberBool(ipv4, "IsDhcpEnabled", dhcp)) {
        PyraDebugLog(2, "IsDhcpEnabled = %s", Enabled(dhcp));
        echo["IsDhcpEnabled"] = dhcp;
    }
    std::string text;
    if (PyraMemberText(ipv4, "StaticDefaultGateway", text)) {
        PyraDebugLog(2, "StaticDefaultGateway = %s", text.c_str());
        echo["StaticDefaultGateway"] = text;
    }
    const Json::Value* addresses = PyraMember(ipv4, "StaticAddresses");
    if (addresses && addresses->isArray()) {
        for (const Json::Value& entry : *addresses) {
            Json::Value& out = echo["StaticAddresses"][0];
            if (PyraMemberText(entry, "Address", text)) {
                PyraDebugLog(2, "ipaddress = %s", text.c_str());
                out["Address"] = text;
            }
            if (PyraMemberText(entry, "SubnetMask", text)) {
                PyraDebugLog(2, "subnetMask = %s", text.c_str());
                out["SubnetMask"] = text;
            }
        }
    }
    const Json::Value* dns = PyraMember(ipv4, "StaticDns");
    if (dns && dns->isArray()) {
        Json::Value& out = echo["StaticDns"] = Json::Value(Json::arrayValue);
        for (Json::ArrayIndex i = 0; i < dns->size(); ++i) {
            if (!(*dns)[i].isString()) {
                PyraDebugLog(1, "'StaticDns' entry %u has an unexpected type, ignored", i);
                continue;
            }
            PyraDebugLog(2, "DNS Server%u = %s", i, (*dns)[i].asCString());
            out.append((*dns)[i]);
        }
    }
}

}  // namespace

uint32_t PyraVolumeLevel(int percent)
{
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    return static_cast<uint32_t>(percent * 655.35);
}

void ApplyEthernet(const Json::Value& member, Json::Value& echo)
{
    std::string text;
    if (PyraMemberText(member, "DomainName", text)) {
        PyraDebugLog(2, "DomainName = %s", text.c_str());
        echo["Ethernet"]["DomainName"] = text;
    }
    if (PyraMemberText(member, "HostName", text)) {
        PyraDebugLog(2, "HostName = %s", text.c_str());
        const std::string name = BoundedHostName(text);
        StoreHostName(name);
        echo["Ethernet"]["HostName"] = name;
    }
    const Json::Value* adapters = PyraMember(member, "Adapters");
    if (!adapters || !adapters->isArray())
        return;
    for (const Json::Value& adapter : *adapters) {
        const Json::Value* ipv4 = PyraMember(adapter, "IPv4");
        if (ipv4)
            ApplyIpv4(*ipv4, echo["Ethernet"]["Adapters"][0]["IPv4"]);
    }
}

void ApplyPower(const Json::Value& member, Json::Value& echo)
{
    bool on = false;
    if (PyraMemberBool(member, "IsOn", on)) {
        PyraDebugLog(2, "IsOn = %s", Enabled(on));
        PYRADigitalNetCmdToCom(on ? DISPLAY_JOIN_POWER_ON : DISPLAY_JOIN_POWER_OFF, 1);
        echo["Power"]["IsOn"] = on;
    }
    for (const char* key : {"IsPowerFeedbackSupported", "IsDiscretePowerSupported", "IsPowerToggleSupported"}) {
        bool flag = false;
        if (PyraMemberBool(member, key, flag)) {
            PyraDebugLog(2, "%s = %s", key, TrueFalse(flag));
            echo["Power"][key] = flag;
        }
    }
}

void ApplyPowerWarmUpCoolDown(const Json::Value& member, Json::Value& echo)
{
    for (const char* phase : {"WarmUp", "CoolDown"}) {
        const Json::Value* part = PyraMember(member, phase);
        std::string text;
        if (part && PyraMemberNumberText(*part, "TimeInSeconds", text)) {
            PyraDebugLog(2, "TimeInSeconds = %s", text.c_str());
            echo["PowerWarmUpCooldDown"][phase]["TimeInSeconds"] = text;
        }
    }
}

void ApplyVideoDisplayInputSelection(const Json::Value& member, Json::Value& echo)
{
    std::string text;
    if (!PyraMemberNumberText(member, "SelectedInput", text))
        return;
    PyraDebugLog(2, "SelectedInput = %s", text.c_str());
    const int n = PyraDecimal(text);
    echo["VideoDisplayInputSelection"]["SelectedInput"] = n;
    if (n >= 1 && n <= g_nSourceCount)
        PYRADigitalNetCmdToCom(DISPLAY_JOIN_SOURCE_BASE + static_cast<uint32_t>(n), 1);
}

void ApplyVolume(const Json::Value& member, Json::Value& echo)
{
    std::string text;
    if (PyraMemberNumberText(member, "VolumeLevelPercent", text)) {
        int percent = PyraDecimal(text);
        if (percent > 100)
            percent = 100;
        PyraDebugLog(2, "VolumeLevelPercent = %d", percent);
        PYRAAnalogNetCmdToCom(DISPLAY_JOIN_VOLUME_LEVEL, PyraVolumeLevel(percent));
        echo["Volume"]["VolumeLevelPercent"] = text;
    }
    bool muted = false;
    if (PyraMemberBool(member, "IsMuted", muted)) {
        PYRADigitalNetCmdToCom(muted ? DISPLAY_JOIN_MUTE_ON : DISPLAY_JOIN_MUTE_OFF, 1);
        PyraDebugLog(2, "IsMuted = %s", Enabled(muted));
        echo["Volume"]["IsMuted"] = muted;
    }
}

void ApplyCloudConnectionStatus(const Json::Value& member, Json::Value&)
{
    bool online = false;
    if (const Json::Value* hub = PyraMember(member, "IotHub")) {
        std::string text;
        if (PyraMemberNumberText(*hub, "HeartbeatIntervalSeconds", text))
            g_nPyraHeartbeatSec = PyraDecimal(text);
        if (PyraMemberText(*hub, "ConnectionStatus", text)) {
            online = text == "ONLINE";
            if (online) {
                g_bPyraOffline = 0;
                g_nPyraOfflineCount = 0;
            } else {
                g_bPyraOffline = 1;
            }
        }
    }
    std::string state;
    const bool heartbeatLoop =
        PyraMemberText(member, "StateMachinState", state) && state == "QUILLN_STATES_HEART_BEAT_LOOP";
    if (online && heartbeatLoop) {
        StartPyraTelemetry();
        RequestFullUpdate();
    }
}

namespace {

using Setter = void (*)(const Json::Value& member, Json::Value& echo);

const struct {
    const char* key;
    Setter apply;
} kSetters[] = {
    {"Ethernet", ApplyEthernet},
    {"Power", ApplyPower},
    {"PowerWarmUpCooldDown", ApplyPowerWarmUpCoolDown},
    {"VideoDisplayInputSelection", ApplyVideoDisplayInputSelection},
    {"Volume", ApplyVolume},
    {kPyraConnectionStatusKey, ApplyCloudConnectionStatus},
};

}  // namespace

int PyraConnected_Apply(const char* text, int length)
{
    if (!text || length <= 0) {
        PyraDebugLog(0, "Received null payload in PyraConnected_Apply");
        return -1;
    }
    PyraDebugLog(5, "PyraConnected_Apply, payload: %.*s", length, text);
    return PyraQueueRequest(text, length, "ApplyPayload", {"PyraCloud_SetLumaflow"});
}

void InternalApply(const Json::Value& device, const std::string& type, Json::Value& event)
{
    const std::string text = PyraCompactJson(device);
    PyraDebugLog(2, "InternalApply payload = %s, type = %s", text.c_str(), type.c_str());
    if (type != "PyraCloud_SetLumaflow")
        return;
    Json::Value echo(Json::objectValue);
    for (const auto& s : kSetters) {
        const Json::Value* member = PyraMember(device, s.key);
        if (member && !member->isObject())
            PyraDebugLog(1, "'%s' is not an object, ignored", s.key);
        else if (member)
            s.apply(*member, echo);
    }
    if (echo.empty())
        return;
    Json::Value element(Json::objectValue);
    element["Device"] = echo;
    AppendTelemetry(element, event);
}
